#pragma once

#include <string_view>

// File and program names that differ from the Windows edition, kept in one place.
namespace vx::platform::names {

// The application executable; a worker is this same file started with a worker flag.
inline constexpr std::string_view kAppExecutable = "voxtane";
inline constexpr std::string_view kAppExecutableTitleCase = "Voxtane";
// The former product's executable, looked for beside the installed one.
inline constexpr std::string_view kFormerAppExecutable = "brindlecourt-next";
inline constexpr std::string_view kCliExecutable = "voxtane-cli";

// Executables end without a suffix here; shared libraries end in ".so".
inline constexpr std::string_view kExecutableSuffix = "";
inline constexpr std::string_view kSharedLibrarySuffix = ".so";
// The platform tag of downloaded native runtimes.
inline constexpr std::string_view kRuntimePlatform = "linux-x64";

// Programs the application starts.
inline constexpr std::string_view kLlamaServer = "llama-server";
inline constexpr std::string_view kFfmpeg = "ffmpeg";
inline constexpr std::string_view kNvidiaSmi = "nvidia-smi";
inline constexpr std::string_view kGsettings = "gsettings";

// The null device that a child's unconnected standard streams point to.
inline constexpr std::string_view kNullDevice = "/dev/null";

// Launch at login: the XDG autostart entries of this product and of the former one.
inline constexpr std::string_view kAutostartEntry = "voxtane.desktop";
inline constexpr std::string_view kFormerAutostartEntry = "brindlecourt-next.desktop";

}  // namespace vx::platform::names
