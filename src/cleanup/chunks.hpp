#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cleanup/types.hpp"
#include "common/result.hpp"

// How a text is cut for the local text engine: the units a chunk boundary never splits, the
// byte budgets of a chunk and its read-only context, the chunk plan, the request body every
// copy-edit request sends, and the token count on the running server.
namespace vx::cleanup {

class TextServerProcess;

inline constexpr std::size_t kMinimumChunkBytes = 256;
inline constexpr std::size_t kTokenizeInputLimit = 32'768;
inline constexpr std::size_t kTokenizeAnswerLimit = 1'048'576;

inline constexpr std::string_view kTokenizeInputTooLarge = "Tokenize input exceeds its size limit.";
inline constexpr std::string_view kTokenizeAnswerTooLarge = "Tokenize response exceeded its size limit.";
inline constexpr std::string_view kTokenizeWithoutTokens = "Tokenize response did not contain tokens.";
inline constexpr std::string_view kPlanDropsTrailingBytes = "Chunk plan drops trailing bytes.";
inline constexpr std::string_view kPartitionGap = "Chunk partition has a gap, overlap or out-of-bounds span.";
inline constexpr std::string_view kPartitionDropsTrailingBytes = "Chunk partition drops trailing bytes.";

// A half-open byte range of a text.
struct ChunkSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - start; }
  friend bool operator==(const ChunkSpan&, const ChunkSpan&) = default;
};

// One chunk: the bytes it edits and the read-only context on each side. Without context both
// context spans are (0, 0); otherwise the left one ends at the owned start and the right one
// begins at the owned end.
struct CleanupChunk {
  ChunkSpan owned;
  ChunkSpan left;
  ChunkSpan right;
  std::size_t index = 0;
  friend bool operator==(const CleanupChunk&, const CleanupChunk&) = default;
};

// The largest owned span C and the context bytes K on each side.
struct ChunkBudget {
  std::size_t chunk_bytes = 0;
  std::size_t context_bytes = 0;
  friend bool operator==(const ChunkBudget&, const ChunkBudget&) = default;
};

// The pieces a boundary never splits, in order: each begins at a word start (the first at byte
// 0), a run of literal words is one piece, and each ends where the next begins. A text without
// words is one piece; an empty text has none.
std::vector<ChunkSpan> chunk_units(std::string_view text, std::span<const CleanupWord> words);

// `bytes` clamped into 256 .. max(text_bytes, 256).
std::size_t clamp_chunk_bytes(std::size_t bytes, std::size_t text_bytes);

// The budget from the token counts of the prompt (P) and the text (N), or none when the byte
// budget must decide instead.
std::optional<ChunkBudget> token_chunk_budget(std::uint64_t prompt_tokens, std::uint64_t text_tokens,
                                              std::size_t text_bytes);
// The budget from the bytes of the prompt and of the vocabulary terms the request carries.
ChunkBudget byte_chunk_budget(std::size_t prompt_bytes, std::span<const VocabularyTerm> terms);

// The chunks of the text under the budget, each starting where the previous one ended; or the
// stop check's sentence, or one of the partition sentences.
[[nodiscard]] Result<std::vector<CleanupChunk>> plan_cleanup_chunks(std::string_view text, const StopCheck& stop,
                                                                    std::size_t chunk_bytes,
                                                                    std::size_t context_bytes);

// The greedy cut both planners share: units are added while the chunk stays within `limit`
// bytes, and it ends at the last end that is at least half the limit long and closes a sentence
// or a line (or after the last unit that fits). No end falls strictly inside a `no_break` span
// while the chunk can grow up to `limit + growth` to get past it. The owned spans only.
[[nodiscard]] Result<std::vector<ChunkSpan>> cut_chunks(std::string_view text, std::span<const ChunkSpan> units,
                                                        std::size_t limit, std::span<const ChunkSpan> no_break,
                                                        std::size_t growth, const StopCheck& stop);

// The chat request of a copy-edit: the two messages, temperature 0, `max_tokens`, no streaming
// and the prompt cached. Its keys are kept in sorted order, also for members added later.
nlohmann::json copy_edit_request_body(std::string_view system_text, std::string_view user_text,
                                      std::uint32_t max_tokens);

// The number of tokens the running server makes of `text` ("/tokenize", 750 ms), or a sentence.
[[nodiscard]] Result<std::uint64_t> count_text_tokens(const TextServerProcess& server, std::string_view text);
// The length of the token list when one was found, else "Tokenize response did not contain tokens.".
[[nodiscard]] Result<std::uint64_t> token_count_result(bool found, std::uint64_t length);

// Empty, or exactly one of "!", ",", ".", ":", ";", "?".
bool is_empty_or_single_mark(std::string_view text);

enum class StopPoll : std::uint8_t { Continue, Stop };
// Stop when a check is present and answers with a sentence (the sentence is dropped).
StopPoll poll_stop_callback(const StopCheck& stop);

}  // namespace vx::cleanup
