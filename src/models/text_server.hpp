#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "platform/process.hpp"

// The local text server as the resource manager sees it: one running llama-server child that the
// local text engine owns in its record, and the status record that engine keeps about it.
namespace vx::models {

// One running local text server, as taken out of its record to be shut down.
class LocalTextServer {
 public:
  virtual ~LocalTextServer() = default;
  virtual std::uint32_t process_id() const = 0;
  // Ends the server process and waits for it, then removes its temporary folder; the error says
  // the process could not be confirmed ended.
  [[nodiscard]] virtual Result<> shut_down() = 0;
};

// A llama-server child started through the process layer, with the temporary folder it was given;
// the local text engine extends it with what it knows of the server.
class ProcessTextServer : public LocalTextServer {
 public:
  ProcessTextServer(platform::ChildProcess child, std::filesystem::path temp_folder);
  std::uint32_t process_id() const override;
  [[nodiscard]] Result<> shut_down() override;

 protected:
  platform::ChildProcess& child() { return child_; }

 private:
  platform::ChildProcess child_;
  std::filesystem::path temp_folder_;
  std::uint32_t pid_ = 0;
};

inline constexpr std::string_view kTextServerStopFailed = "The local text server could not be stopped.";

// The local text engine's record of its one running server (empty when none runs). The engine
// holds its lock while it uses the server; the resource manager only ever tries it.
using TextServerRecord = Guarded<std::unique_ptr<LocalTextServer>>;

// What the local text engine last reported about its server.
struct ServerStatus {
  std::string model_id;
  std::string backend;
  std::optional<std::string> fallback_reason;
  std::optional<std::uint32_t> gpu_layers;
  std::optional<std::uint32_t> total_layers;
  std::uint32_t process_id = 0;
  bool loading = false;
  bool operator==(const ServerStatus&) const = default;
};
using ServerStatusRecord = Guarded<std::optional<ServerStatus>>;

// What the local text engine and its users ask of the resource manager: where the engine's
// server record is registered, the status it reports of its server, and the admission and use
// of the local text model. The resource manager is the one implementation.
class TextServerResources {
 public:
  virtual ~TextServerResources() = default;

  // Registers the record that the idle release takes the server out of.
  virtual void set_text_server_record(std::shared_ptr<TextServerRecord> record) = 0;
  // The status record of the local text server (waits for its lock).
  [[nodiscard]] virtual Result<ServerStatusRecord::Guard> lock_server_status() = 0;
  // Clears the status record when it names this process id.
  virtual void forget_server_pid(std::uint32_t process_id) = 0;

  virtual void mark_model_busy(bool text_side) = 0;
  // Admission of one local text job; on success the caller ends it with release_local_inference.
  [[nodiscard]] virtual Result<> admit_local_text_inference(std::string_view job_kind, std::string_view model_id,
                                                            std::string_view purpose) = 0;
  virtual void note_local_model_use(std::string_view model_id) = 0;
  virtual void release_local_inference() = 0;
  virtual void forget_local_model_use() = 0;
  virtual bool text_model_in_use_state(std::string_view model_id) = 0;
  virtual bool local_inference_unavailable() = 0;
};

}  // namespace vx::models
