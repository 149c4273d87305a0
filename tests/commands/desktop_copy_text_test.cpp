// copy_text over a real Runtime and the real X clipboard of a private Xvfb, read back with xclip.
#include "commands/copy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "app/copy_host.hpp"
#include "app/runtime.hpp"
#include "app/test_runtime.hpp"
#include "dictation/engine.hpp"
#include "platform/process.hpp"
#include "platform/x11_clipboard.hpp"
#include "support/x11_display.hpp"

namespace vx::commands {
namespace {

using namespace std::chrono_literals;

// Calls copy_text directly, without the client, on a runtime whose state the tests set by hand. A
// test puts a known text on the clipboard, shows a finished dictation, copies, and then compares
// four things: the error, the clipboard as xclip reads it, the delivery notice, and whether the
// delivering mark and the busy activity were given back. The writer can be replaced through the
// host, which lets the tests slow a write down or make it fail.
constexpr std::string_view kSentinel = "what was on the clipboard before";

// A missing owner, a refused target or a timeout all come back as "(no owner)". No test expects
// that text, so a failed read cannot pass for an unchanged clipboard.
std::string clipboard_text() {
  platform::ProcessCommand command;
  command.program = "xclip";
  command.arguments = {"-o", "-selection", "clipboard", "-t", "UTF8_STRING"};
  auto done = platform::run_to_completion(command, 20s);
  if (!done || !done->status.success()) return "(no owner)";
  return done->output;
}

// Gives each test a display and a runtime of its own. The runtime holds pointers to resources_ and
// punctuation_, so it has to go before them: TearDown resets it, and it is also declared last,
// which makes it the first member destroyed.
class DesktopCopyText : public ::testing::Test {
 protected:
  void SetUp() override {
    auto display = test::X11Display::start(false);
    ASSERT_TRUE(display) << display.error();
    // Moved into the fixture so that the display lasts for the whole test and not just for SetUp.
    display_ = std::move(*display);
    app::RuntimeOptions options;
    options.dictation.resources = &resources_;
    options.dictation.punctuation = &punctuation_;
    options.dictation_threads = false;
    runtime_.emplace(std::move(options));
  }
  void TearDown() override { runtime_.reset(); }

  // The host with the X11 write, or with `write` wrapped around it.
  std::shared_ptr<CopyHost> host(app::ClipboardWriter write = {}) {
    return app::make_copy_host((*runtime_).shared(), std::move(write));
  }

  // A finished dictation of session 7 on screen, changed by `change`.
  void show(const std::function<void(app::AppSnapshot&)>& change) {
    (*runtime_).state([&](app::AppSnapshot& s) {
      s.sessionId.reset();
      s.state = app::DictationState::Idle;
      s.resultSessionId = 7;
      s.recognitionCompleteness = app::RecognitionCompleteness::Complete;
      s.originalText = "so um send it friday";
      s.outputText = "So, send it Friday.";
      s.interimText = "";
      if (change) change(s);
    });
  }

  // Sets the mark that a delivery in progress carries. While it is set before the call, copy_text
  // refuses.
  void set_delivering(bool on) {
    (*runtime_).control([&](dictation::DictationControl& c) { c.delivering = on; });
  }
  // Reads the same mark that set_delivering writes, so true can mean the test's own mark or one
  // that a copy has taken.
  bool claimed() const { return (*(*runtime_)->dictation_control.lock())->delivering; }
  std::optional<std::string> notice() const { return **(*runtime_)->last_delivery.lock(); }
  void set_notice(std::optional<std::string> text) { **(*runtime_)->last_delivery.lock() = std::move(text); }
  // The resource manager describes no busy work once a copy has ended its activity.
  bool activity_released() { return !resources_.try_describe_busy_work().has_value(); }

  std::unique_ptr<test::X11Display> display_;
  models::ResourceManager resources_;
  punctuation::PunctuationWorkers punctuation_;
  std::optional<app::test::TestRuntime> runtime_;
};

// Success becomes an empty string, so one comparison covers both outcomes and a failure prints its
// message.
std::string error_of(const Result<>& result) { return result ? std::string() : result.error(); }

TEST_F(DesktopCopyText, CopiesTheChosenTextOfTheCurrentDictationOnly) {
  using S = app::AppSnapshot;
  const std::string not_current(kDictationNotCurrent);
  const std::string unavailable(kReviewInRecentDictations);
  // change is applied on top of the finished dictation that show sets up, and asked is the session
  // id passed to copy_text, which must be 7 to match. delivering is set before the call and
  // expected unchanged after it. An empty notice means that none may appear.
  struct Case {
    const char* name;
    std::function<void(S&)> change;
    bool original;
    std::optional<std::uint64_t> asked;
    bool delivering;
    std::string error;
    std::string clipboard;  // empty: left as it was
    std::optional<std::string> notice;
  } cases[] = {
      {"no session id given", {}, false, std::nullopt, false, not_current, "", std::nullopt},
      {"a stale session id", {}, false, 6, false, not_current, "", std::nullopt},
      {"no result on screen", [](S& s) { s.resultSessionId.reset(); }, false, 7, false, not_current, "", std::nullopt},
      {"incomplete while listening",
       [](S& s) {
         // Incomplete text is refused while listening. The same completeness with the state left
         // idle, in the last two rows, is copied and leaves a notice.
         s.state = app::DictationState::Listening;
         s.recognitionCompleteness = app::RecognitionCompleteness::Incomplete;
       },
       false, 7, false, std::string(kReviewIncompleteBeforeCopy), "", std::nullopt},
      {"complete while cleaning: the live check refuses", [](S& s) { s.state = app::DictationState::Cleaning; }, false,
       7, false, unavailable, "", std::nullopt},
      {"the output", {}, false, 7, false, "", "So, send it Friday.", std::nullopt},
      {"the original", {}, true, 7, false, "", "so um send it friday", std::nullopt},
      {"the interim text of a failed dictation",
       [](S& s) {
         s.state = app::DictationState::Error;
         s.interimText = "send it fri";
       },
       false, 7, false, "", "send it fri", std::nullopt},
      {"the original of a failed dictation",
       [](S& s) {
         // Interim text replaces the output of a failed dictation only when the output was asked
         // for. With original set, the original text is still what gets copied.
         s.state = app::DictationState::Error;
         s.interimText = "send it fri";
       },
       true, 7, false, "", "so um send it friday", std::nullopt},
      {"a failed dictation without interim text copies the output", [](S& s) { s.state = app::DictationState::Error; },
       false, 7, false, "", "So, send it Friday.", std::nullopt},
      {"empty output", [](S& s) { s.outputText.clear(); }, false, 7, false, std::string(kNoDictationToCopyYet), "",
       std::nullopt},
      {"empty original", [](S& s) { s.originalText.clear(); }, true, 7, false, std::string(kNoDictationToCopyYet), "",
       std::nullopt},
      {"a delivery in progress", {}, false, 7, true, unavailable, "", std::nullopt},
      {"incomplete and idle, finished text",
       [](S& s) { s.recognitionCompleteness = app::RecognitionCompleteness::Incomplete; }, false, 7, false, "",
       "So, send it Friday.",
       "manual_review_copy session=7 text=finished recognitionCompleteness=incomplete clipboardOnly=true"},
      {"incomplete and idle, original text",
       [](S& s) { s.recognitionCompleteness = app::RecognitionCompleteness::Incomplete; }, true, 7, false, "",
       "so um send it friday",
       "manual_review_copy session=7 text=original recognitionCompleteness=incomplete clipboardOnly=true"},
  };
  // One host serves all the cases, so a claim left behind by one of them would make a later copy
  // fail.
  auto copies = host();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written again for each case. Otherwise a refusal that follows a copy would find that copy's
    // text, and an unchanged clipboard could not be told from a wrong write.
    ASSERT_TRUE(platform::x11_write_clipboard_text(kSentinel));
    set_notice(std::nullopt);
    // The callback sets the common fields before the change runs, so nothing from the previous
    // case carries over.
    show(c.change);
    set_delivering(c.delivering);
    EXPECT_EQ(error_of(copy_text(*copies, c.original, c.asked)), c.error);
    EXPECT_EQ(clipboard_text(), c.clipboard.empty() ? std::string(kSentinel) : c.clipboard);
    EXPECT_EQ(notice(), c.notice);
    // The mark is the test's own in the delivery case; every copy gave its own back.
    EXPECT_EQ(claimed(), c.delivering);
    // Takes back the test's own mark, which would otherwise make the next case look like a
    // delivery in progress.
    set_delivering(false);
    EXPECT_TRUE(activity_released());
  }
}

// Both copies have to succeed. The second must wait for the first and not be refused by its
// delivering mark, which is how a copy during a delivery ends.
TEST_F(DesktopCopyText, TwoCopiesAtOnceRunOneAfterTheOther) {
  std::atomic<int> writing = 0;
  std::atomic<int> most = 0;
  std::atomic<int> writes = 0;
  auto copies = host([&](std::string_view text) -> Result<std::uint32_t> {
    const int now = ++writing;
    // Raises most to the highest number of writers seen together. A failed exchange reloads seen,
    // and the loop ends once the stored value is at least now. Two overlapping writers would give
    // now = 2 and lift most from 1 to 2.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    // Long enough that a second copy not held back would be inside the write too.
    std::this_thread::sleep_for(100ms);
    auto written = platform::x11_write_clipboard_text(text);
    ++writes;
    --writing;
    return written;
  });
  show({});
  auto first = std::async(std::launch::async, [&] { return copy_text(*copies, false, 7); });
  auto second = std::async(std::launch::async, [&] { return copy_text(*copies, true, 7); });
  EXPECT_EQ(error_of(first.get()), "");
  EXPECT_EQ(error_of(second.get()), "");
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(most, 1);
  const std::string last = clipboard_text();
  // Either thread may go first, so the final text can be either one, but it has to be whole.
  EXPECT_TRUE(last == "So, send it Friday." || last == "so um send it friday") << last;
  EXPECT_FALSE(claimed());
}

TEST_F(DesktopCopyText, AClipboardFailureClearsTheMarkAndLeavesTheNotice) {
  ASSERT_TRUE(platform::x11_write_clipboard_text(kSentinel));
  set_notice("delivery_pasted session=6");
  // Incomplete and idle is the case in which a successful copy writes a notice. Finding the old
  // notice afterwards therefore shows that the failed copy wrote none.
  show([](app::AppSnapshot& s) { s.recognitionCompleteness = app::RecognitionCompleteness::Incomplete; });
  // Fails without touching the clipboard, so the sentinel must still be there. The message comes
  // back with the prefix that copy_text puts before it.
  auto copies = host([](std::string_view) -> Result<std::uint32_t> { return fail(std::string("no owner")); });
  EXPECT_EQ(error_of(copy_text(*copies, false, 7)), "Could not copy text to the clipboard: no owner");
  EXPECT_FALSE(claimed());
  EXPECT_TRUE(activity_released());
  EXPECT_EQ(notice(), "delivery_pasted session=6");
  EXPECT_EQ(clipboard_text(), kSentinel);
  // The next copy finds nothing left behind.
  EXPECT_EQ(error_of(copy_text(*host(), false, 7)), "");
  // This copy uses a new host with the real writer on the same runtime, so a mark left in the
  // runtime would have stopped it.
  EXPECT_EQ(clipboard_text(), "So, send it Friday.");
}

}  // namespace
}  // namespace vx::commands
