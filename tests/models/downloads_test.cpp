#include "models/downloads.hpp"
#include "vx_test_paths.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <random>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "models/digest.hpp"
#include "models/file_stamp.hpp"
#include "models/install_state.hpp"
#include "models/model_verification.hpp"
#include "models/staging.hpp"
#include "platform/process.hpp"
#include "support/https_site.hpp"

namespace vx::models {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpsSite;
using test::TempDir;
using test::ScriptedReply;
using test::read_text_file;
using test::write_text_file;
using Clock = std::chrono::steady_clock;

// Several expected texts and hand-written heads below spell this size out as 20000, 19999 or
// 20001, and the progress table adds it to its bases, so a new value here means changing those
// literals too.
constexpr std::size_t kSize = 20'000;

// The fixed seed makes the same bytes on each run, so a digest or a length that fails once fails
// again. Each character keeps the low byte of one generator output.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// Meant for hex digests, whose characters are all ASCII; toupper is undefined for the negative
// values other bytes can have as a char.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), ::toupper);
  return text;
}

// One value per download function. kAllKinds lists them by hand, so a new value needs an entry
// there as well as a case in kind_name, label_of and run, or the loops over all variants pass it
// by.
enum class Kind { Model, Pinned, Gpu, Optional, Text };
constexpr Kind kAllKinds[] = {Kind::Model, Kind::Pinned, Kind::Gpu, Kind::Optional, Kind::Text};

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Model: return "download_model_file";
    case Kind::Pinned: return "download_pinned_file";
    case Kind::Gpu: return "download_gpu_model_file";
    case Kind::Optional: return "download_optional_asr_file";
    case Kind::Text: return "download_text_model_file";
  }
  return "";
}

// The name each variant uses for itself in its messages. run passes it in for Model and Optional
// only; for the other three it must equal the wording the download function supplies itself.
std::string label_of(Kind k) {
  switch (k) {
    case Kind::Model: return "model";
    case Kind::Pinned: return "speech model";
    case Kind::Gpu: return "GPU model";
    case Kind::Optional: return "punctuation model";
    case Kind::Text: return "text model";
  }
  return "";
}

// "{label}" and "{checksum}" filled in for the variant.
std::string text_for(Kind k, std::string text) {
  // Searches from the start again after each replacement until the key is gone, so a value that
  // contained its own key would keep this loop running for good.
  const auto replace = [&text](std::string_view key, const std::string& value) {
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  };
  // The checksum message names the GPU variant differently from its other messages: "GPU file"
  // here, "GPU model" for the label. The other variants use one name for both.
  replace("{checksum}", k == Kind::Gpu ? "GPU file" : label_of(k));
  replace("{label}", label_of(k));
  return text;
}

// A fresh entry of the process's install state, as an install creates it.
std::string new_install(std::uint64_t total) {
  // The counter gives each call its own id, so a test that reads its entry back sees no figures
  // left by an earlier download in the same process.
  static std::atomic<int> counter = 0;
  const std::string id = fmt::format("download-test-{}", ++counter);
  auto state = lock_install_state();
  EXPECT_TRUE(state);
  InstallEntry entry;
  entry.total = total;
  (**state)[id] = entry;
  return id;
}

// The arguments of all five functions in one record. run reads only those the chosen variant
// takes: install_id, progress_base and progress_total matter to Model alone, stop to Text alone,
// and on_progress to Pinned, Gpu and Optional. A null cancel means that run supplies a flag nobody
// raises.
struct Call {
  Kind kind = Kind::Optional;
  std::string url;
  fs::path out;
  std::uint64_t bytes = kSize;
  std::string sha256;
  bool github_source = false;
  std::atomic<bool>* cancel = nullptr;
  std::function<void(std::uint64_t, std::uint64_t)> on_progress;
  std::optional<std::string> install_id;
  std::uint64_t progress_base = 0;
  std::optional<std::uint64_t> progress_total;
  // The direct text install's only cancel: the end of its task.
  std::stop_token stop = {};
};

Call call_of(Kind kind, std::string url, fs::path out, std::uint64_t bytes, std::string sha256,
             bool github_source = false) {
  Call c;
  c.kind = kind;
  c.url = std::move(url);
  c.out = std::move(out);
  c.bytes = bytes;
  c.sha256 = std::move(sha256);
  c.github_source = github_source;
  return c;
}

Result<> run(const DownloadEndpoints& endpoints, const Call& c) {
  // Stands in for a null cancel pointer. It lives in this frame, so the reference below stays
  // valid until the download function has returned.
  std::atomic<bool> never = false;
  const std::atomic<bool>& cancel = c.cancel != nullptr ? *c.cancel : never;
  const DownloadProgress progress = c.on_progress;
  switch (c.kind) {
    case Kind::Model: {
      // Without an explicit total the install counts just this one file. A test that sets
      // progress_base as well makes the file one part of a larger install.
      const std::uint64_t total = c.progress_total.value_or(c.bytes);
      const std::string id = c.install_id.value_or(new_install(total));
      return download_model_file(endpoints, c.url, c.out, c.bytes, c.sha256, c.github_source, label_of(c.kind),
                                 c.progress_base, total, id, cancel);
    }
    case Kind::Pinned: return download_pinned_file(endpoints, c.url, c.out, c.bytes, c.sha256, cancel, progress);
    case Kind::Gpu: return download_gpu_model_file(endpoints, c.url, c.out, c.bytes, c.sha256, cancel, progress);
    case Kind::Optional:
      return download_optional_asr_file(endpoints, c.url, c.out, c.bytes, c.sha256, c.github_source, label_of(c.kind),
                                        cancel, progress);
    // This variant takes neither the cancel flag nor a progress callback; its stop token is the
    // one way to end it early. A Call whose flag is raised therefore still completes here.
    case Kind::Text: return download_text_model_file(endpoints, c.url, c.out, c.bytes, c.sha256, c.stop);
  }
  return fail("unreachable");
}

// Folds success and failure into one string, so a table can state "ok" or the exact error text in
// the same column.
std::string outcome(const Result<>& r) { return r ? "ok" : r.error(); }

// A stand-in serving `body` as /file.bin, with production host names reaching it.
struct Site : HttpsSite {
  std::string body = random_bytes(kSize, 7);
  // Members are initialised in the order they are declared, so body must stay above sha; the other
  // way round, the digest would be taken from a string not yet constructed.
  std::string sha = test_support::sha256_of(body);

  Site() { serve("file.bin", body); }

  // Only the HTTP settings are replaced; host sets and time limits stay those of production. Each
  // call returns a new object, so a test can change its copy without affecting the next download.
  DownloadEndpoints endpoints() const {
    DownloadEndpoints e = production_download_endpoints();
    e.http = settings();
    return e;
  }
  // A chunked reply carries no Content-Length, so a wrong size can only show in the number of
  // bytes received, not in an announced figure.
  ScriptedReply chunked(std::string bytes) const {
    ScriptedReply r;
    r.body = std::move(bytes);
    r.chunked = true;
    return r;
  }
  ScriptedReply redirect(std::string location) const { return ScriptedReply{302, {{"Location", std::move(location)}}, "", false, false, {}, 0}; }
  // Host and path are joined without a scheme, as in "huggingface.co/file.bin", in the order the
  // server recorded them.
  std::vector<std::string> hosts() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.host + r.path);
    return out;
  }
};

TEST(ModelsDownloads, EdgeCasesOfEveryVariant) {
  Site site;
  site.server.script("/chunked", site.chunked(site.body));
  site.server.script("/longer", site.chunked(site.body + "!"));
  site.server.script("/shorter", site.chunked(site.body.substr(1)));
  site.server.script("/busy", ScriptedReply{503, {}, "later", false, false, {}, 0});

  const std::string refused404 = "The {label} download was refused: HTTP status 404 Not Found for https://huggingface.co/missing";
  struct Case {
    const char* what;
    std::string path;
    std::uint64_t bytes;
    std::string sha;
    std::string result;
  };
  // Here bytes is the pinned size, not the size served. A pin of 19,999 against /file.bin
  // contradicts the announced 20,000, whereas /longer and /shorter announce nothing and are judged
  // by their 20,001 and 19,999 received bytes.
  const Case cases[] = {
      {"the whole file", "/file.bin", kSize, site.sha, "ok"},
      {"a digest in upper case", "/file.bin", kSize, upper(site.sha), "ok"},
      {"no Content-Length (chunked)", "/chunked", kSize, site.sha, "ok"},
      {"an announced size other than the pin", "/file.bin", kSize - 1, site.sha,
       "The server offered an unexpected download size. Nothing was installed."},
      {"a body one byte longer", "/longer", kSize, site.sha, "The {label} download was larger than the pinned file."},
      {"a body one byte shorter", "/shorter", kSize, site.sha,
       "The download is incomplete (19999 of 20000 bytes). Try again."},
      {"a missing file", "/missing", kSize, site.sha, refused404},
      {"a server error", "/busy", kSize, site.sha,
       "The {label} download was refused: HTTP status 503 Service Unavailable for https://huggingface.co/busy"},
      {"another digest", "/file.bin", kSize, std::string(64, '0'),
       "The downloaded {checksum} file did not match its pinned checksum. Nothing was installed."},
      {"a redirect off the trusted hosts", "/redirect/evil.example/file.bin", kSize, site.sha,
       "The download was redirected to a host Voxtane does not trust. Nothing was installed."},
  };
  for (const Kind kind : kAllKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", kind_name(kind), c.what));
      // All cases and variants share one staged path, so a successful download must also replace
      // whatever an earlier case left there; appending to it would fail the comparison below.
      Call call = call_of(kind, "https://huggingface.co" + c.path, site.tmp / "staged.bin", c.bytes, c.sha);
      const auto result = run(site.endpoints(), call);
      EXPECT_EQ(outcome(result), text_for(kind, c.result));
      // The content is compared only after a success. A failed download makes no promise here
      // about what remains at the staged path.
      if (result) {
        EXPECT_TRUE(read_text_file(call.out) == site.body);
      }
    }
  }
}

TEST(ModelsDownloads, FailuresBeforeTheBody) {
  Site site;
  for (const Kind kind : kAllKinds) {
    SCOPED_TRACE(kind_name(kind));
    auto endpoints = site.endpoints();
    // The parent folder does not exist, and the download must report that instead of creating it.
    // The text carries no label, so it is the same for every variant.
    EXPECT_EQ(outcome(run(endpoints, call_of(kind, "https://huggingface.co/file.bin", site.tmp / "no/such/folder/f",
                                          kSize, site.sha))),
              "Cannot stage the download: No such file or directory");

    endpoints.http.ca_file = site.tmp / "absent.pem";
    EXPECT_EQ(outcome(run(endpoints, call_of(kind, "https://huggingface.co/file.bin", site.tmp / "f", kSize, site.sha))),
              fmt::format("Cannot prepare the download: cannot read the certificate file {}: No such file or directory",
                          (site.tmp / "absent.pem").string()));

    // Starts again from working settings; with the absent certificate file still in place, that
    // error would hide the connection failure tested next.
    endpoints = site.endpoints();
    // This is libcurl's connect-to form, host:port:new host:new port. The empty first two fields
    // match every request, which then goes to port 1 on this machine, where no listener is
    // expected.
    endpoints.http.connect_to = {"::127.0.0.1:1"};
    // Only the beginning is compared, because the rest of the message holds the elapsed time and
    // differs from run to run.
    EXPECT_THAT(outcome(run(endpoints, call_of(kind, "https://huggingface.co/file.bin", site.tmp / "f", kSize, site.sha))),
                testing::StartsWith(text_for(kind, "The {label} download could not start: Failed to connect to 127.0.0.1 port 1 after ")));
    EXPECT_THAT(outcome(run(endpoints, call_of(kind, "huggingface.co/file.bin", site.tmp / "f", kSize, site.sha))),
                testing::StartsWith(text_for(kind, "The {label} download could not start: ")));
  }
}

TEST(ModelsDownloads, TheAnnouncedSizeRule) {
  struct Case {
    std::string_view header;
    std::optional<std::uint64_t> size;
  };
  // One leading plus and decimal digits up to 2^64-1 are accepted; blanks, a second plus, a minus
  // or any other byte give no value. No value differs from zero: "0" is an announced size of 0,
  // while "18446744073709551616" overflows by one and counts as no size at all.
  const Case cases[] = {
      {"123", 123},
      {"+123", 123},
      {"0", 0},
      {"18446744073709551615", 18'446'744'073'709'551'615u},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {" 123", std::nullopt},
      {"123 ", std::nullopt},
      {"\t123", std::nullopt},
      {"++1", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
      {"1\x7f", std::nullopt},
      {"\xc2\xb9", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(announced_download_size(c.header), c.size) << c.header;
}

TEST(ModelsDownloads, ContentLengthFormsOnTheWire) {
  Site site;
  const std::string& body = site.body;
  // Writes the response head by hand, since the forms tested here include ones that contradict the
  // body. With no length line, the close of the connection is what marks the end of the body.
  const auto head = [](std::string_view length_line) {
    return fmt::format("HTTP/1.1 200 OK\r\n{}Connection: close\r\n\r\n", length_line);
  };
  struct Case {
    const char* what;
    std::string response;
    std::string result;
  };
  // A missing byte is reported in two ways. With 20000 announced, the client sees the connection
  // close early and calls it interrupted; with no length the transfer looks complete, and the byte
  // count of 19999 against the pin finds the gap. The 20001 case sends a matching body, so only
  // the pin can refuse it.
  const Case cases[] = {
      {"\"+N\"", head("Content-Length: +20000\r\n") + body, "ok"},
      {"\" N\" (blank before the digits)", head("Content-Length:   20000\r\n") + body, "ok"},
      {"absent, the body ended by the close", head("") + body, "ok"},
      {"past 2^64-1, so left unchecked", head("Content-Length: 18446744073709551616\r\n") + body, "ok"},
      {"\"-1\", which the client refuses", head("Content-Length: -1\r\n") + body,
       "The punctuation model download could not start: Invalid Content-Length: value"},
      {"N+1 announced", head("Content-Length: 20001\r\n") + body + "!",
       "The server offered an unexpected download size. Nothing was installed."},
      {"N announced, a byte short when the server closes", head("Content-Length: 20000\r\n") + body.substr(1),
       "The punctuation model download was interrupted: transfer closed with 1 bytes remaining to read"},
      {"absent, a byte long", head("") + body + "!", "The punctuation model download was larger than the pinned file."},
      {"absent, a byte short", head("") + body.substr(1), "The download is incomplete (19999 of 20000 bytes). Try again."},
      {"a 500 written by hand", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "The punctuation model download was refused: HTTP status 500 Internal Server Error for https://huggingface.co/raw"},
  };
  auto endpoints = site.endpoints();
  // Sends the requests to the listener that answers with raw scripted bytes. The URL keeps its
  // production host name, which is why that name appears in the expected messages.
  endpoints.http.connect_to = {site.server.raw_connect_to()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    site.server.script_raw("/raw", c.response);
    EXPECT_EQ(outcome(run(endpoints, call_of(Kind::Optional, "https://huggingface.co/raw", site.tmp / "f", kSize, site.sha))),
              c.result);
  }
}

TEST(ModelsDownloads, TrustedHostSets) {
  const DownloadEndpoints e = production_download_endpoints();
  struct Case {
    const HostSet* set;
    std::string_view host;
    bool trusted;
  };
  // A subdomain matches only with a dot before the trusted domain and a name before that dot, so
  // "evilhuggingface.co" and ".hf.co" fail. A domain trusted for its subdomains is not trusted by
  // itself: "hf.co" fails while "xethub.hf.co" passes. The comparison is case-sensitive, so
  // "HuggingFace.co" is refused as written.
  const Case cases[] = {
      {&e.hub, "huggingface.co", true},           {&e.hub, "cdn-lfs.huggingface.co", true},
      {&e.hub, "cdn-lfs.hf.co", true},            {&e.hub, "cas-bridge.xethub.hf.co", true},
      {&e.hub, "transfer.xethub.hf.co", true},    {&e.hub, "hf.co", false},
      {&e.hub, "xethub.hf.co", true},             {&e.hub, "evilhuggingface.co", false},
      {&e.hub, "huggingface.co.evil.example", false}, {&e.hub, "HuggingFace.co", false},
      {&e.hub, ".hf.co", false},                  {&e.github, "github.com", true},
      {&e.github, "objects.githubusercontent.com", true}, {&e.github, "githubusercontent.com", false},
      {&e.github, "api.github.com", false},       {&e.package_index, "files.pythonhosted.org", true},
      {&e.package_index, "pypi.org", false},      {&e.moonshine, "download.moonshine.ai", true},
      {&e.moonshine, "moonshine.ai", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.set->contains(c.host), c.trusted) << c.host;

  struct Hop {
    std::string_view target;
    std::size_t requested;
    bool followed;
  };
  // The count is of requests already sent, the first one included. The seventh redirect is decided
  // after 7 requests and followed; the eighth is decided after 8 and refused. Another scheme is
  // refused even on a trusted host.
  for (const Hop h : {Hop{"https://cas-bridge.xethub.hf.co/x", 1, true}, Hop{"https://cas-bridge.xethub.hf.co/x", 7, true},
                      Hop{"https://cas-bridge.xethub.hf.co/x", 8, false}, Hop{"http://huggingface.co/x", 1, false},
                      Hop{"https://hf.co/x", 1, false}, Hop{"ftp://huggingface.co/x", 1, false}}) {
    // Every target here must resolve, the ftp one too, so that a refusal below comes from the
    // redirect rule and not from parsing.
    const auto target = resolve_location("https://huggingface.co/a", h.target);
    ASSERT_TRUE(target) << h.target;
    EXPECT_EQ(follow_trusted_redirect(e.hub, *target, h.requested), h.followed) << h.target << " " << h.requested;
  }
  // The URL is put together by hand to give the rule an empty host directly, which must not count
  // as a member of the set.
  EXPECT_FALSE(follow_trusted_redirect(e.hub, ParsedUrl{"https:///x", "https", ""}, 1));
}

TEST(ModelsDownloads, RedirectsFollowOnlyTrustedHosts) {
  Site site;
  site.server.script("/to-http", site.redirect("http://huggingface.co/file.bin"));
  site.server.script("/relative", site.redirect("file.bin"));
  site.server.script("/asset", site.redirect("https://objects.githubusercontent.com/file.bin"));
  site.server.script("/to-hub", site.redirect("https://cas-bridge.xethub.hf.co/file.bin"));
  site.server.script("/to-index", site.redirect("https://files.pythonhosted.org/file.bin"));
  site.server.script("/to-github", site.redirect("https://github.com/file.bin"));
  std::string seven = "/file.bin";
  for (int i = 0; i < 7; ++i) seven = "/redirect/huggingface.co" + seven;
  const std::string eight = "/redirect/huggingface.co" + seven;

  const std::string refused = "The download was redirected to a host Voxtane does not trust. Nothing was installed.";
  struct Case {
    const char* what;
    Kind kind;
    bool github_source;
    std::string url;
    std::string result;
  };
  // The set of trusted hosts depends on the variant, the github_source flag and the host of the
  // first URL. The same target can therefore pass or fail: the storage bridge is accepted from the
  // Hub, but refused from a GitHub release, from Moonshine's host and from the package index.
  const Case cases[] = {
      {"the Hub to its storage bridge", Kind::Optional, false,
       "https://huggingface.co/redirect/cas-bridge.xethub.hf.co/file.bin", "ok"},
      {"the Hub to a subdomain of the short domain", Kind::Pinned, false, "https://huggingface.co/redirect/cdn.hf.co/file.bin", "ok"},
      {"a relative address", Kind::Text, false, "https://huggingface.co/relative", "ok"},
      {"plain HTTP", Kind::Optional, false, "https://huggingface.co/to-http", refused},
      {"a look-alike host", Kind::Optional, false, "https://huggingface.co/redirect/huggingface.co.evil.example/file.bin", refused},
      {"the bare short domain", Kind::Model, false, "https://huggingface.co/redirect/hf.co/file.bin", refused},
      {"seven redirects", Kind::Model, false, "https://huggingface.co" + seven, "ok"},
      {"an eighth redirect", Kind::Model, false, "https://huggingface.co" + eight, refused},
      {"a release asset", Kind::Optional, true, "https://github.com/asset", "ok"},
      {"a release redirected to the Hub", Kind::Model, true, "https://github.com/to-hub", refused},
      {"the Hub for a release URL", Kind::Optional, false, "https://github.com/asset", refused},
      {"Moonshine's host keeps its own set", Kind::Model, false, "https://download.moonshine.ai/to-hub", refused},
      {"the package index keeps its own set", Kind::Model, false, "https://files.pythonhosted.org/to-index", "ok"},
      {"the package index refuses GitHub", Kind::Model, false, "https://files.pythonhosted.org/to-github", refused},
      {"a GPU file on the Hub", Kind::Gpu, false, "https://huggingface.co/to-hub", "ok"},
      {"a GPU file on GitHub to the package index", Kind::Gpu, false, "https://github.com/to-index", "ok"},
      // The Hub's name inside the path of a GitHub address does not make the Hub trusted.
      {"a GPU file whose GitHub path names the Hub", Kind::Gpu, false, "https://github.com/huggingface.co/to-hub", refused},
  };
  site.server.script("/huggingface.co/to-hub", site.redirect("https://cas-bridge.xethub.hf.co/file.bin"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Call call = call_of(c.kind, c.url, site.tmp / "f", kSize, site.sha, c.github_source);
    EXPECT_EQ(outcome(run(site.endpoints(), call)), c.result);
  }
  // The stand-in saw each hop under its own name.
  const auto seen = site.hosts();
  // Contains compares whole entries, so these show that the followed hops were requested under the
  // names in their redirects.
  EXPECT_THAT(seen, testing::Contains("cas-bridge.xethub.hf.co/file.bin"));
  EXPECT_THAT(seen, testing::Contains("objects.githubusercontent.com/file.bin"));
  // The error text alone would not prove that a refused host was left alone; the request log does.
  // The bridge's entry also ends in "hf.co/file.bin" but does not match, because entries are
  // compared whole.
  EXPECT_THAT(seen, testing::Not(testing::Contains("hf.co/file.bin")));
  EXPECT_THAT(seen, testing::Not(testing::Contains("huggingface.co.evil.example/file.bin")));
}

TEST(ModelsDownloads, ProgressReports) {
  Site site;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  Call call = call_of(Kind::Pinned, "https://huggingface.co/file.bin", site.tmp / "f", kSize, site.sha);
  call.on_progress = [&reports](std::uint64_t done, std::uint64_t total) { reports.emplace_back(done, total); };
  ASSERT_EQ(outcome(run(site.endpoints(), call)), "ok");
  // At least two reports are needed, since the one for 0 bytes and the one for the full size are
  // checked separately.
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.front(), (std::pair<std::uint64_t, std::uint64_t>{0, kSize}));
  EXPECT_EQ(reports.back(), (std::pair<std::uint64_t, std::uint64_t>{kSize, kSize}));
  // Pairs are ordered by their first member, the bytes done, so this also requires that the count
  // does not go backwards between reports.
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));

  // An install's figure stays below its total until the installer reports the end itself.
  struct Case {
    std::uint64_t base, total, downloaded;
  };
  // The expected figure is base plus 20,000, held to one below the total. 5,000 gives 25,000 of
  // 100,000 unchanged, while 90,000 would give 110,000 and is held at 99,999. A total of 0 must
  // stay 0 and not wrap around, and a base of 2^64-1 must still end at 9 of 10.
  for (const Case c : {Case{0, kSize, kSize - 1}, Case{5'000, 100'000, 25'000}, Case{90'000, 100'000, 99'999},
                       Case{0, 0, 0}, Case{std::numeric_limits<std::uint64_t>::max(), 10, 9}}) {
    Call model = call_of(Kind::Model, "https://huggingface.co/file.bin", site.tmp / "f", kSize, site.sha);
    model.install_id = new_install(c.total);
    model.progress_base = c.base;
    model.progress_total = c.total;
    ASSERT_EQ(outcome(run(site.endpoints(), model)), "ok");
    const auto entry = install_entry_snapshot(*model.install_id);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->downloaded, c.downloaded) << c.base << " " << c.total;
    EXPECT_EQ(entry->total, c.total);
    // A finished download leaves the entry at Verifying. Success is not recorded yet, which fits a
    // figure that still stands below its total.
    EXPECT_EQ(entry->status, InstallStatus::Verifying);
  }
}

TEST(ModelsDownloads, CancelPointsOfEachVariant) {
  Site site;
  struct Case {
    Kind kind;
    std::string result;
    // Whether the request reaches the server; none: the client may have sent it before it looked.
    std::optional<bool> requested;
    std::size_t reports;
  };
  // Raised before the call: the variants that look at entry never send; the others stop while
  // the client connects or waits for the head, before the staged file exists.
  const Case raised[] = {
      {Kind::Model, "Install cancelled.", false, 0},
      {Kind::Optional, "Install cancelled.", false, 0},
      {Kind::Pinned, "Transcription cancelled.", std::nullopt, 0},
      {Kind::Gpu, "Transcription cancelled.", std::nullopt, 0},
      {Kind::Text, "ok", true, 0},
  };
  for (const Case& c : raised) {
    SCOPED_TRACE(kind_name(c.kind));
    // The server's request list grows through the whole test, so only a change in its length tells
    // whether this download was sent.
    const std::size_t before = site.server.requests().size();
    std::atomic<bool> cancel = true;
    std::size_t reports = 0;
    // Removes what the previous variant stored, so that the existence check below speaks for this
    // run alone.
    fs::remove(site.tmp / "f");
    Call call = call_of(c.kind, "https://huggingface.co/file.bin", site.tmp / "f", kSize, site.sha);
    // The text variant does not receive this flag, which is why its row expects a completed
    // download and a request that was sent. Its missing reports have the same cause: it takes no
    // callback.
    call.cancel = &cancel;
    call.on_progress = [&reports](std::uint64_t, std::uint64_t) { ++reports; };
    EXPECT_EQ(outcome(run(site.endpoints(), call)), c.result);
    if (c.requested) {
      EXPECT_EQ(site.server.requests().size() > before, *c.requested);
    }
    EXPECT_EQ(reports, c.reports);
    EXPECT_EQ(fs::exists(site.tmp / "f"), c.result == "ok");
  }

  // Raised while the body streams: the callback variants stop after the chunk that raised it.
  ScriptedReply slow;
  slow.body = site.body;
  // At this rate the 20,000 bytes take about a second, which leaves time to raise the flag while
  // most of the body is still to come.
  slow.bytes_per_second = 20'000;
  site.server.script("/slow", slow);
  for (const Kind kind : {Kind::Pinned, Kind::Gpu, Kind::Optional}) {
    SCOPED_TRACE(kind_name(kind));
    std::atomic<bool> cancel = false;
    std::uint64_t last = 0;
    Call call = call_of(kind, "https://huggingface.co/slow", site.tmp / "f", kSize, site.sha);
    call.cancel = &cancel;
    call.on_progress = [&](std::uint64_t done, std::uint64_t) {
      last = done;
      // The first report, for 0 bytes, is let through, so the flag goes up only once part of the
      // body has arrived.
      if (done > 0) cancel = true;
    };
    EXPECT_EQ(outcome(run(site.endpoints(), call)), kind == Kind::Optional ? "Install cancelled." : "Transcription cancelled.");
    EXPECT_GT(last, 0u);
    EXPECT_LT(last, kSize);
    // The partial file stays on disk after a cancel and holds exactly the bytes last reported: the
    // chunk that raised the flag was written, and nothing after it.
    EXPECT_EQ(fs::file_size(call.out), last);
  }
  // The install variant notices it before its next read, even while that read is waiting.
  {
    std::atomic<bool> cancel = false;
    Call call = call_of(Kind::Model, "https://huggingface.co/slow", site.tmp / "f", kSize, site.sha);
    call.cancel = &cancel;
    call.install_id = new_install(kSize);
    // This variant has no callback, so a second thread watches the install entry for the first
    // bytes. It is declared after cancel and call and so is joined before either is destroyed.
    std::jthread watcher([&] {
      while (install_entry_snapshot(*call.install_id)->downloaded == 0) std::this_thread::sleep_for(1ms);
      cancel = true;
    });
    EXPECT_EQ(outcome(run(site.endpoints(), call)), "Install cancelled.");
    // Only an upper bound is possible here, because the watcher raises the flag at some moment
    // between two reads, not at a known byte count.
    EXPECT_LT(fs::file_size(call.out), kSize);
  }
}

TEST(ModelsDownloads, ReadingTheStagedFileBack) {
  TempDir tmp;
  const std::string bytes = random_bytes(300'000, 3);
  write_text_file(tmp / "exact", bytes);
  write_text_file(tmp / "longer", bytes + "x");
  write_text_file(tmp / "shorter", bytes.substr(1));
  fs::create_directories(tmp / "folder");
  const std::string sha = test_support::sha256_of(bytes);

  // Both functions return the digest when the size is right, but word their errors differently.
  // For one byte too many the first says that the file grew, the second counts 300001 of 300000.
  // For a file that cannot be read the first passes on the system's reason, the second gives one
  // fixed sentence.
  struct Case {
    std::string name;
    std::string staged;   // hash_staged_download
    std::string install;  // hash_model_download
  };
  const Case cases[] = {
      {"exact", sha, sha},
      {"longer", "The download grew while it was being checked.",
       "The download is incomplete (300001 of 300000 bytes). Try again."},
      {"shorter", "The download is incomplete (299999 of 300000 bytes). Try again.",
       "The download is incomplete (299999 of 300000 bytes). Try again."},
      {"absent", "The download could not be read: No such file or directory", "The download could not be read completely."},
      {"folder", "The download could not be read: Is a directory", "The download could not be read completely."},
  };
  const std::atomic<bool> calm = false;
  // Puts the digest or the error into one string, so a column can hold either.
  const auto text = [](const Result<std::string>& r) { return r ? *r : r.error(); };
  for (const Case& c : cases) {
    EXPECT_EQ(text(hash_staged_download(tmp / c.name, bytes.size())), c.staged) << c.name;
    EXPECT_EQ(text(hash_model_download(tmp / c.name, bytes.size(), calm)), c.install) << c.name;
  }
  // A raised flag stops the install's read-back before it reads anything.
  const std::atomic<bool> raised = true;
  EXPECT_EQ(text(hash_model_download(tmp / "exact", bytes.size(), raised)), "Install cancelled.");
}

TEST(ModelsDownloads, TimeLimitsInMilliseconds) {
  Site site;
  ScriptedReply head_never;
  head_never.stall_before_head = true;
  site.server.script("/no-head", head_never);
  ScriptedReply stops;
  stops.body = site.body;
  // Part of the body arrives before the silence, so the failure counts as an interrupted download.
  // With the head held back, the same silence is reported as a download that could not start.
  stops.stall_after_bytes = 1'000;
  site.server.script("/stops", stops);
  ScriptedReply trickle;
  trickle.body = site.body;
  // The full body would need five seconds at this rate, far past the 400 ms deadline, while data
  // keeps coming often enough that the 10 s silence limit plays no part.
  trickle.bytes_per_second = 4'000;
  site.server.script("/trickle", trickle);

  struct Case {
    const char* what;
    std::string path;
    bool silent;
    DownloadLimits limits;
    std::string result;  // a prefix for the handshake case
    std::chrono::milliseconds limit;
  };
  // The limits are, in order, for connecting, for silence from the server and for the whole
  // transfer. Each case shortens one and leaves the others at 10 s, so the time taken shows which
  // limit ended the download.
  const Case cases[] = {
      {"the handshake never ends", "/file.bin", true, {300ms, 10s, 10s}, "The {label} download could not start: ", 300ms},
      {"no response head", "/no-head", false, {10s, 300ms, 10s},
       "The {label} download could not start: The server sent nothing for 300 ms.", 300ms},
      {"a read waits too long", "/stops", false, {10s, 300ms, 10s},
       "The {label} download was interrupted: The server sent nothing for 300 ms.", 300ms},
      {"the body outlasts the deadline", "/trickle", false, {10s, 10s, 400ms},
       "The {label} download exceeded the time limit. Check the connection and try again.", 400ms},
  };
  for (const Kind kind : {Kind::Model, Kind::Optional, Kind::Gpu}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", kind_name(kind), c.what));
      auto endpoints = site.endpoints();
      endpoints.limits = c.limits;
      if (c.silent) endpoints.http.connect_to = {site.server.silent_connect_to()};
      const auto start = Clock::now();
      const std::string got = outcome(run(endpoints, call_of(kind, "https://huggingface.co" + c.path, site.tmp / "f", kSize, site.sha)));
      const auto took = Clock::now() - start;
      std::string want = text_for(kind, c.result);
      // The install variant leaves its label out of this one message. The 400 ms deadline picks
      // out the case, since no other row uses that value.
      if (kind == Kind::Model && c.limits.deadline == 400ms) {
        want = "The download exceeded the time limit. Check the connection and try again.";
      }
      EXPECT_THAT(got, testing::StartsWith(want));
      // libcurl's timers run on whole milliseconds of its own clock and may fire a moment early.
      EXPECT_GE(took, c.limit - 5ms);
      // The slack covers a loaded machine, yet the bound stays well below the 10 s of the other
      // limits, so a download ended by the wrong one still fails here.
      EXPECT_LT(took, c.limit + 1500ms);
    }
  }
}

// The stand-in and pinned_fetch as programs, the client settings given or taken from the seam.
TEST(ModelsDownloads, TheStandInAndFetchPrograms) {
  test::TempDir tmp;
  const fs::path root = tmp / "root";
  const fs::path state = tmp / "state";
  fs::create_directories(root);
  fs::create_directories(state);
  const std::string body = random_bytes(30'000, 9);
  write_text_file(root / "f.bin", body);
  const std::string sha = test_support::sha256_of(body);

  platform::ProcessCommand serve;
  serve.program = fs::path(VX_TOOLS_DIR) / "https_stand_in";
  serve.arguments = {"--root", root.string(), "--state", state.string(), "--slow", "f.bin:60000"};
  auto server = platform::start_process(serve);
  ASSERT_TRUE(server);
  // The server chooses its own port and publishes it in a file, so the test waits for that file.
  // The certificate must already be there when the port appears, because it is checked next
  // without any waiting.
  const auto deadline = Clock::now() + 10s;
  while (!fs::exists(state / "port") && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(fs::exists(state / "port"));
  ASSERT_TRUE(fs::exists(state / "ca.pem"));
  // Takes the first line only, since a line break left in the port would end up inside the
  // connect-to setting.
  const std::string port = read_text_file(state / "port").substr(0, read_text_file(state / "port").find('\n'));
  const std::string connect_to = "::127.0.0.1:" + port;

  struct Case {
    const char* what;
    bool through_seam;
    std::string url;
    std::string sha;
    std::string printed;
    int code;
  };
  const Case cases[] = {
      {"given settings, through a redirect", false, "https://huggingface.co/redirect/cas-bridge.xethub.hf.co/f.bin", sha, "ok", 0},
      {"the test seam", true, "https://huggingface.co/f.bin", sha, "ok", 0},
      {"a wrong digest", false, "https://huggingface.co/f.bin", std::string(64, 'f'),
       "The downloaded speech model file did not match its pinned checksum. Nothing was installed.", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::ProcessCommand fetch;
    fetch.program = fs::path(VX_TOOLS_DIR) / "pinned_fetch";
    // The certificate and the address go in either through the environment or as arguments, not
    // both. The other branch removes the variables, so values inherited from the test's own
    // environment cannot take the place of the arguments.
    if (c.through_seam) {
      fetch.set_env("VOXTANE_TEST_CA_FILE", (state / "ca.pem").string());
      fetch.set_env("VOXTANE_TEST_CONNECT_TO", connect_to);
    } else {
      fetch.remove_env("VOXTANE_TEST_CA_FILE");
      fetch.remove_env("VOXTANE_TEST_CONNECT_TO");
      fetch.arguments = {"--ca", (state / "ca.pem").string(), "--connect-to", connect_to};
    }
    const fs::path out = tmp / "out.bin";
    for (std::string arg : {"--hub", "huggingface.co", "--label", "speech model", "--url"}) fetch.arguments.push_back(arg);
    fetch.arguments.push_back(c.url);
    for (std::string arg : {std::string("--bytes"), std::to_string(body.size()), std::string("--sha256"), c.sha,
                            std::string("--out"), out.string()}) {
      fetch.arguments.push_back(arg);
    }
    // The whole body takes about 500 ms at the served rate, so the 400 ms floor below leaves a
    // margin. It holds for the wrong digest as well, which is only known once the last byte is in.
    const auto start = Clock::now();
    auto done = platform::run_to_completion(fetch, 20s);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->output, c.printed + "\n");
    EXPECT_EQ(done->status.code, c.code);
    // 30,000 bytes at 60,000 bytes per second.
    EXPECT_GE(Clock::now() - start, 400ms);
    if (c.code == 0) {
      EXPECT_TRUE(read_text_file(out) == body);
    }
  }
  const std::string log = read_text_file(state / "requests.log");
  EXPECT_THAT(log, testing::HasSubstr("huggingface.co /redirect/cas-bridge.xethub.hf.co/f.bin\n"
                                      "cas-bridge.xethub.hf.co /f.bin\n"));
  // The redirected case makes two requests and the other two make one each: 2 + 1 + 1 = 4. A retry
  // or a repeated download would add a line.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4);
  server->stop();
}

// A server that holds its answer back never holds up a cancel: every variant ends within the
// client's poll interval once its flag is raised (the direct text install: once its task stops).
TEST(ModelsDownloads, ACancelEndsADownloadWhoseServerHoldsItsAnswerBack) {
  Site site;
  ScriptedReply held;
  held.stall_before_head = true;
  site.server.script("/held", held);
  // Counts only requests for the held path. A rise above the earlier count means that the server
  // has this variant's request and the client is waiting for the answer.
  const auto asked = [&site] {
    std::size_t n = 0;
    for (const auto& seen : site.server.requests()) n += seen.path == "/held" ? 1 : 0;
    return n;
  };
  const struct {
    Kind kind;
    std::string result;
  } cases[] = {
      {Kind::Model, "Install cancelled."},        {Kind::Pinned, "Transcription cancelled."},
      {Kind::Gpu, "Transcription cancelled."},    {Kind::Optional, "Install cancelled."},
      {Kind::Text, "Install cancelled."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kind_name(c.kind));
    std::atomic<bool> cancel = false;
    std::stop_source stop;
    Call call = call_of(c.kind, "https://huggingface.co/held", site.tmp / "f", kSize, site.sha);
    call.cancel = &cancel;
    call.stop = stop.get_token();
    if (c.kind == Kind::Model) call.install_id = new_install(kSize);
    const std::size_t before = asked();
    std::atomic<Clock::rep> raised_at = 0;
    // Cancels only after the request has reached the server, so the wait for the head is what gets
    // interrupted. The 20 s limit lets the thread finish even if no request ever comes.
    std::jthread canceller([&] {
      const auto limit = Clock::now() + 20s;
      while (asked() == before && Clock::now() < limit) std::this_thread::sleep_for(2ms);
      // The time is stored before the flag goes up, so the measured span covers the whole
      // reaction. Taken afterwards, it could be later than the end of the download.
      raised_at = Clock::now().time_since_epoch().count();
      cancel = true;
      // Both signals are raised for every variant, and each one reacts to the signal it takes: the
      // text install to the stop token, the others to the flag.
      stop.request_stop();
    });
    const std::string got = outcome(run(site.endpoints(), call));
    const auto ended = Clock::now();
    // Once the thread is joined, raised_at is certain to hold the time it stored; the end of the
    // download was noted before, so the join does not count towards the reaction.
    canceller.join();
    EXPECT_EQ(got, c.result);
    const auto raised = Clock::time_point(Clock::duration(raised_at.load()));
    // One poll interval is 100 ms; the rest is slack for a loaded machine.
    EXPECT_LT(ended - raised, 1s);
  }
}

// The whole-transfer limit grows with the file at the lowest rate a transfer may keep; a stall
// has its own, short limit.
TEST(ModelsDownloads, TheBodyLimitGrowsWithThePinnedSize) {
  const DownloadLimits standard;
  EXPECT_EQ(standard.response, 60s);
  // The limit is the larger of one hour and bytes divided by rate. One byte above 450,000,000
  // needs another 0.008 ms, which is rounded up to a whole millisecond. A rate of 0 leaves the
  // hour in place instead of dividing by zero, and the largest size is held at 366 days.
  const struct {
    std::uint64_t bytes;
    std::uint64_t rate;
    std::chrono::milliseconds limit;
  } cases[] = {
      {0, 125'000, 3'600s},
      // 450 MB arrive at 1 Mbit/s in exactly the hour.
      {450'000'000, 125'000, 3'600s},
      {450'000'001, 125'000, 3'600'001ms},
      // Qwen3-4B's 2.5 GB get 20,000 s.
      {2'500'000'000, 125'000, 20'000s},
      {2'500'000'000, 0, 3'600s},
      // Past any real file the limit stops growing at a time the clock can still add.
      {std::numeric_limits<std::uint64_t>::max(), 1, std::chrono::hours(24 * 366)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    DownloadLimits limits;
    limits.min_rate = c.rate;
    EXPECT_EQ(body_time_limit(limits, c.bytes), c.limit);
  }

  // A steady slow transfer that would outlast the base limit is not cut by it.
  Site site;
  const std::string body = random_bytes(6'000, 11);
  ScriptedReply slow;
  slow.body = body;
  // 6,000 bytes at this rate take about 750 ms, well past the 200 ms base limit set below.
  slow.bytes_per_second = 8'000;
  site.server.script("/steady", slow);
  for (const Kind kind : {Kind::Model, Kind::Optional, Kind::Pinned}) {
    SCOPED_TRACE(kind_name(kind));
    auto endpoints = site.endpoints();
    // The last value is the lowest rate: 6,000 bytes at 2,000 per second allow 3 s, so the 750 ms
    // transfer fits although the base limit is only 200 ms.
    endpoints.limits = DownloadLimits{10s, 10s, 200ms, 2'000};
    const auto start = Clock::now();
    EXPECT_EQ(outcome(run(endpoints, call_of(kind, "https://huggingface.co/steady", site.tmp / "f", body.size(),
                                             test_support::sha256_of(body)))),
              "ok");
    // Shows that the transfer did outlast the base limit; a faster one would succeed without
    // testing the longer allowance.
    EXPECT_GT(Clock::now() - start, 200ms);
  }
}

// The digest is taken as the bytes arrive; the stored file is not read again, neither by the
// install's own check of it nor, once activated, by the background check.
TEST(ModelsDownloads, TheFileIsHashedOnceWhileItArrives) {
  Site site;
  const fs::path models = site.tmp / "models";
  const fs::path staging = models / "optional" / ".install-m-1";
  // The folder has to exist first, because a download does not create missing parents.
  fs::create_directories(staging);
  const fs::path staged = staging / "file.bin";
  ASSERT_EQ(outcome(run(site.endpoints(), call_of(Kind::Optional, "https://huggingface.co/file.bin", staged, kSize,
                                                  site.sha))),
            "ok");

  // Read after the download, so any later increase comes from reading the file back and not from
  // hashing the arriving bytes.
  const std::uint64_t hashed = bytes_hashed_total();
  const auto same = file_matches_pin(staged, kSize, upper(site.sha));
  ASSERT_TRUE(same) << same.error();
  EXPECT_TRUE(*same);
  // The stamp answers for what was stored, not for any pin.
  const auto other = file_matches_pin(staged, kSize, std::string(64, '0'));
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  // The total is unchanged after both checks, so the mismatch as well as the match was decided
  // without reading the file.
  EXPECT_EQ(bytes_hashed_total(), hashed);

  // Activation leaves receipts: a fresh verification state (a restart) trusts the file at once.
  const fs::path target = models / "optional" / "m";
  ASSERT_EQ(outcome(activate_staged_folder(models, staging, target, "model")), "ok");
  {
    // A new verifier has no results of its own in memory, so Ready with 0 bytes hashed must rest
    // on what activation left on disk.
    ModelVerifier restarted;
    EXPECT_EQ(restarted.verify(false, models, target / "file.bin", kSize, site.sha), VerifyOutcome::Ready);
    EXPECT_EQ(restarted.bytes_hashed(), 0u);
  }

  // A file changed after the download, even in one byte, is read again and found out.
  std::string changed = site.body;
  // Flips one bit in the middle and keeps the length at 20,000, so the size alone cannot give the
  // change away.
  changed[kSize / 2] ^= 0x01;
  write_text_file(target / "file.bin", changed);
  const auto after = file_matches_pin(target / "file.bin", kSize, site.sha);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  // The changed file is read exactly once: the total grows by its 20,000 bytes and no more.
  EXPECT_EQ(bytes_hashed_total(), hashed + kSize);
  ModelVerifier later;
  // The verifier must also reject the changed file; the receipt left at activation no longer
  // vouches for it.
  EXPECT_EQ(later.verify(true, models, target / "file.bin", kSize, site.sha), VerifyOutcome::Missing);
}

}  // namespace
}  // namespace vx::models
