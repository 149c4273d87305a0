#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "desktop/shell.hpp"

namespace vx::desktop {

// One StatusNotifier tray icon with its menu (Ayatana AppIndicator). Where the
// desktop has no tray host the icon simply stays unseen; the program goes on.
// Created, changed and dropped on the main thread only.
class Tray {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Tray>> create(TraySpec config);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  const std::string& id() const;
  // StatusNotifier has no hover text of its own: the tooltip is the item's title.
  void set_tooltip(std::string_view tooltip);

  struct Impl;

  // The menu entry that the icon's secondary activation (middle click) activates; false when the
  // menu has no entry with that id.
  bool set_activate_entry(std::string_view entry_id);

 private:
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vx::desktop
