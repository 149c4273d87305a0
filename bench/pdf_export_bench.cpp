// The PDF export of the largest meeting its limit allows (a notes table and 224,288 bytes of
// speaker blocks, 524,288 bytes in all), beside poppler's pdftocairo rewriting that output as PDF
// in the same run. Goal: the ratio at most 3. Not a test.
// build/bench/pdf_export_bench [folder] (default: a fresh folder in the system's temporary folder)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "meetings/pdf.hpp"
#include "platform/process.hpp"
#include "platform/process_output.hpp"
#include "store/store.hpp"

namespace fs = std::filesystem;

namespace {

vx::meetings::MeetingDetail largest_meeting() {
  vx::meetings::MeetingDetail d;
  d.summary.title = "Largest meeting";
  d.summary.created_at = "2026-01-02T03:04:05Z";
  d.summary.duration_seconds = 5400;
  d.notes = "# Decisions\n\n| Owner | Task | When |\n|---|---|---|\n";
  for (int row = 0; d.notes.size() < 300'000; ++row) {
    d.notes += fmt::format("| Person {} | **Task** number {} with a few words | week {} |\n", row % 7, row, row % 52);
  }
  d.notes.resize(300'000);
  for (int block = 0; d.transcript.size() < 224'288; ++block) {
    d.transcript += fmt::format("[{}:{:02}] {}: ", block / 60, block % 60, block % 2 ? "You" : "Remote speaker");
    for (int word = 0; word < 30; ++word) d.transcript += "words of the meeting ";
    d.transcript += "\n\n";
  }
  d.transcript.resize(224'288);
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / fmt::format("pdf-export-bench-{}", ::getpid());
  fs::create_directories(root);
  const auto detail = largest_meeting();
  std::printf("text: %zu bytes\n", detail.notes.size() + detail.transcript.size());

  const auto started = std::chrono::steady_clock::now();
  auto bytes = vx::meetings::render_meeting_pdf(detail);
  const double render = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!bytes) {
    std::fprintf(stderr, "export failed: %s\n", bytes.error().c_str());
    return 1;
  }
  const fs::path pdf = root / "largest.pdf";
  if (!vx::store::write_file_atomic(pdf, *bytes)) return 1;

  vx::platform::ProcessCommand command;
  command.program = "pdftocairo";
  command.arguments = {"-pdf", pdf.string(), (root / "rewritten.pdf").string()};
  const auto rewrite_start = std::chrono::steady_clock::now();
  auto done = vx::platform::run_collecting_output(command, std::chrono::minutes(10), 1 << 16);
  const double rewrite = std::chrono::duration<double>(std::chrono::steady_clock::now() - rewrite_start).count();
  if (!done || !done->status || !done->status->success()) {
    std::fprintf(stderr, "pdftocairo failed\n");
    return 1;
  }
  std::printf("render %.2f s; pdftocairo %.2f s; ratio %.2f\n", render, rewrite, render / rewrite);
  std::printf("%zu bytes of PDF in %s\n", bytes->size(), pdf.c_str());
  return 0;
}
