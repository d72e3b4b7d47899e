// A helper process forked before any thread exists (a fake service whose memory must not count
// as the benchmark's), spoken to over two pipes: command lines down, reply lines up. Bench
// programs only.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <stdexcept>

namespace zoral::bench {

class ForkedProcess {
 public:
  // `child` runs in the new process with its ends of the pipes and must end it (std::_Exit).
  explicit ForkedProcess(const std::function<void(FILE* commands, FILE* replies)>& child) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      close(down[1]);
      close(up[0]);
      child(fdopen(down[0], "r"), fdopen(up[1], "w"));
      std::_Exit(0);
    }
    close(down[0]);
    close(up[1]);
    commands_ = fdopen(down[1], "w");
    replies_ = fdopen(up[0], "r");
  }
  // Closing the command pipe ends the child's loop; waits for it.
  ~ForkedProcess() {
    std::fclose(commands_);
    std::fclose(replies_);
    waitpid(pid_, nullptr, 0);
  }
  ForkedProcess(const ForkedProcess&) = delete;
  ForkedProcess& operator=(const ForkedProcess&) = delete;

  FILE* commands() { return commands_; }
  FILE* replies() { return replies_; }

 private:
  pid_t pid_;
  FILE* commands_;
  FILE* replies_;
};

}  // namespace zoral::bench
