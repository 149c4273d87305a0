// A child program for the process-layer tests; the first argument picks what it does.
//   report FILE      writes what it inherited (stdio targets, open descriptors, folder,
//                    process group, death signal, signal mask) to FILE, then exits 0
//   echo             copies each line of stdin to stdout and "err:" lines to stderr until EOF
//   pause            prints its pid and waits until it is killed
//   grandchild TOOL  starts TOOL pause as its own child, prints that pid, then waits
//   token NAME       takes NAME from its environment, prints it and whether any copy
//                    remains in /proc/self/environ, then waits for stdin to end
//   exit CODE        exits with CODE
//   signal SIG       kills itself with SIG
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/process.hpp"

extern char** environ;

namespace {

std::string link_target(const std::string& path) {
  char buffer[4096];
  ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
  return n < 0 ? std::string("?") : std::string(buffer, static_cast<std::size_t>(n));
}

int report(const char* file) {
  std::ostringstream out;
  for (int fd = 0; fd < 3; ++fd) out << "fd" << fd << "=" << link_target("/proc/self/fd/" + std::to_string(fd)) << "\n";
  out << "open=";
  DIR* dir = ::opendir("/proc/self/fd");
  int own = dir != nullptr ? ::dirfd(dir) : -1;
  while (dir != nullptr) {
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != own) out << fd << ",";
  }
  if (dir != nullptr) ::closedir(dir);
  out << "\n";
  out << "cwd=" << link_target("/proc/self/cwd") << "\n";
  out << "own_group=" << (::getpgrp() == ::getpid() ? "yes" : "no") << "\n";
  int death_signal = 0;
  ::prctl(PR_GET_PDEATHSIG, &death_signal);
  out << "death_signal=" << death_signal << "\n";
  sigset_t mask;
  ::sigprocmask(SIG_SETMASK, nullptr, &mask);
  bool any_blocked = false;
  for (int sig = 1; sig < 32; ++sig) any_blocked = any_blocked || sigismember(&mask, sig) == 1;
  out << "blocked=" << (any_blocked ? "yes" : "no") << "\n";
  struct sigaction pipe_action {};
  ::sigaction(SIGPIPE, nullptr, &pipe_action);
  out << "sigpipe=" << (pipe_action.sa_handler == SIG_DFL ? "default" : "changed") << "\n";
  std::ofstream(file) << out.str();
  return 0;
}

int echo() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::cout << line << std::endl;
    std::cerr << "err:" << line << std::endl;
  }
  return 0;
}

[[noreturn]] void wait_forever() {
  for (;;) ::pause();
}

int grandchild(const char* tool) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 01 /* O_WRONLY */, 0);
  char pause_arg[] = "pause";
  char* argv[] = {const_cast<char*>(tool), pause_arg, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, tool, &actions, nullptr, argv, environ) != 0) return 2;
  std::cout << pid << std::endl;
  wait_forever();
}

int token(const char* name) {
  auto value = vx::platform::take_environment_variable(name);
  std::cout << "value=" << (value ? *value : std::string("<absent>")) << "\n";
  std::ifstream environ_file("/proc/self/environ", std::ios::binary);
  std::string block((std::istreambuf_iterator<char>(environ_file)), std::istreambuf_iterator<char>());
  bool remains = value && !value->empty() && block.find(*value) != std::string::npos;
  std::cout << "environ=" << (remains ? "dirty" : "clean") << "\n";
  std::cout << "getenv=" << (std::getenv(name) == nullptr ? "absent" : "present") << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string mode = argv[1];
  if (mode == "report" && argc == 3) return report(argv[2]);
  if (mode == "echo") return echo();
  if (mode == "pause") {
    std::cout << ::getpid() << std::endl;
    wait_forever();
  }
  if (mode == "grandchild" && argc == 3) return grandchild(argv[2]);
  if (mode == "token" && argc == 3) return token(argv[2]);
  if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
  if (mode == "signal" && argc == 3) {
    ::signal(std::atoi(argv[2]), SIG_DFL);
    ::raise(std::atoi(argv[2]));
    return 65;
  }
  return 64;
}
