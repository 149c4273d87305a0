/*
 * Opens an ONNX Runtime library after its size and digest match the pin, loads two graphs as CPU
 * sessions and runs them. The runtime must be up before a graph is loaded, since nearly all calls
 * here go through the process-wide API table. Loading a graph also records its output names, so a
 * run can request all of them and return them under those names. Inputs are lent to the runtime
 * for the length of a run, while outputs are copied into plain vectors before the runtime's values
 * are released. The time of both graphs' runs adds up in one counter.
 */
#include "meetings/diarization/ort_graphs.hpp"

#include <vector>

#include "models/model_verification.hpp"
#include "models/pins.hpp"
#include "platform/files.hpp"
#include "punctuation/ort_environment.hpp"

namespace vx::meetings::diarization {

namespace fs = std::filesystem;
namespace ort = punctuation::ort;

namespace {

constexpr char kRuntimeRequired[] = "Speaker labeling requires the installed ONNX Runtime.";
constexpr char kEnvironmentName[] = "voxtane-diarization";

// Null until the process has loaded its runtime. The helpers below dereference it directly, so
// they may run only after that; load_diarization_graph and SessionDeleter test it first.
const ort::Api* api() { return punctuation::process_onnx_runtime().api; }

std::string status_text(ort::Status* status) { return punctuation::ort_status_text(*api(), status); }

struct OptionsDeleter {
  void operator()(ort::SessionOptions* options) const noexcept { api()->ReleaseSessionOptions(options); }
};
struct ValueDeleter {
  void operator()(ort::Value* value) const noexcept {
    if (value != nullptr) api()->ReleaseValue(value);
  }
};
struct MemoryDeleter {
  void operator()(ort::MemoryInfo* info) const noexcept { api()->ReleaseMemoryInfo(info); }
};
struct ShapeDeleter {
  void operator()(ort::TensorTypeAndShapeInfo* info) const noexcept { api()->ReleaseTensorTypeAndShapeInfo(info); }
};
using ValueHandle = std::unique_ptr<ort::Value, ValueDeleter>;

// Nothing of a library runs before its bytes are known: loading it would already run its
// initialisers. The worker only reads: it leaves no receipt behind.
bool runtime_matches_pin(const fs::path& library) {
  const models::PinnedFile& pin = models::builtin_pins().onnx_runtime;
  // An entry without a pin refuses here, before its optional size and digest are dereferenced
  // below.
  if (!pin.pinned()) return false;
  auto meta = platform::file_metadata(library, true);
  // The size comparison costs one metadata read and turns away a wrong file before the whole
  // library is hashed.
  if (!meta || meta->kind != platform::FileKind::Regular || meta->size != *pin.bytes) return false;
  auto digest = models::hash_model_file(library, *pin.bytes, true);
  if (!digest) return false;
  // The comparison is exact text, so a pin written in upper case is lowered first: "AB12" becomes
  // "ab12".
  std::string wanted = *pin.sha256;
  for (char& ch : wanted) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  return *digest == wanted;
}

// Wraps the caller's floats without copying them: the tensor points into data, which must stay
// alive and unmoved until the run using it has returned. The shape is read during this call only.
Result<ValueHandle> float_tensor(ort::MemoryInfo* memory, std::span<const float> data,
                                 std::span<const std::int64_t> shape) {
  ort::Value* value = nullptr;
  // The runtime reads input tensors only; the data stays ours.
  ort::Status* status = api()->CreateTensorWithDataAsOrtValue(
      memory, const_cast<float*>(data.data()), data.size_bytes(), shape.data(), shape.size(), ort::ElementType::Float,
      &value);
  if (status != nullptr) return fail(status_text(status));
  return ValueHandle(value);
}

// Takes a reference because the tensor points at the caller's variable; a temporary would be gone
// before the run reads it. The shape {1} makes it a one-element vector, not a scalar.
Result<ValueHandle> int64_tensor(ort::MemoryInfo* memory, std::int64_t& data) {
  ort::Value* value = nullptr;
  const std::int64_t shape[1] = {1};
  ort::Status* status =
      api()->CreateTensorWithDataAsOrtValue(memory, &data, sizeof(data), shape, 1, ort::ElementType::Int64, &value);
  if (status != nullptr) return fail(status_text(status));
  return ValueHandle(value);
}

// An output as float32 with its shape; the runtime's text, or ours when it holds another type.
Result<GraphTensor> read_float_output(ort::Value* value, const std::string& name) {
  if (value == nullptr) return fail("the output " + name + " holds no value");
  ort::TensorTypeAndShapeInfo* raw = nullptr;
  if (ort::Status* status = api()->GetTensorTypeAndShape(value, &raw); status != nullptr) return fail(status_text(status));
  const std::unique_ptr<ort::TensorTypeAndShapeInfo, ShapeDeleter> info(raw);
  ort::ElementType element = ort::ElementType::Undefined;
  std::size_t rank = 0;
  std::size_t count = 0;
  if (ort::Status* s = api()->GetTensorElementType(info.get(), &element); s != nullptr) return fail(status_text(s));
  // The element type is settled before the buffer is read as floats; integers or half floats would
  // otherwise turn into meaningless numbers.
  if (element != ort::ElementType::Float) return fail("the output " + name + " is not a float32 tensor");
  if (ort::Status* s = api()->GetDimensionsCount(info.get(), &rank); s != nullptr) return fail(status_text(s));
  GraphTensor tensor;
  // GetDimensions writes rank values into this vector, so it needs its full size beforehand.
  tensor.shape.resize(rank);
  if (ort::Status* s = api()->GetDimensions(info.get(), tensor.shape.data(), rank); s != nullptr) return fail(status_text(s));
  if (ort::Status* s = api()->GetTensorShapeElementCount(info.get(), &count); s != nullptr) return fail(status_text(s));
  // An empty output is valid and keeps its shape: {1, 0, 8} has a count of 0 and returns without
  // asking for a data pointer.
  if (count == 0) return tensor;
  void* data = nullptr;
  if (ort::Status* s = api()->GetTensorMutableData(value, &data); s != nullptr) return fail(status_text(s));
  const auto* first = static_cast<const float*>(data);
  // A copy is needed because run releases the runtime's value when it returns.
  tensor.values.assign(first, first + count);
  return tensor;
}

}  // namespace

// One loaded graph with what each run of it needs: the output names read once at load time, and
// the CPU memory description under which input buffers are handed over.
struct OrtDiarizationGraphs::Session {
  SessionHandle handle;
  std::vector<std::string> output_names;
  std::unique_ptr<ort::MemoryInfo, MemoryDeleter> memory;

  // Runs with every output the graph declares, so that each can be looked up by name.
  Result<GraphOutputs> run(std::span<const char* const> input_names, std::span<const ort::Value* const> inputs,
                           std::chrono::nanoseconds& run_time) {
    std::vector<const char*> names;
    // These pointers reach into output_names, which must not change while the run uses them.
    for (const std::string& name : output_names) names.push_back(name.c_str());
    // A null slot asks the runtime to allocate that output itself, so no output shape has to be
    // known in advance.
    std::vector<ort::Value*> raw(names.size(), nullptr);
    const auto started = std::chrono::steady_clock::now();
    ort::Status* status = api()->Run(handle.get(), nullptr, input_names.data(), inputs.data(), inputs.size(),
                                     names.data(), names.size(), raw.data());
    // Added before the status is looked at, so a failed run counts towards the time too.
    run_time += std::chrono::steady_clock::now() - started;
    std::vector<ValueHandle> values;
    // Ownership is taken before the status check, so outputs already made by a run that then
    // failed are still released. Slots left null are harmless to the deleter.
    for (ort::Value* value : raw) values.emplace_back(value);
    if (status != nullptr) return fail(status_text(status));
    GraphOutputs outputs;
    // Each entry holds its own result: an output that cannot be read fails only when a caller
    // takes it, and does not spoil the others.
    for (std::size_t i = 0; i < names.size(); ++i) outputs.emplace(output_names[i], read_float_output(values[i].get(), output_names[i]));
    return outputs;
  }
};

void SessionDeleter::operator()(ort::Session* session) const noexcept {
  // Without an API table there is no release function to call, so the handle is then dropped
  // without one.
  if (session != nullptr && api() != nullptr) api()->ReleaseSession(session);
}

Result<> init_speaker_labelling_runtime(const fs::path& library) {
  auto meta = platform::file_metadata(library, true);
  if (!meta || meta->kind != platform::FileKind::Regular) return fail(kRuntimeRequired);
  if (!runtime_matches_pin(library)) return fail(kRuntimeRequired);
  auto loaded = punctuation::load_process_onnx_runtime(library, kEnvironmentName);
  if (loaded) return {};
  // This failure gets its own text because the library itself may be fine: the process can hold
  // just one runtime.
  if (loaded.error().failure == punctuation::OrtLoadFailure::AlreadyLoaded) {
    return fail("Speaker-labeling runtime was already initialized in this process.");
  }
  return fail("Cannot load speaker-labeling runtime: " + loaded.error().text);
}

Result<SessionHandle> load_diarization_graph(int threads, const fs::path& folder, std::string_view name) {
  const punctuation::ProcessOrt runtime = punctuation::process_onnx_runtime();
  // Both parts are needed: the table to make calls and the environment to create the session in.
  // Testing them here turns a missing start-up into an error instead of a null dereference.
  if (runtime.api == nullptr || runtime.env == nullptr) return fail(kRuntimeRequired);
  ort::SessionOptions* raw_options = nullptr;
  if (ort::Status* s = api()->CreateSessionOptions(&raw_options); s != nullptr) return fail(status_text(s));
  // The options are needed only until CreateSession returns, and this handle frees them on the
  // error paths as well.
  const std::unique_ptr<ort::SessionOptions, OptionsDeleter> options(raw_options);
  if (ort::Status* s = api()->SetIntraOpNumThreads(options.get(), threads); s != nullptr) return fail(status_text(s));
  const fs::path file = folder / name;
  ort::Session* session = nullptr;
  if (ort::Status* s = api()->CreateSession(runtime.env, file.c_str(), options.get(), &session); s != nullptr) {
    return fail("Cannot load diarization graph " + std::string(name) + ": " + status_text(s));
  }
  return SessionHandle(session);
}

OrtDiarizationGraphs::OrtDiarizationGraphs(std::unique_ptr<Session> preprocessor, std::unique_ptr<Session> diarizer)
    : preprocessor_(std::move(preprocessor)), diarizer_(std::move(diarizer)) {}
// Defined here, where Session is a complete type, because destroying a unique_ptr to it needs its
// full definition.
OrtDiarizationGraphs::~OrtDiarizationGraphs() = default;

// Feeds one window as a batch of one, shape {1, samples}. The span is borrowed by the tensor, and
// the run finishes before this method returns.
Result<GraphOutputs> OrtDiarizationGraphs::preprocess(std::span<const float> preemphasized) {
  const std::int64_t shape[2] = {1, static_cast<std::int64_t>(preemphasized.size())};
  VX_ASSIGN_OR_RETURN(ValueHandle input, float_tensor(preprocessor_->memory.get(), preemphasized, shape));
  const char* names[1] = {"preemphasized"};
  const ort::Value* inputs[1] = {input.get()};
  return preprocessor_->run(names, inputs, run_time_);
}

// Runs one chunk together with its context. chunk_mel must hold frames × 128 values and context
// must hold context_rows × 512. The valid count may be lower than frames, which tells the graph
// how many leading frames count. With no context yet, context_rows is 0 and the tensor has shape
// {1, 0, 512}.
Result<GraphOutputs> OrtDiarizationGraphs::diarize(std::span<const float> chunk_mel, std::size_t frames,
                                                   std::int64_t valid, std::span<const float> context,
                                                   std::size_t context_rows) {
  ort::MemoryInfo* memory = diarizer_->memory.get();
  const std::int64_t mel_shape[3] = {1, static_cast<std::int64_t>(frames), static_cast<std::int64_t>(kMelBins)};
  const std::int64_t context_shape[3] = {1, static_cast<std::int64_t>(context_rows),
                                         static_cast<std::int64_t>(kEmbeddingWidth)};
  // Both lengths live in locals because their tensors point at them until the run is over.
  std::int64_t mel_length = valid;
  std::int64_t context_length = static_cast<std::int64_t>(context_rows);
  VX_ASSIGN_OR_RETURN(ValueHandle mel, float_tensor(memory, chunk_mel, mel_shape));
  VX_ASSIGN_OR_RETURN(ValueHandle mel_length_value, int64_tensor(memory, mel_length));
  VX_ASSIGN_OR_RETURN(ValueHandle context_value, float_tensor(memory, context, context_shape));
  VX_ASSIGN_OR_RETURN(ValueHandle context_length_value, int64_tensor(memory, context_length));
  // Names and inputs are matched by position, so the two arrays must keep the same order.
  const char* names[4] = {"chunk_mel", "chunk_mel_length", "context_embeds", "context_length"};
  const ort::Value* inputs[4] = {mel.get(), mel_length_value.get(), context_value.get(), context_length_value.get()};
  return diarizer_->run(names, inputs, run_time_);
}

Result<std::unique_ptr<OrtDiarizationGraphs>> load_ort_diarization_graphs(int threads, const fs::path& folder) {
  // Sessions finished before a later step fails are released with this array, so the caller gets
  // both graphs or none.
  std::unique_ptr<OrtDiarizationGraphs::Session> sessions[2];
  const std::string_view files[2] = {kPreprocessorFile, kDiarizationGraphFile};
  for (int i = 0; i < 2; ++i) {
    VX_ASSIGN_OR_RETURN(SessionHandle handle, load_diarization_graph(threads, folder, files[i]));
    auto session = std::make_unique<OrtDiarizationGraphs::Session>();
    // The handle goes into the session first, so each early return below also releases the graph.
    session->handle = std::move(handle);
    std::size_t count = 0;
    if (ort::Status* s = api()->SessionGetOutputCount(session->handle.get(), &count); s != nullptr) {
      return fail(status_text(s));
    }
    ort::Allocator* allocator = nullptr;
    if (ort::Status* s = api()->GetAllocatorWithDefaultOptions(&allocator); s != nullptr) return fail(status_text(s));
    for (std::size_t k = 0; k < count; ++k) {
      char* name = nullptr;
      if (ort::Status* s = api()->SessionGetOutputName(session->handle.get(), k, allocator, &name); s != nullptr) {
        return fail(status_text(s));
      }
      // The text is copied before the runtime's buffer is freed below. A null name still takes a
      // place, which keeps position k in step with the graph's output k.
      session->output_names.emplace_back(name != nullptr ? name : "");
      // A failure to free the name is ignored, since the session is usable without it.
      if (name != nullptr) (void)status_text(api()->AllocatorFree(allocator, name));
    }
    ort::MemoryInfo* memory = nullptr;
    // Describes ordinary CPU memory, which is where the input spans live. The inputs of each run
    // are created with it, so it is kept for the session's lifetime.
    if (ort::Status* s = api()->CreateCpuMemoryInfo(ort::AllocatorType::Device, ort::MemType::Default, &memory);
        s != nullptr) {
      return fail(status_text(s));
    }
    session->memory.reset(memory);
    sessions[i] = std::move(session);
  }
  return std::make_unique<OrtDiarizationGraphs>(std::move(sessions[0]), std::move(sessions[1]));
}

}  // namespace vx::meetings::diarization
