/*
 * Tests the commands that copy dictation text to the clipboard, on a real Runtime whose clipboard
 * writes go to a list. A command calls the rig's hooked host, which counts or delays certain steps
 * and forwards to the application's own host, which in turn ends in the recording callback. A test
 * prepares state through the runtime's guarded fields or a stored record, runs a command, then
 * compares the error, the list of writes and the delivering flag that marks a copy in progress.
 * Guards on runtime state are kept in short scopes that end before the command needs them.
 */
#include "commands/copy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "app/copy_host.hpp"
#include "app/runtime.hpp"
#include "app/test_runtime.hpp"
#include "dictation/engine.hpp"
#include "dictation/history.hpp"
#include "store/store.hpp"
#include "support/pulse_daemon.hpp"

namespace vx::commands {
namespace {

using namespace std::chrono_literals;

// The callback below fails with just "no owner"; the words before it are added on the way back to
// the command's caller.
constexpr std::string_view kWriteFailed = "Could not copy text to the clipboard: no owner";

// The application's host over a real Runtime, with the clipboard writes recorded instead of
// reaching X11, and hooks that let a test act while a copy waits or between its two snapshots.
class CopyRig {
 public:
  // options() runs while members are still being initialised and takes the addresses of resources_
  // and punctuation_, so both must stay declared ahead of runtime_. The callback is created in the
  // body, when the members it uses through this already exist.
  CopyRig() : runtime_(options()) {
    inner_ = app::make_copy_host(runtime_.shared(), [this](std::string_view text) -> Result<std::uint32_t> {
      const int overlapping = ++writing_;
      // Raises max_writing to the number of writers now inside, unless it is already that high. A
      // failed exchange reloads seen: with overlapping at 2 and seen at 1, losing to a thread that
      // stored 2 makes seen 2 and ends the loop.
      for (int seen = max_writing.load(); overlapping > seen && !max_writing.compare_exchange_weak(seen, overlapping);) {
      }
      // Stretches the write so that a second one let in at the same time would be counted by the
      // lines above.
      std::this_thread::sleep_for(std::chrono::milliseconds(write_delay_ms.load()));
      --writing_;
      // Comes after the counter has been lowered, so a failed write leaves it balanced, and before
      // the list is touched, so nothing is recorded.
      if (fail_writes) return fail(std::string("no owner"));
      std::lock_guard lock(written_lock_);
      written_.emplace_back(text);
      return static_cast<std::uint32_t>(written_.size());
    });
    host_ = std::make_shared<Hooked>(*this);
  }

  CopyHost& host() { return *host_; }
  app::Runtime& runtime() { return *runtime_; }

  // Returns a copy made under the lock, so a test can compare it without holding up later writes.
  std::vector<std::string> written() {
    std::lock_guard lock(written_lock_);
    return written_;
  }

  // Writes the record while holding the data store's lock, which lasts to the end of the function.
  // An ASSERT in a helper leaves only the helper, so callers wrap this in ASSERT_NO_FATAL_FAILURE
  // to stop the test as well.
  void store_record(const dictation::DictationRecord& record) {
    const auto& store = runtime_->store();
    auto lock = store::lock_data_store(store.data_store_lock());
    ASSERT_TRUE(lock);
    ASSERT_TRUE(dictation::store_dictation_record(store, dictation::dictation_record_path(store, record.id), record));
  }

  // A finished dictation on screen whose final text is `text`.
  void show_finished(std::uint64_t session, const std::string& text) {
    {
      // The inner scope gives this guard back before main is locked, so the two are not held
      // together here.
      auto copy = runtime_->last_copy_text.lock();
      ASSERT_TRUE(copy);
      **copy = text;
    }
    // The text has to be in both last_copy_text and the snapshot to look like a finished
    // dictation. The snapshot is also idle, has a result but no running session, and permits
    // copying; the tests below undo one of these at a time.
    auto main = runtime_->main.lock();
    ASSERT_TRUE(main);
    (*main)->state = app::DictationState::Idle;
    (*main)->resultSessionId = session;
    (*main)->sessionId.reset();
    (*main)->outputText = text;
    (*main)->canCopyLast = true;
    (*main)->recognitionCompleteness = app::RecognitionCompleteness::Complete;
  }

  // The guard is a temporary that lives until the flag has been read, so the lock is not kept
  // after the return.
  bool claimed() { return (*runtime_->dictation_control.lock())->delivering; }
  std::optional<std::string> notice() { return **runtime_->last_delivery.lock(); }

  // These are atomic because copies may run on other threads while the test sets or reads them.
  std::atomic<bool> fail_writes = false;
  std::atomic<int> write_delay_ms = 0;
  std::atomic<int> max_writing = 0;
  std::atomic<int> clipboard_waits = 0;
  std::atomic<int> snapshots = 0;
  // Runs inside the second snapshot of a copy, before it is taken.
  std::function<void()> before_second_snapshot;

 private:
  // Forwards every call to the inner host and adds only what tests need: counting snapshots and
  // clipboard waits, and running the hook. It keeps a reference to the rig, whose mutex and
  // atomics already prevent it from being copied or moved.
  class Hooked final : public CopyHost {
   public:
    explicit Hooked(CopyRig& rig) : rig_(rig) {}
    Guarded<dictation::DictationControl>& control() override { return rig_.inner_->control(); }
    const store::StoreContext& store() override { return rig_.inner_->store(); }
    Result<ShownDictation> snapshot() override {
      // The counter is never reset, so the hook fires once in the life of a rig, at its second
      // snapshot overall and on the thread doing the copy. A test that uses it should make just
      // one copy per rig.
      if (++rig_.snapshots == 2 && rig_.before_second_snapshot) rig_.before_second_snapshot();
      return rig_.inner_->snapshot();
    }
    Result<ShownDictation> shown() override { return rig_.inner_->shown(); }
    Result<std::string> last_final_text() override { return rig_.inner_->last_final_text(); }
    Result<models::ActivityHandle> begin_tracked_operation() override { return rig_.inner_->begin_tracked_operation(); }
    std::unique_lock<std::mutex> lock_clipboard() override {
      // Counted before the lock is requested. A test holding the clipboard can therefore see that
      // a copy has got this far while it is still blocked.
      ++rig_.clipboard_waits;
      return rig_.inner_->lock_clipboard();
    }
    Result<> write_clipboard(std::string_view text) override { return rig_.inner_->write_clipboard(text); }
    void set_delivery_notice(std::string notice) override { rig_.inner_->set_delivery_notice(std::move(notice)); }

   private:
    CopyRig& rig_;
  };

  app::RuntimeOptions options() {
    app::RuntimeOptions made;
    made.dictation.resources = &resources_;
    made.dictation.punctuation = &punctuation_;
    // Without the dictation threads, the state a test sets by hand is not competing with a live
    // dictation.
    made.dictation_threads = false;
    return made;
  }

  models::ResourceManager resources_;
  punctuation::PunctuationWorkers punctuation_;
  app::test::TestRuntime runtime_;
  std::shared_ptr<CopyHost> inner_;
  std::shared_ptr<Hooked> host_;
  std::atomic<int> writing_ = 0;
  std::mutex written_lock_;
  std::vector<std::string> written_;
};

// The raw and published texts differ, so the copied string shows which one was chosen. No
// pre-model text is set; cases that need one add it.
dictation::DictationRecord make_record(std::string id) {
  dictation::DictationRecord record;
  record.id = std::move(id);
  record.createdAt = "2026-03-04T05:06:07Z";
  record.raw = "so um send it friday";
  record.published = "So, send it Friday.";
  return record;
}

// Maps success to an empty string, so one comparison covers both outcomes and a failure prints the
// actual error.
std::string error_of(const Result<>& result) { return result ? std::string() : result.error(); }

TEST(CopyCommandsTest, StoredDictationsCopyTheirTextAsStored) {
  enum class Command { History, PreModel };
  // An empty "copied" means that no write is expected at all. The "original" flag matters only to
  // copy_history, where it selects the raw text.
  struct Case {
    const char* name;
    Command command;
    bool original;
    std::function<void(dictation::DictationRecord&)> change;
    bool fail_write;
    std::string error;
    std::string copied;
    bool notice;
  } cases[] = {
      {"the published text", Command::History, false, {}, false, "", "So, send it Friday.", false},
      {"the raw text", Command::History, true, {}, false, "", "so um send it friday", false},
      {"kept untrimmed", Command::History, false, [](auto& r) { r.published = "  Hi.\n"; }, false, "", "  Hi.\n", false},
      {"blank published text", Command::History, false, [](auto& r) { r.published = " \n\t "; }, false,
       std::string(kNoDictationTextToCopy), "", false},
      {"blank raw text", Command::History, true, [](auto& r) { r.raw = "\u2003\n"; }, false,
       std::string(kNoDictationTextToCopy), "", false},
      {"an incomplete record", Command::History, false, [](auto& r) { r.incomplete = true; }, false, "",
       "So, send it Friday.", true},
      {"an incomplete record whose write fails", Command::History, true, [](auto& r) { r.incomplete = true; }, true,
       std::string(kWriteFailed), "", false},
      {"the pre-model text", Command::PreModel, false, [](auto& r) { r.preModelText = "so send it friday"; }, false, "",
       "so send it friday", false},
      {"no pre-model text", Command::PreModel, false, {}, false, std::string(kNoOriginalCleanupText), "", false},
      {"a blank pre-model text", Command::PreModel, false, [](auto& r) { r.preModelText = "  "; }, false,
       std::string(kNoOriginalCleanupText), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case starts with an empty list, no notice and no claim, so cases can't
    // affect one another.
    CopyRig rig;
    dictation::DictationRecord record = make_record("rec-1");
    // An empty std::function tests false; calling one would throw std::bad_function_call.
    if (c.change) c.change(record);
    ASSERT_NO_FATAL_FAILURE(rig.store_record(record));
    rig.fail_writes = c.fail_write;
    const Result<> done = c.command == Command::History ? copy_history(rig.host(), "rec-1", c.original)
                                                        : copy_history_pre_model(rig.host(), "rec-1");
    EXPECT_EQ(error_of(done), c.error);
    EXPECT_EQ(rig.written(), c.copied.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.copied});
    // A notice is expected only for an incomplete record that was really copied. The case with an
    // incomplete record and a failing write expects none.
    if (c.notice) {
      EXPECT_EQ(rig.notice(), "manual_history_review_copy record=rec-1 text=" +
                                  std::string(c.original ? "original" : "finished") +
                                  " recognitionCompleteness=incomplete clipboardOnly=true");
    } else {
      EXPECT_EQ(rig.notice(), std::nullopt);
    }
    EXPECT_FALSE(rig.claimed()) << "the claim is given back on every path";
  }
}

TEST(CopyCommandsTest, RefusalsBeforeTheClipboardAndWhileBusy) {
  CopyRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.store_record(make_record("rec-1")));
  // A space, a slash, the empty string and a dot are each refused by both history commands, with
  // the same text.
  for (const char* id : {"bad id", "a/b", "", "rec.1"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(error_of(copy_history(rig.host(), id, false)), "Invalid record identifier.");
    EXPECT_EQ(error_of(copy_history_pre_model(rig.host(), id)), "Invalid record identifier.");
  }
  EXPECT_EQ(rig.clipboard_waits, 0) << "an invalid id never reaches the clipboard lock";
  // This id is well formed but has no record, so the failure comes from reading the store, and it
  // too must come before the clipboard lock is requested.
  EXPECT_FALSE(copy_history(rig.host(), "missing", false));
  EXPECT_EQ(rig.clipboard_waits, 0);

  // A running dictation, or a copy already claimed, refuses history copies.
  for (bool active : {true, false}) {
    {
      // Each pass sets exactly one of the two flags, so each is shown to refuse a copy by itself.
      // The guard's scope ends before the copy is started.
      auto control = rig.runtime().dictation_control.lock();
      ASSERT_TRUE(control);
      (*control)->active = active;
      (*control)->delivering = !active;
    }
    EXPECT_EQ(error_of(copy_history(rig.host(), "rec-1", false)), "Finish dictation or copying before copying history.");
  }
  {
    // The last pass left delivering set; without this reset the final check for a released claim
    // would fail.
    auto control = rig.runtime().dictation_control.lock();
    (*control)->active = false;
    (*control)->delivering = false;
  }
  EXPECT_TRUE(rig.written().empty());
  // Nothing has been shown on this rig, so there is no last dictation to copy, and the refusal
  // must not leave a claim behind.
  EXPECT_EQ(error_of(copy_last_dictation(rig.host())), "Finish a dictation before copying its text.");
  EXPECT_FALSE(rig.claimed());
}

// Holds a copy at the clipboard lock, changes the runtime behind it, then lets it go on. What was
// valid when the copy began must be checked again once the lock is obtained.
TEST(CopyCommandsTest, TheLastDictationIsCopiedOnlyWhileItIsStillTheOneShown) {
  struct Case {
    const char* name;
    std::function<void(CopyRig&)> while_waiting;
    std::string error;
  } cases[] = {
      {"unchanged", {}, ""},
      {"the text replaced",
       [](CopyRig& rig) { **rig.runtime().last_copy_text.lock() = "Another text."; },
       std::string(kNoLongerAvailableToCopy)},
      {"no longer copyable", [](CopyRig& rig) { (*rig.runtime().main.lock())->canCopyLast = false; },
       std::string(kNoLongerAvailableToCopy)},
      {"a new dictation loading", [](CopyRig& rig) { (*rig.runtime().main.lock())->state = app::DictationState::Loading; },
       std::string(kReviewInRecentDictations)},
      {"a delivery holding the claim", [](CopyRig& rig) { (*rig.runtime().dictation_control.lock())->delivering = true; },
       std::string(kReviewInRecentDictations)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CopyRig rig;
    rig.show_finished(7, "Send it Friday.");
    // Declared outside the block because get() has to come after the clipboard is released, or it
    // would wait for a copy that can't proceed. If the ASSERT below returns early, the lock is
    // still destroyed first, which lets the future's blocking destructor finish.
    std::future<Result<>> copied;
    {
      auto clipboard = app::lock_clipboard();
      // The explicit async policy starts a thread now; a deferred call would not run until get(),
      // and the wait below would time out.
      copied = std::async(std::launch::async, [&] { return copy_last_dictation(rig.host()); });
      ASSERT_TRUE(vx::test::wait_until([&] { return rig.clipboard_waits == 1; }, 10s));
      if (c.while_waiting) c.while_waiting(rig);
    }
    EXPECT_EQ(error_of(copied.get()), c.error);
    EXPECT_EQ(rig.written(), c.error.empty() ? std::vector<std::string>{"Send it Friday."} : std::vector<std::string>{});
    // In that case the test set the flag itself on behalf of another delivery, so the refused copy
    // is not the owner and the flag is not expected to be cleared.
    if (std::string_view(c.name) != "a delivery holding the claim") {
      EXPECT_FALSE(rig.claimed());
    }
  }
}

TEST(CopyCommandsTest, TwoCopiesAtOnceBothSucceedOneAfterTheOther) {
  CopyRig rig;
  rig.show_finished(3, "Twice.");
  // Keeps the first write open for 50 ms, long enough for the second copy to arrive while it is in
  // progress.
  rig.write_delay_ms = 50;
  auto first = std::async(std::launch::async, [&] { return copy_last_dictation(rig.host()); });
  auto second = std::async(std::launch::async, [&] { return copy_last_dictation(rig.host()); });
  EXPECT_EQ(error_of(first.get()), "");
  EXPECT_EQ(error_of(second.get()), "");
  EXPECT_EQ(rig.written(), (std::vector<std::string>{"Twice.", "Twice."}));
  // Two entries in the list show that neither copy was refused; a maximum of 1 shows that the
  // second waited for the first.
  EXPECT_EQ(rig.max_writing, 1);
  EXPECT_FALSE(rig.claimed());
}

// A snapshot from which the original may be copied: idle, complete, result 9, a model stage, and a
// pre-model text that differs from the output. Each case below starts from it and changes at most
// one thing.
app::AppSnapshot cleaned_dictation() {
  app::AppSnapshot s;
  s.state = app::DictationState::Idle;
  s.resultSessionId = 9;
  s.recognitionCompleteness = app::RecognitionCompleteness::Complete;
  s.publicationStage = "smart_cleanup";
  s.preModelText = "so send it friday";
  s.outputText = "So, send it Friday.";
  return s;
}

// Tries every condition on its own. Three stages and two states are accepted; a wrong result, a
// newer session, a meeting or another stage means "not current", while a pre-model text that is
// absent, blank or equal to the output means there is no original to offer.
TEST(CopyCommandsTest, TheSmartOriginalIsThePreModelTextOfTheCurrentCleanedDictation) {
  struct Case {
    const char* name;
    std::function<void(app::AppSnapshot&)> change;
    std::uint64_t asked;
    std::string error;
  } cases[] = {
      {"smart clean-up", {}, 9, ""},
      {"proofread", [](auto& s) { s.publicationStage = "proofread"; }, 9, ""},
      {"smart layout", [](auto& s) { s.publicationStage = "smart_layout"; }, 9, ""},
      {"from the error state", [](auto& s) { s.state = app::DictationState::Error; }, 9, ""},
      {"another result", {}, 8, std::string(kCleanedDictationNotCurrent)},
      {"no result", [](auto& s) { s.resultSessionId.reset(); }, 9, std::string(kCleanedDictationNotCurrent)},
      {"a new dictation", [](auto& s) { s.sessionId = 10; }, 9, std::string(kCleanedDictationNotCurrent)},
      {"a meeting recording", [](auto& s) { s.meetingRecording = true; }, 9, std::string(kCleanedDictationNotCurrent)},
      {"still cleaning", [](auto& s) { s.state = app::DictationState::Cleaning; }, 9,
       std::string(kCleanedDictationNotCurrent)},
      {"incomplete", [](auto& s) { s.recognitionCompleteness = app::RecognitionCompleteness::Incomplete; }, 9,
       std::string(kCleanedDictationNotCurrent)},
      {"no stage", [](auto& s) { s.publicationStage.reset(); }, 9, std::string(kCleanedDictationNotCurrent)},
      {"a rule stage", [](auto& s) { s.publicationStage = "cleanup"; }, 9, std::string(kCleanedDictationNotCurrent)},
      {"no pre-model text", [](auto& s) { s.preModelText.reset(); }, 9, std::string(kNoOriginalCleanupText)},
      {"a blank pre-model text", [](auto& s) { s.preModelText = " \n"; }, 9, std::string(kNoOriginalCleanupText)},
      {"the same as the output", [](auto& s) { s.preModelText = s.outputText; }, 9, std::string(kNoOriginalCleanupText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CopyRig rig;
    {
      auto main = rig.runtime().main.lock();
      ASSERT_TRUE(main);
      // The case is applied to a local snapshot whose fields are then copied over one by one. A
      // field that a new case changes must also be in that list, or the change has no effect.
      app::AppSnapshot shown = cleaned_dictation();
      if (c.change) c.change(shown);
      (*main)->state = shown.state;
      (*main)->resultSessionId = shown.resultSessionId;
      (*main)->sessionId = shown.sessionId;
      (*main)->meetingRecording = shown.meetingRecording;
      (*main)->recognitionCompleteness = shown.recognitionCompleteness;
      (*main)->publicationStage = shown.publicationStage;
      (*main)->preModelText = shown.preModelText;
      (*main)->outputText = shown.outputText;
    }
    // The id asked for must equal the shown result: 9 matches the prepared snapshot, while the
    // case that asks for 8 is refused.
    EXPECT_EQ(error_of(copy_smart_original(rig.host(), c.asked)), c.error);
    EXPECT_EQ(rig.written(), c.error.empty() ? std::vector<std::string>{"so send it friday"} : std::vector<std::string>{});
    EXPECT_FALSE(rig.claimed());
  }
}

// The command takes two snapshots, and the hook alters the state just before the second. With
// result 9 still shown but its text changed, the error says the text changed; with result 10
// shown, it says the dictation is no longer current.
TEST(CopyCommandsTest, AResultReplacedBetweenTheTwoChecksLeavesTheClipboardAlone) {
  struct Case {
    const char* name;
    std::function<void(app::AppSnapshot&)> change;
    std::string error;
  } cases[] = {
      {"a new pre-model text", [](auto& s) { s.preModelText = "a newer text"; }, std::string(kOriginalCleanupTextChanged)},
      {"a new dictation shown", [](auto& s) { s.resultSessionId = 10; }, std::string(kCleanedDictationNotCurrent)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CopyRig rig;
    **rig.runtime().main.lock() = cleaned_dictation();
    // The guard on main is a temporary released at the end of the statement, before the hooked
    // host goes on to take the real snapshot.
    rig.before_second_snapshot = [&] { c.change(**rig.runtime().main.lock()); };
    EXPECT_EQ(error_of(copy_smart_original(rig.host(), 9)), c.error);
    EXPECT_TRUE(rig.written().empty());
    EXPECT_FALSE(rig.claimed());
  }
}

TEST(CopyCommandsTest, ThePoisonedOperationStateIsReported) {
  CopyRig rig;
  // The record exists, so the refusal below can come only from the poisoned control state and not
  // from a failed lookup.
  ASSERT_NO_FATAL_FAILURE(rig.store_record(make_record("rec-1")));
  app::test::poison(rig.runtime().dictation_control);
  EXPECT_EQ(error_of(copy_history(rig.host(), "rec-1", false)), std::string("An operation was interrupted. Restart Voxtane before continuing."));
  EXPECT_TRUE(rig.written().empty());
}

}  // namespace
}  // namespace vx::commands
