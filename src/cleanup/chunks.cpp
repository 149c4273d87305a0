/*
 * Splits a text into chunks small enough for a language model's context window, and works out how
 * large they may be. Planning turns the words into units that are never cut, gathers spans that
 * should stay together, fills chunks greedily from the units, checks that they cover the text
 * without gap or overlap, and only then adds the surrounding context. Sizes come from token
 * counts, which a local server supplies over HTTP, or from byte counts alone. Offsets are bytes
 * into the one text passed in, with exclusive ends. Long steps poll a stop check and pass its
 * error up.
 */
#include "cleanup/chunks.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cleanup/local_generation.hpp"
#include "cleanup/repairs.hpp"
#include "cleanup/spoken_address.hpp"
#include "cleanup/text_engine.hpp"
#include "cleanup/words.hpp"
#include "common/http.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"

namespace vx::cleanup {

namespace {

using std::uint64_t;

// This is 512 below the full window, so a text sent whole still leaves that much unused.
constexpr uint64_t kSingleChunkTokens = 3'584;
constexpr uint64_t kContextTokens = 4'096;
constexpr std::size_t kContextLimitBytes = 400;
constexpr std::size_t kFallbackChunkBytes = 1'200;
constexpr std::size_t kFallbackStep = 64;
constexpr std::chrono::milliseconds kTokenizeTimeout{750};
constexpr std::size_t kReadPiece = 16'384;
// Repairs keep the words that follow them in the same chunk, so that the model sees what replaced them.
constexpr std::size_t kWordsAfterRepair = 3;

// These two saturate instead of wrapping, so a huge count makes a budget look full and never
// small.
uint64_t add(uint64_t a, uint64_t b) { return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b; }
uint64_t sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// UTF-8 continuation bytes have the form 10xxxxxx; a cut in front of one would split a character.
// Both ends of the text count as boundaries.
bool character_boundary(std::string_view text, std::size_t p) {
  return p == 0 || p >= text.size() || (static_cast<unsigned char>(text[p]) & 0xC0) != 0x80;
}

// Both comparisons are strict, so a cut exactly at a span's start or end is allowed: with a span
// from 10 to 20, only 11 to 19 are refused.
bool strictly_inside(std::span<const ChunkSpan> spans, std::size_t p) {
  return std::any_of(spans.begin(), spans.end(), [p](const ChunkSpan& s) { return s.start < p && p < s.end; });
}

// The chunk closes a sentence (its last mark before trailing white space) or a line.
bool closes_sentence_or_line(std::string_view text, std::size_t start, std::size_t end) {
  if (end > start && text[end - 1] == '\n') return true;
  std::size_t e = end;
  while (e > start) {
    // Stepping back by whole decoded characters also passes white space that takes several bytes.
    const text::Decoded d = text::decode_before(text, e);
    if (!text::is_whitespace(d.code_point)) break;
    e -= d.length;
  }
  return e > start && (text[e - 1] == '.' || text[e - 1] == '?' || text[e - 1] == '!');
}

// Where a chunk that ended inside a no-break span can end instead: past the span within the
// growth allowance, else back before the span, keeping at least the chunk's first unit.
std::size_t settle_end(std::span<const ChunkSpan> units, std::size_t first, std::size_t next, std::size_t limit,
                       std::span<const ChunkSpan> no_break, const StopCheck& stop, Result<>& stopped) {
  // `next` is one past the chunk's last unit and must be greater than `first`. `limit` already
  // includes the growth allowance.
  const std::size_t start = units[first].start;
  for (std::size_t k = next; k < units.size() && units[k].end - start <= limit; ++k) {
    if (auto e = check_stop(stop)) {
      // The stop is reported through `stopped`; the returned index is only a placeholder, so the
      // caller has to look at `stopped` first.
      stopped = fail(*e);
      return next;
    }
    if (!strictly_inside(no_break, units[k].end)) return k + 1;
  }
  const std::size_t end = units[next - 1].end;
  // The earliest start among the spans that cross the end is the furthest the chunk may reach.
  // With units ending at 100, 200 and 300 and a span from 150 to 320, hold becomes 150 and the
  // chunk ends at 100.
  std::size_t hold = end;
  for (const ChunkSpan& span : no_break) {
    if (span.start < end && end < span.end) hold = std::min(hold, span.start);
  }
  std::size_t cut = next;
  while (cut > first + 1 && units[cut - 1].end > hold) --cut;
  return cut;
}

void add_repair_spans(std::string_view text, std::span<const CleanupWord> words, std::span<const WordRange> repairs,
                      std::vector<ChunkSpan>& spans) {
  for (const WordRange& range : repairs) {
    // Ranges that do not fit the word list are skipped, since both ends are used as indexes below.
    if (range.first >= words.size() || range.end > words.size()) continue;
    std::optional<std::size_t> last;
    for (std::size_t k = range.end; k < words.size() && k < range.end + kWordsAfterRepair; ++k) {
      if (words[k].casing_protected || words[k].literal) break;
      // The boundary between the repair and the first word after it is not tested, so that word is
      // kept even when a sentence mark separates them; later words must belong to the same
      // sentence.
      if (k > range.end && has_sentence_boundary(text, words, k - 1, k)) break;
      last = k;
    }
    // A repair with no usable word after it adds no span.
    if (last) spans.push_back({words[range.first].start, words[*last].end});
  }
}

// Each unbroken run of literal words becomes one span, from the first word's start to the last
// word's end; a single literal word counts as a run.
void add_literal_runs(std::span<const CleanupWord> words, std::vector<ChunkSpan>& spans) {
  for (std::size_t i = 0; i < words.size();) {
    if (!words[i].literal) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j + 1 < words.size() && words[j + 1].literal) ++j;
    spans.push_back({words[i].start, words[j].end});
    i = j + 1;
  }
}

Result<std::vector<ChunkSpan>> no_break_spans(std::string_view text, std::span<const CleanupWord> words,
                                              const StopCheck& stop) {
  std::vector<ChunkSpan> spans;
  if (!words.empty()) {
    VX_ASSIGN_OR_RETURN(const std::vector<WordRange> repairs, detect_repairs(text, words, stop));
    add_repair_spans(text, words, repairs, spans);
    add_literal_runs(words, spans);
  }
  // Addresses are searched in the text itself, so this step also runs when there are no words.
  VX_ASSIGN_OR_RETURN(const std::vector<punctuation::ByteRange> addresses, find_preserved_address_spans(text, stop));
  for (const punctuation::ByteRange& range : addresses) spans.push_back({range.start, range.end});
  // std::unique removes only neighbouring duplicates, hence the sort by both ends. Spans that
  // merely overlap stay separate.
  std::sort(spans.begin(), spans.end(),
            [](const ChunkSpan& a, const ChunkSpan& b) { return a.start != b.start ? a.start < b.start : a.end < b.end; });
  spans.erase(std::unique(spans.begin(), spans.end()), spans.end());
  return spans;
}

Result<> check_partition(std::span<const CleanupChunk> chunks, std::size_t text_bytes) {
  // The end is compared first, so that missing text at the end gets its own message and not the
  // one for a gap. An empty text with no chunks passes.
  const std::size_t reached = chunks.empty() ? 0 : chunks.back().owned.end;
  if (reached != text_bytes) return fail(std::string(kPlanDropsTrailingBytes));
  std::size_t expected = 0;
  for (const CleanupChunk& chunk : chunks) {
    // Each chunk must start where the previous one ended and hold at least one byte.
    if (chunk.owned.start != expected || chunk.owned.end <= chunk.owned.start || chunk.owned.end > text_bytes) {
      return fail(std::string(kPartitionGap));
    }
    expected = chunk.owned.end;
  }
  if (expected != text_bytes) return fail(std::string(kPartitionDropsTrailingBytes));
  return {};
}

void add_context(std::string_view text, std::vector<CleanupChunk>& chunks, std::size_t limit, std::size_t context) {
  // A single chunk that owns the whole text has nothing around it to show.
  const bool whole = chunks.size() == 1 && chunks[0].owned == ChunkSpan{0, text.size()};
  if (whole) return;
  for (CleanupChunk& chunk : chunks) {
    // Chunks above the limit, whether one oversized unit or one grown past a no-break span, get no
    // context, since they have already used more than their share.
    if (chunk.owned.size() > limit) continue;
    // With a context of 100 and a chunk from 250 to 900 in a text of 950 bytes, the left part is
    // 150 to 250 and the right part 900 to 950. An edge that falls within a character moves
    // towards the chunk, so context only ever shrinks.
    std::size_t from = chunk.owned.start > context ? chunk.owned.start - context : 0;
    while (from < chunk.owned.start && !character_boundary(text, from)) ++from;
    chunk.left = {from, chunk.owned.start};
    // Capping the context at the text size first keeps the sum from overflowing when the context
    // is huge.
    std::size_t to = std::min(text.size(), chunk.owned.end + std::min(context, text.size()));
    while (to > chunk.owned.end && !character_boundary(text, to)) --to;
    chunk.right = {chunk.owned.end, to};
  }
}

std::string status_sentence(int status) { return fmt::format("Tokenize returned HTTP {}.", status); }

}  // namespace

std::vector<ChunkSpan> chunk_units(std::string_view text, std::span<const CleanupWord> words) {
  if (text.empty()) return {};
  // The first unit starts at 0 and not at the first word, and each unit runs to the start of the
  // next, so the units cover every byte. For two spaces, "a", a space, "b" and a space, they are 0
  // to 4 and 4 to 6. Without words the whole text is one unit.
  std::vector<std::size_t> starts = {0};
  for (std::size_t i = 1; i < words.size(); ++i) {
    // A literal word directly after another starts no unit, so such a run can never be cut.
    if (!(words[i].literal && words[i - 1].literal)) starts.push_back(words[i].start);
  }
  std::vector<ChunkSpan> units;
  units.reserve(starts.size());
  for (std::size_t i = 0; i < starts.size(); ++i) {
    units.push_back({starts[i], i + 1 < starts.size() ? starts[i + 1] : text.size()});
  }
  return units;
}

std::size_t clamp_chunk_bytes(std::size_t bytes, std::size_t text_bytes) {
  // A short text can meet a large token count; the bounds must never cross.
  return std::clamp(bytes, kMinimumChunkBytes, std::max(text_bytes, kMinimumChunkBytes));
}

std::optional<ChunkBudget> token_chunk_budget(uint64_t prompt_tokens, uint64_t text_tokens, std::size_t text_bytes) {
  // The text is counted twice, which leaves room for an answer as long as the text. With a
  // 1,000-token prompt, texts of up to 1,132 tokens go whole: 1,000 + 1,132 + 64 + 1,388 = 3,584.
  const uint64_t whole = add(add(add(prompt_tokens, text_tokens), 64), add(text_tokens, 256));
  if (whole <= kSingleChunkTokens) return ChunkBudget{std::max<std::size_t>(text_bytes, 1), 0};
  // The density below divides by the byte count. An empty result means that no token-based budget
  // can be given.
  if (text_bytes == 0) return std::nullopt;
  // Tokens per byte, taken as at least one in 16 and then raised by a quarter, because parts of
  // the text may be denser than its average.
  const double per_byte =
      std::max(static_cast<double>(text_tokens) / static_cast<double>(text_bytes), 0.0625) * 1.25;
  const uint64_t available = sub(kContextTokens, add(prompt_tokens, 832));
  const auto context_tokens = static_cast<uint64_t>(std::ceil(400.0 * per_byte));
  // Context on both sides together may take at most about a quarter of the available tokens, so a
  // long prompt shrinks the context before the chunk.
  const uint64_t left = std::min(add(context_tokens, context_tokens), available / 4 + 1);
  const uint64_t rest = sub(available, left);
  if (rest < 128) return std::nullopt;
  // Half of the rest goes to the chunk and half stays free for its answer. For 1,000 prompt tokens
  // and 2,000 text tokens in 8,000 bytes, the density is 0.3125, available 2,264, left 250 and
  // rest 2,014, which gives 3,222 chunk bytes and 400 context bytes before clamping.
  const auto chunk = static_cast<std::size_t>(std::floor(static_cast<double>(rest / 2) / per_byte));
  const auto context = static_cast<std::size_t>(std::floor(static_cast<double>(left / 2) / per_byte));
  return ChunkBudget{std::max(clamp_chunk_bytes(chunk, text_bytes), kMinimumChunkBytes),
                     std::min(context, kContextLimitBytes)};
}

// Works without a token count by setting bytes against the token window one for one, which
// normally overstates what a text needs.
ChunkBudget byte_chunk_budget(std::size_t prompt_bytes, std::span<const VocabularyTerm> terms) {
  uint64_t term_bytes = 16;
  for (const VocabularyTerm& term : terms) {
    term_bytes = add(term_bytes, add(term.heard.size(), term.written.size()));
    for (const std::string& word : term.context_words) term_bytes = add(term_bytes, word.size());
  }
  const uint64_t overhead = add(add(prompt_bytes, 16), term_bytes);
  uint64_t chunk = kFallbackChunkBytes;
  // The chunk counts twice here too. With a 1,000-byte prompt and no terms the overhead is 1,032;
  // 1,200 and 1,136 do not fit but 1,072 does, if the minimum allows it, and leaves 120 spare
  // bytes, so 60 of context per side. At the minimum the loop ends even if the chunk does not fit,
  // and the spare is then 0.
  while (chunk > kMinimumChunkBytes &&
         chunk + 16 > sub(kContextTokens, add(add(overhead, chunk), 272 + 512))) {
    chunk = std::max<uint64_t>(chunk - kFallbackStep, kMinimumChunkBytes);
  }
  const uint64_t spare = sub(sub(kContextTokens, add(add(overhead, chunk), 784)), chunk + 16);
  return ChunkBudget{static_cast<std::size_t>(chunk),
                     static_cast<std::size_t>(std::min<uint64_t>(spare / 2, kContextLimitBytes))};
}

Result<std::vector<ChunkSpan>> cut_chunks(std::string_view text, std::span<const ChunkSpan> units, std::size_t limit,
                                          std::span<const ChunkSpan> no_break, std::size_t growth,
                                          const StopCheck& stop) {
  std::vector<ChunkSpan> chunks;
  for (std::size_t first = 0; first < units.size();) {
    if (auto e = check_stop(stop)) return fail(*e);
    const std::size_t start = units[first].start;
    // A unit larger than the limit cannot be divided, so it becomes a chunk of its own.
    if (units[first].size() > limit) {
      chunks.push_back(units[first]);
      ++first;
      continue;
    }
    std::size_t next = first;
    std::optional<std::size_t> candidate;
    // The first unit is known to fit, so this takes at least one unit and units[next - 1] below is
    // valid.
    while (next < units.size() && units[next].end - start <= limit) {
      if (auto e = check_stop(stop)) return fail(*e);
      const std::size_t end = units[next].end;
      ++next;
      // The latest sentence or line end in the upper half of the limit wins; earlier ones would
      // make needlessly small chunks. With a limit of 1,000 and sentences ending at 300 and 700,
      // the chunk ends at 700 even if more words fit.
      if (end - start >= limit / 2 && !strictly_inside(no_break, end) && closes_sentence_or_line(text, start, end)) {
        candidate = next;
      }
    }
    if (candidate) next = *candidate;
    // Only a chunk without such an end can get here, as candidates inside a no-break span are
    // refused above.
    if (strictly_inside(no_break, units[next - 1].end)) {
      Result<> stopped;
      next = settle_end(units, first, next, limit + growth, no_break, stop, stopped);
      VX_RETURN_IF_ERROR(stopped);
    }
    chunks.push_back({start, units[next - 1].end});
    first = next;
  }
  return chunks;
}

Result<std::vector<CleanupChunk>> plan_cleanup_chunks(std::string_view text, const StopCheck& stop,
                                                      std::size_t chunk_bytes, std::size_t context_bytes) {
  VX_ASSIGN_OR_RETURN(const std::vector<CleanupWord> words, split_cleanup_words(text, stop));
  VX_ASSIGN_OR_RETURN(const std::vector<ChunkSpan> no_break, no_break_spans(text, words, stop));
  const std::vector<ChunkSpan> units = chunk_units(text, words);
  const std::size_t limit = std::max(chunk_bytes, kMinimumChunkBytes);
  // The context allowance doubles as the growth allowance: a chunk that has to outgrow the limit
  // uses the bytes its context would have taken.
  VX_ASSIGN_OR_RETURN(const std::vector<ChunkSpan> owned,
                      cut_chunks(text, units, limit, no_break, context_bytes, stop));
  std::vector<CleanupChunk> chunks;
  chunks.reserve(owned.size());
  // The size is read before the new element is added, so chunks are numbered from 0 in text order.
  for (const ChunkSpan& span : owned) chunks.push_back({span, {}, {}, chunks.size()});
  VX_RETURN_IF_ERROR(check_partition(chunks, text.size()));
  add_context(text, chunks, limit, context_bytes);
  return chunks;
}

nlohmann::json copy_edit_request_body(std::string_view system_text, std::string_view user_text,
                                      std::uint32_t max_tokens) {
  // nlohmann::json keeps object keys sorted, so members added by a caller stay in order too.
  nlohmann::json body = nlohmann::json::object();
  body["messages"] = nlohmann::json::array({{{"role", "system"}, {"content", std::string(system_text)}},
                                            {{"role", "user"}, {"content", std::string(user_text)}}});
  body["temperature"] = 0;
  body["max_tokens"] = max_tokens;
  body["stream"] = false;
  body["cache_prompt"] = true;
  return body;
}

Result<uint64_t> count_text_tokens(const TextServerProcess& server, std::string_view text) {
  if (text.size() > kTokenizeInputLimit) return fail(std::string(kTokenizeInputTooLarge));
  // The settings are copied, so the short timeout applies to this request only.
  HttpSettings settings = server.fields().client;
  settings.response_timeout = kTokenizeTimeout;
  // The response timeout alone may not bound the whole exchange, so a fixed deadline covers
  // sending and reading together.
  settings.deadline = HttpClock::now() + kTokenizeTimeout;
  HttpRequest request;
  request.method = "POST";
  request.url = server.fields().base_url + "/tokenize";
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = json::write_compact(json::Value{{"content", std::string(text)}});
  set_local_bearer_auth(request, server.fields().api_key);
  auto response = http_send(settings, request);
  if (!response) return fail("Tokenize failed: " + response.error().text);
  if (response->status() < 200 || response->status() > 299) return fail(status_sentence(response->status()));
  std::string body;
  std::array<std::byte, kReadPiece> piece;
  for (;;) {
    // One byte more than the limit may be read, which is how an oversized answer is noticed
    // without storing it all. The body is within the limit at this point, so at least one byte is
    // requested and a zero result means the end.
    const std::size_t want = std::min(piece.size(), kTokenizeAnswerLimit + 1 - body.size());
    auto got = response->read(std::span(piece.data(), want));
    if (!got) return fail("Tokenize failed: " + got.error().text);
    if (*got == 0) break;
    body.append(reinterpret_cast<const char*>(piece.data()), *got);
    if (body.size() > kTokenizeAnswerLimit) return fail(std::string(kTokenizeAnswerTooLarge));
  }
  auto parsed = json::parse_strict(body);
  if (!parsed) return fail(parsed.error().describe());
  const bool object = parsed->is_object();
  const auto tokens = object ? parsed->find("tokens") : parsed->end();
  // Only the array's length matters; its elements are not examined.
  const bool found = object && tokens != parsed->end() && tokens->is_array();
  return token_count_result(found, found ? tokens->size() : 0);
}

Result<uint64_t> token_count_result(bool found, uint64_t length) {
  // A missing array is an error, while an empty one is a valid count of zero.
  if (!found) return fail(std::string(kTokenizeWithoutTokens));
  return length;
}

// Exactly one of the listed marks qualifies; two marks, or a mark with a space, do not.
bool is_empty_or_single_mark(std::string_view text) {
  return text.empty() || (text.size() == 1 && std::string_view("!,.:;?").find(text[0]) != std::string_view::npos);
}

StopPoll poll_stop_callback(const StopCheck& stop) {
  return check_stop(stop) ? StopPoll::Stop : StopPoll::Continue;
}

}  // namespace vx::cleanup
