#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

// The application's in-process event bus: named events with JSON text payloads, delivered to the
// web views (through whatever the desktop shell attaches) and to the application's own listeners.
// Without a shell the web-view step has nobody to reach and publication works just the same.
namespace vx::app {

inline constexpr std::string_view kAppStateEvent = "app-state";
inline constexpr std::string_view kTrayIconId = "voxtane";

class EventBus {
 public:
  using Listener = std::function<void(std::string_view payload_json)>;
  // Sends one event to every web view of the application.
  using WebViewForwarder = std::function<Result<>(std::string_view event, std::string_view payload_json)>;
  // Sets the tooltip of the tray icon with that id; fails when there is no such icon.
  using TooltipSetter = std::function<Result<>(std::string_view tray_id, std::string_view tooltip)>;

  EventBus() = default;
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Registers a listener for one event name; the id removes it again.
  std::uint64_t listen(std::string event, Listener listener);
  void unlisten(std::uint64_t id);

  // The desktop shell attaches its web views and its tray; an empty function detaches them.
  void attach_web_views(WebViewForwarder forward);
  void attach_tray(TooltipSetter set_tooltip);

  // Sends the event first to every web view, then to every listener of its name, on the calling
  // thread. When the web views fail, the listeners do not get the event and the web views' error
  // is returned; a listener that throws is skipped and reported once the others have run.
  [[nodiscard]] Result<> emit(std::string_view event, std::string_view payload_json);

  // "There is no tray icon \"{id}\"." while no tray is attached.
  [[nodiscard]] Result<> set_tray_tooltip(std::string_view tray_id, std::string_view tooltip);

 private:
  struct Entry {
    std::uint64_t id;
    std::string event;
    std::shared_ptr<const Listener> listener;
  };

  // Every call copies what it needs under the lock and runs it outside, so a listener may emit,
  // listen or publish in turn, and events are handled on several threads at once.
  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::vector<Entry> listeners_;
  std::shared_ptr<const WebViewForwarder> web_views_;
  std::shared_ptr<const TooltipSetter> tray_;
};

}  // namespace vx::app
