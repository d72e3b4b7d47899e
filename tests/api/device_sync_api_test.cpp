// Device sync end to end: two real back ends linked through the fake sync service. Items of
// every kind written on one appear on the other through its own routes; edits come back;
// deletions hold against older versions still in flight; a note edited on both at once ends
// the same on both; a person merged on one device is merged on both; nothing pulled is pushed
// back; changes made before the link arrive; a stop, a kill and a recovery lose nothing and
// leave no secret behind; and nothing is lost while the fake fails every third request.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "api/device_sync_pair.hpp"
#include "fakes/fake_sync_service.hpp"
#include "database/connection.hpp"
#include "sync/client.hpp"
#include "sync/constants.hpp"
#include "sync/item_format.hpp"
#include "sync/signing.hpp"
#include "support/temp_dir.hpp"

namespace zoral::test {
namespace {

using http::Json;

Json get(const BackendProcess& backend, const std::string& path) { return call_json(backend, "GET", path, 200); }

Json send(const BackendProcess& backend, const std::string& method, const std::string& path, const Json& body,
          int status = 200) {
  return call_json(backend, method, path, status, body.is_null() ? "" : body.dump());
}

// The reply of GET `path`, or null while it is not 200.
Json reply_or_null(const BackendProcess& backend, const std::string& path) {
  const auto reply = backend.get(path);
  return reply.status == 200 ? Json::parse(reply.body) : Json();
}

// The fields of each kind that the item format carries, as JSON pointers into a route's reply.
// What it leaves out stays local: contact row ids, the interaction a mention derives, a read's
// extraction (whose status change moves the writer's `updated_at` without a push), and so on.
using Fields = std::vector<std::string>;
const Fields kNoteFields = {"/id",        "/title",  "/text",       "/folder_id",
                            "/is_pinned", "/people", "/created_at", "/updated_at"};
const Fields kPersonFields = {"/name",        "/company",     "/role", "/notes", "/contacts/0/contact_type",
                              "/contacts/0/contact_value", "/contacts/0/is_primary", "/contacts/1/contact_type",
                              "/contacts/1/contact_value", "/contacts/1/is_primary", "/created_at", "/updated_at"};
const Fields kTagFields = {"/id", "/display_name", "/color"};
const Fields kTaskListFields = {"/id", "/name", "/color", "/sort_order", "/created_at", "/updated_at"};
const Fields kTaskFields = {"/text",          "/description",           "/is_completed",          "/is_current",
                            "/priority",      "/due_date",              "/list_id",               "/note_id",
                            "/completed_at",  "/subtasks/0/id",         "/subtasks/0/text",       "/subtasks/0/due_date",
                            "/subtasks/0/sort_order", "/subtasks/1/id", "/subtasks/1/text",       "/subtasks/1/sort_order",
                            "/created_at",    "/updated_at"};
const Fields kFolderFields = {"/name", "/parent_id", "/entity_type", "/color", "/icon", "/sort_order",
                              "/created_at", "/updated_at"};
const Fields kReadFields = {"/url", "/title", "/source_domain", "/favicon_url", "/notes", "/summary",
                            "/folder_id", "/read_status", "/created_at"};
const Fields kFindFields = {"/name", "/url", "/description", "/source_domain", "/icon_url", "/folder_id", "/created_at"};
const Fields kSettingFields = {"/value"};

// What synced_part holds for a field the reply does not carry: a field list that names it
// compares nothing, so same_on_both refuses it.
constexpr std::string_view kAbsent = "<absent from the reply>";

// The part of `reply` that syncs (of each element, when it is a list). A time travels as one
// instant (a stored time without a zone arrives with "Z"), so both forms count as the same here;
// null and "" stay apart.
Json synced_part(const Json& reply, const Fields& fields) {
  if (reply.is_array()) {
    Json each = Json::array();
    for (const auto& element : reply) each.push_back(synced_part(element, fields));
    return each;
  }
  Json part = Json::object();
  for (const auto& field : fields) {
    const Json::json_pointer pointer(field);
    if (!reply.contains(pointer)) {
      part[field] = kAbsent;
      continue;
    }
    const Json value = reply[pointer];
    if (field.ends_with("_at") && value.is_string())
      part[field] = *sync::_to_iso(value.get<std::string>());
    else
      part[field] = value;
  }
  return part;
}

// Waits until GET `path` answers 200 on both back ends with the same synced `fields`; on time-out
// the failure shows both replies.
::testing::AssertionResult same_on_both(DeviceSyncPair& pair, const std::string& path, const Fields& fields,
                                        std::chrono::milliseconds timeout = kPatience) {
  const auto synced = [&](int index) {
    const Json reply = reply_or_null(pair[index], path);
    return reply.is_null() ? reply : synced_part(reply, fields);
  };
  const bool same = eventually([&] {
    const Json first = synced(0);
    return !first.is_null() && first == synced(1);
  }, timeout);
  const std::string compared = synced(0).dump();
  if (same && compared.find(kAbsent) != std::string::npos)
    return ::testing::AssertionFailure() << path << ": a compared field is absent from the reply: " << compared;
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << path << "\nfirst: " << reply_or_null(pair[0], path).dump()
                                       << "\nsecond: " << reply_or_null(pair[1], path).dump();
}

// How many requests to `path` the fake received from back end `index`.
std::size_t requests_from(DeviceSyncPair& pair, int index, std::string_view path) {
  std::size_t count = 0;
  for (const auto& request : pair.cloud().requests_to(path))
    if (request.header("X-Zoral-Device-ID") == pair.device_id(index)) ++count;
  return count;
}

// Waits until each back end has polled the fake `passes` more times: whatever either would
// still do by itself about a change made before this call has happened by then.
bool both_poll_again(DeviceSyncPair& pair, std::size_t passes = 3) {
  const auto polls_of = [&](int index) { return requests_from(pair, index, "/sync/count"); };
  const std::size_t before[2] = {polls_of(0), polls_of(1)};
  return eventually(
      [&] { return polls_of(0) >= before[0] + passes && polls_of(1) >= before[1] + passes; });
}

// Waits until GET `path` on `backend` answers 404.
bool gone(const BackendProcess& backend, const std::string& path) {
  return eventually([&] { return backend.get(path).status == 404; });
}

// Every file under `folder`, read whole.
std::string every_file_under(const std::filesystem::path& folder) {
  std::string all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) all += file_text(entry.path());
  return all;
}

class DeviceSync : public ::testing::Test {
 protected:
  void SetUp() override { pair.link(); }

  DeviceSyncPair pair;
};
// The same two linked back ends under suite names of their own, so that each suite (one CTest
// entry) stays well inside its time limit on a small machine.
using DeviceSyncConcurrent = DeviceSync;
using DeviceSyncTags = DeviceSync;
using DeviceSyncFields = DeviceSync;
using DeviceSyncStatus = DeviceSync;
using DeviceSyncReturn = DeviceSync;
using DeviceSyncShape = DeviceSync;
using DeviceSyncPeople = DeviceSync;

TEST_F(DeviceSync, ItemsOfEveryKindArriveWithTheSameFieldsAndEditsComeBack) {
  auto& first = pair[0];
  const Json person = send(first, "POST", "/api/people",
                           {{"name", "Ada Lovelace"},
                            {"company", "Analytical Engines"},
                            {"contacts", {{{"contact_type", "email"}, {"contact_value", "ada@example.org"},
                                           {"is_primary", true}},
                                          {{"contact_type", "phone"}, {"contact_value", "+44 20 7946 0000"},
                                           {"is_primary", true}}}}},
                           201);
  const std::string person_id = person["id"];
  const std::string mention = "<span class=\"mention\" data-id=\"" + person_id +
                              "\" data-label=\"Ada Lovelace\">@Ada Lovelace</span>";
  const Json note = send(first, "POST", "/api/notes", {{"text", "<p>Lunch with " + mention + "</p>"}}, 201);
  const std::string note_id = note["id"];
  send(first, "PUT", "/api/tags/entity/note/" + note_id, {{"tags", {"travel"}}});
  const Json list = send(first, "POST", "/api/task-lists", {{"name", "Errands"}, {"color", "ocean"}}, 201);
  const Json task = send(first, "POST", "/api/tasks",
                         {{"text", "Buy milk"},
                          {"description", "Before noon"},
                          {"due_date", "2026-12-20"},
                          {"priority", "high"},
                          {"list_id", list["id"]},
                          {"note_id", note_id}},
                         201);
  const std::string task_id = task["id"];
  send(first, "POST", "/api/tasks/" + task_id + "/subtasks", {{"text", "Oat"}, {"due_date", "2026-12-19"}}, 201);
  send(first, "POST", "/api/tasks/" + task_id + "/subtasks", {{"text", "Soy"}}, 201);
  const Json folder = send(first, "POST", "/api/folders", {{"name", "Articles"}, {"entity_type", "read"}}, 201);
  // A loopback address: the extraction never fetches it, so nothing leaves the machine.
  const Json read = send(first, "POST", "/api/reads",
                         {{"url", "http://127.0.0.1:9/article"}, {"title", "An article"}, {"folder_id", folder["id"]}},
                         201);
  const Json tools = send(first, "POST", "/api/folders", {{"name", "Tools"}, {"entity_type", "find"}}, 201);
  const Json find = send(first, "POST", "/api/finds",
                         {{"name", "A tool"},
                          {"url", "http://127.0.0.1:9/tool"},
                          {"description", "Worth a try"},
                          {"folder_id", tools["id"]}},
                         201);
  send(first, "PUT", "/api/settings/display_name", {{"value", "Ada"}});

  const std::vector<std::pair<std::string, Fields>> written = {
      {"/api/people/" + person_id, kPersonFields},
      {"/api/notes/" + note_id, kNoteFields},
      {"/api/tags/entity/note/" + note_id, kTagFields},
      {"/api/task-lists/" + list["id"].get<std::string>(), kTaskListFields},
      {"/api/tasks/" + task_id + "/details", kTaskFields},
      {"/api/finds/" + find["id"].get<std::string>(), kFindFields},
      {"/api/folders/" + folder["id"].get<std::string>(), kFolderFields},
      {"/api/reads/" + read["id"].get<std::string>(), kReadFields},
      {"/api/settings/display_name", kSettingFields}};
  for (const auto& [path, fields] : written) EXPECT_TRUE(same_on_both(pair, path, fields));

  send(pair[1], "PUT", "/api/notes/" + note_id, {{"text", "<p>Dinner instead</p>"}});
  EXPECT_TRUE(eventually(
      [&] { return reply_or_null(first, "/api/notes/" + note_id).value("text", "") == "<p>Dinner instead</p>"; }));
  EXPECT_TRUE(same_on_both(pair, "/api/notes/" + note_id, kNoteFields));
}

TEST_F(DeviceSync, DeletionsPropagateAndOlderVersionsInFlightNeverReviveThem) {
  const Json note = send(pair[0], "POST", "/api/notes", {{"text", "<p>Short-lived</p>"}}, 201);
  const std::string path = "/api/notes/" + note["id"].get<std::string>();
  ASSERT_TRUE(same_on_both(pair, path, kNoteFields));

  // The second device pulls nothing for a while: an edit and the deletion both wait for it at
  // the fake, the older version first.
  const auto waits_for_the_second = [&](std::string_view operation) {
    return eventually([&] {
      for (const auto& item : pair.cloud().sync().pending_deliveries(pair.device_id(1)))
        if (item.value("content_id", "") == note["id"] && item.value("operation", "") == operation) return true;
      return false;
    });
  };
  pair.cloud().stall("/sync/pull", std::chrono::seconds(3));
  send(pair[0], "PUT", path, {{"text", "<p>Edited</p>"}});
  ASSERT_TRUE(waits_for_the_second(sync::OP_UPSERT));
  call_json(pair[0], "DELETE", path, 204);
  ASSERT_TRUE(waits_for_the_second(sync::OP_DELETE));
  EXPECT_TRUE(gone(pair[1], path));
  pair.cloud().clear_faults();
  // Several more passes later the note is still gone on both.
  ASSERT_TRUE(both_poll_again(pair));
  EXPECT_EQ(pair[1].get(path).status, 404);
  EXPECT_EQ(pair[0].get(path).status, 404);
}

TEST_F(DeviceSync, ANoteEditedOnBothAtOnceEndsTheSameOnBoth) {
  for (const bool whole_seconds : {false, true}) {
    SCOPED_TRACE(whole_seconds ? "whole-second timestamps" : "microsecond timestamps");
    pair.cloud().sync().set_whole_second_timestamps(whole_seconds);
    const Json note = send(pair[0], "POST", "/api/notes", {{"text", "<p>Both</p>"}}, 201);
    const std::string path = "/api/notes/" + note["id"].get<std::string>();
    ASSERT_TRUE(same_on_both(pair, path, kNoteFields));
    std::thread other([&] { send(pair[1], "PUT", path, {{"text", "<p>From the second</p>"}}); });
    send(pair[0], "PUT", path, {{"text", "<p>From the first</p>"}});
    other.join();
    ASSERT_TRUE(same_on_both(pair, path, kNoteFields));
    ASSERT_TRUE(both_poll_again(pair));
    EXPECT_EQ(synced_part(get(pair[0], path), kNoteFields), synced_part(get(pair[1], path), kNoteFields));
  }
}

TEST_F(DeviceSync, NeitherBackEndPushesAnItemItOnlyPulled) {
  std::set<std::string> written_on[2];
  for (int index = 0; index < 2; ++index)
    for (int n = 0; n < 3; ++n)
      written_on[index].insert(
          send(pair[index], "POST", "/api/notes", {{"text", "<p>note " + std::to_string(n) + "</p>"}}, 201)["id"]);
  for (int index = 0; index < 2; ++index)
    for (const auto& id : written_on[index]) ASSERT_TRUE(same_on_both(pair, "/api/notes/" + id, kNoteFields));
  ASSERT_TRUE(both_poll_again(pair));
  for (int index = 0; index < 2; ++index)
    for (const auto& push : pair.cloud().sync().pushes_from(pair.device_id(index)))
      for (const auto& item : push.items)
        EXPECT_FALSE(written_on[1 - index].count(item.value("content_id", "")))
            << "device " << index << " pushed back " << item.dump();
}

// ---- One item changed on both before either saw the other's change ----------------------------

// How many pushes of `content_id` from back end `index` the fake has taken.
std::size_t pushes_of(DeviceSyncPair& pair, int index, const std::string& content_id) {
  std::size_t pushes = 0;
  for (const auto& push : pair.cloud().sync().pushes_from(pair.device_id(index)))
    for (const auto& item : push.items)
      if (item.value("content_id", "") == content_id && push.server_timestamp) ++pushes;
  return pushes;
}

// Runs `change` on back end `index` and waits until its push of `content_id` reached the fake.
void change_and_push(DeviceSyncPair& pair, int index, const std::string& content_id, const std::function<void()>& change) {
  const auto pushed = [&] { return pushes_of(pair, index, content_id); };
  const std::size_t before = pushed();
  change();
  ASSERT_TRUE(eventually([&] { return pushed() > before; })) << "back end " << index << " never pushed " << content_id;
}

// The first back end changes the item and its version reaches the service; then the second
// changes its own copy, which has not seen the first change; only then do both pull again.
void change_on_both_unseen(DeviceSyncPair& pair, const std::string& content_id, const std::function<void()>& first,
                           const std::function<void()>& second) {
  pair.cloud().fail("/sync/count", 200, R"({"pending_count": 0})");
  change_and_push(pair, 0, content_id, first);
  change_and_push(pair, 1, content_id, second);
  pair.cloud().clear_faults();
}

// The texts of a task's subtasks, in order.
std::vector<std::string> subtask_texts(const Json& details) {
  std::vector<std::string> texts;
  for (const auto& subtask : details.value("subtasks", Json::array())) texts.push_back(subtask.value("text", ""));
  return texts;
}

struct ChangesApart {
  std::string what;
  // Makes the item on the first back end and answers its path; it reached the second already.
  std::function<std::string(DeviceSyncPair&)> make;
  std::function<void(DeviceSyncPair&, const std::string& path)> first, second;
  // Whether the item's reply (an object) holds both changes.
  std::function<bool(const Json&)> keeps_both;
  Fields fields;
};

TEST_F(DeviceSyncConcurrent, ChangesOfOneItemMadeApartOnBothDevicesAreBothKeptOnBoth) {
  const auto make_task = [](DeviceSyncPair& pair) {
    const std::string id = send(pair[0], "POST", "/api/tasks", {{"text", "Pack"}}, 201)["id"];
    return "/api/tasks/" + id;
  };
  const auto passport_on_first = [](DeviceSyncPair& pair, const std::string& path) {
    send(pair[0], "POST", path + "/subtasks", {{"text", "Passport"}}, 201);
  };
  std::string folder_id;
  const std::vector<ChangesApart> cases = {
      {"a subtask added on one, the task's text edited on the other", make_task,
       passport_on_first,
       [](DeviceSyncPair& pair, const std::string& path) { send(pair[1], "PUT", path, {{"text", "Pack the bags"}}); },
       [](const Json& details) {
         return details.value("text", "") == "Pack the bags" && subtask_texts(details) == std::vector<std::string>{"Passport"};
       },
       {"/text", "/subtasks/0/id", "/subtasks/0/text", "/updated_at"}},
      {"a subtask added on each", make_task,
       passport_on_first,
       [](DeviceSyncPair& pair, const std::string& path) {
         send(pair[1], "POST", path + "/subtasks", {{"text", "Tickets"}}, 201);
       },
       [](const Json& details) {
         auto texts = subtask_texts(details);
         std::sort(texts.begin(), texts.end());
         return texts == std::vector<std::string>{"Passport", "Tickets"};
       },
       // (Two subtasks made apart share their place in the order; only which ones there are counts.)
       {"/text", "/updated_at"}},
      {"a note's text edited on one, the note moved to a folder on the other",
       [&](DeviceSyncPair& pair) {
         folder_id = send(pair[0], "POST", "/api/folders", {{"name", "Trips"}, {"entity_type", "note"}}, 201)["id"];
         EXPECT_TRUE(same_on_both(pair, "/api/folders/" + folder_id, kFolderFields));
         const std::string id = send(pair[0], "POST", "/api/notes", {{"text", "<p>Rome</p>"}}, 201)["id"];
         return "/api/notes/" + id;
       },
       [](DeviceSyncPair& pair, const std::string& path) { send(pair[0], "PUT", path, {{"text", "<p>Rome in May</p>"}}); },
       [&](DeviceSyncPair& pair, const std::string& path) { send(pair[1], "PUT", path, {{"folder_id", folder_id}}); },
       [&](const Json& note) { return note.value("text", "") == "<p>Rome in May</p>" && note["folder_id"] == folder_id; },
       kNoteFields},
  };
  for (const auto& changes : cases) {
    SCOPED_TRACE(changes.what);
    const std::string path = changes.make(pair);
    const std::string details = path.starts_with("/api/tasks/") ? path + "/details" : path;
    ASSERT_TRUE(same_on_both(pair, details, {"/updated_at"}));
    const std::string id = path.substr(path.rfind('/') + 1);
    change_on_both_unseen(pair, id, [&] { changes.first(pair, path); }, [&] { changes.second(pair, path); });

    for (int index = 0; index < 2; ++index)
      EXPECT_TRUE(eventually([&] {
        const Json reply = reply_or_null(pair[index], details);
        return reply.is_object() && changes.keeps_both(reply);
      }))
          << "device " << index << ": " << reply_or_null(pair[index], details).dump();
    EXPECT_TRUE(same_on_both(pair, details, changes.fields));
    ASSERT_TRUE(both_poll_again(pair));
    for (int index = 0; index < 2; ++index)
      EXPECT_TRUE(changes.keeps_both(get(pair[index], details))) << "device " << index << " lost a change later";
  }
}

TEST_F(DeviceSyncConcurrent, TheLaterOfTwoWritesMadeApartWinsOnBothAlsoWhereItChangedNoValue) {
  // One write on each device, the second made before it heard of the first; the second one's
  // device still shows what it asks for, so it changes no value there.
  struct Write {
    const char* method;
    const char* target;  // the request's path, "{}" standing for the item's id
    Json body;
  };
  struct Case {
    const char* what;
    std::function<std::string()> make;  // makes the item on the first back end; answers its path
    Write first, second;
    Fields fields;
  };
  const Fields completion = {"/is_completed", "/is_current", "/completed_at"};
  const auto task = [&](bool completed) {
    return [this, completed] {
      const std::string id = send(pair[0], "POST", "/api/tasks", {{"text", "File the report"}}, 201)["id"];
      const std::string path = "/api/tasks/" + id;
      if (completed) send(pair[0], "POST", path + "/complete", Json());
      return path;
    };
  };
  const auto folder = [&](const char* name) {
    const std::string id = send(pair[0], "POST", "/api/folders", {{"name", name}, {"entity_type", "note"}}, 201)["id"];
    EXPECT_TRUE(same_on_both(pair, "/api/folders/" + id, kFolderFields));
    return id;
  };
  const std::string trips = folder("Trips"), work = folder("Work");
  const auto note_in_trips = [&] {
    const std::string id = send(pair[0], "POST", "/api/notes", {{"text", "<p>Rome</p>"}, {"folder_id", trips}}, 201)["id"];
    return "/api/notes/" + id;
  };
  const Case cases[] = {
      {"completed on the first, reopened on the second that still shows it open", task(false),
       {"POST", "/api/tasks/{}/complete", Json()}, {"POST", "/api/tasks/{}/uncomplete", Json()}, completion},
      {"reopened on the first, completed again on the second that still shows it completed", task(true),
       {"POST", "/api/tasks/{}/uncomplete", Json()}, {"POST", "/api/tasks/{}/complete", Json()}, completion},
      {"moved to another folder on the first, moved into the folder it is in on the second", note_in_trips,
       {"PUT", "/api/folders/move/note/{}", {{"folder_id", work}}},
       {"PUT", "/api/folders/move/note/{}", {{"folder_id", trips}}}, {"/folder_id"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = c.make();
    ASSERT_TRUE(same_on_both(pair, path, c.fields));
    const std::string id = path.substr(path.rfind('/') + 1);

    Json stated;
    const auto write = [&](int index, const Write& w) {
      std::string target = w.target;
      send(pair[index], w.method, target.replace(target.find("{}"), 2, id), w.body);
    };
    change_on_both_unseen(pair, id, [&] { write(0, c.first); },
                          [&] {
                            write(1, c.second);
                            stated = synced_part(get(pair[1], path), c.fields);
                          });

    const auto as_stated = [&](int index) {
      const Json item = reply_or_null(pair[index], path);
      return item.is_object() && synced_part(item, c.fields) == stated;
    };
    for (int index = 0; index < 2; ++index)
      EXPECT_TRUE(eventually([&] { return as_stated(index); }))
          << "device " << index << ": " << reply_or_null(pair[index], path).dump() << "\nstated: " << stated.dump();
    ASSERT_TRUE(both_poll_again(pair));
    for (int index = 0; index < 2; ++index) EXPECT_TRUE(as_stated(index)) << "device " << index << " lost it later";
  }
}

// The pulled items back end `index` could not apply, read from its database.
std::int64_t failed_pulls(DeviceSyncPair& pair, int index) {
  database::Connection db(pair[index].data_dir() / "zoral.db", database::Connection::Mode::read_only);
  return db.query_one("SELECT count(*) AS n FROM sync_failed_items")->operator[]("n").as_int();
}

TEST_F(DeviceSync, AChangeThatCannotBeQueuedIsAnsweredAsAnErrorWithNothingStored) {
  const Json before = get(pair[0], "/api/notes?limit=500");
  {
    database::Connection db(pair[0].data_dir() / "zoral.db");
    db.exec_script("CREATE TRIGGER queue_refuses BEFORE INSERT ON sync_push_queue BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  }
  const Json reply = send(pair[0], "POST", "/api/notes", {{"text", "<p>Never queued</p>"}}, 500);
  EXPECT_TRUE(reply.contains("detail"));
  EXPECT_EQ(get(pair[0], "/api/notes?limit=500"), before);
}

TEST_F(DeviceSync, ANoteTheServiceRefusesWaitsForTheNextStartWhileEverythingElseTravels) {
  pair.cloud().sync().set_push_size_limit(64 * 1024);
  const Json big = send(pair[0], "POST", "/api/notes", {{"text", "<p>" + std::string(100 * 1024, 'x') + "</p>"}}, 201);
  const std::string big_path = "/api/notes/" + big["id"].get<std::string>();
  for (int n = 0; n < 3; ++n) {
    const Json note = send(pair[0], "POST", "/api/notes", {{"text", "<p>small " + std::to_string(n) + "</p>"}}, 201);
    EXPECT_TRUE(same_on_both(pair, "/api/notes/" + note["id"].get<std::string>(), kNoteFields));
  }
  EXPECT_TRUE(eventually([&] { return get(pair[0], "/api/sync-v2/status")["failed_push"] == 1; }));
  EXPECT_EQ(get(pair[0], "/api/sync-v2/status")["pending_push"], 0);
  EXPECT_EQ(pair[1].get(big_path).status, 404);

  pair.cloud().sync().set_push_size_limit(std::nullopt);
  pair.restart(0);
  call_json(pair[0], "POST", "/api/sync-v2/recover/regenerate", 200);
  EXPECT_TRUE(same_on_both(pair, big_path, kNoteFields));
  EXPECT_EQ(get(pair[0], "/api/sync-v2/status")["failed_push"], 0);
}

TEST_F(DeviceSync, ItemsMadeTogetherWithWhatTheyNameArriveWithoutAFailedItem) {
  auto& first = pair[0];
  // (This back end's routes tag notes, reads and finds only; a person's tags come from other
  // devices, and their order is the unit tests'.)
  const Json person = send(first, "POST", "/api/people", {{"name", "Grace Hopper"}}, 201);
  const std::string person_id = person["id"];
  const std::string mention = "<span class=\"mention\" data-id=\"" + person_id +
                              "\" data-label=\"Grace Hopper\">@Grace Hopper</span>";
  const Json folder = send(first, "POST", "/api/folders", {{"name", "Trips"}, {"entity_type", "note"}}, 201);
  const Json note =
      send(first, "POST", "/api/notes", {{"text", "<p>Rome with " + mention + "</p>"}, {"folder_id", folder["id"]}}, 201);
  const std::string note_id = note["id"];
  send(first, "PUT", "/api/tags/entity/note/" + note_id, {{"tags", {"rome"}}});
  const Json task = send(first, "POST", "/api/tasks", {{"text", "Pack"}}, 201);
  const std::string task_id = task["id"];
  send(first, "POST", "/api/tasks/" + task_id + "/subtasks", {{"text", "Passport"}}, 201);

  EXPECT_TRUE(same_on_both(pair, "/api/tags/entity/note/" + note_id, kTagFields));
  EXPECT_TRUE(same_on_both(pair, "/api/notes/" + note_id, kNoteFields));
  EXPECT_TRUE(same_on_both(pair, "/api/folders/" + folder["id"].get<std::string>(), kFolderFields));
  EXPECT_TRUE(same_on_both(pair, "/api/tasks/" + task_id + "/details",
                           {"/text", "/subtasks/0/id", "/subtasks/0/text", "/created_at", "/updated_at"}));
  EXPECT_EQ(failed_pulls(pair, 1), 0);
  EXPECT_TRUE(pair.cloud().sync().pushes_from(pair.device_id(1)).empty())
      << "the second device had to settle something it received";
}

// The tags named `name` on `backend`, by id.
std::vector<std::string> tags_named(const BackendProcess& backend, const std::string& name) {
  std::vector<std::string> ids;
  for (const auto& tag : get(backend, "/api/tags"))
    if (tag.value("name", "") == name) ids.push_back(tag["id"]);
  return ids;
}

TEST(DeviceSyncLinking, TwoDevicesThatMadeOneTagNameApartEndWithOneTagOnEveryNote) {
  DeviceSyncPair pair;
  std::array<std::string, 2> notes;
  for (int index = 0; index < 2; ++index) {
    notes[index] = send(pair[index], "POST", "/api/notes", {{"text", "<p>note " + std::to_string(index) + "</p>"}}, 201)["id"];
    send(pair[index], "PUT", "/api/tags/entity/note/" + notes[index], {{"tags", {"work"}}});
  }
  pair.link();
  std::string tag_id;
  EXPECT_TRUE(eventually([&] {
    const auto first = tags_named(pair[0], "work"), second = tags_named(pair[1], "work");
    if (first.size() != 1 || first != second) return false;
    tag_id = first.front();
    return true;
  })) << "first: " << get(pair[0], "/api/tags").dump() << "\nsecond: " << get(pair[1], "/api/tags").dump();
  for (int index = 0; index < 2; ++index)
    for (const auto& note : notes)
      EXPECT_TRUE(eventually([&] {
        const Json tags = reply_or_null(pair[index], "/api/tags/entity/note/" + note);
        return tags.is_array() && tags.size() == 1 && tags[0]["id"] == tag_id;
      })) << "device " << index << " note " << note;
  EXPECT_EQ(failed_pulls(pair, 0) + failed_pulls(pair, 1), 0);

  // From now on the one id travels: a rename reaches the other device's notes.
  send(pair[0], "PUT", "/api/tags/" + tag_id, {{"display_name", "Job"}});
  EXPECT_TRUE(eventually([&] {
    const Json tags = reply_or_null(pair[1], "/api/tags/entity/note/" + notes[1]);
    return tags.is_array() && tags.size() == 1 && tags[0]["display_name"] == "Job";
  }));
}

// The columns of row `id` of `table` as back end `index` stores them, NULL as null.
Json stored_row(DeviceSyncPair& pair, int index, const std::string& table, const std::string& id,
                const std::vector<std::string>& columns) {
  std::string sql;
  for (const auto& column : columns) sql += (sql.empty() ? "SELECT " : ", ") + column;
  // With the busy wait: the back end may be writing.
  const auto db = database::open_connection(pair[index].data_dir() / "zoral.db", database::Connection::Mode::read_only);
  const auto row = db->query_one(sql + " FROM " + table + " WHERE id = ?", {id});
  if (!row) return Json();
  Json stored = Json::object();
  for (const auto& [name, value] : *row) {
    if (value.is_int()) stored[name] = value.as_int();
    else if (value.is_text()) stored[name] = value.as_text();
    else stored[name] = nullptr;
  }
  return stored;
}

// Waits until both back ends store row `id` of `table` with the same `columns`.
::testing::AssertionResult stored_alike(DeviceSyncPair& pair, const std::string& table, const std::string& id,
                                        const std::vector<std::string>& columns) {
  const bool alike = eventually([&] {
    const Json first = stored_row(pair, 0, table, id, columns);
    return !first.is_null() && first == stored_row(pair, 1, table, id, columns);
  });
  if (alike) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << table << " " << id << "\nfirst: " << stored_row(pair, 0, table, id, columns).dump()
                                       << "\nsecond: " << stored_row(pair, 1, table, id, columns).dump();
}

const Fields kTagListFields = {"/id", "/name", "/display_name", "/color"};

// The ids of the tags on an item, or null while the route does not answer.
Json tag_ids_on(const BackendProcess& backend, const std::string& type, const std::string& id) {
  const Json tags = reply_or_null(backend, "/api/tags/entity/" + type + "/" + id);
  if (!tags.is_array()) return tags;
  Json ids = Json::array();
  for (const auto& tag : tags) ids.push_back(tag["id"]);
  return ids;
}

bool tagged_alike_on_both(DeviceSyncPair& pair, const std::string& note_id, const Json& tag_ids) {
  return eventually([&] { return tag_ids_on(pair[0], "note", note_id) == tag_ids && tag_ids_on(pair[1], "note", note_id) == tag_ids; });
}

TEST_F(DeviceSyncTags, ARenamedTagStaysOneTagWithItsStoredNameOnBoth) {
  const std::string tag_id = send(pair[0], "POST", "/api/tags", {{"name", "alpha"}}, 201)["id"];
  const std::string first_note = send(pair[0], "POST", "/api/notes", {{"text", "<p>first</p>"}}, 201)["id"];
  send(pair[0], "POST", "/api/tags/entity/note/" + first_note + "/" + tag_id, Json(), 201);
  ASSERT_TRUE(tagged_alike_on_both(pair, first_note, Json::array({tag_id})));

  send(pair[0], "PUT", "/api/tags/" + tag_id, {{"display_name", "Beta"}});
  ASSERT_TRUE(eventually([&] { return reply_or_null(pair[1], "/api/tags/" + tag_id).value("display_name", "") == "Beta"; }));
  EXPECT_EQ(get(pair[1], "/api/tags/" + tag_id)["name"], "alpha") << "the receiver made its own name of the display name";

  // Tagged on the second device by id: the first finds the one tag, whatever its display name.
  const std::string second_note = send(pair[1], "POST", "/api/notes", {{"text", "<p>second</p>"}}, 201)["id"];
  send(pair[1], "POST", "/api/tags/entity/note/" + second_note + "/" + tag_id, Json(), 201);
  EXPECT_TRUE(tagged_alike_on_both(pair, second_note, Json::array({tag_id})))
      << "first: " << tag_ids_on(pair[0], "note", second_note).dump();
  EXPECT_TRUE(same_on_both(pair, "/api/tags", kTagListFields));
  EXPECT_EQ(get(pair[0], "/api/tags").size(), 1u);
}

// Refuses every pull at the fake while the steps run (each waits until its change reached the
// fake), so that neither device hears of the other's change in between.
void while_nobody_pulls(DeviceSyncPair& pair, const std::vector<std::function<void()>>& steps) {
  pair.cloud().fail("/sync/pull", 503, R"({"detail": "maintenance"})");
  for (const auto& step : steps) step();
  pair.cloud().clear_faults();
}

// The version of `content_id` that the fake holds from device `index`, or null.
Json latest_from(DeviceSyncPair& pair, int index, const std::string& content_id) {
  const auto versions = pair.cloud().sync().latest_versions(pair.device_id(index));
  const auto found = versions.find(content_id);
  if (found == versions.end() || found->second.value("device_id", "") != pair.device_id(index)) return Json();
  return found->second;
}

TEST_F(DeviceSyncTags, ATagDeletedOnOneDeviceWhileTheOtherAttachesItEndsTheSameOnBothByTheLaterChange) {
  struct Case {
    const char* name;
    bool deleted_first;      // the deletion reaches the service before the attachment
    const char* counted;     // what the deleting device counts
  };
  const Case cases[] = {{"deleted, then attached: the attachment is later and the tag comes back", true, "tag_recreated"},
                        {"attached, then deleted: the deletion is later and the tag goes", false, "tag_dropped"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag_id = send(pair[0], "POST", "/api/tags", {{"name", "case " + std::to_string(++n)}}, 201)["id"];
    const std::string tagged = send(pair[0], "POST", "/api/notes", {{"text", "<p>tagged</p>"}}, 201)["id"];
    const std::string other = send(pair[0], "POST", "/api/notes", {{"text", "<p>other</p>"}}, 201)["id"];
    send(pair[0], "POST", "/api/tags/entity/note/" + tagged + "/" + tag_id, Json(), 201);
    ASSERT_TRUE(tagged_alike_on_both(pair, tagged, Json::array({tag_id})));
    ASSERT_TRUE(tagged_alike_on_both(pair, other, Json::array()));

    const auto remove = [&] {
      call_json(pair[0], "DELETE", "/api/tags/" + tag_id, 204);
      ASSERT_TRUE(eventually([&] { return latest_from(pair, 0, tag_id).value("operation", "") == "delete"; }));
    };
    const auto attach = [&] {
      send(pair[1], "POST", "/api/tags/entity/note/" + other + "/" + tag_id, Json(), 201);
      ASSERT_TRUE(eventually([&] { return !latest_from(pair, 1, other).is_null(); }));
    };
    if (c.deleted_first) while_nobody_pulls(pair, {remove, attach});
    else while_nobody_pulls(pair, {attach, remove});

    const Json other_tags = c.deleted_first ? Json::array({tag_id}) : Json::array();
    EXPECT_TRUE(tagged_alike_on_both(pair, other, other_tags))
        << "first: " << tag_ids_on(pair[0], "note", other).dump() << "\nsecond: " << tag_ids_on(pair[1], "note", other).dump();
    EXPECT_TRUE(tagged_alike_on_both(pair, tagged, Json::array()));
    EXPECT_TRUE(same_on_both(pair, "/api/tags", kTagListFields));
    ASSERT_TRUE(both_poll_again(pair));
    EXPECT_EQ(synced_part(get(pair[0], "/api/tags"), kTagListFields), synced_part(get(pair[1], "/api/tags"), kTagListFields));
    EXPECT_EQ(pair[0].get("/api/tags/" + tag_id).status, c.deleted_first ? 200 : 404);

    // The deleting device says what it decided, in its status and once in its log.
    const Json counted = get(pair[0], "/api/sync-v2/status")["pull_events"][c.counted];
    EXPECT_EQ(counted.value("count", 0), 1) << get(pair[0], "/api/sync-v2/status").dump();
    EXPECT_TRUE(counted.value("since", "").ends_with("Z"));
    EXPECT_NE(pair[0].output().find(std::string("[SyncV2] Pull pass: 1 ") + c.counted), std::string::npos);
  }
}

// Waits until back end `index` has pulled from the fake and ended that pass (its next pass asked
// for the count).
bool pulled_again(DeviceSyncPair& pair, int index) {
  const std::size_t pulls = requests_from(pair, index, "/sync/pull");
  if (!eventually([&] { return requests_from(pair, index, "/sync/pull") > pulls; })) return false;
  const std::size_t polls = requests_from(pair, index, "/sync/count");
  return eventually([&] { return requests_from(pair, index, "/sync/count") > polls; });
}

// The first device deletes a tag while the second, before it hears of that, edits the text of a
// note the tag was on long before: the edit never touched the link, so the later deletion takes
// the tag off the note and the tag goes on both, whether the edit went out first or still waits.
TEST_F(DeviceSyncTags, ATagDeletedWhileTheOtherEditsAnItemItWasOnGoesOnBothWithTheEditKept) {
  struct Case {
    const char* what;
    bool edit_waits;  // the second device's push of the edit fails until it has pulled the deletion
  };
  const Case cases[] = {{"the edit went out after the deletion", false}, {"the edit still waits", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag_id = send(pair[0], "POST", "/api/tags", {{"name", "edited " + std::to_string(++n)}}, 201)["id"];
    const std::string note_id = send(pair[1], "POST", "/api/notes", {{"text", "<p>Rome</p>"}}, 201)["id"];
    const std::string path = "/api/notes/" + note_id;
    ASSERT_TRUE(same_on_both(pair, "/api/tags/" + tag_id, kTagFields));
    send(pair[1], "POST", "/api/tags/entity/note/" + note_id + "/" + tag_id, Json(), 201);
    ASSERT_TRUE(tagged_alike_on_both(pair, note_id, Json::array({tag_id})));

    const auto remove = [&] {
      call_json(pair[0], "DELETE", "/api/tags/" + tag_id, 204);
      ASSERT_TRUE(eventually([&] { return latest_from(pair, 0, tag_id).value("operation", "") == "delete"; }));
    };
    pair.cloud().fail("/sync/pull", 503, R"({"detail": "maintenance"})");
    remove();
    const auto edit = [&] { send(pair[1], "PUT", path, {{"text", "<p>Rome in May</p>"}}); };
    if (c.edit_waits) {
      pair.cloud().fail("/sync/push", 503, R"({"detail": "maintenance"})");
      edit();
      pair.cloud().clear_failure("/sync/pull");
      ASSERT_TRUE(pulled_again(pair, 1));
    } else {
      change_and_push(pair, 1, note_id, edit);
    }
    pair.cloud().clear_faults();

    EXPECT_TRUE(eventually([&] { return get(pair[0], path)["text"] == "<p>Rome in May</p>"; }));
    EXPECT_TRUE(same_on_both(pair, path, kNoteFields));
    ASSERT_TRUE(both_poll_again(pair));
    EXPECT_TRUE(tagged_alike_on_both(pair, note_id, Json::array()))
        << "first: " << tag_ids_on(pair[0], "note", note_id).dump() << "\nsecond: " << tag_ids_on(pair[1], "note", note_id).dump();
    for (int index = 0; index < 2; ++index)
      EXPECT_EQ(pair[index].get("/api/tags/" + tag_id).status, 404) << "the deleted tag is back on device " << index;
  }
}

// A device may tag an item that has not reached it yet (the route does not ask for the item):
// when the item arrives, the tag stays on it and travels with it to the device that made it.
TEST_F(DeviceSyncTags, ATagPutOnAnItemBeforeItArrivedStaysOnItOnBoth) {
  const std::string tag_id = send(pair[1], "POST", "/api/tags", {{"name", "early"}}, 201)["id"];
  ASSERT_TRUE(same_on_both(pair, "/api/tags/" + tag_id, kTagFields));
  std::string note_id;
  while_nobody_pulls(pair, {[&] {
                              note_id = send(pair[0], "POST", "/api/notes", {{"text", "<p>Rome</p>"}}, 201)["id"];
                              ASSERT_TRUE(eventually([&] { return !latest_from(pair, 0, note_id).is_null(); }));
                            },
                            [&] { send(pair[1], "POST", "/api/tags/entity/note/" + note_id + "/" + tag_id, Json(), 201); }});

  EXPECT_TRUE(same_on_both(pair, "/api/notes/" + note_id, kNoteFields));
  EXPECT_TRUE(tagged_alike_on_both(pair, note_id, Json::array({tag_id})))
      << "first: " << tag_ids_on(pair[0], "note", note_id).dump() << "\nsecond: " << tag_ids_on(pair[1], "note", note_id).dump();
  ASSERT_TRUE(both_poll_again(pair));
  EXPECT_TRUE(tagged_alike_on_both(pair, note_id, Json::array({tag_id})));
  EXPECT_EQ(get(pair[1], "/api/sync-v2/status")["pull_events"]["tag_links_kept"].value("count", 0), 1);
}

// The second device tags a note that the first deletes before it hears of that: the deletion is
// later and the note goes with its links on both, so the tag counts no use on either.
TEST_F(DeviceSyncTags, ANoteDeletedWhileTheOtherTagsItLeavesTheTagUnusedOnBoth) {
  const std::string tag_id = send(pair[0], "POST", "/api/tags", {{"name", "kept"}}, 201)["id"];
  const std::string note_id = send(pair[0], "POST", "/api/notes", {{"text", "<p>Rome</p>"}}, 201)["id"];
  ASSERT_TRUE(same_on_both(pair, "/api/tags/" + tag_id, kTagFields));
  ASSERT_TRUE(same_on_both(pair, "/api/notes/" + note_id, kNoteFields));
  while_nobody_pulls(pair, {[&] {
                              send(pair[1], "POST", "/api/tags/entity/note/" + note_id + "/" + tag_id, Json(), 201);
                              ASSERT_TRUE(eventually([&] { return !latest_from(pair, 1, note_id).is_null(); }));
                            },
                            [&] {
                              call_json(pair[0], "DELETE", "/api/notes/" + note_id, 204);
                              ASSERT_TRUE(eventually([&] {
                                const Json latest = latest_from(pair, 0, note_id);
                                return latest.is_object() && latest.value("operation", "") == "delete";
                              }));
                            }});

  const auto uses = [&](int index) {
    const Json tag = reply_or_null(pair[index], "/api/tags/" + tag_id);
    return tag.is_object() ? tag.value("usage_count", -1) : -1;
  };
  for (int index = 0; index < 2; ++index)
    EXPECT_TRUE(eventually([&] { return uses(index) == 0 && pair[index].get("/api/notes/" + note_id).status == 404; }))
        << "device " << index << " counts " << uses(index);
  ASSERT_TRUE(both_poll_again(pair));
  for (int index = 0; index < 2; ++index) EXPECT_EQ(uses(index), 0) << "device " << index;
}

// ---- A device that comes back after a while away ---------------------------------------------

// The items of `content_id` that device `index` pushed so far.
std::size_t pushed_items_of(DeviceSyncPair& pair, int index, const std::string& content_id) {
  std::size_t items = 0;
  for (const auto& push : pair.cloud().sync().pushes_from(pair.device_id(index)))
    for (const auto& item : push.items) items += item.value("content_id", "") == content_id ? 1 : 0;
  return items;
}

// Stops back end `index` cleanly, runs `while_away` and starts it again; it recovers its secret
// (the memory store lost it with the process) as a user would.
void away_while(DeviceSyncPair& pair, int index, const std::function<void()>& while_away) {
  ASSERT_EQ(pair.stop(index), 0);
  while_away();
  pair.start(index);
  call_json(pair[index], "POST", "/api/sync-v2/recover/regenerate", 200);
}

TEST_F(DeviceSyncReturn, ADeviceBackFromAStopTakesWhatChangedMeanwhileAndSendsNoneOfItBack) {
  struct Case {
    const char* what;
    int last_writer;      // the device whose change of the note was the last before the stop
    bool folder_deleted;  // the note was in a folder, which the staying device deletes first
  };
  const Case cases[] = {{"the note last changed on the device that stays", 0, false},
                        {"the note last changed on the device that goes away", 1, false},
                        {"the note's folder deleted before it moved", 0, true}};
  const auto make_folder = [&](const std::string& name) -> std::string {
    const std::string id = send(pair[0], "POST", "/api/folders", {{"name", name}, {"entity_type", "note"}}, 201)["id"];
    EXPECT_TRUE(same_on_both(pair, "/api/folders/" + id, kFolderFields));
    return id;
  };
  const std::string folder_id = make_folder("Trips");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string first_folder = c.folder_deleted ? make_folder("Drafts") : std::string();
    Json note_body = {{"text", "<p>Rome</p>"}};
    if (c.folder_deleted) note_body["folder_id"] = first_folder;
    const std::string note_id = send(pair[0], "POST", "/api/notes", note_body, 201)["id"];
    const std::string path = "/api/notes/" + note_id;
    ASSERT_TRUE(same_on_both(pair, path, kNoteFields));
    if (c.last_writer == 1) {
      send(pair[1], "PUT", path, {{"text", "<p>Rome, from the second</p>"}});
      ASSERT_TRUE(eventually([&] { return get(pair[0], path)["text"] == "<p>Rome, from the second</p>"; }));
    }

    // Moved, then edited four times, all while the second device is away.
    away_while(pair, 1, [&] {
      if (c.folder_deleted)
        change_and_push(pair, 0, note_id, [&] { call_json(pair[0], "DELETE", "/api/folders/" + first_folder, 204); });
      change_and_push(pair, 0, note_id, [&] { send(pair[0], "PUT", path, {{"folder_id", folder_id}}); });
      for (int n = 1; n <= 4; ++n)
        change_and_push(pair, 0, note_id, [&] { send(pair[0], "PUT", path, {{"text", "<p>Rome, draft " + std::to_string(n) + "</p>"}}); });
    });
    const std::size_t pushed_before = pushed_items_of(pair, 1, note_id);

    const auto moved_and_edited = [&](int index) {
      const Json note = reply_or_null(pair[index], path);
      return note.is_object() && note["folder_id"] == folder_id && note["text"] == "<p>Rome, draft 4</p>";
    };
    EXPECT_TRUE(eventually([&] { return moved_and_edited(1); })) << "second: " << reply_or_null(pair[1], path).dump();
    EXPECT_TRUE(same_on_both(pair, path, kNoteFields));
    ASSERT_TRUE(both_poll_again(pair));
    for (int index = 0; index < 2; ++index)
      EXPECT_TRUE(moved_and_edited(index)) << "device " << index << " lost a change later: " << get(pair[index], path).dump();
    EXPECT_EQ(pushed_items_of(pair, 1, note_id), pushed_before) << "the returning device sent back what it pulled";
  }
}

TEST_F(DeviceSyncReturn, ADeviceWhosePullsFailStillSendsItsOwnChanges) {
  // The second device comes back to a change waiting for it that it cannot pull.
  away_while(pair, 1, [&] {
    send(pair[0], "POST", "/api/notes", {{"text", "<p>made while the second was away</p>"}}, 201);
    pair.cloud().fail("/sync/pull", 503, R"({"detail": "maintenance"})");
  });
  const std::string note_id = send(pair[1], "POST", "/api/notes", {{"text", "<p>made on the second</p>"}}, 201)["id"];
  EXPECT_TRUE(eventually([&] { return !latest_from(pair, 1, note_id).is_null(); }))
      << "the second device's note never went out while its pulls failed";
  pair.cloud().clear_faults();
  EXPECT_TRUE(same_on_both(pair, "/api/notes/" + note_id, kNoteFields));
}

TEST_F(DeviceSyncReturn, ADeletionLaterThanEveryChangeOfTheItemWinsOverTheMergeThatPrecededIt) {
  const std::string folder_id = send(pair[0], "POST", "/api/folders", {{"name", "Trips"}, {"entity_type", "note"}}, 201)["id"];
  ASSERT_TRUE(same_on_both(pair, "/api/folders/" + folder_id, kFolderFields));
  const std::string note_id = send(pair[0], "POST", "/api/notes", {{"text", "<p>Rome</p>"}}, 201)["id"];
  const std::string path = "/api/notes/" + note_id;
  ASSERT_TRUE(same_on_both(pair, path, kNoteFields));

  // The second device merges the first's edit with its own move, then pulls the deletion that
  // came after both.
  while_nobody_pulls(pair, {
      [&] { change_and_push(pair, 0, note_id, [&] { send(pair[0], "PUT", path, {{"text", "<p>Rome in May</p>"}}); }); },
      [&] { change_and_push(pair, 1, note_id, [&] { send(pair[1], "PUT", path, {{"folder_id", folder_id}}); }); },
      [&] {
        call_json(pair[0], "DELETE", path, 204);
        ASSERT_TRUE(eventually([&] {
          const Json latest = latest_from(pair, 0, note_id);
          return latest.is_object() && latest.value("operation", "") == "delete";
        }));
      }});

  EXPECT_TRUE(gone(pair[1], path));
  ASSERT_TRUE(both_poll_again(pair));
  EXPECT_EQ(pair[1].get(path).status, 404);
  EXPECT_EQ(pair[0].get(path).status, 404) << "the deleted note came back: " << pair[0].get(path).body;
}

// A part that differs here only because another item changed (a tag renamed, so the note's own
// copy of it is new) is no change of the user's: while the user's edit of the note's text waits
// to be pushed, a later change of that part from the other device still wins.
TEST_F(DeviceSyncReturn, AWaitingEditKeepsOnlyThePartsTheUserChangedAgainstALaterChangeOfTheOthers) {
  const std::string note_id = send(pair[0], "POST", "/api/notes", {{"text", "<p>Rome</p>"}}, 201)["id"];
  const std::string path = "/api/notes/" + note_id;
  send(pair[0], "PUT", "/api/tags/entity/note/" + note_id, {{"tags", {"alpha"}}});
  const Json tag_ids = tag_ids_on(pair[0], "note", note_id);
  ASSERT_EQ(tag_ids.size(), 1u);
  ASSERT_TRUE(tagged_alike_on_both(pair, note_id, tag_ids));
  const std::string tag_id = tag_ids[0];
  send(pair[0], "PUT", "/api/tags/" + tag_id, {{"display_name", "Beta"}});
  ASSERT_TRUE(same_on_both(pair, "/api/tags/" + tag_id, kTagFields));

  // The first device takes the tag off the note; the second edits the note's text before it sees
  // that, and its edit cannot be pushed at first: it goes out or merges with the untagging first,
  // whichever comes first, and neither may keep the tag.
  while_nobody_pulls(pair, {
      [&] { change_and_push(pair, 0, note_id, [&] { send(pair[0], "PUT", "/api/tags/entity/note/" + note_id, {{"tags", Json::array()}}); }); },
      [&] {
        pair.cloud().fail("/sync/push", 503, R"({"detail": "maintenance"})");
        send(pair[1], "PUT", path, {{"text", "<p>Rome in May</p>"}});
      }});
  EXPECT_TRUE(eventually([&] { return get(pair[0], path)["text"] == "<p>Rome in May</p>"; }));
  EXPECT_TRUE(same_on_both(pair, path, kNoteFields));
  ASSERT_TRUE(both_poll_again(pair));
  EXPECT_TRUE(tagged_alike_on_both(pair, note_id, Json::array()))
      << "first: " << tag_ids_on(pair[0], "note", note_id).dump() << "\nsecond: " << tag_ids_on(pair[1], "note", note_id).dump();
}

// A task list deleted on one device while the other files a task in it or edits a task of it:
// whichever arrives first, the task ends standalone on both, stored alike.
TEST_F(DeviceSyncFields, ATaskOfAListDeletedMeanwhileEndsStandaloneAndAlikeOnBoth) {
  struct Case {
    const char* what;
    bool made_before;  // the task was in the list on both before; else the second files it there
  };
  const Case cases[] = {{"filed on the second while the first deletes the list", false},
                        {"edited on the second while the first deletes its list", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string list_id = send(pair[0], "POST", "/api/task-lists", {{"name", "Errands"}}, 201)["id"];
    ASSERT_TRUE(same_on_both(pair, "/api/task-lists/" + list_id, kTaskListFields));
    std::string task_id;
    const auto file_task = [&] {
      task_id = send(pair[1], "POST", "/api/tasks", {{"text", "Buy milk"}, {"list_id", list_id}}, 201)["id"];
    };
    if (c.made_before) {
      file_task();
      ASSERT_TRUE(same_on_both(pair, "/api/tasks/" + task_id, {"/text", "/list_id", "/updated_at"}));
    }
    const auto delete_list = [&] {
      call_json(pair[0], "DELETE", "/api/task-lists/" + list_id, 204);
      ASSERT_TRUE(eventually([&] { return latest_from(pair, 0, list_id).value("operation", "") == "delete"; }));
    };
    const auto second_writes = [&] {
      if (c.made_before) send(pair[1], "PUT", "/api/tasks/" + task_id, {{"text", "Buy oat milk"}});
      else file_task();
      ASSERT_TRUE(eventually([&] { return !latest_from(pair, 1, task_id).is_null(); }));
    };
    while_nobody_pulls(pair, {delete_list, second_writes});

    EXPECT_TRUE(gone(pair[1], "/api/task-lists/" + list_id));
    ASSERT_TRUE(both_poll_again(pair));
    EXPECT_TRUE(stored_alike(pair, "tasks", task_id, {"text", "list_id", "updated_at"}));
    for (int index = 0; index < 2; ++index)
      EXPECT_EQ(stored_row(pair, index, "tasks", task_id, {"list_id"}), Json({{"list_id", nullptr}}))
          << "device " << index << " keeps the deleted list";
  }
}

// A folder is gone once deleted, so only the deleting device's own record tells it from one that
// has not arrived yet: a note filed in it or edited on the other device meanwhile ends at the top
// level on both, as the deletion left the notes it held, stored alike.
TEST_F(DeviceSyncFields, ANoteOfAFolderDeletedMeanwhileEndsAtTheTopLevelAndAlikeOnBoth) {
  struct Case {
    const char* what;
    bool made_before;    // the note was on both before the second writes
    bool filed_before;   // ... and in the folder
  };
  const Case cases[] = {{"made in the folder on the second while the first deletes it", false, false},
                        {"moved into the folder on the second while the first deletes it", true, false},
                        {"edited on the second while the first deletes its folder", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder_id = send(pair[0], "POST", "/api/folders", {{"name", "Trips"}, {"entity_type", "note"}}, 201)["id"];
    ASSERT_TRUE(same_on_both(pair, "/api/folders/" + folder_id, kFolderFields));
    std::string note_id;
    if (c.made_before) {
      Json note = {{"text", "<p>Rome</p>"}};
      if (c.filed_before) note["folder_id"] = folder_id;
      note_id = send(pair[1], "POST", "/api/notes", note, 201)["id"];
      ASSERT_TRUE(same_on_both(pair, "/api/notes/" + note_id, kNoteFields));
    }
    const auto delete_folder = [&] {
      call_json(pair[0], "DELETE", "/api/folders/" + folder_id, 204);
      ASSERT_TRUE(eventually([&] { return latest_from(pair, 0, folder_id).value("operation", "") == "delete"; }));
    };
    const auto second_writes = [&] {
      if (!c.made_before)
        note_id = send(pair[1], "POST", "/api/notes", {{"text", "<p>Rome</p>"}, {"folder_id", folder_id}}, 201)["id"];
      else if (c.filed_before)
        send(pair[1], "PUT", "/api/notes/" + note_id, {{"text", "<p>Rome in May</p>"}});
      else
        send(pair[1], "PUT", "/api/notes/" + note_id, {{"folder_id", folder_id}});
      ASSERT_TRUE(eventually([&] { return !latest_from(pair, 1, note_id).is_null(); }));
    };
    while_nobody_pulls(pair, {delete_folder, second_writes});

    EXPECT_TRUE(gone(pair[1], "/api/folders/" + folder_id));
    ASSERT_TRUE(both_poll_again(pair));
    EXPECT_TRUE(stored_alike(pair, "notes", note_id, {"text", "folder_id", "updated_at"}));
    for (int index = 0; index < 2; ++index)
      EXPECT_EQ(stored_row(pair, index, "notes", note_id, {"folder_id"}), Json({{"folder_id", nullptr}}))
          << "device " << index << " keeps the deleted folder";
  }
}

TEST_F(DeviceSyncFields, ACompletedTaskStaysListedOnEveryDevice) {
  const std::string task_id = send(pair[0], "POST", "/api/tasks", {{"text", "File the report"}}, 201)["id"];
  send(pair[0], "POST", "/api/tasks/" + task_id + "/complete", Json());
  EXPECT_TRUE(same_on_both(pair, "/api/tasks/" + task_id, {"/is_completed", "/is_current", "/completed_at"}));
  for (int index = 0; index < 2; ++index) {
    bool listed = false;
    for (const auto& task : get(pair[index], "/api/tasks?completed=true")) listed = listed || task["id"] == task_id;
    EXPECT_TRUE(listed) << "device " << index;
  }
}

TEST_F(DeviceSyncFields, EmptyFieldsTravelAsTheyAreStoredNullStayingNullBothWays) {
  auto& first = pair[0];
  const std::string folder = send(first, "POST", "/api/folders", {{"name", "Plain"}, {"entity_type", "note"}}, 201)["id"];
  const std::string person = send(first, "POST", "/api/people", {{"name", "Alan Turing"}}, 201)["id"];
  const std::string task = send(first, "POST", "/api/tasks", {{"text", "Bare task"}}, 201)["id"];
  const std::string tag = send(first, "POST", "/api/tags", {{"name", "plain"}}, 201)["id"];
  const std::string note = send(first, "POST", "/api/notes", {{"text", "<p>untitled</p>"}}, 201)["id"];
  const std::string read = send(first, "POST", "/api/reads", {{"url", "http://127.0.0.1:9/plain"}}, 201)["id"];
  const std::string find = send(first, "POST", "/api/finds", {{"name", "Plain tool"}}, 201)["id"];
  const std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> rows = {
      {"folders", folder, {"name", "parent_id", "entity_type", "color", "icon", "sort_order"}},
      {"people", person, {"name", "company", "role", "notes"}},
      {"tasks", task, {"text", "description", "due_date", "list_id", "note_id"}},
      {"tags", tag, {"name", "display_name", "color"}},
      {"notes", note, {"title", "text", "folder_id"}},
      {"reads", read, {"url", "title", "source_domain", "favicon_url", "notes", "summary"}},
      {"finds", find, {"name", "url", "source_domain", "icon_url", "description"}}};
  for (const auto& [table, id, columns] : rows) EXPECT_TRUE(stored_alike(pair, table, id, columns));
  EXPECT_TRUE(stored_row(pair, 1, "notes", note, {"title"})["title"].is_null());

  // Edited on the second device, the untitled note comes back untitled.
  send(pair[1], "PUT", "/api/notes/" + note, {{"text", "<p>still untitled</p>"}});
  EXPECT_TRUE(eventually([&] { return stored_row(pair, 0, "notes", note, {"text"})["text"] == "<p>still untitled</p>"; }));
  EXPECT_TRUE(stored_row(pair, 0, "notes", note, {"title"})["title"].is_null());
}

// ---- What one device writes is stored as the same text on the other ---------------------------

TEST_F(DeviceSyncShape, RowsMadeOnOneDeviceStoreTheSameTimesOnBothAlsoAfterAnEdit) {
  auto& first = pair[0];
  const std::string folder = send(first, "POST", "/api/folders", {{"name", "Dated"}, {"entity_type", "note"}}, 201)["id"];
  const std::string person = send(first, "POST", "/api/people", {{"name", "Edsger Dijkstra"}}, 201)["id"];
  const std::string task = send(first, "POST", "/api/tasks", {{"text", "Write up"}}, 201)["id"];
  const std::string subtask =
      send(first, "POST", "/api/tasks/" + task + "/subtasks", {{"text", "Outline"}}, 201)["id"];
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"folders", folder}, {"people", person}, {"tasks", task}, {"subtasks", subtask}};
  for (const auto& [table, id] : rows) EXPECT_TRUE(stored_alike(pair, table, id, {"created_at", "updated_at"}));

  // A change of the subtask moves its own time on the writer; the receiver keeps that time.
  send(first, "POST", "/api/tasks/" + task + "/subtasks/" + subtask + "/complete", Json());
  EXPECT_TRUE(eventually([&] { return stored_row(pair, 1, "subtasks", subtask, {"is_completed"})["is_completed"] == 1; }));
  EXPECT_TRUE(stored_alike(pair, "subtasks", subtask, {"is_completed", "completed_at", "created_at", "updated_at"}));
}

// The mention of `person_id` in note `note_id` as back end `index` stores it, or null.
Json stored_mention(DeviceSyncPair& pair, int index, const std::string& note_id, const std::string& person_id) {
  const auto db = database::open_connection(pair[index].data_dir() / "zoral.db", database::Connection::Mode::read_only);
  const auto row = db->query_one("SELECT mention_text, position FROM note_people WHERE note_id = ? AND person_id = ?",
                                 {note_id, person_id});
  if (!row) return Json();
  return {{"mention_text", (*row)["mention_text"].as_optional_text().value_or("<null>")},
          {"position", (*row)["position"].is_int() ? Json((*row)["position"].as_int()) : Json()}};
}

TEST_F(DeviceSyncShape, AMentionIsStoredAlikeOnBothAlsoWhenItsPersonArrivesAfterTheNote) {
  struct Case {
    std::string what;
    bool person_after_note;  // the person's latest version reaches the second device after the note
  };
  const std::vector<Case> cases = {{"the person arrives first", false}, {"the person arrives after the note", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& first = pair[0];
    // While the second device does not pull, the person, then the note, then a change of the
    // person reach the service: the person's version in the service is then the later one.
    if (c.person_after_note) pair.cloud().fail("/sync/count", 200, R"({"pending_count": 0})");
    const std::string person_id = send(first, "POST", "/api/people", {{"name", "Barbara Liskov " + c.what}}, 201)["id"];
    if (!c.person_after_note) {
      ASSERT_TRUE(same_on_both(pair, "/api/people/" + person_id, {"/name"}));
    }
    const std::string mention = "<span class=\"mention\" data-id=\"" + person_id +
                                "\" data-label=\"Barbara Liskov\">@Barbara Liskov</span>";
    const std::string note_id = send(first, "POST", "/api/notes", {{"text", "<p>Talk by " + mention + "</p>"}}, 201)["id"];
    ASSERT_TRUE(eventually([&] { return pushes_of(pair, 0, note_id) > 0; }));
    if (c.person_after_note)
      change_and_push(pair, 0, person_id, [&] { send(first, "PUT", "/api/people/" + person_id, {{"role", "Speaker"}}); });
    pair.cloud().clear_faults();

    const Json written = stored_mention(pair, 0, note_id, person_id);
    ASSERT_TRUE(written.is_object());
    ASSERT_TRUE(written["position"].is_number()) << written.dump();
    EXPECT_TRUE(eventually([&] { return stored_mention(pair, 1, note_id, person_id) == written; }))
        << "second: " << stored_mention(pair, 1, note_id, person_id).dump() << " first: " << written.dump();
    EXPECT_TRUE(same_on_both(pair, "/api/notes/" + note_id, kNoteFields));
  }
}

// ---- A person merged on one device ---------------------------------------------------------

// The note editor's markup of a mention of `person_id`.
std::string mention_markup(const std::string& person_id, const std::string& label) {
  return "<span class=\"mention\" data-id=\"" + person_id + "\" data-label=\"" + label + "\">@" + label + "</span>";
}

// The people that back end `index` links note `note_id` to in the rows `sql` selects (a person_id
// for the bound note id).
std::set<std::string> people_of_note(DeviceSyncPair& pair, int index, const std::string& note_id, const std::string& sql) {
  const auto db = database::open_connection(pair[index].data_dir() / "zoral.db", database::Connection::Mode::read_only);
  std::set<std::string> people;
  for (const auto& row : db->query(sql, {note_id})) people.insert(row["person_id"].as_text());
  return people;
}

std::set<std::string> mentioned_in(DeviceSyncPair& pair, int index, const std::string& note_id) {
  return people_of_note(pair, index, note_id, "SELECT person_id FROM note_people WHERE note_id = ?");
}

// The people a note's interactions are with: each device derives them from the notes written there.
std::set<std::string> interactions_of(DeviceSyncPair& pair, int index, const std::string& note_id) {
  return people_of_note(pair, index, note_id,
                        "SELECT person_id FROM person_interactions WHERE content_type = 'note' AND content_id = ?");
}

TEST_F(DeviceSyncPeople, APersonMergedOnOneDeviceLeavesEveryMentionAndInteractionWithTheKeptPersonOnBoth) {
  auto& first = pair[0];
  auto& second = pair[1];
  const std::string kept = send(first, "POST", "/api/people", {{"name", "Ada Lovelace"}}, 201)["id"];
  const std::string merged = send(first, "POST", "/api/people", {{"name", "Ada King"}}, 201)["id"];
  ASSERT_TRUE(same_on_both(pair, "/api/people/" + kept, {"/name"}));
  ASSERT_TRUE(same_on_both(pair, "/api/people/" + merged, {"/name"}));
  const Json note_body = {{"text", "<p>Tea with " + mention_markup(merged, "Ada King") + "</p>"}};
  const auto note_on = [&](int index) -> std::string { return send(pair[index], "POST", "/api/notes", note_body, 201)["id"]; };

  const std::string live_note = note_on(1);
  const std::string deleted_note = note_on(0);
  ASSERT_TRUE(same_on_both(pair, "/api/notes/" + live_note, kNoteFields));
  ASSERT_TRUE(same_on_both(pair, "/api/notes/" + deleted_note, kNoteFields));
  call_json(first, "DELETE", "/api/notes/" + deleted_note, 204);
  ASSERT_TRUE(gone(second, "/api/notes/" + deleted_note));
  // The first merges; the second, not knowing it yet, writes another note that mentions the person.
  std::string late_note;
  while_nobody_pulls(pair, {
      [&] {
        change_and_push(pair, 0, kept, [&] { send(first, "POST", "/api/people/" + kept + "/merge", {{"source_id", merged}}); });
      },
      [&] {
        late_note = note_on(1);
        ASSERT_TRUE(eventually([&] { return pushes_of(pair, 1, late_note) > 0; }));
      }});
  ASSERT_TRUE(gone(second, "/api/people/" + merged));

  const std::set<std::string> only_kept = {kept};
  struct Case {
    std::string what, note_id;
    std::set<std::string> mentioned;
  };
  const std::vector<Case> cases = {{"a live note of the second", live_note, only_kept},
                                   {"a note deleted before the merge: its mentions went with it", deleted_note, {}},
                                   {"a note the second wrote before the merge reached it", late_note, only_kept}};
  const auto mentioned_as_expected_on_both = [&](const Case& c) {
    return mentioned_in(pair, 0, c.note_id) == c.mentioned && mentioned_in(pair, 1, c.note_id) == c.mentioned;
  };
  for (const auto& c : cases)
    EXPECT_TRUE(eventually([&] { return mentioned_as_expected_on_both(c); }))
        << c.what << ": first " << ::testing::PrintToString(mentioned_in(pair, 0, c.note_id)) << ", second "
        << ::testing::PrintToString(mentioned_in(pair, 1, c.note_id)) << ", kept " << kept;
  ASSERT_TRUE(both_poll_again(pair));
  for (const auto& c : cases) EXPECT_TRUE(mentioned_as_expected_on_both(c)) << c.what << ": changed later";
  // The interactions the second derived from its own notes went to the kept person there too.
  for (const auto& note_id : {live_note, late_note}) EXPECT_EQ(interactions_of(pair, 1, note_id), only_kept) << note_id;
}

TEST(DeviceSyncLinking, ChangesMadeBetweenRegistrationAndLinkingArriveOnceTheSecondJoins) {
  DeviceSyncPair pair;
  const Json note = send(pair[0], "POST", "/api/notes", {{"text", "<p>Before the link</p>"}}, 201);
  ASSERT_TRUE(both_poll_again(pair));
  EXPECT_EQ(pair.cloud().requests_to("/sync/push").size(), 0u) << "pushed with no other device to receive it";
  pair.link();
  EXPECT_TRUE(same_on_both(pair, "/api/notes/" + note["id"].get<std::string>(), kNoteFields));
}

// What the first back end logs once its first peer check found the second device (its buffer
// holds every change back until then), and when a push finds the service's port closed.
constexpr std::string_view kPushEnabled = "[SyncV2] Peer device(s) detected — push enabled";
constexpr std::string_view kPushRefused = "[SyncV2] Push failed: Cannot reach sync server";

bool has_logged(const BackendProcess& backend, std::string_view line) {
  return eventually([&] { return backend.output().find(line) != std::string::npos; });
}

TEST(DeviceSyncRestarts, AStopSendsChangesStillInTheirDebounce) {
  // A 0.5 s debounce, still waiting at the stop; the first poll (and peer check) after 5 s.
  DeviceSyncPair slow({.time_scale = 6});
  // The device list answers late, as on a loaded machine: the change must wait for the back end
  // to know its peer, not for the request to reach the service.
  slow.cloud().stall("/sync/devices", std::chrono::milliseconds(1500));
  slow.link();
  ASSERT_TRUE(has_logged(slow[0], kPushEnabled));
  const Json note = send(slow[0], "POST", "/api/notes", {{"text", "<p>Just in time</p>"}}, 201);
  EXPECT_EQ(slow.restart(0), 0);
  EXPECT_EQ(slow.cloud().sync().latest_versions(slow.device_id(0)).count(note["id"]), 1u)
      << "the change waiting in its debounce was not sent before the exit";
}

TEST_F(DeviceSync, AKilledBackEndRecoversItsSecretAndSendsTheChangeWithNoSecretLeftBehind) {
  const std::string identity_file = (pair.home(0) / ".config" / "zoral" / "instance.json").string();
  const std::string device_id = Json::parse(file_text(identity_file))["sync_device_id"];
  const Json note = send(pair[0], "POST", "/api/notes", {{"text", "<p>Written before the crash</p>"}}, 201);
  pair.restart(0, /*hard=*/true);

  EXPECT_EQ(get(pair[0], "/api/sync-v2/recovery-status")["state"], "recoverable");
  const Json recovered = call_json(pair[0], "POST", "/api/sync-v2/recover/regenerate", 200);
  EXPECT_EQ(recovered["device_id"], device_id);
  EXPECT_TRUE(same_on_both(pair, "/api/notes/" + note["id"].get<std::string>(), kNoteFields));
  EXPECT_EQ(Json::parse(file_text(identity_file))["sync_device_id"], device_id);

  pair[0].stop();
  pair[1].stop();
  // No secret the fake handed out, nor the signing key made from it, is in either home: data
  // folder, database, identity file or the process's output.
  const auto secrets = pair.cloud().sync().issued_secrets();
  ASSERT_FALSE(secrets.empty());
  for (int index = 0; index < 2; ++index) {
    const std::string stored = every_file_under(pair.home(index));
    for (const auto& secret : secrets) {
      EXPECT_EQ(stored.find(secret), std::string::npos) << "a device secret under home " << index;
      EXPECT_EQ(stored.find(sync::hmac_key_for_secret(secret)), std::string::npos) << "a signing key under home " << index;
    }
  }
}

// The `last_error` of the status route: its kind and reason, or two empty texts when it is null.
std::pair<std::string, std::string> last_error(const BackendProcess& backend) {
  const Json error = get(backend, "/api/sync-v2/status")["last_error"];
  if (!error.is_object()) return {};
  EXPECT_TRUE(error.contains("since")) << error.dump();
  return {error.value("kind", ""), error.value("reason", "")};
}

// How many times the back end's output holds `line`.
std::size_t times_logged(const BackendProcess& backend, std::string_view line) {
  const std::string output = backend.output();
  std::size_t count = 0;
  for (auto at = output.find(line); at != std::string::npos; at = output.find(line, at + line.size())) ++count;
  return count;
}

TEST_F(DeviceSyncStatus, ChangesMadeWhileTheSecretCannotBeReadAreKeptAndTravelOnceItIsRecovered) {
  // The memory store forgets the secret at the restart, as a locked keyring hides it; the
  // device id stays in instance.json.
  pair.restart(0);
  const Json note = send(pair[0], "POST", "/api/notes", {{"text", "<p>Written while locked</p>"}}, 201);
  const Json status = get(pair[0], "/api/sync-v2/status");
  EXPECT_EQ(status["is_registered"], false);
  EXPECT_EQ(status["pending_push"], 1) << status.dump();
  EXPECT_EQ(last_error(pair[0]).first, "credentials_missing");

  call_json(pair[0], "POST", "/api/sync-v2/recover/regenerate", 200);
  EXPECT_TRUE(same_on_both(pair, "/api/notes/" + note["id"].get<std::string>(), kNoteFields));
  EXPECT_EQ(last_error(pair[0]).first, "");
  EXPECT_TRUE(eventually([&] { return get(pair[0], "/api/sync-v2/status")["pending_push"] == 0; }));
  EXPECT_EQ(times_logged(pair[0], "held up (credentials_missing):"), 1u);
}

TEST_F(DeviceSyncStatus, AClockOffByMoreThanFiveMinutesShowsInStatusAndInTheLogUntilItIsSetRight) {
  ASSERT_TRUE(has_logged(pair[0], kPushEnabled));
  // The service's clock 12 minutes behind: to it, this device's clock is 12 minutes ahead.
  pair.cloud().sync().set_clock_offset(std::chrono::minutes(-12));
  const Json note = send(pair[0], "POST", "/api/notes", {{"text", "<p>Written with a wrong clock</p>"}}, 201);
  EXPECT_TRUE(eventually([&] { return last_error(pair[0]).first == "signature_refused"; }));
  EXPECT_NE(last_error(pair[0]).second.find("clock is 12 minutes ahead of the service's"), std::string::npos)
      << last_error(pair[0]).second;
  // Every request is refused meanwhile (pushes and polls alike); the log says so once.
  const auto polls = pair.cloud().requests_to("/sync/count").size();
  ASSERT_TRUE(pair.cloud().wait_for_requests("/sync/count", polls + 3));
  EXPECT_EQ(times_logged(pair[0], "held up (signature_refused):"), 1u);

  pair.cloud().sync().set_clock_offset(std::chrono::seconds(0));
  EXPECT_TRUE(same_on_both(pair, "/api/notes/" + note["id"].get<std::string>(), kNoteFields));
  EXPECT_TRUE(eventually([&] { return last_error(pair[0]).first.empty(); }));
  EXPECT_TRUE(has_logged(pair[0], "no longer held up (signature_refused)"));
  EXPECT_EQ(times_logged(pair[0], "held up (signature_refused):"), 1u);
}

TEST(DeviceSyncBackOff, ChangesMadeWhileAPushBacksOffWaitForTheWaitThatARateLimitAskedFor) {
  // An hour is a minute at the pair's time scale; the back-off schedule's own first wait would be
  // half a second, and every debounce fifty milliseconds.
  for (const std::string& retry_after : {std::string("3600"), http_date(unix_now() + 3600)}) {
    SCOPED_TRACE("Retry-After: " + retry_after);
    DeviceSyncPair pair;
    pair.link();
    ASSERT_TRUE(has_logged(pair[0], kPushEnabled));
    FakeCloud& cloud = pair.cloud();
    cloud.fail("/sync/push", 429, R"({"detail": "Too many requests"})", {{"Retry-After", retry_after}});
    const auto pushes = cloud.requests_to("/sync/push").size();
    send(pair[0], "POST", "/api/notes", {{"text", "<p>Refused</p>"}}, 201);
    ASSERT_TRUE(cloud.wait_for_requests("/sync/push", pushes + 1));
    for (int n = 0; n < 3; ++n) {
      send(pair[0], "POST", "/api/notes", {{"text", "<p>While backing off " + std::to_string(n) + "</p>"}}, 201);
      // A poll later, the note's debounce has long fired.
      const auto polls = cloud.requests_to("/sync/count").size();
      ASSERT_TRUE(cloud.wait_for_requests("/sync/count", polls + 2));
    }
    EXPECT_EQ(cloud.requests_to("/sync/push").size(), pushes + 1);
    EXPECT_EQ(get(pair[0], "/api/sync-v2/status")["pending_push"], 4);
  }
}

// Holds the next push at the fake for longer than the back end waits for a reply; later pushes
// pass again. The fake accepts the held push after the back end gave up, stamped after the
// changes that followed it.
void stall_the_next_push_past_its_time_out(FakeCloud& cloud) {
  const auto pushes = cloud.requests_to("/sync/push").size();
  cloud.stall("/sync/push", sync::SyncV2Timeouts{}.request + std::chrono::seconds(1));
  ASSERT_TRUE(cloud.wait_for_requests("/sync/push", pushes + 1, kPatience));
  cloud.stall("/sync/push", std::chrono::milliseconds(0));
}

TEST(DeviceSyncFaults, NothingIsLostWhileTheFakeFailsEveryThirdRequest) {
  DeviceSyncPair pair;
  pair.link();
  // Pushes must be under way before the refusal window, or no push meets it.
  ASSERT_TRUE(has_logged(pair[0], kPushEnabled));
  FakeCloud& cloud = pair.cloud();
  cloud.fail_every(3, "/sync/", 500, R"({"detail": "overloaded"})");
  std::vector<std::string> ids;
  for (int n = 0; n < 200; ++n) {
    if (n == 40) cloud.refuse_connections();
    if (n == 50) {
      ASSERT_TRUE(has_logged(pair[0], kPushRefused)) << "no push met the refusal";
      cloud.accept_connections();
    }
    if (n == 100) stall_the_next_push_past_its_time_out(cloud);
    const int kind = n % 4;
    if (kind < 2 || ids.empty()) {
      ids.push_back(send(pair[0], "POST", "/api/notes", {{"text", "<p>n" + std::to_string(n) + "</p>"}}, 201)["id"]);
    } else if (kind == 2) {
      send(pair[0], "PUT", "/api/notes/" + ids.back(), {{"text", "<p>edited " + std::to_string(n) + "</p>"}});
    } else {
      call_json(pair[0], "DELETE", "/api/notes/" + ids.front(), 204);
      ids.erase(ids.begin());
    }
  }
  cloud.clear_faults();
  EXPECT_EQ(get(pair[0], "/api/notes?limit=500").size(), ids.size());
  // The stalled push gives up only after the back end's time-out, and its items go again one
  // time-out later.
  EXPECT_TRUE(same_on_both(pair, "/api/notes?limit=500", kNoteFields));
  for (int index = 0; index < 2; ++index)
    EXPECT_TRUE(eventually([&] { return get(pair[index], "/api/sync-v2/status")["pending_push"] == 0; }))
        << "device " << index;
}

}  // namespace
}  // namespace zoral::test
