/*
 * Checks how a list of recommended models is read, both from the document built into the program
 * and from the one published on the network. Reading is strict at the top and lenient below: a
 * wrong version or an unusable list refuses the whole document, a row with a bad id is skipped,
 * and a bad effort or description costs only that field. A fetched body meets these rules after
 * its status and size have passed. The caller's cancel flag must outlive the fetch, and another
 * thread may raise it to end the wait.
 */
#include "ai/recommendations.hpp"
#include "vx_test_paths.h"

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/cancellation.hpp"
#include "ai/openrouter_http.hpp"
#include "common/digest.hpp"
#include "common/embedded.hpp"
#include "tools/openrouter/stand_in.hpp"

namespace vx::ai {
namespace {

using test::OpenRouterSite;
using test::ScriptedReply;
using namespace std::chrono_literals;

// Takes the effort before the description, while RecommendedModel is built with the description
// first. Keep the swap in mind when adding a field.
RecommendedModel row(std::string id, std::optional<std::string> effort = std::nullopt,
                     std::optional<std::string> description = std::nullopt) {
  return RecommendedModel{std::move(id), std::move(description), std::move(effort)};
}

// Compared as a vector, so the order of the rows in the document is part of what is expected.
const std::vector<RecommendedModel> kBuiltIn = {
    row("z-ai/glm-5.3-flash", "high"),          row("openai/gpt-6-luna", "xhigh"),
    row("anthropic/claude-haiku-5.5", "xhigh"), row("openai/gpt-6.1-sol", "high"),
    row("anthropic/claude-sonnet-5.5", "medium"), row("google/gemini-3.8-flash", "high"),
    row("x-ai/grok-4.7", "high"),
};

TEST(AiRecommendations, TheBuiltInDocument) {
  const std::optional<std::string_view> text = embedded_document(kBuiltInRecommendationsDocument);
  ASSERT_TRUE(text);
  // Reads the asset from the source tree, so the embedded copy can be compared with it byte for
  // byte.
  const std::string file = test::read_text_file(std::filesystem::path(VX_FIXTURES_DIR) / "../../assets" /
                                                kBuiltInRecommendationsDocument);
  EXPECT_TRUE(*text == file);
  EXPECT_EQ(text->size(), 566u);
  // The document ends its lines with CRLF. If the 12 carriage returns were lost, it would shrink
  // from 566 bytes to 554 and fail these checks.
  EXPECT_TRUE(text->ends_with("}\r\n"));
  std::size_t lines = 0;
  // Searching again from at + 1 is what moves the loop on to the next line end.
  for (std::size_t at = text->find('\n'); at != std::string_view::npos; at = text->find('\n', at + 1)) {
    ++lines;
    EXPECT_EQ((*text)[at - 1], '\r') << "line " << lines;
  }
  EXPECT_EQ(lines, 12u);
  EXPECT_EQ(sha256_hex(*text), sha256_hex(file));

  EXPECT_EQ(default_model_recommendations(), kBuiltIn);
  const std::map<std::string, std::string> efforts = recommended_effort_map(default_model_recommendations());
  // Seven rows give seven entries because each built-in row names an effort; a row without one
  // would be left out of the map.
  EXPECT_EQ(efforts.size(), 7u);
  EXPECT_EQ(efforts.at("anthropic/claude-sonnet-5.5"), "medium");
}

// Starts from an explicit empty array, so that a document without models holds [] and not null.
json::Value document_with(const std::vector<json::Value>& models) {
  json::Value doc = {{"version", 1}, {"models", json::Value::array()}};
  for (const json::Value& m : models) doc["models"].push_back(m);
  return doc;
}

TEST(AiRecommendations, ReadingTheDocument) {
  const json::Value good = {{"id", "openai/gpt-6-luna"}, {"reasoning", {{"effort", "low"}}}};
  // Thirty-three copies of one valid id. The limit counts rows as given: if repeats were dropped
  // first, a single good row would remain and the list would pass.
  std::vector<json::Value> many(33, json::Value{{"id", "openai/gpt-6-luna"}});
  // Exactly at the limit, with distinct ids so that no row is dropped as a repeat.
  std::vector<json::Value> thirty_two;
  for (int i = 0; i < 32; ++i) thirty_two.push_back({{"id", fmt::format("vendor/model-{}", i)}});
  // One character more than the longest description that is kept.
  const std::string long_text(241, 'd');

  struct Case {
    const char* what;
    json::Value document;
    // Holds either the kept rows in document order or the refusal, so one comparison covers both
    // outcomes.
    Result<std::vector<RecommendedModel>> expected;
  };
  const auto refused = [](std::string_view text) { return Result<std::vector<RecommendedModel>>(fail(std::string(text))); };
  // The version is looked at first and must be the integer 1, so "1" and 1.0 are refused. An array
  // at the top has no version and gets that same refusal, not the one for a bad list.
  const Case cases[] = {
      {"version 2", json::Value{{"version", 2}, {"models", {good}}}, refused(kUnsupportedRecommendationsVersion)},
      {"version \"1\"", json::Value{{"version", "1"}, {"models", {good}}}, refused(kUnsupportedRecommendationsVersion)},
      {"version 1.0", json::Value{{"version", 1.0}, {"models", {good}}}, refused(kUnsupportedRecommendationsVersion)},
      {"no version", json::Value{{"models", {good}}}, refused(kUnsupportedRecommendationsVersion)},
      {"not an object", json::Value::array({good}), refused(kUnsupportedRecommendationsVersion)},
      {"33 models", document_with(many), refused(kInvalidRecommendationsList)},
      {"no models", document_with({}), refused(kInvalidRecommendationsList)},
      {"models an object", json::Value{{"version", 1}, {"models", good}}, refused(kInvalidRecommendationsList)},
      {"32 models", document_with(thirty_two), Result<std::vector<RecommendedModel>>(std::in_place, [] {
         std::vector<RecommendedModel> rows;
         for (int i = 0; i < 32; ++i) rows.push_back(row(fmt::format("vendor/model-{}", i)));
         return rows;
       }())},
      {"every row skipped",
       document_with({json::Value("openai/gpt-6-luna"), json::Value{{"id", 7}}, json::Value{{"id", "no-slash"}},
                      json::Value{{"id", "openai/gpt-6-luna:free"}}, json::Value{{"name", "openai/gpt-6-luna"}}}),
       refused(kEmptyRecommendationsList)},
      {"free, repeated and invalid ids skipped; the first of a repeat kept",
       document_with({json::Value{{"id", "openai/gpt-6-luna:free"}}, good,
                      json::Value{{"id", "openai/gpt-6-luna"}, {"reasoning", {{"effort", "high"}}}},
                      json::Value{{"id", "https://evil/x"}}, json::Value{{"id", "x-ai/grok-4.7:online"}},
                      json::Value{{"id", "OpenAI/GPT-6-Luna"}}}),
       Result<std::vector<RecommendedModel>>(
           std::in_place, std::vector<RecommendedModel>{row("openai/gpt-6-luna", "low"), row("OpenAI/GPT-6-Luna")})},
      {"efforts: the seven names only, exactly",
       document_with({json::Value{{"id", "a/max"}, {"reasoning", {{"effort", "max"}}}},
                      json::Value{{"id", "a/none"}, {"reasoning", {{"effort", "none"}}}},
                      json::Value{{"id", "a/upper"}, {"reasoning", {{"effort", "High"}}}},
                      json::Value{{"id", "a/unknown"}, {"reasoning", {{"effort", "extreme"}}}},
                      json::Value{{"id", "a/number"}, {"reasoning", {{"effort", 3}}}},
                      json::Value{{"id", "a/flat"}, {"effort", "high"}}, json::Value{{"id", "a/string"}, {"reasoning", "high"}}}),
       Result<std::vector<RecommendedModel>>(
           std::in_place, std::vector<RecommendedModel>{row("a/max", "max"), row("a/none", "none"), row("a/upper"),
                                                        row("a/unknown"), row("a/number"), row("a/flat"), row("a/string")})},
      {"descriptions",
       document_with({json::Value{{"id", "d/plain"}, {"description", "Fast, cheap & good for notes."}},
                      json::Value{{"id", "d/240"}, {"description", std::string(240, 'd')}},
                      json::Value{{"id", "d/241"}, {"description", long_text}},
                      json::Value{{"id", "d/url"}, {"description", "See https://example.com"}},
                      json::Value{{"id", "d/lt"}, {"description", "a < b"}},
                      json::Value{{"id", "d/gt"}, {"description", "b > a"}},
                      json::Value{{"id", "d/empty"}, {"description", ""}},
                      json::Value{{"id", "d/tab"}, {"description", "a\tb"}},
                      json::Value{{"id", "d/c1"}, {"description", "a\u0085b"}},
                      json::Value{{"id", "d/number"}, {"description", 5}}}),
       Result<std::vector<RecommendedModel>>(
           std::in_place,
           std::vector<RecommendedModel>{row("d/plain", std::nullopt, "Fast, cheap & good for notes."),
                                         row("d/240", std::nullopt, std::string(240, 'd')), row("d/241"), row("d/url"),
                                         row("d/lt"), row("d/gt"), row("d/empty"), row("d/tab"), row("d/c1"),
                                         row("d/number")})},
  };
  // In the later cases a bad field leaves the row in place with its id alone. "High" fails for its
  // capital letter, "a/flat" has its effort outside the reasoning object, and a description of 240
  // characters stays while one of 241 goes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Ids are compared exactly: "OpenAI/GPT-6-Luna" is kept beside "openai/gpt-6-luna", while the
    // second row with the lower-case id is dropped, leaving the first one's "low" and not "high".
    // When every row has been skipped, the document is refused as empty and not returned as a list
    // of none.
    EXPECT_EQ(parse_model_recommendations(c.document), c.expected);
  }
  // "a/y" has no effort and gets no entry, so a missing key means that nothing is recommended.
  EXPECT_EQ(recommended_effort_map({row("a/x", "low"), row("a/y"), row("a/z", "max")}),
            (std::map<std::string, std::string>{{"a/x", "low"}, {"a/z", "max"}}));
}

TEST(AiRecommendations, FetchingThePublishedDocument) {
  OpenRouterSite site;
  std::atomic<bool> never = false;

  // Unscripted, the maker's site has no document.
  auto none = fetch_model_recommendations(never);
  // This fetch also counts towards the number of requests checked at the end.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No provider route matched this model with the current request settings. Choose another model or check your OpenRouter provider preferences.");

  const json::Value published = document_with(
      {json::Value{{"id", "x-ai/grok-4.7"}, {"description", "Quick notes."}, {"reasoning", {{"effort", "low"}}}},
       json::Value{{"id", "openai/gpt-6-luna"}}});
  std::string oversized = json::write_compact(published);
  // Inserting at size() - 1 puts the padding before the closing brace. The text stays valid JSON,
  // so only its size can make the fetch refuse it; the padding by itself is already as long as the
  // limit.
  oversized.insert(oversized.size() - 1, ",\"pad\":\"" + std::string(kRecommendationsResponseLimit, 'p') + "\"");
  std::string at_limit = json::write_compact(published);
  // Spaces before the closing brace do not change the document. Adding the limit minus the present
  // size brings it to exactly the limit, which must still be accepted.
  at_limit.insert(at_limit.size() - 1, std::string(kRecommendationsResponseLimit - at_limit.size(), ' '));

  struct Case {
    const char* what;
    ScriptedReply answer;
    Result<std::vector<RecommendedModel>> expected;
  };
  const std::vector<RecommendedModel> rows = {row("x-ai/grok-4.7", "low", "Quick notes."), row("openai/gpt-6-luna")};
  // The cases take the gates in turn: the status, the size with the limit itself allowed, and then
  // the reader's version check.
  const Case cases[] = {
      {"a good document", ScriptedReply{200, {}, json::write_compact(published), false, false, {}, 0}, rows},
      {"exactly 64 KiB", ScriptedReply{200, {}, at_limit, true, false, {}, 0}, rows},
      {"500", ScriptedReply{500, {}, "", false, false, {}, 0}, fail(std::string(kOpenRouterCouldNotComplete))},
      {"oversized", ScriptedReply{200, {}, oversized, true, false, {}, 0}, fail(std::string(kOpenRouterTooMuchData))},
      {"version 2", ScriptedReply{200, {}, R"({"version":2,"models":[{"id":"a/b"}]})", false, false, {}, 0},
       fail(std::string(kUnsupportedRecommendationsVersion))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case scripts the same path on the same site, so the requests add up for the checks
    // below.
    site.server.script("/recommendations.json", c.answer);
    EXPECT_EQ(fetch_model_recommendations(never), c.expected);
  }

  // The maker's site hears neither OpenRouter's identification nor the user's key.
  const auto seen = site.server.requests_to("/recommendations.json");
  // One unscripted fetch and five cases make six. A retry after the 500 would make it seven.
  ASSERT_EQ(seen.size(), 6u);
  for (const test::SeenRequest& request : seen) {
    EXPECT_EQ(request.host, "voxtane.app");
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.headers.count("http-referer"), 0u);
    EXPECT_EQ(request.headers.count("x-openrouter-title"), 0u);
    EXPECT_EQ(request.headers.count("authorization"), 0u);
    EXPECT_EQ(request.headers.at("user-agent"), "Voxtane");
  }
}

TEST(AiRecommendations, AFetchThatWaitsEndsOnCancel) {
  OpenRouterSite site;
  ScriptedReply head_never;
  // No answer ever comes and the fetch is given no deadline, so the test relies on the flag to end
  // the call.
  head_never.stall_before_head = true;
  site.server.script("/recommendations.json", head_never);
  // The flag and the result are declared before the thread, so the jthread's joining destructor
  // runs while both still exist.
  std::atomic<bool> cancelled = false;
  Result<std::vector<RecommendedModel>> got;
  std::jthread caller([&] { got = fetch_model_recommendations(cancelled); });
  // Without this wait the flag could be up before the request is sent, and the test would not show
  // a waiting fetch being ended.
  ASSERT_TRUE(site.server.wait_for_requests("/recommendations.json"));
  cancelled = true;
  // The result is written on the other thread, so it may be read only after the join.
  caller.join();
  EXPECT_EQ(got, fail(std::string("AI operation cancelled.")));
}

}  // namespace
}  // namespace vx::ai
