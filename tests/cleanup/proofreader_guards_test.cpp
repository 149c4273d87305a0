/*
 * Sets the limits within which a proofreading model's reply may replace the input text.
 * judge_proofreader_reply takes the whole reply document, refuses malformed or unfinished ones,
 * and reports a failing guard as its reason; check_proofreader_guards compares only the two texts
 * and names the guard that objects. Most rows sit just inside or just outside a limit, with
 * generated word lists where the share of changed words matters. The collectors of numbers and
 * addresses and the word splitter are tested on their own at the end.
 */
#include "cleanup/proofreader_guards.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vx::cleanup {
namespace {

using json::Value;

// The adjacent raw literals join into one JSON document with a single finished choice;
// completion() parses it afresh each time and fills in the empty content.
constexpr char kChoice[] =
    R"({"id":"gen-1","object":"chat.completion","choices":[{"index":0,"finish_reason":"stop",)"
    R"("message":{"role":"assistant","content":""}}]})";

// A well-formed completion whose message content is `content`.
Value completion(const std::string& content) {
  Value reply = Value::parse(kChoice);
  reply["choices"][0]["message"]["content"] = content;
  return reply;
}

// The i-th word (1-based) of the numbered texts: "wordaa", "wordba", ...
std::string numbered_word(int i) {
  // Letters rather than digits, so that dropping a word cannot trip the digit guard. The first
  // letter runs fastest: word 2 is "wordba" and word 27 is "wordab". The words are distinct up to
  // 26 * 26 = 676; beyond that the last character leaves the alphabet.
  return "word" + std::string(1, static_cast<char>('a' + (i - 1) % 26)) +
         std::string(1, static_cast<char>('a' + (i - 1) / 26));
}

// "w1 w2 ... wN" without the words from `first` to `last` (1-based, inclusive; 0 drops none).
std::string numbered_words(int count, int first = 0, int last = -1) {
  std::string out;
  for (int i = 1; i <= count; ++i) {
    // With the defaults 0 and -1 no i satisfies both tests, so nothing is dropped.
    // numbered_words(40, 3, 10) leaves out 8 words and keeps 32.
    if (i >= first && i <= last) continue;
    if (!out.empty()) out += ' ';
    out += numbered_word(i);
  }
  return out;
}

// numbered_words(count) with the words at the given 1-based places replaced by other words.
std::string fixed_words(int count, std::vector<int> places) {
  std::string out;
  for (int i = 1; i <= count; ++i) {
    if (!out.empty()) out += ' ';
    const bool fixed = std::find(places.begin(), places.end(), i) != places.end();
    // Places 26 apart get the same replacement: 12 and 38 both become "mendedm". It still differs
    // from the word it stands for, which is what makes it an edit.
    out += fixed ? "mended" + std::string(1, static_cast<char>('a' + i % 26)) : numbered_word(i);
  }
  return out;
}

std::string repeated(std::string_view word, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ' ';
    out += word;
  }
  return out;
}

TEST(ProofreaderGuards, RepliesAreAcceptedOnlyForSmallLocalEditsThatKeepNumbersAddressesAndBreaks) {
  struct Case {
    const char* what;
    std::string input;
    std::string reply;
    std::string reason;  // "accepted" when every guard passes
  };
  // Deletions are limited by share and by run: 1 word of 5, 4 of 20 and 8 of 40 are each 20% and
  // pass, while 1 of 3 and 5 of 20 do not; nine in a row are refused as a run. An insertion or
  // replacement has a tighter run limit: 3 inserted words pass, while 4 inserted, or 4 replaced by
  // one, fail. Quotes, an opening "here is" and em dashes count against a reply only when the
  // input lacks them.
  const Case cases[] = {
      {"a doubled word dropped in five words", "so the the cat sat", "so the cat sat", "accepted"},
      {"a doubled word dropped in three words", "the the cat", "the cat", "too_many_deletions"},
      {"three words inserted in one place", "please send the report today",
       "please send the new final quarterly report today", "accepted"},
      {"four words inserted in one place", "please send the report today",
       "please send the new full final quarterly report today", "edit_run_too_long"},
      {"four words replaced by one", "we will go over to the store now", "we shop the store now",
       "edit_run_too_long"},
      {"eight consecutive words removed from forty", numbered_words(40), numbered_words(40, 3, 10), "accepted"},
      {"nine consecutive words removed", numbered_words(40), numbered_words(40, 3, 11), "deletion_run_too_long"},
      {"twenty words losing five", numbered_words(20), numbered_words(20, 5, 9), "too_many_deletions"},
      {"twenty words losing four", numbered_words(20), numbered_words(20, 5, 8), "accepted"},
      {"a misheard word replaced", "their going home", "they're going home", "accepted"},
      {"typographic double quotes around the reply", "send it now", "\u201Csend it now\u201D", "response_markers"},
      {"typographic single quotes around the reply", "send it now", "\u2018send it now\u2019", "response_markers"},
      {"quotes the input had too", "\"send it now\"", "\"send it now!\"", "accepted"},
      {"a reply opening with Here is", "the plan is fine", "Here is the plan is fine", "response_markers"},
      {"an opening the input shares", "here is teh plan", "here is the plan", "accepted"},
      {"a reasoning block", "the plan is fine", "<think>fine</think> the plan is fine", "response_markers"},
      {"a code fence", "the plan is fine", "```the plan is fine```", "response_markers"},
      {"a note about the edits", "teh plan is fine", "the plan is fine note: fixed", "response_markers"},
      {"a heading", "plan for today", "# plan for today", "response_markers"},
      {"an em dash added", "wait, then go", "wait \u2014 then go", "em_dash_added"},
      {"an em dash kept", "wait \u2014 then go", "wait \u2014 than go", "accepted"},
      {"a line feed added", "first line second line", "first line\nsecond line", "line_breaks_changed"},
      {"a carriage return dropped", "first line\r\nsecond line", "first line\nsecond line", "line_breaks_changed"},
      {"a decimal point made a comma", "the rate is 3.5 percent", "the rate is 3,5 percent", "digits_changed"},
      {"a number dropped", "call me at 5 or 6", "call me at 5", "digits_changed"},
      {"one web address changed", "visit example.com/docs today", "visit example.org/docs today",
       "address_changed"},
      {"an e-mail address changed", "mail anna@example.com please", "mail ana@example.com please",
       "address_changed"},
      {"only a trailing period after an address", "Open https://example.com/docs. now",
       "Open https://example.com/docs now", "accepted"},
      {"more than 2,048 words", repeated("a", 2049), repeated("a", 2048) + " b", "word_limit"},
  };
  for (const Case& c : cases) {
    // The reply comes first and the input second; both are plain text, so a swap would compile and
    // turn insertions into deletions. An empty optional means that no guard objected.
    const auto reason = check_proofreader_guards(c.reply, c.input);
    EXPECT_EQ(reason.value_or("accepted"), c.reason) << c.what;
  }
}

// Beyond the small-edit rules: a reply may not change what was said.
TEST(ProofreaderGuards, RepliesThatChangeTheMeaningAreRefused) {
  struct Case {
    const char* what;
    std::string input;
    std::string reply;
    std::string reason;  // "accepted" when every guard passes
    // Vocabulary spellings that a reply may introduce as names; the default lets most rows leave
    // them out.
    std::vector<std::string> terms = {};
  };
  // Replacing 4 words of 40 passes and 5 of 40 is too many. Two runs of two words added to 8 words
  // are also too many, though each run is short enough alone. The vocabulary term "John" allows
  // "Jon" to become "John" but does not cover "Smith". A capital on a word the text already had is
  // no new name, and a number word may change case but not value. A full stop may be added at the
  // end, not in the middle, where it makes a new sentence.
  const Case cases[] = {
      {"an ordinal changed", "the first option wins", "the second option wins", "digits_changed"},
      {"a hyphenated number changed", "buy twenty-one boxes", "buy twenty-two boxes", "digits_changed"},
      {"a number word in another case kept", "Twelve boxes left.", "twelve boxes left.", "accepted"},
      {"a relative day changed", "we meet tomorrow at noon", "we meet today at noon", "dates_changed"},
      {"a month changed", "due in June", "due in July", "dates_changed"},
      {"the verb may is no date", "you may go now", "you might go now", "accepted"},
      {"a contracted negation added", "we can go", "we can't go", "negation_changed"},
      {"a typographic contraction dropped", "I don\u2019t know", "I do know", "negation_changed"},
      {"able made unable", "we are able to pay", "we are unable to pay", "negation_changed"},
      {"a name replaced mid-sentence", "please call Anna back", "please call Hannah back", "names_changed"},
      {"a name at the start replaced", "Anna will pay.", "Hannah will pay.", "names_changed"},
      {"a name dropped", "thanks Anna for the notes", "thanks for the notes", "names_changed"},
      {"a misheard name spelled as the vocabulary does", "ask Jon about it", "ask John about it", "accepted",
       {"John"}},
      {"a new name that is not in the vocabulary", "ask jon about it", "ask Jon Smith about it", "names_changed",
       {"John"}},
      {"a capital on a word the text had", "meet me in paris", "meet me in Paris", "accepted"},
      {"I capitalised", "i think i will", "I think I will", "accepted"},
      {"a sentence split in two", "we went home and we slept", "we went home. And we slept", "sentence_added"},
      {"a final full stop added", "we went home", "we went home.", "accepted"},
      {"two and two words inserted in two places", "please send the report to the team today",
       "please send the new final report to the whole entire team today", "too_many_insertions"},
      {"four words fixed in forty", numbered_words(40), fixed_words(40, {3, 12, 25, 38}), "accepted"},
      {"five words fixed in forty", numbered_words(40), fixed_words(40, {3, 12, 25, 31, 38}), "too_many_insertions"},
      {"underscores of emphasis", "this matters", "this _matters_", "response_markers"},
      {"a link in brackets", "see the notes", "see the [notes]", "response_markers"},
      {"a soft hyphen", "a longword here", "a long\u00ADword here", "format_characters_added"},
      {"a right-to-left mark", "pay Bob now", "pay \u200FBob now", "format_characters_added"},
      {"a form feed", "first part second part", "first part\fsecond part", "line_breaks_changed"},
      {"a vertical tab", "first part second part", "first part\vsecond part", "line_breaks_changed"},
      {"a next-line character", "first part second part", "first part\u0085second part", "line_breaks_changed"},
      {"a paragraph separator", "first part second part", "first part\u2029second part", "line_breaks_changed"},
      {"a line separator the text had", "first part\u2028second prat", "first part\u2028second part", "accepted"},
  };
  for (const Case& c : cases) {
    const auto reason = check_proofreader_guards(c.reply, c.input, c.terms);
    EXPECT_EQ(reason.value_or("accepted"), c.reason) << c.what;
  }
}

TEST(ProofreaderGuards, TheReplyDocumentMustBeOneFinishedAssistantMessage) {
  const std::string input = "so the the cat sat";
  // Starts from a reply that would be accepted and applies one change, so the verdict can only
  // come from that change.
  const auto edited = [](std::function<void(Value&)> edit) {
    Value reply = completion("so the cat sat");
    edit(reply);
    return reply;
  };
  struct Case {
    const char* what;
    Value reply;
    ProofreaderVerdict verdict;
  };
  const ProofreaderVerdict accepted{"accepted", "accepted", "so the cat sat"};
  // A rejected verdict carries no text, so a refused reply cannot be taken for a result.
  const auto rejected = [](std::string reason) { return ProofreaderVerdict{"rejected", std::move(reason), {}}; };
  // The reasons follow what can be read of the document. A choice that is no object, a missing
  // finish_reason and "length" are all incomplete_response; a missing message is invalid_response;
  // a message that is a bare string, or has no content, is empty_response. A missing role is
  // tolerated, but a role other than the assistant's is not. The length row is one byte over the
  // limit of 32,768.
  const Case cases[] = {
      {"a plain completion", completion("so the cat sat"), accepted},
      {"the reply kept untrimmed", completion("so the cat sat "), {"accepted", "accepted", "so the cat sat "}},
      {"the text unchanged", completion(input), {"unchanged", "unchanged", input}},
      {"an array", Value::array(), rejected("invalid_response")},
      {"an error member", edited([](Value& r) { r["error"] = {{"code", 500}}; }), rejected("invalid_response")},
      {"no choices", edited([](Value& r) { r.erase("choices"); }), rejected("invalid_response")},
      {"no choice", edited([](Value& r) { r["choices"] = Value::array(); }), rejected("invalid_response")},
      {"two choices", edited([](Value& r) { r["choices"].push_back(r["choices"][0]); }), rejected("invalid_response")},
      {"a choice that is no object", edited([](Value& r) { r["choices"][0] = "text"; }),
       rejected("incomplete_response")},
      {"an error in the choice", edited([](Value& r) { r["choices"][0]["error"] = "x"; }),
       rejected("invalid_response")},
      {"cut off at the length limit", edited([](Value& r) { r["choices"][0]["finish_reason"] = "length"; }),
       rejected("incomplete_response")},
      {"no finish reason", edited([](Value& r) { r["choices"][0].erase("finish_reason"); }),
       rejected("incomplete_response")},
      {"no message", edited([](Value& r) { r["choices"][0].erase("message"); }), rejected("invalid_response")},
      {"a user message", edited([](Value& r) { r["choices"][0]["message"]["role"] = "user"; }),
       rejected("invalid_response")},
      {"a message without a role", edited([](Value& r) { r["choices"][0]["message"].erase("role"); }), accepted},
      {"a tool call", edited([](Value& r) { r["choices"][0]["message"]["tool_calls"] = Value::array({{{"id", "1"}}}); }),
       rejected("response_markers")},
      {"an empty tool-call list and a null refusal", edited([](Value& r) {
         // An empty tool-call list and a null refusal count as absent; only a filled one marks the
         // reply as something other than text.
         r["choices"][0]["message"]["tool_calls"] = Value::array();
         r["choices"][0]["message"]["refusal"] = nullptr;
       }),
       accepted},
      {"a refusal", edited([](Value& r) { r["choices"][0]["message"]["refusal"] = "I cannot help."; }),
       rejected("response_markers")},
      {"a function call", edited([](Value& r) { r["choices"][0]["message"]["function_call"] = {{"name", "f"}}; }),
       rejected("response_markers")},
      {"white space only", completion(" \n\t "), rejected("empty_response")},
      {"no content", edited([](Value& r) { r["choices"][0]["message"].erase("content"); }),
       rejected("empty_response")},
      {"a text message", edited([](Value& r) { r["choices"][0]["message"] = "so the cat sat"; }),
       rejected("empty_response")},
      {"over 32,768 bytes", completion(std::string(32'769, 'a')), rejected("output_limit")},
      {"a guard failing", completion("so the cat sat \u2014"), rejected("em_dash_added")},
  };
  // Compares the whole verdict, so the text is checked too: an accepted reply keeps its trailing
  // space, and an unchanged one returns the input.
  for (const Case& c : cases) EXPECT_EQ(judge_proofreader_reply(c.reply, input), c.verdict) << c.what;
}

TEST(ProofreaderGuards, NumbersAndAddressesAreCollectedInOrder) {
  using List = std::vector<std::string>;
  // Separators between digits keep a number whole, so "10:30-11" is one match and "3.5.1" is not
  // split at its dots. Digits of other scripts count as well, here two Arabic-Indic ones.
  EXPECT_EQ(collect_number_matches("Version 3.5.1 on 12/05, 1,000 and \u0663\u0664 at 10:30-11"),
            (List{"3.5.1", "12/05", "1,000", "\u0663\u0664", "10:30-11"}));
  EXPECT_EQ(collect_number_matches("no digits here."), List{});

  struct Case {
    const char* text;
    List matches;
  };
  // Closing punctuation is not part of an address: "b=1)." ends at "b=1", and the full stop after
  // "co.uk" is dropped. Upper-case hosts match and keep their case. A full stop followed by a
  // space, as in "sentence. Another", does not make an address.
  const Case cases[] = {
      {"see https://example.com/a?b=1). then", {"https://example.com/a?b=1"}},
      {"go to WWW.Example.ORG/path, or ftp://files.example.net/x!", {"WWW.Example.ORG/path", "ftp://files.example.net/x"}},
      {"write to anna.b@mail.example.org; thanks", {"anna.b@mail.example.org"}},
      {"docs at example.com/guide] and sub.example.co.uk.", {"example.com/guide", "sub.example.co.uk"}},
      {"a plain sentence. Another one.", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(collect_protected_matches(c.text), c.matches) << c.text;
}

TEST(ProofreaderGuards, WordsAreRunsBetweenUnicodeWhiteSpace) {
  // The no-break space and the em space separate words just as a tab does, while punctuation stays
  // attached, as in "three,". The returned views point into the string literal, which lives for
  // the whole program.
  EXPECT_EQ(proofreader_words("  one\u00A0two\tthree,\n\u2003four "),
            (std::vector<std::string_view>{"one", "two", "three,", "four"}));
  EXPECT_TRUE(proofreader_words(" \u3000 ").empty());
}

}  // namespace
}  // namespace vx::cleanup
