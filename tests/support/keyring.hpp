#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/process.hpp"
#include "platform/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vx::test {

// A private system keyring for one test: a session bus of its own that starts no services, and
// (unless asked for a bare bus) gnome-keyring-daemon serving the Secret Service with a login
// collection unlocked by a throwaway password, in its own HOME and XDG folders. While it lives,
// this process's session bus is that bus, so tests in parallel never share a keyring.
class PrivateKeyring {
 public:
  enum class Kind { keyring, bare_bus };

  // Null (with a test failure) when it cannot start.
  static std::unique_ptr<PrivateKeyring> start(Kind kind = Kind::keyring);
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  const std::string& bus_address() const { return address_; }
  const std::filesystem::path& home() const { return home_; }
  // Points this process's session bus at this keyring's bus (again), for switching between two;
  // like start, it first waits until this process has left the test keyring's bus named before.
  void use();
  // Sets the bus for a child program.
  void apply(platform::ProcessCommand& command) const;
  // Runs `gdbus call` on this bus; its output, or an error text.
  [[nodiscard]] Result<std::string> gdbus_call(const std::vector<std::string>& arguments) const;
  // Locks every collection, as a screen lock would.
  [[nodiscard]] Result<> lock_all();

 private:
  PrivateKeyring() = default;
  [[nodiscard]] Result<> launch(Kind kind);

  TempDir dir_;
  std::filesystem::path home_;
  std::string address_;
  std::optional<platform::ChildProcess> bus_;
  std::optional<platform::ChildProcess> daemon_;
  std::unique_ptr<ScopedEnv> environment_;
};

}  // namespace vx::test
