// The people search, list, merge and Google-link routes over HTTP against the real server:
// their bounds and detail texts, optional bodies, and literal paths that win over /{person_id}.
#include <gtest/gtest.h>

#include "database/connection.hpp"
#include "support/backend_process.hpp"

namespace zoral::test {
namespace {

using http::Json;

// Creates people through the API, then checks how they are validated, merged, linked to Google
// contacts, listed and searched. Each test starts its own BackendProcess, so exact sizes such as
// one organization group hold without any cleaning up. create_person hands back the new id, which
// the merge and link tests build into their paths. call_json is given the status each request must
// answer.
std::string create_person(const BackendProcess& backend, const std::string& name) {
  return call_json(backend, "POST", "/api/people", 201, Json{{"name", name}}.dump())["id"];
}

TEST(PeopleViewsApi, BoundsAndBodiesAnswer422) {
  BackendProcess backend;
  // Limits 0 and 51 sit just outside the accepted range. Neither person p nor contact g1 exists
  // here, so answering 422 and not 404 shows that bodies are checked before anything is looked up.
  const struct {
    const char *method, *path, *body;
  } cases[] = {
      {"GET", "/api/people/recent?limit=0", ""},
      {"GET", "/api/people/recent?limit=51", ""},
      {"GET", "/api/people/recent?limit=many", ""},
      {"GET", "/api/people/search", ""},
      {"GET", "/api/people/search?q=", ""},
      {"GET", "/api/people/search?q=a&limit=51", ""},
      {"GET", "/api/people/search?q=a&for_mentions=perhaps", ""},
      {"POST", "/api/people/p/merge", ""},
      {"POST", "/api/people/p/merge", R"({"source_id": 5})"},
      {"POST", "/api/people/link-google/g1", R"({"person_id": 5})"},
      {"POST", "/api/people/link-google/g1", "[]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(backend.send(c.method, c.path, c.body).status, 422) << c.method << " " << c.path << " " << c.body;
}

TEST(PeopleViewsApi, MergeLinkAndUnlinkAnswerTheirDetails) {
  BackendProcess backend;
  const auto ada = create_person(backend, "Ada");
  const auto dup = create_person(backend, "Ada L.");
  const auto merged = call_json(backend, "POST", "/api/people/" + ada + "/merge", 200, Json{{"source_id", dup}}.dump());
  EXPECT_EQ(merged["id"], ada);
  // The first merge used up the duplicate, so naming it as the source again is refused with 400.
  const auto again = call_json(backend, "POST", "/api/people/" + ada + "/merge", 400, Json{{"source_id", dup}}.dump());
  EXPECT_EQ(again["detail"], "Merge failed — invalid people or self-merge attempted");

  // An empty body, an empty object, null and a null person_id all mean that no person was chosen.
  // They pass validation and get as far as the contact lookup, which answers 404.
  for (const char* body : {"", "{}", "null", R"({"person_id": null})"})
    EXPECT_EQ(call_json(backend, "POST", "/api/people/link-google/missing", 404, body)["detail"],
              "Google contact not found")
        << body;
  // The contact is inserted straight into the running back end's database, with the display name
  // that the link below turns into a person.
  database::open_connection(backend.data_dir() / "zoral.db")
      ->exec_script(
          "INSERT INTO google_contacts (id, google_resource_name, connection_id, display_name)"
          " VALUES ('g1', 'people/g1', 'c1', 'Grace')");
  // With no person_id the reply is a person named after the contact, though nobody called Grace
  // was created before.
  const auto grace = call_json(backend, "POST", "/api/people/link-google/g1", 200, "");
  EXPECT_EQ(grace["name"], "Grace");
  EXPECT_EQ(grace["linked_google_contact_id"], "g1");
  // The contact is already linked to Grace at this point, and linking it to a chosen person still
  // succeeds.
  const auto linked = call_json(backend, "POST", "/api/people/link-google/g1", 200, Json{{"person_id", ada}}.dump());
  EXPECT_EQ(linked["linked_google_contact_id"], "g1");

  const auto unlinked = call_json(backend, "DELETE", "/api/people/" + ada + "/google-link", 200, "");
  EXPECT_EQ(unlinked["linked_google_contact_id"], nullptr);
  // The duplicate was merged away, so it no longer counts as a person here.
  EXPECT_EQ(call_json(backend, "DELETE", "/api/people/" + dup + "/google-link", 404, "")["detail"], "Person not found");
}

TEST(PeopleViewsApi, ListsAndSearchAnswerOnTheirLiteralPaths) {
  BackendProcess backend;
  create_person(backend, "Grace");
  EXPECT_EQ(call_json(backend, "GET", "/api/people/recent?limit=1", 200, "").size(), 1u);
  const auto groups = call_json(backend, "GET", "/api/people/by-organization", 200, "");
  ASSERT_EQ(groups.size(), 1u);
  // Grace was created without an organization, and such people are grouped under Other.
  EXPECT_EQ(groups[0]["organization"], "Other");
  // The upper-case GRA must find Grace, so the match ignores case.
  const auto found = call_json(backend, "GET", "/api/people/search?q=GRA&for_mentions=false", 200, "");
  EXPECT_EQ(found["all"][0]["name"], "Grace");
  EXPECT_EQ(found["recent"], Json::array());
  // An unknown person is no error on this route: it answers 200 with kg_active false.
  EXPECT_EQ(call_json(backend, "GET", "/api/people/missing/kg-context", 200, "")["kg_active"], false);
  // Keyword search over events reads the accounts table, which now always exists.
  call_json(backend, "GET", "/api/search?q=grace", 200, "");
  // The log is searched as well, since the status alone would not show a missing table that was
  // only logged.
  EXPECT_EQ(backend.output().find("no such table"), std::string::npos) << backend.output();
}

}  // namespace
}  // namespace zoral::test
