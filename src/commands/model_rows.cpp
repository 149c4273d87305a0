#include <numeric>
#include <utility>

#include <nlohmann/json.hpp>

#include "cleanup/text_engine.hpp"
#include "commands/row_sets.hpp"
#include "models/acceleration.hpp"
#include "models/library.hpp"
#include "punctuation/model_package.hpp"

namespace vx::commands {

namespace fs = std::filesystem;

models::LibrarySources model_library_sources() {
  models::LibrarySources sources;
  // The library never hashes: every check is asked in the background.
  sources.text_engine_files = [](const fs::path& root, std::string_view id) {
    return cleanup::local_text_engine_files(root, id, false);
  };
  sources.text_model_file = [](const fs::path& root, std::string_view id) {
    return cleanup::check_local_model_file(root, id, false);
  };
  sources.punctuation_state = [](const fs::path& root, std::string_view id) {
    const auto package = punctuation::parse_punctuation_model_id(id);
    return package ? punctuation::punctuation_model_state(*package, root, false) : models::VerifyOutcome::Missing;
  };
  sources.punctuation_manifest_bytes = [](const fs::path& root, std::string_view id) -> std::optional<std::uint64_t> {
    const auto package = punctuation::parse_punctuation_model_id(id);
    if (!package) return std::nullopt;
    const auto manifest = punctuation::read_punctuation_manifest(root, *package);
    if (!manifest) return std::nullopt;
    return std::accumulate(manifest->files.begin(), manifest->files.end(), std::uint64_t{0},
                           [](std::uint64_t sum, const punctuation::FileRecord& file) { return sum + file.bytes; });
  };
  return sources;
}

std::vector<Row> model_rows(ModelBodies bodies) {
  std::vector<Row> rows;
  if (!bodies.settings) return rows;
  rows.push_back({"get_model_library", [bodies](const Arguments&, const Caller&) -> Result<Answer> {
                    VX_ASSIGN_OR_RETURN(store::Settings settings, bodies.settings());
                    models::ModelLibrary library =
                        models::build_model_library(bodies.models_dir, settings, model_library_sources());
                    // No setup download queue is kept in this version, so nothing shows as queued.
                    models::mark_queued_models(library.models, {});
                    return Answer(models::model_library_value(library), models::serialize_model_library(library));
                  }});
  rows.push_back({"get_model_acceleration", [models_dir = bodies.models_dir](const Arguments&,
                                                                             const Caller&) -> Result<Answer> {
                    return Answer(models::model_acceleration_value(models::build_model_acceleration(models_dir)));
                  }});
  return rows;
}

}  // namespace vx::commands
