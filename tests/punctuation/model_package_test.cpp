/*
 * Checks how punctuation model packages are found, read and verified on disk, using small made-up
 * files in a temporary models folder. The fixture writes a runtime library and pins its digest,
 * and install() adds a package whose manifest records the files just written, so it verifies until
 * a test damages something. Queries go through packages_ to readiness_ and verifier_, whose
 * running count of hashed bytes shows how much a query really read. Tests without the fixture
 * cover ids, download addresses, manifest text, stamp comparison and the real runtime library.
 */
#include "punctuation/model_package.hpp"
#include "vx_test_paths.h"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "models/pins.hpp"
#include "platform/names.hpp"
#include "support/temp_dir.hpp"

namespace vx::punctuation {
namespace {

namespace fs = std::filesystem;
using models::VerifyOutcome;
using V = VerifyOutcome;
using Id = PunctuationModelId;

// Creates missing parent folders and replaces an existing file. The stream is a temporary, so it
// is flushed and closed by the end of the statement and the file can be read back at once.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, without an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One byte changed, size kept.
void damage(const fs::path& path) {
  std::string bytes = read_file(path);
  // Flipping the lowest bit gives a different byte whatever it was ('m' becomes 'l'), so a digest
  // check has to fail while a size check still passes. A second call on the same file would
  // restore it, and the file must not be empty.
  bytes[0] = static_cast<char>(bytes[0] ^ 1);
  write_file(path, bytes);
}

// The doubled braces are fmt escapes for literal ones. Nothing is JSON-escaped, which lets a case
// pass in malformed parts, and extra lands after the closing bracket of the list, so it has to
// bring its own leading comma.
std::string manifest_json(std::string_view id, std::string_view records, std::string_view extra = "") {
  return fmt::format(R"({{"schema": 1, "id": "{}", "files": [{}]{}}})", id, records, extra);
}

std::string record(std::string_view name, std::uint64_t bytes, std::string_view sha) {
  return fmt::format(R"({{"name": "{}", "bytes": {}, "sha256": "{}"}})", name, bytes, sha);
}

// Parentheses matter here: they give 64 copies of 'a', a well-formed digest, whereas braces would
// make the two characters "@a".
const std::string kSha(64, 'a');

// Only the last digest can be replaced, so a case can spoil one record and leave the other two
// valid.
std::string three_records(std::string_view config_sha = kSha) {
  return record("model.int8.onnx", 1, kSha) + ", " + record("tokenizer.json", 2, kSha) + ", " +
         record("punct-config.json", 3, config_sha);
}

// A models folder with the runtime library and packages whose manifests record their real files.
class PunctuationPackage : public ::testing::Test {
 protected:
  // readiness_ and packages_ are built before the body fills pins_, so the Ready results below
  // depend on the entry added afterwards being seen through readiness_.
  PunctuationPackage() : readiness_(pins_, verifier_), packages_(readiness_) {
    write_file(onnx_runtime_dll_path(root()), "the runtime library");
    // 19 is the length of the text written above; size and digest both have to follow if that text
    // changes.
    pins_.onnx_runtime = {std::string(platform::names::kOnnxRuntimeLibrary), 19, sha256_hex("the runtime library")};
  }

  fs::path root() const { return tmp_ / "models"; }

  // Writes the package's three files (contents tagged by `tag`) and their manifest.
  void install(Id id, std::string_view tag) {
    const fs::path folder = punctuation_model_dir(root(), id);
    Manifest manifest{1, std::string(punctuation_model_id_text(id)), {}};
    for (std::string_view name : {kModelFile, kTokenizerFile, kConfigFile}) {
      // Naming both file and tag gives each file its own digest. The tags "one" and "two" have the
      // same length, so such packages differ in content but not in size.
      const std::string content = fmt::format("{} of {}", name, tag);
      write_file(folder / name, content);
      manifest.files.push_back({std::string(name), content.size(), sha256_hex(content)});
    }
    // The manifest is built from the contents just written, so calling install() again repairs a
    // damaged package.
    write_file(folder / kManifestFile, write_punctuation_manifest_text(manifest));
  }

  // Members are initialised in this order: the pins and the verifier have to exist before
  // readiness_, and that before packages_. The temporary folder comes first, so it is destroyed
  // last.
  test::TempDir tmp_;
  models::PinTables pins_;
  models::ModelVerifier verifier_;
  models::ModelReadiness readiness_;
  PunctuationPackages packages_;
};

TEST(PunctuationPackageIds, OnlyExactIdsAreKnown) {
  EXPECT_EQ(parse_punctuation_model_id("voxtane-punct-v1"), Id::V1);
  EXPECT_EQ(parse_punctuation_model_id("voxtane-punct-v2"), Id::V2);
  // Near misses in case, trailing space and version number are refused, so parsing neither folds
  // case nor trims.
  for (std::string_view text : {"VOXTANE-PUNCT-V1", "voxtane-punct-v1 ", "voxtane-punct-v3", ""}) {
    EXPECT_FALSE(parse_punctuation_model_id(text)) << text;
  }
  EXPECT_EQ(punctuation_model_dir("/m", Id::V2), fs::path("/m/punctuation/voxtane-punct-v2"));
  // The library path takes no id: both packages share one runtime library outside their own
  // folders.
  EXPECT_EQ(onnx_runtime_dll_path("/m"), fs::path("/m/optional/sherpa-runtime/libonnxruntime.so"));
}

TEST(PunctuationPackageIds, DownloadAddressNeedsAPublishedRevision) {
  const std::string revision(40, 'c');
  EXPECT_EQ(*punctuation_download_url(Id::V2, revision, "tokenizer.json"),
            "https://huggingface.co/Voxtane/voxtane-punct-v2/resolve/" + revision + "/tokenizer.json");
  // The last entry has the full 40 characters but ends in 'g', so length alone does not make a
  // revision; the digits have to be hexadecimal too.
  for (std::string_view unpublished : {"", "not-yet", "0123456789abcdef0123456789abcdef0123456g"}) {
    EXPECT_EQ(punctuation_download_url(Id::V1, unpublished, "model.int8.onnx").error(),
              "Voxtane Punctuation is not published yet. Its download is unavailable until the upload is complete.");
  }
  EXPECT_EQ(punctuation_download_url(Id::V2, "", "x").error(),
            "Voxtane Punctuation v2 is not published yet. Its download is unavailable until the upload is complete.");
}

TEST(PunctuationManifest, ValidityRules) {
  const std::string upper(64, 'F');
  // Apart from the first two rows, each text has to be refused. The overflow row adds 2 and 3 to
  // 18446744073709551615, which would wrap to 4 in 64 bits and look like a plausible total. The
  // extra record key row cuts the last closing brace and puts it back after the new key. The
  // digest that is not hex keeps 64 characters, so its length cannot be what rejects it.
  struct Case {
    std::string name;
    std::string text;
    bool valid;
  } cases[] = {
      {"three records", manifest_json("voxtane-punct-v1", three_records()), true},
      {"upper-case digest", manifest_json("voxtane-punct-v1", three_records(upper)), true},
      {"no records", manifest_json("voxtane-punct-v1", ""), false},
      {"unknown id", manifest_json("voxtane-punct-v3", three_records()), false},
      {"fourth file", manifest_json("voxtane-punct-v1", three_records() + ", " + record("extra.bin", 1, kSha)), false},
      {"tokenizer twice",
       manifest_json("voxtane-punct-v1", record("model.int8.onnx", 1, kSha) + ", " + record("tokenizer.json", 2, kSha) +
                                             ", " + record("tokenizer.json", 3, kSha)),
       false},
      {"extra key", manifest_json("voxtane-punct-v1", three_records(), R"(, "note": 1)"), false},
      {"extra record key",
       manifest_json("voxtane-punct-v1", three_records().substr(0, three_records().size() - 1) + R"(, "x": 1})"), false},
      {"63-character digest", manifest_json("voxtane-punct-v1", three_records(std::string(63, 'a'))), false},
      {"digest not hex", manifest_json("voxtane-punct-v1", three_records(std::string(63, 'a') + "g")), false},
      {"size 0",
       manifest_json("voxtane-punct-v1", record("model.int8.onnx", 0, kSha) + ", " + record("tokenizer.json", 2, kSha) +
                                             ", " + record("punct-config.json", 3, kSha)),
       false},
      {"sizes overflow",
       manifest_json("voxtane-punct-v1", record("model.int8.onnx", 18446744073709551615ull, kSha) + ", " +
                                             record("tokenizer.json", 2, kSha) + ", " +
                                             record("punct-config.json", 3, kSha)),
       false},
      {"schema 2", R"({"schema": 2, "id": "voxtane-punct-v1", "files": [)" + three_records() + "]}", false},
      {"repeated key", R"({"schema": 1, "schema": 1, "id": "voxtane-punct-v1", "files": [)" + three_records() + "]}",
       false},
      {"missing files", R"({"schema": 1, "id": "voxtane-punct-v1"})", false},
      {"any JSON object", "{}", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_punctuation_manifest(c.text).has_value(), c.valid) << c.name;
}

TEST(PunctuationManifest, WrittenPrettyAndReadBack) {
  const Manifest manifest{1, "voxtane-punct-v2",
                          {{"model.int8.onnx", 5, kSha}, {"tokenizer.json", 6, kSha}, {"punct-config.json", 7, kSha}}};
  const std::string text = write_punctuation_manifest_text(manifest);
  // Fixes the indent of two spaces and the key order; the line below also fixes that no newline
  // follows the last brace.
  EXPECT_TRUE(text.starts_with("{\n  \"schema\": 1,\n  \"id\": \"voxtane-punct-v2\",\n  \"files\": [\n    {\n"
                               "      \"name\": \"model.int8.onnx\",\n      \"bytes\": 5,\n"))
      << text;
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(parse_punctuation_manifest(text), manifest);
}

TEST_F(PunctuationPackage, ManifestIsReadUpTo16KiBAndMustNameItsFolder) {
  install(Id::V1, "one");
  const fs::path path = punctuation_model_dir(root(), Id::V1) / kManifestFile;
  const std::string text = read_file(path);
  ASSERT_TRUE(read_punctuation_manifest(root(), Id::V1));
  // Trailing spaces leave the JSON unchanged, so only the file's size can decide. This pads to
  // exactly the limit, and the second write goes one byte over it.
  write_file(path, text + std::string(kMaxManifestBytes - text.size(), ' '));
  EXPECT_TRUE(read_punctuation_manifest(root(), Id::V1));
  write_file(path, text + std::string(kMaxManifestBytes + 1 - text.size(), ' '));
  EXPECT_FALSE(read_punctuation_manifest(root(), Id::V1));

  // v1's manifest copied into v2's folder names the other package.
  install(Id::V2, "two");
  write_file(punctuation_model_dir(root(), Id::V2) / kManifestFile, text);
  EXPECT_FALSE(read_punctuation_manifest(root(), Id::V2));
  // An unreadable or foreign manifest shows up as Missing, although the three model files in the
  // folder are intact.
  EXPECT_EQ(packages_.punctuation_package_verified(Id::V2, root(), true), V::Missing);
}

TEST_F(PunctuationPackage, ChoiceOfPackage) {
  EXPECT_EQ(packages_.punctuation_install_state(root(), true), std::nullopt);  // nothing installed
  install(Id::V1, "one");
  install(Id::V2, "two");
  // The count only grows, so the work of one query is the difference between two readings.
  const std::uint64_t before = verifier_.bytes_hashed();
  EXPECT_EQ(packages_.punctuation_install_state(root(), true), Id::V2);
  // v1 was not looked at: only v2's files were hashed.
  std::uint64_t v2_bytes = 0;  // the runtime library has its receipt from the first look
  const auto v2 = read_punctuation_manifest(root(), Id::V2);
  ASSERT_TRUE(v2);
  for (const auto& r : v2->files) v2_bytes += r.bytes;
  EXPECT_EQ(verifier_.bytes_hashed() - before, v2_bytes);
  // The folder choice asks in the background, which the receipts now answer.
  const Selection chosen = packages_.find_punctuation_model(root(), std::nullopt);
  // The selection holds resolved paths, so the expected ones are made canonical too, in case the
  // temporary folder is reached through a link.
  EXPECT_EQ(chosen.directory, fs::canonical(punctuation_model_dir(root(), Id::V2)));
  EXPECT_EQ(chosen.root, fs::canonical(root()));
  EXPECT_FALSE(chosen.overridden);

  // The size stays the same, so the receipt from the earlier check must not be trusted on size
  // alone. With v2 out, the choice falls back to v1.
  damage(punctuation_model_dir(root(), Id::V2) / kModelFile);
  EXPECT_EQ(packages_.punctuation_model_state(Id::V2, root(), true), V::Missing);
  EXPECT_EQ(packages_.punctuation_install_state(root(), true), Id::V1);

  damage(punctuation_model_dir(root(), Id::V1) / kTokenizerFile);
  EXPECT_EQ(packages_.punctuation_install_state(root(), true), std::nullopt);
  // With both packages damaged no install state is reported, yet the search still names v1's
  // folder. A directory in a Selection is therefore no proof that its package verified.
  EXPECT_EQ(packages_.find_punctuation_model(root(), std::nullopt).directory,
            fs::canonical(punctuation_model_dir(root(), Id::V1)));

  // Intact packages count for nothing without the runtime library.
  install(Id::V1, "again");
  EXPECT_EQ(packages_.punctuation_install_state(root(), true), Id::V1);
  damage(onnx_runtime_dll_path(root()));
  EXPECT_EQ(packages_.punctuation_install_state(root(), true), std::nullopt);
  // The package's own files are intact here; the state is Missing because it also takes in the
  // library.
  EXPECT_EQ(packages_.punctuation_model_state(Id::V1, root(), true), V::Missing);
}

TEST_F(PunctuationPackage, UpperCaseDigestsVerifyInLowerCase) {
  install(Id::V1, "one");
  const fs::path path = punctuation_model_dir(root(), Id::V1) / kManifestFile;
  Manifest manifest = *read_punctuation_manifest(root(), Id::V1);
  for (auto& r : manifest.files) {
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF. Digits pass through unchanged.
    for (char& c : r.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  write_file(path, write_punctuation_manifest_text(manifest));
  EXPECT_EQ(packages_.punctuation_model_state(Id::V1, root(), true), V::Ready);
}

TEST_F(PunctuationPackage, SelectionStamps) {
  install(Id::V1, "one");
  const fs::path override_dir = tmp_ / "override";
  // The override folder gets the three model files, each holding its own name, and no manifest.
  for (std::string_view name : {kModelFile, kTokenizerFile, kConfigFile}) write_file(override_dir / name, name);

  const Selection installed = packages_.find_punctuation_model(root(), std::nullopt);
  // Index 0 is the model file and index 4 the runtime library. An override has one entry fewer,
  // which moves the library to index 3.
  ASSERT_EQ(installed.stamps.size(), 5u);
  for (const auto& stamp : installed.stamps) {
    ASSERT_TRUE(stamp);
    // Times are held in whole hundreds of nanoseconds: a value such as 123456789 would leave 89
    // and fail.
    EXPECT_EQ(stamp->modified->nanos % 100, 0u);
  }
  EXPECT_EQ(installed.stamps[0]->bytes, read_file(punctuation_model_dir(root(), Id::V1) / kModelFile).size());
  EXPECT_EQ(installed.stamps[4]->bytes, 19u);
  EXPECT_TRUE(packages_.selection_is_current(installed));

  const Selection overridden = packages_.find_punctuation_model(root(), override_dir);
  ASSERT_EQ(overridden.stamps.size(), 4u);
  EXPECT_TRUE(overridden.overridden);
  EXPECT_EQ(overridden.directory, fs::canonical(override_dir));
  EXPECT_EQ(overridden.stamps[3], installed.stamps[4]);

  // A folder in a file's place and a deleted file have no stamp; the file's return is a change.
  fs::remove(override_dir / kTokenizerFile);
  fs::create_directory(override_dir / kTokenizerFile);
  fs::remove(override_dir / kConfigFile);
  const Selection gaps = packages_.find_punctuation_model(root(), override_dir);
  EXPECT_FALSE(gaps.stamps[1]);
  EXPECT_FALSE(gaps.stamps[2]);
  // A file without a stamp at selection time and again now counts as unchanged, so gaps alone do
  // not make a selection stale.
  EXPECT_TRUE(packages_.selection_is_current(gaps));
  write_file(override_dir / kConfigFile, "back");
  EXPECT_FALSE(packages_.selection_is_current(gaps));

  // Links are followed.
  fs::create_symlink(override_dir / kConfigFile, tmp_ / "link");
  EXPECT_EQ(stamp_file(tmp_ / "link"), stamp_file(override_dir / kConfigFile));
}

TEST(PunctuationStamps, EqualityEntryByEntry) {
  // The third field is the creation time, which may be unknown. b differs from a in that field
  // alone, and that is enough to make them unequal.
  const Stamp a{5, StampTime{1, 100}, std::nullopt};
  Stamp b = a;
  b.created = StampTime{1, 100};
  using List = std::vector<std::optional<Stamp>>;
  EXPECT_TRUE(stamps_equal(List{std::nullopt, a}, List{std::nullopt, a}));
  EXPECT_FALSE(stamps_equal(List{std::nullopt}, List{a}));
  EXPECT_FALSE(stamps_equal(List{a}, List{b}));
  // A list that is only the beginning of the other is not equal to it.
  EXPECT_FALSE(stamps_equal(List{a}, List{a, a}));
}

TEST(PunctuationRuntimeLibrary, TheRealLibraryVerifiesReady) {
  test::TempDir tmp;
  const fs::path root = tmp.path() / "models";
  // copy_file does not create parent folders.
  fs::create_directories(onnx_runtime_dll_path(root).parent_path());
  fs::copy_file(fs::path(VX_THIRD_PARTY_DIR) / "sherpa-onnx-linux-x64" / platform::names::kOnnxRuntimeLibrary,
                onnx_runtime_dll_path(root));
  models::ModelVerifier verifier;
  // Uses the built-in pins instead of made-up ones, so replacing the bundled library without
  // updating its pin makes this test fail.
  const models::ModelReadiness readiness(models::builtin_pins(), verifier);
  EXPECT_EQ(PunctuationPackages(readiness).onnx_runtime_verified(root, true), V::Ready);
}

}  // namespace
}  // namespace vx::punctuation
