// Bootstrap snapshot of a 100,000-item store (notes with tags and mentions, tasks with subtasks,
// people with contacts, reads; ages spread over two years) generated and uploaded to the fake
// sync service in a forked process, against the same SELECTs run directly on SQLite plus one
// dump per row plus bare libcurl uploads of the same chunk bodies, in the same run. Bars: at most
// 3x that baseline; peak resident growth within 16 MB of a 10,000-item store's; under 60 s; a
// note write while the snapshot runs at most 2x its idle p50.
#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ai/instance.hpp"
#include "ai/proxy_client.hpp"
#include "fakes/fake_cloud.hpp"
#include "forked_process.hpp"
#include "log/log.hpp"
#include "resident_memory.hpp"
#include "runtime/credential_store.hpp"
#include "sync/bootstrap.hpp"
#include "sync/client.hpp"
#include "sync/credentials.hpp"
#include "sync/item_format.hpp"
#include "sync/signing.hpp"
#include "sync_bench_store.hpp"
#include "utils/json.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
using zoral::database::Connection;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ---- the fake sync service, in a process of its own so that what it stores is not ours ----

[[noreturn]] void run_fake(FILE* commands, FILE* replies) {
  zoral::log::configure();
  spdlog::set_level(spdlog::level::warn);
  zoral::test::FakeCloud fake;
  // The base URL goes out before any command is read, because the constructor of FakeProcess
  // blocks on this line. Without the flush it could stay in the stdio buffer while the parent
  // waits for it.
  std::fprintf(replies, "%s\n", fake.base_url().c_str());
  std::fflush(replies);
  char line[128];
  // One link code per line in, one device id per line out. A code has to fit the buffer together
  // with its line end, or it would be read as two commands. The loop ends when the parent's end of
  // the stream closes and fgets returns null.
  while (std::fgets(line, sizeof line, commands)) {
    std::string code(line);
    code = code.substr(0, code.find_first_of("\r\n"));
    std::fprintf(replies, "%s\n", fake.sync().link_new_device(code, "Bench phone").device_id.c_str());
    std::fflush(replies);
  }
  // Ends the child without atexit handlers or static destructors, and without flushing stdio
  // buffers that the fork copied from the parent.
  std::_Exit(0);
}

// The parent's side of the fake: each request writes one line and then blocks for one line in
// reply, so calls from two threads at once could take each other's answers.
class FakeProcess {
 public:
  FakeProcess() : process_(run_fake), base_(read_line()) {}

  const std::string& base_url() const { return base_; }
  // A new device joins the account of the link code; its id.
  std::string link(const std::string& code) {
    std::fprintf(process_.commands(), "%s\n", code.c_str());
    std::fflush(process_.commands());
    return read_line();
  }

 private:
  std::string read_line() {
    char line[256];
    // A null here means the stream ended or failed, so a child that died shows up as an exception
    // rather than as an empty id.
    if (!std::fgets(line, sizeof line, process_.replies())) throw std::runtime_error("the fake stopped");
    std::string text(line);
    return text.substr(0, text.find_first_of("\r\n"));
  }

  // Declared before base_ on purpose: members are initialised in this order, and base_ is read
  // from the streams of process_.
  zoral::bench::ForkedProcess process_;
  std::string base_;
};

// ---- the store ----

// Ages from 0 to 729 days, so that every range holds items.
void spread_ages(Connection& connection) {
  // The age in days is rowid % 730, so row 1 is one day old, row 729 is 729 days old and row 730
  // is from today again. Both timestamps get the same age.
  for (const char* table : {"notes", "tasks", "people", "reads"})
    connection.execute(fmt::format("UPDATE {0} SET created_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-' || (rowid % 730) || ' days'),"
                                   " updated_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-' || (rowid % 730) || ' days')",
                                   table));
}

// Splits the items 40/30/20/10 in integer arithmetic: 100,000 gives 40,000, 30,000, 20,000 and
// 10,000, while 15 gives 6, 4, 3 and 1, one short of the total. The ages come last because they
// are an update of rows already there.
std::unique_ptr<Connection> generated_store(const fs::path& path, int items) {
  auto store = zoral::bench::migrated(path);
  zoral::bench::fill_source(*store, {items * 4 / 10, items * 3 / 10, items * 2 / 10, items / 10});
  spread_ages(*store);
  return store;
}

// ---- the baseline ----

// The SELECTs one walk over the store runs (each range's row ids, each row, each item's extras),
// every column stepped, plus one dump of each item's blob.
double direct_selects_and_dumps(Connection& store, const std::vector<Json>& blobs) {
  SQLite::Database& db = store.raw();
  zoral::bench::DirectSelects extras(db);
  const auto start = Clock::now();
  // Adds up what was read and dumped, so that the work has a result that is used after the clock
  // stops.
  std::size_t bytes = 0;
  const std::vector<std::pair<std::string, std::string>> types = {
      {"person", "people"}, {"note", "notes"}, {"read", "reads"}, {"task", "tasks"}};
  // Five ranges that don't overlap, newest first: under 7 days, to 30, to 90, to 365, and older.
  // An item of 45 days falls in the third. A row without a usable date fails each comparison, so
  // the IS NULL in the last range is what catches it.
  const std::vector<std::string> ranges = {
      "julianday(COALESCE(updated_at, created_at)) >= julianday('now', '-7 days')",
      "julianday(COALESCE(updated_at, created_at)) < julianday('now', '-7 days') AND julianday(COALESCE(updated_at, created_at)) >= julianday('now', '-30 days')",
      "julianday(COALESCE(updated_at, created_at)) < julianday('now', '-30 days') AND julianday(COALESCE(updated_at, created_at)) >= julianday('now', '-90 days')",
      "julianday(COALESCE(updated_at, created_at)) < julianday('now', '-90 days') AND julianday(COALESCE(updated_at, created_at)) >= julianday('now', '-365 days')",
      "(julianday(COALESCE(updated_at, created_at)) < julianday('now', '-365 days') OR julianday(COALESCE(updated_at, created_at)) IS NULL)"};
  for (const auto& range : ranges)
    for (const auto& [type, table] : types) {
      SQLite::Statement ids(db, "SELECT rowid FROM " + table + " WHERE is_deleted = 0 AND " + range +
                                    " ORDER BY created_at DESC, rowid DESC");
      // The row ids are collected first and each row is then fetched by its own look-up, so the
      // baseline pays for one SELECT per item and not just for one scan.
      std::vector<std::int64_t> rowids;
      while (ids.executeStep()) rowids.push_back(ids.getColumn(0).getInt64());
      SQLite::Statement row(db, "SELECT * FROM " + table + " WHERE rowid = ?");
      for (const auto rowid : rowids) {
        // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset
        // has to come before the bind.
        row.reset();
        row.bind(1, rowid);
        std::string id;
        while (row.executeStep()) {
          for (int c = 0; c < row.getColumnCount(); ++c) bytes += row.getColumn(c).getString().size();
          id = row.getColumn("id").getString();
        }
        bytes += extras.extras(type, id);
      }
    }
  // These dumps belong to the timed part; the blobs were parsed beforehand in sent_data, so
  // parsing is not counted.
  for (const auto& blob : blobs) bytes += zoral::utils::dump_spaced_ascii(blob).size();
  const double elapsed = seconds_since(start);
  if (bytes == 0) std::printf("(nothing read)\n");
  return elapsed;
}

// libcurl takes any return value other than the number of bytes it passed as a write error and
// aborts the transfer, so the full size is returned although nothing is kept.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// The same chunk bodies, signed as the client signs them, POSTed with one reused handle.
double bare_uploads(const std::string& base_url, const zoral::sync::DeviceCredentials& device,
                    const std::vector<std::string>& bodies) {
  CURL* handle = curl_easy_init();
  curl_easy_setopt(handle, CURLOPT_URL, (base_url + "/sync/bootstrap").c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard);
  const auto start = Clock::now();
  for (const auto& body : bodies) {
    // The headers are built anew for each body, since the signature is computed over that body.
    // Signing is therefore part of the baseline's time.
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    for (const auto& [name, value] :
         zoral::sync::sign_sync_v2_request(device.device_id, device.hmac_key, "POST", "/sync/bootstrap", body))
      headers = curl_slist_append(headers, (name + ": " + value).c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps this pointer without copying the data, so the body must stay alive until the
    // transfer is done. The explicit size below spares it from looking for a terminating zero.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    long status = 0;
    // A transport error or a status other than 200 ends the run, because failed uploads would
    // otherwise count as fast ones in the baseline.
    if (curl_easy_perform(handle) != CURLE_OK) throw std::runtime_error("bare upload failed");
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    if (status != 200) throw std::runtime_error(fmt::format("bare upload answered {}", status));
  }
  const double elapsed = seconds_since(start);
  curl_easy_cleanup(handle);
  return elapsed;
}

// Every chunk's upload body, as the client builds it, and every item's blob.
struct SentData {
  std::vector<std::string> bodies;
  std::vector<Json> blobs;
};

// Generates a snapshot of its own for the target and uploads nothing. It holds the bodies and the
// parsed blobs of the whole store in memory at once, so it must stay out of the part whose peak
// growth is measured.
SentData sent_data(Connection& store, const std::string& target) {
  SentData data;
  auto snapshot = zoral::sync::generate_bootstrap_snapshot(store, target);
  const int total = static_cast<int>(snapshot.chunks().size());
  snapshot.for_each_chunk([&](const zoral::sync::BootstrapChunk& chunk, const std::string& blob_json) {
    const Json head = {{"snapshot_id", snapshot.snapshot_id()},   {"target_device_id", target},
                       {"chunk_index", chunk.chunk_index},       {"total_chunks", total},
                       {"time_range_label", chunk.time_range_label}, {"schema_version", 1},
                       {"generated_at", snapshot.generated_at()}};
    std::string body = zoral::utils::dump_spaced_ascii(head);
    // Drops the closing brace of the head so that the blob's text can be spliced in as the last
    // key: {"a": 1} becomes {"a": 1, "blob": ...}. The blob is not parsed and dumped again for the
    // body.
    body.pop_back();
    data.bodies.push_back(body + ", \"blob\": " + blob_json + "}");
    const Json blob = Json::parse(blob_json);
    for (const auto& [key, items] : blob.items())
      if (key != "settings")
        for (const auto& item : items) data.blobs.push_back(item);
  });
  return data;
}

// ---- note writes alongside ----

// p50 of single-note writes (insert and commit) on a connection of their own, `at_least` of them
// and more while `busy` holds.
double note_write_p50(const fs::path& path, const std::atomic<bool>& busy, std::size_t at_least,
                      const std::string& id_prefix) {
  auto writer = zoral::database::open_connection(path);
  std::vector<double> ms;
  // With busy false from the start this makes exactly at_least writes; while busy holds it goes on
  // past that number. at_least must be 1 or more, as the median below reads an element of the
  // vector.
  while (busy || ms.size() < at_least) {
    const auto start = Clock::now();
    // The clock already runs, so opening the transaction and the commit count along with the
    // insert. Ids such as busy-0 and idle-0 keep two calls on the same store from colliding.
    zoral::database::Transaction transaction(*writer);
    writer->execute("INSERT INTO notes (id, title, text) VALUES (?, 'Written meanwhile', '<p>Meanwhile</p>')",
                    {fmt::format("{}-{}", id_prefix, ms.size())});
    transaction.commit();
    ms.push_back(seconds_since(start) * 1000);
  }
  std::sort(ms.begin(), ms.end());
  // For an even count this is the upper of the two middle values: of 200 samples, index 100.
  return ms[ms.size() / 2];
}

struct Run {
  double seconds = 0, peak_mib = 0;
  int chunks = 0;
};

Run bootstrap_once(Connection& store, zoral::sync::SyncV2Client& client, const std::string& target) {
  Run run;
  // The clock starts and stops inside the measured function, so what the memory measurement does
  // around it is not in the seconds. These cover both the generation and the upload.
  run.peak_mib = zoral::bench::peak_growth_mib([&] {
    const auto start = Clock::now();
    auto snapshot = zoral::sync::generate_bootstrap_snapshot(store, target);
    run.chunks = zoral::sync::upload_snapshot(client, snapshot, target).chunks_uploaded;
    run.seconds = seconds_since(start);
  });
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"Bootstrap snapshot generation and upload against raw SELECTs, dumps and bare uploads"};
  int items = 100000, small = 10000;
  cli.add_option("--items", items)->capture_default_str();
  cli.add_option("--small", small, "The store whose peak growth is the reference")->capture_default_str();
  CLI11_PARSE(cli, argc, argv);

  // Before any thread exists: the fake's process is a clean fork.
  FakeProcess fake;
  zoral::log::configure();
  spdlog::set_level(spdlog::level::warn);
  const fs::path dir = fs::temp_directory_path() / fmt::format("zoral-bootstrap-bench-{}", ::getpid());
  fs::create_directories(dir);

  zoral::ai::InstanceManager instance(dir / "instance.json");
  // Answers the one setting that points the client at the fake and reports other names as unset,
  // so nothing is taken from the real environment here.
  zoral::ai::ProxyClient cloud(instance, [url = fake.base_url()](const std::string& name) -> std::optional<std::string> {
    if (name == "ZORAL_PROXY_URL") return url;
    return std::nullopt;
  });
  zoral::sync::SyncCredentialManager credentials(std::make_shared<zoral::runtime::InMemoryCredentialStore>(),
                                                 instance);
  zoral::sync::SyncV2Client client(cloud, credentials);
  cloud.ensure_registered();
  client.register_device("Bench desk");
  // Asks the client for a link code and lets the fake redeem it, which gives a new device per
  // call. The client has to be registered before the first call.
  const auto link = [&] { return fake.link(client.generate_link_code()["code"].get<std::string>()); };

  auto small_store = generated_store(dir / "small.db", small);
  auto large_store = generated_store(dir / "large.db", items);

  // link() is evaluated as an argument, before the clock in bootstrap_once starts, so linking is
  // not timed.
  const Run reference = bootstrap_once(*small_store, client, link());
  // Set before the thread starts; otherwise the writer could stop at its 20 writes while the
  // snapshot still runs. busy_p50 is a plain double, so it may be read only after the join.
  std::atomic<bool> busy = true;
  double busy_p50 = 0;
  std::thread writer([&] { busy_p50 = note_write_p50(dir / "large.db", busy, 20, "busy"); });
  const Run ours = bootstrap_once(*large_store, client, link());
  busy = false;
  writer.join();
  const double idle_p50 = note_write_p50(dir / "large.db", busy, 200, "idle");

  const std::string baseline_target = link();
  const SentData sent = sent_data(*large_store, baseline_target);
  const double selects = direct_selects_and_dumps(*large_store, sent.blobs);
  const double uploads = bare_uploads(fake.base_url(), *credentials.get_credentials(), sent.bodies);

  // With 12 s against 2 s of SELECTs and dumps plus 3 s of uploads, the ratio is 2.4 and the bar
  // is met. The bar is inclusive, whereas exactly 60 s misses the time bar below.
  const double ratio = ours.seconds / (selects + uploads);
  std::printf("bootstrap of %d items: %.2f s in %d chunks; SELECTs + dumps %.2f s + bare uploads %.2f s; ratio %.2f "
              "(bar 3x): %s\n",
              items, ours.seconds, ours.chunks, selects, uploads, ratio, ratio <= 3 ? "met" : "MISSED");
  std::printf("under 60 s: %s\n", ours.seconds < 60 ? "met" : "MISSED");
  // The difference can be negative when the smaller store grew more, which also meets the bar.
  std::printf("peak resident growth: %.1f MiB for %d items, %.1f MiB for %d items; difference %.1f MiB (bar 16): %s\n",
              ours.peak_mib, items, reference.peak_mib, small, ours.peak_mib - reference.peak_mib,
              ours.peak_mib - reference.peak_mib <= 16 ? "met" : "MISSED");
  std::printf("note write p50: %.2f ms during the bootstrap, %.2f ms idle; ratio %.2f (bar 2x): %s\n", busy_p50,
              idle_p50, busy_p50 / idle_p50, busy_p50 <= 2 * idle_p50 ? "met" : "MISSED");

  // Both connections are closed before their files are removed. A missed bar shows only in the
  // printed text; the exit code stays 0.
  small_store.reset();
  large_store.reset();
  fs::remove_all(dir);
  return 0;
}
