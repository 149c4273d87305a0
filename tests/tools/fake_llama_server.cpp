// A stand-in llama-server for the tests of the local text and speech servers. A test copies it into
// a folder of its own under the name the application looks for and scripts it there:
//
//   scenario.json (optional, read at each start) with any of
//     "exitAtStart": N        print the log lines, then exit with N before listening
//     "loadMs": N             "/health" answers 503 "Loading model" for N ms after the start
//     "exitWhileLoading": N   when the load time is over, exit with N instead of becoming ready
//     "hang": true            never finish loading
//     "log": ["line", ...]    printed to standard error instead of the offload line
//     "stdout": ["line", ...] printed to standard output at the start
//     "devices": ["line", ...] the device lines of "--list-devices"
//     "version": "line"       the first line "--version" prints (default: the recorded revision)
//     "offload": {"offloaded": N, "total": M, "pipe": "stdout" or "stderr"} the offload line
//                             printed instead of the default one
//     "handOff": true         a helper process listens on the port instead of this one, answers
//                             200 to everything and logs what it receives ("servedBy": "helper")
//     "routes": {"POST /v1/chat/completions": [answer, ...], ...}
//         answers in turn (the last one repeats), each {"status", "json" or "text", "delayMs",
//         "hang": true, "fillBytes": N (a JSON reply whose content is N bytes), "exit": N,
//         "bodyBytes": N (a JSON object of exactly N bytes), "chunked": true (the body is sent
//         in chunks, with no length announced), "announceBytes": N (a length of N announced, and
//         then no body byte sent while the client waits), "content" (a completion with this
//         content; "finishReason" (default "stop"), "usage" (copied, null included) or
//         "noUsage": true shape it, and "bodyBytes" then pads the content to a body of N bytes)}
//
//   calls.jsonl: one JSON line per start {"event":"start","pid","cwd","args","apiKeyFromEnv"} and per
//   request {"event":"request","method","path","query","authorized","connection","body"}; a chat
//   request's "input_audio" WAV files are decoded into "audio": [{"format","rate","channels",
//   "bits","sampleCount","samples" (the first 64)}].
//
// Flags are llama-server's own; an unknown one is refused as llama-server refuses it. The key comes
// from LLAMA_API_KEY (or "--api-key"); every path but "/health" answers 401 to a wrong bearer.
// Without a scenario it loads at once, prints "load_tensors: offloaded N/17 layers to GPU" (N =
// min(--n-gpu-layers, 17)), serves "/health", "/slots", the slot erase, "/tokenize" (one token per
// word) and "/v1/chat/completions" (echoing the last message), and ends on SIGTERM or SIGINT.

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/base64_decode.hpp"
#include "tools/stand_in_program.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int kTotalLayers = 17;

// llama-server's flags that take a value, and those that do not.
const std::vector<std::string_view> kValueFlags = {
    "--model", "-m", "--host", "--port", "--api-key", "--ctx-size", "-c", "--threads", "-t", "--threads-batch",
    "--parallel", "-np", "--n-gpu-layers", "-ngl", "--slot-save-path", "--cache-ram", "--log-colors",
    "--log-verbosity", "--chat-template-kwargs", "--temp", "--mmproj", "--batch-size", "--ubatch-size",
    "--alias", "--timeout", "--load-mode"};
const std::vector<std::string_view> kSwitchFlags = {"--no-webui", "--jinja", "--list-devices", "--no-mmap",
                                                    "--no-warmup"};

bool contains(const std::vector<std::string_view>& list, std::string_view flag) {
  return std::find(list.begin(), list.end(), flag) != list.end();
}

fs::path own_folder() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::current_path() : exe.parent_path();
}

class CallLog {
 public:
  explicit CallLog(fs::path path) : path_(std::move(path)) {}
  void append(const json& line) {
    std::lock_guard lock(mutex_);
    std::ofstream out(path_, std::ios::app | std::ios::binary);
    out << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
  }

 private:
  fs::path path_;
  std::mutex mutex_;
};

json read_scenario(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return json::object();
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  json parsed = json::parse(text, nullptr, false);
  if (!parsed.is_object()) {
    std::fprintf(stderr, "fake_llama_server: %s is not a JSON object\n", path.c_str());
    std::exit(2);
  }
  return parsed;
}

void print_lines(std::FILE* stream, const json& lines) {
  if (!lines.is_array()) return;
  for (const auto& line : lines) std::fprintf(stream, "%s\n", line.get<std::string>().c_str());
  std::fflush(stream);
}

json error_body(int code, std::string_view message, std::string_view type) {
  return json{{"error", {{"code", code}, {"message", message}, {"type", type}}}};
}

void send_json(httplib::Response& response, int status, const json& body) {
  response.status = status;
  response.set_content(body.dump(), "application/json; charset=utf-8");
}

// The answers scripted for one "METHOD PATH", handed out in turn.
class Routes {
 public:
  explicit Routes(const json& scenario) {
    if (scenario.contains("routes")) routes_ = scenario["routes"];
  }
  std::optional<json> next(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (!routes_.is_object() || !routes_.contains(key)) return std::nullopt;
    const json& answers = routes_[key];
    if (!answers.is_array() || answers.empty()) return std::nullopt;
    std::size_t& used = used_[key];
    const json answer = answers[std::min(used, answers.size() - 1)];
    ++used;
    return answer;
  }

 private:
  json routes_;
  std::map<std::string, std::size_t> used_;
  std::mutex mutex_;
};

std::string last_message_text(const std::string& body) {
  const json request = json::parse(body, nullptr, false);
  if (!request.is_object() || !request.contains("messages") || !request["messages"].is_array() ||
      request["messages"].empty()) {
    return {};
  }
  const json& content = request["messages"].back().value("content", json());
  return content.is_string() ? content.get<std::string>() : std::string();
}

json completion(std::string content, std::string finish_reason = "stop") {
  return json{{"id", "chatcmpl-fake"},
              {"object", "chat.completion"},
              {"created", 0},
              {"model", "fake"},
              {"choices",
               json::array({{{"index", 0},
                             {"message", {{"role", "assistant"}, {"content", std::move(content)}}},
                             {"finish_reason", std::move(finish_reason)}}})},
              {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}};
}

// A scripted speech answer: its content, finish reason and usage, padded to "bodyBytes" if asked.
std::string scripted_completion(const json& answer) {
  json body = completion(answer["content"].get<std::string>(), answer.value("finishReason", std::string("stop")));
  if (answer.value("noUsage", false)) {
    body.erase("usage");
  } else if (answer.contains("usage")) {
    body["usage"] = answer["usage"];
  }
  std::string text = body.dump();
  if (answer.contains("bodyBytes")) {
    const std::size_t size = answer["bodyBytes"].get<std::size_t>();
    if (size > text.size()) {
      body["choices"][0]["message"]["content"] =
          body["choices"][0]["message"]["content"].get<std::string>() + std::string(size - text.size(), 'x');
      text = body.dump();
    }
  }
  return text;
}

std::uint32_t le(const std::string& bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The WAV file of one audio part: its "fmt " fields and its first samples.
json decode_wav(const std::string& base64) {
  const std::optional<std::string> wav = vx::test::decode_base64(base64);
  if (!wav) return {{"error", "not base64"}};
  if (wav->size() < 12 || wav->compare(0, 4, "RIFF") != 0 || wav->compare(8, 4, "WAVE") != 0) {
    return {{"error", "not a WAV file"}};
  }
  json out = json::object();
  for (std::size_t at = 12; at + 8 <= wav->size();) {
    const std::string tag = wav->substr(at, 4);
    const std::size_t size = le(*wav, at + 4, 4);
    const std::size_t body = at + 8;
    if (tag == "fmt " && size >= 16 && body + 16 <= wav->size()) {
      out["format"] = le(*wav, body, 2);
      out["channels"] = le(*wav, body + 2, 2);
      out["rate"] = le(*wav, body + 4, 4);
      out["bits"] = le(*wav, body + 14, 2);
    } else if (tag == "data") {
      const std::size_t count = std::min(size, wav->size() - body) / 2;
      out["sampleCount"] = count;
      json samples = json::array();
      for (std::size_t i = 0; i < std::min<std::size_t>(count, 64); ++i) {
        samples.push_back(static_cast<std::int16_t>(le(*wav, body + 2 * i, 2)));
      }
      out["samples"] = samples;
      return out;
    }
    at = body + size + (size % 2);
  }
  out["error"] = "no data chunk";
  return out;
}

// Every "input_audio" part of a chat request, decoded; none when the request has none.
std::optional<json> request_audio(const std::string& body) {
  const json request = json::parse(body, nullptr, false);
  if (!request.is_object() || !request.contains("messages") || !request["messages"].is_array()) return std::nullopt;
  json audio = json::array();
  for (const json& message : request["messages"]) {
    if (!message.is_object() || !message.contains("content") || !message["content"].is_array()) continue;
    for (const json& part : message["content"]) {
      if (part.is_object() && part.value("type", "") == "input_audio" && part.contains("input_audio") &&
          part["input_audio"].is_object() && part["input_audio"].value("data", json()).is_string()) {
        audio.push_back(decode_wav(part["input_audio"]["data"].get<std::string>()));
      }
    }
  }
  if (audio.empty()) return std::nullopt;
  return audio;
}

// The stand-in for another program that took the port first: it never was this server.
[[noreturn]] void serve_as_helper(CallLog& calls, const std::string& host, int port) {
  httplib::Server helper;
  const auto answer = [&calls](const httplib::Request& request, httplib::Response& response) {
    calls.append({{"event", "request"},
                  {"servedBy", "helper"},
                  {"method", request.method},
                  {"path", request.path},
                  {"authorization", request.get_header_value("Authorization")}});
    send_json(response, 200, {{"status", "ok"}});
  };
  helper.Get(".*", answer);
  helper.Post(".*", answer);
  if (!helper.bind_to_port(host, port)) std::_Exit(1);
  calls.append({{"event", "helperListening"}, {"pid", static_cast<long>(::getpid())}});
  helper.listen_after_bind();
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const sigset_t signals = vx::test::block_stop_signals();
  const fs::path folder = own_folder();
  // As the build of scripts/install-deps.sh reports itself (on standard error, like llama-server);
  // "version" in the scenario replaces the first line. Not a start, so not logged.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    const std::string revision = VX_LLAMA_CPP_REVISION;
    const json scenario = read_scenario(folder / "scenario.json");
    const std::string line = scenario.value("version", "version: 0.5.0-dev (build 1, commit " + revision.substr(0, 7) + ")");
    std::fprintf(stderr, "%s\nbuilt with GNU 12.2.0 for Linux x86_64\n", line.c_str());
    return 0;
  }
  CallLog calls(folder / "calls.jsonl");

  std::map<std::string, std::string> values;
  bool list_devices = false;
  json args = json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  const char* env_key = std::getenv("LLAMA_API_KEY");
  std::error_code cwd_error;
  calls.append({{"event", "start"},
                {"pid", static_cast<long>(::getpid())},
                {"cwd", fs::current_path(cwd_error).string()},
                {"args", args},
                {"apiKeyFromEnv", env_key != nullptr}});

  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (contains(kSwitchFlags, flag)) {
      if (flag == "--list-devices") list_devices = true;
      values[std::string(flag)] = "";
    } else if (contains(kValueFlags, flag)) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "error: expected value for argument: %s\n", argv[i]);
        return 1;
      }
      values[std::string(flag)] = argv[++i];
    } else {
      std::fprintf(stderr, "error: invalid argument: %s\n", argv[i]);
      return 1;
    }
  }

  const json scenario = read_scenario(folder / "scenario.json");
  if (list_devices) {
    std::printf("Available devices:\n");
    print_lines(stdout, scenario.value("devices", json::array()));
    return 0;
  }

  print_lines(stdout, scenario.value("stdout", json::array()));
  auto value_of = [&values](std::string_view a, std::string_view b) -> std::optional<std::string> {
    if (auto it = values.find(std::string(a)); it != values.end()) return it->second;
    if (auto it = values.find(std::string(b)); it != values.end()) return it->second;
    return std::nullopt;
  };
  const int gpu_layers = std::atoi(value_of("--n-gpu-layers", "-ngl").value_or("0").c_str());
  if (scenario.contains("offload")) {
    const json& offload = scenario["offload"];
    std::FILE* pipe = offload.value("pipe", std::string("stderr")) == "stdout" ? stdout : stderr;
    std::fprintf(pipe, "load_tensors: offloaded %s/%s layers to GPU\n", offload["offloaded"].dump().c_str(),
                 offload["total"].dump().c_str());
    std::fflush(pipe);
  } else if (scenario.contains("log")) {
    print_lines(stderr, scenario["log"]);
  } else {
    std::fprintf(stderr, "load_tensors: offloaded %d/%d layers to GPU\n", std::clamp(gpu_layers, 0, kTotalLayers),
                 kTotalLayers);
    std::fflush(stderr);
  }
  if (scenario.contains("exitAtStart")) return scenario["exitAtStart"].get<int>();

  const std::optional<std::string> model = value_of("--model", "-m");
  if (!model || !fs::is_regular_file(*model)) {
    std::fprintf(stderr, "main: error: failed to load model '%s'\n", model.value_or("").c_str());
    return 1;
  }
  if (const auto mmproj = value_of("--mmproj", "--mmproj"); mmproj && !fs::is_regular_file(*mmproj)) {
    std::fprintf(stderr, "main: error: failed to load multimodal model '%s'\n", mmproj->c_str());
    return 1;
  }
  const std::string host = value_of("--host", "--host").value_or("127.0.0.1");
  const int port = std::atoi(value_of("--port", "--port").value_or("8080").c_str());
  const std::optional<std::string> key = env_key != nullptr ? std::optional<std::string>(env_key)
                                                            : value_of("--api-key", "--api-key");

  if (scenario.value("handOff", false)) {
    const pid_t helper = ::fork();
    if (helper == 0) serve_as_helper(calls, host, port);
    calls.append({{"event", "handOff"}, {"helperPid", static_cast<long>(helper)}});
    int received = 0;
    sigwait(&signals, &received);
    std::_Exit(0);
  }

  const auto started = std::chrono::steady_clock::now();
  const auto load_time = std::chrono::milliseconds(scenario.value("loadMs", 0));
  const bool hang = scenario.value("hang", false);
  std::atomic<bool> ready = false;
  Routes routes(scenario);

  // One handler for every request, so that the body has been read when it is logged.
  const auto handle = [&](const httplib::Request& request, httplib::Response& response) {
    const std::string auth = request.get_header_value("Authorization");
    const bool authorized = !key || auth == "Bearer " + *key;
    const std::size_t query_at = request.target.find('?');
    json logged = {{"event", "request"},
                   {"method", request.method},
                   {"path", request.path},
                   {"query", query_at == std::string::npos ? "" : request.target.substr(query_at + 1)},
                   {"authorized", authorized},
                   {"connection", request.get_header_value("Connection")},
                   {"body", request.body}};
    if (request.path == "/v1/chat/completions") {
      if (auto audio = request_audio(request.body)) logged["audio"] = std::move(*audio);
    }
    calls.append(logged);
    if (request.path == "/health") {
      if (!ready) {
        send_json(response, 503, error_body(503, "Loading model", "unavailable_error"));
      } else {
        send_json(response, 200, {{"status", "ok"}});
      }
      return;
    }
    if (!authorized) {
      send_json(response, 401, error_body(401, "Invalid API Key", "authentication_error"));
      return;
    }
    if (!ready) {
      send_json(response, 503, error_body(503, "Loading model", "unavailable_error"));
      return;
    }
    if (const std::optional<json> answer = routes.next(request.method + " " + request.path)) {
      if (answer->contains("delayMs")) {
        std::this_thread::sleep_for(std::chrono::milliseconds((*answer)["delayMs"].get<int>()));
      }
      if (answer->value("hang", false)) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
      }
      if (answer->contains("exit")) std::_Exit((*answer)["exit"].get<int>());
      const int status = answer->value("status", 200);
      response.status = status;
      std::string body;
      if (answer->contains("announceBytes")) {
        // The head goes out with its length; the body never follows while the peer listens.
        response.set_content_provider(
            (*answer)["announceBytes"].get<std::size_t>(), "application/json; charset=utf-8",
            [](std::size_t, std::size_t, httplib::DataSink& sink) {
              for (int waited = 0; waited < 6000 && sink.is_writable(); ++waited) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
              return false;
            });
        return;
      }
      if (answer->contains("content")) {
        body = scripted_completion(*answer);
      } else if (answer->contains("fillBytes")) {
        body = completion(std::string((*answer)["fillBytes"].get<std::size_t>(), 'x')).dump();
      } else if (answer->contains("bodyBytes")) {
        const std::size_t size = (*answer)["bodyBytes"].get<std::size_t>();
        const std::string frame = R"({"pad":""})";
        body = json{{"pad", std::string(size > frame.size() ? size - frame.size() : 0, 'x')}}.dump();
      } else if (answer->contains("text")) {
        body = (*answer)["text"].get<std::string>();
      } else {
        body = answer->value("json", json::object()).dump();
      }
      if (answer->value("chunked", false)) {
        auto shared = std::make_shared<std::string>(std::move(body));
        response.set_chunked_content_provider(
            "application/json; charset=utf-8", [shared](std::size_t offset, httplib::DataSink& sink) {
              if (offset >= shared->size()) {
                sink.done();
                return true;
              }
              return sink.write(shared->data() + offset, std::min<std::size_t>(8192, shared->size() - offset));
            });
      } else {
        response.set_content(body, "application/json; charset=utf-8");
      }
      return;
    }
    const std::string& path = request.path;
    if (request.method == "GET" && path == "/slots") {
      send_json(response, 200,
                json::array({{{"id", 0}, {"id_task", -1}, {"n_ctx", 4096}, {"is_processing", false}}}));
    } else if (request.method == "POST" && path.starts_with("/slots/") && path.size() > 7 &&
               path.find_first_not_of("0123456789", 7) == std::string::npos) {
      if (request.get_param_value("action") != "erase") {
        send_json(response, 400, error_body(400, "Invalid action", "invalid_request_error"));
      } else {
        send_json(response, 200, {{"id_slot", std::stoi(path.substr(7))}, {"n_erased", 0}});
      }
    } else if (request.method == "POST" && path == "/tokenize") {
      const json body = json::parse(request.body, nullptr, false);
      const std::string content = body.is_object() ? body.value("content", std::string()) : std::string();
      std::istringstream words(content);
      json tokens = json::array();
      for (std::string word; words >> word;) tokens.push_back(static_cast<int>(tokens.size()) + 1);
      send_json(response, 200, {{"tokens", tokens}});
    } else if (request.method == "POST" && path == "/v1/chat/completions") {
      send_json(response, 200, completion(last_message_text(request.body)));
    } else {
      send_json(response, 404, error_body(404, "File Not Found", "not_found_error"));
    }
  };
  httplib::Server server;
  server.Get(".*", handle);
  server.Post(".*", handle);

  if (!server.bind_to_port(host, port)) {
    std::fprintf(stderr, "main: couldn't bind HTTP server socket, hostname: %s, port: %d\n", host.c_str(), port);
    return 1;
  }
  std::thread serving([&server] { server.listen_after_bind(); });
  serving.detach();
  std::fprintf(stderr, "main: server is listening on http://%s:%d - starting the main loop\n", host.c_str(), port);
  std::fflush(stderr);

  std::thread loading([&] {
    if (hang) return;
    std::this_thread::sleep_until(started + load_time);
    if (scenario.contains("exitWhileLoading")) std::_Exit(scenario["exitWhileLoading"].get<int>());
    ready = true;
    std::fprintf(stderr, "main: model loaded\n");
    std::fflush(stderr);
  });
  loading.detach();

  int received = 0;
  sigwait(&signals, &received);
  std::_Exit(0);
}
