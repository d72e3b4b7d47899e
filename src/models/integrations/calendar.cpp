// Row readers, JSON shapes and body parsing of the calendar records.
#include "models/integrations/calendar.hpp"

#include "database/connection.hpp"
#include "http/validation.hpp"
#include "models/body_fields.hpp"
#include "models/column_reader.hpp"
#include "models/record_fields.hpp"
#include "models/record_schema.hpp"
#include "models/reply_fields.hpp"

namespace zoral::models::integrations {
namespace {

using nlohmann::ordered_json;

// Converts calendar records between database rows, stored or received JSON and reply JSON. Events
// are read by position: the text column tables drive both stored_columns(), which names the
// columns to select, and from_columns(), which consumes them in that same order. The same tables
// feed fields(), which writes the reply in a different order. The joined event record reads on
// from where the stored columns end. Calendars and meeting details are looked up by column name
// instead, and request bodies go to parse_body, with the rules for times and attendee responses
// defined here.
std::string text_or(const nlohmann::json& entry, const char* key, std::string fallback) {
  const auto found = entry.find(key);
  return found != entry.end() && found->is_string() ? found->get<std::string>() : std::move(fallback);
}

bool flag_or_false(const nlohmann::json& entry, const char* key) {
  const auto found = entry.find(key);
  return found != entry.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

const TextRule& event_time_rule() {
  static const TextRule rule = {
      [](std::string& value) -> std::optional<http::ValidationIssue> {
        // Either form is enough, so an all-day "2024-05-01" passes as well as a full date-time.
        // The value is not assigned to, although it arrives by mutable reference, which keeps the
        // text as the client sent it.
        if (utils::parse_datetime(value) || utils::iso_date(value)) return std::nullopt;
        return http::ValidationIssue{{}, "Input should be a valid datetime", "datetime_parsing"};
      },
      {{"description", "an ISO 8601 date-time, or a date for an all-day event"}}};
  return rule;
}

const TextRule& attendee_response_rule() {
  static const TextRule rule = choice_rule({"needsAction", "declined", "tentative", "accepted"});
  return rule;
}

GoogleCalendar GoogleCalendar::from_row(const database::Row& row) {
  GoogleCalendar calendar;
  calendar.base = BaseDBModel::from_row(row);
  calendar.name = text_column(row, "name").value_or("");
  calendar.description = text_column(row, "description");
  calendar.color = text_column(row, "color").value_or("");
  // A select that leaves this column out reads as false. The contains test must come first, so
  // that flag_column is asked only about a column the row has.
  calendar.is_primary = row.contains("is_primary") && flag_column(row, "is_primary");
  calendar.access_role = text_column(row, "access_role");
  calendar.time_zone = text_column(row, "time_zone");
  calendar.connection_id = text_column(row, "connection_id").value_or("");
  // The opposite fallback to is_primary: without the column the calendar counts as synced, which
  // matches the member's default.
  calendar.sync_enabled = !row.contains("sync_enabled") || flag_column(row, "sync_enabled");
  return calendar;
}

ordered_json GoogleCalendar::to_json() const {
  ordered_json object = {{"name", name},
                         {"description", optional_json(description)},
                         {"color", color},
                         {"is_primary", is_primary},
                         {"access_role", optional_json(access_role)},
                         {"time_zone", optional_json(time_zone)},
                         {"id", base.id},
                         {"connection_id", connection_id},
                         {"sync_enabled", sync_enabled}};
  // ordered_json keeps insertion order, so the two times close the reply.
  object["created_at"] = datetime_json(base.created_at);
  object["updated_at"] = datetime_json(base.updated_at);
  return object;
}

GoogleCalendarUpdate GoogleCalendarUpdate::parse(const nlohmann::json& body) {
  return parse_body<GoogleCalendarUpdate>(body);
}

CalendarSelectionRequest CalendarSelectionRequest::parse(const nlohmann::json& body) {
  return parse_body<CalendarSelectionRequest>(body);
}

// Tolerates odd stored data instead of throwing: a key of the wrong kind is treated like a missing
// one. Since find gives end() on JSON that is not an object, such an entry yields an attendee with
// an empty e-mail and the defaults.
EventAttendee EventAttendee::from_stored(const nlohmann::json& entry) {
  EventAttendee attendee;
  attendee.email = text_or(entry, "email", "");
  const auto name = entry.find("display_name");
  if (name != entry.end() && name->is_string()) attendee.display_name = name->get<std::string>();
  // Any stored text is kept as it is; the choice rule applies to request bodies, not here.
  attendee.response_status = text_or(entry, "response_status", "needsAction");
  attendee.is_organizer = flag_or_false(entry, "is_organizer");
  attendee.is_self = flag_or_false(entry, "is_self");
  return attendee;
}

ordered_json EventAttendee::to_json() const {
  return {{"email", email},
          {"display_name", optional_json(display_name)},
          {"response_status", response_status},
          {"is_organizer", is_organizer},
          {"is_self", is_self}};
}

EventCreateRequest EventCreateRequest::parse(const nlohmann::json& body) {
  return parse_body<EventCreateRequest>(body);
}

EventUpdateRequest EventUpdateRequest::parse(const nlohmann::json& body) {
  return parse_body<EventUpdateRequest>(body);
}

namespace {

using EventText = std::optional<std::string> GoogleCalendarEvent::*;
// Ties a member of the event to its column name, so that one table row serves naming, reading and
// writing. Adding an optional text to a table therefore changes the select list, the reader and
// the reply together.
struct TextColumn {
  EventText member;
  utils::FieldName column;
};

// The event's optional texts in reply order, split where the reply places other fields.
constexpr TextColumn kContentTexts[] = {{&GoogleCalendarEvent::title, "title"},
                                        {&GoogleCalendarEvent::description, "description"},
                                        {&GoogleCalendarEvent::location, "location"},
                                        {&GoogleCalendarEvent::start_time, "start_time"},
                                        {&GoogleCalendarEvent::end_time, "end_time"},
                                        {&GoogleCalendarEvent::start_timezone, "start_timezone"},
                                        {&GoogleCalendarEvent::end_timezone, "end_timezone"}};
// Kept apart from the content texts because the reply writes is_all_day between the two groups.
constexpr TextColumn kSourceTexts[] = {{&GoogleCalendarEvent::google_event_id, "google_event_id"},
                                       {&GoogleCalendarEvent::calendar_id, "calendar_id"},
                                       {&GoogleCalendarEvent::recurring_event_id, "recurring_event_id"},
                                       {&GoogleCalendarEvent::recurrence_rule, "recurrence_rule"},
                                       {&GoogleCalendarEvent::meeting_type, "meeting_type"},
                                       {&GoogleCalendarEvent::meeting_link, "meeting_link"},
                                       {&GoogleCalendarEvent::attendees, "attendees"},
                                       {&GoogleCalendarEvent::organizer_email, "organizer_email"},
                                       {&GoogleCalendarEvent::organizer_name, "organizer_name"}};
// Kept apart from the source texts because the reply places status, visibility and source before
// these.
constexpr TextColumn kLinkTexts[] = {{&GoogleCalendarEvent::etag, "etag"},
                                     {&GoogleCalendarEvent::html_link, "html_link"}};

// The columns read around the texts, in the order of stored_columns().
constexpr std::string_view kBaseColumns[] = {"id", "created_at", "updated_at"};
// These are not optional texts, so the tables cannot hold them. from_columns reads them one by
// one, and a change of order here must be repeated there.
constexpr std::string_view kStateColumns[] = {"is_all_day", "status", "visibility", "source", "synced_at"};

template <std::size_t N>
void read_texts(GoogleCalendarEvent& event, ColumnReader& read, const TextColumn (&columns)[N]) {
  // Member access binds tighter than the pointer-to-member operator, so this assigns to
  // event.*(text.member). Each read takes the next column, which makes the table's order the
  // column order.
  for (const auto& text : columns) event.*text.member = read.text();
}

template <std::size_t N>
void append_names(std::vector<std::string_view>& names, const TextColumn (&columns)[N]) {
  for (const auto& text : columns) names.emplace_back(text.column.name());
}

template <class Fields, std::size_t N>
void write_texts(const GoogleCalendarEvent& event, Fields& out, const TextColumn (&columns)[N]) {
  for (const auto& [member, column] : columns) out(column, event.*member);
}

}  // namespace

const std::vector<std::string_view>& GoogleCalendarEvent::stored_columns() {
  // Built once, on the first call, by a lambda that runs immediately. The list holds 3 base, 7
  // content, 9 source, 2 link and 5 state names, 26 in all; the joined record depends on that
  // size.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> all(std::begin(kBaseColumns), std::end(kBaseColumns));
    append_names(all, kContentTexts);
    append_names(all, kSourceTexts);
    append_names(all, kLinkTexts);
    all.insert(all.end(), std::begin(kStateColumns), std::end(kStateColumns));
    return all;
  }();
  return names;
}

// Reads in the order stored_columns() lists.
GoogleCalendarEvent GoogleCalendarEvent::from_columns(const database::RowView& row) {
  // The reader moves along the row as it is used, so the statements below must stay in this order.
  // Swapping two reads, or adding one without its column name, would shift the values of the
  // members after it.
  ColumnReader read(row);
  GoogleCalendarEvent event;
  event.base.id = read.text().value_or("");
  event.base.created_at = read.datetime("created_at");
  event.base.updated_at = read.datetime("updated_at");
  read_texts(event, read, kContentTexts);
  read_texts(event, read, kSourceTexts);
  read_texts(event, read, kLinkTexts);
  // From here the reads follow kStateColumns entry by entry.
  event.is_all_day = read.flag();
  event.status = read.text().value_or("confirmed");
  event.visibility = read.text().value_or("default");
  event.source = read.text().value_or("google");
  event.synced_at = read.datetime("synced_at");
  return event;
}

// The reply order is set here and is independent of the column order: is_all_day, for example, is
// read after the link texts but written before the source texts.
template <class Fields>
void GoogleCalendarEvent::fields(Fields& out) const {
  out.splice(base);
  write_texts(*this, out, kContentTexts);
  out("is_all_day", is_all_day);
  write_texts(*this, out, kSourceTexts);
  out("status", status)("visibility", visibility)("source", source);
  write_texts(*this, out, kLinkTexts);
  out("synced_at", synced_at);
}
// The template's body lives in this source file, so each writer type used elsewhere needs an
// explicit instantiation here. A new writer without one would fail at link time.
template void GoogleCalendarEvent::fields(FieldWriter<utils::JsonWriter>&) const;
template void GoogleCalendarEvent::fields(FieldWriter<utils::JsonTreeWriter>&) const;
template void GoogleCalendarEvent::fields(ReplySchemaFields&) const;  // the API reference's schema

ordered_json GoogleCalendarEvent::to_json() const { return record_tree(*this); }

GoogleCalendarEventWithCalendar::GoogleCalendarEventWithCalendar(const database::RowView& row)
    : event(GoogleCalendarEvent::from_columns(row)) {
  // Starts a second reader just past the event's own columns: with 26 of them, counted from zero,
  // calendar_name is column 26. Taking the size from stored_columns() keeps this right when a
  // column is added to the tables.
  ColumnReader joined(row, static_cast<int>(GoogleCalendarEvent::stored_columns().size()));
  calendar_name = joined.text();
  calendar_color = joined.text();
  account_email = joined.text();
}

ordered_json GoogleCalendarEventWithCalendar::to_json() const { return record_tree(*this); }

ordered_json EnrichedAttendee::to_json() const {
  // Extends the attendee's own object, so the extra keys sit beside email and the rest rather than
  // in a nested object.
  ordered_json object = attendee.to_json();
  object["person_id"] = optional_json(person_id);
  object["last_interaction_date"] = optional_json(last_interaction_date);
  object["has_summary"] = has_summary;
  return object;
}

EventMeetingInfo EventMeetingInfo::from_row(const database::Row& row) {
  EventMeetingInfo info;
  info.id = text_column(row, "id").value_or("");
  info.executive_summary = text_column(row, "executive_summary");
  info.detailed_minutes = text_column(row, "detailed_minutes");
  info.processing_status = text_column(row, "processing_status").value_or("pending");
  info.started_at = text_column(row, "started_at");
  info.ended_at = text_column(row, "ended_at");
  // The stored number may be an integer or a real, and both become a double, so 90 reads as 90.0.
  // A missing column, NULL or text leaves the duration unset.
  if (const auto* duration = row.find("duration_seconds"); duration && (duration->is_double() || duration->is_int()))
    info.duration_seconds = duration->is_double() ? duration->as_double() : static_cast<double>(duration->as_int());
  return info;
}

ordered_json EventMeetingInfo::to_json() const {
  // The duration is tested for presence, not for its value, so a length of 0 is still written as a
  // number and null means that none was stored. Both arms are wrapped in ordered_json because the
  // conditional needs one common type.
  return {{"id", id},
          {"executive_summary", optional_json(executive_summary)},
          {"detailed_minutes", optional_json(detailed_minutes)},
          {"processing_status", processing_status},
          {"started_at", optional_json(started_at)},
          {"ended_at", optional_json(ended_at)},
          {"duration_seconds", duration_seconds ? ordered_json(*duration_seconds) : ordered_json(nullptr)}};
}

}  // namespace zoral::models::integrations
