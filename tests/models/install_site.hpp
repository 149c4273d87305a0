#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "models/digest.hpp"
#include "models/downloads.hpp"
#include "models/pin_table.hpp"
#include "support/https_site.hpp"

namespace vx::models::test_support {

// A stand-in publishing fixture files under the production addresses, and the test pins of
// what it publishes, written in the model-pins format and read back as the install's table.
struct InstallSite : test::HttpsSite {
  std::vector<std::string> rows;

  DownloadEndpoints endpoints() const {
    DownloadEndpoints e = production_download_endpoints();
    e.http = settings();
    return e;
  }

  // A pin row for bytes; `remote_path` empty for a file that only the table names.
  void pin(std::string_view family, std::string_view id, std::string_view local_name, std::string_view remote_path,
           std::string_view bytes, std::string_view repository = "", std::string_view revision = "") {
    rows.push_back(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}", family, id, local_name, remote_path, bytes.size(),
                               sha256_of(bytes), repository, revision));
  }
  // A release asset of k2-fsa/sherpa-onnx, served and pinned.
  void release(std::string_view family, std::string_view id, std::string_view local_name, std::string_view tag,
               std::string_view asset, std::string_view bytes) {
    serve(fmt::format("k2-fsa/sherpa-onnx/releases/download/{}/{}", tag, asset), bytes);
    pin(family, id, local_name, asset, bytes, "k2-fsa/sherpa-onnx", tag);
  }
  // A file of the package index, served and pinned.
  void package(std::string_view family, std::string_view id, std::string_view local_name, std::string_view path,
               std::string_view bytes, std::string_view project) {
    serve(path, bytes);
    pin(family, id, local_name, path, bytes, project, "1");
  }
  // A file of a Hub repository at a revision, served and pinned.
  void hub(std::string_view family, std::string_view id, std::string_view local_name, std::string_view repository,
           std::string_view revision, std::string_view remote_path, std::string_view bytes) {
    serve(fmt::format("{}/resolve/{}/{}", repository, revision, remote_path), bytes);
    pin(family, id, local_name, remote_path, bytes, repository, revision);
  }

  // The rows as test-pins.tsv, read back through the pin table's reader.
  PinTable table() const {
    std::string text = fmt::format("{}\n", kPinTableHeader);
    for (const std::string& row : rows) text += fmt::format("{}\n", row);
    const std::filesystem::path path = tmp / "test-pins.tsv";
    test::write_text_file(path, text);
    auto parsed = PinTable::read_file(path);
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed ? *parsed : PinTable{};
  }
};

}  // namespace vx::models::test_support
