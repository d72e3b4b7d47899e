// The fake Calendar and People APIs: request parsing, the listings and their checks, under the
// fake's own lock. Page tokens carry the offset into the listing, which the client re-asks with
// the same parameters, as Google requires.
#include "fakes/fake_google_calendar.hpp"

#include <algorithm>
#include <set>

#include "utils/timezone.hpp"

namespace zoral::test {
namespace {

using Json = nlohmann::json;

// Two path prefixes are mounted on the shared FakeGoogle; serve_calendar and serve_people take the
// mutex, pick the account by the signed-in e-mail and pass listings and single events to helpers.
// The seeding methods change the same accounts under the same mutex, while the private helpers
// take no lock and rely on their caller holding it. The counter changes_ ties writes to sync:
// storing or cancelling an event raises it and stamps the event, and a sync token carries its
// value, so a token listing is the events with a higher stamp. Listings are rebuilt for each
// request and cut to one page by page_of.
constexpr int kMaxEventsPage = 2500;
constexpr int kDefaultEventsPage = 250;
constexpr int kMaxPeoplePage = 1000;
constexpr int kDefaultPeoplePage = 100;

// mask_fault refuses a personFields entry outside this set, so a new field the client asks for
// must be added here before its requests succeed.
const std::set<std::string> kPersonFields = {"addresses",    "biographies", "birthdays", "emailAddresses",
                                             "metadata",     "names",       "nicknames", "organizations",
                                             "phoneNumbers", "photos",      "urls"};
// Google accepts far fewer fields for other contacts: organizations is refused.
const std::set<std::string> kOtherContactFields = {"emailAddresses", "metadata", "names", "phoneNumbers", "photos"};

http::Response api_error(int code, std::string_view status, std::string_view message, std::string_view reason = {}) {
  return http::Response::text(google_api_error_body(code, status, message, reason), "application/json", code);
}

http::Response bad_request(std::string_view message) { return api_error(400, "INVALID_ARGUMENT", message, "invalid"); }

http::Response not_found() { return api_error(404, "NOT_FOUND", "Not Found", "notFound"); }

http::Response forbidden() {
  return api_error(403, "PERMISSION_DENIED", "You need to have writer access to this calendar.", "requiredAccessLevel");
}

http::Response json_reply(const Json& body) { return http::Response::text(body.dump(), "application/json"); }

// Absent gives nothing, so callers can apply their default. Text that is no number, or too large
// for int, gives -1, which page_size_fault refuses and events_page_size raises to 1.
std::optional<int> int_param(const GoogleRequest& request, std::string_view name) {
  const auto text = request.param(name);
  if (!text) return std::nullopt;
  try {
    return std::stoi(*text);
  } catch (const std::exception&) {
    return -1;
  }
}

// The offset follows the "page-" prefix, so "page-250" gives 250. A missing token, or one without
// the prefix, starts at the first item.
std::size_t page_offset(const GoogleRequest& request) {
  const auto token = request.param("pageToken").value_or("");
  return token.starts_with("page-") ? std::stoul(token.substr(5)) : 0;
}

// The items from the page token's offset, at most `size`; the next page token when more remain.
const Json& entry_of(const Json& item) { return item; }
// The pointer overload lets page_of take a list of pointers as well as a list of values, so
// full_listing copies only the events that land on the page.
const Json& entry_of(const Json* item) { return *item; }

// With 600 items and a size of 250, the offsets are 0, 250 and 500; the first two pages carry
// "page-250" and "page-500", and the third carries no token because 750 is past the end. An offset
// beyond the list gives an empty array, and the list key is present even then.
template <class Items>
Json page_of(const Items& items, std::size_t offset, std::size_t size, const char* list_key) {
  Json page = {{list_key, Json::array()}};
  for (std::size_t i = offset; i < items.size() && i < offset + size; ++i) page[list_key].push_back(entry_of(items[i]));
  if (offset + size < items.size()) page["nextPageToken"] = "page-" + std::to_string(offset + size);
  return page;
}

// The instant a start or end names: dateTime with its offset, or an all-day date.
std::optional<std::chrono::sys_seconds> bound_instant(const Json& event, const char* key) {
  if (!event.contains(key) || !event[key].is_object()) return std::nullopt;
  const auto& bound = event[key];
  // dateTime is tried first, so it wins when a bound holds both fields. A field that is null or
  // not a string is passed over.
  for (const char* field : {"dateTime", "date"})
    if (bound.contains(field) && bound[field].is_string())
      return utils::calendar_instant(bound[field].get<std::string>());
  return std::nullopt;
}

using Instant = std::optional<std::chrono::sys_seconds>;

// The window is half open: an event that starts exactly at timeMax or ends exactly at timeMin is
// left out. For a window from 10:00 to 11:00, an event from 09:00 to 10:00 fails and one from
// 09:30 to 10:30 passes. A bound missing from the event or from the request excludes nothing on
// its side.
bool overlaps(const Instant& start, const Instant& end, const std::optional<std::string>& time_min,
              const std::optional<std::string>& time_max) {
  if (time_max && start && *start >= *utils::calendar_instant(*time_max)) return false;
  if (time_min && end && *end <= *utils::calendar_instant(*time_min)) return false;
  return true;
}

// Returns the message for the first fault, or nothing when the mask is good. Names must match
// exactly, spaces included, so "names, photos" is refused for " photos".
std::optional<std::string> mask_fault(const std::optional<std::string>& mask, const std::set<std::string>& allowed,
                                      std::string_view name) {
  if (!mask || mask->empty()) return std::string(name) + " is required.";
  std::size_t start = 0;
  // The condition is <= so that a trailing comma is seen: "names," has length 6, the second round
  // starts at 6, and the empty field found there is refused. For "names", start becomes 6 with
  // length 5 and the loop ends.
  while (start <= mask->size()) {
    const auto end = std::min(mask->find(',', start), mask->size());
    const auto field = mask->substr(start, end - start);
    if (!allowed.contains(field)) return "Invalid " + std::string(name) + " field: \"" + field + "\"";
    start = end + 1;
  }
  return std::nullopt;
}

// An absent pageSize is fine. Anything else outside 1 to 1000 is refused rather than adjusted,
// unlike maxResults for events.
std::optional<std::string> page_size_fault(const GoogleRequest& request) {
  const auto size = int_param(request, "pageSize");
  if (size && (*size < 1 || *size > kMaxPeoplePage)) return "pageSize must be between 1 and 1000.";
  return std::nullopt;
}

// Gives an empty string for a person without a resource name; People::put relies on that to
// recognise such entries.
std::string resource_name_of(const Json& person) { return person.value("resourceName", std::string()); }

// The last page of a listing carries the next sync token; every other page a page token.
http::Response finish_page(Json page, const std::string& sync_token) {
  if (!page.contains("nextPageToken")) page["nextSyncToken"] = sync_token;
  page["kind"] = "calendar#events";
  return json_reply(page);
}

// Out-of-range values are clamped and not refused: 5000 becomes 2500, and 0 or unreadable text
// becomes 1. Absent means 250.
std::size_t events_page_size(const GoogleRequest& request) {
  const auto asked = int_param(request, "maxResults").value_or(kDefaultEventsPage);
  return static_cast<std::size_t>(std::clamp(asked, 1, kMaxEventsPage));
}

}  // namespace

// The handlers capture this, so the object must outlive any request that FakeGoogle may still
// route to these prefixes.
FakeGoogleCalendar::FakeGoogleCalendar(FakeGoogle& google) : google_(google) {
  google_.mount(std::string(kCalendarPrefix) + "/",
                [this](const GoogleRequest& request, const FakeGoogleAccount& account) {
                  return serve_calendar(request, account);
                });
  google_.mount(std::string(kPeoplePrefix) + "/",
                [this](const GoogleRequest& request, const FakeGoogleAccount& account) {
                  return serve_people(request, account);
                });
}

std::string FakeGoogleCalendar::calendar_url() const { return google_.url(kCalendarPrefix); }
std::string FakeGoogleCalendar::people_url() const { return google_.url(kPeoplePrefix); }

std::map<std::string, std::string> FakeGoogleCalendar::environment() const {
  return {{"GOOGLE_CALENDAR_API_URL", calendar_url()}, {"GOOGLE_PEOPLE_API_URL", people_url()}};
}

// The calendar id goes in as it is, without percent-encoding, which matches the decoded paths that
// serve_calendar compares.
std::string FakeGoogleCalendar::events_path(const std::string& calendar_id) {
  return std::string(kCalendarPrefix) + "/calendars/" + calendar_id + "/events";
}

std::string FakeGoogleCalendar::event_path(const std::string& calendar_id, const std::string& event_id) {
  return events_path(calendar_id) + "/" + event_id;
}

void FakeGoogleCalendar::put_calendar(const std::string& email, FakeCalendar calendar) {
  std::lock_guard lock(mutex_);
  auto& account = accounts_[email];
  if (!account.calendars.contains(calendar.id)) account.calendar_order.push_back(calendar.id);
  // Only the entry is assigned, so replacing a calendar keeps its events and its place in the
  // list.
  account.calendars[calendar.id].entry = std::move(calendar);
}

void FakeGoogleCalendar::remove_calendar(const std::string& email, const std::string& calendar_id) {
  std::lock_guard lock(mutex_);
  auto& account = accounts_[email];
  account.calendars.erase(calendar_id);
  // The id must leave calendar_order together with the map entry, because calendar_list looks up
  // each ordered id with at(), which throws when the calendar is gone.
  std::erase(account.calendar_order, calendar_id);
}

void FakeGoogleCalendar::set_calendar_list_page_size(int size) {
  std::lock_guard lock(mutex_);
  calendar_list_page_size_ = size;
}

void FakeGoogleCalendar::put_event(const std::string& email, const std::string& calendar_id, Json event) {
  std::lock_guard lock(mutex_);
  store_event(accounts_[email].calendars[calendar_id], std::move(event));
}

// Shared by seeding, insert and patch; the caller holds the lock. The event must have an "id",
// since at() throws without one. A known id keeps its place in the order, and storing it again
// clears an earlier cancellation.
void FakeGoogleCalendar::store_event(Calendar& calendar, Json event) {
  const std::string id = event.at("id");
  if (!calendar.events.contains(id)) calendar.order.push_back(id);
  event["status"] = event.value("status", std::string("confirmed"));
  // The counter is raised here and used again below, so the etag and changed_at carry the same
  // number: the fifth change gives etag "5" in quotes and changed_at 5.
  event["etag"] = "\"" + std::to_string(++changes_) + "\"";
  // The bounds are read before the event is moved into the map; afterwards the local JSON no
  // longer holds them.
  const auto start = bound_instant(event, "start"), end = bound_instant(event, "end");
  calendar.events[id] = {std::move(event), changes_, false, start, end};
}

std::optional<Json> FakeGoogleCalendar::event(const std::string& email, const std::string& calendar_id,
                                              const std::string& event_id) {
  std::lock_guard lock(mutex_);
  const auto* stored = find_event(email, calendar_id, event_id);
  if (!stored) return std::nullopt;
  Json event = stored->event;
  // Cancelling sets a flag and leaves the stored JSON alone, so the status is overlaid on this
  // copy and the other fields stay visible to the test.
  if (stored->cancelled) event["status"] = "cancelled";
  return event;
}

void FakeGoogleCalendar::withhold_conferences(bool withhold) {
  std::lock_guard lock(mutex_);
  withhold_conferences_ = withhold;
}

// The caller holds the lock. The pointer stays valid while the event remains in the map, because
// std::map does not move its elements on insertion.
FakeGoogleCalendar::StoredEvent* FakeGoogleCalendar::find_event(const std::string& email,
                                                                const std::string& calendar_id,
                                                                const std::string& event_id) {
  auto& events = accounts_[email].calendars[calendar_id].events;
  const auto found = events.find(event_id);
  return found == events.end() ? nullptr : &found->second;
}

void FakeGoogleCalendar::cancel_event(const std::string& email, const std::string& calendar_id,
                                      const std::string& event_id) {
  std::lock_guard lock(mutex_);
  auto* stored = find_event(email, calendar_id, event_id);
  if (!stored) {
    // Google reports a cancellation also for an event this client never saw.
    auto& calendar = accounts_[email].calendars[calendar_id];
    calendar.order.push_back(event_id);
    // The id alone is enough, because cancelled_entry reads nothing else from the stored JSON. The
    // zero stamp is replaced below before the lock is released.
    calendar.events[event_id] = {Json{{"id", event_id}}, 0, false, std::nullopt, std::nullopt};
    stored = &calendar.events[event_id];
  }
  stored->cancelled = true;
  // The new stamp is what makes the cancellation show up for tokens issued earlier: with a token
  // at 5, the event gets at least 6 and is listed. Cancelling again stamps it again.
  stored->changed_at = ++changes_;
}

void FakeGoogleCalendar::forget_event(const std::string& email, const std::string& calendar_id,
                                      const std::string& event_id) {
  std::lock_guard lock(mutex_);
  auto& calendar = accounts_[email].calendars[calendar_id];
  calendar.events.erase(event_id);
  // Both listings walk the order and look up each id with at(), so an id left behind here would
  // make them throw.
  std::erase(calendar.order, event_id);
}

// With the counter at 7, the limit becomes 7 and the counter 8: "sync-7" now answers 410, while
// the next listing hands out "sync-8", which is above the limit. Without the extra step, a fresh
// token would be expired as soon as it was issued.
void FakeGoogleCalendar::expire_sync_tokens() {
  std::lock_guard lock(mutex_);
  expired_before_ = changes_;
  ++changes_;
}

// A person without resource name is always added: Google may list such entries.
void FakeGoogleCalendar::People::put(Json person) {
  const auto name = resource_name_of(person);
  if (const auto found = by_resource.find(name); found != by_resource.end() && !name.empty()) {
    // The person is replaced in place, so the listing order and the stored index stay as they
    // were.
    list[found->second] = std::move(person);
    return;
  }
  by_resource[name] = list.size();
  list.push_back(std::move(person));
}

void FakeGoogleCalendar::People::remove(const std::string& resource_name) {
  std::erase_if(list, [&](const Json& person) { return resource_name_of(person) == resource_name; });
  // Erasing shifts the people behind the removed one, so the whole index is rebuilt from the new
  // positions.
  by_resource.clear();
  for (std::size_t i = 0; i < list.size(); ++i) by_resource[resource_name_of(list[i])] = i;
}

void FakeGoogleCalendar::put_contact(const std::string& email, Json person) {
  std::lock_guard lock(mutex_);
  accounts_[email].contacts.put(std::move(person));
}

void FakeGoogleCalendar::put_other_contact(const std::string& email, Json person) {
  std::lock_guard lock(mutex_);
  accounts_[email].other_contacts.put(std::move(person));
}

// The name is looked for in both lists, so the caller need not know which kind of contact it is; a
// name found in neither changes nothing.
void FakeGoogleCalendar::remove_contact(const std::string& email, const std::string& resource_name) {
  std::lock_guard lock(mutex_);
  auto& account = accounts_[email];
  account.contacts.remove(resource_name);
  account.other_contacts.remove(resource_name);
}

// A cancelled event is cut down to id and status, both in token listings and when it is read
// alone, so a client cannot count on its times or summary.
Json FakeGoogleCalendar::cancelled_entry(const StoredEvent& stored) {
  return {{"id", stored.event.at("id")}, {"status", "cancelled"}};
}

// The token is the current change count, which is shared by all accounts and calendars. Only
// events stamped later count as changed for it.
std::string FakeGoogleCalendar::issue_sync_token() const { return "sync-" + std::to_string(changes_); }

// Paths arrive percent-decoded: /calendars/{calendar id}/events[/{event id}].
http::Response FakeGoogleCalendar::serve_calendar(const GoogleRequest& request, const FakeGoogleAccount& user) {
  // The lock is held until the reply is built. It is not recursive, so nothing called from here
  // may use the public methods that lock.
  std::lock_guard lock(mutex_);
  auto& account = accounts_[user.email];
  const std::string path = request.path.substr(kCalendarPrefix.size());
  if (path == "/users/me/calendarList" && request.method == "GET") return calendar_list(request, account);
  constexpr std::string_view kCalendars = "/calendars/", kEvents = "/events";
  // The search starts behind "/calendars/", so what lies between the two markers is the calendar
  // id and what follows "/events" is either empty or "/" and an event id.
  const auto events_at = path.find(kEvents, kCalendars.size());
  if (!path.starts_with(kCalendars) || events_at == std::string::npos) return not_found();
  const auto calendar = account.calendars.find(path.substr(kCalendars.size(), events_at - kCalendars.size()));
  if (calendar == account.calendars.end()) return not_found();
  const auto rest = path.substr(events_at + kEvents.size());
  if (rest.empty() && request.method == "GET") return events(request, calendar->second);
  if (rest.empty() && request.method == "POST") return insert_event(request, user, calendar->second);
  if (rest.size() > 1 && rest.front() == '/') return serve_event(request, calendar->second, rest.substr(1));
  return not_found();
}

http::Response FakeGoogleCalendar::calendar_list(const GoogleRequest& request, const Account& account) const {
  const bool show_hidden = request.param("showHidden") == "true";
  std::vector<Json> entries;
  for (const auto& id : account.calendar_order) {
    const auto& calendar = account.calendars.at(id).entry;
    if (calendar.hidden && !show_hidden) continue;
    Json entry = {{"kind", "calendar#calendarListEntry"},
                  {"id", calendar.id},
                  {"summary", calendar.summary},
                  {"timeZone", calendar.time_zone},
                  {"accessRole", calendar.access_role}};
    if (calendar.description) entry["description"] = *calendar.description;
    if (calendar.background_color) entry["backgroundColor"] = *calendar.background_color;
    if (calendar.primary) entry["primary"] = true;
    if (calendar.hidden) entry["hidden"] = true;
    entries.push_back(std::move(entry));
  }
  return json_reply(page_of(entries, page_offset(request), calendar_list_page_size_, "items"));
}

http::Response FakeGoogleCalendar::events(const GoogleRequest& request, const Calendar& calendar) const {
  // The mere presence of syncToken selects the token listing; its value is checked there.
  if (request.param("syncToken")) {
    for (const char* refused : {"timeMin", "timeMax", "orderBy"})
      if (request.param(refused))
        return bad_request(std::string("The syncToken parameter cannot be combined with ") + refused + ".");
    return token_listing(request, calendar);
  }
  // Ordering by start time is granted only with singleEvents=true. That parameter is checked here
  // and does not change which events are listed.
  if (request.param("orderBy") == "startTime" && request.param("singleEvents") != "true")
    return bad_request("The requested ordering is not available for the particular query.");
  return full_listing(request, calendar);
}

http::Response FakeGoogleCalendar::full_listing(const GoogleRequest& request, const Calendar& calendar) const {
  std::vector<const StoredEvent*> matching;
  const auto time_min = request.param("timeMin"), time_max = request.param("timeMax");
  for (const auto& id : calendar.order) {
    const auto& stored = calendar.events.at(id);
    if (!stored.cancelled && overlaps(stored.start, stored.end, time_min, time_max)) matching.push_back(&stored);
  }
  // Events without a start sort first, since an empty optional compares less than any value. The
  // sort is stable, so events with equal starts keep insertion order and pages do not overlap
  // between requests.
  if (request.param("orderBy") == "startTime")
    std::stable_sort(matching.begin(), matching.end(), [](auto* a, auto* b) { return a->start < b->start; });
  std::vector<const Json*> listed;
  for (const auto* stored : matching) listed.push_back(&stored->event);
  return finish_page(page_of(listed, page_offset(request), events_page_size(request), "items"), issue_sync_token());
}

http::Response FakeGoogleCalendar::token_listing(const GoogleRequest& request, const Calendar& calendar) const {
  const auto token = *request.param("syncToken");
  // A token without the "sync-" prefix becomes -1, which is below the expiry limit, so it gets the
  // same 410 as an expired one.
  const auto since = token.starts_with("sync-") ? std::stoll(token.substr(5)) : -1;
  if (since <= expired_before_)
    return api_error(410, "GONE", "Sync token is no longer valid, a full sync is required.", "fullSyncRequired");
  std::vector<const StoredEvent*> changed;
  for (const auto& id : calendar.order)
    if (calendar.events.at(id).changed_at > since) changed.push_back(&calendar.events.at(id));
  // Oldest change first. Each write takes a new counter value, so no two stamps are equal and the
  // order is the same on every page request.
  std::sort(changed.begin(), changed.end(), [](auto* a, auto* b) { return a->changed_at < b->changed_at; });
  std::vector<Json> items;
  for (const auto* stored : changed)
    items.push_back(stored->cancelled ? cancelled_entry(*stored) : stored->event);
  return finish_page(page_of(items, page_offset(request), events_page_size(request), "items"), issue_sync_token());
}

// ---- one event ----

bool FakeGoogleCalendar::can_write(const Calendar& calendar) {
  return calendar.entry.access_role == "owner" || calendar.entry.access_role == "writer";
}

http::Response FakeGoogleCalendar::serve_event(const GoogleRequest& request, Calendar& calendar,
                                               const std::string& event_id) {
  const auto found = calendar.events.find(event_id);
  if (found == calendar.events.end()) return not_found();
  auto& stored = found->second;
  // Reading is answered before the write check, so an account with read access can still get
  // single events.
  if (request.method == "GET") return json_reply(stored.cancelled ? cancelled_entry(stored) : stored.event);
  if (request.method != "PATCH" && request.method != "DELETE") return not_found();
  // The order of the checks decides the answer: a reader gets 403 even for a deleted event, and
  // only a writer learns of the 410.
  if (!can_write(calendar)) return forbidden();
  if (stored.cancelled) return api_error(410, "GONE", "Resource has been deleted", "deleted");
  if (request.method == "DELETE") {
    stored.cancelled = true;
    stored.changed_at = ++changes_;
    return http::Response::no_content();
  }
  // With exceptions off, a malformed body gives a discarded value, which is not an object and so
  // falls into the 400 below.
  const auto patch = Json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  if (!patch.is_object()) return bad_request("Parse Error");
  Json event = stored.event;
  // Merge patch works key by key: a null removes the field, nested objects are merged, and an
  // array such as attendees replaces the old one whole.
  event.merge_patch(patch);
  store_event(calendar, std::move(event));
  return json_reply(calendar.events.at(event_id).event);
}

http::Response FakeGoogleCalendar::insert_event(const GoogleRequest& request, const FakeGoogleAccount& user,
                                                Calendar& calendar) {
  if (!can_write(calendar)) return forbidden();
  auto event = Json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  if (!event.is_object() || !event.contains("start") || !event.contains("end")) return bad_request("Missing end time.");
  // The number is shared by all calendars and accounts, so generated ids do not repeat. Any id in
  // the body is overwritten.
  const std::string id = "created-" + std::to_string(++inserted_);
  event["id"] = id;
  event["organizer"] = {{"email", user.email}, {"self", true}};
  event["htmlLink"] = "https://calendar.example/event?eid=" + id;
  // The request is noted before conferenceData is erased, so the client's createRequest is never
  // stored or echoed. A conference is added only when conferenceDataVersion is exactly "1";
  // otherwise the event is stored without one.
  const bool asks_conference = event.contains("conferenceData") && event["conferenceData"].contains("createRequest");
  event.erase("conferenceData");
  if (asks_conference && request.param("conferenceDataVersion") == "1" && !withhold_conferences_)
    event["conferenceData"] = {
        {"conferenceId", "abc-defg-" + std::to_string(inserted_)},
        {"entryPoints", {{{"entryPointType", "video"}, {"uri", "https://meet.google.com/abc-defg-" + std::to_string(inserted_)}}}}};
  store_event(calendar, std::move(event));
  return json_reply(calendar.events.at(id).event);
}

http::Response FakeGoogleCalendar::serve_people(const GoogleRequest& request, const FakeGoogleAccount& user) {
  std::lock_guard lock(mutex_);
  const auto& account = accounts_[user.email];
  const std::string path = request.path.substr(kPeoplePrefix.size());
  // The two lists differ in their mask parameter, allowed fields and reply key; own selects all
  // three as well as the list itself.
  const bool own = path == "/people/me/connections";
  if (!own && path != "/otherContacts") return api_error(404, "NOT_FOUND", "Requested entity was not found.");
  const auto fault = own ? mask_fault(request.param("personFields"), kPersonFields, "personFields")
                         : mask_fault(request.param("readMask"), kOtherContactFields, "readMask");
  if (fault) return bad_request(*fault);
  if (const auto size_fault = page_size_fault(request)) return bad_request(*size_fault);
  const auto size = static_cast<std::size_t>(int_param(request, "pageSize").value_or(kDefaultPeoplePage));
  const auto& people = own ? account.contacts.list : account.other_contacts.list;
  auto page = page_of(people, page_offset(request), size, own ? "connections" : "otherContacts");
  // The total counts the whole list and not the page, and is given for the account's own contacts
  // only.
  if (own) page["totalPeople"] = people.size();
  return json_reply(page);
}

// This sends a real HTTP request and touches no state of the fake, so it needs no lock. Clearing
// channel_token or resource_state leaves that header out altogether, which lets a test send an
// incomplete notification.
http::ClientResponse FakeGoogleCalendar::send_push(const std::string& url, const FakePush& push) {
  http::ClientRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"X-Goog-Channel-ID", push.channel_id},
                     {"X-Goog-Channel-Expiration", "Tue, 19 Nov 2030 01:13:52 GMT"},
                     {"X-Goog-Resource-ID", "resource-1"},
                     {"X-Goog-Resource-URI", "https://www.googleapis.com/calendar/v3/calendars/primary/events"},
                     {"X-Goog-Message-Number", push.message_number}};
  if (push.channel_token) request.headers.emplace_back("X-Goog-Channel-Token", *push.channel_token);
  if (push.resource_state) request.headers.emplace_back("X-Goog-Resource-State", *push.resource_state);
  return http::send(request);
}

}  // namespace zoral::test
