#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_ca.hpp"

// A stand-in for the download hosts: a cpp-httplib HTTPS server on 127.0.0.1 (port chosen by the
// system) that presents, for every name a client asks for by SNI, a certificate minted by the
// test CA. It serves the files of a root folder, answers "/redirect/HOST/PATH" with a 302 to
// "https://HOST/PATH", and plays scripted answers. A second, raw TLS listener writes scripted bytes
// verbatim for the answers cpp-httplib will not produce (odd Content-Length values, bodies that
// do not match their length), and a third listener accepts connections and never speaks.
namespace vx::test {

// One answer of the cpp-httplib server for an exact path.
struct ScriptedReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sent with Transfer-Encoding chunked instead of a Content-Length.
  bool chunked = false;
  // The head is never sent: the request waits until the stand-in stops.
  bool stall_before_head = false;
  // The head and this many body bytes are sent, then nothing until the stand-in stops.
  std::optional<std::size_t> stall_after_bytes;
  std::uint64_t bytes_per_second = 0;
  // The head and this many body bytes are sent, then the connection is closed.
  std::optional<std::size_t> drop_after_bytes = std::nullopt;
};

struct SeenRequest {
  std::string host;  // the Host header without its port
  std::string path;
  std::string method;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string query = {};  // the target's text after "?", as sent
};

struct StandInOptions {
  std::filesystem::path root;
  // File path below the root -> bytes per second at which it is sent.
  std::map<std::string, std::uint64_t> slow;
  // Each request is appended here as "HOST PATH" and a line feed, when set.
  std::optional<std::filesystem::path> request_log;
  // Asked first for every request (after it was recorded): an answer of its own, or none for the
  // scripted answers, redirects and files below.
  std::function<std::optional<ScriptedReply>(const SeenRequest&)> responder = {};
};

class HttpsStandIn {
 public:
  HttpsStandIn(const TestCa& ca, StandInOptions options);
  ~HttpsStandIn();
  HttpsStandIn(const HttpsStandIn&) = delete;
  HttpsStandIn& operator=(const HttpsStandIn&) = delete;

  int port() const;
  int raw_port() const;
  int silent_port() const;
  // "::127.0.0.1:PORT": every connection of the client to this stand-in (raw or silent listener).
  std::string connect_to() const;
  std::string raw_connect_to() const;
  std::string silent_connect_to() const;

  void script(const std::string& path, ScriptedReply reply);
  // The exact bytes the raw listener writes after reading a request for `path`, then closes.
  void script_raw(const std::string& path, std::string bytes);

  std::vector<SeenRequest> requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vx::test
