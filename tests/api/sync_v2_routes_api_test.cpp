// /api/sync-v2 over HTTP against the fake sync service: every route in each standing of this
// desktop (installation without signing key, installation registered, device registered)
// against each kind of reply the cloud service gives, with the exact details the desktop
// shows; bodies refused with nothing sent; deregistration with the cloud service offline; the
// recovery states and both recoveries; a snapshot only for an active device of the account.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_cloud.hpp"
#include "support/backend_process.hpp"

namespace zoral::test {
namespace {

using http::Json;

// The word "broken" comes back at the end of the details that mapped() builds and of several
// literal expectations below, so it has to change in all of them together.
constexpr const char* kCloudDetail = R"({"detail": "broken"})";

// The requests a sync route may send: to the device sync endpoints and the registration. The back
// end's background services (the inbox's device check among them) call others whenever they run.
std::size_t route_requests(const FakeCloud& fake) {
  // The log is copied once, so begin() and end() belong to the same sequence while the back end
  // may still be sending.
  const auto requests = fake.requests();
  return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [](const ReceivedRequest& request) {
    // Both are prefix matches: "/sync/" takes in paths with ids such as /sync/devices/d1/revoke.
    return request.path.starts_with("/sync/") || request.path.starts_with("/api/register");
  }));
}

// One kind of reply of the cloud service; status 0 is a refused connection.
struct CloudReply {
  const char* name;
  // Zero is not an HTTP status, so expect_mapped() turns it into a refused connection instead of a
  // planted reply.
  int status;
};

// Of these, 410 is the one HTTP status that the desktop answers with a different one (500), and
// "refused" is the one case with no HTTP reply behind it.
const std::vector<CloudReply> kFailures = {{"401", 401}, {"403", 403}, {"409", 409}, {"410", 410},
                                           {"429", 429}, {"500", 500}, {"refused", 0}};

// A route that calls the cloud service at `cloud_path`, under the route's context and the
// client operation's own.
struct CloudRoute {
  const char* method;
  const char* path;
  // Has to pass the route's own body check, or the answer is a 422 and the cloud service is not
  // called.
  const char* body;
  // For a route that makes several cloud calls, this is the call that is made to fail; the client
  // context below must belong to the same call.
  const char* cloud_path;
  const char* context;
  const char* client_context;
};

// What the route answers when the cloud service gives `reply` with kCloudDetail.
std::pair<int, std::string> mapped(const CloudRoute& route, const CloudReply& reply) {
  // For /api/sync-v2/bootstrap/status, a 403 gives 403 with "Bootstrap status check failed: Count
  // check failed: broken", a 500 puts "Server error (500): " before "broken", and a refused
  // connection gives 503 with "Bootstrap status check failed: Could not reach sync server".
  const std::string context = std::string(route.context) + ": ";
  // Returns before the inner context is built, because an unreachable service is reported under
  // the route's context alone.
  if (reply.status == 0) return {503, context + "Could not reach sync server"};
  const std::string inner = std::string(route.client_context) + ": ";
  if (reply.status == 500) return {500, context + inner + "Server error (500): broken"};
  // A 410 becomes a 500 but keeps the plain wording: the "Server error" text goes with a 500 from
  // the cloud service, not with a 500 answered by the desktop.
  const int status = reply.status == 410 ? 500 : reply.status;
  return {status, context + inner + "broken"};
}

// The memory store loses its secrets when the process ends, which the recovery tests use to reach
// the "recoverable" state by a restart.
BackendOptions options_for(const FakeCloud& fake) {
  return {.env = {{"ZORAL_PROXY_URL", fake.base_url()}, {"ZORAL_CREDENTIAL_STORE", "memory"}}};
}

// GoogleTest builds a new fixture for each test, so request counts and planted replies start
// afresh, and the fake outlives the back ends that are local to a test body.
class SyncV2Routes : public ::testing::Test {
 protected:
  // A failed ASSERT leaves the test body early, possibly before its own clean-up, so the fake is
  // put back in order here as well.
  void TearDown() override {
    fake.clear_faults();
    fake.accept_connections();
  }

  // A back end whose installation is registered; with `device` its device too.
  std::unique_ptr<BackendProcess> start(bool device, const TempDir* home = nullptr) {
    // A test that restarts the back end passes its own home, so that the second process finds the
    // files of the first.
    auto backend = home ? std::make_unique<BackendProcess>(*home, options_for(fake))
                        : std::make_unique<BackendProcess>(options_for(fake));
    // The installation has to come first: without its signing key the device registration answers
    // 503 and sends nothing.
    call_json(*backend, "POST", "/api/ai/register", 200);
    if (device) register_device(*backend);
    return backend;
  }
  // Expects a 200, so it suits an installation that holds no device yet, here or at the cloud
  // service; the tests of refusals send the request themselves.
  static Json register_device(const BackendProcess& backend) {
    return call_json(backend, "POST", "/api/sync-v2/register", 200, R"({"device_name": "Route desk"})");
  }

  // Runs `route` against every failure of the cloud service.
  void expect_mapped(const BackendProcess& backend, const CloudRoute& route) {
    // One back end takes all the failures in turn, so this also shows that a failure changes
    // nothing that the next attempt depends on. Had a failed registration been kept, the next
    // would answer "Already registered for sync V2" instead of the mapped detail. Callers can go
    // on to the successful call afterwards.
    for (const auto& reply : kFailures) {
      // Names the route and the reply in a failure message, since the checks below are the same
      // lines for all combinations.
      SCOPED_TRACE(std::string(route.path) + " against " + reply.name);
      if (reply.status) fake.fail(route.cloud_path, reply.status, kCloudDetail);
      else fake.refuse_connections();
      const auto [status, detail] = mapped(route, reply);
      const auto answer = backend.send(route.method, route.path, route.body);
      // Both kinds of fault are lifted before the checks, whichever was set, so the next round
      // starts from a working cloud service.
      fake.clear_faults();
      fake.accept_connections();
      EXPECT_EQ(answer.status, status) << answer.body;
      // Compares the whole body, so an extra field beside the detail fails too.
      EXPECT_EQ(Json::parse(answer.body), Json({{"detail", detail}}));
    }
  }
  // Counts from the start of the test and includes requests answered by a planted reply, so a
  // check that nothing more was sent compares with an earlier count.
  std::size_t sent_to(const std::string& path) const { return fake.requests_to(path).size(); }

  FakeCloud fake;
};

// The expected status tells which check ran first: routes that need a registered device answer
// 400, while the two that would create one get as far as the missing signing key and answer 503.
TEST_F(SyncV2Routes, WithoutSigningKeyTheRegistrationCheckComesFirstThenTheClientCheck) {
  BackendProcess backend(options_for(fake));  // installation never registered
  // The bootstrap request carries a valid body, so that its 400 comes from the registration check
  // and not a 422 from the body check.
  for (const auto& [method, path, body] : std::vector<std::array<const char*, 3>>{
           {"POST", "/api/sync-v2/link-code", ""},
           {"GET", "/api/sync-v2/devices", ""},
           {"POST", "/api/sync-v2/devices/d1/revoke", ""},
           {"POST", "/api/sync-v2/deregister", ""},
           {"POST", "/api/sync-v2/bootstrap/generate", R"({"target_device_id": "d1"})"},
           {"GET", "/api/sync-v2/bootstrap/status", ""}}) {
    EXPECT_EQ(call_json(backend, method, path, 400, body), Json({{"detail", "Not registered for sync V2"}})) << path;
  }
  EXPECT_EQ(call_json(backend, "POST", "/api/sync-v2/register", 503, R"({"device_name": "Desk"})"),
            Json({{"detail", "Instance not registered with proxy"}}));
  EXPECT_EQ(call_json(backend, "POST", "/api/sync-v2/recover/reset", 503),
            Json({{"detail", "Instance not registered with proxy"}}));
  // Status and recovery status still answer 200 here; the full comparison fixes the exact set of
  // fields, with null for what is unknown and zero for the counts.
  EXPECT_EQ(call_json(backend, "GET", "/api/sync-v2/status", 200),
            Json({{"is_registered", false}, {"sync_enabled", false}, {"last_push_at", nullptr},
                  {"last_pull_at", nullptr}, {"device_id", nullptr}, {"stale", false}, {"pending_push", 0},
                  {"failed_push", 0}, {"last_error", nullptr}, {"pull_events", Json::object()}}));
  EXPECT_EQ(call_json(backend, "GET", "/api/sync-v2/recovery-status", 200),
            Json({{"state", "not_registered"}, {"needs_recovery", false}, {"recommended_action", "register"}}));
  // Stricter than route_requests(): with no installation registered, not even a background service
  // has called the cloud.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(SyncV2Routes, RegistrationMapsEveryCloudFailureThenRegistersOnceAndRefusesASecond) {
  auto backend = start(false);
  // The route and the client operation use the same words, so a 403 reads "Registration failed:
  // Registration failed: broken".
  expect_mapped(*backend, {"POST", "/api/sync-v2/register", R"({"device_name": "Desk"})", "/sync/register",
                           "Registration failed", "Registration failed"});
  EXPECT_EQ(call_json(*backend, "GET", "/api/sync-v2/status", 200)["is_registered"], false);

  const Json registered = register_device(*backend);
  EXPECT_EQ(registered["status"], "registered");
  ASSERT_TRUE(registered["device_id"].is_string()) << registered.dump();
  // The exact field count makes any added field fail, a secret included, whatever name it has.
  EXPECT_EQ(registered.size(), 3u) << "no secret in the reply: " << registered.dump();
  // The attempts made by expect_mapped() are already in this count, so it is compared with itself
  // below rather than with 1.
  const std::size_t sent = sent_to("/sync/register");
  // This 409 is the desktop's own: its detail has no context in front, unlike a 409 passed on from
  // the cloud service.
  EXPECT_EQ(call_json(*backend, "POST", "/api/sync-v2/register", 409, R"({"device_name": "Desk"})"),
            Json({{"detail", "Already registered for sync V2"}}));
  EXPECT_EQ(sent_to("/sync/register"), sent);

  const Json status = call_json(*backend, "GET", "/api/sync-v2/status", 200);
  EXPECT_EQ(status["is_registered"], true);
  EXPECT_EQ(status["sync_enabled"], true);
  EXPECT_EQ(status["device_id"], registered["device_id"]);
  EXPECT_EQ(call_json(*backend, "GET", "/api/sync-v2/recovery-status", 200),
            Json({{"state", "registered"}, {"needs_recovery", false}, {"recommended_action", nullptr}}));
}

TEST_F(SyncV2Routes, ConcurrentRegistrationsRegisterOneDeviceAndTheOthersAnswer409) {
  auto backend = start(false);
  // Sized before the threads start and not resized after, so each thread writes its own element
  // and needs no lock.
  std::vector<int> statuses(4);
  std::vector<std::thread> callers;
  for (auto& status : statuses)
    callers.emplace_back([&] { status = backend->send("POST", "/api/sync-v2/register", R"({"device_name": "Desk"})").status; });
  // Joining comes before the counts because it makes the written statuses visible here, and a
  // thread destroyed while still joinable ends the program.
  for (auto& caller : callers) caller.join();
  // One 200 and three 409s account for all four callers, which leaves no room for another answer;
  // the single cloud request then shows that the losers were turned away locally.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), 3);
  EXPECT_EQ(sent_to("/sync/register"), 1u);
}

TEST_F(SyncV2Routes, RegisteredRoutesMapEveryCloudFailureUnderTheirContext) {
  auto backend = start(true);
  // The bootstrap generation is made to fail at /sync/devices, where it looks up the target, hence
  // "List devices failed" as its inner context; a failure at the upload is checked in the snapshot
  // test.
  for (const CloudRoute& route : std::vector<CloudRoute>{
           {"POST", "/api/sync-v2/link-code", "", "/sync/link-code", "Link code generation failed",
            "Link code generation failed"},
           {"POST", "/api/sync-v2/devices/peer%20one%3F/revoke", "", "/sync/devices/peer%20one%3F/revoke",
            "Revoke device failed", "Revoke device failed"},
           {"GET", "/api/sync-v2/bootstrap/status", "", "/sync/count", "Bootstrap status check failed",
            "Count check failed"},
           {"POST", "/api/sync-v2/bootstrap/generate", R"({"target_device_id": "peer"})", "/sync/devices",
            "Bootstrap generation failed", "List devices failed"}})
    expect_mapped(*backend, route);

  // The device list alone answers an unreachable cloud service with no devices.
  fake.refuse_connections();
  EXPECT_EQ(call_json(*backend, "GET", "/api/sync-v2/devices", 200), Json({{"devices", Json::array()}}));
  fake.accept_connections();
  // Unlike a refused connection, an HTTP error still reaches the caller, with the same context
  // twice because route and client share the words.
  fake.fail("/sync/devices", 403, kCloudDetail);
  EXPECT_EQ(call_json(*backend, "GET", "/api/sync-v2/devices", 403),
            Json({{"detail", "List devices failed: List devices failed: broken"}}));
  fake.clear_faults();
  // None of the failures above, the 401 and 410 included, made the desktop drop its registration.
  EXPECT_EQ(call_json(*backend, "GET", "/api/sync-v2/status", 200)["is_registered"], true);
}

TEST_F(SyncV2Routes, RegisteredRoutesAnswerTheCloudServicesReplies) {
  auto backend = start(true);
  const Json code = call_json(*backend, "POST", "/api/sync-v2/link-code", 200);
  EXPECT_TRUE(code["code"].is_string()) << code.dump();
  EXPECT_TRUE(code.contains("expires_at")) << code.dump();

  const Json devices = call_json(*backend, "GET", "/api/sync-v2/devices", 200);
  // The list holds the device that start(true) registered and no other; the ASSERT guards the
  // index on the next check.
  ASSERT_EQ(devices["devices"].size(), 1u) << devices.dump();
  EXPECT_EQ(devices["devices"][0]["status"], "active");

  EXPECT_EQ(call_json(*backend, "GET", "/api/sync-v2/bootstrap/status", 200),
            Json({{"bootstrap_requests", Json::array()}}));

  // A device id travels as one percent-encoded path segment.
  fake.fail("/sync/devices/a%20b%3Fc%23d/revoke", 200, R"({"revoked": true, "pending_items_deleted": 2})");
  EXPECT_EQ(call_json(*backend, "POST", "/api/sync-v2/devices/a%20b%3Fc%23d/revoke", 200),
            Json({{"revoked", true}, {"pending_items_deleted", 2}}));
  EXPECT_EQ(sent_to("/sync/devices/a%20b%3Fc%23d/revoke"), 1u);
}

TEST_F(SyncV2Routes, BadBodiesAnswer422WithDetailAndSendNothing) {
  // No device is registered, so the 422 for the bootstrap route also shows that the body is
  // checked before the registration, which would answer 400.
  auto backend = start(false);
  // Counted after start(), whose own registration may be among the requests.
  const auto before = route_requests(fake);
  for (const char* key : {"device_name", "target_device_id"}) {
    const std::string route = std::string(key) == "device_name" ? "/api/sync-v2/register" : "/api/sync-v2/bootstrap/generate";
    // In order: a missing key, a wrong type, an empty string, one character more than the 200
    // accepted below, and a list around a valid string.
    for (const Json& value : {Json(), Json(5), Json(""), Json(std::string(201, 'x')), Json::array({"x"})}) {
      // The null value stands for "no such key": it becomes an empty object, not a body with an
      // explicit null.
      const Json body = value.is_null() ? Json::object() : Json({{key, value}});
      const Json reply = call_json(*backend, "POST", route, 422, body.dump());
      ASSERT_TRUE(reply["detail"].is_array()) << reply.dump();
      // The location names the offending field, for example ["body", "device_name"].
      EXPECT_EQ(reply["detail"][0]["loc"], Json::array({"body", key})) << body.dump();
    }
    EXPECT_EQ(call_json(*backend, "POST", route, 422, "not json")["detail"][0]["type"], "json_invalid");
  }
  EXPECT_EQ(route_requests(fake), before);
  // Two hundred characters are accepted.
  EXPECT_EQ(call_json(*backend, "POST", "/api/sync-v2/register", 200,
                      Json({{"device_name", std::string(200, 'x')}}).dump())["status"],
            "registered");
}

TEST_F(SyncV2Routes, ASnapshotGoesOnlyToAnActiveDeviceOfTheAccount) {
  auto backend = start(true);
  const std::string own_id = call_json(*backend, "GET", "/api/sync-v2/status", 200)["device_id"];
  // The planted list has this desktop, a revoked device and an active peer; it stays in force for
  // the rest of the test, so the target lookup gives the same result for each request.
  fake.fail("/sync/devices", 200,
            Json({{"devices",
                   {{{"device_id", own_id}, {"device_name", "Route desk"}, {"device_type", "desktop"}, {"status", "active"}},
                    {{"device_id", "gone"}, {"device_name", "Old"}, {"device_type", "desktop"}, {"status", "revoked"}},
                    {{"device_id", "peer"}, {"device_name", "Laptop"}, {"device_type", "desktop"}, {"status", "active"}}}}})
                .dump());
  // A revoked device and an unknown one get the same 404, and the zero count below shows that the
  // refusal comes before any upload.
  for (const char* target : {"gone", "stranger"})
    EXPECT_EQ(call_json(*backend, "POST", "/api/sync-v2/bootstrap/generate", 404,
                        Json({{"target_device_id", target}}).dump()),
              Json({{"detail", "Device not found"}}));
  EXPECT_EQ(sent_to("/sync/bootstrap"), 0u);

  fake.fail("/sync/bootstrap", 200, R"({"stored": true, "chunk_index": 0, "size_bytes": 10})");
  const Json done = call_json(*backend, "POST", "/api/sync-v2/bootstrap/generate", 200, R"({"target_device_id": "peer"})");
  EXPECT_EQ(done["status"], "complete");
  EXPECT_EQ(done["chunks_uploaded"], 1) << "an empty store sends the chunk with the settings";
  ASSERT_EQ(sent_to("/sync/bootstrap"), 1u);
  // The id in the reply must be the one that was uploaded, since it is what ties the two together.
  EXPECT_EQ(fake.requests_to("/sync/bootstrap")[0].json()["snapshot_id"], done["snapshot_id"]);

  // Replaces the planted success for the same path. The lookup still succeeds, so the inner
  // context is now that of the upload.
  fake.fail("/sync/bootstrap", 409, kCloudDetail);
  EXPECT_EQ(call_json(*backend, "POST", "/api/sync-v2/bootstrap/generate", 409, R"({"target_device_id": "peer"})"),
            Json({{"detail", "Bootstrap generation failed: Bootstrap upload failed: broken"}}));
}

TEST_F(SyncV2Routes, DeregistrationCompletesLocallyAndSaysWhetherTheCloudRevokedTheDevice) {
  auto backend = start(true);
  fake.refuse_connections();
  // The route answers 200 although the cloud service cannot be reached: the local part is done
  // anyway, and server_revoked with revocation_error report the rest.
  const Json offline = call_json(*backend, "POST", "/api/sync-v2/deregister", 200);
  fake.accept_connections();
  EXPECT_EQ(offline["status"], "deregistered");
  EXPECT_EQ(offline["server_revoked"], false);
  EXPECT_NE(offline["revocation_error"].get<std::string>().find("Cannot reach sync server"), std::string::npos)
      << offline.dump();
  EXPECT_EQ(call_json(*backend, "GET", "/api/sync-v2/status", 200)["is_registered"], false);
  // The second call finds no local registration, which shows that the offline one really removed
  // it.
  EXPECT_EQ(call_json(*backend, "POST", "/api/sync-v2/deregister", 400), Json({{"detail", "Not registered for sync V2"}}));
  // The device the cloud service never revoked still holds this installation's place.
  EXPECT_EQ(call_json(*backend, "POST", "/api/sync-v2/register", 409, R"({"device_name": "Desk"})"),
            Json({{"detail", "Registration failed: Registration failed: This installation already has a device"}}));

  // The reset clears the device left behind at the cloud service, so the registration within the
  // same call is no longer refused with the 409 above.
  std::string device_id = call_json(*backend, "POST", "/api/sync-v2/recover/reset", 200)["registration"]["device_id"];
  // Here the cloud service answers but refuses. The deregistration still succeeds, and
  // revocation_error carries the client's context alone, without one from the route.
  fake.fail("/sync/devices/" + device_id + "/revoke", 403, kCloudDetail);
  EXPECT_EQ(call_json(*backend, "POST", "/api/sync-v2/deregister", 200),
            Json({{"status", "deregistered"}, {"server_revoked", false}, {"revocation_error", "Revoke device failed: broken"}}));
  fake.clear_faults();

  device_id = call_json(*backend, "POST", "/api/sync-v2/recover/reset", 200)["registration"]["device_id"];
  // On full success revocation_error is absent, not null, as the comparison covers the whole body.
  EXPECT_EQ(call_json(*backend, "POST", "/api/sync-v2/deregister", 200),
            Json({{"status", "deregistered"}, {"server_revoked", true}}));
  EXPECT_EQ(sent_to("/sync/devices/" + device_id + "/revoke"), 1u);
  EXPECT_EQ(call_json(*backend, "GET", "/api/sync-v2/recovery-status", 200)["state"], "not_registered");
  // Revoked at the cloud service, the installation registers a device again.
  EXPECT_EQ(register_device(*backend)["status"], "registered");
}

// Tests use this path both to read what the back end wrote and to change it between two runs.
std::filesystem::path identity_file(const std::filesystem::path& home) {
  return home / ".config" / "zoral" / "instance.json";
}

// The device id the identity file mirrors, or nothing.
std::optional<std::string> mirrored_device_id(const BackendProcess& backend) {
  // A missing or incomplete file makes parse() throw, so it fails the test instead of passing for
  // "no device id".
  const Json identity = Json::parse(std::ifstream(identity_file(backend.home())));
  // Nothing is returned when the key is absent; a key with a null value would make get() throw.
  if (!identity.contains("sync_device_id")) return std::nullopt;
  return identity["sync_device_id"].get<std::string>();
}

TEST_F(SyncV2Routes, AfterLostCredentialsTheStatusShowsTheStoresSwitchAndWaitingChangesAsRecoveryStatusDoes) {
  TempDir home;
  auto backend = start(true, &home);
  // Three notes make three waiting changes, and the same 3 is expected after the restart, so the
  // number has to come from stored data and not from the memory of the process.
  for (int i = 0; i < 3; ++i) call_json(*backend, "POST", "/api/notes", 201, R"({"text": "<p>Waiting change</p>"})");
  EXPECT_EQ(call_json(*backend, "GET", "/api/sync-v2/status", 200)["pending_push"], 3);

  backend->stop();  // the in-memory credential store forgets the device at exit
  // The assignment creates the new process before it destroys the old object, so without the
  // stop() above two back ends would share one home for a while.
  backend = std::make_unique<BackendProcess>(home, options_for(fake));
  EXPECT_EQ(call_json(*backend, "GET", "/api/sync-v2/recovery-status", 200)["state"], "recoverable");
  const Json status = call_json(*backend, "GET", "/api/sync-v2/status", 200);
  EXPECT_EQ(status["is_registered"], false);
  EXPECT_EQ(status["sync_enabled"], true);
  EXPECT_EQ(status["pending_push"], 3);
  // The id is shown as null while the secret is gone, even though the installation is recoverable.
  EXPECT_TRUE(status["device_id"].is_null());
}

TEST_F(SyncV2Routes, RecoveryRegeneratesTheSecretOfAKnownDeviceAndRefusesOtherwise) {
  TempDir home;
  auto backend = start(true, &home);
  // With the credentials intact the route refuses; this detail is an object with an error code and
  // a message, not a plain string.
  EXPECT_EQ(call_json(*backend, "POST", "/api/sync-v2/recover/regenerate", 400),
            Json({{"detail",
                   {{"error", "already_registered"}, {"message", "Already registered — no recovery needed."}}}}));
  const auto device_id = mirrored_device_id(*backend);
  // An ASSERT, because the value is dereferenced further down.
  ASSERT_TRUE(device_id);

  // The in-memory credential store forgets the secret at exit; the identity file keeps the id.
  backend->stop();
  backend = std::make_unique<BackendProcess>(home, options_for(fake));
  EXPECT_EQ(call_json(*backend, "GET", "/api/sync-v2/recovery-status", 200),
            Json({{"state", "recoverable"}, {"needs_recovery", true}, {"recommended_action", "regenerate_secret"}}));
  // Runs before the successful recovery: the state has to stay recoverable through all the
  // failures, or a later round would answer "already_registered".
  expect_mapped(*backend, {"POST", "/api/sync-v2/recover/regenerate", "", "/sync/regenerate-secret",
                           "Recovery failed", "Regenerate secret failed"});
  const Json recovered = call_json(*backend, "POST", "/api/sync-v2/recover/regenerate", 200);
  EXPECT_EQ(recovered["status"], "recovered");
  // The device keeps its id, so this renews the secret of the same device, where a reset gives a
  // new one.
  EXPECT_EQ(recovered["device_id"], *device_id);
  EXPECT_TRUE(recovered["instance_id"].is_string());
  const Json status = call_json(*backend, "GET", "/api/sync-v2/status", 200);
  EXPECT_EQ(status["is_registered"], true);
  EXPECT_EQ(status["sync_enabled"], true);
  EXPECT_EQ(call_json(*backend, "POST", "/api/sync-v2/link-code", 200).contains("code"), true);

  // Deregistered, the identity file forgets the id too: nothing left to recover.
  call_json(*backend, "POST", "/api/sync-v2/deregister", 200);
  EXPECT_FALSE(mirrored_device_id(*backend));
  EXPECT_EQ(call_json(*backend, "POST", "/api/sync-v2/recover/regenerate", 400),
            Json({{"detail",
                   {{"error", "device_id_not_found"},
                    {"message", "Device ID not found in instance.json. Use /recover/reset instead."}}}}));
}

TEST_F(SyncV2Routes, RecoveryWithoutSigningKeyAnswers503) {
  TempDir home;
  auto backend = start(true, &home);
  // The identity file is edited below, so the process that writes it must have ended.
  backend->stop();
  // An identity that lost its signing key but still mirrors the device id.
  Json identity = Json::parse(std::ifstream(identity_file(home.path())));
  // Makes sure the missing key is what is being tested: with no device id either, the route would
  // have another reason to refuse.
  ASSERT_TRUE(identity.contains("sync_device_id"));
  identity["signing_key"] = nullptr;
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // next process reads it.
  std::ofstream(identity_file(home.path())) << identity.dump();
  backend = std::make_unique<BackendProcess>(home, options_for(fake));
  const auto before = route_requests(fake);
  EXPECT_EQ(call_json(*backend, "POST", "/api/sync-v2/recover/regenerate", 503),
            Json({{"detail", "Instance not registered with proxy"}}));
  EXPECT_EQ(route_requests(fake), before);
}

// Without secret storage nothing can be registered (the cloud service would issue a secret this
// desktop cannot keep), and an unreadable store reads as no registration: never a bare 500.
TEST_F(SyncV2Routes, WithoutSecretStorageRegisteringAnswers503AndTheRestReadUnregistered) {
  BackendOptions options = options_for(fake);
  options.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/zoral-bus";
  // Drops the memory store that options_for() sets; the name is listed as unset too, so that a
  // value in the environment of the test run does not bring it back.
  options.env.erase("ZORAL_CREDENTIAL_STORE");
  options.unset_env = {"ZORAL_CREDENTIAL_STORE", "DISPLAY"};
  BackendProcess backend(options);
  // Registering the installation works without secret storage, so the 503s below come from the
  // store and not from a missing signing key.
  call_json(backend, "POST", "/api/ai/register", 200);
  const auto before = route_requests(fake);
  const Json unavailable = {{"detail", "Secure token storage is unavailable"}};
  EXPECT_EQ(call_json(backend, "POST", "/api/sync-v2/register", 503, R"({"device_name": "Route desk"})"), unavailable);
  // The refusal has to come before the cloud call: a reset that went ahead would revoke the
  // devices and then have nowhere to keep the new secret. The unchanged count at the end checks
  // this.
  EXPECT_EQ(call_json(backend, "POST", "/api/sync-v2/recover/reset", 503), unavailable);
  EXPECT_EQ(call_json(backend, "GET", "/api/sync-v2/status", 200)["is_registered"], false);
  EXPECT_EQ(call_json(backend, "GET", "/api/sync-v2/recovery-status", 200)["state"], "not_registered");
  EXPECT_EQ(call_json(backend, "GET", "/api/sync-v2/devices", 400), Json({{"detail", "Not registered for sync V2"}}));
  EXPECT_EQ(route_requests(fake), before);
}

TEST_F(SyncV2Routes, ResetRevokesEveryDeviceThenRegistersThisDesktopAnew) {
  auto backend = start(true);
  // Kept to show afterwards that the desktop got a new id and not its old one back.
  const std::string old_id = call_json(*backend, "GET", "/api/sync-v2/status", 200)["device_id"];
  // Each failure leaves the credentials as they were: the reset never reached the cloud service.
  expect_mapped(*backend, {"POST", "/api/sync-v2/recover/reset", "", "/sync/reset-devices", "Recovery failed",
                           "Reset devices failed"});
  const Json reset = call_json(*backend, "POST", "/api/sync-v2/recover/reset", 200);
  EXPECT_EQ(reset["status"], "recovered");
  EXPECT_TRUE(reset["reset"].contains("revoked_count")) << reset.dump();
  ASSERT_TRUE(reset["registration"]["device_id"].is_string()) << reset.dump();
  EXPECT_NE(reset["registration"]["device_id"], old_id);
  // The last registration is the one made by the reset; the first came from start(true).
  const Json registration = fake.requests_to("/sync/register").back().json();
  EXPECT_TRUE(registration["device_name"].get<std::string>().ends_with(" (recovered)")) << registration.dump();
  const Json status = call_json(*backend, "GET", "/api/sync-v2/status", 200);
  // The status must show the id from the reset's reply, so the new credentials have replaced the
  // old ones locally.
  EXPECT_EQ(status["device_id"], reset["registration"]["device_id"]);
  EXPECT_EQ(status["sync_enabled"], true);
  EXPECT_NE(backend->output().find("Reset "), std::string::npos);
}

}  // namespace
}  // namespace zoral::test
