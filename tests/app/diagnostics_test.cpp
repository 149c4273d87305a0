/*
 * Checks the report that get_diagnostics builds from a Runtime: a single line of JSON with its
 * members in a fixed order. The tests first change the state, the last delivery or the meetings
 * folder and then read the report through the fixture's helper, which also checks that the text is
 * compact. Where the report is meant to fail, they call get_diagnostics directly, since the helper
 * counts an error as a test failure.
 */
#include "app/diagnostics.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/runtime.hpp"
#include "app/test_runtime.hpp"
#include "cleanup/policies.hpp"
#include "meetings/library.hpp"
#include "meetings/record.hpp"
#include "support/temp_dir.hpp"

namespace vx::app {
namespace {

namespace fs = std::filesystem;

class DiagnosticsCommand : public ::testing::Test {
 protected:
  // ordered_json keeps the members in the order of the text. Plain nlohmann::json would sort them,
  // and the key order checks would then pass for any order.
  nlohmann::ordered_json diagnostics() {
    auto text = get_diagnostics(*runtime_);
    EXPECT_TRUE(text) << text.error();
    // The EXPECT above records the failure but does not leave the function, and gtest's ASSERT
    // macros cannot be used in a function that returns a value.
    if (!text) return nullptr;
    auto parsed = nlohmann::ordered_json::parse(*text);
    // Compact: the text is exactly the one-line form of what it holds.
    EXPECT_EQ(*text, parsed.dump());
    return parsed;
  }

  // gtest builds a new fixture for each test, so edited state or a poisoned lock does not carry
  // over to the next one.
  test::TestRuntime runtime_;
};

TEST_F(DiagnosticsCommand, SeventeenMembersInKeyOrderWithNullsWithoutADictation) {
  const auto value = diagnostics();
  std::vector<std::string> keys;
  for (const auto& [key, member] : value.items()) keys.push_back(key);
  // Comparing whole vectors checks names, number and order at once: a member that is added,
  // dropped or moved fails here and needs this list changed with it.
  EXPECT_EQ(keys, (std::vector<std::string>{"asrModel", "cleanupModel", "cleanupPolicyHash", "cleanupPolicyVersion",
                                            "cleanupTrial", "dataSchema", "lastDelivery", "meetingCount",
                                            "microphoneCount", "models", "platform", "recognitionCompleteness",
                                            "recognitionWarnings", "resultSessionId", "runtime", "state",
                                            "version"}));
  EXPECT_EQ(value["asrModel"], "parakeet-tdt-0.6b-v2");
  EXPECT_EQ(value["cleanupModel"], "local-rules");
  // The expected hash is computed from the current policy, so editing the policy does not break
  // this line. The length check after it rules out two empty strings being equal.
  EXPECT_EQ(value["cleanupPolicyHash"], cleanup::cleanup_policy_fingerprint(cleanup::conservative_policy()));
  EXPECT_EQ(value["cleanupPolicyHash"].get<std::string>().size(), 64u);
  EXPECT_EQ(value["cleanupPolicyVersion"], "conservative-v1");
  EXPECT_EQ(value["cleanupTrial"], false);
  EXPECT_EQ(value["dataSchema"], 1);
  EXPECT_TRUE(value["lastDelivery"].is_null());
  EXPECT_EQ(value["meetingCount"], 0);
  EXPECT_EQ(value["microphoneCount"], 0);
  // A list without entries is an empty array, while a single value that is absent is null; in both
  // cases the member itself stays in the report.
  EXPECT_EQ(value["models"], nlohmann::ordered_json::array());
  std::vector<std::string> platform_keys;
  for (const auto& [key, member] : value["platform"].items()) platform_keys.push_back(key);
  EXPECT_EQ(platform_keys,
            (std::vector<std::string>{"autoPaste", "globalShortcut", "platform", "systemAudio", "systemAudioStatus"}));
  EXPECT_EQ(value["platform"]["platform"], "linux");
  EXPECT_TRUE(value["recognitionCompleteness"].is_null());
  EXPECT_EQ(value["recognitionWarnings"], nlohmann::ordered_json::array());
  EXPECT_TRUE(value["resultSessionId"].is_null());
  EXPECT_EQ(value["runtime"], std::string("C++23 with GTK 3 and WebKitGTK 4.1"));
  EXPECT_EQ(value["state"], "idle");
  EXPECT_EQ(value["version"], std::string(runtime_->version()));
}

TEST_F(DiagnosticsCommand, TheDictationOnScreenTheDevicesAndTheDeliveryNotice) {
  // Enum values reach the report as lower-case words, Incomplete as "incomplete" and Error as
  // "error", and the two devices appear only as the count 2.
  runtime_.state([](AppSnapshot& s) {
    s.resultSessionId = 12;
    s.recognitionCompleteness = RecognitionCompleteness::Incomplete;
    s.recognitionWarnings = {"audio_gap"};
    s.state = DictationState::Error;
    s.devices = {{"Mic A", "Mic A", true}, {"Mic B", "Mic B", false}};
    s.models = {Model{"moonshine-small", "Moonshine Small", ModelKind::Asr, true, "installed", "", 5, false, false}};
    s.settings.cleanupTrial = true;
  });
  **runtime_->last_delivery.lock() = std::string("delivery_pasted session=12");
  // The delivery notice has a lock of its own, apart from the snapshot. The guard taken in the
  // statement above is a temporary and is gone by now, so the report can take that lock.
  const auto value = diagnostics();
  EXPECT_EQ(value["resultSessionId"], 12);
  EXPECT_EQ(value["recognitionCompleteness"], "incomplete");
  EXPECT_EQ(value["recognitionWarnings"], nlohmann::ordered_json::array({"audio_gap"}));
  EXPECT_EQ(value["state"], "error");
  EXPECT_EQ(value["microphoneCount"], 2);
  EXPECT_EQ(value["cleanupTrial"], true);
  EXPECT_EQ(value["lastDelivery"], "delivery_pasted session=12");
  ASSERT_EQ(value["models"].size(), 1u);
  EXPECT_EQ(value["models"][0]["id"], "moonshine-small");
  EXPECT_EQ(value["models"][0]["kind"], "asr");
}

TEST_F(DiagnosticsCommand, CountsTheReadableMeetingsPastABrokenRecord) {
  for (const char* title : {"Standup", "Review"}) {
    auto created = meetings::create_meeting_record(runtime_->meetings(), title, "microphone", meetings::status::kReady,
                                                   std::nullopt, false);
    ASSERT_TRUE(created) << created.error();
  }
  EXPECT_EQ(diagnostics()["meetingCount"], 2);

  const fs::path meetings = runtime_->store().data_dir() / "meetings";
  // Cut off after the key, this is not valid JSON. The count has to stay at 2: the broken file is
  // neither counted nor allowed to fail the whole report.
  vx::test::write_text_file(meetings / "broken.json", "{\"id\": ");
  EXPECT_EQ(diagnostics()["meetingCount"], 2);

  // A folder that cannot be listed still fails the report.
  fs::remove_all(meetings);
  // A missing folder is not taken for an empty one: the result is an error carrying the system's
  // reason, not a report with a meetingCount of 0.
  const auto text = get_diagnostics(*runtime_);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "Cannot list meetings: No such file or directory");
}

TEST_F(DiagnosticsCommand, APoisonedStateFailsTheCommand) {
  // Without a usable state the command returns this fixed message and no partial report.
  test::poison(runtime_->main);
  const auto text = get_diagnostics(*runtime_);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "An operation was interrupted. Restart Voxtane before continuing.");
}

}  // namespace
}  // namespace vx::app
