/*
 * Checks how the app's state is built into a snapshot and written out as JSON. Building raises a
 * revision in the live record, copies that record and fills in the meetings counter and the update
 * view from their own sections. Writing has two forms: a compact text with members in a fixed
 * order, and a JSON value with keys in byte order, and the two differ in how they show floats. The
 * form tests work on hand-made snapshots, while the build tests use a real runtime whose sections
 * are locked, changed or poisoned between builds.
 */
#include "app/snapshot.hpp"
#include "vx_test_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/runtime.hpp"
#include "app/test_runtime.hpp"
#include "support/temp_dir.hpp"

namespace vx::app {
namespace {

namespace fs = std::filesystem;

// Trailing newlines are dropped because the writers end at the closing brace, while a fixture file
// may end with a line break.
std::string fixture(std::string_view name) {
  std::string text = vx::test::read_text_file(fs::path(VX_FIXTURES_DIR) / "app" / name);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Uses EXPECT because an ASSERT returns without a value and so cannot stand in a function that
// returns a string.
std::string text_form(const AppSnapshot& snapshot) {
  std::string out;
  EXPECT_TRUE(write_app_snapshot_json(snapshot, out));
  return out;
}

// Every member away from its launch value, with texts that need escaping and floats whose
// shortest forms differ between 32 and 64 bits.
AppSnapshot full_snapshot() {
  // The settings must be complete before initial_app_snapshot takes them by move; everything after
  // that call changes the snapshot itself.
  store::Settings settings;
  settings.termsAcceptedVersion = 3;
  settings.termsAcceptedAt = "2025-04-01T08:30:00Z";
  settings.componentAcknowledgments = {{"sherpa", "2025-04-01"}, {"granite", "2025-03-30"}};
  settings.setupProfile = store::SetupProfile::Balanced;
  settings.theme = store::Theme::Slate;
  settings.hotkey = "Ctrl+Alt+D";
  settings.microphone = "alsa_input.usb-mic";
  settings.proofreaderTrainingModels = {"openai/gpt-6-luna", "anthropic/claude-x"};
  settings.textAcceleration = store::TextAcceleration::Cpu;
  settings.asrModel = "moonshine-medium";

  AppSnapshot s = initial_app_snapshot(std::move(settings), "Microphone \"USB\" was unplugged.", "0.28.8", "linux");
  s.revision = 42;
  s.meetingsRevision = 7;
  s.sessionId = 12;
  s.tabVisible = true;
  s.tabExpanded = true;
  s.tabTemporary = true;
  s.canCopyLast = true;
  s.deliveryNotice = "Pasted into Editor.";
  s.resultSessionId = 11;
  s.recognitionCompleteness = RecognitionCompleteness::Incomplete;
  s.recognitionWarnings = {"The microphone paused for 2 s.", "Audio \u00e9t\u00e9 clipped"};
  s.recognitionProgress = RecognitionProgress{"transcribing", 1500};
  s.state = DictationState::Cleaning;
  s.originalText = "hello\nworld \"quoted\"";
  s.outputText = "Hello, world \u2014 \"quoted\".";
  s.preModelText = "Hello world";
  s.publicationStage = "published";
  s.guardReason = "length";
  s.cleanupStatus = "cleaned";
  s.interimText = "hel";
  s.previewText = "hello";
  s.audioLevel = 0.1F;
  // One third has no exact binary form, so the two JSON forms must write it with different digits.
  s.meetingLevels = MeetingLevels{0.7F, 1.0F / 3.0F};
  s.meetingSourceStatus = {"Microphone ready", "System audio lost"};
  s.meetingSystemAudio = "lost";
  s.models = {
      Model{"moonshine-medium", "Moonshine Medium", ModelKind::Asr, true, "installed", "Fast English speech", 245000000,
            false, true},
      Model{"qwen3-4b-instruct-2507", "Qwen3 4B", ModelKind::Cleanup, false, "notInstalled", "Local clean-up",
            2500000000, true, false},
  };
  s.devices = {InputDevice{"default", "Default microphone", true}, InputDevice{"usb-1", "USB Mic", false}};
  s.meetingRecording = true;
  s.activeMeetingId = "m-2025-04-01-0830";
  s.capabilities.systemAudio = false;
  s.capabilities.systemAudioStatus = PermissionState::NotDetermined;
  s.capabilities.globalShortcut = true;
  s.update.status = reports::UpdateAvailable{"0.29.0", "Faster start-up.", 73400320};
  s.update.restartBlockedReason = "Wait for dictation to finish.";
  s.update.installing = true;
  s.update.noticeDismissed = true;
  s.pendingActionId = 99;
  // Kept in the Runtime only: neither form carries it.
  s.deviceError = "A backend-specific error has occurred: Connection refused";
  return s;
}

// The whole string is compared, so a change in member order, escaping or float digits fails here
// as much as a wrong value. A new snapshot member needs both fixtures updated.
TEST(AppSnapshotForms, FullSnapshotTextFormMatchesItsFixture) {
  EXPECT_EQ(text_form(full_snapshot()), fixture("snapshot_full.text.json"));
}

TEST(AppSnapshotForms, FullSnapshotValueFormMatchesItsFixture) {
  EXPECT_EQ(json::write_pretty(snapshot_to_value(full_snapshot())), fixture("snapshot_full.value.json"));
}

// Optional members are written as null and empty lists as [], so a reader finds the same 34
// members at launch as later.
TEST(AppSnapshotForms, LaunchSnapshotHasEveryMemberNullsAndEmptyLists) {
  const AppSnapshot launch = initial_app_snapshot(store::Settings{}, std::nullopt, "0.28.8", "linux");
  const std::string text = text_form(launch);
  auto parsed = json::parse_strict(text);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 34U);
  // Parsing keeps the order of the text, so the first and last keys show the text form's own
  // order; sorted keys would begin with activeMeetingId.
  EXPECT_EQ(parsed->begin().key(), "revision");
  EXPECT_EQ((--parsed->end()).key(), "update");
  // Indexing a non-const JSON object adds a null for an absent key, so the member count has to be
  // asserted before this loop.
  for (const char* key : {"sessionId", "deliveryNotice", "resultSessionId", "recognitionCompleteness",
                          "recognitionProgress", "preModelText", "publicationStage", "guardReason", "cleanupStatus",
                          "meetingLevels", "meetingSystemAudio", "error", "activeMeetingId"}) {
    EXPECT_TRUE((*parsed)[key].is_null()) << key;
  }
  // Searching the raw text also fixes which members stand side by side, which looking up parsed
  // keys would not show.
  EXPECT_NE(text.find("\"recognitionWarnings\":[]"), std::string::npos);
  EXPECT_NE(text.find("\"meetingSourceStatus\":[],\"meetingSystemAudio\":null"), std::string::npos);
  EXPECT_NE(text.find("\"models\":[],\"devices\":[]"), std::string::npos);
  EXPECT_NE(text.find("\"state\":\"idle\""), std::string::npos);
  // The text form puts systemAudio before globalShortcut; the value form sorts them the other way
  // round.
  EXPECT_NE(text.find("\"capabilities\":{\"autoPaste\":true,\"systemAudio\":true,\"systemAudioStatus\":\"ready\","
                      "\"globalShortcut\":false,\"platform\":\"linux\"}"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with(
      "\"version\":\"0.28.8\",\"update\":{\"currentVersion\":\"0.28.8\",\"status\":{\"state\":\"idle\"},"
      "\"restartBlockedReason\":null,\"installing\":false,\"noticeDismissed\":false}}"));
  const json::Value value = snapshot_to_value(launch);
  EXPECT_EQ(value.size(), 34U);
  EXPECT_TRUE(value["sessionId"].is_null());
  EXPECT_TRUE(value["models"].is_array() && value["models"].empty());
}

// Walks the text with a single flag for being inside a string and collects the rest: braces,
// commas, colons, numbers and literals. The full snapshot is used because its strings hold spaces
// and escaped quotes.
TEST(AppSnapshotForms, TextFormHasNoWhiteSpaceOutsideStrings) {
  AppSnapshot snapshot = full_snapshot();
  // Strings are the only place white space may stand; drop them and look at what is left.
  const std::string text = text_form(snapshot);
  std::string outside;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (in_string) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        in_string = false;
      }
    } else if (text[i] == '"') {
      in_string = true;
    } else {
      outside.push_back(text[i]);
    }
  }
  EXPECT_EQ(outside.find_first_of(" \n\t\r"), std::string::npos) << outside;
}

TEST(AppSnapshotForms, PendingActionIdIsInNeitherForm) {
  const AppSnapshot snapshot = full_snapshot();
  // Without a value here, the key's absence below could just mean that the member was empty.
  ASSERT_TRUE(snapshot.pendingActionId);
  EXPECT_EQ(text_form(snapshot).find("pendingActionId"), std::string::npos);
  EXPECT_EQ(json::write_compact(snapshot_to_value(snapshot)).find("pendingActionId"), std::string::npos);
}

// Byte order puts capitals before small letters, so meetingSystemAudio comes before
// meetingsRevision: the two part at the eighth character, where S (0x53) is less than s (0x73).
TEST(AppSnapshotForms, ValueFormListsKeysInByteOrderAtEveryLevel) {
  const json::Value value = snapshot_to_value(full_snapshot());
  std::vector<std::string> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.front(), "activeMeetingId");
  EXPECT_EQ(keys.back(), "version");
  std::vector<std::string> meeting_keys;
  std::copy_if(keys.begin(), keys.end(), std::back_inserter(meeting_keys),
               [](const std::string& key) { return key.starts_with("meeting"); });
  EXPECT_EQ(meeting_keys, (std::vector<std::string>{"meetingLevels", "meetingRecording", "meetingSourceStatus",
                                                    "meetingSystemAudio", "meetingsRevision"}));
  // Nested records are ordered too, the settings among them.
  std::vector<std::string> settings_keys;
  // The value is const, so both lookups refer to the same stored object and the two iterators
  // belong together.
  for (auto it = value["settings"].begin(); it != value["settings"].end(); ++it) settings_keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(settings_keys.begin(), settings_keys.end()));
  EXPECT_EQ(settings_keys.size(), 41U);
  // The text form starts a status with its state; sorted, an available update starts with notes,
  // followed by size, state and version.
  EXPECT_EQ(value["update"]["status"].begin().key(), "notes");
}

// One level with its expected digits in the text form (text) and in the value form (value).
struct FloatCase {
  float level;
  const char* text;
  const char* value;
};

// The text form writes the fewest digits that identify the 32-bit float. The value form widens to
// double first, so 0.1F shows up as 0.10000000149011612. Infinities and NaN have no JSON number
// and become null in both.
TEST(AppSnapshotForms, FloatsAreShortestInTextAndWidenedInValue) {
  const FloatCase cases[] = {
      {0.1F, "0.1", "0.10000000149011612"},
      {0.7F, "0.7", "0.699999988079071"},
      {1.0F, "1.0", "1.0"},
      {0.0F, "0.0", "0.0"},
      {1e-5F, "1e-05", "9.999999747378752e-06"},
      {std::numeric_limits<float>::infinity(), "null", "null"},
      {-std::numeric_limits<float>::infinity(), "null", "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null", "null"},
  };
  for (const FloatCase& c : cases) {
    AppSnapshot snapshot = initial_app_snapshot(store::Settings{}, std::nullopt, "0.28.8", "linux");
    snapshot.audioLevel = c.level;
    // 0.5 is exact in both widths, so the system level reads the same in each row and only the
    // microphone level varies.
    snapshot.meetingLevels = MeetingLevels{c.level, 0.5F};
    const std::string text = text_form(snapshot);
    // The closing comma makes the match cover the whole number; without it, 0.1 would also match
    // the start of 0.10000000149011612.
    EXPECT_NE(text.find(std::string("\"audioLevel\":") + c.text + ","), std::string::npos) << c.text;
    EXPECT_NE(text.find(std::string("\"meetingLevels\":{\"microphone\":") + c.text + ",\"system\":0.5}"),
              std::string::npos)
        << c.text;
    const json::Value value = snapshot_to_value(snapshot);
    EXPECT_EQ(json::write_compact(value["audioLevel"]), c.value);
    EXPECT_EQ(json::write_compact(value["meetingLevels"]["microphone"]), c.value);
    // Whatever the text form writes reads back as the very same float.
    if (std::isfinite(c.level)) {
      // The number is read as a double and narrowed back: the text 0.1 becomes the double nearest
      // 0.1, which rounds to 0.1F again. The null cases are left out because they hold no number
      // to get.
      auto reread = json::parse_strict(text);
      ASSERT_TRUE(reread);
      EXPECT_EQ(static_cast<float>((*reread)["audioLevel"].get<double>()), c.level);
    }
  }
}

// Each phase writes its state first and then its own members, with an unset optional as null: a
// download without a percentage gives "percent":null, not a missing key.
TEST(AppSnapshotForms, UpdatePhasesBeginWithTheirStateText) {
  struct Case {
    reports::UpdatePhase phase;
    const char* text;
  };
  const Case cases[] = {
      {reports::UpdateIdle{}, R"({"state":"idle"})"},
      {reports::UpdateChecking{}, R"({"state":"checking"})"},
      {reports::UpdateAvailable{"0.29.0", std::nullopt, std::nullopt}, R"({"state":"available","version":"0.29.0","notes":null,"size":null})"},
      {reports::UpdateDownloading{}, R"({"state":"downloading","percent":null})"},
      {reports::UpdateDownloading{100}, R"({"state":"downloading","percent":100})"},
      {reports::UpdateReady{"0.29.0", "Notes"}, R"({"state":"ready","version":"0.29.0","notes":"Notes"})"},
      {reports::UpdateError{"Updates are unavailable. Try again later."},
       R"({"state":"error","message":"Updates are unavailable. Try again later."})"},
  };
  for (const Case& c : cases) {
    AppSnapshot snapshot = initial_app_snapshot(store::Settings{}, std::nullopt, "0.28.8", "linux");
    snapshot.update.status = c.phase;
    // The comma after the object shows that nothing follows the expected members inside it.
    EXPECT_NE(text_form(snapshot).find(std::string("\"status\":") + c.text + ","), std::string::npos) << c.text;
  }
}

TEST(AppSnapshotForms, FieldWritersGiveTheirTexts) {
  EXPECT_EQ(json::write_compact(dictation_state_text(DictationState::Finishing)), "\"finishing\"");
  EXPECT_EQ(json::write_compact(write_completeness(std::nullopt)), "null");
  EXPECT_EQ(json::write_compact(write_completeness(RecognitionCompleteness::Complete)), "\"complete\"");
  EXPECT_EQ(json::write_compact(write_setup_profile(store::SetupProfile::Custom)), "\"custom\"");
  EXPECT_EQ(json::write_compact(write_setup_profile(std::nullopt)), "null");
  // This one returns the bare text, not a JSON value, so no quotes are expected.
  EXPECT_EQ(permission_state_text(PermissionState::NotDetermined), "notDetermined");
  EXPECT_EQ(permission_state_text(PermissionState::Unsupported), "unsupported");
  // Pins the defaults as well as the sorted keys: a default Capabilities allows pasting and system
  // audio but has no global shortcut and an empty platform.
  EXPECT_EQ(json::write_compact(capabilities_to_value(Capabilities{})),
            R"({"autoPaste":true,"globalShortcut":false,"platform":"","systemAudio":true,"systemAudioStatus":"ready"})");
  // Model is filled by position: id, name, kind, ready, state, description, sizeBytes,
  // installable, removable. Here installable is false and removable true, so swapping the last two
  // would show.
  EXPECT_EQ(json::write_compact(model_list_to_value({Model{"a", "A", ModelKind::Cleanup, true, "installed", "d", 5,
                                                           false, true}})),
            R"([{"description":"d","id":"a","installable":false,"kind":"cleanup","name":"A","ready":true,)"
            R"("removable":true,"sizeBytes":5,"state":"installed"}])");
}

// Reading is strict: an absent member or an unknown kind is an error that names the field, not a
// default.
TEST(AppSnapshotForms, ModelEntriesReadBackWithAllNineMembers) {
  const Model model{"id", "Name", ModelKind::Cleanup, true, "installed", "desc", 12, true, false};
  auto read = read_model(model_list_to_value({model})[0]);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, model);
  json::Value missing = model_list_to_value({model})[0];
  missing.erase("removable");
  EXPECT_EQ(read_model(missing).error(), "missing field `removable`");
  // Starts from a fresh value, so the member erased above does not hide the error about the kind.
  json::Value wrong_kind = model_list_to_value({model})[0];
  wrong_kind["kind"] = "speech";
  EXPECT_EQ(read_model(wrong_kind).error(), "unknown variant `speech` for `kind`, expected `asr` or `cleanup`");
}

// Building from the live record of a real Runtime.
class AppSnapshotBuild : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each test, so revisions start over every time.
  test::TestRuntime runtime_;
};

// The first build gives revision 1, so the counter is raised before the record is copied. The
// meetings revision is only read and stays 0.
TEST_F(AppSnapshotBuild, LaunchSnapshotCarriesTheLaunchValues) {
  auto snapshot = build_app_snapshot(*runtime_);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->revision, 1U);
  EXPECT_EQ(snapshot->meetingsRevision, 0U);
  EXPECT_EQ(snapshot->state, DictationState::Idle);
  EXPECT_EQ(snapshot->version, "0.28.8");
  EXPECT_EQ(snapshot->capabilities, (Capabilities{true, true, PermissionState::Ready, false, "linux"}));
  EXPECT_EQ(snapshot->update, (reports::UpdateView{"0.28.8", reports::UpdateIdle{}, std::nullopt, false, false}));
  EXPECT_TRUE(snapshot->tabVisible);
  EXPECT_EQ(snapshot->settings, store::Settings{});
}

// The counter stops at the maximum and does not wrap: from kMax - 1 the next two builds both
// return kMax. Wrapping to 0 would make a newer snapshot look older than those before it.
TEST_F(AppSnapshotBuild, EachBuildRaisesTheRevisionByOneAndStopsAtTheMaximum) {
  const auto first = build_app_snapshot(*runtime_);
  const auto second = build_app_snapshot(*runtime_);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->revision, first->revision + 1);

  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The guard is a temporary that unlocks at the end of this statement, before the next build
  // takes the same lock.
  lock_runtime(runtime_->main).value()->revision = kMax - 1;
  EXPECT_EQ(build_app_snapshot(*runtime_)->revision, kMax);
  EXPECT_EQ(build_app_snapshot(*runtime_)->revision, kMax);
  EXPECT_EQ(lock_runtime(runtime_->main).value()->revision, kMax);
}

// The meetings counter lives outside the main record and building does not raise it, so the
// snapshot shows 3 and then 4, just as the test set it.
TEST_F(AppSnapshotBuild, MeetingsRevisionIsTheCounterAtBuildTime) {
  runtime_->meetings().revision += 3;
  EXPECT_EQ(build_app_snapshot(*runtime_)->meetingsRevision, 3U);
  ++runtime_->meetings().revision;
  EXPECT_EQ(build_app_snapshot(*runtime_)->meetingsRevision, 4U);
}

// Changes made to the live record after the build must not reach the snapshot, in nested lists and
// settings as much as in plain members. The pending action number is copied too, although neither
// JSON form writes it.
TEST_F(AppSnapshotBuild, SnapshotIsADeepCopyOfTheLiveRecord) {
  {
    auto live = lock_runtime(runtime_->main).value();
    live->models = {Model{"m", "M", ModelKind::Asr, true, "installed", "", 1, false, false}};
    live->devices = {InputDevice{"d", "D", true}};
    live->pendingActionId = 5;
  }
  auto snapshot = build_app_snapshot(*runtime_);
  ASSERT_TRUE(snapshot);
  {
    auto live = lock_runtime(runtime_->main).value();
    live->models.front().name = "changed";
    live->devices.clear();
    live->settings.hotkey = "Alt+X";
  }
  EXPECT_EQ(snapshot->models.front().name, "M");
  EXPECT_EQ(snapshot->devices.size(), 1U);
  EXPECT_EQ(snapshot->settings.hotkey, "Ctrl+Space");
  EXPECT_EQ(snapshot->pendingActionId, 5U);
}

TEST_F(AppSnapshotBuild, UpdateViewComesFromTheUpdateSectionNotTheLiveRecord) {
  // A decoy: if the build copied the live record's update view, installing would be true in the
  // result.
  lock_runtime(runtime_->main).value()->update.installing = true;
  {
    auto update = reports::lock_update_state(runtime_->update).value();
    update->phase = reports::UpdateDownloading{};
    update->offered_version = "0.29.0";
    // The dismissed version equals the offered one, which is what makes noticeDismissed true in
    // the expected view.
    update->dismissed_version = "0.29.0";
  }
  auto snapshot = build_app_snapshot(*runtime_);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->update, (reports::UpdateView{"0.28.8", reports::UpdateDownloading{}, std::nullopt, false, true}));
}

// The second build with a poisoned update section gives the same sentence, so a failed attempt
// does not clear the state. With both sections poisoned the main record's error is the one
// reported.
TEST_F(AppSnapshotBuild, PoisonedSectionsFailTheBuildWithTheirSentences) {
  test::poison(runtime_->update);
  EXPECT_EQ(build_app_snapshot(*runtime_).error(), "Updates are unavailable. Try again later.");
  EXPECT_EQ(build_app_snapshot(*runtime_).error(), "Updates are unavailable. Try again later.");
  test::poison(runtime_->main);
  EXPECT_EQ(build_app_snapshot(*runtime_).error(), "An operation was interrupted. Restart Voxtane before continuing.");
}

// 16 threads with 250 builds each must yield the 4000 revisions from 1 to 4000, which holds only
// if raising and copying happen under one lock.
TEST_F(AppSnapshotBuild, ConcurrentBuildsNeverShareOrSkipARevision) {
  constexpr int kThreads = 16;
  constexpr int kBuilds = 250;
  // Sized up front so that each thread appends to its own inner list and needs no lock for it.
  std::vector<std::vector<std::uint64_t>> seen(kThreads);
  {
    // The jthreads join when this block ends, so the lists are complete before they are read
    // below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The index is captured by value because the loop changes t while the threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kBuilds; ++i) {
          // A failed build adds nothing and shows up later as a list shorter than 250.
          if (auto snapshot = build_app_snapshot(*runtime_)) seen[t].push_back(snapshot->revision);
        }
      });
    }
  }
  std::set<std::uint64_t> all;
  for (const auto& revisions : seen) {
    ASSERT_EQ(revisions.size(), static_cast<std::size_t>(kBuilds));
    // Each thread sees its own builds in strictly rising order.
    EXPECT_TRUE(std::adjacent_find(revisions.begin(), revisions.end(), std::greater_equal<>()) == revisions.end());
    all.insert(revisions.begin(), revisions.end());
  }
  // 4000 distinct values with lowest 1 and highest 4000 leave no room for a gap, so the three
  // checks together rule out both duplicates and skips.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kBuilds));
  EXPECT_EQ(*all.begin(), 1U);
  EXPECT_EQ(*all.rbegin(), static_cast<std::uint64_t>(kThreads * kBuilds));
}

}  // namespace
}  // namespace vx::app
