// The device-sync client against the fake cloud service on loopback: each operation's request
// (method, path, exact body bytes, the headers of its signing kind) and its outcome on success,
// a 500 and a refused connection; the mapping of failed replies; registration one at a time;
// and no secret or key in any log line, result or file of the data folder.
#include "sync/client.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <typeindex>

#include "support/cloud_client.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "sync/constants.hpp"
#include "sync/signing.hpp"
#include "utils/json.hpp"

namespace zoral::sync {
namespace {

using namespace std::chrono_literals;
using Json = SyncV2Client::Json;
using test::file_text;

// SetUp() and prepare_for() store this pair, and expect_sent_as() recomputes the device signature
// from it, so a test that puts other credentials in place cannot use that check.
constexpr std::string_view kDeviceId = "device-1";
constexpr std::string_view kSecret = "first-secret-0123";

template <class Run>
std::string sync_error_of(Run run, std::type_index expected) {
  return test::error_of<SyncV2Error>(std::move(run), expected);
}

// With no '?' find() returns npos and substr() keeps the whole string; "/sync/pull?limit=7"
// becomes "/sync/pull". The fake's scripted replies and recorded requests are looked up by this
// form, and the device signature covers it too.
std::string without_query(const std::string& path) { return path.substr(0, path.find('?')); }

// Selects the headers expect_sent_as() demands: device needs the sync signature made with the
// device's key, instance needs the installation's own signature and no sync signature, none must
// carry neither.
enum class Signed { device, instance, none };

// One row of the table that both the success and the failure test walk. Taking the client as an
// argument of run lets the table be built without one and lets a row run more than once.
struct Operation {
  std::string method;
  std::string path;  // as sent
  Signed signing;
  std::string body;  // the exact bytes; empty: none
  // Opens the message of a failed reply: "Push failed" gives "Push failed: Server error (500):
  // boom".
  std::string context;
  std::function<Json(SyncV2Client&)> run;
};

// Every operation with arguments that show its body's order and escaping.
std::vector<Operation> operations(const std::string& instance_id) {
  return {
      {"POST", "/sync/register", Signed::instance,
       R"({"instance_id": ")" + instance_id +
           R"(", "device_name": "Desk caf\u00e9", "device_type": "desktop", "schema_version": 1})",
       "Registration failed", [](SyncV2Client& c) { return c.register_device("Desk caf\xc3\xa9"); }},
      {"POST", "/sync/link-code", Signed::device, "", "Link code generation failed",
       [](SyncV2Client& c) { return c.generate_link_code(); }},
      {"GET", "/sync/devices", Signed::device, "", "List devices failed",
       [](SyncV2Client& c) { return c.list_devices(); }},
      {"POST", "/sync/devices/a%2Fb%20c/revoke", Signed::device, "", "Revoke device failed",
       [](SyncV2Client& c) { return c.revoke_device("a/b c"); }},
      {"GET", "/sync/status", Signed::none, "", "Status check failed", [](SyncV2Client& c) { return c.get_status(); }},
      {"POST", "/sync/push", Signed::device, R"({"items": [{"content_id": "n1", "operation": "delete"}]})",
       "Push failed",
       [](SyncV2Client& c) { return c.push(Json::array({{{"content_id", "n1"}, {"operation", "delete"}}})); }},
      {"GET", "/sync/count", Signed::device, "", "Count check failed", [](SyncV2Client& c) { return c.get_count(); }},
      {"GET", "/sync/pull?limit=7", Signed::device, "", "Pull failed", [](SyncV2Client& c) { return c.pull(7); }},
      {"POST", "/sync/confirm", Signed::device, R"({"item_ids": ["i1", "i2"]})", "Confirm failed",
       [](SyncV2Client& c) { return c.confirm({"i1", "i2"}); }},
      {"POST", "/sync/bootstrap", Signed::device,
       R"({"snapshot_id": "snap-1", "target_device_id": "device-2", "chunk_index": 0, "total_chunks": 2, )"
       R"("time_range_label": "last_7_days", "schema_version": 1, "generated_at": "2026-01-01T00:00:00Z", )"
       R"("blob": {"items": ["\u00e9"]}})",
       "Bootstrap upload failed",
       [](SyncV2Client& c) {
         return c.upload_bootstrap_chunk("snap-1", "device-2", 0, 2, "last_7_days", "2026-01-01T00:00:00Z",
                                         R"({"items": ["\u00e9"]})");
       }},
      {"GET", "/sync/bootstrap/status", Signed::device, "", "Bootstrap status check failed",
       [](SyncV2Client& c) { return c.get_bootstrap_status(); }},
      {"GET", "/sync/bootstrap/chunk/3", Signed::device, "", "Bootstrap chunk download failed",
       [](SyncV2Client& c) { return c.download_bootstrap_chunk(3); }},
      {"POST", "/sync/bootstrap/confirm", Signed::device, R"({"snapshot_id": "snap-1"})", "Bootstrap confirm failed",
       [](SyncV2Client& c) { return c.confirm_bootstrap("snap-1"); }},
      {"POST", "/sync/regenerate-secret", Signed::instance, R"({"device_id": "device-1", "device_name": "Desk"})",
       "Regenerate secret failed", [](SyncV2Client& c) { return c.regenerate_secret("device-1", "Desk"); }},
      {"POST", "/sync/reset-devices", Signed::instance, R"({"confirm": true, "reason": "credential_recovery"})",
       "Reset devices failed", [](SyncV2Client& c) { return c.reset_all_devices(); }},
      {"POST", "/sync/deregister", Signed::device, "", "Deregister failed",
       [](SyncV2Client& c) { return c.deregister(); }},
  };
}

// The replies to these two carry a device_secret, which the client must store and leave out of its
// result, so they need another reply and other checks than the rest.
bool issues_credentials(const Operation& operation) {
  return operation.path == "/sync/register" || operation.path == "/sync/regenerate-secret";
}

// Starts each test as a registered installation holding known device credentials, with the client
// talking to the fake service. A test of the unregistered state must delete the credentials first.
class SyncClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud.client.ensure_registered();
    credentials.store_credentials(std::string(kDeviceId), std::string(kSecret));
  }

  // What the fake answers `operation` with when it succeeds.
  Json success_reply(const Operation& operation) const {
    if (issues_credentials(operation))
      return {{"instance_id", cloud.instance.instance_id()}, {"device_id", "device-9"}, {"device_secret", "issued-secret"}};
    // Echoing the path makes each reply differ, so a result taken from another operation's reply
    // would not compare equal.
    return {{"answered", operation.path}};
  }

  // Puts the credentials back as each operation expects them: none before a registration.
  void prepare_for(const Operation& operation) {
    // Storing again also undoes the row before: registration and a new secret replace the key,
    // while reset and deregistration clear it. Without this the next device request would not
    // match a signature made with kSecret.
    if (operation.path == "/sync/register")
      credentials.delete_credentials();
    else
      credentials.store_credentials(std::string(kDeviceId), std::string(kSecret));
  }

  // Expects exactly one recorded request for the path, so a call that is sent twice fails as well.
  // The ASSERT guards front() against an empty list, but it leaves only this helper and the
  // calling test goes on.
  void expect_sent_as(const Operation& operation) {
    const auto received = cloud.fake.requests_to(without_query(operation.path));
    ASSERT_EQ(received.size(), 1u);
    const auto& request = received.front();
    EXPECT_EQ(request.method, operation.method);
    EXPECT_EQ(request.path, operation.path);
    EXPECT_EQ(request.body, operation.body);
    // The client picks the time when it sends, so the signature can only be recomputed from the
    // header. A missing header becomes an empty string here instead of an error.
    const auto timestamp = request.header("X-Zoral-Timestamp").value_or("");
    switch (operation.signing) {
      case Signed::device:
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_EQ(request.header("X-Zoral-Device-ID"), kDeviceId);
        // Signed over the path without its query but over the full body: the pull is sent to
        // "/sync/pull?limit=7" and signed as "/sync/pull".
        EXPECT_EQ(request.header("X-Zoral-Signature"),
                  sync_v2_signature(kDeviceId, hmac_key_for_secret(kSecret), timestamp, operation.method,
                                    without_query(operation.path), operation.body));
        EXPECT_FALSE(request.header("X-Instance-ID"));
        break;
      case Signed::instance:
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_TRUE(request.signature_valid) << "the installation's signature over the path";
        EXPECT_FALSE(request.header("X-Zoral-Signature"));
        break;
      case Signed::none:
        EXPECT_FALSE(request.header("X-Zoral-Signature"));
        EXPECT_FALSE(request.header("X-Signature"));
        break;
    }
  }

  // Members are initialised in the order they are declared: credentials needs store and
  // cloud.instance, and client needs credentials, so the order must stay as it is.
  test::CloudClientFixture cloud;
  std::shared_ptr<runtime::InMemoryCredentialStore> store =
      std::make_shared<runtime::InMemoryCredentialStore>();
  SyncCredentialManager credentials{store, cloud.instance};
  SyncV2Client client{cloud.client, credentials};
};

TEST_F(SyncClientTest, EveryOperationSendsItsRequestAndReturnsItsReply) {
  for (const Operation& operation : operations(cloud.instance.instance_id())) {
    SCOPED_TRACE(operation.method + " " + operation.path);
    prepare_for(operation);
    // fail() scripts the reply for a path whatever the status, so with 200 it sets up a success.
    cloud.fake.fail(without_query(operation.path), 200, utils::dump_spaced_ascii(success_reply(operation)));
    const Json result = operation.run(client);
    expect_sent_as(operation);
    if (issues_credentials(operation)) {
      // The secret is missing from the result and shows up only as the stored key. The new id
      // comes from the reply: regenerate_secret() is called for "device-1", yet "device-9" is what
      // ends up mirrored in the instance.
      EXPECT_EQ(result, (Json{{"instance_id", cloud.instance.instance_id()}, {"device_id", "device-9"}}));
      EXPECT_EQ(credentials.get_hmac_key(), hmac_key_for_secret("issued-secret"));
      EXPECT_EQ(cloud.instance.get_sync_device_id(), "device-9");
    } else {
      EXPECT_EQ(result, success_reply(operation));
    }
  }
  EXPECT_FALSE(credentials.is_registered()) << "deregistration, the last operation, forgets the credentials";
  EXPECT_FALSE(cloud.instance.get_sync_device_id());
}

TEST_F(SyncClientTest, EveryOperationRaisesOnServerErrorAndRefusedConnection) {
  for (const Operation& operation : operations(cloud.instance.instance_id())) {
    SCOPED_TRACE(operation.method + " " + operation.path);
    prepare_for(operation);
    // Read before the call because it differs by row: false for registration, where a failure must
    // store nothing, and true for the others, where a failed reset or deregistration must forget
    // nothing.
    const bool was_registered = credentials.is_registered();
    cloud.fake.fail(without_query(operation.path), 500, R"({"detail": "boom"})");
    EXPECT_EQ(sync_error_of([&] { operation.run(client); }, typeid(SyncV2Error)),
              operation.context + ": Server error (500): boom");
    EXPECT_EQ(credentials.is_registered(), was_registered) << "a failed call changes no credentials";

    // A refused connection has its own error type and a message without the operation's context;
    // only its opening is compared. Connections must be accepted again before the next row, whose
    // first call expects a 500 reply.
    cloud.fake.refuse_connections();
    EXPECT_TRUE(sync_error_of([&] { operation.run(client); }, typeid(SyncV2ConnectionError))
                    .starts_with("Cannot reach sync server: "));
    cloud.fake.accept_connections();
  }
}

TEST_F(SyncClientTest, FailedRepliesMapToTheirKindWithTheServiceDetail) {
  struct Case {
    int status;
    std::string body;
    std::type_index kind;
    std::string message;
  };
  // The message takes a string "detail" as it is, any other "detail" as JSON, the whole body where
  // there is none, and "Unknown error" for an empty body. A 404 adds its status at the end and a
  // 5xx puts it in front. The two bodies of 100,000 nested arrays must end in an ordinary
  // SyncV2Error, even under status 200.
  const std::vector<Case> cases = {
      {401, "", typeid(SyncV2AuthError), "Push failed: Unknown error"},
      {403, R"({"detail": "Device revoked"})", typeid(SyncV2ForbiddenError), "Push failed: Device revoked"},
      {409, R"({"error": "conflict"})", typeid(SyncV2ConflictError), R"(Push failed: {"error": "conflict"})"},
      {410, R"({"detail": "Stale"})", typeid(SyncV2StaleDeviceError), "Push failed: Stale"},
      {422, R"({"detail": [{"msg": "bad"}]})", typeid(SyncV2ValidationError), R"(Push failed: [{"msg": "bad"}])"},
      {429, "Slow down", typeid(SyncV2RateLimitError), "Push failed: Slow down"},
      {404, R"({"detail": "gone"})", typeid(SyncV2NotFoundError), "Push failed: gone (HTTP 404)"},
      {503, R"({"detail": "down"})", typeid(SyncV2Error), "Push failed: Server error (503): down"},
      {500, R"({"detail":)" + std::string(100000, '[') + std::string(100000, ']') + "}", typeid(SyncV2Error),
       "Push failed: Server error (500): the reply is nested too deeply"},
      {200, R"({"a":)" + std::string(100000, '[') + std::string(100000, ']') + "}", typeid(SyncV2Error),
       "Push failed: the reply is nested too deeply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    cloud.fake.fail("/sync/push", c.status, c.body);
    // An empty list is still sent; if push() returned early, no case here would raise.
    EXPECT_EQ(sync_error_of([&] { client.push(Json::array()); }, c.kind), c.message);
  }
}

TEST_F(SyncClientTest, ReadTimeOutReachesTheCallerUntranslated) {
  // The 200 ms limits run out well before the fake's 2 s stall. A separate client leaves the
  // fixture's own limits alone.
  SyncV2Client impatient{cloud.client, credentials, {200ms, 200ms}};
  cloud.fake.stall("/sync/count", 2s);
  try {
    impatient.get_count();
    ADD_FAILURE() << "no error";
  } catch (const http::TransportError& error) {
    // Unlike a refused connection, a time-out keeps its transport type, so code that catches only
    // SyncV2Error does not see it.
    EXPECT_EQ(error.kind(), http::TransportError::Kind::kTimeout);
  }
}

TEST_F(SyncClientTest, DeviceRequestWithoutCredentialsIsNotSent) {
  credentials.delete_credentials();
  // The message has no "Pull failed" in front, since the call stops before there is a reply to
  // report.
  EXPECT_EQ(sync_error_of([&] { client.pull(); }, typeid(SyncV2AuthError)), "Not registered for sync V2");
  EXPECT_TRUE(cloud.fake.requests_to("/sync/pull").empty());
}

TEST_F(SyncClientTest, RegistrationReplyWithoutSecretStoresNothing) {
  credentials.delete_credentials();
  // The reply has an id but no secret. The credentials were deleted first, so the checks below
  // show that the id alone was neither stored nor mirrored.
  cloud.fake.fail("/sync/register", 200, R"({"instance_id": "i", "device_id": "device-9"})");
  EXPECT_EQ(sync_error_of([&] { client.register_device("Desk"); }, typeid(SyncV2Error)),
            "Registration failed: the reply carries no device id and secret");
  EXPECT_FALSE(credentials.is_registered());
  EXPECT_FALSE(cloud.instance.get_sync_device_id());
}

TEST_F(SyncClientTest, ConcurrentRegistrationsSendOneRequest) {
  credentials.delete_credentials();
  // Holds the first registration open for 300 ms so that the second caller arrives while it is
  // still in flight. The stall and the scripted reply both apply to the same path.
  cloud.fake.stall("/sync/register", 300ms);
  cloud.fake.fail("/sync/register", 200,
                  R"({"instance_id": "i", "device_id": "device-9", "device_secret": "issued-secret"})");
  // Atomic because both threads count in them.
  std::atomic<int> registered{0}, refused{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i)
    callers.emplace_back([&] {
      // Caught inside the thread, as an exception leaving a thread's function ends the process.
      try {
        client.register_device("Desk");
        ++registered;
      } catch (const SyncV2ConflictError&) {
        ++refused;
      }
    });
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(registered, 1);
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(cloud.fake.requests_to("/sync/register").size(), 1u);
}

TEST_F(SyncClientTest, ResetForgetsAMirroredIdLeftWithoutCredentials) {
  credentials.delete_credentials();
  // Leaves an id in the instance with no secret to go with it. Reset is signed by the
  // installation, so it can still be sent in this state, and it must clear the leftover id too.
  cloud.instance.set_sync_device_id("device-lost");
  cloud.fake.fail("/sync/reset-devices", 200, R"({"revoked_count": 1})");
  client.reset_all_devices();
  EXPECT_EQ(credentials.get_recovery_state(), "not_registered");
}

TEST_F(SyncClientTest, RegistrationCycleLeavesNoSecretOrKeyBehind) {
  // Created before the first call so that the log lines of the whole cycle are captured.
  test::LogCapture client_log("zoral.sync.client"), credentials_log("zoral.sync.credentials");
  std::string results;
  credentials.delete_credentials();
  const std::vector<std::pair<std::string, std::string>> replies = {
      {"/sync/register", R"({"instance_id": "i", "device_id": "device-9", "device_secret": "issued-secret-one"})"},
      {"/sync/push", R"({"accepted": 1, "server_timestamp": "2026-01-01T00:00:00.000000Z", "rejected": []})"},
      {"/sync/regenerate-secret", R"({"instance_id": "i", "device_id": "device-9", "device_secret": "issued-secret-two"})"},
      {"/sync/reset-devices", R"({"revoked_count": 1, "devices_revoked": ["device-9"], "message": "ok"})"},
  };
  for (const auto& [path, reply] : replies) cloud.fake.fail(path, 200, reply);
  results += client.register_device("Desk").dump();
  results += client.push(Json::array({{{"content_id", "n1"}}})).dump();
  results += client.regenerate_secret("device-9").dump();
  // Replaces the earlier push reply, so the text of an error is searched for secrets along with
  // the normal results.
  cloud.fake.fail("/sync/push", 401, R"({"detail": "Invalid signature"})");
  results += sync_error_of([&] { client.push(Json::array()); }, typeid(SyncV2AuthError));
  results += client.reset_all_devices().dump();

  std::string data_folder;
  for (const auto& file : std::filesystem::recursive_directory_iterator(cloud.dir.path()))
    if (file.is_regular_file()) data_folder += file_text(file.path());
  const std::string logs = client_log.text() + credentials_log.text();
  // Shows that the capture works: with empty logs the searches below would pass without proving
  // anything.
  EXPECT_NE(logs.find("Registered for sync V2 as device device-9..."), std::string::npos) << logs;
  for (const std::string secret : {"issued-secret-one", "issued-secret-two"}) {
    // The derived key is searched for as well as the secret, since requests are signed with the
    // key and it would be enough on its own.
    for (const std::string& hidden : {secret, hmac_key_for_secret(secret)}) {
      SCOPED_TRACE(hidden);
      EXPECT_EQ(logs.find(hidden), std::string::npos);
      EXPECT_EQ(results.find(hidden), std::string::npos);
      EXPECT_EQ(data_folder.find(hidden), std::string::npos);
    }
  }
}

// The whole protocol against the fake sync service, which checks every signature and body: a
// second device of the account (linked by code) receives what this one pushes and its snapshot.
TEST_F(SyncClientTest, WholeProtocolPassesTheFakeServicesChecks) {
  auto& service = cloud.fake.sync();
  credentials.delete_credentials();
  const std::string desk = client.register_device("Desk")["device_id"];
  EXPECT_EQ(service.device_of_installation(cloud.instance.instance_id()), desk);
  const auto phone = service.link_new_device(client.generate_link_code()["code"].get<std::string>(), "Phone");
  test::TempDir phone_dir;
  // The phone gets its own instance file and credential store, so its device id and secret do not
  // overwrite the desk's. Both devices share the HTTP client and differ by their credentials.
  ai::InstanceManager phone_instance{phone_dir / "instance.json"};
  SyncCredentialManager phone_credentials{std::make_shared<runtime::InMemoryCredentialStore>(),
                                          phone_instance};
  phone_credentials.store_credentials(phone.device_id, phone.device_secret);
  SyncV2Client phone_client{cloud.client, phone_credentials};

  EXPECT_EQ(client.list_devices()["devices"].size(), 2u);
  // The newly linked phone is listed as waiting for a snapshot, which is how the desk learns whom
  // to upload for.
  EXPECT_EQ(client.get_count()["bootstrap_requests"][0]["device_id"], phone.device_id);
  const Json note = {{"content_id", "n1"},        {"content_type", "note"},
                     {"operation", "upsert"},     {"blob", {{"title", "caf\xc3\xa9"}}},
                     {"blob_version", 1},         {"device_timestamp", "2026-01-01T00:00:00Z"}};
  EXPECT_EQ(client.push(Json::array({note}))["accepted"], 1);
  const Json pulled = phone_client.pull(10);
  ASSERT_EQ(pulled["items"].size(), 1u);
  EXPECT_EQ(pulled["items"][0]["blob"], note["blob"]);
  // Confirmation goes by the id the service gave the queued item, not by its content_id "n1".
  EXPECT_EQ(phone_client.confirm({pulled["items"][0]["id"].get<std::string>()})["confirmed"], 1);

  EXPECT_EQ(client.upload_bootstrap_chunk("snap-1", phone.device_id, 0, 1, "last_7_days", "2026-01-01T00:00:00Z",
                                          R"({"items": ["caf\u00e9"]})")["stored"],
            true);
  EXPECT_EQ(phone_client.get_bootstrap_status()["snapshot_available"], true);
  // Compared as parsed JSON, so an escaped and a plain é count as equal.
  EXPECT_EQ(phone_client.download_bootstrap_chunk(0)["blob"], Json::parse(R"({"items": ["caf\u00e9"]})"));
  EXPECT_EQ(phone_client.confirm_bootstrap("snap-1")["confirmed"], true);

  const auto first_key = credentials.get_hmac_key();
  client.regenerate_secret(desk);
  EXPECT_NE(credentials.get_hmac_key(), first_key);
  EXPECT_EQ(client.get_count()["pending_count"], 0) << "signed with the new secret";
  EXPECT_EQ(client.revoke_device(phone.device_id)["revoked"], true);
  EXPECT_EQ(client.get_status()["status"], "ok");
  // Only the desk is left to revoke, as the phone was revoked just before. Reset also clears the
  // local credentials, which is why the next registration needs no delete_credentials() first.
  EXPECT_EQ(client.reset_all_devices()["revoked_count"], 1);
  EXPECT_EQ(credentials.get_recovery_state(), "not_registered");
  client.register_device("Desk (recovered)");
  EXPECT_EQ(client.deregister()["status"], "deregistered");
  EXPECT_FALSE(credentials.is_registered());

  // Covers the requests of both devices, as they reach the same fake. The status check is left out
  // because it is sent unsigned.
  for (const auto& request : cloud.fake.requests()) {
    if (request.path.starts_with("/sync/") && request.path != "/sync/status") {
      EXPECT_TRUE(request.signature_valid) << request.path;
    }
  }
}

TEST(SyncClientProcess, ClientExistsOnceTheInstallationIsRegistered) {
  test::InstalledCloudClient cloud;
  EXPECT_EQ(get_sync_v2_client(), nullptr);
  cloud.client.ensure_registered();
  const auto client = get_sync_v2_client();
  ASSERT_NE(client, nullptr);
  // Later calls return the same client rather than building another.
  EXPECT_EQ(get_sync_v2_client(), client);
}

}  // namespace
}  // namespace zoral::sync
