// The import bars: 5,000 Apple notes through the route until their task completes against raw
// inserts plus the sanitiser alone, with the resident growth beyond the body's size; 500 Google
// Docs by id from the fake Drive against bare libcurl GETs plus the same; the sanitiser's
// growth from 1 to 8 MB and 100,000 nested elements. Works in a temporary data folder.
#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "app/app.hpp"
#include "app_server.hpp"
#include "database/connection.hpp"
#include "database/init.hpp"
#include "extractor/sanitizer.hpp"
#include "fakes/fake_google.hpp"
#include "http/client.hpp"
#include "http/url.hpp"
#include "integrations/google/drive.hpp"
#include "log/log.hpp"
#include "runtime/event_loop.hpp"
#include "services/imports/import_html.hpp"
#include "services/imports/import_tasks.hpp"
#include "utils/ids.hpp"

namespace {

using namespace zoral;
using bench::Clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A line of /proc/self/status in MB.
double status_mb(const char* key) {
  std::ifstream status("/proc/self/status");
  // The key is matched as a prefix, so callers pass it with its colon. std::stod skips the padding
  // and stops at the unit, and the kernel's kB figure is divided by 1024: "VmRSS:  204800 kB"
  // gives 200.
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key)) return std::stod(line.substr(std::string(key).size())) / 1024.0;
  // A key that no line starts with reads as 0, not as an error.
  return 0;
}

// Lets VmHWM start again from the current resident size.
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Export-like note HTML of about `bytes`: divs, styled spans, bold runs, line breaks.
std::string note_html(std::size_t bytes, std::mt19937& random) {
  std::string html = "<div><b>Weekly notes</b></div>";
  // The size is tested before each append, so the result reaches `bytes` and overshoots it by less
  // than one item.
  while (html.size() < bytes) {
    const int n = static_cast<int>(random() % 1000);
    html += fmt::format(
        "<div><span style=\"font-family:Helvetica\">Item {} of the list, with words about the harbour project and "
        "its <b>schedule</b> for the coming quarter.</span></div><div><br></div>",
        n);
  }
  return html;
}

// The bodies are kept apart from the request so that the baseline sanitises exactly the HTML that
// the route receives inside its JSON.
struct AppleFixture {
  std::vector<std::string> bodies;
  std::string request_body;
};

AppleFixture apple_fixture(int count) {
  // The fixed seed gives the same notes on every run, which keeps figures from different runs
  // comparable.
  std::mt19937 random(7);
  AppleFixture fixture;
  nlohmann::json notes = nlohmann::json::array();
  for (int i = 0; i < count; ++i) {
    // Sizes asked for run from 2,048 to 20,479 bytes, about 11 KB on average, so 5,000 notes make
    // a request of more than 50 MB.
    fixture.bodies.push_back(note_html(2048 + random() % (18 * 1024), random));
    notes.push_back({{"id", fmt::format("apple-{}", i)}, {"name", "Weekly notes"}, {"body", fixture.bodies.back()},
                     {"creation_date", "2026-01-10T08:00:00Z"}, {"modification_date", "2026-01-15T10:30:00Z"},
                     {"folder", "Notes"}});
  }
  fixture.request_body = nlohmann::json({{"notes", notes}}).dump();
  return fixture;
}

// The same rows as an import writes, straight into the tables in one transaction.
void raw_inserts(database::Connection& db, const std::vector<std::string>& texts, const std::string& source) {
  // One transaction spans the whole batch, so the baseline pays for a single commit however many
  // rows it writes.
  database::Transaction transaction(db);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The source is part of the id, as in "raw-raw_apple-0", which keeps the rows of the Apple and
    // the Docs baselines apart in the shared store.
    const std::string id = utils::new_id(), source_id = fmt::format("raw-{}-{}", source, i);
    db.execute("INSERT INTO notes (id, text, title, date, timestamp, type, source, source_id, created_at, updated_at)"
               " VALUES (?, ?, 'Weekly notes', '2026-01-15', '2026-01-15T10:30:00+00:00', 'work', ?, ?,"
               " '2026-01-10T08:00:00+00:00', '2026-01-15T10:30:00+00:00')",
               {id, texts[i], source, source_id});
    // This has to be read before the next INSERT, which can replace the connection's last rowid.
    // The full-text row below needs the rowid of the note, not that of the history row.
    const auto rowid = db.last_insert_rowid();
    db.execute("INSERT OR REPLACE INTO import_history (source, source_id, note_id, imported_at, original_title, status)"
               " VALUES (?, ?, ?, '2026-01-15T10:30:00', 'Weekly notes', 'success')",
               {source, source_id, id});
    db.execute("INSERT INTO notes_fts (rowid, title, text, summary) VALUES (?, 'Weekly notes', ?, NULL)",
               {rowid, texts[i]});
  }
  transaction.commit();
}

// Seconds the sanitiser alone takes over the bodies; their cleaned forms in `cleaned`.
double sanitise_all(const std::vector<std::string>& bodies, std::vector<std::string>& cleaned) {
  // Results are appended to `cleaned` without clearing it, so callers pass an empty vector. The
  // bodies are handled one after another on the calling thread.
  const auto start = Clock::now();
  for (const auto& body : bodies) cleaned.push_back(extractor::sanitize_html(body, {}, extractor::SanitizeProfile::import));
  return seconds_since(start);
}

// Asks the task service directly, in this process, so waiting adds no HTTP requests to the
// measured time.
nlohmann::json wait_for_task(const std::string& task_id) {
  auto service = services::imports::get_import_task_service();
  for (;;) {
    const auto task = service->get_task_status(task_id);
    // A missing status is treated like a task still running. A failed task ends the wait too, and
    // callers then print whatever imported count it reports.
    if (task && (task->status == "completed" || task->status == "failed")) return task->to_json();
    // The pause can add about 20 ms to a measured import, little against a run of seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

http::ClientResponse post(std::uint16_t port, const std::string& target, std::string body) {
  http::ClientRequest request;
  request.method = "POST";
  request.url = fmt::format("http://127.0.0.1:{}{}", port, target);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.timeout = std::chrono::minutes(5);
  return http::send(request);
}

void measure_apple(std::uint16_t port, database::Connection& db, int count) {
  auto fixture = apple_fixture(count);
  // Taken now because the request body is moved away when it is posted.
  const double body_mb = static_cast<double>(fixture.request_body.size()) / (1 << 20);
  std::vector<std::string> cleaned;
  const double sanitise_seconds = sanitise_all(fixture.bodies, cleaned);
  auto start = Clock::now();
  raw_inserts(db, cleaned, "raw_apple");
  // Both baseline steps count as if run back to back: 5,000 notes with 3 s of sanitising and 2 s
  // of inserts give 1,000 notes/s.
  const double baseline_rate = count / (seconds_since(start) + sanitise_seconds);

  // Without the reset, VmHWM would still hold the peak of the earlier sanitiser runs and hide the
  // import's own growth. The fixture's copy of the body is already resident here, so it belongs to
  // `before_mb`.
  reset_peak_resident();
  const double before_mb = status_mb("VmRSS:");
  start = Clock::now();
  const auto reply = post(port, "/api/import/apple-notes", std::move(fixture.request_body));
  if (reply.status != 200) throw std::runtime_error("import refused: " + reply.body);
  // The reply only names the task, so the clock and the memory peak both run on until the task has
  // finished.
  const auto task = wait_for_task(nlohmann::json::parse(reply.body)["task_id"]);
  const double route_rate = count / seconds_since(start);
  const double growth_mb = status_mb("VmHWM:") - before_mb;
  fmt::print("Apple Notes: {} notes ({:.1f} MB body) through the route: {:.0f} notes/s ({} imported);"
             " raw inserts + sanitiser alone: {:.0f} notes/s; ratio {:.2f} (bar >= 0.5)\n",
             count, body_mb, route_rate, task["imported_count"].get<int>(), baseline_rate, route_rate / baseline_rate);
  fmt::print("Apple Notes: resident growth {:.1f} MB, {:.1f} MB beyond the body (bar < 50 MB)\n", growth_mb,
             growth_mb - body_mb);
}

// One bare GET with its own easy handle, as the client makes them.
std::string bare_get(const std::string& url, const std::string& token) {
  std::string body;
  // libcurl keeps its connection cache in the easy handle, so a new handle means a new connection
  // for every GET, and the baseline pays for that as well.
  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. Returning anything but the full byte count would make libcurl abort
  // the transfer.
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t count, void* sink) {
    static_cast<std::string*>(sink)->append(data, size * count);
    return size * count;
  });
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_perform(easy);
  // libcurl does not copy the header list, so it may be freed only once the transfer is over.
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return body;
}

void measure_drive(std::uint16_t port, database::Connection& db, int count) {
  test::FakeGoogle google;
  const auto token = google.issue_scoped_grant("https://www.googleapis.com/auth/drive.readonly").access_token;
  // Points the Drive integration at the fake server for the length of this function; the setting
  // is cleared again at the end.
  integrations::google::set_drive_config(integrations::google::DriveConfig{
      google.url(test::FakeGoogle::kTokenInfoPath), google.url(test::FakeGoogle::kDriveApiPath), "https://docs.example"});
  std::mt19937 random(11);
  std::string target = "/api/google-drive/import?access_token=" + http::percent_encode(token);
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    ids.push_back(fmt::format("doc-{}", i));
    std::vector<std::string> paragraphs;
    for (int p = 0; p < 40; ++p) paragraphs.push_back(note_html(200, random));
    google.add_drive_file({.id = ids.back(), .name = fmt::format("Doc {}", i), .paragraphs = paragraphs});
    // Every id goes into the query string as a repeated parameter, about 10 KB for 500 documents,
    // and the POST body stays empty. The ids hold only letters, digits and hyphens, so unlike the
    // token they need no encoding.
    target += "&document_ids=" + ids.back();
  }

  auto start = Clock::now();
  std::vector<std::string> exports;
  for (const auto& id : ids) {
    // The metadata reply is dropped; the request is made for its time alone, so that the baseline
    // has two GETs per document, one after the other.
    bare_get(google.url(fmt::format("/drive/v3/files/{}?fields=id,name", id)), token);
    exports.push_back(bare_get(google.url(fmt::format("/drive/v3/files/{}/export?mimeType=text%2Fhtml", id)), token));
  }
  const double fetch_seconds = seconds_since(start);
  std::vector<std::string> cleaned;
  const double sanitise_seconds = sanitise_all(exports, cleaned);
  start = Clock::now();
  raw_inserts(db, cleaned, "raw_docs");
  // `start` was set anew before the inserts, so the three terms do not overlap. This ratio
  // compares times, where lower is better, while the Apple one compares rates.
  const double baseline_seconds = fetch_seconds + sanitise_seconds + seconds_since(start);

  start = Clock::now();
  const auto reply = post(port, target, "");
  if (reply.status != 200) throw std::runtime_error("import refused: " + reply.body);
  const auto task = wait_for_task(nlohmann::json::parse(reply.body)["task_id"]);
  const double route_seconds = seconds_since(start);
  fmt::print("Google Docs: {} documents by id through the route: {:.2f} s ({} imported); bare GETs {:.2f} s +"
             " sanitiser {:.2f} s + raw inserts: {:.2f} s; ratio {:.2f} (bar <= 2)\n",
             count, route_seconds, task["imported_count"].get<int>(), fetch_seconds, sanitise_seconds,
             baseline_seconds, route_seconds / baseline_seconds);
  // `google` is destroyed on return, so the integration must not keep its addresses.
  integrations::google::set_drive_config(std::nullopt);
}

// The best of three runs of `clean` over `html`: the machine is shared.
template <class Clean>
double best_of_three(const std::string& html, Clean&& clean) {
  double best = 1e9;
  for (int run = 0; run < 3; ++run) {
    const auto start = Clock::now();
    // The result outlives the clock reading below, so freeing it is not part of the time.
    const auto cleaned = clean(html);
    best = std::min(best, seconds_since(start));
  }
  return best;
}

void measure_sanitiser() {
  std::mt19937 random(3);
  // Zero marks the first size, which has no half size to be compared with.
  double previous = 0;
  // Each size doubles the one before, so linear work gives a ratio near 2 and quadratic work one
  // near 4. Going from 0.10 s to 0.21 s prints 2.10x, within the bar.
  for (std::size_t mb : {1, 2, 4, 8}) {
    const auto html = note_html(mb << 20, random);
    const double elapsed =
        best_of_three(html, [](const std::string& text) { return services::imports::sanitize_import_html(text, "Weekly notes"); });
    // The profile of the same run: each step alone, the later ones over the allow-list output.
    const auto tree_output = extractor::sanitize_html(html, {}, extractor::SanitizeProfile::import);
    const double tree = best_of_three(
        html, [](const std::string& text) { return extractor::sanitize_html(text, {}, extractor::SanitizeProfile::import); });
    const double title = best_of_three(
        tree_output, [](const std::string& text) { return services::imports::strip_title_from_body(text, "Weekly notes"); });
    const double whitespace =
        best_of_three(tree_output, [](const std::string& text) { return services::imports::strip_excess_whitespace(text); });
    fmt::print("sanitize_import_html {} MB: {:.3f} s{} (allow-list {:.3f} s, title {:.3f} s, white space {:.3f} s)\n", mb,
               elapsed, previous > 0 ? fmt::format(" = {:.2f}x the half size (bar <= 2.2)", elapsed / previous) : "",
               tree, title, whitespace);
    previous = elapsed;
  }
  std::string nested;
  for (int i = 0; i < 100000; ++i) nested += "<div>";
  // The text sits at the innermost level, so finding it afterwards shows that the content survived
  // the full depth.
  nested += "deep text";
  for (int i = 0; i < 100000; ++i) nested += "</div>";
  const auto start = Clock::now();
  const auto cleaned = services::imports::sanitize_import_html(nested);
  fmt::print("sanitize_import_html 100,000 nested elements: {:.3f} s, text kept: {}\n", seconds_since(start),
             cleaned.find("deep text") != std::string::npos);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Import benchmarks"};
  int notes = 5000, documents = 500;
  app.add_option("--notes", notes, "Apple notes in the import");
  app.add_option("--documents", documents, "Google Docs in the import");
  CLI11_PARSE(app, argc, argv);

  const auto home = bench::fresh_home("imports");
  // Comes before init_db so that the store is created in the temporary folder.
  bench::use_home(home);
  spdlog::set_level(spdlog::level::warn);
  database::init_db(zoral::app::migrations_folder());
  auto db = database::get_connection();

  runtime::EventLoop loop;
  loop.start();
  // The service gets a factory instead of `db`, so it can open connections of its own while this
  // thread uses `db` for the baselines.
  auto service = services::imports::init_import_task_service([] { return database::get_connection(); });
  loop.run_sync([&] { service->start(loop.context()); });
  {
    // The inner scope ends the server before the task service and the loop are stopped.
    bench::AppServer server;
    measure_sanitiser();
    measure_apple(server.port(), *db, notes);
    measure_drive(server.port(), *db, documents);
  }
  service->stop();
  loop.stop();
  std::filesystem::remove_all(home);
  return 0;
}
