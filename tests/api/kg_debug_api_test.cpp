// The developer routes over HTTP with DEV_MODE on: the start-up WARNING, the routes served, and
// the debug triggers behind the Host/Origin guard (a foreign Origin is refused and changes nothing).
#include <gtest/gtest.h>

#include "support/backend_process.hpp"

namespace zoral::test {
namespace {

using http::Json;

TEST(KgDebugApi, DeveloperRoutesAreServedWithAWarningAndGuardedAgainstForeignOrigins) {
  BackendOptions options;
  options.env = {{"DEV_MODE", "True"}};
  BackendProcess backend(options);
  EXPECT_NE(backend.output().find("WARNING | zoral.main | DEV_MODE is on"), std::string::npos) << backend.output();
  EXPECT_EQ(backend.get("/api/kg/debug/health").status, 200);

  const auto state_before = backend.get("/api/kg/debug/processing-state").body;
  const http::HeaderList foreign = {{"Content-Type", "application/json"}, {"Origin", "https://attacker.example"}};
  for (const auto* path : {"/api/kg/debug/trigger/leiden", "/api/kg/debug/trigger/entities",
                           "/api/kg/debug/leiden-rerun", "/api/kg/debug/trigger/reembed"}) {
    const auto reply = backend.send("POST", path, R"({"content_type": "note", "content_id": "n1"})", foreign);
    EXPECT_EQ(reply.status, 403) << path;
  }
  EXPECT_EQ(backend.get("/api/kg/debug/processing-state").body, state_before);
  EXPECT_EQ(backend.get("/api/kg/debug/health", {{"Host", "attacker.example"}}).status, 403);
}

}  // namespace
}  // namespace zoral::test
