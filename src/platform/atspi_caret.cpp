#include "platform/atspi_caret.hpp"

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// The AT-SPI protocol is spoken here over a private D-Bus connection of our own rather than
// through libatspi: in the application process GTK's accessibility bridge already uses
// libatspi's one shared connection and dispatches it on the GTK main thread, which a reader
// on another thread must not race.
namespace vx::platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A hung application must not hold the status window for long.
constexpr int kCallTimeoutMs = 250;
// How long a missing bus, or a process that is not on it, is taken as final.
constexpr auto kBusRetry = 5s;
constexpr auto kProcessRetry = 2s;
// A fresh search for the focused control, at most this often per application.
constexpr auto kSearchInterval = 200ms;
// Large trees (documents, web pages) are not walked whole.
constexpr int kSearchBudget = 1500;

constexpr std::uint32_t kStateActive = 1;
constexpr std::uint32_t kStateFocused = 12;
constexpr std::uint32_t kStateShowing = 25;
constexpr std::uint32_t kStateManagesDescendants = 31;
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr std::uint32_t kScreenCoordinates = 0;

struct VariantDeleter {
  void operator()(GVariant* v) const noexcept { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

struct ConnectionDeleter {
  void operator()(GDBusConnection* c) const noexcept {
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }
};
using Connection = std::unique_ptr<GDBusConnection, ConnectionDeleter>;

struct ObjectRef {
  std::string name;
  std::string path;
};

struct Reader {
  std::mutex mutex;
  Connection bus;
  Clock::time_point bus_retry_at{};
  std::map<std::uint32_t, std::string> names;  // process → its unique name on the bus
  std::map<std::uint32_t, Clock::time_point> absent_until;
  std::uint32_t focused_process = 0;
  std::optional<ObjectRef> focused;
  Clock::time_point searched_at{};
};

Reader& reader() {
  static Reader* r = new Reader();  // never destroyed: a follow task may ask at exit
  return *r;
}

Variant call(GDBusConnection* bus, const std::string& name, const std::string& path, const char* interface,
             const char* method, GVariant* arguments, const char* reply_type, bool auto_start = false) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, name.c_str(), path.c_str(), interface, method, arguments, G_VARIANT_TYPE(reply_type),
      auto_start ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return Variant(reply);
}

Connection connect(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return Connection(connection);
}

// The session bus without autolaunching one: a session that has none has no accessibility bus.
std::string session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0')
    return address;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    std::error_code error;
    const std::filesystem::path socket = std::filesystem::path(runtime) / "bus";
    if (std::filesystem::exists(socket, error)) return "unix:path=" + socket.string();
  }
  return {};
}

Connection open_accessibility_bus() {
  std::string address;
  if (const char* given = std::getenv("AT_SPI_BUS_ADDRESS"); given != nullptr && *given != '\0') {
    address = given;
  } else {
    const std::string session_address = session_bus_address();
    if (session_address.empty()) return nullptr;
    Connection session = connect(session_address);
    if (!session) return nullptr;
    // The bus launcher is started on demand, as every accessible application does.
    Variant reply = call(session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, "(s)",
                         true);
    if (!reply) return nullptr;
    const gchar* text = nullptr;
    g_variant_get(reply.get(), "(&s)", &text);
    address = text != nullptr ? text : "";
  }
  if (address.empty()) return nullptr;
  return connect(address);
}

GDBusConnection* bus(Reader& r) {
  if (r.bus && !g_dbus_connection_is_closed(r.bus.get())) return r.bus.get();
  r.bus.reset();
  r.names.clear();
  r.focused.reset();
  if (Clock::now() < r.bus_retry_at) return nullptr;
  r.bus = open_accessibility_bus();
  if (!r.bus) r.bus_retry_at = Clock::now() + kBusRetry;
  return r.bus.get();
}

std::optional<std::uint32_t> process_of(GDBusConnection* bus, const std::string& name) {
  Variant reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)");
  if (!reply) return std::nullopt;
  std::uint32_t pid = 0;
  g_variant_get(reply.get(), "(u)", &pid);
  return pid;
}

// The unique bus name of the application in the process; looked up again when it went away.
std::optional<std::string> name_of(Reader& r, GDBusConnection* bus, std::uint32_t process) {
  if (auto known = r.names.find(process); known != r.names.end()) {
    if (process_of(bus, known->second) == process) return known->second;
    r.names.erase(known);
  }
  if (auto absent = r.absent_until.find(process); absent != r.absent_until.end()) {
    if (Clock::now() < absent->second) return std::nullopt;
    r.absent_until.erase(absent);
  }
  Variant reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                       nullptr, "(as)");
  if (reply) {
    GVariantIter* names = nullptr;
    g_variant_get(reply.get(), "(as)", &names);
    const gchar* name = nullptr;
    std::optional<std::string> found;
    while (!found && g_variant_iter_loop(names, "&s", &name)) {
      if (name[0] == ':' && process_of(bus, name) == process) found = name;
    }
    g_variant_iter_free(names);
    if (found) {
      r.names[process] = *found;
      return found;
    }
  }
  r.absent_until[process] = Clock::now() + kProcessRetry;
  return std::nullopt;
}

std::optional<std::uint64_t> states_of(GDBusConnection* bus, const ObjectRef& object) {
  Variant reply =
      call(bus, object.name, object.path, "org.a11y.atspi.Accessible", "GetState", nullptr, "(au)");
  if (!reply) return std::nullopt;
  GVariantIter* words = nullptr;
  g_variant_get(reply.get(), "(au)", &words);
  std::uint64_t states = 0;
  std::uint32_t word = 0;
  for (int i = 0; i < 2 && g_variant_iter_next(words, "u", &word); ++i) states |= std::uint64_t{word} << (32 * i);
  g_variant_iter_free(words);
  return states;
}

bool has(std::uint64_t states, std::uint32_t state) { return (states >> state) & 1U; }

std::vector<ObjectRef> children_of(GDBusConnection* bus, const ObjectRef& object) {
  std::vector<ObjectRef> children;
  Variant reply =
      call(bus, object.name, object.path, "org.a11y.atspi.Accessible", "GetChildren", nullptr, "(a(so))");
  if (!reply) return children;
  GVariantIter* list = nullptr;
  g_variant_get(reply.get(), "(a(so))", &list);
  const gchar* name = nullptr;
  const gchar* path = nullptr;
  while (g_variant_iter_loop(list, "(&s&o)", &name, &path)) children.push_back({name, path});
  g_variant_iter_free(list);
  return children;
}

// Depth first through what is shown, from the application's active windows.
std::optional<ObjectRef> search_focused(GDBusConnection* bus, const std::string& name) {
  int budget = kSearchBudget;
  std::vector<ObjectRef> pending;
  for (ObjectRef& window : children_of(bus, {name, kRootPath})) {
    auto states = states_of(bus, window);
    if (states && has(*states, kStateActive)) pending.push_back(std::move(window));
  }
  while (!pending.empty() && budget-- > 0) {
    ObjectRef object = std::move(pending.back());
    pending.pop_back();
    auto states = states_of(bus, object);
    if (!states || !has(*states, kStateShowing)) continue;
    if (has(*states, kStateFocused)) return object;
    if (has(*states, kStateManagesDescendants)) continue;
    auto children = children_of(bus, object);
    for (auto child = children.rbegin(); child != children.rend(); ++child) pending.push_back(std::move(*child));
  }
  return std::nullopt;
}

std::optional<CaretRect> character_box(GDBusConnection* bus, const ObjectRef& text, int offset) {
  Variant reply = call(bus, text.name, text.path, "org.a11y.atspi.Text", "GetCharacterExtents",
                       g_variant_new("(iu)", offset, kScreenCoordinates), "(iiii)");
  if (!reply) return std::nullopt;
  CaretRect box;
  g_variant_get(reply.get(), "(iiii)", &box.x, &box.y, &box.width, &box.height);
  if (box.width == 0 && box.height == 0) return std::nullopt;
  return box;
}

std::optional<CaretRect> caret_of(GDBusConnection* bus, const ObjectRef& text) {
  Variant reply = call(bus, text.name, text.path, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.a11y.atspi.Text", "CaretOffset"), "(v)");
  if (!reply) return std::nullopt;
  GVariant* boxed = nullptr;
  g_variant_get(reply.get(), "(v)", &boxed);
  Variant value(boxed);
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_INT32)) return std::nullopt;
  const int offset = g_variant_get_int32(value.get());
  if (offset < 0) return std::nullopt;
  // The caret stands on the left edge of the character after it; at the end of a text some
  // toolkits give no box there, and the caret stands on the right edge of the one before.
  if (auto box = character_box(bus, text, offset)) return CaretRect{box->x, box->y, 0, box->height};
  if (offset == 0) return std::nullopt;
  if (auto box = character_box(bus, text, offset - 1)) return CaretRect{box->x + box->width, box->y, 0, box->height};
  return std::nullopt;
}

}  // namespace

std::optional<CaretRect> atspi_focused_caret(std::uint32_t process) {
  if (process == 0) return std::nullopt;
  Reader& r = reader();
  std::lock_guard lock(r.mutex);
  GDBusConnection* connection = bus(r);
  if (connection == nullptr) return std::nullopt;
  auto name = name_of(r, connection, process);
  if (!name) return std::nullopt;

  if (r.focused_process != process || (r.focused && r.focused->name != *name)) {
    r.focused_process = process;
    r.focused.reset();
    r.searched_at = {};
  }
  if (r.focused) {
    auto states = states_of(connection, *r.focused);
    if (!states || !has(*states, kStateFocused)) r.focused.reset();
  }
  if (!r.focused) {
    if (Clock::now() - r.searched_at < kSearchInterval) return std::nullopt;
    r.searched_at = Clock::now();
    r.focused = search_focused(connection, *name);
    if (!r.focused) return std::nullopt;
  }
  return caret_of(connection, *r.focused);
}

}  // namespace vx::platform
