// The middle generation of the containment tests.
//   process_parent hold PROGRAM ARGS...   starts PROGRAM from a thread that then ends,
//       prints "child=<pid> says=<first line of its output>" and waits to be killed
//   process_parent exit PROGRAM ARGS...   the same, then exits normally at once
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "platform/process.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  const std::string mode = argv[1];
  vx::platform::ProcessCommand command;
  command.program = argv[2];
  for (int i = 3; i < argc; ++i) command.arguments.emplace_back(argv[i]);
  command.stdout_mode = vx::platform::Stdio::pipe;

  // Started from a thread that ends at once: the child must survive that thread.
  std::optional<vx::platform::ChildProcess> child;
  std::thread starter([&] {
    auto started = vx::platform::start_process(command);
    if (started) child.emplace(std::move(*started));
  });
  starter.join();
  if (!child) return 2;

  std::string first_line;
  char c;
  while (::read(child->stdout_pipe().get(), &c, 1) == 1 && c != '\n') first_line += c;
  std::cout << "child=" << child->pid() << " says=" << first_line << std::endl;
  if (mode == "exit") {
    // Leaves the handle alive: the exit handler must end the group by itself.
    std::exit(0);
  }
  for (;;) ::pause();
}
