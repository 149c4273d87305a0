#pragma once

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/pulse_daemon.hpp"
#include "support/xvfb_display.hpp"

namespace vx::test {

// The real application's tray menu as a StatusNotifier host sees it on the session bus, clicked
// as a user clicks it.
class TrayMenu {
 public:
  static constexpr const char* kItem = "/org/ayatana/NotificationItem/voxtane";

  // Waits for the item to appear on the bus and reads its entries; none when it never did.
  explicit TrayMenu(const SessionBus& bus) : bus_(bus) {
    wait_until(
        [&] {
          auto names = bus_.run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                 "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames"});
          std::smatch m;
          std::string text = names.output;
          for (std::regex unique("':1\\.[0-9]+'"); std::regex_search(text, m, unique); text = m.suffix()) {
            std::string name = m.str().substr(1, m.length() - 2);
            std::vector<std::string> introspect = {"gdbus", "introspect", "--session", "--dest"};
            introspect.push_back(name);
            introspect.push_back("--object-path");
            introspect.push_back(menu_path());
            auto layout = bus_.run(introspect);
            if (layout.status.success() && layout.output.find("com.canonical.dbusmenu") != std::string::npos) {
              owner_ = name;
            }
          }
          return !owner_.empty();
        },
        std::chrono::seconds(30));
    if (owner_.empty()) return;
    layout_ = call({"com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[\"label\"]"});
    std::smatch m;
    std::string rest = layout_;
    for (std::regex entry("\\((\\d+), \\{'label': <'([^']*)'>\\}"); std::regex_search(rest, m, entry);
         rest = m.suffix()) {
      if (m[1] == "0") continue;  // the menu itself
      labels_.push_back(m[2]);
      ids_[m[2]] = m[1];
    }
  }

  bool found() const { return !owner_.empty(); }
  const std::vector<std::string>& labels() const { return labels_; }
  const std::string& layout() const { return layout_; }
  void click(const std::string& label) const {
    call({"com.canonical.dbusmenu.Event", "--", ids_.at(label), "clicked", "<0>", "0"});
  }

 private:
  std::string call(std::vector<std::string> args) const {
    std::vector<std::string> c = {"gdbus", "call", "--session", "--dest", owner_, "--object-path", menu_path(),
                                  "--method"};
    c.insert(c.end(), args.begin(), args.end());
    return bus_.run(c).output;
  }

  // Spelled out whole: g++ 12 takes the joined form for an out-of-bounds copy once it is inlined.
  static std::string menu_path() { return "/org/ayatana/NotificationItem/voxtane/Menu"; }

  const SessionBus& bus_;
  std::string owner_;
  std::string layout_;
  std::vector<std::string> labels_;
  std::map<std::string, std::string> ids_;
};

}  // namespace vx::test
