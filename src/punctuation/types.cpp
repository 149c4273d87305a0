/*
 * Maps each failure kind to its fixed wire text; the switch has no default, so compilers that warn
 * about unhandled enumerators can spot a new kind.
 */
#include "punctuation/types.hpp"

namespace vx::punctuation {

std::string_view failure_name(PunctuationFailure failure) {
  switch (failure) {
    case PunctuationFailure::Cancelled: return "Cancelled";
    case PunctuationFailure::Missing: return "Missing";
    case PunctuationFailure::Config: return "Config";
    case PunctuationFailure::Tokenizer: return "Tokenizer";
    case PunctuationFailure::Runtime: return "Runtime";
    case PunctuationFailure::Load: return "Load";
    case PunctuationFailure::Inference: return "Inference";
    case PunctuationFailure::Output: return "Output";
    case PunctuationFailure::Invariant: return "Invariant";
    case PunctuationFailure::Busy: return "Busy";
    case PunctuationFailure::Unsupported: return "Unsupported";
  }
  // Reached only by a value outside the enumerators, such as a cast 11.
  return "Output";
}

}  // namespace vx::punctuation
