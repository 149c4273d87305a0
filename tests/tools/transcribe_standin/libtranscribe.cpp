// A stand-in for the Granite transcription runtime (libtranscribe.so) with its real C interface:
// the 21 entry points, the record sizes and the status codes, for tests on machines without an
// NVIDIA GPU. Its transcript comes from standin_text.hpp. Scripted through the environment, every
// name prefixed with VOXTANE_TRANSCRIBE_STANDIN_:
//   VERSION, COMMIT          what transcribe_version and transcribe_version_commit report
//   ABI                      "kind:size:align", one row of the layout reported differently
//   DEVICES                  device names separated by commas ("CUDA0"); "-" is an absent device
//   INIT_STATUS, INFO_STATUS, LOAD_STATUS, SESSION_STATUS, RUN_STATUS   a stage's status (0)
//   BACKEND_AVAILABLE        "0": no backend is available
//   NULL_MODEL, NULL_SESSION "1": the load or the session succeeds without a handle
//   MODEL_BACKEND            the loaded model's backend name (the chosen device's name)
//   TOO_LONG_ABOVE           status 17 for a section of more samples than this
//   TRUNCATED                "1": every run is truncated
//   TEXT                     the transcript: "<null>", "<invalid-utf8>", "<bytes:N>" or the text itself
//   DELAY_MS                 a delay inside every run
//   ABORT                    "1": abort() inside every run
//   STDOUT                   a line printed on standard output by the backend start and every run
//   LOG                      a file that gets one JSON line per call
// Built without transcribe_run when VX_STANDIN_WITHOUT_RUN is defined.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <thread>

#include "engines/granite_worker/runtime.hpp"
#include "transcribe_standin/standin_text.hpp"

namespace vx::engines::granite {
struct Device {
  std::string name;
};
struct Model {
  std::string backend;
};
struct Session {
  std::string text;
  bool truncated = false;
};
}  // namespace vx::engines::granite

namespace {

namespace api = vx::engines::granite;
constexpr std::int32_t kInvalidArgument = -2;

std::string setting(const char* name, std::string_view fallback = {}) {
  const std::string key = std::string("VOXTANE_TRANSCRIBE_STANDIN_") + name;
  const char* value = std::getenv(key.c_str());
  return value != nullptr ? std::string(value) : std::string(fallback);
}

long number(const char* name, long fallback) {
  const std::string text = setting(name);
  return text.empty() ? fallback : std::strtol(text.c_str(), nullptr, 10);
}

bool flag(const char* name) { return setting(name) == "1"; }

std::string json_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// {"call":...,"pid":...} and the given members, as one line of the log file.
void log_call(std::string_view call, const std::string& members = {}) {
  const std::string path = setting("LOG");
  if (path.empty()) return;
  std::string line = "{\"call\":" + json_text(call) + ",\"pid\":" + std::to_string(::getpid()) + members + "}\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

void print_stdout() {
  const std::string text = setting("STDOUT");
  if (text.empty()) return;
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

// The first word of each record, as its init entry point leaves it: tells a record that went
// through its init from one that did not.
template <std::size_t N>
bool initialised(const void* record) {
  std::uint64_t marker = 0;
  std::memcpy(&marker, record, sizeof marker);
  return marker == N;
}
template <std::size_t N>
void initialise(void* record, std::size_t field_offset, std::uint32_t field_default) {
  const std::uint64_t marker = N;
  std::memcpy(record, &marker, sizeof marker);
  std::memcpy(static_cast<char*>(record) + field_offset, &field_default, sizeof field_default);
}

std::deque<api::Device>& devices() {
  static std::deque<api::Device> list = [] {
    std::deque<api::Device> out;
    std::string names = setting("DEVICES", "CUDA0");
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = names.find(',', start);
      out.push_back({names.substr(start, comma == std::string::npos ? std::string::npos : comma - start)});
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return out;
  }();
  return list;
}

std::size_t abi_value(std::uint32_t kind, bool size) {
  std::size_t value = 0;
  for (const api::AbiRow& row : api::kAbiRows) {
    if (row.kind == kind) value = size ? row.size : row.align;
  }
  unsigned k = 0, s = 0, a = 0;
  if (std::sscanf(setting("ABI").c_str(), "%u:%u:%u", &k, &s, &a) == 3 && k == kind) value = size ? s : a;
  return value;
}

}  // namespace

#define VX_EXPORT extern "C" __attribute__((visibility("default")))

VX_EXPORT const char* transcribe_version(void) {
  static const std::string version = setting("VERSION", api::kRuntimeVersion);
  return version.c_str();
}

VX_EXPORT const char* transcribe_version_commit(void) {
  static const std::string commit = setting("COMMIT", vx::test::transcribe_standin::kDefaultCommit);
  return commit.c_str();
}

VX_EXPORT std::size_t transcribe_abi_struct_size(std::uint32_t kind) { return abi_value(kind, true); }
VX_EXPORT std::size_t transcribe_abi_struct_align(std::uint32_t kind) { return abi_value(kind, false); }

VX_EXPORT std::int32_t transcribe_init_backends(const char* folder) {
  log_call("transcribe_init_backends", ",\"path\":" + json_text(folder != nullptr ? folder : ""));
  print_stdout();
  return static_cast<std::int32_t>(number("INIT_STATUS", 0));
}

VX_EXPORT bool transcribe_backend_available(std::uint32_t backend) {
  log_call("transcribe_backend_available", ",\"backend\":" + std::to_string(backend));
  return setting("BACKEND_AVAILABLE") != "0" && backend == api::kGpuBackend;
}

VX_EXPORT std::int32_t transcribe_device_count(void) { return static_cast<std::int32_t>(devices().size()); }

VX_EXPORT api::Device* transcribe_device_get(std::uint32_t index) {
  if (index >= devices().size() || devices()[index].name == "-") return nullptr;
  return &devices()[index];
}

VX_EXPORT void transcribe_device_info_init(void* info) { initialise<api::kDeviceInfoBytes>(info, 16, 0); }

VX_EXPORT std::int32_t transcribe_device_get_info(api::Device* device, void* info) {
  log_call("transcribe_device_get_info", ",\"device\":" + json_text(device != nullptr ? device->name : ""));
  if (device == nullptr || !initialised<api::kDeviceInfoBytes>(info)) return kInvalidArgument;
  if (const long status = number("INFO_STATUS", 0); status != 0) return static_cast<std::int32_t>(status);
  const char* name = device->name.c_str();
  std::memcpy(static_cast<char*>(info) + api::kDeviceNameOffset, &name, sizeof name);
  return 0;
}

VX_EXPORT void transcribe_model_load_params_init(void* params) {
  initialise<api::kModelLoadParamsBytes>(params, api::kLoadBackendOffset, 0);
}

VX_EXPORT std::int32_t transcribe_model_load_file(const char* path, const void* params, api::Model** model) {
  std::uint32_t backend = 0;
  api::Device* device = nullptr;
  std::memcpy(&backend, static_cast<const char*>(params) + api::kLoadBackendOffset, sizeof backend);
  std::memcpy(&device, static_cast<const char*>(params) + api::kLoadDeviceOffset, sizeof device);
  log_call("transcribe_model_load_file", ",\"path\":" + json_text(path != nullptr ? path : "") +
                                             ",\"backend\":" + std::to_string(backend) +
                                             ",\"device\":" + json_text(device != nullptr ? device->name : ""));
  *model = nullptr;
  if (!initialised<api::kModelLoadParamsBytes>(params) || path == nullptr) return kInvalidArgument;
  if (const long status = number("LOAD_STATUS", 0); status != 0) return static_cast<std::int32_t>(status);
  if (flag("NULL_MODEL")) return 0;
  static api::Model loaded;
  loaded.backend = setting("MODEL_BACKEND", device != nullptr ? device->name : "CPU");
  *model = &loaded;
  return 0;
}

VX_EXPORT void transcribe_session_params_init(void* params) {
  initialise<api::kSessionParamsBytes>(params, api::kSessionModeOffset, 1);
}

VX_EXPORT std::int32_t transcribe_session_init(api::Model* model, const void* params, api::Session** session) {
  std::uint32_t value = 0;
  std::memcpy(&value, static_cast<const char*>(params) + api::kSessionModeOffset, sizeof value);
  log_call("transcribe_session_init", ",\"value\":" + std::to_string(value));
  *session = nullptr;
  if (model == nullptr || !initialised<api::kSessionParamsBytes>(params)) return kInvalidArgument;
  if (const long status = number("SESSION_STATUS", 0); status != 0) return static_cast<std::int32_t>(status);
  if (flag("NULL_SESSION")) return 0;
  static api::Session created;
  *session = &created;
  return 0;
}

VX_EXPORT const char* transcribe_model_backend(api::Model* model) {
  return model != nullptr ? model->backend.c_str() : nullptr;
}

VX_EXPORT void transcribe_model_free(api::Model*) { log_call("transcribe_model_free"); }
VX_EXPORT void transcribe_session_free(api::Session*) { log_call("transcribe_session_free"); }

VX_EXPORT void transcribe_run_params_init(void* params) {
  initialise<api::kRunParamsBytes>(params, api::kRunFieldOffset, 1);
}

#if !defined(VX_STANDIN_WITHOUT_RUN)
VX_EXPORT std::int32_t transcribe_run(api::Session* session, const float* samples, std::uint32_t count,
                                      const void* params) {
  std::uint32_t field = 0;
  std::memcpy(&field, static_cast<const char*>(params) + api::kRunFieldOffset, sizeof field);
  log_call("transcribe_run", ",\"field\":" + std::to_string(field) + ",\"samples\":" + std::to_string(count));
  print_stdout();
  if (session == nullptr || !initialised<api::kRunParamsBytes>(params) || (count != 0 && samples == nullptr)) {
    return kInvalidArgument;
  }
  if (flag("ABORT")) std::abort();
  if (const long delay = number("DELAY_MS", 0); delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  if (const long status = number("RUN_STATUS", 0); status != 0) return static_cast<std::int32_t>(status);
  if (const long limit = number("TOO_LONG_ABOVE", -1); limit >= 0 && count > static_cast<unsigned long>(limit)) {
    return api::kStatusInputTooLong;
  }
  session->truncated = flag("TRUNCATED");
  const std::string scripted = setting("TEXT");
  unsigned long bytes = 0;
  if (scripted.empty()) {
    session->text = vx::test::transcribe_standin::standin_transcript(samples, count);
  } else if (scripted == "<invalid-utf8>") {
    session->text = "caf\xc3";
  } else if (std::sscanf(scripted.c_str(), "<bytes:%lu>", &bytes) == 1) {
    session->text.assign(bytes, 'a');
  } else {
    session->text = scripted;
  }
  return 0;
}
#endif

VX_EXPORT const char* transcribe_full_text(api::Session* session) {
  if (session == nullptr || setting("TEXT") == "<null>") return nullptr;
  return session->text.c_str();
}

VX_EXPORT bool transcribe_was_truncated(api::Session* session) { return session != nullptr && session->truncated; }
