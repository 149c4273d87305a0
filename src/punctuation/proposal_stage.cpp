/*
 * Runs a transcript through punctuation and then written form, falling back a step at a time when
 * something fails. The source is split into words, a worker predicts one label per word, and the
 * labels are placed; if the prediction or the word check fails, the rule marks are placed instead.
 * Written form then works on the punctuated text: candidates come from the rules or from the
 * model's span labels merged with them, and those clear of protected ranges are converted before
 * sentence capitals are settled. Token positions are found by pointer arithmetic, so tokens must
 * remain slices of the text they came from. Cancellation is polled between steps and gives back
 * the source.
 */
#include "punctuation/proposal_stage.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>
#include <utility>

#include "common/unicode.hpp"
#include "models/resource_manager.hpp"
#include "punctuation/model_package.hpp"
#include "punctuation/placement.hpp"
#include "punctuation/source_words.hpp"
#include "punctuation/written_form/conversion.hpp"
#include "punctuation/written_form/words.hpp"

namespace vx::punctuation {

namespace fs = std::filesystem;
using F = PunctuationFailure;
using written_form::SpanClass;
using written_form::WrittenFormCandidate;

namespace {

constexpr char kOverrideVariable[] = "VOXTANE_PUNCT_MODEL_DIR";
constexpr std::chrono::milliseconds kSlotPause{10};
constexpr std::size_t kContextTokens = 3;
// Classes from here on are versions, model names and ampersand names; below are numbers.
constexpr std::uint8_t kFirstNameClass = 10;

// Both ranges are half-open, so neighbours that only touch do not overlap: 0 to 3 and 3 to 5 give
// false, because 3 < 3 fails.
bool overlaps(ByteRange a, ByteRange b) { return a.start < b.end && b.start < a.end; }

bool is_name_class(SpanClass c) { return static_cast<std::uint8_t>(c) >= kFirstNameClass; }

// Valid only when the slice points into the buffer of `text`; a token copied into another string
// would give a meaningless offset.
std::size_t offset_in(std::string_view text, std::string_view slice) {
  return static_cast<std::size_t>(slice.data() - text.data());
}

// From the start of token `first` to the end of token `end - 1`.
ByteRange token_bytes(std::string_view text, std::span<const std::string_view> tokens, std::size_t first,
                      std::size_t end) {
  // Needs first < end, since the last token read is end - 1. The white space between the tokens is
  // part of the range.
  return {offset_in(text, tokens[first]), offset_in(text, tokens[end - 1]) + tokens[end - 1].size()};
}

std::string joined(std::span<const std::string_view> tokens, std::size_t first, std::size_t end) {
  return written_form::join_with_spaces(tokens.subspan(first, end - first));
}

// Near the start the context just gets shorter: first = 2 gives tokens 0 and 1, and first = 0
// gives an empty string.
std::string left_context(std::span<const std::string_view> tokens, std::size_t first) {
  return joined(tokens, first >= kContextTokens ? first - kContextTokens : 0, first);
}

std::string right_context(std::span<const std::string_view> tokens, std::size_t end) {
  return joined(tokens, end, std::min(tokens.size(), end + kContextTokens));
}

// The slot, the start and the prediction; the worker leaves the slot after a failed exchange.
PunctuationResult<LabelsReply> predict_with_worker(PunctuationWorkers& workers, const Selection& selection,
                                                   std::string_view source, std::size_t word_count,
                                                   const CancelFlag& cancel, std::chrono::milliseconds slot_wait) {
  if (is_cancelled(cancel)) return std::unexpected(F::Cancelled);
  const auto deadline = WorkerClock::now() + slot_wait;
  for (;;) {
    // The deadline is tested before each try, so a wait of zero returns Runtime without touching
    // the slot.
    if (WorkerClock::now() >= deadline) return std::unexpected(F::Runtime);
    // The result has two layers. An empty outer one is retried after the pause until the deadline;
    // an empty inner one ends the call at once with Busy.
    auto attempt = workers.slot().try_lock();
    if (!attempt) {
      std::this_thread::sleep_for(kSlotPause);
      if (is_cancelled(cancel)) return std::unexpected(F::Cancelled);
      continue;
    }
    if (!*attempt) return std::unexpected(F::Busy);
    auto& contents = **attempt;
    // The same predicate goes into the start and the request, so a cancel can be noticed while
    // either of them is waiting.
    const StopPredicate stop = [&cancel] { return is_cancelled(cancel); };
    if (auto started = workers.start_punctuation_worker(*contents, selection, stop); !started) {
      return std::unexpected(started.error());
    }
    if (!contents->has_value()) return std::unexpected(F::Load);

    auto reply = workers.write_punctuation_request(**contents, PredictOperation{std::string(source)}, stop);
    // Output is the default answer: a reply of another kind, or one whose labels or spans do not
    // number one per word, leaves it in place. Placement indexes the labels by word, so the counts
    // must agree.
    PunctuationResult<LabelsReply> outcome = std::unexpected(F::Output);
    if (!reply) {
      outcome = std::unexpected(reply.error());
    } else if (auto* labels = std::get_if<LabelsReply>(&*reply);
               labels != nullptr && labels->labels.size() == word_count &&
               (!labels->spans || labels->spans->size() == word_count)) {
      outcome = std::move(*labels);
    }
    // After a failed exchange the connection may still hold part of an old reply. The worker is
    // moved out and the slot emptied before the shutdown, so the next call finds no worker and
    // starts a new one.
    if (!outcome) {
      PunctuationWorker taken = std::move(**contents);
      contents->reset();
      shutdown_worker_connection(std::move(taken));
    }
    return outcome;
  }
}

std::string fallback_event(PunctuationFailure reason) {
  return "punctuation-fallback-" + text::ascii_lower(failure_name(reason));
}

// Walks the characters once; an unclosed quotation protects nothing, unclosed code runs to the end.
void add_quotation_and_code_ranges(std::string_view text, std::vector<ByteRange>& ranges) {
  std::size_t i = 0;
  while (i < text.size()) {
    // The fence must be tested before the single backtick, which would otherwise read the first
    // two backticks of a fence as an empty piece of code. In "```a```" the closing fence is found
    // at 4 and the range is 0 to 7.
    if (text.substr(i).starts_with("```")) {
      const std::size_t close = text.find("```", i + 3);
      const std::size_t end = close == std::string_view::npos ? text.size() : close + 3;
      ranges.push_back({i, end});
      i = end;
      continue;
    }
    if (text[i] == '`') {
      const std::size_t close = text.find('`', i + 1);
      const std::size_t end = close == std::string_view::npos ? text.size() : close + 1;
      ranges.push_back({i, end});
      i = end;
      continue;
    }
    const text::Decoded d = text::decode_at(text, i);
    std::optional<std::size_t> end;
    switch (d.code_point) {
      case U'\u201C':
      case U'\u2018': {
        const std::string closer = text::encode_utf8(d.code_point == U'\u201C' ? U'\u201D' : U'\u2019');
        // The first matching closer ends the quotation, so nesting is not followed.
        if (const std::size_t close = text.find(closer, i + d.length); close != std::string_view::npos) {
          end = close + closer.size();
        }
        break;
      }
      case U'"':
        if (const std::size_t close = text.find('"', i + 1); close != std::string_view::npos) end = close + 1;
        break;
      case U'\'': {
        // Directly after a letter or digit it is an apostrophe.
        if (i > 0 && text::is_alphanumeric(text::decode_before(text, i).code_point)) break;
        for (std::size_t close = text.find('\'', i + 1); close != std::string_view::npos;
             close = text.find('\'', close + 1)) {
          // A single quote with a letter or digit after it is taken as an apostrophe and the
          // search goes on. In `'don't'` the quote at 4 is passed over because of the t, and the
          // one at 6 closes the range at 7.
          const bool followed = close + 1 < text.size() &&
                                text::is_alphanumeric(text::decode_at(text, close + 1).code_point);
          if (!followed) {
            end = close + 1;
            break;
          }
        }
        break;
      }
      default:
        break;
    }
    // Jumping to the end of a range keeps quotes and backticks inside it from opening another, so
    // the ranges added here are in order and do not overlap.
    if (end) {
      ranges.push_back({i, *end});
      i = *end;
    } else {
      i += d.length;
    }
  }
}

// One of these characters anywhere in the token is enough, so "and/or" and "snake_case" count as
// technical and are left unconverted.
bool is_technical_token(std::string_view token) {
  return token.find("://") != std::string_view::npos || token.starts_with("www.") ||
         token.find_first_of("@\\/_") != std::string_view::npos || written_form::domain_name_pattern().is_match(token);
}

}  // namespace

std::uint64_t event_milliseconds(double elapsed_ms) {
  // 2^64 as a double; everything from there on saturates.
  constexpr double kLimit = 18'446'744'073'709'551'616.0;
  // Written as a negation so that NaN, which fails every comparison, gives 0 together with
  // negative values.
  if (!(elapsed_ms > 0)) return 0;
  const double rounded = std::round(elapsed_ms);
  // Converting a double of 2^64 or more to a 64-bit integer is undefined, so the limit is tested
  // before the cast. The test uses the rounded value, as that is what gets cast.
  if (rounded >= kLimit) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

std::vector<std::string_view> written_form_tokens(std::string_view text) {
  return written_form::split_white_space(text);
}

// Word labels are dealt out to the tokens in order, by how many words each token holds. With
// counts 1, 2, 1 and labels B, B, I, O of one class, the tokens get B, B and O.
std::optional<std::vector<SpanLabel>> token_span_labels(std::span<const std::string_view> tokens,
                                                        std::span<const SpanLabel> word_labels) {
  std::vector<std::size_t> counts;
  std::size_t total = 0;
  for (const std::string_view token : tokens) {
    counts.push_back(word_pattern().find_all(token).size());
    total += counts.back();
  }
  // A different total means the labels belong to another division into words, and dealing them out
  // would shift each later label onto the wrong token.
  if (total != word_labels.size()) return std::nullopt;
  std::vector<SpanLabel> out;
  std::size_t next = 0;
  for (const std::size_t count : counts) {
    const std::span<const SpanLabel> words = word_labels.subspan(next, count);
    next += count;
    SpanLabel label;  // O
    if (!words.empty() && words.front().tag != SpanLabel::Tag::O) {
      const SpanClass c = words.front().span_class;
      const bool whole = std::all_of(words.begin() + 1, words.end(), [&](const SpanLabel& w) {
        return w.tag == SpanLabel::Tag::I && w.span_class == c;
      });
      if (whole) label = words.front();
    }
    out.push_back(label);
  }
  return out;
}

// Works in three steps: the model's labels become runs, the runs and name rules are merged, and
// number rules then fill in where a run did not convert. The order matters because each step looks
// at which tokens the one before it claimed.
std::vector<WrittenFormCandidate> merge_written_form_candidates(std::span<const std::string_view> tokens,
                                                                std::span<const SpanLabel> token_labels) {
  using Tag = SpanLabel::Tag;
  if (token_labels.size() != tokens.size()) return written_form::find_written_form_candidates(tokens);
  std::vector<WrittenFormCandidate> runs;
  for (std::size_t i = 0; i < token_labels.size();) {
    if (token_labels[i].tag != Tag::B) {
      ++i;
      continue;
    }
    const SpanClass c = token_labels[i].span_class;
    std::size_t end = i + 1;
    while (end < token_labels.size() && token_labels[end].tag == Tag::I && token_labels[end].span_class == c) ++end;
    runs.push_back({i, end, c});
    i = end;
  }
  const std::vector<WrittenFormCandidate> rules = written_form::find_written_form_candidates(tokens);

  std::vector<std::optional<SpanClass>> run_class(tokens.size());
  std::vector<bool> converted(tokens.size(), false);
  for (const WrittenFormCandidate& run : runs) {
    for (std::size_t t = run.start; t < run.end; ++t) run_class[t] = run.span_class;
    // A trial conversion whose text is thrown away; only its success is recorded. It uses the same
    // kind of context as the later real conversion, so a run that yields nothing here can give way
    // to a rule.
    const auto answer = written_form::convert_written_form_span(
        joined(tokens, run.start, run.end), run.span_class, left_context(tokens, run.start),
        right_context(tokens, run.end));
    if (answer) {
      for (std::size_t t = run.start; t < run.end; ++t) converted[t] = true;
    }
  }

  std::vector<WrittenFormCandidate> merged;
  std::vector<bool> taken(tokens.size(), false);
  for (const WrittenFormCandidate& rule : rules) {
    if (!is_name_class(rule.span_class)) continue;
    merged.push_back(rule);
    for (std::size_t t = rule.start; t < rule.end; ++t) taken[t] = true;
  }
  for (const WrittenFormCandidate& run : runs) {
    // Model runs of a name class are not used as candidates, but they remain in run_class and so
    // still block number rules on their tokens.
    if (is_name_class(run.span_class)) continue;
    if (std::none_of(taken.begin() + static_cast<std::ptrdiff_t>(run.start),
                     taken.begin() + static_cast<std::ptrdiff_t>(run.end), [](bool b) { return b; })) {
      merged.push_back(run);
    }
  }

  std::vector<WrittenFormCandidate> kept;
  for (const WrittenFormCandidate& rule : rules) {
    if (is_name_class(rule.span_class)) continue;
    bool keep = true;
    bool marked = false;
    for (std::size_t t = rule.start; t < rule.end && keep; ++t) {
      // One token already converted by a run, or lying in a run of another class, rules the
      // candidate out. At least one of its tokens must also carry a label other than O, so the
      // rules add no numbers where the model saw nothing.
      keep = !converted[t] && (!run_class[t] || *run_class[t] == rule.span_class);
      marked = marked || token_labels[t].tag != Tag::O;
    }
    if (keep && marked) kept.push_back(rule);
  }
  // A kept rule replaces what it overlaps. If a run over tokens 2 to 3 did not convert and a rule
  // of the same class covers 2 to 4, the run goes and the rule stays. Leaving both would make
  // apply_written_form_candidates see an overlap and convert nothing.
  std::erase_if(merged, [&](const WrittenFormCandidate& item) {
    return std::any_of(kept.begin(), kept.end(),
                       [&](const WrittenFormCandidate& k) { return item.start < k.end && k.start < item.end; });
  });
  merged.insert(merged.end(), kept.begin(), kept.end());
  // Token order is required later: the overlap test compares each candidate only with the one
  // before it, and the output is copied from left to right.
  std::stable_sort(merged.begin(), merged.end(),
                   [](const WrittenFormCandidate& a, const WrittenFormCandidate& b) { return a.start < b.start; });
  return merged;
}

// Quotations and code come first and tokens after them, so the list is unsorted and may overlap
// itself. Callers have to scan all of it instead of searching by position.
std::vector<ByteRange> written_form_protected_ranges(std::string_view text, std::span<const std::string_view> tokens) {
  std::vector<ByteRange> ranges;
  add_quotation_and_code_ranges(text, ranges);
  for (const std::string_view token : tokens) {
    if (is_technical_token(token)) ranges.push_back({offset_in(text, token), offset_in(text, token) + token.size()});
  }
  return ranges;
}

PunctuationResult<std::string> apply_written_form_candidates(std::string_view text,
                                                             std::span<const std::string_view> tokens,
                                                             std::span<const WrittenFormCandidate> candidates,
                                                             std::span<const ByteRange> kept_spans,
                                                             std::span<const VocabularyEntry> vocabulary,
                                                             const CancelFlag& cancel,
                                                             const AddressSpanFinder& find_address_spans) {
  std::vector<WrittenFormCandidate> items;
  bool overlapping = false;
  for (const WrittenFormCandidate& c : candidates) {
    // Empty candidates and those reaching past the last token are dropped first, because
    // token_bytes would index outside the tokens.
    if (c.start >= c.end || c.end > tokens.size()) continue;
    const ByteRange bytes = token_bytes(text, tokens, c.start, c.end);
    // Candidates on kept spans are dropped before the overlap test, so one that would not be
    // converted anyway cannot stop the others.
    if (std::any_of(kept_spans.begin(), kept_spans.end(), [&](ByteRange k) { return overlaps(bytes, k); })) continue;
    if (!items.empty() && c.start < items.back().end) overlapping = true;
    items.push_back(c);
  }
  if (is_cancelled(cancel)) return std::unexpected(F::Cancelled);

  std::string out;
  if (overlapping) {
    // Two candidates claim one word: neither reading can be trusted.
    out = std::string(text);
  } else {
    const std::vector<ByteRange> protected_ranges = written_form_protected_ranges(text, tokens);
    if (is_cancelled(cancel)) return std::unexpected(F::Cancelled);
    std::size_t cursor = 0;
    for (const WrittenFormCandidate& item : items) {
      const ByteRange bytes = token_bytes(text, tokens, item.start, item.end);
      if (bytes.start < cursor) continue;
      if (std::any_of(protected_ranges.begin(), protected_ranges.end(),
                      [&](ByteRange p) { return overlaps(bytes, p); })) {
        continue;
      }
      const std::string_view spoken = text.substr(bytes.start, bytes.end - bytes.start);
      // A candidate that spans a line break is left alone, since replacing it would join the two
      // lines.
      if (spoken.find_first_of("\n\r") != std::string_view::npos) continue;
      // The context comes from the source tokens, so a neighbour that has already been converted
      // is still seen in its spoken form.
      const auto written = written_form::convert_written_form_span(
          spoken, item.span_class, left_context(tokens, item.start), right_context(tokens, item.end));
      if (!written || *written == spoken) continue;
      out.append(text.substr(cursor, bytes.start - cursor));
      out.append(*written);
      cursor = bytes.end;
    }
    out.append(text.substr(cursor));
  }
  if (is_cancelled(cancel)) return std::unexpected(F::Cancelled);

  // Sentence capitals settle on the final text; a recasing that cannot be done leaves it as is.
  auto words = build_source_words(out, vocabulary, cancel, find_address_spans);
  if (!words) {
    if (words.error() == F::Cancelled) return std::unexpected(F::Cancelled);
    return out;
  }
  // The existing gaps are passed back as the pieces, so this pass can change only the case of
  // words and not the punctuation between them.
  const std::vector<std::string> gaps = collect_word_gaps(*words, 0, words->words.size());
  auto recased = assemble_punctuated_text(*words, gaps, std::nullopt, cancel, true);
  if (!recased) {
    if (recased.error() == F::Cancelled) return std::unexpected(F::Cancelled);
    return out;
  }
  return std::move(*recased);
}

PunctuationResult<std::string> apply_written_form(std::string_view text,
                                                  std::optional<std::span<const SpanLabel>> word_span_labels,
                                                  std::span<const VocabularyEntry> vocabulary, const CancelFlag& cancel,
                                                  const AddressSpanFinder& find_address_spans) {
  if (is_cancelled(cancel)) return std::unexpected(F::Cancelled);
  const std::vector<std::string_view> tokens = written_form_tokens(text);
  std::optional<std::vector<SpanLabel>> guidance;
  // When the counts do not match, guidance stays empty and the rules alone choose the candidates,
  // just as when no labels were given.
  if (word_span_labels) guidance = token_span_labels(tokens, *word_span_labels);
  if (is_cancelled(cancel)) return std::unexpected(F::Cancelled);

  auto patterns = vocabulary_term_patterns(vocabulary, cancel);
  if (!patterns) {
    if (patterns.error() == F::Cancelled) return std::unexpected(F::Cancelled);
    // If the vocabulary patterns cannot be built, the places to leave alone are unknown, so the
    // text goes back unchanged.
    return std::string(text);
  }
  std::vector<ByteRange> kept = vocabulary_occurrences(**patterns, text);
  if (is_cancelled(cancel)) return std::unexpected(F::Cancelled);

  if (find_address_spans) {
    auto source_tokens = tokenize_source_words(text, cancel);
    if (!source_tokens) return std::unexpected(F::Cancelled);
    auto addresses = find_address_spans(text, *source_tokens, cancel);
    if (!addresses) {
      if (addresses.error() == F::Cancelled) return std::unexpected(F::Cancelled);
      // Without knowing where the addresses are, nothing may be rewritten.
      return std::string(text);
    }
    // Addresses are added without sorting or merging, which is enough because kept spans are only
    // tested one by one for overlap.
    kept.insert(kept.end(), addresses->begin(), addresses->end());
  }
  if (is_cancelled(cancel)) return std::unexpected(F::Cancelled);

  const std::vector<WrittenFormCandidate> candidates =
      guidance ? merge_written_form_candidates(tokens, *guidance) : written_form::find_written_form_candidates(tokens);
  if (is_cancelled(cancel)) return std::unexpected(F::Cancelled);
  return apply_written_form_candidates(text, tokens, candidates, kept, vocabulary, cancel, find_address_spans);
}

PunctuationStageResult propose_punctuation_and_written_form(const fs::path& models_root, std::string_view source,
                                                            std::span<const VocabularyEntry> vocabulary,
                                                            const CancelFlag& cancel, std::uint8_t written_form_mode,
                                                            const ProposalStageServices& services) {
  const auto started = std::chrono::steady_clock::now();
  PunctuationWorkers& workers = services.workers;
  const std::string_view model_id = punctuation_model_id_text(PunctuationModelId::V1);
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const auto record = [&](std::string_view event, std::uint64_t ms) {
    workers.launch().record_event(event, model_id, pid, ms);
  };

  std::optional<fs::path> override_dir;
  // A variable that is set but empty counts as not set.
  if (const char* value = std::getenv(kOverrideVariable); value != nullptr && *value != '\0') override_dir = value;
  const Selection selection = find_punctuation_model(models_root, override_dir);
  record(selection.overridden ? "punctuation-source-override" : "punctuation-source-installed", 0);
  const store::ModelRetention retention =
      services.retention ? services.retention() : models::resource_manager().retention_mirror();

  // After the chain below exactly one of the two is set: labels when the worker answered,
  // otherwise the reason it did not. The size limit is checked before the worker is asked, so a
  // text that is too long never waits for the slot.
  std::optional<PunctuationFailure> reason;
  std::optional<LabelsReply> labels;
  auto words = build_source_words(source, vocabulary, cancel, services.find_address_spans);
  if (!words) {
    reason = words.error();
  } else if (words->words.empty()) {
    reason = F::Missing;
  } else if (source.size() > kMaxModelTextBytes) {
    reason = F::Output;
  } else if (auto predicted = predict_with_worker(workers, selection, source, words->words.size(), cancel,
                                                  services.slot_wait)) {
    labels = std::move(*predicted);
  } else {
    reason = predicted.error();
  }
  // Done after the prediction has returned and whatever its result, so that with immediate
  // retention an idle worker is not kept through placement and written form.
  if (retention == store::ModelRetention::Immediately) {
    workers.release_idle_punctuation_worker(store::ModelRetention::Immediately);
  }

  PunctuationStageResult result;
  // Each return below goes through here, so the time and the outcome event are recorded once. The
  // fallback event, if there is one, comes before the outcome. The result is moved out, so it must
  // not be used after this call.
  const auto finish = [&]() {
    result.elapsedMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    const std::uint64_t ms = event_milliseconds(result.elapsedMs);
    if (reason) record(fallback_event(*reason), ms);
    record(result.outcome, ms);
    return std::move(result);
  };

  if (is_cancelled(cancel)) {
    result.text = std::string(source);
    reason = F::Cancelled;
    return finish();
  }
  // With written form the final recasing settles the capitals, so the placement leaves them.
  const bool casing = written_form_mode == 0;
  if (!words) {
    result.text = std::string(source);
  } else {
    bool by_model = false;
    if (labels) {
      auto placed = place_punctuation_marks(*words, std::span<const PunctuationLabel>(labels->labels), cancel, casing);
      // Placement may change marks and case but not words. If the words differ from the source,
      // the model's text is dropped with Invariant and the rule marks are tried.
      if (placed && same_words(source, *placed)) {
        result.text = std::move(*placed);
        result.outcome = kOutcomeModel;
        reason.reset();
        by_model = true;
      } else {
        reason = placed ? F::Invariant : placed.error();
      }
    }
    if (!by_model) {
      // The same words are placed again without labels; if that fails too, the source itself is
      // the text.
      auto placed = place_punctuation_marks(*words, std::nullopt, cancel, casing);
      result.text = placed ? std::move(*placed) : std::string(source);
    }
    // This check also covers the rule marks, which have not been compared with the source until
    // now.
    if (!same_words(source, result.text)) {
      result.text = std::string(source);
      reason = F::Invariant;
    }
  }
  if (is_cancelled(cancel)) {
    result.text = std::string(source);
    return finish();
  }

  if (written_form_mode != 0) {
    std::optional<std::span<const SpanLabel>> guidance;
    // The labels are still used for guidance when their punctuation was rejected above. Mode 2
    // without span labels behaves like the other non-zero modes and uses the rules alone.
    if (written_form_mode == 2 && labels && labels->spans) guidance = std::span<const SpanLabel>(*labels->spans);
    auto written = apply_written_form(result.text, guidance, vocabulary, cancel, services.find_address_spans);
    // Written form fails only when cancelled, and the caller then gets the untouched source, not
    // the punctuated text.
    result.text = written ? std::move(*written) : std::string(source);
  }
  return finish();
}

}  // namespace vx::punctuation
