#include "platform/dynamic_library.hpp"

#include <dlfcn.h>

namespace vx::platform {

namespace {

// dlerror() is per thread and cleared by reading; an empty answer still needs a sentence.
std::string loader_error() {
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : std::string("unknown loader error");
}

}  // namespace

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    reset();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Result<DynamicLibrary> DynamicLibrary::open(const std::filesystem::path& path) {
  (void)::dlerror();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail(loader_error());
  return DynamicLibrary(handle);
}

Result<void*> DynamicLibrary::symbol(const char* name) const {
  if (handle_ == nullptr) return fail("library not loaded");
  (void)::dlerror();
  void* address = ::dlsym(handle_, name);
  // Every symbol we call must have an address, so a null one counts as missing too.
  if (address == nullptr) return fail(loader_error());
  return address;
}

void DynamicLibrary::reset() noexcept {
  if (handle_ != nullptr) ::dlclose(std::exchange(handle_, nullptr));
}

}  // namespace vx::platform
