/*
 * Decides from the files on disk whether a speech model and the runtime it needs can be used.
 * model_files_state finds the family of an id in the pin tables and hands it to that family's
 * check, which asks for runtime and model files separately and combines the outcomes. Digests are
 * checked by the ModelVerifier, while parts of Moonshine are judged by presence alone. Sentences
 * about unrecorded digests are collected as a side effect of the same checks. The free functions
 * at the end use one process-wide instance, or a temporary one when the sentences are wanted.
 */
#include "models/readiness.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "platform/files.hpp"

namespace vx::models {

namespace fs = std::filesystem;
using V = VerifyOutcome;

namespace {

// The first row with the id wins. The pointer leads into the caller's vector, so it is valid only
// while that table stays unchanged.
template <typename Row>
const Row* find_row(const std::vector<Row>& rows, std::string_view id) {
  for (const Row& row : rows) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

const LlamaSpeechPins* find_llama(const PinTables& pins, std::string_view id) {
  for (const LlamaSpeechPins& row : pins.llama_speech) {
    if (row.model.id == id) return &row;
  }
  return nullptr;
}

bool is_metal_whisper(const PinTables& pins, std::string_view id) {
  return std::find(pins.metal_whisper_ids.begin(), pins.metal_whisper_ids.end(), id) != pins.metal_whisper_ids.end();
}

std::string relative_to(const fs::path& path, const fs::path& models_dir) {
  const fs::path rel = path.lexically_relative(models_dir);
  // The comparison works on the path text, not the disk: /m/optional/a.bin under /m gives
  // optional/a.bin. When no relative form exists the result is empty and the full path is used.
  return (rel.empty() ? path : rel).generic_string();
}

constexpr std::string_view kDiarizationId = "nemotron-3-diarization";

}  // namespace

ModelReadiness::ModelReadiness(const PinTables& pins, ModelVerifier& verifier, std::vector<std::string>* why)
    : pins_(pins), verifier_(verifier), why_(why) {}

void ModelReadiness::note(std::string sentence) const {
  // With no list the call does nothing. A sentence already present is skipped, so a list filled by
  // several checks names a file once.
  if (why_ != nullptr && std::find(why_->begin(), why_->end(), sentence) == why_->end()) {
    why_->push_back(std::move(sentence));
  }
}

VerifyOutcome ModelReadiness::verify_pinned(const PinnedFile& file, const fs::path& folder, const fs::path& models_dir,
                                            bool foreground) const {
  const fs::path path = folder / file.name;
  // Tested first because the size and digest are dereferenced below. A file without them ends as
  // Missing with a sentence, even if it exists on disk, and the verifier is not asked.
  if (!file.pinned()) {
    note(fmt::format("This build records no SHA-256 digest for {}, so it cannot be verified.",
                     relative_to(path, models_dir)));
    return V::Missing;
  }
  return verifier_.verify(foreground, models_dir, path, *file.bytes, *file.sha256);
}

VerifyOutcome ModelReadiness::verify_file_list(std::span<const PinnedFile> files, const fs::path& folder,
                                               const fs::path& models_dir, bool foreground) const {
  std::vector<V> parts;
  parts.reserve(files.size());
  // Every entry is checked even after one is Missing, so a single pass notes each file that has no
  // recorded digest.
  for (const PinnedFile& file : files) parts.push_back(verify_pinned(file, folder, models_dir, foreground));
  return combine(parts);
}

VerifyOutcome ModelReadiness::model_list_state(const ModelPins& model, const fs::path& models_dir,
                                               bool foreground) const {
  if (!model.complete) {
    // An empty list would otherwise combine to Ready.
    note(fmt::format("This build does not record the files of {}, so it cannot be verified.", model.id));
    return V::Missing;
  }
  return verify_file_list(model.files, optional_model_dir(models_dir, model.id), models_dir, foreground);
}

VerifyOutcome ModelReadiness::model_files_state(const fs::path& models_dir, std::string_view id,
                                                bool foreground) const {
  if (is_metal_whisper(pins_, id)) return V::Missing;
  if (find_llama(pins_, id) != nullptr) return llama_asr_model_state(models_dir, id, foreground);
  if (find_row(pins_.cuda_speech, id) != nullptr) return gpu_model_install_state(models_dir, id, foreground);
  if (find_row(pins_.cpu_whisper, id) != nullptr) return whisper_cpu_model_state(models_dir, id, foreground);
  if (find_row(pins_.cpu_sherpa, id) != nullptr) return optional_cpu_model_state(models_dir, id, foreground);
  // Only the presence of the Moonshine runtime library counts here; its digest is not checked, so
  // this part is Ready or Missing and never Checking.
  const V runtime = moonshine_runtime_missing(models_dir) ? V::Missing : V::Ready;
  if (id == "moonshine-tiny-streaming") {
    return combine({runtime, moonshine_optional_state(models_dir, id, foreground)});
  }
  if (id == "moonshine-small" || id == "moonshine-medium") {
    // The folder decides the kind of check. A downloaded copy is verified by digest and can be
    // Checking. If neither copy is usable, the bundled folder comes back and the presence test
    // below gives Missing.
    const fs::path folder = moonshine_model_dir(models_dir, id, foreground);
    // A pre-provisioned folder is judged by the presence of its files only.
    const V model = same_path(folder, optional_model_dir(models_dir, id))
                        ? moonshine_optional_state(models_dir, id, foreground)
                        : (moonshine_files_present(folder) ? V::Ready : V::Missing);
    return combine({runtime, model});
  }
  return V::Missing;
}

VerifyOutcome ModelReadiness::llama_asr_model_state(const fs::path& models_dir, std::string_view id,
                                                    bool foreground) const {
  const LlamaSpeechPins* row = find_llama(pins_, id);
  // Metal rows stop here, so the Metal branch of llama_asr_runtime_state is not reached from this
  // method.
  if (row == nullptr || row->variant == LlamaVariant::Metal) return V::Missing;
  // All three parts are evaluated before combining, so a missing server does not hide sentences
  // about the runtime or the model files.
  const V server = llama_server_present(row->variant, models_dir) ? V::Ready : V::Missing;
  const V runtime = llama_asr_runtime_state(row->variant, models_dir, foreground);
  const V files = model_list_state(row->model, models_dir, foreground);
  return combine({server, runtime, files});
}

VerifyOutcome ModelReadiness::whisper_cpu_model_state(const fs::path& models_dir, std::string_view id,
                                                      bool foreground) const {
  const ModelPins* row = find_row(pins_.cpu_whisper, id);
  if (row == nullptr) return V::Missing;
  const V runtime = sherpa_runtime_state(models_dir, foreground);
  return combine({runtime, model_list_state(*row, models_dir, foreground)});
}

VerifyOutcome ModelReadiness::optional_cpu_model_state(const fs::path& models_dir, std::string_view id,
                                                       bool foreground) const {
  const ModelPins* row = find_row(pins_.cpu_sherpa, id);
  if (row == nullptr) return V::Missing;
  const V runtime = sherpa_runtime_state(models_dir, foreground);
  return combine({runtime, model_list_state(*row, models_dir, foreground)});
}

VerifyOutcome ModelReadiness::gpu_model_install_state(const fs::path& models_dir, std::string_view id,
                                                      bool foreground) const {
  const ModelPins* row = find_row(pins_.cuda_speech, id);
  if (row == nullptr) return V::Missing;
  // These models need the CUDA runtime, which has its own folder and voice detector, so a Ready
  // CPU runtime does not help them.
  const V runtime = cuda_sherpa_runtime_state(models_dir, foreground);
  return combine({runtime, model_list_state(*row, models_dir, foreground)});
}

VerifyOutcome ModelReadiness::sherpa_runtime_state(const fs::path& models_dir, bool foreground) const {
  const fs::path folder = sherpa_runtime_dir(models_dir);
  std::vector<V> parts;
  for (const PinnedFile& file : pins_.cpu_speech_runtime) {
    V part = verify_pinned(file, folder, models_dir, foreground);
    // The voice detector may be either of its two published files.
    const PinnedFile& other = pins_.cpu_voice_detector_alternative;
    // Both pins name the same path, so the one file on disk may match either size and digest. The
    // second answer replaces the first only when it is not Missing: Missing then Ready gives
    // Ready, while Checking then Missing stays Checking.
    if (part != V::Ready && file.name == kVoiceDetectorFile && other.pinned() && other.name == file.name) {
      const V second = verifier_.verify(foreground, models_dir, folder / other.name, *other.bytes, *other.sha256);
      if (second != V::Missing) part = second;
    }
    parts.push_back(part);
  }
  return combine(parts);
}

VerifyOutcome ModelReadiness::cuda_sherpa_runtime_state(const fs::path& models_dir, bool foreground) const {
  const fs::path folder = gpu_runtime_dir(models_dir);
  const V libraries = verify_file_list(pins_.cuda_speech_runtime, folder, models_dir, foreground);
  // The voice detector is pinned apart from the library list but lies in the same folder; the list
  // alone would say nothing about it.
  const V detector = verify_pinned(pins_.cuda_voice_detector, folder, models_dir, foreground);
  return combine({libraries, detector});
}

VerifyOutcome ModelReadiness::speech_vad_runtime_state(const fs::path& models_dir, bool foreground) const {
  const fs::path folder = speech_vad_runtime_dir(models_dir);
  const V libraries = verify_file_list(pins_.speech_vad_runtime, folder, models_dir, foreground);
  const V detector = verify_pinned(pins_.speech_vad_voice_detector, folder, models_dir, foreground);
  return combine({libraries, detector});
}

VerifyOutcome ModelReadiness::llama_asr_runtime_state(LlamaVariant variant, const fs::path& models_dir,
                                                      bool foreground) const {
  return variant == LlamaVariant::Metal ? speech_vad_runtime_state(models_dir, foreground)
                                        : sherpa_runtime_state(models_dir, foreground);
}

// No value and an empty list differ: moonshine_optional_state turns no value into Missing, whereas
// an empty list would combine to Ready. The entries are copied, so the result does not depend on
// the life of the identity group.
std::optional<std::vector<PinnedFile>> ModelReadiness::moonshine_file_list(std::string_view id) const {
  if (id == "moonshine-tiny-streaming") return pins_.moonshine_tiny;
  if (id != "moonshine-small" && id != "moonshine-medium" && id != "moonshine-runtime") return std::nullopt;
  if (pins_.identities == nullptr) return std::nullopt;
  auto group = pins_.identities->group_files(id);
  if (!group) return std::nullopt;
  return std::vector<PinnedFile>(group->begin(), group->end());
}

VerifyOutcome ModelReadiness::moonshine_optional_state(const fs::path& models_dir, std::string_view id,
                                                       bool foreground) const {
  if (!moonshine_download_base(id)) return V::Missing;
  const fs::path optional = models_dir / "optional";
  const fs::path folder = optional / id;
  if (!folder_exists(folder)) return V::Missing;
  // Containment is tested link by link, first optional inside the models folder, then the id's
  // folder inside optional. A folder that fails either test is Missing before any of its files is
  // verified.
  if (!check_inside_models_folder(models_dir, optional) || !check_inside_models_folder(optional, folder)) {
    return V::Missing;
  }
  auto list = moonshine_file_list(id);
  if (!list) return V::Missing;
  return verify_file_list(*list, folder, models_dir, foreground);
}

// Tests the same five tables that model_files_state tries before it reaches Moonshine. A new
// family has to be added in both places, or moonshine_model_dir would give its ids a Moonshine
// folder.
bool ModelReadiness::in_other_speech_family(std::string_view id) const {
  return is_metal_whisper(pins_, id) || find_llama(pins_, id) != nullptr ||
         find_row(pins_.cuda_speech, id) != nullptr || find_row(pins_.cpu_whisper, id) != nullptr ||
         find_row(pins_.cpu_sherpa, id) != nullptr;
}

fs::path ModelReadiness::moonshine_model_dir(const fs::path& models_dir, std::string_view id, bool foreground) const {
  if (in_other_speech_family(id) || id == "moonshine-tiny-streaming") return optional_model_dir(models_dir, id);
  // Any id other than moonshine-small that gets this far is given the medium folder, so the caller
  // must pass a Moonshine id.
  const fs::path bundled =
      resolve_bundle_path(models_dir, id == "moonshine-small" ? kMoonshineSmallDir : kMoonshineMediumDir);
  if (moonshine_files_present(bundled)) return bundled;
  // A complete bundled copy has already won. A download still being checked is chosen too, since
  // only Missing rules it out. When neither is usable the bundled path is returned, so the result
  // does not prove that the folder exists.
  if (moonshine_optional_state(models_dir, id, foreground) != V::Missing) return optional_model_dir(models_dir, id);
  return bundled;
}

bool ModelReadiness::moonshine_runtime_missing(const fs::path& models_dir) const {
  auto meta = platform::file_metadata(moonshine_runtime_files(models_dir), true);
  return !meta || meta->kind == platform::FileKind::Directory;
}

VerifyOutcome ModelReadiness::diarization_model_state(const fs::path& models_dir, bool foreground) const {
  const V runtime = sherpa_runtime_state(models_dir, foreground);
  const V files = verify_file_list(pins_.diarization, diarization_model_dir(models_dir), models_dir, foreground);
  return combine({runtime, files});
}

VerifyOutcome ModelReadiness::onnx_runtime_verified(const fs::path& models_dir, bool foreground) const {
  return verify_pinned(pins_.onnx_runtime, sherpa_runtime_dir(models_dir), models_dir, foreground);
}

std::uint64_t ModelReadiness::punctuation_runtime_download_bytes(const fs::path& models_dir, bool foreground) const {
  if (onnx_runtime_verified(models_dir, foreground) == V::Ready) return 0;
  // The whole runtime is asked in the background, whatever foreground says. Anything but Ready
  // counts as a download: with ONNX Runtime and the runtime both still Checking, the full runtime
  // size is returned.
  if (sherpa_runtime_state(models_dir, false) != V::Ready) return pins_.cpu_runtime_download_bytes;
  return 0;
}

const ModelReadiness& model_readiness() {
  static const ModelReadiness readiness(builtin_pins(), process_verifier());
  return readiness;
}

std::vector<std::string> unverifiable_files(const fs::path& models_dir, std::string_view id) {
  std::vector<std::string> why;
  // A temporary instance carries the list, while the process verifier is the one model_readiness()
  // uses. The outcomes are thrown away; only the sentences matter.
  const ModelReadiness readiness(builtin_pins(), process_verifier(), &why);
  // Diarization and punctuation ids are picked out first because model_files_state has no branch
  // for them and would return Missing without a sentence.
  if (id == kDiarizationId) {
    (void)readiness.diarization_model_state(models_dir, false);
  } else if (find_row(builtin_pins().punctuation, id) != nullptr) {
    (void)readiness.verify_file_list(find_row(builtin_pins().punctuation, id)->files, models_dir / "punctuation" / id,
                                     models_dir, false);
    (void)readiness.onnx_runtime_verified(models_dir, false);
  } else {
    (void)readiness.model_files_state(models_dir, id, false);
  }
  return why;
}

VerifyOutcome model_files_state(const fs::path& models_dir, std::string_view id, bool foreground) {
  return model_readiness().model_files_state(models_dir, id, foreground);
}
VerifyOutcome sherpa_runtime_state(const fs::path& models_dir, bool foreground) {
  return model_readiness().sherpa_runtime_state(models_dir, foreground);
}
VerifyOutcome diarization_model_state(const fs::path& models_dir, bool foreground) {
  return model_readiness().diarization_model_state(models_dir, foreground);
}
VerifyOutcome onnx_runtime_verified(const fs::path& models_dir, bool foreground) {
  return model_readiness().onnx_runtime_verified(models_dir, foreground);
}

}  // namespace vx::models
