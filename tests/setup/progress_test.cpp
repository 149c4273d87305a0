// The setup progress file "setup-seen.json": its compact form, its strict reading, the queue's
// changes through the one lock, and whether setup is still needed.
#include "setup/progress.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vx::setup {
namespace {

namespace fs = std::filesystem;

// Gives each test a folder of its own. The paths build on one another in declaration order, so
// tmp_ has to stay first and file_ last.
class SetupProgressFile : public ::testing::Test {
 protected:
  test::TempDir tmp_;
  fs::path data_ = fs::canonical(tmp_.path());
  fs::path file_ = data_ / "setup-seen.json";

  // Tells three results apart: a failure, no file, and a file that was read. The last is written
  // out again, so the cases compare the compact form and not the text they put in.
  std::string outcome(const Result<std::optional<SetupProgress>>& loaded) const {
    if (!loaded) return "error: " + loaded.error();
    if (!*loaded) return "absent";
    return write_setup_progress(**loaded);
  }
};

TEST_F(SetupProgressFile, WritesCompactInItsKeyOrder) {
  SetupProgress progress{false, store::SetupProfile::Balanced, {"voxtane-punct-v2"}};
  ASSERT_TRUE(save_setup_progress(data_, progress));
  EXPECT_EQ(test::read_text_file(file_), R"({"seen":false,"profile":"balanced","downloads":["voxtane-punct-v2"]})");
  // The second save replaces the whole file. A missing profile is written as null and an empty
  // queue as [], so the keys are there in both cases.
  ASSERT_TRUE(save_setup_progress(data_, SetupProgress{true, std::nullopt, {}}));
  EXPECT_EQ(test::read_text_file(file_), R"({"seen":true,"profile":null,"downloads":[]})");
}

TEST_F(SetupProgressFile, ReadsStrictlyAndDropsWhatItDoesNotKnow) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Only seen is required; a missing profile or queue becomes null or []. A profile may be a plain
  // name or an object with that name and null, while any other content is refused. Columns count
  // from one: in the duplicate case `{"seen":true,` takes 13 characters and the second key six, so
  // column 20 is the colon after it. For input that ends early the column lies one past the last
  // character.
  const std::vector<Case> cases = {
      {R"({"seen":true})", R"({"seen":true,"profile":null,"downloads":[]})"},
      {R"({"downloads":["a","b"],"seen":false,"profile":"light"})", R"({"seen":false,"profile":"light","downloads":["a","b"]})"},
      // Another version's keys are read past and gone at the next save.
      {R"({"seen":true,"step":3,"profile":{"custom":null},"extra":{"x":[1]}})",
       R"({"seen":true,"profile":"custom","downloads":[]})"},
      {R"({"seen":true,"profile":null})", R"({"seen":true,"profile":null,"downloads":[]})"},
      {"{}", "error: missing field `seen`"},
      {"[", "error: EOF while parsing a value at line 1 column 2"},
      {R"({"seen":true,"seen":false})", "error: duplicate field `seen` at line 1 column 20"},
      {R"({"seen":"yes"})", "error: invalid type for `seen`: string, expected a boolean"},
      {R"({"seen":true,"profile":"Balanced"})",
       "error: unknown variant `Balanced`, expected one of `accurate`, `balanced`, `light`, `custom`"},
      {R"({"seen":true,"profile":{"light":1}})", "error: invalid type for `profile`: expected enum SetupProfile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    test::write_text_file(file_, c.text);
    EXPECT_EQ(outcome(load_setup_progress(data_)), c.expected);
  }
  // A missing file is a normal answer, not an error.
  fs::remove(file_);
  EXPECT_EQ(outcome(load_setup_progress(data_)), "absent");
  // A path that exists but cannot be read as a file is an error with the system's text, so it is
  // not mistaken for a missing one.
  fs::create_directory(file_);
  EXPECT_EQ(outcome(load_setup_progress(data_)), "error: Is a directory (os error 21)");
}

TEST_F(SetupProgressFile, QueueChangesRewriteTheFileAndNeverCreateIt) {
  // No file: nothing is written and nothing is queued.
  ASSERT_TRUE(dequeue_setup_download(data_, "whisper-base"));
  // Without a file the call succeeds but answers false, which tells the caller that the id was not
  // queued.
  auto queued = enqueue_setup_download(data_, "whisper-base");
  ASSERT_TRUE(queued);
  EXPECT_FALSE(*queued);
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_TRUE(queued_setup_downloads(data_).empty());

  // The id stands in the queue twice and both copies go. The unknown "step" key is lost in the
  // same rewrite, while seen is kept.
  test::write_text_file(file_, R"({"seen":true,"downloads":["whisper-base","lfm2.5-1.2b","whisper-base"],"step":3})");
  ASSERT_TRUE(dequeue_setup_download(data_, "whisper-base"));
  EXPECT_EQ(test::read_text_file(file_), R"({"seen":true,"profile":null,"downloads":["lfm2.5-1.2b"]})");

  // An id that is not queued still rewrites the file, in its compact form.
  test::write_text_file(file_, "{\n  \"seen\": false,\n  \"downloads\": [\"lfm2.5-1.2b\"]\n}");
  ASSERT_TRUE(dequeue_setup_download(data_, "not-queued"));
  EXPECT_EQ(test::read_text_file(file_), R"({"seen":false,"profile":null,"downloads":["lfm2.5-1.2b"]})");

  // Queuing appends once.
  for (int i = 0; i < 2; ++i) {
    // True comes back both times, so it means that the id is in the queue, not that this call
    // added it.
    queued = enqueue_setup_download(data_, "qwen3-4b-instruct-2507");
    ASSERT_TRUE(queued);
    EXPECT_TRUE(*queued);
  }
  EXPECT_EQ(queued_setup_downloads(data_), (std::vector<std::string>{"lfm2.5-1.2b", "qwen3-4b-instruct-2507"}));

  // A damaged file is reported and kept as it is.
  test::write_text_file(file_, R"({"downloads":[)");
  const auto damaged = dequeue_setup_download(data_, "lfm2.5-1.2b");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), "EOF while parsing a value at line 1 column 15");
  EXPECT_FALSE(enqueue_setup_download(data_, "lfm2.5-1.2b"));
  // Here an unreadable file looks like an empty queue; a caller that has to know the difference
  // needs the error from one of the other calls.
  EXPECT_TRUE(queued_setup_downloads(data_).empty());
  EXPECT_EQ(test::read_text_file(file_), R"({"downloads":[)");
}

TEST_F(SetupProgressFile, SetupIsNeededUntilTermsProfileAndFileSayDone) {
  store::Settings accepted = store::default_settings();
  accepted.termsAcceptedVersion = 1;
  accepted.termsAcceptedAt = "2026-01-01T00:00:00Z";
  accepted.setupProfile = store::SetupProfile::Balanced;
  store::Settings no_terms = accepted;
  // Blank text counts as not accepted, even though the accepted version is still 1.
  no_terms.termsAcceptedAt = "  ";
  store::Settings no_profile = accepted;
  no_profile.setupProfile.reset();
  struct Case {
    std::string name;
    // A result, because the settings snapshot can fail as well.
    Result<store::Settings> settings;
    std::optional<std::string> file;
    bool needed;
  };
  // The file can only hold setup open: a missing or unreadable one leaves the decision to the
  // terms and the profile. A failed snapshot answers false even though its file says not seen, so
  // setup does not open over settings that could not be read.
  const std::vector<Case> cases = {
      {"done, no file", accepted, std::nullopt, false},
      {"done, seen", accepted, R"({"seen":true})", false},
      {"profile but not seen", accepted, R"({"seen":false})", true},
      {"an unreadable file counts as absent", accepted, "[", false},
      {"seen is required", accepted, "{}", false},
      {"terms blank", no_terms, R"({"seen":true})", true},
      {"no profile", no_profile, R"({"seen":true})", true},
      {"no profile, no file", no_profile, std::nullopt, true},
      {"a failed snapshot", fail(std::string("An operation was interrupted. Restart Voxtane before continuing.")),
       R"({"seen":false})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the previous case, which would otherwise decide the cases that have none.
    // Removing a file that is not there is no error.
    fs::remove(file_);
    if (c.file) test::write_text_file(file_, *c.file);
    EXPECT_EQ(setup_needed(c.settings, data_), c.needed);
  }
}

}  // namespace
}  // namespace vx::setup
