#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/digest.hpp"
#include "support/temp_dir.hpp"

// A models bundle as a user may already have one on disk, for the locate tests: the Moonshine
// runtime and the Small model, and an identity list of exactly those bytes.
namespace vx::setup::test_support {

inline constexpr std::string_view kRuntimeDir = "moonshine/runtime/linux-x64/lib";
inline constexpr std::string_view kSmallDir = "moonshine/models/small-streaming-123m-en";
inline const std::vector<std::string> kMoonshineFiles = {"adapter.ort",        "cross_kv.ort",         "decoder_kv.ort",
                                                         "encoder.ort",        "frontend.model.ort",   "frontend.weights.ort",
                                                         "streaming_config.json", "tokenizer.bin"};

// Writes the file, making its folders first.
inline void put_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  test::write_text_file(path, bytes);
}

// The bundle's files under `bundle` and the identity list that names them in `list`.
inline void lay_out_identity_bundle(const std::filesystem::path& bundle, const std::filesystem::path& list) {
  using nlohmann::json;
  const auto identity = [](const std::string& name, const std::string& contents) {
    return json{{"name", name}, {"bytes", contents.size()}, {"sha256", models::test_support::sha256_of(contents)}};
  };
  json small = json::array();
  for (const std::string& name : kMoonshineFiles) {
    const std::string contents = "small " + name;
    put_file(bundle / kSmallDir / name, contents);
    small.push_back(identity(name, contents));
  }
  json runtime = json::array();
  for (const std::string name : {"libmoonshine.so", "libonnxruntime.so"}) {
    const std::string contents = "runtime " + name;
    put_file(bundle / kRuntimeDir / name, contents);
    runtime.push_back(identity(name, contents));
  }
  const json document = {{"schemaVersion", 1},
                         {"platform", "linux-x86_64"},
                         {"groups",
                          {{{"id", "moonshine-runtime"}, {"directory", kRuntimeDir}, {"files", runtime}},
                           {{"id", "moonshine-small"}, {"directory", kSmallDir}, {"files", small}}}}};
  put_file(list, document.dump(2));
}

}  // namespace vx::setup::test_support
