// Runs inside a terminal (xterm -e): takes what the terminal sends unchanged (no echo, no line
// editing, no signal keys) and keeps all of it in the file named by the first argument, rewritten
// whole through a temporary file and a rename at every arrival, so a reader never sees half of
// it. First it names the terminal's window, from the WINDOWID that xterm sets, in "<file>.window".
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void write_whole(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  if (FILE* file = std::fopen(temporary.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    std::rename(temporary.c_str(), path.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: paste_sink OUTPUT_FILE\n");
    return 2;
  }
  const std::string output = argv[1];
  termios mode{};
  if (::tcgetattr(STDIN_FILENO, &mode) == 0) {
    // The terminal still turns the carriage returns of a paste into line feeds (ICRNL).
    mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &mode);
  }
  const char* window = std::getenv("WINDOWID");
  write_whole(output + ".window", window != nullptr ? window : "");
  std::string received;
  char buffer[4096];
  while (true) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got <= 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
    write_whole(output, received);
  }
  return 0;
}
