/*
 * Turns archive entries into files below a folder the caller chooses. safe_archive_path reduces an
 * entry's name to plain components, joined_path puts them under the base, and write_archive_entry
 * streams the data of the reader's current entry to that target. The path checks are all in
 * safe_archive_path; the other functions take their components and targets as given.
 */
#include "models/archive_unpack.hpp"

#include <array>
#include <cctype>
#include <system_error>

#include "common/unicode.hpp"
#include "platform/files.hpp"

namespace vx::models {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBuffer = 8192;

// "C:" at the start: a Windows drive, absolute or relative to that drive's folder.
bool has_drive(std::string_view path) {
  // The cast is needed because isalpha is undefined for negative char values, which UTF-8 bytes
  // can be.
  return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) != 0 && path[1] == ':';
}

}  // namespace

std::optional<std::vector<std::string>> safe_archive_path(std::string_view raw) {
  std::string path = text::to_valid_utf8(raw);
  for (char& c : path) {
    // Done before the checks below, so that "\dir" and "..\x" are refused like their "/" forms.
    if (c == '\\') c = '/';
  }
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  if (path.front() == '/' || has_drive(path)) return std::nullopt;
  std::vector<std::string> components;
  std::size_t start = 0;
  // `<=` allows one last empty part after a trailing slash: "a//./b/" yields "a" and "b".
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part =
        std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Refused rather than resolved, so even "a/../b" is turned down.
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") components.emplace_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (components.empty()) return std::nullopt;
  return components;
}

bool begins_with_folder(std::span<const std::string> components, std::string_view folder) {
  // Compares a whole component: "binary/x" does not begin with "bin".
  return !components.empty() && components.front() == folder;
}

fs::path joined_path(const fs::path& base, std::span<const std::string> components) {
  fs::path out = base;
  // An absolute component would replace the base, so the components have to come from
  // safe_archive_path.
  for (const std::string& part : components) out /= part;
  return out;
}

Result<> create_folders(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail(ec.message());
  return {};
}

Result<std::uint64_t> write_archive_entry(platform::ArchiveReader& reader, const fs::path& target,
                                          std::uint64_t limit) {
  auto file = platform::File::create_or_truncate(target, 0644);
  if (!file) return fail(file.error().text());
  std::array<std::byte, kCopyBuffer> buffer{};
  std::uint64_t written = 0;
  while (true) {
    VX_ASSIGN_OR_RETURN(const std::size_t got, reader.read(buffer));
    if (got == 0) break;
    // `written` never exceeds `limit`, so the subtraction cannot wrap. With a limit of 10000, 8192
    // bytes leave 1808, and a second read of 2000 fails before it is written. The part already
    // written is not removed here.
    if (got > limit - written) return fail("the entry holds more data than it records");
    if (auto ok = file->write_all(std::string_view(reinterpret_cast<const char*>(buffer.data()), got)); !ok) {
      return fail(ok.error().text());
    }
    written += got;
  }
  // Closed explicitly so that an error reported only at closing still fails the entry.
  if (auto closed = file->close(); !closed) return fail(closed.error().text());
  return written;
}

}  // namespace vx::models
