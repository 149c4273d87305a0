#pragma once

#include "common/channel.hpp"

// The dictation threads' channel is the shared one.
namespace vx::dictation {

using vx::Channel;
using vx::ReceiveError;

}  // namespace vx::dictation
