/*
 * Checks what a punctuation model package must satisfy, in stages: the configuration text alone,
 * the configuration against a tokenizer, and a real load through ONNX Runtime. The configuration
 * tests run in this process and change a parsed copy of one valid configuration, so a refusal
 * comes from the change. Real loads run in a child probe process, whose printed lines the tests
 * compare. Their fixture lays out a temporary models folder with the runtime library first, and
 * the probe then gets that root and a package folder.
 */
#include "punctuation/model_contract.hpp"
#include "vx_test_paths.h"

#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "common/http.hpp"
#include "platform/names.hpp"
#include "platform/process.hpp"
#include "punctuation/model_package.hpp"
#include "support/temp_dir.hpp"

namespace vx::punctuation {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using F = PunctuationFailure;

// The source packages are shared by the tests, so a test that changes package files works on a
// copy in a temporary folder.
const fs::path kModels = VX_PUNCT_MODELS_DIR;
const fs::path kRuntimeLibrary = fs::path(VX_THIRD_PARTY_DIR) / "sherpa-onnx-linux-x64" / "libonnxruntime.so";
const fs::path kProbe = fs::path(VX_TOOLS_DIR) / "punctuation_load_probe";

// Parses the file anew on each call, so the caller owns the result and may change it without
// affecting the next case.
Json base_config() { return Json::parse(test::read_text_file(kModels / "span" / kConfigFile)); }

// The kind the configuration alone earns: none when every rule holds.
std::optional<PunctuationFailure> config_verdict(const std::string& text) {
  // A text that does not parse counts as a Config failure whatever the reason, while check_config
  // reports its own kind. The order matters, because the second step needs the parsed value.
  auto config = parse_config_file(text);
  if (!config) return F::Config;
  auto layout = check_config(*config);
  if (!layout) return layout.error();
  return std::nullopt;
}

Json labels_object(std::initializer_list<std::pair<const char*, const char*>> entries) {
  Json o = Json::object();
  for (const auto& [key, value] : entries) o[key] = value;
  return o;
}

// `count` labels L0, L1, ..., each meaning none.
void numbered_labels(Json& config, int count) {
  // Replaces the labels but leaves the base entries in label_meaning beside the new ones. Meanings
  // for texts that are no labels are accepted, so the 33-label case fails on its count, and the
  // same construction with 32 passes.
  config["labels"] = Json::array();
  for (int i = 0; i < count; ++i) {
    config["labels"].push_back("L" + std::to_string(i));
    config["label_meaning"]["L" + std::to_string(i)] = "none";
  }
}

// One change to the valid base and what it must lead to; an empty verdict means that the changed
// configuration is still accepted.
struct ConfigCase {
  std::string name;
  std::function<void(Json&)> change;
  std::optional<PunctuationFailure> verdict;
};

// Most refusals here sit next to an accepted neighbour, which pins the exact limit: a window of
// 1,024 passes and 1,025 fails. White space around the encoding sentence is tolerated, but a
// changed letter or a lost period is not. The span sentence is stricter, as one trailing space is
// enough to refuse it.
TEST(PunctuationConfig, RulesFromAValidBase) {
  const std::string cues = std::string(kEncodingWithCues);
  const std::vector<ConfigCase> cases = {
      {"the base", [](Json&) {}, std::nullopt},
      {"unknown keys are ignored", [](Json& c) { c["comment"] = {1, 2}; }, std::nullopt},
      {"a missing required key", [](Json& c) { c.erase("pad_id"); }, F::Config},
      {"schema 2", [](Json& c) { c["schema"] = 2; }, F::Config},
      {"schema as text", [](Json& c) { c["schema"] = "1"; }, F::Config},
      {"encoding with a trailing newline", [](Json& c) { c["encoding"] = c["encoding"].get<std::string>() + "\n"; },
       std::nullopt},
      {"encoding with leading spaces", [](Json& c) { c["encoding"] = "   " + c["encoding"].get<std::string>(); },
       std::nullopt},
      {"the other encoding sentence", [&](Json& c) { c["encoding"] = cues; }, std::nullopt},
      {"encoding with a changed letter", [](Json& c) { c["encoding"] = "cLS" + c["encoding"].get<std::string>().substr(3); },
       F::Config},
      {"encoding without its final period",
       [](Json& c) {
         // Cuts the last byte, which is enough because the final period is a single byte in UTF-8.
         std::string e = c["encoding"];
         c["encoding"] = e.substr(0, e.size() - 1);
       },
       F::Config},
      {"empty word_prefix", [](Json& c) { c["word_prefix"] = ""; }, F::Config},
      {"two-space word_prefix", [](Json& c) { c["word_prefix"] = "  "; }, F::Config},
      {"window and hop 1,024", [](Json& c) { c["window_words"] = 1024, c["hop_words"] = 1024; }, std::nullopt},
      {"window 1,025", [](Json& c) { c["window_words"] = 1025; }, F::Config},
      {"window 0", [](Json& c) { c["window_words"] = 0, c["hop_words"] = 0; }, F::Config},
      {"hop 0", [](Json& c) { c["hop_words"] = 0; }, F::Config},
      {"hop above window", [](Json& c) { c["hop_words"] = 65; }, F::Config},
      {"negative window", [](Json& c) { c["window_words"] = -1; }, F::Config},
      {"fractional window", [](Json& c) { c["window_words"] = 1.5; }, F::Config},
      {"cls equal to sep", [](Json& c) { c["cls_id"] = c["sep_id"]; }, F::Config},
      {"pad equal to cls", [](Json& c) { c["pad_id"] = c["cls_id"]; }, F::Config},
      {"id beyond 32 bits", [](Json& c) { c["pad_id"] = 4294967296ull; }, F::Config},
      {"labels as an object by index",
       [](Json& c) { c["labels"] = labels_object({{"0", "O"}, {"1", "PERIOD"}, {"2", "COMMA"}, {"3", "QUESTION"}}); },
       std::nullopt},
      {"labels object from 1",
       [](Json& c) { c["labels"] = labels_object({{"1", "O"}, {"2", "PERIOD"}, {"3", "COMMA"}, {"4", "QUESTION"}}); },
       F::Config},
      {"labels object with a leading zero",
       [](Json& c) { c["labels"] = labels_object({{"00", "O"}, {"1", "PERIOD"}}); }, F::Config},
      {"labels object with a number", [](Json& c) { c["labels"] = Json{{"0", 1}}; }, F::Config},
      {"labels as text", [](Json& c) { c["labels"] = "O"; }, F::Config},
      {"no labels", [](Json& c) { c["labels"] = Json::array(); }, F::Config},
      {"33 labels", [](Json& c) { numbered_labels(c, 33); }, F::Config},
      {"32 labels", [](Json& c) { numbered_labels(c, 32); }, std::nullopt},
      {"a repeated label", [](Json& c) { c["labels"] = {"O", "PERIOD", "O"}; }, F::Config},
      {"a label without meaning", [](Json& c) { c["label_meaning"].erase("COMMA"); }, F::Config},
      {"meanings for texts that are no labels", [](Json& c) { c["label_meaning"]["EXTRA"] = "semicolon"; },
       std::nullopt},
      {"an unknown meaning", [](Json& c) { c["label_meaning"]["O"] = "exclamation"; }, F::Config},
      {"every meaning period",
       [](Json& c) {
         // Afterwards no label means none, and that is refused. The 32 numbered labels show the
         // opposite extreme: all of them mean none, and that passes.
         for (auto& [label, meaning] : c["label_meaning"].items()) meaning = "period";
       },
       F::Config},
      {"an exception with a capital", [](Json& c) { c["lowercase_words_except"] = {"Hello"}; }, F::Config},
      {"an exception of two words", [](Json& c) { c["lowercase_words_except"] = {"two words"}; }, F::Config},
      {"an empty exception", [](Json& c) { c["lowercase_words_except"] = {""}; }, F::Config},
      {"exceptions with apostrophes", [](Json& c) { c["lowercase_words_except"] = {"don't", "don\u2019t"}; },
       std::nullopt},
      {"no exceptions", [](Json& c) { c["lowercase_words_except"] = Json::array(); }, std::nullopt},
      {"a mark that is not , . ?", [](Json& c) { c["recognizer_marks"]["!"] = {0}; }, F::Config},
      {"a mark without ids", [](Json& c) { c["recognizer_marks"][","] = Json::array(); }, F::Config},
      {"no recognizer marks", [](Json& c) { c.erase("recognizer_marks"); }, std::nullopt},
      {"punct_output other than logits", [](Json& c) { c["punct_output"] = "scores"; }, F::Config},
      {"no span group",
       [](Json& c) {
         // The whole group has to go together. Removing span_labels alone leaves span_output and
         // the others without the labels they describe, which is the refused case further down.
         for (const char* key : {"span_labels", "span_label_scheme", "span_output", "span_encoding", "span_classes"}) {
           c.erase(key);
         }
       },
       std::nullopt},
      {"span labels alone",
       [](Json& c) {
         // The labels can stand without the other span keys, though the other keys cannot stand
         // without the labels.
         for (const char* key : {"span_label_scheme", "span_output", "span_encoding", "span_classes"}) c.erase(key);
       },
       std::nullopt},
      {"span_output without span labels", [](Json& c) { c.erase("span_labels"); }, F::Config},
      {"27 span labels lacking I-AMP",
       [](Json& c) {
         auto& labels = c["span_labels"];
         // Overwrites the label in place instead of erasing it, so the count stays at 27 and the
         // refusal cannot come from the length. B-AMP then appears twice and I-AMP not at all.
         for (auto& label : labels) {
           if (label == "I-AMP") label = "B-AMP";
         }
       },
       F::Config},
      {"26 span labels", [](Json& c) { c["span_labels"].erase(c["span_labels"].size() - 1); }, F::Config},
      {"a span label of no class", [](Json& c) { c["span_labels"][1] = "B-COLOUR"; }, F::Config},
      {"span labels by index",
       [](Json& c) {
         // Builds the object aside with keys "0" to "26", since the array must stay readable until
         // its last entry is copied. Assigning it earlier would destroy the source of the loop.
         Json o = Json::object();
         for (std::size_t i = 0; i < c["span_labels"].size(); ++i) o[std::to_string(i)] = c["span_labels"][i];
         c["span_labels"] = o;
       },
       std::nullopt},
      {"scheme IOB", [](Json& c) { c["span_label_scheme"] = "IOB"; }, F::Config},
      {"span_output logits", [](Json& c) { c["span_output"] = "logits"; }, F::Config},
      {"span sentence with a trailing space",
       [](Json& c) { c["span_encoding"] = c["span_encoding"].get<std::string>() + " "; }, F::Config},
      {"12 span classes", [](Json& c) { c["span_classes"].erase(0); }, F::Config},
      {"a span class twice", [](Json& c) { c["span_classes"][0] = c["span_classes"][1]; }, F::Config},
      {"an unknown span class", [](Json& c) { c["span_classes"][0] = "COLOUR"; }, F::Config},
      {"span classes reordered",
       [](Json& c) { std::reverse(c["span_classes"].begin(), c["span_classes"].end()); }, std::nullopt},
  };
  for (const ConfigCase& c : cases) {
    Json config = base_config();
    // The change is made on the parsed value and then written out again, so each case also passes
    // through the text parser, as a file would.
    c.change(config);
    EXPECT_EQ(config_verdict(config.dump()), c.verdict) << c.name;
  }
}

TEST(PunctuationConfig, TextRules) {
  // Without an indent, dump() starts directly with "{" and ends with "}". That lets the
  // repeated-key case drop the brace with substr(1) and put its own "{" and a schema key in front,
  // so schema occurs twice.
  const std::string base = base_config().dump();
  struct Case {
    std::string name;
    std::string text;
    std::optional<PunctuationFailure> verdict;
  };
  const std::vector<Case> cases = {
      {"leading white space", " \n\t" + base, std::nullopt},
      {"trailing white space", base + "\n", std::nullopt},
      {"something after the object", base + " {}", F::Config},
      {"a repeated key", "{\"schema\": 1, " + base.substr(1), F::Config},
      {"not an object", "[]", F::Config},
      {"not JSON", "schema = 1", F::Config},
  };
  // These cases change the text itself, because a parsed value can hold neither a repeated key nor
  // anything after the object.
  for (const Case& c : cases) EXPECT_EQ(config_verdict(c.text), c.verdict) << c.name;

  // What a load keeps.
  const auto layout = check_config(*parse_config_file(base));
  // Stops the test here if the base was refused, as the lines below dereference the layout.
  ASSERT_TRUE(layout);
  // The order is part of the result: the position of a label is its index, so 0 is None and 3 is
  // Question.
  EXPECT_EQ(layout->labels, (std::vector<PunctuationLabel>{PunctuationLabel::None, PunctuationLabel::Period,
                                                           PunctuationLabel::Comma, PunctuationLabel::Question}));
  ASSERT_TRUE(layout->span_labels);
  // 27 is O plus a B- and an I- label for each of 13 classes (1 + 2 * 13), which makes 26 the last
  // valid index.
  ASSERT_EQ(layout->span_labels->size(), 27u);
  EXPECT_EQ(span_label_text((*layout->span_labels)[0]), "O");
  EXPECT_EQ(span_label_text((*layout->span_labels)[26]), "I-AMP");
  // The hop is shorter than the window, so neighbouring windows overlap by 64 - 48 = 16 words.
  EXPECT_EQ(layout->window_words, 64u);
  EXPECT_EQ(layout->hop_words, 48u);
  EXPECT_EQ(layout->cls_id, 256u);
  EXPECT_EQ(layout->sep_id, 257u);
  EXPECT_EQ(layout->pad_id, 258u);
  EXPECT_EQ(layout->word_prefix, " ");
  EXPECT_EQ(layout->lowercase_words_except, (std::set<std::string>{"i'm"}));
}

TEST(PunctuationConfig, SpecialIdsAndMarksAgainstTheTokenizer) {
  // value() throws if the tokenizer does not load, so the cases below never run against a missing
  // one.
  const Tokenizer tokenizer = Tokenizer::load(kModels / "plain" / kTokenizerFile).value();
  const Tokenizer words_only =
      Tokenizer::parse(R"({"model": {"type": "WordLevel", "vocab": {"a": 0, "b": 1, "c": 2, ".": 3}}})").value();
  struct Case {
    std::string name;
    const Tokenizer* tokenizer;
    std::function<void(Json&)> change;
    // An empty {} is the successful result. The error kind is compared as well, because an id that
    // does not fit is Config while a mark that cannot be encoded is Tokenizer.
    PunctuationResult<void> verdict;
  };
  const std::vector<Case> cases = {
      {"the package", &tokenizer, [](Json&) {}, {}},
      {"an id of a merged piece", &tokenizer, [](Json& c) { c["pad_id"] = 259; }, {}},
      {"pad unknown", &tokenizer, [](Json& c) { c["pad_id"] = 9999; }, std::unexpected(F::Config)},
      {"cls unknown", &tokenizer, [](Json& c) { c["cls_id"] = 262; }, std::unexpected(F::Config)},
      {"mark ids differ", &tokenizer, [](Json& c) { c["recognizer_marks"]["?"] = {63, 63}; }, std::unexpected(F::Config)},
      {"no marks", &words_only,
       [](Json& c) {
         // The base marks have to go, as this small vocabulary lacks some of them, and the three
         // special ids move to 0, 1 and 2, which it does contain.
         c.erase("recognizer_marks");
         c["cls_id"] = 0, c["sep_id"] = 1, c["pad_id"] = 2;
       },
       {}},
      // "," is no word of that vocabulary and it has no unknown token: it cannot be encoded.
      {"a mark that cannot be encoded", &words_only,
       [](Json& c) {
         // The mark is given the existing id 3 and the special ids are valid, so what remains to
         // fail is the encoding of "," itself.
         c["recognizer_marks"] = {{",", {3}}};
         c["cls_id"] = 0, c["sep_id"] = 1, c["pad_id"] = 2;
       },
       std::unexpected(F::Tokenizer)},
  };
  for (const Case& c : cases) {
    Json config = base_config();
    c.change(config);
    auto parsed = parse_config_file(config.dump());
    // The parse must succeed even for wrong ids such as 9999: whether an id exists can only be
    // decided with the tokenizer.
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(check_config_with_tokenizer(*parsed, *c.tokenizer), c.verdict) << c.name;
  }
}

TEST(PunctuationModelLoad, RefusesOutsideTheWorkerAndWhenCancelled) {
  // This test process is never marked as the worker, so it never brings up ONNX Runtime.
  ASSERT_FALSE(is_punctuation_worker());
  Selection selection;
  selection.root = kModels;
  selection.directory = kModels / "plain";
  selection.overridden = true;
  // Both calls below use the same selection and differ in this flag alone. Cancelled comes back
  // although the process is no worker, so cancellation is answered before the worker rule.
  const CancelFlag cancelled = true;
  const CancelFlag running = false;
  EXPECT_EQ(load_punctuation_model(selection, cancelled).error(), F::Cancelled);
  EXPECT_EQ(load_punctuation_model(selection, running).error(), F::Runtime);
  EXPECT_EQ(init_punctuation_runtime(kModels).error(), F::Runtime);
  // The refused calls must leave no API behind, so callers in this process still get a null
  // pointer.
  EXPECT_EQ(punctuation_ort_api(), nullptr);
}

// A models folder with the shared runtime library and packages laid out in it.
class PunctuationModelLoadChild : public ::testing::Test {
 protected:
  // Runs before each test of the fixture. The library is copied, not linked, so a test may alter
  // its bytes without touching the original.
  void SetUp() override {
    fs::create_directories(onnx_runtime_dll_path(root()).parent_path());
    fs::copy_file(kRuntimeLibrary, onnx_runtime_dll_path(root()));
  }

  fs::path root() const { return tmp_.path() / "models"; }

  fs::path override_folder(const std::string& variant) {
    const fs::path folder = tmp_.path() / ("override-" + variant);
    // Copies a variant once per test. A second call with the same name returns the folder as it
    // then is, including changes made in between.
    if (!fs::exists(folder)) fs::copy(kModels / variant, folder, fs::copy_options::recursive);
    return folder;
  }

  // The variant installed as v1 with a manifest of its files' real digests.
  fs::path install(const std::string& variant) {
    const fs::path folder = punctuation_model_dir(root(), PunctuationModelId::V1);
    fs::create_directories(folder.parent_path());
    fs::copy(kModels / variant, folder, fs::copy_options::recursive);
    Manifest manifest;
    manifest.id = std::string(punctuation_model_id_text(PunctuationModelId::V1));
    for (std::string_view name : {kModelFile, kTokenizerFile, kConfigFile}) {
      // Size and digest are taken from the copied files, so the manifest matches what is
      // installed. Any later edit to one of the three files breaks that match.
      const std::string bytes = test::read_text_file(folder / name);
      manifest.files.push_back({std::string(name), bytes.size(), sha256_hex(bytes)});
    }
    test::write_text_file(folder / kManifestFile, write_punctuation_manifest_text(manifest));
    return folder;
  }

  // The probe's output lines.
  std::vector<std::string> probe(const fs::path& directory, std::vector<std::string> flags) {
    platform::ProcessCommand command;
    command.program = kProbe;
    // Flags go first, then the models root, then the package folder; the probe takes the two paths
    // as its last arguments.
    command.arguments = std::move(flags);
    command.arguments.push_back(root().string());
    command.arguments.push_back(directory.string());
    auto done = platform::run_to_completion(command, std::chrono::seconds(60));
    // The probe must exit with success even when it prints an "Err" line, so a refusal is told
    // apart from a crash or a timeout by its output.
    EXPECT_TRUE(done && done->status.success() && !done->timed_out);
    std::vector<std::string> lines;
    // No lines are returned if the process could not be run. Callers therefore check the size, or
    // compare the whole vector, before they index it.
    if (!done) return lines;
    std::istringstream in(done->output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The library path is part of the expected line, which proves that the child loaded the copy
  // under this root and not some other one on the system.
  std::string ready_line() const { return "Ok " + onnx_runtime_dll_path(root()).string(); }

  // "Ok <pid> <library>" without the pid.
  static std::string without_pid(const std::string& line) {
    if (!line.starts_with("Ok ")) return line;
    // The search starts at 3, after "Ok ". For "Ok 4711 /m/lib.so" it finds the space at 7, and
    // the result is "Ok /m/lib.so". Lines that do not start with "Ok " come back unchanged.
    const std::size_t space = line.find(' ', 3);
    return "Ok" + (space == std::string::npos ? std::string() : line.substr(space));
  }

  // GoogleTest builds a new fixture object for each test, so each one starts with an empty folder
  // of its own.
  test::TempDir tmp_;
};

TEST_F(PunctuationModelLoadChild, GoodModelsLoadWithEvidenceOfExactlyTheLibrary) {
  for (const std::string variant : {"plain", "span", "nan-row"}) {
    // The text becomes three tokens, and the plain model picks the label at id mod 4: 261 gives 1,
    // 44 gives 0 and 33 gives 1.
    const auto lines = probe(override_folder(variant), {"--override", "--run", " the,!"});
    ASSERT_EQ(lines.size(), 3u) << variant;
    EXPECT_EQ(without_pid(lines[0]), ready_line()) << variant;
    EXPECT_EQ(lines[1], "version 1.28.2");
    // " the" is one merged piece (261 mod 4 = 1), then "," (44) and "!" (33); the NaN row of "!"
    // never compares greater, so its argmax stays at label 0.
    EXPECT_EQ(lines[2], variant == "nan-row" ? "argmax 1 0 0" : "argmax 1 0 1") << variant;
  }
}

TEST_F(PunctuationModelLoadChild, ContractBreaksAreLoadFailures) {
  // Comparing the whole output also shows that no "Ok" line was printed before the failure.
  for (const std::string variant : {"third-input", "stray-span", "wrong-type", "wrong-dim"}) {
    EXPECT_EQ(probe(override_folder(variant), {"--override"}), std::vector<std::string>{"Err Load"}) << variant;
  }
  // A file that is no ONNX model at all.
  const fs::path broken = override_folder("plain");
  // The folder is the test's own copy, and its configuration and tokenizer stay valid, so the
  // model bytes are the sole reason for the refusal.
  test::write_text_file(broken / kModelFile, "not a model");
  EXPECT_EQ(probe(broken, {"--override"}), std::vector<std::string>{"Err Load"});
}

TEST_F(PunctuationModelLoadChild, OneRuntimePerProcess) {
  // The first load still succeeds and prints its two lines; the refusal of the second attempt is
  // the third.
  const auto lines = probe(override_folder("plain"), {"--override", "--twice"});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(without_pid(lines[0]), ready_line());
  EXPECT_EQ(lines[2], "Err Runtime");
  EXPECT_EQ(probe(override_folder("plain"), {"--override", "--no-mark"}), std::vector<std::string>{"Err Runtime"});
}

TEST_F(PunctuationModelLoadChild, AChangedRuntimeLibraryIsRefusedEvenWithTheOverride) {
  {
    // Appending keeps the original bytes and adds one. The inner scope closes the stream, so the
    // byte is on disk before the probe starts.
    std::ofstream out(onnx_runtime_dll_path(root()), std::ios::binary | std::ios::app);
    out << "x";
  }
  EXPECT_EQ(probe(override_folder("plain"), {"--override"}), std::vector<std::string>{"Err Runtime"});
}

// onnxruntime-node's build as the shared runtime of a models folder of its own, pinned by test pins
// with its real size and digest; the case may change the copy before the probe brings it up.
TEST(PunctuationRuntimePin, ARuntimeWhoseBytesDifferFromItsPinIsNeverLoaded) {
  // The pins file named in the child's environment has an effect only with this seam, so without
  // it the case would test nothing.
  if (!test_seam_compiled_in()) GTEST_SKIP() << "the test seam is not compiled into this build";
  const fs::path node_runtime =
      fs::path(VX_THIRD_PARTY_DIR) / "onnxruntime-node" / "bin/napi-v6/linux/x64/libonnxruntime.so.1";
  const std::string bytes = test::read_text_file(node_runtime);
  // Guards the byte swap below, which writes at index 4,096 and therefore needs at least 4,097
  // bytes.
  ASSERT_GT(bytes.size(), 4'096u);
  struct Case {
    std::string name;
    std::function<void(std::string&)> change;
    std::vector<std::string> lines;
  };
  // The swap flips one bit and keeps the size, so only the digest can reveal it. The extra byte
  // changes both size and digest. In both refused cases the module count must be 0, against 1 for
  // the pinned file.
  const std::vector<Case> cases = {
      {"the pinned file", [](std::string&) {}, {"Ok", "modules 1"}},
      // Past the ELF header, so the loader itself would still take the file.
      {"one byte swapped", [](std::string& b) { b[4'096] = static_cast<char>(b[4'096] ^ 0x01); },
       {"Err Runtime", "modules 0"}},
      {"one byte more", [](std::string& b) { b.push_back('x'); }, {"Err Runtime", "modules 0"}},
  };
  test::TempDir tmp;
  for (const Case& c : cases) {
    // The vector is contiguous and c refers into it, so the address difference is the case's
    // index: case-0, case-1, case-2. Each case gets a root of its own.
    const fs::path root = tmp.path() / ("case-" + std::to_string(&c - cases.data()));
    const fs::path library = onnx_runtime_dll_path(root);
    fs::create_directories(library.parent_path());
    const fs::path pins = root / "test-pins.tsv";
    // The size and digest are those of the unchanged bytes, and the edit is made on a separate
    // copy afterwards. Pinning the changed bytes would make each case pass.
    test::write_text_file(pins, "family\tmodel_id\tlocal_name\tremote_path\tbytes\tsha256\trepository\trevision\n"
                                "cpu-speech-runtime\tsherpa-runtime\tlibonnxruntime.so\t\t" +
                                    std::to_string(bytes.size()) + "\t" + sha256_hex(bytes) + "\t\t\n");
    std::string changed = bytes;
    c.change(changed);
    test::write_text_file(library, changed);

    platform::ProcessCommand command;
    command.program = kProbe;
    command.arguments = {"--runtime-only", root.string(), root.string()};
    // Set on the child's command alone, so the pins do not leak into this process or its other
    // tests.
    command.set_env("VOXTANE_TEST_PINS", pins.string());
    auto done = platform::run_to_completion(command, std::chrono::seconds(60));
    ASSERT_TRUE(done && done->status.success() && !done->timed_out) << c.name;
    std::vector<std::string> lines;
    std::istringstream in(done->output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

TEST_F(PunctuationModelLoadChild, InstalledPackages) {
  // Installed in the folder that belongs to the package id, so the probe needs no override flag.
  const fs::path v1 = install("span");
  auto lines = probe(v1, {});
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(without_pid(lines[0]), ready_line());
  // Only the packages' own folders load without the override.
  EXPECT_EQ(probe(override_folder("plain"), {}), std::vector<std::string>{"Err Missing"});
  // A path that ends in "/." is refused as well, so the spelling of the folder counts and not
  // merely where it leads.
  EXPECT_EQ(probe(root() / kPunctuationFolder / "voxtane-punct-v1" / ".", {}), std::vector<std::string>{"Err Missing"});
  // A package file that no longer matches its manifest.
  test::write_text_file(v1 / kConfigFile, test::read_text_file(v1 / kConfigFile) + " ");
  // The added space leaves the configuration valid, since trailing white space is accepted; the
  // refusal comes from the manifest. This step is last because it spoils the installed package.
  EXPECT_EQ(probe(v1, {}), std::vector<std::string>{"Err Missing"});
}

TEST_F(PunctuationModelLoadChild, BrokenPackageFiles) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    std::string line;
  };
  // Spaces fill the valid configuration up to exactly kMaxConfigBytes. They are harmless after the
  // object, so only the size limit decides: one more space gives the refused 65,537 bytes. The
  // original must not exceed the limit, or the unsigned subtraction would wrap.
  const std::string padded = [] {
    std::string text = test::read_text_file(kModels / "plain" / kConfigFile);
    return text + std::string(kMaxConfigBytes - text.size(), ' ');
  }();
  const std::vector<Case> cases = {
      {"configuration absent", [](const fs::path& f) { fs::remove(f / kConfigFile); }, "Err Config"},
      {"configuration a folder",
       [](const fs::path& f) {
         // The file has to be removed first, because a folder cannot be created under a name that
         // is taken.
         fs::remove(f / kConfigFile);
         fs::create_directory(f / kConfigFile);
       },
       "Err Config"},
      {"configuration of 65,537 bytes", [&](const fs::path& f) { test::write_text_file(f / kConfigFile, padded + " "); },
       "Err Config"},
      {"configuration breaking a rule",
       [](const fs::path& f) {
         Json c = Json::parse(test::read_text_file(f / kConfigFile));
         // Keeps the file well-formed JSON with all its keys, so the failure comes from the range
         // rule and not from parsing.
         c["hop_words"] = 0;
         test::write_text_file(f / kConfigFile, c.dump());
       },
       "Err Config"},
      {"special id unknown",
       [](const fs::path& f) {
         Json c = Json::parse(test::read_text_file(f / kConfigFile));
         // This value fits the id range and passes the configuration rules, so it takes the
         // tokenizer to find that the id does not exist.
         c["pad_id"] = 100000;
         test::write_text_file(f / kConfigFile, c.dump());
       },
       "Err Config"},
      {"tokenizer absent", [](const fs::path& f) { fs::remove(f / kTokenizerFile); }, "Err Tokenizer"},
      {"tokenizer of an unknown model",
       [](const fs::path& f) { test::write_text_file(f / kTokenizerFile, R"({"model": {"type": "Char"}})"); },
       "Err Tokenizer"},
  };
  for (const Case& c : cases) {
    const fs::path folder = tmp_.path() / ("case-" + std::to_string(&c - cases.data()));
    // Each case starts from a full, valid copy, so changes do not add up and the reported line
    // belongs to one broken file.
    fs::copy(kModels / "plain", folder, fs::copy_options::recursive);
    c.change(folder);
    EXPECT_EQ(probe(folder, {"--override"}), std::vector<std::string>{c.line}) << c.name;
  }
  // Exactly 65,536 bytes is still read.
  const fs::path folder = override_folder("plain");
  test::write_text_file(folder / kConfigFile, padded);
  // at(0) throws on an empty output, which fails the test where operator[] would read out of
  // bounds.
  EXPECT_EQ(without_pid(probe(folder, {"--override"}).at(0)), ready_line());
}

}  // namespace
}  // namespace vx::punctuation
