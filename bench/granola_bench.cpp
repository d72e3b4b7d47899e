// The Granola bars: 1,000 meetings through the API road of the fake Granola (500 transcript
// segments and 5 attendees each) against 10,000 calendar events and 10,000 Google contacts,
// compared with bare libcurl POSTs of the same requests, raw inserts of the same rows and the
// sanitiser alone; the calendar window's time and plan; the listing of a 50 MB cache against
// nlohmann parsing its two levels; the converters' growth and 100,000 nested nodes.
// Works in a temporary home.
#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>
#include <random>

#include "app/app.hpp"
#include "bench_store.hpp"
#include "database/connection.hpp"
#include "database/init.hpp"
#include "extractor/sanitizer.hpp"
#include "fakes/fake_granola.hpp"
#include "integrations/granola/access.hpp"
#include "integrations/granola/files.hpp"
#include "integrations/granola/prosemirror.hpp"
#include "log/log.hpp"
#include "services/imports/granola.hpp"
#include "utils/ids.hpp"

namespace {

using namespace zoral;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Wall time on the steady clock, so a change of the system time cannot skew it. Whatever the
// callable builds and destroys in its own scope is counted, so setup that should stay out of a
// figure belongs before the call.
template <class Work>
double timed(Work&& work) {
  const auto start = Clock::now();
  work();
  return seconds_since(start);
}

// The brace nesting decides the JSON shape: a list of pairs that each start with a string becomes
// an object, and the extra pair of braces around the text node makes `content` an array of one
// object.
json paragraph(const std::string& text) {
  return {{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", text}}}}};
}

// The `&` and `<review>` in each paragraph give the HTML converter characters to escape; the seed
// only varies the text from one meeting to the next.
json notes_doc(int paragraphs, int seed) {
  json content = json::array();
  for (int i = 0; i < paragraphs; ++i)
    content.push_back(paragraph(fmt::format("Point {} of meeting {}: the harbour schedule & budget <review>.", i, seed)));
  return {{"type", "doc"}, {"content", content}};
}

std::string email(const char* kind, int n) { return fmt::format("{}{}@example.org", kind, n); }

// Attendee i of meeting m: people, contacts and strangers by turns.
json attendees_of(int meeting) {
  json list = json::array();
  for (int i = 0; i < 5; ++i) {
    // Five consecutive numbers per meeting, wrapping at the 10,000 seeded contacts. Only 1,000
    // people are seeded, so person addresses wrap again below: meeting 300 starts at n = 1500 and
    // gets person500, person501, contact1502, contact1503 and stranger1504.
    const int n = (meeting * 5 + i) % 10000;
    const char* kind = i < 2 ? "person" : i < 4 ? "contact" : "stranger";
    list.push_back({{"email", email(kind, kind[0] == 'p' ? n % 1000 : n)}, {"name", fmt::format("{} {}", kind, n)}});
  }
  return list;
}

// Days stay within 1 to 28 and hours within 8 to 17, so each result is a valid time of fixed
// width: meeting 30 gives 2026-03-03T08:00:00Z. The calendar measure cuts the text after 19
// characters and relies on that width.
std::string start_of(int meeting) {
  const int day = 1 + meeting % 28, hour = 8 + meeting % 10;
  return fmt::format("2026-03-{:02}T{:02}:00:00Z", day, hour);
}

// Sources alternate, starting with the microphone, and every third segment from the first names a
// speaker; the others carry a JSON null there. Start and end are the same instant for the whole
// meeting.
json segments_of(int meeting, int count) {
  json segments = json::array();
  for (int i = 0; i < count; ++i)
    segments.push_back({{"source", i % 2 ? "system" : "microphone"},
                        {"text", fmt::format("Segment {} of meeting {} about the plan.", i, meeting)},
                        {"speaker", i % 3 ? json() : json("Eve")},
                        {"start_timestamp", start_of(meeting)},
                        {"end_timestamp", start_of(meeting)}});
  return segments;
}

void seed_people_and_calendar(database::Connection& db) {
  // One transaction around all 22,000 rows, since SQLite would otherwise commit each insert by
  // itself.
  database::Transaction transaction(db);
  for (int i = 0; i < 1000; ++i) {
    const auto id = fmt::format("person-{}", i);
    db.execute("INSERT INTO people (id, name) VALUES (?, ?)", {id, fmt::format("Person {}", i)});
    db.execute("INSERT INTO people_contacts (id, person_id, contact_type, contact_value, is_primary)"
               " VALUES (?, ?, 'email', ?, 1)",
               {utils::new_id(), id, email("person", i)});
  }
  for (int i = 0; i < 10000; ++i) {
    db.execute("INSERT INTO google_contacts (id, google_resource_name, connection_id, display_name, emails)"
               " VALUES (?, ?, 'conn', ?, ?)",
               {fmt::format("gc-{}", i), fmt::format("people/{}", i), fmt::format("Contact {}", i),
                json::array({{{"value", email("contact", i)}}}).dump()});
    // Minutes run from 0 to 599 after 08:00, so events start between 08:00 and 17:59 at +01:00.
    // Event 100 has minute 700 % 600 = 100 and falls on day 17 at 09:40, which is 08:40 UTC;
    // meeting starts are written in UTC, so the two compare only as instants, not as text.
    const int day = 1 + i % 28, minute = (i * 7) % 600;
    db.execute("INSERT INTO google_calendar_events (id, google_event_id, calendar_id, start_time, attendees)"
               " VALUES (?, ?, 'cal', ?, ?)",
               {fmt::format("ev-{}", i), fmt::format("g-{}", i),
                fmt::format("2026-03-{:02}T{:02}:{:02}:00+01:00", day, 8 + minute / 60, minute % 60),
                json::array({{{"email", email("person", i % 1000)}}, {{"email", email("contact", i)}}}).dump()});
  }
  transaction.commit();
}

std::size_t write_body(char*, std::size_t size, std::size_t count, void* sink) {
  // The reply grows by as many blanks as bytes arrived, so its length is right but its content is
  // not kept. The return value must equal the bytes offered, or libcurl ends the transfer with a
  // write error.
  static_cast<std::string*>(sink)->append(static_cast<std::size_t>(size * count), ' ');
  return size * count;
}

// The import's requests as bare libcurl POSTs: the pages, then one transcript per meeting.
double bare_posts(const std::string& base, int meetings) {
  return timed([&] {
    // One handle serves all the requests, which lets libcurl keep the connection open between them
    // instead of connecting anew for each POST.
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const char* header : {"Content-Type: application/json", "User-Agent: Granola/5.354.0",
                               "X-Client-Version: 5.354.0", "Authorization: Bearer bench"})
      headers = curl_slist_append(headers, header);
    const auto post = [&](const std::string& path, const std::string& body) {
      std::string reply;
      const std::string url = base + path;
      curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
      // libcurl keeps only the pointer to the body and does not copy it, so `body` must live until
      // the transfer below returns. Setting it also turns the request into a POST.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_body);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
      curl_easy_perform(easy);
    };
    // The bound is inclusive, so 1,000 meetings give six pages, at offsets 0 to 1,000, the last
    // one starting past the last document.
    for (int offset = 0; offset <= meetings; offset += 200)
      post("/v2/get-documents", json({{"limit", 200}, {"offset", offset}, {"include_last_viewed_panel", true}}).dump());
    for (int m = 0; m < meetings; ++m) post("/v1/get-document-transcript", json({{"document_id", fmt::format("m{}", m)}}).dump());
    // The handle refers to this list without owning it, so it may be freed only after the last
    // transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
  });
}

// The rows the import writes, straight into the tables: note, history, index row, and two links.
double raw_inserts(database::Connection& db, const std::vector<std::string>& texts) {
  return timed([&] {
    database::Transaction transaction(db);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // The fresh note id and the 'raw' source keep these rows apart from those the import adds
      // later to the same tables.
      const std::string id = utils::new_id(), source_id = fmt::format("raw-{}", i);
      db.execute("INSERT INTO notes (id, text, title, date, timestamp, type, source, source_id, source_metadata,"
                 " created_at, updated_at) VALUES (?, ?, 'Standup', '2026-03-02', '2026-03-02T10:00:00+00:00', 'work',"
                 " 'raw', ?, '{}', '2026-03-02T10:00:00+00:00', '2026-03-02 10:00:00')",
                 {id, texts[i], source_id});
      // Read before the next insert, which would change the value. The index row takes the same
      // rowid as its note, and that is what ties the two together.
      const auto rowid = db.last_insert_rowid();
      db.execute("INSERT OR REPLACE INTO import_history (source, source_id, note_id, imported_at, original_title, status)"
                 " VALUES ('raw', ?, ?, '2026-03-02T10:00:00', 'Standup', 'success')",
                 {source_id, id});
      db.execute("INSERT INTO notes_fts (rowid, title, text, summary) VALUES (?, 'Standup', ?, NULL)", {rowid, texts[i]});
      // The same people as the first two attendees of meeting i: for i = 300 the numbers are 1500
      // and 1501, giving person-500 and person-501. They exist because the people are seeded
      // first.
      for (int p = 0; p < 2; ++p)
        db.execute("INSERT OR IGNORE INTO note_people (note_id, person_id, mention_text) VALUES (?, ?, 'P')",
                   {id, fmt::format("person-{}", (i * 5 + p) % 1000)});
    }
    transaction.commit();
  });
}

void measure_import(database::Connection& db, int meetings, int segments) {
  test::FakeGranola api;
  api.accept_token("bench");
  // The last argument replaces a value already in the environment, so an address set outside does
  // not win over the fake server's.
  setenv("GRANOLA_API_URL", api.url().c_str(), 1);
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  test::write_granola_credentials(std::getenv("HOME"), {{"access_token", "bench"}, {"obtained_at", now}});
  std::vector<std::string> ids, composed;
  for (int m = 0; m < meetings; ++m) {
    const auto id = fmt::format("m{}", m);
    ids.push_back(id);
    api.add_document({{"id", id}, {"title", "Standup"}, {"created_at", start_of(m)},
                      {"people", {{"attendees", attendees_of(m)}}}, {"last_viewed_panel", {{"content", notes_doc(20, m)}}}});
    const auto transcript = segments_of(m, segments);
    api.set_transcript(id, transcript);
    // A stand-alone note body made from the same panel and transcript, composed outside the
    // timings. The raw inserts store it and the sanitiser reads it, so both work on text of
    // realistic size.
    std::string html = integrations::granola::prosemirror_to_html(notes_doc(20, m)) + "<hr><h2>Transcript</h2>";
    for (const auto& segment : transcript)
      html += "<p><strong>You:</strong> " + integrations::granola::escape_html(segment["text"].get<std::string>()) + "</p>";
    composed.push_back(std::move(html));
  }
  const double posts = bare_posts(api.url(), meetings);
  const double inserts = raw_inserts(db, composed);
  const double sanitiser = timed([&] {
    for (const auto& html : composed) extractor::sanitize_html(html, {}, extractor::SanitizeProfile::note);
  });
  models::integrations::GranolaImportResponse counts;
  const double ours = timed([&] {
    counts = services::imports::import_granola_by_id(db, ids, true, "skip", {}, {std::chrono::milliseconds(0)});
  });
  // The import fetches, sanitises and stores in one go, so its time is held against the sum of the
  // three parts, each timed alone.
  const double reference = posts + inserts + sanitiser;
  fmt::print("granola import: {} meetings x {} segments: {:.2f} s (imported {}, failed {}); reference {:.2f} s "
             "(posts {:.2f} + inserts {:.2f} + sanitiser {:.2f}); ratio {:.2f} (bar 3)\n",
             meetings, segments, ours, counts.imported, counts.failed, reference, posts, inserts, sanitiser,
             ours / reference);
}

void measure_calendar_window(database::Connection& db) {
  const int calls = 1000;
  std::size_t found = 0;
  const double total = timed([&] {
    // The trailing Z is swapped for +00:00 before parsing, which leaves the instant unchanged. The
    // result is dereferenced at once, so each generated start has to parse.
    for (int i = 0; i < calls; ++i)
      found += services::imports::get_calendar_event_attendees(db, *utils::parse_datetime(start_of(i).substr(0, 19) + "+00:00")).size();
  });
  // EXPLAIN QUERY PLAN describes the search without running it, so the bounds "a" and "b" need not
  // be real times. SQLite uses an index on an expression only if the query spells the same
  // expression, so this text has to follow that of the real lookup to say anything about it.
  const auto plan = db.query(
      "EXPLAIN QUERY PLAN SELECT attendees FROM google_calendar_events WHERE stored_instant("
      " CASE WHEN is_all_day = 0 AND start_time GLOB '[0-9]*T*' THEN start_time END, 'utc') BETWEEN ? AND ?",
      {"a", "b"});
  // Seconds for all calls become milliseconds for one: 0.5 s over 1,000 calls prints as 0.500 ms.
  // Only the first row of the plan is shown.
  fmt::print("calendar window on 10,000 events: {:.3f} ms per call ({} e-mails over {} calls; bar 1 ms); plan: {}\n",
             total / calls * 1000, found, calls, plan.empty() ? "" : plan[0]["detail"].as_text());
}

void measure_cache_listing(int documents) {
  json all = json::object();
  for (int d = 0; d < documents; ++d)
    all[fmt::format("doc-{}", d)] = {{"id", fmt::format("doc-{}", d)}, {"title", "Standup"}, {"created_at", start_of(d)},
                                     {"people", {{"attendees", attendees_of(d)}}}, {"notes", notes_doc(90, d)}};
  test::write_granola_cache(std::getenv("HOME"), all);
  const auto path = integrations::granola::get_cache_path();
  // Measured on disk, because the size follows from the number of documents asked for.
  const double megabytes = static_cast<double>(std::filesystem::file_size(path)) / (1024 * 1024);
  std::size_t listed = 0;
  const double ours = timed([&] { listed = integrations::granola::list_meetings(std::nullopt, std::nullopt).size(); });
  // The file is JSON whose "cache" member is a string holding a second JSON document, hence two
  // parses. The string is taken by reference to spare a copy, and freeing both trees counts in the
  // time.
  const double parse = timed([&] {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const json outer = json::parse(bytes);
    const json inner = json::parse(outer["cache"].get_ref<const std::string&>());
    listed += inner.size() - 1;
  });
  fmt::print("cache listing: {:.1f} MB, {} documents: {:.3f} s; nlohmann two levels {:.3f} s; ratio {:.2f} (bar 1.5)\n",
             megabytes, documents, ours, parse, ours / parse);
}

void measure_converters() {
  // The best of three runs: the machine is shared, and a slow run says nothing about growth.
  const auto convert_time = [](int paragraphs) {
    // Built once per size and outside the timer, so only the two conversions are measured.
    const json doc = notes_doc(paragraphs, 1);
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
      best = std::min(best, timed([&] {
        integrations::granola::prosemirror_to_html(doc);
        integrations::granola::prosemirror_to_markdown(doc);
      }));
    }
    return best;
  };
  // Linear work doubles with the input, so 0.10 s would become 0.20 s, a factor of 2.0, while
  // quadratic work would come near 4. The bar of 2.2 leaves a tenth for noise.
  const double small = convert_time(50000), large = convert_time(100000);
  json nested = {{"type", "text"}, {"text", "deep"}};
  // Built from the inside out: each pass moves the tree so far into a new parent. Copying it
  // instead would make the construction quadratic in the depth.
  for (int i = 0; i < 100000; ++i)
    nested = {{"type", i % 2 ? "blockquote" : "listItem"}, {"content", json::array({std::move(nested)})}};
  const double deep = timed([&] {
    integrations::granola::prosemirror_to_html(nested);
    integrations::granola::prosemirror_to_markdown(nested);
  });
  fmt::print("converters: 50,000 paragraphs {:.3f} s, 100,000 {:.3f} s: doubling x{:.2f} (bar 2.2); "
             "100,000 nested nodes {:.3f} s\n",
             small, large, large / small, deep);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Granola benchmarks"};
  int meetings = 1000, segments = 500, documents = 5000;
  app.add_option("--meetings", meetings, "meetings through the API road");
  app.add_option("--segments", segments, "transcript segments per meeting");
  app.add_option("--documents", documents, "documents in the listed cache");
  // Returns from main on --help or a bad option, before the temporary home is created.
  CLI11_PARSE(app, argc, argv);

  const auto home = bench::fresh_home("granola");
  // Comes before the database is set up and before the measures that read HOME to place
  // credentials and the cache.
  bench::use_home(home);
  spdlog::set_level(spdlog::level::err);
  database::init_db(zoral::app::migrations_folder());
  auto db = database::get_connection();
  // The calendar and import measures depend on these rows; the raw inserts link to the people by
  // id.
  seed_people_and_calendar(*db);

  measure_converters();
  measure_calendar_window(*db);
  measure_import(*db, meetings, segments);
  measure_cache_listing(documents);
  std::filesystem::remove_all(home);
  // The bars are only printed beside the figures, so a missed one does not change the exit code.
  return 0;
}
