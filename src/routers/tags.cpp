// Handlers of /api/tags. Each request opens its own connection; /search, /popular and /entity/...
// are registered before /{tag_id}, which would otherwise take them for an id.
#include "routers/tags.hpp"

#include "database/connection.hpp"
#include "http/query.hpp"
#include "http/validation.hpp"
#include "models/base.hpp"
#include "models/entity_type.hpp"
#include "routers/found.hpp"
#include "routers/route_doc.hpp"
#include "services/content/tags.hpp"

namespace zoral::routers {
namespace {

using http::Request;
using http::Response;
namespace svc = services::content;

// Turns HTTP requests about tags into calls on the content tags service, and the service's results
// into JSON. A handler first reads and checks its query, path type or body where it has one, then
// opens the connection, so input that fails to parse never costs a database connection. Single
// tags go out through tag_reply, lists through records_reply, and a missing tag or link ends in
// found_or_404. The route function at the end ties the handlers to their paths and describes their
// replies and errors.
constexpr const char* kTagNotFound = "Tag not found";
constexpr std::int64_t kMaxTagLimit = 1000;

// The name must match the {tag_id} placeholder in the route patterns below. The result is a
// reference into the request, so it must not outlive it.
const std::string& tag_id(const Request& request) { return request.param("tag_id"); }
const std::string& entity_id(const Request& request) { return request.param("entity_id"); }

// Takes the optional by value so that the tag can be moved out of it. An empty optional becomes
// the 404 with kTagNotFound, which lets get and update share one path.
Response tag_reply(std::optional<models::content::Tag> tag) {
  return Response::json_ordered(found_or_404(std::move(tag), kTagNotFound).to_json());
}

// Without a limit in the query the caller's fallback applies; otherwise the value must lie from 1
// to 1000. So limit=0 and limit=1001 are both out of range, while limit=1000 is the largest
// accepted.
std::int64_t limit(const Request& request, std::int64_t fallback) {
  return http::query_int(request, "limit", fallback, 1, kMaxTagLimit);
}

Response list_tags(Request& request) {
  const auto entity_type = models::query_entity_type(request);
  auto connection = database::get_connection();
  return records_reply(svc::list_tags(*connection, entity_type));
}

// The parameter q is required, unlike limit, which falls back to the service's default for
// searches. Both are read before the connection is opened.
Response search_tags(Request& request) {
  const auto query = http::query_required(request, "q");
  const auto max = limit(request, svc::kDefaultTagSearchLimit);
  auto connection = database::get_connection();
  return records_reply(svc::search_tags(*connection, query, max));
}

Response popular_tags(Request& request) {
  const auto max = limit(request, svc::kDefaultPopularTagLimit);
  auto connection = database::get_connection();
  return records_reply(svc::get_popular_tags(*connection, max));
}

Response get_tag(Request& request) {
  auto connection = database::get_connection();
  return tag_reply(svc::get_tag(*connection, tag_id(request)));
}

Response create_tag(Request& request) {
  const auto tag = models::content::TagCreate::parse(request.json_body());
  auto connection = database::get_connection();
  try {
    // The 201 is stated here and again in the route entry for POST /api/tags; change the two
    // together.
    return Response::json_ordered(svc::create_tag(*connection, tag).to_json(), 201);
  } catch (const svc::TagNameTaken& taken) {
    // Translates the service's own exception into a 400 that carries its message, so the service
    // needs no knowledge of HTTP. Only this exception type is caught; others pass through.
    throw http::HttpError(400, taken.what());
  }
}

Response update_tag(Request& request) {
  const auto update = models::content::TagUpdate::parse(request.json_body());
  auto connection = database::get_connection();
  return tag_reply(svc::update_tag(*connection, tag_id(request), update));
}

Response delete_tag(Request& request) {
  auto connection = database::get_connection();
  // The call is made for its check alone: when the service deleted nothing, the 404 leaves the
  // handler before the 204 is built.
  found_or_404(svc::delete_tag(*connection, tag_id(request)), kTagNotFound);
  return Response::no_content();
}

Response entity_tags(Request& request) {
  const auto entity_type = models::path_entity_type(request);
  auto connection = database::get_connection();
  return records_reply(svc::get_entity_tags(*connection, entity_type, entity_id(request)));
}

// The path names the entity and the body carries the tags. The reply is the list the service
// returns after the change, so a client can refresh from it without a second request.
Response set_entity_tags(Request& request) {
  const auto entity_type = models::path_entity_type(request);
  const auto names = models::content::SetTagsRequest::parse(request.json_body());
  auto connection = database::get_connection();
  return records_reply(svc::set_entity_tags(*connection, entity_type, entity_id(request), names.tags));
}

Response add_entity_tag(Request& request) {
  const auto entity_type = models::path_entity_type(request);
  auto connection = database::get_connection();
  // The tag is looked up before linking, so an unknown id gets a 404 instead of reaching the link
  // call.
  found_or_404(svc::get_tag(*connection, tag_id(request)).has_value(), kTagNotFound);
  // An existing link is success too: the caller wants the item tagged, and it is.
  svc::add_tag_to_entity(*connection, tag_id(request), entity_type, entity_id(request));
  return Response::json({{"success", true}}, 201);
}

// What is tested here is the link, not the tag, hence a message of its own in place of
// kTagNotFound.
Response remove_entity_tag(Request& request) {
  const auto entity_type = models::path_entity_type(request);
  auto connection = database::get_connection();
  found_or_404(svc::remove_tag_from_entity(*connection, tag_id(request), entity_type, entity_id(request)),
               "Tag not attached to entity");
  return Response::no_content();
}

}  // namespace

void add_tag_routes(http::Router& router) {
  namespace records = models::content;
  using records::Tag;
  using Summaries = std::vector<records::TagSummary>;
  router.get("/api/tags", list_tags, {.reply = reply_of<std::vector<Tag>>, .errors = {422}});
  // Must stay ahead of GET /api/tags/{tag_id}: in the other order a request for /api/tags/search
  // would look up a tag with the id "search".
  router.get("/api/tags/search", search_tags, {.reply = reply_of<Summaries>, .errors = {422}});
  router.get("/api/tags/popular", popular_tags, {.reply = reply_of<Summaries>, .errors = {422}});
  router.get("/api/tags/entity/{entity_type}/{entity_id}", entity_tags, {.reply = reply_of<Summaries>, .errors = {422}});
  router.put("/api/tags/entity/{entity_type}/{entity_id}", set_entity_tags,
             {.body = body_of<records::SetTagsRequest>, .reply = reply_of<Summaries>});
  router.post("/api/tags/entity/{entity_type}/{entity_id}/{tag_id}", add_entity_tag,
              {.reply_text = kSuccessReply, .status = 201, .errors = {404, 422}});
  router.del("/api/tags/entity/{entity_type}/{entity_id}/{tag_id}", remove_entity_tag,
             {.status = 204, .errors = {404, 422}});
  router.get("/api/tags/{tag_id}", get_tag, {.reply = reply_of<Tag>, .errors = {404}});
  router.post("/api/tags", create_tag, {.body = body_of<records::TagCreate>, .reply = reply_of<Tag>, .status = 201, .errors = {400}});
  router.put("/api/tags/{tag_id}", update_tag, {.body = body_of<records::TagUpdate>, .reply = reply_of<Tag>, .errors = {404}});
  router.del("/api/tags/{tag_id}", delete_tag, {.status = 204, .errors = {404}});
}

}  // namespace zoral::routers
