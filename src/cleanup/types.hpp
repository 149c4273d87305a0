#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/settings.hpp"

// The records every clean-up pass shares: proposals against an unchanged source, the
// pass outcome, vocabulary terms and the optional stop callable.
namespace vx::cleanup {

using store::CleanupMode;

// Answers nothing to go on, or the sentence that ends the work. An empty function never stops.
using StopCheck = std::function<std::optional<std::string>()>;

// The stop check's answer; nothing for an empty function.
std::optional<std::string> check_stop(const StopCheck& stop);
// A stop check that answers "Local cleanup reached its deadline." once the deadline has passed.
StopCheck deadline_stop_check(std::chrono::steady_clock::time_point deadline);

// One proposed replacement of a byte range of the source; empty replacement deletes.
struct CleanupProposal {
  std::uint64_t startByte = 0;
  std::uint64_t endByte = 0;
  std::string source;  // the exact source bytes of the range
  std::string replacement;
  std::string origin;  // rule id or origin code
  std::string sourceRevision;

  friend bool operator==(const CleanupProposal&, const CleanupProposal&) = default;
};

// The result of a clean-up stage; the later dictation stages add to it.
struct CleanupOutcome {
  std::optional<double> punctuation_ms;
  std::string cleaned_text;
  std::string outcome_code;
  std::vector<CleanupProposal> accepted_edits;
  std::string policy_version;
  std::optional<std::string> model_proposals;
  std::optional<std::string> model_backend;
  std::optional<std::string> pre_model_text;
  std::optional<std::string> text_stage;
  std::optional<std::string> punctuation_source;
  std::optional<std::string> model_status;
  std::uint64_t structured_edits = 0;
};

// The policy a clean-up runs under: its version (the policy id) and four flags.
struct CleanupPolicy {
  std::string version;
  bool preserve_input_punctuation = false;
  bool preserve_terminal_punctuation = false;
  bool force_rejection = false;
  bool structured = false;

  friend bool operator==(const CleanupPolicy&, const CleanupPolicy&) = default;
};

// The policy of every dictation.
inline CleanupPolicy conservative_policy() { return {"conservative-v1", true, true, false, true}; }

// One vocabulary entry selected for a dictation; only confirmed terms are applied.
struct VocabularyTerm {
  std::string heard;
  std::string written;
  std::vector<std::string> context_words;  // lower-case; one of them near `heard` lets the term apply
  bool confirmed = false;
};

// A per-dictation vocabulary record for the structured pass; either flag excludes it.
struct DictationVocabularyRecord {
  std::string text;  // the written form
  std::vector<std::string> variants;
  std::string scope;
  std::optional<std::string> label;
  bool disabled = false;
  bool excluded = false;

  friend bool operator==(const DictationVocabularyRecord&, const DictationVocabularyRecord&) = default;
};

// One white-space-delimited piece of a source, with its core (the piece without leading and
// trailing marks) and the flags that keep it from being recased or rewritten.
struct CleanupWord {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t core_start = 0;
  std::size_t core_end = 0;
  bool casing_protected = false;
  bool literal = false;  // inside, opening or closing a quotation or code span
};

}  // namespace vx::cleanup
