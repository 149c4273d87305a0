/*
 * Checks the licence terms that must be acknowledged before a download, from the embedded document
 * to the gate that refuses. The document is parsed into groups, each with a version, a platform
 * and the model ids it covers. A download's ids and the current platform select groups, and the
 * versions stored in the settings decide which still need consent. Recording an acknowledgment
 * writes such a version, which the same lookup then accepts. Expected ids and versions are mostly
 * taken from the parsed document through two shared helpers, and the last test covers parsing once
 * under concurrent calls.
 */
#include "setup/download_consent.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <map>
#include <stdexcept>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/embedded.hpp"
#include "platform/names.hpp"
#include "setup/external_links.hpp"
#include "setup/parsed_once.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"

namespace vx::setup {
namespace {

using platform::names::kLicensePlatform;

// Parsed on first use and kept for the whole program, so the pointers and references that tests
// take from it stay valid. A failed read is reported once and leaves an empty list, on which
// group() then throws.
const std::vector<LicenseGroup>& groups() {
  static const std::vector<LicenseGroup> parsed = [] {
    auto read = download_license_groups();
    EXPECT_TRUE(read) << read.error();
    return read ? std::vector<LicenseGroup>(read->begin(), read->end()) : std::vector<LicenseGroup>();
  }();
  return parsed;
}

// Throws for an unknown id instead of returning a null pointer; GoogleTest reports the exception
// as a failure of the running test.
const LicenseGroup& group(std::string_view id) {
  const auto& all = groups();
  const auto found = std::find_if(all.begin(), all.end(), [id](const LicenseGroup& g) { return g.id == id; });
  if (found == all.end()) throw std::runtime_error("no group " + std::string(id));
  return *found;
}

// The usual starting point: the terms are accepted, but no component acknowledgment is added.
// Tests put in just the entries their case needs.
store::Settings accepted_settings() {
  store::Settings settings = store::default_settings();
  settings.termsAcceptedVersion = 1;
  settings.termsAcceptedAt = "2026-12-01T10:00:00Z";
  return settings;
}

// Keeps the order of the groups, which the tests compare as well.
std::vector<std::string> ids_of(const std::vector<const LicenseGroup*>& needed) {
  std::vector<std::string> ids;
  for (const LicenseGroup* g : needed) ids.push_back(g->id);
  return ids;
}

// Pins the document row by row, so that a change to a group, its order, its models or its number
// of links has to be made here too.
TEST(DownloadConsentTest, TheEmbeddedDocumentHoldsItsGroupsInOrder) {
  const std::optional<std::string_view> text = embedded_document("setup/download-licenses.json");
  ASSERT_TRUE(text);
  // CR LF line ends throughout, two spaces per level.
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), std::count(text->begin(), text->end(), '\r'));
  // Both searches must stop at the same offset. The longer text adds the lines that follow, so
  // equality shows that the first groups line is followed by an entry at four spaces and its id at
  // six.
  EXPECT_EQ(text->find("\r\n  \"groups\": [\r\n    {\r\n      \"id\""), text->find("\r\n  \"groups\""));

  // links is the number of links expected, not their content; the addresses are checked only for
  // https.
  struct Row {
    std::string_view id, platform, title;
    std::vector<std::string> models;
    std::size_t links;
  };
  const std::vector<Row> expected = {
      {"nvidia-granite-cuda12", "windows", "NVIDIA components for Granite", {"granite-speech-4.1-2b-nar-q8"}, 2},
      {"nvidia-sherpa-cuda13", "windows", "NVIDIA CUDA and cuDNN", {"qwen3-asr-1.7b-fp16-cuda", "whisper-tiny-fp32-cuda"}, 4},
      {"nvidia-prism-cuda13", "windows", "NVIDIA components for Bonsai", {"ternary-bonsai-2-27b"}, 2},
      {"nvidia-llama-cuda13", "windows", "NVIDIA components for llama.cpp",
       {"qwen3-asr-1.7b-q8-cuda", "nvidia-cuda13-provisioned"}, 2},
      {"lfm2.5-1.2b", "all", "LFM2.5-1.2B Instruct", {"lfm2.5-1.2b"}, 1},
      {"lfm2.5-2.6b", "all", "LFM2.5-2.6B", {"lfm2.5-2.6b"}, 1},
      {"ffmpeg-windows", "windows", "Audio and video import", {"ffmpeg"}, 3},
      {"ffmpeg-macos", "macos", "Audio and video import", {"ffmpeg"}, 3},
      // The same terms for the files this platform downloads.
      {"nvidia-granite-cuda12-linux", "linux", "NVIDIA components for Granite", {"granite-speech-4.1-2b-nar-q8"}, 2},
      {"nvidia-sherpa-cuda13-linux", "linux", "NVIDIA CUDA and cuDNN", {"qwen3-asr-1.7b-fp16-cuda", "whisper-tiny-fp32-cuda"}, 4},
      {"nvidia-prism-cuda13-linux", "linux", "NVIDIA components for Bonsai", {"ternary-bonsai-2-27b"}, 2},
      {"nvidia-llama-cuda13-linux", "linux", "NVIDIA components for llama.cpp",
       {"qwen3-asr-1.7b-q8-cuda", "nvidia-cuda13-provisioned"}, 2},
      {"ffmpeg-linux", "linux", "Audio and video import", {"ffmpeg"}, 3},
  };
  // Fatal, because the loop below uses one index for both lists and would read past the end of the
  // shorter one.
  ASSERT_EQ(groups().size(), expected.size());
  std::set<std::string> versions;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const LicenseGroup& g = groups()[i];
    SCOPED_TRACE(g.id);
    EXPECT_EQ(g.id, expected[i].id);
    EXPECT_EQ(g.platform, expected[i].platform);
    EXPECT_EQ(g.title, expected[i].title);
    EXPECT_EQ(g.models, expected[i].models);
    EXPECT_EQ(g.links.size(), expected[i].links);
    // A version is 64 lowercase hex digits. The test of byte-for-byte comparison further down
    // relies on there being no uppercase letters.
    EXPECT_EQ(g.version.size(), 64u);
    EXPECT_TRUE(std::all_of(g.version.begin(), g.version.end(),
                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
    versions.insert(g.version);
    for (const LicenseLink& link : g.links) EXPECT_TRUE(link.url.starts_with("https://")) << link.url;
  }
  // The set drops duplicates, so 13 entries for 13 groups means that no two share a version. An
  // acknowledgment of one group can therefore never count for another.
  EXPECT_EQ(versions.size(), expected.size()) << "every group has a version of its own";
  // Only the first 11 characters are compared, up to the "g" that comes before the build's own
  // suffix.
  EXPECT_EQ(group("ffmpeg-windows").components.at(0).version.substr(0, 11), "n9.0.2-17-g");
  EXPECT_EQ(group("ffmpeg-linux").components.at(0).name, "FFmpeg linux");
  // Later tests spell out group ids ending in "-linux" as those of the current platform. They hold
  // only while this value is "linux".
  EXPECT_EQ(kLicensePlatform, "linux");
  EXPECT_EQ(group("nvidia-sherpa-cuda13").checkbox, "I agree to NVIDIA's license terms for these components");
}

TEST(DownloadConsentTest, TheReaderRequiresEveryFieldAndSkipsUnknownKeys) {
  // A complete group with two keys the reader does not know, "extra" in a component and "note" at
  // the end. The refused cases below are cut from this text.
  const std::string good_group =
      R"({"id":"g","version":"v","models":["m"],"platform":"all","title":"T","summary":"S","checkbox":"C",)"
      R"("components":[{"name":"n","version":"1","extra":1}],"links":[{"label":"L","url":"https://a.example/"}],"note":0})";
  // Unknown keys at the top level are skipped too, and a schemaVersion of 7 does not stop the
  // reading.
  auto read = parse_download_licenses(R"({"schemaVersion": 7, "comment": "x", "groups": [)" + good_group + "]}");
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->front().components.at(0).name, "n");

  struct Case {
    std::string text;
    std::string_view message_part;
  };
  // Two cases damage the good group by position. The 15 characters of the checkbox field with its
  // comma are removed, and the 26 characters of the url field are replaced by a number, so the
  // lengths must follow any change to the text. The last case has a trailing comma on its third
  // line, which the message must name.
  const std::vector<Case> refused = {
      {R"({"schemaVersion": 1})", "missing field `groups`"},
      {R"({"groups": {}})", "`groups`"},
      {R"({"groups": [{"id":"g"}]})", "missing field `version`"},
      {R"({"groups": [)" + std::string(good_group).replace(good_group.find(R"("checkbox":"C",)"), 15, "") + "]}",
       "missing field `checkbox`"},
      {R"({"groups": [)" + std::string(good_group).replace(good_group.find(R"("url":"https://a.example/")"), 26, R"("url":3)") +
           "]}",
       "url"},
      {"{\n  \"groups\": [\n    {\"id\": \"g\",}\n  ]\n}", "line 3"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.text);
    auto outcome = parse_download_licenses(c.text);
    ASSERT_FALSE(outcome);
    // The same opening for each failure, then the detail. Only part of the detail is compared, so
    // the rest of the parser's wording may change.
    EXPECT_TRUE(outcome.error().starts_with("Cannot read download license information: ")) << outcome.error();
    EXPECT_NE(outcome.error().find(c.message_part), std::string::npos) << outcome.error();
  }
}

TEST(DownloadConsentTest, NeededGroupsFollowIdsPlatformAndStoredVersions) {
  // Three stored states: one group at its current version, one group with an entry that does not
  // match the document, and the Windows terms acknowledged while running on Linux.
  store::Settings current = accepted_settings();
  current.componentAcknowledgments["lfm2.5-1.2b"] = group("lfm2.5-1.2b").version;
  store::Settings stale = accepted_settings();
  stale.componentAcknowledgments["ffmpeg-linux"] = std::string(64, '0');
  store::Settings windows_only = accepted_settings();
  windows_only.componentAcknowledgments["ffmpeg-windows"] = group("ffmpeg-windows").version;

  struct Case {
    std::string_view name;
    std::vector<std::string> ids;
    std::string_view platform;
    store::Settings settings;
    std::vector<std::string> needed;
  };
  // In the document-order case the request starts with ffmpeg, yet the result starts with
  // lfm2.5-2.6b. Counting from 0, the chosen groups stand at 5, 8, 9 and 12 in the document. Their
  // Windows twins at 0, 1 and 6 cover the same ids but are left out for their platform.
  const std::vector<Case> cases = {
      {"ffmpeg here", {"ffmpeg"}, kLicensePlatform, accepted_settings(), {"ffmpeg-linux"}},
      {"ffmpeg on Windows", {"ffmpeg"}, "windows", accepted_settings(), {"ffmpeg-windows"}},
      {"ffmpeg on macOS", {"ffmpeg"}, "macos", accepted_settings(), {"ffmpeg-macos"}},
      {"the Windows terms do not cover this platform's download", {"ffmpeg"}, kLicensePlatform, windows_only,
       {"ffmpeg-linux"}},
      {"provisioned runtime", {"nvidia-cuda13-provisioned"}, kLicensePlatform, accepted_settings(),
       {"nvidia-llama-cuda13-linux"}},
      {"document order, not request order",
       {"ffmpeg", "lfm2.5-2.6b", "whisper-tiny-fp32-cuda", "granite-speech-4.1-2b-nar-q8"},
       kLicensePlatform,
       accepted_settings(),
       {"lfm2.5-2.6b", "nvidia-granite-cuda12-linux", "nvidia-sherpa-cuda13-linux", "ffmpeg-linux"}},
      {"no ids", {}, kLicensePlatform, accepted_settings(), {}},
      {"an id no group lists", {"moonshine-medium"}, kLicensePlatform, accepted_settings(), {}},
      {"ids compared exactly", {"FFmpeg", "ffmpeg "}, kLicensePlatform, accepted_settings(), {}},
      {"acknowledged at the current version", {"lfm2.5-1.2b", "lfm2.5-2.6b"}, kLicensePlatform, current, {"lfm2.5-2.6b"}},
      {"a stale version counts as missing", {"ffmpeg"}, kLicensePlatform, stale, {"ffmpeg-linux"}},
      {"a group for all platforms applies everywhere", {"lfm2.5-2.6b"}, "macos", accepted_settings(), {"lfm2.5-2.6b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole list is compared, so a group too many, one too few or a wrong order each fail the
    // case.
    EXPECT_EQ(ids_of(groups_needing_acknowledgment(groups(), c.ids, c.platform, c.settings)), c.needed);
  }
}

// The cases fix the order of the checks: the paused runtime, then reading the settings, then the
// terms, then the groups. Each refusal must win over those that come after it.
TEST(DownloadConsentTest, TheGateRefusesInItsOrder) {
  test::TempDir models;
  store::Settings all_acknowledged = accepted_settings();
  // Covers the groups of all platforms, so the copies made from this differ from full consent in
  // just one point each.
  for (const LicenseGroup& g : groups()) all_acknowledged.componentAcknowledgments[g.id] = g.version;
  store::Settings not_accepted = all_acknowledged;
  // The accepted version is still 1, but a time made only of spaces counts as not accepted.
  not_accepted.termsAcceptedAt = "  ";
  store::Settings stale = all_acknowledged;
  // A well-formed version that belongs to another group. It must be refused like an outdated one,
  // since only the group's own current version counts.
  stale.componentAcknowledgments["nvidia-llama-cuda13-linux"] = group("nvidia-prism-cuda13-linux").version;

  const std::string paused =
      "Sherpa CUDA runtime downloads are paused until an ASR-only build without GPL text-to-speech libraries is "
      "available. Use a CPU speech model, Qwen3-ASR Q8 CUDA, or an already installed runtime.";
  // settings is a Result, so that a case can also stand for settings that could not be read.
  struct Case {
    std::string_view name;
    std::vector<std::string> ids;
    Result<store::Settings> settings;
    std::string refusal;  // empty: passes
  };
  // With ffmpeg and granite both needed, the message names granite although ffmpeg was asked for
  // first, because its group comes earlier in the document. In the paused case the settings are a
  // failure saying "never read"; had the gate read them, that text would have come back instead.
  const std::vector<Case> cases = {
      {"every group acknowledged", {"ffmpeg", "lfm2.5-1.2b", "qwen3-asr-1.7b-q8-cuda"}, all_acknowledged, ""},
      {"terms not accepted, even with every group acknowledged", {"ffmpeg"}, not_accepted, std::string(store::kTermsRequired)},
      {"a stale version", {"qwen3-asr-1.7b-q8-cuda"}, stale,
       "LICENSE_ACKNOWLEDGMENT_REQUIRED: Review NVIDIA components for llama.cpp in Models before downloading."},
      {"two needed groups name the first", {"ffmpeg", "granite-speech-4.1-2b-nar-q8"}, accepted_settings(),
       "LICENSE_ACKNOWLEDGMENT_REQUIRED: Review NVIDIA components for Granite in Models before downloading."},
      {"an id no group lists", {"moonshine-medium"}, accepted_settings(), ""},
      {"the paused CUDA runtime before anything else", {"ffmpeg", "whisper-tiny-fp32-cuda"}, fail("never read"), paused},
      {"a snapshot failure", {"ffmpeg"}, fail(std::string(store::kOperationInterrupted)),
       std::string(store::kOperationInterrupted)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int snapshots = 0;
    // The gate gets the settings through a callback, so the test can count how often it asks for
    // them.
    ConsentContext context{models.path(), [&]() -> Result<store::Settings> {
                             ++snapshots;
                             return c.settings;
                           }};
    auto outcome = ensure_download_licenses_acknowledged(context, c.ids);
    if (c.refusal.empty()) {
      EXPECT_TRUE(outcome) << outcome.error();
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), c.refusal);
    }
    // One read for each check, whether it passes or refuses, so a decision rests on a single state
    // of the settings. The paused refusal comes before the read and needs none.
    EXPECT_EQ(snapshots, c.refusal == paused ? 0 : 1);
  }
}

// This lookup only lists what would have to be acknowledged. It works before the terms are
// accepted, unlike the gate.
TEST(DownloadConsentTest, RequirementsAreCopiesWrittenInFieldOrder) {
  store::Settings not_accepted = store::default_settings();
  auto needed = download_requirements(not_accepted, std::vector<std::string>{"ffmpeg"});
  ASSERT_TRUE(needed) << needed.error();  // no terms check here
  ASSERT_EQ(needed->size(), 1u);
  // Here json is the project's own namespace with an ordered Value, not nlohmann::json as in the
  // other setup tests.
  const json::Value value = models::download_requirements_value(*needed);
  ASSERT_EQ(value.size(), 1u);
  // Collected by walking the object, because access by key would not show the order in which the
  // fields are written.
  std::vector<std::string> keys;
  for (const auto& [key, unused] : value[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "version", "models", "platform", "title", "summary", "checkbox",
                                            "components", "links"}));
  EXPECT_EQ(value[0]["id"], "ffmpeg-linux");
  EXPECT_EQ(value[0]["components"][0].begin().key(), "name");
  EXPECT_EQ(value[0]["links"][0].dump(), R"({"label":"LGPL-3.0-or-later","url":"https://ffmpeg.org/legal.html"})");
  EXPECT_EQ(json::write_compact(value[0]["models"]), R"(["ffmpeg"])");
}

// A list of acknowledgments is stored as a whole or not at all, and only for groups of this
// platform at their current version.
TEST(DownloadConsentTest, AcknowledgementsAreAllOrNothing) {
  const std::string ffmpeg = group("ffmpeg-linux").version;
  const std::string lfm = group("lfm2.5-1.2b").version;
  store::Settings stale = accepted_settings();
  stale.componentAcknowledgments["ffmpeg-linux"] = "old";

  struct Case {
    std::string_view name;
    std::vector<Acknowledgment> entries;
    std::string refusal;
    std::map<std::string, std::string> stored;
  };
  // The macOS cases show the order of the checks. With its own version the group is refused for
  // its platform; with the ffmpeg-linux version it is refused for changed terms, so the version is
  // compared first. In the byte-for-byte case the last character becomes "F", which no version
  // contains.
  const std::vector<Case> cases = {
      {"two groups", {{"lfm2.5-1.2b", lfm}, {"ffmpeg-linux", ffmpeg}}, "", {{"ffmpeg-linux", ffmpeg}, {"lfm2.5-1.2b", lfm}}},
      {"the same group twice is stored once", {{"ffmpeg-linux", ffmpeg}, {"ffmpeg-linux", ffmpeg}}, "", {{"ffmpeg-linux", ffmpeg}}},
      {"a second entry with an old version", {{"lfm2.5-1.2b", lfm}, {"ffmpeg-linux", "old"}}, std::string(kTermsChangedText), {}},
      {"an unknown group", {{"no-such-group", ffmpeg}}, std::string(kTermsChangedText), {}},
      {"versions compare byte for byte", {{"ffmpeg-linux", ffmpeg.substr(0, 63) + "F"}}, std::string(kTermsChangedText), {}},
      {"another platform's group at its version", {{"ffmpeg-macos", group("ffmpeg-macos").version}},
       std::string(kOtherPlatformText), {}},
      {"another platform's group at another version", {{"ffmpeg-macos", ffmpeg}}, std::string(kTermsChangedText), {}},
      {"the Windows group at its version", {{"ffmpeg-windows", group("ffmpeg-windows").version}},
       std::string(kOtherPlatformText), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from fresh settings without acknowledgments, so nothing stored by one case
    // reaches the next.
    auto outcome = record_acknowledgments(accepted_settings(), c.entries);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), c.refusal);
      // A refusal returns an error and no settings, so a valid first entry cannot be saved by
      // mistake when the second is refused.
      continue;
    }
    ASSERT_TRUE(outcome) << outcome.error();
    // The full map is compared, so a duplicate entry or an entry nobody sent would be noticed.
    EXPECT_EQ(outcome->componentAcknowledgments, c.stored);
  }
  // A stale entry is replaced by the current one.
  auto renewed = record_acknowledgments(stale, std::vector<Acknowledgment>{{"ffmpeg-linux", ffmpeg}});
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->componentAcknowledgments.at("ffmpeg-linux"), ffmpeg);
  // Closes the circle: what was just recorded satisfies the lookup for the same id and platform.
  EXPECT_TRUE(groups_needing_acknowledgment(groups(), std::vector<std::string>{"ffmpeg"}, kLicensePlatform, *renewed).empty());
}

// Eight threads ask for the same document at once, for one that parses and one that does not. Each
// must be parsed a single time, and the failure must be kept like a success.
TEST(DownloadConsentTest, ConcurrentFirstCallsParseOnce) {
  // Shared by both parse functions and raised from several threads, hence atomic.
  std::atomic<int> parses = 0;
  ParsedOnce<std::vector<LicenseGroup>> document([&parses]() -> Result<std::vector<LicenseGroup>> {
    ++parses;
    return parse_download_licenses(*embedded_document("setup/download-licenses.json"));
  });
  // The text ends inside an object, so each parse of it would fail; counting shows that the
  // failure is not tried again.
  ParsedOnce<std::vector<LicenseGroup>> broken([&parses]() -> Result<std::vector<LicenseGroup>> {
    ++parses;
    return parse_download_licenses("{");
  });
  constexpr int kThreads = 8;
  // Each thread counts down and then waits, so the eight are released together and their first
  // calls overlap as far as possible.
  std::latch start(kThreads);
  // Sized before the threads start, with one slot for each. No thread touches another's slot and
  // the vectors never grow, so no lock is needed.
  std::vector<const void*> seen(kThreads);
  std::vector<std::string> errors(kThreads);
  {
    // The inner block ends the life of the threads. A jthread joins when destroyed, so all results
    // are written before the checks below read them.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        // The address is kept rather than the value: equal addresses prove that the callers share
        // one object, where equal contents could also come from copies.
        seen[static_cast<std::size_t>(i)] = &document.get().value();
        errors[static_cast<std::size_t>(i)] = broken.get().error();
      });
    }
  }
  // Sixteen calls to get(), eight on each object, but only two parses: one that succeeded and one
  // that failed.
  EXPECT_EQ(parses.load(), 2);
  EXPECT_EQ(std::set<const void*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(std::set<std::string>(errors.begin(), errors.end()).size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Cannot read download license information: ")) << errors[0];
}

}  // namespace
}  // namespace vx::setup
