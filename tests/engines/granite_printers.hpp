/*
 * Renders replies, responses and failed results as short text for gtest. Each overload for a
 * wrapping type calls the one for the value inside it, and since these are plain functions, the
 * inner one must stay defined above its caller.
 */
#pragma once

#include <ostream>
#include <variant>

#include "engines/granite_worker/protocol.hpp"

// Readable failure messages for the Granite protocol's values (found by argument lookup).
namespace vx::engines::granite {

// A transcript over 200 bytes is cut to its first 200 plus "...", so a failed comparison of texts
// near the size limit stays readable.
inline void PrintTo(const GraniteReply& reply, std::ostream* out) {
  if (const auto* ready = std::get_if<GraniteReply::Ready>(&reply.value)) {
    *out << "Ready{" << ready->backend << "}";
  } else if (const auto* text = std::get_if<GraniteReply::Text>(&reply.value)) {
    *out << "Text{\"" << (text->text.size() > 200 ? text->text.substr(0, 200) + "..." : text->text) << "\"}";
  } else {
    *out << "InputTooLong";
  }
}
inline void PrintTo(const Result<GraniteReply>& reply, std::ostream* out) {
  if (reply) {
    PrintTo(*reply, out);
  } else {
    *out << "Err{" << reply.error() << "}";
  }
}
inline void PrintTo(const GraniteResponse& response, std::ostream* out) {
  *out << "v" << response.version << " #" << response.sequence << " ";
  PrintTo(response.result, out);
}
inline void PrintTo(const Result<GraniteResponse>& outcome, std::ostream* out) {
  if (outcome) {
    PrintTo(*outcome, out);
  } else {
    *out << "transport: " << outcome.error();
  }
}

}  // namespace vx::engines::granite
