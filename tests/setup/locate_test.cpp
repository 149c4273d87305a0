// Locating a models folder or the converter on real files: a bundle laid out in a temporary folder
// with an identity list made from its own bytes, each refusal leaving "paths.json" as it was.
#include "setup/locate.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/digest.hpp"
#include "support/temp_dir.hpp"

namespace vx::setup {
namespace {

// Writes the file, making its folders first.
void put_file(const std::filesystem::path& path, std::string_view bytes) {
  // Folders that already exist are accepted, so a later call for the same path just rewrites the
  // file; the spoiling cases depend on that.
  std::filesystem::create_directories(path.parent_path());
  test::write_text_file(path, bytes);
}

namespace fs = std::filesystem;
using models::test_support::sha256_of;
using test::read_text_file;

constexpr std::string_view kRuntimeDir = "moonshine/runtime/linux-x64/lib";
constexpr std::string_view kSmallDir = "moonshine/models/small-streaming-123m-en";
constexpr std::string_view kCleanupDir = "llama.cpp/models";
constexpr std::string_view kCpuDir = "llama.cpp/runtime/linux-x64-cpu";
constexpr std::string_view kGguf = "LFM2.5-1.2B-Instruct-Q4_K_M.gguf";

// One group serves twice: lay_out writes its files to disk and identity_list records their sizes
// and digests. The two agree until a test changes one side.
struct GroupFiles {
  std::string id;
  std::string directory;
  std::vector<std::pair<std::string, std::string>> files;  // name, contents
};

// The order matters, as two refusal cases reach moonshine-small as groups[2]. There is no CUDA
// group, so the clean-up test expects no llama_server_cuda_exe key.
std::vector<GroupFiles> standard_groups() {
  return {
      {"moonshine-runtime", std::string(kRuntimeDir), {{"libmoonshine.so", "moonshine library"}, {"libonnxruntime.so", "ort"}}},
      {"moonshine-medium", "moonshine/models/medium-streaming-245m-en", {{"encoder.ort", "medium encoder"}, {"tokenizer.bin", "tok"}}},
      {"moonshine-small", std::string(kSmallDir), {{"encoder.ort", "small encoder"}, {"tokenizer.bin", "tokens"}}},
      {"cleanup-model", std::string(kCleanupDir), {{std::string(kGguf), "gguf weights"}}},
      {"cleanup-cpu", std::string(kCpuDir), {{"llama-server", "server"}}},
  };
}

// The identity list of these groups, every file recorded with its own size and digest.
std::string identity_list(const std::vector<GroupFiles>& groups, int schema = 1,
                          std::string_view platform = "linux-x86_64") {
  // The defaults are the accepted values; the refusal cases pass schema 2 or linux-arm64 to change
  // that one field.
  nlohmann::ordered_json list = {{"schemaVersion", schema}, {"platform", platform}, {"trust", nlohmann::json::object()}};
  list["groups"] = nlohmann::json::array();
  for (const GroupFiles& g : groups) {
    nlohmann::ordered_json files = nlohmann::json::array();
    for (const auto& [name, contents] : g.files) {
      // The list gives "tokens" 6 bytes. A file with "tokens!" has 7 and fails on size, while
      // "tokenz" still has 6 and can fail on the digest alone.
      files.push_back({{"name", name}, {"bytes", contents.size()}, {"sha256", sha256_of(contents)}});
    }
    list["groups"].push_back({{"id", g.id}, {"directory", g.directory}, {"files", files}});
  }
  return list.dump(2);
}

// Public: the refusal table's cases spoil the fixture's bundle through a reference to it.
class Locate : public ::testing::Test {
 public:
  Locate() {
    // The models folder exists from the start; the bundle appears with the first lay_out, and the
    // converter test makes the data folder itself.
    fs::create_directories(models_);
    host_.models_dir = models_;
    host_.data_dir = data_;
    // list_ is read when the host asks for it, so a case can replace the list after the host is
    // wired.
    host_.identity_list = [this]() -> Result<std::string> { return list_; };
    host_.ensure_allowed = [this]() -> Result<> {
      const int call = ++guard_calls_;
      // The threshold is compared with the calls counted since the fixture was built, and nothing
      // resets that count within a test. A threshold of 0 switches the refusal off.
      if (recording_from_call_ != 0 && call >= recording_from_call_) {
        return fail("Finish recording before locating models or the converter.");
      }
      return {};
    };
    // The work runs while operation_ is held. std::mutex is not recursive, so the work must not
    // ask for this lock again on the same thread.
    host_.with_operation_lock = [this](const std::function<Result<>()>& work) {
      const std::lock_guard lock(operation_);
      return work();
    };
    host_.models_changed = [this]() -> Result<> {
      ++changes_;
      return {};
    };
    host_.publish = [this] { ++published_; };
    host_.setup_status = [] { return Result<SetupStatus>(SetupStatus{}); };
  }

  // Lays out the chosen groups under the bundle folder.
  void lay_out(const std::vector<std::string>& ids) {
    for (const GroupFiles& g : groups_) {
      // A second call adds to the bundle without removing what is there, which the clean-up test
      // uses to bring in the server later. An id that matches no group writes nothing.
      if (std::find(ids.begin(), ids.end(), g.id) == ids.end()) continue;
      for (const auto& [name, contents] : g.files) put_file(bundle_ / g.directory / name, contents);
    }
  }

  std::string paths_file() const { return read_text_file(models_ / "paths.json"); }

  test::TempDir tmp_;
  // Members initialise in declaration order: the three folders need tmp_, and list_ needs groups_,
  // so keep this order.
  fs::path bundle_ = tmp_ / "bundle";
  fs::path models_ = tmp_ / "models";
  fs::path data_ = tmp_ / "data";
  std::vector<GroupFiles> groups_ = standard_groups();
  std::string list_ = identity_list(groups_);
  LocateHost host_;
  std::mutex operation_;
  std::atomic<int> guard_calls_{0};
  int recording_from_call_ = 0;
  int changes_ = 0;
  int published_ = 0;
};

// The old file shows three fates. moonshine_medium_dir disappears, as this bundle has no medium
// model; llama_server_exe stays, as the bundle brings no clean-up group; the unrelated zz is
// carried over with its value.
TEST_F(Locate, RuntimeAndSmallAreRecordedBesideTheUsersOwnEntries) {
  lay_out({"moonshine-runtime", "moonshine-small"});
  // An unlisted file in the runtime folder is tolerated as long as it is no library; LIBX.SO in
  // the refusal table is the opposite case.
  put_file(bundle_ / kRuntimeDir / "README.txt", "a plain text file is no library");
  put_file(models_ / "paths.json",
                  R"({"moonshine_medium_dir": "/old/medium", "llama_server_exe": "/opt/llama/llama-server", "zz": [1]})");
  ASSERT_TRUE(locate_models(host_, bundle_)) << "accepted";
  // The recorded paths are resolved ones, so the expected text has to start from the canonical
  // bundle folder.
  const fs::path root = fs::canonical(bundle_);
  const std::string expected = "{\n"
                               "  \"llama_server_exe\": \"/opt/llama/llama-server\",\n"
                               "  \"moonshine_dll\": \"" + (root / kRuntimeDir / "libmoonshine.so").string() + "\",\n"
                               "  \"moonshine_runtime_dir\": \"" + (root / kRuntimeDir).string() + "\",\n"
                               "  \"moonshine_small_dir\": \"" + (root / kSmallDir).string() + "\",\n"
                               "  \"zz\": [\n    1\n  ]\n"
                               "}";
  EXPECT_EQ(paths_file(), expected);
  EXPECT_EQ(changes_, 1);
  EXPECT_EQ(published_, 1);
  // One successful run asks the guard twice, so a recording that began after the first question
  // can still be noticed.
  EXPECT_EQ(guard_calls_, 2);
}

// The model without a server gives neither clean-up key; both appear once the server has been
// added to the same bundle.
TEST_F(Locate, TheCleanupKeysNeedTheModelAndARuntime) {
  lay_out({"moonshine-runtime", "moonshine-small", "cleanup-model"});
  ASSERT_TRUE(locate_models(host_, bundle_));
  auto written = nlohmann::json::parse(paths_file());
  EXPECT_FALSE(written.contains("cleanup_gguf"));
  EXPECT_FALSE(written.contains("llama_server_exe"));

  lay_out({"cleanup-cpu"});
  // Not a JSON object any more: replaced whole.
  put_file(models_ / "paths.json", "[\"not an object\"]");
  ASSERT_TRUE(locate_models(host_, bundle_));
  written = nlohmann::json::parse(paths_file());
  const fs::path root = fs::canonical(bundle_);
  EXPECT_EQ(written.value("cleanup_gguf", ""), (root / kCleanupDir / kGguf).string());
  EXPECT_EQ(written.value("llama_server_exe", ""), (root / kCpuDir / "llama-server").string());
  EXPECT_FALSE(written.contains("llama_server_cuda_exe"));
  // The five are moonshine_dll, moonshine_runtime_dir, moonshine_small_dir, cleanup_gguf and
  // llama_server_exe, so nothing of the old array came along.
  EXPECT_EQ(written.size(), 5u);
}

TEST_F(Locate, RefusalsLeaveThePathsFileAsItWas) {
  // spoil runs after a complete bundle, list and paths file are in place, so a case describes just
  // its own damage. The error text is compared exactly.
  struct Case {
    std::string what;
    std::function<void(Locate&)> spoil;
    std::string error;
  };
  const std::string small = bundle_.string() + "/" + std::string(kSmallDir);
  const std::vector<Case> cases = {
      {"a byte appended", [](Locate& t) { put_file(t.bundle_ / kSmallDir / "tokenizer.bin", "tokens!"); },
       "The model file tokenizer.bin is incomplete or changed. Choose the original model bundle."},
      {"a byte changed", [](Locate& t) { put_file(t.bundle_ / kSmallDir / "tokenizer.bin", "tokenz"); },
       "The model file tokenizer.bin does not match this app's supported bundle. Choose the original models folder."},
      {"a file gone", [](Locate& t) { fs::remove(t.bundle_ / kSmallDir / "tokenizer.bin"); },
       "The model bundle is missing tokenizer.bin. Choose the complete original folder."},
      {"a file as a link inside the folder",
       [](Locate& t) {
         // The link leads to the untouched file inside the same bundle, so its bytes would still
         // match; a listed file must not itself be a link.
         fs::rename(t.bundle_ / kSmallDir / "tokenizer.bin", t.bundle_ / "tokenizer.bin");
         fs::create_symlink(t.bundle_ / "tokenizer.bin", t.bundle_ / kSmallDir / "tokenizer.bin");
       },
       "The model file tokenizer.bin is incomplete or changed. Choose the original model bundle."},
      {"an extra library", [](Locate& t) { put_file(t.bundle_ / kRuntimeDir / "LIBX.SO", "x"); },
       "The model runtime contains an unrecognized library. Choose the original model bundle."},
      {"a group folder linked outside",
       [](Locate& t) {
         // The files stay intact but now lie beside the bundle. Resolving the group folder leads
         // out of the bundle root, and that alone is refused.
         fs::rename(t.bundle_ / kSmallDir, t.tmp_ / "elsewhere");
         fs::create_directory_symlink(t.tmp_ / "elsewhere", t.bundle_ / kSmallDir);
       },
       "The models folder links to files outside itself. Choose a complete local bundle."},
      {"no runtime", [](Locate& t) { fs::remove_all(t.bundle_ / "moonshine/runtime"); },
       "The speech runtime is missing. Choose the complete models folder, including its runtime."},
      {"no Moonshine model", [](Locate& t) { fs::remove_all(t.bundle_ / "moonshine/models"); },
       "No supported speech model was found. Choose a folder with Moonshine Medium or Small."},
      {"a file in place of the folder",
       [](Locate& t) {
         fs::remove_all(t.bundle_);
         put_file(t.bundle_, "not a folder");
       },
       "Choose a folder containing the speech models and their runtime."},
      {"no such folder", [](Locate& t) { fs::remove_all(t.bundle_); },
       "The models folder could not be opened. Choose an existing folder."},
      {"a pipe in place of a file",
       [](Locate& t) {
         // Opening a pipe for reading normally waits for a writer, and none comes here, so the
         // refusal depends on checking the file's type first.
         fs::remove(t.bundle_ / kSmallDir / "encoder.ort");
         ::mkfifo((t.bundle_ / kSmallDir / "encoder.ort").c_str(), 0600);
       },
       "The model file encoder.ort is incomplete or changed. Choose the original model bundle."},
      {"a list that does not parse", [](Locate& t) { t.list_ = "{"; },
       "The app's model identity list could not be read. Reinstall the app."},
      {"a list of another schema", [](Locate& t) { t.list_ = identity_list(t.groups_, 2); },
       "The app's model identity list is unsupported. Reinstall the app."},
      {"a list of another platform", [](Locate& t) { t.list_ = identity_list(t.groups_, 1, "linux-arm64"); },
       "The app's model identity list is unsupported. Reinstall the app."},
      {"a group folder leaving the bundle",
       [](Locate& t) {
         // From the bundle root this directory goes one step down and two up, ending at
         // "elsewhere" beside the bundle. The earlier link case moved good files there, yet the
         // list is refused for the path.
         auto groups = t.groups_;
         groups[2].directory = "moonshine/../../elsewhere";
         t.list_ = identity_list(groups);
       },
       "The app's model identity list is invalid. Reinstall the app."},
      {"a file name with a folder",
       [](Locate& t) {
         auto groups = t.groups_;
         groups[2].files[0].first = "sub/encoder.ort";
         t.list_ = identity_list(groups);
       },
       "The app's model identity list is invalid. Reinstall the app."},
      {"a recording started while hashing", [](Locate& t) { t.recording_from_call_ = 2; },
       "Finish recording before locating models or the converter."},
  };
  // The single-line form matters: a successful write is indented, so even a rewrite with the same
  // entry would change the bytes compared below.
  const std::string before = R"({"llama_server_exe": "/opt/llama/llama-server"})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The last case is undone first: bundle, list, threshold and paths file are put back before
    // spoil runs. remove_all also clears a plain file left in the folder's place and removes links
    // without following them.
    fs::remove_all(bundle_);
    list_ = identity_list(groups_);
    recording_from_call_ = 0;
    lay_out({"moonshine-runtime", "moonshine-small"});
    put_file(models_ / "paths.json", before);
    c.spoil(*this);
    const auto outcome = locate_models(host_, bundle_);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_EQ(paths_file(), before);
  }
  // The counters run on through the loop, so zero here covers all the cases.
  EXPECT_EQ(changes_, 0);
  EXPECT_EQ(published_, 0);
}

TEST_F(Locate, ConverterIsTheCanonicalFfmpegProgram) {
  // This file is accepted at the end, which shows that the program's name is matched without
  // regard to case.
  const fs::path program = tmp_ / "tools" / "FFmpeg";
  put_file(program, "#!/bin/sh\n");
  fs::permissions(program, fs::perms::owner_all);
  // The link is on the folder, not on the program: choosing linked/FFmpeg must record the path
  // under tools.
  fs::create_directory_symlink(tmp_ / "tools", tmp_ / "linked");
  put_file(tmp_ / "tools" / "ffprobe", "#!/bin/sh\n");
  fs::permissions(tmp_ / "tools" / "ffprobe", fs::perms::owner_all);
  put_file(tmp_ / "plain" / "ffmpeg", "not executable");
  // Folders normally carry execute permission, so a permission check alone would take this one for
  // a program.
  fs::create_directories(tmp_ / "folder" / "ffmpeg");
  fs::create_directories(data_);
  struct Case {
    fs::path chosen;
    std::string error;
  };
  const std::vector<Case> refused = {
      {tmp_ / "tools" / "ffprobe", "Choose the FFmpeg application file."},
      {tmp_ / "folder" / "ffmpeg", "Choose the FFmpeg application file."},
      {tmp_ / "plain" / "ffmpeg", "Choose the FFmpeg application file."},
      {tmp_ / "gone" / "ffmpeg", "Cannot open the converter: No such file or directory (os error 2)"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.chosen.string());
    const auto outcome = locate_converter(host_, c.chosen);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_FALSE(fs::exists(data_ / "converter.json"));
  }
  recording_from_call_ = 2;
  // The same choice is accepted below, so the guard is what refuses it here.
  auto outcome = locate_converter(host_, tmp_ / "linked" / "FFmpeg");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Finish recording before locating models or the converter.");
  EXPECT_FALSE(fs::exists(data_ / "converter.json"));

  recording_from_call_ = 0;
  ASSERT_TRUE(locate_converter(host_, tmp_ / "linked" / "FFmpeg"));
  // The file holds one JSON string, the resolved path in quotes, and not an object.
  EXPECT_EQ(read_text_file(data_ / "converter.json"), "\"" + fs::canonical(program).string() + "\"");
}

}  // namespace
}  // namespace vx::setup
