// Inbox sync benchmark against the in-process fake cloud, each figure beside its reference in the
// same run: one sync of 1,000 reads (ten pages) until confirmed against the same inserts and
// full-text rows run directly on SQLite in one transaction plus 11 bare libcurl round trips to the
// same fake; whether the sync returned before any page of its extraction was asked for; and 100
// items into a store of 100,000 synced reads against the same into an empty store, with the plan
// of the duplicate check. Touches a temporary folder and loopback ports.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "ai/proxy_client.hpp"
#include "app/app.hpp"
#include "cloud_bench_support.hpp"
#include "database/connection.hpp"
#include "database/migrations.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/fake_pages.hpp"
#include "http_bench_support.hpp"
#include "services/inbox/inbox_sync.hpp"
#include "services/index/fts.hpp"
#include "utils/ids.hpp"

namespace fs = std::filesystem;
using zoral::bench::percentile;
using zoral::database::Connection;
using Json = nlohmann::ordered_json;

namespace {

struct Options {
  int items = 1000, store = 100'000, few = 100, samples = 7;
};

// A migrated database file holding `reads` synced reads, built once and copied per sample.
fs::path make_template(const fs::path& folder, const std::string& name, int reads) {
  const fs::path path = folder / name;
  auto db = zoral::database::open_connection(path);
  zoral::database::run_migrations(*db, zoral::app::migrations_folder());
  zoral::database::Transaction transaction(*db);
  for (int i = 0; i < reads; ++i)
    db->execute("INSERT INTO reads (id, url, title, source, sync_source_id, date_added) VALUES (?, ?, ?, ?, ?, ?)",
                {fmt::format("old{}", i), fmt::format("https://site{}.example/a", i % 97),
                 fmt::format("Stored read {}", i), "browser_extension", fmt::format("old-item-{}", i), "2026-01-01"});
  transaction.commit();
  zoral::services::index::rebuild_all_fts(*db);
  db->exec_script("PRAGMA wal_checkpoint(TRUNCATE)");
  return path;
}

// A copy on disk already, so that no sample pays for writing back the copy itself.
fs::path fresh_copy(const fs::path& from, const fs::path& folder, int sample) {
  const fs::path to = folder / fmt::format("sample-{}-{}.db", from.stem().string(), sample);
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  const int fd = ::open(to.c_str(), O_RDWR);
  ::fsync(fd);
  ::close(fd);
  return to;
}

Json read_items(int count, int sample, const std::string& page_url) {
  Json items = Json::array();
  for (int i = 0; i < count; ++i)
    items.push_back({{"id", fmt::format("s{}-item-{}", sample, i)},
                     {"item_type", "read"},
                     {"item_data",
                      {{"url", fmt::format("{}?n={}", page_url, i)},
                       {"title", fmt::format("Saved page {} about tidal power", i)},
                       {"note", "read later"},
                       {"client_created_at", "2026-01-06T23:30:00Z"}}}});
  return items;
}

template <typename F>
double milliseconds_for(F&& call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// One GET with the prepared request's headers over a new libcurl handle; answers the status.
long bare_get(const zoral::http::ClientRequest& request) {
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, zoral::bench::discard_reply);
  curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  return status;
}

long bare_confirm(zoral::ai::ProxyClient& client, const Json& ids) {
  const auto request =
      client.signed_request("POST", "/api/sync/confirm", Json{{"item_ids", ids}}, std::chrono::seconds(15));
  // Without "Expect:", libcurl would wait up to a second for a "100 Continue" the fake never sends.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
  const long status = zoral::bench::bare_post(request.url, request.body, headers);
  curl_slist_free_all(headers);
  return status;
}

// The rows of the items and their index entries, after the duplicate check, in one transaction.
void direct_rows(Connection& db, const Json& items) {
  zoral::database::Transaction transaction(db);
  for (const auto& item : items) {
    const auto& data = item["item_data"];
    db.query_one("SELECT 1 FROM reads WHERE sync_source_id = ?", {item["id"].get<std::string>()});
    db.execute(
        "INSERT INTO reads (id, url, title, notes, source_domain, date_added, source, sync_source_id, synced_at,"
        " created_at, extraction_status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'failed')",
        {zoral::utils::new_id(), data["url"].get<std::string>(), data["title"].get<std::string>(),
         data["note"].get<std::string>(), "127.0.0.1", "2026-01-07", "browser_extension", item["id"].get<std::string>(),
         "2026-01-07T05:00:00+05:30", "2026-01-07T05:00:00+05:30"});
    db.execute("INSERT INTO reads_fts (rowid, title, summary, notes) VALUES (?, ?, '', ?)",
               {db.last_insert_rowid(), data["title"].get<std::string>(), data["note"].get<std::string>()});
  }
  transaction.commit();
}

// The reference of a whole sync: ten page requests and one confirmation, then the rows.
void direct_sync(Connection& db, zoral::ai::ProxyClient& client, const Json& items) {
  for (int page = 0; page < 10; ++page)
    bare_get(client.signed_request("GET", "/api/sync/pending?limit=100", std::nullopt, std::chrono::seconds(30)));
  Json unknown_ids = Json::array();
  for (const auto& item : items) unknown_ids.push_back("unknown-" + item["id"].get<std::string>());
  bare_confirm(client, unknown_ids);
  direct_rows(db, items);
}

void report(const char* what, double ours, double reference, const char* reference_name, double bar) {
  const double ratio = ours / reference;
  std::printf("%-44s ours p50 %9.2f ms   %s p50 %9.2f ms   ratio %5.2f (bar %.1f) %s\n", what, ours, reference_name,
              reference, ratio, bar, ratio <= bar ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App cli{"Inbox sync benchmark"};
  cli.add_option("--items", o.items, "Items of the large sync");
  cli.add_option("--store", o.store, "Synced reads already stored for the duplicate check");
  cli.add_option("--few", o.few, "Items synced into the large and the empty store");
  cli.add_option("--samples", o.samples, "Samples per figure");
  CLI11_PARSE(cli, argc, argv);

  const fs::path folder = zoral::bench::make_temp_folder();
  zoral::test::FakeCloud fake;
  zoral::test::FakePageServer pages;
  // The extraction's fetches wait here, so the background batch costs the measurements nothing.
  zoral::test::FakePage slow;
  slow.delay = std::chrono::seconds(60);
  pages.set_page("/slow", slow);
  zoral::ai::InstanceManager instance(folder / "instance.json");
  zoral::ai::ProxyClient client(instance,
                                [url = fake.base_url()](const std::string& name) -> std::optional<std::string> {
                                  if (name == "ZORAL_PROXY_URL") return url;
                                  return std::nullopt;
                                });
  client.register_instance();
  zoral::services::inbox::SyncOptions sync_options;
  sync_options.extraction.fetch.timeout = std::chrono::seconds(120);
  sync_options.extraction.fetch.address_allowed = [port = pages.port()](const sockaddr& address) {
    return address.sa_family == AF_INET && ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port) == port;
  };
  const auto seed = [&](const Json& items) { fake.update_state([&](auto& state) { state.inbox = items; }); };
  const auto sync_on = [&](Connection& db) {
    return zoral::services::inbox::SyncService(db, client, sync_options).sync_pending_items();
  };

  const fs::path empty = make_template(folder, "empty.db", 0);
  std::vector<double> ours, direct;
  std::size_t fetched_at_return = 0;
  for (int sample = 0; sample < o.samples; ++sample) {
    const Json items = read_items(o.items, sample, pages.url("/slow"));
    seed(items);
    const fs::path reference_db = fresh_copy(empty, folder, 2 * sample);
    auto reference = zoral::database::open_connection(reference_db);
    direct.push_back(milliseconds_for([&] { direct_sync(*reference, client, items); }));

    const fs::path ours_db = fresh_copy(empty, folder, 2 * sample + 1);
    const auto page_fetches_before = pages.requests().size();
    auto db = zoral::database::open_connection(ours_db);
    int synced = 0;
    ours.push_back(milliseconds_for([&] { synced = sync_on(*db).reads_synced; }));
    fetched_at_return += pages.requests().size() - page_fetches_before;
    if (synced != o.items) std::printf("sample %d synced %d of %d items\n", sample, synced, o.items);
  }
  report(fmt::format("sync of {} reads until confirmed", o.items).c_str(), percentile(ours, 0.5),
         percentile(direct, 0.5), "SQL + 11 curl", 3.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::printf("%-44s %zu when the syncs returned (bar 0), %zu page requests 300 ms later\n", "extraction page requests",
              fetched_at_return, pages.requests().size());

  const fs::path large = make_template(folder, "large.db", o.store);
  {
    auto db = zoral::database::open_connection(large);
    const auto plan = db->query("EXPLAIN QUERY PLAN SELECT 1 FROM reads WHERE sync_source_id = ?", {"x"});
    std::printf("%-44s %s\n", "duplicate check plan", plan.front()["detail"].as_text().c_str());
  }
  // Interleaved, so the shared machine's load falls on all four alike.
  std::vector<double> into_large, into_empty, direct_large, direct_empty;
  // Each on a copy of its own and a fresh connection, whose page cache starts cold.
  int copies = 0;
  const auto on_copy = [&](const fs::path& from, const std::function<void(Connection&)>& run) {
    const fs::path path = fresh_copy(from, folder, ++copies);
    auto db = zoral::database::open_connection(path);
    return milliseconds_for([&] { run(*db); });
  };
  for (int sample = 0; sample < o.samples; ++sample) {
    const Json items = read_items(o.few, 300 + sample, pages.url("/slow"));
    const auto ours_into = [&](Connection& db) { sync_on(db); };
    const auto direct_into = [&](Connection& db) { direct_rows(db, items); };
    seed(read_items(o.few, 100 + sample, pages.url("/slow")));
    into_large.push_back(on_copy(large, ours_into));
    seed(read_items(o.few, 200 + sample, pages.url("/slow")));
    into_empty.push_back(on_copy(empty, ours_into));
    direct_large.push_back(on_copy(large, direct_into));
    direct_empty.push_back(on_copy(empty, direct_into));
  }
  report(fmt::format("{} items into {} stored reads", o.few, o.store).c_str(), percentile(into_large, 0.5),
         percentile(into_empty, 0.5), "empty store", 1.5);
  std::printf("%-44s large store p50 %9.2f ms   empty store p50 %9.2f ms   ratio %5.2f (for comparison)\n",
              "the same rows directly on SQLite", percentile(direct_large, 0.5), percentile(direct_empty, 0.5),
              percentile(direct_large, 0.5) / percentile(direct_empty, 0.5));

  std::fflush(nullptr);
  fs::remove_all(folder);
  // The extraction threads still wait on the slow pages; they end with the process.
  std::_Exit(0);
}
