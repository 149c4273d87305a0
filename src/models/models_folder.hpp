#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

// Where every model, runtime and tool lives: the models folder, its fixed layout, the optional
// overrides in "paths.json" and the containment check for folders below it. Nothing here creates,
// deletes or locks anything; every function may run on any thread.
namespace vx::models {

inline constexpr std::string_view kPathsFileName = "paths.json";
inline constexpr std::string_view kModelsFolderInDataDir = "models/rewrite";

// Keys of "paths.json" and their defaults, relative to the models folder.
struct BundleKey {
  std::string_view key;
  std::string_view default_path;
};
extern const BundleKey kMoonshineMediumDir;
extern const BundleKey kMoonshineSmallDir;
extern const BundleKey kMoonshineRuntimeDir;
extern const BundleKey kMoonshineLibrary;
extern const BundleKey kLlamaServerExe;
extern const BundleKey kLlamaServerCudaExe;
extern const BundleKey kCleanupGguf;

// The facts of the process that choose the models folder.
struct ModelsDirInputs {
  std::optional<std::string> env_models;  // VOXTANE_MODELS (or the former product's variable)
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> executable;  // the running program's own path
  std::optional<std::filesystem::path> working_dir;
};

// The candidate folders in the order they are tried.
std::vector<std::filesystem::path> models_dir_candidates(const ModelsDirInputs& inputs);
// The variable when set (unchanged), else the first candidate that is a folder, else
// data directory/"models/rewrite".
std::filesystem::path choose_models_dir(const ModelsDirInputs& inputs);
// choose_models_dir with this process's environment, executable and working folder.
std::filesystem::path resolve_models_dir(const std::filesystem::path& data_dir);

// The path "paths.json" gives for `key` when it names something that exists, else
// models folder/`default_path`. The file is read afresh on every call.
std::filesystem::path resolve_bundle_path(const std::filesystem::path& models_dir, std::string_view key,
                                          std::string_view default_path);
std::filesystem::path resolve_bundle_path(const std::filesystem::path& models_dir, const BundleKey& key);

// Key to absolute path, as a located models folder gives them.
using BundlePaths = std::map<std::string, std::string, std::less<>>;
// Records a located models folder in models folder/"paths.json" (the folder made when missing):
// the four Moonshine keys become those of `entries` (a missing one is dropped), the clean-up keys
// of `entries` are set, and every other member of an existing object is kept; a file that is no
// JSON object is replaced. Keys sorted, two spaces.
[[nodiscard]] Result<> write_located_bundle_paths(const std::filesystem::path& models_dir, const BundlePaths& entries);

std::filesystem::path optional_model_dir(const std::filesystem::path& models_dir, std::string_view id);
std::filesystem::path sherpa_runtime_dir(const std::filesystem::path& models_dir);
std::filesystem::path diarization_model_dir(const std::filesystem::path& models_dir);
std::filesystem::path gpu_runtime_dir(const std::filesystem::path& models_dir);
std::filesystem::path granite_model_dir(const std::filesystem::path& models_dir);
std::filesystem::path speech_vad_runtime_dir(const std::filesystem::path& models_dir);

// Which llama-server build a llama.cpp speech model runs on.
enum class LlamaVariant { Cuda = 0, Cpu = 1, Metal = 2 };

// The CUDA build for Cuda, the CPU build otherwise (both overridable in "paths.json").
std::filesystem::path llama_server_path(LlamaVariant variant, const std::filesystem::path& models_dir);
// True when llama_server_path names an existing file that is not a folder (links followed).
bool llama_server_present(LlamaVariant variant, const std::filesystem::path& models_dir);

// The download base address of a downloadable Moonshine model, none for any other id.
std::optional<std::string> moonshine_download_base(std::string_view id);
// The Moonshine model file set is present in the folder (each file non-empty).
bool moonshine_files_present(const std::filesystem::path& folder);
// The Moonshine runtime library to load (may not exist; the load then reports it).
std::filesystem::path moonshine_runtime_files(const std::filesystem::path& models_dir);

// An existing file that is not a folder (links followed) with a size above zero.
bool nonempty_file_exists(const std::filesystem::path& path);
// An existing folder (links followed).
bool folder_exists(const std::filesystem::path& path);
// Two paths equal component by component.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Success when `path` (existing or not yet created) lies inside `root` once every link is resolved;
// else "The models folder could not be opened: {}", "The model path could not be opened: {}" or
// "Optional model files must stay inside the models folder.".
[[nodiscard]] Result<> check_inside_models_folder(const std::filesystem::path& root,
                                                  const std::filesystem::path& path);

}  // namespace vx::models
