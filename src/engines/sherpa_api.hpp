/*
 * Supplies the record types and function signatures needed to call a C library through pointers
 * looked up at run time. The configuration records nest by value into OfflineRecognizerConfig and
 * VadModelConfig, whose addresses go to the two create functions. From there a recognizer creates
 * streams, a stream takes samples and is decoded, and its result is read through a pointer; a
 * detector takes samples and hands out SpeechSegment records. Recognizers, streams, results,
 * detectors and segments each have their own destroy function. The assertions stop the build when
 * a checked size or offset shifts.
 */
#pragma once

#include <cstddef>
#include <cstdint>

// The parts of the sherpa-onnx 1.13.8 C API that the speech engines call, declared here from the
// published interface (the library is loaded at run time, never linked). Every record must have
// exactly the layout of the library's own; the sizes and offsets below are those of that release
// on x86-64 Linux, and a test feeds marked values through the real library to confirm them.
namespace vx::engines::sherpa {

// Two 4-byte integers fill 8 bytes, which is why model_config follows at offset 8 without padding.
struct FeatureConfig {
  std::int32_t sample_rate;
  std::int32_t feature_dim;
};

struct TransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};

// Shared by all model kinds that need just one path; each use takes 8 bytes in OfflineModelConfig.
struct SingleFileModelConfig {
  const char* model;
};

// Four pointers and three integers make 44 bytes, padded to 48 so that the next pointer is
// aligned.
struct WhisperModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  const char* task;
  std::int32_t tail_paddings;
  std::int32_t enable_token_timestamps;
  std::int32_t enable_segment_timestamps;
};

struct SenseVoiceModelConfig {
  const char* model;
  const char* language;
  std::int32_t use_itn;
};

struct MoonshineModelConfig {
  const char* preprocessor;
  const char* encoder;
  const char* uncached_decoder;
  const char* cached_decoder;
  const char* merged_decoder;
};

struct FireRedAsrModelConfig {
  const char* encoder;
  const char* decoder;
};

struct CanaryModelConfig {
  const char* encoder;
  const char* decoder;
  const char* src_lang;
  const char* tgt_lang;
  std::int32_t use_pnc;
};

// The integer between the last two pointers is followed by 4 bytes of padding: `language` at 64,
// `itn` at 72, `hotwords` at 80, 88 in total.
struct FunAsrNanoModelConfig {
  const char* encoder_adaptor;
  const char* llm;
  const char* embedding;
  const char* tokenizer;
  const char* system_prompt;
  const char* user_prompt;
  std::int32_t max_new_tokens;
  float temperature;
  float top_p;
  std::int32_t seed;
  const char* language;
  std::int32_t itn;
  const char* hotwords;
};

// Five 4-byte fields after four pointers end at 52, so `hotwords` moves to 56 and the record takes
// 64 bytes.
struct Qwen3AsrModelConfig {
  const char* conv_frontend;
  const char* encoder;
  const char* decoder;
  const char* tokenizer;
  std::int32_t max_total_len;
  std::int32_t max_new_tokens;
  float temperature;
  float top_p;
  std::int32_t seed;
  const char* hotwords;
};

struct CohereTranscribeModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  std::int32_t use_punct;
  std::int32_t use_itn;
};

// All model kinds are present in every instance, used or not. A field added, removed or resized
// shifts everything behind it: `whisper` sits at 40 because 24 + 8 + 8 bytes come before it, and
// `tokens` at 96 because 48 + 8 more do.
struct OfflineModelConfig {
  TransducerModelConfig transducer;
  SingleFileModelConfig paraformer;
  SingleFileModelConfig nemo_ctc;
  WhisperModelConfig whisper;
  SingleFileModelConfig tdnn;
  const char* tokens;
  std::int32_t num_threads;
  std::int32_t debug;
  const char* provider;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* telespeech_ctc;
  SenseVoiceModelConfig sense_voice;
  MoonshineModelConfig moonshine;
  FireRedAsrModelConfig fire_red_asr;
  SingleFileModelConfig dolphin;
  SingleFileModelConfig zipformer_ctc;
  CanaryModelConfig canary;
  SingleFileModelConfig wenet_ctc;
  SingleFileModelConfig omnilingual;
  SingleFileModelConfig medasr;
  FunAsrNanoModelConfig funasr_nano;
  SingleFileModelConfig fire_red_asr_ctc;
  Qwen3AsrModelConfig qwen3_asr;
  CohereTranscribeModelConfig cohere_transcribe;
};

// The 4 bytes of padding after `scale` bring this to 16, which puts decoding_method at 8 + 504 +
// 16 = 528.
struct LmConfig {
  const char* model;
  float scale;
};

struct HomophoneReplacerConfig {
  const char* dict_dir;
  const char* lexicon;
  const char* rule_fsts;
};

struct OfflineRecognizerConfig {
  FeatureConfig feat_config;
  OfflineModelConfig model_config;
  LmConfig lm_config;
  const char* decoding_method;
  std::int32_t max_active_paths;
  const char* hotwords_file;
  float hotwords_score;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  HomophoneReplacerConfig hr;
};

// The first field of the library's result record; the rest is never read here.
struct OfflineRecognizerResultHead {
  // Only the head is declared, so use this type through the pointer the library returns; its
  // sizeof is not the size of the real record.
  const char* text;
};

struct SileroVadModelConfig {
  const char* model;
  float threshold;
  float min_silence_duration;
  float min_speech_duration;
  std::int32_t window_size;
  float max_speech_duration;
};

// The second detector of the record has the same shape as Silero's.
using TenVadModelConfig = SileroVadModelConfig;

// The first detector's 32 bytes and two integers put `provider` at 40; `debug` is padded to 56,
// where the second detector's 32 bytes bring the total to 88.
struct VadModelConfig {
  SileroVadModelConfig silero_vad;
  std::int32_t sample_rate;
  std::int32_t num_threads;
  const char* provider;
  std::int32_t debug;
  TenVadModelConfig ten_vad;
};

// `start` is a sample position and `n` the number of floats behind `samples`. Each integer is
// padded to 8 bytes, giving 24.
struct SpeechSegment {
  std::int32_t start;
  float* samples;
  std::int32_t n;
};

// Opaque handles.
struct OfflineRecognizer;
struct OfflineStream;
struct VoiceActivityDetector;

// These figures assume 8-byte pointers, so a 32-bit build stops here. They catch a wrong size or a
// shifted offset, but not two neighbours of the same type that were swapped, such as `encoder` and
// `decoder`; the field order has to be kept by hand.
static_assert(sizeof(WhisperModelConfig) == 48);
static_assert(sizeof(MoonshineModelConfig) == 40);
static_assert(sizeof(FunAsrNanoModelConfig) == 88);
static_assert(sizeof(Qwen3AsrModelConfig) == 64);
static_assert(sizeof(CohereTranscribeModelConfig) == 32);
static_assert(offsetof(OfflineModelConfig, whisper) == 40);
static_assert(offsetof(OfflineModelConfig, tokens) == 96);
static_assert(offsetof(OfflineModelConfig, provider) == 112);
static_assert(offsetof(OfflineModelConfig, model_type) == 120);
static_assert(offsetof(OfflineModelConfig, qwen3_asr) == 408);
static_assert(sizeof(OfflineModelConfig) == 504);
static_assert(offsetof(OfflineRecognizerConfig, model_config) == 8);
static_assert(offsetof(OfflineRecognizerConfig, decoding_method) == 528);
static_assert(offsetof(OfflineRecognizerConfig, hr) == 584);
static_assert(sizeof(OfflineRecognizerConfig) == 608);
static_assert(sizeof(SileroVadModelConfig) == 32);
static_assert(offsetof(VadModelConfig, provider) == 40);
static_assert(sizeof(VadModelConfig) == 88);
static_assert(sizeof(SpeechSegment) == 24);

// Entry points, by the exact names the library exports.
using CreateOfflineRecognizerFn = const OfflineRecognizer*(const OfflineRecognizerConfig*);
using DestroyOfflineRecognizerFn = void(const OfflineRecognizer*);
using CreateOfflineStreamFn = const OfflineStream*(const OfflineRecognizer*);
using DestroyOfflineStreamFn = void(const OfflineStream*);
using AcceptWaveformOfflineFn = void(const OfflineStream*, std::int32_t sample_rate, const float* samples,
                                     std::int32_t n);
using DecodeOfflineStreamFn = void(const OfflineRecognizer*, const OfflineStream*);
using GetOfflineStreamResultFn = const OfflineRecognizerResultHead*(const OfflineStream*);
using DestroyOfflineRecognizerResultFn = void(const OfflineRecognizerResultHead*);
using CreateVoiceActivityDetectorFn = const VoiceActivityDetector*(const VadModelConfig*, float buffer_seconds);
using DestroyVoiceActivityDetectorFn = void(const VoiceActivityDetector*);
using VoiceActivityDetectorAcceptWaveformFn = void(const VoiceActivityDetector*, const float* samples, std::int32_t n);
using VoiceActivityDetectorQueryFn = std::int32_t(const VoiceActivityDetector*);
using VoiceActivityDetectorActionFn = void(const VoiceActivityDetector*);
using VoiceActivityDetectorFrontFn = const SpeechSegment*(const VoiceActivityDetector*);
using DestroySpeechSegmentFn = void(const SpeechSegment*);

}  // namespace vx::engines::sherpa
