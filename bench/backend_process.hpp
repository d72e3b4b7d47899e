// The shipped zoral-backend run as a child process on a benchmark's data folder, so that route
// figures carry the program's own settings (heap, SQLite, logging) and not an in-process
// server's. Bench programs only.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http_bench_support.hpp"

extern char** environ;

namespace zoral::bench {

// zoral-backend of the build this benchmark belongs to (bench/ sits beside the binary).
inline std::filesystem::path built_backend() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "zoral-backend";
}

// One memory figure of a process's status ("VmRSS", "VmHWM"), in MB.
inline double memory_mb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024;
  return 0;
}

// Variables that replace or add to the environment a child process inherits.
using Environment = std::map<std::string, std::string>;

// Runs `binary` on a free loopback port with the environment of this process (whose HOME and
// XDG folders name the store) changed by `overrides`, its output appended to backend.log in
// `log_folder`. The cloud address is a closed loopback port unless `overrides` names one. The
// child keeps none of this process's descriptors but its standard ones, so a server of the
// benchmark (a fake cloud) closes its port for good when it stops. The constructor returns
// after the first 200 on /api/health; the destructor stops the program with SIGTERM, as the
// desktop shell does, and waits for its clean shut-down.
class BackendProcess {
 public:
  BackendProcess(const std::filesystem::path& binary, const std::filesystem::path& log_folder,
                 const Environment& overrides = {})
      : port_(free_loopback_port()) {
    const auto start = Clock::now();
    spawn(binary, log_folder / "backend.log", overrides);
    wait_until_healthy(std::chrono::minutes(3));
    startup_ms_ = millis(Clock::now() - start);
  }
  ~BackendProcess() {
    if (pid_ < 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  BackendProcess(const BackendProcess&) = delete;
  BackendProcess& operator=(const BackendProcess&) = delete;

  // Ends the program at once with SIGKILL, as a crash or a force-quit does; nothing is left to stop.
  void kill_now() {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // From the spawn to the first 200 on /api/health.
  double startup_ms() const { return startup_ms_; }
  double resident_mb() const { return memory_mb(pid_, "VmRSS"); }
  // One field of its /proc status in MB ("RssAnon", "RssFile", "RssShmem", ...).
  double status_mb(const std::string& field) const { return memory_mb(pid_, field); }
  // The most it has held resident since it started.
  double peak_resident_mb() const { return memory_mb(pid_, "VmHWM"); }

 private:
  // This process's environment with `overrides` applied; by default no background call may
  // leave the machine.
  static std::vector<std::string> child_environment(const Environment& overrides) {
    Environment merged = {{"ZORAL_PROXY_URL", "http://127.0.0.1:9/"},
                          {"ZORAL_RELEASES_URL", "http://127.0.0.1:9/releases.json"}};
    for (char** entry = environ; *entry; ++entry) {
      const std::string_view text(*entry);
      const auto equals = text.find('=');
      if (equals != std::string_view::npos) merged.try_emplace(std::string(text.substr(0, equals)), text.substr(equals + 1));
    }
    for (const auto& [name, value] : overrides) merged[name] = value;
    std::vector<std::string> entries;
    for (const auto& [name, value] : merged) entries.push_back(name + "=" + value);
    return entries;
  }

  void spawn(const std::filesystem::path& binary, const std::filesystem::path& log, const Environment& overrides) {
    std::vector<std::string> env = child_environment(overrides);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {binary.string(), "--host", "127.0.0.1", "--port", std::to_string(port_)};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    const int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed) throw std::runtime_error("cannot start " + binary.string());
  }

  void wait_until_healthy(std::chrono::milliseconds timeout) {
    for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) throw std::runtime_error("zoral-backend ended during start-up");
      try {
        KeepAliveClient(port_).get("/api/health");
        return;
      } catch (const std::runtime_error&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    throw std::runtime_error("zoral-backend did not answer /api/health in time");
  }

  std::uint16_t port_;
  pid_t pid_ = -1;
  double startup_ms_ = 0;
};

}  // namespace zoral::bench
