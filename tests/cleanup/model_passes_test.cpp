// The model passes of the clean-up pipeline against the stand-in llama-server over real HTTP on
// 127.0.0.1: what each pass sends, which replies it keeps, and the outcome codes it ends with.
#include "cleanup/model_passes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cleanup/local_engine_fixture.hpp"
#include "cleanup/local_generation.hpp"
#include "cleanup/policies.hpp"
#include "cleanup/proposals.hpp"
#include "cleanup/words.hpp"

namespace vx::cleanup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The tests that go through run_cleanup_pipeline, and the direct copy-edit call in the lock test,
// pass this name; the smart-pass tests hand over no model name at all.
constexpr std::string_view kModel = kDefaultCleanupModel;

// Changes the first match alone, so a pattern that also occurs later in the text leaves the later
// ones as they are. A missing pattern records a test failure and returns the text unchanged;
// without that check a scripted edit could silently turn into an echo and its case would test
// nothing.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from << " in " << text;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The stand-in's own token count: one token per white-space-separated word.
std::uint64_t words_in(std::string_view text) {
  // Extraction skips runs of white space, so double spaces and line breaks add no tokens and an
  // empty text gives 0. The smart-pass request test works out its expected token budget from this
  // count.
  std::istringstream in{std::string(text)};
  std::uint64_t n = 0;
  for (std::string word; in >> word;) ++n;
  return n;
}

// Builds the list the chat route is scripted with. Order matters: with several chunks the first
// reply belongs to the first request, the second to the next.
json answers(const std::vector<std::string>& replies) {
  json out = json::array();
  for (const std::string& reply : replies) out.push_back({{"content", reply}});
  return out;
}

// A pass that keeps the base it is given, so that a test learns the text a model pass receives.
class CapturingPasses final : public CleanupModelPasses {
 public:
  CleanupOutcome run_smart_model_pass(const fs::path&, CleanupOutcome base, CleanupMode,
                                      std::span<const VocabularyTerm>, const std::atomic<bool>&,
                                      const std::atomic<bool>&) override {
    return keep(std::move(base));
  }
  CleanupOutcome run_targeted_local_pass(CleanupOutcome base, const fs::path&, std::string_view,
                                         std::span<const VocabularyTerm>, const GenerationControl&) override {
    return keep(std::move(base));
  }
  CleanupOutcome run_copy_edit_pass(const fs::path&, std::string_view, std::string_view, CleanupMode,
                                    CleanupOutcome base, std::span<const VocabularyTerm>, ModelPassFlags,
                                    const GenerationControl&) override {
    return keep(std::move(base));
  }
  CleanupOutcome run_punctuation_model_pass(const fs::path&, std::string_view, CleanupOutcome base,
                                            std::span<const VocabularyTerm>, ModelPassFlags,
                                            const GenerationControl&) override {
    return keep(std::move(base));
  }
  // Overwritten by each call and empty until a pass runs, so an empty result from base_of can also
  // mean that the pipeline reached no model pass.
  std::string base;

 private:
  // Copies the text before handing the outcome back unchanged, so the pipeline goes on as if the
  // model had found nothing to edit.
  CleanupOutcome keep(CleanupOutcome b) {
    base = b.cleaned_text;
    return b;
  }
};

// With this policy the copy-edit pass still counts tokens and erases the slots but skips the chat
// request, and ends as a failed validation.
const CleanupPolicy kForceRejection{"conservative-v1", true, true, true, true};
// Sends the run to the punctuation pass. The first flag is what separates it from the "preserving"
// policies further down: false here, so pause periods are taken out of the segment before it is
// sent.
const CleanupPolicy kBoundaryPolicy{"plain-v1", false, false, false, false};

// Shared fixture: base_of shows what the rules alone make of a text, run sends the same text
// through the real passes, and a test compares the two. The comparison holds only when both get
// the same text, policy and mode, which is why their defaults are identical.
class ModelPasses : public test::LocalEngineTest {
 protected:
  // The services object holds a plain pointer to the passes and lives for this one call, so the
  // passes must outlive the pipeline run.
  CleanupOutcome run(std::string_view text, const CleanupPolicy& policy = conservative_policy(),
                     CleanupMode mode = CleanupMode::Clean) {
    CleanupPipelineServices services;
    services.passes = &passes_;
    return run_cleanup_pipeline(models_, text, mode, {}, {}, kModel, policy, cancel_, stop_, 2, services);
  }

  // The text the pipeline hands to its model pass.
  std::string base_of(std::string_view text, const CleanupPolicy& policy = conservative_policy(),
                      CleanupMode mode = CleanupMode::Clean) {
    // The capture stands in for the real passes, so no request reaches the engine through it.
    // Tests can therefore call base_of before install(), or between install() and run, without
    // disturbing the recorded requests.
    CapturingPasses capture;
    CleanupPipelineServices services;
    services.passes = &capture;
    (void)run_cleanup_pipeline(models_, text, mode, {}, {}, kModel, policy, cancel_, stop_, 2, services);
    return capture.base;
  }

  void script(const std::vector<std::string>& replies, json routes = json::object()) {
    if (!replies.empty()) routes["POST /v1/chat/completions"] = answers(replies);
    install({{"routes", routes}});
  }

  // Refers to the engine of the base class, which is constructed before this member and destroyed
  // after it.
  LocalModelPasses passes_{engine_};
  // Both flags go to the passes by reference and keep whatever value a test leaves in them, so a
  // loop over cases has to set them again for each case.
  std::atomic<bool> cancel_ = false;
  std::atomic<bool> stop_ = false;
};

// The slots are listed first and slot 0 is erased after that. Each request takes one line with its
// own line break, so this text can be compared as the ending of request_lines().
const std::string kErase = "GET /slots\nPOST /slots/0?action=erase\n";

// The system's monotonic clock, moved on by the test.
class OffsetClock final : public GenerationClock {
 public:
  // Real time keeps running underneath the offset, so a jump adds to the time already passed and
  // the result never falls behind the real clock while the offset is positive.
  GenerationInstant now() const override { return std::chrono::steady_clock::now() + ahead.load(); }
  // Atomic because the test thread moves it while the thread running the pass reads the clock.
  std::atomic<std::chrono::nanoseconds> ahead{std::chrono::nanoseconds(0)};
};

TEST(LocalGenerationDeadline, FifteenSecondsAndAQuarterSecondForTenTokens) {
  struct Case {
    std::uint32_t tokens;
    std::chrono::milliseconds limit;
  };
  // Each token adds 25 ms to the fixed 15,000 ms: 256 tokens give 15,000 + 6,400 = 21,400 ms, and
  // 1,456 give 15,000 + 36,400 = 51,400 ms. Zero tokens still leave the full fixed part.
  const Case cases[] = {{0, 15'000ms}, {256, 21'400ms}, {1'456, 51'400ms}, {1'024, 40'600ms}};
  for (const Case& c : cases) EXPECT_EQ(local_generation_time_limit(c.tokens), c.limit) << c.tokens;

  // A control's own earlier deadline stays; a later one gives way.
  OffsetClock clock;
  // The controls below keep the address of this flag, so it has to live as long as they do.
  const std::atomic<bool> never{false};
  const GenerationDeadline soon = deadline_after(clock, 1s);
  const GenerationControl tight{&never, soon, nullptr};
  // Compared for equality, not just order: one second is earlier than the 21.4 seconds that 256
  // tokens allow, so the very same instant must come back.
  EXPECT_EQ(generation_control_for(tight, clock, 256).deadline->at, soon.at);
  const GenerationControl loose{&never, deadline_after(clock, 1h), nullptr};
  EXPECT_LT(generation_control_for(loose, clock, 256).deadline->at, loose.deadline->at);
  // A control without a deadline must come back with one, otherwise a generation could wait
  // without limit.
  const GenerationControl none{&never, std::nullopt, nullptr};
  ASSERT_TRUE(generation_control_for(none, clock, 256).deadline);
}

TEST_F(ModelPasses, AShortTextIsSentWholeWithItsOwnedTextAsTheMessage) {
  const std::string text = "so we met at noon and then we left";
  const std::string base = base_of(text);
  // Pins what the rules add by themselves, the capital and the final period. The checks below
  // compare against the base and would still hold if the rules had stopped changing the text.
  ASSERT_EQ(base, "So we met at noon and then we left.");
  install();
  // No routes are scripted, so the model echoes the base. An echo counts as validated but yields
  // no edit, hence the code "local_model_validated" together with an empty model_proposals.
  const CleanupOutcome out = run(text);
  EXPECT_EQ(out.outcome_code, "local_model_validated");
  EXPECT_EQ(out.cleaned_text, base);
  EXPECT_EQ(out.pre_model_text, base);
  EXPECT_EQ(out.model_backend, "cpu");
  EXPECT_EQ(out.model_proposals, std::nullopt);
  // Two token counts (prompt and text), one chat request, then the slots are erased.
  EXPECT_EQ(request_lines(), "POST /tokenize\nPOST /tokenize\nPOST /v1/chat/completions\n" + kErase);
  const std::vector<json> counted = bodies("/tokenize");
  // Stops the test before the indexing below. The prompt is counted first and the text second; the
  // smart pass does it the other way round.
  ASSERT_EQ(counted.size(), 2u);
  EXPECT_EQ(counted[0]["content"], cleanup_prompts().clean);
  EXPECT_EQ(counted[1]["content"], base);
  EXPECT_EQ(user_messages(), std::vector<std::string>{base});
  const json chat = bodies("/v1/chat/completions").at(0);
  // The whole object is compared, so an extra or missing field fails as well. The base is 35 bytes
  // long, which makes max_tokens 35 + 256 = 291: the budget follows the bytes of the text, not its
  // tokens.
  EXPECT_EQ(chat, (json{{"cache_prompt", true},
                        {"max_tokens", base.size() + 256},
                        {"messages", json::array({{{"content", cleanup_prompts().clean}, {"role", "system"}},
                                                  {{"content", base}, {"role", "user"}}})},
                        {"stream", false},
                        {"temperature", 0}}));
  // Written with sorted keys.
  EXPECT_TRUE(requests().at(2)["body"].get<std::string>().starts_with(R"({"cache_prompt":true,"max_tokens":)"));
  // The receipt comes from a free function and describes the latest erase, so it has to be read
  // before another pass runs.
  const std::optional<SlotEraseReceipt> receipt = last_slot_erase_receipt();
  ASSERT_TRUE(receipt.has_value());
  EXPECT_TRUE(receipt->erased);
}

TEST_F(ModelPasses, CopyEditRepliesAndTheirOutcomes) {
  struct Case {
    std::string label;
    std::string text;
    // Replies are computed from the base and not written out, so a case goes on testing its one
    // edit when the rules change the rest of the sentence.
    std::function<std::string(const std::string&)> reply;  // from the base; none for the echo
    json answer;                                           // a scripted answer instead of a reply
    std::function<std::string(const std::string&)> result;
    std::string code;
  };
  const auto same = [](const std::string& b) { return b; };
  // The code and the text are judged separately. For "Is it ready." a reply ending in "?" is
  // applied, while a reply without the final mark leaves the base in place and still ends as
  // validated. A changed word or an unfinished answer also leaves the base but ends with a failure
  // code.
  const Case cases[] = {
      {"echo", "is it ready", nullptr, json(), same, "local_model_validated"},
      {"a comma added", "so we met at noon", [](const std::string& b) { return replaced(b, "So", "So,"); }, json(),
       [](const std::string& b) { return replaced(b, "So", "So,"); }, "local_model_validated"},
      {"final period to question mark", "is it ready", [](const std::string& b) { return replaced(b, ".", "?"); },
       json(), [](const std::string& b) { return replaced(b, ".", "?"); }, "local_model_validated"},
      {"final period removed", "is it ready", [](const std::string& b) { return replaced(b, ".", ""); }, json(), same,
       "local_model_validated"},
      {"a word changed", "so we met at noon", [](const std::string& b) { return replaced(b, "noon", "midnight"); },
       json(), same, "safe_formatting_validation_failed"},
      // A period in front of a comma-delimited "no" would detach the spoken correction it announces.
      {"comma guard", "i want the red, no, the blue one",
       [](const std::string& b) { return replaced(b, "red, no,", "red. No,"); }, json(), same,
       "safe_formatting_validation_failed"},
      {"the same chunk with the comma kept", "i want the red, no, the blue one",
       [](const std::string& b) { return replaced(b, "I want", "I want,"); }, json(),
       [](const std::string& b) { return replaced(b, "I want", "I want,"); }, "local_model_validated"},
      {"an unfinished answer", "so we met at noon", nullptr, json{{"content", "So we"}, {"finishReason", "length"}},
       same, "safe_formatting_model_error"},
  };
  for (const Case& c : cases) {
    const std::string base = base_of(c.text);
    if (c.reply) {
      script({c.reply(base)});
    } else if (!c.answer.is_null()) {
      install({{"routes", {{"POST /v1/chat/completions", json::array({c.answer})}}}});
    } else {
      install();
    }
    const CleanupOutcome out = run(c.text);
    EXPECT_EQ(out.outcome_code, c.code) << c.label;
    EXPECT_EQ(out.cleaned_text, c.result(base)) << c.label;
    // One message per case also shows that a rejected or unfinished reply is not asked for again.
    EXPECT_EQ(user_messages().size(), 1u) << c.label;
    // Whatever the reply gave, the slots are erased before the pass ends.
    EXPECT_TRUE(request_lines().ends_with(kErase)) << c.label;
    // A text that differs from the base must be explained by an accepted edit and by the proposals
    // JSON; an unchanged text must carry no proposals, whatever its outcome code.
    if (out.cleaned_text != base) {
      ASSERT_TRUE(out.model_proposals.has_value()) << c.label;
      ASSERT_FALSE(out.accepted_edits.empty()) << c.label;
      // The revision is taken from the text the model was given, not from the edited result,
      // because the byte offsets of the edit count in that text.
      EXPECT_EQ(out.accepted_edits.back().sourceRevision, *source_revision(base, {})) << c.label;
      // Each changing reply in the table makes a single edit, which is the last one accepted. The
      // JSON holds that edit alone, even if accepted_edits has earlier entries.
      EXPECT_EQ(*out.model_proposals, write_cleanup_proposals_json(std::span(&out.accepted_edits.back(), 1)))
          << c.label;
    } else {
      EXPECT_EQ(out.model_proposals, std::nullopt) << c.label;
    }
  }
}

TEST_F(ModelPasses, ForcedRejectionSendsNoChatRequest) {
  const std::string text = "so we met at noon";
  const std::string base = base_of(text, kForceRejection);
  install();
  const CleanupOutcome out = run(text, kForceRejection);
  EXPECT_EQ(out.outcome_code, "safe_formatting_validation_failed");
  EXPECT_EQ(out.cleaned_text, base);
  // The counts are made and the slots are erased although nothing is generated, so the rejection
  // takes effect between planning and the chat request.
  EXPECT_EQ(request_lines(), "POST /tokenize\nPOST /tokenize\n" + kErase);
}

TEST_F(ModelPasses, ChunkEdgesKeepTheirCasingAndGetNoNewMark) {
  // No sentence ends: the first chunk ends inside a sentence, after the last word that fits.
  std::string text;
  while (text.size() < 1'500) text += "amber river stone cloud field paper glass maple ";
  // The repeated phrase is 48 bytes long, so 32 rounds give 1,536 bytes: more than one budget of
  // 1,008 and less than two, which is why exactly two chunks are expected.
  const std::string base = base_of(text);
  // "/tokenize" fails, so the byte budget of the 1,136-byte clean prompt decides: 1,008 and 56.
  auto plan = plan_cleanup_chunks(base, {}, 1'008, 56);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->size(), 2u);
  // Both references point into the plan, so it must stay alive and unchanged to the end of the
  // test.
  const CleanupChunk& first = (*plan)[0];
  const CleanupChunk& second = (*plan)[1];
  // The owned range holds byte offsets into the whole base, while the word offsets found below
  // count from the start of the owned text.
  const std::string owned0 = base.substr(first.owned.start, first.owned.size());
  const std::string owned1 = base.substr(second.owned.start, second.owned.size());
  // The first chunk's last word: a comma after it is dropped, one after its first word is kept.
  auto words0 = split_cleanup_words(owned0, {});
  // More than two words, so that the first and the last are different words and the two commas
  // test different rules.
  ASSERT_TRUE(words0.has_value() && words0->size() > 2);
  std::string reply0 = owned0;
  // The later position is filled first. Inserting at the first word beforehand would shift the
  // text by one byte and put this comma in the wrong place.
  reply0.insert(words0->back().core_end, ",");
  reply0.insert((*words0)[0].core_end, ",");
  // The second chunk's first word, recased, is dropped.
  auto words1 = split_cleanup_words(owned1, {});
  ASSERT_TRUE(words1.has_value() && !words1->empty());
  std::string reply1 = owned1;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  reply1[(*words1)[0].core_start] = static_cast<char>(std::toupper(static_cast<unsigned char>(reply1[(*words1)[0].core_start])));
  // Guards the setup: if the second chunk already began with a capital, the recased reply would be
  // a mere echo.
  ASSERT_NE(reply1, owned1);
  // Of all the changes in the two replies, the comma after the very first word is the one that may
  // survive.
  const std::string expected = replaced(base, "Amber river", "Amber, river");

  struct Case {
    std::string label;
    std::string second_reply;
    std::string code;
  };
  const Case cases[] = {
      {"both chunks validated", reply1, "local_model_validated"},
      {"the second chunk changed a word", replaced(owned1, "maple", "maples"), "local_model_partial"},
  };
  for (const Case& c : cases) {
    // Installed afresh for each case, with the failing token count each time, so that the pass
    // arrives at the same two chunks as the plan above.
    script({reply0, c.second_reply}, {{"POST /tokenize", json::array({{{"status", 500}, {"json", json::object()}}})}});
    const CleanupOutcome out = run(text);
    EXPECT_EQ(out.outcome_code, c.code) << c.label;
    // Both cases end with the same text: the recased word is dropped in one and the whole second
    // reply is rejected in the other. The outcome code alone tells them apart.
    EXPECT_EQ(out.cleaned_text, expected) << c.label;
    EXPECT_EQ(user_messages(), (std::vector<std::string>{copy_edit_user_message(base, first, CleanupMode::Clean),
                                                         copy_edit_user_message(base, second, CleanupMode::Clean)}))
        << c.label;
    ASSERT_FALSE(out.accepted_edits.empty());
    const CleanupProposal& kept = out.accepted_edits.back();
    // "Amber" fills bytes 0 to 4, so the comma is inserted at byte 5 of the base.
    EXPECT_EQ(kept.startByte, 5u) << c.label;
    EXPECT_EQ(kept.replacement, ",") << c.label;
  }
  // The second chunk's message carries both tags; its left context is the 56 bytes before it.
  const std::string message = copy_edit_user_message(base, second, CleanupMode::Clean);
  EXPECT_TRUE(message.starts_with("Use left/right context only to choose punctuation grouping. Return only the owned "
                                  "span.\nMode: clean\nOwned span to edit (return only this span revised):\n<owned>\n" +
                                  owned1 + "\n</owned>\nLeft context (read-only, do not repeat):\n<left>\n"));
  // The second chunk is the last one and has nothing to its right, yet the right tags are still
  // sent, with an empty line between them.
  EXPECT_TRUE(message.ends_with("\n</left>\nRight context (read-only, do not repeat):\n<right>\n\n</right>"));
  EXPECT_EQ(second.left.size(), 56u);
}

TEST(ModelPassFinish, AProposalSetThatCannotBeSplicedKeepsTheBase) {
  CleanupOutcome base;
  base.cleaned_text = "So we met at noon.";
  base.outcome_code = "safe_formatting_model_off";
  // Taken from the same base the proposals are applied to, so the refusal below comes from their
  // ranges and not from a mismatched revision.
  const std::string revision = *source_revision(base.cleaned_text, {});
  ChunkTally tally;
  // On their own these two fields would give "local_model_partial", as the first row of the table
  // further down shows; the proposals have to overrule them.
  tally.validated = 2;
  tally.failed = true;
  // The first proposal covers bytes 0 to 5, "So we", and the second bytes 3 to 6, "we ". They
  // overlap on "we", so they cannot both be applied to one text.
  tally.proposals = {make_rule_proposal(base.cleaned_text, 0, 5, "", "daily_clean_retired", revision),
                     make_rule_proposal(base.cleaned_text, 3, 6, "x", "local_model_punctuation", revision)};
  const CleanupOutcome out = finish_chunk_pass(base, tally, {});
  // Nothing was applied, so neither "local_model_partial" nor a validated code may be claimed.
  EXPECT_EQ(out.outcome_code, "safe_formatting_validation_failed");
  EXPECT_EQ(out.cleaned_text, base.cleaned_text);
  EXPECT_EQ(out.model_proposals, std::nullopt);
  EXPECT_TRUE(out.accepted_edits.empty());

  struct Case {
    bool failed, chunk_limit;
    std::size_t validated;
    std::optional<std::string> error;
    std::string code;
  };
  // An error decides first, even when chunks were validated. Next comes a failure: with a
  // validated chunk it is partial, without one the chunk limit picks between the two failure
  // codes. With neither, the pass counts as validated even when the validated count is 0.
  const Case cases[] = {
      {true, false, 1, std::nullopt, "local_model_partial"},
      {true, true, 0, std::nullopt, "safe_formatting_chunk_limit"},
      {true, false, 0, std::nullopt, "safe_formatting_validation_failed"},
      {false, false, 0, std::nullopt, "local_model_validated"},
      {false, false, 1, std::string("Local cleanup stopped."), "cleanup_stopped"},
      {false, false, 1, std::string("Local model output was not complete."), "safe_formatting_model_error"},
  };
  for (const Case& c : cases) {
    ChunkTally t;
    t.failed = c.failed;
    t.chunk_limit = c.chunk_limit;
    t.validated = c.validated;
    t.error = c.error;
    // An empty range is an insertion: start and end are both 2, right behind "So", which gives
    // "So, we met at noon."
    t.proposals = {make_rule_proposal(base.cleaned_text, 2, 2, ",", "daily_clean_punctuation", revision)};
    const CleanupOutcome o = finish_chunk_pass(base, t, {});
    EXPECT_EQ(o.outcome_code, c.code);
    // Edits validated before the pass ended stay.
    EXPECT_EQ(o.cleaned_text, "So, we met at noon.");
  }
}

TEST_F(ModelPasses, PunctuationPassSendsSegmentsWithoutPauseHints) {
  const std::string text = "we left. at noon dr. smith came. then we ate";
  const std::string base = base_of(text, kBoundaryPolicy, CleanupMode::Format);
  ASSERT_EQ(base, "We left. At noon dr. Smith came. Then we ate.");
  // The reply turns the first pause into a comma and keeps the other periods; it is judged
  // against the segment, so the periods it kept are no edits.
  script({"We left, At noon dr. Smith came. Then we ate."});
  const CleanupOutcome out = run(text, kBoundaryPolicy, CleanupMode::Format);
  // Every period after a plain word is a recogniser's pause hint; the abbreviation keeps its own.
  EXPECT_EQ(user_messages(), std::vector<std::string>{"We left At noon dr. Smith came Then we ate"});
  // This pass uses the boundary prompt, not the clean prompt of the copy-edit pass.
  EXPECT_EQ(bodies("/v1/chat/completions").at(0)["messages"][0]["content"], cleanup_prompts().boundary);
  EXPECT_EQ(out.outcome_code, "local_model_validated");
  EXPECT_EQ(out.cleaned_text, "We left, At noon dr. Smith came. Then we ate.");
  // No token counts are asked for, unlike in the copy-edit pass.
  EXPECT_EQ(request_lines(), "POST /v1/chat/completions\n" + kErase);

  // With the input's punctuation preserved the segment goes as it is.
  const CleanupPolicy preserving{"plain-v1", true, false, false, false};
  // A new install also starts a new record of requests, so the message from the first half of the
  // test is not seen below; with no routes the reply is an echo.
  install();
  const CleanupOutcome kept = run(text, preserving, CleanupMode::Format);
  EXPECT_EQ(user_messages(), std::vector<std::string>{base});
  EXPECT_EQ(kept.outcome_code, "local_model_validated");
  EXPECT_EQ(kept.cleaned_text, base);
}

TEST_F(ModelPasses, PunctuationSegmentsAreAtMost1200Bytes) {
  // One sentence end only, past 2,400 bytes: every segment ends after the last word that fits.
  std::string text;
  while (text.size() < 2'400) text += "we walked along the amber river and then rested by the stone wall, ";
  // The repeated phrase has 67 bytes and 36 rounds give 2,412; this tail adds 29 for 2,441, just
  // over two segments of 1,200, so three are needed.
  text += "and that was all. and the end";
  const CleanupPolicy preserving{"plain-v1", true, false, false, false};
  const std::string base = base_of(text, preserving, CleanupMode::Format);
  install();
  const CleanupOutcome out = run(text, preserving, CleanupMode::Format);
  const std::vector<std::string> sent = user_messages();
  ASSERT_EQ(sent.size(), 3u);
  std::string joined;
  for (const std::string& segment : sent) {
    EXPECT_LE(segment.size(), 1'200u);
    joined += segment;
  }
  // The segments put together must give the base byte for byte, so nothing between two segments, a
  // space included, is lost or sent twice.
  EXPECT_EQ(joined, base);
  EXPECT_EQ(out.outcome_code, "local_model_validated");
  EXPECT_EQ(request_lines().find("/tokenize"), std::string::npos);
  EXPECT_TRUE(request_lines().ends_with("POST /v1/chat/completions\n" + kErase));
}

TEST_F(ModelPasses, TheWorkerLockIsPolledUnderTheStopCheck) {
  install();
  // One promise tells the test that the lock is taken, the other tells the holder to let go, so
  // the order of the two threads does not depend on timing.
  std::promise<void> held;
  std::promise<void> release;
  std::thread holder([&] {
    auto slot = engine_.lock_cleanup_server();
    held.set_value();
    release.get_future().wait();
  });
  // Without this wait the lock could still be free at the first try and the poll count below would
  // mean nothing.
  held.get_future().wait();
  std::atomic<int> polls = 0;
  // Lets four polls pass and gives its sentence at the fifth. That sentence must come back as the
  // error, and the count of exactly 5 shows that the check is not called again afterwards.
  const StopCheck stop_after_polls = [&]() -> std::optional<std::string> {
    if (++polls >= 5) return std::string("Local cleanup stopped.");
    return std::nullopt;
  };
  auto waited = lock_cleanup_worker(engine_, stop_after_polls);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error(), "Local cleanup stopped.");
  EXPECT_EQ(polls.load(), 5);

  // A pass that finds the lock held and its dictation cancelled ends with the base.
  CleanupOutcome base;
  base.cleaned_text = "So we met.";
  base.outcome_code = "safe_formatting_model_off";
  std::atomic<bool> cancel = true;
  // The cancel flag is already set and there is no deadline, so cancellation is what ends the wait
  // for the lock that the other thread still holds.
  const GenerationControl control{&cancel, std::nullopt, &stop_};
  const CleanupOutcome out = passes_.run_copy_edit_pass(models_, kModel, cleanup_prompts().clean, CleanupMode::Clean,
                                                        base, {}, {true, true, false}, control);
  EXPECT_EQ(out.outcome_code, "cancelled");
  EXPECT_EQ(out.cleaned_text, "So we met.");
  // Has to come before the join, because the holder thread waits for this signal while it keeps
  // the lock.
  release.set_value();
  holder.join();

  // An empty stop check is accepted, and the lock can be taken again after the earlier waits were
  // given up.
  auto free_lock = lock_cleanup_worker(engine_, {});
  EXPECT_TRUE(free_lock.has_value());
}

// A server that takes a chat request and never answers: each pass ends at its generation's
// deadline with the text it was given, and the server is not used again.
TEST_F(ModelPasses, AHungServerEndsThePassAtItsDeadlineAndIsReplaced) {
  const std::string text = "so we met at noon and then we left";
  const std::string base = base_of(text);
  const auto chats = [this] { return bodies("/v1/chat/completions").size(); };
  struct Case {
    const char* label;
    CleanupPolicy policy;
    std::uint32_t tokens;  // the budget of the request that hangs
  };
  // The token budget differs by pass and decides how far the clock has to move: the first two add
  // 256 to the size of their own base, the targeted pass uses a fixed 1,024.
  const Case cases[] = {
      {"copy-edit pass", conservative_policy(), static_cast<std::uint32_t>(base.size() + 256)},
      {"punctuation model pass", kBoundaryPolicy, static_cast<std::uint32_t>(base_of(text, kBoundaryPolicy).size() + 256)},
      {"targeted pass", {"targeted-v1", true, true, false, true}, 1'024},
  };
  for (const Case& c : cases) {
    install({{"routes", {{"POST /v1/chat/completions", json::array({{{"hang", true}}})}}}});
    // A new clock for each case starts with no offset, so the jump of the previous case does not
    // carry over.
    OffsetClock clock;
    LocalModelPasses passes(engine_, {.clock = &clock});
    CleanupPipelineServices services;
    services.passes = &passes;
    const std::string expected = base_of(text, c.policy);
    std::atomic<bool> done{false};
    CleanupOutcome out;
    // Declared after everything it uses. If an assertion leaves the loop early, the jthread joins
    // in its destructor before the outcome, the passes and the clock are destroyed.
    std::jthread job([&] {
      out = run_cleanup_pipeline(models_, text, CleanupMode::Clean, {}, {}, kModel, c.policy, cancel_, stop_, 2,
                                 services);
      done = true;
    });
    // The clock may move only once the request is on its way. Moved earlier, the pass would count
    // its deadline from the shifted time and would not have reached it after the jump.
    ASSERT_TRUE(test::eventually([&] { return chats() == 1; })) << c.label << ": the request is in flight";
    const std::chrono::milliseconds limit = local_generation_time_limit(c.tokens);
    // The five seconds leave room for the real time that also runs on this clock. With 1,024
    // tokens the limit is 40.6 seconds, so the jump goes to 35.6.
    clock.ahead = limit - 5s;
    std::this_thread::sleep_for(150ms);  // a pass that gave up early would be done by now
    EXPECT_FALSE(done.load()) << c.label << ": still within the deadline";
    // The deadline was set from a time before the jump, so an offset of the limit plus 1 ms is
    // past it, however little real time has gone by.
    clock.ahead = limit + 1ms;
    ASSERT_TRUE(test::eventually([&] { return done.load(); }, 5s)) << c.label << ": ended at the deadline";
    // Joining before the outcome is read means the job thread has finished writing it.
    job.join();
    EXPECT_EQ(out.cleaned_text, expected) << c.label;
    EXPECT_EQ(out.pre_model_text, expected) << c.label;
    EXPECT_EQ(out.outcome_code, "safe_formatting_model_error") << c.label;
    EXPECT_EQ(out.model_status, "timeout") << c.label;
    {
      // The inner block gives the lock back at its end; the next run needs it. A held slot that is
      // empty means that no server is running.
      auto slot = engine_.lock_cleanup_server();
      ASSERT_TRUE(slot.has_value());
      EXPECT_FALSE(**slot) << c.label << ": the hung server was stopped";
    }
    const std::vector<json> asked = requests();
    // Even the erase request is left out here, while the other endings of a copy-edit pass list
    // and erase the slots.
    EXPECT_TRUE(std::none_of(asked.begin(), asked.end(), [](const json& call) { return call["path"] == "/slots"; }))
        << c.label << ": nothing more was asked of it";

    // The next job starts a server of its own, which answers.
    install();
    // Uses the fixture's own passes, which know nothing of the shifted clock.
    const CleanupOutcome next = run(text, c.policy);
    EXPECT_NE(next.outcome_code, "safe_formatting_model_error") << c.label;
    EXPECT_EQ(starts(), 1u) << c.label;
  }
}

TEST(ModelPassLock, APoisonedLockFailsWithItsSentence) {
  test::TextEngineSandbox sandbox;
  LocalTextEngine engine(sandbox.resources);
  // The exception destroys the slot while the stack unwinds, and a lock released that way counts
  // as poisoned from then on.
  try {
    auto slot = engine.lock_cleanup_server();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // There is no stop check, so the error can only come from the lock itself, and it comes back at
  // once instead of a wait.
  auto locked = lock_cleanup_worker(engine, {});
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error(), "Cleanup worker lock failed.");
}

// Calls the smart pass directly instead of through the pipeline, so the text arrives as written,
// without the capital and period the rules would add.
class SmartPass : public ModelPasses {
 protected:
  CleanupOutcome smart(std::string_view text, CleanupMode mode = CleanupMode::Clean) {
    CleanupOutcome base;
    base.cleaned_text = std::string(text);
    // The format-mode case relies on this code: the pass hands it back unchanged and explains
    // itself through model_status alone.
    base.outcome_code = "safe_formatting_model_off";
    // Set to another version on purpose, so that "smart-v1" in the outcome shows that the pass
    // wrote its own.
    base.policy_version = "conservative-v1";
    return passes_.run_smart_model_pass(models_, std::move(base), mode, {}, cancel_, stop_);
  }
};

TEST_F(SmartPass, RepliesAndTheirOutcomes) {
  const std::string text = "so we met at noon and then we left";
  struct Case {
    std::string label;
    json chat;      // answers to the chat request, none for the stand-in's echo
    json tokenize;  // answers to "/tokenize", none for one token per word
    std::string text;
    std::string code;
    std::optional<std::string> status;
    std::string stage;
  };
  // Every scripted count then reports 4,000 tokens. With the 512 held back that is already 4,512,
  // over the context of 4,096, so there is no room left for a reply.
  const std::vector<int> many(4'000, 1);
  // The accepted reply alone moves the stage to "smart_cleanup". An identical reply is a no-op
  // without a status; the failures share one outcome code, so the status is what tells them apart.
  // An empty token list counts as a context limit too, not as a text that costs nothing.
  const Case cases[] = {
      {"identical reply", json(), json(), text, "local_model_noop", std::nullopt, "rules"},
      {"accepted reply", json::array({{{"content", text + "."}}}), json(), text + ".", "local_model_validated",
       std::nullopt, "smart_cleanup"},
      {"refusal", json::array({{{"content", "Sure, here is the text: " + text}}}), json(), text,
       "safe_formatting_validation_failed", "reply_or_refusal", "rules"},
      {"length stop", json::array({{{"content", text}, {"finishReason", "length"}}}), json(), text,
       "safe_formatting_validation_failed", "length_stop", "rules"},
      {"other finish", json::array({{{"content", text}, {"finishReason", "tool_calls"}}}), json(), text,
       "safe_formatting_validation_failed", "incomplete_output", "rules"},
      {"no content", json::array({{{"json", {{"choices", json::array({{{"finish_reason", "stop"}}})}}}}}), json(), text,
       "safe_formatting_validation_failed", "model_error", "rules"},
      {"no finish reason",
       json::array({{{"json", {{"choices", json::array({{{"message", {{"content", text}}}}})}}}}}), json(), text,
       "safe_formatting_validation_failed", "incomplete_output", "rules"},
      {"error status", json::array({{{"status", 500}, {"json", json::object()}}}), json(), text,
       "safe_formatting_validation_failed", "model_error", "rules"},
      {"context limit", json(), json::array({{{"json", {{"tokens", many}}}}}), text,
       "safe_formatting_validation_failed", "context_limit", "rules"},
      {"no tokens", json(), json::array({{{"json", {{"tokens", json::array()}}}}}), text,
       "safe_formatting_validation_failed", "context_limit", "rules"},
  };
  for (const Case& c : cases) {
    json routes = json::object();
    if (!c.chat.is_null()) routes["POST /v1/chat/completions"] = c.chat;
    if (!c.tokenize.is_null()) routes["POST /tokenize"] = c.tokenize;
    install({{"routes", routes}});
    const CleanupOutcome out = smart(text);
    EXPECT_EQ(out.outcome_code, c.code) << c.label;
    EXPECT_EQ(out.cleaned_text, c.text) << c.label;
    EXPECT_EQ(out.model_status, c.status) << c.label;
    EXPECT_EQ(out.text_stage, c.stage) << c.label;
    EXPECT_EQ(out.pre_model_text, text) << c.label;
    EXPECT_EQ(out.policy_version, "smart-v1") << c.label;
    // Holds for the accepted reply as well: the smart pass reports its change through
    // model_proposals and adds nothing to accepted_edits.
    EXPECT_TRUE(out.accepted_edits.empty()) << c.label;
    if (c.code == "local_model_validated") {
      // An accepted reply is recorded as one replacement of the whole text, from byte 0 to its
      // end, and not as single edits.
      CleanupProposal whole = make_rule_proposal(text, 0, text.size(), c.text, "smart_cleanup_guarded",
                                                 *source_revision(text, {}));
      EXPECT_EQ(out.model_proposals, write_cleanup_proposals_json(std::span(&whole, 1))) << c.label;
    } else {
      EXPECT_EQ(out.model_proposals, std::nullopt) << c.label;
    }
  }
}

TEST_F(SmartPass, TheRequestsItSends) {
  const std::string text = "so we met at noon and then we left";
  install();
  const CleanupOutcome out = smart(text);
  EXPECT_EQ(out.outcome_code, "local_model_noop");
  EXPECT_EQ(out.model_backend, "cpu");
  EXPECT_EQ(request_lines(), "POST /tokenize\nPOST /tokenize\nPOST /v1/chat/completions\n" + kErase);
  const std::vector<json> counted = bodies("/tokenize");
  ASSERT_EQ(counted.size(), 2u);
  // The text is counted before the prompt, the reverse of the copy-edit pass.
  EXPECT_EQ(counted[0]["content"], text);
  EXPECT_EQ(counted[1]["content"], cleanup_prompts().smart);
  const std::uint64_t n = words_in(text);
  // What is left of 4,096 after text, prompt and a reserve of 512. The arithmetic is unsigned, so
  // text and prompt together must stay below 3,584 words or the value would wrap round. The text
  // has 9 words, so the other bound in the request is 2 * 9 + 64 = 82, and the smaller of the two
  // is sent.
  const std::uint64_t budget = 4'096 - (n + words_in(cleanup_prompts().smart) + 512);
  // Two fields set this request apart from the copy-edit one: cache_prompt is false, and the
  // template is told not to enable thinking.
  EXPECT_EQ(bodies("/v1/chat/completions").at(0),
            (json{{"messages", json::array({{{"role", "system"}, {"content", cleanup_prompts().smart}},
                                            {{"role", "user"}, {"content", text}}})},
                  {"temperature", 0},
                  {"max_tokens", std::min(budget, 2 * n + 64)},
                  {"stream", false},
                  {"cache_prompt", false},
                  {"chat_template_kwargs", {{"enable_thinking", false}}}}));
  // One slot listed, then erased with an empty JSON object as the body.
  EXPECT_EQ(requests().back()["body"], "{}");
  const std::optional<SlotEraseReceipt> receipt = last_slot_erase_receipt();
  ASSERT_TRUE(receipt.has_value());
  EXPECT_TRUE(receipt->erased);
  EXPECT_EQ(starts(), 1u);
}

TEST_F(SmartPass, EndingsBeforeTheEngine) {
  struct Case {
    std::string label;
    std::string text;
    CleanupMode mode;
    bool cancel, stop;
    std::string code;
    std::optional<std::string> status;
  };
  // 12,001 bytes is one over the limit. A blank text is a no-op without a status, and format mode
  // keeps the code of the base; the remaining endings write a code of their own.
  const Case cases[] = {
      {"over 12,000 bytes", std::string(12'001, 'a'), CleanupMode::Clean, false, false,
       "safe_formatting_validation_failed", "input_limit"},
      {"format mode", "so we met", CleanupMode::Format, false, false, "safe_formatting_model_off", "mode_not_clean"},
      {"blank", " \n ", CleanupMode::Clean, false, false, "local_model_noop", std::nullopt},
      {"cancelled", "so we met", CleanupMode::Clean, true, false, "cancelled", "cancelled"},
      {"stopped", "so we met", CleanupMode::Clean, false, true, "cleanup_stopped", "cleanup_stopped"},
  };
  install();
  for (const Case& c : cases) {
    // Both flags are set for each case, so a cancelled case does not end the one after it.
    cancel_ = c.cancel;
    stop_ = c.stop;
    const CleanupOutcome out = smart(c.text, c.mode);
    EXPECT_EQ(out.outcome_code, c.code) << c.label;
    EXPECT_EQ(out.model_status, c.status) << c.label;
    EXPECT_EQ(out.cleaned_text, c.text) << c.label;
    EXPECT_EQ(out.pre_model_text, c.text) << c.label;
    EXPECT_EQ(out.text_stage, "rules") << c.label;
  }
  // Checked after the loop, so it covers the cases together: none of them may start a server.
  EXPECT_EQ(starts(), 0u);
}

TEST_F(SmartPass, AFailedSlotEraseStopsTheServerButKeepsTheReply) {
  const std::string text = "so we met at noon and then we left";
  // The server answers the slot listing with an empty list, so there is no slot to erase and the
  // erase fails although the chat itself succeeded.
  install({{"routes", {{"GET /slots", json::array({{{"json", json::array()}}})},
                       {"POST /v1/chat/completions", json::array({{{"content", text + "."}}})}}}});
  const CleanupOutcome out = smart(text);
  EXPECT_EQ(out.outcome_code, "local_model_validated");
  EXPECT_EQ(out.cleaned_text, text + ".");
  const std::optional<SlotEraseReceipt> receipt = last_slot_erase_receipt();
  ASSERT_TRUE(receipt.has_value());
  // The failure shows up in the receipt and not in the outcome, whose code stays validated.
  EXPECT_EQ(receipt->failure, "model_error");
  EXPECT_TRUE(receipt->server_stopped);
  EXPECT_FALSE(receipt->erased);
  {
    // The block releases the lock before the next pass has to take it.
    auto slot = engine_.lock_cleanup_server();
    ASSERT_TRUE(slot.has_value());
    EXPECT_FALSE(**slot);
  }
  // The next pass starts a server of its own.
  (void)smart(text);
  EXPECT_EQ(starts(), 2u);
}

TEST_F(SmartPass, AReplyAfterTheDeadlineEndsThePass) {
  const std::string text = "so we met at noon and then we left";
  struct Case {
    std::string label;
    bool cuda_build;
    // The two windows do not overlap: one ends at 2,900 ms and the other begins at 3,000 ms, so a
    // run with the wrong deadline cannot fit the other case.
    std::chrono::milliseconds at_least, below;
  };
  // The reply would come after six seconds; the deadline ends the pass long before it.
  const Case cases[] = {
      {"CPU build", false, 3'000ms, 5'500ms},
      {"CUDA build present", true, 1'500ms, 2'900ms},
  };
  for (const Case& c : cases) {
    install({{"routes", {{"POST /v1/chat/completions", json::array({{{"content", text}, {"delayMs", 6'000}}})}}}});
    // Having the server up beforehand keeps its start-up out of the time measured below.
    prestart(kSmallFormattingModel);
    const fs::path cuda = cuda_server_executable(models_);
    std::error_code ignored;
    // A file left by an earlier case would select the wrong deadline, so it is removed first; the
    // error is ignored because the file may not be there.
    fs::remove(cuda, ignored);
    if (c.cuda_build) {
      fs::create_directories(cuda.parent_path());
      // The content is plain text and is not meant to run. Having the file in place is what makes
      // the pass use the shorter deadline.
      test::write_text_file(cuda, "llama-server");
    }
    const auto started = Clock::now();
    const CleanupOutcome out = smart(text);
    const auto took = Clock::now() - started;
    // The smart pass has a deadline code of its own; a timed-out copy-edit pass ends with
    // "safe_formatting_model_error". The status is "timeout" in both.
    EXPECT_EQ(out.outcome_code, "safe_formatting_deadline") << c.label;
    EXPECT_EQ(out.model_status, "timeout") << c.label;
    EXPECT_EQ(out.cleaned_text, text) << c.label;
    // The lower bound matters as much as the upper one: a pass that failed at once would also
    // return the unchanged text.
    EXPECT_GE(took, c.at_least) << c.label;
    EXPECT_LT(took, c.below) << c.label;
  }
}

}  // namespace
}  // namespace vx::cleanup
