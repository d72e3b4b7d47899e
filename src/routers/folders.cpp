// Handlers of /api/folders. Each request opens its own connection; /counts/{entity_type} is
// registered before /{folder_id}, which would otherwise take it.
#include "routers/folders.hpp"

#include "database/connection.hpp"
#include "models/entity_type.hpp"
#include "routers/found.hpp"
#include "routers/route_doc.hpp"
#include "services/content/folders.hpp"

namespace zoral::routers {
namespace {

using http::Request;
using http::Response;
namespace svc = services::content;

// Turns folder requests into calls of the folder service and shapes what comes back as JSON.
// Handlers that read a query or a body parse it before they open a connection, so malformed input
// costs no database work. An absent result becomes a 404 through found_or_404, and a name clash
// raised by the service becomes a 400. The three move routes share one handler factory, which is
// given the type, the parameter name and the 404 text.
constexpr const char* kFolderNotFound = "Folder not found";

// Returns a reference and not a copy, so the result must not outlive the request.
const std::string& folder_id(const Request& request) { return request.param("folder_id"); }

// Builds the error and leaves the throw to the caller, so the compiler can see that the catch
// block does not fall through to a missing return. The service's own text becomes the detail.
http::HttpError name_taken(const svc::FolderNameTaken& taken) { return http::HttpError(400, taken.what()); }

Response list_folders(Request& request) {
  const auto entity_type = models::query_entity_type(request);
  auto connection = database::get_connection();
  return records_reply(svc::list_folders(*connection, entity_type));
}

Response folder_counts(Request& request) {
  const auto entity_type = models::path_entity_type(request);
  auto connection = database::get_connection();
  return Response::json_ordered(svc::get_all_counts_by_type(*connection, entity_type).to_json());
}

Response get_folder(Request& request) {
  auto connection = database::get_connection();
  return Response::json_ordered(
      found_or_404(svc::get_folder(*connection, folder_id(request)), kFolderNotFound).to_json());
}

Response create_folder(Request& request) {
  const auto folder = models::content::FolderCreate::parse(request.json_body());
  auto connection = database::get_connection();
  try {
    // The service's record wraps the folder, and only the inner folder is replied, in line with
    // the Folder type in the route's documentation; listing and reading reply with FolderWithCount
    // instead.
    return Response::json_ordered(svc::create_folder(*connection, folder).folder.to_json(), 201);
  } catch (const svc::FolderNameTaken& taken) {
    throw name_taken(taken);
  }
}

Response update_folder(Request& request) {
  const auto update = models::content::FolderUpdate::parse(request.json_body());
  auto connection = database::get_connection();
  try {
    // Two failures stay apart here: an empty result throws a 404, which the catch below does not
    // match, while a taken name leaves the service as FolderNameTaken and becomes a 400.
    auto folder = found_or_404(svc::update_folder(*connection, folder_id(request), update), kFolderNotFound);
    return Response::json_ordered(folder.folder.to_json());
  } catch (const svc::FolderNameTaken& taken) {
    throw name_taken(taken);
  }
}

Response delete_folder(Request& request) {
  auto connection = database::get_connection();
  // The result is only tested; a successful delete answers 204 with no body.
  found_or_404(svc::delete_folder(*connection, folder_id(request)), kFolderNotFound);
  return Response::no_content();
}

Response reorder_folders(Request& request) {
  const auto entity_type = models::path_entity_type(request);
  // The path says which type's folders are ordered and the body gives the ids in their new order.
  // The reply is the list the service returns, so the client needs no second request.
  const auto reorder = models::content::FolderReorder::parse(request.json_body());
  auto connection = database::get_connection();
  return records_reply(svc::reorder_folders(*connection, entity_type, reorder.folder_ids));
}

// The move route of one entity type; its item id is the last path segment.
http::Handler move_item(std::string entity_type, std::string item_param, const char* not_found) {
  // Captures by value because the handler is called long after move_item has returned; references
  // to its parameters would dangle. The 404 text is captured as a bare pointer, so it must outlive
  // the router, as the string literals passed below do.
  return [=](Request& request) {
    const auto move = models::content::MoveToFolder::parse(request.json_body());
    auto connection = database::get_connection();
    // One negative result covers both a missing item and an unusable folder, which is why the 404
    // texts name both.
    found_or_404(svc::move_item_to_folder(*connection, entity_type, request.param(item_param), move.folder_id),
                 not_found);
    return Response::json({{"success", true}});
  };
}

}  // namespace

void add_folder_routes(http::Router& router) {
  namespace records = models::content;
  using records::Folder;
  using records::FolderWithCount;
  // Shared by the three move routes, which differ only in path and handler arguments.
  const http::RouteDoc move = {.body = body_of<records::MoveToFolder>, .reply_text = kSuccessReply, .errors = {404}};
  router.get("/api/folders", list_folders, {.reply = reply_of<std::vector<FolderWithCount>>, .errors = {422}});
  router.get("/api/folders/counts/{entity_type}", folder_counts,
             {.reply_text = "{\"all\": live items of the type, \"folders\": {folder id: live items}}", .errors = {422}});
  router.get("/api/folders/{folder_id}", get_folder, {.reply = reply_of<FolderWithCount>, .errors = {404}});
  router.post("/api/folders", create_folder,
              {.body = body_of<records::FolderCreate>, .reply = reply_of<Folder>, .status = 201, .errors = {400}});
  router.put("/api/folders/{folder_id}", update_folder,
             {.body = body_of<records::FolderUpdate>, .reply = reply_of<Folder>, .errors = {400, 404}});
  router.del("/api/folders/{folder_id}", delete_folder, {.status = 204, .errors = {404}});
  router.put("/api/folders/{entity_type}/reorder", reorder_folders,
             {.body = body_of<records::FolderReorder>, .reply = reply_of<std::vector<FolderWithCount>>});
  // The second argument must equal the name in the path's braces, since the handler looks the id
  // up by it. For example, PUT /api/folders/move/note/n1 reads note_id as "n1" and calls the
  // service with "note" and "n1". A mismatch would compile and show only when a request arrives.
  router.put("/api/folders/move/note/{note_id}", move_item("note", "note_id", "Note not found or invalid folder"), move);
  router.put("/api/folders/move/read/{read_id}", move_item("read", "read_id", "Read not found or invalid folder"), move);
  router.put("/api/folders/move/find/{find_id}", move_item("find", "find_id", "Find not found or invalid folder"), move);
}

}  // namespace zoral::routers
