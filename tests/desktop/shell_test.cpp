// The shell layer as a real program on a private X server: windows by title, the
// front end on screen, the command channel, events, the content security policy,
// native page dialogs and the single-instance hand-over.

#include <arpa/inet.h>
#include "vx_test_paths.h"
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/xvfb_display.hpp"

namespace vx::test {
namespace {

using nlohmann::json;

// Passed as --assets by start_page, so a bare name such as probe.html in --url is a page of this
// folder.
const std::string kFixtures = std::string(VX_FIXTURES_DIR) + "/desktop";

// GoogleTest builds a fresh fixture for each test, so no display or runtime folder is shared
// between tests. Hosts started within one test share both, which the hand-over test needs for its
// second start to find the first.
class DesktopShell : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test starts a host without a
  // display.
  void SetUp() override { ASSERT_TRUE(display.ok()); }

  // A host whose page is a fixture of tests/fixtures/desktop beside the front end.
  std::unique_ptr<DesktopHost> start_host(std::vector<std::string> arguments) {
    // A failed start is recorded without stopping the test, because a function that returns a
    // value cannot use the fatal assertions. The pointer is never null, so callers can still print
    // the transcript.
    auto host = std::make_unique<DesktopHost>(display, runtime.path(), std::move(arguments));
    EXPECT_TRUE(host->started());
    return host;
  }
  std::unique_ptr<DesktopHost> start_page(std::string url) {
    return start_host({"--assets", kFixtures, "--url", std::move(url)});
  }

  // The next report of a page in the window with that label, as JSON.
  static json report_of(DesktopHost& host, std::string_view label) {
    // The space after the label keeps "main" from matching a longer label that begins the same
    // way. What comes back is parsed as it is, so it has to be the text behind the prefix.
    auto line = host.wait_line("report " + std::string(label) + " ");
    if (!line) {
      // Null is returned after the failure. Indexing a null JSON value gives null members, so a
      // caller's comparisons fail one by one instead of throwing.
      ADD_FAILURE() << "no report from \"" << label << "\"; the host said:\n" << host.transcript();
      return json();
    }
    return json::parse(*line);
  }

  // Sends one line and returns once the host has reported it done, so the next step can build on
  // its effect. A fatal failure here leaves this function but not the calling test. Lines expected
  // to answer with an error are sent with send, since this would wait for a "done" that is not
  // what they answer.
  static void order(DesktopHost& host, const std::string& line) {
    host.send(line);
    // The answer names the first word alone: "emit app-state {...}" waits for "done emit". A line
    // without a space, such as "hold-main", gives npos and so the whole line.
    std::string verb = line.substr(0, line.find(' '));
    auto answer = host.wait_line("done " + verb);
    ASSERT_TRUE(answer) << line << "\n" << host.transcript();
  }

  XvfbDisplay display;
  TempDir runtime;
};

TEST_F(DesktopShell, MainWindowAppearsAndAScreenshotShowsTheFrontEnd) {
  auto host = start_host({});
  ASSERT_TRUE(host->wait_line("ready")) << host->transcript();
  auto window = display.wait_for_window("^Voxtane$", 30s);
  ASSERT_TRUE(window) << host->transcript();

  // The width is checked again on the screenshot below, so the picture is known to cover the
  // window pixel for pixel.
  auto geometry = display.run({"xdotool", "getwindowgeometry", *window});
  EXPECT_NE(geometry.output.find("Geometry: 1220x860"), std::string::npos) << geometry.output;

  // The front end's script ran: it asked for the state, which no body answers yet.
  ASSERT_TRUE(host->wait_line("command get_snapshot")) << host->transcript();
  // With the command unanswered, the state is pushed as an event instead. It goes first, then the
  // page change that brings up the heading.
  order(*host, R"(emit app-state {"revision":7,"state":"idle","settings":{"hotkey":"Ctrl+Space"},"error":null})");
  order(*host, R"(emit navigate-page "meetings")");

  // The heading is the only thing drawn in the front end's pine colour, so finding
  // enough of it shows the page, its style sheet and its text on screen.
  // The pixels are read from a file of this test's own; only the kept picture goes to the build
  // folder's artefacts, which every run shares.
  const TempDir shots;
  std::filesystem::path artefacts = std::filesystem::path(VX_ARTEFACTS_DIR) / "desktop";
  std::filesystem::create_directories(artefacts);
  std::size_t pine = 0;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // A finished emit does not mean a finished drawing, so new screenshots are taken until enough
  // pixels match or 30 seconds are over. With 399 matches the loop goes round again; 400 ends it
  // and passes the check below. A screenshot that cannot be taken or read ends the test at once.
  while (pine < 400 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(display.screenshot(*window, shots / "front-end.ppm"));
    auto image = RgbImage::read_ppm(shots / "front-end.ppm");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 1220);
    pine = image->count_near(0x2f, 0x5d, 0x4a, 6);
  }
  EXPECT_GE(pine, 400u) << "the front end's heading did not show";
  // Taken anew after the loop, so the kept picture also exists when the colour check failed.
  ASSERT_TRUE(display.screenshot(*window, artefacts / "front-end.png"));
}

TEST_F(DesktopShell, CommandRoundTripFromThePage) {
  auto host = start_page("roundtrip.html");
  // The page makes its calls by itself and puts the outcomes into a single report, one member per
  // call.
  json results = report_of(*host, "main");
  // Braced pairs that begin with a string become JSON objects. The empty answer needs
  // json::object(), because empty braces would mean null. "otherCase" differs from "echo" only in
  // its capital letter, which pins down that command names are case-sensitive.
  const json expected = {
      {"echo", {{"ok", {{"meetingId", "m-1"}, {"count", 3}, {"nested", {{"autoPaste", true}}},
                        {"text", "Grüße · “quoted”"}}}}},
      {"noArgs", {{"ok", json::object()}}},
      {"fail", {{"error", "The meeting could not be saved."}, {"type", "string"}}},
      {"unknown", {{"error", "Command get_meetingX not found"}, {"type", "string"}}},
      {"otherCase", {{"error", "Command Echo not found"}, {"type", "string"}}},
      {"later", {{"ok", {{"value", 42}}}}},
      {"silent", {{"error", "Command silent ended without an answer."}, {"type", "string"}}},
      {"dialogNoOptions",
       {{"error",
         "invalid args `options` for command `plugin:dialog|open`: command plugin:dialog|open missing required key options"},
        {"type", "string"}}},
  };
  // A name the page left out reads as null and shows up as a mismatch under its own name. Members
  // of the report that are not listed above are not looked at.
  for (const auto& [name, want] : expected.items()) {
    EXPECT_EQ(results[name], want) << name;
  }
}

TEST_F(DesktopShell, EventsReachEveryWebViewAndTheFrontEndFollowsThem) {
  auto host = start_page("probe.html");
  // The "loaded" report of both pages is awaited before the first emit, so neither can miss the
  // event because it was still loading.
  EXPECT_EQ(report_of(*host, "main")["why"], "loaded");
  order(*host, "window second probe.html Second probe");
  EXPECT_EQ(report_of(*host, "second")["why"], "loaded");

  order(*host, R"(emit app-state {"revision":5,"state":"listening","settings":{"hotkey":"Ctrl+Space"},"error":null})");
  for (const char* label : {"main", "second"}) {
    json seen = report_of(*host, label);
    EXPECT_EQ(seen["why"], "app-state") << label;
    // The revision was sent as the number 5 and is reported as text, while the payload member
    // checked further down keeps the number.
    EXPECT_EQ(seen["revision"], "5") << label;
    EXPECT_EQ(seen["dictation"], "listening") << label;
    EXPECT_EQ(seen["hotkey"], "Ctrl+Space") << label;
  }

  // Snapshots can arrive out of order: an older revision never replaces a newer one.
  order(*host, R"(emit app-state {"revision":3,"state":"idle","settings":{},"error":null})");
  for (const char* label : {"main", "second"}) {
    json older = report_of(*host, label);
    // The payload's 3 proves that the old event did arrive. Only then do the unchanged "5" and
    // "listening" show that it was ignored rather than lost.
    EXPECT_EQ(older["payload"]["revision"], 3) << label;
    EXPECT_EQ(older["revision"], "5") << label;
    EXPECT_EQ(older["dictation"], "listening") << label;
  }

  struct Case {
    std::string page;
    std::string search;
  };
  // The order matters: going to "dictation" after "meetings" shows that the query is taken away
  // again, not merely that it was never set.
  for (Case c : {Case{"meetings", "?page=meetings"}, Case{"dictation", ""}}) {
    order(*host, "emit navigate-page \"" + c.page + "\"");
    json seen = report_of(*host, "main");
    EXPECT_EQ(seen["why"], "navigate-page");
    EXPECT_EQ(seen["page"], c.page);
    EXPECT_EQ(seen["search"], c.search);
    // Reading the second window's report in both passes also clears it away, so the ping check at
    // the end meets the ping and not a leftover page change.
    EXPECT_EQ(report_of(*host, "second")["page"], c.page);
  }

  // Sent without order, because the answer is an error line and no "done emit" is expected.
  host->send("emit ping {not json");
  auto refused = host->wait_line("error emit: ");
  ASSERT_TRUE(refused) << host->transcript();
  EXPECT_EQ(*refused, "The event \"ping\" has a payload that is not JSON.");

  // A page may raise an event too; it reaches the other window as well.
  order(*host, R"(emit ping {"from":"test"})");
  EXPECT_EQ(report_of(*host, "second")["payload"], json({{"from", "test"}}));
}

TEST_F(DesktopShell, ContentSecurityPolicyKeepsThePageOffTheNetwork) {
  // The listener stands in for any server the page might reach. It is close-on-exec, so the host
  // does not inherit it.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0 from the initialiser, so bind picks a free one and getsockname writes it back
  // into addr. A fixed port could clash with another program or a parallel run.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

  auto host = start_page("csp.html?port=" + std::to_string(ntohs(addr.sin_port)));
  json blocked = report_of(*host, "main");
  EXPECT_EQ(blocked["inline"], false) << "an inline script ran";
  EXPECT_EQ(blocked["image"], "blocked");
  EXPECT_EQ(blocked["fetch"], "blocked");
  // The violations are searched as dumped text, so the check depends on the directive names and
  // not on how the page arranges its list.
  std::string violations = blocked["violations"].dump();
  EXPECT_NE(violations.find("img-src"), std::string::npos) << violations;
  EXPECT_NE(violations.find("connect-src"), std::string::npos) << violations;

  // Navigating away and opening a window are refused: the page stays where it was.
  EXPECT_EQ(report_of(*host, "main")["stillHere"], "voxtane:");
  // Nothing calls accept, but the kernel completes connections to a listening socket and marks it
  // readable. A poll with no waiting time that returns 0 therefore means that no connection is
  // pending. It has to come after both reports, when the page has made its attempts.
  pollfd p{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the page reached the local server";
  ::close(listener);
}

TEST_F(DesktopShell, PageAlertAndConfirmAreNativeDialogs) {
  auto host = start_page("dialogs.html");
  EXPECT_EQ(report_of(*host, "main"), json({{"asking", true}}));
  // The title cannot tell a dialog from the page's window, so the window's own id is fetched to
  // rule it out below.
  host->send("handle main");
  auto main_id = host->wait_line("handle ");
  ASSERT_TRUE(main_id) << host->transcript();

  struct Step {
    std::string key;
    json report;
  };
  // Ids that must not be taken for the next dialog: the page's window and the dialogs already
  // answered, which may still be listed for a moment after they close.
  std::vector<std::string> answered = {*main_id};
  // The steps follow the order in which the page opens its dialogs: a confirm refused with Escape,
  // a confirm accepted with Return, then an alert.
  for (const Step& step : {Step{"Escape", {{"confirmed", false}}}, Step{"Return", {{"confirmed", true}}},
                           Step{"Return", {{"alerted", true}}}}) {
    // The dialog is a window of its own, titled like the page's window.
    std::optional<std::string> dialog;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!dialog && std::chrono::steady_clock::now() < deadline) {
      for (const std::string& id : display.windows_named("^Voxtane$")) {
        if (std::find(answered.begin(), answered.end(), id) == answered.end()) dialog = id;
      }
      if (!dialog) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(dialog) << "no dialog for " << step.report.dump() << "\n" << host->transcript();
    answered.push_back(*dialog);
    // xdotool sends a key to the focused window when none is named. --sync waits for the focus to
    // change, otherwise the key could go to the window behind.
    display.run({"xdotool", "windowfocus", "--sync", *dialog});
    display.run({"xdotool", "key", step.key});
    EXPECT_EQ(report_of(*host, "main"), step.report) << step.key;
  }
}

TEST_F(DesktopShell, FileDialogsForSaveAndOpen) {
  TempDir folder;
  // The page gets a folder of this test, so the path to expect is known and nothing is saved
  // elsewhere.
  auto host = start_page("filedialogs.html?dir=" + folder.path().string());
  struct Step {
    std::string title;
    std::string key;
    json report;
  };
  // Return accepts the proposed name, and the answer is the full path in that folder. Escape is
  // not an error: the call succeeds with null. The two titles differ, so waiting for the title is
  // enough here.
  for (const Step& step : {Step{"Export the meeting", "Return", {{"saved", {{"ok", (folder / "notes.md").string()}}}}},
                           Step{"Import a recording", "Escape", {{"opened", {{"ok", nullptr}}}}}}) {
    auto dialog = display.wait_for_window("^" + step.title + "$", 30s);
    ASSERT_TRUE(dialog) << step.title << "\n" << host->transcript();
    display.run({"xdotool", "windowfocus", "--sync", *dialog});
    display.run({"xdotool", "key", step.key});
    EXPECT_EQ(report_of(*host, "main"), step.report) << step.title;
  }
}

TEST_F(DesktopShell, WindowOperationsFromAnotherThreadAndExitWithACode) {
  auto host = start_host({"--title", "Voxtane operations"});
  ASSERT_TRUE(host->wait_line("ready"));
  ASSERT_TRUE(display.wait_for_window("^Voxtane operations$", 30s));

  order(*host, "hide main");
  // The host answers with two lines, "done visible" and the value. order takes the first, and the
  // value is read separately.
  order(*host, "visible main");
  EXPECT_TRUE(host->wait_line("visible false"));
  // Asks the X server as well, so the check does not rest on the host's own word alone.
  EXPECT_TRUE(display.windows_named("^Voxtane operations$").empty());
  order(*host, "show main");
  order(*host, "visible main");
  EXPECT_TRUE(host->wait_line("visible true"));

  // The last window going away asks to exit without a code; the host refuses, as the
  // application does, and goes on with no window at all.
  order(*host, "destroy main");
  EXPECT_TRUE(host->wait_line("window main destroyed"));
  EXPECT_TRUE(host->wait_line("exit-requested none"));
  // An answer of any kind shows that the host outlived its last window; the error shows that the
  // label is gone.
  host->send("visible main");
  auto missing = host->wait_line("error visible: ");
  ASSERT_TRUE(missing) << host->transcript();
  EXPECT_EQ(*missing, "There is no window labelled \"main\".");

  // An exit with a code is carried out, unlike the request without one above, and the code becomes
  // the exit status of the process.
  host->send("exit 3");
  EXPECT_TRUE(host->wait_line("exit-requested 3"));
  auto status = host->wait_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 3);
}

// A call from the pool gives up after its limit while the main thread is held; the work it queued
// owns everything it uses and runs cleanly once the main thread comes to it.
TEST_F(DesktopShell, AWindowCallGivesUpWhileTheMainThreadIsHeldAndItsWorkRunsLater) {
  // The limit is set to one second so that the test can measure it.
  auto host = start_host({"--title", "Voxtane held", "--call-limit-ms", "1000"});
  ASSERT_TRUE(host->wait_line("ready")) << host->transcript();
  ASSERT_TRUE(display.wait_for_window("^Voxtane held$", 30s));

  order(*host, "hold-main");
  // This is done as soon as the call has been handed to the pool. The outcome follows on a line of
  // its own, with the milliseconds waited and then the error.
  order(*host, "pool-hide main");
  auto given_up = host->wait_line("pool-hide ", 15s);
  ASSERT_TRUE(given_up) << host->transcript();
  // stoi stops at the first character that is no digit, so "1003 error: ..." gives 1003.
  const int waited = std::stoi(*given_up);
  // With a limit of 1000, at least 900 shows that the call did wait and was not refused at once,
  // with a little room for timing. Less than 5000 shows that it gave up by itself, since the main
  // thread is still held here.
  EXPECT_GE(waited, 900) << *given_up;
  EXPECT_LT(waited, 5000) << *given_up;
  EXPECT_NE(given_up->find(" error: The window system did not answer in time."), std::string::npos) << *given_up;

  order(*host, "release-main");
  // The hide left behind ran first; calls answer again.
  order(*host, "visible main");
  // The caller was told of an error, yet the window did get hidden: giving up ends the waiting,
  // not the queued work.
  EXPECT_TRUE(host->wait_line("visible false")) << host->transcript();
  order(*host, "show main");
  order(*host, "visible main");
  EXPECT_TRUE(host->wait_line("visible true")) << host->transcript();

  host->send("exit 0");
  auto status = host->wait_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

TEST_F(DesktopShell, TrayMenuOnTheSessionBus) {
  // Declared before the host and so destroyed after it; the host never outlives its bus.
  SessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  auto host = std::make_unique<DesktopHost>(display, runtime.path(), std::vector<std::string>{}, &bus);
  ASSERT_TRUE(host->wait_line("ready")) << host->transcript();

  // No tray host runs here: the item is only on the bus, under its own connection.
  const std::string item = "/org/ayatana/NotificationItem/voxtane";
  std::string owner;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (owner.empty() && std::chrono::steady_clock::now() < deadline) {
    // The connection has no known name to ask for, so the unique names on the bus are listed and
    // tried in turn until one has the menu.
    auto names = bus.run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                          "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames"});
    std::smatch m;
    std::string text = names.output;
    // The match points into text, so the name is copied out before the loop step replaces text
    // with the rest. Cutting the quotes turns "':1.12'" into ":1.12".
    for (std::regex unique("':1\\.[0-9]+'"); std::regex_search(text, m, unique); text = m.suffix()) {
      std::string name = m.str().substr(1, m.length() - 2);
      auto layout = bus.run({"gdbus", "introspect", "--session", "--dest", name, "--object-path", item + "/Menu"});
      if (layout.status.success() && layout.output.find("com.canonical.dbusmenu") != std::string::npos) owner = name;
    }
    if (owner.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(owner.empty()) << "the tray item never appeared on the bus";

  // The "--" ends gdbus's options. Without it, an argument such as "-1" for the layout depth would
  // be read as an option.
  auto call = [&](const std::string& path, const std::string& method, std::vector<std::string> args) {
    std::vector<std::string> command = {"gdbus", "call", "--session", "--dest", owner, "--object-path", path,
                                        "--method", method, "--"};
    command.insert(command.end(), args.begin(), args.end());
    return bus.run(command).output;
  };
  auto title = [&] { return call(item, "org.freedesktop.DBus.Properties.Get", {"org.kde.StatusNotifierItem", "Title"}); };
  // gdbus prints the reply as a tuple holding one variant, hence the brackets, the comma and the
  // line break.
  EXPECT_EQ(title(), "(<'Voxtane \u00b7 local dictation'>,)\n");
  order(*host, "tooltip Voxtane \u00b7 listening");
  EXPECT_EQ(title(), "(<'Voxtane \u00b7 listening'>,)\n");

  // Parent 0 is the root of the menu and depth -1 means all levels. Asking for labels alone keeps
  // other properties out of the entries, which the patterns below rely on.
  std::string layout = call(item + "/Menu", "com.canonical.dbusmenu.GetLayout", {"0", "-1", "[\"label\"]"});
  std::smatch open_entry, quit_entry;
  ASSERT_TRUE(std::regex_search(layout, open_entry, std::regex("\\((\\d+), \\{'label': <'Open Voxtane'>\\}"))) << layout;
  ASSERT_TRUE(std::regex_search(layout, quit_entry, std::regex("\\((\\d+), \\{'label': <'Quit Voxtane'>\\}"))) << layout;
  // The positions in the printed layout give the order of the entries: Open comes before Quit.
  EXPECT_LT(open_entry.position(), quit_entry.position());

  // The number captured from the layout is the entry's id. Ids are read from the menu rather than
  // written down here, so they may change freely.
  call(item + "/Menu", "com.canonical.dbusmenu.Event", {open_entry[1].str(), "clicked", "<0>", "0"});
  EXPECT_TRUE(host->wait_line("tray settings")) << host->transcript();
  call(item + "/Menu", "com.canonical.dbusmenu.Event", {quit_entry[1].str(), "clicked", "<0>", "0"});
  EXPECT_TRUE(host->wait_line("tray quit")) << host->transcript();
  auto status = host->wait_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

TEST_F(DesktopShell, SecondStartHandsOverItsArgumentsAndExits) {
  auto first = start_host({});
  ASSERT_TRUE(first->wait_line("ready")) << first->transcript();

  // The non-ASCII argument shows that the text survives the trip between the two processes.
  auto second = start_host({"--startup", "Grüße"});
  EXPECT_TRUE(second->wait_line("handed-over", 15s)) << second->transcript();
  auto status = second->wait_exit(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);

  auto handed = first->wait_line("second-start ");
  ASSERT_TRUE(handed) << first->transcript();
  json start = json::parse(*handed);
  // Two plain strings in braces make a JSON array, while pairs in braces make an object.
  EXPECT_EQ(start["arguments"], json({"--startup", "Grüße"}));
  // Both hosts are started from this process, so its own working directory is the one to expect.
  EXPECT_EQ(start["workingDirectory"], std::filesystem::current_path().string());

  // An instance that was killed leaves its socket behind; the next start takes it over.
  first->kill();
  auto third = start_host({});
  EXPECT_TRUE(third->wait_line("ready")) << third->transcript();
}

}  // namespace
}  // namespace vx::test
