/*
 * Compares a cleaned-up candidate text with its source word by word and turns the permitted
 * differences into byte-range proposals against the source, or fails with a sentence saying what
 * went wrong. Both validators start in prelude, whose Comparison carries the split words, address
 * spans and vocabulary through the rest of the work. The copy-edit path pairs words by index,
 * while the daily-clean path first marks which source words may go and then walks both word lists,
 * a second time if repetitions make that worthwhile. WordEdits gathers casing and punctuation
 * proposals during a walk. The first failed check ends a walk, so no partial list comes back.
 */
#include "cleanup/proposals.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "cleanup/chunks.hpp"
#include "cleanup/repairs.hpp"
#include "cleanup/rules.hpp"
#include "cleanup/spoken_address.hpp"
#include "cleanup/words.hpp"
#include "common/unicode.hpp"

namespace vx::cleanup {

namespace {

constexpr std::string_view kChangedSpan = "Cleanup changed a preserved address-like span.";
constexpr std::string_view kChangedLiteral = "Cleanup changed a protected literal.";
constexpr std::string_view kLiteralSpacing = "Cleanup changed spacing inside a protected literal.";
constexpr std::string_view kChangedWord = "Cleanup changed a source word.";
constexpr std::string_view kProtectedCasing = "Cleanup changed protected casing.";
constexpr std::string_view kProtectedPunctuation = "Cleanup changed protected punctuation.";
constexpr std::string_view kExcessivePunctuation = "Cleanup selected excessive punctuation changes.";

std::unexpected<std::string> refuse(std::string_view sentence) { return fail(std::string(sentence)); }

// The source and candidate words with everything the word checks need.
struct Comparison {
  // Views into the caller's texts, not copies, so both must outlive the Comparison; the same holds
  // for the terms.
  std::string_view source;
  std::string_view candidate;
  std::vector<CleanupWord> source_words;
  std::vector<CleanupWord> candidate_words;
  std::vector<punctuation::ByteRange> spans;
  std::span<const VocabularyTerm> terms;
  std::string revision;
  // Punctuation changes allowed over the whole text; prelude replaces this default once the source
  // words are counted.
  std::size_t budget = 3;

  std::string_view raw(std::string_view text, const CleanupWord& w) const { return word_text(text, w); }
  // The bytes between word i - 1 and word i; empty for the first word.
  static std::string_view gap_before(std::string_view text, std::span<const CleanupWord> words, std::size_t i) {
    return i == 0 ? std::string_view() : gap_after(text, words, i - 1);
  }
  // The test takes source offsets, so it suits source words alone. The core must lie wholly inside
  // one span, but punctuation around it may stick out.
  bool in_span(const CleanupWord& w) const {
    return std::any_of(spans.begin(), spans.end(),
                       [&](const punctuation::ByteRange& s) { return s.start <= w.core_start && w.core_end <= s.end; });
  }
  // Whether source word i lies in the same span whose start source word i - 1's core is in.
  bool previous_starts_in_same_span(std::size_t i) const {
    // For the previous word it is enough that its core begins inside the span, while word i must
    // fit entirely.
    if (i == 0) return false;
    const CleanupWord& w = source_words[i];
    const CleanupWord& p = source_words[i - 1];
    return std::any_of(spans.begin(), spans.end(), [&](const punctuation::ByteRange& s) {
      return s.start <= w.core_start && w.core_end <= s.end && s.start <= p.core_start && p.core_start < s.end;
    });
  }
  // A vocabulary term protects a word only when it is confirmed and its written form equals the
  // whole core, ASCII case aside.
  bool protected_casing(const CleanupWord& w) const {
    if (w.casing_protected) return true;
    const std::string_view core = word_core(source, w);
    return std::any_of(terms.begin(), terms.end(),
                       [&](const VocabularyTerm& t) { return t.confirmed && text::equals_ascii_ci(core, t.written); });
  }
  bool lettered(const CleanupWord& w) const { return is_word_or_number(source, w); }
  // Leading punctuation has to match exactly, because WordEdits looks only at the core and the
  // trailing part; a changed opening mark therefore counts as a different word.
  bool same_word(const CleanupWord& s, const CleanupWord& c) const {
    return lowercase_core(source, s) == lowercase_core(candidate, c) &&
           leading_part(source, s) == leading_part(candidate, c);
  }
};

// The casing and trailing punctuation of a matched lettered word, as proposals.
struct WordEdits {
  std::vector<CleanupProposal> proposals;
  std::size_t punctuation_changes = 0;

  // Expects a pair that already passed same_word, so the cores can differ in case alone. Casing
  // and trailing punctuation become separate proposals with separate origins.
  Result<> compare(const Comparison& cmp, const CleanupWord& s, const CleanupWord& c, std::string_view case_origin,
                   std::string_view punctuation_origin) {
    const std::string_view source_core = word_core(cmp.source, s);
    const std::string_view candidate_core = word_core(cmp.candidate, c);
    if (source_core != candidate_core) {
      const std::string lower = text::to_lower(source_core);
      // The new casing must be all lower case or lower case with a capital first: "HELLO" may
      // become "hello" or "Hello", but "hello" may not become "HELLO".
      if (cmp.protected_casing(s) || (candidate_core != lower && candidate_core != capitalize_first(lower))) {
        return refuse(kProtectedCasing);
      }
      proposals.push_back(
          make_rule_proposal(cmp.source, s.core_start, s.core_end, candidate_core, case_origin, cmp.revision));
    }
    const std::string_view source_trailing = trailing_part(cmp.source, s);
    const std::string_view candidate_trailing = trailing_part(cmp.candidate, c);
    if (source_trailing != candidate_trailing) {
      // Both sides must be empty or one mark, so longer runs stay as they are, and whatever
      // follows an abbreviation is kept because a full stop there may belong to the word.
      if (!is_empty_or_single_mark(source_trailing) || !is_empty_or_single_mark(candidate_trailing) ||
          is_abbreviation_word(source_core)) {
        return refuse(kProtectedPunctuation);
      }
      // The count runs on across words, and reaching the budget exactly is still allowed.
      if (++punctuation_changes > cmp.budget) return refuse(kExcessivePunctuation);
      proposals.push_back(
          make_rule_proposal(cmp.source, s.core_end, s.end, candidate_trailing, punctuation_origin, cmp.revision));
    }
    return {};
  }
};

// The checks both validators begin with: stop, size, revision, words, preserved spans.
Result<Comparison> prelude(std::string_view source, std::string_view claimed_revision, std::string_view candidate,
                           std::span<const VocabularyTerm> terms, const StopCheck& stop, bool same_word_count) {
  if (auto e = check_stop(stop)) return fail(*e);
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  // Avoids wrap-around: a source too long for the doubling gets the largest size as its limit.
  // Otherwise a 100-byte source allows a candidate of 712 bytes.
  const std::size_t limit = source.size() > (max - 512) / 2 ? max : 2 * source.size() + 512;
  if (candidate.size() > limit) return fail("Cleanup proposal exceeds its size limit.");
  Comparison cmp;
  cmp.source = source;
  cmp.candidate = candidate;
  cmp.terms = terms;
  VX_ASSIGN_OR_RETURN(cmp.revision, source_revision(source, stop));
  // Proposals are byte offsets, so they make sense only against the exact source the caller claims
  // to hold.
  if (cmp.revision != claimed_revision) return fail("Cleanup returned a stale source revision.");
  VX_ASSIGN_OR_RETURN(cmp.source_words, split_cleanup_words(source, stop));
  VX_ASSIGN_OR_RETURN(cmp.candidate_words, split_cleanup_words(candidate, stop));
  // The copy-edit validator indexes both word lists with one counter and depends on this equality.
  if (same_word_count && cmp.source_words.size() != cmp.candidate_words.size()) {
    return fail("Cleanup changed the source word count.");
  }
  auto spans = find_preserved_address_spans(source, stop);
  if (!spans) {
    // If the span search failed while a stop was pending, the stop is reported instead of the
    // search's own error.
    if (auto e = check_stop(stop)) return fail(*e);
    return fail(std::move(spans).error());
  }
  cmp.spans = std::move(*spans);
  // One change per four source words, with a floor of three: 10 words give 3, 20 words give 5.
  cmp.budget = std::max<std::size_t>(3, cmp.source_words.size() / 4);
  return cmp;
}

enum class WalkMode : std::uint8_t { Strict, RepetitionFirst };

// The two bit lists hold one entry per source word. A word marked as a repetition is not
// necessarily retirable, so the walk tests both.
struct Masks {
  std::vector<bool> retirable;
  std::vector<bool> repetition;
  std::vector<WordRange> self_corrections;  // list B: retired whole or not at all
};

// Walks the source once, with k at the next unused candidate word. Each source word either uses up
// that word or is retired, and k never moves back, so a choice is not revisited and word order is
// preserved.
Result<std::vector<CleanupProposal>> derive_daily_clean_proposals(const Comparison& cmp, const Masks& masks,
                                                                  WalkMode mode, const StopCheck& stop) {
  const std::vector<CleanupWord>& src = cmp.source_words;
  const std::vector<CleanupWord>& cand = cmp.candidate_words;
  const std::size_t n = src.size();
  std::vector<bool> retired(n, false);
  WordEdits edits;
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (auto e = check_stop(stop)) return fail(*e);
    const CleanupWord& s = src[i];
    if (cmp.in_span(s)) {
      if (k >= cand.size()) return fail("Cleanup drops a preserved address-like span.");
      if (cmp.raw(cmp.source, s) != cmp.raw(cmp.candidate, cand[k])) return refuse(kChangedSpan);
      // The previous span word used up candidate word k - 1, so both gaps lie between the same two
      // words. This also covers neighbouring words from two different spans.
      if (i > 0 && cmp.in_span(src[i - 1]) &&
          Comparison::gap_before(cmp.source, src, i) != Comparison::gap_before(cmp.candidate, cand, k)) {
        return refuse(kChangedSpan);
      }
      ++k;
      continue;
    }
    if (s.literal || !cmp.lettered(s)) {
      if (k >= cand.size() || cmp.raw(cmp.source, s) != cmp.raw(cmp.candidate, cand[k])) {
        // Stand-alone pause marks are never lettered; retirable, they may go like any disfluency.
        if (masks.retirable[i]) {
          retired[i] = true;
          continue;
        }
        return refuse(kChangedLiteral);
      }
      // A literal is never retirable, so the literal before this one was matched at k - 1 and the
      // gaps are comparable.
      if (s.literal && i > 0 && src[i - 1].literal &&
          Comparison::gap_before(cmp.source, src, i) != Comparison::gap_before(cmp.candidate, cand, k)) {
        return refuse(kLiteralSpacing);
      }
      ++k;
      continue;
    }
    if (k < cand.size() && cmp.same_word(s, cand[k])) {
      if (mode == WalkMode::RepetitionFirst && masks.retirable[i] && masks.repetition[i]) {
        retired[i] = true;
        continue;
      }
      // A matching word with a forbidden edit fails the walk even if it could have been retired.
      VX_RETURN_IF_ERROR(edits.compare(cmp, s, cand[k], "daily_clean_case", "daily_clean_punctuation"));
      ++k;
      continue;
    }
    // Reached on a mismatch and also when the candidate has run out of words.
    if (!masks.retirable[i]) return refuse(kChangedWord);
    retired[i] = true;
  }
  if (auto e = check_stop(stop)) return fail(*e);
  // Candidate words left over had no source word to match.
  if (k != cand.size()) return fail("Cleanup invented words.");
  // Dropping half of a self-correction would leave a fragment. For a range of three words, zero or
  // three retired pass; one or two fail.
  for (const WordRange& r : masks.self_corrections) {
    const std::size_t end = std::min(r.end, n);
    if (r.first >= end) continue;
    const auto count = std::count(retired.begin() + r.first, retired.begin() + end, true);
    if (count > 0 && static_cast<std::size_t>(count) < end - r.first) {
      return fail("Cleanup partially retired a self-correction.");
    }
  }
  if (auto e = check_stop(stop)) return fail(*e);
  // Casing and punctuation proposals come first and deletions follow, so the list is not in byte
  // order.
  std::vector<CleanupProposal> proposals = std::move(edits.proposals);
  // Each unbroken run of retired words becomes a single deletion.
  for (std::size_t l = 0; l < n;) {
    if (!retired[l]) {
      ++l;
      continue;
    }
    std::size_t i = l;
    while (i < n && retired[i]) ++i;
    std::size_t from = 0;
    std::size_t to = 0;
    // A run before a kept word takes the gap after it: in "well um yes" bytes 5 to 8 go, leaving
    // "well yes". A run at the end takes the gap before it instead: "yes um" loses bytes 3 to 6,
    // leaving no trailing space.
    if (i < n) {
      from = src[l].start;
      to = src[i].start;
    } else {
      from = l > 0 ? src[l - 1].end : src[0].start;
      to = src[n - 1].end;
    }
    proposals.push_back(make_rule_proposal(cmp.source, from, to, "", "daily_clean_retired", cmp.revision));
    l = i;
  }
  return proposals;
}

// Only sets bits, so overlapping ranges do no harm, and a range running past the mask is cut off.
void mark_ranges(std::vector<bool>& mask, std::span<const WordRange> ranges) {
  for (const WordRange& r : ranges) {
    for (std::size_t i = r.first; i < r.end && i < mask.size(); ++i) mask[i] = true;
  }
}

}  // namespace

std::string write_cleanup_proposals_json(std::span<const CleanupProposal> proposals) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const CleanupProposal& p : proposals) {
    nlohmann::ordered_json item;
    item["startByte"] = p.startByte;
    item["endByte"] = p.endByte;
    item["source"] = p.source;
    item["replacement"] = p.replacement;
    item["origin"] = p.origin;
    item["sourceRevision"] = p.sourceRevision;
    array.push_back(std::move(item));
  }
  // Writes compact JSON; the replace handler substitutes invalid UTF-8, where the default handler
  // would throw.
  return array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::vector<CleanupProposal>> validate_copy_edit_candidate(std::string_view source,
                                                                  std::string_view claimed_revision,
                                                                  std::string_view candidate,
                                                                  std::span<const VocabularyTerm> terms,
                                                                  const StopCheck& stop) {
  VX_ASSIGN_OR_RETURN(const Comparison cmp, prelude(source, claimed_revision, candidate, terms, stop, true));
  const std::vector<CleanupWord>& src = cmp.source_words;
  const std::vector<CleanupWord>& cand = cmp.candidate_words;
  WordEdits edits;
  for (std::size_t i = 0; i < src.size(); ++i) {
    if (auto e = check_stop(stop)) return fail(*e);
    const CleanupWord& s = src[i];
    const CleanupWord& c = cand[i];
    const bool raw_equal = cmp.raw(source, s) == cmp.raw(candidate, c);
    // Gaps matter only inside a span or between two literals. Elsewhere a spacing difference is
    // neither refused nor proposed, so the source's spacing stands.
    const bool gap_equal = Comparison::gap_before(source, src, i) == Comparison::gap_before(candidate, cand, i);
    if (cmp.in_span(s)) {
      if (!raw_equal || (cmp.previous_starts_in_same_span(i) && !gap_equal)) return refuse(kChangedSpan);
      continue;
    }
    if (s.literal) {
      if (!raw_equal) return refuse(kChangedLiteral);
      if (i > 0 && src[i - 1].literal && !gap_equal) return refuse(kLiteralSpacing);
      continue;
    }
    if (cmp.lettered(s)) {
      if (!cmp.same_word(s, c)) return refuse(kChangedWord);
      VX_RETURN_IF_ERROR(edits.compare(cmp, s, c, "local_model_case", "local_model_punctuation"));
      continue;
    }
    // What remains is neither literal nor lettered, such as a lone mark, and must be identical.
    if (!raw_equal) return refuse(kChangedLiteral);
  }
  if (auto e = check_stop(stop)) return fail(*e);
  // The explicit move is needed because a member of a local variable is not moved implicitly on
  // return.
  return std::move(edits.proposals);
}

Result<std::vector<CleanupProposal>> validate_daily_clean_candidate(std::string_view source,
                                                                    std::string_view claimed_revision,
                                                                    std::string_view candidate,
                                                                    std::span<const VocabularyTerm> terms,
                                                                    const StopCheck& stop, RepairMode mode) {
  VX_ASSIGN_OR_RETURN(const Comparison cmp, prelude(source, claimed_revision, candidate, terms, stop, false));
  const std::vector<CleanupWord>& src = cmp.source_words;
  const std::size_t n = src.size();

  Masks masks;
  masks.retirable.assign(n, false);
  masks.repetition.assign(n, false);
  VX_ASSIGN_OR_RETURN(const std::vector<WordRange> repetitions, detect_filler_repetitions(source, src, stop));
  std::vector<WordRange> list_a;
  // Plain mode uses the self-corrections only for the whole-or-nothing check; which words may go
  // comes from the repairs and labels. The other mode makes the targeted ranges and the
  // repetitions retirable too.
  if (mode == RepairMode::Plain) {
    VX_ASSIGN_OR_RETURN(list_a, detect_repairs(source, src, stop));
    VX_ASSIGN_OR_RETURN(masks.self_corrections, detect_self_corrections(source, src, stop));
  } else {
    VX_ASSIGN_OR_RETURN(masks.self_corrections, targeted_repair_ranges(source, src, stop));
    list_a = masks.self_corrections;
    list_a.insert(list_a.end(), repetitions.begin(), repetitions.end());
  }
  mark_ranges(masks.retirable, list_a);
  VX_ASSIGN_OR_RETURN(const WordLabels labels, label_spoken_disfluencies(source, src, CleanupMode::Clean, stop));
  for (std::size_t i = 0; i < n; ++i) {
    if (!labels[i].empty()) masks.retirable[i] = true;
    // Must come after the ranges and labels are marked, since it overrides them. A self-correction
    // containing such a word can then only be kept whole.
    if (src[i].literal || cmp.in_span(src[i])) masks.retirable[i] = false;
  }
  mark_ranges(masks.repetition, repetitions);

  auto strict = derive_daily_clean_proposals(cmp, masks, WalkMode::Strict, stop);
  if (strict) return strict;
  // With no repetition marked, the second walk would take the same steps and fail in the same way.
  if (std::none_of(masks.repetition.begin(), masks.repetition.end(), [](bool b) { return b; })) return strict;
  auto repetition_first = derive_daily_clean_proposals(cmp, masks, WalkMode::RepetitionFirst, stop);
  if (repetition_first) return repetition_first;
  // When both walks fail, the strict walk's message is the one reported.
  return strict;
}

}  // namespace vx::cleanup
