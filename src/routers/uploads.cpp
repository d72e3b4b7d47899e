// Routes under /api/uploads: check the upload, store it under a server-chosen name, serve it
// back with its media type and without content sniffing.
#include "routers/uploads.hpp"

#include "config/config.hpp"
#include "services/shell/uploads.hpp"

namespace zoral::routers {
namespace {

namespace uploads = services::shell::uploads;

// Room for the multipart framing around the largest accepted file, so that a file just over
// the limit reaches the handler and gets its own answer.
constexpr std::size_t kUploadBodyLimit = uploads::MAX_FILE_SIZE + 64 * 1024;

std::string allowed_extensions_text() {
  std::string text;
  for (auto extension : uploads::ALLOWED_EXTENSIONS) text += (text.empty() ? "" : ", ") + std::string(extension);
  return text;
}

http::Response upload_image(http::Request& request) {
  const http::FormPart* file = request.form_part("file");
  if (!file) throw http::ValidationError({http::missing_field(http::Json::array({"body", "file"}))});
  if (!file->filename || file->filename->empty()) throw http::HttpError(400, "No filename provided");
  auto extension = uploads::extension_of(*file->filename);
  if (!extension || !uploads::is_allowed_extension(*extension))
    throw http::HttpError(400, "File type not allowed. Allowed: " + allowed_extensions_text());
  if (file->data.size() > uploads::MAX_FILE_SIZE) throw http::HttpError(400, "File too large. Maximum size: 10MB");

  const std::string name = uploads::store_image(config::images_dir(), *extension, file->data);
  return http::Response::json({{"url", "/api/uploads/images/" + name}, {"filename", name}});
}

http::Response get_image(http::Request& request) {
  const std::string& name = request.param("filename");
  if (!uploads::is_safe_image_name(name)) throw http::HttpError(400, "Invalid filename");
  const auto path = config::images_dir() / name;
  if (!std::filesystem::is_regular_file(path)) throw http::HttpError(404, "Image not found");
  return http::Response::file_reply(path, uploads::media_type_of(name))
      .with_header("X-Content-Type-Options", "nosniff");
}

}  // namespace

void add_uploads_routes(http::Router& router) {
  router.add("POST", "/api/uploads/image", upload_image, kUploadBodyLimit,
             {.body_text = "a multipart form whose `file` is an image of at most 10 MB",
              .reply_text = "{\"url\", \"filename\"}",
              .errors = {400, 422}});
  // The rest of the path, so that a name holding an encoded slash is refused rather than unmatched.
  router.get("/api/uploads/images/{filename:path}", get_image,
             {.reply_text = "the stored image, with its media type", .errors = {400, 404}});
}

}  // namespace zoral::routers
