#include "tools/openrouter/stand_in.hpp"
#include "vx_test_paths.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/addresses.hpp"
#include "ai/connection_key.hpp"
#include "ai/openrouter_http.hpp"
#include "ai/recommendations.hpp"
#include "common/digest.hpp"
#include "common/http.hpp"
#include "engines/qwen_section.hpp"
#include "platform/process.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The seam as the application's client sees it, for looking at answers the client never follows.
HttpResult<HttpResponse> raw_get(const std::string& url) {
  // Bypasses the OpenRouter client, so status and `Location` come back as sent instead of as an
  // error sentence.
  HttpRequest request;
  request.url = url;
  return http_send(with_test_seam(HttpSettings{}), request);
}

// Leaving out `key` sends no bearer header, which is how the tests provoke the refusal for a
// missing key. The result is the parsed JSON, or the client's error sentence for a failed request.
Result<json::Value> api(std::string method, std::string_view url, std::optional<json::Value> body = std::nullopt,
                        std::optional<std::string_view> key = std::nullopt) {
  ai::OpenRouterRequest request = ai::openrouter_http_client(10s).request(std::move(method), std::string(url));
  ai::add_openrouter_headers(request);
  if (key) ai::set_bearer_auth(request, *key);
  if (body) request.set_json_body(*body);
  return ai::send_openrouter_request(request, ai::kModelListResponseLimit);
}

std::string challenge_of(std::string_view verifier) {
  Sha256 sha;
  sha.update(verifier);
  const Sha256Digest digest = sha.finish();
  return ai::encode_base64url(std::as_bytes(std::span<const std::uint8_t>(digest)));
}

// The code /auth hands out, by following it and the relay as the browser would.
std::string sign_in_code(std::string_view challenge, int port, std::string_view state) {
  // The unencoded form of the address passed as `callback_url` below, kept to compare with the
  // redirect.
  const std::string relay = fmt::format("{}?port={}&state={}", ai::kSignInRelayUrl, port, state);
  // The callback address has a query of its own, so it is percent-encoded; a bare `&` would end
  // `callback_url` early and hand `state` to the sign-in page. For port 41234 and state 00a1beef
  // the tail `%3Fport%3D41234%26state%3D00a1beef` decodes to `?port=41234&state=00a1beef`.
  const std::string page = fmt::format("{}?callback_url={}&code_challenge={}&code_challenge_method=S256",
                                       ai::kSignInPageUrl, "https%3A%2F%2Fvoxtane.app%2Fconnect%2Fopenrouter%3Fport%3D" +
                                                               std::to_string(port) + "%26state%3D" + std::string(state),
                                       challenge);
  auto sent_on = raw_get(page);
  EXPECT_TRUE(sent_on);
  // ASSERT macros need a function returning void, so a failed request is reported with EXPECT and
  // ends here with an empty code, which the caller's own check then catches.
  if (!sent_on) return {};
  EXPECT_EQ(sent_on->status(), 302);
  const std::string to_relay = sent_on->header("Location").value_or("");
  // The callback already has a query, so the code is joined with `&`. In the relay's redirect
  // further down, port and state have moved into the host and path, and the code follows a `?`.
  EXPECT_THAT(to_relay, testing::StartsWith(relay + "&code="));
  auto relayed = raw_get(to_relay);
  EXPECT_TRUE(relayed);
  if (!relayed) return {};
  EXPECT_EQ(relayed->status(), 302);
  const std::string callback = relayed->header("Location").value_or("");
  const std::string prefix = fmt::format("http://localhost:{}/openrouter/{}?code=", port, state);
  EXPECT_THAT(callback, testing::StartsWith(prefix));
  // EXPECT lets a wrong callback get this far. `substr` throws when its start is past the end, so
  // the clamp turns a too short address into an empty code.
  return callback.substr(std::min(prefix.size(), callback.size()));
}

TEST(ToolsOpenRouterStandIn, UnscriptedItAnswersAsTheServiceDoes) {
  OpenRouterSite site;

  auto models = api("GET", ai::kModelsUrl);
  ASSERT_TRUE(models) << models.error();
  std::vector<std::string> text_models;
  for (const auto& m : models->at("data")) {
    const auto& in = m.at("/architecture/input_modalities"_json_pointer);
    const auto& out = m.at("/architecture/output_modalities"_json_pointer);
    // Only models that both take and give text count, so a recommended model listed with the wrong
    // modalities fails the check below.
    if (std::find(in.begin(), in.end(), "text") != in.end() && std::find(out.begin(), out.end(), "text") != out.end()) {
      text_models.push_back(m.at("id").get<std::string>());
    }
  }
  for (const ai::RecommendedModel& r : ai::default_model_recommendations()) {
    EXPECT_THAT(text_models, testing::Contains(r.id));
  }
  EXPECT_GT(models->at("data").size(), 7u);

  // The extra pair of braces around the message makes `messages` an array of one object; without
  // it the JSON library would build a plain object.
  const json::Value chat = {{"model", "x-ai/grok-4.7"},
                            {"messages", {{{"role", "user"}, {"content", "Hi"}}}},
                            {"stream", false}};
  auto completion = api("POST", ai::kChatCompletionsUrl, chat, "sk-or-v1-test");
  ASSERT_TRUE(completion) << completion.error();
  EXPECT_EQ(completion->at("/choices/0/message/content"_json_pointer), kStandInCompletionText);
  EXPECT_EQ(completion->at("model"), "x-ai/grok-4.7");
  // A client that forgot `stream` false, or the key, is turned away as the service would.
  json::Value streaming = chat;
  streaming.erase("stream");
  EXPECT_EQ(api("POST", ai::kChatCompletionsUrl, streaming, "sk-or-v1-test").error(), "The request was rejected. Check the selected model and your OpenRouter provider preferences.");
  EXPECT_EQ(api("POST", ai::kChatCompletionsUrl, chat).error(), "OpenRouter did not accept the connection. Connect again or check your account permissions.");

  auto routes = api("GET", "https://openrouter.ai/api/v1/models/openai/gpt-6-luna/endpoints");
  ASSERT_TRUE(routes) << routes.error();
  EXPECT_EQ(routes->at("/data/endpoints/0/tag"_json_pointer), kStandInRouteTag);
  EXPECT_EQ(routes->at("/data/endpoints/0/status"_json_pointer), 0);
  EXPECT_EQ(api("GET", "https://openrouter.ai/api/v1/models/nobody/none/endpoints").error(), "No provider route matched this model with the current request settings. Choose another model or check your OpenRouter provider preferences.");
  auto zdr = api("GET", ai::kZdrEndpointsUrl);
  ASSERT_TRUE(zdr) << zdr.error();
  // The default list gives each model one route, so the two counts must match.
  EXPECT_EQ(zdr->at("data").size(), models->at("data").size());

  std::atomic<bool> never = false;
  EXPECT_EQ(ai::fetch_model_recommendations(never).error(), "No provider route matched this model with the current request settings. Choose another model or check your OpenRouter provider preferences.");
}

TEST(ToolsOpenRouterStandIn, SignInChecksTheProofKey) {
  OpenRouterSite site;
  const std::string verifier(64, 'a');
  const std::string code = sign_in_code(challenge_of(verifier), 41234, "00a1beef");
  ASSERT_EQ(code, "vx-standin-code-1");
  const auto seen_auth = site.server.requests_to("/auth");
  ASSERT_EQ(seen_auth.size(), 1u);
  EXPECT_EQ(seen_auth[0].host, "openrouter.ai");
  // One listener serves both sites. The seam changes where the connection goes, not the name asked
  // for, so the recorded host still tells them apart.
  EXPECT_EQ(site.server.requests_to("/connect/openrouter").at(0).host, "voxtane.app");

  const auto exchange = [](std::string_view c, std::string_view v) {
    return api("POST", ai::kAuthKeysUrl, json::Value{{"code", c}, {"code_verifier", v}, {"code_challenge_method", "S256"}});
  };
  // A wrong verifier is refused, and a code is good for one exchange.
  EXPECT_EQ(exchange(code, std::string(64, 'b')).error(), "OpenRouter did not accept the connection. Connect again or check your account permissions.");
  // A fresh code is fetched after the failed exchange, so this step does not depend on whether a
  // wrong verifier uses up the first one. The repeat below sends the pair that has just worked,
  // leaving reuse as the only reason to refuse it.
  const std::string second = sign_in_code(challenge_of(verifier), 41234, "00a1beef");
  auto key = exchange(second, verifier);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->at("key"), kStandInConnectionKey);
  EXPECT_EQ(exchange(second, verifier).error(), "OpenRouter did not accept the connection. Connect again or check your account permissions.");

  // Without its parameters the sign-in page refuses.
  auto bare = raw_get(std::string(ai::kSignInPageUrl));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status(), 400);
}

TEST(ToolsOpenRouterStandIn, TheProgramPlaysItsScriptAndLogsEveryRequest) {
  TempDir tmp;
  const fs::path state = tmp / "state";
  fs::create_directories(state);
  write_text_file(tmp / "script.json", R"({
    "/api/v1/chat/completions": [
      {"status": 429, "json": {"error": {"message": "slow down"}}},
      {"json": {"choices": [{"finish_reason": "stop", "message": {"content": "scripted"}}]}, "chunked": true}
    ],
    "/recommendations.json": {"json": {"version": 1, "models": [{"id": "x-ai/grok-4.7", "reasoning": {"effort": "low"}}]}},
    "/api/v1/models": {"redirect": "https://openrouter.ai/elsewhere"}
  })");
  // The misspelt field is deliberate: a script with an unknown field must stop the program with
  // exit code 1.
  write_text_file(tmp / "bad.json", R"({"/x": {"stauts": 200}})");

  platform::ProcessCommand bad;
  bad.program = fs::path(VX_TOOLS_DIR) / "openrouter_standin";
  bad.arguments = {"--state", state.string(), "--script", (tmp / "bad.json").string()};
  auto refused = platform::run_to_completion(bad, 20s);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status.code, 1);
  // Both runs share the state directory, and a port file left by this one would end the wait below
  // before the second server is ready.
  EXPECT_FALSE(fs::exists(state / "port"));

  platform::ProcessCommand serve = bad;
  serve.arguments = {"--state", state.string(), "--script", (tmp / "script.json").string()};
  auto server = platform::start_process(serve);
  ASSERT_TRUE(server);
  const auto deadline = Clock::now() + 10s;
  while (!fs::exists(state / "port") && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(fs::exists(state / "port"));
  const std::string port = read_text_file(state / "port");
  const ScopedEnv ca("VOXTANE_TEST_CA_FILE", (state / "ca.pem").string());
  // Only the first line of the file is the port; without a newline `find` gives `npos` and the
  // whole text is taken.
  const ScopedEnv to("VOXTANE_TEST_CONNECT_TO", "::127.0.0.1:" + port.substr(0, port.find('\n')));

  std::atomic<bool> never = false;
  const json::Value body = {{"model", "x-ai/grok-4.7"}, {"messages", json::Value::array()}, {"stream", false}};
  EXPECT_EQ(ai::post_meeting_speech_completion(never, "sk-or-v1-log", body).error(), "OpenRouter is rate limiting this account. Try again later.");
  // The first post took the 429. These two both get the second answer, since the last one in a
  // script repeats.
  for (int i = 0; i < 2; ++i) {
    auto scripted = ai::post_meeting_speech_completion(never, "sk-or-v1-log", body);
    ASSERT_TRUE(scripted) << scripted.error();
    EXPECT_EQ(scripted->at("/choices/0/message/content"_json_pointer), "scripted");
  }
  auto recommended = ai::fetch_model_recommendations(never);
  ASSERT_TRUE(recommended) << recommended.error();
  EXPECT_EQ(*recommended, (std::vector<ai::RecommendedModel>{{"x-ai/grok-4.7", std::nullopt, "low"}}));
  EXPECT_EQ(api("GET", ai::kModelsUrl).error(), "OpenRouter could not complete the request. Check the selected model and try again.");
  // Stopped before the log is read, so nothing is still being appended.
  server->stop();

  std::vector<json::Value> lines;
  const std::string log = read_text_file(state / "requests.jsonl");
  // Each line ends with a newline, the last one too, so `end + 1` is the start of the next line or
  // `log.size()`, which ends the loop.
  for (std::size_t at = 0; at < log.size();) {
    const std::size_t end = log.find('\n', at);
    lines.push_back(json::Value::parse(log.substr(at, end - at)));
    at = end + 1;
  }
  // Three chat posts, the recommendations and the model list. A client that retried the 429 or
  // followed the redirect would leave a sixth line.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].at("host"), "openrouter.ai");
  EXPECT_EQ(lines[0].at("method"), "POST");
  EXPECT_EQ(lines[0].at("path"), "/api/v1/chat/completions");
  EXPECT_EQ(lines[0].at("status"), 429);
  EXPECT_EQ(lines[0].at("/headers/authorization"_json_pointer), "Bearer sk-or-v1-log");
  EXPECT_EQ(json::Value::parse(lines[0].at("body").get<std::string>()), body);
  EXPECT_EQ(lines[3].at("host"), "voxtane.app");
  // The recommendations come from the maker's site, which must not be sent the headers meant for
  // OpenRouter. Names are logged in lower case, as the authorization check above shows.
  EXPECT_FALSE(lines[3].at("headers").contains("http-referer"));
  // The script gave only `redirect`, so the status is the default 302.
  EXPECT_EQ(lines[4].at("status"), 302);
}

// A chat body with one audio part carrying `wav`, Base64-encoded as a client sends it.
json::Value speech_body(const std::string& wav) {
  return {{"model", "mistralai/voxtral-small-2"},
          {"messages", {{{"role", "user"},
                         {"content", {{{"type", "input_audio"},
                                       {"input_audio", {{"data", engines::encode_base64(wav)}, {"format", "wav"}}}}}}}}},
          {"stream", false}};
}

// A canonical PCM WAV file of `frames` frames of silence.
std::string wav_of(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, std::uint32_t frames) {
  std::string out = "RIFF";
  // Writes the low `bytes` bytes of `v`, lowest first, as RIFF requires: 16000 is 0x3E80 and
  // becomes 80 3E 00 00.
  const auto put = [&](std::uint32_t v, int bytes) { for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF); };
  // 1234 mono frames of 16 bits give 1234 * 1 * 16 / 8 = 2468 bytes. The RIFF size is then 2504:
  // the 44-byte header less its first 8 bytes, plus the data.
  const std::uint32_t data = frames * channels * bits / 8;
  put(36 + data, 4);
  out += "WAVEfmt ";
  put(16, 4);
  // Format tag 1 is plain PCM.
  put(1, 2);
  put(channels, 2);
  put(rate, 4);
  put(rate * channels * bits / 8, 4);
  put(channels * bits / 8, 2);
  put(bits, 2);
  out += "data";
  put(data, 4);
  out += std::string(data, '\0');
  return out;
}

TEST(ToolsOpenRouterStandIn, SpeechChunksAreHeardOnlyAsSixteenKilohertzMonoPcm) {
  OpenRouterSite site;
  std::atomic<bool> never = false;
  auto heard = ai::post_meeting_speech_completion(never, "sk-or-v1-speech", speech_body(wav_of(1, 16'000, 16, 1234)));
  ASSERT_TRUE(heard) << heard.error();
  EXPECT_EQ(heard->at("/choices/0/message/content"_json_pointer), "1234 samples");
  EXPECT_EQ(heard->at("/choices/0/finish_reason"_json_pointer), "stop");
  // Each WAV here departs from the accepted format in one property only, channels, rate or sample
  // width, so each check is proved by itself; the last entry is valid Base64 but no RIFF file.
  for (const std::string& refused : {wav_of(2, 16'000, 16, 10), wav_of(1, 44'100, 16, 10), wav_of(1, 16'000, 8, 10),
                                     std::string("not a wave file")}) {
    auto answer = ai::post_meeting_speech_completion(never, "sk-or-v1-speech", speech_body(refused));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "The request was rejected. Check the selected model and your OpenRouter provider preferences.");
  }
  // A script can stand for the plain answer in its turn.
  ASSERT_TRUE(site.server.load_script(R"({"/api/v1/chat/completions":[{"unscripted":true},{"status":500,"body":"{}"}]})"));
  EXPECT_TRUE(ai::post_meeting_speech_completion(never, "sk-or-v1-speech", speech_body(wav_of(1, 16'000, 16, 5))));
  EXPECT_FALSE(ai::post_meeting_speech_completion(never, "sk-or-v1-speech", speech_body(wav_of(1, 16'000, 16, 5))));
  const auto seen = site.server.requests_to("/api/v1/chat/completions");
  ASSERT_FALSE(seen.empty());
  auto decoded = decode_speech_chunk(seen.front().body);
  // Two separate conditions: the body has an audio part, and that part decoded as a WAV file.
  ASSERT_TRUE(decoded && *decoded);
  EXPECT_EQ((*decoded)->samples.size(), 1234u);
}

}  // namespace
}  // namespace vx::test
