/*
 * Checks the memory figures and the local text model table against literal expected values.
 * Estimates are looked up by model id and given as ranges in bytes, while a memory need is a
 * single RAM and GPU figure that also depends on a shared runtime flag.
 */
#include "models/estimates.hpp"

#include <gtest/gtest.h>

#include <set>

#include "store/runtime_flags.hpp"

namespace vx::models {
namespace {

TEST(ResourceEstimateTest, FormatBytes) {
  // The unit changes exactly at 1'048'576 and 1'073'741'824. One byte below a GiB is still shown
  // in MiB and rounds up to "1024 MiB"; 3'670'016'000 / 1'073'741'824 is 3.418, shown as "3.4
  // GiB".
  const std::pair<std::optional<std::uint64_t>, std::string_view> cases[] = {
      {std::nullopt, "unknown"},          {0, "0 bytes"},
      {512, "512 bytes"},                 {1'048'575, "1048575 bytes"},
      {1'048'576, "1 MiB"},               {838'860'800, "800 MiB"},
      {1'073'741'823, "1024 MiB"},        {1'073'741'824, "1.0 GiB"},
      {3'670'016'000, "3.4 GiB"},         {5'138'022'400, "4.8 GiB"},
      {12'582'912'000, "11.7 GiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_bytes(bytes), text);
}

TEST(ResourceEstimateTest, EstimatesAndNeeds) {
  EXPECT_EQ(model_ram_estimate("moonshine-medium"), (MemoryRange{560'000'000, 838'860'800}));
  EXPECT_EQ(model_gpu_estimate("moonshine-medium"), (MemoryRange{0, 0}));
  EXPECT_EQ(model_ram_estimate("whisper-turbo-metal"), (MemoryRange{2'500'000'000, 4'000'000'000}));
  EXPECT_EQ(model_gpu_estimate("qwen3-asr-1.7b-fp16-cuda"), (MemoryRange{7'444'889'600, 8'808'038'400}));
  EXPECT_EQ(model_ram_estimate("local-rules"), (MemoryRange{0, 0}));
  // Unknown differs from zero: an id without an estimate gives nullopt, while {0, 0} is a known
  // need of nothing.
  EXPECT_EQ(model_ram_estimate("nemotron-3-diarization"), std::nullopt);
  EXPECT_EQ(model_gpu_estimate("voxtane-punct-v1"), std::nullopt);

  const MemoryNeed text = model_memory_need("ternary-bonsai-2-27b");
  EXPECT_EQ(text.ram_bytes, 10'485'760'000u);
  EXPECT_EQ(text.gpu_bytes, 9'961'472'000u);
  const MemoryNeed none = model_memory_need("not-a-model");
  EXPECT_EQ(none.ram_bytes + none.gpu_bytes, 0u);
  // The flag outlives this test, so it is put back to false at the end. It removes the GPU need of
  // the text model and leaves the Whisper model's alone.
  store::cleanup_cpu_flag().store(true);
  EXPECT_EQ(model_memory_need("ternary-bonsai-2-27b").gpu_bytes, 0u);
  EXPECT_EQ(model_memory_need("whisper-tiny-fp32-cuda").gpu_bytes, 1'153'433'600u);
  store::cleanup_cpu_flag().store(false);
}

TEST(ResourceEstimateTest, LocalTextModelTable) {
  const auto [rows, count] = local_text_models();
  // Has to stop the test on a mismatch, since the loop indexes the five ids of order up to count.
  ASSERT_EQ(count, 5u);
  const std::string_view order[] = {"lfm2.5-1.2b", "lfm2.5-2.6b", "qwen3-4b-instruct-2507", "ternary-bonsai-2-27b",
                                    "lumenquill-mini-q4_k_m"};
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(rows[i].id, order[i]);
    // Comparing addresses shows that the lookup returns the table's own row.
    EXPECT_EQ(find_local_text_model(order[i]), &rows[i]);
    // Every text model has memory estimates, and none is taken as verified without a digest.
    EXPECT_TRUE(model_ram_estimate(rows[i].id));
    EXPECT_FALSE(rows[i].file.pinned());
  }
  const LocalTextModel* smart = find_local_text_model("lumenquill-mini-q4_k_m");
  ASSERT_NE(smart, nullptr);
  EXPECT_EQ(smart->display_name, "Smart cleanup (experimental)");
  EXPECT_EQ(smart->file.name, "Lumenquill-Mini-0.8B-Q4_K_M.gguf");
  EXPECT_EQ(smart->file.bytes, 541'903'616u);
  EXPECT_EQ(find_local_text_model("LFM2.5-1.2B"), nullptr);
  EXPECT_EQ(find_local_text_model("local-rules"), nullptr);
}

}  // namespace
}  // namespace vx::models
