// Handlers of /api/people. Each request opens its own connection; the literal paths (/recent,
// /by-organization, /search, /feature-status, /by-email, /link-google/..., /self) are
// registered before /{person_id}.
#include "routers/people.hpp"

#include "database/connection.hpp"
#include "database/like.hpp"
#include "http/query.hpp"
#include "http/validation.hpp"
#include "models/people/merging.hpp"
#include "routers/found.hpp"
#include "routers/route_doc.hpp"
#include "services/people/directory.hpp"
#include "services/people/google_links.hpp"
#include "services/people/merging.hpp"
#include "services/people/people.hpp"
#include "services/people/person_interactions.hpp"

namespace zoral::routers {
namespace {

using http::Request;
using http::Response;
using nlohmann::ordered_json;
namespace people_service = services::people;

// Used wherever an unknown person id answers 404, so the wording stays the same across the routes.
constexpr const char* kPersonNotFound = "Person not found";

// Works only for routes whose pattern has {person_id}. Merging and linking name their path
// parameters differently and read them directly.
const std::string& person_id(const Request& request) { return request.param("person_id"); }

// "a,b" as its parts, untrimmed; nothing when the parameter is absent.
std::optional<std::vector<std::string>> comma_list(const Request& request, std::string_view name) {
  auto value = request.query_value(name);
  // Absent is kept apart from a list: no value means no filter, while a present value yields at
  // least one part.
  if (!value) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // For "a,b" the comma is found at 1, "a" is pushed and start becomes 2; the next search finds
  // none and ends the loop, leaving "b" for the line after it.
  for (std::size_t comma; (comma = value->find(',', start)) != std::string::npos; start = comma + 1)
    parts.push_back(value->substr(start, comma - start));
  // The tail is pushed even when it is empty, so "a," gives "a" and "". Here start may equal the
  // length, for which substr returns an empty string rather than throwing.
  parts.push_back(value->substr(start));
  return parts;
}

Response recent_people(Request& request) {
  // The arguments are the default, the minimum and the maximum. The route documentation repeats
  // them in words, so change both together.
  const auto limit = http::query_int(request, "limit", 20, 1, 50);
  auto connection = database::get_connection();
  return records_reply(people_service::get_recent_people(*connection, limit));
}

Response people_by_organization(Request&) {
  auto connection = database::get_connection();
  return records_reply(people_service::get_people_by_organization(*connection));
}

Response search_people(Request& request) {
  // The bounds are checked before the search runs, which keeps the text within the length the
  // database layer sets for LIKE patterns. The route documentation writes the upper bound out as a
  // number.
  const auto query = http::query_required(request, "q", 1, database::kMaxLikeTextLength);
  const auto limit = http::query_int(request, "limit", 20, 1, 50);
  const auto for_mentions = http::query_bool(request, "for_mentions", false);
  auto connection = database::get_connection();
  return Response::json_ordered(people_service::search_unified(*connection, query, limit, for_mentions).to_json());
}

Response feature_status(Request&) {
  auto connection = database::get_connection();
  const auto status = people_service::check_people_feature_active(*connection);
  // Each inner pair becomes a key and its value, so the reply is one object with two flags.
  return Response::json_ordered({{"active", status.active}, {"onboarding_dismissed", status.onboarding_dismissed}});
}

Response people_dismiss_onboarding(Request&) {
  auto connection = database::get_connection();
  // The reply is fixed and does not say whether the onboarding had been dismissed before.
  people_service::dismiss_people_onboarding(*connection);
  return Response::json_ordered({{"status", "dismissed"}});
}

Response people_by_email(Request& request) {
  const auto email = http::query_required(request, "email", 1);
  auto connection = database::get_connection();
  // The lookup answers a list, so an address that nobody has is not treated as a 404 here.
  return records_reply(people_service::find_people_by_email(*connection, email));
}

Response merge_people(Request& request) {
  const auto merge = models::people::MergeRequest::parse(request.json_body());
  auto connection = database::get_connection();
  // The order of the ids decides who survives: the person in the path is kept, and the one named
  // by source_id in the body is merged into it. Swapping them would keep the wrong person.
  auto target = people_service::merge_people(*connection, request.param("target_id"), merge.source_id);
  // The service reports every refusal as an empty result, so an unknown id and a merge of a person
  // with itself share this 400 instead of a 404.
  if (!target) throw http::HttpError(400, "Merge failed — invalid people or self-merge attempted");
  return Response::json_ordered(target->to_json());
}

Response link_google_contact(Request& request) {
  // The body is optional: none, null or {} makes a new person from the contact.
  const auto link =
      models::people::LinkGoogleContactRequest::parse(request.body.empty() ? http::Json() : request.json_body());
  auto connection = database::get_connection();
  auto person = people_service::link_google_contact(*connection, request.param("google_contact_id"), link.person_id);
  // The path names a contact, not a person, so an empty result answers with its own text rather
  // than kPersonNotFound.
  return record_reply(std::move(person), "Google contact not found");
}

Response unlink_google_contact(Request& request) {
  auto connection = database::get_connection();
  // The service hands back the person after the unlink, so the client gets the new state without a
  // second request.
  return record_reply(people_service::unlink_google_contact(*connection, person_id(request)), kPersonNotFound);
}

Response interactions(Request& request) {
  people_service::TimelineQuery query;
  // Without the parameter the filter stays empty and the timeline covers every content type.
  query.content_types = comma_list(request, "content_types");
  query.limit = http::query_int(request, "limit", 50, 1, 200);
  query.offset = http::query_int(request, "offset", 0, 0);
  auto connection = database::get_connection();
  auto timeline = people_service::get_person_timeline(*connection, person_id(request), query);
  // The timeline is returned even for an unknown id, with its person empty. record_reply cannot
  // see that, so the 404 is decided here, before anything is written out.
  if (!timeline.person) throw http::HttpError(404, kPersonNotFound);
  return Response::json_ordered(timeline.to_json());
}

Response interaction_context(Request& request) {
  const auto limit = http::query_int(request, "limit", 30, 1, 50);
  auto connection = database::get_connection();
  // This handler has no 404 of its own: whatever the service assembles for the id becomes the
  // reply, and the route declares only the 422 of a bad limit.
  return Response::json_ordered(people_service::assemble_person_context(*connection, person_id(request), limit));
}

Response person_summary(Request& request) {
  auto connection = database::get_connection();
  // Despite being a GET, this calls a get-or-create function, so do not assume that the request
  // leaves the database unchanged.
  return Response::json_ordered(people_service::get_or_create_summary(*connection, person_id(request)));
}

Response kg_context(Request& request) {
  auto connection = database::get_connection();
  // The result has its own to_json and is not optional, so there is no empty case to turn into a
  // 404.
  return Response::json_ordered(people_service::get_person_kg_context(*connection, person_id(request)).to_json());
}

Response list_people(Request& request) {
  // Unlike the recent and search routes, this one passes no range, only the default of 50.
  const auto limit = http::query_int(request, "limit", 50);
  const auto offset = http::query_int(request, "offset", 0);
  auto connection = database::get_connection();
  return records_reply(people_service::list_people(*connection, limit, offset));
}

Response self_card(Request&) {
  auto connection = database::get_connection();
  const auto self = people_service::get_or_create_self(*connection);
  // A missing own card is a valid answer and goes out as JSON null, so clients must accept null
  // here instead of expecting a 404.
  return Response::json_ordered(self ? self->to_json() : ordered_json(nullptr));
}

Response get_person(Request& request) {
  auto connection = database::get_connection();
  return record_reply(people_service::get_person(*connection, person_id(request)), kPersonNotFound);
}

Response create_person(Request& request) {
  const auto person = models::people::PersonCreate::parse(request.json_body());
  auto connection = database::get_connection();
  // The 201 is set here and repeated in the route documentation, which does not set it by itself.
  return Response::json_ordered(people_service::create_person(*connection, person).to_json(), 201);
}

Response update_person(Request& request) {
  const auto update = models::people::PersonUpdate::parse(request.json_body());
  auto connection = database::get_connection();
  // The update runs first because its result tells whether the person exists; the notes are synced
  // only after that.
  auto person = people_service::update_person(*connection, person_id(request), update);
  if (person)
    if (const auto notes = update.sent_notes()) {
      // Reached only when the request sent notes for an existing person. An update of the name
      // alone leaves the knowledge graph call out.
      people_service::sync_person_notes_to_kg(*connection, person_id(request), *notes);
    }
  // The person is moved into the reply, so this must stay the last use of it. An empty one becomes
  // the 404.
  return record_reply(std::move(person), kPersonNotFound);
}

Response delete_person(Request& request) {
  auto connection = database::get_connection();
  // Called for its 404 alone; without it an unknown id would also answer 204.
  found_or_404(people_service::delete_person(*connection, person_id(request)), kPersonNotFound);
  return Response::no_content();
}

}  // namespace

// The replies in words: the person records write their own JSON.
constexpr const char* kPersonReply =
    "a person: `created_at`, `updated_at`, `id`, `name`, the profile texts, `birthday`, `last_contacted_at`, "
    "`is_archived`, `is_deleted`, `deleted_at`, `linked_google_contact_id`, `photo_url`, `last_interaction_at`, "
    "`last_interaction_type`, `is_self`";
// Kept as one text because the routes for reading, creating, updating and linking a person answer
// the same shape.
constexpr const char* kPersonWithContactsReply = "a person (as in the list) with its `contacts`";

// Order matters in this list: a new literal path directly under /api/people must be added above
// the {person_id} route of the same method, or its last segment would be taken for an id.
void add_people_routes(http::Router& router) {
  using http::QueryParam;
  // Shared by the recent and search routes. It only describes the limit; the handlers enforce it
  // with the same numbers in their query_int calls.
  const QueryParam limit = {"limit", "integer", "1 to 50; default 20"};
  // Shared by the two routes that answer a person or a 404 and read no body: the lookup and the
  // removal of the Google link.
  const http::RouteDoc person = {.reply_text = kPersonWithContactsReply, .errors = {404}};
  router.get("/api/people/recent", recent_people,
             {.query = {limit},
              .reply_text = "array of people with contacts, each with `interaction_context` and `interaction_count`",
              .errors = {422}});
  router.get("/api/people/by-organization", people_by_organization,
             {.reply_text = "array of {\"organization\", \"entity_id\", \"source\": \"email\" or \"company\", "
                            "\"people\"}"});
  // The last value of the entry for q marks it as required; the other two parameters leave that
  // out.
  router.get("/api/people/search", search_people,
             {.query = {{"q", "string", "1 to 1000 characters", true}, limit,
                        {"for_mentions", "boolean", "default false"}},
              .reply_text = "{\"recent\", \"all\"}: arrays of contacts, each from \"zoral\" or \"google\"",
              .errors = {422}});
  router.get("/api/people/feature-status", feature_status,
             {.reply_text = "{\"active\": bool, \"onboarding_dismissed\": bool}"});
  router.post("/api/people/feature-status/dismiss-onboarding", people_dismiss_onboarding,
              {.reply_text = "{\"status\": \"dismissed\"}"});
  router.get("/api/people/by-email", people_by_email,
             {.query = {{"email", "string", "at least 1 character", true}},
              .reply_text = "array of people with contacts",
              .errors = {422}});
  router.post("/api/people/link-google/{google_contact_id}", link_google_contact,
              {.body = body_of<models::people::LinkGoogleContactRequest>, .reply_text = kPersonWithContactsReply,
               .errors = {404}});
  // The placeholder is target_id because merge_people asks for that name; renaming it in one place
  // only would break the lookup of the parameter.
  router.post("/api/people/{target_id}/merge", merge_people,
              {.body = body_of<models::people::MergeRequest>, .reply_text = "the person kept, with the other's details",
               .errors = {400}});
  router.del("/api/people/{person_id}/google-link", unlink_google_contact, person);
  // The ranges given here restate the query_int arguments in interactions, and the 404 is the one
  // it throws itself.
  router.get("/api/people/{person_id}/interactions", interactions,
             {.query = {{"content_types", "string", "comma-separated; default every type"},
                        {"limit", "integer", "1 to 200; default 50"},
                        {"offset", "integer", "at least 0; default 0"}},
              .reply_text = "{\"person\", \"interactions\", \"total_count\", \"has_more\"}",
              .errors = {404, 422}});
  router.get("/api/people/{person_id}/interaction-context", interaction_context,
             {.query = {{"limit", "integer", "1 to 50; default 30"}},
              .reply_text = "the person's recent interactions for a relationship summary",
              .errors = {422}});
  router.get("/api/people/{person_id}/summary", person_summary, {.reply_text = "the state of the person's AI summary"});
  router.get("/api/people/{person_id}/kg-context", kg_context,
             {.reply_text = "{\"kg_active\", \"entity_id\", \"threads\", \"topics\", \"related_people\", "
                            "\"content_count\"}"});
  router.get("/api/people", list_people,
             {.query = {{"limit", "integer", "default 50"}, {"offset", "integer", "default 0"}},
              .reply_text = "array of people",
              .errors = {422}});
  // Must stay above the next route, which would otherwise call get_person with the id "self" and
  // look for a person of that id.
  router.get("/api/people/self", self_card, {.reply_text = "the user's own person with contacts, or null"});
  router.get("/api/people/{person_id}", get_person, person);
  // The body is described by hand instead of through body_of, so a key added to PersonCreate has
  // to be added to this text as well.
  router.post("/api/people", create_person,
              {.body_text = "{\"name\": text (required), the profile texts, \"birthday\": YYYY-MM-DD, \"contacts\": "
                            "[{\"contact_type\": \"email\", \"phone\" or \"other\", \"contact_label\", "
                            "\"contact_value\" (required), \"is_primary\": bool}]}; null means not given",
               .reply_text = kPersonWithContactsReply,
               .status = 201});
  // Leaving a key out and sending null differ: the first keeps the stored value, the second clears
  // it. Sent contacts replace the whole list, so a client that adds one must send the others too.
  router.put("/api/people/{person_id}", update_person,
             {.body_text = "the keys of a new person, each optional: a sent key is written, null clears it (but "
                           "`name`); sent `contacts` replace them all",
              .reply_text = kPersonWithContactsReply,
              .errors = {404}});
  router.del("/api/people/{person_id}", delete_person, {.status = 204, .errors = {404}});
}

}  // namespace zoral::routers
