#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace vx::desktop {

// What a second start of the program hands to the running one.
struct SecondStart {
  std::vector<std::string> arguments;
  std::string working_directory;
};

// The per-user socket that makes the desktop application single-instance. The first
// start holds it; a later start connects, hands over its arguments and ends.
class SingleInstance {
 public:
  // Claims the socket `name` in the user's runtime folder. When another instance of
  // this user holds it, hands `self` to it and gives none: the caller then exits.
  [[nodiscard]] static Result<std::optional<SingleInstance>> claim(std::string_view name,
                                                                   const SecondStart& self);

  SingleInstance(SingleInstance&&) noexcept;
  SingleInstance& operator=(SingleInstance&&) noexcept;
  ~SingleInstance();

  // Starts the "instance-listen" thread, which calls handler for every second start.
  void serve(std::function<void(SecondStart start)> handler);

  const std::filesystem::path& socket_path() const;

  struct Impl;

 private:
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The user's private runtime folder: $XDG_RUNTIME_DIR when it is a 0700 folder of this
// user, else a 0700 folder of our own under the temporary folder.
[[nodiscard]] Result<std::filesystem::path> user_runtime_dir();

}  // namespace vx::desktop
