/*
 * Locates the models folder and the model, library and server files in it. The folder comes from
 * the environment setting or from the first existing candidate; a file inside it comes from an
 * override in the paths file or from a built-in default, both looked up by the same key. Further
 * helpers test whether files are present, rewrite the overrides after a bundle was located, and
 * check that a path stays inside the folder. Nothing is cached: each call asks the file system
 * again.
 */
#include "models/models_folder.hpp"

#include <array>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "platform/files.hpp"
#include "platform/names.hpp"
#include "store/store.hpp"

namespace vx::models {

namespace names = platform::names;

namespace fs = std::filesystem;

namespace {

std::string joined(std::string_view a, std::string_view b) { return fmt::format("{}/{}", a, b); }

// The defaults that are built from platform names are kept alive here.
const std::string kMoonshineLibraryDefault = joined(names::kMoonshineRuntimeLibDir, names::kMoonshineLibrary);
const std::string kLlamaCpuDefault = joined(names::kLlamaCpuRuntimeDir, names::kLlamaServer);
const std::string kLlamaCudaDefault = joined(names::kLlamaCudaRuntimeDir, names::kLlamaServer);

constexpr std::string_view kMoonshineDownloadHost = "https://download.moonshine.ai";
constexpr std::string_view kMoonshineQuantization = "quantized_26_08_21";

// Only the two Moonshine model keys have a second spelling, and only at the top level.
std::optional<std::string_view> alias_of(std::string_view key) {
  // Maps a key to its second spelling, which override_for tries only when the first is absent.
  if (key == "moonshine_medium_dir") return "moonshine_medium_model_dir";
  if (key == "moonshine_small_dir") return "moonshine_small_model_dir";
  return std::nullopt;
}

// The override "paths.json" holds for the key, before the existence check.
std::optional<fs::path> override_for(const fs::path& models_dir, std::string_view key) {
  // A file that cannot be read or parsed, or is not an object, counts as no override, so callers
  // fall back to the default.
  auto bytes = store::read_file_capped(models_dir / kPathsFileName);
  if (!bytes) return std::nullopt;
  auto parsed = json::parse_strict(*bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value& top = *parsed;

  const json::Value* found = nullptr;
  // The order is the key itself, its alias, then the key inside a "paths" object. The first one
  // present decides even if it is not a string: a number at the top level gives no override,
  // although "paths" may hold a usable one.
  if (auto it = top.find(std::string(key)); it != top.end()) {
    found = &*it;
  } else if (auto alias = alias_of(key); alias && top.contains(std::string(*alias))) {
    found = &top.at(std::string(*alias));
  } else if (auto nested = top.find("paths"); nested != top.end() && nested->is_object()) {
    if (auto inner = nested->find(std::string(key)); inner != nested->end()) found = &*inner;
  }
  if (found == nullptr || !found->is_string()) return std::nullopt;
  const fs::path value(found->get<std::string>());
  // A relative value starts from the models folder, not the working folder: "custom/server"
  // becomes custom/server below models_dir.
  return value.is_absolute() ? value : models_dir / value;
}

// Follows links, so one that leads nowhere does not exist here.
bool exists_following_links(const fs::path& path) { return platform::file_metadata(path, true).has_value(); }

// Anything but a folder passes, after following links.
bool regular_file_exists(const fs::path& path) {
  auto meta = platform::file_metadata(path, true);
  return meta && meta->kind != platform::FileKind::Directory;
}

// The components of a path, without empty ones (a trailing "/" gives an empty last element).
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const fs::path& part : path) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// Compares whole components, since a text prefix would accept "/data/models-old" as lying under
// "/data/models". A path equal to the root passes.
bool starts_with_components(const fs::path& path, const fs::path& root) {
  const auto p = components(path);
  const auto r = components(root);
  if (r.size() > p.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (p[i] != r[i]) return false;
  }
  return true;
}

}  // namespace

// Objects at namespace scope in one file are initialised in order, so the joined defaults above
// must stay ahead of the keys that use them.
const BundleKey kMoonshineMediumDir{"moonshine_medium_dir", "moonshine/models/medium-streaming-245m-en"};
const BundleKey kMoonshineSmallDir{"moonshine_small_dir", "moonshine/models/small-streaming-123m-en"};
const BundleKey kMoonshineRuntimeDir{"moonshine_runtime_dir", names::kMoonshineRuntimeDir};
const BundleKey kMoonshineLibrary{"moonshine_dll", kMoonshineLibraryDefault};
const BundleKey kLlamaServerExe{"llama_server_exe", kLlamaCpuDefault};
const BundleKey kLlamaServerCudaExe{"llama_server_cuda_exe", kLlamaCudaDefault};
const BundleKey kCleanupGguf{"cleanup_gguf", "llama.cpp/models/LFM2.5-1.2B-Instruct-Q4_K_M.gguf"};

// Order is preference, as choose_models_dir takes the first that exists: the data folder, the
// places beside the executable, then the working folder and its parents.
std::vector<fs::path> models_dir_candidates(const ModelsDirInputs& inputs) {
  std::vector<fs::path> out{inputs.data_dir / kModelsFolderInDataDir};
  if (inputs.executable && inputs.executable->has_parent_path()) {
    const fs::path beside = inputs.executable->parent_path();
    out.push_back(beside / kModelsFolderInDataDir);
    out.push_back(beside / "resources" / kModelsFolderInDataDir);
  }
  if (inputs.working_dir) {
    fs::path dir = *inputs.working_dir;
    for (int i = 0; i < 5; ++i) {
      out.push_back(dir / kModelsFolderInDataDir);
      // Five levels at most, fewer near the top: from "/a/b" the candidates lie in "/a/b", "/a"
      // and "/", where no relative part is left and the walk ends.
      if (!dir.has_relative_path() || dir.parent_path() == dir) break;
      dir = dir.parent_path();
    }
  }
  return out;
}

// A folder set through the environment wins without an existence test. If no candidate exists, the
// one in the data folder is returned all the same, so callers may get a path still to be created.
fs::path choose_models_dir(const ModelsDirInputs& inputs) {
  if (inputs.env_models) return fs::path(*inputs.env_models);
  for (const fs::path& candidate : models_dir_candidates(inputs)) {
    if (folder_exists(candidate)) return candidate;
  }
  return inputs.data_dir / kModelsFolderInDataDir;
}

fs::path resolve_models_dir(const fs::path& data_dir) {
  ModelsDirInputs inputs;
  // An empty value names no folder: the models would land in whatever the working folder is.
  if (auto configured = store::read_app_env("MODELS"); configured && !configured->empty()) inputs.env_models = configured;
  inputs.data_dir = data_dir;
  std::error_code ec;
  // The link names the running executable on Linux. If it or the working folder cannot be read,
  // its field stays empty and those candidates drop out.
  if (fs::path exe = fs::read_symlink("/proc/self/exe", ec); !ec && !exe.empty()) inputs.executable = exe;
  if (fs::path cwd = fs::current_path(ec); !ec && !cwd.empty()) inputs.working_dir = cwd;
  return choose_models_dir(inputs);
}

fs::path resolve_bundle_path(const fs::path& models_dir, std::string_view key, std::string_view default_path) {
  // An override pointing at nothing is passed over in favour of the default, which is returned
  // without such a test. Callers must check the result themselves.
  if (auto chosen = override_for(models_dir, key); chosen && exists_following_links(*chosen)) return *chosen;
  return models_dir / default_path;
}

fs::path resolve_bundle_path(const fs::path& models_dir, const BundleKey& key) {
  return resolve_bundle_path(models_dir, key.key, key.default_path);
}

Result<> write_located_bundle_paths(const fs::path& models_dir, const BundlePaths& entries) {
  // The Moonshine keys always describe the located bundle, so one it lacks is dropped; a clean-up
  // key is only replaced: the user's own llama-server entry (on Linux the only way to a local
  // text engine) outlives a bundle without one, as does every other member.
  const std::array<const BundleKey*, 4> located = {&kMoonshineLibrary, &kMoonshineRuntimeDir, &kMoonshineMediumDir,
                                                   &kMoonshineSmallDir};
  const fs::path file = models_dir / kPathsFileName;
  std::map<std::string, json::Value, std::less<>> members;
  if (auto bytes = store::read_file_capped(file)) {
    if (auto parsed = json::parse_strict(*bytes); parsed && parsed->is_object()) {
      for (const auto& [key, value] : parsed->items()) members.insert_or_assign(key, value);
    }
  }
  // Must come before the entries are added, or it would delete the new values too. A located key
  // that `entries` lacks thus disappears from the file.
  for (const BundleKey* key : located) members.erase(std::string(key->key));
  for (const auto& [key, path] : entries) members.insert_or_assign(key, json::Value(path));
  json::Value out = json::Value::object();
  for (auto& [key, value] : members) out[key] = std::move(value);
  std::error_code error;
  // An existing folder is no error here; the folder has to be there before the file can be written
  // into it.
  fs::create_directories(models_dir, error);
  if (error) return fail(platform::OsError{error.value()}.text());
  return store::write_file_atomic(file, json::write_pretty(out));
}

// Only joins names: the paths file is not consulted and nothing is checked on disk.
fs::path optional_model_dir(const fs::path& models_dir, std::string_view id) {
  return models_dir / "optional" / id;
}
fs::path sherpa_runtime_dir(const fs::path& models_dir) { return optional_model_dir(models_dir, "sherpa-runtime"); }
fs::path diarization_model_dir(const fs::path& models_dir) {
  return optional_model_dir(models_dir, "nemotron-3-diarization");
}
fs::path gpu_runtime_dir(const fs::path& models_dir) { return optional_model_dir(models_dir, "gpu-runtime-cuda13"); }
fs::path granite_model_dir(const fs::path& models_dir) {
  return optional_model_dir(models_dir, "granite-speech-4.1-2b-nar-q8");
}
fs::path speech_vad_runtime_dir(const fs::path& models_dir) { return optional_model_dir(models_dir, "speech-vad"); }

fs::path llama_server_path(LlamaVariant variant, const fs::path& models_dir) {
  // Each variant other than Cuda uses the CPU server's key.
  return resolve_bundle_path(models_dir, variant == LlamaVariant::Cuda ? kLlamaServerCudaExe : kLlamaServerExe);
}

bool llama_server_present(LlamaVariant variant, const fs::path& models_dir) {
  return regular_file_exists(llama_server_path(variant, models_dir));
}

// Turns a known id into host, "model", variant and quantization joined by slashes;
// "moonshine-small" yields the variant "small-streaming-en". An unknown id gives no value.
std::optional<std::string> moonshine_download_base(std::string_view id) {
  std::string_view variant;
  if (id == "moonshine-tiny-streaming") {
    variant = "tiny-streaming-en";
  } else if (id == "moonshine-small") {
    variant = "small-streaming-en";
  } else if (id == "moonshine-medium") {
    variant = "medium-streaming-en";
  } else {
    return std::nullopt;
  }
  return fmt::format("{}/model/{}/{}", kMoonshineDownloadHost, variant, kMoonshineQuantization);
}

bool moonshine_files_present(const fs::path& folder) {
  static constexpr std::array<std::string_view, 6> kRequired = {
      "encoder.ort", "adapter.ort", "cross_kv.ort", "decoder_kv.ort", "streaming_config.json", "tokenizer.bin"};
  for (std::string_view name : kRequired) {
    if (!nonempty_file_exists(folder / name)) return false;
  }
  // The frontend may be a single file or a model and weights pair. Half a pair is not enough, and
  // as with the files above, an empty file counts as absent.
  if (nonempty_file_exists(folder / "frontend.ort")) return true;
  return nonempty_file_exists(folder / "frontend.model.ort") && nonempty_file_exists(folder / "frontend.weights.ort");
}

fs::path moonshine_runtime_files(const fs::path& models_dir) {
  const fs::path runtime = resolve_bundle_path(models_dir, kMoonshineRuntimeDir);
  // The library's own key goes first, so an override for it beats whatever the runtime folder
  // holds.
  if (fs::path library = resolve_bundle_path(models_dir, kMoonshineLibrary); regular_file_exists(library)) {
    return library;
  }
  // For each name the runtime folder itself is tried before its "lib" subfolder, and both places
  // for the first name before the second name.
  for (std::string_view name : {names::kMoonshineLibrary, names::kMoonshineVoiceLibrary}) {
    if (regular_file_exists(runtime / name)) return runtime / name;
    if (regular_file_exists(runtime / "lib" / name)) return runtime / "lib" / name;
  }
  // Nothing was found; this path does not lead to a usable file, so callers still have to test
  // what they get.
  return runtime / "lib" / names::kMoonshineLibrary;
}

bool nonempty_file_exists(const fs::path& path) {
  auto meta = platform::file_metadata(path, true);
  return meta && meta->kind != platform::FileKind::Directory && meta->size > 0;
}

bool folder_exists(const fs::path& path) {
  auto meta = platform::file_metadata(path, true);
  return meta && meta->kind == platform::FileKind::Directory;
}

// Ignores a trailing slash, so "/a/b/" equals "/a/b", but links and ".." are not resolved.
bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

// Resolves the path as far as it exists and compares the result with the canonical root, which
// must exist. Following links first matters: if "link" in the root leads to "/other", then
// "link/new" resolves to "/other/new" and is refused.
Result<> check_inside_models_folder(const fs::path& root, const fs::path& path) {
  auto canonical_root = platform::canonical_path(root);
  if (!canonical_root) {
    return fail(fmt::format("The models folder could not be opened: {}", canonical_root.error().text()));
  }
  constexpr std::string_view kOutside = "Optional model files must stay inside the models folder.";

  // An entry counts as existing even when it is a link that leads nowhere: such a link must be
  // resolved (and fail), not carried along as if it were a name still to be created.
  auto entry_exists = [](const fs::path& p) { return platform::file_metadata(p, false).has_value(); };

  fs::path resolved;
  if (entry_exists(path)) {
    auto canonical = platform::canonical_path(path);
    if (!canonical) return fail(fmt::format("The model path could not be opened: {}", canonical.error().text()));
    resolved = *canonical;
  } else {
    std::vector<fs::path> tail;
    fs::path ancestor = path;
    bool found = false;
    // Climbs to the nearest existing ancestor and collects the missing names from last to first.
    // For "/m/new/x" with only "/m" present, the tail is x, new, and the loop below appends it in
    // reverse to give "/m/new/x".
    while (ancestor.has_relative_path()) {
      tail.push_back(ancestor.filename());
      ancestor = ancestor.parent_path();
      if (entry_exists(ancestor)) {
        found = true;
        break;
      }
    }
    if (!found) {
      // With no existing ancestor, as for a relative path whose first name is missing, the path
      // stays as written and cannot match the absolute root.
      resolved = path;
    } else {
      auto canonical = platform::canonical_path(ancestor);
      if (!canonical) return fail(fmt::format("The model path could not be opened: {}", canonical.error().text()));
      resolved = *canonical;
    }
    // The missing part is appended as written, so a ".." in it would climb out of the folder that
    // was checked ("root/new/../../x"); such a tail is refused.
    for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
      if (*it == "..") return fail(std::string(kOutside));
      // An empty name comes from a trailing slash; neither it nor "." changes the place.
      if (it->empty() || *it == ".") continue;
      if (found) resolved /= *it;
    }
  }
  if (!starts_with_components(resolved, *canonical_root)) return fail(std::string(kOutside));
  return {};
}

}  // namespace vx::models
