// Device sync end to end: two real back ends linked through the fake sync service. Items of
// every kind written on one appear on the other through its own routes; edits come back;
// deletions hold against older versions still in flight; a note edited on both at once ends
// the same on both; nothing pulled is pushed back; changes made before the link arrive; a
// stop, a kill and a recovery lose nothing and leave no secret behind; and nothing is lost
// while the fake fails every third request.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/device_sync_pair.hpp"
#include "fakes/fake_sync_service.hpp"
#include "sync/signing.hpp"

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

// Waits until GET `path` answers the same on both back ends (and 200 on both); on time-out the
// failure shows both replies.
::testing::AssertionResult same_on_both(DeviceSyncPair& pair, const std::string& path) {
  const bool same = DeviceSyncPair::eventually([&] {
    const Json first = reply_or_null(pair[0], path);
    return !first.is_null() && first == reply_or_null(pair[1], path);
  });
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << path << "\nfirst: " << reply_or_null(pair[0], path).dump()
                                       << "\nsecond: " << reply_or_null(pair[1], path).dump();
}

// Waits until GET `path` on `backend` answers 404.
bool gone(const BackendProcess& backend, const std::string& path) {
  return DeviceSyncPair::eventually([&] { return backend.get(path).status == 404; });
}

std::string text_of_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every file under `folder`, read whole.
std::string every_file_under(const std::filesystem::path& folder) {
  std::string all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) all += text_of_file(entry.path());
  return all;
}

class DeviceSync : public ::testing::Test {
 protected:
  void SetUp() override { pair.link(); }

  DeviceSyncPair pair;
};

TEST_F(DeviceSync, ItemsOfEveryKindArriveWithTheSameFieldsAndEditsComeBack) {
  auto& first = pair[0];
  const Json person = send(first, "POST", "/api/people",
                           {{"name", "Ada Lovelace"},
                            {"contacts", {{{"contact_type", "email"}, {"contact_value", "ada@example.org"},
                                           {"is_primary", true}}}}},
                           201);
  const std::string person_id = person["id"];
  const std::string mention = "<span class=\"mention\" data-id=\"" + person_id +
                              "\" data-label=\"Ada Lovelace\">@Ada Lovelace</span>";
  const Json note = send(first, "POST", "/api/notes", {{"text", "<p>Lunch with " + mention + "</p>"}}, 201);
  const std::string note_id = note["id"];
  send(first, "PUT", "/api/tags/entity/note/" + note_id, {{"tags", {"travel"}}});
  const Json list = send(first, "POST", "/api/task-lists", {{"name", "Errands"}}, 201);
  const Json task = send(first, "POST", "/api/tasks", {{"text", "Buy milk"}, {"list_id", list["id"]}}, 201);
  const std::string task_id = task["id"];
  send(first, "POST", "/api/tasks/" + task_id + "/subtasks", {{"text", "Oat"}}, 201);
  send(first, "POST", "/api/tasks/" + task_id + "/subtasks", {{"text", "Soy"}}, 201);
  const Json folder = send(first, "POST", "/api/folders", {{"name", "Articles"}, {"entity_type", "read"}}, 201);
  // A loopback address: the extraction never fetches it, so nothing leaves the machine.
  const Json read = send(first, "POST", "/api/reads",
                         {{"url", "http://127.0.0.1:9/article"}, {"title", "An article"}, {"folder_id", folder["id"]}},
                         201);
  send(first, "PUT", "/api/settings/display_name", {{"value", "Ada"}});

  for (const std::string& path :
       {"/api/people/" + person_id, "/api/notes/" + note_id, "/api/tags/entity/note/" + note_id,
        "/api/task-lists/" + list["id"].get<std::string>(), "/api/tasks/" + task_id + "/details",
        "/api/folders/" + folder["id"].get<std::string>(), "/api/reads/" + read["id"].get<std::string>(),
        std::string("/api/settings/display_name")})
    EXPECT_TRUE(same_on_both(pair, path));

  send(pair[1], "PUT", "/api/notes/" + note_id, {{"text", "<p>Dinner instead</p>"}});
  EXPECT_TRUE(DeviceSyncPair::eventually(
      [&] { return reply_or_null(first, "/api/notes/" + note_id).value("text", "") == "<p>Dinner instead</p>"; }));
  EXPECT_TRUE(same_on_both(pair, "/api/notes/" + note_id));
}

TEST_F(DeviceSync, DeletionsPropagateAndOlderVersionsInFlightNeverReviveThem) {
  const Json note = send(pair[0], "POST", "/api/notes", {{"text", "<p>Short-lived</p>"}}, 201);
  const std::string path = "/api/notes/" + note["id"].get<std::string>();
  ASSERT_TRUE(same_on_both(pair, path));

  // The second device pulls nothing for a while: an edit and the deletion both wait for it at
  // the fake, the older version first.
  pair.cloud().stall("/sync/pull", std::chrono::seconds(3));
  send(pair[0], "PUT", path, {{"text", "<p>Edited</p>"}});
  ASSERT_TRUE(pair.cloud().wait_for_requests("/sync/push", 3, std::chrono::seconds(10)));
  call_json(pair[0], "DELETE", path, 204);
  EXPECT_TRUE(gone(pair[1], path));
  pair.cloud().clear_faults();
  // Several more passes later the note is still gone on both.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(pair[1].get(path).status, 404);
  EXPECT_EQ(pair[0].get(path).status, 404);
}

TEST_F(DeviceSync, ANoteEditedOnBothAtOnceEndsTheSameOnBoth) {
  for (const bool whole_seconds : {false, true}) {
    SCOPED_TRACE(whole_seconds ? "whole-second timestamps" : "microsecond timestamps");
    pair.cloud().sync().set_whole_second_timestamps(whole_seconds);
    const Json note = send(pair[0], "POST", "/api/notes", {{"text", "<p>Both</p>"}}, 201);
    const std::string path = "/api/notes/" + note["id"].get<std::string>();
    ASSERT_TRUE(same_on_both(pair, path));
    std::thread other([&] { send(pair[1], "PUT", path, {{"text", "<p>From the second</p>"}}); });
    send(pair[0], "PUT", path, {{"text", "<p>From the first</p>"}});
    other.join();
    ASSERT_TRUE(same_on_both(pair, path));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(get(pair[0], path), get(pair[1], path));
  }
}

TEST_F(DeviceSync, NeitherBackEndPushesAnItemItOnlyPulled) {
  std::set<std::string> written_on[2];
  for (int index = 0; index < 2; ++index)
    for (int n = 0; n < 3; ++n)
      written_on[index].insert(
          send(pair[index], "POST", "/api/notes", {{"text", "<p>note " + std::to_string(n) + "</p>"}}, 201)["id"]);
  for (int index = 0; index < 2; ++index)
    for (const auto& id : written_on[index]) ASSERT_TRUE(same_on_both(pair, "/api/notes/" + id));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (int index = 0; index < 2; ++index)
    for (const auto& push : pair.cloud().sync().pushes_from(pair.device_id(index)))
      for (const auto& item : push.items)
        EXPECT_FALSE(written_on[1 - index].count(item.value("content_id", "")))
            << "device " << index << " pushed back " << item.dump();
}

TEST(DeviceSyncLinking, ChangesMadeBetweenRegistrationAndLinkingArriveOnceTheSecondJoins) {
  DeviceSyncPair pair;
  const Json note = send(pair[0], "POST", "/api/notes", {{"text", "<p>Before the link</p>"}}, 201);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(pair.cloud().requests_to("/sync/push").size(), 0u) << "pushed with no other device to receive it";
  pair.link();
  EXPECT_TRUE(same_on_both(pair, "/api/notes/" + note["id"].get<std::string>()));
}

// Waits until the polling of device `index` has checked for peers: its first count, then a
// device list after it. Until then its buffer holds every change back.
bool knows_its_peer(DeviceSyncPair& pair, int index) {
  return DeviceSyncPair::eventually([&] {
    bool counted = false;
    for (const auto& request : pair.cloud().requests()) {
      if (request.header("X-Zoral-Device-ID") != pair.device_id(index)) continue;
      const auto path = path_without_query(request.path);
      if (path == "/sync/count") counted = true;
      else if (counted && path == "/sync/devices") return true;
    }
    return false;
  });
}

TEST(DeviceSyncRestarts, AStopSendsChangesStillInTheirDebounce) {
  // A 0.5 s debounce, still waiting at the stop; the first poll (and peer check) after 5 s.
  DeviceSyncPair slow({.time_scale = 6});
  slow.link();
  ASSERT_TRUE(knows_its_peer(slow, 0));
  const Json note = send(slow[0], "POST", "/api/notes", {{"text", "<p>Just in time</p>"}}, 201);
  EXPECT_EQ(slow.restart(0), 0);
  EXPECT_EQ(slow.cloud().sync().latest_versions(slow.device_id(0)).count(note["id"]), 1u)
      << "the change waiting in its debounce was not sent before the exit";
}

TEST_F(DeviceSync, AKilledBackEndRecoversItsSecretAndSendsTheChangeWithNoSecretLeftBehind) {
  const std::string identity_file = (pair.home(0) / ".config" / "zoral" / "instance.json").string();
  const std::string device_id = Json::parse(text_of_file(identity_file))["sync_device_id"];
  const Json note = send(pair[0], "POST", "/api/notes", {{"text", "<p>Written before the crash</p>"}}, 201);
  pair.restart(0, /*hard=*/true);

  EXPECT_EQ(get(pair[0], "/api/sync-v2/recovery-status")["state"], "recoverable");
  const Json recovered = call_json(pair[0], "POST", "/api/sync-v2/recover/regenerate", 200);
  EXPECT_EQ(recovered["device_id"], device_id);
  EXPECT_TRUE(same_on_both(pair, "/api/notes/" + note["id"].get<std::string>()));
  EXPECT_EQ(Json::parse(text_of_file(identity_file))["sync_device_id"], device_id);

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

TEST(DeviceSyncFaults, NothingIsLostWhileTheFakeFailsEveryThirdRequest) {
  DeviceSyncPair pair;
  pair.link();
  pair.cloud().fail_every(3, "/sync/", 500, R"({"detail": "overloaded"})");
  std::vector<std::string> ids;
  for (int n = 0; n < 200; ++n) {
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
  pair.cloud().clear_faults();
  EXPECT_TRUE(same_on_both(pair, "/api/notes?limit=500"));
  for (int index = 0; index < 2; ++index)
    EXPECT_TRUE(DeviceSyncPair::eventually([&] { return get(pair[index], "/api/sync-v2/status")["pending_push"] == 0; }))
        << "device " << index;
}

}  // namespace
}  // namespace zoral::test
