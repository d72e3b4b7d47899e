/*
 * Starts the back end with posix_spawn under a controlled environment and talks to it over
 * loopback HTTP. Launching builds the arguments and environment, sends the output to a log in the
 * home folder, and by default polls the health endpoint before the constructor returns. Every way
 * of ending the child, apart from the destructor, goes through wait_for_exit(), which reaps it and
 * stores its status. That stored status then guards against signalling or waiting for a pid that
 * is no longer ours. The free functions at the end build on the HTTP calls to check replies and
 * follow a background task.
 */
#include "support/backend_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/ports.hpp"

extern char** environ;

namespace zoral::test {

// The back end of this build; defined in a source the build generates.
extern const char* const kBuiltBackendPath;

namespace {

// Later steps win: the inherited variables, then the fixed test values, then options.env, and last
// options.unset_env, which removes even a variable that options.env has just set.
std::vector<std::string> child_environment(const std::filesystem::path& home, const BackendOptions& options) {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    std::string text(*entry);
    // Split at the first '=' only, so "A=b=c" gives the key A and the value "b=c".
    auto eq = text.find('=');
    if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
  }
  // Values inherited from the shell that runs the tests must not reach the child; a test that
  // wants them sets them through options.env.
  env.erase("ZORAL_MIGRATIONS_PATH");
  env.erase("DEV_MODE");
  env["HOME"] = home.string();
  env["XDG_DATA_HOME"] = (home / "data").string();
  env["XDG_CONFIG_HOME"] = (home / "config").string();
  env["XDG_CACHE_HOME"] = (home / "cache").string();
  // Nothing of the test may leave the machine.
  env["ZORAL_PROXY_URL"] = "http://127.0.0.1:9/";
  env["ZORAL_RELEASES_URL"] = "http://127.0.0.1:9/releases.json";
  for (const auto& [key, value] : options.env) env[key] = value;
  for (const auto& key : options.unset_env) env.erase(key);
  std::vector<std::string> lines;
  for (const auto& [key, value] : env) lines.push_back(key + "=" + value);
  return lines;
}

// Follows the shell convention: exit(3) gives 3, and death by SIGKILL (9) gives 128 + 9 = 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::filesystem::path package_backend(const std::filesystem::path& folder,
                                      const std::vector<std::pair<std::string, std::string>>& scripts) {
  std::filesystem::create_directories(folder / "migrations");
  const auto copy = folder / "zoral-backend";
  std::filesystem::copy_file(kBuiltBackendPath, copy, std::filesystem::copy_options::overwrite_existing);
  // A script of the same name is overwritten, but other files already in the migrations folder
  // stay.
  for (const auto& [name, sql] : scripts) std::ofstream(folder / "migrations" / name) << sql;
  return copy;
}

// The temporary home belongs to this object. The destructor's body ends the child before the
// members go, so the folder outlives the process using it.
BackendProcess::BackendProcess(BackendOptions options) : own_home_(std::in_place) {
  home_ = own_home_->path();
  launch(options);
}

BackendProcess::BackendProcess(const TempDir& home, BackendOptions options) : home_(home.path()) { launch(options); }

BackendProcess::~BackendProcess() {
  // Once a status is stored the child has been reaped and the system may give its pid to another
  // process, so it must not be signalled. Otherwise the blocking waitpid leaves no zombie behind.
  if (pid_ > 0 && !exit_status_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

void BackendProcess::launch(const BackendOptions& options) {
  port_ = options.port.value_or(free_loopback_port());
  const std::string executable = options.executable.value_or(kBuiltBackendPath).string();
  std::vector<std::string> args = options.launcher;
  // A launcher comes first and receives the back end's command line as its own arguments.
  // options.args come last, after the host and port.
  args.insert(args.end(), {executable, "--host", "127.0.0.1", "--port", std::to_string(port_)});
  args.insert(args.end(), options.args.begin(), options.args.end());
  auto env = child_environment(home_, options);

  // These arrays point into the strings of args and env, so neither vector may change before the
  // spawn. Both arrays must end in a null pointer.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string log_path = (home_ / "backend.log").string();
  const std::string cwd = options.working_dir.value_or(home_.string());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries out these actions in the order added. Appending keeps the log of an earlier
  // process on the same home, so output() then shows both runs.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Needs stdout to be open on the log already; sharing one open file keeps the two streams from
  // overwriting each other.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // The test's own sockets stay with the test: a fake's listening socket inherited here would
  // keep its port accepting (and never answering) after the fake closes it to refuse connections.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // posix_spawn does not search PATH, so argv[0] must be a real path. The directory change comes
  // before the exec, so a relative one would be resolved from cwd.
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("could not start zoral-backend");
  // Generous: a fresh data folder runs every migration, slow on a busy machine under the sanitizers.
  if (options.wait_until_healthy && !wait_until_healthy(std::chrono::seconds(60)))
    throw std::runtime_error("zoral-backend did not become healthy:\n" + output());
}

bool BackendProcess::wait_until_healthy(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // A child that has died ends the wait at once instead of using up the timeout. A zero timeout
    // still checks once.
    if (wait_for_exit(std::chrono::milliseconds(0))) return false;
    try {
      // A transport error only means that the server isn't accepting connections yet, so polling
      // goes on.
      if (get("/api/health").status == 200) return true;
    } catch (const http::TransportError&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<int> BackendProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (exit_status_) return exit_status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_status_ = decode_status(status);
      return exit_status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

// Allows 20 s for an orderly exit, then kills. A result of 137 therefore tells that SIGTERM was
// not enough, and -1 that no exit was seen at all.
int BackendProcess::stop() {
  if (!exit_status_) kill(pid_, SIGTERM);
  if (auto status = wait_for_exit(std::chrono::seconds(20))) return *status;
  kill(pid_, SIGKILL);
  return wait_for_exit(std::chrono::seconds(5)).value_or(-1);
}

int BackendProcess::kill_now() {
  if (!exit_status_) kill(pid_, SIGKILL);
  return wait_for_exit(std::chrono::seconds(5)).value_or(-1);
}

std::string BackendProcess::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Reads the log afresh on each call, so it works while the process runs and after it has ended.
std::string BackendProcess::output() const {
  std::ifstream in(home_ / "backend.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

http::ClientResponse BackendProcess::get(const std::string& path, http::HeaderList headers) const {
  return http::send({.url = url(path), .headers = std::move(headers), .timeout = std::chrono::seconds(30)});
}

http::ClientResponse BackendProcess::send(const std::string& method, const std::string& path, const std::string& body,
                                          http::HeaderList headers) const {
  return http::send({.method = method, .url = url(path), .headers = std::move(headers), .body = body,
                     .timeout = std::chrono::seconds(30)});
}

http::Json call_json(const BackendProcess& backend, const std::string& method, const std::string& path,
                     int expected_status, const std::string& body) {
  const auto reply = backend.send(method, path, body);
  // EXPECT_EQ records the failure without leaving the function, so the caller still gets the body
  // of a reply with the wrong status.
  EXPECT_EQ(reply.status, expected_status) << method << " " << path << ": " << reply.body;
  return reply.body.empty() ? http::Json() : http::Json::parse(reply.body);
}

http::Json finished_import_task(const BackendProcess& backend, const std::string& task_id) {
  // 1000 rounds of 20 ms make 20 s of sleeping, with the time of the requests on top.
  for (int i = 0; i < 1000; ++i) {
    const http::Json task = call_json(backend, "GET", "/api/import-tasks/" + task_id, 200);
    // A failed task is returned like a completed one, so the caller must check its status.
    if (task["status"] == "completed" || task["status"] == "failed") return task;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "task " << task_id << " did not finish";
  return {};
}

}  // namespace zoral::test
