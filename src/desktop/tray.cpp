/*
 * Puts an icon with a menu into the desktop's tray through AppIndicator. Tray::create writes the
 * PNG to a folder, builds the GTK menu and hands both to the indicator; a click on an entry then
 * reaches the configured callback through a small record kept for it. Impl owns the icon folder,
 * widgets and records together, so a failed create and a normal destruction clean up by the same
 * path.
 */
#include "desktop/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "desktop/single_instance.hpp"

namespace vx::desktop {
namespace {

// The signal handler holds a bare pointer to this record, and the record one to the callback in
// Impl's config, so both must outlive the menu widgets.
struct MenuItem {
  std::string id;
  const std::function<void(std::string_view)>* on_menu = nullptr;
};

// GTK calls this from C code, which an exception must not cross; a failing callback is logged and
// the tray goes on.
void on_item_activate(GtkMenuItem* /*item*/, gpointer data) noexcept {
  auto* entry = static_cast<MenuItem*>(data);
  try {
    if (*entry->on_menu) (*entry->on_menu)(entry->id);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Voxtane: the tray menu entry \"%s\" failed: %s\n", entry->id.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "Voxtane: the tray menu entry \"%s\" failed.\n", entry->id.c_str());
  }
}

}  // namespace

struct Tray::Impl {
  TraySpec config;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::vector<std::unique_ptr<MenuItem>> items;
  std::filesystem::path icon_dir;

  // The members, items among them, go only after this body, so the menu is released while its
  // records still exist. remove_all takes an error code because a destructor must not throw.
  ~Impl() {
    if (indicator != nullptr) {
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator);
    }
    if (menu != nullptr) g_object_unref(menu);
    std::error_code ec;
    if (!icon_dir.empty()) std::filesystem::remove_all(icon_dir, ec);
  }
};

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tray::~Tray() = default;

const std::string& Tray::id() const { return impl_->config.id; }

void Tray::set_tooltip(std::string_view tooltip) {
  impl_->config.tooltip = std::string(tooltip);
  app_indicator_set_title(impl_->indicator, impl_->config.tooltip.c_str());
}

Result<std::unique_ptr<Tray>> Tray::create(TraySpec config) {
  static const std::string kNoIcon = "The tray icon could not be created.";
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);

  // StatusNotifier hosts load icons by name from a theme folder, so the PNG carried in
  // the executable is written once into a private folder of this process.
  std::string icon_name = "image-missing";
  if (!impl->config.icon_png.empty()) {
    auto runtime = user_runtime_dir();
    if (!runtime) return fail(kNoIcon);
    impl->icon_dir = *runtime / ("voxtane-tray-" + std::to_string(::getpid()));
    std::error_code ec;
    std::filesystem::create_directories(impl->icon_dir, ec);
    // The indicator looks the icon up by its name without the extension: for the id "main" the
    // file is main-icon.png and the name main-icon.
    icon_name = impl->config.id + "-icon";
    std::ofstream out(impl->icon_dir / (icon_name + ".png"), std::ios::binary | std::ios::trunc);
    out.write(impl->config.icon_png.data(), static_cast<std::streamsize>(impl->config.icon_png.size()));
    // Flushing here brings out a failed open or write before the indicator is told of the file.
    if (ec || !out.flush()) return fail(kNoIcon);
  }

  impl->menu = gtk_menu_new();
  // A new menu has a floating reference; sinking it makes it ours, matched by the unref in ~Impl.
  g_object_ref_sink(impl->menu);
  for (const TrayMenuEntry& entry : impl->config.menu) {
    GtkWidget* widget = nullptr;
    if (entry.id.empty()) {
      widget = gtk_separator_menu_item_new();
    } else {
      widget = gtk_menu_item_new_with_label(entry.label.c_str());
      auto item = std::make_unique<MenuItem>(MenuItem{entry.id, &impl->config.on_menu});
      g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), item.get());
      // Growing the vector moves the unique_ptr, not the record, so the pointer given to the
      // signal stays good.
      impl->items.push_back(std::move(item));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), widget);
    gtk_widget_show(widget);
  }

  impl->indicator = app_indicator_new(impl->config.id.c_str(), icon_name.c_str(),
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (impl->indicator == nullptr) return fail(kNoIcon);
  if (!impl->icon_dir.empty()) {
    // The indicator's fallback for hosts without StatusNotifier looks for its folder on the default
    // theme's search path and, when the folder is not there, reads past the end of that list. With
    // the folder already on it the search stops at the folder.
    if (GtkIconTheme* theme = gtk_icon_theme_get_default(); theme != nullptr) {
      gtk_icon_theme_append_search_path(theme, impl->icon_dir.c_str());
    }
    app_indicator_set_icon_theme_path(impl->indicator, impl->icon_dir.c_str());
  }
  app_indicator_set_icon_full(impl->indicator, icon_name.c_str(), impl->config.tooltip.c_str());
  app_indicator_set_title(impl->indicator, impl->config.tooltip.c_str());
  app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
  // Made active last, so the icon appears with its picture, title and menu in place.
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

bool Tray::set_activate_entry(std::string_view entry_id) {
  // The menu's children stand in the order of the configured entries, separators included.
  GList* children = gtk_container_get_children(GTK_CONTAINER(impl_->menu));
  GtkWidget* target = nullptr;
  std::size_t index = 0;
  for (GList* child = children; child != nullptr && index < impl_->config.menu.size(); child = child->next, ++index) {
    // Separators have empty ids, so an empty entry_id must not match. With "open", a separator and
    // "quit", the id "quit" picks the child at index 2; among duplicate ids the last one wins.
    if (impl_->config.menu[index].id == entry_id && !entry_id.empty()) target = GTK_WIDGET(child->data);
  }
  g_list_free(children);
  if (target == nullptr) return false;
  app_indicator_set_secondary_activate_target(impl_->indicator, target);
  return true;
}

}  // namespace vx::desktop
