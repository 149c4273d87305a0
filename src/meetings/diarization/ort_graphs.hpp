#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include "common/result.hpp"
#include "meetings/diarization/run.hpp"
#include "punctuation/ort_api.hpp"

// The speaker-labelling model on ONNX Runtime: the process's one runtime, brought up from the
// shared CPU speech runtime once its bytes match their pin, and the two graphs as sessions.
namespace vx::meetings::diarization {

// Checks the library's size and SHA-256 against the runtime's pin, then loads it and creates
// the process's environment. "Speaker labeling requires the installed ONNX Runtime." when the
// file is missing, unpinned or not the pinned file; "Cannot load speaker-labeling runtime: {}";
// "Speaker-labeling runtime was already initialized in this process.".
[[nodiscard]] Result<> init_speaker_labelling_runtime(const std::filesystem::path& library);

struct SessionDeleter {
  void operator()(punctuation::ort::Session* session) const noexcept;
};
using SessionHandle = std::unique_ptr<punctuation::ort::Session, SessionDeleter>;

// A session with only its intra-op thread count set, loaded from folder/name; the runtime's text,
// or "Cannot load diarization graph {name}: {text}".
[[nodiscard]] Result<SessionHandle> load_diarization_graph(int threads, const std::filesystem::path& folder,
                                                           std::string_view name);

// The preprocessor and diarization graph of a model folder, with the time spent in their runs.
class OrtDiarizationGraphs final : public DiarizationGraphs {
 public:
  struct Session;
  OrtDiarizationGraphs(std::unique_ptr<Session> preprocessor, std::unique_ptr<Session> diarizer);
  ~OrtDiarizationGraphs() override;

  Result<GraphOutputs> preprocess(std::span<const float> preemphasized) override;
  Result<GraphOutputs> diarize(std::span<const float> chunk_mel, std::size_t frames, std::int64_t valid,
                               std::span<const float> context, std::size_t context_rows) override;
  std::chrono::nanoseconds run_time() const { return run_time_; }

 private:
  std::unique_ptr<Session> preprocessor_;
  std::unique_ptr<Session> diarizer_;
  std::chrono::nanoseconds run_time_{0};
};

// Both graphs of the folder, preprocessor first; the runtime must be up.
[[nodiscard]] Result<std::unique_ptr<OrtDiarizationGraphs>> load_ort_diarization_graphs(
    int threads, const std::filesystem::path& folder);

}  // namespace vx::meetings::diarization
