/*
 * Turns the flat rows of a PinTable into the file lists that each model and runtime needs.
 * make_builtin does the work: for most entries it asks the table for the rows of a fixed id and,
 * where there are none, takes names, sizes or full pins written here. Rows and built-in entries
 * are not mixed within one model, though a runtime list that lacks a voice detector gets the
 * shared one added. builtin_pins keeps one result for the production table, while pin_tables_from
 * builds a new one for the table it is given.
 */
#include "models/pins.hpp"

#include <algorithm>
#include <optional>

#include "platform/names.hpp"

namespace vx::models {

namespace names = platform::names;

namespace {

// With size and digest both absent, pinned() is false: the name says which file is expected but
// cannot vouch for its contents.
PinnedFile unrecorded(std::string_view name) { return PinnedFile{std::string(name), std::nullopt, std::nullopt}; }

// A size without a digest still leaves pinned() false.
PinnedFile sized(std::string_view name, std::uint64_t bytes) {
  return PinnedFile{std::string(name), bytes, std::nullopt};
}

const NpmRuntimeFile kSherpaCApi{"sherpa-onnx-linux-x64",
                                 names::kSherpaCApiLibrary,
                                 {std::string(names::kSherpaCApiLibrary), 5'116'576,
                                  "b1019f8c9583e3e576c2ba6032b580677fcf6e2230c241a8b423c65aceded021"}};
// ONNX Runtime 1.28.2, the build the sherpa-onnx C API is linked against.
const NpmRuntimeFile kSherpaOnnxRuntime{"sherpa-onnx-linux-x64",
                                        names::kOnnxRuntimeLibrary,
                                        {std::string(names::kOnnxRuntimeLibrary), 27'026'609,
                                         "4b3607aebd1784b26b6f9b20e4bd974c7ab8287043e4d095cb7d2cb40b5e566e"}};
// The path inside the package and the name in the pin differ here: the pin carries the name that
// the file has on this side.
const NpmRuntimeFile kOnnxRuntimeNode{"onnxruntime-node",
                                      "bin/napi-v6/linux/x64/libonnxruntime.so.1",
                                      {std::string(names::kOnnxRuntimeNodeLibrary), 45'828'512,
                                       "ffb75a925ba05e47b235bb66e3e3911714a80b328a9c9425539feb204aa32a23"}};
const NpmRuntimeFile kSileroVad{"silero-vad",
                                "weights/silero_vad.onnx",
                                {"silero_vad.onnx", 2'327'524,
                                 "1a153a22f4509e292a94e67d6f9b85e8deb25b4988682b7e174c65279d8788e3"}};

// Copies the four constants above, so it has to stay below them: objects in one source file are
// initialized in the order of their definition.
const NpmRuntimeFile kNpmFiles[] = {kSherpaCApi, kSherpaOnnxRuntime, kOnnxRuntimeNode, kSileroVad};

// The rows of a model as its file list, or the names this build knows without rows.
ModelPins model_from(const PinTable& table, std::string_view family, std::string_view id,
                     std::vector<PinnedFile> fallback = {}, bool fallback_complete = false) {
  const std::vector<const PinRow*> rows = table.model_rows(family, id);
  // The fallback is used only when the table has no row at all for the model. One row is enough to
  // drop the whole fallback, so a table must list every file of a model it mentions.
  if (rows.empty()) return ModelPins{std::string(id), std::move(fallback), fallback_complete};
  // A model that has rows is marked complete, since the table is taken as its full file list; a
  // fallback carries the flag its caller chose.
  ModelPins model{std::string(id), {}, true};
  for (const PinRow* row : rows) model.files.push_back(row->pin());
  return model;
}

std::vector<PinnedFile> files_from(const PinTable& table, std::string_view family, std::string_view id,
                                   std::vector<PinnedFile> fallback) {
  // The completeness flag passed here has no effect, because only the files are returned.
  return model_from(table, family, id, std::move(fallback), true).files;
}

// The decoder first, then the audio encoder ("mmproj"), whatever order the rows come in.
ModelPins llama_model_from(const PinTable& table, std::string_view id, std::vector<PinnedFile> fallback = {}) {
  ModelPins model = model_from(table, pin_family::kLlamaSpeech, id, std::move(fallback), false);
  // Stable, so files of the same kind keep their table order. Rows "mmproj-a.gguf", "b.gguf",
  // "c.gguf" become "b.gguf", "c.gguf", "mmproj-a.gguf".
  std::stable_partition(model.files.begin(), model.files.end(),
                        [](const PinnedFile& f) { return !f.name.starts_with("mmproj"); });
  return model;
}

// A package's files and the revision its rows share; rows that disagree record no revision.
PunctuationPins punctuation_from(const PinTable& table, std::string_view id, std::vector<PinnedFile> fallback) {
  PunctuationPins pins{std::string(id), files_from(table, pin_family::kPunctuation, id, std::move(fallback)), {}};
  const std::vector<const PinRow*> rows = table.model_rows(pin_family::kPunctuation, id);
  // The empty check must come first, as rows.front() needs at least one row. A package that uses
  // its fallback files therefore has no revision recorded.
  if (!rows.empty() && std::all_of(rows.begin(), rows.end(),
                                   [&](const PinRow* row) { return row->revision == rows.front()->revision; })) {
    pins.revision = rows.front()->revision;
  }
  return pins;
}

PinTables make_builtin(const PinTable& table) {
  namespace family = pin_family;
  PinTables t;
  // Only the ids are set here; no rows of the Metal family are read in this function.
  t.metal_whisper_ids = {"whisper-small-metal", "whisper-turbo-metal"};

  // These calls give no fallback, so a model without rows is still listed, with an empty file list
  // and not marked complete. The variant beside each id is fixed here and does not come from the
  // table.
  t.llama_speech = {
      {llama_model_from(table, "qwen3-asr-1.7b-q8-cuda"), LlamaVariant::Cuda},
      {llama_model_from(table, "qwen3-asr-1.7b-q4-cpu"), LlamaVariant::Cpu},
      {llama_model_from(table, "qwen3-asr-0.6b-q8-cpu"), LlamaVariant::Cpu},
      {llama_model_from(table, "qwen3-asr-1.7b-q8-metal"), LlamaVariant::Metal},
      {llama_model_from(table, "qwen3-asr-1.7b-q4-metal"), LlamaVariant::Metal},
  };

  // Each id gets an entry in this order whether or not the table has rows for it; an id found only
  // in the table is not picked up. The two loops below work the same way.
  for (std::string_view id : {"whisper-small-fp32-cuda", "whisper-large-v3-turbo-fp32-cuda",
                              "parakeet-tdt-0.6b-v2-fp16-cuda", "qwen3-asr-1.7b-fp16-cuda", "whisper-tiny-fp32-cuda"}) {
    t.cuda_speech.push_back(model_from(table, family::kCudaSpeech, id));
  }
  for (std::string_view id : {"whisper-tiny", "whisper-tiny.en", "whisper-base", "whisper-base.en", "whisper-small",
                              "whisper-small.en", "whisper-medium", "whisper-medium.en", "whisper-large-v3",
                              "whisper-large-v3-turbo", "whisper-large-v1", "whisper-large-v2"}) {
    t.cpu_whisper.push_back(model_from(table, family::kCpuWhisper, id));
  }
  for (std::string_view id : {"parakeet-tdt-0.6b-v2", "qwen3-asr-1.7b"}) {
    t.cpu_sherpa.push_back(model_from(table, family::kCpuSherpa, id));
  }

  // One voice detector for every runtime that carries one.
  const PinRow* detector = table.find(family::kSpeechDetector, "silero-vad", "silero_vad.onnx");
  // The pointer itself is used again at the end for the download size, where the lack of a row has
  // to be told apart from a row without a size.
  const PinnedFile voice_detector = detector != nullptr ? detector->pin() : unrecorded("silero_vad.onnx");

  // The Linux runtime libraries are the npm packages' own files; the table may replace the list.
  std::vector<PinnedFile> cpu_rows;
  for (const PinRow* row : table.model_rows(family::kCpuSpeechRuntime, "sherpa-runtime")) cpu_rows.push_back(row->pin());
  t.cpu_speech_runtime = runtime_files_from(cpu_rows, voice_detector);
  // runtime_files_from adds the voice detector when no row has it, so no usable rows still give a
  // list of 1, and the built-in three files take over. One library row gives 2 entries, and then
  // the table's list stands alone.
  if (t.cpu_speech_runtime.size() <= 1) t.cpu_speech_runtime = {kSherpaOnnxRuntime.pin, kSherpaCApi.pin, voice_detector};
  t.cpu_voice_detector_alternative = kSileroVad.pin;
  // Starts from the built-in pin and is then replaced by the entry of the same name in the list
  // just chosen, so that both name the same build. If the table's list has no such file, the
  // built-in pin stays.
  t.onnx_runtime = kSherpaOnnxRuntime.pin;
  for (const PinnedFile& file : t.cpu_speech_runtime) {
    if (file.name == names::kOnnxRuntimeLibrary) t.onnx_runtime = file;
  }

  // The CUDA speech runtime's Linux build has not been provisioned: names only.
  std::vector<PinnedFile> cuda_rows;
  for (const PinRow* row : table.model_rows(family::kCudaSpeechRuntime, "gpu-runtime-cuda13")) {
    // Archives and wheels are left out, as they are what gets downloaded and not files of the
    // installed runtime.
    if (!is_runtime_download(row->local_name)) cuda_rows.push_back(row->pin());
  }
  // The shared detector is the default; a detector row of this runtime replaces it below. It is
  // kept apart from the libraries and never enters cuda_speech_runtime.
  t.cuda_voice_detector = voice_detector;
  t.cuda_speech_runtime.clear();
  for (PinnedFile& file : cuda_rows) {
    if (file.name == kVoiceDetectorFile) {
      t.cuda_voice_detector = std::move(file);
    } else {
      t.cuda_speech_runtime.push_back(std::move(file));
    }
  }
  // Also true when the only rows were downloads or the detector. In that case a detector taken
  // from its row is kept, and just the library names come from here.
  if (t.cuda_speech_runtime.empty()) {
    t.cuda_speech_runtime = {
        unrecorded(names::kSherpaCApiLibrary),
        unrecorded(names::kOnnxRuntimeLibrary),
        unrecorded(names::kOnnxRuntimeProvidersShared),
        unrecorded(names::kOnnxRuntimeProvidersCuda),
        unrecorded(names::kCublas),
        unrecorded(names::kCublasLt),
        unrecorded(names::kCudnn),
        unrecorded(names::kCudnnAdv),
        unrecorded(names::kCudnnCnn),
        unrecorded(names::kCudnnEnginesPrecompiled),
        unrecorded(names::kCudnnEnginesRuntimeCompiled),
        unrecorded(names::kCudnnEnginesTensorIr),
        unrecorded(names::kCudnnExt),
        unrecorded(names::kCudnnGraph),
        unrecorded(names::kCudnnHeuristic),
        unrecorded(names::kCudnnOps),
    };
  }

  // Fixed in the code and not looked up in the table. Both entries have a size but no digest, so
  // pinned() is false for them.
  t.speech_vad_runtime = {sized("libonnxruntime.1.28.2.dylib", 39'332'040), sized("ONNXRUNTIME-LICENSE", 1'073)};
  t.speech_vad_voice_detector = voice_detector;

  // Rows for this id replace all four entries together, and the same holds for the lists below. As
  // written here the entries have sizes only, so just rows with a digest can make them pinned.
  t.diarization = files_from(table, family::kDiarization, "nemotron-3-diarization",
                             {sized("preprocessor_core.onnx", 135'897), sized("model.int8.onnx", 103'726'888),
                              sized("constants.npz", 6'244), sized("LICENSE", 2'619)});

  t.moonshine_tiny = files_from(table, family::kMoonshine, "moonshine-tiny-streaming",
                                {sized("adapter.ort", 1'319'664), sized("cross_kv.ort", 1'287'544),
                                 sized("decoder_kv.ort", 32'583'720), sized("encoder.ort", 7'675'440),
                                 sized("frontend.model.ort", 23'344), sized("frontend.weights.ort", 2'093'464),
                                 sized("streaming_config.json", 509), sized("tokenizer.bin", 249'974)});

  t.punctuation = {
      punctuation_from(table, "voxtane-punct-v1",
                       {sized("model.int8.onnx", 268'344'270), sized("tokenizer.json", 34'363'188),
                        sized("punct-config.json", 799)}),
      punctuation_from(table, "voxtane-punct-v2",
                       {sized("model.int8.onnx", 268'364'003), sized("tokenizer.json", 34'363'188),
                        sized("punct-config.json", 1'763)}),
  };

  t.identities = bundled_identities();
  // The CPU speech runtime's download: its archive and its voice detector once both are pinned,
  // else the figure of the Windows edition's download.
  const PinRow* archive = table.find(family::kCpuSpeechRuntime, "sherpa-runtime", kCpuRuntimeArchive);
  // Both sizes must be known, or the sum would leave out a part. An archive of 20,000,000 bytes
  // and a detector of 2,327,524 give 22,327,524. Only sizes are asked for, so a row without a
  // digest counts too. The order of the tests keeps a null pointer or an absent size from being
  // read.
  t.cpu_runtime_download_bytes = archive != nullptr && archive->bytes && detector != nullptr && detector->bytes
                                     ? *archive->bytes + *detector->bytes
                                     : 8'179'934;
  return t;
}

}  // namespace

// Compares whole names. An archive listed under any other name would pass as an installed file and
// end up in the runtime's list.
bool is_runtime_download(std::string_view local_name) {
  return local_name == kCpuRuntimeArchive || local_name == kCudaRuntimeArchive || local_name == kCublasWheel ||
         local_name == kCudnnWheel;
}

std::vector<PinnedFile> runtime_files_from(std::span<const PinnedFile> rows, const PinnedFile& voice_detector) {
  std::vector<PinnedFile> files;
  bool detector = false;
  for (const PinnedFile& row : rows) {
    if (is_runtime_download(row.name)) continue;
    // A detector row among the input wins over the one passed in and keeps its place; otherwise
    // the passed one goes last. Two library rows without a detector thus give three files, and no
    // rows give the detector alone, which make_builtin relies on.
    detector = detector || row.name == kVoiceDetectorFile;
    files.push_back(row);
  }
  if (!detector) files.push_back(voice_detector);
  return files;
}

// Builds everything anew on each call and returns it by value, so the result does not depend on
// the table living on.
PinTables pin_tables_from(const PinTable& table) { return make_builtin(table); }

const PinTables& builtin_pins() {
  // The test overlay, where there is one, is already part of the table's rows.
  static const PinTables tables = make_builtin(production_pin_table());
  return tables;
}

// The span views a static array, so callers may keep it without copying.
std::span<const NpmRuntimeFile> npm_runtime_files() { return kNpmFiles; }

}  // namespace vx::models
