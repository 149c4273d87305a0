// Rewrites one data file in an endless loop through the store's atomic writer, so that a test can
// kill it at any moment. Usage: store_writer_loop DATA_DIR FILE. Each record carries a sequence
// number one above the record found in FILE and a payload whose length and letter follow from it;
// "ready" is printed after the first write and the number of every write after that.
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "store/store.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: store_writer_loop DATA_DIR FILE\n", stderr);
    return 2;
  }
  const std::filesystem::path data_dir = argv[1];
  const std::filesystem::path file = argv[2];
  std::uint64_t seq = 0;
  if (std::filesystem::exists(file)) {
    auto previous = vx::store::read_data_file(data_dir, file);
    if (!previous) {
      std::fprintf(stderr, "%s\n", previous.error().c_str());
      return 3;
    }
    seq = (*previous)["seq"].get<std::uint64_t>();
  }
  for (bool first = true;; first = false) {
    ++seq;
    const std::size_t length = 1000 + (seq * 7919) % 400'000;
    vx::json::Value record = vx::json::Value::object();
    record["seq"] = seq;
    record["length"] = length;
    record["payload"] = std::string(length, static_cast<char>('a' + seq % 26));
    if (auto written = vx::store::write_json_file(data_dir, file, record); !written) {
      std::fprintf(stderr, "%s\n", written.error().c_str());
      return 1;
    }
    if (first) {
      std::fputs("ready\n", stdout);
    } else {
      std::fprintf(stdout, "%llu\n", static_cast<unsigned long long>(seq));
    }
    std::fflush(stdout);
  }
}
