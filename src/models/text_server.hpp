#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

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

}  // namespace vx::models
