#include "reports/updater.hpp"

#include <gtest/gtest.h>

#include <compare>
#include <optional>
#include <string>

#include "platform/scoped_env.hpp"
#include "reports/semantic_version.hpp"
#include "reports/update_checks.hpp"
#include "support/https_site.hpp"

namespace vx::reports {
namespace {

constexpr std::string_view kEndpoint = "https://updates.voxtane.test/latest.json";

// A manifest with one linux-x86_64 entry; `entry` is the inside of that entry's object.
std::string manifest(std::string_view version, std::string_view entry,
                     std::string_view extra = R"("notes": "Fixes.", "pub_date": "2026-12-01T10:00:00Z",)") {
  return std::string(R"({"version": ")") + std::string(version) + "\", " + std::string(extra) +
         R"( "platforms": {"windows-x86_64": {"url": "https://x.test/w.msi", "signature": "c2ln"}, "linux-x86_64": {)" +
         std::string(entry) + "}}}";
}

constexpr std::string_view kGoodEntry = R"("url": "https://releases.voxtane.test/voxtane-0.28.9.tar.gz", "signature": "c2lnbmF0dXJl")";

TEST(SemanticVersions, OrderAsTheStandardSays) {
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering order;
  } cases[] = {
      {"0.28.9", "0.28.8", std::strong_ordering::greater},
      {"0.28.8", "0.28.8", std::strong_ordering::equal},
      {"0.28.10", "0.28.9", std::strong_ordering::greater},
      {"1.0.0", "0.99.99", std::strong_ordering::greater},
      {"0.29.0", "0.28.99", std::strong_ordering::greater},
      {"1.0.0-alpha", "1.0.0", std::strong_ordering::less},
      {"1.0.0-alpha", "1.0.0-alpha.1", std::strong_ordering::less},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", std::strong_ordering::less},
      {"1.0.0-alpha.beta", "1.0.0-beta", std::strong_ordering::less},
      {"1.0.0-beta.2", "1.0.0-beta.11", std::strong_ordering::less},
      {"1.0.0-beta.11", "1.0.0-rc.1", std::strong_ordering::less},
      {"1.0.0-rc.1", "1.0.0", std::strong_ordering::less},
      {"1.0.0-99999999999999999999999", "1.0.0-100000000000000000000000", std::strong_ordering::less},
      {"1.0.0-a-b", "1.0.0-a", std::strong_ordering::greater},
      {"1.0.0+build.7", "1.0.0", std::strong_ordering::equal},
      {"1.0.0-rc.1+001", "1.0.0-rc.1+002", std::strong_ordering::equal},
      {"18446744073709551615.0.0", "18446744073709551614.9.9", std::strong_ordering::greater},
  };
  for (const Case& c : cases) {
    const auto a = parse_semantic_version(c.a);
    const auto b = parse_semantic_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(compare_versions(*a, *b), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(compare_versions(*b, *a), 0 <=> (compare_versions(*a, *b) <=> 0)) << c.b << " vs " << c.a;
  }
}

TEST(SemanticVersions, RefuseWhatIsNotOne) {
  for (const char* text : {"", "0.28", "0.28.8.1", "v0.28.9", " 0.28.9", "0.28.9 ", "01.2.3", "1.02.3", "1.2.03",
                           "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+", "1.2.3+a..b", "1.2.3-a_b", "1.2.-3", "-1.2.3",
                           "18446744073709551616.0.0", "1.2.3-\xc3\xa9", "a.b.c"}) {
    EXPECT_EQ(parse_semantic_version(text), std::nullopt) << '"' << text << '"';
  }
  const auto parsed = parse_semantic_version("2.10.3-rc.01a.7+build.010");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->major, 2u);
  EXPECT_EQ(parsed->minor, 10u);
  EXPECT_EQ(parsed->patch, 3u);
  EXPECT_EQ(parsed->pre_release, (std::vector<std::string>{"rc", "01a", "7"}));
}

// Each manifest against the running "0.28.8": the reason it is refused, or the update found.
TEST(UpdateManifest, IsReadStrictlyAndTestedBeforeAnUpdateCounts) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> error;  // none: read
    bool found = false;
  } cases[] = {
      {"newer", manifest("0.28.9", kGoodEntry), std::nullopt, true},
      {"newer pre-release", manifest("0.28.9-rc.1", kGoodEntry), std::nullopt, true},
      {"the running one", manifest("0.28.8", kGoodEntry), std::nullopt, false},
      {"the running one with build metadata", manifest("0.28.8+linux.2", kGoodEntry), std::nullopt, false},
      {"a pre-release of the running one", manifest("0.28.8-rc.3", kGoodEntry), std::nullopt, false},
      {"older", manifest("0.27.99", kGoodEntry), std::nullopt, false},
      // An older release is not looked into further.
      {"older without our package", R"({"version": "0.28.0", "platforms": {}})", std::nullopt, false},
      {"invalid version", manifest("0.29", kGoodEntry), "The release feed offers an invalid version \"0.29\"."},
      {"no linux-x86_64 entry",
       R"({"version": "0.28.9", "platforms": {"windows-x86_64": {"url": "https://x.test/a", "signature": "c2ln"}}})",
       "The release feed lists no linux-x86_64 package."},
      {"http address", manifest("0.28.9", R"("url": "http://releases.voxtane.test/v.tar.gz", "signature": "c2ln")"),
       "The update's download address is not an https address."},
      {"user name", manifest("0.28.9", R"("url": "https://mallory@releases.voxtane.test/v.tar.gz", "signature": "c2ln")"),
       "The update's download address holds a user name or password."},
      {"user and password",
       manifest("0.28.9", R"("url": "https://mallory:secret@releases.voxtane.test/v.tar.gz", "signature": "c2ln")"),
       "The update's download address holds a user name or password."},
      {"signature of spaces", manifest("0.28.9", R"("url": "https://releases.voxtane.test/v.tar.gz", "signature": "  \t ")"),
       "The update's signature is blank."},
      {"no signature", manifest("0.28.9", R"("url": "https://releases.voxtane.test/v.tar.gz")"),
       "The release feed's linux-x86_64 package has no download address and signature."},
      {"address not text", manifest("0.28.9", R"("url": 7, "signature": "c2ln")"),
       "The release feed's linux-x86_64 package has no download address and signature."},
      {"entry not an object", R"({"version": "0.28.9", "platforms": {"linux-x86_64": "https://x.test/a"}})",
       "The release feed's linux-x86_64 package has no download address and signature."},
      {"platforms not an object", R"({"version": "0.28.9", "platforms": []})",
       "The release feed's manifest has no `platforms` object."},
      {"no platforms", R"({"version": "0.28.9"})", "missing field `platforms`"},
      {"a duplicate key", R"({"version": "0.28.9", "version": "0.28.10", "platforms": {}})",
       "The release feed's manifest is not valid JSON: duplicate field `version` at line 1 column 32"},
      {"notes not text", manifest("0.28.9", kGoodEntry, R"("notes": 5,)"),
       "invalid type for `notes`: integer, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_update_manifest(c.text, "0.28.8");
    if (c.error) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->has_value(), c.found);
  }

  auto found = read_update_manifest(manifest("0.28.9", kGoodEntry), "0.28.8");
  ASSERT_TRUE(found && *found);
  const FoundUpdate& update = **found;
  EXPECT_EQ(update.version, "0.28.9");
  EXPECT_EQ(update.notes, "Fixes.");
  EXPECT_EQ(update.date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(update.download_url, "https://releases.voxtane.test/voxtane-0.28.9.tar.gz");
  EXPECT_EQ(update.signature, "c2lnbmF0dXJl");
  EXPECT_EQ(update.manifest, manifest("0.28.9", kGoodEntry));
  EXPECT_EQ(update.download_timeout, std::chrono::seconds(900));
  auto bare = read_update_manifest(manifest("0.28.9", kGoodEntry, R"("notes": null,)"), "0.28.8");
  ASSERT_TRUE(bare && *bare);
  EXPECT_EQ((*bare)->notes, std::nullopt);
  EXPECT_EQ((*bare)->date, std::nullopt);
}

TEST(UpdateManifest, TheAvailableStateCutsTheNotesAndKeepsOnlyAWholeSize) {
  struct Case {
    const char* size;  // the member's JSON, or none
    std::optional<std::uint64_t> kept;
  } cases[] = {
      {"123456789", 123456789}, {"0", 0},           {"18446744073709551615", 18446744073709551615ull},
      {"-1", std::nullopt},     {"\"12\"", std::nullopt}, {"12.5", std::nullopt},
      {"1e3", std::nullopt},    {"null", std::nullopt},   {"18446744073709551616", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string entry(kGoodEntry);
    if (c.size != nullptr) entry += std::string(R"(, "size": )") + c.size;
    auto found = read_update_manifest(manifest("0.28.9", entry), "0.28.8");
    ASSERT_TRUE(found && *found) << (c.size ? c.size : "absent");
    const AvailableUpdate available = update_available_state(**found);
    EXPECT_EQ(available.state.size, c.kept) << (c.size ? c.size : "absent");
    EXPECT_EQ(available.state.version, "0.28.9");
    EXPECT_EQ(available.notice_version, "0.28.9");
  }

  // 40,000 characters of two bytes each: the first 32,768 characters stay.
  std::string long_notes;
  for (int i = 0; i < 40'000; ++i) long_notes += (i % 2 == 0) ? "\xc3\xa9" : "a";
  FoundUpdate update{"0.28.9", long_notes, std::nullopt, "https://x.test/p", "c2ln", "{}", std::chrono::seconds(900)};
  const AvailableUpdate cut = update_available_state(update);
  ASSERT_TRUE(cut.state.notes);
  EXPECT_EQ(*cut.state.notes, long_notes.substr(0, 16'384 * 3));
  EXPECT_EQ(cut.state.size, std::nullopt);
  update.notes = std::string(32'768, 'n');
  EXPECT_EQ(update_available_state(update).state.notes, std::string(32'768, 'n'));
  update.notes.reset();
  EXPECT_EQ(update_available_state(update).state.notes, std::nullopt);
}

test::ScriptedReply reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {},
                         bool chunked = false) {
  test::ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  r.chunked = chunked;
  return r;
}

class UpdaterCheck : public ::testing::Test {
 protected:
  UpdaterSettings settings(std::string endpoint = std::string(kEndpoint)) const {
    return UpdaterSettings{std::move(endpoint), "public-key", site_.settings()};
  }
  test::HttpsSite site_;
};

TEST_F(UpdaterCheck, FetchesTheManifestFromTheReleaseFeed) {
  site_.serve("latest.json", manifest("0.28.9", kGoodEntry));
  auto found = check_with_updater(settings());
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "0.28.9");
  const auto seen = site_.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].host, "updates.voxtane.test");
  EXPECT_EQ(seen[0].path, "/latest.json");
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].headers.at("accept"), "application/json");
  EXPECT_EQ(seen[0].headers.at("user-agent"), "Voxtane/0.28.8");

  site_.serve("latest.json", manifest("0.28.8", kGoodEntry));
  auto none = check_with_updater(settings());
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
}

TEST_F(UpdaterCheck, FollowsOnlyFewHttpsRedirectsAndRefusesFailures) {
  site_.serve("latest.json", manifest("0.28.9", kGoodEntry));
  // A chain of n redirects ending at the manifest: /hop/n → /hop/n-1 → … → /latest.json.
  for (int n = 1; n <= 6; ++n) {
    const std::string next = n == 1 ? "https://updates.voxtane.test/latest.json"
                                    : "https://mirror.voxtane.test/hop/" + std::to_string(n - 1);
    site_.server.script("/hop/" + std::to_string(n), reply(302, "", {{"Location", next}}));
  }
  site_.server.script("/plain", reply(302, "", {{"Location", "http://updates.voxtane.test/latest.json"}}));
  site_.server.script("/gone", reply(404, "no"));
  site_.server.script("/nothing-newer", reply(204, ""));
  site_.server.script("/huge", reply(200, std::string(1'048'577, ' ')));
  site_.server.script("/chunked-huge", reply(200, std::string(1'048'577, ' '), {}, true));
  const std::string fits = manifest("0.28.9", kGoodEntry);
  site_.server.script("/just-fits", reply(200, fits + std::string(1'048'576 - fits.size(), ' ')));
  site_.server.script("/broken", reply(200, "{\"version\": "));

  struct Case {
    std::string endpoint;
    std::optional<std::string> error;
    bool found = false;
  } cases[] = {
      {"https://mirror.voxtane.test/hop/5", std::nullopt, true},
      {"https://mirror.voxtane.test/hop/6",
       "The release feed answered HTTP status 302 Found for https://mirror.voxtane.test/hop/1"},
      {"https://updates.voxtane.test/plain",
       "The release feed answered HTTP status 302 Found for https://updates.voxtane.test/plain"},
      {"https://updates.voxtane.test/gone",
       "The release feed answered HTTP status 404 Not Found for https://updates.voxtane.test/gone"},
      {"https://updates.voxtane.test/nothing-newer", std::nullopt, false},
      {"https://updates.voxtane.test/huge", "The release feed's answer is larger than 1 MiB."},
      {"https://updates.voxtane.test/chunked-huge", "The release feed's answer is larger than 1 MiB."},
      {"https://updates.voxtane.test/just-fits", std::nullopt, true},
      {"https://updates.voxtane.test/broken",
       "The release feed's manifest is not valid JSON: EOF while parsing a value at line 1 column 13"},
      {"http://updates.voxtane.test/latest.json", "The update endpoint is not an https address."},
      {"not an address", "The update endpoint is not an https address."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto outcome = check_with_updater(settings(c.endpoint));
    if (c.error) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), *c.error);
    } else {
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_EQ(outcome->has_value(), c.found);
    }
  }
  // Only the chain of five redirects reached the manifest; the refused endpoints were never asked.
  std::size_t manifests = 0;
  for (const auto& seen : site_.server.requests()) manifests += seen.path == "/latest.json" ? 1 : 0;
  EXPECT_EQ(manifests, 1u);
}

TEST_F(UpdaterCheck, AnUnreachableFeedIsAFailure) {
  UpdaterSettings unreachable = settings();
  unreachable.http.connect_to = {site_.server.silent_connect_to()};
  unreachable.http.connect_timeout = std::chrono::milliseconds(300);
  unreachable.http.response_timeout = std::chrono::milliseconds(300);
  auto outcome = check_with_updater(unreachable);
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("The release feed could not be reached: ")) << outcome.error();
}

TEST(UpdaterSettingsFromTheSeam, NeedBothTheEndpointAndTheKey) {
  ASSERT_TRUE(test_seam_compiled_in());
  test::ScopedEnv ca("VOXTANE_TEST_CA_FILE", "/tmp/update-ca.pem");
  {
    test::ScopedEnv endpoint("VOXTANE_TEST_UPDATE_ENDPOINT", std::string(kEndpoint));
    test::ScopedEnv key("VOXTANE_TEST_UPDATE_PUBLIC_KEY", "RWQ-key");
    const auto settings = updater_settings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->endpoint, kEndpoint);
    EXPECT_EQ(settings->public_key, "RWQ-key");
    EXPECT_EQ(settings->http.ca_file, std::filesystem::path("/tmp/update-ca.pem"));
  }
  {
    // This build has neither of its own.
    test::ScopedEnv endpoint("VOXTANE_TEST_UPDATE_ENDPOINT", std::string(kEndpoint));
    test::ScopedEnv key("VOXTANE_TEST_UPDATE_PUBLIC_KEY", std::nullopt);
    EXPECT_FALSE(updater_settings().has_value());
  }
  test::ScopedEnv endpoint("VOXTANE_TEST_UPDATE_ENDPOINT", std::nullopt);
  test::ScopedEnv key("VOXTANE_TEST_UPDATE_PUBLIC_KEY", "RWQ-key");
  EXPECT_FALSE(updater_settings().has_value());
}

}  // namespace
}  // namespace vx::reports
