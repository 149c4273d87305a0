/*
 * Checks where models are looked for and which paths are accepted. The first tests feed folder
 * inputs to the chooser and compare the candidate list or the folder picked. The next ones write a
 * paths.json and watch how one entry is redirected or falls back to its default. The rest cover
 * the llama-server lookup, containment in the models folder and the Moonshine files. Tests that
 * need files build them in a temporary folder of their own, while the environment test changes
 * variables of the whole process and clears them before it ends.
 */
#include "models/models_folder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "models/platform_names.hpp"
#include "support/temp_dir.hpp"

namespace vx::models {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text_file;

// An existing folder is no error here, so a case may list paths that share parents.
void make_dirs(const fs::path& p) { fs::create_directories(p); }

// The default content is one byte rather than none, because a presence check may reject a
// zero-length file, as the empty tokenizer case below shows.
void make_file(const fs::path& p, std::string_view bytes = "x") {
  fs::create_directories(p.parent_path());
  write_text_file(p, bytes);
}

// A tree with a data folder, a program folder and a six-level working folder.
struct ChoiceTree {
  // Must stay the first member: the three paths after it are initialised from it, in declaration
  // order.
  TempDir tmp;
  fs::path data = tmp / "data";
  // The path of the executable itself. It is never created; the lookup uses its parent, app/bin.
  fs::path program = tmp / "app" / "bin" / "voxtane";
  // From w5 up to w1 is four steps and the temporary root is the fifth, which the two "levels up"
  // cases depend on.
  fs::path cwd = tmp / "w1" / "w2" / "w3" / "w4" / "w5";

  // The first field stays unset, so the choice rests on the three folders alone.
  ModelsDirInputs inputs() const { return {std::nullopt, data, program, cwd}; }
};

TEST(ModelsFolderChoice, CandidatesInOrder) {
  // The working folder /a/b has just two ancestors, so the walk upwards ends at the root, after
  // /a/b, /a and /, and does not repeat it.
  ModelsDirInputs in{std::nullopt, "/d", fs::path("/p/bin/voxtane"), fs::path("/a/b")};
  const std::vector<fs::path> want = {"/d/models/rewrite",           "/p/bin/models/rewrite",
                                      "/p/bin/resources/models/rewrite", "/a/b/models/rewrite",
                                      "/a/models/rewrite",           "/models/rewrite"};
  EXPECT_EQ(models_dir_candidates(in), want);

  // Without an executable its two candidates drop out. From /1/2/3/4/5/6/7 four steps up lead to
  // /1/2/3, so /1/2 and above must not be listed.
  in.executable.reset();
  in.working_dir = fs::path("/1/2/3/4/5/6/7");
  const auto c = models_dir_candidates(in);
  ASSERT_EQ(c.size(), 6u);  // the data folder, then the working folder and four of its ancestors
  EXPECT_EQ(c.back(), fs::path("/1/2/3/models/rewrite"));
}

TEST(ModelsFolderChoice, FirstExistingFolderWins) {
  struct Case {
    std::string name;
    std::vector<std::string> existing;  // relative to the tree, each made a folder
    // Relative to the tree as well. When nothing exists the data folder's path is still the
    // answer, so a caller can receive a folder that has yet to be created.
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing exists", {}, "data/models/rewrite"},
      {"data folder over all", {"data/models/rewrite", "app/bin/models/rewrite", "w1/w2/w3/w4/w5/models/rewrite"},
       "data/models/rewrite"},
      {"beside the program over resources and cwd",
       {"app/bin/models/rewrite", "app/bin/resources/models/rewrite", "w1/w2/w3/w4/w5/models/rewrite"},
       "app/bin/models/rewrite"},
      {"resources over the working folder", {"app/bin/resources/models/rewrite", "w1/w2/w3/w4/w5/models/rewrite"},
       "app/bin/resources/models/rewrite"},
      {"four levels up is found", {"w1/models/rewrite"}, "w1/models/rewrite"},
      {"five levels up is not", {"models/rewrite"}, "data/models/rewrite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case, so folders made for one case cannot decide the next.
    ChoiceTree tree;
    for (const auto& e : c.existing) make_dirs(tree.tmp / e);
    EXPECT_EQ(choose_models_dir(tree.inputs()), tree.tmp / c.want);
  }
}

TEST(ModelsFolderChoice, AFileIsNotAFolderButALinkToOneIs) {
  ChoiceTree tree;
  // A regular file sits where the first candidate folder would be; a mere existence test would
  // pick it.
  make_file(tree.tmp / "data/models/rewrite");
  make_dirs(tree.tmp / "real");
  make_dirs(tree.tmp / "app/bin/models");
  fs::create_directory_symlink(tree.tmp / "real", tree.tmp / "app/bin/models/rewrite");
  // The link's own path is returned, not the "real" folder it leads to.
  EXPECT_EQ(choose_models_dir(tree.inputs()), tree.tmp / "app/bin/models/rewrite");
}

TEST(ModelsFolderChoice, EnvironmentIsTakenUnchanged) {
  ChoiceTree tree;
  make_dirs(tree.tmp / "data/models/rewrite");
  ::unsetenv("BRINDLECOURT_MODELS");
  ::setenv("VOXTANE_MODELS", "relative/not-there", 1);
  // The value is neither made absolute nor checked for existence, and it wins over the data
  // folder, which does exist here.
  EXPECT_EQ(resolve_models_dir(tree.data), fs::path("relative/not-there"));
  ::unsetenv("VOXTANE_MODELS");
  ::setenv("BRINDLECOURT_MODELS", "/legacy", 1);
  // With the first variable unset, the second one is used in the same unchanged way.
  EXPECT_EQ(resolve_models_dir(tree.data), fs::path("/legacy"));
  ::unsetenv("BRINDLECOURT_MODELS");
  // Both variables are unset by now, so the folder choice applies again.
  EXPECT_EQ(resolve_models_dir(tree.data), tree.data / "models/rewrite");
}

TEST(ModelsPathsJson, Variants) {
  struct Case {
    std::string name;
    // An empty string means that no paths.json is written.
    std::string paths_json;  // "{M}" stands for the models folder, "{T}" for the temp folder
    BundleKey key;
    std::string want;  // relative to the temp folder
  };
  const BundleKey cpu = kLlamaServerExe;
  const BundleKey small = kMoonshineSmallDir;
  // The expected default comes from the key itself, so this table does not repeat the default's
  // spelling.
  const std::string cpu_default = std::string("models/") + std::string(cpu.default_path);
  const std::string small_default = std::string("models/") + std::string(small.default_path);
  // An entry is used when its target exists: an absolute path as it stands, a relative one joined
  // to the models folder. The joined path is not normalised, so "../elsewhere" keeps its dots in
  // the result. A missing target, a value of the wrong type or unreadable JSON leads to the
  // default path without an error. The alias key counts at the top level only.
  const std::vector<Case> cases = {
      {"no file", "", cpu, cpu_default},
      {"absolute existing file", R"({"llama_server_exe": "{T}/elsewhere/llama-server"})", cpu, "elsewhere/llama-server"},
      {"absolute missing file", R"({"llama_server_exe": "{T}/gone/llama-server"})", cpu, cpu_default},
      {"relative path", R"({"llama_server_exe": "tools/llama-server"})", cpu, "models/tools/llama-server"},
      {"relative path leading outside", R"({"llama_server_exe": "../elsewhere/llama-server"})", cpu,
       "models/../elsewhere/llama-server"},
      {"a link", R"({"llama_server_exe": "{T}/link-to-server"})", cpu, "link-to-server"},
      {"a dangling link", R"({"llama_server_exe": "{T}/dangling"})", cpu, cpu_default},
      {"alias at the top level", R"({"moonshine_small_model_dir": "small"})", small, "models/small"},
      {"alias inside paths is ignored", R"({"paths": {"moonshine_small_model_dir": "small"}})", small, small_default},
      {"key inside paths", R"({"paths": {"moonshine_small_dir": "small"}})", small, "models/small"},
      {"top level wins over paths", R"({"moonshine_small_dir": "small", "paths": {"moonshine_small_dir": "other"}})",
       small, "models/small"},
      {"number value", R"({"llama_server_exe": 12})", cpu, cpu_default},
      {"top-level array", R"([{"llama_server_exe": "tools/llama-server"}])", cpu, cpu_default},
      {"malformed", R"({"llama_server_exe": )", cpu, cpu_default},
      {"byte-order mark", "\xEF\xBB\xBF{\"llama_server_exe\": \"tools/llama-server\"}", cpu, "models/tools/llama-server"},
      {"unknown keys are ignored", R"({"other": 1, "llama_server_exe": "tools/llama-server"})", cpu,
       "models/tools/llama-server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path models = tmp / "models";
    make_dirs(models);
    // The targets are created for every case, so the outcome depends on the JSON text and not on
    // what is on disk.
    make_file(tmp / "elsewhere/llama-server");
    make_file(models / "tools/llama-server");
    make_dirs(models / "small");
    make_dirs(models / "other");
    fs::create_symlink(tmp / "elsewhere/llama-server", tmp / "link-to-server");
    // "nowhere" is never created, which leaves this link dangling.
    fs::create_symlink(tmp / "nowhere", tmp / "dangling");
    if (!c.paths_json.empty()) {
      std::string text = c.paths_json;
      // The search restarts at the beginning after each replacement and ends once no placeholder
      // is left; 3 is the length of "{T}".
      for (std::string::size_type at; (at = text.find("{T}")) != std::string::npos;) {
        text.replace(at, 3, tmp.path().string());
      }
      write_text_file(models / "paths.json", text);
    }
    EXPECT_EQ(resolve_bundle_path(models, c.key), tmp / c.want);
  }
}

TEST(ModelsPathsJson, EditedFileTakesEffectAtTheNextCall) {
  TempDir tmp;
  make_file(tmp / "a/llama-server");
  write_text_file(tmp / "paths.json", R"({"llama_server_exe": "a/llama-server"})");
  EXPECT_EQ(llama_server_path(LlamaVariant::Cpu, tmp.path()), tmp / "a/llama-server");
  // The same process asks again after this rewrite and must get the default, so an earlier answer
  // may not be remembered.
  write_text_file(tmp / "paths.json", "{}");
  EXPECT_EQ(llama_server_path(LlamaVariant::Cpu, tmp.path()),
            tmp.path() / names::kLlamaCpuRuntimeDir / names::kLlamaServer);
  EXPECT_EQ(llama_server_path(LlamaVariant::Cuda, tmp.path()),
            tmp.path() / names::kLlamaCudaRuntimeDir / names::kLlamaServer);
}

TEST(ModelsLlamaServer, PresentOnlyAsAFile) {
  TempDir tmp;
  const fs::path exe = tmp.path() / names::kLlamaCpuRuntimeDir / names::kLlamaServer;
  // A folder with the program's name must not count as the program.
  make_dirs(exe);
  EXPECT_FALSE(llama_server_present(LlamaVariant::Cpu, tmp.path()));
  // The empty folder has to go first, or the file could not take its name.
  fs::remove(exe);
  make_file(exe);
  EXPECT_TRUE(llama_server_present(LlamaVariant::Cpu, tmp.path()));
  EXPECT_FALSE(llama_server_present(LlamaVariant::Cuda, tmp.path()));
  EXPECT_TRUE(llama_server_present(LlamaVariant::Metal, tmp.path()));  // any other variant is the CPU build
}

TEST(ModelsContainment, Cases) {
  struct Case {
    std::string name;
    std::string root;    // relative to the temp folder
    std::string target;  // relative to the temp folder
    std::string want;    // "" for success, else the start of the error
  };
  const std::string outside = "Optional model files must stay inside the models folder.";
  // The sibling case guards against comparing plain text, since "models-sibling" begins with
  // "models". Parent steps count in the missing tail too: models/new/../../x goes from new to
  // models to the temporary folder and ends at x, outside. Links are followed before the
  // comparison, so one that leads out fails even when the path below it is missing.
  const std::vector<Case> cases = {
      {"existing folder inside", "models", "models/optional/a", ""},
      {"the root itself", "models", "models", ""},
      {"not yet created below an existing folder", "models", "models/optional/new/deeper", ""},
      {"dot components in the tail", "models", "models/optional/./new", ""},
      {"parent step to a sibling", "models", "models/../models-sibling", outside},
      {"sibling sharing the name's beginning", "models", "models-sibling/x", outside},
      {"parent steps in the missing tail", "models", "models/new/../../x", outside},
      {"parent step deep in the missing tail", "models", "models/optional/new/a/../../../../outside", outside},
      {"link inside pointing outside", "models", "models/optional/escape", outside},
      {"link inside pointing outside, tail missing", "models", "models/optional/escape/new", outside},
      {"dangling link inside", "models", "models/optional/dangling/new", "The model path could not be opened: "},
      {"link inside pointing inside", "models", "models/optional/inner-link/x", ""},
      {"root that does not exist", "missing-root", "missing-root/x", "The models folder could not be opened: "},
      {"root through a link", "models-link", "models/optional/a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    make_dirs(tmp / "models/optional/a");
    make_dirs(tmp / "models-sibling");
    fs::create_directory_symlink(tmp / "models-sibling", tmp / "models/optional/escape");
    fs::create_directory_symlink(tmp / "models/optional/a", tmp / "models/optional/inner-link");
    fs::create_symlink(tmp / "nowhere", tmp / "models/optional/dangling");
    // Here the root is a link while the target is written through the real folder; they match only
    // if both are resolved.
    fs::create_directory_symlink(tmp / "models", tmp / "models-link");
    auto result = check_inside_models_folder(tmp / c.root, tmp / c.target);
    if (c.want.empty()) {
      // The streamed error is evaluated only if the expectation fails, which is when there is an
      // error to read.
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      // Just the beginning is compared, because two of the messages go on after their colon.
      EXPECT_EQ(result.error().substr(0, c.want.size()), c.want);
    }
  }
}

TEST(ModelsMoonshine, FilesPresent) {
  // Needed with either form of the frontend, which each case adds through its extra files.
  const std::vector<std::string> six = {"encoder.ort",    "adapter.ort",           "cross_kv.ort",
                                        "decoder_kv.ort", "streaming_config.json", "tokenizer.bin"};
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    // An empty string matches none of the six names, so the files are then written with content.
    std::string empty;  // one file written with zero length
    bool want;
  };
  const std::vector<Case> cases = {
      {"frontend.ort alone", {"frontend.ort"}, "", true},
      {"split frontend", {"frontend.model.ort", "frontend.weights.ort"}, "", true},
      {"half a split frontend", {"frontend.model.ort"}, "", false},
      {"no frontend", {}, "", false},
      {"empty tokenizer", {"frontend.ort"}, "tokenizer.bin", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    for (const auto& n : six) make_file(tmp / n, n == c.empty ? "" : "data");
    for (const auto& n : c.extra) make_file(tmp / n, "data");
    EXPECT_EQ(moonshine_files_present(tmp.path()), c.want);
  }
}

TEST(ModelsMoonshine, RuntimeLibraryChoice) {
  TempDir tmp;
  const fs::path runtime = tmp.path() / names::kMoonshineRuntimeDir;
  make_dirs(runtime / "lib");
  // The lib folder holds no library yet; its path is returned all the same, as the default.
  EXPECT_EQ(moonshine_runtime_files(tmp.path()), runtime / "lib" / names::kMoonshineLibrary);

  // The steps build on each other. The entry names a missing file and is passed over, so the voice
  // library found directly in the runtime folder is taken. Once the library in lib exists too,
  // that one wins.
  write_text_file(tmp / "paths.json", R"({"moonshine_dll": "missing.so"})");
  make_file(runtime / names::kMoonshineVoiceLibrary);
  EXPECT_EQ(moonshine_runtime_files(tmp.path()), runtime / names::kMoonshineVoiceLibrary);

  make_file(runtime / "lib" / names::kMoonshineLibrary);
  EXPECT_EQ(moonshine_runtime_files(tmp.path()), runtime / "lib" / names::kMoonshineLibrary);
}

TEST(ModelsMoonshine, DownloadBase) {
  EXPECT_EQ(moonshine_download_base("moonshine-small"),
            "https://download.moonshine.ai/model/small-streaming-en/quantized_26_08_21");
  EXPECT_EQ(moonshine_download_base("moonshine-tiny-streaming"),
            "https://download.moonshine.ai/model/tiny-streaming-en/quantized_26_08_21");
  // Ids are matched with their case; an unknown id gives no value rather than a guessed address.
  EXPECT_FALSE(moonshine_download_base("Moonshine-small").has_value());
}

}  // namespace
}  // namespace vx::models
