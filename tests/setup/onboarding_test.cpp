// The onboarding start (the start-up punctuation recommendation, the queued downloads' start and
// the start page) and the three commands that end onboarding, over a real data folder and models
// folder with the application's side recorded.
#include "setup/onboarding.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "setup/progress.hpp"
#include "support/temp_dir.hpp"

namespace vx::setup {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTermsRequired = "TERMS_REQUIRED: Open Voxtane and review the Terms of Use to continue.";

std::string outcome(const Result<>& r) { return r ? "ok" : r.error(); }

// The application's side is recorded here: live stands for the settings in use, stored collects
// the ones saved, and the counters and errors show what was announced. The starting values
// describe a user with accepted terms and a stored profile, a state in which the recommendation
// applies.
struct OnboardingRig {
  test::TempDir tmp;
  // data needs tmp, and models and file need data, so the declaration order must stay.
  fs::path data = fs::canonical(tmp.path());
  fs::path models = data / "models";
  fs::path file = data / "setup-seen.json";
  PoisonableLock settings_change{"An operation was interrupted. Restart Voxtane before continuing."};
  store::Settings live = store::default_settings();
  std::vector<store::Settings> stored;
  // Assign a failure here to make store_settings refuse; the refused settings then do not enter
  // stored.
  Result<> store_result = {};
  int publishes = 0;
  int starts = 0;
  std::vector<std::string> errors;
  bool published = true;
  OnboardingHost host;

  OnboardingRig() {
    live.termsAcceptedVersion = 1;
    live.termsAcceptedAt = "2026-01-01T00:00:00Z";
    live.setupProfile = store::SetupProfile::Balanced;
    fs::create_directories(models);
    host.data_dir = data;
    host.models_dir = models;
    host.settings_change_lock = &settings_change;
    host.snapshot_settings = [this]() -> Result<store::Settings> { return live; };
    host.store_settings = [this](const store::Settings& s) -> Result<> {
      if (store_result) stored.push_back(s);
      return store_result;
    };
    host.replace_settings = [this](const store::Settings& s) -> Result<> {
      live = s;
      return {};
    };
    host.publish = [this] { ++publishes; };
    host.publish_error = [this](std::string e) { errors.push_back(std::move(e)); };
    host.start_queued_downloads = [this] { ++starts; };
    host.punctuation_v2_published = [this] { return published; };
  }
  // The file holds JSON, so the bare word "absent" cannot be mistaken for contents and one
  // comparison covers both situations.
  std::string file_text() const { return fs::exists(file) ? test::read_text_file(file) : "absent"; }
};

TEST(SetupOnboardingStart, QueuesTheRecommendationOnceAndChoosesThePage) {
  // The defaults describe a start where the recommendation applies, so a row names just what it
  // changes. Designated initialisers must follow the declaration order of the fields.
  struct Case {
    std::string name = {};
    std::optional<std::string> file = std::nullopt;
    bool published = true;
    std::optional<store::SetupProfile> profile = store::SetupProfile::Balanced;
    std::string cleanup_model = "local-rules";
    store::CleanupMode mode = store::CleanupMode::Clean;
    bool acknowledged_v1 = false;
    bool acknowledged_v2 = false;
    std::optional<std::string> folder = std::nullopt;
    bool crash = false;
    bool startup = false;
    std::string expected_file = {};
    bool queued = false;
    std::string page = "dictation";
  };
  // Without a progress file, a stored profile counts as onboarding seen through, so the new file
  // starts with seen true. Its own profile stays null, as the profile is in the settings.
  const std::string queued_new = R"({"seen":true,"profile":null,"downloads":["voxtane-punct-v2"]})";
  // An id already in the queue is not added twice, and a new one goes behind the others. For the
  // page, setup comes before a pending crash report, and the report before a hidden start;
  // dictation is what remains.
  const std::vector<Case> cases = {
      {.name = "applies without a file", .expected_file = queued_new, .queued = true},
      {.name = "applies to a seen file, once",
       .file = R"({"seen":true,"profile":"light","downloads":["voxtane-punct-v2","x"]})",
       .expected_file = R"({"seen":true,"profile":"light","downloads":["voxtane-punct-v2","x"]})",
       .queued = true},
      {.name = "appended after the queue", .file = R"({"seen":true,"downloads":["x"]})",
       .expected_file = R"({"seen":true,"profile":null,"downloads":["x","voxtane-punct-v2"]})", .queued = true},
      {.name = "not published", .published = false, .expected_file = "absent"},
      {.name = "no profile stored", .profile = std::nullopt, .expected_file = "absent", .page = "setup"},
      {.name = "onboarding not seen through", .file = R"({"seen":false})", .expected_file = R"({"seen":false})",
       .page = "setup"},
      {.name = "another clean-up model", .cleanup_model = "lfm2.5-1.2b", .expected_file = "absent"},
      {.name = "clean-up mode original", .mode = store::CleanupMode::Original, .expected_file = "absent"},
      {.name = "first recommendation seen", .acknowledged_v1 = true, .expected_file = "absent"},
      {.name = "second recommendation seen", .acknowledged_v2 = true, .expected_file = "absent"},
      {.name = "v1 folder present", .folder = "voxtane-punct-v1", .expected_file = "absent"},
      {.name = "v2 folder present", .folder = "voxtane-punct-v2", .expected_file = "absent"},
      {.name = "hidden start", .acknowledged_v2 = true, .startup = true, .expected_file = "absent", .page = "none"},
      {.name = "a pending crash opens even a hidden start", .acknowledged_v2 = true, .crash = true, .startup = true,
       .expected_file = "absent", .page = "report"},
      {.name = "setup before the crash report", .profile = std::nullopt, .crash = true, .startup = true,
       .expected_file = "absent", .page = "setup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new rig with its own folder, so neither files nor counters carry over.
    OnboardingRig rig;
    if (c.file) test::write_text_file(rig.file, *c.file);
    rig.published = c.published;
    rig.live.setupProfile = c.profile;
    rig.live.cleanupModel = c.cleanup_model;
    rig.live.cleanupMode = c.mode;
    rig.live.punctuationRecommendationAcknowledged = c.acknowledged_v1;
    rig.live.punctuationV2RecommendationAcknowledged = c.acknowledged_v2;
    if (c.folder) fs::create_directories(rig.models / "punctuation" / *c.folder);
    const std::optional<std::string> page =
        run_onboarding_start(rig.host, [&c] { return c.crash; }, c.startup);
    // A start without a page returns an empty optional, which the table writes as "none".
    EXPECT_EQ(page.value_or("none"), c.page);
    EXPECT_EQ(rig.file_text(), c.expected_file);
    EXPECT_TRUE(rig.errors.empty());
    // The queued downloads are started even when this start added nothing to the queue.
    EXPECT_EQ(rig.starts, 1);
    EXPECT_EQ(rig.publishes, c.queued ? 1 : 0);
    // An assertion that ends the test is needed here, as the next block reads stored[0].
    ASSERT_EQ(rig.stored.size(), c.queued ? 1u : 0u);
    if (c.queued) {
      EXPECT_TRUE(rig.stored[0].punctuationV2RecommendationAcknowledged);
      // The saved and the live settings must agree, acknowledgement included; otherwise a later
      // save made from the live ones would lose it.
      EXPECT_EQ(rig.stored[0], rig.live);
    }
  }
}

TEST(SetupOnboardingStart, AFailureIsPublishedStartsNothingAndStillChoosesThePage) {
  {
    SCOPED_TRACE("the settings cannot be stored: the queued id stays");
    OnboardingRig rig;
    // The queue file is written before the settings are saved, so this failure leaves the id
    // queued and the acknowledgement unset. A later start can repeat the step, as a queued id is
    // not added twice.
    rig.store_result = fail(std::string("Cannot create a temporary data file: Permission denied (os error 13)"));
    // An empty crash callback is allowed and counts as no crash.
    EXPECT_EQ(run_onboarding_start(rig.host, {}, false).value_or("none"), "dictation");
    EXPECT_EQ(rig.errors,
              std::vector<std::string>{"Cannot create a temporary data file: Permission denied (os error 13)"});
    EXPECT_EQ(rig.file_text(), R"({"seen":true,"profile":null,"downloads":["voxtane-punct-v2"]})");
    EXPECT_FALSE(rig.live.punctuationV2RecommendationAcknowledged);
    EXPECT_EQ(rig.starts, 0);
    EXPECT_EQ(rig.publishes, 0);
  }
  {
    SCOPED_TRACE("the progress file cannot be read");
    OnboardingRig rig;
    // The unfinished array makes the parser fail at the end of the input. Its message is published
    // word for word, and no download is started.
    test::write_text_file(rig.file, "[");
    EXPECT_EQ(run_onboarding_start(rig.host, {}, true).value_or("none"), "none");
    EXPECT_EQ(rig.errors, std::vector<std::string>{"EOF while parsing a value at line 1 column 2"});
    EXPECT_EQ(rig.starts, 0);
    EXPECT_TRUE(rig.stored.empty());
  }
}

TEST(SetupOnboardingCommands, BeginOnboardingCreatesTheFileOnlyForAFreshStart) {
  // Onboarding is shown when no profile is stored or the file says seen is false. A file is
  // created when both profile and file are missing; an existing one is not rewritten, as the short
  // {"seen":false} staying short shows.
  struct Case {
    std::string name;
    std::optional<store::SetupProfile> profile;
    std::optional<std::string> file;
    bool show;
    std::string expected_file;
  };
  const std::vector<Case> cases = {
      {"fresh", std::nullopt, std::nullopt, true, R"({"seen":false,"profile":null,"downloads":[]})"},
      {"profile stored, no file", store::SetupProfile::Light, std::nullopt, false, "absent"},
      {"profile stored, not seen", store::SetupProfile::Light, R"({"seen":false})", true, R"({"seen":false})"},
      {"profile stored, seen", store::SetupProfile::Light, R"({"seen":true})", false, R"({"seen":true})"},
      {"no profile, seen", std::nullopt, R"({"seen":true})", true, R"({"seen":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnboardingRig rig;
    rig.live.setupProfile = c.profile;
    if (c.file) test::write_text_file(rig.file, *c.file);
    auto shown = begin_onboarding(rig.host);
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(*shown, c.show);
    EXPECT_EQ(rig.file_text(), c.expected_file);
  }
  OnboardingRig broken;
  // seen is required, while the rows above show that profile and downloads may be left out.
  test::write_text_file(broken.file, "{}");
  auto refused = begin_onboarding(broken.host);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "missing field `seen`");
}

TEST(SetupOnboardingCommands, CompleteSetupSetsSeenAfterTheTerms) {
  OnboardingRig rig;
  // The terms are checked before anything is written, hence the absent file after the refusal.
  rig.live.termsAcceptedVersion = 0;
  EXPECT_EQ(outcome(complete_setup(rig.host)), kTermsRequired);
  EXPECT_EQ(rig.file_text(), "absent");
  rig.live.termsAcceptedVersion = 1;
  EXPECT_EQ(outcome(complete_setup(rig.host)), "ok");
  EXPECT_EQ(rig.file_text(), R"({"seen":true,"profile":null,"downloads":[]})");
  // The file is read and written anew: seen changes, the profile and the queue survive, and the
  // unknown key more is dropped.
  test::write_text_file(rig.file, R"({"seen":false,"profile":"light","downloads":["x"],"more":1})");
  EXPECT_EQ(outcome(complete_setup(rig.host)), "ok");
  EXPECT_EQ(rig.file_text(), R"({"seen":true,"profile":"light","downloads":["x"]})");
  // Completing setup changes the progress file alone; no settings are saved and nothing is
  // announced.
  EXPECT_TRUE(rig.stored.empty());
  EXPECT_EQ(rig.publishes, 0);
}

TEST(SetupOnboardingCommands, FinishOnboardingMovesTheConfirmedProfileIntoTheSettings) {
  OnboardingRig rig;
  // The profile and the time of acceptance are both missing, and the terms are reported first. The
  // accepted version, still 1, is not enough without that time.
  rig.live.setupProfile.reset();
  rig.live.termsAcceptedAt.reset();
  EXPECT_EQ(outcome(finish_onboarding(rig.host)), kTermsRequired);
  rig.live.termsAcceptedAt = "2026-01-01T00:00:00Z";
  EXPECT_EQ(outcome(finish_onboarding(rig.host)), "Confirm a model profile before finishing setup.");
  EXPECT_EQ(rig.file_text(), "absent");
  // The profile may also be an object with the name as its key; it is read as light and written
  // back as the plain string.
  test::write_text_file(rig.file, R"({"seen":false,"profile":{"light":null},"downloads":["moonshine-small"]})");
  EXPECT_EQ(outcome(finish_onboarding(rig.host)), "ok");
  EXPECT_EQ(rig.live.setupProfile, store::SetupProfile::Light);
  ASSERT_EQ(rig.stored.size(), 1u);
  EXPECT_EQ(rig.stored[0].setupProfile, store::SetupProfile::Light);
  EXPECT_EQ(rig.file_text(), R"({"seen":true,"profile":"light","downloads":["moonshine-small"]})");
  EXPECT_EQ(rig.publishes, 1);
  // Done already: nothing changes.
  EXPECT_EQ(outcome(finish_onboarding(rig.host)), "ok");
  EXPECT_EQ(rig.stored.size(), 1u);
  EXPECT_EQ(rig.publishes, 1);

  // A failed save of the settings leaves the file as it was.
  OnboardingRig failing;
  // The settings are saved before seen is set. In the other order a failed save would mark
  // onboarding as finished with no profile in the settings.
  failing.live.setupProfile.reset();
  failing.store_result = fail(std::string("Voxtane could not save the settings."));
  test::write_text_file(failing.file, R"({"seen":false,"profile":"accurate"})");
  EXPECT_EQ(outcome(finish_onboarding(failing.host)), "Voxtane could not save the settings.");
  EXPECT_EQ(failing.file_text(), R"({"seen":false,"profile":"accurate"})");
  EXPECT_EQ(failing.publishes, 0);
}

}  // namespace
}  // namespace vx::setup
