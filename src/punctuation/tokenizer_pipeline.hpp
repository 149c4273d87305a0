#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"

// The normalizers and pre-tokenizers of the `tokenizer.json` format, as its reference
// implementation applies them. Only the tokenizer reader uses this.
namespace vx::punctuation::tokenizer {

using Json = nlohmann::json;

// A text that remembers, for every byte, the offset in the encoded input of the character it
// came from. Some steps decide by where a piece began in the input (a Metaspace that prepends
// only at the very start), so every step carries the offsets along; where no step asks, nothing
// is tracked (`tracked` false, `origin` empty, `start` 0).
struct AlignedText {
  std::string text;
  std::vector<std::uint32_t> origin;  // one entry per byte of `text`
  std::uint32_t start = 0;            // where this piece's own input begins
  bool tracked = true;

  // The input itself: every byte its own origin.
  static AlignedText of(std::string_view input, bool tracked = true);
  // Bytes [from, to) as a piece of their own, beginning where its first byte came from.
  AlignedText slice(std::size_t from, std::size_t to) const;
};

// Character classes as the reference takes them: `\w` is Unicode "word" (Alphabetic, marks,
// decimal digits, connector punctuation, joiners), white space is the White_Space property.
bool is_word_char(char32_t c);
bool is_white_space(char32_t c);

using Normalizer = std::function<void(AlignedText&)>;
// Turns each piece into zero or more pieces, in order; empty pieces are dropped.
using PreTokenizer = std::function<void(std::vector<AlignedText>&)>;

[[nodiscard]] Result<Normalizer> read_normalizer(const Json& part);
[[nodiscard]] Result<PreTokenizer> read_pre_tokenizer(const Json& part);
// A byte-level pre-tokenizer's options. Where it is the whole pre-tokenization, its pieces can
// go to the model one by one instead of through a list: prose makes a piece of every word.
struct ByteLevelSplit {
  bool add_prefix_space = true;
  bool use_regex = true;
};
// The options when the part is a lone ByteLevel pre-tokenizer (one read_pre_tokenizer accepted).
std::optional<ByteLevelSplit> lone_byte_level(const Json& part);
using PieceSink = std::function<Result<>(std::string_view)>;
// The text of every piece that step's PreTokenizer would leave of `text`, in order, to `sink`;
// the text is consumed. Stops at the sink's first error and answers it.
[[nodiscard]] Result<> byte_level_pieces(const ByteLevelSplit& step, AlignedText& text, const PieceSink& sink);

// True when a step of the part decides by where a piece began in the input.
bool uses_origins(const Json& part);

// Field access with exact types; errors name the field.
const Json* member(const Json& object, std::string_view key);
[[nodiscard]] Result<std::string> string_field(const Json& object, std::string_view key,
                                               std::optional<std::string> fallback = {});
[[nodiscard]] Result<std::optional<std::string>> optional_string(const Json& object, std::string_view key);
[[nodiscard]] Result<bool> bool_field(const Json& object, std::string_view key, bool fallback);
[[nodiscard]] Result<std::optional<std::uint64_t>> optional_unsigned(const Json& object, std::string_view key);
[[nodiscard]] Result<std::string> type_of(const Json& part, std::string_view what);

}  // namespace vx::punctuation::tokenizer
