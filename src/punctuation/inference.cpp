/*
 * Turns a text into one punctuation label per word, with a span label beside it when the model has
 * that head. predict_punctuation drives the work under the model cell's lock: it loads a model if
 * the cell holds none for the selection, then encodes the words with prepare_words and hands them
 * to label_words. label_words lays out windows, runs each through a callable, checks the raw
 * outputs and merges them. It knows nothing of ONNX Runtime, which stays inside SessionRunner and
 * read_output. Errors pass upward as values, and a failure once the lock is held empties the cell
 * unless it is Cancelled.
 */
#include "punctuation/inference.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "punctuation/marks.hpp"
#include "punctuation/model_package.hpp"
#include "punctuation/ort_runtime.hpp"

namespace vx::punctuation {

using F = PunctuationFailure;

namespace {

constexpr char kCellPoisoned[] = "The punctuation model lock was interrupted.";

// The runtime frees its objects through its own function table, so each deleter carries the
// table's address. unique_ptr skips the deleter for a null pointer, so handles may be empty.
struct MemoryInfoDeleter {
  const ort::Api* api;
  void operator()(ort::MemoryInfo* info) const noexcept { api->ReleaseMemoryInfo(info); }
};
struct ValueDeleter {
  const ort::Api* api;
  void operator()(ort::Value* value) const noexcept { api->ReleaseValue(value); }
};
struct ShapeInfoDeleter {
  const ort::Api* api;
  void operator()(ort::TensorTypeAndShapeInfo* info) const noexcept { api->ReleaseTensorTypeAndShapeInfo(info); }
};
using ValueHandle = std::unique_ptr<ort::Value, ValueDeleter>;

// One output as the session gave it; none when it is no tensor or cannot be read.
std::optional<OutputTensor> read_output(const ort::Api& api, ort::Value* value) {
  // A slot that the run left null counts as an absent output; checked_rows later turns that into
  // Output.
  if (value == nullptr) return std::nullopt;
  ort::TensorTypeAndShapeInfo* raw_info = nullptr;
  if (ort_call_failed(api, api.GetTensorTypeAndShape(value, &raw_info)) || raw_info == nullptr) return std::nullopt;
  const std::unique_ptr<ort::TensorTypeAndShapeInfo, ShapeInfoDeleter> info(raw_info, ShapeInfoDeleter{&api});
  ort::ElementType element = ort::ElementType::Undefined;
  std::size_t rank = 0;
  std::size_t count = 0;
  if (ort_call_failed(api, api.GetTensorElementType(info.get(), &element)) ||
      ort_call_failed(api, api.GetDimensionsCount(info.get(), &rank)) ||
      ort_call_failed(api, api.GetTensorShapeElementCount(info.get(), &count))) {
    return std::nullopt;
  }
  OutputTensor tensor;
  // GetDimensions writes into this storage, so it must have room for all the dimensions before the
  // call.
  tensor.shape.resize(rank);
  if (ort_call_failed(api, api.GetDimensions(info.get(), tensor.shape.data(), rank))) return std::nullopt;
  tensor.is_float = element == ort::ElementType::Float;
  // The shape is kept even when no values are read, and checked_rows refuses the tensor if it is
  // not float.
  if (!tensor.is_float || count == 0) return tensor;
  void* data = nullptr;
  if (ort_call_failed(api, api.GetTensorMutableData(value, &data)) || data == nullptr) return std::nullopt;
  const auto* first = static_cast<const float*>(data);
  // The values are copied because the session's tensor is released when the run returns, while
  // label_words reads them afterwards.
  tensor.values.assign(first, first + count);
  return tensor;
}

// Runs the model's session on one window at a time.
class SessionRunner {
 public:
  // The runner keeps references only, so the API table and the session must outlive it.
  SessionRunner(const ort::Api& api, ort::Session& session, bool span_head)
      : api_(api), session_(session), span_head_(span_head) {}

  PunctuationResult<WindowOutputs> operator()(std::span<const std::int64_t> ids) {
    // The memory description is made on the first window and reused for later ones.
    if (!memory_) {
      ort::MemoryInfo* raw = nullptr;
      if (ort_call_failed(api_, api_.CreateCpuMemoryInfo(ort::AllocatorType::Device, ort::MemType::Default, &raw)) ||
          raw == nullptr) {
        return std::unexpected(F::Inference);
      }
      memory_.reset(raw);
    }
    // The input tensors point straight into ids_ and mask_ without copying, so neither vector may
    // change or be resized until Run has returned.
    ids_.assign(ids.begin(), ids.end());
    mask_.assign(ids.size(), 1);
    // The batch holds a single window: 7 ids give the shape 1 by 7.
    const std::int64_t shape[2] = {1, static_cast<std::int64_t>(ids.size())};
    ValueHandle input_ids = tensor(ids_, shape);
    ValueHandle attention_mask = tensor(mask_, shape);
    if (!input_ids || !attention_mask) return std::unexpected(F::Inference);

    const char* input_names[2] = {"input_ids", "attention_mask"};
    const ort::Value* inputs[2] = {input_ids.get(), attention_mask.get()};
    const char* output_names[2] = {"logits", "span_logits"};
    // Null slots ask the runtime to allocate the outputs itself.
    ort::Value* outputs[2] = {nullptr, nullptr};
    // Without a span head only the first name is requested, and the second slot stays null.
    const std::size_t output_count = span_head_ ? 2 : 1;
    const bool failed = ort_call_failed(api_, api_.Run(&session_, nullptr, input_names, inputs, 2, output_names,
                                                       output_count, outputs));
    // Both slots get an owner before the result is looked at, so a tensor that was produced is
    // released on the failing path too.
    const ValueHandle logits(outputs[0], ValueDeleter{&api_});
    const ValueHandle span_logits(outputs[1], ValueDeleter{&api_});
    if (failed) return std::unexpected(F::Inference);
    WindowOutputs out;
    out.logits = read_output(api_, logits.get());
    if (span_head_) out.span_logits = read_output(api_, span_logits.get());
    return out;
  }

 private:
  // Wraps the vector's storage as a tensor, with its length given in bytes. An empty handle means
  // failure, and the vector must outlive the handle.
  ValueHandle tensor(std::vector<std::int64_t>& data, const std::int64_t (&shape)[2]) {
    ort::Value* value = nullptr;
    if (ort_call_failed(api_, api_.CreateTensorWithDataAsOrtValue(memory_.get(), data.data(),
                                                                  data.size() * sizeof(std::int64_t), shape, 2,
                                                                  ort::ElementType::Int64, &value))) {
      return ValueHandle(nullptr, ValueDeleter{&api_});
    }
    return ValueHandle(value, ValueDeleter{&api_});
  }

  const ort::Api& api_;
  ort::Session& session_;
  bool span_head_;
  // Must stay declared after api_: members are initialised in declaration order, and this
  // initialiser takes the address of what api_ refers to.
  std::unique_ptr<ort::MemoryInfo, MemoryInfoDeleter> memory_{nullptr, MemoryInfoDeleter{&api_}};
  std::vector<std::int64_t> ids_;
  std::vector<std::int64_t> mask_;
};

// The rows of one output for a window of `tokens` tokens and `classes` classes; Output when the
// tensor is absent, of another type or shape, holds another number of elements, or any value is
// not finite.
PunctuationResult<std::span<const float>> checked_rows(const std::optional<OutputTensor>& tensor, std::size_t tokens,
                                                       std::size_t classes) {
  if (!tensor || !tensor->is_float) return std::unexpected(F::Output);
  // For 6 tokens and 4 classes the shape must be {1, 6, 4} with 24 values, so the row of token t
  // starts at t * 4.
  const std::vector<std::int64_t> wanted = {1, static_cast<std::int64_t>(tokens), static_cast<std::int64_t>(classes)};
  if (tensor->shape != wanted || tensor->values.size() != tokens * classes) return std::unexpected(F::Output);
  // Comparisons with NaN are false, so a NaN at the head of a row would make first_maximum pick
  // class 0 whatever the rest holds.
  if (!std::all_of(tensor->values.begin(), tensor->values.end(), [](float v) { return std::isfinite(v); })) {
    return std::unexpected(F::Output);
  }
  // The span points into the tensor, which the caller must keep alive while it reads the rows.
  return std::span<const float>(tensor->values);
}

// The best answer so far for one word while windows are merged. The flag is needed because a
// centrality of 0 is a real value for a word at a window's edge.
struct WordCell {
  bool assigned = false;
  std::size_t centrality = 0;
  PunctuationLabel label = PunctuationLabel::None;
  std::optional<SpanLabel> span;
};

}  // namespace

// With 10 words, windows of 6 and a hop of 3 the plan is [0, 6), [3, 9), [6, 10); the last one is
// cut at the end of the text. A zero argument gives no windows, and a zero hop would otherwise
// never advance.
std::vector<WordWindow> plan_windows(std::size_t words, std::size_t window_words, std::size_t hop_words) {
  std::vector<WordWindow> windows;
  if (words == 0 || window_words == 0 || hop_words == 0) return windows;
  for (std::size_t start = 0;; start += hop_words) {
    windows.push_back({start, std::min(start + window_words, words)});
    if (windows.back().end >= words) break;
  }
  return windows;
}

std::size_t first_maximum(std::span<const float> row) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < row.size(); ++i) {
    if (row[i] > row[best]) best = i;
  }
  return best;
}

// One word that fails refuses the whole text. The ids are kept per word so that overlapping
// windows can reuse them.
PunctuationResult<std::vector<PreparedWord>> prepare_words(const SourceWords& words, const ModelLayout& layout,
                                                           const Tokenizer& tokenizer) {
  std::vector<PreparedWord> prepared;
  prepared.reserve(words.words.size());
  for (std::size_t i = 0; i < words.words.size(); ++i) {
    const std::string_view text = words.word_text(i);
    std::string seen = lowercase_word(text);
    // Listed words keep their capitals: the model was taught them that way.
    if (layout.lowercase_words_except.contains(seen)) seen = std::string(text);
    PreparedWord word;
    auto ids = tokenizer.encode(layout.word_prefix + seen);
    if (!ids || ids->empty()) return std::unexpected(F::Tokenizer);
    word.ids = std::move(*ids);
    // For the last word implied_gap_mark never returns an empty mark, so that word always carries
    // a cue: a text of one bare word gets ".".
    const std::string_view cue = implied_gap_mark(word_gap(words, i), i + 1 == words.words.size());
    if (!cue.empty()) {
      auto cue_ids = tokenizer.encode(cue);
      if (!cue_ids || cue_ids->empty()) return std::unexpected(F::Tokenizer);
      word.cue_ids = std::move(*cue_ids);
    }
    prepared.push_back(std::move(word));
  }
  return prepared;
}

// Each window is laid out as cls, then each word's tokens followed by its cue, then sep. With no
// words nothing is run and the reply is empty but valid.
PunctuationResult<LabelsReply> label_words(std::span<const PreparedWord> words, const ModelLayout& layout,
                                           const WindowRunner& run) {
  const std::size_t label_count = layout.labels.size();
  const bool span_head = layout.span_labels.has_value();
  std::vector<WordCell> cells(words.size());
  std::vector<std::int64_t> ids;
  std::vector<std::size_t> positions;
  for (const WordWindow& window : plan_windows(words.size(), layout.window_words, layout.hop_words)) {
    ids.assign(1, layout.cls_id);
    positions.clear();
    for (std::size_t w = window.start; w < window.end; ++w) {
      ids.insert(ids.end(), words[w].ids.begin(), words[w].ids.end());
      // A word is judged at its last own token, before its cue. After cls at 0, a word of two
      // tokens with a one-token cue has position 2, and a one-token word after it has position 4.
      positions.push_back(ids.size() - 1);
      ids.insert(ids.end(), words[w].cue_ids.begin(), words[w].cue_ids.end());
      if (ids.size() >= kMaxWindowTokens) return std::unexpected(F::Tokenizer);
    }
    ids.push_back(layout.sep_id);

    auto outputs = run(ids);
    if (!outputs) return std::unexpected(outputs.error());
    auto logits = checked_rows(outputs->logits, ids.size(), label_count);
    if (!logits) return std::unexpected(logits.error());
    std::span<const float> span_rows;
    if (span_head) {
      auto rows = checked_rows(outputs->span_logits, ids.size(), kSpanLabelCount);
      if (!rows) return std::unexpected(rows.error());
      span_rows = *rows;
    }
    // Positions must rise and lie strictly between cls and sep. A first word without tokens, for
    // instance, would point at cls.
    for (std::size_t k = 0; k < positions.size(); ++k) {
      if (positions[k] == 0 || positions[k] + 1 >= ids.size() || (k > 0 && positions[k] <= positions[k - 1])) {
        return std::unexpected(F::Output);
      }
    }

    const std::size_t count = window.end - window.start;
    for (std::size_t m = 0; m < count; ++m) {
      WordCell& cell = cells[window.start + m];
      // The distance to the nearer window edge: five words score 0, 1, 2, 1, 0. With windows [0,
      // 6) and [3, 9), word 5 scores 0 then 2 and takes the second, while word 4 scores 1 in both.
      const std::size_t centrality = std::min(m, count - 1 - m);
      // On a tie the earlier window keeps the word.
      if (cell.assigned && centrality <= cell.centrality) continue;
      const std::size_t at = positions[m];
      cell.assigned = true;
      cell.centrality = centrality;
      // The label and the span below are replaced together, so both come from the same window.
      cell.label = layout.labels[first_maximum(logits->subspan(at * label_count, label_count))];
      if (span_head) {
        cell.span = (*layout.span_labels)[first_maximum(span_rows.subspan(at * kSpanLabelCount, kSpanLabelCount))];
      }
    }
  }

  LabelsReply reply;
  if (span_head) reply.spans.emplace();
  for (const WordCell& cell : cells) {
    // Catches words that no window covered, as when the layout has a zero window or hop.
    if (!cell.assigned || (span_head && !cell.span)) return std::unexpected(F::Output);
    reply.labels.push_back(cell.label);
    if (span_head) reply.spans->push_back(*cell.span);
  }
  return reply;
}

ModelCell& punctuation_model_cell() {
  static ModelCell cell(kCellPoisoned);
  return cell;
}

PunctuationResult<LabelsReply> predict_punctuation(ModelCell& cell, const Selection& loaded, std::string_view text) {
  if (!selection_is_current(loaded)) return std::unexpected(F::Load);
  if (!is_punctuation_worker()) return std::unexpected(F::Runtime);
  // Prediction inside the worker is not cancellable: the application stops waiting instead.
  const CancelFlag never = false;
  // The text is split before the lock is tried, so a failure here leaves a loaded model in its
  // cell.
  auto words = build_source_words(text, {}, never, {});
  if (!words) return std::unexpected(words.error());

  // A held cell is reported at once as Busy, never waited for.
  auto attempt = cell.try_lock();
  if (!attempt || !*attempt) return std::unexpected(F::Busy);
  std::optional<LoadedModel>& contents = ***attempt;
  // The lambda brings its early returns to one place, where the cell can be emptied after a
  // failure.
  auto outcome = [&]() -> PunctuationResult<LabelsReply> {
    if (!contents || contents->selection != loaded) {
      // The old model goes before the new one loads, so a failed load cannot leave a model of
      // another selection behind.
      contents.reset();
      auto model = load_punctuation_model(loaded, never);
      if (!model) return std::unexpected(model.error());
      // The selection may have changed while the model was loading, so it is checked again before
      // the model is stored.
      if (!selection_is_current(loaded)) return std::unexpected(F::Load);
      contents = LoadedModel{std::move(*model), loaded, std::chrono::system_clock::now()};
    }
    const PunctuationModel& model = contents->model;
    auto prepared = prepare_words(*words, model.layout, model.tokenizer);
    if (!prepared) return std::unexpected(prepared.error());
    SessionRunner runner(*punctuation_ort_api(), *model.session, model.layout.span_labels.has_value());
    // The runner owns a unique_ptr and cannot be copied, which std::function requires, so it is
    // passed by reference; it outlives the call.
    return label_words(*prepared, model.layout, std::ref(runner));
  }();
  // A failed prediction leaves nothing behind: the next one loads again.
  if (!outcome && outcome.error() != F::Cancelled) contents.reset();
  return outcome;
}

}  // namespace vx::punctuation
