#pragma once

// A private X server for tests and benchmarks, and a scoped DISPLAY. No test
// framework here: the pipeline benchmark starts its screens with it too.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace velanto::x11test {

// A private Xvfb, ended by its own process id. Its number is the one given,
// or the first free one; display() is empty when it did not start.
class PrivateXServer {
 public:
  explicit PrivateXServer(const std::string& screen, const std::string& number = "") {
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb"};
    if (!number.empty()) args.push_back(":" + number);
    for (const char* a : {"-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "+extension", "RANDR",
                          "-nolisten", "tcp", "-noreset"})
      args.emplace_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      pid_ = 0;
      close(fds[0]);
      return;
    }
    char buf[32] = {0};
    std::size_t got = 0;
    while (got < sizeof buf - 1) {
      const ssize_t n = read(fds[0], buf + got, sizeof buf - 1 - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      if (std::memchr(buf, '\n', got) != nullptr) break;
    }
    close(fds[0]);
    if (got > 0) {
      char name[sizeof buf + 1];
      std::snprintf(name, sizeof name, ":%.*s", static_cast<int>(std::strcspn(buf, "\n")), buf);
      display_ = name;
    }
  }
  ~PrivateXServer() { stop(); }
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = 0;
  std::string display_;
};

// Points DISPLAY somewhere else for a scope.
class ScopedDisplayEnv {
 public:
  explicit ScopedDisplayEnv(const std::string& display) {
    if (const char* d = std::getenv("DISPLAY")) previous_ = d;
    setenv("DISPLAY", display.c_str(), 1);
  }
  ~ScopedDisplayEnv() {
    if (previous_.empty()) {
      unsetenv("DISPLAY");
    } else {
      setenv("DISPLAY", previous_.c_str(), 1);
    }
  }
  ScopedDisplayEnv(const ScopedDisplayEnv&) = delete;
  ScopedDisplayEnv& operator=(const ScopedDisplayEnv&) = delete;

 private:
  std::string previous_;
};

}  // namespace velanto::x11test
