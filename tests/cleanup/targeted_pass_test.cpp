// The targeted pass: what it sends for each scope, which anchored edits it keeps, and the outcome
// codes it ends with, against the stand-in llama-server over real HTTP on 127.0.0.1; and the
// checks of one edit and of one answer on their own.
#include "cleanup/targeted_pass.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cleanup/local_engine_fixture.hpp"
#include "cleanup/model_passes.hpp"
#include "cleanup/policies.hpp"
#include "cleanup/proposals.hpp"
#include "cleanup/words.hpp"

namespace vx::cleanup {
namespace {

using nlohmann::json;

constexpr std::string_view kModel = kDefaultCleanupModel;
// With this policy Clean mode goes to the anchored pass and Format mode to the copy-edit pass, as
// the first two tests show.
const CleanupPolicy kTargeted{"targeted-v1", true, true, false, true};
// Closes a run after its last answer, also when that answer was refused or the second scope was
// never sent, so the tables check that the request list ends with it.
const std::string kErase = "GET /slots\nPOST /slots/0?action=erase\n";
// A one-scope run counts the tokens of the system prompt and then of the user message before its
// chat request. The joined lines are compared whole, so an extra or reordered request fails the
// test.
const std::string kOneRequest = "POST /tokenize\nPOST /tokenize\nPOST /v1/chat/completions\n";

// One change as the model proposes it: inside the scope, the exact text of source gives way to
// replacement. An empty replacement is a deletion.
struct Edit {
  std::string scope;
  std::string source;
  std::string replacement;
};

// These three members are exactly what the edit check demands; one missing or one more is refused.
json edit_json(const Edit& e) { return {{"scope_id", e.scope}, {"source", e.source}, {"replacement", e.replacement}}; }

// An anchored answer as the model would write it.
std::string anchored(std::string_view revision, const std::vector<Edit>& edits) {
  // Started as an array because a plain json value would dump as null, and an answer without edits
  // has to carry an empty list to be read.
  json list = json::array();
  for (const Edit& e : edits) list.push_back(edit_json(e));
  return json{{"source_revision", revision}, {"edits", list}}.dump();
}

// A revision belongs to one exact text, so a test computes it from the text it submits. An answer
// that quotes another one is refused as stale.
std::string revision_of(std::string_view text) { return *source_revision(text, {}); }

// Keeps the stored order of the accepted edits. An empty list stands for a run that kept its base
// text.
std::vector<std::string> origins(const CleanupOutcome& out) {
  std::vector<std::string> list;
  for (const CleanupProposal& p : out.accepted_edits) list.push_back(p.origin);
  return list;
}

// One plain sentence of 55 bytes; repeated, it makes texts of several scopes.
const std::string kSentence = "The river ran along the old stone wall past the field. ";
// Six sentences are 330 bytes and twelve are 660. The result ends in a space, which matters where
// a test appends a word.
std::string sentences(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += kSentence;
  return text;
}

// Drives the pass in two ways: targeted() hands it a ready base, so that no rule changes the text
// first, and pipeline() runs the whole route from raw text. The server's answers have to be
// installed before either call, which also starts a new request record.
class TargetedPass : public test::LocalEngineTest {
 protected:
  // The pass on a base of exactly this text.
  CleanupOutcome targeted(std::string_view text) {
    // The base is what the pass falls back on: its text survives a refused answer. Its outcome
    // code is one the pass has to replace, so any other code in the result was decided by the
    // pass.
    CleanupOutcome base;
    base.cleaned_text = std::string(text);
    base.outcome_code = "safe_formatting_model_off";
    base.policy_version = std::string(kTargetedPolicy);
    // There is no deadline, so a run ends by its answers or by the two flags, which a test can set
    // while the run is on another thread.
    const GenerationControl control{&cancel_, std::nullopt, &stop_};
    return passes_.run_targeted_local_pass(std::move(base), models_, kModel, {}, control);
  }

  // The rules run before the model here, so "so we met" reaches it as "So we met". The pass object
  // travels in services, and the pipeline gets the same flags as targeted().
  CleanupOutcome pipeline(std::string_view text, CleanupMode mode) {
    CleanupPipelineServices services;
    services.passes = &passes_;
    return run_cleanup_pipeline(models_, text, mode, {}, {}, kModel, kTargeted, cancel_, stop_, 2, services);
  }

  // Replies are served in order, and the last one serves again when more chat requests come: the
  // case without edits scripts one reply for two scopes. With no replies the chat route stays
  // unset and the server echoes the message.
  void script(const std::vector<std::string>& replies, json routes = json::object()) {
    if (!replies.empty()) {
      json answers = json::array();
      for (const std::string& reply : replies) answers.push_back({{"content", reply}});
      routes["POST /v1/chat/completions"] = answers;
    }
    install({{"routes", routes}});
  }

  // Counts since the latest install(), so a table can compare it case by case.
  std::size_t chats() const { return bodies("/v1/chat/completions").size(); }

  LocalModelPasses passes_{engine_};
  // Atomic because the stop test sets its flag while the pass reads it on another thread.
  std::atomic<bool> cancel_ = false;
  std::atomic<bool> stop_ = false;
};

// Pins the request byte for byte on its way from raw text through the rules to the server. The
// scripted answer holds no edits, so the run ends as a no-op with the rules' text.
TEST_F(TargetedPass, TheRequestThroughThePipelineIsTheAnchoredSchemaRequest) {
  const std::string base = "So we met at noon and then we left.";
  const std::string revision = revision_of(base);
  // The revision is that of the text after the rules, with capital and period added. One taken
  // from the raw text would be refused as stale.
  script({anchored(revision, {})});
  const CleanupOutcome out = pipeline("so we met at noon and then we left", CleanupMode::Clean);
  ASSERT_EQ(out.pre_model_text, base);
  EXPECT_EQ(out.outcome_code, "local_model_noop");
  EXPECT_EQ(out.cleaned_text, base);
  EXPECT_EQ(out.model_backend, "cpu");
  // With no accepted edit the member is absent altogether; it is not an empty list written as
  // JSON.
  EXPECT_EQ(out.model_proposals, std::nullopt);
  EXPECT_EQ(request_lines(), kOneRequest + kErase);

  // The scope is the whole text, so both context members are empty. The message is compared as a
  // string, so the alphabetical order of its member names matters.
  const std::string user = R"({"left_context_read_only":"","right_context_read_only":"","scope":{"scope_id":"s0",)"
                           R"("text":"So we met at noon and then we left."},"source_revision":")" +
                           revision + R"("})";
  const std::vector<json> counted = bodies("/tokenize");
  // Prompt and message are counted in separate calls, the prompt first. The budget cases further
  // down rely on that order.
  ASSERT_EQ(counted.size(), 2u);
  EXPECT_EQ(counted[0]["content"], cleanup_prompts().anchored_edit);
  EXPECT_EQ(counted[1]["content"], user);
  // Written as text so that a changed member, order or limit shows. The message is itself JSON
  // inside a string, hence the second dump(), which escapes its quotes. The limits of 8 edits, 512
  // for a source and 1,024 for a replacement are checked again once the answer is in.
  const std::string golden =
      R"({"cache_prompt":true,"max_tokens":1024,"messages":[{"content":)" +
      json(std::string(cleanup_prompts().anchored_edit)).dump() + R"(,"role":"system"},{"content":)" +
      json(user).dump() +
      R"(,"role":"user"}],"response_format":{"json_schema":{"name":"anchored_cleanup","schema":{)"
      R"("additionalProperties":false,"properties":{"edits":{"items":{"additionalProperties":false,"properties":{)"
      R"("replacement":{"maxLength":1024,"type":"string"},"scope_id":{"enum":["s0"],"type":"string"},)"
      R"("source":{"maxLength":512,"minLength":1,"type":"string"}},"required":["scope_id","source","replacement"],)"
      R"("type":"object"},"maxItems":8,"type":"array"},"source_revision":{"enum":[")" +
      revision +
      R"("],"type":"string"}},"required":["source_revision","edits"],"type":"object"},"strict":true},)"
      R"("type":"json_schema"},"stream":false,"temperature":0})";
  // Index 2 is the chat request, after the two token counts.
  EXPECT_EQ(requests().at(2)["body"], golden);
}

// In Format mode the same policy sends no schema, because the answer is plain text and not a list
// of edits. The server is unscripted; its echo is accepted here, while the anchored pass refuses
// it.
TEST_F(TargetedPass, FormatModeGoesToTheCopyEditPass) {
  install();
  const CleanupOutcome out = pipeline("so we met at noon and then we left", CleanupMode::Format);
  ASSERT_TRUE(out.pre_model_text.has_value());
  EXPECT_EQ(out.outcome_code, "local_model_validated");
  EXPECT_EQ(request_lines(), kOneRequest + kErase);
  const json chat = bodies("/v1/chat/completions").at(0);
  EXPECT_FALSE(chat.contains("response_format"));
  EXPECT_EQ(chat["messages"][0]["content"], copy_edit_system_prompt(kTargetedPolicy, CleanupMode::Format));
  // The limit is the text's size in bytes plus 256: a text of 35 bytes would allow 291 tokens.
  EXPECT_EQ(chat["max_tokens"], out.pre_model_text->size() + 256);
}

TEST_F(TargetedPass, ScopesCarryTheirReadOnlyContext) {
  const std::string text = sentences(12);
  // The expected messages are built from the plan and not from fixed offsets. That works as long
  // as the pass plans with the same limits, 512 bytes for a scope and 96 for its context.
  auto plan = plan_cleanup_chunks(text, {}, 512, 96);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->size(), 2u);
  install();
  const CleanupOutcome out = targeted(text);
  const std::string revision = revision_of(text);
  EXPECT_EQ(user_messages(), (std::vector<std::string>{anchored_user_message(text, (*plan)[0], revision),
                                                       anchored_user_message(text, (*plan)[1], revision)}));
  const json second = json::parse(user_messages().at(1));
  // The context is the 96 bytes right before the scope. The subtraction cannot wrap: with 660
  // bytes in two scopes of at most 512, the second starts at byte 148 or later.
  EXPECT_EQ(second["left_context_read_only"], text.substr((*plan)[1].owned.start - 96, 96));
  EXPECT_EQ(second["right_context_read_only"], "");
  EXPECT_EQ(second["scope"]["scope_id"], "s1");
  // The list of allowed ids is built for each request, so the second one offers s1 alone and an
  // edit for s0 does not fit its schema.
  EXPECT_EQ(bodies("/v1/chat/completions").at(1)["response_format"]["json_schema"]["schema"]["properties"]["edits"]
                ["items"]["properties"]["scope_id"]["enum"],
            json::array({"s1"}));
  // The stand-in echoes the message, which is no anchored answer.
  EXPECT_EQ(out.outcome_code, "safe_formatting_validation_failed");
  EXPECT_EQ(out.cleaned_text, text);
}

// Follows an answer from the server's reply to the final text. An answer that is bad as a whole,
// such as a stale revision or nine edits, ends as a validation failure. One refused edit beside an
// accepted one ends as a partial result. Edits that overlap, or that touch the same correction,
// are both dropped.
TEST_F(TargetedPass, ScriptedAnswersAndTheirOutcomes) {
  // The 600 x's offer no place to cut, so no scope of 512 bytes can hold them. They are passed
  // over, and the text before and after them makes one request each. The skipped part makes the
  // outcome partial although both answers are good.
  const std::string long_unit = "So um, we met at noon. " + std::string(600, 'x') + " and then we left.";
  // 330 bytes of sentences and then um. The planner gives the last word a scope of its own,
  // although all 332 bytes would fit in 512.
  const std::string lone_last_word = sentences(6) + "um";
  struct Case {
    std::string label;
    std::string text;
    // A function, because an answer has to quote the revision and the loop computes that from the
    // case's text.
    std::function<std::vector<std::string>(const std::string& revision)> replies;
    std::string code;
    std::string result;
    // Empty also tells the loop that no proposals JSON may be present.
    std::vector<std::string> origins;
    std::size_t chats = 1;
  };
  // The edits are captured by value: the returned function runs in the loop, when this parameter
  // is long gone.
  const auto one = [](std::vector<Edit> edits) {
    return [edits](const std::string& r) { return std::vector<std::string>{anchored(r, edits)}; };
  };
  // Traced: in "So we met and we left." the anchor "we" stands at bytes 3 and 14, so its edit is
  // refused; beside an accepted "um," that costs the ambiguous edit alone. Deleting "twenty, no,"
  // retires a whole correction and leaves "thirty". A further edit on "thirty" touches the same
  // correction, and then neither is applied.
  const Case cases[] = {
      {"an anchor found twice", "So we met and we left.", one({{"s0", "we", "We"}}),
       "safe_formatting_validation_failed", "So we met and we left.", {}},
      {"an anchor found twice beside an accepted edit", "So um, we met and we left.",
       one({{"s0", "um,", ""}, {"s0", "we", "We"}}), "local_model_partial", "So we met and we left.",
       {"targeted_daily_clean_retired"}},
      {"nine edits", "So um, we left.", one(std::vector<Edit>(9, {"s0", "um,", ""})),
       "safe_formatting_validation_failed", "So um, we left.", {}},
      {"a stale revision", "So um, we left.",
       [](const std::string&) { return std::vector<std::string>{anchored("r0123456789abcdef", {{"s0", "um,", ""}})}; },
       "safe_formatting_validation_failed", "So um, we left.", {}},
      {"plain text", "So um, we left.", [](const std::string&) { return std::vector<std::string>{"So we left."}; },
       "safe_formatting_validation_failed", "So um, we left.", {}},
      {"an answer with another member", "So um, we left.",
       [](const std::string& r) {
         // The two required members are right, so it is the extra one that gets the answer
         // refused.
         return std::vector<std::string>{json{{"source_revision", r}, {"edits", json::array()}, {"note", ""}}.dump()};
       },
       "safe_formatting_validation_failed", "So um, we left.", {}},
      {"deleting um, takes the space after it", "So um, we left.", one({{"s0", "um,", ""}}), "local_model_validated",
       "So we left.", {"targeted_daily_clean_retired"}},
      {"deleting the last word takes the spaces and tabs before it", "We met at noon \t um", one({{"s0", "um", ""}}),
       "local_model_validated", "We met at noon", {"targeted_daily_clean_retired"}},
      {"deleting the last word stops at the start of its scope", lone_last_word,
       [](const std::string& r) {
         // The space before um is byte 329 and belongs to the first scope. A deletion in s1 may
         // not take it, and deleting the word alone would leave the text ending in that space, so
         // the edit is refused.
         return std::vector<std::string>{anchored(r, {}), anchored(r, {{"s1", "um", ""}})};
       },
       "safe_formatting_validation_failed", lone_last_word, {}, 2},
      {"two overlapping edits", "So um, we left.", one({{"s0", "um,", ""}, {"s0", "um, we", "we"}}),
       "safe_formatting_validation_failed", "So um, we left.", {}},
      {"an explicit correction retired whole", "It costs twenty, no, thirty dollars.",
       one({{"s0", "twenty, no,", ""}}), "local_model_validated", "It costs thirty dollars.",
       {"targeted_daily_clean_retired"}},
      {"two edits touching one explicit correction", "It costs twenty, no, thirty dollars.",
       one({{"s0", "twenty, no,", ""}, {"s0", "thirty", "Thirty"}}), "safe_formatting_validation_failed",
       "It costs twenty, no, thirty dollars.", {}},
      {"no edits in any scope", sentences(12), one({}), "local_model_noop", sentences(12), {}, 2},
      {"an unbreakable unit over 512 bytes is skipped", long_unit,
       [](const std::string& r) {
         // The first reply serves the part before the long unit, the second the part after it.
         return std::vector<std::string>{anchored(r, {{"s0", "um,", ""}}), anchored(r, {})};
       },
       "local_model_partial", "So we met at noon. " + std::string(600, 'x') + " and then we left.",
       {"targeted_daily_clean_retired"}, 2},
      {"every accepted origin carries the prefix", "so um, we left",
       one({{"s0", "so", "So"}, {"s0", "um,", ""}, {"s0", "left", "left."}}), "local_model_validated", "So we left.",
       {"targeted_daily_clean_case", "targeted_daily_clean_retired", "targeted_daily_clean_punctuation"}},
  };
  for (const Case& c : cases) {
    // Computed before the script is installed, since the answers have to quote it.
    const std::string revision = revision_of(c.text);
    script(c.replies(revision));
    const CleanupOutcome out = targeted(c.text);
    EXPECT_EQ(out.outcome_code, c.code) << c.label;
    EXPECT_EQ(out.cleaned_text, c.result) << c.label;
    EXPECT_EQ(origins(out), c.origins) << c.label;
    EXPECT_EQ(chats(), c.chats) << c.label;
    EXPECT_TRUE(request_lines().ends_with(kErase)) << c.label;
    EXPECT_EQ(out.policy_version, kTargetedPolicy) << c.label;
    if (c.origins.empty()) {
      EXPECT_EQ(out.model_proposals, std::nullopt) << c.label;
    } else {
      // The outcome carries the accepted edits twice, as objects and as JSON, and the two must
      // agree.
      EXPECT_EQ(out.model_proposals, write_cleanup_proposals_json(out.accepted_edits)) << c.label;
      for (const CleanupProposal& p : out.accepted_edits) EXPECT_EQ(p.sourceRevision, revision) << c.label;
    }
  }
}

// The stored proposal is wider than the model's anchor. For "um," it also covers the space that
// follows, since "So um, we" would otherwise keep two spaces in a row; for a word at the end of
// the text it covers the blanks before it.
TEST_F(TargetedPass, DeletionsTakeTheWhiteSpaceTheyLeaveBehind) {
  struct Case {
    std::string text;
    Edit edit;
    std::string deleted;
  };
  const Case cases[] = {
      {"So um, we left.", {"s0", "um,", ""}, "um, "},
      {"We met at noon \t um", {"s0", "um", ""}, " \t um"},
  };
  for (const Case& c : cases) {
    script({anchored(revision_of(c.text), {c.edit})});
    const CleanupOutcome out = targeted(c.text);
    ASSERT_EQ(out.accepted_edits.size(), 1u) << c.text;
    EXPECT_EQ(out.accepted_edits[0].source, c.deleted) << c.text;
    EXPECT_EQ(out.accepted_edits[0].replacement, "") << c.text;
  }
}

// A code that reports an error therefore does not mean that the text is unchanged.
TEST_F(TargetedPass, AnEndedRunKeepsTheEditsOfEarlierScopes) {
  // The first scope's edit is accepted before the second scope's request fails or is refused.
  const std::string text = "So um, we met. " + sentences(11);
  auto plan = plan_cleanup_chunks(text, {}, 512, 96);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->size(), 2u);
  const std::string revision = revision_of(text);
  const std::string edited = "So we met. " + sentences(11);
  // A token reply of n ones: the length of the list is what is used.
  const auto tokens = [](std::size_t n) { return json{{"json", {{"tokens", std::vector<int>(n, 1)}}}}; };
  struct Case {
    std::string label;
    json tokenize;
    json second_answer;
    std::string code;
    std::size_t chats;
  };
  // The four token replies are prompt and message of the first scope, then of the second. The
  // first sum, 400, passes. 2,400 + 96 = 2,496 is still sent; with 97 the second request is
  // dropped before its chat, hence one chat. In the last case the request does go out and its
  // answer is cut off, hence two chats.
  const Case cases[] = {
      {"the second request over the budget", json::array({tokens(200), tokens(200), tokens(2'400), tokens(97)}),
       json{{"content", anchored(revision, {})}}, "safe_formatting_model_error", 1},
      {"the second request at the budget", json::array({tokens(200), tokens(200), tokens(2'400), tokens(96)}),
       json{{"content", anchored(revision, {})}}, "local_model_validated", 2},
      {"no token counts: 1,000 for the prompt and the message's bytes + 16",
       json::array({{{"status", 500}, {"json", json::object()}}}), json{{"content", anchored(revision, {})}},
       "local_model_validated", 2},
      {"the second answer unfinished", json(), json{{"content", "{"}, {"finishReason", "length"}},
       "safe_formatting_model_error", 2},
  };
  for (const Case& c : cases) {
    // The first scope gets the same good deletion in each case, so the cases differ in what
    // happens to the second scope.
    json routes = {{"POST /v1/chat/completions",
                    json::array({{{"content", anchored(revision, {{"s0", "um,", ""}})}}, c.second_answer})}};
    // Set only when the case has token replies of its own; the last case keeps the server's
    // default.
    if (!c.tokenize.is_null()) routes["POST /tokenize"] = c.tokenize;
    install({{"routes", routes}});
    const CleanupOutcome out = targeted(text);
    EXPECT_EQ(out.outcome_code, c.code) << c.label;
    EXPECT_EQ(out.cleaned_text, edited) << c.label;
    EXPECT_EQ(origins(out), std::vector<std::string>{"targeted_daily_clean_retired"}) << c.label;
    EXPECT_EQ(chats(), c.chats) << c.label;
    EXPECT_TRUE(request_lines().ends_with(kErase)) << c.label;
  }
}

// The stop has to break off a request in flight. The run goes to another thread because targeted()
// returns only when it has ended.
TEST_F(TargetedPass, AStopDuringARequestKeepsTheEditsOfEarlierScopes) {
  const std::string text = "So um, we met. " + sentences(11);
  const std::string revision = revision_of(text);
  // The second answer would take ten seconds; the stop comes while it is awaited.
  install({{"routes",
            {{"POST /v1/chat/completions", json::array({{{"content", anchored(revision, {{"s0", "um,", ""}})}},
                                                        {{"content", anchored(revision, {})}, {"delayMs", 10'000}}})}}}});
  auto running = std::async(std::launch::async, [&] { return targeted(text); });
  // The arrival of the second request proves that the first answer was handled and its edit
  // accepted. A stop set sooner could end the run with nothing to keep.
  ASSERT_TRUE(test::eventually([&] { return chats() == 2; }));
  stop_ = true;
  // Five seconds is half of the scripted delay, so a run that waits for the answer fails here.
  ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const CleanupOutcome out = running.get();
  EXPECT_EQ(out.outcome_code, "cleanup_stopped");
  EXPECT_EQ(out.cleaned_text, "So we met. " + sentences(11));
  EXPECT_EQ(origins(out), std::vector<std::string>{"targeted_daily_clean_retired"});
}

// The flag is looked at before the engine is used, so there is no server start, no backend in the
// outcome, and the text comes back as given.
TEST_F(TargetedPass, ACancelledRunEndsBeforeTheEngine) {
  install();
  cancel_ = true;
  const CleanupOutcome out = targeted("So um, we left.");
  EXPECT_EQ(out.outcome_code, "cancelled");
  EXPECT_EQ(out.cleaned_text, "So um, we left.");
  EXPECT_EQ(out.model_backend, std::nullopt);
  EXPECT_EQ(starts(), 0u);
}

// Checks the object around the edits: valid JSON, the right members and types, the expected
// revision and at most eight edits. The edits themselves are not judged here, so eight copies of
// one edit pass.
TEST(TargetedAnswer, OnlyTheAnchoredObjectIsRead) {
  const std::string r = "r0123456789abcdef";
  const json edit = edit_json({"s0", "um,", ""});
  struct Case {
    std::string label;
    std::string reply;
    std::optional<std::string> error;  // none: read
  };
  // The repeated key is written as raw text because a json object cannot hold a key twice; a
  // reader that kept the last value would let it through. The revision 7 shows that a wrong type
  // counts as a malformed answer, not as a stale one.
  const Case cases[] = {
      {"eight edits", json{{"source_revision", r}, {"edits", json::array({edit, edit, edit, edit, edit, edit, edit, edit})}}.dump(),
       std::nullopt},
      {"no edits", json{{"edits", json::array()}, {"source_revision", r}}.dump(), std::nullopt},
      {"nine edits",
       json{{"source_revision", r}, {"edits", json::array({edit, edit, edit, edit, edit, edit, edit, edit, edit})}}.dump(),
       "Cleanup returned too many edit groups."},
      {"another revision", json{{"source_revision", "r1111111111111111"}, {"edits", json::array()}}.dump(),
       "Cleanup returned a stale source revision."},
      {"not JSON", "So we left.", "Invalid anchored response JSON."},
      {"an array", "[]", "Invalid anchored response JSON."},
      {"no edits member", json{{"source_revision", r}}.dump(), "Invalid anchored response JSON."},
      {"edits not a list", json{{"source_revision", r}, {"edits", edit}}.dump(), "Invalid anchored response JSON."},
      {"a revision that is no text", json{{"source_revision", 7}, {"edits", json::array()}}.dump(),
       "Invalid anchored response JSON."},
      {"a key given twice", R"({"source_revision":")" + r + R"(","edits":[],"edits":[]})",
       "Invalid anchored response JSON."},
  };
  for (const Case& c : cases) {
    auto read = read_anchored_answer(c.reply, r);
    if (c.error) {
      ASSERT_FALSE(read.has_value()) << c.label;
      EXPECT_EQ(read.error(), *c.error) << c.label;
    } else {
      // A good answer yields the bare list of edits, without the object around it.
      EXPECT_TRUE(read.has_value() && read->is_array()) << c.label;
    }
  }
}

// Gives the check one edit and one scope at a time, so a refusal shows by its own message. The
// anchor's place, changed words, spacing and corrections are judged here; the reader of the whole
// answer looks at none of them.
TEST(TargetedEdit, EachEditIsCheckedAgainstItsScope) {
  const std::string two_scopes = sentences(6) + "um";
  // Byte ranges are half open: the scope owns 330 to 332, has the 96 bytes from 234 before it as
  // context, and nothing after it. Index 1 makes its id s1.
  const CleanupChunk last_scope{{330, 332}, {234, 330}, {332, 332}, 1};
  struct Case {
    std::string label;
    std::string text;
    json edit;
    std::optional<CleanupChunk> scope;  // the whole text as s0 when none
    std::string error;                  // empty: valid
    std::string revision = {};          // the text's own when empty
  };
  const auto e = [](std::string scope, std::string source, std::string replacement) {
    return edit_json({std::move(scope), std::move(source), std::move(replacement)});
  };
  // Traced: é takes bytes 3 and 4 of "café um, we left.", so a scope from byte 4 starts inside a
  // character. "la la" occurs in "la la la." at 0 and 3, and the overlapping hit counts. A mark
  // belongs to its word, so "um" without its comma splits a token. In "We met. so we left." two
  // scopes meet at byte 8; recasing the word after that edge or changing the mark before it is
  // refused.
  const Case cases[] = {
      {"no replacement", "So um, we left.", json{{"scope_id", "s0"}, {"source", "um,"}}, std::nullopt,
       "Invalid anchored edit fields."},
      {"a fourth field", "So um, we left.",
       json{{"scope_id", "s0"}, {"source", "um,"}, {"replacement", ""}, {"why", "filler"}}, std::nullopt,
       "Invalid anchored edit fields."},
      {"a replacement that is no text", "So um, we left.",
       json{{"scope_id", "s0"}, {"source", "um,"}, {"replacement", nullptr}}, std::nullopt,
       "Invalid anchored edit fields."},
      {"another revision", "So um, we left.", e("s0", "um,", ""), std::nullopt,
       "Cleanup returned a stale source revision.", "r0123456789abcdef"},
      {"another scope", "So um, we left.", e("s1", "um,", ""), std::nullopt, "Cleanup selected an unoffered scope."},
      {"a scope past the text", "So um, we left.", e("s0", "um,", ""), CleanupChunk{{0, 99}, {}, {}, 0},
       "Cleanup scope is out of bounds."},
      {"a scope inside a character", "café um, we left.", e("s0", "um,", ""), CleanupChunk{{4, 18}, {}, {}, 0},
       "Cleanup scope is out of bounds."},
      {"an empty anchor", "So um, we left.", e("s0", "", "x"), std::nullopt,
       "Cleanup anchor or replacement exceeds its limit."},
      {"an anchor over 512 bytes", "So um, we left.", e("s0", std::string(513, 'a'), ""), std::nullopt,
       "Cleanup anchor or replacement exceeds its limit."},
      {"a replacement over 1,024 bytes", "So um, we left.", e("s0", "So", std::string(1'025, 'a')), std::nullopt,
       "Cleanup anchor or replacement exceeds its limit."},
      {"an anchor that is not there", "So um, we left.", e("s0", "noon", "Noon"), std::nullopt,
       "Cleanup source anchor is absent."},
      {"an anchor outside the scope", two_scopes, e("s1", "river", "River"), last_scope,
       "Cleanup source anchor is absent."},
      {"overlapping occurrences", "la la la.", e("s0", "la la", "La la"), std::nullopt,
       "Cleanup source anchor is ambiguous."},
      {"half a word", "So um, we left.", e("s0", "u", ""), std::nullopt, "Cleanup anchor splits a source token."},
      {"a word without its comma", "So um, we left.", e("s0", "um", ""), std::nullopt,
       "Cleanup anchor splits a source token."},
      {"a changed word", "So we met at noon.", e("s0", "noon.", "midnight."), std::nullopt,
       "Cleanup changed a source word."},
      {"a space added", "So we left.", e("s0", "we", "we "), std::nullopt,
       "Cleanup replacement contains unsupported spacing changes."},
      {"a deletion reaching past its anchor", "So um, we left.", e("s0", "So um,", "So,"), std::nullopt,
       "Cleanup edit escapes its source anchor or owned scope."},
      {"the last word of a last scope of its own", two_scopes, e("s1", "um", ""), last_scope,
       "Cleanup replacement contains unsupported spacing changes."},
      {"the first word of an inner scope recased", "We met. so we left.", e("s1", "so", "So"),
       CleanupChunk{{8, 19}, {0, 8}, {}, 1}, "Cleanup edit changes a read-only chunk boundary."},
      {"a new mark after a scope's last word", "We met. so we left.", e("s0", "met.", "met,"),
       CleanupChunk{{0, 8}, {}, {8, 19}, 0}, "Cleanup edit changes a read-only chunk boundary."},
      {"the final period removed", "So we left.", e("s0", "left.", "left"), std::nullopt,
       "Cleanup removed terminal punctuation."},
      {"the final period turned into a question mark", "So we left.", e("s0", "left.", "left?"), std::nullopt, ""},
      {"a sentence end before a spoken no", "I want the red, no, the blue one.", e("s0", "red,", "red."),
       std::nullopt, "Cleanup detached an explicit spoken correction."},
      {"a filler deleted", "So um, we left.", e("s0", "um,", ""), std::nullopt, ""},
      {"a correction retired whole", "It costs twenty, no, thirty dollars.", e("s0", "twenty, no, thirty", "thirty"),
       std::nullopt, ""},
      {"half a correction retired", "It costs twenty, no, thirty dollars.", e("s0", "no,", ""), std::nullopt,
       "Cleanup partially retired a self-correction."},
  };
  for (const Case& c : cases) {
    // A case without a scope owns its whole text under index 0, which is id s0.
    const CleanupChunk scope = c.scope.value_or(CleanupChunk{{0, c.text.size()}, {}, {}, 0});
    const std::string revision = c.revision.empty() ? revision_of(c.text) : c.revision;
    auto group = validate_anchored_edit(c.text, revision, scope, vx::json::Value(c.edit), {}, {});
    // There are two levels of failure. A refused edit is still a value, with its reason in
    // group->error, so a caller can go on to the next edit. A result without a value ends the run,
    // as the stop test below shows.
    ASSERT_TRUE(group.has_value()) << c.label;
    if (c.error.empty()) {
      EXPECT_EQ(group->error, std::nullopt) << c.label;
      // An accepted edit has to yield proposals; without this check, one that quietly did nothing
      // would pass.
      EXPECT_FALSE(group->proposals.empty()) << c.label;
    } else {
      EXPECT_EQ(group->error, c.error) << c.label;
      // A refused edit leaves no part of itself to be applied.
      EXPECT_TRUE(group->proposals.empty()) << c.label;
    }
  }
  // The two-scope text is planned as the table assumes.
  auto plan = plan_cleanup_chunks(two_scopes, {}, 512, 96);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->size(), 2u);
  // If the planner ever cuts elsewhere, this fails and points at the scope written by hand above.
  EXPECT_EQ((*plan)[1], last_scope);
}

// The edit is one that the table accepts, so nothing but the stop check can fail it. The text that
// the check returns comes back unchanged as the error.
TEST(TargetedEdit, AStopDuringTheChecksEndsTheRun) {
  const StopCheck stopped = [] { return std::optional<std::string>("Local cleanup stopped."); };
  const std::string text = "So um, we left.";
  auto group = validate_anchored_edit(text, revision_of(text), {{0, text.size()}, {}, {}, 0},
                                      vx::json::Value(edit_json({"s0", "um,", ""})), {}, stopped);
  ASSERT_FALSE(group.has_value());
  EXPECT_EQ(group.error(), "Local cleanup stopped.");
}

// New proposals are copied into the accepted list with targeted_ put before their origin, while
// the group passed in stays as it was.
TEST(TargetedEdit, AcceptedProposalsArePrefixed) {
  const std::string text = "so we left";
  const std::string r = revision_of(text);
  std::vector<CleanupProposal> accepted = {make_rule_proposal(text, 0, 2, "So", "targeted_daily_clean_case", r)};
  // The range 10 to 10 is empty and lies at the end of the 10-byte text, so this proposal inserts
  // the period and replaces nothing.
  const std::vector<CleanupProposal> group = {make_rule_proposal(text, 10, 10, ".", "daily_clean_punctuation", r)};
  add_targeted_proposals(accepted, group);
  ASSERT_EQ(accepted.size(), 2u);
  EXPECT_EQ(accepted[1].origin, "targeted_daily_clean_punctuation");
  EXPECT_EQ(accepted[1].replacement, ".");
  EXPECT_EQ(group[0].origin, "daily_clean_punctuation");
}

}  // namespace
}  // namespace vx::cleanup
