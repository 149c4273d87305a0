/*
 * Tests the clipboard copy with its retries, then whole deliveries through the fixture. The copy
 * tests pass in a writer that fails or throws on demand and count its calls. The delivery tests
 * send requests for session 7, which the fixture marks as active and delivering, and compare the
 * stored record, the copy text and the hook counts. Those counts run on through a test, so
 * expected totals cover all its deliveries so far.
 */
#include "app/delivery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "app/clipboard.hpp"
#include "app/delivery_fixture.hpp"

namespace vx::app {
namespace {

using namespace std::chrono_literals;
using test_support::DeliveryRuntime;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ClipboardCopy, RetriesOnTheScheduleAndReportsTheLastError) {
  struct Case {
    int failures;  // attempts that fail before one succeeds
    int calls;
    std::optional<int> attempts;  // of the success; none when the copy fails
  };
  // Seven attempts are the limit: with six failures the seventh call still succeeds, with seven
  // the copy fails.
  const Case cases[] = {{0, 1, 1}, {3, 4, 4}, {6, 7, 7}, {7, 7, std::nullopt}};
  for (const Case& c : cases) {
    int calls = 0;
    const auto started = std::chrono::steady_clock::now();
    auto written = copy_to_clipboard("text", [&](std::string_view text) -> Result<std::uint32_t> {
      EXPECT_EQ(text, "text");
      if (++calls <= c.failures) return fail("busy " + std::to_string(calls));
      // The number returned depends on the call, which shows that the result carries the
      // successful attempt's value: after three failures the fourth call returns 44.
      return 40u + static_cast<std::uint32_t>(calls);
    });
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(calls, c.calls) << c.failures;
    if (c.attempts) {
      ASSERT_TRUE(written) << written.error();
      EXPECT_EQ(written->attempts, *c.attempts);
      EXPECT_EQ(written->sequence, 40u + *c.attempts);
    } else {
      ASSERT_FALSE(written);
      // Each failure has its own number, so "busy 7" proves that the last error is the one
      // reported.
      EXPECT_EQ(written.error(), "Could not copy text to the clipboard: busy 7");
      // 8 + 16 + 24 + 32 + 48 + 64 ms of waits between the seven attempts.
      EXPECT_GE(waited, 192ms);
    }
  }
}

TEST(ClipboardCopy, RefusesNulAndReportsAFailedWorker) {
  int calls = 0;
  auto counting = [&](std::string_view) -> Result<std::uint32_t> {
    ++calls;
    // An exception is not retried like a returned failure: the count below stays at one.
    throw std::runtime_error("owner thread gone");
  };
  // The length is given because a view made from the bare literal would end before the NUL. The
  // refusal comes before the writer is called.
  auto nul = copy_to_clipboard(std::string_view("a\0b", 3), counting);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), "Clipboard text contains a NUL character.");
  EXPECT_EQ(calls, 0);

  auto worker = copy_to_clipboard("text", counting);
  ASSERT_FALSE(worker);
  EXPECT_EQ(worker.error(), "Clipboard worker failed: owner thread gone");
  EXPECT_EQ(calls, 1);
}

class Delivery : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without a runtime.
  void SetUp() override { ASSERT_EQ(fixture_.create(), ""); }
  DeliveryRuntime fixture_;
};

TEST_F(Delivery, SkipsEmptyAndIncompleteTextWithoutCopying) {
  struct Case {
    std::string text;
    bool incomplete;
    std::string record;
  };
  const Case cases[] = {
      {" \n\t \r\n", false,
       "delivery_skipped_empty | cleanupPolicyVersion=v3 cleanupPolicyHash=abc123 recognitionCompleteness=complete "
       "recognitionWarnings=2"},
      {"Some words.", true,
       "delivery_blocked_incomplete | cleanupPolicyVersion=v3 cleanupPolicyHash=abc123 "
       "recognitionCompleteness=incomplete recognitionWarnings=2"},
  };
  // Both cases share one runtime. The blank text already ends session 7, so the incomplete text is
  // delivered with no active session and must still leave its record.
  for (const Case& c : cases) {
    auto request = fixture_.request(c.text);
    request.incomplete = c.incomplete;
    fixture_.deliver(std::move(request));
    EXPECT_EQ(fixture_.record(), c.record);
    EXPECT_EQ(fixture_.copy_text(), "");
  }
  EXPECT_EQ(fixture_.log->copy_available, 0);
  EXPECT_TRUE(fixture_.log->notices.empty());
  // One publish for each of the two cases, although nothing was copied.
  EXPECT_EQ(fixture_.log->publishes, 2);
}

TEST_F(Delivery, CompletesOnlyTheSessionThatIsBeingDelivered) {
  // Another session number: the active session stays, nothing is played or closed.
  auto other = fixture_.request(" ");
  // The active session is 7, so this request matches no session, yet its delivery still publishes
  // the state once.
  other.session = 8;
  fixture_.deliver(std::move(other));
  EXPECT_TRUE(fixture_.session_active());
  EXPECT_EQ(fixture_.log->sessions_ended, 0);
  EXPECT_EQ(fixture_.log->cues, 0);
  EXPECT_EQ(fixture_.log->publishes, 1);

  // A session that is not marked as delivering stays too.
  if (auto control = lock_runtime(fixture_.runtime->dictation_control)) (*control)->delivering = false;
  fixture_.deliver(fixture_.request(" "));
  EXPECT_TRUE(fixture_.session_active());
  // Restored so that the last delivery meets both conditions: the matching session number and the
  // delivering mark.
  if (auto control = lock_runtime(fixture_.runtime->dictation_control)) (*control)->delivering = true;

  // Its own session: removed, the state goes idle, the window closes and the cue plays.
  fixture_.deliver(fixture_.request(" "));
  EXPECT_FALSE(fixture_.session_active());
  EXPECT_EQ(fixture_.log->sessions_ended, 1);
  EXPECT_EQ(fixture_.log->cursor_closes, 1);
  EXPECT_EQ(fixture_.log->cues, 1);
  // All three deliveries published, while the session end, window close and cue above happened
  // only once.
  EXPECT_EQ(fixture_.log->publishes, 3);
  auto main = lock_runtime(fixture_.runtime->main);
  ASSERT_TRUE(main);
  // The fixture had set this to 3, so an empty value shows that the completion cleared it.
  EXPECT_EQ((*main)->pendingActionId, std::nullopt);
}

TEST_F(Delivery, CompletesWithoutTheCueWhenCuesAreOff) {
  // The lock lasts only for this statement and is released before the delivery starts.
  if (auto main = lock_runtime(fixture_.runtime->main)) (*main)->settings.audioCues = false;
  fixture_.deliver(fixture_.request(""));
  EXPECT_FALSE(fixture_.session_active());
  EXPECT_EQ(fixture_.log->cursor_closes, 1);
  EXPECT_EQ(fixture_.log->cues, 0);
}

TEST_F(Delivery, WithoutAnXDisplayTheTextStaysForCopying) {
  // The request asks for auto paste, so removing the display makes the paste fail while the text
  // is still kept.
  test::ScopedEnv no_display("DISPLAY", std::nullopt);
  fixture_.deliver(fixture_.request("Hello there."));
  // The elapsed time varies between runs, so the record is matched by its start and by the part
  // after that number.
  EXPECT_THAT(fixture_.record(), StartsWith("code=not_supported elapsed_ms="));
  EXPECT_THAT(fixture_.record(), HasSubstr(" clipboard_attempts=0 restore_attempted=false restore_accepted=false "
                                           "initial=[target=none observed_pid=0 observed_thread=0 "
                                           "observed_window=0x0 observed_focus=0x0 focus_query_ok=false "
                                           "capture_status=no_foreground modifiers_held=false]"));
  EXPECT_EQ(fixture_.copy_text(), "Hello there.");
  EXPECT_EQ(fixture_.log->copy_available, 1);
  EXPECT_THAT(fixture_.log->notices, ::testing::ElementsAre(std::string("Text ready. Copy it to paste in your editor.")));
  // The unsupported paste is told to the user as a notice, not published as an error, and the
  // session still completes.
  EXPECT_TRUE(fixture_.log->errors.empty());
  EXPECT_FALSE(fixture_.session_active());
}

}  // namespace
}  // namespace vx::app
