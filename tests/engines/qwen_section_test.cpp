/*
 * Checks sending one section of audio to a local speech server and reading its answer. The fixture
 * starts the server from a scripted scenario, transcribe_local_speech posts the samples as a WAV
 * inside a chat completion request, and the tests examine both the recorded request and the
 * returned reply or error. Plain tests cover the token limit and the language label taken from a
 * header. The last test runs a probe tool twice on real models, to compare decoding by sections
 * with direct decoding.
 */
#include "engines/qwen_section.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engines/speech_server_site.hpp"

namespace vx::engines {
namespace {

using test::engines::json;
using test::engines::SpeechServerSite;
namespace fs = std::filesystem;

// Owns the scripted site and the server started from it. The server is declared last and so
// destroyed first, while the site still exists.
class QwenSectionServer : public ::testing::Test {
 protected:
  // The script must be in place before the start. Calls made during startup are cleared, so
  // chats() returns only what the test itself sent. An ASSERT here leaves just this function,
  // which is why callers wrap it in ASSERT_NO_FATAL_FAILURE; otherwise they would go on with a
  // null server_.
  void start(const json& scenario) {
    site_.script(scenario);
    auto started = site_.start();
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    site_.clear_calls();
  }
  std::vector<json> chats() const { return site_.requests("/v1/chat/completions"); }

  SpeechServerSite site_{false};
  std::unique_ptr<LocalSpeechServer> server_;
};

TEST(QwenSection, MaxTokensCountEightPerSecondUpToAMinute) {
  // The values fit 32 tokens plus one for each started block of 2,000 samples, an eighth of a
  // second at 16 kHz. So 2,001 samples give 32 + 2 = 34 and 16,001 give 32 + 9 = 41. At 960,000
  // samples, one minute, the limit is 32 + 480 = 512 and grows no further.
  const std::pair<std::size_t, std::uint32_t> cases[] = {
      {1, 33}, {2'000, 33}, {2'001, 34}, {16'001, 41}, {960'000, 512}, {1'440'000, 512}};
  for (const auto& [samples, tokens] : cases) EXPECT_EQ(speech_max_tokens(samples), tokens) << samples;
}

TEST_F(QwenSectionServer, RequestCarriesTheSectionAsWav) {
  ASSERT_NO_FATAL_FAILURE(start(json::object()));
  // Scales to exactly 1.5, so truncation would give 1 instead of 2. The negative twin must give
  // -2, which adding a half and rounding down would miss. Full scale 1.0 becomes 32768, one above
  // the 16-bit maximum, hence the second clamp.
  const float step = 1.5f / 32768.0f;
  const std::vector<float> samples = {1.0f, -1.0f, 0.5f, 0.0f, -0.5f, step, -step, 2.0f, -3.0f};
  auto reply = transcribe_local_speech(*server_, samples);
  ASSERT_TRUE(reply) << reply.error();
  // One sample over a second, so this request must ask for 41 tokens where the nine samples above
  // ask for 33.
  auto one = transcribe_local_speech(*server_, std::vector<float>(16'001, 0.0f));
  ASSERT_TRUE(one) << one.error();

  const std::vector<json> sent = chats();
  ASSERT_EQ(sent.size(), 2u);
  const json& audio = sent[0].at("audio").at(0);
  EXPECT_EQ(audio.at("format"), 1);
  EXPECT_EQ(audio.at("rate"), 16000);
  EXPECT_EQ(audio.at("channels"), 1);
  EXPECT_EQ(audio.at("bits"), 16);
  // Clamped, scaled by 32768, rounded half away from zero, clamped again.
  EXPECT_EQ(audio.at("samples").get<std::vector<int>>(),
            (std::vector<int>{32767, -32768, 16384, 0, -16384, 2, -2, 32767, -32768}));
  EXPECT_EQ(sent[1].at("audio").at(0).at("sampleCount"), 16'001);

  const json body = json::parse(sent[0].at("body").get<std::string>());
  EXPECT_EQ(body.at("messages").size(), 1u);
  EXPECT_EQ(body["messages"][0].at("role"), "user");
  EXPECT_EQ(body["messages"][0]["content"][0].at("type"), "input_audio");
  EXPECT_EQ(body["messages"][0]["content"][0]["input_audio"].at("format"), "wav");
  EXPECT_EQ(body.at("temperature"), 0);
  EXPECT_EQ(body.at("max_tokens"), 33);
  EXPECT_EQ(body.at("cache_prompt"), false);
  EXPECT_EQ(json::parse(sent[1].at("body").get<std::string>()).at("max_tokens"), 41);
  // Sent compactly.
  EXPECT_EQ(sent[0].at("body").get<std::string>().find(' '), std::string::npos);
  EXPECT_TRUE(sent[0].at("authorized").get<bool>());
}

TEST_F(QwenSectionServer, NonFiniteSamplesSendNothing) {
  ASSERT_NO_FATAL_FAILURE(start(json::object()));
  // Finite values out of range, such as 2.0, are clamped, but an infinity is refused like NaN. The
  // bad sample sits in the middle, so checking just the first or last one would not find it.
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()}) {
    auto reply = transcribe_local_speech(*server_, std::vector<float>{0.1f, bad, 0.2f});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Speech audio contains a non-finite sample.");
  }
  EXPECT_TRUE(chats().empty());
}

TEST_F(QwenSectionServer, AnswersAreCheckedInOrder) {
  struct Case {
    std::string name;
    json answer;
    Result<LocalSpeechReply> expected;
  };
  const std::string limit = "Local speech response exceeded the size limit.";
  // A missing or null count is accepted as unknown, while a negative one fails the whole reply.
  // The "length" case gives no usage, so its count of 1 comes from the site's own default. The
  // oversized body is sent both plain and chunked because a chunked response does not announce its
  // length, and the limit must hold there too.
  const Case cases[] = {
      {"usage", {{"content", "hi"}, {"usage", {{"completion_tokens", 5}}}}, LocalSpeechReply{"hi", "stop", 5}},
      {"usage missing", {{"content", "hi"}, {"noUsage", true}}, LocalSpeechReply{"hi", "stop", std::nullopt}},
      {"usage null", {{"content", "hi"}, {"usage", nullptr}}, LocalSpeechReply{"hi", "stop", std::nullopt}},
      {"count null", {{"content", "hi"}, {"usage", {{"completion_tokens", nullptr}}}},
       LocalSpeechReply{"hi", "stop", std::nullopt}},
      {"negative count", {{"content", "hi"}, {"usage", {{"completion_tokens", -1}}}},
       fail("Local speech server returned an invalid completion token count.")},
      {"length", {{"content", "cut"}, {"finishReason", "length"}}, LocalSpeechReply{"cut", "length", 1}},
      {"other reason", {{"content", "x"}, {"finishReason", "tool_calls"}},
       fail("Local speech server returned an unsupported finish reason.")},
      {"no choices", {{"json", {{"choices", json::array()}}}}, fail("Local speech server returned no completion choice.")},
      {"malformed", {{"text", "{\"choices\": ["}}, fail("Local speech server returned malformed completion JSON.")},
      {"content not text",
       {{"json", {{"choices", {{{"message", {{"content", 5}}}, {"finish_reason", "stop"}}}}}}},
       fail("Local speech server returned malformed completion JSON.")},
      {"one byte more", {{"content", ""}, {"bodyBytes", 4'194'305}}, fail(limit)},
      {"one byte more, chunked", {{"content", ""}, {"bodyBytes", 4'194'305}, {"chunked", true}}, fail(limit)},
  };
  // Answers are served in list order, one per request, so the calls below must follow the same
  // sequence. The three added after the table are a body of exactly the limit, a 400 status, and
  // an exit of the server, which has to come last because nothing can answer after it.
  json answers = json::array();
  for (const Case& c : cases) answers.push_back(c.answer);
  answers.push_back({{"content", ""}, {"bodyBytes", 4'194'304}});
  answers.push_back({{"status", 400}, {"json", {{"error", {{"code", 400}, {"message", "bad"}}}}}});
  answers.push_back({{"exit", 1}});
  ASSERT_NO_FATAL_FAILURE(start({{"routes", {{"POST /v1/chat/completions", answers}}}}));

  const std::vector<float> section(1'600, 0.25f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the whole result, so a case fails on a wrong error text as well as on a wrong
    // reply.
    EXPECT_EQ(transcribe_local_speech(*server_, section), c.expected);
  }
  auto largest = transcribe_local_speech(*server_, section);
  ASSERT_TRUE(largest) << "a body of exactly 4 MiB is read: " << largest.error();
  // The padding lies in the content, leaving about 300 bytes for the surrounding JSON. The next
  // check makes sure nothing but padding was read.
  EXPECT_GT(largest->content.size(), 4'194'000u);
  EXPECT_EQ(largest->content.find_first_not_of('x'), std::string::npos);
  auto refused = transcribe_local_speech(*server_, section);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Local speech server refused the request: HTTP status 400 Bad Request for " +
                                 server_->base_url() + "/v1/chat/completions");
  auto broken = transcribe_local_speech(*server_, section);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Local speech request failed: ")) << broken.error();
}

TEST(QwenSection, LanguageLabels) {
  // The label keeps its spelling and case, and surrounding whitespace is trimmed. A hyphen is
  // allowed, but a digit or a comma rejects the label, even a trailing comma. "None" means no
  // language. Only the text before the first marker counts, so a second header later in the speech
  // does not replace French.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"language English<asr_text>Hello.", "English"},
      {"language None<asr_text>", std::nullopt},
      {"Deutsch<asr_text>Hallo.", "Deutsch"},
      {"language Chinese, English<asr_text>hi", std::nullopt},
      {"LANGUAGE english<asr_text>", "english"},
      {"l\u00EDngua Portugu\u00EAs<asr_text>ol\u00E1", "Portugu\u00EAs"},
      {"langue zh-CN<asr_text>", "zh-CN"},
      {"language Chinese,<asr_text>", std::nullopt},
      {"language C3PO<asr_text>", std::nullopt},
      {"speaker English<asr_text>", std::nullopt},
      {"<asr_text>no words before", std::nullopt},
      {"English without a marker", std::nullopt},
      {"  language\tFrench \n<asr_text>Bonjour language German<asr_text>", "French"},
  };
  for (const auto& [text, label] : cases) EXPECT_EQ(parse_asr_language_label(text), label) << text;
}

// The offline recognizer's branch, on the real runtime: one section per detector segment gives
// the same text as decoding the segments directly.
TEST(QwenSectionOffline, SectionsOfTheOfflineRecognizerMatchItsOwnDecode) {
  const test::engines::ModelsFolder models({"parakeet"});
  const test::TempDir tmp;
  const fs::path wav = test::engines::espeak_wav(tmp / "two.wav", test::engines::kTwoSentences);
  const std::vector<std::pair<std::string, std::string>> pins = {
      {std::string(models::kTestPinsVariable), models.pins().string()}};
  const fs::path probe = test::engines::kToolsDir / "speech_engine_probe";
  const json direct =
      json::parse(test::engines::run_tool(probe, {models.path().string(), "parakeet-tdt-0.6b-v2", wav.string()}, pins));
  // Same model, audio and pins as the direct run, so the "--sections" flag is the only difference.
  // The texts are compared with each other, not with a fixed transcript.
  const json sections = json::parse(test::engines::run_tool(
      probe, {"--sections", models.path().string(), "parakeet-tdt-0.6b-v2", wav.string()}, pins));
  EXPECT_EQ(sections.at("error"), nullptr);
  EXPECT_EQ(sections.at("engine"), "sherpa");
  EXPECT_EQ(sections.at("text"), direct.at("text"));
}

}  // namespace
}  // namespace vx::engines
