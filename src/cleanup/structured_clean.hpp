#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "cleanup/spoken_address.hpp"
#include "cleanup/types.hpp"
#include "punctuation/types.hpp"

// The structured pass: spoken addresses written out and scoped vocabulary variants replaced,
// each edit proven against the complete source (component accounting, a second independent
// derivation, order and source bytes) before any is applied.
namespace vx::cleanup {

// The tokens that show a vocabulary record's scope applies ("... model", "LLM ...").
struct ScopeEvidence {
  std::string text;
  std::optional<std::string> note;  // always absent in edits made here
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const ScopeEvidence&, const ScopeEvidence&) = default;
};

// A heard variant of a confirmed record replaced by the record's text.
struct VocabularyEdit {
  std::string source_revision;
  std::size_t start = 0;
  std::size_t end = 0;
  std::string source;
  std::string replacement;
  DictationVocabularyRecord record;
  ScopeEvidence evidence;
  friend bool operator==(const VocabularyEdit&, const VocabularyEdit&) = default;
};

struct StructuredCleanResult {
  std::string text;  // the edited source on success, else an unchanged copy
  std::vector<AddressEdit> address_edits;
  std::vector<VocabularyEdit> vocabulary_edits;
  std::optional<std::string> source_revision;  // on success and on cancellation
  std::optional<std::string> error;            // only on failure
  double elapsed_ms = 0;
  bool cancelled = false;
};

// The 64 lower-case hexadecimal digits of the SHA-256 of the source.
std::string structured_source_revision(std::string_view source);

// 1 to 128 bytes of words separated by single spaces; each word of letters, digits, "-" and
// "_" that starts and ends with a letter or digit.
bool is_valid_vocabulary_term(std::string_view term);

// The vocabulary edits of a source, or a cancelled stop.
[[nodiscard]] Derivation<std::vector<VocabularyEdit>> propose_vocabulary_edits(
    std::string_view source, std::string_view revision, std::span<const DictationVocabularyRecord> records,
    const punctuation::CancelFlag& cancel);

// Field-by-field comparisons of two derivations.
bool components_equal(std::span<const EditComponent> a, std::span<const EditComponent> b);
bool evidence_differs(const ScopeEvidence& a, const ScopeEvidence& b);
bool vocabulary_edit_differs(const VocabularyEdit& a, const VocabularyEdit& b);

// (start, end, replacement) of every address edit, then of every vocabulary edit.
std::vector<std::tuple<std::size_t, std::size_t, std::string>> collect_edit_replacements(
    std::span<const AddressEdit> address_edits, std::span<const VocabularyEdit> vocabulary_edits);

// Derives, proves and applies the structured edits; never fails: a failure carries its
// sentence and the unchanged source.
StructuredCleanResult run_structured_pass(std::string_view source, std::span<const DictationVocabularyRecord> records,
                                          const punctuation::CancelFlag& cancel);

}  // namespace vx::cleanup
