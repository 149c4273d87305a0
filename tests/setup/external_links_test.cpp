#include "setup/external_links.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/task_pool.hpp"
#include "platform/scoped_env.hpp"
#include "setup/download_consent.hpp"
#include "support/pulse_daemon.hpp"
#include "support/temp_dir.hpp"

namespace vx::setup {
namespace {

using namespace std::chrono_literals;

// A stand-in "xdg-open" first on the PATH: it records its arguments and its process id.
class StandInOpener {
 public:
  StandInOpener() : path_("PATH", (temp_ / "bin").string() + ":" + std::string(std::getenv("PATH"))) {
    std::filesystem::create_directories(temp_ / "bin");
    const std::filesystem::path script = temp_ / "bin" / "xdg-open";
    test::write_text_file(script, "#!/bin/sh\n{ echo \"pid $$\"; echo \"argc $#\"; for a in \"$@\"; do echo \"arg $a\"; done; } >> '" +
                                      record().string() + "'\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }

  std::filesystem::path record() const { return temp_ / "record"; }
  std::string recorded() const {
    std::ifstream in(record());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Waits for `count` complete openings; their lines.
  std::vector<std::string> wait_for(std::size_t count) const {
    std::vector<std::string> lines;
    test::wait_until(
        [&] {
          lines.clear();
          std::istringstream text(recorded());
          std::size_t done = 0;
          for (std::string line; std::getline(text, line);) {
            lines.push_back(line);
            if (line.starts_with("arg ")) ++done;
          }
          return done >= count;
        },
        10s);
    return lines;
  }

 private:
  test::TempDir temp_;
  test::ScopedEnv path_;
};

std::vector<std::string> arguments_of(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (!line.starts_with("pid ")) out.push_back(line);
  }
  return out;
}

TEST(ExternalLinksTest, OnlyCheckedHttpsAddressesReachTheOpenerAsOneArgument) {
  StandInOpener opener;
  TaskPool pool(2);
  struct Case {
    std::string address;
    bool opens;
  };
  const std::vector<Case> refused = {
      {"http://voxtane.app/privacy", false},
      {"https://user@voxtane.app/privacy", false},
      {"https://:secret@voxtane.app/privacy", false},
      {"https://user:secret@voxtane.app/privacy", false},
      {"https://", false},
      {"https://:443/privacy", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"voxtane.app/privacy", false},
      {"https://voxtane.app/a b", false},
      {"", false},
  };
  for (const Case& c : refused) {
    auto outcome = open_external_link(pool, c.address, "legal page");
    ASSERT_FALSE(outcome) << c.address;
    EXPECT_EQ(outcome.error(), "Invalid web address.") << c.address;
  }
  // The scheme is compared as parsed; the address itself goes on unchanged, shell characters and
  // all, as the one argument.
  const std::string unusual = "HTTPS://example.org/a'b;c$(id)?q=1&r=`x`";
  ASSERT_TRUE(open_external_link(pool, unusual, "license"));
  const std::vector<std::string> lines = opener.wait_for(1);
  EXPECT_EQ(arguments_of(lines), (std::vector<std::string>{"argc 1", "arg " + unusual}));
  EXPECT_EQ(opener.recorded().find("voxtane.app"), std::string::npos) << "a refused address started the opener";
}

TEST(ExternalLinksTest, LegalLinksMatchTheirAddressExactly) {
  StandInOpener opener;
  TaskPool pool(2);
  for (const std::string& address : {std::string(kTrademarkPage) + "/", std::string("https://Voxtane.app/privacy"),
                                     std::string("https://voxtane.app/PRIVACY"), std::string("https://example.org/")}) {
    auto outcome = open_legal_link(pool, address);
    ASSERT_FALSE(outcome) << address;
    EXPECT_EQ(outcome.error(), "Unknown legal link.");
  }
  ASSERT_TRUE(open_legal_link(pool, kTrademarkPage));
  ASSERT_TRUE(open_legal_link(pool, kPrivacyPage));
  const std::vector<std::string> lines = arguments_of(opener.wait_for(2));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "arg " + std::string(kTrademarkPage)), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "arg " + std::string(kPrivacyPage)), 1);
  EXPECT_EQ(lines.size(), 4u) << "two openings of one argument each";
}

TEST(ExternalLinksTest, ModelAndDownloadLicensesOpenWhatTheirNamesResolveTo) {
  StandInOpener opener;
  TaskPool pool(2);
  auto groups = download_license_groups();
  ASSERT_TRUE(groups) << groups.error();
  const LicenseGroup& sherpa = (*groups)[1];
  ASSERT_EQ(sherpa.id, "nvidia-sherpa-cuda13");
  const LicenseGroup& macos = (*groups)[7];
  ASSERT_EQ(macos.id, "ffmpeg-macos");

  struct Refusal {
    std::string_view name;
    Result<> outcome;
    std::string_view text;
  };
  const std::vector<Refusal> refusals = {
      {"index past the end", open_download_license(pool, "nvidia-sherpa-cuda13", 4), "Unknown license link."},
      {"unknown group", open_download_license(pool, "nvidia", 0), "Unknown license link."},
      {"unknown model", open_model_license(pool, "no-such-model"), "Unknown model license."},
      {"ids are exact", open_model_license(pool, "Whisper-Tiny"), "Unknown model license."},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    ASSERT_FALSE(r.outcome);
    EXPECT_EQ(r.outcome.error(), r.text);
  }

  ASSERT_TRUE(open_download_license(pool, "nvidia-sherpa-cuda13", 3));
  ASSERT_TRUE(open_download_license(pool, "ffmpeg-macos", 0));  // no platform check for reading
  ASSERT_TRUE(open_model_license(pool, "voxtane-punct-v2"));
  ASSERT_TRUE(open_model_license(pool, "lfm2.5-1.2b"));
  const std::vector<std::string> lines = arguments_of(opener.wait_for(4));
  const std::vector<std::string> expected = {
      "arg " + sherpa.links[3].url,
      "arg " + macos.links[0].url,
      "arg " + std::string(kShareAlikeLegalCode),
      "arg https://huggingface.co/LiquidAI/LFM2.5-1.2B-Instruct-GGUF/blob/8ed288026e23958ad9dfa92d53ed773a8eee7125/LICENSE",
  };
  for (const std::string& line : expected) EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
  EXPECT_EQ(lines.size(), 8u);
}

TEST(ExternalLinksTest, TheOpenerIsReapedAndNeverWaitedFor) {
  StandInOpener opener;
  TaskPool pool(2);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(open_legal_link(pool, kPrivacyPage));
  std::vector<int> pids;
  for (const std::string& line : opener.wait_for(3)) {
    if (line.starts_with("pid ")) pids.push_back(std::stoi(line.substr(4)));
  }
  ASSERT_EQ(pids.size(), 3u);
  for (int pid : pids) {
    // A zombie keeps its /proc entry until it is reaped.
    const std::filesystem::path entry = "/proc/" + std::to_string(pid);
    EXPECT_TRUE(test::wait_until([&] { return !std::filesystem::exists(entry); }, 10s)) << "process " << pid << " left unreaped";
  }
}

TEST(ExternalLinksTest, AnOpenerThatCannotStartOrAPoolThatIsGoneIsReported) {
  test::TempDir empty;
  {
    test::ScopedEnv path("PATH", empty.path().string());
    TaskPool pool(1);
    auto outcome = open_legal_link(pool, kPrivacyPage);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Cannot open the legal page: No such file or directory (os error 2)");
  }
  StandInOpener opener;
  TaskPool pool(1);
  (void)pool.drain(std::chrono::steady_clock::now() + 5s);
  auto outcome = open_model_license(pool, "voxtane-punct-v1");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Voxtane is shutting down.");
}

TEST(ExternalLinksTest, ModelLicenseRowsAreCheckedBeforeTheyOpen) {
  const auto catalog = parse_model_licenses(R"({"note": 1, "components": [
    {"catalogIds": ["dataset-model"], "kind": "dataset", "license": "MIT", "licenseUrl": "https://example.org/d"},
    {"catalogIds": ["dataset-model", "good"], "kind": "model", "license": "MIT", "licenseUrl": "https://example.org/g", "x": 0},
    {"catalogIds": ["blank-name"], "kind": "model", "license": " \t", "licenseUrl": "https://example.org/b"},
    {"catalogIds": ["plain-http"], "kind": "model", "license": "MIT", "licenseUrl": "http://example.org/h"},
    {"catalogIds": ["with-user"], "kind": "model", "license": "MIT", "licenseUrl": "https://me@example.org/u"},
    {"catalogIds": ["plain-http"], "kind": "model", "license": "MIT", "licenseUrl": "https://example.org/later"},
    {"catalogIds": [], "kind": "model", "license": "MIT", "licenseUrl": "https://example.org/none"}
  ]})");
  ASSERT_TRUE(catalog) << catalog.error();
  const Result<std::vector<ModelLicense>> unreadable = parse_model_licenses(R"({"components": [{"kind": "model"}]})");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "Cannot read the model license catalog: missing field `catalogIds`");

  struct Case {
    std::string_view id;
    const Result<std::vector<ModelLicense>>* catalog;
    Result<std::string> address;
  };
  const std::vector<Case> cases = {
      {"dataset-model", &catalog, std::string("https://example.org/g")},
      {"good", &catalog, std::string("https://example.org/g")},
      {"blank-name", &catalog, fail("Invalid model license URL.")},
      {"plain-http", &catalog, fail("Invalid model license URL.")},  // no later row is tried
      {"with-user", &catalog, fail("Invalid model license URL.")},
      {"", &catalog, fail("Unknown model license.")},
      {"voxtane-punct-v1", &unreadable, std::string(kShareAlikeLegalCode)},
      {"voxtane-punct-v2", &unreadable, std::string(kShareAlikeLegalCode)},
      {"good", &unreadable, fail(unreadable.error())},
  };
  for (const Case& c : cases) EXPECT_EQ(model_license_address(c.id, *c.catalog), c.address) << c.id;
}

TEST(ExternalLinksTest, TheEmbeddedCatalogHasOneRowPerModel) {
  const auto& catalog = model_license_catalog();
  ASSERT_TRUE(catalog) << catalog.error();
  EXPECT_EQ(catalog->size(), 42u);
  std::map<std::string, int> by_license;
  std::set<std::string> ids;
  std::size_t listed = 0;
  for (const ModelLicense& row : *catalog) {
    EXPECT_EQ(row.kind, "model");
    ++by_license[row.license];
    for (const std::string& id : row.catalogIds) {
      ids.insert(id);
      ++listed;
      auto address = model_license_address(id, catalog);
      EXPECT_TRUE(address) << id << ": " << address.error();
    }
  }
  EXPECT_EQ(ids.size(), listed) << "a model id in two rows";
  EXPECT_EQ(by_license, (std::map<std::string, int>{{"Apache-2.0", 11},
                                                     {"LFM Open License v1.0", 2},
                                                     {"MIT", 24},
                                                     {"OpenMDW-1.1", 1},
                                                     {"CC-BY-4.0", 2},
                                                     {"CC-BY-SA-4.0", 2}}));
}

}  // namespace
}  // namespace vx::setup
