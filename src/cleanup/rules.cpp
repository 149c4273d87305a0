/*
 * Cleans dictated text with fixed rules and returns the result together with the edits that
 * produced it. Words are first labelled for deletion, where an empty label means the word stays;
 * words inside preserved address spans then lose their labels. Runs of labelled words become
 * deletions, and a pass over the kept words adds casing, spelling, vocabulary and punctuation
 * edits while tracking the sentence state. Edits use byte offsets into the unchanged source and
 * are applied together at the end, so no step has to allow for an earlier one. Errors and stop
 * requests end the work without an outcome.
 */
#include "cleanup/rules.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "cleanup/spoken_address.hpp"
#include "cleanup/words.hpp"
#include "common/unicode.hpp"

namespace vx::cleanup {

namespace {

// The left side is compared with the word core exactly, casing included, so "teh" is corrected but
// "Teh" is not.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kMisspellings = {{
    {"teh", "the"},
    {"thier", "their"},
    {"recieve", "receive"},
    {"occured", "occurred"},
    {"becuase", "because"},
    {"recieved", "received"},
    {"seperate", "separate"},
    {"definately", "definitely"},
}};

// These pairs give a confirmed term a second way to apply: the surrounding words can justify it
// even when none of the term's own context words is near.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kModelNameRepairs = {{
    {"moonshien", "moonshine"},
    {"nemotorn", "nemotron"},
    {"grock", "grok"},
}};

bool is_filler(std::string_view core) { return text::equals_ascii_ci(core, "um") || text::equals_ascii_ci(core, "uh"); }

// Decodes code points, so letters outside ASCII pass too. Empty text is refused, which keeps a
// term with an empty written form from erasing a word.
bool only_letters(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size();) {
    const text::Decoded d = text::decode_at(s, i);
    if (!text::is_alphabetic(d.code_point)) return false;
    i += d.length;
  }
  return true;
}

bool has_ascii_digit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One ASCII capital letter followed by ".": an initial, after which a function word keeps
// its capital.
bool is_initial(std::string_view whole) {
  return whole.size() == 2 && whole[0] >= 'A' && whole[0] <= 'Z' && whole[1] == '.';
}

// The range must lie wholly within one span: for a span from 10 to 20, 12 to 20 is inside and 18
// to 22 is not.
bool inside_any(std::span<const punctuation::ByteRange> spans, std::size_t start, std::size_t end) {
  return std::any_of(spans.begin(), spans.end(),
                     [&](const punctuation::ByteRange& s) { return s.start <= start && end <= s.end; });
}

bool is_model_name_repair(const VocabularyTerm& term, std::span<const std::string> window) {
  const std::string heard = text::to_lower(term.heard);
  const std::string written = text::to_lower(term.written);
  const bool pair = std::any_of(kModelNameRepairs.begin(), kModelNameRepairs.end(),
                                [&](const auto& p) { return heard == p.first && written == p.second; });
  if (!pair) return false;
  static constexpr std::array<std::string_view, 8> kContext = {"asr",    "use",     "model",      "using",
                                                               "models", "replace", "recognizer", "recognition"};
  // One nearby word that starts with a digit or is in the list above is enough. The window must
  // already be lower-cased, since the comparison is exact.
  return std::any_of(window.begin(), window.end(), [](const std::string& w) {
    return (!w.empty() && w[0] >= '0' && w[0] <= '9') ||
           std::find(kContext.begin(), kContext.end(), w) != kContext.end();
  });
}

// The single written form of the confirmed terms that apply to word i, if exactly one does.
Result<std::optional<std::string>> vocabulary_replacement(std::string_view text, std::span<const CleanupWord> words,
                                                          std::size_t i, std::span<const VocabularyTerm> terms,
                                                          const StopCheck& stop) {
  const std::string_view core = word_core(text, words[i]);
  // The lower-cased words around word i, made only once a term is heard there: most words match
  // no term, and lower-casing nine words for each of them is most of this pass's cost.
  std::vector<std::string> window;
  bool window_made = false;
  const auto context_window = [&]() -> const std::vector<std::string>& {
    if (!window_made) {
      // Covers up to four words on either side and word i itself. The test on i keeps the unsigned
      // subtraction from wrapping near the start of the text.
      for (std::size_t k = i >= 4 ? i - 4 : 0; k < words.size() && k <= i + 4; ++k) {
        window.push_back(lowercase_core(text, words[k]));
      }
      window_made = true;
    }
    return window;
  };
  std::optional<std::string> written;
  bool conflicting = false;
  for (const VocabularyTerm& term : terms) {
    if (auto e = check_stop(stop)) return fail(*e);
    if (!term.confirmed) continue;
    // True for a term that changes casing at most; such a term needs no supporting context.
    const bool same = text::equals_ascii_ci(term.heard, term.written);
    // A meaning-sensitive word may get new casing but is never swapped for another word, nor put
    // in place of one.
    if ((is_meaning_sensitive_word(core) || is_meaning_sensitive_word(term.written)) && !same) continue;
    if (!text::equals_ascii_ci(term.heard, core) || !only_letters(term.written)) continue;
    const std::vector<std::string>& around = context_window();
    const bool context = std::any_of(term.context_words.begin(), term.context_words.end(), [&](const std::string& c) {
      return std::find(around.begin(), around.end(), text::to_lower(c)) != around.end();
    });
    if (!same && !context && !is_model_name_repair(term, around)) continue;
    // Terms that agree on the written form support each other. Two different forms, even if only
    // in casing, cancel out and the word gets no replacement.
    if (!written) {
      written = term.written;
    } else if (*written != term.written) {
      conflicting = true;
    }
  }
  if (conflicting) return std::optional<std::string>();
  return written;
}

}  // namespace

// Also serves as the base of an edited result: the caller passes the cleaned text and then fills
// in the accepted edits.
CleanupOutcome unchanged_cleanup_result(std::string_view text, std::string_view reason) {
  CleanupOutcome outcome;
  outcome.cleaned_text = std::string(text);
  outcome.outcome_code = std::string(reason);
  return outcome;
}

// Returns one label per word, at the same index. Later rules may overwrite an earlier label, which
// changes the reported origin but not the fact that the word goes.
Result<WordLabels> label_spoken_disfluencies(std::string_view text, std::span<const CleanupWord> words,
                                             CleanupMode mode, const StopCheck& stop) {
  const std::size_t n = words.size();
  WordLabels labels(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (auto e = check_stop(stop)) return fail(*e);
    // A word made up only of pause marks goes when each neighbour is a word or number; an edge of
    // the text also qualifies. A text of one word is left alone, so it cannot be emptied here.
    if (!is_spoken_pause_marks(word_text(text, words[i])) || n < 2) continue;
    const bool before_ok = i == 0 || is_word_or_number(text, words[i - 1]);
    const bool after_ok = i + 1 >= n || is_word_or_number(text, words[i + 1]);
    if (before_ok && after_ok) labels[i] = kSpokenPausePunctuation;
  }
  // Outside Clean mode, pause marks are the only words this function labels.
  if (mode != CleanupMode::Clean) return labels;

  auto plain = [&](std::size_t i) { return !words[i].casing_protected; };
  auto line_break_between = [&](std::size_t from, std::size_t to) {
    return text.substr(from, to - from).find_first_of("\r\n") != std::string_view::npos;
  };
  // Only the first of two "the." words goes, and a third word must follow on the same line.
  for (std::size_t i = 0; i + 2 < n; ++i) {
    if (auto e = check_stop(stop)) return fail(*e);
    const bool article = plain(i) && plain(i + 1) && text::equals_ascii_ci(word_core(text, words[i]), "the") &&
                         text::equals_ascii_ci(word_core(text, words[i + 1]), "the") &&
                         trailing_part(text, words[i]) == "." && trailing_part(text, words[i + 1]) == "." &&
                         !line_break_between(words[i].start, words[i + 2].start);
    if (article) labels[i] = kRestartedSpokenArticle;
  }
  for (std::size_t j = 0; j < n; ++j) {
    if (auto e = check_stop(stop)) return fail(*e);
    if (!plain(j) || !is_filler(word_core(text, words[j]))) continue;
    // "5 um" may be a unit (micrometres): a bare filler right after a number stays.
    const bool after_number = j > 0 && words[j].core_end == words[j].end &&
                              (j + 1 >= n || !is_filler(word_core(text, words[j + 1]))) &&
                              has_ascii_digit(word_core(text, words[j - 1]));
    // "5 um" keeps its last word, while "5 um," and "5 um uh" do not: punctuation or a second
    // filler shows that no unit is meant.
    if (!after_number) labels[j] = kObviousSpokenFiller;
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kFillerPairs = {
      {{"i", "mean"}, {"you", "know"}, {"sort", "of"}, {"kind", "of"}}};
  // Only a doubled pair counts, and its first copy is labelled: "you know you know" keeps one "you
  // know", and a single one is untouched. With three copies the window matches twice and the last
  // copy stays.
  for (std::size_t k = 0; k + 3 < n; ++k) {
    if (auto e = check_stop(stop)) return fail(*e);
    if (!plain(k) || !plain(k + 1) || !plain(k + 2) || !plain(k + 3)) continue;
    if (text.substr(words[k].start, words[k + 3].end - words[k].start).find('\n') != std::string_view::npos) continue;
    std::array<std::string, 4> cores;
    for (std::size_t m = 0; m < 4; ++m) cores[m] = text::ascii_lower(word_core(text, words[k + m]));
    if (cores[0] != cores[2] || cores[1] != cores[3]) continue;
    const bool pair = std::any_of(kFillerPairs.begin(), kFillerPairs.end(),
                                  [&](const auto& p) { return cores[0] == p.first && cores[1] == p.second; });
    if (pair) labels[k] = labels[k + 1] = kRepeatedSpokenFiller;
  }
  return labels;
}

Result<CleanupOutcome> apply_rule_cleanup(std::string_view text, CleanupMode mode,
                                          std::span<const VocabularyTerm> terms, const StopCheck& stop, bool targeted) {
  if (mode == CleanupMode::Original) return unchanged_cleanup_result(text, "original");
  const bool clean = mode == CleanupMode::Clean;

  VX_ASSIGN_OR_RETURN(const std::vector<CleanupWord> words, split_cleanup_words(text, stop));
  VX_ASSIGN_OR_RETURN(const std::string revision, source_revision(text, stop));
  VX_ASSIGN_OR_RETURN(const std::vector<punctuation::ByteRange> spans, find_preserved_address_spans(text, stop));
  VX_ASSIGN_OR_RETURN(WordLabels labels, label_spoken_disfluencies(text, words, mode, stop));
  if (clean && targeted) {
    VX_RETURN_IF_ERROR(label_function_word_repetition(text, words, labels, stop));
    VX_RETURN_IF_ERROR(label_explicit_numeric_corrections(text, words, spans, labels, stop));
  }
  const std::size_t n = words.size();
  // Has to run after all labelling and before the deletions are built, so that no rule can remove
  // part of a preserved address.
  for (std::size_t i = 0; i < n; ++i) {
    if (!labels[i].empty() && inside_any(spans, words[i].core_start, words[i].core_end)) labels[i] = {};
  }

  std::vector<CleanupProposal> proposals;
  auto propose = [&](std::size_t start, std::size_t end, std::string_view replacement, std::string_view origin) {
    proposals.push_back(make_rule_proposal(text, start, end, replacement, origin, revision));
  };

  // Deletions: a run of labelled words goes with the white space after it, or, at the end of
  // the text, with the white space before it.
  for (std::size_t k = 0; k < n;) {
    if (labels[k].empty()) {
      ++k;
      continue;
    }
    std::size_t m = k;
    while (m < n && !labels[m].empty()) ++m;
    if (m < n) {
      // The run is reported under its first word's label, even if the labels differ. In "so um uh
      // go" this removes bytes 3 to 9 and leaves "so go".
      propose(words[k].start, words[m].start, "", labels[k]);
    } else if (k > 0) {
      propose(words[k - 1].end, words[n - 1].end, "", labels[k]);
    } else {
      propose(words[0].start, words[n - 1].end, "", labels[k]);
    }
    k = m;
  }

  // Words after this one are all deleted, so it, and not the last source word, carries the closing
  // punctuation. It stays empty if no word is kept.
  std::optional<std::size_t> last_kept;
  for (std::size_t i = n; i > 0; --i) {
    if (labels[i - 1].empty()) {
      last_kept = i - 1;
      break;
    }
  }

  // State 1 means the next word opens a sentence, 2 that it follows a quoted sentence end, and 0
  // neither. Deleted words do not touch it, so in "um go" the capital passes to "go".
  int state = 1;
  for (std::size_t i = 0; i < n; ++i) {
    if (auto e = check_stop(stop)) return fail(*e);
    if (!labels[i].empty()) continue;
    const CleanupWord& w = words[i];
    if (inside_any(spans, w.core_start, w.core_end)) {
      // Address words are not edited but still move the sentence state, so the next word is cased
      // correctly.
      state = sentence_state_after(text, w);
      continue;
    }
    int next_state = 0;
    if (is_word_or_number(text, w) && is_spoken_pause_marks(trailing_part(text, w))) {
      // Pause marks attached to a word are removed, or become "." on the last kept word.
      // next_state stays 0, because a pause does not start a new sentence.
      propose(w.core_end, w.end, last_kept == i ? "." : "", kSpokenPausePunctuation);
    } else {
      next_state = sentence_state_after(text, w);
    }
    if (w.casing_protected) {
      state = next_state;
      continue;
    }
    const std::string_view core = word_core(text, w);
    std::optional<std::string> pending;
    std::string_view origin;
    if (clean) {
      const auto typo =
          std::find_if(kMisspellings.begin(), kMisspellings.end(), [&](const auto& p) { return p.first == core; });
      if (typo != kMisspellings.end()) {
        pending = std::string(typo->second);
        origin = kObviousNonwordTypo;
      }
      if (!terms.empty()) {
        // Looked up by the source word and run after the typo check, so a confirmed term overrides
        // a spelling correction.
        VX_ASSIGN_OR_RETURN(std::optional<std::string> written, vocabulary_replacement(text, words, i, terms, stop));
        if (written) {
          pending = std::move(*written);
          origin = kConfirmedVocabularyOccurrence;
        }
      }
    }
    const std::string base = pending ? *pending : std::string(core);
    const std::string lower = text::ascii_lower(base);
    // Capitalization builds on any replacement already chosen and keeps its origin: "teh" at a
    // sentence start becomes "The" and is still reported as a typo.
    if (state == 1 || lower == "i" || lower == "i'm" || lower == "i'd" || lower == "i'll" || lower == "i've") {
      pending = capitalize_first(base);
      if (origin.empty()) origin = kSentenceCapitalization;
    } else if (state == 2 || origin == kConfirmedVocabularyOccurrence) {
      // After a quoted sentence end, and for a vocabulary form, the casing stays as written.
    } else if (is_prose_function_word(base) && !(i > 0 && is_initial(word_text(text, words[i - 1])))) {
      // Only function words are lowered in mid-sentence; other capitals may belong to names and
      // stay.
      pending = text::to_lower(base);
      if (origin.empty()) origin = kProseFunctionWordCase;
    }
    // A result equal to the source core is not recorded, so the accepted edits hold no empty
    // changes.
    if (pending && *pending != core) propose(w.core_start, w.core_end, *pending, origin);
    state = next_state;
  }

  if (last_kept) {
    const CleanupWord& w = words[*last_kept];
    const std::string_view whole = word_text(text, w);
    // A period is added only after a letter. Closing punctuation, a digit or pause marks handled
    // above therefore get no second mark.
    if (!w.casing_protected && !whole.empty() &&
        text::is_alphabetic(text::decode_before(whole, whole.size()).code_point)) {
      // This is an insertion of zero length. With "go um" it sits at offset 2, where the deletion
      // of " um" also begins, and the result is "Go."
      propose(w.end, w.end, ".", kTerminalPeriod);
    }
  }

  VX_ASSIGN_OR_RETURN(std::string cleaned, apply_rule_edits(text, proposals, stop));
  if (auto e = check_stop(stop)) return fail(*e);
  CleanupOutcome outcome = unchanged_cleanup_result(cleaned, "safe_formatting");
  // The proposals are moved out only after they have been applied. The outcome code is the same
  // even when the list is empty.
  outcome.accepted_edits = std::move(proposals);
  return outcome;
}

}  // namespace vx::cleanup
