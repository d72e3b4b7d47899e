// What the inbox tests share: a migrated database, a cloud client over its own fake cloud, a
// fake page server the extraction may reach (and nothing else on this machine), inbox items.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <string>

#include "fakes/fake_pages.hpp"
#include "services/inbox/inbox_sync.hpp"
#include "support/cloud_client.hpp"
#include "support/eventually.hpp"
#include "support/migrated_db.hpp"

namespace zoral::test {

using InboxJson = nlohmann::ordered_json;

// Lets the extraction reach loopback on `port` only: the fake pages, never the rest of the machine.
inline http::AddressFilter only_loopback_port(std::uint16_t port) {
  return [port](const sockaddr& address) {
    return address.sa_family == AF_INET && ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port) == port;
  };
}

inline InboxJson inbox_item(const std::string& id, const std::string& type, InboxJson data) {
  return {{"id", id}, {"item_type", type}, {"item_data", std::move(data)}};
}

struct InboxFixture {
  MigratedDatabase db;
  InstalledCloudClient cloud;
  FakePageServer pages;
  services::inbox::SyncOptions options = [this] {
    services::inbox::SyncOptions sync;
    sync.extraction.before_enrichment = std::chrono::milliseconds(40);
    sync.extraction.between_enrichments = std::chrono::milliseconds(20);
    sync.extraction.fetch.address_allowed = only_loopback_port(pages.port());
    return sync;
  }();

  void seed_inbox(InboxJson items) {
    cloud.fake.update_state([&](FakeCloudState& state) { state.inbox = std::move(items); });
  }
  models::inbox::SyncResult sync() {
    return services::inbox::SyncService(*db, cloud.client, options).sync_pending_items();
  }
  std::size_t inbox_size() { return cloud.fake.state().inbox.size(); }

};

}  // namespace zoral::test
