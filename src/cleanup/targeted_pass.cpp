/*
 * Asks a local text server to correct a text scope by scope, and keeps only the edits that pass
 * every check against the unchanged source. run_targeted_local_pass holds the server and calls
 * request_anchored_cleanup, which sends each scope through clean_scope; the reply is read strictly
 * and judge_answer tests its edits alone, against each other and together with those already
 * accepted. TargetedPassContext carries the accepted edits and the counts from scope to scope.
 * Offsets refer to the original source until the end, when all accepted edits are spliced at once.
 * A bad edit costs only itself and those related to it, while a stop or a failed request ends the
 * loop but leaves earlier edits in place.
 */
#include "cleanup/targeted_pass.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cleanup/local_generation.hpp"
#include "cleanup/model_passes.hpp"
#include "cleanup/pipeline.hpp"
#include "cleanup/policies.hpp"
#include "cleanup/proposals.hpp"
#include "cleanup/repairs.hpp"
#include "cleanup/targeted_rules.hpp"
#include "cleanup/words.hpp"
#include "common/saturating.hpp"

namespace vx::cleanup {

namespace {

// These sentences live as long as the program, so skip_reason, placement_error and
// correction_error can return views of them.
constexpr std::string_view kScopeTooLarge = "Complete atomic scope exceeds the targeted request limit.";
constexpr std::string_view kOverBudget = "Targeted cleanup request exceeds context budget.";
constexpr std::string_view kInvalidAnswer = "Invalid anchored response JSON.";
constexpr std::string_view kStaleRevision = "Cleanup returned a stale source revision.";
constexpr std::string_view kTooManyGroups = "Cleanup returned too many edit groups.";
constexpr std::string_view kInvalidFields = "Invalid anchored edit fields.";
constexpr std::string_view kUnofferedScope = "Cleanup selected an unoffered scope.";
constexpr std::string_view kScopeOutOfBounds = "Cleanup scope is out of bounds.";
constexpr std::string_view kOverLimit = "Cleanup anchor or replacement exceeds its limit.";
constexpr std::string_view kAnchorAbsent = "Cleanup source anchor is absent.";
constexpr std::string_view kAnchorAmbiguous = "Cleanup source anchor is ambiguous.";
constexpr std::string_view kSplitsToken = "Cleanup anchor splits a source token.";
constexpr std::string_view kSpacingChanges = "Cleanup replacement contains unsupported spacing changes.";
constexpr std::string_view kEscapesAnchor = "Cleanup edit escapes its source anchor or owned scope.";
constexpr std::string_view kReadOnlyBoundary = "Cleanup edit changes a read-only chunk boundary.";
constexpr std::string_view kTerminalRemoved = "Cleanup removed terminal punctuation.";
constexpr std::string_view kDetachedCorrection = "Cleanup detached an explicit spoken correction.";
constexpr std::string_view kInvalidCorrectionScope = "Invalid atomic correction scope.";
constexpr std::string_view kCorrectionNotWhole = "Cleanup correction is not anchored as one complete group.";
constexpr std::string_view kRelatedGroups = "Overlapping or related edit groups must be submitted atomically.";

// Charged for the prompt when the server gives no token count.
constexpr std::uint64_t kPromptTokensUncounted = 1'000;
// Added to the message's size in bytes when its tokens cannot be counted: a message of 300 bytes
// is then charged as 316 tokens.
constexpr std::uint64_t kMessageTokenAllowance = 16;

constexpr std::string_view kValidated = "local_model_validated";
constexpr std::string_view kPartial = "local_model_partial";
constexpr std::string_view kValidationFailed = "safe_formatting_validation_failed";
constexpr std::string_view kNoop = "local_model_noop";

std::string_view text_of(std::string_view text, ChunkSpan span) { return text.substr(span.start, span.size()); }

// Keeps scopes and anchors from beginning in the middle of a UTF-8 character.
bool character_boundary(std::string_view text, std::size_t p) {
  return p == 0 || p >= text.size() || (static_cast<unsigned char>(text[p]) & 0xC0) != 0x80;
}

// Half-open ranges, so [2,5) and [5,8) do not overlap. An empty range overlaps only strictly
// inside another: [3,3) overlaps [2,5), but [2,2) does not.
bool overlaps(ChunkSpan a, ChunkSpan b) { return a.start < b.end && b.start < a.end; }
// Closed ranges meet: overlapping, adjacent, or an empty range at a position the other contains.
bool touches(ChunkSpan a, ChunkSpan b) { return a.start <= b.end && b.start <= a.end; }
// Equal ranges count as inside, and so does an empty range at either edge of the outer one.
bool inside(ChunkSpan inner, ChunkSpan outer) { return outer.start <= inner.start && inner.end <= outer.end; }
ChunkSpan span_of(const punctuation::ByteRange& range) { return {range.start, range.end}; }
ChunkSpan span_of(const CleanupProposal& p) {
  return {static_cast<std::size_t>(p.startByte), static_cast<std::size_t>(p.endByte)};
}

bool is_sentence_mark(char c) { return c == '.' || c == '?' || c == '!'; }
bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

// The three texts of one edit, read strictly: exactly these fields, each a text.
struct AnchoredEdit {
  std::string scope_id;
  // The anchor: text that must occur exactly once in the scope. An empty replacement asks for its
  // deletion.
  std::string source;
  std::string replacement;
};

std::optional<AnchoredEdit> read_edit(const json::Value& edit) {
  // The count of three together with the three lookups leaves no room for a missing, misspelt or
  // extra field.
  if (!edit.is_object() || edit.size() != 3) return std::nullopt;
  AnchoredEdit out;
  for (auto [key, field] : {std::pair{"scope_id", &out.scope_id}, std::pair{"source", &out.source},
                            std::pair{"replacement", &out.replacement}}) {
    const auto found = edit.find(key);
    if (found == edit.end() || !found->is_string()) return std::nullopt;
    *field = found->get<std::string>();
  }
  return out;
}

// The one occurrence of `anchor` in the owned text, tried at every character position so that an
// overlapping second occurrence is found too.
Result<ChunkSpan> find_anchor(std::string_view source, ChunkSpan owned, std::string_view anchor) {
  std::optional<std::size_t> found;
  // "aa" in "aaa" is found at 0 and again at 1 and is therefore ambiguous. The anchor must not be
  // empty, as an empty one would match at each character; validate_anchored_edit rejects it
  // beforehand.
  for (std::size_t at = owned.start; at + anchor.size() <= owned.end; ++at) {
    if (!character_boundary(source, at) || source.compare(at, anchor.size(), anchor) != 0) continue;
    if (found) return fail(std::string(kAnchorAmbiguous));
    found = at;
  }
  if (!found) return fail(std::string(kAnchorAbsent));
  return ChunkSpan{*found, *found + anchor.size()};
}

bool on_token_boundaries(std::string_view source, std::span<const CleanupWord> words, ChunkSpan anchor) {
  // With words at [0,4) and [5,8), the anchors [0,4) and [0,5) pass, since an anchor may take in
  // the space up to the next word. [0,3) would cut a word and fails.
  const bool starts = std::any_of(words.begin(), words.end(), [&](const CleanupWord& w) { return w.start == anchor.start; });
  const bool ends = anchor.end == source.size() || std::any_of(words.begin(), words.end(), [&](const CleanupWord& w) {
                      return w.start == anchor.end || w.end == anchor.end;
                    });
  return starts && ends;
}

// A deletion takes the spaces and tabs after it within the scope; one that then reaches the end of
// the text takes those before it instead, down to the scope's start.
ChunkSpan widen_deletion(std::string_view source, ChunkSpan owned, ChunkSpan anchor) {
  while (anchor.end < owned.end && is_space_or_tab(source[anchor.end])) ++anchor.end;
  // Deleting "uh" at [3,5) in "go uh now" widens to [3,6) and leaves "go now". In "go now uh"
  // nothing follows [7,9), so the space in front goes instead, giving [6,9) and again "go now".
  if (anchor.end == source.size()) {
    while (anchor.start > owned.start && is_space_or_tab(source[anchor.start - 1])) --anchor.start;
  }
  return anchor;
}

// Where the scope sits decides what its edits may touch: the casing of its first word and the mark
// after its last word belong to the neighbouring scopes, and the text's final mark may change but not go.
std::optional<std::string_view> placement_error(std::string_view source, std::span<const CleanupWord> words,
                                                ChunkSpan owned, ChunkSpan anchor, const CleanupProposal& p) {
  const ChunkSpan range = span_of(p);
  // The proposals come from comparing whole texts, so one may land outside the anchor that asked
  // for it; such an edit is refused.
  if (!inside(range, anchor) || !inside(range, owned)) return kEscapesAnchor;
  // In a scope that does not open the text, no edit may begin at the core of its first word.
  if (owned.start != 0) {
    const auto first = std::find_if(words.begin(), words.end(), [&](const CleanupWord& w) {
      return w.start >= owned.start && w.start < owned.end;
    });
    if (first != words.end() && range.start == first->core_start) return kReadOnlyBoundary;
  }
  // In a scope that does not close the text, no edit may begin where the core of its last word
  // ends, which is where that word's mark would stand.
  if (owned.end != source.size()) {
    const auto last = std::find_if(words.rbegin(), words.rend(), [&](const CleanupWord& w) {
      return w.end > owned.start && w.end <= owned.end;
    });
    if (last != words.rend() && range.start == last->core_end) return kReadOnlyBoundary;
  } else if (!words.empty() && !words.back().literal) {
    const CleanupWord& last = words.back();
    const bool final_mark = last.core_end < source.size() && is_sentence_mark(source[last.core_end]);
    const bool replaced_by_mark = p.replacement.size() == 1 && is_sentence_mark(p.replacement[0]);
    // Applies only to an edit of exactly the final mark. In a text ending in "done.", turning "."
    // into "?" passes, while removing it or putting a comma there does not.
    if (final_mark && range.start == last.core_end && range.end == last.core_end + 1 && !replaced_by_mark) {
      return kTerminalRemoved;
    }
  }
  if (detaches_spoken_no(source, words, std::span(&p, 1))) return kDetachedCorrection;
  return std::nullopt;
}

// An explicit correction is retired whole or not at all: a deletion that reaches into one must
// come from an anchor that covers all of it.
Result<std::optional<std::string_view>> correction_error(std::string_view source, std::span<const CleanupWord> words,
                                                         ChunkSpan anchor, std::span<const CleanupProposal> proposals,
                                                         const StopCheck& stop) {
  // The result has two layers: a failure of the outer one goes up to the caller and ends the run,
  // while a sentence in the inner one rejects just this edit.
  VX_ASSIGN_OR_RETURN(const std::vector<WordRange> corrections, targeted_repair_ranges(source, words, stop));
  for (const WordRange& c : corrections) {
    // Checked before the words are indexed, as an empty or overlong range would read outside the
    // list.
    if (c.first >= c.end || c.end > words.size()) return std::optional(kInvalidCorrectionScope);
    const ChunkSpan bytes{words[c.first].start, words[c.end - 1].end};
    for (const CleanupProposal& p : proposals) {
      // Only pure deletions are held to this rule. A replacement with text, or an insertion at an
      // empty range, passes here.
      const bool deletes = p.replacement.empty() && p.startByte < p.endByte;
      if (deletes && overlaps(span_of(p), bytes) && !inside(bytes, anchor)) return std::optional(kCorrectionNotWhole);
    }
  }
  return std::optional<std::string_view>();
}

// A scope the request cannot carry whole: too long, or cutting through an explicit correction.
std::optional<std::string_view> skip_reason(const CleanupChunk& scope, std::span<const punctuation::ByteRange> atomic) {
  // A correction that merely touches the scope's edge counts as cut. For a scope [10,50), one at
  // [50,60) touches it without lying inside, so the scope is skipped.
  const bool cut = std::any_of(atomic.begin(), atomic.end(), [&](const punctuation::ByteRange& range) {
    const ChunkSpan span = span_of(range);
    return touches(span, scope.owned) && !inside(span, scope.owned);
  });
  if (scope.owned.size() > kTargetedScopeBytes || cut) return kScopeTooLarge;
  return std::nullopt;
}

// Groups that overlap, or that reach the same explicit correction, cannot be judged apart.
void reject_related(std::vector<EditGroup>& groups, std::span<const punctuation::ByteRange> atomic) {
  // overlaps misses an empty range at the edge of another, such as [5,5) against [5,9), so that
  // case is tested separately.
  const auto empty_inside = [](ChunkSpan a, ChunkSpan b) { return a.start == a.end && inside(a, b); };
  const auto related = [&](ChunkSpan a, ChunkSpan b) {
    if (overlaps(a, b) || empty_inside(a, b) || empty_inside(b, a)) return true;
    return std::any_of(atomic.begin(), atomic.end(), [&](const punctuation::ByteRange& range) {
      return touches(a, span_of(range)) && touches(b, span_of(range));
    });
  };
  // Marks first and rejects afterwards. Clearing groups inside the loop would hide them from later
  // pairs, and the outcome would depend on their order.
  std::vector<bool> marked(groups.size(), false);
  for (std::size_t i = 0; i < groups.size(); ++i) {
    for (std::size_t j = i + 1; j < groups.size(); ++j) {
      const EditGroup& a = groups[i];
      const EditGroup& b = groups[j];
      // A group that already failed, or that proposes nothing, does not drag others down with it.
      if (a.error || b.error || a.proposals.empty() || b.proposals.empty()) continue;
      if (related(a.anchor, b.anchor)) marked[i] = marked[j] = true;
    }
  }
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (!marked[i]) continue;
    groups[i].error = std::string(kRelatedGroups);
    groups[i].proposals.clear();
  }
}

// The prompt and the message must leave room for the answer in the server's context.
Result<> check_budget(const TextServerProcess& server, std::string_view message, const StopCheck& stop) {
  // The stop is checked around each count, so that a count missing because of a stop ends the run
  // instead of falling back to an estimate.
  if (auto e = check_stop(stop)) return fail(*e);
  const std::uint64_t prompt =
      count_text_tokens(server, cleanup_prompts().anchored_edit).value_or(kPromptTokensUncounted);
  if (auto e = check_stop(stop)) return fail(*e);
  const std::uint64_t user =
      count_text_tokens(server, message).value_or(saturating_add(message.size(), kMessageTokenAllowance));
  if (auto e = check_stop(stop)) return fail(*e);
  // The sum saturates, so a huge estimate cannot wrap round to a small number and slip under the
  // budget.
  if (saturating_add(prompt, user) > kTargetedTokenBudget) return fail(std::string(kOverBudget));
  return {};
}

// The answer's groups, each checked alone, then against each other, then in order together with
// everything accepted so far.
Result<> judge_answer(TargetedPassContext& context, const CleanupChunk& scope, std::string_view revision,
                      const json::Value& edits, const StopCheck& stop) {
  std::vector<EditGroup> groups;
  groups.reserve(edits.size());
  for (const json::Value& edit : edits) {
    // A failure returned from this loop ends the whole pass, whereas a bad edit comes back as a
    // group with its error set.
    if (auto e = check_stop(stop)) return fail(*e);
    VX_ASSIGN_OR_RETURN(EditGroup group,
                        validate_anchored_edit(context.source, revision, scope, edit, context.terms, stop));
    groups.push_back(std::move(group));
  }
  VX_ASSIGN_OR_RETURN(const std::vector<punctuation::ByteRange> atomic, atomic_correction_spans(context.source, stop));
  // Must run before any group is accepted, or the first of two related groups would already be in
  // when the second is found to clash with it.
  reject_related(groups, atomic);
  for (EditGroup& group : groups) {
    // Groups are taken in the order of the answer. When two pass alone but not together, the
    // earlier one stays and the later one is rejected. A group without proposals counts as neither
    // accepted nor rejected.
    if (group.error || group.proposals.empty()) continue;
    if (auto e = check_stop(stop)) return fail(*e);
    // Works on a copy, so a group that fails leaves the accepted list as it was. The splice starts
    // from the original source again, because that is what all the offsets refer to.
    std::vector<CleanupProposal> combined = context.accepted;
    combined.insert(combined.end(), group.proposals.begin(), group.proposals.end());
    auto spliced = apply_rule_edits(context.source, combined, stop);
    auto checked = spliced ? validate_daily_clean_candidate(context.source, revision, *spliced, context.terms, stop,
                                                            RepairMode::Targeted)
                           : Result<std::vector<CleanupProposal>>(fail(spliced.error()));
    if (!checked) {
      group.error = std::move(checked.error());
      continue;
    }
    add_targeted_proposals(context.accepted, group.proposals);
  }
  // Counts the groups that failed alone, for being related, or in combination. Some may be
  // rejected while others of the same answer are kept.
  context.rejections += static_cast<std::size_t>(
      std::count_if(groups.begin(), groups.end(), [](const EditGroup& g) { return g.error.has_value(); }));
  // Counts an answer that could be read, even if it held no edits or all of them were rejected.
  ++context.answered_scopes;
  return {};
}

Result<> clean_scope(const TextServerProcess& server, TargetedPassContext& context, const CleanupChunk& scope,
                     std::string_view revision, std::span<const punctuation::ByteRange> atomic,
                     const StopCheck& stop) {
  if (auto e = check_stop(stop)) return fail(*e);
  // A skipped scope is never sent; its reason is reported nowhere, it only counts.
  if (skip_reason(scope, atomic)) {
    ++context.rejections;
    return {};
  }
  const std::string message = anchored_user_message(context.source, scope, revision);
  // Unlike a skipped scope, one over the budget returns its error and so ends the whole pass;
  // later scopes are not tried.
  VX_RETURN_IF_ERROR(check_budget(server, message, stop));
  const json::Value body = anchored_request_body(message, revision, anchored_scope_id(scope));
  VX_ASSIGN_OR_RETURN(const std::string reply,
                      request_local_chat_completion(server.fields().base_url, server.fields().api_key, body,
                                                    generation_control_for(context.control, *context.clock,
                                                                           kAnchoredAnswerTokens)));
  if (auto e = check_stop(stop)) return fail(*e);
  // A reply that cannot be read, or that names another revision, costs one rejection and the pass
  // goes on with the next scope.
  auto edits = read_anchored_answer(reply, revision);
  if (!edits) {
    ++context.rejections;
    return {};
  }
  return judge_answer(context, scope, revision, *edits, stop);
}

}  // namespace

// Index 3 gives "s3". The message, the schema and the check in validate_anchored_edit all take the
// id from here, so they agree.
std::string anchored_scope_id(const CleanupChunk& scope) { return fmt::format("s{}", scope.index); }

// Carries the scope with the text on either side as context; only the scope's own text may be
// edited. The error handler replaces invalid UTF-8 where dump would otherwise throw, so a scope
// with broken bytes can still be sent.
std::string anchored_user_message(std::string_view source, const CleanupChunk& scope, std::string_view revision) {
  nlohmann::json message = nlohmann::json::object();
  message["left_context_read_only"] = std::string(text_of(source, scope.left));
  message["right_context_read_only"] = std::string(text_of(source, scope.right));
  message["scope"] = {{"scope_id", anchored_scope_id(scope)}, {"text", std::string(text_of(source, scope.owned))}};
  message["source_revision"] = std::string(revision);
  // nlohmann::json keeps its keys sorted, which is the order the message is written in.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Pins the revision and the scope id to one permitted value each and caps the number of edits.
// JSON Schema counts maxLength in characters, while validate_anchored_edit counts bytes, so an
// accented text may satisfy the schema and still be over the limit there.
nlohmann::json anchored_response_schema(std::string_view revision, std::string_view scope_id) {
  using nlohmann::json;
  json edit = json::object();
  edit["type"] = "object";
  edit["additionalProperties"] = false;
  edit["required"] = json::array({"scope_id", "source", "replacement"});
  edit["properties"] = {
      {"scope_id", {{"type", "string"}, {"enum", json::array({std::string(scope_id)})}}},
      {"source", {{"type", "string"}, {"minLength", 1}, {"maxLength", kAnchorBytes}}},
      {"replacement", {{"type", "string"}, {"maxLength", kAnchoredReplacementBytes}}},
  };
  json schema = json::object();
  schema["type"] = "object";
  schema["additionalProperties"] = false;
  schema["required"] = json::array({"source_revision", "edits"});
  schema["properties"] = {
      {"source_revision", {{"type", "string"}, {"enum", json::array({std::string(revision)})}}},
      {"edits", {{"type", "array"}, {"maxItems", kAnchoredEditLimit}, {"items", std::move(edit)}}},
  };
  return schema;
}

nlohmann::json anchored_request_body(std::string_view user_message, std::string_view revision,
                                     std::string_view scope_id) {
  // Starts from the common copy-edit request and adds only the response format, which holds the
  // server to the schema for this one scope and revision.
  nlohmann::json body = copy_edit_request_body(cleanup_prompts().anchored_edit, user_message, kAnchoredAnswerTokens);
  nlohmann::json format = nlohmann::json::object();
  format["type"] = "json_schema";
  format["json_schema"] = {{"name", "anchored_cleanup"},
                           {"strict", true},
                           {"schema", anchored_response_schema(revision, scope_id)}};
  body["response_format"] = std::move(format);
  return body;
}

// Checks the envelope again although the request carried a schema, and leaves the single edits to
// validate_anchored_edit. Exactly two fields are allowed, so an extra one makes the whole answer
// invalid.
Result<json::Value> read_anchored_answer(std::string_view reply, std::string_view revision) {
  auto parsed = json::parse_strict(reply);
  if (!parsed || !parsed->is_object() || parsed->size() != 2) return fail(std::string(kInvalidAnswer));
  const auto found_revision = parsed->find("source_revision");
  const auto edits = parsed->find("edits");
  if (found_revision == parsed->end() || !found_revision->is_string() || edits == parsed->end() ||
      !edits->is_array()) {
    return fail(std::string(kInvalidAnswer));
  }
  if (found_revision->get<std::string>() != revision) return fail(std::string(kStaleRevision));
  if (edits->size() > kAnchoredEditLimit) return fail(std::string(kTooManyGroups));
  // Moved out because `edits` points into `parsed`, which ends with this function.
  return std::move(*edits);
}

// Takes an edit through checks that build on each other: fields, revision, scope, sizes, anchor,
// and then the proposals drawn from the edited text. A rejected edit comes back as a group with an
// error and no proposals; a failed result means that the run itself must end.
Result<EditGroup> validate_anchored_edit(std::string_view source, std::string_view revision,
                                         const CleanupChunk& scope, const json::Value& edit,
                                         std::span<const VocabularyTerm> terms, const StopCheck& stop) {
  EditGroup group;
  // A check that failed because the run was stopped ends the run instead of rejecting the edit.
  const auto rejected = [&](std::string error) -> Result<EditGroup> {
    if (auto e = check_stop(stop)) return fail(*e);
    group.error = std::move(error);
    group.proposals.clear();
    return group;
  };
  const std::optional<AnchoredEdit> read = read_edit(edit);
  if (!read) return rejected(std::string(kInvalidFields));
  // The revision is computed afresh from the source, so the offsets found below belong to the text
  // the answer was made for.
  VX_ASSIGN_OR_RETURN(const std::string current, source_revision(source, stop));
  if (current != revision) return rejected(std::string(kStaleRevision));
  if (read->scope_id != anchored_scope_id(scope)) return rejected(std::string(kUnofferedScope));
  const ChunkSpan owned = scope.owned;
  // Bounds come first, since the anchor search reads the source between these two positions.
  if (owned.start > owned.end || owned.end > source.size() || !character_boundary(source, owned.start) ||
      !character_boundary(source, owned.end)) {
    return rejected(std::string(kScopeOutOfBounds));
  }
  if (read->source.empty() || read->source.size() > kAnchorBytes ||
      read->replacement.size() > kAnchoredReplacementBytes) {
    return rejected(std::string(kOverLimit));
  }
  auto found = find_anchor(source, owned, read->source);
  if (!found) return rejected(std::move(found.error()));
  ChunkSpan anchor = *found;

  VX_ASSIGN_OR_RETURN(const std::vector<CleanupWord> words, split_cleanup_words(source, stop));
  // Has to precede the widening: a deletion at the end of the text may move its start back into
  // the spaces before the word, where no word begins.
  if (!on_token_boundaries(source, words, anchor)) return rejected(std::string(kSplitsToken));
  if (read->replacement.empty()) anchor = widen_deletion(source, owned, anchor);

  // The edit is judged as a change of the whole text, so the validator sees the words on both
  // sides of it.
  std::string candidate(source.substr(0, anchor.start));
  candidate += read->replacement;
  candidate += source.substr(anchor.end);
  auto proposals = validate_daily_clean_candidate(source, revision, candidate, terms, stop, RepairMode::Targeted);
  if (!proposals) return rejected(std::move(proposals.error()));
  auto spliced = apply_rule_edits(source, *proposals, stop);
  if (!spliced) return rejected(std::move(spliced.error()));
  // The proposals must rebuild the candidate byte for byte. If they do not, the edit made a change
  // they fail to express, and keeping them would give another text than the one that was checked.
  if (*spliced != candidate) return rejected(std::string(kSpacingChanges));

  for (const CleanupProposal& p : *proposals) {
    if (auto e = check_stop(stop)) return fail(*e);
    if (const auto error = placement_error(source, words, owned, anchor, p)) return rejected(std::string(*error));
  }
  VX_ASSIGN_OR_RETURN(const std::optional<std::string_view> correction,
                      correction_error(source, words, anchor, *proposals, stop));
  if (correction) return rejected(std::string(*correction));
  group.proposals = std::move(*proposals);
  // Keeps the widened anchor, since reject_related must see the spaces that a deletion takes
  // along.
  group.anchor = anchor;
  return group;
}

void add_targeted_proposals(std::vector<CleanupProposal>& accepted, std::span<const CleanupProposal> group) {
  // Works on copies, so the group keeps its own origins while the accepted ones carry the prefix.
  for (CleanupProposal p : group) {
    p.origin = std::string(kTargetedOriginPrefix) + p.origin;
    accepted.push_back(std::move(p));
  }
}

// Plans the scopes and finds the corrections once, then cleans the scopes in order. The first
// failure ends the loop, but what earlier scopes added to the context remains for the caller.
Result<> request_anchored_cleanup(const TextServerProcess& server, TargetedPassContext& context) {
  const StopCheck stop = stop_check_for(context.control);
  VX_ASSIGN_OR_RETURN(const std::string revision, source_revision(context.source, stop));
  VX_ASSIGN_OR_RETURN(const std::vector<CleanupChunk> scopes,
                      plan_cleanup_chunks(context.source, stop, kTargetedScopeBytes, kTargetedContextBytes));
  VX_ASSIGN_OR_RETURN(const std::vector<punctuation::ByteRange> atomic, atomic_correction_spans(context.source, stop));
  for (const CleanupChunk& scope : scopes) {
    VX_RETURN_IF_ERROR(clean_scope(server, context, scope, revision, atomic, stop));
  }
  // Reports a stop that came during the last scope, after which no further scope would notice it.
  return check_generation_control(context.control);
}

CleanupOutcome run_targeted_local_pass(LocalTextEngine& engine, CleanupOutcome base,
                                       const std::filesystem::path& models_dir, std::string_view model,
                                       std::span<const VocabularyTerm> terms, const GenerationControl& control,
                                       const GenerationClock& clock) {
  const StopCheck stop = stop_check_for(control);
  auto held = hold_pass_server(engine, models_dir, model, control, stop);
  // Without a server the pass ends here, handing the base result and the reason to end_pass.
  if (!held) return end_pass(std::move(base), held.error());
  LocalTextEngine::SlotGuard& slot = held->slot;
  TextServerProcess& server = *held->server;

  CleanupOutcome out = std::move(base);
  out.model_backend = server.fields().backend;
  // A copy, because out.cleaned_text is replaced further down while the offsets still refer to the
  // text as it was before the pass.
  const std::string source = out.cleaned_text;
  TargetedPassContext context{.source = source, .control = control, .terms = terms, .accepted = {}, .clock = &clock};
  // The error is kept and not returned at once, so that edits accepted before it can still be
  // applied.
  const Result<> ran = request_anchored_cleanup(server, context);

  bool spliced = false;
  if (!context.accepted.empty()) {
    // No stop check: a stop must not throw away what was already validated.
    auto applied = apply_rule_edits(source, context.accepted, {});
    // cleaned_text has not been touched yet, so a failed splice returns the text the pass began
    // with. The server still has to be settled on this path.
    if (!applied) {
      out.outcome_code = std::string(kValidationFailed);
      settle_pass_server(engine, slot, ran ? std::nullopt : std::optional<std::string>(ran.error()), out);
      return out;
    }
    out.cleaned_text = std::move(*applied);
    out.model_proposals = write_cleanup_proposals_json(context.accepted);
    out.accepted_edits.insert(out.accepted_edits.end(), context.accepted.begin(), context.accepted.end());
    spliced = true;
  }
  std::optional<std::string> error = check_stop(stop);
  // A stop takes precedence over the error the requests ended with.
  if (!error && !ran) error = ran.error();
  // An error decides the code even when edits were applied. Without one, any rejection gives the
  // partial code if something was spliced, and the failure code if nothing was.
  if (error) {
    out.outcome_code = std::string(stop_reason_code(*error));
  } else if (context.rejections != 0) {
    out.outcome_code = std::string(spliced ? kPartial : kValidationFailed);
  } else if (context.answered_scopes > 0 && spliced) {
    out.outcome_code = std::string(kValidated);
  } else {
    // Reached when nothing was rejected and nothing accepted, for instance when the answers held
    // no edits or there were no scopes at all.
    out.outcome_code = std::string(kNoop);
  }
  // The lock is held here, so the slots are erased directly; trying the lock again would fail.
  settle_pass_server(engine, slot, error, out);
  return out;
}

}  // namespace vx::cleanup
