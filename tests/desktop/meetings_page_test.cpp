// The meetings page in the real application: xdotool clicks and keys on the real window under a
// private X server, over meeting records and history files written into the test's data folder;
// what the application keeps is read back from its files and the console client. Every page and
// state leaves a screenshot among the test artefacts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/meeting_wav.hpp"
#include "cleanup/fake_llama.hpp"
#include "common/json.hpp"
#include "engines/recognition_types.hpp"
#include "meetings/library_fixture.hpp"
#include "meetings/record.hpp"
#include "support/dictation_desktop.hpp"
#include "support/main_window.hpp"
#include "support/pulse_daemon.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The bands of rows that hold pine pixels, one after another from `top` down, a title and its
// underline counting as one: the recorder's button, then the meeting titles of the library (the
// only pine text below it).
std::vector<Box> pine_bands(const RgbImage& image, int top) {
  std::vector<Box> bands;
  std::optional<Box> open;
  int blank = 0;
  for (int y = top; y < image.height; ++y) {
    const Box row = find_colour(image, kPine, kSidebarWidth + 10, y, image.width - 20, y + 1, 4);
    if (row.pixels > 0) {
      if (!open) {
        open = row;
        open->pixels = 0;
      }
      open->left = std::min(open->left, row.left);
      open->right = std::max(open->right, row.right);
      open->bottom = y;
      open->pixels += row.pixels;
      blank = 0;
    } else if (open && ++blank > 4) {
      bands.push_back(*open);
      open.reset();
    }
  }
  if (open) bands.push_back(*open);
  return bands;
}

// The recorder's button: the first pine band of the page, a filled one, above the library.
std::optional<Box> recorder_button(const RgbImage& image) {
  for (const Box& band : pine_bands(image, 60)) {
    if (band.pixels >= 500) return band;
  }
  return std::nullopt;
}

// The focus ring inside the page, when one shows.
std::optional<Box> focus_ring(const RgbImage& image) {
  const Box box = find_colour(image, kFocus, kSidebarWidth, 0, image.width, image.height, 8);
  if (box.pixels < 40) return std::nullopt;
  return box;
}

class DesktopMeetingsPage : public ::testing::Test {
 protected:
  fs::path meetings() const { return desk_.data_dir() / "meetings"; }

  void write_record(const std::string& id, const std::string& title, const std::string& created_at,
                    const std::string& transcript, const std::vector<std::string>& voices = {},
                    const std::function<void(meetings::MeetingRecord&)>& change = {}) {
    meetings::MeetingRecord r;
    r.detail.summary.id = id;
    r.detail.summary.title = title;
    r.detail.summary.created_at = created_at;
    r.detail.summary.status = "transcribed";
    r.detail.summary.has_transcript = true;
    r.detail.summary.duration_seconds = 754;
    r.detail.transcript = transcript;
    r.detail.source = "both";
    r.outages_recorded = true;
    if (!voices.empty()) {
      // The saved recognition the labels switch rebuilds the transcript from.
      json segments = json::array();
      float at = 0;
      for (const std::string& voice : voices) {
        engines::Segment s;
        s.start_seconds = at;
        s.end_seconds = at + 2;
        s.speaker = voice;
        s.text = "words of " + voice;
        s.complete = true;
        segments.push_back(json::parse(vx::json::write_compact(engines::segment_to_value(s))));
        at += 5;
      }
      fs::create_directories(meetings() / (id + ".asr"));
      write_text_file(meetings() / (id + ".asr") / "20260102T030405Z.json",
                      json{{"raw", "Plain words."}, {"segments", segments}}.dump());
      r.recognition_file = "20260102T030405Z.json";
    }
    if (change) change(r);
    fs::create_directories(meetings());
    auto bytes = meetings::write_meeting_record(r);
    ASSERT_TRUE(bytes) << bytes.error();
    write_text_file(meetings() / (id + ".json"), *bytes);
  }

  json invoke(const std::string& command, const json& args) const {
    const ClientRun run = desk_.cli({"invoke", command, args.dump()});
    EXPECT_EQ(run.code, 0) << command << ": " << run.err;
    return json::parse(run.out, nullptr, false);
  }
  // Polls a meeting through the console until `condition` holds; the last detail seen.
  json wait_for_meeting(const std::string& id, const std::function<bool(const json&)>& condition,
                        std::chrono::milliseconds limit = 30s) const {
    json detail;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      detail = invoke("get_meeting", {{"id", id}});
      if (detail.is_object() && condition(detail)) return detail;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the meeting never reached the expected state: " << detail.dump();
    return detail;
  }

  // The visible window of this title (a file chooser), once it shows.
  std::optional<std::string> wait_for_window(MainWindow& window, const std::string& title) {
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      const auto found = window.x({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
      if (found && !found->empty()) return found->substr(0, found->find('\n'));
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no window \"" << title << "\" showed";
    return std::nullopt;
  }
  // Types a path into the GTK file chooser of this title and accepts it.
  void choose_file(MainWindow& window, const std::string& title, const fs::path& path, const std::string& artefact) {
    const auto chooser = wait_for_window(window, title);
    ASSERT_TRUE(chooser);
    ASSERT_TRUE(window.x({"xdotool", "windowactivate", "--sync", *chooser}));
    // The open chooser takes a typed path into its location field; the save chooser's name field
    // takes a whole path.
    window.keys({"ctrl+l"});
    window.keys({"ctrl+a"});
    window.type(path.string());
    window.keep_screen(artefact);
    // The location field may take the first Return for its completion: Return again until the
    // chooser has gone.
    for (int attempt = 0; attempt < 4; ++attempt) {
      window.keys({"Return"});
      const auto deadline = Clock::now() + 3s;
      while (Clock::now() < deadline) {
        const auto found = window.x({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
        if (!found || found->empty()) return;
        std::this_thread::sleep_for(50ms);
      }
    }
    ADD_FAILURE() << "the chooser \"" << title << "\" did not take the path";
  }

  DictationDesktop desk_;
};

TEST_F(DesktopMeetingsPage, TheLibraryFollowsTheConsoleAndAMeetingsSpeakersAreRenamedRelabelledAndDeleted) {
  ASSERT_TRUE(desk_.ok());
  desk_.write_settings();
  const std::string labelled = "[0:00] Speaker 1: words of Speaker 1\n\n[0:05] Speaker 2: words of Speaker 2";
  ASSERT_NO_FATAL_FAILURE(write_record("a1", "Release sync", "2026-03-04T09:15:00Z", labelled, {"Speaker 1", "Speaker 2"}));
  ASSERT_NO_FATAL_FAILURE(write_record("b1", "Review", "2026-03-05T14:00:00Z", "Plain words of a review.", {},
                                       [](meetings::MeetingRecord& r) {
    r.detail.summary.status = "processed";
    r.detail.cleaned_transcript = "Plain words of a review, cleaned.";
    r.detail.notes = "## Decisions\n\n- Ship the **new** layout\n- [Plan](https://example.com/plan) stays\n\n"
                     "<b>raw</b> stays text\n\n| Owner | Task |\n|---|---|\n| Ana | Mock-ups |";
    r.detail.recording_warnings = {"The microphone was lost for a moment."};
    r.detail.audio_outages = {{"microphone", 5, 9, "The microphone was unplugged."}};
  }));
  ASSERT_NO_FATAL_FAILURE(desk_.start_app({}));
  MainWindow window(desk_, "meetings");
  ASSERT_TRUE(window.open("meetings"));

  // The library: the recorder's button, then one pine title per meeting, newest first.
  std::optional<Box> button;
  std::vector<Box> titles;
  auto library = window.wait_for([&](const RgbImage& image) {
    button = recorder_button(image);
    if (!button) return false;
    titles = pine_bands(image, button->bottom + 60);
    return titles.size() == 2;
  });
  if (!library) window.keep("library-missing");
  ASSERT_TRUE(library) << "the library never listed both meetings";
  library = window.settled();
  ASSERT_TRUE(library);
  titles = pine_bands(*library, button->bottom + 60);
  ASSERT_EQ(titles.size(), 2u);
  window.keep("library");

  // A meeting renamed through the console shows in the open list without a reload: its title,
  // first in the list, grows.
  const ClientRun renamed = desk_.cli({"meetings", "rename", "b1", "Review of the quarterly roadmap"});
  ASSERT_EQ(renamed.code, 0) << renamed.err;
  auto followed = window.wait_for([&](const RgbImage& image) {
    const auto now = pine_bands(image, button->bottom + 60);
    return now.size() == 2 && now[0].right > titles[0].right + 100;
  });
  ASSERT_TRUE(followed) << "the list did not follow the console's rename";
  window.keep("library-followed");

  // The older meeting opens with its transcript by speaker.
  titles = pine_bands(*followed, button->bottom + 60);
  window.click(titles[1].centre_x(), titles[1].centre_y());
  auto opened = window.wait_for([](const RgbImage& image) {
    // The Delete button is the only danger-coloured thing on the page.
    return find_colour(image, kDanger, kSidebarWidth, 0, image.width, image.height).pixels > 100;
  });
  ASSERT_TRUE(opened) << "the meeting did not open";
  opened = window.settled();
  ASSERT_TRUE(opened);
  const Box delete_button = find_colour(*opened, kDanger, kSidebarWidth, 0, opened->width, opened->height);
  window.keep("meeting");

  // The keyboard reaches the first speaker's name field: the first wide field below the meeting's
  // actions (the opened meeting holds the focus on its title).
  // Each press is followed until the ring has moved, so a press the web process takes late is not
  // counted twice.
  std::optional<Box> field;
  std::optional<Box> ring;
  const auto same_box = [](const std::optional<Box>& a, const std::optional<Box>& b) {
    return a && b && a->left == b->left && a->top == b->top && a->right == b->right && a->bottom == b->bottom;
  };
  for (int presses = 0; presses < 20 && !field; ++presses) {
    window.keys({"Tab"});
    std::optional<Box> moved;
    window.wait_for([&](const RgbImage& image) {
      moved = focus_ring(image);
      return moved && !same_box(moved, ring);
    }, 5s);
    if (!moved || same_box(moved, ring)) continue;
    ring = moved;
    if (ring->top > delete_button.bottom + 50 && ring->right - ring->left >= 200 && ring->bottom - ring->top < 60) {
      field = ring;
    }
  }
  ASSERT_TRUE(field) << "no speaker name field took the focus";
  // A busy web process may drop a key: the step is given again, since typing the same name into
  // the emptied field and renaming twice changes nothing more.
  const auto renamed_to_ana = [](const json& d) {
    return d.is_object() && d.value("transcript", "").starts_with("[0:00] Ana:");
  };
  json after_rename;
  for (int attempt = 0; attempt < 3 && !renamed_to_ana(after_rename); ++attempt) {
    window.keys({"ctrl+a"});
    window.type("Ana");
    window.keys({"Return"});
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      after_rename = invoke("get_meeting", {{"id", "a1"}});
      if (renamed_to_ana(after_rename)) break;
      std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_EQ(after_rename.value("transcript", ""), "[0:00] Ana: words of Speaker 1\n\n[0:05] Speaker 2: words of Speaker 2");
  ASSERT_TRUE(window.wait_for([&](const RgbImage& image) { return image.pixels != opened->pixels; }));
  window.settled();
  window.keep("meeting-speaker-renamed");

  // The rename is an edit: switching the labels off asks first, then rebuilds the transcript.
  window.keys({"shift+Tab", "space"});
  const auto asked_by = Clock::now() + 30s;
  while (Clock::now() < asked_by && window.windows().size() < 2) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(window.windows().size(), 2u) << "no confirmation was asked";
  window.keep_screen("meeting-labels-confirmation");
  EXPECT_TRUE(invoke("get_meeting", {{"id", "a1"}}).value("speakerLabels", false)) << "changed before the answer";
  window.keys({"Return"});
  const json relabelled = wait_for_meeting("a1", [](const json& d) { return d.value("speakerLabels", true) == false; });
  EXPECT_EQ(relabelled.value("transcript", ""), "Plain words.");
  window.settled();
  window.keep("meeting-labels-off");

  // Delete: two steps back from the switch (the transcript's edit button, then Delete), through
  // its confirmation, and the page is back at the library.
  window.keys({"shift+Tab", "shift+Tab"});
  std::optional<Box> on_delete;
  window.wait_for([&](const RgbImage& image) {
    on_delete = focus_ring(image);
    return on_delete && std::abs(on_delete->centre_y() - delete_button.centre_y()) <= 8;
  }, 10s);
  ASSERT_TRUE(on_delete);
  EXPECT_LE(on_delete->left, delete_button.left);
  EXPECT_GE(on_delete->right, delete_button.right);
  EXPECT_NEAR(on_delete->centre_y(), delete_button.centre_y(), 8);
  window.keys({"space"});
  const auto confirm_by = Clock::now() + 30s;
  while (Clock::now() < confirm_by && window.windows().size() < 2) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(window.windows().size(), 2u) << "the deletion was not confirmed first";
  EXPECT_TRUE(fs::exists(meetings() / "a1.json"));
  window.keep_screen("meeting-delete-confirmation");
  window.keys({"Return"});
  EXPECT_TRUE(wait_until([&] { return !fs::exists(meetings() / "a1.json"); }, 30s));
  EXPECT_FALSE(fs::exists(meetings() / "a1.asr"));
  auto back = window.wait_for([&](const RgbImage& image) {
    return recorder_button(image) && pine_bands(image, button->bottom + 60).size() == 1;
  });
  EXPECT_TRUE(back) << "the page did not return to the library";
  window.keep("library-after-delete");

  // The other meeting: its warnings and gap, the cleaned-transcript switch, and its notes from
  // Markdown further down.
  const auto left = pine_bands(*back, button->bottom + 60);
  ASSERT_EQ(left.size(), 1u);
  window.click(left[0].centre_x(), left[0].centre_y());
  auto other = window.wait_for([](const RgbImage& image) {
    return find_colour(image, kDanger, kSidebarWidth, 0, image.width, image.height).pixels > 100;
  });
  ASSERT_TRUE(other) << "the other meeting did not open";
  window.settled();
  window.keep("meeting-cleaned-and-warned");
  window.keys({"End"});
  window.wait_for([&](const RgbImage& image) { return image.pixels != other->pixels; }, 10s);
  auto notes = window.settled();
  ASSERT_TRUE(notes);
  window.keep("meeting-notes");

  // The dark scheme of the same page.
  const ClientRun dark = desk_.cli({"settings", "set", "theme=slate"});
  ASSERT_EQ(dark.code, 0) << dark.err;
  EXPECT_TRUE(window.wait_for([&](const RgbImage& image) { return image.pixels != notes->pixels; }));
  window.settled();
  window.keep("meeting-notes-slate");
  desk_.quit_app();
}

// The first recording shows the page's reminder; its button stores the acknowledgement and
// starts the meeting, which the list shows as recording until it is stopped.
TEST_F(DesktopMeetingsPage, TheFirstRecordingPassesTheReminderAndStops) {
  ASSERT_TRUE(desk_.ok());
  auto daemon = PulseDaemon::start();
  ASSERT_TRUE(daemon);
  desk_.use_pulse_server(daemon->server());
  desk_.write_settings([](store::Settings& s) { s.meetingConsentAcknowledged = false; });
  ASSERT_NO_FATAL_FAILURE(desk_.start_app({}));
  MainWindow window(desk_, "meetings");
  ASSERT_TRUE(window.open("meetings"));
  std::optional<Box> start;
  auto empty = window.wait_for([&](const RgbImage& image) { return (start = recorder_button(image)).has_value(); });
  ASSERT_TRUE(empty);
  window.settled();
  window.keep("library-empty");

  // The title field sits left of the button in the same row: title, source, then the button.
  window.click(start->left - 400, start->centre_y());
  window.type("Standup");
  window.keys({"Tab", "Tab", "Return"});
  // The reminder, with its first button holding the focus.
  auto reminder = window.wait_for([&](const RgbImage& image) {
    const Box pine = find_colour(image, kPine, kSidebarWidth + 10, start->bottom + 20, image.width, image.height, 4);
    return pine.pixels > 500 && focus_ring(image).has_value();
  });
  ASSERT_TRUE(reminder) << "the reminder did not show";
  window.settled();
  window.keep("recording-reminder");
  EXPECT_FALSE(desk_.state()["meetingRecording"].get<bool>()) << "started before the reminder was answered";
  window.keys({"Return"});

  auto recording = desk_.wait_for_state([](const json& s) { return s.value("meetingRecording", false); }, 30s);
  ASSERT_TRUE(recording) << "the meeting did not start";
  const std::string id = (*recording)["activeMeetingId"].get<std::string>();
  EXPECT_TRUE(desk_.state()["settings"]["meetingConsentAcknowledged"].get<bool>());
  EXPECT_EQ(invoke("get_meeting", {{"id", id}}).value("title", ""), "Standup");
  // The list shows it recording: the red dot of the recorder and the busy row.
  auto shown = window.wait_for([](const RgbImage& image) {
    return find_colour(image, kListening, kSidebarWidth, 0, image.width, image.height).pixels > 30;
  });
  ASSERT_TRUE(shown) << "the page never showed the recording";
  window.keep("recording");

  // A second of audio on the timeline (16-bit samples) before the stop.
  ASSERT_TRUE(wait_until(
      [&] {
        auto layout = audio::open_saved_meeting_audio(meetings() / (id + ".wav"));
        return layout && layout->data_len >= 2 * audio::kMeetingSampleRate;
      },
      20s));
  // Stop: the recorder's pine button now.
  std::optional<Box> stop;
  ASSERT_TRUE(window.wait_for([&](const RgbImage& image) { return (stop = recorder_button(image)).has_value(); }));
  window.click(stop->centre_x(), stop->centre_y());
  // The saved recording goes on to its transcription where the back end starts one; either way
  // it ends with its audio kept.
  const json saved = wait_for_meeting(id, [](const json& d) {
    const std::string status = d.value("status", "");
    return status != "recording" && status != "finalizing" && status != "transcribing";
  }, 60s);
  EXPECT_TRUE(saved.value("hasAudio", false)) << saved.dump();
  EXPECT_GE(saved.value("durationSeconds", 0.0), 1.0) << saved.dump();
  auto stopped = window.wait_for([](const RgbImage& image) {
    return find_colour(image, kListening, kSidebarWidth, 0, image.width, image.height).pixels == 0;
  });
  EXPECT_TRUE(stopped);
  window.settled();
  window.keep("recorded");
  desk_.quit_app();
}

// The job buttons over the real tasks: a media file made by FFmpeg imported through the file
// chooser, a slow import cancelled from the list, notes written by the stand-in llama-server, and
// a Markdown export through the save chooser.
TEST_F(DesktopMeetingsPage, ImportCancelNotesAndExportThroughTheFileChoosers) {
  ASSERT_TRUE(desk_.ok());
  desk_.write_settings([](store::Settings& s) { s.notesModel = "lfm2.5-1.2b"; });
  const fs::path server = desk_.models_dir() / "llama.cpp/runtime/linux-x64-cpu/llama-server";
  install_fake_llama_server(server, {{"routes", {{"POST /v1/chat/completions",
                                                  json::array({{{"content", "## Decisions\n\n- Ship on **Friday**"}}})}}}});
  fs::create_directories(desk_.models_dir() / "llama.cpp/models");
  write_text_file(desk_.models_dir() / "llama.cpp/models/LFM2.5-1.2B-Instruct-Q4_K_M.gguf", "GGUF");
  // Two seconds of a tone in an MP3, made by FFmpeg itself.
  const fs::path media = desk_.root() / "media" / "Kick-off call.mp3";
  fs::create_directories(media.parent_path());
  const ClientRun made = desk_.run("/usr/bin/ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                              "sine=frequency=440:duration=2", "-ac", "2", "-ar", "44100", media.string()}, 60s);
  ASSERT_EQ(made.code, 0) << made.out;
  write_text_file(desk_.data_dir() / "converter.json", json("/usr/bin/ffmpeg").dump());
  ASSERT_NO_FATAL_FAILURE(desk_.start_app({}));
  MainWindow window(desk_, "meetings");
  ASSERT_TRUE(window.open("meetings"));
  std::optional<Box> start;
  ASSERT_TRUE(window.wait_for([&](const RgbImage& image) { return (start = recorder_button(image)).has_value(); }));
  auto empty = window.settled();
  ASSERT_TRUE(empty);

  // Import: from the recorder's title field, past the source and the start button, to Import.
  const auto press_import = [&] {
    window.click(start->left - 400, start->centre_y());
    window.keys({"Tab", "Tab", "Tab", "Return"});
  };
  press_import();
  ASSERT_NO_FATAL_FAILURE(choose_file(window, "Import a recording", media, "import-chooser"));
  const auto listed = [&](const std::function<bool(const json&)>& condition) {
    std::optional<json> found;
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline && !found) {
      const json list = invoke("list_meetings", json::object());
      for (const json& m : list) {
        if (condition(m)) found = m;
      }
      if (!found) std::this_thread::sleep_for(50ms);
    }
    return found;
  };
  const auto imported = listed([](const json& m) { return m.value("title", "") == "Kick-off call" && m.value("status", "") == "ready"; });
  ASSERT_TRUE(imported) << "the import did not finish: " << invoke("list_meetings", json::object()).dump();
  EXPECT_NEAR((*imported)["durationSeconds"].get<double>(), 2.0, 0.1);
  ASSERT_TRUE(window.wait_for([&](const RgbImage& image) {
    return recorder_button(image) && pine_bands(image, start->bottom + 60).size() == 1;
  })) << "the list does not show the imported meeting";
  window.settled();
  window.keep("library-imported");

  // A slow import: the stand-in converter hangs; the list shows it importing, with Cancel.
  const fs::path converter = desk_.root() / "converter";
  fs::create_directories(converter);
  fs::copy_file(fs::path(VX_FIXTURES_DIR).parent_path() / "tools" / "fake_ffmpeg.sh", converter / "ffmpeg");
  write_text_file(converter / "mode", "hang");
  write_text_file(desk_.data_dir() / "converter.json", json((converter / "ffmpeg").string()).dump());
  press_import();
  ASSERT_NO_FATAL_FAILURE(choose_file(window, "Import a recording", media, "import-slow-chooser"));
  const auto importing = listed([](const json& m) { return m.value("status", "") == "importing"; });
  ASSERT_TRUE(importing);
  ASSERT_TRUE(wait_until([&] { return fs::exists(converter / "pid"); }, 30s));
  auto busy = window.wait_for([&](const RgbImage& image) {
    return pine_bands(image, start->bottom + 60).size() == 2 && image.pixels != empty->pixels;
  });
  ASSERT_TRUE(busy);
  window.keep("library-importing");
  // The busy row's Cancel: the list's first row (the newest), at the right end.
  const auto rows = pine_bands(*busy, start->bottom + 60);
  window.click(busy->width - 90, rows[0].centre_y() + 10);
  const auto cancelled = listed([&](const json& m) {
    return m.value("id", "") == (*importing)["id"] && m.value("status", "") == "cancelled";
  });
  EXPECT_TRUE(cancelled) << "the slow import was not cancelled";
  window.settled();
  window.keep("library-import-cancelled");

  // Notes for the imported meeting, from the Summary preset.
  const std::string id = (*imported)["id"].get<std::string>();
  ASSERT_EQ(desk_.cli({"meetings", "set-transcript", id, "--text", "[0:00] You: We ship on Friday."}).code, 0);
  auto now = window.settled();
  ASSERT_TRUE(now);
  const auto titles = pine_bands(*now, start->bottom + 60);
  ASSERT_EQ(titles.size(), 2u);
  window.click(titles[1].left + 20, titles[1].centre_y());
  ASSERT_TRUE(window.wait_for([](const RgbImage& image) {
    return find_colour(image, kDanger, kSidebarWidth, 0, image.width, image.height).pixels > 100;
  }));
  window.settled();
  window.keep("meeting-imported");
  // The page's one filled button is Generate: Tab until the focus ring holds it.
  const auto on_generate = [](const RgbImage& image) {
    const auto ring = focus_ring(image);
    return ring && find_colour(image, kPine, ring->left, ring->top, ring->right, ring->bottom, 4).pixels > 800;
  };
  // A busy web process can draw a key's move late, so a look taken just after a Tab may still show
  // the ring where it was: each press waits for the look to change, then for it to settle.
  const auto focus_generate = [&] {
    auto now = window.settled();
    for (int presses = 0;; ++presses) {
      if (now && on_generate(*now)) return true;
      if (presses == 40) return false;
      const std::vector<std::uint8_t> before = now ? now->pixels : std::vector<std::uint8_t>{};
      window.keys({"Tab"});
      // The page list's buttons show their ring outside the page: the look may not change.
      window.wait_for([&](const RgbImage& look) { return look.pixels != before; }, 1500ms);
      now = window.settled();
    }
  };
  ASSERT_TRUE(focus_generate()) << "the Generate button was not reached";
  window.keep("meeting-notes-presets");
  window.keys({"Return"});
  const json noted = wait_for_meeting(id, [](const json& d) { return d.value("notes", "").find("Friday") != std::string::npos; }, 60s);
  EXPECT_EQ(noted.value("notes", ""), "## Decisions\n\n- Ship on **Friday**");
  window.settled();
  window.keep("meeting-notes");

  // A Markdown export through the save chooser (Markdown is the format the page starts with).
  const fs::path exported = desk_.root() / "exports" / "kick-off.md";
  fs::create_directories(exported.parent_path());
  // Export follows Generate: the format, then the button.
  ASSERT_TRUE(focus_generate());
  window.keys({"Tab", "Tab", "Return"});
  ASSERT_NO_FATAL_FAILURE(choose_file(window, "Export as Markdown", exported, "export-chooser"));
  EXPECT_TRUE(wait_until([&] { return fs::exists(exported); }, 30s));
  EXPECT_NE(read_text_file(exported).find("Ship on **Friday**"), std::string::npos);
  window.settled();
  window.keep("meeting-exported");
  desk_.quit_app();
}

}  // namespace
}  // namespace vx::test
