#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "common/result.hpp"

// A reader of the published `tokenizer.json` format, enough to encode a text without special
// tokens and to tell whether an id names a token, giving the ids the format's reference
// implementation gives. Models: BPE, Unigram, WordPiece, WordLevel; the normalizers and
// pre-tokenizers that reference loads. Anything the reader does not know is refused, never
// guessed. Truncation and padding are never applied.
namespace vx::punctuation {

using TokenId = std::uint32_t;

class Tokenizer {
 public:
  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // The tokenizer of one file, read in one pass; the error says what is wrong (for the log).
  [[nodiscard]] static Result<Tokenizer> load(const std::filesystem::path& file);
  // The same from the file's text.
  [[nodiscard]] static Result<Tokenizer> parse(std::string_view json);

  // The ids of the text without special tokens added around it. Fails only where the model has
  // no way to name a piece (an unknown token it has no id for).
  [[nodiscard]] Result<std::vector<TokenId>> encode(std::string_view text) const;
  // True when the id is an added token or in the model's vocabulary.
  bool has_id(TokenId id) const;

 private:
  struct Impl;
  explicit Tokenizer(std::unique_ptr<const Impl> impl);
  std::unique_ptr<const Impl> impl_;
};

}  // namespace vx::punctuation
