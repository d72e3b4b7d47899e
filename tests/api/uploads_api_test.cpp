// Image uploads over HTTP: which names and sizes are stored, and how stored images are served.
#include <gtest/gtest.h>

#include "support/backend_process.hpp"

namespace zoral::test {
namespace {

using http::Json;

// Posts hand-built multipart bodies to one shared back end, then checks the reply, the file on
// disk and the image as served. multipart() lays out the body and upload() announces the same
// boundary in the Content-Type header; the two must agree or the body cannot be split. The
// boundary must not occur in the file bytes, which here are a run of 'x'.
constexpr const char* kBoundary = "zoral-test-boundary-7f3a";

// A multipart/form-data body with one file field; no filename attribute when `filename` is empty.
std::string multipart(const std::string& field, const std::string& filename, const std::string& bytes) {
  std::string body = std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"";
  if (!filename.empty()) body += "; filename=\"" + filename + "\"";
  // The line break before the closing boundary belongs to the delimiter, so 10 bytes in give a
  // 10-byte file. The part is declared as octet-stream, whatever the name says.
  body += "\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + kBoundary + "--\r\n";
  return body;
}

class UploadsApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { backend = new BackendProcess(); }
  static void TearDownTestSuite() { delete backend; }

  static http::ClientResponse upload(const std::string& filename, std::size_t size, const std::string& field = "file") {
    // The content is no real image, so acceptance rests on the name and the size.
    return backend->send("POST", "/api/uploads/image", multipart(field, filename, std::string(size, 'x')),
                         {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}});
  }
  static inline BackendProcess* backend = nullptr;
};

TEST_F(UploadsApi, NamesAndSizes) {
  const std::string allowed = "File type not allowed. Allowed: .gif, .jpg, .png, .jpeg, .webp";
  // The last member is the stored extension for a 200 and the error detail otherwise. The limit is
  // 10 * 1024 * 1024 = 10485760 bytes, which is still accepted; one byte more is refused.
  const struct {
    const char* filename;
    std::size_t size;
    int status;
    std::string detail_or_extension;
  } cases[] = {
      {"photo.PNG", 10, 200, ".png"},         {"../../etc/passwd.jpg", 10, 200, ".jpg"},
      {"exact.webp", 10485760, 200, ".webp"}, {"over.webp", 10485761, 400, "File too large. Maximum size: 10MB"},
      {"archive.tar.gz", 10, 400, allowed},   {".png", 10, 400, allowed},
      {"photo.", 10, 400, allowed},           {"", 10, 400, "No filename provided"},
  };
  for (const auto& c : cases) {
    auto reply = upload(c.filename, c.size);
    ASSERT_EQ(reply.status, c.status) << c.filename << ": " << reply.body;
    auto body = Json::parse(reply.body);
    if (c.status != 200) {
      EXPECT_EQ(body["detail"], c.detail_or_extension) << c.filename;
      continue;
    }
    const std::string name = body["filename"];
    // Twelve characters plus the extension: photo.PNG gives 12 + 4 = 16, exact.webp gives 17.
    // Nothing else of the sent name has room to survive, its directories included.
    EXPECT_EQ(name.size(), 12 + c.detail_or_extension.size());
    EXPECT_TRUE(name.ends_with(c.detail_or_extension)) << name;
    EXPECT_EQ(body["url"], "/api/uploads/images/" + name);
    EXPECT_EQ(std::filesystem::file_size(backend->data_dir() / "attachments" / "images" / name), c.size);
  }
  // A file under another field name answers 422, unlike the right field without a filename, which
  // answers 400.
  EXPECT_EQ(upload("photo.png", 10, "other").status, 422);
}

TEST_F(UploadsApi, TheSameFileTwiceGetsTwoNames) {
  EXPECT_NE(Json::parse(upload("a.gif", 5).body)["filename"], Json::parse(upload("a.gif", 5).body)["filename"]);
}

TEST_F(UploadsApi, ServesStoredImagesWithTheirTypeAndRefusesPathTricks) {
  const std::string name = Json::parse(upload("shot.WEBP", 64).body)["filename"];
  auto served = backend->get("/api/uploads/images/" + name);
  ASSERT_EQ(served.status, 200);
  EXPECT_EQ(served.body, std::string(64, 'x'));
  EXPECT_EQ(served.header("Content-Type"), "image/webp");
  EXPECT_EQ(served.header("X-Content-Type-Options"), "nosniff");

  const std::string too_long = std::string(10000, 'a') + ".png";  // past any file name's length
  // "%2F" is an encoded slash and "%5C" a backslash; "%252e" decodes to "%2e" and only a second
  // time to a dot. c_str() keeps the braced list to a single element type.
  for (const std::string bad : {"..secret", "..%2F..%2Fzoral.db", "a%5Cb.png", "%252e%252e", "x%2Fy.png", too_long.c_str()}) {
    auto refused = backend->get("/api/uploads/images/" + bad);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(Json::parse(refused.body)["detail"], "Invalid filename") << bad;
  }
  // This name has the form of a stored one, so it gets past the name check and fails only on the
  // lookup.
  auto missing = backend->get("/api/uploads/images/0123456789ab.png");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Json::parse(missing.body)["detail"], "Image not found");
}

}  // namespace
}  // namespace zoral::test
