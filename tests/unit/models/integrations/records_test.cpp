// The integrations records: request bodies refused with 422 for wrong types (nested attendees
// named by their place), the defaults a body or row leaves out, and stored attendees answered as
// their JSON text, and stored event rows read by their columns' places.
#include "models/integrations/calendar.hpp"
#include "models/integrations/records.hpp"

#include <gtest/gtest.h>

#include "database/connection.hpp"
#include "http/http.hpp"

namespace zoral::test {
namespace {

namespace records = models::integrations;
using nlohmann::json;

// Rows laid out as the calendar views select them: the event's stored columns, then its calendar's
// name and colour and its account's e-mail; columns not inserted hold NULL.
class StoredEvents {
 public:
  // The columns carry no declared type, so SQLite applies no conversion to what is inserted and a
  // value keeps the storage class it was bound with. Their order is stored_columns() and then the
  // three joined names, because the record reads by place, not by name.
  StoredEvents() {
    std::string columns;
    for (const auto name : records::GoogleCalendarEvent::stored_columns()) columns += std::string(name) + ", ";
    db_.exec_script("CREATE TABLE events (" + columns + "calendar_name, calendar_color, account_email)");
  }
  void insert(const std::string& columns, const database::Params& values) {
    db_.execute("INSERT INTO events (" + columns + ") VALUES (" + database::placeholders(values.size()) + ")", values);
  }
  // The first row as its record.
  records::GoogleCalendarEventWithCalendar read() {
    // An optional holds the record since it is built from a row inside the callback; later rows
    // are skipped, and a table without rows makes value() throw std::bad_optional_access.
    std::optional<records::GoogleCalendarEventWithCalendar> first;
    db_.for_each_row("SELECT * FROM events", {}, [&](const database::RowView& row) {
      if (!first) first.emplace(row);
    });
    return first.value();
  }

 private:
  // Each ":memory:" connection is its own database, so every StoredEvents starts with an empty
  // table.
  database::Connection db_{":memory:"};
};

// A parse that succeeds gives JSON null, which fails the callers' checks; an exception other than
// ValidationError passes through and fails the test.
json detail_of(const std::function<void()>& parse) {
  try {
    parse();
  } catch (const http::ValidationError& error) {
    return error.detail();
  }
  return nullptr;
}

TEST(IntegrationsRecords, WrongTypesAnswer422) {
  // The outer lambda returns a parse to run later, so the refusal is thrown inside detail_of() and
  // not while the table of cases is built. The body is captured as a pointer, which holds because
  // the callers pass literals.
  const auto create = [](const char* body) { return [=] { records::EventCreateRequest::parse(json::parse(body)); }; };
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"register without email", [] { records::GoogleConnectionRegister::parse(json::object()); }},
      {"register with a number", [] { records::GoogleConnectionRegister::parse({{"email", 5}}); }},
      {"register with a list name",
       [] { records::GoogleConnectionRegister::parse({{"email", "a@b"}, {"display_name", json::array()}}); }},
      {"calendar update", [] { records::GoogleCalendarUpdate::parse({{"sync_enabled", "yes"}}); }},
      {"selection of numbers", [] { records::CalendarSelectionRequest::parse({{"calendar_ids", {1, 2}}}); }},
      {"event without times", create(R"({"calendar_id": "c", "title": "t"})")},
      {"event with a bad time",
       create(R"({"calendar_id": "c", "title": "t", "start_time": "soon", "end_time": "2026-01-01T10:00:00"})")},
      {"event with attendees not a list",
       create(R"({"calendar_id": "c", "title": "t", "start_time": "2026-01-01", "end_time": "2026-01-02",
                  "attendees": "ada@example.com"})")},
      {"update with a numeric title", [] { records::EventUpdateRequest::parse({{"title", 3}}); }},
  };
  for (const auto& [name, parse] : cases) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(detail_of(parse).is_array());
  }
  const auto nested = detail_of(create(
      R"({"calendar_id": "c", "title": "t", "start_time": "2026-01-01T10:00:00+02:00", "end_time": "2026-01-01",
          "attendees": [{"email": "a@b"}, {"email": "c@d", "response_status": "maybe"}]})"));
  // "maybe" is the single error: the first attendee leaves response_status out without complaint,
  // and an offset time beside a bare date is accepted.
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_EQ(nested[0]["loc"], json({"body", "attendees", 1, "response_status"}));
}

TEST(IntegrationsRecords, DefaultsOfBodiesAndRows) {
  const auto request = records::EventCreateRequest::parse(json::parse(
      R"({"calendar_id": "c", "title": "t", "start_time": "2026-01-01T10:00:00", "end_time": "2026-01-01T11:00:00",
          "attendees": [{"email": "a@b"}]})"));
  ASSERT_EQ(request.attendees.size(), 1u);
  // ordered_json compares objects as sequences, so the order of the keys is checked as well as
  // their values.
  EXPECT_EQ(request.attendees[0].to_json(), nlohmann::ordered_json({{"email", "a@b"},
                                                                     {"display_name", nullptr},
                                                                     {"response_status", "needsAction"},
                                                                     {"is_organizer", false},
                                                                     {"is_self", false}}));
  EXPECT_EQ(records::EventAttendee::from_stored(json::parse(R"({"email": "x@y", "display_name": null})")).response_status,
            "needsAction");

  const auto update = records::EventUpdateRequest::parse({{"description", nullptr}});
  // An explicit null and a key left out stay apart: description reads as null, title as not
  // present.
  EXPECT_TRUE(update.description.is_null());
  EXPECT_FALSE(update.title.present());

  StoredEvents stored;
  // status, visibility and source are left NULL here, so the values expected below are the
  // record's defaults.
  stored.insert("id, attendees, is_all_day, calendar_name", {"e1", R"([{"email": "a@b"}])", 0, "Work"});
  const auto event = stored.read().to_json();
  EXPECT_EQ(event["attendees"], R"([{"email": "a@b"}])");
  EXPECT_EQ(event["status"], "confirmed");
  EXPECT_EQ(event["visibility"], "default");
  EXPECT_EQ(event["source"], "google");
  EXPECT_EQ(event["calendar_name"], "Work");
  EXPECT_EQ(event["account_email"], nullptr);
}

TEST(IntegrationsRecords, AnUnreadableStoredTimeIsRefusedByItsColumnsName) {
  for (const char* column : {"created_at", "updated_at", "synced_at"}) {
    StoredEvents stored;
    // One column at a time holds the bad text and the others are NULL, so the error must come from
    // the named one.
    stored.insert(std::string("id, ") + column, {"e1", "not a time"});
    try {
      stored.read();
      // Reached only when read() returns, which would otherwise let the test pass without a check.
      ADD_FAILURE() << column << " read";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), std::string("Invalid datetime in ") + column);
    }
  }
}

}  // namespace
}  // namespace zoral::test
