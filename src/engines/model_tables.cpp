/*
 * Holds the catalogue of local speech models as compile-time tables, one per engine family, and
 * answers lookups by id. Each row gathers its texts and either names its files directly or points
 * to a file array defined above it. The find functions share one linear search and return pointers
 * into these tables, while the list functions return spans over them, so callers own nothing and
 * results stay valid for the whole run. Only the install check at the end goes beyond the tables,
 * to the readiness service. Rows are filled by position, so a changed field order in the header
 * must be followed here.
 */
#include "engines/model_tables.hpp"

#include <array>

#include "models/readiness.hpp"

namespace vx::engines {

namespace {

constexpr std::string_view kWhisperLicense =
    "MIT (OpenAI Whisper weights); ONNX export by the sherpa-onnx project; sherpa-onnx runtime Apache-2.0.";
constexpr std::string_view kParakeetLicense =
    "CC-BY-4.0 (NVIDIA Parakeet TDT weights); ONNX export by the sherpa-onnx project; sherpa-onnx runtime "
    "Apache-2.0.";
constexpr std::string_view kQwenLicense =
    "Apache-2.0 (Qwen3-ASR weights); ONNX export by the sherpa-onnx project; sherpa-onnx runtime Apache-2.0.";
constexpr std::string_view kCudaPlatform =
    "Linux x64 with an NVIDIA graphics card, CUDA 13.x and cuDNN 9.x; AMD graphics cards have no CUDA path.";
constexpr std::string_view kCudaGuidance =
    "Preview: needs a recent NVIDIA driver and enough graphics memory for the whole model.";
constexpr std::string_view kCudaMeasurement = "Not yet measured on this platform.";

// --- Metal Whisper ------------------------------------------------------------------------------

constexpr std::array kMetalWhisper = {
    MetalWhisperModel{"whisper-small-metal", "Whisper Small · Metal", "ggml-small.bin", 487'601'967, 1'000'000'000,
                      2'000'000'000},
    MetalWhisperModel{"whisper-turbo-metal", "Whisper Turbo · Metal", "ggml-large-v3-turbo.bin", 1'624'555'275,
                      2'500'000'000, 4'000'000'000},
};

// --- CUDA sherpa --------------------------------------------------------------------------------

constexpr std::array kCudaWhisperSmallFiles = {
    ModelFile{"small-encoder.onnx", "encoder.onnx", 409'528'992},
    ModelFile{"small-decoder.onnx", "decoder.onnx", 559'127'829},
    ModelFile{"small-tokens.txt", "tokens.txt", 816'730},
};
// The encoder is split: a graph of under 1 MB and 2.6 GB of weights, more than the 2 GB a single
// ONNX protobuf can hold. An ONNX graph refers to external data by file name, so the weights keep
// their remote name while the other files get the generic local ones.
constexpr std::array kCudaWhisperTurboFiles = {
    ModelFile{"turbo-encoder.onnx", "encoder.onnx", 735'920},
    ModelFile{"turbo-encoder.weights", "turbo-encoder.weights", 2'600'325'120},
    ModelFile{"turbo-decoder.onnx", "decoder.onnx", 636'209'532},
    ModelFile{"turbo-tokens.txt", "tokens.txt", 816'730},
};
// Local names equal the remote ones here, with "fp16" kept in them, so code opening these files
// cannot use the plain "encoder.onnx" of the Whisper sets.
constexpr std::array kCudaParakeetFiles = {
    ModelFile{"encoder.fp16.onnx", "encoder.fp16.onnx", 1'239'245'548},
    ModelFile{"decoder.fp16.onnx", "decoder.fp16.onnx", 14'446'596},
    ModelFile{"joiner.fp16.onnx", "joiner.fp16.onnx", 3'456'459},
    ModelFile{"tokens.txt", "tokens.txt", 9'384},
};
// Both encoder and decoder come as a small graph plus a ".data" file with the weights; the pair
// must stay in one folder under these names. The "tokenizer/" part of a local name is a sub-folder
// of the model's folder.
constexpr std::array kCudaQwenFiles = {
    ModelFile{"conv_frontend.onnx", "conv_frontend.onnx", 48'080'441},
    ModelFile{"encoder.onnx", "encoder.onnx", 3'395'072},
    ModelFile{"encoder.onnx.data", "encoder.onnx.data", 610'920'448},
    ModelFile{"decoder.onnx", "decoder.onnx", 836'340},
    ModelFile{"decoder.onnx.data", "decoder.onnx.data", 4'063'465'472},
    ModelFile{"tokenizer/merges.txt", "tokenizer/merges.txt", 1'671'853},
    ModelFile{"tokenizer/tokenizer_config.json", "tokenizer/tokenizer_config.json", 12'487},
    ModelFile{"tokenizer/vocab.json", "tokenizer/vocab.json", 2'776'833},
};
// The tokens file has the same size as in the small and turbo sets, so its size says nothing about
// which model it came from.
constexpr std::array kCudaWhisperTinyFiles = {
    ModelFile{"tiny-encoder.onnx", "encoder.onnx", 37'647'080},
    ModelFile{"tiny-decoder.onnx", "decoder.onnx", 114'505'801},
    ModelFile{"tiny-tokens.txt", "tokens.txt", 816'730},
};

// Shared by the Whisper rows; the Parakeet and Qwen rows spell out their own text because the
// recognizer named in it differs.
constexpr std::string_view kCudaWhisperRuntime = "sherpa-onnx 1.13.8 CUDA 13 runtime, OfflineWhisper, VAD CPU";

// The `files` spans point at the arrays above, which have static storage, so copying a row is
// cheap and leaves no dangling view. The Parakeet and Qwen rows have an empty repository, so a
// caller must not build a download address from that field without checking it. Ids carry
// precision and backend: "whisper-tiny-fp32-cuda" is a different model from "whisper-tiny" in the
// CPU table.
constexpr std::array kGpuSpeech = {
    GpuSpeechModel{"whisper-small-fp32-cuda", "Whisper Small (FP32 CUDA preview)", "whisper", "Multilingual",
                   "csukuangfj/sherpa-onnx-whisper-small", kCudaWhisperSmallFiles, kWhisperLicense, "fp32",
                   kCudaWhisperRuntime, kCudaPlatform, kCudaGuidance, kCudaMeasurement},
    GpuSpeechModel{"whisper-large-v3-turbo-fp32-cuda", "Whisper Large v3 Turbo (FP32 CUDA preview)", "whisper",
                   "Multilingual", "csukuangfj/sherpa-onnx-whisper-turbo", kCudaWhisperTurboFiles, kWhisperLicense,
                   "fp32", kCudaWhisperRuntime, kCudaPlatform, kCudaGuidance, kCudaMeasurement},
    GpuSpeechModel{"parakeet-tdt-0.6b-v2-fp16-cuda", "Parakeet TDT v2 (FP16 CUDA preview)", "parakeet", "English", "",
                   kCudaParakeetFiles, kParakeetLicense, "fp16",
                   "sherpa-onnx 1.13.8 CUDA 13 runtime, OfflineNemoTransducer, VAD CPU", kCudaPlatform, kCudaGuidance,
                   kCudaMeasurement},
    GpuSpeechModel{"qwen3-asr-1.7b-fp16-cuda", "Qwen3-ASR 1.7B (FP16 CUDA)", "qwen", "Multilingual", "",
                   kCudaQwenFiles, kQwenLicense, "fp16", "sherpa-onnx 1.13.8 CUDA 13 runtime, OfflineQwen3ASR, VAD CPU",
                   kCudaPlatform, kCudaGuidance, kCudaMeasurement},
    GpuSpeechModel{"whisper-tiny-fp32-cuda", "Whisper Tiny (FP32 CUDA)", "whisper", "Multilingual",
                   "csukuangfj/sherpa-onnx-whisper-tiny", kCudaWhisperTinyFiles, kWhisperLicense, "fp32",
                   kCudaWhisperRuntime, kCudaPlatform, kCudaGuidance, kCudaMeasurement},
};

// --- CPU Whisper --------------------------------------------------------------------------------

// Remote names are the size name (the turbo row: "turbo") followed by these endings.
#define VX_WHISPER_FILES(prefix, encoder, decoder, tokens)                     \
  std::array {                                                                \
    ModelFile{prefix "-encoder.int8.onnx", "encoder.int8.onnx", encoder},     \
        ModelFile{prefix "-decoder.int8.onnx", "decoder.int8.onnx", decoder}, \
        ModelFile{prefix "-tokens.txt", "tokens.txt", tokens},                \
  }

// The macro joins string literals, so "tiny" gives the remote name "tiny-encoder.int8.onnx",
// stored locally as "encoder.int8.onnx". Every CPU Whisper folder therefore has the same three
// file names, and only the folder tells the models apart.
constexpr auto kTinyFiles = VX_WHISPER_FILES("tiny", 12'937'772, 89'855'401, 816'730);
// The ".en" encoder is exactly as large as the multilingual one, and the decoder is only 1,536
// bytes smaller (89,855,401 against 89,853,865). A size check alone would not notice swapped
// encoders.
constexpr auto kTinyEnFiles = VX_WHISPER_FILES("tiny.en", 12'937'772, 89'853'865, 835'554);
constexpr auto kBaseFiles = VX_WHISPER_FILES("base", 29'120'534, 130'672'026, 816'730);
constexpr auto kBaseEnFiles = VX_WHISPER_FILES("base.en", 29'120'534, 130'669'978, 835'554);
constexpr auto kSmallFiles = VX_WHISPER_FILES("small", 112'442'483, 262'226'114, 816'730);
constexpr auto kSmallEnFiles = VX_WHISPER_FILES("small.en", 112'442'483, 262'223'042, 835'554);
constexpr auto kMediumFiles = VX_WHISPER_FILES("medium", 374'196'283, 571'059'257, 816'730);
constexpr auto kMediumEnFiles = VX_WHISPER_FILES("medium.en", 374'196'283, 571'055'161, 835'554);
constexpr auto kLargeV3Files = VX_WHISPER_FILES("large-v3", 766'671'985, 1'008'265'203, 816'730);
// The prefix is "turbo", although the row's size name is "large-v3-turbo"; deriving remote names
// from size_name would break this one model.
constexpr auto kTurboFiles = VX_WHISPER_FILES("turbo", 674'716'297, 361'080'764, 816'730);
constexpr auto kLargeV1Files = VX_WHISPER_FILES("large-v1", 765'934'692, 1'008'260'083, 816'730);
// All three sizes equal those of large-v1, so size cannot tell these two models apart; that takes
// the digests.
constexpr auto kLargeV2Files = VX_WHISPER_FILES("large-v2", 765'934'692, 1'008'260'083, 816'730);
#undef VX_WHISPER_FILES

// Separate from kWhisperLicense, which also credits the ONNX export.
constexpr std::string_view kCpuWhisperLicense = "MIT (OpenAI Whisper weights); sherpa-onnx runtime Apache-2.0.";

// Each id is "whisper-" plus the size name. The two closing numbers are english_only and older:
// the ".en" rows end in 1, 0, large-v1 and large-v2 in 0, 1, and the others in 0, 0. Swapping them
// would still compile, as both are small integers.
constexpr std::array kCpuWhisper = {
    WhisperModel{"whisper-tiny", "tiny", "Whisper Tiny", "whisper", "csukuangfj/sherpa-onnx-whisper-tiny", kTinyFiles,
                 kCpuWhisperLicense, 0, 0},
    WhisperModel{"whisper-tiny.en", "tiny.en", "Whisper Tiny (English)", "whisper",
                 "csukuangfj/sherpa-onnx-whisper-tiny.en", kTinyEnFiles, kCpuWhisperLicense, 1, 0},
    WhisperModel{"whisper-base", "base", "Whisper Base", "whisper", "csukuangfj/sherpa-onnx-whisper-base", kBaseFiles,
                 kCpuWhisperLicense, 0, 0},
    WhisperModel{"whisper-base.en", "base.en", "Whisper Base (English)", "whisper",
                 "csukuangfj/sherpa-onnx-whisper-base.en", kBaseEnFiles, kCpuWhisperLicense, 1, 0},
    WhisperModel{"whisper-small", "small", "Whisper Small", "whisper", "csukuangfj/sherpa-onnx-whisper-small",
                 kSmallFiles, kCpuWhisperLicense, 0, 0},
    WhisperModel{"whisper-small.en", "small.en", "Whisper Small (English)", "whisper",
                 "csukuangfj/sherpa-onnx-whisper-small.en", kSmallEnFiles, kCpuWhisperLicense, 1, 0},
    WhisperModel{"whisper-medium", "medium", "Whisper Medium", "whisper", "csukuangfj/sherpa-onnx-whisper-medium",
                 kMediumFiles, kCpuWhisperLicense, 0, 0},
    WhisperModel{"whisper-medium.en", "medium.en", "Whisper Medium (English)", "whisper",
                 "csukuangfj/sherpa-onnx-whisper-medium.en", kMediumEnFiles, kCpuWhisperLicense, 1, 0},
    WhisperModel{"whisper-large-v3", "large-v3", "Whisper Large v3", "whisper",
                 "csukuangfj/sherpa-onnx-whisper-large-v3", kLargeV3Files, kCpuWhisperLicense, 0, 0},
    WhisperModel{"whisper-large-v3-turbo", "large-v3-turbo", "Whisper Large v3 Turbo", "whisper",
                 "csukuangfj/sherpa-onnx-whisper-turbo", kTurboFiles, kCpuWhisperLicense, 0, 0},
    WhisperModel{"whisper-large-v1", "large-v1", "Whisper Large v1 (older)", "whisper",
                 "csukuangfj/sherpa-onnx-whisper-large-v1", kLargeV1Files, kCpuWhisperLicense, 0, 1},
    WhisperModel{"whisper-large-v2", "large-v2", "Whisper Large v2 (older)", "whisper",
                 "csukuangfj/sherpa-onnx-whisper-large-v2", kLargeV2Files, kCpuWhisperLicense, 0, 1},
};

// --- CPU sherpa ---------------------------------------------------------------------------------

constexpr std::array kParakeetCpuFiles = {
    ModelFile{"encoder.int8.onnx", "encoder.int8.onnx", 652'184'296},
    ModelFile{"decoder.int8.onnx", "decoder.int8.onnx", 7'257'753},
    ModelFile{"joiner.int8.onnx", "joiner.int8.onnx", 1'739'080},
    ModelFile{"tokens.txt", "tokens.txt", 9'384},
};
// The frontend and tokenizer files match the CUDA set in name and size. The int8 encoder and
// decoder are single files without ".data" companions; the decoder, at 2,037,458,645 bytes, is the
// largest of the set.
constexpr std::array kQwenCpuFiles = {
    ModelFile{"conv_frontend.onnx", "conv_frontend.onnx", 48'080'441},
    ModelFile{"encoder.int8.onnx", "encoder.int8.onnx", 314'222'162},
    ModelFile{"decoder.int8.onnx", "decoder.int8.onnx", 2'037'458'645},
    ModelFile{"tokenizer/merges.txt", "tokenizer/merges.txt", 1'671'853},
    ModelFile{"tokenizer/tokenizer_config.json", "tokenizer/tokenizer_config.json", 12'487},
    ModelFile{"tokenizer/vocab.json", "tokenizer/vocab.json", 2'776'833},
};

// The Qwen id here is the bare "qwen3-asr-1.7b" that is_llama_speech_model tests for by hand, so
// renaming it means changing both places. Its repository is empty, as in the CUDA table.
constexpr std::array kSherpaCpu = {
    SherpaCpuModel{"parakeet-tdt-0.6b-v2", "Parakeet TDT 0.6B v2", "English · NVIDIA Parakeet TDT 0.6B v2",
                   "csukuangfj/sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8", kParakeetCpuFiles},
    SherpaCpuModel{"qwen3-asr-1.7b", "Qwen3-ASR 1.7B", "Multilingual · Qwen3-ASR 1.7B", "", kQwenCpuFiles},
};

// --- llama.cpp Qwen3-ASR ------------------------------------------------------------------------

constexpr GgufFile kQ8Decoder17{"ggml-org/Qwen3-ASR-1.7B-GGUF", "Qwen3-ASR-1.7B-Q8_0.gguf", 2'165'034'944};
// GGUF file names serve as local names too: start_local_speech_server appends them to the model's
// folder and passes the results as "-m" and "--mmproj".
constexpr GgufFile kQ8Encoder17{"ggml-org/Qwen3-ASR-1.7B-GGUF", "mmproj-Qwen3-ASR-1.7B-Q8_0.gguf", 355'709'344};
// This publisher puts a dot before the quantization where the other uses a hyphen. The name has to
// stay exactly as written, since it is also the name looked for on disk.
constexpr GgufFile kQ4Decoder17{"mradermacher/Qwen3-ASR-1.7B-GGUF", "Qwen3-ASR-1.7B.Q4_K_M.gguf", 1'282'435'552};
// Same file name and size as kQ8Encoder17 but from another repository, so it is kept as an entry
// of its own and must not be merged with that one.
constexpr GgufFile kQ4Encoder17{"mradermacher/Qwen3-ASR-1.7B-GGUF", "mmproj-Qwen3-ASR-1.7B-Q8_0.gguf", 355'709'344};
constexpr GgufFile kQ8Decoder06{"ggml-org/Qwen3-ASR-0.6B-GGUF", "Qwen3-ASR-0.6B-Q8_0.gguf", 804'749'248};
constexpr GgufFile kQ8Encoder06{"ggml-org/Qwen3-ASR-0.6B-GGUF", "mmproj-Qwen3-ASR-0.6B-Q8_0.gguf", 214'392'480};

constexpr std::string_view kLlamaLicense = "Apache-2.0 (Qwen3-ASR weights); llama.cpp MIT.";
constexpr std::string_view kLlamaLocalRuntime =
    "The pinned llama.cpp build serves the model on this computer; voice activity detection runs on the CPU.";
constexpr std::string_view kLlamaMetalRuntime =
    "The pinned llama.cpp build serves the model on Apple Silicon; sectioning is local.";
constexpr std::string_view kLlamaCudaPlatform = "Linux x64 with an NVIDIA graphics card and CUDA 13.x.";
constexpr std::string_view kLlamaCpuPlatform = "Linux x64; runs on the CPU.";
constexpr std::string_view kLlamaMetalPlatform = "Apple Silicon Macs only.";
constexpr std::string_view kLlamaGuidance = "Best for multilingual dictation when the computer has memory to spare.";
constexpr std::string_view kLlamaMeasurement = "Not yet measured on this platform.";
constexpr std::string_view kQ8Quantization = "Q8_0 decoder + Q8_0 audio encoder";
// Only the decoder drops to 4 bits; the audio encoder stays at Q8_0. For the 1.7B model this
// brings decoder and encoder together from 2,520,744,288 bytes to 1,638,144,896.
constexpr std::string_view kQ4Quantization = "Q4_K_M decoder + Q8_0 audio encoder";

// The CUDA and Metal Q8 rows share one pair of files, as do the CPU and Metal Q4 rows; the last
// field, the backend, is what sets them apart. It selects the server program and the layer count
// at start. It defaults to Cpu in the header, so a GPU row that omits it would compile and run on
// the CPU.
constexpr std::array kLlamaSpeech = {
    LlamaSpeechModel{"qwen3-asr-1.7b-q8-cuda", "Qwen3-ASR 1.7B (Q8 CUDA)", "Multilingual · NVIDIA CUDA · llama.cpp",
                     kQ8Decoder17, kQ8Encoder17, kLlamaLicense, kLlamaLocalRuntime, kQ8Quantization,
                     kLlamaCudaPlatform, kLlamaGuidance, kLlamaMeasurement, LlamaBackend::Cuda},
    LlamaSpeechModel{"qwen3-asr-1.7b-q4-cpu", "Qwen3-ASR 1.7B (Q4 CPU)", "Multilingual · CPU · llama.cpp",
                     kQ4Decoder17, kQ4Encoder17, kLlamaLicense, kLlamaLocalRuntime, kQ4Quantization,
                     kLlamaCpuPlatform, kLlamaGuidance, kLlamaMeasurement, LlamaBackend::Cpu},
    LlamaSpeechModel{"qwen3-asr-0.6b-q8-cpu", "Qwen3-ASR 0.6B (Q8 CPU)", "Multilingual · CPU · llama.cpp",
                     kQ8Decoder06, kQ8Encoder06, kLlamaLicense, kLlamaLocalRuntime, kQ8Quantization,
                     kLlamaCpuPlatform, kLlamaGuidance, kLlamaMeasurement, LlamaBackend::Cpu},
    LlamaSpeechModel{"qwen3-asr-1.7b-q8-metal", "Qwen3-ASR 1.7B (Q8 Metal)", "Multilingual · Apple Metal · llama.cpp",
                     kQ8Decoder17, kQ8Encoder17, kLlamaLicense, kLlamaMetalRuntime, kQ8Quantization,
                     kLlamaMetalPlatform, kLlamaGuidance, kLlamaMeasurement, LlamaBackend::Metal},
    LlamaSpeechModel{"qwen3-asr-1.7b-q4-metal", "Qwen3-ASR 1.7B (Q4 Metal)", "Multilingual · Apple Metal · llama.cpp",
                     kQ4Decoder17, kQ4Encoder17, kLlamaLicense, kLlamaMetalRuntime, kQ4Quantization,
                     kLlamaMetalPlatform, kLlamaGuidance, kLlamaMeasurement, LlamaBackend::Metal},
};

// The first row of the table with exactly this id; the size check comes before the byte compare.
template <typename Row, std::size_t N>
const Row* find_row(const std::array<Row, N>& rows, std::string_view id) {
  // A linear scan is enough for tables this short. Matching is on the whole id: "whisper-small"
  // does not find "whisper-small.en", and an empty id finds nothing because no row has one.
  for (const Row& row : rows) {
    if (row.id.size() == id.size() && row.id == id) return &row;
  }
  return nullptr;
}

}  // namespace

// These strings are more than labels: wait_until_ready compares the name with "cpu" to decide
// whether it must see offloaded layers, so a changed spelling would make CPU starts wait for a
// report until they time out.
std::string_view llama_backend_name(LlamaBackend backend) {
  switch (backend) {
    case LlamaBackend::Cuda: return "cuda";
    case LlamaBackend::Cpu: return "cpu";
    case LlamaBackend::Metal: return "metal";
  }
  // Reached only by a value outside the named backends. The switch has no default, which lets the
  // compiler warn when a new enumerator is left out.
  return "cpu";
}

// Rows come in table order, which is also the search order of the find functions.
std::span<const MetalWhisperModel> metal_whisper_models() { return kMetalWhisper; }
std::span<const GpuSpeechModel> gpu_speech_models() { return kGpuSpeech; }
std::span<const WhisperModel> cpu_whisper_models() { return kCpuWhisper; }
std::span<const SherpaCpuModel> sherpa_cpu_models() { return kSherpaCpu; }
std::span<const LlamaSpeechModel> llama_speech_models() { return kLlamaSpeech; }

// Each lookup searches its own table only, so null means "not of this family", not "unknown
// model". Trying the lookups in turn is how a caller finds an id's family.
const MetalWhisperModel* find_metal_whisper_model(std::string_view id) { return find_row(kMetalWhisper, id); }
const GpuSpeechModel* find_gpu_speech_model(std::string_view id) { return find_row(kGpuSpeech, id); }
const WhisperModel* find_cpu_whisper_model(std::string_view id) { return find_row(kCpuWhisper, id); }
const SherpaCpuModel* find_sherpa_cpu_model(std::string_view id) { return find_row(kSherpaCpu, id); }
const LlamaSpeechModel* find_llama_speech_model(std::string_view id) { return find_row(kLlamaSpeech, id); }

// True does not promise a llama.cpp row: for "qwen3-asr-1.7b" find_llama_speech_model still
// returns null, so callers must test its result. The sherpa CUDA id "qwen3-asr-1.7b-fp16-cuda"
// gives false.
bool is_llama_speech_model(std::string_view id) {
  return id == "qwen3-asr-1.7b" || find_llama_speech_model(id) != nullptr;
}

models::VerifyOutcome gpu_model_install_state(const std::filesystem::path& models_dir, std::string_view id,
                                              std::uint8_t mode) {
  // Ids outside the CUDA table stop here, before the readiness service is asked.
  if (find_gpu_speech_model(id) == nullptr) return models::VerifyOutcome::Missing;
  // Uses the process-wide readiness object; unlike the speech server's options, there is no way to
  // pass another. Any mode other than 1 is handed on as false.
  return models::model_readiness().gpu_model_install_state(models_dir, id, mode == 1);
}

}  // namespace vx::engines
