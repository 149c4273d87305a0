/*
 * Transcribes one span of samples with whichever backend the engine holds and returns both kinds
 * of answer in the same result type. For a local server the samples become 16-bit WAV, then base64
 * inside a JSON chat request, and the reply's structure is checked before its text is used. For an
 * offline recognizer a stream is created, fed, decoded and read in that order, then released. The
 * server path fills the finish reason and completion count, the recognizer path the token count
 * and, for some models, the token pieces.
 */
#include "engines/qwen_section.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <variant>

#include <nlohmann/json.hpp>

#include "audio/meeting_wav.hpp"
#include "common/http.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"
#include "engines/local_speech_server.hpp"
#include "engines/model_tables.hpp"
#include "engines/sherpa_runtime.hpp"

namespace vx::engines {

namespace {

constexpr std::uint32_t kSpeechRate = 16000;
constexpr std::size_t kCountedSamples = 960'000;
constexpr std::size_t kSamplesPerToken = 2'000;
constexpr std::uint32_t kExtraTokens = 32;
constexpr std::size_t kReadPiece = 64 * 1024;
constexpr std::int32_t kMostTokenPieces = 4096;

// The token fields of the library's offline result record, in its order after the text.
struct OfflineResultTokens {
  const char* text;
  float* timestamps;
  std::int32_t count;
  const char* tokens;
  const char* const* tokens_arr;
};

// Needs a finite sample, which encode_section_wav checks first. 0.5 becomes 16384 and -1.0 becomes
// -32768, but 1.0 scales to 32768 and is clamped to 32767 to fit.
std::int16_t speech_pcm_sample(float sample) {
  const double scaled = std::round(static_cast<double>(std::clamp(sample, -1.0f, 1.0f)) * 32768.0);
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
}

Result<QwenSectionResult> decode_offline(const SherpaEngine& engine, const sherpa::OfflineRecognizer* recognizer,
                                         std::span<const float> samples) {
  const SherpaCpuFunctions& api = engine.api;
  const sherpa::OfflineStream* stream = api.create_offline_stream(recognizer);
  // The only early return, as there is no stream to release yet. Later failures go into `outcome`
  // so that the release calls below still run.
  if (stream == nullptr) return fail("Cannot start optional-model recognition.");
  api.accept_waveform_offline(stream, static_cast<std::int32_t>(kSpeechRate), samples.data(),
                              static_cast<std::int32_t>(samples.size()));
  api.decode_offline_stream(recognizer, stream);
  const sherpa::OfflineRecognizerResultHead* head = api.get_offline_stream_result(stream);
  QwenSectionResult section;
  // Starts as an empty success, which is what a null result record yields.
  Result<QwenSectionResult> outcome = section;
  if (head != nullptr) {
    // Field order and types must match the library's record, since its memory is read through this
    // struct.
    const auto* result = reinterpret_cast<const OfflineResultTokens*>(head);
    // The text is copied out here because the record is released before this function returns.
    section.text = result->text != nullptr ? text::to_valid_utf8(result->text) : std::string();
    section.token_count = static_cast<std::uint32_t>(std::max<std::int32_t>(result->count, 0));
    outcome = section;
    // Other models leave token_pieces unset, as does a count of zero, and parse_qwen_output then
    // skips its check of the marker's token.
    if (is_llama_speech_model(engine.model_id)) {
      // The count is checked before it bounds the loop over the library's array, and a null entry
      // ends that loop through `outcome`.
      if (result->count < 0) {
        outcome = fail("Optional-model recognition returned a negative token count.");
      } else if (result->count > kMostTokenPieces) {
        outcome = fail("Optional-model recognition returned an invalid token count.");
      } else if (result->count > 0 && result->tokens_arr == nullptr) {
        outcome = fail("Optional-model recognition returned tokens without a token array.");
      } else if (result->count > 0) {
        std::vector<std::string> pieces;
        for (std::int32_t i = 0; i < result->count && outcome; ++i) {
          if (result->tokens_arr[i] == nullptr) {
            outcome = fail("Optional-model recognition returned a null token piece.");
          } else {
            pieces.push_back(text::to_valid_utf8(result->tokens_arr[i]));
          }
        }
        if (outcome) outcome->token_pieces = std::move(pieces);
      }
    }
    api.destroy_offline_recognizer_result(head);
  }
  api.destroy_offline_stream(stream);
  return outcome;
}

}  // namespace

// Allows one token per started 2,000 samples, an eighth of a second, plus 32. 16,000 samples give
// 8 + 32 = 40, 2,001 give 2 + 32 = 34, and from 960,000 up the result stays 512. Capping the
// samples first also keeps the rounding sum from overflowing.
std::uint32_t speech_max_tokens(std::size_t sample_count) {
  const std::size_t counted = std::min(sample_count, kCountedSamples);
  const std::size_t tokens = (counted + kSamplesPerToken - 1) / kSamplesPerToken;
  return static_cast<std::uint32_t>(std::min<std::size_t>(tokens, 480)) + kExtraTokens;
}

Result<std::string> encode_section_wav(std::span<const float> samples) {
  auto header = audio::meeting_wav_header(samples.size(), kSpeechRate);
  if (!header) return fail("Cannot encode speech audio: " + header.error());
  std::string wav(reinterpret_cast<const char*>(header->data()), header->size());
  wav.reserve(header->size() + 2 * samples.size());
  for (const float sample : samples) {
    if (!std::isfinite(sample)) return fail("Speech audio contains a non-finite sample.");
    // Going through an unsigned value gives the two bytes, low one first, without sign extension:
    // -2 is 0xFFFE and is written as FE FF.
    const auto value = static_cast<std::uint16_t>(speech_pcm_sample(sample));
    wav.push_back(static_cast<char>(value & 0xFF));
    wav.push_back(static_cast<char>(value >> 8));
  }
  return wav;
}

std::string encode_base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  // Whole groups of three bytes per call keep the padding for the very end.
  constexpr std::size_t kChunk = 3 * 16 * 1024;
  // EVP_EncodeBlock writes a terminating NUL after the 65,536 characters of a full chunk, hence
  // the extra byte; only the returned length is appended.
  std::array<unsigned char, kChunk / 3 * 4 + 1> encoded;
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, bytes.size() - at);
    const int written = EVP_EncodeBlock(encoded.data(), reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                        static_cast<int>(n));
    out.append(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(std::max(written, 0)));
  }
  return out;
}

Result<LocalSpeechReply> read_speech_completion(std::string_view body) {
  constexpr std::string_view kMalformed = "Local speech server returned malformed completion JSON.";
  auto parsed = json::parse_strict(body);
  if (!parsed || !parsed->is_object()) return fail(std::string(kMalformed));
  const json::Value& completion = *parsed;
  const auto choices = completion.find("choices");
  if (choices == completion.end() || !choices->is_array()) return fail(std::string(kMalformed));
  std::optional<std::int64_t> tokens;
  // Usage may be missing or null, which leaves the count unset; a present value of the wrong type
  // makes the whole reply malformed.
  if (const auto usage = completion.find("usage"); usage != completion.end() && !usage->is_null()) {
    if (!usage->is_object()) return fail(std::string(kMalformed));
    if (const auto count = usage->find("completion_tokens"); count != usage->end() && !count->is_null()) {
      auto value = json::to_i64(*count, "completion_tokens");
      if (!value) return fail(std::string(kMalformed));
      tokens = *value;
    }
  }
  LocalSpeechReply reply;
  // Each choice must be well formed, though only the first supplies the reply, so a bad second
  // choice still fails it.
  for (const json::Value& choice : *choices) {
    if (!choice.is_object()) return fail(std::string(kMalformed));
    const auto message = choice.find("message");
    const auto reason = choice.find("finish_reason");
    if (message == choice.end() || !message->is_object() || reason == choice.end() || !reason->is_string()) {
      return fail(std::string(kMalformed));
    }
    const auto content = message->find("content");
    if (content == message->end() || !content->is_string()) return fail(std::string(kMalformed));
    // Both sides refer to elements of the same array, so equal addresses mean the first choice.
    if (&choice == &choices->front()) {
      reply.content = content->get<std::string>();
      reply.finish_reason = reason->get<std::string>();
    }
  }
  if (choices->empty()) return fail("Local speech server returned no completion choice.");
  // "length" is an accepted ending; parse_qwen_output uses it to drop a looping answer.
  if (reply.finish_reason != "stop" && reply.finish_reason != "length") {
    return fail("Local speech server returned an unsupported finish reason.");
  }
  if (tokens && *tokens < 0) return fail("Local speech server returned an invalid completion token count.");
  reply.completion_tokens = tokens;
  return reply;
}

Result<LocalSpeechReply> transcribe_local_speech(const LocalSpeechServer& server, std::span<const float> samples) {
  VX_ASSIGN_OR_RETURN(const std::string wav, encode_section_wav(samples));
  nlohmann::ordered_json body;
  body["messages"] = nlohmann::ordered_json::array(
      {{{"role", "user"},
        {"content",
         nlohmann::ordered_json::array({{{"type", "input_audio"},
                                         {"input_audio", {{"data", encode_base64(wav)}, {"format", "wav"}}}}})}}});
  body["temperature"] = 0;
  // The limit grows with the audio, so a short section cannot ask for as many tokens as a long
  // one.
  body["max_tokens"] = speech_max_tokens(samples.size());
  body["cache_prompt"] = false;

  HttpSettings settings;
  settings.no_proxy = true;
  settings.connect_timeout = server.connect_timeout();
  settings.response_timeout = server.request_limit();
  // An absolute time, taken after the WAV and base64 encoding, so that work does not use up the
  // request limit.
  settings.deadline = HttpClock::now() + server.request_limit();
  HttpRequest request;
  request.method = "POST";
  request.url = server.base_url() + "/v1/chat/completions";
  request.headers = {{"Authorization", "Bearer " + server.api_key()}, {"Content-Type", "application/json"}};
  request.body = json::write_compact(body);

  auto response = http_send(settings, request, follow_no_redirect);
  if (!response) return fail("Local speech request failed: " + response.error().text);
  if (response->status() >= 400) return fail("Local speech server refused the request: " + response->status_text());

  std::string answer;
  std::array<std::byte, kReadPiece> piece;
  // The limit itself is allowed: an answer of exactly that size is read on to see whether more
  // follows. The buffer can pass the limit by at most one piece before the loop ends and the check
  // below fails it.
  while (answer.size() <= kSpeechResponseLimitBytes) {
    const auto got = response->read(piece);
    if (!got) return fail("Cannot read local speech response: " + got.error().text);
    if (*got == 0) break;
    answer.append(reinterpret_cast<const char*>(piece.data()), *got);
  }
  if (answer.size() > kSpeechResponseLimitBytes) return fail("Local speech response exceeded the size limit.");
  return read_speech_completion(answer);
}

Result<QwenSectionResult> transcribe_qwen_section(const SherpaEngine& engine, std::span<const float> samples) {
  if (const auto* server = std::get_if<std::unique_ptr<LocalSpeechServer>>(&engine.backend)) {
    // Holding the server type does not mean a server exists; the pointer may be null.
    if (!*server) return fail("Local speech server is not running.");
    VX_ASSIGN_OR_RETURN(LocalSpeechReply reply, transcribe_local_speech(**server, samples));
    QwenSectionResult section;
    section.text = std::move(reply.content);
    section.completion_token_count = reply.completion_tokens;
    // Setting the finish reason is what makes parse_qwen_output read completion_token_count
    // instead of token_count.
    section.finish_reason = std::move(reply.finish_reason);
    return section;
  }
  return decode_offline(engine, std::get<SherpaEngine::OfflineRecognizer>(engine.backend), samples);
}

// Looser than recognise_asr_header: the label need not be a known language name, only letters and
// hyphens. "language English<asr_text>" gives "English" with its case kept; "none", a bare marker
// or extra words give nothing.
std::optional<std::string> parse_asr_language_label(std::string_view text) {
  const std::size_t marker = text.find(kAsrMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  const std::vector<std::string_view> words = split_at_white_space(text.substr(0, marker));
  std::string_view label;
  if (words.size() == 2) {
    if (!is_asr_header_word(words[0])) return std::nullopt;
    label = words[1];
  } else if (words.size() == 1) {
    label = words[0];
  } else {
    return std::nullopt;
  }
  if (text::equals_ascii_ci(label, "none")) return std::nullopt;
  for (std::size_t at = 0; at < label.size();) {
    const text::Decoded d = text::decode_at(label, at);
    if (!text::is_alphabetic(d.code_point) && d.code_point != U' ' && d.code_point != U'-') return std::nullopt;
    at += d.length;
  }
  return std::string(label);
}

}  // namespace vx::engines
