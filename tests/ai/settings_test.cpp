/*
 * Checks how the AI settings are read from disk, written back, checked and turned into the view
 * that callers get. The fixture gives each test its own data directory; a test puts raw JSON there
 * or calls the store function, then compares the loaded value, the file's bytes or the exact error
 * text. Loading and storing both refuse bad model ids, and a refusal leaves the file as it was.
 * The last test adds a private keyring, because the OpenRouter backend can be saved only while a
 * stored key opens.
 */
#include "ai/settings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/connection_key.hpp"
#include "support/keyring.hpp"
#include "support/temp_dir.hpp"

namespace vx::ai {
namespace {

namespace fs = std::filesystem;

// Spelled out here instead of being taken from ai_privacy_note(), so that a changed word fails a
// test. It holds no quote or backslash, which lets the view test put it into JSON text without
// escaping.
constexpr std::string_view kNote =
    "Local processing stays on this computer. OpenRouter sends the requested audio or text to your selected model "
    "and bills your OpenRouter account. Voxtane excludes providers that collect data, so some models may be "
    "unavailable. ChatGPT subscriptions do not include OpenRouter usage.";

class AiSettingsTest : public ::testing::Test {
 protected:
  AiSettingsTest() : data_dir_(fs::canonical(temp_.path())), store_(store::StoreContext::create(data_dir_)) {}

  fs::path settings_file() const { return data_dir_ / kAiSettingsFileName; }

  // C++ initialises members in the order they are declared, and each of these is built from the
  // one before: fs::canonical needs a directory that exists, and the store needs the resolved
  // path.
  test::TempDir temp_;
  fs::path data_dir_;
  store::StoreContext store_;
};

AiQuickModel text_model(std::string id) { return {std::move(id), AiModelRole::text}; }
AiQuickModel speech_model(std::string id) { return {std::move(id), AiModelRole::speech}; }

// Builds the inside of a JSON array; doubled braces are fmt's escape for literal ones. A count of
// 2 gives {"id": "vendor/model-0", "role": "text"}, {"id": "vendor/model-1", "role": "text"}, with
// no comma before the first entry.
std::string quick_list(std::size_t count) {
  std::string list;
  for (std::size_t i = 0; i < count; ++i) {
    list += fmt::format("{}{{\"id\": \"vendor/model-{}\", \"role\": \"text\"}}", i == 0 ? "" : ", ", i);
  }
  return list;
}

TEST_F(AiSettingsTest, FilesAsTheyAreRead) {
  // The column depends on the kind of mistake. An unknown or repeated key is reported just after
  // its closing quote: in the line with "theme" the key fills columns 3 to 9, so the error names
  // 10. A wrong value is reported where it starts, and a missing field at the closing brace of its
  // object, as in {"backend": "local"}, where the brace is column 20.
  const std::string invalid = "Invalid data in ai-settings.json at line {}, column {}. The original file was preserved.";
  struct Case {
    const char* name;
    std::optional<std::string> file;
    Result<AiSettings> expected;
  };
  // A file without quickModels gets a list made from its model and then its speechModel, skipping
  // an empty id. A list that is present is kept as it stands, even when empty. Duplicates are
  // judged by id and role together, so "a/b" may appear once as text and once as speech.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, AiSettings{}},
      {"backend and model only", R"({"backend": "openrouter", "model": "openai/gpt-4o"})",
       AiSettings{"openai/gpt-4o", "", {text_model("openai/gpt-4o")}, AiBackend::openrouter}},
      {"with a speech model", R"({"backend": "local", "model": "openai/gpt-4o", "speechModel": "google/gemini-2.5"})",
       AiSettings{"openai/gpt-4o", "google/gemini-2.5",
                  {text_model("openai/gpt-4o"), speech_model("google/gemini-2.5")}, AiBackend::local}},
      {"only a speech model", R"({"backend": "local", "model": "", "speechModel": "google/gemini-2.5"})",
       AiSettings{"", "google/gemini-2.5", {speech_model("google/gemini-2.5")}, AiBackend::local}},
      {"an empty list stays empty", R"({"backend": "local", "model": "openai/gpt-4o", "quickModels": []})",
       AiSettings{"openai/gpt-4o", "", {}, AiBackend::local}},
      {"32 entries", fmt::format(R"({{"backend": "local", "model": "", "quickModels": [{}]}})", quick_list(32)),
       [] {
         // A default AiSettings already has the local backend and empty model ids, just what this
         // file says, so only the list needs filling.
         AiSettings s;
         for (std::size_t i = 0; i < 32; ++i) s.quickModels.push_back(text_model(fmt::format("vendor/model-{}", i)));
         return s;
       }()},
      {"33 entries", fmt::format(R"({{"backend": "local", "model": "", "quickModels": [{}]}})", quick_list(33)),
       fail("Keep up to 32 models in your OpenRouter list.")},
      {"one id in both roles",
       R"({"backend": "local", "model": "", "quickModels": [{"id": "a/b", "role": "text"}, {"id": "a/b", "role": "speech"}]})",
       AiSettings{"", "", {text_model("a/b"), speech_model("a/b")}, AiBackend::local}},
      {"one id twice as text",
       R"({"backend": "local", "model": "", "quickModels": [{"id": "a/b", "role": "text"}, {"id": "a/b", "role": "text"}]})",
       fail("Your OpenRouter list contains a duplicate model and role.")},
      {"a link in the list",
       R"({"backend": "local", "model": "", "quickModels": [{"id": "https://a/b", "role": "text"}]})",
       fail("Choose models from the OpenRouter model list.")},
      {"a link as speech model", R"({"backend": "local", "model": "a/b", "speechModel": "https://a/b", "quickModels": []})",
       fail("Choose a speech model from the OpenRouter model list.")},
      {"a link as text model", R"({"backend": "local", "model": "https://a/b", "quickModels": []})",
       fail("Choose a text model from the OpenRouter model list.")},
      {"openrouter without a model", R"({"backend": "openrouter", "model": ""})",
       fail("Choose an OpenRouter model before using it.")},
      {"an unknown key at the top", "{\n  \"backend\": \"local\",\n  \"model\": \"\",\n  \"theme\": \"dark\"\n}",
       fail(fmt::format(fmt::runtime(invalid), 4, 10))},
      {"an unknown key in a quick model",
       "{\n  \"backend\": \"local\",\n  \"model\": \"\",\n  \"quickModels\": [\n    {\"id\": \"a/b\", \"role\": \"text\", "
       "\"extra\": 1}\n  ]\n}",
       fail(fmt::format(fmt::runtime(invalid), 5, 42))},
      {"a byte-order mark", "\xEF\xBB\xBF{\"backend\": \"local\", \"model\": \"a/b\"}",
       AiSettings{"a/b", "", {text_model("a/b")}, AiBackend::local}},
      {"quickModels null", R"({"backend": "local", "model": "", "quickModels": null})",
       fail(fmt::format(fmt::runtime(invalid), 1, 50))},
      {"an unknown backend", R"({"backend": "cloud", "model": ""})", fail(fmt::format(fmt::runtime(invalid), 1, 13))},
      {"no model", R"({"backend": "local"})", fail(fmt::format(fmt::runtime(invalid), 1, 20))},
      {"a quick model without role", R"({"backend": "local", "model": "", "quickModels": [{"id": "a/b"}]})",
       fail(fmt::format(fmt::runtime(invalid), 1, 63))},
      {"a repeated key", R"({"backend": "local", "model": "", "model": ""})",
       fail(fmt::format(fmt::runtime(invalid), 1, 42))},
      {"not an object", "[]", fail(fmt::format(fmt::runtime(invalid), 1, 1))},
      {"trailing text", R"({"backend": "local", "model": ""} x)", fail(fmt::format(fmt::runtime(invalid), 1, 35))},
  };
  for (const auto& c : cases) {
    // The cases share one data directory, so a case without a file removes what an earlier one may
    // have left, whatever the order of the table.
    if (c.file) test::write_text_file(settings_file(), *c.file); else fs::remove(settings_file());
    const std::string before = c.file ? test::read_text_file(settings_file()) : std::string();
    auto read = load_ai_settings(store_);
    EXPECT_EQ(read, c.expected) << c.name << (read ? "" : ": " + read.error());
    if (c.file) {
      // Loading must not write, even where the loaded value differs from the file, as with a
      // filled-in list or a skipped byte-order mark.
      EXPECT_EQ(test::read_text_file(settings_file()), before) << c.name;
    }
  }
}

TEST_F(AiSettingsTest, WritesEveryFieldAndTheViewReadsThemBack) {
  const AiSettings settings{"openai/gpt-4o", "", {text_model("openai/gpt-4o"), speech_model("google/gemini-2.5")},
                            AiBackend::local};
  auto view = store_ai_settings(store_, settings);
  ASSERT_TRUE(view) << view.error();
  // Pins the layout to the byte: the key order, two-space indent, an empty speechModel still
  // written, and no newline at the end.
  EXPECT_EQ(test::read_text_file(settings_file()),
            "{\n  \"backend\": \"local\",\n  \"model\": \"openai/gpt-4o\",\n  \"speechModel\": \"\",\n"
            "  \"quickModels\": [\n    {\n      \"id\": \"openai/gpt-4o\",\n      \"role\": \"text\"\n    },\n"
            "    {\n      \"id\": \"google/gemini-2.5\",\n      \"role\": \"speech\"\n    }\n  ]\n}");
  EXPECT_EQ(load_ai_settings(store_), settings);

  // An empty list is written as such, so that it stays empty.
  ASSERT_TRUE(store_ai_settings(store_, AiSettings{"a/b", "", {}, AiBackend::local}));
  // If the empty list were left out, the next load would fill it from the model and return one
  // entry, "a/b", instead of none.
  EXPECT_NE(test::read_text_file(settings_file()).find("\"quickModels\": []"), std::string::npos);
  EXPECT_EQ(load_ai_settings(store_)->quickModels.size(), 0u);

  EXPECT_EQ(store_ai_settings(store_, AiSettings{"https://a/b", "", {}, AiBackend::local}).error(),
            "Choose a text model from the OpenRouter model list.");
}

TEST_F(AiSettingsTest, TheViewIsCompactWithTheNoteAndWhetherTheKeyOpens) {
  EXPECT_EQ(ai_privacy_note(), kNote);
  EXPECT_EQ(ai_privacy_note().size(), 279u);
  auto view = ai_settings_view(store_);
  ASSERT_TRUE(view) << view.error();
  // With no file and no key the view still succeeds, showing the default settings and connected as
  // false.
  EXPECT_EQ(serialize_ai_settings_view(*view),
            fmt::format(R"({{"backend":"local","model":"","speechModel":"","quickModels":[],"connected":false,)"
                        R"("supported":true,"help":"{}"}})",
                        kNote));

  test::write_text_file(settings_file(), R"({"backend": "local", "model": "a/b", "speechModel": "c/d"})");
  view = ai_settings_view(store_);
  ASSERT_TRUE(view);
  // The filled-in list reaches the view too, text model first, though the file has no quickModels.
  EXPECT_EQ(json::write_compact(ai_settings_view_value(*view)["quickModels"]),
            R"([{"id":"a/b","role":"text"},{"id":"c/d","role":"speech"}])");

  // A broken file must surface as an error, not as default settings that a later save could put in
  // its place.
  test::write_text_file(settings_file(), R"({"backend": "local", "model": "a/b", "x": 1})");
  EXPECT_EQ(ai_settings_view(store_).error(),
            "Invalid data in ai-settings.json at line 1, column 41. The original file was preserved.");
}

TEST_F(AiSettingsTest, OpenRouterIsSavedOnlyWithAKeyThatOpens) {
  const std::string before = R"({"backend": "local", "model": "a/b"})";
  test::write_text_file(settings_file(), before);
  const AiSettings cloud{"openai/gpt-4o", "", {}, AiBackend::openrouter};
  EXPECT_EQ(store_ai_settings(store_, cloud).error(), "Connect to OpenRouter before using a cloud model.");
  // The key is checked before anything is written, so a refusal keeps the old bytes.
  EXPECT_EQ(test::read_text_file(settings_file()), before);

  // The keyring has to run before the key is saved, and it stays alive to open that key for the
  // store call below.
  auto keyring = test::PrivateKeyring::start();
  ASSERT_TRUE(keyring);
  std::atomic<bool> not_cancelled{false};
  ASSERT_TRUE(save_openrouter_key(store_, "sk-or-v1-abc", not_cancelled));
  auto view = store_ai_settings(store_, cloud);
  ASSERT_TRUE(view) << view.error();
  EXPECT_TRUE(view->connected);
  EXPECT_EQ(view->backend, AiBackend::openrouter);

  // A keyring that no longer opens the key: the view says so, saving refuses with the loader's text.
  auto bare = test::PrivateKeyring::start(test::PrivateKeyring::Kind::bare_bus);
  ASSERT_TRUE(bare);
  view = ai_settings_view(store_);
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->connected);
  EXPECT_EQ(store_ai_settings(store_, AiSettings{"openai/gpt-5", "", {}, AiBackend::openrouter}).error(), "The system keyring could not unlock the OpenRouter connection. Disconnect and connect again.");
  // The refused save asked for "openai/gpt-5"; finding the earlier model shows that nothing of it
  // reached the file.
  EXPECT_EQ(load_ai_settings(store_)->model, "openai/gpt-4o");
}

}  // namespace
}  // namespace vx::ai
