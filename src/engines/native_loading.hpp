#pragma once

#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/dynamic_library.hpp"

namespace vx::engines {

// An existing file that is not a folder (links followed).
bool native_file_exists(const std::filesystem::path& path);

// Loads, in order, each of `names` that exists in `folder`, so that a runtime loaded afterwards
// binds to these copies. Fails with "Cannot load {path}: {loader's text}"; what was loaded by then
// is unloaded again.
[[nodiscard]] Result<std::vector<platform::DynamicLibrary>> preload_present_libraries(
    const std::filesystem::path& folder, std::span<const std::string_view> names);

// Unloads every library of the list in its order and empties the list.
void unload_native_libraries(std::vector<platform::DynamicLibrary>& libraries) noexcept;

// The ONNX Runtime libraries a CPU speech runtime may carry beside its main library.
std::span<const std::string_view> onnx_runtime_preloads();

}  // namespace vx::engines
