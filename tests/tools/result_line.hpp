#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "engines/recognition_types.hpp"

// The one line the transcription probes print per file.
namespace vx::test {

// {"text", "segments" (the history files' form), "warnings", "completeness"}, or {"error"}.
inline std::string result_line(const Result<engines::RecognitionResult>& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!result) {
    out["error"] = result.error();
  } else {
    out["text"] = result->text;
    out["segments"] = nlohmann::ordered_json::array();
    for (const engines::Segment& segment : result->segments) out["segments"].push_back(engines::segment_to_value(segment));
    out["warnings"] = result->warnings;
    out["completeness"] = engines::completeness_text(result->completeness);
  }
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vx::test
