#include "platform/dynamic_library.hpp"

#include <dlfcn.h>

namespace vx::platform {

namespace {

// dlerror() is per thread and cleared by reading; an empty answer still needs a sentence.
std::string loader_error() {
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : std::string("unknown loader error");
}

// A sanitizer build never unmaps a library: the prebuilt speech runtimes keep allocations in their
// globals until the process ends, and once unmapped the leak check at exit would report them as
// leaks of an unknown module, with no frame it could name or a suppression could match.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kKeepMapped = RTLD_NODELETE;
#else
constexpr int kKeepMapped = 0;
#endif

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
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | kKeepMapped);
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
