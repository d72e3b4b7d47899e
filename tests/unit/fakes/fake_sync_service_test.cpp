// The fake device-sync service as the sync tests rely on it: whom it lets in (device and
// installation signatures, the time window, a regenerated secret), one device per installation,
// fan-out of pushed items to the account's other active devices until confirmed, stale and
// revoked devices, the pull limit, server timestamps, bootstrap snapshots and periodic faults.
#include <gtest/gtest.h>

#include "ai/instance.hpp"
#include "fakes/fake_cloud.hpp"
#include "http/client.hpp"
#include "runtime/credential_store.hpp"
#include "support/cloud_client.hpp"
#include "support/temp_dir.hpp"
#include "sync/client.hpp"
#include "sync/signing.hpp"
#include "utils/json.hpp"

namespace zoral::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Drives the fake sync service over HTTP and checks its status codes, JSON answers and recorded
// state. An installation first registers with the cloud for a signing key, then signs a device
// registration that yields the device id and secret used to sign later calls. Most tests send
// these requests through the shared fixture, which ties signing to sending, while the last one
// runs the real client against the same fake. State lives in the fake cloud, so the order of
// registering, linking, pushing and confirming decides what each device sees.
struct Device {
  std::string id;
  std::string secret;
};

// An installation registered with the fake cloud, so it can sign as one.
struct Installation {
  // Registration must finish before the first sign_request(), because the signing key comes from
  // the reply. The cloud therefore has to be answering requests already when this constructor
  // runs.
  explicit Installation(const TempDir& dir, const std::string& name, FakeCloud& cloud)
      : identity(dir / (name + ".json")) {
    const Json body = {{"instance_id", identity.instance_id()}, {"instance_secret", identity.instance_secret()}};
    const auto reply = http::send({.method = "POST",
                                   .url = cloud.base_url() + "/api/register",
                                   .headers = {{"Content-Type", "application/json"}},
                                   .body = body.dump()});
    identity.set_signing_key(Json::parse(reply.body)["signing_key"].get<std::string>());
  }
  ai::InstanceManager identity;
};

// Two installations, desk and laptop, registered with one fake cloud; requests signed as
// either, or as a device.
struct SyncFixture {
  explicit SyncFixture(FakeCloudOptions options) : cloud(std::move(options)) {}

  // Headers are taken by value, so the content type is added to a copy and a caller's list can be
  // sent again.
  http::ClientResponse send(const std::string& method, const std::string& path, std::string body,
                            http::HeaderList headers) {
    headers.emplace_back("Content-Type", "application/json");
    return http::send(
        {.method = method, .url = cloud.base_url() + path, .headers = std::move(headers), .body = std::move(body)});
  }

  // The signature is made from the path alone, as sign_request() receives no body. The instance id
  // in the header is that of the signer, which lets a test put a different one in the body.
  http::ClientResponse as_installation(const Installation& installation, const std::string& path, const Json& body) {
    const auto [timestamp, signature] = installation.identity.sign_request(path);
    return send("POST", path, utils::dump_spaced_ascii(body),
                {{"X-Instance-ID", installation.identity.instance_id()},
                 {"X-Timestamp", std::to_string(timestamp)},
                 {"X-Signature", signature}});
  }

  // The signature covers the path without its query, while the request keeps it:
  // "/sync/pull?limit=5" is signed as "/sync/pull". The same body string is signed and sent, since
  // a single differing byte would void the signature.
  http::ClientResponse as_device(const Device& device, const std::string& method, const std::string& path,
                                 const std::string& body = "") {
    return send(method, path, body,
                sync::sign_sync_v2_request(device.id, sync::hmac_key_for_secret(device.secret), method,
                                           path_without_query(path), body));
  }

  // A wrong status is recorded but does not stop the test, and parsing with exceptions off turns a
  // body that is not JSON into a discarded value instead of throwing.
  Json ok_json(const http::ClientResponse& response) {
    EXPECT_EQ(response.status, 200) << response.body;
    return Json::parse(response.body, nullptr, false);
  }

  // The secret is handed out in this answer, so the returned Device must be kept to sign anything
  // later. A second call for the same installation fails while its first device is active.
  Device register_device(const Installation& installation, const std::string& name) {
    const Json answer = ok_json(as_installation(installation, "/sync/register",
                                                {{"instance_id", installation.identity.instance_id()},
                                                 {"device_name", name},
                                                 {"device_type", "desktop"},
                                                 {"schema_version", 1}}));
    return {answer["device_id"].get<std::string>(), answer["device_secret"].get<std::string>()};
  }

  // `joiner` (another installation's device) joins `member`'s account by a link code.
  void link(const Device& member, const Device& joiner) {
    // The member fetches the code over HTTP, but it is redeemed directly on the fake, so the
    // joiner signs no request here.
    const Json code = ok_json(as_device(member, "POST", "/sync/link-code"));
    cloud.sync().redeem_link_code(code["code"].get<std::string>(), joiner.id);
  }

  Json push(const Device& device, const Json& items) {
    return ok_json(as_device(device, "POST", "/sync/push", utils::dump_spaced_ascii(Json{{"items", items}})));
  }

  // A valid upsert in the shape push accepts; tests change single fields of it to get a rejected
  // item.
  static Json note(const std::string& id, const std::string& title) {
    return {{"content_id", id},
            {"content_type", "note"},
            {"operation", "upsert"},
            {"blob", {{"id", id}, {"title", title}}},
            {"blob_version", 1},
            {"device_timestamp", "2026-12-16T07:00:00Z"}};
  }

  // Declaration order matters: desk and laptop use dir and cloud in their initializers, and
  // members are built from top to bottom. Moving either installation up would register it with a
  // cloud that does not exist yet.
  TempDir dir;
  FakeCloud cloud;
  Installation desk{dir, "desk", cloud};
  Installation laptop{dir, "laptop", cloud};
};

struct FakeSyncServiceTest : ::testing::Test, SyncFixture {
  FakeSyncServiceTest() : SyncFixture({}) {}
};

// The option has to be set when the cloud is built, hence a second fixture rather than a call
// inside the test.
struct FakeSyncOneAccountTest : ::testing::Test, SyncFixture {
  FakeSyncOneAccountTest() : SyncFixture({.one_sync_account = true}) {}
};

TEST_F(FakeSyncServiceTest, DeviceSignaturesAreCheckedOverBodyPathAndTime) {
  const Device device = register_device(desk, "Desk");
  const std::string body = utils::dump_spaced_ascii(Json{{"items", Json::array()}});
  // Signs for a chosen body and time, independently of what is sent later, so that each case can
  // differ from the request in one respect.
  const auto signed_for = [&](const std::string& signed_body, std::int64_t timestamp) {
    return sync::sign_sync_v2_request(device.id, sync::hmac_key_for_secret(device.secret), "POST", "/sync/push",
                                      signed_body, timestamp);
  };
  // One reading serves all cases. Signatures age while the test runs, so 290 seconds leaves some
  // room below the refused 301, and 310 ahead can shrink a little and still be refused.
  const std::int64_t now = unix_now();
  struct Case {
    const char* name;
    http::HeaderList headers;
    long status;
  } cases[] = {
      {"signed as sent", signed_for(body, now), 200},
      {"within the window", signed_for(body, now - 290), 200},
      {"stale timestamp", signed_for(body, now - 301), 401},
      {"timestamp from the future", signed_for(body, now + 310), 401},  // the fake's clock moves on meanwhile
      {"other body signed", signed_for(body + " ", now), 401},
      {"no signature", {}, 401},
      {"keyed by the secret, not its hash", sync::sign_sync_v2_request(device.id, device.secret, "POST", "/sync/push", body, now),
       401},
  };
  // The body sent is the same in every case; only the headers vary, so a refusal can come from
  // nothing else.
  for (auto& test : cases) EXPECT_EQ(send("POST", "/sync/push", body, test.headers).status, test.status) << test.name;

  EXPECT_EQ(as_device(device, "GET", "/sync/pull?limit=5").status, 200) << "the query is not signed";
  // The secret is a real one, but the id it is presented under was never registered.
  EXPECT_EQ(as_device({"device-unknown", device.secret}, "GET", "/sync/count").status, 401);
}

TEST_F(FakeSyncServiceTest, RegenerationVoidsTheOldSecretAtOnce) {
  const Device old_device = register_device(desk, "Desk");
  // The laptop's signature is valid, so this refusal concerns ownership and looks the same as an
  // unknown device.
  EXPECT_EQ(as_installation(laptop, "/sync/regenerate-secret", {{"device_id", old_device.id}}).status, 404)
      << "another installation's device";
  const Json answer =
      ok_json(as_installation(desk, "/sync/regenerate-secret", {{"device_id", old_device.id}, {"device_name", "Desk 2"}}));
  EXPECT_EQ(answer["device_id"], old_device.id);
  const Device renewed{old_device.id, answer["device_secret"].get<std::string>()};
  // The fake records secrets in the order issued and keeps the voided one in that list.
  EXPECT_EQ(cloud.sync().issued_secrets(), (std::vector<std::string>{old_device.secret, renewed.secret}));
  // The device itself is still active, so the old secret fails as a bad signature with 401, not
  // with the 403 of a revoked device.
  EXPECT_EQ(as_device(old_device, "GET", "/sync/devices").status, 401);
  const Json devices = ok_json(as_device(renewed, "GET", "/sync/devices"));
  EXPECT_EQ(devices["devices"][0]["device_name"], "Desk 2");
}

TEST_F(FakeSyncServiceTest, AnInstallationHoldsOneDeviceUntilItIsRevoked) {
  const Json body = {{"instance_id", desk.identity.instance_id()},
                     {"device_name", "Desk"},
                     {"device_type", "desktop"},
                     {"schema_version", 1}};
  EXPECT_EQ(send("POST", "/sync/register", body.dump(), {}).status, 401) << "unsigned";
  // The body still names the desk while the headers carry the laptop's id and signature, so a
  // valid signature is not enough: both must name one installation.
  EXPECT_EQ(as_installation(laptop, "/sync/register", body).status, 403) << "signed by another installation";
  const Device first = register_device(desk, "Desk");
  EXPECT_EQ(as_installation(desk, "/sync/register", body).status, 409);
  EXPECT_EQ(ok_json(as_device(first, "POST", "/sync/deregister"))["status"], "deregistered");
  // The secret still signs correctly after deregistration; 403 tells a revoked device apart from a
  // failed signature, which gives 401.
  EXPECT_EQ(as_device(first, "GET", "/sync/count").status, 403) << "revoked";
  const Device second = register_device(desk, "Desk");
  EXPECT_EQ(cloud.sync().device_of_installation(desk.identity.instance_id()), second.id);
  const Json devices = ok_json(as_device(second, "GET", "/sync/devices"))["devices"];
  // The size is asserted because the next lines index into the list, where the revoked device
  // keeps its place ahead of its successor.
  ASSERT_EQ(devices.size(), 2u) << "the account outlives its revoked device";
  EXPECT_EQ(devices[0]["status"], "revoked");
  EXPECT_EQ(devices[1]["status"], "active");
}

TEST_F(FakeSyncServiceTest, PushedItemsReachTheOtherActiveDevicesUntilConfirmed) {
  const Device a = register_device(desk, "Desk");
  const Device b = register_device(laptop, "Laptop");
  link(a, b);
  // Linking alone opens a bootstrap request for the newcomer. The other devices of the account see
  // it in their count, and the newcomer does not see its own.
  EXPECT_EQ(ok_json(as_device(a, "GET", "/sync/count"))["bootstrap_requests"],
            Json::array({{{"device_id", b.id}, {"device_name", "Laptop"}}}))
      << "the newcomer's request, shown to the others";
  EXPECT_TRUE(ok_json(as_device(b, "GET", "/sync/count"))["bootstrap_requests"].empty());

  // Items are judged one by one: the valid note is accepted although the same push holds an
  // unknown operation and a bare number. Each bad item is listed in the order sent, and 42 gets a
  // null content_id because it has none to report.
  Json bad = note("n2", "Broken");
  bad["operation"] = "merge";
  const Json answer = push(a, Json::array({note("n1", "Hello"), bad, 42}));
  EXPECT_EQ(answer["accepted"], 1);
  ASSERT_EQ(answer["rejected"].size(), 2u);
  EXPECT_EQ(answer["rejected"][0]["content_id"], "n2");
  EXPECT_EQ(answer["rejected"][1]["content_id"], nullptr);

  EXPECT_TRUE(ok_json(as_device(a, "GET", "/sync/pull"))["items"].empty()) << "never back to the sender";
  const Json count = ok_json(as_device(b, "GET", "/sync/count"));
  EXPECT_EQ(count["pending_count"], 1);
  // The waiting time is counted from the server's stamp on the push, not from the device_timestamp
  // inside the note.
  EXPECT_EQ(count["oldest_pending_at"], answer["server_timestamp"]);
  const Json pulled = ok_json(as_device(b, "GET", "/sync/pull?limit=10"));
  ASSERT_EQ(pulled["items"].size(), 1u);
  const Json& item = pulled["items"][0];
  EXPECT_EQ(item["content_id"], "n1");
  EXPECT_EQ(item["blob"]["title"], "Hello");
  EXPECT_EQ(item["server_timestamp"], answer["server_timestamp"]);
  EXPECT_FALSE(pulled["has_more"]);
  EXPECT_EQ(ok_json(as_device(b, "GET", "/sync/pull"))["items"].size(), 1u) << "kept until confirmed";

  // Confirmation goes by the id of the pulled item, not by its content_id. The unknown id is
  // skipped without failing the request, so two ids give a count of 1.
  const std::string confirm = utils::dump_spaced_ascii(Json{{"item_ids", {item["id"], "delivery-unknown"}}});
  EXPECT_EQ(ok_json(as_device(b, "POST", "/sync/confirm", confirm))["confirmed"], 1);
  EXPECT_TRUE(ok_json(as_device(b, "GET", "/sync/pull"))["items"].empty());

  // Confirming empties the queue but not the record of versions, which still names the sending
  // device.
  EXPECT_EQ(cloud.sync().latest_versions(b.id).at("n1")["device_id"], a.id);
  const auto log = cloud.sync().pushes_from(a.id);
  ASSERT_EQ(log.size(), 1u);
  // The log keeps the push as it was sent, with all three items, and notes beside it how many were
  // accepted.
  EXPECT_EQ(log[0].items.size(), 3u);
  EXPECT_EQ(log[0].accepted, 1);
}

TEST_F(FakeSyncServiceTest, RevokedAndStaleDevicesAreTurnedAway) {
  const Device a = register_device(desk, "Desk");
  const Device b = register_device(laptop, "Laptop");
  link(a, b);
  // Both notes wait for b unpulled, which is where the 2 deleted items in the revocation's answer
  // come from.
  push(a, Json::array({note("n1", "One"), note("n2", "Two")}));
  const Json revoked = ok_json(as_device(a, "POST", "/sync/devices/" + b.id + "/revoke"));
  EXPECT_EQ(revoked["pending_items_deleted"], 2);
  EXPECT_EQ(as_device(b, "GET", "/sync/pull").status, 403);
  EXPECT_EQ(as_device(a, "POST", "/sync/devices/device-elsewhere/revoke").status, 404);

  // Staleness is set directly on the fake, without waiting for time to pass. It answers 410, so a
  // client can tell it from revocation, which gives 403.
  cloud.sync().mark_stale(a.id);
  for (const char* path : {"/sync/count", "/sync/pull", "/sync/devices"})
    EXPECT_EQ(as_device(a, "GET", path).status, 410) << path;
}

TEST_F(FakeSyncServiceTest, MalformedRequestsAreUnprocessable) {
  const Device device = register_device(desk, "Desk");
  // The limit runs up to 100 inclusive: 101 is refused here and 100 accepted below. An empty value
  // counts as malformed and does not fall back to a default.
  for (const char* limit : {"0", "101", "-1", "ten", ""})
    EXPECT_EQ(as_device(device, "GET", std::string("/sync/pull?limit=") + limit).status, 422) << limit;
  EXPECT_EQ(as_device(device, "GET", "/sync/pull?limit=100").status, 200);
  // These requests are correctly signed, so 422 speaks of the content: an empty body, an array at
  // the top, items that are not an array, and JSON cut short.
  for (const char* body : {"", "[1]", "{\"items\": {}}", "{\"items\": [1"})
    EXPECT_EQ(as_device(device, "POST", "/sync/push", body).status, 422) << body;
  EXPECT_EQ(as_device(device, "POST", "/sync/confirm", "{\"item_ids\": [1]}").status, 422);
  EXPECT_TRUE(cloud.sync().latest_versions(device.id).empty());
}

TEST_F(FakeSyncServiceTest, ServerTimestampsIncreaseOrTieInWholeSecondMode) {
  const Device device = register_device(desk, "Desk");
  const auto stamp = [&] { return push(device, Json::array({note("n1", "x")}))["server_timestamp"].get<std::string>(); };
  const std::string first = stamp(), second = stamp();
  // Comparing text orders the times correctly because the stamps share one width and run from year
  // down to microsecond. The size check below guards that width.
  EXPECT_LT(first, second);
  EXPECT_EQ(first.size(), std::string("2026-12-16T07:00:00.000000Z").size());

  cloud.sync().set_whole_second_timestamps(true);
  bool tied = false;
  // Two pushes may fall on either side of a second's end, so up to three pairs are tried and one
  // tie is enough.
  for (int attempt = 0; attempt < 3 && !tied; ++attempt) {
    const std::string one = stamp(), two = stamp();
    // The order must hold across the change of mode: after 07:00:00.400000, a stamp cut down to
    // 07:00:00.000000 would go backwards and fail here.
    EXPECT_LE(second, one);
    EXPECT_TRUE(one.ends_with(".000000Z")) << one;
    tied = one == two;
  }
  EXPECT_TRUE(tied) << "two pushes within one second share their timestamp";
}

TEST_F(FakeSyncServiceTest, ABootstrapSnapshotWaitsForItsTargetUntilConfirmed) {
  const Device a = register_device(desk, "Desk");
  const Device b = register_device(laptop, "Laptop");
  link(a, b);
  const auto code = ok_json(as_device(a, "POST", "/sync/link-code"))["code"].get<std::string>();
  // The third device joins directly through the fake and gets its own id and secret, with no
  // installation behind it.
  const auto third = cloud.sync().link_new_device(code, "Tablet");
  // The target is fixed to b and the total to two chunks, so index 0 alone leaves a snapshot
  // unfinished and index 1 completes it.
  const auto upload = [&](const std::string& snapshot, int index, const Device& from) {
    return as_device(from, "POST", "/sync/bootstrap",
                     utils::dump_spaced_ascii(Json{{"snapshot_id", snapshot},
                                                   {"target_device_id", b.id},
                                                   {"chunk_index", index},
                                                   {"total_chunks", 2},
                                                   {"time_range_label", "last_7_days"},
                                                   {"schema_version", 1},
                                                   {"generated_at", "2026-12-16T07:00:00Z"},
                                                   {"blob", {{"notes", Json::array({index})}}}}));
  };
  EXPECT_EQ(ok_json(upload("s-old", 0, a))["stored"], true);
  EXPECT_EQ(upload("s-third", 0, {third.device_id, third.device_secret}).status, 409)
      << "another device's snapshot is on its way";
  // The size is that of the blob written with a space after the colon: {"notes": [0]} has 14
  // characters, and without the space it would have 13.
  EXPECT_EQ(ok_json(upload("s1", 0, a))["size_bytes"], 14) << "the same device starts over";
  EXPECT_FALSE(ok_json(as_device(b, "GET", "/sync/bootstrap/status"))["snapshot_available"]);
  ok_json(upload("s1", 1, a));
  // Even the device that made the snapshot is refused now, although it could replace its own
  // unfinished one above.
  EXPECT_EQ(upload("s2", 0, a).status, 409) << "a finished snapshot waits for its target";

  const Json status = ok_json(as_device(b, "GET", "/sync/bootstrap/status"));
  EXPECT_EQ(status["snapshot_id"], "s1");
  EXPECT_EQ(status["available_chunks"], 2);
  // Chunks are numbered from zero, so 1 is the last of two and 2 does not exist.
  EXPECT_EQ(ok_json(as_device(b, "GET", "/sync/bootstrap/chunk/1"))["blob"], Json({{"notes", {1}}}));
  EXPECT_EQ(as_device(b, "GET", "/sync/bootstrap/chunk/2").status, 404);
  ok_json(as_device(b, "POST", "/sync/bootstrap/confirm", utils::dump_spaced_ascii(Json{{"snapshot_id", "s1"}})));
  // Confirming closes the request of the target only; the tablet has received nothing and is still
  // waiting.
  EXPECT_EQ(ok_json(as_device(a, "GET", "/sync/count"))["bootstrap_requests"],
            Json::array({{{"device_id", third.device_id}, {"device_name", "Tablet"}}}))
      << "the laptop's request is gone";
  EXPECT_TRUE(cloud.sync().bootstrap_chunks(b.id).empty());
}

TEST_F(FakeSyncServiceTest, EveryNthSyncRequestCanFail) {
  const Device device = register_device(desk, "Desk");
  // The rule is set after registration, so that request does not shift the count. Of the six that
  // follow, i = 2 is a pull and i = 5 a count, which shows that one tally runs across all paths
  // under the prefix.
  cloud.fail_every(3, "/sync/", 503, R"({"detail": "busy"})");
  std::vector<long> statuses;
  for (int i = 0; i < 6; ++i) statuses.push_back(as_device(device, "GET", i % 2 ? "/sync/count" : "/sync/pull").status);
  EXPECT_EQ(statuses, (std::vector<long>{200, 200, 503, 200, 200, 503}));
}

TEST_F(FakeSyncOneAccountTest, EveryDeviceJoinsTheSharedAccountWithoutALinkCode) {
  const Device a = register_device(desk, "Desk");
  const Device b = register_device(laptop, "Laptop");
  EXPECT_EQ(ok_json(as_device(a, "GET", "/sync/devices"))["devices"].size(), 2u);
  push(a, Json::array({note("n1", "Shared")}));
  EXPECT_EQ(cloud.sync().pending_deliveries(b.id).size(), 1u);
  // Joining the shared account this way opens no bootstrap request, unlike joining by a link code.
  EXPECT_TRUE(ok_json(as_device(a, "GET", "/sync/count"))["bootstrap_requests"].empty());
}

// The device's own client, with its identity and an in-memory credential store.
struct ClientDevice {
  // The proxy looks up its settings through the function given here, which answers one key with
  // the fake's address and reports the others as unset. The address is copied into it, so the
  // function does not depend on the cloud reference.
  ClientDevice(const TempDir& dir, const std::string& name, const FakeCloud& cloud)
      : identity(dir / (name + ".json")),
        proxy(identity,
              [url = cloud.base_url()](const std::string& key) -> std::optional<std::string> {
                if (key == "ZORAL_PROXY_URL") return url;
                return std::nullopt;
              }),
        credentials(std::make_shared<runtime::InMemoryCredentialStore>(), identity),
        client(proxy, credentials) {
    proxy.register_instance();
  }
  // The order of these members is needed: the proxy and the credentials are built from the
  // identity, and the client from both.
  ai::InstanceManager identity;
  ai::ProxyClient proxy;
  sync::SyncCredentialManager credentials;
  sync::SyncV2Client client;
};

TEST(FakeSyncServiceWithClient, TheClientAndTheFakeSpeakOneProtocol) {
  TempDir dir;
  FakeCloud cloud;
  ClientDevice desk(dir, "desk", cloud), laptop(dir, "laptop", cloud);
  desk.client.register_device("Desk");
  laptop.client.register_device("Laptop");
  const auto code = desk.client.generate_link_code()["code"].get<std::string>();
  // Both devices must have registered by now, as the laptop's device id is read from its
  // credentials and value() throws if there is none.
  cloud.sync().redeem_link_code(code, laptop.credentials.get_device_id().value());

  // The title holds a letter outside ASCII, so the text must survive being encoded, signed, stored
  // and pulled back unchanged.
  const Json item = {{"content_id", "n1"},      {"content_type", "note"}, {"operation", "upsert"},
                     {"blob", {{"title", "Ü"}}}, {"blob_version", 1},      {"device_timestamp", "2026-12-16T07:00:00Z"}};
  EXPECT_EQ(desk.client.push(Json::array({item}))["accepted"], 1);
  EXPECT_EQ(laptop.client.get_count()["pending_count"], 1);
  const Json pulled = laptop.client.pull(10);
  ASSERT_EQ(pulled["items"].size(), 1u);
  EXPECT_EQ(pulled["items"][0]["blob"]["title"], "Ü");
  EXPECT_EQ(laptop.client.confirm({pulled["items"][0]["id"].get<std::string>()})["confirmed"], 1);
  EXPECT_THROW(laptop.client.pull(0), sync::SyncV2ValidationError);
}

}  // namespace
}  // namespace zoral::test
