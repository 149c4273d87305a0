/*
 * Checks how the list of bundled files and their digests is parsed, searched by group and shared
 * between threads. The first tests feed small JSON documents to the parser and look at the groups,
 * the optional sizes and digests, and the documents it must reject. The last one reads the list
 * embedded in the program, which is parsed once at first use and then handed out as one shared
 * pointer. It compares that list's group order, file counts and byte totals with fixed values, so
 * changing the embedded document means changing this test as well.
 */
#include "models/bundled_identities.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/embedded.hpp"
#include "platform/names.hpp"

namespace vx::models {

namespace names = platform::names;
namespace {

// Sixteen hex digits repeated four times give the 64 characters of a SHA-256 in text form.
constexpr std::string_view kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The extra text goes in right after the digest, inside the object, so it must bring its own
// leading comma. Doubled braces are how fmt writes a single one.
std::string file_json(std::string_view name, std::string_view extra = "") {
  return fmt::format(R"({{"name": "{}", "bytes": 4, "sha256": "{}"{}}})", name, kDigest, extra);
}

TEST(ModelsBundledIdentities, Lookups) {
  // Two groups share the id "runtime" and the first has no files. The unknown keys at three levels
  // (document, group and file) must be ignored, and the odd version and platform must not cause a
  // rejection.
  const std::string doc = fmt::format(R"({{
    "schemaVersion": 7, "platform": "plan9-mips", "extra": true,
    "groups": [
      {{"id": "runtime", "directory": "", "files": []}},
      {{"id": "Other", "directory": "x", "files": [{}]}},
      {{"id": "runtime", "directory": "lib", "note": "later group", "files": [{}, {}]}}
    ]}})",
                                      file_json("o.bin"), file_json("a.so", R"(, "unknown": {"x": 1})"),
                                      file_json("b.so"));
  auto list = BundledIdentities::parse(doc);
  ASSERT_TRUE(list.has_value()) << list.error();
  // The values are read as they stand; their users judge them.
  EXPECT_EQ(list->schema_version(), 7u);
  EXPECT_EQ(list->platform(), "plan9-mips");
  EXPECT_EQ(list->groups()[2].directory, "lib");
  auto runtime = list->group_files("runtime");
  ASSERT_TRUE(runtime.has_value());  // the empty first group is passed over
  ASSERT_EQ(runtime->size(), 2u);
  EXPECT_EQ((*runtime)[0], (PinnedFile{"a.so", 4, std::string(kDigest)}));
  EXPECT_EQ((*runtime)[1].name, "b.so");
  EXPECT_FALSE(list->group_files("other").has_value());  // ids compare exactly
  EXPECT_TRUE(list->group_files("Other").has_value());
  EXPECT_FALSE(list->group_files("moonshine-tiny-streaming").has_value());
}

TEST(ModelsBundledIdentities, RejectedDocuments) {
  // The shared start ends in a comma, so each case that uses it adds only its groups and fails for
  // the one reason in its label.
  const std::string head = R"("schemaVersion": 1, "platform": "linux-x86_64", )";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no groups", R"({"schemaVersion": 1, "platform": "linux-x86_64"})"},
      {"no schema version", R"({"platform": "linux-x86_64", "groups": []})"},
      {"a schema version as text", R"({"schemaVersion": "1", "platform": "linux-x86_64", "groups": []})"},
      {"no platform", R"({"schemaVersion": 1, "groups": []})"},
      {"group without directory", "{" + head + R"("groups": [{"id": "g", "files": []}]})"},
      {"group without files", "{" + head + R"("groups": [{"id": "g", "directory": "d"}]})"},
      {"file without sha256", "{" + head + R"("groups": [{"id": "g", "directory": "d", "files": [{"name": "a", "bytes": 1}]}]})"},
      {"bytes as text",
       "{" + head + R"("groups": [{"id": "g", "directory": "d", "files": [{"name": "a", "bytes": "1", "sha256": null}]}]})"},
      {"repeated key", "{" + head + R"("groups": [], "groups": []})"},
      {"text after the document", "{" + head + R"("groups": []} x)"},
      {"not an object", R"([])"},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_FALSE(BundledIdentities::parse(text).has_value()) << name;
  }
}

TEST(ModelsBundledIdentities, UnrecordedIdentitiesAreNotPinned) {
  // Null is accepted where a number as text is not: it means the value is not recorded. File b has
  // a size but no digest, so it still counts as not pinned, yet its size stays readable.
  auto list = BundledIdentities::parse(
      R"({"schemaVersion": 1, "platform": "linux-x86_64", "groups": [{"id": "g", "directory": "d", "files": [{"name": "a", "bytes": null, "sha256": null},
                                           {"name": "b", "bytes": 5, "sha256": null}]}]})");
  ASSERT_TRUE(list.has_value()) << list.error();
  auto files = list->group_files("g");
  ASSERT_TRUE(files.has_value());
  EXPECT_FALSE((*files)[0].pinned());
  EXPECT_FALSE((*files)[1].pinned());
  EXPECT_EQ((*files)[1].bytes, 5u);
}

TEST(ModelsBundledIdentities, EmbeddedList) {
  // Several threads at the first use share one parse.
  std::vector<std::thread> threads;
  std::vector<const BundledIdentities*> seen(4);
  // Each thread writes its own element and all are joined before the reads, so the vector needs no
  // lock. Equal pointers show that no thread got a separate copy.
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = bundled_identities(); });
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);

  std::vector<std::string> ids;
  for (const auto& g : seen[0]->groups()) ids.push_back(g.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"moonshine-runtime", "moonshine-medium", "moonshine-small",
                                           "cleanup-model", "cleanup-cpu", "cleanup-cuda"}));

  // A size that is not recorded adds zero, so the total covers recorded bytes only. An unknown
  // group makes value() throw, which fails the test.
  auto total = [](std::string_view id) {
    auto files = identity_group_files(id);
    std::uint64_t sum = 0;
    for (const auto& f : files.value()) sum += f.bytes.value_or(0);
    return std::pair{files->size(), sum};
  };
  EXPECT_EQ(total("moonshine-medium"), (std::pair<std::size_t, std::uint64_t>{8, 269'141'623}));
  EXPECT_EQ(total("moonshine-small"), (std::pair<std::size_t, std::uint64_t>{8, 142'300'974}));
  EXPECT_EQ(total("cleanup-model"), (std::pair<std::size_t, std::uint64_t>{1, 730'895'168}));

  // Every digest that is recorded has the pinned form; this build records none it has not seen.
  for (const auto& g : seen[0]->groups()) {
    for (const auto& f : g.files) {
      // A missing digest is allowed, but a recorded one must be 64 lowercase hex characters.
      if (f.sha256) {
        EXPECT_EQ(f.sha256->size(), 64u) << f.name;
        EXPECT_EQ(f.sha256->find_first_not_of("0123456789abcdef"), std::string::npos) << f.name;
      }
    }
  }
  // These checks search the raw text, so a name from another platform is found wherever it stands,
  // even in a field the parser ignores.
  const std::string text(embedded_document(kIdentityListDocument).value());
  EXPECT_NE(text.find(fmt::format("\"platform\": \"{}\"", names::kIdentityPlatform)), std::string::npos);
  EXPECT_NE(text.find(names::kMoonshineRuntimeLibDir), std::string::npos);
  EXPECT_EQ(text.find(".dll"), std::string::npos);
  EXPECT_EQ(text.find("win-x64"), std::string::npos);
}

}  // namespace
}  // namespace vx::models
