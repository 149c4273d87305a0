// The smart guards on whole texts: which replies of the small formatting model are kept, and
// the word analyses they compare.
#include "cleanup/smart.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cleanup/generation_control.hpp"
#include "cleanup/words.hpp"

namespace vx::cleanup {
namespace {

// An absent status becomes "accepted", which is none of the status names, so a failed comparison
// prints two readable words instead of an optional holding an enum.
std::string status_text(std::optional<SmartStatus> status) {
  return status ? std::string(smart_status_name(*status)) : std::string("accepted");
}

// Puts one blank between copies and none at the ends, so lengths can be worked out: 20 copies of
// "abcd" take 20 * 4 + 19 = 99 characters, and an end of "." makes 100. A count of zero gives just
// the end.
std::string repeat_words(std::string_view word, int count, std::string_view end = "") {
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ' ';
    text += word;
  }
  return text + std::string(end);
}

// Pins three ways to reach a status: by enum position, by the sentence a stopped generation leaves
// behind, and by reading the live control.
TEST(SmartStatus, NamesAndControlSentences) {
  const std::vector<std::string_view> names = {
      "number_changed", "protected_span_changed", "novel_content_words", "length_ratio",
      "reply_or_refusal", "empty_output", "timeout", "length_stop", "incomplete_output", "model_error",
      "unsafe_deletion_or_reordering", "unsafe_formatting", "cancelled", "cleanup_stopped", "context_limit",
      "input_limit", "mode_not_clean"};
  // The cast ties a name to its enum position, so inserting or reordering an enumerator shifts the
  // later names and fails here. One appended at the end goes unnoticed until its name is added to
  // the list above.
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(smart_status_name(static_cast<SmartStatus>(i)), names[i]);
  }
  const struct {
    std::string_view text;
    SmartStatus status;
  } texts[] = {
      {"Local cleanup stopped.", SmartStatus::CleanupStopped},
      {"Local generation cancelled.", SmartStatus::Cancelled},
      {"Local cleanup reached its deadline.", SmartStatus::Timeout},
      {"Local cleanup stopped", SmartStatus::ModelError},
      {"local generation cancelled.", SmartStatus::ModelError},
      {"Local smart JSON error.", SmartStatus::ModelError},
  };
  // Matching is exact. A missing full stop or a lower-case first letter turns a stop sentence into
  // ModelError, the same status that an unrelated sentence gets.
  for (const auto& c : texts) EXPECT_EQ(smart_status_for_text(c.text), c.status) << c.text;

  std::atomic<bool> cancel = false;
  std::atomic<bool> stop = false;
  // The control holds the addresses of both flags, so the stores below take effect without
  // rebuilding it, and the flags must outlive it.
  GenerationControl control{&cancel, std::nullopt, &stop};
  EXPECT_EQ(check_smart_control(control), std::nullopt);
  stop = true;
  EXPECT_EQ(check_smart_control(control), SmartStatus::CleanupStopped);
  // The stop flag is still set here, which makes this a test of precedence: with both flags set,
  // Cancelled is reported rather than CleanupStopped.
  cancel = true;
  EXPECT_EQ(check_smart_control(control), SmartStatus::Cancelled);
  // Both flags have to be cleared first, or the check below would answer with a flag's status and
  // not reach the deadline.
  cancel = false;
  stop = false;
  // A budget of zero gives a deadline that has already come by the time the check reads the clock.
  control.deadline = deadline_after(system_generation_clock(), std::chrono::nanoseconds(0));
  EXPECT_EQ(check_smart_control(control), SmartStatus::Timeout);
}

// Sends whole input and reply pairs through check_smart_reply without vocabulary. A reply can
// break several rules at once, so many rows also pin which status wins. The doubled address near
// the end is almost twice as long as its input, yet it reports the changed span and not the
// length.
TEST(SmartGuards, RepliesAndTheirStatuses) {
  // A length of exactly 100 lets reply lengths be read as percentages. Ten copies without a full
  // stop are 49 characters and fail LengthRatio; with one they are 50, pass that guard and fail
  // the deletion check instead. Likewise 20 trailing blanks (120) get as far as UnsafeFormatting,
  // while 21 (121) fail on length.
  const std::string hundred = repeat_words("abcd", 20, ".");  // 100 characters
  ASSERT_EQ(hundred.size(), 100u);
  // The last three rows each break one size limit: 12,001 input characters, 24,001 reply
  // characters, and 2,049 words. The word row is just 2,049 * 2 + 2,048 = 6,146 characters long,
  // so its word count trips the limit and not its length.
  const struct {
    std::string input;
    std::string reply;
    // No status means the reply is kept.
    std::optional<SmartStatus> status;
  } cases[] = {
      {"here is the text", "here is the text", std::nullopt},
      {"we left early", "", SmartStatus::EmptyOutput},
      {"we left early", " \n\t", SmartStatus::EmptyOutput},
      {"here is the text", "Sure, here is the text", SmartStatus::ReplyOrRefusal},
      {"Sure, here is the text", "Sure, here is the text.", std::nullopt},
      {"the plan is ready", "  Cleaned transcript: the plan is ready", SmartStatus::ReplyOrRefusal},
      {"the plan is ready", "<think>add a period</think>the plan is ready.", SmartStatus::ReplyOrRefusal},
      {"the plan is ready", "the plan is ready. </THINK>", SmartStatus::ReplyOrRefusal},
      {"we need one hundred and five chairs", "we need 105 chairs", SmartStatus::NumberChanged},
      {"it costs 5 today", "it costs 5. today", SmartStatus::NumberChanged},
      {"it costs $5 today", "it costs 5 dollars today", SmartStatus::NumberChanged},
      {"we need twenty-one chairs", "we need twenty one chairs", SmartStatus::NumberChanged},
      {"we met NASA staff", "we met Nasa staff", SmartStatus::ProtectedSpanChanged},
      {"we flew to Paris today", "we flew to paris today", SmartStatus::ProtectedSpanChanged},
      {"we flew to paris today", "we flew to Paris today", SmartStatus::ProtectedSpanChanged},
      {"hello there", "Hello there.", SmartStatus::ProtectedSpanChanged},
      {"it is done. the next step is ready", "it is done. The next step is ready.", std::nullopt},
      {"the plan is ready", "the plan is very ready", SmartStatus::NovelContentWords},
      {"go to go to the store", "go to the store.", std::nullopt},
      {"go to go to the store and then go to go to the bank", "go to the store and then go to the bank.", std::nullopt},
      {"go to go to the store and then go to go to the bank", "go to go to the store and then go to the bank.",
       std::nullopt},
      {"go to go to the store and then go to go to the bank", "go to the store then go to the bank.",
       SmartStatus::UnsafeDeletionOrReordering},
      {"we went we went home", "we went home.", SmartStatus::UnsafeDeletionOrReordering},
      {"walk to the shop go to go to", "walk to the shop go to", SmartStatus::UnsafeDeletionOrReordering},
      {"put it in the the box", "put it in the box", SmartStatus::UnsafeDeletionOrReordering},
      {"put it in the box", "put in it the box", SmartStatus::UnsafeDeletionOrReordering},
      {hundred, repeat_words("abcd", 10, "").substr(0, 49), SmartStatus::LengthRatio},
      {hundred, repeat_words("abcd", 10, "."), SmartStatus::UnsafeDeletionOrReordering},
      {hundred, hundred + std::string(20, ' '), SmartStatus::UnsafeFormatting},
      {hundred, hundred + std::string(21, ' '), SmartStatus::LengthRatio},
      {"the plan is ready and we go", "the plan is ready\nand we go", SmartStatus::UnsafeFormatting},
      {"it is ready. we go", "it is ready? we go", SmartStatus::UnsafeFormatting},
      {"it is ready, we go", "it is ready! we go", SmartStatus::UnsafeFormatting},
      {"email me at john at example dot com, maybe",
       "email me at john at example dot com, email me at john at example dot com, maybe",
       SmartStatus::ProtectedSpanChanged},
      {std::string(12'001, 'a'), "a", SmartStatus::InputLimit},
      {"a", std::string(24'001, 'a'), SmartStatus::InputLimit},
      {repeat_words("go", 2'049), repeat_words("go", 2'049, "."), SmartStatus::InputLimit},
  };
  // Both texts are cut to 60 characters in the message because some rows hold thousands.
  for (const auto& c : cases) {
    EXPECT_EQ(status_text(check_smart_reply(c.input, c.reply, {})), status_text(c.status))
        << c.input.substr(0, 60) << " -> " << c.reply.substr(0, 60);
  }
}

// The two term lists differ in their last field alone, so a difference between paired results
// comes from that flag.
TEST(SmartGuards, ConfirmedVocabularyTermsAreProtected) {
  const std::vector<VocabularyTerm> confirmed = {{"kubernetes", "Kubernetes", {}, true}};
  const std::vector<VocabularyTerm> unconfirmed = {{"kubernetes", "Kubernetes", {}, false}};
  // A term keeps its casing even as the first word.
  EXPECT_EQ(protected_smart_words("kubernetes runs", *split_cleanup_words("kubernetes runs", {}), confirmed),
            std::vector<std::string>{"kubernetes"});
  // Without the flag nothing else protects the word: it has no capital and no digit.
  EXPECT_TRUE(protected_smart_words("kubernetes runs", *split_cleanup_words("kubernetes runs", {}), unconfirmed)
                  .empty());
  // Dropping a copy of a term drops a protected word.
  EXPECT_EQ(check_smart_reply("go to kubernetes go to kubernetes now", "go to kubernetes now", confirmed),
            SmartStatus::ProtectedSpanChanged);
  // Here the same reply counts as an allowed drop of a repeated three-word fragment, which shows
  // that the refusal above came from the protected term and not from the deletion itself.
  EXPECT_EQ(check_smart_reply("go to kubernetes go to kubernetes now", "go to kubernetes now", unconfirmed),
            std::nullopt);
}

// A stop in the early checks surfaces under its own status, while one during the address scan does
// not. The first input and reply pair is accepted in the table above when nothing stops it, so the
// status seen here can come from the stop alone.
TEST(SmartGuards, AStopEndsTheGuardsWithItsOwnStatus) {
  const std::string input = "go to go to the store";
  const std::string reply = "go to the store.";
  for (const auto& [text, status] : {std::pair{kGenerationCancelled, SmartStatus::Cancelled},
                                     std::pair{kCleanupStopped, SmartStatus::CleanupStopped},
                                     std::pair{kCleanupDeadlineReached, SmartStatus::Timeout}}) {
    // Reports the stop from its very first call, before the guards have done any work.
    const StopCheck now = [text] { return std::optional<std::string>(std::string(text)); };
    EXPECT_EQ(check_smart_reply(input, reply, {}, now), status);
    // The first check passes; the word split's check stops the work.
    int calls = 0;
    // The counter is captured by reference, so the count stays shared even if the callable is
    // copied. Call one raises it to 1 and passes; call two raises it to 2 and stops.
    const StopCheck later = [&calls, text]() -> std::optional<std::string> {
      if (++calls > 1) return std::string(text);
      return std::nullopt;
    };
    EXPECT_EQ(check_smart_reply(input, reply, {}, later), status);
  }
  // Every failure of the address scan, a stop included, is a changed protected span.
  const std::string address = "email me at john at example dot com, maybe";
  // The checks before the scan: the first one and those of the two word splits.
  int before_scan = 1;
  // Lets the work run on and merely counts how often it is asked. Starting from 1 accounts for the
  // check that comes before the splits.
  const StopCheck counting = [&before_scan]() -> std::optional<std::string> {
    ++before_scan;
    return std::nullopt;
  };
  // Measuring both splits, rather than writing down a fixed number, keeps the test valid if the
  // splitter changes how often it checks. The reply is split separately because it is one
  // character longer.
  ASSERT_TRUE(split_cleanup_words(address, counting).has_value());
  ASSERT_TRUE(split_cleanup_words(address + ".", counting).has_value());
  int calls = 0;
  // Takes the measured count by value and stops on the next call, which is the first one inside
  // the scan. If check_smart_reply gains another check ahead of the scan, this fires too early and
  // the count above must include it.
  const StopCheck scan_stop = [&calls, before_scan]() -> std::optional<std::string> {
    if (++calls > before_scan) return std::string(kCleanupStopped);
    return std::nullopt;
  };
  // The callback says CleanupStopped, but the expected status is that of the scan, so a caller
  // cannot tell a stop at this point from a damaged address.
  EXPECT_EQ(check_smart_reply(address, address + ".", {}, scan_stop), SmartStatus::ProtectedSpanChanged);
}

// Brings different spellings of one decimal to a single form: grouping commas, a plus sign,
// leading zeros and trailing fraction zeros go, and zero loses its minus. So "-0.50" becomes
// "-0.5" and ".5" gains its zero. Text that is not a plain decimal, such as "5pm" or "1e5", gives
// no value.
TEST(SmartWords, NormalizeNumberText) {
  const struct {
    std::string_view text;
    std::optional<std::string> written;
  } cases[] = {
      {"1,000", "1000"}, {"+7", "7"},       {"-0", "0"},           {"-0.50", "-0.5"},  {"007", "7"},
      {"5pm", std::nullopt}, {"3.1.4", std::nullopt}, {"2.", "2"}, {".5", "0.5"}, {"-", std::nullopt},
      {"1e5", std::nullopt}, {"0.000", "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_number_text(c.text), c.written) << c.text;
}

// Folds each run of number words into one value, so "three thousand two hundred and one" is 3 *
// 1000 + 2 * 100 + 1 = 3201. A run that cannot be evaluated comes back as its own words; the long
// row of hundreds, whose product is beyond 64 bits, is one of these. A written number that does
// not normalise is kept with the prefix "literal:", so it can still be compared.
TEST(SmartWords, SpokenNumberValues) {
  const struct {
    std::string_view text;
    std::vector<std::string> values;
  } cases[] = {
      {"one hundred and five", {"105"}},
      {"two point five zero", {"2.5"}},
      {"minus three", {"-3"}},
      {"twenty-one", {"21"}},
      {"one half", {"one half"}},
      {"the third", {"third"}},
      {"one hundred hundred hundred hundred hundred hundred hundred hundred trillion",
       {"one hundred hundred hundred hundred hundred hundred hundred hundred trillion"}},
      {"three thousand two hundred and one", {"3201"}},
      // "and" joins only between number words; a trailing mark ends the run
      {"five and six", {"11"}},
      {"five and then six", {"5", "6"}},
      {"five, six", {"5", "6"}},
      {"minus minus two", {"minus minus two"}},
      {"point five", {"0.5"}},
      {"two point twelve", {"two point twelve"}},
      {"call at (5.) or 5pm or 3.1.4", {"5", "literal:5pm", "literal:3.1.4"}},
      {"it was 1,000 then +7", {"1000", "7"}},
      {"x² plus", {"literal:x²", "0"}},
  };
  for (const auto& c : cases) {
    // The words describe positions in this text, so the same text has to be passed along with them
    // below.
    const auto words = split_cleanup_words(c.text, {});
    ASSERT_TRUE(words.has_value());
    EXPECT_EQ(spoken_number_values(c.text, *words), c.values) << c.text;
  }
}

// The two lists treat case differently: number-bearing words are lower-cased, while protected
// words keep their casing and any trailing mark, as in "Paris,".
TEST(SmartWords, NumberBearingAndProtectedWords) {
  const std::string text = "Seven of the 5. items went to Paris, with NASA and Bob and Twenty-One more";
  const auto words = split_cleanup_words(text, {});
  ASSERT_TRUE(words.has_value());
  // The mark stays on "5." here, although its value would normalise to 5. That fits the reply
  // table, where changing "5" to "5." in mid-sentence is refused as a changed number.
  EXPECT_EQ(number_bearing_words(text, *words), (std::vector<std::string>{"seven", "5.", "twenty-one"}));
  // The first word is never protected for its capital alone; numbers and inner capitals always are.
  EXPECT_EQ(protected_smart_words(text, *words, {}),
            (std::vector<std::string>{"5.", "Paris,", "NASA", "Bob", "Twenty-One"}));
  // Question marks, exclamation marks and line-break characters survive in order, and full stops
  // drop out. A reply may therefore add a full stop without changing this sequence, but not turn
  // one into a question mark or break a line.
  EXPECT_EQ(line_and_mark_sequence("Why?\r\nNo! ok.\n"), "?\r\n!\n");
}

// A skip is the length in words of a fragment that is repeated at once and may be dropped. In "go
// to go to the store" words 0 and 1 equal words 2 and 3, so position 0 offers a skip of 2. The
// refused rows each break one condition, since a repetition may also be meant.
TEST(SmartWords, RepeatedFragmentSkips) {
  const struct {
    std::string_view text;
    std::size_t at;
    std::vector<std::size_t> skips;
  } cases[] = {
      {"go to go to the store", 0, {2}},
      {"to the shop to the shop now", 0, {3}},
      {"the shop the shop now", 0, {2}},
      {"and go and go now", 0, {}},              // starts with a function word that is no connector
      {"go to go to", 0, {}},                    // nothing follows the second copy
      {"we went we went home", 0, {}},           // "we"
      {"go to, go to the store", 0, {}},         // a mark on a copy
      {"go to  go\tto the store", 0, {2}},       // blanks between the copies
      {"go to\ngo to the store", 0, {}},         // a line break between the copies
      {"go to go to Rome", 0, {}},               // the word after them is protected
      {"go to sleep go to sleep again", 0, {3}},
      {"go to never go to never again", 0, {}},  // meaning-sensitive
      {"at home at home now", 0, {2}},
  };
  for (const auto& c : cases) {
    const auto words = split_cleanup_words(c.text, {});
    ASSERT_TRUE(words.has_value());
    std::vector<std::string> cores;
    // Cores are built in word order, one for each word, so one index serves both lists.
    for (const CleanupWord& w : *words) cores.push_back(lowercase_core(c.text, w));
    const auto skips = repeated_fragment_skips(c.text, *words, cores, {}, {});
    ASSERT_TRUE(skips.has_value());
    // The outer list is indexed by the word where the first copy starts, and an empty inner list
    // means nothing may be dropped there.
    EXPECT_EQ((*skips)[c.at], c.skips) << c.text;
  }
}

}  // namespace
}  // namespace vx::cleanup
