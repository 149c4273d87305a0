// The records commands return, as the pages receive them (keys in the record's order) and as the
// console writes them (keys sorted), with every absent member present as null.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "ai/command_records.hpp"
#include "cli_server/protocol.hpp"
#include "commands/row_sets.hpp"
#include "meetings/command_records.hpp"
#include "models/command_records.hpp"
#include "setup/records.hpp"

namespace vx::commands {
namespace {

// One record and the exact text the page should receive; the name labels a failure.
struct Case {
  const char* name;
  json::Value value;
  std::string_view page;
};

TEST(CommandResultRecords, EveryRecordWithItsMembersAbsent) {
  // One default model goes into the library, since an empty list would leave the model's own keys
  // unchecked.
  models::ModelLibrary library;
  library.models.emplace_back();
  models::LicenceGroup group;
  // The components and links get one entry each for the same reason: their inner keys appear in
  // the expected text.
  group.components.push_back({"c", "1"});
  group.links.push_back({"l", "u"});
  // The expected texts are written out by hand in the record's own key order. Adding, renaming or
  // moving a member in a record therefore fails here, and the text has to be updated along with
  // whatever reads it.
  const Case cases[] = {
      {"setup status", setup::setup_status_value({}),
       R"({"microphone":{"state":"missing","detail":null},"speech":{"state":"missing","detail":null},)"
       R"("shortcut":{"state":"missing","detail":null},"cleanup":{"state":"missing","detail":null},)"
       R"("mediaImport":{"state":"missing","detail":null},"modelsPath":""})"},
      {"hardware profile", setup::hardware_profile_value({}),
       R"({"hardware":{"platform":"","appleSilicon":false,"totalRamBytes":null,"physicalCores":null,"logicalCores":null,)"
       R"("gpuName":null,"gpuDriverVersion":null,"gpuComputeCapability":null,"totalVramBytes":null,"cudaOk":false},)"
       R"("recommendations":{"accurate":{"asrModel":"","cleanupModel":"","notesModel":"","reasons":[]},)"
       R"("balanced":{"asrModel":"","cleanupModel":"","notesModel":"","reasons":[]},)"
       R"("light":{"asrModel":"","cleanupModel":"","notesModel":"","reasons":[]}}})"},
      {"acceleration", models::model_acceleration_value({}),
       R"({"textGpu":{"available":false,"backend":"","devices":[],"detail":""},"textRuntime":null,"asrRuntime":null,)"
       R"("cpuOnly":true,"speechDetail":""})"},
      {"acceleration with runtimes",
       models::model_acceleration_value({{}, models::TextRuntimeReport{}, models::AsrRuntimeReport{}, false, ""}),
       R"({"textGpu":{"available":false,"backend":"","devices":[],"detail":""},)"
       R"("textRuntime":{"pid":0,"modelId":"","backend":"","loading":false,"gpuLayers":null,"totalLayers":null,)"
       R"("fallbackReason":null},"asrRuntime":{"modelId":null,"backend":null,"compatibility":null,"providerRequested":"",)"
       R"("providerInitialized":"","deviceIndex":null,"executionProof":null},"cpuOnly":false,"speechDetail":""})"},
      {"model library", models::model_library_value(library),
       R"({"hardware":{"unifiedMemory":false,"totalRamBytes":null,"availableRamBytes":null,"dedicatedVramBytes":null,)"
       R"("availableVramBytes":null},"models":[{"id":"","name":"","kind":"","roles":[],"family":"","languages":[],)"
       R"("older":false,"deprecated":false,"diskBytes":0,"ramMinBytes":null,"ramMaxBytes":null,"vramMinBytes":null,)"
       R"("vramMaxBytes":null,"memoryBasis":"","guidance":"","evidence":"","backend":"","compatibility":"","state":"",)"
       R"("downloadedBytes":0,"totalBytes":0,"error":null,"installable":false,"removable":false,"usedBy":[],)"
       R"("revision":"","quantization":"","contextTokens":null,"supported":false,"stage":null}],"guidance":""})"},
      {"download requirements", models::download_requirements_value({group}),
       R"([{"id":"","version":"","models":[],"platform":"","title":"","summary":"","checkbox":"",)"
       R"("components":[{"name":"c","version":"1"}],"links":[{"label":"l","url":"u"}]}])"},
      {"ai model list", ai::ai_model_list_value({ai::AiCatalogEntry{}}),
       R"([{"id":"","name":"","contextLength":0,"inputModalities":[],"promptPrice":null,"completionPrice":null,)"
       R"("description":null,"reasoningEffort":null,"supportedParameters":[],"trainingRequired":false}])"},
      {"ai model check", ai::ai_model_check_value({}),
       R"({"availability":"unknown","privacy":"unknown","variant":null,"routes":0,"activeRoutes":0})"},
      {"vocabulary suggestions", ai::vocabulary_suggestions_value({{"h", "w", "r"}}),
       R"([{"heard":"h","written":"w","reason":"r"}])"},
      {"meeting speakers", meetings::meeting_speakers_value({{"Speaker 2", 3}, {"Speaker 1", 1}}),
       R"([{"label":"Speaker 2","passages":3},{"label":"Speaker 1","passages":1}])"},
      {"meeting list", meetings::meeting_summaries_value({meetings::MeetingSummary{}}),
       R"([{"id":"","title":"","createdAt":"","durationSeconds":0.0,"status":"","hasAudio":false,"hasTranscript":false}])"},
  };
  // One expected text serves both channels: it is compared as it stands for the page, and sorted
  // for the console.
  for (const Case& c : cases) {
    // This is a comparison of text and not of parsed JSON, so key order, spacing and number format
    // count as well.
    EXPECT_EQ(Answer(c.value).page_json(), c.page) << c.name;
    // The console's form: the same keys and values, every object's keys in byte order (as a
    // sorted JSON library writes the page's text).
    EXPECT_EQ(json::write_compact(cli_server::sorted_members(c.value)), nlohmann::json::parse(c.page).dump()) << c.name;
  }
}

// Covers what the table leaves out: numbers JSON cannot express, an answer that is a bare string
// and not an object, and failures handed to the console's encoders.
TEST(CommandResultRecords, NonFiniteNumbersAndBareTexts) {
  meetings::MeetingDetail detail;
  // JSON has no form for NaN or infinity. One of each is placed in a different part of the record,
  // the detail itself and its nested summary, so that both are seen to become null.
  detail.missing_seconds = std::numeric_limits<double>::quiet_NaN();
  detail.summary.duration_seconds = std::numeric_limits<double>::infinity();
  const std::string page = Answer(meetings::meeting_detail_to_value(detail)).page_json();
  // The fragment runs on to the "id" key, so it also pins that the summary's members are written
  // flat, directly after the detail's own, and not inside an object of their own.
  EXPECT_NE(page.find(R"("missingSeconds":null,"cleanedTranscript":null,"transcriptionStoppedAtSeconds":null,"id")"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find(R"("durationSeconds":null)"), std::string::npos) << page;
  // Built again from the detail through the console's sorting, because the null has to hold there
  // too and the neighbours differ: the fragment looked for next is just the one member.
  const std::string console = json::write_compact(cli_server::sorted_members(meetings::meeting_detail_to_value(detail)));
  EXPECT_NE(console.find(R"("missingSeconds":null)"), std::string::npos) << console;
  // In byte order "audioOutages" comes before "audioPath", since O precedes P. In the page's order
  // other keys come first, so this start shows that the sorting took place.
  EXPECT_TRUE(console.starts_with(R"({"audioOutages":[],"audioPath":null,)")) << console;

  // The system-audio status is a JSON text at the top of the result, on both channels.
  auto rows = RowTable::create(audio_rows([]() -> Result<std::string> { return std::string("notDetermined"); }));
  ASSERT_TRUE(rows);
  // Run through the row table as a command would be, so the wrapping of the string into an answer
  // is part of what is checked.
  auto answer = run_body(rows->find("system_audio_status"), Arguments(), Caller{});
  ASSERT_TRUE(answer) << answer.error();
  // The quotation marks belong to the expected text: the page gets a JSON string and not the bare
  // word.
  EXPECT_EQ(answer->page_json(), R"("notDetermined")");
  // Sorting members must also accept a value that has none and hand it back as it was.
  EXPECT_EQ(json::write_compact(cli_server::sorted_members(answer->value())), R"("notDetermined")");

  // A failure passes the console's encoders unchanged.
  EXPECT_EQ(setup::encode_setup_status(fail("Setup is busy.")).error(), "Setup is busy.");
  EXPECT_EQ(meetings::encode_meeting_detail(fail("MEETING_START_CANCELLED")).error(), "MEETING_START_CANCELLED");
  // The success side of the same kind of encoder: a plain library is accepted and yields an object
  // whose members can be looked up.
  EXPECT_EQ(models::encode_model_library(models::ModelLibrary{})->at("guidance"), "");
}

}  // namespace
}  // namespace vx::commands
