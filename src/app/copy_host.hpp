#pragma once

#include <memory>

#include "app/clipboard.hpp"
#include "commands/copy.hpp"

// The copy commands' view of the Runtime.
namespace vx::app {

class Runtime;

// The host over `runtime`; `write` is the clipboard attempt (the X11 owner when empty).
std::shared_ptr<commands::CopyHost> make_copy_host(std::shared_ptr<Runtime> runtime, ClipboardWriter write = {});

}  // namespace vx::app
