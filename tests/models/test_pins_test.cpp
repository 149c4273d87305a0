/*
 * Feeds tab-separated pin text to the parser and lays the parsed rows over the built-in pin
 * tables. The row helper builds complete lines, so a test spells out just the columns it cares
 * about. Rows that share a family and a model id form a group, which replaces the files pinned for
 * that model; groups with no place in the tables come back as skipped.
 */
#include "models/test_pins.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

namespace vx::models {
namespace {

const std::string kHeader = std::string(kPinTableHeader) + "\n";
const std::string kDigest(64, 'a');

// Gives eight columns with repository and revision blank, and uses the name as both local name and
// remote path. An empty sha selects kDigest, so a row without a digest has to be written out by
// hand.
std::string row(std::string_view family, std::string_view id, std::string_view name, std::string_view bytes = "7",
                std::string_view sha = {}) {
  const std::string digest = sha.empty() ? kDigest : std::string(sha);
  return fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t\t\n", family, id, name, name, bytes, digest);
}

TEST(ModelTestPins, ReadsTheModelPinsFormat) {
  // The second row ends in CRLF and a blank line follows: the revision must come out without the
  // carriage return, and the blank line must add no row. Blank size and digest become nullopt.
  auto rows = parse_model_pins_tsv(kHeader + row("cpu-sherpa", "parakeet-tdt-0.6b-v2", "tokens.txt") +
                                   "cpu-whisper\twhisper-tiny\ttokens.txt\ttiny-tokens.txt\t\t\trepo\tabc\r\n\n");
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].family, "cpu-sherpa");
  EXPECT_EQ((*rows)[0].bytes, 7u);
  EXPECT_EQ((*rows)[0].sha256, kDigest);
  EXPECT_EQ((*rows)[1].remote_path, "tiny-tokens.txt");
  EXPECT_EQ((*rows)[1].bytes, std::nullopt);
  EXPECT_EQ((*rows)[1].sha256, std::nullopt);
  EXPECT_EQ((*rows)[1].repository, "repo");
  EXPECT_EQ((*rows)[1].revision, "abc");
}

TEST(ModelTestPins, RefusesMalformedFiles) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "The pins file does not begin with the model-pins header line."},
      {"family\tmodel_id\n", "The pins file does not begin with the model-pins header line."},
      {kHeader + "cpu-sherpa\tx\ty\n", "Line 2 of the pins file does not have eight tab-separated columns."},
      {kHeader + row("cpu-sherpa", "x", "y", "12k"), "Line 2 of the pins file has a size that is not a number."},
      {kHeader + row("cpu-sherpa", "x", "y", "-1"), "Line 2 of the pins file has a size that is not a number."},
      {kHeader + row("a", "b", "c") + row("cpu-sherpa", "x", "y", "1", "abc"),
       "Line 3 of the pins file has a SHA-256 that is not 64 hexadecimal digits."},
      {kHeader + row("", "x", "y"), "Line 2 of the pins file lacks its family, model id or local name."},
  };
  for (const Case& c : cases) {
    auto rows = parse_model_pins_tsv(c.text);
    ASSERT_FALSE(rows) << c.text;
    EXPECT_EQ(rows.error(), c.error) << c.text;
  }
}

TEST(ModelTestPins, RowsReplaceTheirGroupsOnly) {
  PinTables tables = builtin_pins();
  const PinTables before = tables;
  auto rows = parse_model_pins_tsv(
      kHeader + row("cpu-sherpa", "parakeet-tdt-0.6b-v2", "encoder.int8.onnx", "11") +
      row("cpu-sherpa", "parakeet-tdt-0.6b-v2", "tokens.txt", "12") + row("cpu-whisper", "whisper-base", "tokens.txt") +
      row("cpu-speech-runtime", "sherpa-runtime", "libonnxruntime.so", "13") +
      row("cuda-speech-runtime", "gpu-runtime-cuda13", "libsherpa-onnx-c-api.so", "14") +
      row("cuda-speech-runtime", "gpu-runtime-cuda13", "silero_vad.onnx", "15") +
      row("moonshine", "moonshine-tiny-streaming", "tokenizer.bin", "16") + row("local-text", "lfm2.5-1.2b", "x.gguf") +
      row("cpu-sherpa", "no-such-model", "x"));
  ASSERT_TRUE(rows) << rows.error();
  const auto skipped = apply_pin_rows(tables, *rows);
  // A family or model without a table entry is no error; it is named as family/id, in the order of
  // the rows.
  EXPECT_EQ(skipped, (std::vector<std::string>{"local-text/lfm2.5-1.2b", "cpu-sherpa/no-such-model"}));

  const PinnedFile encoder{"encoder.int8.onnx", 11, kDigest};
  const PinnedFile tokens{"tokens.txt", 12, kDigest};
  EXPECT_EQ(tables.cpu_sherpa[0].files, (std::vector<PinnedFile>{encoder, tokens}));
  EXPECT_EQ(tables.cpu_sherpa[1].files, before.cpu_sherpa[1].files) << "the other model keeps its pins";
  EXPECT_TRUE(tables.cpu_whisper[2].complete) << "an unlisted model becomes listed";
  // A group that names no voice detector keeps the runtime's own.
  EXPECT_EQ(tables.cpu_speech_runtime,
            (std::vector<PinnedFile>{{"libonnxruntime.so", 13, kDigest}, before.cpu_speech_runtime.back()}));
  EXPECT_EQ(before.cpu_speech_runtime.back().name, "silero_vad.onnx");
  // The library's row in the CPU runtime group also sets this separate pin, so the two agree.
  EXPECT_EQ(tables.onnx_runtime, (PinnedFile{"libonnxruntime.so", 13, kDigest}));
  EXPECT_EQ(tables.cuda_speech_runtime, (std::vector<PinnedFile>{{"libsherpa-onnx-c-api.so", 14, kDigest}}));
  // In the CUDA group the detector's row goes into its own field and is left out of the library
  // list above.
  EXPECT_EQ(tables.cuda_voice_detector, (PinnedFile{"silero_vad.onnx", 15, kDigest}));
  EXPECT_EQ(tables.moonshine_tiny, (std::vector<PinnedFile>{{"tokenizer.bin", 16, kDigest}}));
  EXPECT_EQ(tables.diarization, before.diarization);
}

}  // namespace
}  // namespace vx::models
