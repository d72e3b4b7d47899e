// What the cloud service refuses as unknown or invalid reaches the caller with the cloud's own
// status and reason, never as a failure of the back end; what the back end can check itself
// it refuses before calling.
#include <gtest/gtest.h>

#include "fakes/fake_cloud.hpp"
#include "support/backend_process.hpp"

namespace zoral::test {
namespace {

using http::Json;

TEST(CloudRefusals, UnknownIdsAnswerTheCloudsNotFoundAndAnInvalidPurposeIsRefusedBeforeCalling) {
  FakeCloud fake;
  BackendProcess backend({.env = {{"ZORAL_PROXY_URL", fake.base_url()}, {"ZORAL_CREDENTIAL_STORE", "memory"}}});
  call_json(backend, "POST", "/api/ai/register", 200);
  call_json(backend, "POST", "/api/sync-v2/register", 200, R"({"device_name": "Desk"})");
  const struct {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* reason;  // in the reply's detail
  } cases[] = {
      {"PUT", "/api/actions/nope", R"({"instructions": "Weekly"})", 404, "Action not found"},
      {"DELETE", "/api/actions/nope", "", 404, "Action not found"},
      {"PATCH", "/api/actions/nope/toggle", "", 404, "Action not found"},
      {"POST", "/api/ai/notifications/dismiss", R"({"notification_key": "nope"})", 404, "Notification not found"},
      {"DELETE", "/api/sync/devices/nope", "", 404, "Device not found"},
      {"POST", "/api/sync-v2/devices/nope/revoke", "", 404, "Device not found"},
      {"POST", "/api/ai/voice/auth", R"({"purpose": "anything"})", 422, "'voice_note' or 'meeting'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const auto reply = backend.send(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_NE(reply.body.find(c.reason), std::string::npos) << reply.body;
  }
  EXPECT_TRUE(fake.requests_to("/api/voice/auth").empty());
}

}  // namespace
}  // namespace zoral::test
