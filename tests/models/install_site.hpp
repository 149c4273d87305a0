#pragma once

#include <cstdint>
#include "vx_test_paths.h"
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/result.hpp"
#include "models/digest.hpp"
#include "models/downloads.hpp"
#include "models/install_plan.hpp"
#include "models/model_verification.hpp"
#include "models/models_folder.hpp"
#include "models/pin_table.hpp"
#include "models/pins.hpp"
#include "models/readiness.hpp"
#include "models/resource_manager.hpp"
#include "platform/names.hpp"
#include "support/archive_builder.hpp"
#include "support/https_site.hpp"

namespace vx::models::test_support {

// A result as the install tests compare it: "ok", or its error text.
inline std::string outcome(const Result<>& r) { return r ? "ok" : r.error(); }

// The names in `folder` that begin with `prefix`.
inline std::vector<std::string> entries_named(const std::filesystem::path& folder, std::string_view prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

// A stand-in publishing fixture files under the production addresses, and the test pins of
// what it publishes, written in the model-pins format and read back as the install's table.
struct InstallSite : test::HttpsSite {
  std::vector<std::string> rows;

  DownloadEndpoints endpoints() const {
    DownloadEndpoints e = production_download_endpoints();
    e.http = settings();
    return e;
  }

  // A pin row for bytes; `remote_path` empty for a file that only the table names.
  void pin(std::string_view family, std::string_view id, std::string_view local_name, std::string_view remote_path,
           std::string_view bytes, std::string_view repository = "", std::string_view revision = "") {
    rows.push_back(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}", family, id, local_name, remote_path, bytes.size(),
                               sha256_of(bytes), repository, revision));
  }
  // A release asset of k2-fsa/sherpa-onnx, served and pinned.
  void release(std::string_view family, std::string_view id, std::string_view local_name, std::string_view tag,
               std::string_view asset, std::string_view bytes) {
    serve(fmt::format("k2-fsa/sherpa-onnx/releases/download/{}/{}", tag, asset), bytes);
    pin(family, id, local_name, asset, bytes, "k2-fsa/sherpa-onnx", tag);
  }
  // A file of the package index, served and pinned.
  void package(std::string_view family, std::string_view id, std::string_view local_name, std::string_view path,
               std::string_view bytes, std::string_view project) {
    serve(path, bytes);
    pin(family, id, local_name, path, bytes, project, "1");
  }
  // A file of a Hub repository at a revision, served and pinned.
  void hub(std::string_view family, std::string_view id, std::string_view local_name, std::string_view repository,
           std::string_view revision, std::string_view remote_path, std::string_view bytes) {
    serve(fmt::format("{}/resolve/{}/{}", repository, revision, remote_path), bytes);
    pin(family, id, local_name, remote_path, bytes, repository, revision);
  }

  // The CPU runtime's libraries and voice detector pinned (and its archive, never served).
  void pin_cpu_runtime() {
    pin(pin_family::kCpuSpeechRuntime, "sherpa-runtime", platform::names::kOnnxRuntimeLibrary, "x/ort", "ort-lib");
    pin(pin_family::kCpuSpeechRuntime, "sherpa-runtime", platform::names::kSherpaCApiLibrary, "x/capi", "capi-lib");
    release(pin_family::kCpuSpeechRuntime, "sherpa-runtime", kCpuRuntimeArchive, "v1", "runtime.tar.bz2",
            std::string(300'000, 'r'));
    release(pin_family::kSpeechDetector, "silero-vad", kVoiceDetectorFile, "asr-models", "silero_vad.onnx",
            "vad-weights");
  }
  // The files pin_cpu_runtime pins, in place.
  static void lay_out_cpu_runtime(const std::filesystem::path& models) {
    const std::filesystem::path runtime = sherpa_runtime_dir(models);
    std::filesystem::create_directories(runtime);
    test::write_text_file(runtime / platform::names::kOnnxRuntimeLibrary, "ort-lib");
    test::write_text_file(runtime / platform::names::kSherpaCApiLibrary, "capi-lib");
    test::write_text_file(runtime / kVoiceDetectorFile, "vad-weights");
  }

  // The CPU runtime as its release publishes it, built from the real npm libraries of third_party/
  // and the npm speech detector: the archive and the detector served, the libraries pinned.
  void publish_real_cpu_runtime() {
    namespace names = platform::names;
    const std::filesystem::path third_party = VX_THIRD_PARTY_DIR;
    const std::string top(names::kCpuSpeechRuntimeArchiveFolder);
    const std::string onnx = test::read_text_file(third_party / "sherpa-onnx-linux-x64" / names::kOnnxRuntimeLibrary);
    const std::string c_api = test::read_text_file(third_party / "sherpa-onnx-linux-x64" / names::kSherpaCApiLibrary);
    const std::string detector = test::read_text_file(third_party / "silero-vad" / "weights" / "silero_vad.onnx");
    const std::vector<test::FixtureEntry> entries = {
        test::folder_entry(top + "/"), test::folder_entry(top + "/lib/"),
        test::file_entry(top + "/lib/" + std::string(names::kOnnxRuntimeLibrary), onnx, 0755),
        test::file_entry(top + "/lib/" + std::string(names::kSherpaCApiLibrary), c_api, 0755)};
    const std::filesystem::path archive = tmp / "runtime.tar.bz2";
    test::write_fixture_archive(archive, test::FixtureArchiveKind::TarBzip2, entries);
    release(pin_family::kCpuSpeechRuntime, "sherpa-runtime", kCpuRuntimeArchive, "v1.13.8",
            top + ".tar.bz2", test::read_text_file(archive));
    pin(pin_family::kCpuSpeechRuntime, "sherpa-runtime", names::kOnnxRuntimeLibrary,
        top + "/lib/" + std::string(names::kOnnxRuntimeLibrary), onnx);
    pin(pin_family::kCpuSpeechRuntime, "sherpa-runtime", names::kSherpaCApiLibrary,
        top + "/lib/" + std::string(names::kSherpaCApiLibrary), c_api);
    release(pin_family::kSpeechDetector, "silero-vad", kVoiceDetectorFile, "asr-models", "silero_vad.onnx", detector);
  }

  // The rows as test-pins.tsv, read back through the pin table's reader.
  PinTable table() const {
    std::string text = fmt::format("{}\n", kPinTableHeader);
    for (const std::string& row : rows) text += fmt::format("{}\n", row);
    const std::filesystem::path path = tmp / "test-pins.tsv";
    test::write_text_file(path, text);
    auto parsed = PinTable::read_file(path);
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed ? *parsed : PinTable{};
  }
};

// What an install reads besides the site: the site's pins read back, the readiness built from
// them, a resource manager of its own and a scripted free-space answer (none: the query fails).
struct InstallServices {
  std::optional<PinTable> table;
  std::optional<PinTables> pins;
  ModelVerifier verifier;
  std::optional<ModelReadiness> readiness;
  ResourceManager resources;
  std::optional<std::uint64_t> free;

  void use_table(PinTable read) {
    table = std::move(read);
    pins = pin_tables_from(*table);
    readiness.emplace(*pins, verifier);
  }
  InstallSources sources(const InstallSite& site) {
    InstallSources s;
    s.readiness = &*readiness;
    s.resources = &resources;
    s.table = &*table;
    s.endpoints = site.endpoints();
    s.free_space = [this](const std::filesystem::path&) { return free; };
    return s;
  }
};

}  // namespace vx::models::test_support
