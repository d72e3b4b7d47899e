// The notes and people routes over HTTP against the real server: the main road of a note,
// not-found answers, validation and the once-only start-up population. Touches only its own
// temporary data homes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "database/connection.hpp"
#include "services/index/fts.hpp"
#include "support/backend_process.hpp"

namespace zoral::test {
namespace {

using http::Json;

TEST(NotesPeopleApi, ANoteTravelsFromPostToListEditAndDelete) {
  BackendProcess backend;
  auto created = backend.send("POST", "/api/notes", R"({"text": "Coffee with @Mia", "date": "2026-05-01"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const auto note = Json::parse(created.body);
  EXPECT_EQ(note["people"][0]["name"], "Mia");

  const auto listed = Json::parse(backend.get("/api/notes?date=2026-05-01").body);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], note["id"]);
  EXPECT_EQ(Json::parse(backend.get("/api/notes/calendar?start=2026-05-01&end=2026-05-31").body),
            Json::parse(R"([{"date": "2026-05-01", "work_count": 0, "personal_count": 0}])"));

  const std::string path = "/api/notes/" + note["id"].get<std::string>();
  const auto edited = backend.send("PUT", path, R"({"title": "Coffee"})");
  EXPECT_EQ(Json::parse(edited.body)["title"], "Coffee");

  const auto person_id = note["people"][0]["id"].get<std::string>();
  const auto timeline = Json::parse(backend.get("/api/people/" + person_id + "/interactions").body);
  EXPECT_EQ(timeline["total_count"], 1);

  EXPECT_EQ(backend.send("DELETE", path, "").status, 204);
  EXPECT_EQ(backend.send("DELETE", path, "").status, 404);
  EXPECT_EQ(Json::parse(backend.get(path).body)["detail"], "Note not found");
}

TEST(NotesPeopleApi, RoutesAnswerTheirErrors) {
  BackendProcess backend;
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
  } cases[] = {
      {"POST", "/api/notes", R"({"title": "no text"})", 422},
      {"POST", "/api/notes", R"({"text": "x", "date": "2026-13-01"})", 422},
      {"GET", "/api/notes/calendar?start=2026-01-01", "", 422},
      {"PUT", "/api/notes/missing", R"({"title": "x"})", 404},
      {"GET", "/api/people/missing", "", 404},
      {"GET", "/api/people/missing/interactions", "", 404},
      {"GET", "/api/people/missing/summary", "", 200},
      {"GET", "/api/people/by-email", "", 422},
      {"POST", "/api/people", R"({"name": "Lee", "contacts": [{"contact_type": "email"}]})", 422},
      {"GET", "/api/people/self", "", 200},
  };
  for (const auto& c : cases) EXPECT_EQ(backend.send(c.method, c.path, c.body).status, c.status) << c.method << " " << c.path;
}

// The population runs on a daemon thread: wait (up to 10 s) until it logs the given line.
void wait_for_log_line(const BackendProcess& backend, const std::string& line) {
  for (int i = 0; i < 100 && backend.output().find(line) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void wait_for_population(const BackendProcess& backend) {
  wait_for_log_line(backend, "Person interactions population complete");
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++found;
  return found;
}

TEST(NotesPeopleApi, StartUpPopulatesTheInteractionIndex) {
  BackendProcess backend;
  wait_for_population(backend);
  EXPECT_EQ(backend.stop(), 0);
  const std::string log = backend.output();
  EXPECT_NE(log.find("| zoral.main | Starting background population of person_interactions..."), std::string::npos) << log;
  EXPECT_NE(log.find("\"status\": \"completed\""), std::string::npos) << log;
}

TEST(NotesPeopleApi, ASecondStartOnTheSameDataRunsNoPopulation) {
  TempDir home;
  {
    BackendProcess first(home, {});
    ASSERT_EQ(first.send("POST", "/api/notes", R"({"text": "Lunch with @Noor"})").status, 201);
    wait_for_population(first);
    ASSERT_EQ(first.stop(), 0);
  }
  // A population that ran again would bring the note's mention row back.
  const auto db_path = home / "data" / "zoral" / "zoral.db";  // the data folder both processes use
  database::open_connection(db_path)->execute("DELETE FROM person_interactions");

  BackendProcess second(home, {.env = {{"SPDLOG_LEVEL", "debug"}}});
  wait_for_log_line(second, "person_interactions already populated");
  EXPECT_EQ(second.stop(), 0);
  const std::string log = second.output();  // both runs: the log file is appended to
  EXPECT_EQ(occurrences(log, "Starting full person_interactions population..."), 1u) << log;
  const auto rows = database::open_connection(db_path)->query_one("SELECT COUNT(*) AS n FROM person_interactions");
  EXPECT_EQ((*rows)["n"].as_int(), 0);
}

// Writers keep posting while the process is killed: every note that was answered is in the
// file with its full-text row, read straight from the file before any start-up repair.
TEST(NotesPeopleApi, AKilledBackEndKeepsEveryAnsweredNoteWithItsIndexRow) {
  BackendProcess backend;
  std::mutex mutex;
  std::condition_variable answered;
  std::vector<std::string> ids;
  int writing = 4;
  std::vector<std::thread> writers;
  for (int writer = 0; writer < 4; ++writer)
    writers.emplace_back([&, writer] {
      // Until the process is gone (a refused or cut connection) or a reply is not a creation.
      for (int n = 0;; ++n) {
        const auto body = Json({{"text", "kept note " + std::to_string(writer) + " " + std::to_string(n)}}).dump();
        std::optional<http::ClientResponse> reply;
        try {
          reply = backend.send("POST", "/api/notes", body);
        } catch (const std::exception&) {
        }
        std::lock_guard lock(mutex);
        if (!reply || reply->status != 201) {
          --writing;
          answered.notify_all();
          return;
        }
        ids.push_back(Json::parse(reply->body)["id"].get<std::string>());
        answered.notify_all();
      }
    });
  {
    std::unique_lock lock(mutex);
    answered.wait(lock, [&] { return ids.size() >= 40 || writing == 0; });
  }
  backend.kill_now();
  for (auto& writer : writers) writer.join();
  ASSERT_GE(ids.size(), 40u) << "the writers stopped before the kill";

  database::Connection file(backend.data_dir() / "zoral.db");
  for (const auto& id : ids)
    EXPECT_EQ(file.query_one("SELECT count(*) AS n FROM notes n JOIN notes_fts f ON f.rowid = n.rowid WHERE n.id = ?",
                             {id})
                  ->begin()
                  ->second.as_int(),
              1)
        << id;
  EXPECT_TRUE(services::index::is_fts_in_sync(file));
}

}  // namespace
}  // namespace zoral::test
