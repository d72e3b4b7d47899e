// The integrations status screens: GET /api/integrations/google/status and /connections through
// an in-process server on loopback, next to the health round trip and the same service calls on
// an open connection, in one run, over 3 accounts, 60 calendars, 50,000 events, 20,000 contacts
// and 200 sync issues generated into a temporary data folder.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "app/app.hpp"
#include "app_server.hpp"
#include "database/connection.hpp"
#include "log/log.hpp"
#include "services/integrations/connections.hpp"
#include "utils/ids.hpp"

namespace {

namespace fs = std::filesystem;
namespace service = zoral::services::integrations;
using namespace zoral::bench;

// The counts also serve as moduli in generate, so accounts and calendars must be at least 1. The
// account number goes into a created_at day with a fixed leading zero, which gives a valid date
// for up to nine accounts.
struct Shape {
  int accounts = 3;
  int calendars = 60;
  int events = 50000;
  int contacts = 20000;
  int issues = 200;
};

void generate(zoral::database::Connection& db, const Shape& shape) {
  // One transaction holds all the inserts; otherwise SQLite would commit each of the 70,000-odd
  // rows on its own.
  zoral::database::Transaction transaction(db);
  for (int a = 0; a < shape.accounts; ++a) {
    db.execute("INSERT INTO google_connections (id, email, display_name, created_at) VALUES (?, ?, ?, ?)",
               {fmt::format("conn-{}", a), fmt::format("user{}@example.com", a), fmt::format("User {}", a),
                fmt::format("2026-01-0{} 00:00:00", a + 1)});
  }
  for (int c = 0; c < shape.calendars; ++c) {
    db.execute("INSERT INTO google_calendars (id, connection_id, name, sync_enabled) VALUES (?, ?, ?, 1)",
               {fmt::format("cal-{}", c), fmt::format("conn-{}", c % shape.accounts), fmt::format("Calendar {}", c)});
  }
  // The account is derived through the calendar, so an event and its calendar name the same
  // connection: event 64 lies in cal-4, and 4 % 3 gives conn-1, as for the calendar itself. Days
  // stop at 28, so each month yields a valid date; event 13 falls on 2026-02-14.
  for (int e = 0; e < shape.events; ++e) {
    db.execute(
        "INSERT INTO google_calendar_events (id, google_event_id, calendar_id, connection_id, title, start_time,"
        " end_time) VALUES (?, ?, ?, ?, ?, ?, ?)",
        {fmt::format("event-{}", e), fmt::format("g-{}", e), fmt::format("cal-{}", e % shape.calendars),
         fmt::format("conn-{}", (e % shape.calendars) % shape.accounts),
         fmt::format("Meeting {}", e), fmt::format("2026-{:02}-{:02}T10:00:00+00:00", e % 12 + 1, e % 28 + 1),
         fmt::format("2026-{:02}-{:02}T11:00:00+00:00", e % 12 + 1, e % 28 + 1)});
  }
  for (int k = 0; k < shape.contacts; ++k) {
    db.execute("INSERT INTO google_contacts (id, google_resource_name, connection_id, display_name) VALUES (?, ?, ?, ?)",
               {zoral::utils::new_contact_id(), fmt::format("people/{}", k),
                fmt::format("conn-{}", k % shape.accounts), fmt::format("Contact {}", k)});
  }
  static const char* types[] = {"token_expired", "quota_exceeded", "sync_failed", "permission_denied"};
  // With 200 issues, 0 to 195 are resolved and 196 to 199 stay open. Four consecutive numbers
  // cover the four types, so one issue of each type is open.
  for (int i = 0; i < shape.issues; ++i) {
    // Most issues are closed, as they accumulate over months; a few stay open.
    db.execute(
        "INSERT INTO integration_sync_issues (id, integration_id, connection_id, issue_type, severity, title, message, "
        "detected_at, resolved_at) VALUES (?, 'google-calendar', ?, ?, 'warning', 't', 'm', ?, ?)",
        {zoral::utils::new_id(), fmt::format("conn-{}", i % shape.accounts), types[i % 4],
         fmt::format("2026-01-01T00:00:{:02}+00:00", i % 60),
         i < shape.issues - 4 ? zoral::database::Value("2026-01-02T00:00:00+00:00") : zoral::database::Value()});
  }
  transaction.commit();
  // Runs after the commit, so that the query planner's statistics describe the full tables.
  db.execute("ANALYZE");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"Integrations status over HTTP against the same service calls on an open connection"};
  Shape shape;
  int iterations = 200;
  cli.add_option("--iterations", iterations)->capture_default_str();
  cli.add_option("--events", shape.events)->capture_default_str();
  CLI11_PARSE(cli, argc, argv);

  // Constructed before the first connection is asked for, and destroyed after the server and
  // client because it is declared first.
  const BenchHome home("integrations");
  generate(*zoral::database::get_connection(), shape);

  AppServer server;
  KeepAliveClient client(server.port());
  // The cases below capture this connection by reference, so it has to stay open until
  // report_routes returns.
  auto direct = zoral::database::get_connection();
  const double health = median(timed(iterations, [&] { client.get("/api/health"); }));
  std::printf("health round trip: p50 %.3f ms\n", health);
  // Each route is paired with the service call of the same content, whose result is discarded; the
  // difference between the two is the cost of going over HTTP.
  const std::vector<RouteCase> cases = {
      {"/api/integrations/google/status", [&] { service::get_google_connection_status(*direct); }},
      {"/api/integrations/google/connections", [&] { service::get_all_connection_summaries(*direct); }},
  };
  report_routes(client, cases, health, iterations, 20);
  server.stop();
  // Gives the connection up while the data folder's owner, home, still exists.
  direct.reset();
  return 0;
}
