/*
 * Asks a language model for word corrections based on recent dictations and keeps those that the
 * rule clean-up also makes on the same texts. suggest_vocabulary checks for a recording, takes the
 * operation slot and runs review_vocabulary on the pool, which gathers the excerpts and picks
 * OpenRouter or the local engine. review_parts then packs the excerpts into JSON arrays and, part
 * by part, calls the model and reads, validates and merges its answer. The excerpts serve both as
 * model input and as the evidence for validation. One cancellation flag is checked around the
 * calls and also passed into them.
 */
#include "ai/vocabulary_review.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cleanup/local_generation.hpp"
#include "cleanup/rules.hpp"
#include "cleanup/text_engine.hpp"
#include "common/embedded.hpp"
#include "common/unicode.hpp"

namespace vx::ai {
namespace {

constexpr std::string_view kInstructionDocument = "ai/vocabulary-review-instruction.txt";
constexpr std::string_view kNotesJob = "notes";
constexpr std::string_view kReviewLabel = "vocabulary review";

// This compares constants only: 6000 - 611 = 5389. A change in the instruction's length must be
// carried into 611 and kReviewPartLimit by hand.
static_assert(kReviewPartLimit == kReviewRequestLimit - 611, "a part and the instruction fill one request");

// UTF-8 bytes after the first of a character have the form 10xxxxxx.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t utf8_length(char32_t c) {
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c < 0x10000) return 3;
  return 4;
}

std::size_t escaped_size(char32_t c) {
  switch (c) {
    case U'"':
    case U'\\':
    case U'\b':
    case U'\t':
    case U'\n':
    case U'\f':
    case U'\r':
      return 2;
    default:
      return c < 0x20 ? 6 : utf8_length(c);
  }
}

// Where the last white-space character before `end` starts.
std::optional<std::size_t> last_white_space_before(std::string_view text, std::size_t end) {
  std::optional<std::size_t> found;
  // Decodes forward from the start to stay on character boundaries; the last match wins.
  for (std::size_t at = 0; at < end;) {
    const text::Decoded d = text::decode_at(text, at);
    if (text::is_whitespace(d.code_point)) found = at;
    at += d.length;
  }
  return found;
}

// The longest head that ends just after a white-space character and escapes to at most `room`
// bytes; 0 when there is none.
std::size_t split_after_white_space(std::string_view text, std::size_t room) {
  std::size_t head = 0;
  std::size_t used = 0;
  for (std::size_t at = 0; at < text.size();) {
    const text::Decoded d = text::decode_at(text, at);
    used += escaped_size(d.code_point);
    if (used > room) break;
    at += d.length;
    // The white space stays in the head, so head and rest together are the unchanged text. With
    // room 6, "ab cd ef" gives 6: the head is "ab cd " and "ef" remains.
    if (text::is_whitespace(d.code_point)) head = at;
  }
  return head;
}

// What follows the first word (white space before it included in the drop).
std::string_view after_first_word(std::string_view text) {
  std::size_t at = 0;
  bool in_word = false;
  while (at < text.size()) {
    const text::Decoded d = text::decode_at(text, at);
    const bool space = text::is_whitespace(d.code_point);
    if (space && in_word) break;
    if (!space) in_word = true;
    at += d.length;
  }
  return text.substr(at);
}

// Accepts 2 to 40 ASCII letters; digits, hyphens, spaces and accented letters are refused.
bool ascii_word(std::string_view word) {
  return word.size() >= 2 && word.size() <= 40 &&
         std::all_of(word.begin(), word.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// Some excerpt on which the rule pass, given only this correction, makes exactly it.
bool confirmed_on_excerpts(const VocabularySuggestion& suggestion, std::span<const std::string> excerpts) {
  const cleanup::VocabularyTerm term{suggestion.heard, suggestion.written, {}, true};
  for (const std::string& excerpt : excerpts) {
    Result<cleanup::CleanupOutcome> pass =
        cleanup::apply_rule_cleanup(excerpt, cleanup::CleanupMode::Clean, std::span(&term, 1), {}, false);
    // A failed pass does not end the search; the remaining excerpts are still tried.
    const cleanup::CleanupOutcome outcome =
        pass ? std::move(*pass) : cleanup::unchanged_cleanup_result(excerpt, "safe_formatting");
    for (const cleanup::CleanupProposal& edit : outcome.accepted_edits) {
      // The origin must match too, so an edit made by another rule does not count. The source is
      // compared with its case: a suggestion for "github" is not confirmed by an edit of "Github".
      if (edit.origin == cleanup::kConfirmedVocabularyOccurrence && edit.source == suggestion.heard &&
          edit.replacement == suggestion.written) {
        return true;
      }
    }
  }
  return false;
}

Result<std::string> string_member(const json::Value& value) {
  if (!value.is_string()) return fail(std::string(kInvalidVocabularyList));
  return value.get<std::string>();
}

Result<VocabularySuggestion> read_suggestion(const json::Value& element) {
  VocabularySuggestion suggestion;
  if (element.is_object()) {
    // The strict reader refused repeated keys already: three members, all known, are all three.
    if (element.size() != 3 || !element.contains("heard") || !element.contains("written") ||
        !element.contains("reason")) {
      return fail(std::string(kInvalidVocabularyList));
    }
    VX_ASSIGN_OR_RETURN(suggestion.heard, string_member(element.at("heard")));
    VX_ASSIGN_OR_RETURN(suggestion.written, string_member(element.at("written")));
    VX_ASSIGN_OR_RETURN(suggestion.reason, string_member(element.at("reason")));
    return suggestion;
  }
  // The model may also answer with bare triples, read by position: heard, written, reason.
  if (element.is_array() && element.size() == 3) {
    VX_ASSIGN_OR_RETURN(suggestion.heard, string_member(element.at(0)));
    VX_ASSIGN_OR_RETURN(suggestion.written, string_member(element.at(1)));
    VX_ASSIGN_OR_RETURN(suggestion.reason, string_member(element.at(2)));
    return suggestion;
  }
  return fail(std::string(kInvalidVocabularyList));
}

// The accepted suggestions of one answer into the result; a `heard` given two spellings leaves
// the result for good.
void merge_suggestions(std::vector<VocabularySuggestion>&& accepted, std::vector<VocabularySuggestion>& result,
                       std::set<std::string>& conflicts) {
  for (VocabularySuggestion& suggestion : accepted) {
    std::string lower = text::ascii_lower(suggestion.heard);
    // Conflicts are kept in lower case, so "Github" and "github" count as the same heard word.
    if (conflicts.contains(lower)) continue;
    const auto known = std::find_if(result.begin(), result.end(), [&](const VocabularySuggestion& entry) {
      return text::equals_ascii_ci(entry.heard, suggestion.heard);
    });
    if (known != result.end()) {
      if (known->written != suggestion.written) {
        // If one part gives "GitHub" for "github" and the next gives "GitHUB", the first entry is
        // removed and the word recorded, so a third part cannot bring it back. The same spelling
        // again just keeps the first entry.
        result.erase(known);
        conflicts.insert(std::move(lower));
      }
      continue;
    }
    result.push_back(std::move(suggestion));
  }
}

using ModelCall = std::function<Result<std::string>(std::string_view user_text)>;

// Packing, then one model call per part, each answer read, validated and merged.
Result<std::vector<VocabularySuggestion>> review_parts(const VocabularyReviewSources& sources,
                                                       std::span<const std::string> excerpts,
                                                       std::span<const std::string> vocabulary_heard,
                                                       const std::atomic<bool>& cancelled, const ModelCall& call) {
  // All packing is done before the first call, so a packing failure is reported without asking the
  // model.
  VX_ASSIGN_OR_RETURN(const std::vector<std::string> parts, pack_vocabulary_parts(excerpts));
  const std::size_t n = parts.size();
  const auto part_failure = [n](std::size_t i, std::string_view why) {
    return fail(fmt::format("Vocabulary review part {} of {} failed: {}", i, n, why));
  };
  std::vector<VocabularySuggestion> result;
  std::set<std::string> conflicts;
  // Counts from 1 because the number appears in failure messages and is passed to part_answered.
  for (std::size_t i = 1; i <= n; ++i) {
    if (cancelled.load()) return fail(std::string(kReviewCancelled));
    Result<std::string> answer = call(parts[i - 1]);
    // Told even when the call failed. The cancellation check comes after it, so a cancel made
    // inside the callback takes effect before a successful answer is read.
    if (sources.part_answered) sources.part_answered(i);
    if (!answer) return part_failure(i, answer.error());
    if (cancelled.load()) return fail(std::string(kReviewCancelled));
    Result<std::vector<VocabularySuggestion>> read = read_vocabulary_answer(*answer);
    if (!read) return part_failure(i, read.error());
    merge_suggestions(validate_vocabulary_suggestions(*read, excerpts, vocabulary_heard), result, conflicts);
  }
  if (cancelled.load()) return fail(std::string(kReviewCancelled));
  // Each part can add up to 12, so three parts can hold 36; the earliest 12 stay. The cut waits
  // until every part is merged, since a later part may still remove an entry through a conflict.
  if (result.size() > kSuggestionsKept) result.resize(kSuggestionsKept);
  return result;
}

// In any state other than these four the review may start.
bool recording_state(std::string_view state) {
  return state == "loading" || state == "listening" || state == "finishing" || state == "cleaning";
}

}  // namespace

std::string_view vocabulary_review_instruction() {
  // Looked up once, on the first call; a missing document gives an empty instruction instead of an
  // error.
  static const std::string_view instruction = embedded_document(kInstructionDocument).value_or(std::string_view());
  return instruction;
}

std::vector<std::string> collect_vocabulary_excerpts(std::span<const DictationTexts> records) {
  std::vector<std::string> excerpts;
  // One byte budget is shared by all records, so the texts that come first are served first.
  std::size_t budget = kExcerptBudget;
  for (const DictationTexts& record : records) {
    for (const std::string* text : {&record.raw, &record.published}) {
      if (budget == 0) return excerpts;
      if (text::trim(*text).empty()) continue;
      if (std::find(excerpts.begin(), excerpts.end(), *text) != excerpts.end()) continue;
      std::string_view piece = *text;
      if (piece.size() > budget) {
        // Moves the cut back to the start of a character, then to the last white space before it,
        // so no word is split. With 8 bytes left, "hello brave world" is cut at offset 5 and gives
        // "hello".
        std::size_t cut = budget;
        while (cut > 0 && is_continuation_byte(piece[cut])) --cut;
        const std::optional<std::size_t> space = last_white_space_before(piece, cut);
        // A text with no white space before the cut is left out whole; a later, shorter one may
        // still fit.
        if (!space) continue;
        piece = piece.substr(0, *space);
      }
      const std::string_view trimmed = text::trim(piece);
      if (trimmed.empty()) continue;
      excerpts.emplace_back(trimmed);
      // Cannot wrap below zero, because the piece was already cut to fit the budget.
      budget -= trimmed.size();
    }
  }
  return excerpts;
}

std::size_t escaped_json_size(std::string_view text) {
  std::size_t size = 0;
  for (std::size_t at = 0; at < text.size();) {
    const text::Decoded d = text::decode_at(text, at);
    size += escaped_size(d.code_point);
    at += d.length;
  }
  return size;
}

Result<> flush_vocabulary_part(const std::vector<std::string>& texts, std::vector<std::string>& parts) {
  std::string serialised;
  try {
    // An exception while the JSON is built or written becomes an ordinary failure for the caller.
    serialised = json::write_compact(json::Value(texts));
  } catch (const std::exception&) {
    return fail(std::string(kCannotPrepareReview));
  }
  // Checks the real size after writing, as a guard on the estimate made by pack_vocabulary_parts.
  if (serialised.size() > kReviewPartLimit) return fail(std::string(kReviewPartTooLarge));
  parts.push_back(std::move(serialised));
  return {};
}

Result<std::vector<std::string>> pack_vocabulary_parts(std::span<const std::string> excerpts) {
  std::vector<std::string> parts;
  std::vector<std::string> current;
  std::size_t size = 2;  // the brackets
  // Closes the current part; true once the last part allowed is closed.
  const auto close = [&]() -> Result<bool> {
    // The size must go back to 2 together with the clearing of the texts, or the next part would
    // be measured with the old part's bytes.
    VX_RETURN_IF_ERROR(flush_vocabulary_part(current, parts));
    current.clear();
    size = 2;
    return parts.size() == kReviewParts;
  };
  for (const std::string& excerpt : excerpts) {
    std::string_view rest = excerpt;
    while (!rest.empty()) {
      // The size of the part if an empty text were added. A first text has overhead 4 and room
      // 5385; after one of 100 bytes the size is 104, the next overhead 107 and the room 5282.
      const std::size_t overhead = size + (current.empty() ? 0 : 1) + 2;  // comma and quotes
      // The comparison keeps the unsigned subtraction from wrapping when the part is nearly full.
      const std::size_t room = overhead < kReviewPartLimit ? kReviewPartLimit - overhead : 0;
      const std::size_t whole = escaped_json_size(rest);
      if (whole <= room) {
        current.emplace_back(rest);
        size = overhead + whole;
        break;
      }
      const std::size_t head = split_after_white_space(rest, room);
      if (head > 0) {
        // The size needs no update here, because the part is closed just below and the remainder
        // starts a new one.
        current.emplace_back(rest.substr(0, head));
        rest.remove_prefix(head);
      } else if (current.empty()) {
        // The first word does not fit even in an empty part, so it is dropped and the text after
        // it is tried. There is nothing to close yet.
        rest = after_first_word(rest);
        continue;
      }
      // Reached after a split, or when nothing more fits beside the texts already held; in the
      // second case the same rest is tried again in an empty part.
      VX_ASSIGN_OR_RETURN(const bool full, close());
      // Text beyond the last allowed part is left out without an error.
      if (full) return parts;
    }
  }
  if (!current.empty()) VX_RETURN_IF_ERROR(flush_vocabulary_part(current, parts));
  return parts;
}

Result<std::vector<VocabularySuggestion>> read_vocabulary_answer(std::string_view answer) {
  // The size is checked on the raw answer, before any trimming or parsing.
  if (answer.size() > kReviewAnswerLimit) return fail(std::string(kTooManySuggestions));
  std::string_view text = text::trim(answer);
  // The opening fence has 7 bytes and the closing one 3, so the length test keeps them from
  // overlapping. From the 12 bytes of ```json[]``` the 2 bytes at offset 7 remain.
  if (text.size() > 9 && text.starts_with("```json") && text.ends_with("```")) {
    text = text.substr(7, text.size() - 10);
  } else if (text.size() > 5 && text.starts_with("```") && text.ends_with("```")) {
    text = text.substr(3, text.size() - 6);
  }
  text = text::trim(text);
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_array()) return fail(std::string(kInvalidVocabularyList));
  std::vector<VocabularySuggestion> suggestions;
  for (const json::Value& element : *parsed) {
    // One malformed element fails the whole answer; the others are not kept.
    VX_ASSIGN_OR_RETURN(VocabularySuggestion suggestion, read_suggestion(element));
    suggestions.push_back(std::move(suggestion));
  }
  if (suggestions.size() > kReviewAnswerItems) return fail(std::string(kTooManySuggestions));
  return suggestions;
}

std::vector<VocabularySuggestion> validate_vocabulary_suggestions(std::span<const VocabularySuggestion> suggestions,
                                                                  std::span<const std::string> excerpts,
                                                                  std::span<const std::string> vocabulary_heard) {
  std::vector<VocabularySuggestion> accepted;
  std::set<std::string> seen;
  for (const VocabularySuggestion& suggestion : suggestions) {
    if (accepted.size() == kSuggestionsKept) break;
    if (!ascii_word(suggestion.heard) || !ascii_word(suggestion.written) || suggestion.heard == suggestion.written) {
      continue;
    }
    // A word the user's vocabulary already covers, in any ASCII case, is not suggested again.
    const bool known = std::any_of(vocabulary_heard.begin(), vocabulary_heard.end(), [&](const std::string& heard) {
      return text::equals_ascii_ci(heard, suggestion.heard);
    });
    if (known) continue;
    std::string lower = text::ascii_lower(suggestion.heard);
    if (seen.contains(lower)) continue;
    // Comes after the cheap checks because it can run the clean-up over every excerpt. A
    // suggestion refused here is not entered in seen, so a later one for the same word with
    // another spelling still gets its chance.
    if (!confirmed_on_excerpts(suggestion, excerpts)) continue;
    const bool casing = text::equals_ascii_ci(suggestion.written, suggestion.heard);
    // The model's own reason is replaced by one of two fixed sentences: "github" to "GitHub"
    // differs only in case and gets the casing one.
    accepted.push_back({suggestion.heard, suggestion.written, std::string(casing ? kCasingReason : kModelSpellingReason)});
    seen.insert(std::move(lower));
  }
  return accepted;
}

Result<std::vector<VocabularySuggestion>> review_vocabulary(const VocabularyReviewSources& sources,
                                                            const std::atomic<bool>& cancelled) {
  VX_ASSIGN_OR_RETURN(const std::vector<DictationTexts> records, sources.recent_dictations(kReviewedDictations));
  const std::vector<std::string> excerpts = collect_vocabulary_excerpts(records);
  // With nothing to review, the job succeeds with an empty list before the vocabulary or the
  // settings are read.
  if (excerpts.empty()) return std::vector<VocabularySuggestion>{};
  VX_ASSIGN_OR_RETURN(const std::vector<std::string> heard, sources.vocabulary_heard());
  VX_ASSIGN_OR_RETURN(const AiContext context, load_ai_context(sources.store));
  const std::string_view instruction = vocabulary_review_instruction();

  // This branch returns before any local model files or resources are touched.
  if (context.notes_use_openrouter) {
    return review_parts(sources, excerpts, heard, cancelled, [&](std::string_view part) {
      return generate_openrouter_text(sources.store, context.openrouter_model, instruction, part, kReviewOutputTokens,
                                      cancelled, sources.policy_clock);
    });
  }

  cleanup::LocalTextEngine& engine = sources.engine != nullptr ? *sources.engine : cleanup::local_text_engine();
  const cleanup::GenerationClock& clock =
      sources.clock != nullptr ? *sources.clock : cleanup::system_generation_clock();
  models::ResourceManager& resources = sources.resources != nullptr ? *sources.resources : models::resource_manager();
  const std::string& notes = context.notes_model;
  if (cleanup::local_text_engine_files(sources.models_dir, notes, true, engine.pins()) != models::VerifyOutcome::Ready) {
    return fail(std::string(kReviewNotesModelNotInstalled));
  }
  // The wait takes a second flag that this job has no use for, so it gets one that stays false.
  static const std::atomic<bool> never_stopped{false};
  // On failure this returns at once, without the end call below, which belongs to a wait that
  // succeeded.
  VX_RETURN_IF_ERROR(wait_for_marked_local_text_model(resources, kNotesJob, notes, kReviewLabel,
                                                      sources.local_wait_seconds, &cancelled, &never_stopped));
  // The result is held instead of returned at once, so that the local job is ended after a failure
  // too. An early return added between here and that call would skip it.
  Result<std::vector<VocabularySuggestion>> result =
      review_parts(sources, excerpts, heard, cancelled, [&](std::string_view part) {
        return cleanup::generate_local_text(engine, clock, sources.models_dir, notes, instruction, part,
                                            kReviewOutputTokens, cancelled);
      });
  end_marked_local_text_job(resources, engine, notes, result ? std::nullopt : std::optional(result.error()));
  return result;
}

Result<std::vector<VocabularySuggestion>> suggest_vocabulary(const VocabularyCommandHost& host) {
  // The recording check and the taking of the slot happen in one callback under the state lock, so
  // the state cannot change between them.
  VX_ASSIGN_OR_RETURN(AiOperationGuard guard, host.with_state([&](const ReviewGate& gate) -> Result<AiOperationGuard> {
    if (gate.meeting_recording || recording_state(gate.dictation_state)) return fail(std::string(kStopRecordingFirst));
    return begin_ai_operation(*host.slot, *host.resources);
  }));
  // Stays empty if the job never got as far as storing a result, which is reported below as an
  // interruption.
  std::optional<Result<std::vector<VocabularySuggestion>>> outcome;
  const Result<> ran = host.pool->run_and_wait("vocabulary review", [&](std::stop_token) {
    // The job uses the host, the guard and the outcome by reference, which relies on run_and_wait
    // not returning before the job is over.
    outcome.emplace(review_vocabulary(host.sources, guard.cancelled()));
  });
  // Released only after the wait, since the review reads the guard's cancellation flag while it
  // runs.
  guard.release();
  if (!ran || !outcome) return fail(std::string(kReviewInterrupted));
  // A failure of the review itself passes through here with its own sentence.
  return std::move(*outcome);
}

}  // namespace vx::ai
