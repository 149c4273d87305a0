/*
 * Takes one model id out of the setup progress file's "downloads" list: the whole JSON document is
 * read, its list filtered, and the document written back only when an entry was dropped.
 */
#include "setup/download_queue.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "store/store.hpp"

namespace vx::setup {

namespace fs = std::filesystem;

Result<> dequeue_setup_download(const fs::path& data_dir, std::string_view id) {
  const fs::path path = data_dir / kSetupProgressFile;
  if (const auto meta = platform::file_metadata(path, false); !meta && meta.error().not_found()) return {};
  VX_ASSIGN_OR_RETURN(json::Value progress, store::read_data_file(data_dir, path));
  if (!progress.is_object()) return {};
  const auto downloads = progress.find("downloads");
  if (downloads == progress.end() || !downloads->is_array()) return {};
  json::Value kept = json::Value::array();
  for (const json::Value& queued : *downloads) {
    // An entry that is not a string is kept, whatever `id` is.
    if (!(queued.is_string() && queued.get_ref<const std::string&>() == id)) kept.push_back(queued);
  }
  // Equal sizes mean nothing matched, so the file is not rewritten.
  if (kept.size() == downloads->size()) return {};
  *downloads = std::move(kept);
  return store::write_json_file(data_dir, path, progress);
}

}  // namespace vx::setup
