/*
 * Turns a model folder into a ready PunctuationModel, or refuses it when its parts disagree. The
 * config text is parsed into a ConfigFile, where types and known names are settled; check_config
 * then judges the values and builds the ModelLayout the worker uses. The tokenizer and the session
 * are each checked against that config. load_punctuation_model fixes the order, with the runtime
 * and session last, so a bad config or tokenizer is refused before either is started.
 */
#include "punctuation/model_contract.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/unicode.hpp"
#include "platform/files.hpp"
#include "punctuation/model_package.hpp"
#include "punctuation/source_words.hpp"

namespace vx::punctuation {

namespace fs = std::filesystem;
using json::Value;

namespace {

constexpr auto kConfig = PunctuationFailure::Config;
constexpr std::size_t kMaxWindowWords = 1'024;
constexpr std::size_t kMaxLabels = 32;
// Sizes the arrays that span_labels_valid indexes by class value, so each class value must stay
// below it.
constexpr std::size_t kSpanClassCount = 13;

// Reading with exact JSON types; none for a value of any other shape.
std::optional<std::uint64_t> read_unsigned(const Value& v) {
  // A negative number is stored as signed and 3.0 as floating point, so both are refused here.
  if (!v.is_number_unsigned()) return std::nullopt;
  return v.get<std::uint64_t>();
}
std::optional<std::uint32_t> read_u32(const Value& v) {
  auto n = read_unsigned(v);
  // The bound is tested before narrowing; 4294967296 would otherwise turn into 0.
  if (!n || *n > 0xFFFF'FFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}
std::optional<std::string> read_string(const Value& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}
// One element that is not a string refuses the whole array.
std::optional<std::vector<std::string>> read_strings(const Value& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Value& e : v) {
    auto s = read_string(e);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

// An array of labels in order, or an object keyed "0" to "n-1" (no leading zeros).
std::optional<std::vector<std::string>> read_label_list(const Value& v) {
  if (v.is_array()) return read_strings(v);
  if (!v.is_object()) return std::nullopt;
  // There are as many slots as keys. Each key must name a free slot within range, so once the loop
  // ends every slot is filled. The keys "0" and "2" fail, because 2 is outside two slots.
  std::vector<std::optional<std::string>> slots(v.size());
  for (const auto& [key, value] : v.items()) {
    std::size_t index = 0;
    const char* end = key.data() + key.size();
    const auto [stop, ec] = std::from_chars(key.data(), end, index);
    // from_chars stops quietly at the first non-digit, so "1x" is caught by comparing the stop
    // position. Leading zeros are refused because "1" and "01" would name the same slot.
    if (ec != std::errc() || stop != end || key.empty() || (key.size() > 1 && key[0] == '0')) return std::nullopt;
    if (index >= slots.size() || slots[index]) return std::nullopt;
    auto label = read_string(value);
    if (!label) return std::nullopt;
    slots[index] = std::move(label);
  }
  std::vector<std::string> labels;
  // Dereferencing is sound because the loop above left no slot empty.
  for (auto& slot : slots) labels.push_back(std::move(*slot));
  return labels;
}

// An optional key: absent is fine, present must read.
template <typename T, typename Read>
bool take_optional(const Value& object, std::string_view key, std::optional<T>& out, Read read) {
  // A key that is present with a null value is not absent: it goes to the reader, and the readers
  // used here refuse null.
  auto it = object.find(key);
  if (it == object.end()) return true;
  auto value = read(*it);
  if (!value) return false;
  out = std::move(*value);
  return true;
}

// A required key.
template <typename T, typename Read>
bool take(const Value& object, std::string_view key, T& out, Read read) {
  std::optional<T> value;
  // take_optional also succeeds for an absent key, so the empty value has to be tested separately.
  if (!take_optional(object, key, value, read) || !value) return false;
  out = std::move(*value);
  return true;
}

bool span_labels_valid(const std::vector<std::string>& texts, std::vector<SpanLabel>& out) {
  if (texts.size() != kSpanLabelCount) return false;
  bool has_o = false;
  std::array<bool, kSpanClassCount> has_b{};
  std::array<bool, kSpanClassCount> has_i{};
  for (const std::string& text : texts) {
    auto label = parse_span_label(text);
    if (!label) return false;
    const auto index = static_cast<std::size_t>(label->span_class);
    switch (label->tag) {
      case SpanLabel::Tag::O: has_o = true; break;
      case SpanLabel::Tag::B: has_b[index] = true; break;
      case SpanLabel::Tag::I: has_i[index] = true; break;
    }
    out.push_back(*label);
  }
  return has_o && std::all_of(has_b.begin(), has_b.end(), [](bool b) { return b; }) &&
         std::all_of(has_i.begin(), has_i.end(), [](bool b) { return b; });
}

// `punct-config.json` of the folder: a regular file within the size bound, read once.
std::optional<std::string> read_config_text(const fs::path& directory) {
  if (!stamp_file(directory / kConfigFile)) return std::nullopt;
  platform::OpenOptions options;
  // Opening a pipe of this name could otherwise wait for a writer before its kind is checked.
  options.non_blocking = true;
  auto file = platform::File::open(directory / kConfigFile, options);
  if (!file) return std::nullopt;
  // The kind and size come from the opened file rather than the path, so they describe the same
  // file that is read.
  auto status = file->status();
  if (!status || status->kind != platform::FileKind::Regular || status->bytes > kMaxConfigBytes) return std::nullopt;
  // The file may grow between the look and the read.
  auto bytes = file->read_up_to(kMaxConfigBytes + 1);
  // One byte more than the bound was asked for, so a file that is too long shows itself instead of
  // being silently cut.
  if (!bytes || bytes->size() > kMaxConfigBytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

// Settles types and known names only; ranges and agreement between keys are left to check_config.
// Keys that are not named here are ignored.
std::optional<ConfigFile> parse_config_file(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Value& o = *parsed;
  ConfigFile c;
  // The names are checked here, and check_config relies on that when it dereferences the lookup
  // without a test.
  auto meanings = [](const Value& v) -> std::optional<std::map<std::string, std::string>> {
    if (!v.is_object()) return std::nullopt;
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : v.items()) {
      auto meaning = read_string(value);
      if (!meaning || !punctuation_label_from_name(*meaning)) return std::nullopt;
      out.emplace(key, std::move(*meaning));
    }
    return out;
  };
  // Any key is accepted at this point; check_config limits them to ",", "." and "?".
  auto marks = [](const Value& v) -> std::optional<std::map<std::string, std::vector<std::uint32_t>>> {
    if (!v.is_object()) return std::nullopt;
    std::map<std::string, std::vector<std::uint32_t>> out;
    for (const auto& [key, value] : v.items()) {
      if (!value.is_array()) return std::nullopt;
      std::vector<std::uint32_t> ids;
      for (const Value& id : value) {
        auto n = read_u32(id);
        if (!n) return std::nullopt;
        ids.push_back(*n);
      }
      out.emplace(key, std::move(ids));
    }
    return out;
  };
  // An unknown class name refuses the config, while repeated names are caught later in
  // check_config.
  auto classes = [](const Value& v) -> std::optional<std::vector<written_form::SpanClass>> {
    auto names = read_strings(v);
    if (!names) return std::nullopt;
    std::vector<written_form::SpanClass> out;
    for (const std::string& name : *names) {
      auto span_class = written_form::span_class_from_name(name);
      if (!span_class) return std::nullopt;
      out.push_back(*span_class);
    }
    return out;
  };
  const bool required = take(o, "schema", c.schema, read_u32) && take(o, "labels", c.labels, read_label_list) &&
                        take(o, "label_meaning", c.label_meaning, meanings) &&
                        take(o, "window_words", c.window_words, read_unsigned) &&
                        take(o, "hop_words", c.hop_words, read_unsigned) && take(o, "cls_id", c.cls_id, read_u32) &&
                        take(o, "sep_id", c.sep_id, read_u32) && take(o, "pad_id", c.pad_id, read_u32) &&
                        take(o, "word_prefix", c.word_prefix, read_string) &&
                        take(o, "lowercase_words_except", c.lowercase_words_except, read_strings) &&
                        take(o, "encoding", c.encoding, read_string);
  // An optional key of the wrong type refuses the config just as a missing required one does.
  const bool optional = take_optional(o, "recognizer_marks", c.recognizer_marks, marks) &&
                        take_optional(o, "punct_output", c.punct_output, read_string) &&
                        take_optional(o, "span_labels", c.span_labels, read_label_list) &&
                        take_optional(o, "span_label_scheme", c.span_label_scheme, read_string) &&
                        take_optional(o, "span_output", c.span_output, read_string) &&
                        take_optional(o, "span_encoding", c.span_encoding, read_string) &&
                        take_optional(o, "span_classes", c.span_classes, classes);
  if (!required || !optional) return std::nullopt;
  return c;
}

// Expects a ConfigFile from parse_config_file, and refuses with Config in every case. The layout
// is returned only when all checks have passed.
PunctuationResult<ModelLayout> check_config(const ConfigFile& c) {
  const auto refuse = std::unexpected(kConfig);
  if (c.schema != 1) return refuse;
  // Surrounding white space is forgiven for this value; the other strings must match exactly.
  const std::string_view encoding = text::trim(c.encoding);
  if (encoding != kEncodingWithCues && encoding != kEncodingWithMarks) return refuse;
  if (c.word_prefix != " ") return refuse;
  if (c.window_words < 1 || c.window_words > kMaxWindowWords) return refuse;
  // A hop longer than the window would leave words out: a window of 4 with a hop of 5 gives [0, 4)
  // and [5, 9), and word 4 gets no label.
  if (c.hop_words < 1 || c.hop_words > c.window_words) return refuse;
  if (c.cls_id == c.sep_id || c.cls_id == c.pad_id || c.sep_id == c.pad_id) return refuse;

  ModelLayout layout;
  if (!c.span_labels) {
    // The other span keys describe a span head, so they contradict a config that lists no span
    // labels.
    if (c.span_label_scheme || c.span_output || c.span_encoding || c.span_classes) return refuse;
  } else {
    if (c.span_label_scheme && *c.span_label_scheme != "BIO") return refuse;
    if (c.span_output && *c.span_output != "span_logits") return refuse;
    if (c.span_encoding && *c.span_encoding != kSpanEncoding) return refuse;
    std::vector<SpanLabel> spans;
    if (!span_labels_valid(*c.span_labels, spans)) return refuse;
    if (c.span_classes) {
      std::vector<written_form::SpanClass> sorted = *c.span_classes;
      // Sorting puts repeats side by side for adjacent_find. It works on a copy, as the config is
      // const.
      std::sort(sorted.begin(), sorted.end());
      if (sorted.size() != kSpanClassCount || std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
        return refuse;
      }
    }
    layout.span_labels = std::move(spans);
  }
  if (c.punct_output && *c.punct_output != "logits") return refuse;

  if (c.labels.empty() || c.labels.size() > kMaxLabels) return refuse;
  std::set<std::string> distinct(c.labels.begin(), c.labels.end());
  if (distinct.size() != c.labels.size()) return refuse;
  // The layout keeps the config's order, because label_words uses the column with the largest
  // value as an index into it. Several labels may share one meaning.
  for (const std::string& label : c.labels) {
    auto meaning = c.label_meaning.find(label);
    if (meaning == c.label_meaning.end()) return refuse;
    layout.labels.push_back(*punctuation_label_from_name(meaning->second));
  }
  // Without a None label the network could never leave a word unmarked.
  if (std::find(layout.labels.begin(), layout.labels.end(), PunctuationLabel::None) == layout.labels.end()) return refuse;

  for (const std::string& word : c.lowercase_words_except) {
    // prepare_words looks words up in lower case, so an entry such as "Paris" could never match.
    // Each entry must also be a single whole word by the source word pattern.
    if (word.empty() || text::to_lower(word) != word || !word_pattern().full_match(word)) return refuse;
    layout.lowercase_words_except.insert(word);
  }
  // Only the form is checked here. The ids are compared with the tokenizer in
  // check_config_with_tokenizer, and they do not enter the layout.
  if (c.recognizer_marks) {
    for (const auto& [mark, ids] : *c.recognizer_marks) {
      if ((mark != "," && mark != "." && mark != "?") || ids.empty()) return refuse;
    }
  }
  // The range checks above keep both numbers at 1,024 or less, so the casts lose nothing.
  layout.window_words = static_cast<std::size_t>(c.window_words);
  layout.hop_words = static_cast<std::size_t>(c.hop_words);
  layout.cls_id = c.cls_id;
  layout.sep_id = c.sep_id;
  layout.pad_id = c.pad_id;
  layout.word_prefix = c.word_prefix;
  return layout;
}

// Shows that the tokenizer file belongs with this config: the three special ids must exist, and
// the listed marks must encode to the listed ids.
PunctuationResult<void> check_config_with_tokenizer(const ConfigFile& config, const Tokenizer& tokenizer) {
  for (const TokenId id : {config.cls_id, config.sep_id, config.pad_id}) {
    if (!tokenizer.has_id(id)) return std::unexpected(kConfig);
  }
  if (!config.recognizer_marks) return {};
  for (const auto& [mark, ids] : *config.recognizer_marks) {
    // The mark is encoded bare, without the word prefix, just as prepare_words encodes a cue.
    auto encoded = tokenizer.encode(mark);
    if (!encoded) return std::unexpected(PunctuationFailure::Tokenizer);
    // The whole sequence must agree, in length and order.
    if (*encoded != ids) return std::unexpected(kConfig);
  }
  return {};
}

// Runs only in the punctuation worker. Parts already loaded are local values, so an early return
// releases them. Cancellation is looked at between steps, which means a step that has begun runs
// to its end.
PunctuationResult<PunctuationModel> load_punctuation_model(const Selection& selection, const CancelFlag& cancel) {
  if (is_cancelled(cancel)) return std::unexpected(PunctuationFailure::Cancelled);
  if (!is_punctuation_worker()) return std::unexpected(PunctuationFailure::Runtime);

  if (!selection.overridden) {
    std::optional<PunctuationModelId> id;
    // Maps the folder back to its model id, which the state check needs. A folder that belongs to
    // neither model is reported as Missing.
    for (const PunctuationModelId candidate : {PunctuationModelId::V2, PunctuationModelId::V1}) {
      if (selection.directory == punctuation_model_dir(selection.root, candidate)) {
        id = candidate;
        break;
      }
    }
    if (!id || punctuation_model_state(*id, selection.root, true) != models::VerifyOutcome::Ready) {
      return std::unexpected(PunctuationFailure::Missing);
    }
  }

  auto text = read_config_text(selection.directory);
  if (!text) return std::unexpected(kConfig);
  auto config = parse_config_file(*text);
  if (!config) return std::unexpected(kConfig);
  auto layout = check_config(*config);
  if (!layout) return std::unexpected(layout.error());

  auto tokenizer = Tokenizer::load(selection.directory / kTokenizerFile);
  if (!tokenizer) return std::unexpected(PunctuationFailure::Tokenizer);
  // The special ids and marks can be compared only once both the config and the tokenizer are
  // read.
  if (auto checked = check_config_with_tokenizer(*config, *tokenizer); !checked) return std::unexpected(checked.error());

  if (is_cancelled(cancel)) return std::unexpected(PunctuationFailure::Cancelled);
  // The runtime step verifies the shared library against its pin before it loads it.
  if (auto up = init_punctuation_runtime(selection.root); !up) return std::unexpected(up.error());

  // Must follow the runtime start above, since a session is created through that runtime.
  auto session = create_punctuation_session(selection.directory / kModelFile);
  if (!session) return std::unexpected(session.error());
  // Ties the session to the label count and the span head from the config. The layout is still
  // needed here, so it is moved only in the return.
  if (auto contract = check_session_contract(**session, layout->labels.size(), layout->span_labels.has_value());
      !contract) {
    return std::unexpected(contract.error());
  }
  // Creating the session can take long, so a cancel that came meanwhile is honoured before the
  // model is handed over.
  if (is_cancelled(cancel)) return std::unexpected(PunctuationFailure::Cancelled);
  return PunctuationModel{std::move(*layout), std::move(*tokenizer), std::move(*session)};
}

}  // namespace vx::punctuation
