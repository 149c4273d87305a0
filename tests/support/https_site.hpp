#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/http.hpp"
#include "support/https_stand_in.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace vx::test {

// A stand-in with its own CA and a folder of files to serve, and the client settings that reach it
// under any host name: the CA trusted instead of the system store, every connection sent to it.
struct HttpsSite {
  TempDir tmp;
  TestCa ca;
  std::filesystem::path ca_file = tmp / "ca.pem";
  std::filesystem::path root = tmp / "root";
  HttpsStandIn server{ca, make_options()};

  HttpSettings settings() const {
    HttpSettings s;
    s.ca_file = ca_file;
    s.connect_to = {server.connect_to()};
    return s;
  }

  // Writes a file to serve as https://ANY-HOST/name.
  void serve(std::string_view name, std::string_view bytes) const {
    const std::filesystem::path path = root / name;
    std::filesystem::create_directories(path.parent_path());
    write_text_file(path, bytes);
  }

 private:
  StandInOptions make_options() {
    std::filesystem::create_directories(root);
    ca.write_pem(ca_file);
    return StandInOptions{root, {}, {}};
  }
};

}  // namespace vx::test
