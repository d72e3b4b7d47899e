// The notes and people routes over HTTP against the real server: the main road of a note,
// not-found answers and validation. Touches only its own temporary data home.
#include <gtest/gtest.h>

#include <thread>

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

TEST(NotesPeopleApi, StartUpPopulatesTheInteractionIndex) {
  BackendProcess backend;
  // The population runs on a daemon thread: give it the moment it needs to finish.
  for (int i = 0; i < 100 && backend.output().find("Person interactions population complete") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(backend.stop(), 0);
  const std::string log = backend.output();
  EXPECT_NE(log.find("| zoral.main | Starting background population of person_interactions..."), std::string::npos) << log;
  EXPECT_NE(log.find("\"status\": \"completed\""), std::string::npos) << log;
}

}  // namespace
}  // namespace zoral::test
