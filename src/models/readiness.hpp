#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/model_verification.hpp"
#include "models/models_folder.hpp"
#include "models/pins.hpp"

// Whether a model's files, and those of every runtime it needs, are on disk with their pinned
// identities. Checks never report texts: any problem is Missing and a pending background check is
// Checking; callers word their own refusals. `foreground` is passed to verification unchanged.
namespace vx::models {

class ModelReadiness {
 public:
  // `why`, when given, collects one sentence for every file this build cannot verify because its
  // identity is not recorded.
  ModelReadiness(const PinTables& pins, ModelVerifier& verifier, std::vector<std::string>* why = nullptr);

  // The tables this readiness checks against.
  const PinTables& pins() const { return pins_; }

  // The whole-model answer for a speech model id (Granite, text models and unknown ids: Missing).
  VerifyOutcome model_files_state(const std::filesystem::path& models_dir, std::string_view id, bool foreground) const;

  VerifyOutcome llama_asr_model_state(const std::filesystem::path& models_dir, std::string_view id,
                                      bool foreground) const;
  VerifyOutcome whisper_cpu_model_state(const std::filesystem::path& models_dir, std::string_view id,
                                        bool foreground) const;
  VerifyOutcome optional_cpu_model_state(const std::filesystem::path& models_dir, std::string_view id,
                                         bool foreground) const;
  VerifyOutcome gpu_model_install_state(const std::filesystem::path& models_dir, std::string_view id,
                                        bool foreground) const;

  VerifyOutcome sherpa_runtime_state(const std::filesystem::path& models_dir, bool foreground) const;
  VerifyOutcome cuda_sherpa_runtime_state(const std::filesystem::path& models_dir, bool foreground) const;
  VerifyOutcome speech_vad_runtime_state(const std::filesystem::path& models_dir, bool foreground) const;
  VerifyOutcome llama_asr_runtime_state(LlamaVariant variant, const std::filesystem::path& models_dir,
                                        bool foreground) const;

  // Each entry checked as folder/name under the models folder's receipts, in order, combined.
  VerifyOutcome verify_file_list(std::span<const PinnedFile> files, const std::filesystem::path& folder,
                                 const std::filesystem::path& models_dir, bool foreground) const;

  // The tiny streaming list, or the identity group of "moonshine-small", "moonshine-medium" or
  // "moonshine-runtime"; none for any other id.
  std::optional<std::vector<PinnedFile>> moonshine_file_list(std::string_view id) const;
  // A downloaded Moonshine copy in optional/{id}.
  VerifyOutcome moonshine_optional_state(const std::filesystem::path& models_dir, std::string_view id,
                                         bool foreground) const;
  // The folder a Moonshine model is loaded from.
  std::filesystem::path moonshine_model_dir(const std::filesystem::path& models_dir, std::string_view id,
                                            bool foreground) const;
  // The runtime library that would be loaded is not an existing file.
  bool moonshine_runtime_missing(const std::filesystem::path& models_dir) const;

  VerifyOutcome diarization_model_state(const std::filesystem::path& models_dir, bool foreground) const;

  // The ONNX Runtime library of the CPU speech runtime, which the punctuation worker loads.
  VerifyOutcome onnx_runtime_verified(const std::filesystem::path& models_dir, bool foreground) const;
  // What a punctuation install must download besides the package: the CPU speech runtime when
  // its ONNX Runtime is not Ready and the runtime as a whole is not Ready either.
  std::uint64_t punctuation_runtime_download_bytes(const std::filesystem::path& models_dir, bool foreground) const;

 private:
  VerifyOutcome verify_pinned(const PinnedFile& file, const std::filesystem::path& folder,
                              const std::filesystem::path& models_dir, bool foreground) const;
  VerifyOutcome model_list_state(const ModelPins& model, const std::filesystem::path& models_dir,
                                 bool foreground) const;
  bool in_other_speech_family(std::string_view id) const;
  void note(std::string sentence) const;

  const PinTables& pins_;
  ModelVerifier& verifier_;
  std::vector<std::string>* why_;
};

// The built-in tables with the process's verification state.
const ModelReadiness& model_readiness();

// The sentences saying which files of the model and of its runtimes this build cannot verify
// because their identities are not recorded; empty when nothing stands in the way but the disk.
// Asks in the background, so it never hashes on the caller's thread.
std::vector<std::string> unverifiable_files(const std::filesystem::path& models_dir, std::string_view id);

// model_readiness() shorthands for the callers of other subsystems.
VerifyOutcome model_files_state(const std::filesystem::path& models_dir, std::string_view id, bool foreground);
VerifyOutcome sherpa_runtime_state(const std::filesystem::path& models_dir, bool foreground);
VerifyOutcome diarization_model_state(const std::filesystem::path& models_dir, bool foreground);
VerifyOutcome onnx_runtime_verified(const std::filesystem::path& models_dir, bool foreground);

}  // namespace vx::models
