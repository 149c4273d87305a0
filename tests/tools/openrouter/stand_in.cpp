/*
 * Plays OpenRouter's HTTP interface for tests: chat completions, the model lists and the sign-in
 * exchange. Each request passes through State::answer, which takes the path's next scripted reply
 * or else a built-in one, then logs the request and counts its arrival. Tests script replies and
 * wait for arrivals through OpenRouterStandIn, which shares the State with the server's responder,
 * so a mutex guards what both touch. Sign-in hands out a code at one path and trades it for a key
 * at another, joined by the stored challenge.
 */
#include "tools/openrouter/stand_in.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/connection_key.hpp"
#include "common/digest.hpp"
#include "platform/web_browser.hpp"
#include "tools/base64_decode.hpp"

namespace vx::test {

namespace {

using Json = nlohmann::ordered_json;

// One entry of the model catalogue. The id is the key for lookups, and its ending also sets the
// price in model_element.
struct StandInModel {
  const char* id;
  const char* name;
  std::vector<std::string> input;
  std::vector<std::string> output;
  // Supported efforts; none: the model has no `reasoning` member.
  std::optional<std::vector<std::string>> efforts;
};

// Built on the first call and kept for the life of the process, so pointers from find_model stay
// valid. The model list, the endpoint replies and the zdr reply all draw on it, and so agree with
// each other.
const std::vector<StandInModel>& stand_in_models() {
  static const std::vector<StandInModel> models = {
      {"z-ai/glm-5.3-flash", "Z.ai: GLM 5.3 Flash", {"text"}, {"text"}, {{"low", "medium", "high"}}},
      {"openai/gpt-6-luna", "OpenAI: GPT-6 Luna", {"text", "image"}, {"text"}, {{"minimal", "low", "medium", "high", "xhigh"}}},
      {"anthropic/claude-haiku-5.5", "Anthropic: Claude Haiku 5.5", {"text", "image"}, {"text"},
       {{"low", "medium", "high", "xhigh"}}},
      {"openai/gpt-6.1-sol", "OpenAI: GPT-6.1 Sol", {"text", "image"}, {"text"}, {{"low", "medium", "high"}}},
      {"anthropic/claude-sonnet-5.5", "Anthropic: Claude Sonnet 5.5", {"text", "image"}, {"text"},
       {{"low", "medium", "high", "xhigh", "max"}}},
      {"google/gemini-3.8-flash", "Google: Gemini 3.8 Flash", {"text", "image", "audio"}, {"text"},
       {{"minimal", "low", "medium", "high"}}},
      {"x-ai/grok-4.7", "xAI: Grok 4.7", {"text"}, {"text"}, {{"low", "high"}}},
      {"meta-llama/llama-5-8b-instruct", "Meta: Llama 5 8B Instruct", {"text"}, {"text"}, std::nullopt},
      {"meta-llama/llama-5-8b-instruct:free", "Meta: Llama 5 8B Instruct (free)", {"text"}, {"text"}, std::nullopt},
      {"mistralai/voxtral-small-2", "Mistral: Voxtral Small 2", {"text", "audio"}, {"text"}, std::nullopt},
      {"black-forest-labs/flux-3-pro", "Black Forest Labs: FLUX.3 Pro", {"text", "image"}, {"image"}, std::nullopt},
  };
  return models;
}

// Matches the whole id, so the plain and the `:free` form of a model are two different entries.
// Gives nullptr for an unknown id.
const StandInModel* find_model(std::string_view id) {
  for (const StandInModel& m : stand_in_models()) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

// Prices are strings, and both are "0" for an id ending in `:free`. A model with efforts gains
// `reasoning` in two places: among its supported parameters and as a member of its own.
Json model_element(const StandInModel& m) {
  const bool free = std::string_view(m.id).ends_with(":free");
  Json element = {
      {"id", m.id},
      {"name", m.name},
      {"created", 1'750'000'000},
      {"description", fmt::format("{}, served by the stand-in.", m.name)},
      {"context_length", 131'072},
      {"architecture",
       {{"modality", "text->text"}, {"input_modalities", m.input}, {"output_modalities", m.output}, {"tokenizer", "Other"}}},
      {"pricing", {{"prompt", free ? "0" : "0.0000004"}, {"completion", free ? "0" : "0.0000016"}}},
      {"top_provider", {{"context_length", 131'072}, {"max_completion_tokens", 65'536}, {"is_moderated", false}}},
      {"supported_parameters",
       m.efforts ? std::vector<std::string>{"max_tokens", "temperature", "reasoning", "include_reasoning"}
                 : std::vector<std::string>{"max_tokens", "temperature"}},
  };
  if (m.efforts) {
    element["reasoning"] = {{"supported_efforts", *m.efforts},
                            {"default_effort", "medium"},
                            {"mandatory", false},
                            {"default_enabled", true}};
  }
  return element;
}

// For example, 404 and "Not Found" give {"error":{"code":404,"message":"Not Found"}}. The HTTP
// status is set separately, by json_reply.
Json error_body(int code, std::string_view message) { return Json{{"error", {{"code", code}, {"message", message}}}}; }

ScriptedReply json_reply(int status, const Json& body) {
  ScriptedReply reply;
  reply.status = status;
  reply.body = body.dump();
  return reply;
}

ScriptedReply redirect_reply(std::string location) {
  ScriptedReply reply;
  reply.status = 302;
  reply.headers = {{"Location", std::move(location)}};
  return reply;
}

// A multimap keeps repeated names, which lets only_value tell a repeated parameter from a single
// one.
std::multimap<std::string, std::string> query_pairs(std::string_view query) {
  std::multimap<std::string, std::string> pairs;
  for (auto& pair : platform::decode_form_pairs(query)) pairs.insert(std::move(pair));
  return pairs;
}

// A missing name and a repeated one both give nothing: `code=a&code=b` has no usable code, rather
// than the first or the last.
std::optional<std::string> only_value(const std::multimap<std::string, std::string>& pairs, const std::string& name) {
  if (pairs.count(name) != 1) return std::nullopt;
  return pairs.find(name)->second;
}

// Leaves letters, digits and - _ . ~ as they are and writes every other byte as % and two hex
// digits: "a b/c" becomes "a%20b%2Fc".
std::string percent_encode(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // isalnum is undefined for negative values, which a plain char can hold for bytes above 127.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

// The S256 challenge of PKCE: the SHA-256 digest of the verifier in base64url. exchange_key
// compares it with the challenge that sign_in_page stored.
std::string pkce_challenge(std::string_view verifier) {
  Sha256 sha;
  sha.update(verifier);
  const Sha256Digest digest = sha.finish();
  return ai::encode_base64url(std::as_bytes(std::span<const std::uint8_t>(digest)));
}

// A status no server sends marks the unscripted answer.
constexpr int kUnscriptedStatus = 0;

// Reads from the highest byte down, so the bytes 80 3E give 0x3E80, which is 16000. The caller
// must have checked that `width` bytes exist at `at`; a width above 4 would overflow the result.
std::uint32_t little_endian(std::string_view bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

// The "fmt " fields and the 16-bit samples of a RIFF WAV file, walking its chunks.
Result<SpeechChunk> read_wav_bytes(std::string_view wav) {
  // The file's head is 12 bytes: RIFF, a four-byte size, and WAVE. The size field is not compared
  // with the real length.
  if (wav.size() < 12 || wav.substr(0, 4) != "RIFF" || wav.substr(8, 4) != "WAVE") return fail("not a RIFF WAV file");
  SpeechChunk chunk;
  bool have_format = false;
  for (std::size_t at = 12; at + 8 <= wav.size();) {
    const std::string_view id = wav.substr(at, 4);
    const std::size_t size = little_endian(wav, at + 4, 4);
    const std::size_t body = at + 8;
    // The loop condition keeps `body` within the file, so this subtraction cannot wrap. Comparing
    // this way also avoids adding a large size to an offset.
    if (size > wav.size() - body) return fail(fmt::format("the {} chunk runs past the file", id));
    if (id == "fmt ") {
      if (size < 16) return fail("a short fmt chunk");
      chunk.format_tag = static_cast<std::uint16_t>(little_endian(wav, body, 2));
      chunk.channels = static_cast<std::uint16_t>(little_endian(wav, body + 2, 2));
      chunk.sample_rate = little_endian(wav, body + 4, 4);
      // Bits per sample sit at offset 14, after the byte rate and block alignment, which are
      // skipped. That is why at least 16 bytes were required.
      chunk.bits_per_sample = static_cast<std::uint16_t>(little_endian(wav, body + 14, 2));
      have_format = true;
    } else if (id == "data") {
      if (!have_format) return fail("data before the fmt chunk");
      // Other formats return with their header fields and no samples, so the caller can see what
      // was sent and refuse it itself.
      if (chunk.format_tag == 1 && chunk.bits_per_sample == 16) {
        if (size % 2 != 0) return fail("an odd 16-bit data length");
        chunk.samples.resize(size / 2);
        for (std::size_t i = 0; i < chunk.samples.size(); ++i) {
          // The cast restores the sign: the bytes FF FF read as 65535 and become -1.
          chunk.samples[i] = static_cast<std::int16_t>(little_endian(wav, body + 2 * i, 2));
        }
      }
      return chunk;
    }
    // RIFF chunks start on even offsets, so an odd size is followed by a padding byte: a 5-byte
    // chunk moves the position on by 6.
    at = body + size + (size % 2);
  }
  return fail("no data chunk");
}

// Builds one reply from a script's object, member by member in document order. An unknown name or
// a wrong type is an error, so a misspelt script fails at loading and not as a puzzling reply
// later.
Result<ScriptedReply> reply_from_script(const Json& item) {
  if (!item.is_object()) return fail("a scripted answer must be an object");
  ScriptedReply reply;
  bool status_given = false;
  for (const auto& [key, value] : item.items()) {
    if (key == "status" && value.is_number_integer()) {
      reply.status = value.get<int>();
      status_given = true;
    } else if (key == "headers" && value.is_object()) {
      for (const auto& [name, text] : value.items()) {
        if (!text.is_string()) return fail(fmt::format("header {} must be a string", name));
        reply.headers.emplace_back(name, text.get<std::string>());
      }
    } else if (key == "body" && value.is_string()) {
      reply.body = value.get<std::string>();
    } else if (key == "json") {
      // Any JSON value is accepted here and sent as its text. If both `body` and `json` are given,
      // the later one wins.
      reply.body = value.dump();
    } else if (key == "chunked" && value.is_boolean()) {
      reply.chunked = value.get<bool>();
    } else if (key == "stall_before_head" && value.is_boolean()) {
      reply.stall_before_head = value.get<bool>();
    } else if (key == "stall_after_bytes" && value.is_number_unsigned()) {
      reply.stall_after_bytes = value.get<std::size_t>();
    } else if (key == "drop_after_bytes" && value.is_number_unsigned()) {
      reply.drop_after_bytes = value.get<std::size_t>();
    } else if (key == "bytes_per_second" && value.is_number_unsigned()) {
      // Only the value true is accepted; `"unscripted": false` falls through to the error below.
      reply.bytes_per_second = value.get<std::uint64_t>();
    } else if (key == "unscripted" && value == true) {
      reply.status = kUnscriptedStatus;
      status_given = true;
    } else if (key == "redirect" && value.is_string()) {
      reply.headers.emplace_back("Location", value.get<std::string>());
      // 302 is just the default for a redirect: an earlier `status` is kept, and a later one
      // overwrites it.
      if (!status_given) reply.status = 302;
    } else {
      return fail(fmt::format("unknown or mistyped member `{}` of a scripted answer", key));
    }
  }
  return reply;
}

}  // namespace

// What the server's responder and the test's own calls share. The mutex guards the maps and the
// code counter and keeps log lines whole; the log path is set before the server exists.
struct OpenRouterStandIn::State {
  std::optional<std::filesystem::path> log;
  std::mutex mutex;
  std::condition_variable arrived;
  std::map<std::string, std::size_t> arrivals;
  std::map<std::string, std::vector<ScriptedReply>> scripts;
  // How many times each path's script has been asked for a reply; setting a new script clears the
  // entry.
  std::map<std::string, std::size_t> played;
  // Authorisation codes handed out by /auth, with the challenge each was shown.
  std::map<std::string, std::string> challenges;
  std::size_t codes_issued = 0;

  // Routing comes before the lock, because scripted, sign_in_page and exchange_key lock the same
  // non-recursive mutex. The log line is written before the arrival is counted, so a test woken by
  // wait_for_requests finds it in the file. The reply itself has not been sent by then.
  ScriptedReply answer(const SeenRequest& request) {
    ScriptedReply reply = route(request);
    {
      const std::lock_guard lock(mutex);
      if (log) {
        std::ofstream out(*log, std::ios::app);
        out << request_log_line(request, reply.status) << '\n';
      }
      ++arrivals[request.path];
    }
    arrived.notify_all();
    return reply;
  }

  // Plays the path's replies in order and then repeats the last: a script of A and B gives A, B, B
  // and so on. No script, or an empty one, gives nothing.
  std::optional<ScriptedReply> scripted(const std::string& path) {
    const std::lock_guard lock(mutex);
    const auto it = scripts.find(path);
    if (it == scripts.end() || it->second.empty()) return std::nullopt;
    std::size_t& next = played[path];
    const ScriptedReply reply = it->second[std::min(next, it->second.size() - 1)];
    ++next;
    return reply;
  }

  // A script goes before the built-in answers, whatever the method. An unscripted marker uses up
  // its turn and then falls through, so a script can fail the first call and let the second have
  // the normal answer.
  ScriptedReply route(const SeenRequest& request) {
    if (auto reply = scripted(request.path); reply && reply->status != kUnscriptedStatus) return *reply;
    const std::string& path = request.path;
    if (path == "/api/v1/chat/completions" && request.method == "POST") return chat(request);
    if (path == "/api/v1/models" && request.method == "GET") return json_reply(200, Json::parse(default_models_document()));
    if (path == "/api/v1/endpoints/zdr" && request.method == "GET") return zdr();
    if (path.starts_with("/api/v1/models/") && path.ends_with("/endpoints") && request.method == "GET") {
      // 15 is the length of the leading part and 10 that of the ending, which leaves the id,
      // slashes included: x-ai/grok-4.7.
      return endpoints(path.substr(15, path.size() - 15 - 10));
    }
    if (path == "/auth" && request.method == "GET") return sign_in_page(request);
    if (path == "/api/v1/auth/keys" && request.method == "POST") return exchange_key(request);
    if (path == "/connect/openrouter" && request.method == "GET") return relay(request);
    return json_reply(404, error_body(404, "Not Found"));
  }

  static ScriptedReply chat(const SeenRequest& request) {
    const auto auth = request.headers.find("authorization");
    // "Bearer " is 7 characters, so a header with nothing after it counts as no key. Any other key
    // is accepted.
    if (auth == request.headers.end() || !auth->second.starts_with("Bearer ") || auth->second.size() <= 7) {
      return json_reply(401, error_body(401, "No auth credentials found"));
    }
    // With exceptions turned off, text that is not JSON gives a discarded value. It is not an
    // object, so it gets the 400 below.
    const Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("model") || !body["model"].is_string() || !body.contains("messages") ||
        !body["messages"].is_array()) {
      return json_reply(400, error_body(400, "The request needs a model and messages."));
    }
    // A request without a `stream` member is refused as well as one that asks for streaming.
    if (!body.contains("stream") || body["stream"] != false) {
      return json_reply(400, error_body(400, "The stand-in answers only with stream false."));
    }
    std::string content(kStandInCompletionText);
    // The optional says whether the request holds audio at all; the result inside says whether
    // that audio could be read. A request without audio keeps the fixed text.
    if (auto chunk = decode_speech_chunk(request.body)) {
      if (!*chunk || (*chunk)->format_tag != 1 || (*chunk)->channels != 1 || (*chunk)->sample_rate != 16'000 ||
          (*chunk)->bits_per_sample != 16) {
        return json_reply(400, error_body(400, "The stand-in hears only 16 kHz mono 16-bit PCM WAV audio."));
      }
      // The reply names the number of samples heard, so a test can tell whether audio was lost:
      // half a second at 16 kHz gives "8000 samples".
      content = fmt::format("{} samples", (*chunk)->samples.size());
    }
    const Json completion = {
        {"id", "gen-standin-1"},
        {"provider", "StandIn"},
        {"model", body["model"]},
        {"object", "chat.completion"},
        {"created", 1'750'000'000},
        {"choices",
         {{{"index", 0},
           {"finish_reason", "stop"},
           {"native_finish_reason", "stop"},
           {"message", {{"role", "assistant"}, {"content", content}, {"refusal", nullptr}}}}}},
        {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 7}, {"total_tokens", 19}}},
    };
    return json_reply(200, completion);
  }

  static ScriptedReply endpoints(const std::string& id) {
    const StandInModel* model = find_model(id);
    if (model == nullptr) return json_reply(404, error_body(404, "No endpoints found for " + id));
    const Json route = {{"name", fmt::format("StandIn | {}", id)},
                        {"provider_name", "StandIn"},
                        {"tag", kStandInRouteTag},
                        {"status", 0},
                        {"context_length", 131'072}};
    return json_reply(200, Json{{"data", {{"id", id}, {"name", model->name}, {"endpoints", Json::array({route})}}}});
  }

  // Lists every model of the catalogue, each with the same provider and route tag that endpoints
  // reports.
  static ScriptedReply zdr() {
    Json entries = Json::array();
    for (const StandInModel& m : stand_in_models()) {
      entries.push_back({{"model_id", m.id}, {"model_name", m.name}, {"provider_name", "StandIn"},
                         {"tag", kStandInRouteTag}, {"status", 0}});
    }
    return json_reply(200, Json{{"data", entries}});
  }

  // Signs in at once, with no page to confirm: it stores the challenge under a fresh code and
  // redirects to the callback with that code.
  ScriptedReply sign_in_page(const SeenRequest& request) {
    const auto pairs = query_pairs(request.query);
    const auto callback = only_value(pairs, "callback_url");
    const auto challenge = only_value(pairs, "code_challenge");
    const auto method = only_value(pairs, "code_challenge_method");
    // A SHA-256 digest is 32 bytes, which makes 43 base64url characters without padding. A
    // challenge of another length could never match in exchange_key.
    if (!callback || !callback->starts_with("https://") || !challenge || challenge->size() != 43 || method != "S256") {
      return json_reply(400, error_body(400, "The sign-in needs callback_url, code_challenge and S256."));
    }
    std::string code;
    {
      const std::lock_guard lock(mutex);
      code = fmt::format("vx-standin-code-{}", ++codes_issued);
      challenges[code] = *challenge;
    }
    // The callback may carry a query of its own: one ending in `?port=5000` gets `&code=`, one
    // without a question mark gets `?code=`.
    const char joiner = callback->find('?') == std::string::npos ? '?' : '&';
    return redirect_reply(fmt::format("{}{}code={}", *callback, joiner, percent_encode(code)));
  }

  ScriptedReply exchange_key(const SeenRequest& request) {
    const Json body = Json::parse(request.body, nullptr, false);
    // Gives nothing for a body that is not an object, a missing member or a value that is not a
    // string, so the check below covers them all.
    auto text = [&body](const char* key) -> std::optional<std::string> {
      if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return std::nullopt;
      return body[key].get<std::string>();
    };
    const auto code = text("code");
    const auto verifier = text("code_verifier");
    if (!code || !verifier || text("code_challenge_method") != "S256") {
      return json_reply(400, error_body(400, "The exchange needs code, code_verifier and S256."));
    }
    std::optional<std::string> challenge;
    {
      const std::lock_guard lock(mutex);
      // A code is good for one exchange.
      if (auto it = challenges.find(*code); it != challenges.end()) {
        challenge = it->second;
        // The code is used up before the verifier is compared, so a wrong verifier costs the code
        // too and the sign-in must start again.
        challenges.erase(it);
      }
    }
    if (!challenge || pkce_challenge(*verifier) != *challenge) {
      return json_reply(403, error_body(403, "Invalid code or code_verifier."));
    }
    return json_reply(200, Json{{"key", kStandInConnectionKey}, {"user_id", "user-standin"}});
  }

  // Sends the browser on to the local port named in the query. The port must be one to five
  // digits, since it goes into the address unencoded.
  static ScriptedReply relay(const SeenRequest& request) {
    const auto pairs = query_pairs(request.query);
    const auto port = only_value(pairs, "port");
    const auto state = only_value(pairs, "state");
    const auto code = only_value(pairs, "code");
    if (!port || port->empty() || port->size() > 5 ||
        !std::all_of(port->begin(), port->end(), [](char c) { return c >= '0' && c <= '9'; }) || !state ||
        state->empty() || !code) {
      return json_reply(400, error_body(400, "The relay needs port, state and code."));
    }
    // The query was decoded when it was split, so state and code must be encoded again; otherwise
    // a slash or & in them would change the new address.
    return redirect_reply(
        fmt::format("http://localhost:{}/openrouter/{}?code={}", *port, percent_encode(*state), percent_encode(*code)));
  }
};

OpenRouterStandIn::OpenRouterStandIn(const TestCa& ca, std::optional<std::filesystem::path> log)
    : state_(std::make_shared<State>()) {
  state_->log = std::move(log);
  StandInOptions options;
  // The lambda holds its own share of the state, so the state lives as long as the responder does.
  // Each request gets an answer, if only the 404 of route.
  options.responder = [state = state_](const SeenRequest& request) { return std::optional(state->answer(request)); };
  server_ = std::make_unique<HttpsStandIn>(ca, std::move(options));
}

OpenRouterStandIn::~OpenRouterStandIn() = default;

// Replaces the path's earlier script and starts from its first reply, even if the old one was
// partly played. An empty list brings back the built-in answers.
void OpenRouterStandIn::script(const std::string& path, std::vector<ScriptedReply> replies) {
  const std::lock_guard lock(state_->mutex);
  state_->scripts[path] = std::move(replies);
  state_->played.erase(path);
}

Result<> OpenRouterStandIn::load_script(std::string_view document) {
  const Json parsed = Json::parse(document, nullptr, false);
  if (!parsed.is_object()) return fail("a script must be a JSON object from path to answers");
  // Collected here first, so an error anywhere in the document leaves the scripts already in force
  // untouched.
  std::map<std::string, std::vector<ScriptedReply>> scripts;
  for (const auto& [path, answers] : parsed.items()) {
    if (!path.starts_with("/")) return fail(fmt::format("the script path {} does not start with /", path));
    std::vector<ScriptedReply>& replies = scripts[path];
    // A lone answer is treated as a list of one, which then repeats for each request to the path.
    for (const Json& item : answers.is_array() ? answers : Json::array({answers})) {
      auto reply = reply_from_script(item);
      if (!reply) return fail(fmt::format("{}: {}", path, reply.error()));
      replies.push_back(std::move(*reply));
    }
  }
  for (auto& [path, replies] : scripts) script(path, std::move(replies));
  return {};
}

// Filters the list from requests() and keeps its order. The path must match in full; the query is
// a separate field and plays no part.
std::vector<SeenRequest> OpenRouterStandIn::requests_to(std::string_view path) const {
  std::vector<SeenRequest> seen = requests();
  std::erase_if(seen, [path](const SeenRequest& r) { return r.path != path; });
  return seen;
}

// The count runs from the server's start and is not reset by waiting: after two requests, waiting
// for one more means asking for 3. Returns false when the limit passes first.
bool OpenRouterStandIn::wait_for_requests(const std::string& path, std::size_t count,
                                          std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->arrived.wait_for(lock, limit, [&] { return state_->arrivals[path] >= count; });
}

// Finds the first input_audio part in the messages and reads its WAV. Nothing means the body has
// no such part or is not a chat request; a failed result means the part is there but its data is
// unusable. Later audio parts are not looked at.
std::optional<Result<SpeechChunk>> decode_speech_chunk(std::string_view body) {
  const Json parsed = Json::parse(body, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("messages") || !parsed["messages"].is_array()) return std::nullopt;
  for (const Json& message : parsed["messages"]) {
    if (!message.is_object() || !message.contains("content") || !message["content"].is_array()) continue;
    for (const Json& part : message["content"]) {
      // A part without a type compares as null and is passed over, like text parts.
      if (!part.is_object() || part.value("type", Json()) != "input_audio") continue;
      const Json data = part.contains("input_audio") && part["input_audio"].is_object()
                            ? part["input_audio"].value("data", Json())
                            : Json();
      if (!data.is_string()) return Result<SpeechChunk>(fail("an input_audio part without data"));
      const auto wav = decode_base64(data.get<std::string>());
      if (!wav) return Result<SpeechChunk>(fail("input_audio data that is not Base64"));
      return read_wav_bytes(*wav);
    }
  }
  return std::nullopt;
}

// A marker for use in script lists: route recognises its status and gives the built-in answer for
// that turn. It is not meant to be sent.
ScriptedReply unscripted_reply() {
  ScriptedReply reply;
  reply.status = kUnscriptedStatus;
  return reply;
}

std::string request_log_line(const SeenRequest& request, int status) {
  Json headers = Json::object();
  for (const auto& [name, value] : request.headers) headers[name] = value;
  const Json line = {{"host", request.host},     {"method", request.method}, {"path", request.path},
                     {"query", request.query},   {"headers", headers},       {"body", request.body},
                     {"status", status}};
  // Bytes that are not valid UTF-8 are replaced, because dump would otherwise throw on them, and a
  // request body may hold any bytes. No indentation keeps each request on one line.
  return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The same document that route serves for the model list, so a test can start from it and script a
// changed copy.
std::string default_models_document() {
  Json data = Json::array();
  for (const StandInModel& m : stand_in_models()) data.push_back(model_element(m));
  return Json{{"data", data}}.dump();
}

}  // namespace vx::test
