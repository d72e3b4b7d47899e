// Push buffer figures, each against its reference in the same run: enqueue inside a write's
// transaction against one raw INSERT OR REPLACE of its queue row (p50; bar 1.5x), the enqueue of
// an unregistered device (p99; bar 5 us), resident memory with 100,000 changes waiting without
// peers against 10,000 (bar 10 MB more), and pushing 10,000 notes (two tags and a mention each,
// debounce 0) through the device sync client to the in-process fake until every row is marked,
// against the same SQL run directly in one transaction plus 200 bare libcurl POSTs of the same
// bodies, signed so that the fake takes them in (bar 3x); and pushes per minute while the fake
// fails every push for four minutes (500; 401 to a clock 12 minutes ahead; 429 with Retry-After)
// and changes keep coming (bar: the back-off's attempts in that time, plus one a minute). Touches
// a temporary folder only.
#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ai/instance.hpp"
#include "ai/proxy_client.hpp"
#include "backend_process.hpp"
#include "bench_bars.hpp"
#include "bench_store.hpp"
#include "cloud_bench_support.hpp"
#include "config/resources.hpp"
#include "forked_process.hpp"
#include "database/connection.hpp"
#include "database/migrations.hpp"
#include "fakes/fake_cloud.hpp"
#include "log/log.hpp"
#include "runtime/credential_store.hpp"
#include "sync/client.hpp"
#include "sync/credentials.hpp"
#include "sync/push_buffer.hpp"
#include "sync/signing.hpp"
#include "utils/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

double micros(Clock::duration elapsed) { return std::chrono::duration<double, std::micro>(elapsed).count(); }

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

double own_resident_mb() { return zoral::bench::memory_mb(getpid(), "VmRSS"); }

// The server's event loop, run by one thread, for the buffer's debounce timers.
struct RunningLoop {
  RunningLoop() : guard(asio::make_work_guard(context)), thread([this] { context.run(); }) {}
  ~RunningLoop() {
    guard.reset();
    context.stop();
    thread.join();
  }
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::thread thread;
};

struct Store {
  explicit Store(const fs::path& folder) : path(folder / "zoral.db") {
    auto connection = zoral::database::open_connection(path);
    zoral::database::run_migrations(*connection, zoral::config::project_root() / "migrations");
  }
  std::unique_ptr<zoral::database::Connection> connect() const { return zoral::database::open_connection(path); }
  fs::path path;
};

std::shared_ptr<zoral::sync::PushBuffer> buffer_on(const Store& store, RunningLoop& loop,
                                                   zoral::sync::PushBufferOptions options) {
  auto buffer = std::make_shared<zoral::sync::PushBuffer>([&store] { return store.connect(); }, std::move(options));
  buffer->set_event_loop(loop.context);
  zoral::sync::install_push_buffer(buffer);
  return buffer;
}

std::int64_t unpushed(zoral::database::Connection& connection) {
  return connection.query_one("SELECT COUNT(*) AS n FROM sync_push_queue WHERE pushed_at IS NULL")->operator[]("n").as_int();
}

void enqueue_against_raw_insert(const fs::path& folder) {
  Store store(folder / "enqueue");
  RunningLoop loop;
  zoral::sync::PushBufferOptions options;
  options.is_registered = [] { return true; };
  auto buffer = buffer_on(store, loop, options);
  auto connection = store.connect();
  constexpr int kChanges = 20000, kPerTransaction = 1000;
  std::vector<double> enqueue, raw, arm;
  for (int start = 0; start < kChanges; start += kPerTransaction) {
    zoral::database::Transaction transaction(*connection);
    for (int i = start; i < start + kPerTransaction; ++i) {
      const auto t0 = Clock::now();
      zoral::sync::push_change(*connection, "note-" + std::to_string(i), "note", zoral::sync::OP_UPSERT);
      const auto t1 = Clock::now();
      connection->execute(
          "INSERT OR REPLACE INTO sync_push_queue (content_id, content_type, operation, queued_at, pushed_at) "
          "VALUES (?, 'note', 'upsert', datetime('now'), NULL)",
          {"raw-" + std::to_string(i)});
      const auto t2 = Clock::now();
      enqueue.push_back(micros(t1 - t0));
      raw.push_back(micros(t2 - t1));
    }
    const auto committing = Clock::now();
    transaction.commit();  // also starts the debounce of every change it held
    arm.push_back(micros(Clock::now() - committing) / kPerTransaction);
  }
  const double enqueue_p50 = percentile(enqueue, 0.5), raw_p50 = percentile(raw, 0.5);
  std::printf("enqueue in a transaction: p50 %.2f us, raw INSERT OR REPLACE p50 %.2f us, ratio %.2f (bar 1.5)\n",
              enqueue_p50, raw_p50, enqueue_p50 / raw_p50);
  std::printf("  commit share per change (debounce timers started): p50 %.2f us\n", percentile(arm, 0.5));
  zoral::sync::install_push_buffer(nullptr);
}

void unregistered_enqueue(const fs::path& folder) {
  Store store(folder / "unregistered");
  zoral::ai::InstanceManager instance(folder / "unregistered" / "instance.json");
  zoral::sync::SyncCredentialManager nobody(std::make_shared<zoral::runtime::InMemoryCredentialStore>(),
                                            instance);
  zoral::sync::install_credential_manager(&nobody);
  RunningLoop loop;
  auto buffer = buffer_on(store, loop, {});  // the credential manager decides
  auto connection = store.connect();
  std::vector<double> calls;
  zoral::database::Transaction transaction(*connection);
  for (int i = 0; i < 100000; ++i) {
    const std::string id = "note-" + std::to_string(i);
    const auto t0 = Clock::now();
    zoral::sync::push_change(*connection, id, "note", zoral::sync::OP_UPSERT);
    calls.push_back(micros(Clock::now() - t0));
  }
  transaction.commit();
  std::printf("unregistered enqueue: p50 %.3f us, p99 %.3f us (bar 5 us), queue rows %lld\n", percentile(calls, 0.5),
              percentile(calls, 0.99),
              static_cast<long long>(connection->query_one("SELECT COUNT(*) AS n FROM sync_push_queue")->operator[]("n").as_int()));
  zoral::sync::install_push_buffer(nullptr);
  zoral::sync::install_credential_manager(nullptr);
}

void enqueue_changes(zoral::database::Connection& connection, int from, int to) {
  for (int start = from; start < to; start += 100) {
    zoral::database::Transaction transaction(connection);
    for (int i = start; i < std::min(to, start + 100); ++i)
      zoral::sync::push_change(connection, "note-" + std::to_string(i), "note", zoral::sync::OP_UPSERT);
    transaction.commit();
  }
}

void memory_while_waiting(const fs::path& folder) {
  Store store(folder / "memory");
  RunningLoop loop;
  zoral::sync::PushBufferOptions options;
  options.debounce = 0ms;
  options.is_registered = [] { return true; };
  auto buffer = buffer_on(store, loop, options);  // no peers: everything waits
  auto connection = store.connect();
  enqueue_changes(*connection, 0, 10000);
  std::this_thread::sleep_for(300ms);
  const double at_10k = own_resident_mb();
  enqueue_changes(*connection, 10000, 100000);
  std::this_thread::sleep_for(300ms);
  const double at_100k = own_resident_mb();
  std::printf("resident memory waiting without peers: 10,000 changes %.1f MB, 100,000 changes %.1f MB, "
              "%.1f MB more (bar 10 MB); unpushed rows %lld\n",
              at_10k, at_100k, at_100k - at_10k, static_cast<long long>(unpushed(*connection)));
  zoral::sync::install_push_buffer(nullptr);
}

constexpr int kNotes = 10000;

void seed_notes(const Store& store) {
  using zoral::bench::insert_rows;
  auto connection = store.connect();
  SQLite::Database& db = connection->raw();
  SQLite::Transaction transaction(db);
  insert_rows(db, "INSERT INTO tags (id, name, display_name) VALUES (?, ?, ?)", 20, [](auto& s, int i) {
    s.bind(1, "tag-" + std::to_string(i));
    s.bind(2, "topic-" + std::to_string(i));
    s.bind(3, "Topic " + std::to_string(i));
  });
  insert_rows(db, "INSERT INTO people (id, name) VALUES (?, ?)", 100, [](auto& s, int i) {
    s.bind(1, "person-" + std::to_string(i));
    s.bind(2, "Person " + std::to_string(i));
  });
  insert_rows(db,
              "INSERT INTO notes (id, title, text, source, created_at, updated_at) VALUES (?, ?, ?, 'manual', "
              "'2026-12-01T10:00:00.000Z', '2026-12-01T10:00:00.000Z')",
              kNotes, [](auto& s, int i) {
                s.bind(1, "note-" + std::to_string(i));
                s.bind(2, "Note " + std::to_string(i));
                s.bind(3, zoral::bench::prose(400, i) + " with @[Person " + std::to_string(i % 100) + "]");
              });
  insert_rows(db, "INSERT INTO entity_tags (tag_id, entity_type, entity_id) VALUES (?, 'note', ?)", kNotes * 2,
              [](auto& s, int i) {
                s.bind(1, "tag-" + std::to_string((i / 2 + i % 2 * 7) % 20));
                s.bind(2, "note-" + std::to_string(i / 2));
              });
  insert_rows(db, "INSERT INTO note_people (note_id, person_id) VALUES (?, ?)", kNotes, [](auto& s, int i) {
    s.bind(1, "note-" + std::to_string(i));
    s.bind(2, "person-" + std::to_string(i % 100));
  });
  transaction.commit();
}

// The SQL a push of every note costs, run directly: queue write, row reads, marking and metadata.
double direct_sql_ms(const Store& store) {
  auto connection = store.connect();
  SQLite::Database& db = connection->raw();
  const auto start = Clock::now();
  SQLite::Transaction transaction(db);
  SQLite::Statement queue(db,
                          "INSERT OR REPLACE INTO sync_push_queue (content_id, content_type, operation, queued_at) "
                          "VALUES (?, 'note', 'upsert', datetime('now'))");
  SQLite::Statement note(db, "SELECT * FROM notes WHERE id = ?");
  SQLite::Statement tags(db,
                         "SELECT t.display_name FROM tags t JOIN entity_tags et ON et.tag_id = t.id "
                         "WHERE et.entity_type = 'note' AND et.entity_id = ?");
  SQLite::Statement people(db, "SELECT person_id FROM note_people WHERE note_id = ?");
  SQLite::Statement mark(db, "UPDATE sync_push_queue SET pushed_at = datetime('now') WHERE content_id = ?");
  SQLite::Statement metadata(db,
                             "INSERT OR REPLACE INTO sync_metadata (content_id, content_type, last_synced_at, "
                             "last_pushed_at, pending_push, blob_hash) VALUES (?, 'note', 'ts', 'ts', 0, 'hash')");
  for (int i = 0; i < kNotes; ++i) {
    const std::string id = "note-" + std::to_string(i) + "-direct";
    for (auto* statement : {&queue, &mark, &metadata}) {
      statement->bind(1, id);
      statement->exec();
      statement->reset();
    }
    for (auto* statement : {&note, &tags, &people}) {
      statement->bind(1, "note-" + std::to_string(i));
      while (statement->executeStep()) {
      }
      statement->reset();
    }
  }
  transaction.commit();
  return micros(Clock::now() - start) / 1000;
}

// A device registered at an in-process fake through the device sync client, over an identity
// file in `folder` and credentials in memory.
struct BenchDevice {
  explicit BenchDevice(const fs::path& folder)
      : instance(folder / "instance.json"),
        url(fake.base_url()),
        cloud(instance, [this](const std::string& name) -> std::optional<std::string> {
          if (name == "ZORAL_PROXY_URL") return url;
          return std::nullopt;
        }),
        credentials(std::make_shared<zoral::runtime::InMemoryCredentialStore>(), instance),
        client(cloud, credentials) {
    cloud.ensure_registered();
    device_id = client.register_device("Bench")["device_id"].get<std::string>();
  }
  // Options of a buffer that pushes through this device's client.
  zoral::sync::PushBufferOptions pushing_options() {
    zoral::sync::PushBufferOptions options;
    options.is_registered = [this] { return credentials.is_registered(); };
    options.push = [this](const Json& items) { return client.push(items); };
    return options;
  }

  zoral::test::FakeCloud fake;
  zoral::ai::InstanceManager instance;
  const std::string url;
  zoral::ai::ProxyClient cloud;
  zoral::sync::SyncCredentialManager credentials;
  zoral::sync::SyncV2Client client;
  std::string device_id;
};

void push_ten_thousand(const fs::path& folder) {
  Store store(folder / "push");
  seed_notes(store);
  BenchDevice device(folder / "push");
  zoral::test::FakeCloud& fake = device.fake;
  const std::string& url = device.url;
  const std::string& device_id = device.device_id;

  RunningLoop loop;
  zoral::sync::PushBufferOptions options = device.pushing_options();
  options.debounce = 0ms;
  auto buffer = buffer_on(store, loop, options);
  buffer->set_has_peer_devices(true);
  auto connection = store.connect();

  const auto start = Clock::now();
  {
    zoral::database::Transaction transaction(*connection);
    for (int i = 0; i < kNotes; ++i)
      zoral::sync::push_change(*connection, "note-" + std::to_string(i), "note", zoral::sync::OP_UPSERT);
    transaction.commit();
  }
  while (unpushed(*connection) > 0 || fake.sync().latest_versions(device_id).size() < kNotes)
    std::this_thread::sleep_for(2ms);
  const double buffer_ms = micros(Clock::now() - start) / 1000;
  zoral::sync::install_push_buffer(nullptr);

  const double sql_ms = direct_sql_ms(store);
  // Signed ahead, so that the fake accepts and stores each body as it did the buffer's pushes
  // (an unsigned body is refused before it is read) while the signing stays out of the figure.
  const std::string hmac_key = device.credentials.get_hmac_key().value();
  std::vector<std::pair<std::string, curl_slist*>> signed_bodies;
  for (const auto& push : fake.sync().pushes_from(device_id)) {
    std::string body = zoral::utils::dump_spaced_ascii(Json{{"items", push.items}});
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    for (const auto& [name, value] : zoral::sync::sign_sync_v2_request(device_id, hmac_key, "POST", "/sync/push", body))
      headers = curl_slist_append(headers, (name + ": " + value).c_str());
    signed_bodies.emplace_back(std::move(body), headers);
  }
  const auto posting = Clock::now();
  for (const auto& [body, headers] : signed_bodies) {
    if (zoral::bench::bare_post(url + "/sync/push", body, headers) != 200)
      std::fprintf(stderr, "a bare push was not accepted\n");
  }
  const double post_ms = micros(Clock::now() - posting) / 1000;
  for (const auto& [body, headers] : signed_bodies) curl_slist_free_all(headers);
  std::printf("push %d notes: %.0f ms through the buffer; direct SQL %.0f ms + %zu bare POSTs %.0f ms; "
              "ratio %.2f (bar 3)\n",
              kNotes, buffer_ms, sql_ms, signed_bodies.size(), post_ms, buffer_ms / (sql_ms + post_ms));
}

// Four minutes of an outage while the user keeps writing, one change every quarter second, with
// device sync's delays run kOutageSpeedUp times faster.
constexpr double kOutageSpeedUp = 30;
constexpr double kOutageSeconds = 240;
constexpr double kWriteEverySeconds = 0.25;

std::chrono::milliseconds sped_up(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000 / kOutageSpeedUp));
}

// How many pushes a back-off allows in the outage, the first at its start: `wait_after(n)` is the
// wait after the n-th failure (0 first).
int attempts_allowed(const std::function<double(int)>& wait_after) {
  int attempts = 0;
  for (double at = 0; at < kOutageSeconds; at += wait_after(attempts - 1)) ++attempts;
  return attempts;
}

double scheduled_wait(int failures) {
  return std::min(zoral::sync::PUSH_RETRY_INITIAL_SECONDS * std::pow(2.0, failures), zoral::sync::PUSH_RETRY_MAX_SECONDS);
}

struct Outage {
  const char* name;
  std::function<void(zoral::test::FakeCloud&)> begin;
  std::function<double(int)> wait_after;
};

// Pushes per minute against a service that fails every push in each way it can, through the
// device sync client to the fake; bar: the back-off's attempts in the outage plus one a minute.
void pushes_during_outages(const fs::path& folder) {
  Store store(folder / "outage");
  seed_notes(store);
  BenchDevice device(folder / "outage");
  zoral::test::FakeCloud& fake = device.fake;

  const std::vector<Outage> outages = {
      {"500", [](auto& service) { service.fail("/sync/push", 500, R"({"detail": "overloaded"})"); }, scheduled_wait},
      {"401, clock 12 min ahead", [](auto& service) { service.sync().set_clock_offset(std::chrono::minutes(-12)); },
       scheduled_wait},
      {"429, Retry-After: 60",
       [](auto& service) { service.fail("/sync/push", 429, R"({"detail": "slow down"})", {{"Retry-After", "60"}}); },
       [](int) { return 60.0; }},
  };
  RunningLoop loop;
  auto connection = store.connect();
  int next_note = 0;
  for (const auto& outage : outages) {
    // Device sync's own delays, sped up.
    auto buffer = buffer_on(store, loop, device.pushing_options());
    buffer->set_has_peer_devices(true);
    outage.begin(fake);
    const auto pushes_before = fake.requests_to("/sync/push").size();
    const auto end = Clock::now() + sped_up(kOutageSeconds);
    while (Clock::now() < end) {
      zoral::database::Transaction transaction(*connection);
      zoral::sync::push_change(*connection, "note-" + std::to_string(next_note++ % kNotes), "note",
                               zoral::sync::OP_UPSERT);
      transaction.commit();
      std::this_thread::sleep_for(sped_up(kWriteEverySeconds));
    }
    const auto pushes = fake.requests_to("/sync/push").size() - pushes_before;
    fake.clear_faults();
    fake.sync().set_clock_offset(std::chrono::seconds(0));
    zoral::sync::install_push_buffer(nullptr);
    buffer.reset();

    const double minutes = kOutageSeconds / 60;
    const int bar = attempts_allowed(outage.wait_after) + static_cast<int>(minutes);
    char figure[64], limit[64];
    std::snprintf(figure, sizeof figure, "%.1f pushes/min (%zu in %.0f min)", pushes / minutes, pushes, minutes);
    std::snprintf(limit, sizeof limit, "<= %.1f/min (%d)", bar / minutes, bar);
    zoral::bench::report_bar("push_buffer", std::string("pushes during an outage: ") + outage.name, figure, limit,
                             pushes <= static_cast<std::size_t>(bar));
  }
}

}  // namespace

int main() {
  {
    // First, in a process of its own before any thread exists: the sped-up delays are read once
    // per process, and the other parts keep device sync's real ones.
    zoral::bench::ForkedProcess outages([](FILE*, FILE*) {
      setenv("ZORAL_SYNC_TIME_SCALE", std::to_string(kOutageSpeedUp).c_str(), 1);
      for (const char* logger : {"zoral.sync.push", "zoral.sync.problems"})
        zoral::log::get(logger)->set_level(spdlog::level::off);
      const fs::path folder = zoral::bench::make_temp_folder();
      fs::create_directories(folder / "outage");
      pushes_during_outages(folder);
      fs::remove_all(folder);
      std::fflush(stdout);
    });
  }
  zoral::log::get("zoral.sync.push")->set_level(spdlog::level::warn);
  const fs::path folder = zoral::bench::make_temp_folder();
  for (const char* part : {"enqueue", "unregistered", "memory", "push"}) fs::create_directories(folder / part);
  memory_while_waiting(folder);  // first: before the other parts grow the heap
  enqueue_against_raw_insert(folder);
  unregistered_enqueue(folder);
  push_ten_thousand(folder);
  fs::remove_all(folder);
  return 0;
}
