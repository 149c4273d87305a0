/*
 * Rewrites a text by two kinds of edit, spoken addresses and vocabulary variants, both held as
 * byte ranges of the unchanged source. run_structured_pass hashes the source, derives both edit
 * lists, derives each a second time and compares, and splices the replacements in one walk from
 * left to right only once every check has passed. A vocabulary edit starts as a token match, must
 * get past candidate_refused, needs a phrase from find_scope_evidence beside it, and is dropped if
 * it conflicts with another match. Any failure or cancellation gives back the source text
 * unchanged, with no edits listed.
 */
#include "cleanup/structured_clean.hpp"


#include <algorithm>
#include <array>
#include <chrono>
#include <initializer_list>

#include "common/digest.hpp"
#include "common/unicode.hpp"

namespace vx::cleanup {

namespace {

using WordList = std::initializer_list<std::string_view>;
using Phrase = std::initializer_list<std::string_view>;

// The first phrase that matches wins, so a longer phrase must stand before its own beginning. With
// "model" first, "Foo model for text generation" would give the evidence "Foo model" and lose the
// rest.
const std::initializer_list<Phrase> kEvidenceAfter = {
    {"model", "for", "automatic", "speech", "recognition"},
    {"model", "for", "natural", "language", "processing"},
    {"model", "for", "speech", "recognition"},
    {"model", "for", "speech", "synthesis"},
    {"model", "for", "text", "generation"},
    {"large", "language", "model"},
    {"language", "model"},
    {"AI", "model"},
    {"checkpoint"},
    {"model"},
    {"models"},
    {"LLM"},
};
// Compared with the words that end right before the match, so here a longer phrase stands before
// its own ending: "large language model", then "language model", then "model".
const std::initializer_list<Phrase> kEvidenceBefore = {
    {"large", "language", "model"}, {"language", "model"}, {"AI", "model"}, {"model"}, {"LLM"}};
// One of these joined directly after a match drops it before any evidence is sought, so "Foo
// called" stays as it was heard.
const WordList kForbiddingAfter = {"emailed", "called", "said", "arrived", "asked", "replied", "joined"};
// One of these anywhere in the match's clause refuses the edit; it need not stand next to the
// match. The naming phrases below work the same way.
const WordList kSpellingVerbs = {"spelled", "spelt", "spelling", "named", "called", "pronounced"};
const WordList kLiteralWords = {"literally", "verbatim", "exactly", "quote", "word", "words", "phrase"};
// Unlike the spelling verbs, a hedge refuses an edit only when hedge_near_match ties it to the
// match, so a "may" elsewhere in the clause does no harm. The uncertainty phrases follow the same
// rule.
const WordList kHedgeWords = {"maybe", "perhaps", "probably",  "might",  "may",
                              "guess", "unsure",  "uncertain", "whether"};
const std::initializer_list<Phrase> kNamingPhrases = {
    {"name", "is"}, {"the", "name", "might", "be"}, {"written", "as"}};
const std::initializer_list<Phrase> kUncertaintyPhrases = {{"not", "sure"}, {"if", "it's"}, {"if", "it", "is"}};
const WordList kCopulas = {"be", "is", "are", "was", "were", "am", "it's"};

// The one scope that yields edits. Records with another scope are passed over, whatever their
// variants match.
constexpr std::string_view kAiModelScope = "AI model discussion";

bool in(std::string_view word, WordList list) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view w) { return text::equals_ascii_ci(word, w); });
}

// A byte of the form 10xxxxxx continues a UTF-8 character, so a cut before it would split that
// character. Positions at or past the end count as boundaries, which is why ordered_and_matching
// checks the size separately.
bool is_boundary(std::string_view s, std::size_t p) {
  return p == 0 || p >= s.size() || (static_cast<unsigned char>(s[p]) & 0xC0) != 0x80;
}

// Keeps empty parts: "a  b" gives "a", "" and "b", and an empty input gives one empty part.
// is_valid_vocabulary_term relies on this to refuse doubled, leading and trailing spaces. The
// parts are views, so the text behind `s` must outlive them.
std::vector<std::string_view> split_single_spaces(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t space = s.find(' ', from);
    parts.push_back(s.substr(from, space == std::string_view::npos ? std::string_view::npos : space - from));
    if (space == std::string_view::npos) return parts;
    from = space + 1;
  }
}

// Owns nothing: the source bytes and the token vector must both outlive it. Ranges of tokens are
// half-open throughout, with `d` the first token of a match and `t` the one after its last.
struct Tokens {
  std::string_view source;
  std::span<const SourceToken> list;

  std::size_t size() const { return list.size(); }
  std::string_view word(std::size_t i) const { return list[i].word; }
  // Speaks of the gap between token i and token i + 1, so callers make sure that i + 1 exists.
  bool joined(std::size_t i) const { return tokens_joined(source, list, i); }
  bool unprotected(std::size_t i) const { return !list[i].is_protected; }

  // The words of `phrase` match tokens from `d` on: unprotected, equal ignoring ASCII case,
  // joined by spaces or tabs.
  template <typename Words>
  bool phrase_matches_at(std::size_t d, const Words& phrase) const {
    const std::size_t length = static_cast<std::size_t>(std::distance(phrase.begin(), phrase.end()));
    // An empty phrase would otherwise match everywhere. The length test also keeps each word(k)
    // below in range.
    if (length == 0 || d + length > size()) return false;
    std::size_t k = d;
    for (const std::string_view w : phrase) {
      // Only gaps inside the phrase are tested here. Whether the phrase is joined to what stands
      // before or after it is left to the caller.
      if (!unprotected(k) || !text::equals_ascii_ci(word(k), w) || (k > d && !joined(k - 1))) return false;
      ++k;
    }
    return true;
  }

  // The tokens between a hedge [h, k) and the match [d, t) are at most two joined copulas
  // ("it's", "is", "the", "it", one of them a copula), or none and the two are joined.
  bool hedge_near_match(std::size_t h, std::size_t k, std::size_t d, std::size_t t) const {
    std::size_t from = 0;
    std::size_t to = 0;
    // The gap to inspect lies between the two ranges, whichever comes first. A hedge that overlaps
    // the match has no such gap and does not count as near.
    if (k <= d) {
      from = k;
      to = d;
    } else if (h >= t) {
      from = t;
      to = h;
    } else {
      return false;
    }
    // "maybe it is Foo" has the gap "it is", two words with one copula, and counts as near. "maybe
    // Foo" has no gap and counts too, while "maybe the Foo" has a gap without a copula and does
    // not.
    if (to - from > 2) return false;
    bool copula = false;
    for (std::size_t i = from; i < to; ++i) {
      if (!unprotected(i)) return false;
      const bool is_copula = in(word(i), kCopulas);
      if (!is_copula && !text::equals_ascii_ci(word(i), "it") && !text::equals_ascii_ci(word(i), "the")) return false;
      copula = copula || is_copula;
    }
    if (to > from && !copula) return false;
    // Starts one token early so that the joint before the gap is tested as well. With the hedge at
    // token 0 and the match at token 3, from is 1 and to is 3, and joints 0, 1 and 2 must all
    // hold.
    for (std::size_t i = from == 0 ? 0 : from - 1; i < to; ++i) {
      if (!joined(i)) return false;
    }
    return true;
  }

  // The range must hold at least one token, since the token before `end` is read. The text runs
  // from the first core to the last core and includes whatever lies between them.
  ScopeEvidence make_scope_evidence(std::size_t first, std::size_t end) const {
    ScopeEvidence e;
    e.start = list[first].core_start;
    e.end = list[end - 1].core_end;
    e.text = std::string(source.substr(e.start, e.end - e.start));
    return e;
  }

  bool is_valid_term_token(std::size_t i) const { return unprotected(i) && is_valid_vocabulary_term(word(i)); }
};

// Why a vocabulary candidate must not be edited: the words around it spell, quote, hedge or
// name it, or an alternative is offered.
bool candidate_refused(const Tokens& tk, const std::vector<bool>& address_context, std::size_t d, std::size_t t) {
  for (std::size_t i = d; i < t; ++i) {
    if (address_context[i]) return true;
  }
  // "either Foo", "Foo or Bar" and "Bar or Foo" all offer a choice. The "or" counts only if the
  // word on its far side could itself be a vocabulary term.
  if (d > 0 && tk.joined(d - 1) && text::equals_ascii_ci(tk.word(d - 1), "either")) return true;
  if (t + 1 < tk.size() && tk.joined(t - 1) && text::equals_ascii_ci(tk.word(t), "or") && tk.joined(t) &&
      tk.is_valid_term_token(t + 1)) {
    return true;
  }
  if (d >= 2 && tk.joined(d - 1) && text::equals_ascii_ci(tk.word(d - 1), "or") && tk.joined(d - 2) &&
      tk.is_valid_term_token(d - 2)) {
    return true;
  }
  // The spelling, quoting and naming tests cover the whole clause around the match, while the
  // hedges must also be near it. A phrase that begins in the clause but runs past its end is
  // ignored, hence the comparisons with clause_end.
  const auto [clause_start, clause_end] = address_clause_range(tk.source, tk.list, d, t);
  for (std::size_t i = clause_start; i < clause_end && i < tk.size(); ++i) {
    if (!tk.unprotected(i)) continue;
    const std::string_view w = tk.word(i);
    if (in(w, kSpellingVerbs)) return true;
    if (in(w, kLiteralWords) && !literal_word_is_glued(tk.source, tk.list, i)) return true;
    if (in(w, kHedgeWords) && tk.hedge_near_match(i, i + 1, d, t)) return true;
    for (const Phrase& p : kNamingPhrases) {
      if (tk.phrase_matches_at(i, p) && i + p.size() <= clause_end) return true;
    }
    for (const Phrase& p : kUncertaintyPhrases) {
      if (tk.phrase_matches_at(i, p) && i + p.size() <= clause_end && tk.hedge_near_match(i, i + p.size(), d, t)) {
        return true;
      }
    }
  }
  if (neighbour_sentence_keeps_literal(tk.source, tk.list, d)) return true;
  // A symbol word directly before or after the match refuses it, but only where the two are
  // joined.
  if (d > 0 && tk.joined(d - 1) && is_spoken_symbol_word(tk.word(d - 1))) return true;
  if (t < tk.size() && tk.joined(t - 1) && is_spoken_symbol_word(tk.word(t))) return true;
  return false;
}

// Looks behind the match first, then in front of it. The evidence covers the match together with
// the phrase, so "we use Foo model" gives "Foo model".
std::optional<ScopeEvidence> find_scope_evidence(const Tokens& tk, std::size_t d, std::size_t t) {
  for (const Phrase& p : kEvidenceAfter) {
    if (t < tk.size() && tk.joined(t - 1) && tk.phrase_matches_at(t, p)) return tk.make_scope_evidence(d, t + p.size());
  }
  // A phrase in front counts only if the match closes its sentence or the text. In "the model Foo
  // works" the match is followed by "works", so "model" is no evidence there.
  const bool ends_here = t >= tk.size() || sentence_boundary_after(tk.source, tk.list, t - 1);
  if (!ends_here) return std::nullopt;
  for (const Phrase& p : kEvidenceBefore) {
    if (d >= p.size() && tk.joined(d - 1) && tk.phrase_matches_at(d - p.size(), p)) {
      return tk.make_scope_evidence(d - p.size(), t);
    }
  }
  return std::nullopt;
}

// Leaves source_revision unset, which tells a failure from a plain cancellation. The cancelled
// flag can be set along with the error if the run was cancelled in the meantime.
StructuredCleanResult failed(std::string_view source, std::string error, const punctuation::CancelFlag& cancel) {
  StructuredCleanResult r;
  r.text = std::string(source);
  r.error = std::move(error);
  r.cancelled = punctuation::is_cancelled(cancel);
  return r;
}

StructuredCleanResult cancelled(std::string_view source, std::string revision) {
  StructuredCleanResult r;
  r.text = std::string(source);
  r.source_revision = std::move(revision);
  r.cancelled = true;
  return r;
}

// The edit in `second` (walking forward from `j`) at or after `start`, if any.
template <typename Edit>
const Edit* walk_to(std::span<const Edit> second, std::size_t& j, std::size_t start) {
  while (j < second.size() && second[j].start < start) ++j;
  // `j` moves only forward, so the caller must ask for ascending starts. The edit returned may
  // begin later than `start`, so the caller still has to compare the two.
  return j < second.size() ? &second[j] : nullptr;
}

// One edit's proof against the source: same revision, not empty, not before the end of the
// previous edit, cut at character boundaries, and holding the very bytes it claims. Edits that
// touch are allowed. The range tests come first so that substr gets a start within the source.
template <typename Edit>
bool ordered_and_matching(std::string_view source, std::string_view revision, const Edit& edit,
                          std::size_t previous_end) {
  return edit.source_revision == revision && edit.start >= previous_end && edit.start < edit.end &&
         edit.end <= source.size() && is_boundary(source, edit.start) && is_boundary(source, edit.end) &&
         source.substr(edit.start, edit.end - edit.start) == edit.source;
}

}  // namespace

std::string structured_source_revision(std::string_view source) { return sha256_hex(source); }

bool is_valid_vocabulary_term(std::string_view term) {
  // The limit counts bytes, so letters of more than one byte use it up sooner.
  if (term.empty() || term.size() > 128) return false;
  for (const std::string_view word : split_single_spaces(term)) {
    if (word.empty()) return false;
    const std::vector<char32_t> points = text::code_points(word);
    // Reading the first and last character relies on the test for an empty word above. "gpt-4"
    // passes, while "-gpt" and "gpt_" do not.
    if (!text::is_alphanumeric(points.front()) || !text::is_alphanumeric(points.back())) return false;
    if (!std::all_of(points.begin(), points.end(),
                     [](char32_t c) { return text::is_alphanumeric(c) || c == U'-' || c == U'_'; })) {
      return false;
    }
  }
  return true;
}

// Tries each usable variant at each token position and collects every match that has evidence.
// Conflicts are settled only afterwards, when all the matches are known. The only stop it returns
// is a cancellation.
Derivation<std::vector<VocabularyEdit>> propose_vocabulary_edits(std::string_view source, std::string_view revision,
                                                                 std::span<const DictationVocabularyRecord> records,
                                                                 const punctuation::CancelFlag& cancel) {
  const auto stop = [] { return std::unexpected(DerivationStop{true, {}}); };
  auto tokens = tokenize_source_words(source, cancel);
  if (!tokens) return stop();
  const Tokens tk{source, *tokens};

  // Words of an address clause belong to the address, never to a vocabulary edit.
  std::vector<bool> address_context(tk.size(), false);
  for (std::size_t i = 0; i < tk.size(); ++i) {
    if (punctuation::is_cancelled(cancel)) return stop();
    const auto match = match_spoken_phrase_tables(source, tk.list, i);
    if (!match) continue;
    // Marks from the start of the spoken phrase to the end of the clause that holds its first
    // address token. candidate_refused then turns down a match that shares even one token with
    // that stretch.
    const std::size_t a = match->first_address_token;
    const std::size_t end = address_clause_range(source, tk.list, a, a + 1).second;
    for (std::size_t k = i; k < end && k < tk.size(); ++k) address_context[k] = true;
  }

  std::vector<VocabularyEdit> candidates;
  for (const DictationVocabularyRecord& record : records) {
    if (punctuation::is_cancelled(cancel)) return stop();
    // A record whose scope is blank after trimming is skipped, as is one whose own text is not a
    // valid term, because that text would become the replacement.
    const std::string_view scope = text::trim(record.scope);
    if (record.disabled || record.excluded || scope.empty() || !is_valid_vocabulary_term(record.text)) continue;
    for (const std::string& variant : record.variants) {
      if (punctuation::is_cancelled(cancel)) return stop();
      if (!is_valid_vocabulary_term(variant)) continue;
      const std::vector<std::string_view> words = split_single_spaces(variant);
      for (std::size_t d = 0; d < tk.size(); ++d) {
        if (punctuation::is_cancelled(cancel)) return stop();
        if (!tk.phrase_matches_at(d, words)) continue;
        const std::size_t t = d + words.size();
        if (candidate_refused(tk, address_context, d, t)) continue;
        if (!text::equals_ascii_ci(scope, kAiModelScope)) continue;
        if (t < tk.size() && tk.joined(t - 1) && in(tk.word(t), kForbiddingAfter)) continue;
        auto evidence = find_scope_evidence(tk, d, t);
        if (!evidence) continue;
        VocabularyEdit edit;
        edit.source_revision = std::string(revision);
        // The edit runs from the first token's core to the last one's, so whatever surrounds those
        // cores stays in the text.
        edit.start = tk.list[d].core_start;
        edit.end = tk.list[t - 1].core_end;
        edit.source = std::string(source.substr(edit.start, edit.end - edit.start));
        edit.replacement = record.text;
        // The whole record goes into the edit, so comparing it with the second derivation also
        // compares the record.
        edit.record = record;
        edit.evidence = std::move(*evidence);
        candidates.push_back(std::move(edit));
      }
    }
  }

  // Puts matches with the same range side by side, which the removal of duplicates below depends
  // on. Being stable, the sort keeps record order among equals.
  std::stable_sort(candidates.begin(), candidates.end(), [](const VocabularyEdit& a, const VocabularyEdit& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<bool> conflicting(candidates.size(), false);
  for (std::size_t a = 0; a < candidates.size(); ++a) {
    // The starts ascend, so the first candidate that begins at or after this one's end finishes
    // the search. Ranges that only touch do not conflict.
    for (std::size_t b = a + 1; b < candidates.size() && candidates[b].start < candidates[a].end; ++b) {
      if (punctuation::is_cancelled(cancel)) return stop();
      const bool same = candidates[a].start == candidates[b].start && candidates[a].end == candidates[b].end &&
                        candidates[a].replacement == candidates[b].replacement;
      // No winner is picked. Matches at [0,7) and [4,7) are both dropped, as are two at one range
      // with different replacements. Two records that agree on range and replacement do not
      // conflict.
      if (!same) conflicting[a] = conflicting[b] = true;
    }
  }
  std::vector<VocabularyEdit> kept;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const VocabularyEdit& c = candidates[i];
    // Edits that change nothing are removed only now, so a record that confirms the text as it
    // stands can still block another record that would change it.
    if (conflicting[i] || c.source == c.replacement) continue;
    // What is left with the same range is a duplicate, and the first in record order stays.
    if (!kept.empty() && kept.back().start == c.start && kept.back().end == c.end) continue;
    kept.push_back(c);
  }
  return kept;
}

bool components_equal(std::span<const EditComponent> a, std::span<const EditComponent> b) {
  // Giving both ends makes lists of different length unequal instead of reading past the shorter
  // one.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}
bool evidence_differs(const ScopeEvidence& a, const ScopeEvidence& b) { return !(a == b); }
bool vocabulary_edit_differs(const VocabularyEdit& a, const VocabularyEdit& b) { return !(a == b); }

// Copies the replacements, so the edit lists can be moved into the result afterwards. The output
// is not in source order; the caller sorts it.
std::vector<std::tuple<std::size_t, std::size_t, std::string>> collect_edit_replacements(
    std::span<const AddressEdit> address_edits, std::span<const VocabularyEdit> vocabulary_edits) {
  std::vector<std::tuple<std::size_t, std::size_t, std::string>> out;
  for (const AddressEdit& e : address_edits) out.emplace_back(e.start, e.end, e.replacement);
  for (const VocabularyEdit& e : vocabulary_edits) out.emplace_back(e.start, e.end, e.replacement);
  return out;
}

StructuredCleanResult run_structured_pass(std::string_view source, std::span<const DictationVocabularyRecord> records,
                                          const punctuation::CancelFlag& cancel) {
  const auto started = std::chrono::steady_clock::now();
  // Every return goes through here, so elapsed_ms is set on success, failure and cancellation
  // alike.
  const auto finish = [&](StructuredCleanResult r) {
    r.elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    return r;
  };
  const std::string revision = structured_source_revision(source);
  const auto stopped = [&](const DerivationStop& stop) {
    return finish(stop.cancelled ? cancelled(source, revision) : failed(source, stop.error, cancel));
  };

  auto addresses = propose_address_edits(source, revision, cancel);
  if (!addresses) return stopped(addresses.error());
  auto vocabulary = propose_vocabulary_edits(source, revision, records, cancel);
  if (!vocabulary) return stopped(vocabulary.error());

  if (punctuation::is_cancelled(cancel)) return finish(cancelled(source, revision));
  // Derived from the same inputs once more, so that each edit below is compared with a result it
  // did not come from.
  auto addresses_again = propose_address_edits(source, revision, cancel);
  if (!addresses_again) return stopped(addresses_again.error());
  std::size_t previous_end = 0;
  std::size_t j = 0;
  for (const AddressEdit& edit : *addresses) {
    if (punctuation::is_cancelled(cancel)) return finish(cancelled(source, revision));
    if (!ordered_and_matching(source, revision, edit, previous_end)) {
      return finish(failed(source, "Stale, overlapping, unsorted, or mismatched source edit.", cancel));
    }
    // When no edit of the second list starts here, the twin is a later one or null, so its start
    // is compared along with the other fields.
    const AddressEdit* twin = walk_to<AddressEdit>(*addresses_again, j, edit.start);
    if (twin == nullptr || twin->source_revision != edit.source_revision || twin->start != edit.start ||
        twin->end != edit.end || twin->source != edit.source || twin->replacement != edit.replacement ||
        twin->rule_id != edit.rule_id || !components_equal(twin->components, edit.components)) {
      return finish(failed(source, "Edit differs from the complete eligible source grammar/accounting.", cancel));
    }
    if (auto accounted = check_component_accounting(source, edit); !accounted) {
      return finish(failed(source, accounted.error(), cancel));
    }
    previous_end = edit.end;
  }

  auto vocabulary_again = propose_vocabulary_edits(source, revision, records, cancel);
  if (!vocabulary_again) return stopped(vocabulary_again.error());
  // Vocabulary edits are checked as a list of their own, from the start of the source. Overlap
  // with address edits is caught only during the splice.
  previous_end = 0;
  j = 0;
  for (const VocabularyEdit& edit : *vocabulary) {
    if (punctuation::is_cancelled(cancel)) return finish(cancelled(source, revision));
    if (!ordered_and_matching(source, revision, edit, previous_end)) {
      return finish(failed(source, "Stale, overlapping, unsorted, or mismatched vocabulary edit.", cancel));
    }
    const VocabularyEdit* twin = walk_to<VocabularyEdit>(*vocabulary_again, j, edit.start);
    if (twin == nullptr || vocabulary_edit_differs(*twin, edit)) {
      return finish(failed(
          source, "Vocabulary edit lacks its complete confirmed mapping and local/active scope evidence.", cancel));
    }
    previous_end = edit.end;
  }

  auto replacements = collect_edit_replacements(*addresses, *vocabulary);
  std::stable_sort(replacements.begin(), replacements.end(),
                   [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
  StructuredCleanResult result;
  std::size_t position = 0;
  // With "abcdef" and the edits [1,3) to "X" and [4,5) to "Y", this appends "a", "X", "d" and "Y",
  // and the tail after the loop adds "f", giving "aXdYf". An edit that starts before `position`
  // overlaps the previous one, and the whole pass fails.
  for (const auto& [start, end, replacement] : replacements) {
    if (start < position)
      return finish(failed(source, "Address and vocabulary edits overlap in the raw source.", cancel));
    result.text.append(source.substr(position, start - position));
    result.text.append(replacement);
    position = end;
  }
  result.text.append(source.substr(position));
  result.address_edits = std::move(*addresses);
  result.vocabulary_edits = std::move(*vocabulary);
  result.source_revision = revision;
  return finish(std::move(result));
}

}  // namespace vx::cleanup
