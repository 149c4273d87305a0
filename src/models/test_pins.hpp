#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "models/pin_table.hpp"
#include "models/pins.hpp"

// Test pins: when the build's test seam is compiled in, VOXTANE_TEST_PINS names a file in the
// model-pins format whose rows replace, for this process and the workers it starts, the pins of
// the same family and model id. Tests pin the fixture files they lay out; production never sets it.
namespace vx::models {

// One line of the model-pins format; an empty size or digest is not recorded.
struct ModelPinRow {
  std::string family;
  std::string model_id;
  std::string local_name;
  std::string remote_path;
  std::optional<std::uint64_t> bytes;
  std::optional<std::string> sha256;
  std::string repository;
  std::string revision;
};

// The rows after the exact header line; a malformed line rejects the whole text with its number.
[[nodiscard]] Result<std::vector<ModelPinRow>> parse_model_pins_tsv(std::string_view text);

// Replaces the pins of every (family, model id) group the rows name; the runtime families are
// "cpu-speech-runtime" ("sherpa-runtime"), "cuda-speech-runtime" ("gpu-runtime-cuda13") and the
// model families of the production file. Returns "family/model_id" of each group that names no
// pin of these tables and was therefore not applied.
std::vector<std::string> apply_pin_rows(PinTables& tables, std::span<const ModelPinRow> rows);

// apply_pin_rows with the file VOXTANE_TEST_PINS names, when the seam is compiled in and the
// variable is set; records "test-pins-overlay" once. A file that cannot be read or parsed changes
// nothing and is reported on standard error.
void apply_test_pins_overlay(PinTables& tables);

}  // namespace vx::models
