/*
 * Checks the settings model without touching files: conversion to and from JSON, the validation
 * rules, the text checks behind them and the terms gate. Reading and validating are separate
 * steps. Reading deals with field types, integer width and enumeration texts, while validation
 * deals with limits and with fields that must fit together. The rules are mostly laid out as
 * tables of cases, each run on a fresh Settings value so that one case cannot influence the next.
 * Error texts are compared in full, so a change of wording has to be made here too.
 */
#include "store/settings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vx::store {
namespace {

// The expected keys in writing order. The order matters beyond looks: the array form has no names
// and matches values to fields by position, so moving a key would change the meaning of such data.
const std::vector<std::string> kKeys = {
    "termsAcceptedVersion", "termsAcceptedAt", "meetingConsentAcknowledged", "componentAcknowledgments",
    "setupProfile", "punctuationRecommendationAcknowledged", "punctuationV2RecommendationAcknowledged", "theme",
    "material", "cleanupMode", "cleanupTrial", "smartLayout", "smartLayoutAppHint", "proofreader",
    "proofreaderModel", "proofreaderTrainingModels", "writtenForm", "launchAtLogin", "hotkey", "hotkeyMode",
    "autoPaste", "audioCues", "livePreview", "autoStopSeconds", "microphone", "asrModel", "cleanupModel",
    "notesModel", "textAcceleration", "startTabHidden", "cursorIndicator", "meetingSource",
    "meetingSourceMigrated", "systemAudioDefaultApplied", "meetingAsrModel", "autoMeetingTitles",
    "meetingSpeakerLabels", "doNotSaveDictations", "learnFromCorrections", "memoryMode", "modelRetention"};

// Uses EXPECT and a fallback value because a failed ASSERT returns without a value, which a
// function returning Settings cannot do. After a failure the caller goes on with a plain Settings
// value.
Settings read_text(std::string_view text) {
  auto r = deserialize_settings(text);
  EXPECT_TRUE(r) << text << ": " << r.error();
  return r.value_or(Settings{});
}

// Moves many fields away from their defaults, so a field lost in conversion shows up as a
// difference. The combinations also respect the validation rules: Smart cleanup goes with Custom,
// and immediate release goes with sequential memory mode.
Settings sample_settings() {
  Settings s;
  s.termsAcceptedVersion = 1;
  s.termsAcceptedAt = "2026-03-04T05:06:07Z";
  // Given out of alphabetical order, so that the round trip can show the sorting.
  s.componentAcknowledgments = {{"openrouter-cloud", "1"}, {"b-group", "2"}};
  s.setupProfile = SetupProfile::Custom;
  s.theme = Theme::Slate;
  s.cleanupMode = CleanupMode::Format;
  s.proofreaderTrainingModels = {"a/b", "c/d:free"};
  s.hotkeyMode = HotkeyMode::Hold;
  s.autoStopSeconds = 30;
  s.microphone = "mic-1";
  s.cleanupModel = std::string(kSmartCleanupModel);
  s.textAcceleration = TextAcceleration::Cpu;
  s.meetingSource = "system";
  // The default is true, so false has to survive the conversion. Plain deserializing does not run
  // the migration that loading a file does.
  s.meetingSourceMigrated = false;
  s.meetingAsrModel = std::string(kGraniteMeetingModel);
  s.memoryMode = MemoryMode::Sequential;
  s.modelRetention = ModelRetention::Immediately;
  return s;
}

TEST(Settings, EmptyObjectReadsAsDefaultsAndDefaultsWriteAll41KeysInOrder) {
  EXPECT_EQ(read_text("{}"), default_settings());
  const json::Value written = settings_to_json(default_settings());
  std::vector<std::string> keys;
  // Iterates in the order the JSON value keeps, so the comparison covers the order of the keys as
  // well as their names.
  for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, kKeys);
  EXPECT_TRUE(written["termsAcceptedAt"].is_null());
  EXPECT_TRUE(written["setupProfile"].is_null());
  EXPECT_TRUE(written["microphone"].is_null());
  EXPECT_EQ(written["meetingSourceMigrated"], true);
  // Pins the exact default text. Changing a default, adding a field or renaming an enumeration
  // text has to be matched here.
  EXPECT_EQ(json::write_compact(written),
            R"({"termsAcceptedVersion":0,"termsAcceptedAt":null,"meetingConsentAcknowledged":false,)"
            R"("componentAcknowledgments":{},"setupProfile":null,"punctuationRecommendationAcknowledged":false,)"
            R"("punctuationV2RecommendationAcknowledged":false,"theme":"fog","material":true,"cleanupMode":"clean",)"
            R"("cleanupTrial":false,"smartLayout":false,"smartLayoutAppHint":false,"proofreader":false,)"
            R"("proofreaderModel":"openai/gpt-6-luna","proofreaderTrainingModels":[],"writtenForm":true,)"
            R"("launchAtLogin":false,"hotkey":"Ctrl+Space","hotkeyMode":"toggle","autoPaste":true,"audioCues":true,)"
            R"("livePreview":true,"autoStopSeconds":0,"microphone":null,"asrModel":"parakeet-tdt-0.6b-v2",)"
            R"("cleanupModel":"local-rules","notesModel":"qwen3-4b-instruct-2507","textAcceleration":"auto",)"
            R"("startTabHidden":false,"cursorIndicator":true,"meetingSource":"both","meetingSourceMigrated":true,)"
            R"("systemAudioDefaultApplied":false,"meetingAsrModel":"","autoMeetingTitles":true,)"
            R"("meetingSpeakerLabels":true,"doNotSaveDictations":false,"learnFromCorrections":false,)"
            R"("memoryMode":"overlap","modelRetention":"10m"})");
}

TEST(Settings, RoundTripsThroughObjectTextAndArrayForms) {
  const Settings s = sample_settings();
  const json::Value object = settings_to_json(s);
  EXPECT_EQ(object["componentAcknowledgments"].begin().key(), "b-group");  // kept sorted
  EXPECT_EQ(deserialize_settings(object), s);
  EXPECT_EQ(read_text(json::write_pretty(object)), s);

  // Drops the names and keeps the values in writing order, which gives the positional form of the
  // same settings.
  json::Value array = json::Value::array();
  for (const auto& v : object) array.push_back(v);
  EXPECT_EQ(deserialize_settings(array), s);

  // A short array fills fields from the front: 7 goes to termsAcceptedVersion, "x" to
  // termsAcceptedAt, and the rest keep their defaults. The "x" also shows that reading does not
  // check the timestamp's format.
  Settings early = default_settings();
  early.termsAcceptedVersion = 7;
  early.termsAcceptedAt = "x";
  EXPECT_EQ(read_text(R"([7, "x"])"), early);
  // One element more than the 41 fields is an error, whereas an unknown key in the object form is
  // ignored.
  array.push_back(true);
  auto extra = deserialize_settings(array);
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error(), "invalid length 42, expected struct Settings with 41 elements");
}

// Null is accepted for the optional fields. For a plain field such as hotkey it is a type error,
// as the read failures below show.
TEST(Settings, UnknownKeysAreDroppedAndNullMeansAbsentOnlyForOptionals) {
  const Settings s = read_text(R"({"futureKey": {"deep": [1, 2]}, "theme": "slate", "setupProfile": null,
                                   "microphone": null, "termsAcceptedAt": null})");
  EXPECT_EQ(s.theme, Theme::Slate);
  EXPECT_EQ(s.setupProfile, std::nullopt);
  // An unknown key does not survive a pass through Settings, so code that must keep such keys has
  // to edit the JSON itself, as the file migration does.
  EXPECT_FALSE(settings_to_json(s).contains("futureKey"));
  EXPECT_EQ(read_text(R"({"setupProfile": "balanced"})").setupProfile, SetupProfile::Balanced);
}

TEST(Settings, ReadFailures) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Enumeration texts are case-sensitive, and booleans do not accept numbers. 4294967296 is 2^32,
  // one more than a u32 can hold. Errors inside a list or map name the outer field, not the
  // element. For the duplicate key, column 25 is the colon after the second "theme", which ends at
  // column 24.
  const Case cases[] = {
      {R"({"theme": "Fog"})", "unknown variant `Fog` for `theme`, expected `fog` or `slate`"},
      {R"({"modelRetention": "5m"})",
       "unknown variant `5m` for `modelRetention`, expected `immediately`, `10m`, `30m` or `exit`"},
      {R"({"hotkey": null})", "invalid type for `hotkey`: null, expected a string"},
      {R"({"autoStopSeconds": -1})", "invalid value for `autoStopSeconds`: integer `-1`, expected u32"},
      {R"({"autoStopSeconds": 2.5})", "invalid type for `autoStopSeconds`: floating point, expected u32"},
      {R"({"termsAcceptedVersion": 4294967296})",
       "invalid value for `termsAcceptedVersion`: integer `4294967296`, expected u32"},
      {R"({"material": 1})", "invalid type for `material`: integer, expected a boolean"},
      {R"({"componentAcknowledgments": {"a": 1}})",
       "invalid type for `componentAcknowledgments`: integer, expected a string"},
      {R"({"proofreaderTrainingModels": ["a/b", null]})",
       "invalid type for `proofreaderTrainingModels`: null, expected a string"},
      {R"({"setupProfile": "Custom"})",
       "unknown variant `Custom` for `setupProfile`, expected `accurate`, `balanced`, `light` or `custom`"},
      {R"("settings")", "invalid type: string, expected struct Settings"},
      {R"({"theme": "fog", "theme": "slate"})", "duplicate field `theme` at line 1 column 25"},
  };
  for (const Case& c : cases) {
    auto r = deserialize_settings(std::string_view(c.text));
    // Stops the whole table at the first text that is wrongly accepted, because there is no error
    // to read from a successful result.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

// Each case changes the defaults and states the first error expected, so where several rules are
// broken the table also fixes which one is reported.
TEST(Settings, ValidationRulesInOrder) {
  struct Case {
    const char* name;
    void (*change)(Settings&);
    const char* error;  // nullptr: valid
  };
  // Limits are tested in pairs, the last accepted value and the first refused one, such as 300 and
  // 301 seconds. Text limits count bytes: "a/" plus 199 letters makes 201 and is refused. The
  // training list may hold 4000 entries, and one bad entry is enough to refuse it.
  const Case cases[] = {
      {"defaults", [](Settings&) {}, nullptr},
      {"granite meeting model", [](Settings& s) { s.meetingAsrModel = kGraniteMeetingModel; }, nullptr},
      {"other meeting model", [](Settings& s) { s.meetingAsrModel = "moonshine-medium"; },
       "Choose a meeting transcription model."},
      {"granite for dictation", [](Settings& s) { s.asrModel = kGraniteMeetingModel; },
       "Granite Speech is available for meetings only."},
      {"granite for notes", [](Settings& s) { s.notesModel = kGraniteMeetingModel; },
       "Granite Speech is available for meetings only."},
      {"meeting source system", [](Settings& s) { s.meetingSource = "system"; }, nullptr},
      {"meeting source case", [](Settings& s) { s.meetingSource = "Both"; }, "Choose a meeting audio source."},
      {"rules 3 and 4 broken",
       [](Settings& s) {
         // Both fields are invalid, and the meeting source error must win because that rule runs
         // before the hotkey rule.
         s.meetingSource = "";
         s.hotkey = "";
       },
       "Choose a meeting audio source."},
      {"blank hotkey", [](Settings& s) { s.hotkey = "   "; }, "Choose a valid shortcut (up to 128 characters)."},
      {"hotkey 128 bytes", [](Settings& s) { s.hotkey = std::string(128, 'k'); }, nullptr},
      {"hotkey 129 bytes", [](Settings& s) { s.hotkey = std::string(129, 'k'); },
       "Choose a valid shortcut (up to 128 characters)."},
      {"hotkey 43 three-byte characters",
       [](Settings& s) {
         s.hotkey.clear();
         // Each character takes three bytes in UTF-8, so 43 of them make 129 bytes. That is over
         // the limit of 128 although the character count is far below it.
         for (int i = 0; i < 43; ++i) s.hotkey += "\xE2\x82\xAC";
       },
       "Choose a valid shortcut (up to 128 characters)."},
      {"hotkey with tab", [](Settings& s) { s.hotkey = "Ctrl+Space\t"; },
       "Choose a valid shortcut (up to 128 characters)."},
      {"hotkey with C1 control", [](Settings& s) { s.hotkey = "Ctrl+\xC2\x85"; },
       "Choose a valid shortcut (up to 128 characters)."},
      {"auto-stop 300", [](Settings& s) { s.autoStopSeconds = 300; }, nullptr},
      {"auto-stop 301", [](Settings& s) { s.autoStopSeconds = 301; }, "Auto-stop must be between 0 and 300 seconds."},
      {"proofreader on", [](Settings& s) { s.proofreader = true; }, nullptr},
      {"proofreader url", [](Settings& s) { s.proofreaderModel = "https://x/y"; },
       "Choose a proofreader model from the OpenRouter catalog."},
      {"proofreader online", [](Settings& s) { s.proofreaderModel = "openai/gpt-6-luna:online"; },
       "Choose a proofreader model from the OpenRouter catalog."},
      {"proofreader 201 bytes", [](Settings& s) { s.proofreaderModel = "a/" + std::string(199, 'b'); },
       "Choose a proofreader model from the OpenRouter catalog."},
      {"4000 training ids", [](Settings& s) { s.proofreaderTrainingModels.assign(4000, "a/b"); }, nullptr},
      {"4001 training ids", [](Settings& s) { s.proofreaderTrainingModels.assign(4001, "a/b"); },
       "Choose a proofreader model from the OpenRouter catalog."},
      {"bad training id", [](Settings& s) { s.proofreaderTrainingModels = {"a/b", "no slash"}; },
       "Choose a proofreader model from the OpenRouter catalog."},
      {"empty asr model", [](Settings& s) { s.asrModel = ""; }, "Choose a valid model identifier."},
      {"asr model 256 bytes", [](Settings& s) { s.asrModel = std::string(256, 'm'); }, nullptr},
      {"asr model 257 bytes", [](Settings& s) { s.asrModel = std::string(257, 'm'); },
       "Choose a valid model identifier."},
      {"notes model with newline", [](Settings& s) { s.notesModel = "qwen\n"; }, "Choose a valid model identifier."},
      {"smart cleanup with custom",
       [](Settings& s) {
         // Smart cleanup needs the Custom profile, so both fields are set. The two cases after
         // this one show that another profile, or none, is refused.
         s.cleanupModel = kSmartCleanupModel;
         s.setupProfile = SetupProfile::Custom;
       },
       nullptr},
      {"smart cleanup with balanced",
       [](Settings& s) {
         s.cleanupModel = kSmartCleanupModel;
         s.setupProfile = SetupProfile::Balanced;
       },
       "Choose Custom before selecting Smart cleanup."},
      {"smart cleanup without profile", [](Settings& s) { s.cleanupModel = kSmartCleanupModel; },
       "Choose Custom before selecting Smart cleanup."},
      {"smart cleanup for notes",
       [](Settings& s) {
         s.notesModel = kSmartCleanupModel;
         // Custom satisfies the profile rule for Smart cleanup, so the refusal can only come from
         // using that model for notes.
         s.setupProfile = SetupProfile::Custom;
       },
       "Smart cleanup is available for dictation cleanup only."},
      {"immediately with sequential",
       [](Settings& s) {
         s.modelRetention = ModelRetention::Immediately;
         // The default memory mode is overlap, which conflicts with immediate release. The next
         // case leaves it in place and is refused.
         s.memoryMode = MemoryMode::Sequential;
       },
       nullptr},
      {"immediately with overlap", [](Settings& s) { s.modelRetention = ModelRetention::Immediately; },
       "Keep speech and cleanup ready requires a non-immediate release setting."},
      {"microphone 1024 bytes", [](Settings& s) { s.microphone = std::string(1024, 'm'); }, nullptr},
      {"microphone 1025 bytes", [](Settings& s) { s.microphone = std::string(1025, 'm'); },
       "The microphone identifier is invalid."},
      {"microphone with NUL", [](Settings& s) { s.microphone = std::string("mic\0x", 5); },
       "The microphone identifier is invalid."},
  };
  for (const Case& c : cases) {
    // Starts each case from valid defaults, so an error comes from the fields the case changes.
    Settings s = default_settings();
    c.change(s);
    auto r = validate_settings(s);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

// An identifier needs a slash and may have at most 200 bytes, within a limited set of characters.
// The suffix ":free" is accepted while ":online" is refused.
TEST(Settings, ModelIdRule) {
  // The lone "/" passes: the slash is required, but text on either side of it is not.
  const char* valid[] = {"openai/gpt-6-luna", "a/b", "x/y:free", "org/model@v1~2+3_4.5", "/"};
  for (const char* id : valid) EXPECT_TRUE(is_valid_model_id(id)) << id;
  // These cover an empty text, a lack of slash, a refused suffix, a URL, a space, a non-ASCII
  // letter, 201 bytes, a tab and a punctuation mark outside the accepted set.
  const std::string invalid[] = {"",
                                 "openaigpt-6-luna",
                                 "openai/gpt-6-luna:online",
                                 "https://x/y",
                                 "a/b c",
                                 "a/caf\xC3\xA9",
                                 "a/" + std::string(199, 'b'),
                                 "a/b\t",
                                 "a/b!"};
  for (const std::string& id : invalid) EXPECT_FALSE(is_valid_model_id(id)) << id;
  // Two bytes plus 198 make exactly 200, the longest accepted length.
  EXPECT_TRUE(is_valid_model_id("a/" + std::string(198, 'b')));
}

// Control characters here are the ASCII ones, DEL, and the C1 range, which UTF-8 encodes in two
// bytes. The check must therefore decode pairs: a lone byte test on 0x82 would wrongly flag the
// euro sign in the first line.
TEST(Settings, ControlCharacters) {
  EXPECT_FALSE(contains_control_chars("plain text \xE2\x82\xAC"));
  // The explicit length keeps the NUL byte. Built from the bare literal, the string would be
  // empty.
  EXPECT_TRUE(contains_control_chars(std::string("\0", 1)));
  EXPECT_TRUE(contains_control_chars("\x1F"));
  EXPECT_TRUE(contains_control_chars("\x7F"));
  // U+009F is the last C1 control. U+00A0 on the next line, the no-break space, is the first
  // character after that range and is allowed.
  EXPECT_TRUE(contains_control_chars("\xC2\x9F"));
  EXPECT_FALSE(contains_control_chars("\xC2\xA0"));
}

// Acceptance needs both a version of at least 1 and a timestamp that is not blank. The timestamp
// is not parsed, so "anything" passes, and version 7 is as good as version 1.
TEST(Settings, TermsGate) {
  struct Case {
    std::uint32_t version;
    std::optional<std::string> at;
    bool accepted;
  };
  const Case cases[] = {
      {1, "2026-01-01T00:00:00Z", true}, {7, "anything", true}, {1, "   ", false},
      {1, "", false},                    {1, std::nullopt, false}, {0, "2026-01-01T00:00:00Z", false},
  };
  for (const Case& c : cases) {
    Settings s;
    s.termsAcceptedVersion = c.version;
    s.termsAcceptedAt = c.at;
    EXPECT_EQ(terms_accepted(s), c.accepted) << c.version << " " << c.at.value_or("(none)");
    // The gate must agree with terms_accepted in each case. It turns a refusal into an error whose
    // text starts with a fixed code.
    auto gate = require_terms(s);
    EXPECT_EQ(gate.has_value(), c.accepted);
    if (!gate) {
      EXPECT_EQ(gate.error(), "TERMS_REQUIRED: Open Voxtane and review the Terms of Use to continue.");
    }
  }
}

// These texts are part of the stored format: "10m", "exit", "accurate" and "custom" are the
// spellings the JSON reader accepts, so changing one would make existing settings unreadable.
TEST(Settings, EnumerationTexts) {
  EXPECT_EQ(setup_profile_text(SetupProfile::Accurate), "accurate");
  EXPECT_EQ(setup_profile_text(SetupProfile::Custom), "custom");
  EXPECT_EQ(to_text(ModelRetention::TenMinutes), "10m");
  EXPECT_EQ(to_text(ModelRetention::Exit), "exit");
  EXPECT_EQ(to_text(MemoryMode::Sequential), "sequential");
  EXPECT_EQ(to_text(CleanupMode::Original), "original");
}

}  // namespace
}  // namespace vx::store
