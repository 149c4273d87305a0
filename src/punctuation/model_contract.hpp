#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "punctuation/ort_runtime.hpp"
#include "punctuation/tokenizer.hpp"
#include "punctuation/types.hpp"
#include "punctuation/worker_protocol.hpp"

// The contract of a punctuation model package: `punct-config.json` read and checked rule by rule,
// its special ids and recogniser marks checked against `tokenizer.json`, and the load that turns a
// package folder into a checked model inside the punctuation worker. Failures are bare kinds.
namespace vx::punctuation {

inline constexpr std::size_t kMaxConfigBytes = 65'536;

// The two layout sentences `encoding` may hold, after trimming.
inline constexpr std::string_view kEncodingWithCues =
    "CLS, then for each word: tokens of word_prefix+word (no special tokens), followed by the recognizer cue from the "
    "gap after it; then SEP. Non-final gaps exactly equal to empty, dot, hyphen, slash or colon have no cue. Otherwise "
    "question wins over period/exclamation, then semicolon/comma/colon/em dash/en dash/double hyphen/spaced hyphen "
    "map to comma. A final word with no cue receives a period cue. Read each label at its last word token, before cue "
    "tokens.";
inline constexpr std::string_view kEncodingWithMarks =
    "CLS, then for each word: tokens of word_prefix+word (no special tokens) and, if the recognizer text has a "
    "sentence/comma mark right after the word, the tokens of that mark; then SEP. The label of a word is read at its "
    "last word token (before any mark tokens).";
// The only `span_encoding`, compared untrimmed.
inline constexpr std::string_view kSpanEncoding =
    "Read span_logits at the same last-subword position as logits; independent argmax.";

// `punct-config.json` as written, before the rules.
struct ConfigFile {
  std::uint32_t schema = 0;
  std::vector<std::string> labels;
  std::map<std::string, std::string> label_meaning;
  std::uint64_t window_words = 0;
  std::uint64_t hop_words = 0;
  std::uint32_t cls_id = 0;
  std::uint32_t sep_id = 0;
  std::uint32_t pad_id = 0;
  std::string word_prefix;
  std::vector<std::string> lowercase_words_except;
  std::string encoding;
  std::optional<std::map<std::string, std::vector<std::uint32_t>>> recognizer_marks;
  std::optional<std::string> punct_output;
  std::optional<std::vector<std::string>> span_labels;
  std::optional<std::string> span_label_scheme;
  std::optional<std::string> span_output;
  std::optional<std::string> span_encoding;
  std::optional<std::vector<written_form::SpanClass>> span_classes;
};

// What a model keeps of its configuration once every rule holds.
struct ModelLayout {
  std::vector<PunctuationLabel> labels;                // the meaning per label index
  std::optional<std::vector<SpanLabel>> span_labels;  // per span label index
  std::size_t window_words = 0;
  std::size_t hop_words = 0;
  TokenId cls_id = 0;
  TokenId sep_id = 0;
  TokenId pad_id = 0;
  std::string word_prefix;
  std::set<std::string> lowercase_words_except;
};

// The file's object with the key rules (unknown keys skipped, a repeated key, a missing required
// key or a wrong JSON type refused; white space around it allowed); none when it breaks them.
std::optional<ConfigFile> parse_config_file(std::string_view text);
// The field rules in their fixed order, without the tokenizer; any break is Config.
[[nodiscard]] PunctuationResult<ModelLayout> check_config(const ConfigFile& config);
// The special ids must name tokens (Config); every recogniser mark, in key order, must encode
// (Tokenizer) to exactly its listed ids (Config).
[[nodiscard]] PunctuationResult<void> check_config_with_tokenizer(const ConfigFile& config, const Tokenizer& tokenizer);

struct PunctuationModel {
  ModelLayout layout;
  Tokenizer tokenizer;
  OrtSessionHandle session;
};

// The package folder of the selection as a checked model. Runs only in a process marked as the
// punctuation worker, on its request thread; ONNX Runtime is brought up by the first load.
[[nodiscard]] PunctuationResult<PunctuationModel> load_punctuation_model(const Selection& selection,
                                                                         const CancelFlag& cancel);

}  // namespace vx::punctuation
