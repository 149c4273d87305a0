// The chunk planner, the two budgets and the token count on the stand-in llama-server.
#include "cleanup/chunks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cleanup/local_engine_fixture.hpp"
#include "cleanup/words.hpp"
#include "common/json.hpp"

namespace vx::cleanup {
namespace {

using nlohmann::json;

// Lower-case words without sentence ends, repairs or addresses, cut to about `bytes` bytes.
std::string filler(std::size_t bytes) {
  static const char* const kWords[] = {"amber", "river", "stone", "cloud", "field", "paper", "glass", "maple"};
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    out += kWords[i % 8];
    out += ' ';
  }
  return out;
}

bool boundary(std::string_view text, std::size_t p) {
  return p == 0 || p >= text.size() || (static_cast<unsigned char>(text[p]) & 0xC0) != 0x80;
}

// What every plan must be: a gap-free partition in index order whose contexts touch their owned
// span, stay within the budget and end on character boundaries.
void expect_sound_plan(std::string_view text, const std::vector<CleanupChunk>& chunks, std::size_t k,
                       const std::string& label) {
  std::size_t expected = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const CleanupChunk& c = chunks[i];
    EXPECT_EQ(c.index, i) << label;
    EXPECT_EQ(c.owned.start, expected) << label;
    EXPECT_GT(c.owned.end, c.owned.start) << label;
    expected = c.owned.end;
    const bool without = c.left == ChunkSpan{} && c.right == ChunkSpan{};
    if (without) continue;
    EXPECT_EQ(c.left.end, c.owned.start) << label;
    EXPECT_EQ(c.right.start, c.owned.end) << label;
    EXPECT_LE(c.left.size(), k) << label;
    EXPECT_LE(c.right.size(), k) << label;
    EXPECT_TRUE(boundary(text, c.left.start) && boundary(text, c.right.end)) << label << " chunk " << i;
  }
  EXPECT_EQ(expected, text.size()) << label;
}

std::vector<std::string> owned_texts(std::string_view text, const std::vector<CleanupChunk>& chunks) {
  std::vector<std::string> out;
  for (const CleanupChunk& c : chunks) out.emplace_back(text.substr(c.owned.start, c.owned.size()));
  return out;
}

TEST(ChunkPlan, PlansAsATable) {
  const std::string before = filler(230);
  const std::string after = filler(300);
  struct Case {
    std::string label;
    std::string text;
    std::size_t c, k;
    std::string keep;                          // a piece no boundary may fall inside
    std::vector<std::string> owned;            // the owned texts, when the case fixes them
    std::vector<bool> context;                 // which chunks have context, when fixed
    std::optional<bool> grown;                 // whether the first chunk grew past the limit
  };
  const std::string repair = "send it Tuesday, sorry, Wednesday morning please ";
  const std::string quote = "\"keep these exact words together\" ";
  const std::string address = "email me at john at example dot com, maybe ";
  const std::string long_word = std::string(300, 'x') + " ";
  const std::string sentence = filler(150) + "end. ";
  const Case cases[] = {
      {"no words", "  \n\t  ", 256, 64, "", {"  \n\t  "}, {false}, std::nullopt},
      {"short text", "amber river stone", 256, 64, "", {"amber river stone"}, {false}, std::nullopt},
      // The repair and the three words after it grow the chunk past the limit, up to C' + K.
      {"repair grows", before + repair + after, 256, 64, "Tuesday, sorry, Wednesday morning please", {}, {}, true},
      // Without room to grow the chunk is cut back before the repair.
      {"repair cut back", before + repair + after, 256, 0, "Tuesday, sorry, Wednesday morning please", {}, {},
       false},
      {"literal run", before + quote + after, 256, 64, quote, {before}, {}, std::nullopt},
      {"preserved address", before + address + after, 256, 64, "email me at john at example dot com", {}, {}, true},
      {"unit longer than the limit", filler(100) + long_word + filler(100), 256, 64, "", {}, {true, false, true},
       std::nullopt},
      {"sentence end past half the limit", sentence + filler(300), 256, 64, "", {sentence}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto plan = plan_cleanup_chunks(c.text, StopCheck{}, c.c, c.k);
    ASSERT_TRUE(plan.has_value()) << c.label << ": " << plan.error();
    expect_sound_plan(c.text, *plan, c.k, c.label);
    const std::vector<std::string> owned = owned_texts(c.text, *plan);
    for (std::size_t i = 0; i < c.owned.size(); ++i) {
      ASSERT_LT(i, owned.size()) << c.label;
      EXPECT_EQ(owned[i], c.owned[i]) << c.label << " chunk " << i;
    }
    if (c.owned.size() == 1 && c.context == std::vector<bool>{false}) {
      EXPECT_EQ(plan->size(), 1u) << c.label;
    }
    for (std::size_t i = 0; i < c.context.size(); ++i) {
      ASSERT_LT(i, plan->size()) << c.label;
      const bool has = !((*plan)[i].left == ChunkSpan{} && (*plan)[i].right == ChunkSpan{});
      EXPECT_EQ(has, c.context[i]) << c.label << " chunk " << i;
    }
    if (c.grown) {
      EXPECT_EQ(plan->at(0).owned.size() > 256, *c.grown) << c.label;
    }
    if (!c.keep.empty()) {
      const std::size_t at = c.text.find(c.keep);
      ASSERT_NE(at, std::string::npos) << c.label;
      // The piece crosses the byte where a plain cut would fall, so the plan had to avoid it.
      ASSERT_LT(at, 256u) << c.label;
      ASSERT_GT(at + c.keep.size(), 256u) << c.label;
      for (const CleanupChunk& chunk : *plan) {
        EXPECT_FALSE(chunk.owned.end > at && chunk.owned.end < at + c.keep.size()) << c.label;
      }
    }
  }
}

TEST(ChunkPlan, ALongUnitIsItsOwnChunkAndAnEmptyTextHasNone) {
  const std::string text = filler(100) + std::string(300, 'x') + " " + filler(100);
  auto plan = plan_cleanup_chunks(text, StopCheck{}, 256, 64);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->size(), 3u);
  EXPECT_EQ(owned_texts(text, *plan)[1], std::string(300, 'x') + " ");

  auto empty = plan_cleanup_chunks("", StopCheck{}, 256, 64);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(ChunkPlan, ContextsMoveOntoCharacterBoundaries) {
  std::string text;
  while (text.size() < 900) text += "café señor über ";
  // Odd context budgets put the raw context edges inside two-byte characters.
  for (const std::size_t k : {std::size_t{57}, std::size_t{61}, std::size_t{1}}) {
    auto plan = plan_cleanup_chunks(text, StopCheck{}, 256, k);
    ASSERT_TRUE(plan.has_value());
    ASSERT_GT(plan->size(), 2u);
    expect_sound_plan(text, *plan, k, "k " + std::to_string(k));
  }
}

TEST(ChunkPlan, AStopEndsThePlanWithItsSentence) {
  int calls = 0;
  const StopCheck stop_later = [&]() -> std::optional<std::string> {
    if (++calls > 40) return std::string("Local cleanup stopped.");
    return std::nullopt;
  };
  auto plan = plan_cleanup_chunks(filler(2'000), stop_later, 256, 64);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error(), "Local cleanup stopped.");
}

TEST(ChunkBudget, ByteAndTokenBudgets) {
  // The embedded clean and boundary prompts are 1,136 and 607 bytes.
  EXPECT_EQ(byte_chunk_budget(1'136, {}), (ChunkBudget{1'008, 56}));
  EXPECT_EQ(byte_chunk_budget(607, {}), (ChunkBudget{1'200, 128}));
  // Terms travel with every request and take their bytes from the context first.
  const std::vector<VocabularyTerm> terms = {{std::string(40, 'h'), std::string(40, 'w'), {std::string(20, 'c')}, true}};
  EXPECT_EQ(byte_chunk_budget(1'136, terms), (ChunkBudget{1'008, 6}));
  EXPECT_EQ(byte_chunk_budget(20'000, {}), (ChunkBudget{256, 0}));

  struct Case {
    std::uint64_t p, n;
    std::size_t bytes;
    std::optional<ChunkBudget> budget;
  };
  const Case cases[] = {
      // P + 2N + 320 up to 3,584 tokens: the whole text is one chunk without context.
      {284, 1'490, 6'000, ChunkBudget{6'000, 0}},
      {0, 0, 0, ChunkBudget{1, 0}},
      // One token more: planned chunks. With N / B = 0.8 a byte costs exactly one token with the margin.
      {1'000, 1'600, 2'000, ChunkBudget{848, 283}},
      {284, 1'491, 0, std::nullopt},
      // Too little room left beside the prompt: the byte budget decides.
      {3'200, 1'000, 2'000, std::nullopt},
      // A short text with many tokens: the chunk bytes are clamped into 256 .. 256.
      {0, 2'000, 100, ChunkBudget{256, 16}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(token_chunk_budget(c.p, c.n, c.bytes), c.budget) << c.p << " " << c.n << " " << c.bytes;
  }
}

TEST(ChunkBudget, ClampChunkBytes) {
  struct Case {
    std::size_t x, n, clamped;
  };
  const Case cases[] = {{100, 1'000, 256}, {500, 1'000, 500}, {5'000, 1'000, 1'000}, {48, 100, 256}, {300, 100, 256}};
  for (const Case& c : cases) EXPECT_EQ(clamp_chunk_bytes(c.x, c.n), c.clamped) << c.x << " " << c.n;
}

TEST(ChunkRequest, CopyEditBodyKeepsItsKeysSorted) {
  json body = copy_edit_request_body("System.", "User text.", 300);
  // A member added later keeps its place in the order too.
  body["response_format"] = {{"type", "json_schema"}};
  EXPECT_EQ(body.dump(),
            R"({"cache_prompt":true,"max_tokens":300,"messages":[{"content":"System.","role":"system"},)"
            R"({"content":"User text.","role":"user"}],"response_format":{"type":"json_schema"},"stream":false,)"
            R"("temperature":0})");
}

TEST(ChunkMarks, EmptyOrSingleMarkAndStopPolls) {
  for (const std::string_view yes : {"", "!", ",", ".", ":", ";", "?"}) EXPECT_TRUE(is_empty_or_single_mark(yes)) << yes;
  for (const std::string_view no : {"..", "-", "a", " ", ".,", "…"}) EXPECT_FALSE(is_empty_or_single_mark(no)) << no;
  EXPECT_EQ(poll_stop_callback(StopCheck{}), StopPoll::Continue);
  EXPECT_EQ(poll_stop_callback([] { return std::optional<std::string>(); }), StopPoll::Continue);
  EXPECT_EQ(poll_stop_callback([] { return std::optional<std::string>("Local cleanup stopped."); }), StopPoll::Stop);
  EXPECT_EQ(token_count_result(true, 7), Result<std::uint64_t>(7));
  EXPECT_EQ(token_count_result(false, 7).error(), "Tokenize response did not contain tokens.");
}

class TokenCount : public test::LocalEngineTest {
 protected:
  Result<std::uint64_t> count(std::string_view text) {
    auto slot = engine_.lock_cleanup_server();
    EXPECT_TRUE(slot && **slot);
    const auto* server = dynamic_cast<const TextServerProcess*>((**slot).get());
    return count_text_tokens(*server, text);
  }
};

TEST_F(TokenCount, CountsOnTheServerAndNamesEachFailure) {
  struct Case {
    std::string label;
    json route;  // the answer to "/tokenize", none for the stand-in's own (one token per word)
    std::string text;
    std::string outcome;
  };
  const Case cases[] = {
      {"counted", json(), "three small words", "3"},
      {"no token list", json{{"json", {{"ids", json::array()}}}}, "a", "Tokenize response did not contain tokens."},
      {"tokens not a list", json{{"json", {{"tokens", 3}}}}, "a", "Tokenize response did not contain tokens."},
      {"error status", json{{"status", 500}, {"json", json::object()}}, "a", "Tokenize returned HTTP 500."},
      {"not JSON", json{{"text", "tokens"}}, "a", ::vx::json::parse_strict("tokens").error().describe()},
      {"answer at the cap", json{{"bodyBytes", 1'048'576}}, "a", "Tokenize response did not contain tokens."},
      {"answer past the cap", json{{"bodyBytes", 1'048'577}}, "a", "Tokenize response exceeded its size limit."},
      {"no answer in time", json{{"hang", true}}, "a", "Tokenize failed: "},
  };
  for (const Case& c : cases) {
    json scenario = json::object();
    if (!c.route.is_null()) scenario["routes"]["POST /tokenize"] = json::array({c.route});
    install(scenario);
    prestart(kDefaultCleanupModel);
    const auto started = std::chrono::steady_clock::now();
    const Result<std::uint64_t> got = count(c.text);
    const std::string outcome = got ? std::to_string(*got) : got.error();
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << c.label << ": " << outcome;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.label;
    const std::vector<json> sent = bodies("/tokenize");
    ASSERT_EQ(sent.size(), 1u) << c.label;
    EXPECT_EQ(sent[0], (json{{"content", c.text}})) << c.label;
    EXPECT_EQ(requests().back()["authorized"], true) << c.label;
  }
}

TEST_F(TokenCount, AnInputPastItsCapIsNotSent) {
  install();
  prestart(kDefaultCleanupModel);
  EXPECT_EQ(count(std::string(32'768, 'a')), Result<std::uint64_t>(1));
  EXPECT_EQ(count(std::string(32'769, 'a')).error(), "Tokenize input exceeds its size limit.");
  EXPECT_EQ(bodies("/tokenize").size(), 1u);
}

}  // namespace
}  // namespace vx::cleanup
