/*
 * Checks how a single engine event changes the application: the state snapshot, the control
 * record, the stored history, the copy text and the calls made to the outside. EventsRig owns a
 * runtime and replaces those outside calls with counters and lists. A test sets up the control
 * record and the snapshot, applies events on its own thread, then reads the outcome from the
 * snapshot, the history folder and the recorded calls. Table cases build a fresh rig, because one
 * event can end the session the next case would need. The last tests cover forgetting a published
 * dictation and announcing a history change.
 */
#include "app/dictation_events.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/copy_host.hpp"
#include "app/snapshot.hpp"
#include "app/test_runtime.hpp"
#include "commands/copy.hpp"
#include "common/unicode.hpp"
#include "dictation/dictation_support.hpp"
#include "dictation/history.hpp"
#include "store/settings_file.hpp"

namespace vx::dictation {
namespace {

using namespace std::chrono_literals;
using app::apply_dictation_event;
using app::DictationState;
namespace fs = std::filesystem;

// Events carrying another number count as stale: the drop test sends kSession - 1, which is 4,
// while 5 is running.
constexpr std::uint64_t kSession = 5;

// Sets only the two texts and the incomplete flag. The other fields keep their defaults, so a test
// about warnings or cleanup details has to build its own outcome.
DictationOutcome texts(std::string raw, std::string published, bool incomplete = false) {
  DictationOutcome outcome;
  outcome.raw = std::move(raw);
  outcome.published = std::move(published);
  outcome.incomplete = incomplete;
  return outcome;
}

// What the thread asked of the application.
struct Calls {
  int publishes = 0;
  // Messages given to publish_error. They are kept apart from publishes because an interrupted
  // event reports an error without publishing a state.
  std::vector<std::string> errors;
  int cursor_destroyed = 0;
  // An empty entry is a delivery started without a request, which is not the same as no entry: a
  // failed dictation leaves one empty entry, a cancelled one leaves the list empty.
  std::vector<std::optional<CompletionRequest>> deliveries;
  std::vector<std::string> announced;
};

// A real Runtime over a data directory of the test's own with session 5 running; the test plays
// the pipeline and applies each event as "dictation-events" does.
class EventsRig {
 public:
  EventsRig() : runtime_(options()) {
    // The rig holds on to the receivers for its whole life; the test feeds events in by hand
    // through apply instead.
    receivers_ = runtime_->dictation_threads().take_receivers();
    EXPECT_TRUE(receivers_.has_value());
    // The services capture this, so a rig must stay at the address where it was built; a moved rig
    // would leave them writing into the old one.
    services_.publish = [this] { ++calls.publishes; };
    services_.publish_error = [this](std::string error) { calls.errors.push_back(std::move(error)); };
    services_.destroy_cursor_window = [this] { ++calls.cursor_destroyed; };
    services_.deliver = [this](std::optional<CompletionRequest> request) { calls.deliveries.push_back(std::move(request)); };
    services_.history_changed = [this](const std::string& id) { calls.announced.push_back(id); };
    // An event is dropped unless the control record is active and names its session, so both must
    // be set before a test applies anything.
    control([](DictationControl& c) {
      c.active = true;
      c.session_id = kSession;
      c.start_token = 2;
    });
    // The snapshot repeats the session and gets the token 2 as its pending action, so a test can
    // see both cleared when the session ends. The model name is expected again in the failure
    // diagnostics, and autoPaste in the completion request.
    state([](app::AppSnapshot& s) {
      s.state = DictationState::Listening;
      s.sessionId = kSession;
      s.pendingActionId = 2;
      s.settings.asrModel = "moonshine-base";
      s.settings.autoPaste = true;
    });
  }

  // Calls the handler directly on the test's thread, so a test can check the results as soon as
  // this returns.
  void apply(const EngineEvent& event) { apply_dictation_event(*runtime_, services_, event); }

  template <typename Fn>
  void control(Fn&& fn) {
    runtime_.control(std::forward<Fn>(fn));
  }
  template <typename Fn>
  void state(Fn&& fn) {
    runtime_.state(std::forward<Fn>(fn));
  }
  app::AppSnapshot live() { return runtime_.live(); }
  bool active() { return runtime_.dictation_active(); }
  // The guard is a temporary, so the control record is released at the end of this statement and
  // the next apply can lock it again.
  bool delivering() { return (*runtime_->dictation_control.lock())->delivering; }
  // The lock result is opened unchecked, so this may be called only while the section is not
  // poisoned. The id itself may be empty, which means that no stored dictation is the last one.
  std::optional<std::string> last_id() { return **runtime_->last_dictation_id.lock(); }

  // Reads the history back from disk, so it shows what was really stored. A file that does not
  // load fails the test and is left out of the result.
  std::vector<DictationRecord> records() {
    std::vector<DictationRecord> found;
    // The file's stem is the record's id. Directory iteration has no fixed order, so positions in
    // the result mean something only when there is at most one record.
    for (const auto& entry : fs::directory_iterator(dictation_folder(runtime_->store()))) {
      auto record = load_dictation_record(runtime_->store(), entry.path().stem().string());
      EXPECT_TRUE(record) << record.error();
      if (record) found.push_back(std::move(*record));
    }
    return found;
  }

  app::Runtime& runtime() { return *runtime_; }
  // copy_last_dictation over this Runtime, with what it wrote to the clipboard.
  Result<> copy_last(std::string& copied) {
    // The lambda takes the clipboard's place: it keeps the text in copied and reports success with
    // 1, so the command runs to its end without a desktop.
    auto host = app::make_copy_host(runtime_.shared(), [&copied](std::string_view text) -> Result<std::uint32_t> {
      copied = std::string(text);
      return 1u;
    });
    return commands::copy_last_dictation(*host);
  }
  // Must stay declared above runtime_: members are built in order of declaration, and options()
  // takes the recorder from here while runtime_ is being constructed.
  test_support::Records diagnostics;
  Calls calls;

 private:
  app::RuntimeOptions options() {
    app::RuntimeOptions made;
    made.dictation.record_event = diagnostics.recorder();
    // The test is the one that applies events; a dictation thread of the runtime would compete
    // with it for the same records.
    made.dictation_threads = false;
    return made;
  }

  app::test::TestRuntime runtime_;
  std::optional<DictationReceivers> receivers_;
  EventServices services_;
};

// Levels are limited in rate and clamped to 0 to 1. With the last publication 50 ms ago nothing
// goes out and the shown level stays 0; at 150 ms, 1.7 is shown as 1.0 and -0.3 as 0.0. A first
// level, with no earlier publication, goes out at once. While finishing, a level is ignored even
// after 150 ms.
TEST(DictationEventsTest, LevelIsPublishedAtMostEvery100Milliseconds) {
  struct Case {
    DictationState state;
    std::optional<std::chrono::milliseconds> since_last;
    float level;
    bool published;
    float shown;
  } cases[] = {
      {DictationState::Listening, std::nullopt, 0.4f, true, 0.4f},
      {DictationState::Listening, 50ms, 0.4f, false, 0.0f},
      {DictationState::Loading, 150ms, 1.7f, true, 1.0f},
      {DictationState::Listening, 150ms, -0.3f, true, 0.0f},
      {DictationState::Finishing, 150ms, 0.4f, false, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << app::to_text(c.state) << " level " << c.level);
    EventsRig rig;
    // Taken ahead of the event so that it separates old stamps from new ones: the prepared stamp
    // lies 50 or 150 ms before it, and a stamp set by apply cannot be earlier than it.
    const auto before = std::chrono::steady_clock::now();
    rig.control([&](DictationControl& control) {
      if (c.since_last) control.last_level_publication = before - *c.since_last;
    });
    rig.state([&](app::AppSnapshot& s) { s.state = c.state; });
    rig.apply(engine_event::Level{kSession, c.level});
    EXPECT_EQ(rig.calls.publishes, c.published ? 1 : 0);
    EXPECT_FLOAT_EQ(rig.live().audioLevel, c.shown);
    rig.control([&](DictationControl& control) {
      if (c.published) {
        EXPECT_GE(*control.last_level_publication, before);
      } else if (c.since_last) {
        // A refused level must leave the stamp alone. If it moved, levels arriving every 50 ms
        // would keep pushing the limit ahead of them and none would be shown again.
        EXPECT_LT(*control.last_level_publication, before);
      }
    });
  }
}

// Late events must not pull a session back. Progress with the stage "loading" takes Listening to
// Loading, but during Finishing it leaves the state as it is and still publishes. During Cleaning,
// progress and preview events neither move the state nor publish.
TEST(DictationEventsTest, EachEventMovesTheStateAsItsTableSays) {
  struct Case {
    const char* name;
    DictationState before;
    EngineEvent event;
    DictationState after;
    bool published;
  } cases[] = {
      {"progress loading", DictationState::Listening, engine_event::Progress{kSession, "loading", 10},
       DictationState::Loading, true},
      {"progress transcribing", DictationState::Loading, engine_event::Progress{kSession, "transcribing", 20},
       DictationState::Listening, true},
      {"progress while finishing", DictationState::Finishing, engine_event::Progress{kSession, "loading", 30},
       DictationState::Finishing, true},
      {"progress while cleaning", DictationState::Cleaning, engine_event::Progress{kSession, "loading", 30},
       DictationState::Cleaning, false},
      {"loading while finishing", DictationState::Finishing, engine_event::Loading{kSession}, DictationState::Finishing,
       true},
      {"loading", DictationState::Listening, engine_event::Loading{kSession}, DictationState::Loading, true},
      {"interim while loading", DictationState::Loading, engine_event::Interim{kSession, "hello"},
       DictationState::Listening, true},
      {"interim while finishing", DictationState::Finishing, engine_event::Interim{kSession, "hello there"},
       DictationState::Finishing, true},
      {"preview while cleaning", DictationState::Cleaning, engine_event::Preview{kSession, "pre"},
       DictationState::Cleaning, false},
      {"finishing", DictationState::Listening, engine_event::Finishing{kSession}, DictationState::Finishing, true},
      {"cleaning", DictationState::Finishing, engine_event::Cleaning{kSession, "raw words"}, DictationState::Cleaning,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventsRig rig;
    // The old preview and the level 0.5 make a reset visible; on a default snapshot the checks for
    // the cleaning event would pass without one.
    rig.state([&](app::AppSnapshot& s) {
      s.state = c.before;
      s.previewText = "old preview";
      s.audioLevel = 0.5f;
    });
    rig.apply(c.event);
    const app::AppSnapshot live = rig.live();
    EXPECT_EQ(live.state, c.after);
    EXPECT_EQ(rig.calls.publishes, c.published ? 1 : 0);
    if (const auto* interim = std::get_if<engine_event::Interim>(&c.event)) {
      EXPECT_EQ(live.interimText, interim->text);
    }
    // The stage and elapsed time are compared only where the event was published. For progress
    // during Cleaning the case asks just for an unchanged state and no publication.
    if (const auto* progress = std::get_if<engine_event::Progress>(&c.event); progress && c.published) {
      EXPECT_EQ(live.recognitionProgress, (app::RecognitionProgress{progress->stage, progress->elapsed_ms}));
    }
    // From here on the raw words stand in the original, output and interim text alike, while what
    // belonged to the running recognition (preview, level, progress) is emptied.
    if (std::holds_alternative<engine_event::Cleaning>(c.event)) {
      EXPECT_EQ(live.originalText, "raw words");
      EXPECT_EQ(live.outputText, "raw words");
      EXPECT_EQ(live.interimText, "raw words");
      EXPECT_EQ(live.previewText, "");
      EXPECT_EQ(live.audioLevel, 0.0f);
      EXPECT_FALSE(live.recognitionProgress);
    }
  }
}

// An event gets through only with a matching session, an active control record and no delivery
// under way. Each case breaks one of these: session 4 against 5, active false, delivering true.
TEST(DictationEventsTest, EventsOfNoLiveSessionAreDropped) {
  struct Case {
    const char* name;
    std::uint64_t event_session;
    bool active;
    bool delivering;
  } cases[] = {
      {"an older session after a new start", kSession - 1, true, false},
      {"no active session", kSession, false, false},
      {"text already on its way", kSession, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventsRig rig;
    rig.control([&](DictationControl& control) {
      control.active = c.active;
      control.delivering = c.delivering;
    });
    const app::AppSnapshot before = rig.live();
    // All four events go to the same rig. Since none may change anything, the later ones meet the
    // same conditions as the first.
    rig.apply(engine_event::Failed{c.event_session, "boom"});
    rig.apply(engine_event::Cancelled{c.event_session});
    rig.apply(engine_event::Interim{c.event_session, "late words"});
    rig.apply(engine_event::Completed{c.event_session, texts("late", "Late.")});
    EXPECT_EQ(rig.live(), before);
    EXPECT_EQ(rig.calls.publishes, 0);
    EXPECT_TRUE(rig.calls.deliveries.empty());
    EXPECT_TRUE(rig.records().empty());
    // A failure that slipped through would leave its diagnostic here even if the snapshot looked
    // untouched.
    EXPECT_TRUE(rig.diagnostics.named("dictation-error").empty());
  }
}

// Cancelling throws the words away where a failure would keep them: canCopyLast starts as true and
// must end as false, and no delivery is started, not even one without a request.
TEST(DictationEventsTest, CancelledReturnsToIdleAndClosesTheCursorWindow) {
  EventsRig rig;
  rig.state([](app::AppSnapshot& s) {
    s.interimText = "half a sentence";
    s.audioLevel = 0.7f;
    s.canCopyLast = true;
  });
  rig.apply(engine_event::Cancelled{kSession});
  const app::AppSnapshot live = rig.live();
  EXPECT_EQ(live.state, DictationState::Idle);
  EXPECT_EQ(live.interimText, "");
  EXPECT_EQ(live.audioLevel, 0.0f);
  EXPECT_FALSE(live.sessionId);
  EXPECT_FALSE(live.pendingActionId);
  EXPECT_FALSE(live.canCopyLast);
  EXPECT_FALSE(rig.active());
  EXPECT_EQ(rig.calls.cursor_destroyed, 1);
  EXPECT_EQ(rig.calls.publishes, 1);
  EXPECT_TRUE(rig.calls.deliveries.empty());
}

// Two separate decisions are tested. The message picks the diagnostic by its prefix including the
// colon: "Memory unavailable:" with nothing after it is a memory denial, "Memory unavailable"
// without the colon an ordinary error. The interim text decides whether there is a last dictation:
// "so far so good" is kept, three spaces are not.
TEST(DictationEventsTest, FailureRecordsItsKindAndKeepsInterimTextAsTheLastDictation) {
  struct Case {
    std::string message;
    std::string interim;
    const char* record;
  } cases[] = {
      {"Memory unavailable: the model needs 2 GB.", "", "dictation-memory-denied"},
      {"Memory unavailable:", "so far so good", "dictation-memory-denied"},
      {"Memory unavailable", "", "dictation-error"},
      {"The recognition worker stopped.", "so far so good", "dictation-error"},
      {"The recognition worker stopped.", "   ", "dictation-error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + " / " + c.interim);
    EventsRig rig;
    // Preview and progress are filled so that their clearing can be seen, and the tab is visible
    // because the failure is expected to expand it.
    rig.state([&](app::AppSnapshot& s) {
      s.interimText = c.interim;
      s.previewText = "preview";
      s.tabVisible = true;
      s.recognitionProgress = app::RecognitionProgress{"transcribing", 5};
    });
    rig.apply(engine_event::Failed{kSession, c.message});
    const app::AppSnapshot live = rig.live();
    EXPECT_EQ(live.state, DictationState::Error);
    EXPECT_EQ(live.error, c.message);
    EXPECT_TRUE(live.tabExpanded);
    EXPECT_EQ(live.previewText, "");
    EXPECT_FALSE(live.recognitionProgress);
    EXPECT_FALSE(live.sessionId);
    EXPECT_FALSE(rig.active());
    const auto records = rig.diagnostics.named(c.record);
    // Stops the test here on a wrong count, since the next line indexes the first record.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], (test_support::Record{c.record, "moonshine-base", kSession, 0}));
    // Repeats the rule under test: interim text that trims to nothing counts as none. For "   "
    // kept is false, and the checks that use it expect their empty form.
    const bool kept = !text::trim(c.interim).empty();
    EXPECT_EQ(live.originalText, kept ? c.interim : "");
    EXPECT_EQ(live.outputText, kept ? c.interim : "");
    // The live session id is already cleared, so this field is what still ties the kept text to
    // session 5.
    EXPECT_EQ(live.resultSessionId, kept ? std::optional<std::uint64_t>(kSession) : std::nullopt);
    EXPECT_EQ(live.recognitionCompleteness,
              kept ? std::optional(app::RecognitionCompleteness::Incomplete) : std::nullopt);
    EXPECT_EQ(live.recognitionWarnings, kept ? std::vector<std::string>{c.message} : std::vector<std::string>{});
    EXPECT_EQ(live.deliveryNotice, kept ? std::optional<std::string>("Recognition incomplete. Review the text before copying it.") : std::nullopt);
    // The delivery task runs without a request: nothing is pasted. The words said so far are what
    // copy_last_dictation copies, and the history keeps them marked incomplete.
    ASSERT_EQ(rig.calls.deliveries.size(), 1u);
    EXPECT_FALSE(rig.calls.deliveries[0]);
    EXPECT_EQ(live.canCopyLast, kept);
    EXPECT_EQ(**rig.runtime().last_copy_text.lock(), kept ? c.interim : "");
    const auto stored = rig.records();
    ASSERT_EQ(stored.size(), kept ? 1u : 0u);
    // Without kept text nothing was stored, so stored[0] below would be out of range.
    if (!kept) continue;
    EXPECT_EQ(stored[0].raw, c.interim);
    EXPECT_EQ(stored[0].published, c.interim);
    EXPECT_TRUE(stored[0].incomplete);
    EXPECT_EQ(stored[0].recognitionWarnings, std::vector<std::string>{c.message});
    // One id has to appear in three places: the stored record, the last dictation id and the
    // announcement. Forgetting a record by its id later compares against the second.
    EXPECT_EQ(rig.last_id(), stored[0].id);
    EXPECT_EQ(rig.calls.announced, std::vector<std::string>{stored[0].id});
    std::string copied;
    EXPECT_TRUE(rig.copy_last(copied));
    EXPECT_EQ(copied, c.interim);
  }
}

// The wish not to save concerns the history alone. The words still become the copy text, but with
// no record there is no last id and nothing to announce.
TEST(DictationEventsTest, APartialTextIsCopyableButNotStoredWhenTheDictationMayNotBeSaved) {
  EventsRig rig;
  rig.control([](DictationControl& c) { c.do_not_save_at_start = true; });
  rig.state([](app::AppSnapshot& s) { s.interimText = "the words so far"; });
  rig.apply(engine_event::Failed{kSession, "The microphone was disconnected."});
  EXPECT_TRUE(rig.live().canCopyLast);
  EXPECT_EQ(**rig.runtime().last_copy_text.lock(), "the words so far");
  EXPECT_TRUE(rig.records().empty());
  EXPECT_FALSE(rig.last_id());
  EXPECT_TRUE(rig.calls.announced.empty());
  std::string copied;
  // Copying has to work from the text in memory here, since no record exists to read it from.
  EXPECT_TRUE(rig.copy_last(copied));
  EXPECT_EQ(copied, "the words so far");
}

// One completed event must reach the snapshot, the history, the announcement and the delivery
// request. The state goes only as far as Finishing, because the delivery is started but has not
// reported back.
TEST(DictationEventsTest, CompletionStoresAnnouncesAndDelivers) {
  EventsRig rig;
  // The control record shares this cell, and its value must turn up both as the record's targetApp
  // and as the request's target_app.
  auto identity = std::make_shared<AppIdentityCell>();
  identity->set("gedit");
  rig.control([&](DictationControl& c) {
    c.focus_target = platform::FocusTarget{.window = 42};
    c.app_identity = identity;
    // Read from the live store so that it still matches at completion; a differing revision would
    // keep the record from being stored.
    c.privacy_revision_at_start = rig.runtime().store().privacy_revision().load();
  });
  // The three texts differ slightly on purpose: raw has neither capital nor full stop,
  // pre_model_text only the full stop, published both. A mix-up between them therefore fails a
  // check.
  DictationOutcome outcome{.raw = "hello world",
                           .published = "Hello world.",
                           .recognition_warnings = {"w"},
                           .cleanup_status = "local rules",
                           .cleanup_detail = "conservative-v1",
                           .policy_fingerprint = "f00d",
                           .pre_model_text = "hello world.",
                           .publication_stage = "layout",
                           .guard_reason = std::nullopt,
                           .incomplete = false};
  rig.apply(engine_event::Completed{kSession, outcome});

  const app::AppSnapshot live = rig.live();
  EXPECT_EQ(live.state, DictationState::Finishing);
  EXPECT_EQ(live.originalText, "hello world");
  EXPECT_EQ(live.outputText, "Hello world.");
  EXPECT_EQ(live.cleanupStatus, "local rules");
  EXPECT_EQ(live.resultSessionId, kSession);
  EXPECT_EQ(live.recognitionCompleteness, app::RecognitionCompleteness::Complete);
  EXPECT_EQ(live.deliveryNotice, std::string("Text ready"));
  // This flag is what makes the handler drop further events of session 5, as the late interim text
  // at the end shows.
  EXPECT_TRUE(rig.delivering());

  const auto records = rig.records();
  ASSERT_EQ(records.size(), 1u);
  const DictationRecord& record = records[0];
  EXPECT_EQ(record.raw, "hello world");
  EXPECT_EQ(record.published, "Hello world.");
  EXPECT_EQ(record.targetApp, "gedit");
  EXPECT_EQ(record.preModelText, "hello world.");
  EXPECT_EQ(record.publicationStage, "layout");
  EXPECT_EQ(record.cleanupStatus, "local rules");
  EXPECT_EQ(record.recognitionWarnings, std::vector<std::string>{"w"});
  EXPECT_FALSE(record.incomplete);
  EXPECT_EQ(rig.last_id(), record.id);
  EXPECT_EQ(rig.calls.announced, std::vector<std::string>{record.id});

  ASSERT_EQ(rig.calls.deliveries.size(), 1u);
  ASSERT_TRUE(rig.calls.deliveries[0]);
  const CompletionRequest& request = *rig.calls.deliveries[0];
  EXPECT_EQ(request.focus_target->window, 42u);
  EXPECT_EQ(request.published, "Hello world.");
  EXPECT_EQ(request.target_app, "gedit");
  EXPECT_EQ(request.session, kSession);
  EXPECT_EQ(request.cleanup_detail, "conservative-v1");
  EXPECT_EQ(request.policy_fingerprint, "f00d");
  // Comes from settings.autoPaste, which the rig switched on.
  EXPECT_TRUE(request.auto_paste);
  // All the snapshot changes of the completion go out together in a single publication.
  EXPECT_EQ(rig.calls.publishes, 1);
  EXPECT_TRUE(rig.calls.errors.empty());
  // Later events of the session wait for the delivery.
  rig.apply(engine_event::Interim{kSession, "late"});
  EXPECT_EQ(rig.live().interimText, "");
}

// A record needs a non-blank text or an incomplete result, saving allowed both at the start and
// now, an unchanged privacy revision, readable settings and text within the limit. Blank texts and
// privacy choices drop the record silently; unreadable settings and oversized text also report an
// error.
TEST(DictationEventsTest, CompletionKeepsNoRecordWhenThePrivacyRulesOrTheTextsSaySo) {
  // One byte over the limit: 2 * 1024 * 1024 is 2097152, so this string holds 2097153 bytes.
  const std::string over_limit(2 * 1024 * 1024 + 1, 'a');
  struct Case {
    const char* name;
    std::string raw;
    std::string published;
    bool incomplete;
    bool off_at_start;
    bool off_now;
    bool revision_moved;
    bool unreadable_settings;
    bool stored;
    std::string error;
  } cases[] = {
      {"blank complete result", " ", "", false, false, false, false, false, false, ""},
      {"blank incomplete result is kept for review", "", "", true, false, false, false, false, true, ""},
      {"not saving at the start", "words", "Words.", false, true, false, false, false, false, ""},
      {"not saving switched on during the dictation", "words", "Words.", false, false, true, false, false, false, ""},
      {"privacy settings changed", "words", "Words.", false, false, false, true, false, false, ""},
      {"settings that cannot be read", "words", "Words.", false, false, false, false, true, false,
       "Invalid data in settings.json at line 1, column 2. The original file was preserved."},
      {"raw text over 2 MiB", over_limit, "Words.", false, false, false, false, false, false,
       "Raw dictation exceeds the 2 MiB text limit or contains a null character."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventsRig rig;
    const fs::path settings_file = rig.runtime().store().data_dir() / "settings.json";
    // Written to the store only, while the snapshot's settings stay as they were. The handler has
    // to look at the stored settings on completion to notice the change.
    if (c.off_now) {
      store::Settings settings;
      settings.doNotSaveDictations = true;
      ASSERT_TRUE(store::store_settings(rig.runtime().store(), settings));
    }
    if (c.unreadable_settings) std::ofstream(settings_file) << "{]";
    rig.control([&](DictationControl& control) {
      control.do_not_save_at_start = c.off_at_start;
      // Read after the settings were written, so that write cannot make the revisions differ by
      // itself. Subtracting 1 gives a value unequal to the current one, as if the privacy settings
      // had changed since the start.
      control.privacy_revision_at_start = rig.runtime().store().privacy_revision().load() - (c.revision_moved ? 1 : 0);
    });
    rig.apply(engine_event::Completed{
        kSession, texts(c.raw, c.published, c.incomplete)});
    EXPECT_EQ(rig.records().size(), c.stored ? 1u : 0u);
    EXPECT_EQ(rig.calls.announced.size(), c.stored ? 1u : 0u);
    EXPECT_EQ(rig.last_id().has_value(), c.stored);
    EXPECT_EQ(rig.calls.errors, c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
    // The text is delivered whatever became of its record.
    ASSERT_EQ(rig.calls.deliveries.size(), 1u);
    ASSERT_TRUE(rig.calls.deliveries[0]);
    EXPECT_EQ(rig.calls.deliveries[0]->raw, c.raw);
    EXPECT_EQ(rig.calls.deliveries[0]->incomplete, c.incomplete);
    // Incomplete is judged before blank: the blank incomplete result gets the review notice, the
    // blank complete one gets no notice.
    EXPECT_EQ(rig.live().deliveryNotice,
              c.incomplete ? std::optional<std::string>("Recognition incomplete. Review the text before copying it.")
              : text::trim(c.published).empty() ? std::nullopt
                                                : std::optional<std::string>("Text ready"));
  }
}

// Without the main section the snapshot cannot be updated, so the handler gives up the event,
// reports one error and publishes no state.
TEST(DictationEventsTest, PoisonedSectionsArePublishedAndTheEventDropped) {
  EventsRig rig;
  app::test::poison(rig.runtime().main);
  rig.apply(engine_event::Finishing{kSession});
  EXPECT_EQ(rig.calls.errors, std::vector<std::string>{std::string("An operation was interrupted. Restart Voxtane before continuing.")});
  EXPECT_EQ(rig.calls.publishes, 0);
  // The control record was released again.
  EXPECT_TRUE(rig.runtime().dictation_control.lock());
}

// Saving is switched off, so no record is involved, yet completion still needs the section with
// the last id. It fails there, before deliver is called.
TEST(DictationEventsTest, AnUnusableLastIdStartsNoDelivery) {
  EventsRig rig;
  app::test::poison(rig.runtime().last_dictation_id);
  rig.control([&](DictationControl& c) { c.do_not_save_at_start = true; });
  rig.apply(engine_event::Completed{kSession, texts("words", "Words.")});
  EXPECT_EQ(rig.calls.errors, std::vector<std::string>{std::string("An operation was interrupted. Restart Voxtane before continuing.")});
  EXPECT_TRUE(rig.calls.deliveries.empty());
}

}  // namespace
}  // namespace vx::dictation

namespace vx::app {
namespace {

using dictation::kHistoryChangedEvent;

// One row of the table: what was published, what is to be forgotten, and what must be gone
// afterwards.
struct ForgetCase {
  // The id in last_dictation_id; empty when the last text has no stored record.
  std::optional<std::string> published;
  // The record to forget; empty asks for all of them.
  std::optional<std::string> asked;
  // Covers the last id, the copy text, the last delivery and canCopyLast, which are cleared
  // together or not at all.
  bool forgotten;
  // Covers the text and notice still on show. It differs from forgotten in one row: with no
  // published id, forgetting all drops the copy text but leaves the shown text.
  bool state_cleared;
};

// A request for "b" while "a" is the last dictation must leave everything alone, and so must a
// request for "a" when no id is set: the text at hand then cannot be told to belong to that
// record.
TEST(DictationHistoryForget, OnlyTheNamedRecordOrAll) {
  const ForgetCase cases[] = {
      {"a", "a", true, true},  {"a", "b", false, false}, {std::nullopt, "a", false, false},
      {"a", std::nullopt, true, true}, {std::nullopt, std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    test::TestRuntime runtime(RuntimeOptions{{}, false});
    **lock_runtime(runtime->last_dictation_id) = c.published;
    **lock_runtime(runtime->last_copy_text) = "copy";
    **lock_runtime(runtime->last_delivery) = std::string("paste_sent");
    {
      // The guard lives in a block of its own, because forget_published_dictation needs the main
      // section and would otherwise wait for this very thread.
      auto main = *lock_runtime(runtime->main);
      main->canCopyLast = true;
      main->originalText = "raw";
      main->deliveryNotice = "Text ready";
    }
    ASSERT_TRUE(forget_published_dictation(*runtime, c.asked));
    EXPECT_EQ(**lock_runtime(runtime->last_dictation_id), c.forgotten ? std::nullopt : c.published);
    EXPECT_EQ((*lock_runtime(runtime->last_copy_text))->empty(), c.forgotten);
    EXPECT_EQ(!(*lock_runtime(runtime->last_delivery))->has_value(), c.forgotten);
    const auto main = *lock_runtime(runtime->main);
    EXPECT_EQ(!main->canCopyLast, c.forgotten);
    EXPECT_EQ(main->originalText.empty(), c.state_cleared);
    EXPECT_EQ(!main->deliveryNotice, c.state_cleared);
  }
}

// The payload is JSON in both forms: an id arrives as a quoted string, a missing id as null, so a
// listener can parse it the same way.
TEST(DictationHistoryForget, TheHistoryEventCarriesTheIdOrNull) {
  EventBus bus;
  std::vector<std::string> payloads;
  bus.listen(std::string(kHistoryChangedEvent), [&](std::string_view payload) { payloads.emplace_back(payload); });
  ASSERT_TRUE(emit_dictation_history_changed(bus, std::string("r-1")));
  ASSERT_TRUE(emit_dictation_history_changed(bus));
  EXPECT_EQ(payloads, (std::vector<std::string>{"\"r-1\"", "null"}));
}

}  // namespace
}  // namespace vx::app
