// Handlers of /api/people. Each request opens its own connection; the literal paths (/recent,
// /by-organization, /search, /feature-status, /by-email, /link-google/..., /self) are
// registered before /{person_id}.
#include "routers/people.hpp"

#include "database/connection.hpp"
#include "http/query.hpp"
#include "http/validation.hpp"
#include "models/people/merging.hpp"
#include "routers/found.hpp"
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
namespace svc = services::people;

constexpr const char* kPersonNotFound = "Person not found";

const std::string& person_id(const Request& request) { return request.param("person_id"); }

// "a,b" as its parts, untrimmed; nothing when the parameter is absent.
std::optional<std::vector<std::string>> comma_list(const Request& request, std::string_view name) {
  auto value = request.query_value(name);
  if (!value) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t comma; (comma = value->find(',', start)) != std::string::npos; start = comma + 1)
    parts.push_back(value->substr(start, comma - start));
  parts.push_back(value->substr(start));
  return parts;
}

Response recent_people(Request& request) {
  const auto limit = http::query_int(request, "limit", 20, 1, 50);
  auto connection = database::get_connection();
  return records_reply(svc::get_recent_people(*connection, limit));
}

Response people_by_organization(Request&) {
  auto connection = database::get_connection();
  return records_reply(svc::get_people_by_organization(*connection));
}

Response search_people(Request& request) {
  const auto query = http::query_required(request, "q", 1);
  const auto limit = http::query_int(request, "limit", 20, 1, 50);
  const auto for_mentions = http::query_bool(request, "for_mentions", false);
  auto connection = database::get_connection();
  return Response::json_ordered(svc::search_unified(*connection, query, limit, for_mentions).to_json());
}

Response feature_status(Request&) {
  auto connection = database::get_connection();
  const auto status = svc::check_people_feature_active(*connection);
  return Response::json_ordered({{"active", status.active}, {"onboarding_dismissed", status.onboarding_dismissed}});
}

Response dismiss_onboarding(Request&) {
  auto connection = database::get_connection();
  svc::dismiss_people_onboarding(*connection);
  return Response::json_ordered({{"status", "dismissed"}});
}

Response people_by_email(Request& request) {
  const auto email = http::query_required(request, "email", 1);
  auto connection = database::get_connection();
  return records_reply(svc::find_people_by_email(*connection, email));
}

Response merge_people(Request& request) {
  const auto merge = models::people::MergeRequest::parse(request.json_body());
  auto connection = database::get_connection();
  auto target = svc::merge_people(*connection, request.param("target_id"), merge.source_id);
  if (!target) throw http::HttpError(400, "Merge failed — invalid people or self-merge attempted");
  return Response::json_ordered(target->to_json());
}

Response link_google_contact(Request& request) {
  // The body is optional: none, null or {} makes a new person from the contact.
  const auto link =
      models::people::LinkGoogleContactRequest::parse(request.body.empty() ? http::Json() : request.json_body());
  auto connection = database::get_connection();
  auto person = svc::link_google_contact(*connection, request.param("google_contact_id"), link.person_id);
  return record_reply(std::move(person), "Google contact not found");
}

Response unlink_google_contact(Request& request) {
  auto connection = database::get_connection();
  return record_reply(svc::unlink_google_contact(*connection, person_id(request)), kPersonNotFound);
}

Response interactions(Request& request) {
  svc::TimelineQuery query;
  query.content_types = comma_list(request, "content_types");
  query.limit = http::query_int(request, "limit", 50, 1, 200);
  query.offset = http::query_int(request, "offset", 0, 0);
  auto connection = database::get_connection();
  auto timeline = svc::get_person_timeline(*connection, person_id(request), query);
  if (!timeline.person) throw http::HttpError(404, kPersonNotFound);
  return Response::json_ordered(timeline.to_json());
}

Response interaction_context(Request& request) {
  const auto limit = http::query_int(request, "limit", 30, 1, 50);
  auto connection = database::get_connection();
  return Response::json_ordered(svc::assemble_person_context(*connection, person_id(request), limit));
}

Response summary(Request& request) {
  auto connection = database::get_connection();
  return Response::json_ordered(svc::get_or_create_summary(*connection, person_id(request)));
}

Response kg_context(Request& request) {
  auto connection = database::get_connection();
  return Response::json_ordered(svc::get_person_kg_context(*connection, person_id(request)).to_json());
}

Response list_people(Request& request) {
  const auto limit = http::query_int(request, "limit", 50);
  const auto offset = http::query_int(request, "offset", 0);
  auto connection = database::get_connection();
  return records_reply(svc::list_people(*connection, limit, offset));
}

Response self_card(Request&) {
  auto connection = database::get_connection();
  const auto self = svc::get_or_create_self(*connection);
  return Response::json_ordered(self ? self->to_json() : ordered_json(nullptr));
}

Response get_person(Request& request) {
  auto connection = database::get_connection();
  return record_reply(svc::get_person(*connection, person_id(request)), kPersonNotFound);
}

Response create_person(Request& request) {
  const auto person = models::people::PersonCreate::parse(request.json_body());
  auto connection = database::get_connection();
  return Response::json_ordered(svc::create_person(*connection, person).to_json(), 201);
}

Response update_person(Request& request) {
  const auto update = models::people::PersonUpdate::parse(request.json_body());
  auto connection = database::get_connection();
  auto person = svc::update_person(*connection, person_id(request), update);
  if (person)
    if (const auto notes = update.sent_notes()) {
      svc::sync_person_notes_to_kg(*connection, person_id(request), *notes);
    }
  return record_reply(std::move(person), kPersonNotFound);
}

Response delete_person(Request& request) {
  auto connection = database::get_connection();
  found_or_404(svc::delete_person(*connection, person_id(request)), kPersonNotFound);
  return Response::no_content();
}

}  // namespace

void add_people_routes(http::Router& router) {
  router.get("/api/people/recent", recent_people);
  router.get("/api/people/by-organization", people_by_organization);
  router.get("/api/people/search", search_people);
  router.get("/api/people/feature-status", feature_status);
  router.post("/api/people/feature-status/dismiss-onboarding", dismiss_onboarding);
  router.get("/api/people/by-email", people_by_email);
  router.post("/api/people/link-google/{google_contact_id}", link_google_contact);
  router.post("/api/people/{target_id}/merge", merge_people);
  router.del("/api/people/{person_id}/google-link", unlink_google_contact);
  router.get("/api/people/{person_id}/interactions", interactions);
  router.get("/api/people/{person_id}/interaction-context", interaction_context);
  router.get("/api/people/{person_id}/summary", summary);
  router.get("/api/people/{person_id}/kg-context", kg_context);
  router.get("/api/people", list_people);
  router.get("/api/people/self", self_card);
  router.get("/api/people/{person_id}", get_person);
  router.post("/api/people", create_person);
  router.put("/api/people/{person_id}", update_person);
  router.del("/api/people/{person_id}", delete_person);
}

}  // namespace zoral::routers
