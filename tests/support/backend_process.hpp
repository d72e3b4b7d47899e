// Runs the real zoral-backend as a child process on a free loopback port, with HOME and the
// XDG folders inside a temporary folder, for tests at the HTTP level.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "http/client.hpp"
#include "support/temp_dir.hpp"

namespace zoral::test {

struct BackendOptions {
  std::map<std::string, std::string> env;  // added to (or replacing) the test environment
  std::vector<std::string> unset_env;      // removed from it
  std::optional<std::filesystem::path> executable;  // default: the zoral-backend of this build
  std::vector<std::string> launcher;       // a command that runs the back end ("prlimit", ...), absolute path first
  std::vector<std::string> args;           // extra command-line arguments
  std::optional<std::string> working_dir;  // default: the temporary home
  std::optional<std::uint16_t> port;       // default: a free loopback port
  bool wait_until_healthy = true;
};

// Copies zoral-backend into `folder` beside a migrations folder holding `scripts` (name, SQL),
// the packaged layout, and answers the copy's path.
std::filesystem::path package_backend(const std::filesystem::path& folder,
                                      const std::vector<std::pair<std::string, std::string>>& scripts);

class BackendProcess {
 public:
  explicit BackendProcess(BackendOptions options = {});
  // Uses the given home folder (so a second process can reuse the first one's data).
  BackendProcess(const TempDir& home, BackendOptions options);
  ~BackendProcess();
  BackendProcess(const BackendProcess&) = delete;
  BackendProcess& operator=(const BackendProcess&) = delete;

  // Sends SIGTERM and waits; answers the exit status (or 128 + signal).
  int stop();
  // Sends SIGKILL and waits: the process gets no chance to finish anything.
  int kill_now();
  // Waits for the process to end by itself; nothing on time-out.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string url(const std::string& path) const;
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path data_dir() const { return home_ / "data" / "zoral"; }
  // Everything the process wrote to stdout and stderr so far.
  std::string output() const;

  http::ClientResponse get(const std::string& path, http::HeaderList headers = {}) const;
  http::ClientResponse send(const std::string& method, const std::string& path, const std::string& body,
                            http::HeaderList headers = {{"Content-Type", "application/json"}}) const;

 private:
  void launch(const BackendOptions& options);
  bool wait_until_healthy(std::chrono::milliseconds timeout);

  std::optional<TempDir> own_home_;
  std::filesystem::path home_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

// Sends one request, records a test failure unless the reply has `expected_status`, and answers
// the reply's JSON (null for an empty body).
http::Json call_json(const BackendProcess& backend, const std::string& method, const std::string& path,
                     int expected_status, const std::string& body = "");

// The import task's row once it completed or failed (polled every 20 ms; a failure after 20 s).
http::Json finished_import_task(const BackendProcess& backend, const std::string& task_id);

}  // namespace zoral::test
