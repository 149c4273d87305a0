/*
 * Checks the choice of a paste chord against live processes and an X server started for the test.
 * show_window starts a helper program and reads its window id from the helper's output; the test
 * then asks about that process and that window. The second test puts the same question about open
 * files to its own process, while it holds a pseudo-terminal master, after it has closed it, and
 * through a callback that runs without privileges.
 */
#include <gtest/gtest.h>
#include "vx_test_paths.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/paste_chord.hpp"
#include "platform/process.hpp"
#include "support/unprivileged.hpp"
#include "support/x11_display.hpp"

// A program that no table names is recognised by what it is: a real X window of an unknown class,
// owned by a process that holds a pseudo-terminal master open or does not.
namespace vx::platform {
namespace {

using namespace std::chrono_literals;

struct Shown {
  ChildProcess process;
  WindowId window = 0;
};

std::optional<Shown> show_window(bool with_pty) {
  ProcessCommand command;
  command.program = VX_TOOLS_DIR "/pty_window";
  if (!with_pty) command.arguments = {"--no-pty"};
  // The pipe is how the test ends the helper later: closing it tells the helper to leave.
  command.stdin_mode = Stdio::pipe;
  command.stdout_mode = Stdio::pipe;
  auto child = start_process(command);
  EXPECT_TRUE(child) << (child ? "" : child.error().message);
  if (!child) return std::nullopt;
  auto line = test::read_line_within(child->stdout_pipe(), 20s);
  EXPECT_TRUE(line && line->starts_with("ready 0x")) << line.value_or("(nothing)");
  if (!line || !line->starts_with("ready 0x")) return std::nullopt;
  // Skips the six characters of "ready " and reads the rest as hexadecimal with its prefix, so
  // "ready 0x1a" gives window 26.
  const WindowId window = std::stoull(line->substr(6), nullptr, 16);
  return Shown{std::move(*child), window};
}

TEST(DesktopPasteChord, AnUnnamedTerminalIsRecognisedByItsPseudoTerminal) {
  auto display = test::X11Display::start();
  ASSERT_TRUE(display) << display.error();
  struct Case {
    bool with_pty;
    PasteChoice expected;
  };
  const Case cases[] = {
      {true, {PasteChord::ctrl_shift_v, ChordBasis::recognised}},
      {false, {PasteChord::ctrl_v, ChordBasis::recognised}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.with_pty ? "with a pseudo-terminal" : "without one");
    auto shown = show_window(c.with_pty);
    ASSERT_TRUE(shown);
    const auto pid = static_cast<std::uint32_t>(shown->process.pid());
    // An unknown answer is an empty optional, which equals neither true nor false and so fails
    // both rows.
    EXPECT_EQ(process_holds_pty_master(pid), c.with_pty);
    EXPECT_EQ(x11_paste_chord(shown->window, shown->window, pid), c.expected);
    // Without an owner to look at, only the fallback is left.
    EXPECT_EQ(x11_paste_chord(shown->window, shown->window, 0),
              (PasteChoice{PasteChord::ctrl_v, ChordBasis::fallback}));
    shown->process.stdin_pipe().reset();
    EXPECT_TRUE(shown->process.wait_for(10s));
  }
}

TEST(PasteChordRecognition, ReadsTheOpenFilesOfAProcess) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  const auto self = static_cast<std::uint32_t>(::getpid());
  EXPECT_EQ(process_holds_pty_master(self), true);
  ::close(master);
  // This also needs the test process to hold no other master, so a descriptor left open earlier
  // would make it fail.
  EXPECT_EQ(process_holds_pty_master(self), false);
  EXPECT_EQ(process_holds_pty_master(0), std::nullopt);
  // Another user's process cannot be looked at.
  const std::string seen = test::run_unprivileged([self] {
    const auto held = process_holds_pty_master(self);
    return std::string(held ? (*held ? "terminal" : "no terminal") : "unknown");
  });
  // Only root can switch to another user, so only then does the callback look at a process that is
  // not its own user's.
  if (::geteuid() == 0) {
    EXPECT_EQ(seen, "unknown");
  }
}

}  // namespace
}  // namespace vx::platform
