// The entry program as the desktop shell runs it: start-up, health, log lines, stop.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>

#include "database/connection.hpp"
#include "support/backend_process.hpp"

namespace zoral::test {
namespace {

using http::Json;

bool is_log_line(const std::string& line) {
  // "YYYY-MM-DD HH:MM:SS | LEVEL | logger | message"
  if (line.size() < 23 || line[4] != '-' || line[10] != ' ' || line[13] != ':' || line.substr(19, 3) != " | ")
    return false;
  auto level_end = line.find(" | ", 22);
  if (level_end == std::string::npos) return false;
  const std::string level = line.substr(22, level_end - 22);
  return (level == "INFO" || level == "WARNING" || level == "ERROR" || level == "DEBUG") &&
         line.find(" | ", level_end + 3) != std::string::npos;
}

TEST(Entry, ServesHealthAndStopsCleanly) {
  BackendProcess backend;
  auto health = backend.get("/api/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(Json::parse(health.body), Json::parse(R"({"status": "ok", "version": "0.1.0"})"));
  EXPECT_TRUE(std::filesystem::exists(backend.data_dir() / "zoral.db"));
  EXPECT_TRUE(std::filesystem::is_directory(backend.data_dir() / "attachments" / "images"));

  EXPECT_EQ(backend.stop(), 0);
  // Every write is in the database file itself after a clean stop, none left in the WAL alone.
  EXPECT_FALSE(std::filesystem::exists(backend.data_dir() / "zoral.db-wal"));
  const std::string log = backend.output();
  EXPECT_NE(log.find("| zoral.server | Migrations path: "), std::string::npos) << log;
  EXPECT_NE(log.find("| zoral.server | Starting Zoral backend on 127.0.0.1:" + std::to_string(backend.port())),
            std::string::npos);
  EXPECT_NE(log.find("Running migration: 001_"), std::string::npos);
  EXPECT_NE(log.find("| root | Enrichment retry service initialized and started"), std::string::npos) << log;
  EXPECT_NE(log.find("Application shutdown complete"), std::string::npos);

  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(is_log_line(line)) << line;
}

// Every file of the folder replaced by a copy of it, as restoring a copy of the data folder
// over the running one does.
void replace_files_by_copies(const std::filesystem::path& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const auto copy = entry.path().string() + ".copy";
    std::filesystem::copy_file(entry.path(), copy);
    std::filesystem::rename(copy, entry.path());
  }
}

// Holds a child process stopped while it lives: nothing the process does can change a file meanwhile.
class Paused {
 public:
  explicit Paused(pid_t pid) : pid_(pid) {
    ::kill(pid_, SIGSTOP);
    int status = 0;
    waitpid(pid_, &status, WUNTRACED);  // answers once the process has stopped
  }
  ~Paused() { ::kill(pid_, SIGCONT); }
  Paused(const Paused&) = delete;
  Paused& operator=(const Paused&) = delete;

 private:
  pid_t pid_;
};

// The last write time of each file in `folder`, by name.
std::map<std::string, std::int64_t> write_times(const std::filesystem::path& folder) {
  std::map<std::string, std::int64_t> times;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.is_regular_file())
      times[entry.path().filename().string()] = entry.last_write_time().time_since_epoch().count();
  return times;
}

TEST(Entry, ASecondBackEndOnTheSameDataFolderExitsBeforeTouchingTheDatabase) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "after a copy of the data folder replaced its files" : "beside the first");
    TempDir home;
    BackendProcess running(home, {});
    {
      // The first back end's background work may write at any moment: paused, it leaves every
      // change of the folder's files to the second.
      Paused first(running.pid());
      if (replaced) replace_files_by_copies(running.data_dir());
      const auto before = write_times(running.data_dir());

      BackendProcess second(home, {.wait_until_healthy = false});
      const auto status = second.wait_for_exit(std::chrono::seconds(20));
      ASSERT_TRUE(status.has_value()) << second.output();
      EXPECT_NE(*status, 0);
      EXPECT_NE(second.output().find("Another Zoral back end is already running on the data folder " +
                                     running.data_dir().string()),
                std::string::npos)
          << second.output();
      // Both processes write to the one log of the shared home: only the lines after the second's start count.
      const std::string log = second.output();
      const auto second_start = log.find("Starting Zoral backend on 127.0.0.1:" + std::to_string(second.port()));
      ASSERT_NE(second_start, std::string::npos) << log;
      EXPECT_EQ(log.find("Database at version", second_start), std::string::npos) << log;
      EXPECT_EQ(write_times(running.data_dir()), before);
    }
    EXPECT_EQ(running.get("/api/health").status, 200);
  }
}

// "bind: Address already in use" alone left the user to guess which address.
TEST(Entry, APortInUseIsNamedWhenStartUpFails) {
  BackendProcess running;
  BackendProcess second({.port = running.port(), .wait_until_healthy = false});
  const auto status = second.wait_for_exit(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value()) << second.output();
  EXPECT_NE(*status, 0);
  EXPECT_NE(second.output().find("Application startup failed: cannot listen on 127.0.0.1:" +
                                 std::to_string(running.port()) + ": "),
            std::string::npos)
      << second.output();
  EXPECT_NE(second.output().find("in use"), std::string::npos) << second.output();
}

TEST(Entry, HelpDescribesTheOptions) {
  TempDir home;
  BackendProcess backend(home, {.args = {"--help"}, .wait_until_healthy = false});
  EXPECT_EQ(backend.wait_for_exit(std::chrono::seconds(10)), 0);
  const std::string help = backend.output();
  for (const char* text : {"Zoral Backend Server", "--port", "Port to run on", "--host", "Host to bind to"})
    EXPECT_NE(help.find(text), std::string::npos) << text;
}

TEST(Entry, FailingMigrationKeepsTheServerFromServing) {
  TempDir folder;
  auto executable = package_backend(folder / "app", {{"001_ok.sql", "CREATE TABLE IF NOT EXISTS a (x);"},
                                                     {"002_bad.sql", "CREATE TABLE b (x); THIS IS NOT SQL;"}});
  BackendProcess backend(folder, {.executable = executable, .wait_until_healthy = false});
  auto status = backend.wait_for_exit(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value()) << backend.output();
  EXPECT_NE(*status, 0);
  EXPECT_THROW(backend.get("/api/health"), http::TransportError);
  EXPECT_NE(backend.output().find("Application startup failed: Migration 002_bad.sql failed: "), std::string::npos)
      << backend.output();
  // The script that failed left nothing of itself behind.
  auto store = database::open_connection(backend.data_dir() / "zoral.db");
  EXPECT_TRUE(store->query_one("SELECT 1 FROM sqlite_master WHERE name = 'a'"));
  EXPECT_FALSE(store->query_one("SELECT 1 FROM sqlite_master WHERE name = 'b'"));
}

TEST(Entry, DotEnvFillsOnlyWhatTheEnvironmentLacks) {
  TempDir folder;
  auto executable = package_backend(folder / "app", {});
  std::filesystem::create_directories(folder / "work" / "deeper");
  std::ofstream(folder / "work" / ".env") << "# data folder from the file\n"
                                          << "export XDG_DATA_HOME=\"" << (folder / "from-dotenv").string() << "\"\n";

  {
    BackendProcess backend(folder, {.unset_env = {"XDG_DATA_HOME"}, .executable = executable,
                                    .working_dir = (folder / "work" / "deeper").string()});
    EXPECT_TRUE(std::filesystem::exists(folder / "from-dotenv" / "zoral" / "zoral.db")) << backend.output();
    EXPECT_EQ(backend.stop(), 0);
  }
  {
    BackendProcess backend(folder, {.env = {{"XDG_DATA_HOME", (folder / "from-env").string()}},
                                    .executable = executable, .working_dir = (folder / "work").string()});
    EXPECT_TRUE(std::filesystem::exists(folder / "from-env" / "zoral" / "zoral.db"));
    EXPECT_EQ(backend.stop(), 0);
  }
}

TEST(Entry, RefusesRebindingAndCrossSiteWrites) {
  BackendProcess backend;
  EXPECT_EQ(backend.get("/api/health", {{"Host", "attacker.example"}}).status, 403);
  EXPECT_EQ(backend.send("POST", "/api/health", "{}", {{"Origin", "https://attacker.example"}}).status, 403);
  auto preflight = backend.send("OPTIONS", "/api/health", "",
                                {{"Origin", "http://localhost:5173"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Credentials"), "true");
}

}  // namespace
}  // namespace zoral::test
