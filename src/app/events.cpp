/*
 * Keeps the listeners and the shell's two callbacks under one mutex and runs them with it
 * released. Callbacks are held through shared pointers: a caller copies the pointers under the
 * lock, and what it copied stays alive even if another thread removes or replaces it meanwhile.
 * Exceptions thrown by callbacks become failed results here and do not reach the publisher.
 */
#include "app/events.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

namespace vx::app {

std::uint64_t EventBus::listen(std::string event, Listener listener) {
  auto shared = std::make_shared<const Listener>(std::move(listener));
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  listeners_.push_back(Entry{id, std::move(event), std::move(shared)});
  return id;
}

void EventBus::unlisten(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // An unknown id removes nothing. An emit that has already copied its list still calls the
  // removed listener, so what the listener captures must stay valid beyond this call.
  std::erase_if(listeners_, [id](const Entry& entry) { return entry.id == id; });
}

void EventBus::attach_web_views(WebViewForwarder forward) {
  // An empty function becomes a null pointer, so emit's one pointer test covers both never
  // attached and detached.
  auto shared = forward ? std::make_shared<const WebViewForwarder>(std::move(forward)) : nullptr;
  std::lock_guard lock(mutex_);
  web_views_ = std::move(shared);
}

void EventBus::attach_tray(TooltipSetter set_tooltip) {
  auto shared = set_tooltip ? std::make_shared<const TooltipSetter>(std::move(set_tooltip)) : nullptr;
  std::lock_guard lock(mutex_);
  tray_ = std::move(shared);
}

Result<> EventBus::emit(std::string_view event, std::string_view payload_json) {
  std::shared_ptr<const WebViewForwarder> web_views;
  std::vector<std::shared_ptr<const Listener>> listeners;
  {
    std::lock_guard lock(mutex_);
    web_views = web_views_;
    for (const Entry& entry : listeners_) {
      if (entry.event == event) listeners.push_back(entry.listener);
    }
  }
  if (web_views) {
    try {
      VX_RETURN_IF_ERROR((*web_views)(event, payload_json));
    } catch (const std::exception& error) {
      return fail(fmt::format("The event \"{}\" could not reach the windows: {}", event, error.what()));
    } catch (...) {
      return fail(fmt::format("The event \"{}\" could not reach the windows.", event));
    }
  }
  std::size_t failed = 0;
  for (const auto& listener : listeners) {
    try {
      (*listener)(payload_json);
    } catch (...) {
      ++failed;
    }
  }
  // With three listeners of which the second throws, the first and third still run and the message
  // counts 1.
  if (failed != 0) return fail(fmt::format("{} listener(s) of the event \"{}\" failed.", failed, event));
  return {};
}

Result<> EventBus::set_tray_tooltip(std::string_view tray_id, std::string_view tooltip) {
  std::shared_ptr<const TooltipSetter> tray;
  {
    std::lock_guard lock(mutex_);
    tray = tray_;
  }
  if (!tray) return fail(fmt::format("There is no tray icon \"{}\".", tray_id));
  try {
    return (*tray)(tray_id, tooltip);
  } catch (const std::exception& error) {
    return fail(fmt::format("The tray tooltip could not be set: {}", error.what()));
  } catch (...) {
    return fail("The tray tooltip could not be set.");
  }
}

}  // namespace vx::app
