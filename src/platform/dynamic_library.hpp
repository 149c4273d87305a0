#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"

// Run-time loaded native libraries: loaded by full path with every symbol bound at once and kept
// local to the caller, so two runtimes that bring libraries of the same name never mix.
namespace vx::platform {

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  // Unloads the library (the loader keeps it while other handles hold it).
  ~DynamicLibrary() { reset(); }

  // dlopen(path, RTLD_NOW | RTLD_LOCAL); the error is the loader's own text.
  [[nodiscard]] static Result<DynamicLibrary> open(const std::filesystem::path& path);

  // The address of an exported symbol; the error is the loader's own text.
  [[nodiscard]] Result<void*> symbol(const char* name) const;

  explicit operator bool() const noexcept { return handle_ != nullptr; }

  // Unloads now; the handle is empty afterwards.
  void reset() noexcept;
  // Gives up the handle without unloading: the library stays in the process until it exits.
  void keep_loaded() noexcept { handle_ = nullptr; }

 private:
  explicit DynamicLibrary(void* handle) noexcept : handle_(handle) {}
  void* handle_ = nullptr;
};

// Resolves `name` into a typed function pointer slot.
template <typename Fn>
[[nodiscard]] Result<> resolve_symbol(const DynamicLibrary& library, const char* name, Fn*& slot) {
  VX_ASSIGN_OR_RETURN(void* address, library.symbol(name));
  slot = reinterpret_cast<Fn*>(address);
  return {};
}

}  // namespace vx::platform
