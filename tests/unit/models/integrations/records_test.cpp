// The integrations records: request bodies refused with 422 for wrong types (nested attendees
// named by their place), the defaults a body or row leaves out, and stored attendees answered as
// their JSON text.
#include "models/integrations/calendar.hpp"
#include "models/integrations/records.hpp"

#include <gtest/gtest.h>

#include "http/http.hpp"

namespace zoral::test {
namespace {

namespace records = models::integrations;
using nlohmann::json;

json detail_of(const std::function<void()>& parse) {
  try {
    parse();
  } catch (const http::ValidationError& error) {
    return error.detail();
  }
  return nullptr;
}

TEST(IntegrationsRecords, WrongTypesAnswer422) {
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
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_EQ(nested[0]["loc"], json({"body", "attendees", 1, "response_status"}));
}

TEST(IntegrationsRecords, DefaultsOfBodiesAndRows) {
  const auto request = records::EventCreateRequest::parse(json::parse(
      R"({"calendar_id": "c", "title": "t", "start_time": "2026-01-01T10:00:00", "end_time": "2026-01-01T11:00:00",
          "attendees": [{"email": "a@b"}]})"));
  ASSERT_EQ(request.attendees.size(), 1u);
  EXPECT_EQ(request.attendees[0].to_json(), nlohmann::ordered_json({{"email", "a@b"},
                                                                     {"display_name", nullptr},
                                                                     {"response_status", "needsAction"},
                                                                     {"is_organizer", false},
                                                                     {"is_self", false}}));
  EXPECT_EQ(records::EventAttendee::from_stored(json::parse(R"({"email": "x@y", "display_name": null})")).response_status,
            "needsAction");

  const auto update = records::EventUpdateRequest::parse({{"description", nullptr}});
  EXPECT_TRUE(update.description.is_null());
  EXPECT_FALSE(update.title.present());

  database::Row row;
  row.set("id", "e1");
  row.set("attendees", R"([{"email": "a@b"}])");
  row.set("is_all_day", 0);
  row.set("calendar_name", "Work");
  const auto event = records::GoogleCalendarEventWithCalendar::from_row(row).to_json();
  EXPECT_EQ(event["attendees"], R"([{"email": "a@b"}])");
  EXPECT_EQ(event["status"], "confirmed");
  EXPECT_EQ(event["visibility"], "default");
  EXPECT_EQ(event["source"], "google");
  EXPECT_EQ(event["calendar_name"], "Work");
}

}  // namespace
}  // namespace zoral::test
