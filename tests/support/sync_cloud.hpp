// This installation registered as a device with the in-process fake cloud through the real
// device sync client (credentials in memory), and a peer device linked into its account that
// pushes items as another device would, for the tests of pulling and polling.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "http/client.hpp"
#include "runtime/credential_store.hpp"
#include "support/cloud_client.hpp"
#include "sync/client.hpp"
#include "sync/signing.hpp"
#include "utils/json.hpp"

namespace zoral::test {

struct SyncCloudFixture : CloudClientFixture {
  using Json = nlohmann::ordered_json;

  SyncCloudFixture() {
    client.ensure_registered();
    device_id = sync.register_device("Desk")["device_id"].get<std::string>();
    peer = fake.sync().link_new_device(sync.generate_link_code()["code"].get<std::string>(), "Laptop");
  }

  // Pushes `items` (push items) as the peer; answers the push reply.
  Json push_from_peer(const Json& items) {
    const std::string body = utils::dump_spaced_ascii(Json{{"items", items}});
    auto headers = sync::sign_sync_v2_request(peer.device_id, sync::hmac_key_for_secret(peer.device_secret), "POST",
                                              "/sync/push", body);
    headers.emplace_back("Content-Type", "application/json");
    http::ClientRequest request;
    request.method = "POST";
    request.url = fake.base_url() + "/sync/push";
    request.headers = std::move(headers);
    request.body = body;
    const auto reply = http::send(request);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return Json::parse(reply.body, nullptr, false);
  }

  std::shared_ptr<runtime::InMemoryCredentialStore> store =
      std::make_shared<runtime::InMemoryCredentialStore>();
  sync::SyncCredentialManager credentials{store, instance};
  sync::SyncV2Client sync{client, credentials};
  std::string device_id;
  FakeDeviceCredentials peer;
};

}  // namespace zoral::test
