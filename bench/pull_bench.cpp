// Pull and apply from the in-process fake cloud: 10,000 deliveries (4,000 notes with 3 tags and 2
// mentions, 3,000 tasks with 4 subtasks, 2,000 people with e-mail and phone, 1,000 reads) pulled
// until confirmed, against the same rows written by plain INSERTs in one transaction plus 200
// bare pulls and 200 bare confirms of the same bodies (libcurl, same fake), same run. Bars: at most
// 3x; resident memory at most 10 MB above a 1,000-item pull's; a note write during the pull p50
// at most 2x idle.
#include <curl/curl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ai/instance.hpp"
#include "ai/proxy_client.hpp"
#include "cloud_bench_support.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/fake_sync_service.hpp"
#include "http/client.hpp"
#include "log/log.hpp"
#include "models/content/note.hpp"
#include "resident_memory.hpp"
#include "runtime/credential_store.hpp"
#include "services/content/notes.hpp"
#include "sync/client.hpp"
#include "sync/item_format.hpp"
#include "sync/pull.hpp"
#include "sync/signing.hpp"
#include "sync_bench_store.hpp"
#include "utils/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
using zoral::bench::migrated;
using zoral::bench::peak_growth_mib;

constexpr int kPage = 50;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// This installation as a registered device of the fake, and a linked peer that pushes to it.
struct Account {
  explicit Account(const std::filesystem::path& folder) : instance(folder / "instance.json") {
    cloud.ensure_registered();
    device_id = client.register_device("Desk")["device_id"].get<std::string>();
    peer = fake.sync().link_new_device(client.generate_link_code()["code"].get<std::string>(), "Laptop");
  }

  zoral::http::HeaderList signed_as(const zoral::test::FakeDeviceCredentials& device, const char* method,
                                    const char* path, const std::string& body) const {
    return zoral::sync::sign_sync_v2_request(device.device_id, zoral::sync::hmac_key_for_secret(device.device_secret),
                                             method, path, body);
  }

  // The items as the peer's pushes, one page each.
  void deliver(const std::vector<Json>& items) {
    for (std::size_t first = 0; first < items.size(); first += kPage) {
      Json page = Json::array();
      for (std::size_t i = first; i < std::min(items.size(), first + kPage); ++i) page.push_back(items[i]);
      const std::string body = zoral::utils::dump_spaced_ascii(Json{{"items", page}});
      auto headers = signed_as(peer, "POST", "/sync/push", body);
      headers.emplace_back("Content-Type", "application/json");
      zoral::http::ClientRequest request;
      request.method = "POST";
      request.url = fake.base_url() + "/sync/push";
      request.headers = std::move(headers);
      request.body = body;
      zoral::http::send(request);
    }
  }

  zoral::test::FakeCloud fake;
  zoral::ai::InstanceManager instance;
  zoral::ai::ProxyClient cloud{instance, [url = fake.base_url()](const std::string& name) -> std::optional<std::string> {
                                 if (name == "ZORAL_PROXY_URL") return url;
                                 return std::nullopt;
                               }};
  zoral::sync::SyncCredentialManager credentials{std::make_shared<zoral::runtime::InMemoryCredentialStore>(),
                                                 instance};
  zoral::sync::SyncV2Client client{cloud, credentials};
  std::string device_id;
  zoral::test::FakeDeviceCredentials peer;
};

curl_slist* header_list(const zoral::http::HeaderList& headers) {
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
  for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  return list;
}

std::size_t keep_reply(char* data, std::size_t size, std::size_t count, void* reply) {
  static_cast<std::string*>(reply)->append(data, size * count);
  return size * count;
}

// One signed GET of the pull page over a new libcurl handle, the reply kept as text.
std::size_t bare_pull(const std::string& url, curl_slist* headers) {
  std::string reply;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep_reply);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return reply.size();
}

// The deliveries pulled and confirmed page by page with bare requests, signed beforehand.
double bare_pulls_and_confirms(Account& account) {
  const auto waiting = account.fake.sync().pending_deliveries(account.device_id);
  std::vector<std::string> confirms;
  for (std::size_t first = 0; first < waiting.size(); first += kPage) {
    Json ids = Json::array();
    for (std::size_t i = first; i < std::min(waiting.size(), first + kPage); ++i) ids.push_back(waiting[i]["id"]);
    confirms.push_back(zoral::utils::dump_spaced_ascii(Json{{"item_ids", ids}}));
  }
  const auto credentials = account.credentials.get_credentials();
  const zoral::test::FakeDeviceCredentials self{credentials->device_id, credentials->device_secret};
  curl_slist* pull_headers = header_list(account.signed_as(self, "GET", "/sync/pull", ""));
  std::vector<curl_slist*> confirm_headers;
  for (const auto& body : confirms) confirm_headers.push_back(header_list(account.signed_as(self, "POST", "/sync/confirm", body)));
  const std::string base = account.fake.base_url();
  std::size_t bytes = 0;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < confirms.size(); ++i) {
    bytes += bare_pull(base + "/sync/pull?limit=50", pull_headers);
    zoral::bench::bare_post(base + "/sync/confirm", confirms[i], confirm_headers[i]);
  }
  const double elapsed = ms_since(start);
  curl_slist_free_all(pull_headers);
  for (auto* list : confirm_headers) curl_slist_free_all(list);
  if (bytes == 0) std::printf("(the bare pulls received nothing)\n");
  return elapsed;
}

// p50 of `count` note writes on a connection of their own, each a new note.
std::vector<double> note_writes(const std::filesystem::path& store, const std::function<bool()>& go_on) {
  auto connection = zoral::database::open_connection(store);
  std::vector<double> times;
  for (int i = 0; go_on(); ++i) {
    zoral::models::content::NoteCreate note;
    note.title = "Written during the pull " + std::to_string(i);
    note.text = "<p>A note the user writes while items arrive.</p>";
    const auto start = Clock::now();
    zoral::services::content::create_note(*connection, note);
    times.push_back(ms_since(start));
  }
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Device sync pull benchmark"};
  zoral::bench::StoreSizes sizes;
  sizes.add_options(app);
  int idle_writes = 200;
  app.add_option("--idle-writes", idle_writes);
  CLI11_PARSE(app, argc, argv);
  zoral::log::configure();
  spdlog::set_level(spdlog::level::warn);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const auto dir = zoral::bench::make_temp_folder();
  std::vector<Json> items;
  std::vector<zoral::sync::Blob> blobs;
  {
    auto source = migrated(dir / "source.db");
    for (const auto& [type, key] : zoral::bench::fill_source(*source, sizes)) {
      items.push_back(*zoral::sync::serialize_for_push(*source, key, type));
      blobs.push_back(items.back()["blob"]);
    }
  }
  const std::vector<Json> first_thousand(items.begin(), items.begin() + std::min<std::size_t>(1000, items.size()));
  Account account(dir);

  // Baseline: the same rows by plain INSERTs, and bare pulls and confirms of the same deliveries.
  auto direct = migrated(dir / "direct.db");
  const double insert_ms = zoral::bench::direct_inserts(*direct, blobs);
  account.deliver(items);
  const double bare_ms = bare_pulls_and_confirms(account);

  // Memory: a 1,000-item pull, then the full one, each into a store of its own.
  const auto pull_into = [&](const std::filesystem::path& store, const std::vector<Json>& delivered) {
    auto target = migrated(store);
    zoral::bench::seed_tags(*target);
    account.deliver(delivered);
    double elapsed = 0;
    const double growth = peak_growth_mib([&] {
      const auto start = Clock::now();
      zoral::sync::pull_and_apply(*target, account.client);
      elapsed = ms_since(start);
    });
    return std::pair{elapsed, growth};
  };
  const auto [small_ms, small_growth] = pull_into(dir / "small.db", first_thousand);
  (void)small_ms;

  // The full pull with a note writer beside it; idle note writes first, into the same store.
  auto target = migrated(dir / "target.db");
  zoral::bench::seed_tags(*target);
  int written = 0;
  const auto idle = note_writes(dir / "target.db", [&] { return written++ < idle_writes; });
  account.deliver(items);
  std::atomic<bool> pulling = true;
  std::vector<double> during;
  std::thread writer([&] {
    during = note_writes(dir / "target.db", [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return pulling.load();
    });
  });
  double pull_ms = 0;
  const double full_growth = peak_growth_mib([&] {
    const auto start = Clock::now();
    const auto result = zoral::sync::pull_and_apply(*target, account.client);
    pull_ms = ms_since(start);
    std::printf("pulled: %d applied, %d skipped, %d failed, %d confirmed\n", result.applied, result.skipped,
                result.failed, result.confirmed);
  });
  pulling = false;
  writer.join();

  const double baseline_ms = insert_ms + bare_ms;
  std::printf("pull and apply %zu deliveries: %.0f ms; direct INSERTs %.0f ms + %zu bare pulls and confirms %.0f ms;"
              " ratio %.2f (bar: at most 3)\n",
              items.size(), pull_ms, insert_ms, (items.size() + kPage - 1) / kPage, bare_ms, pull_ms / baseline_ms);
  std::printf("peak resident growth: %.1f MiB for %zu items, %.1f MiB for %zu; difference %.1f MiB (bar: at most 10)\n",
              full_growth, items.size(), small_growth, first_thousand.size(), full_growth - small_growth);
  std::printf("note write p50: idle %.2f ms, during the pull %.2f ms (%zu writes); ratio %.2f (bar: at most 2)\n",
              median(idle), median(during), during.size(), median(during) / median(idle));
  direct.reset();
  target.reset();
  std::filesystem::remove_all(dir);
  curl_global_cleanup();
  return 0;
}
