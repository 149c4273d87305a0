/*
 * Pins down the delivery rules of EventBus. An emitted event goes first to the attached web view
 * function and, if that succeeds, to the listeners of its name in the order they registered. A
 * failing web view function ends the event and its error comes back from emit, while a failing
 * listener is counted and the others still run. The tests note what was heard in a log or a
 * counter.
 */
#include "app/events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vx::app {
namespace {

using Log = std::vector<std::string>;

// The listener for the other event sits between the two for "app-state", so the log proves the
// filter by name as well as the order.
TEST(EventBus, ListenersHearOnlyTheirEventInRegistrationOrder) {
  EventBus bus;
  Log log;
  bus.listen("app-state", [&](std::string_view payload) { log.push_back("first " + std::string(payload)); });
  bus.listen("navigate-page", [&](std::string_view payload) { log.push_back("page " + std::string(payload)); });
  bus.listen("app-state", [&](std::string_view payload) { log.push_back("second " + std::string(payload)); });
  ASSERT_TRUE(bus.emit("app-state", "{\"revision\":1}"));
  EXPECT_EQ(log, (Log{"first {\"revision\":1}", "second {\"revision\":1}"}));
}

TEST(EventBus, WebViewsGetTheEventBeforeTheListeners) {
  EventBus bus;
  Log log;
  bus.attach_web_views([&](std::string_view event, std::string_view payload) -> Result<> {
    log.push_back("web " + std::string(event) + " " + std::string(payload));
    return {};
  });
  bus.listen("app-state", [&](std::string_view) { log.push_back("listener"); });
  ASSERT_TRUE(bus.emit("app-state", "{}"));
  EXPECT_EQ(log, (Log{"web app-state {}", "listener"}));

  // Detached again, the listeners still hear every event.
  bus.attach_web_views(nullptr);
  ASSERT_TRUE(bus.emit("app-state", "{}"));
  EXPECT_EQ(log, (Log{"web app-state {}", "listener", "listener"}));
}

// An error returned by the web views comes back word for word; an exception is wrapped in a
// message naming the event. Attaching again replaces the former function.
TEST(EventBus, FailedWebViewsKeepTheEventFromTheListeners) {
  EventBus bus;
  int heard = 0;
  bus.listen("app-state", [&](std::string_view) { ++heard; });
  bus.attach_web_views([](std::string_view, std::string_view) -> Result<> { return fail("The window is gone."); });
  EXPECT_EQ(bus.emit("app-state", "{}").error(), "The window is gone.");
  bus.attach_web_views([](std::string_view, std::string_view) -> Result<> { throw std::runtime_error("boom"); });
  EXPECT_EQ(bus.emit("app-state", "{}").error(), "The event \"app-state\" could not reach the windows: boom");
  EXPECT_EQ(heard, 0);
}

// The throwing listener is registered first, so a count of 1 proves that the round went on after
// it.
TEST(EventBus, AThrowingListenerDoesNotStopTheOthers) {
  EventBus bus;
  int heard = 0;
  bus.listen("app-state", [](std::string_view) { throw std::runtime_error("listener failed"); });
  bus.listen("app-state", [&](std::string_view) { ++heard; });
  EXPECT_EQ(bus.emit("app-state", "{}").error(), "1 listener(s) of the event \"app-state\" failed.");
  EXPECT_EQ(heard, 1);
}

TEST(EventBus, RemovedListenersHearNothing) {
  EventBus bus;
  int heard = 0;
  const auto id = bus.listen("app-state", [&](std::string_view) { ++heard; });
  ASSERT_TRUE(bus.emit("app-state", "{}"));
  bus.unlisten(id);
  ASSERT_TRUE(bus.emit("app-state", "{}"));
  EXPECT_EQ(heard, 1);
}

// The listener calls back into the bus, so it must run without a lock that listen or emit would
// wait for.
TEST(EventBus, AListenerMayRegisterAndEmitInTurn) {
  EventBus bus;
  Log log;
  bus.listen("app-state", [&](std::string_view) {
    log.push_back("state");
    bus.listen("navigate-page", [&](std::string_view page) { log.push_back(std::string(page)); });
    (void)bus.emit("navigate-page", "\"setup\"");
  });
  ASSERT_TRUE(bus.emit("app-state", "{}"));
  EXPECT_EQ(log, (Log{"state", "\"setup\""}));
}

// With no tray attached the bus makes the error itself; afterwards the attached function decides
// which ids exist.
TEST(EventBus, TrayTooltipGoesToTheAttachedTray) {
  EventBus bus;
  EXPECT_EQ(bus.set_tray_tooltip("voxtane", "Voxtane").error(), "There is no tray icon \"voxtane\".");
  std::string tooltip;
  bus.attach_tray([&](std::string_view id, std::string_view text) -> Result<> {
    if (id != "voxtane") return fail("There is no tray icon \"" + std::string(id) + "\".");
    tooltip = text;
    return {};
  });
  ASSERT_TRUE(bus.set_tray_tooltip("voxtane", "Voxtane \u00b7 Ctrl+Space \u00b7 Idle"));
  EXPECT_EQ(tooltip, "Voxtane \u00b7 Ctrl+Space \u00b7 Idle");
  EXPECT_FALSE(bus.set_tray_tooltip("other", "x"));
}

TEST(EventBus, EventsFromManyThreadsAllArrive) {
  EventBus bus;
  std::atomic<int> heard = 0;
  bus.listen("app-state", [&](std::string_view) { ++heard; });
  {
    // A jthread joins when destroyed, so leaving this block waits for the emitters before heard is
    // read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 500; ++i) (void)bus.emit("app-state", "{}");
      });
    }
    // Registration races the emitters; the new listener only ever hears complete events.
    bus.listen("app-state", [](std::string_view payload) { EXPECT_EQ(payload, "{}"); });
  }
  // The counting listener was registered before the threads started, so it must hear all 4000
  // events.
  EXPECT_EQ(heard.load(), 8 * 500);
}

}  // namespace
}  // namespace vx::app
