// Deeply nested request bodies against the real server: a nesting limit on every JSON route,
// so no body can make the process copy or walk a tree deep enough to exhaust its stack.
#include <gtest/gtest.h>

#include "support/backend_process.hpp"

namespace zoral::test {
namespace {

using http::Json;

// `inner` inside `depth` objects {"a": ...}.
std::string nested_objects(std::size_t depth, const std::string& inner = "1") {
  // Built in a loop, so even 100000 levels need no recursion here. Each level adds five characters
  // in front and one behind: depth 2 gives {"a":{"a":1}}, 13 characters, which the reserve covers.
  std::string text;
  text.reserve(depth * 6 + inner.size() + depth);
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += inner;
  text.append(depth, '}');
  return text;
}

// A body whose arrays and objects nest `depth` levels, the body's own object included.
using BodyOfDepth = std::string (*)(std::size_t depth);

// The builder is a plain function pointer, so the lambdas in the table must not capture anything.
struct FreeFormRoute {
  const char* method;
  const char* path;
  BodyOfDepth body;
};

const FreeFormRoute kFreeFormRoutes[] = {
    {"PUT", "/api/settings/display_name", [](std::size_t depth) { return nested_objects(depth); }},
    {"POST", "/api/onboarding/event",
     [](std::size_t depth) {
       // The body's own object is one level, so depth 128 leaves 127 for the metadata. The depth
       // is unsigned and must be at least 1 here, or the subtraction wraps.
       return R"({"event_type": "first_launch_started", "metadata": )" + nested_objects(depth - 1) + "}";
     }},
    {"POST", "/api/people",
     [](std::size_t depth) {
       // The body, the contacts array and the contact object use three levels, so depth 128 leaves
       // 125 for the value.
       return R"({"name": "Deep", "contacts": [{"type": "email", "value": )" + nested_objects(depth - 3) + "}]}";
     }},
};

void expect_refused(const BackendProcess& backend, const char* method, const std::string& path,
                    const std::string& body) {
  const auto reply = backend.send(method, path, body);
  EXPECT_EQ(reply.status, 422) << method << " " << path;
  // Parsing without exceptions turns a broken reply into a discarded value, which the assertion
  // reports before detail is indexed.
  const Json detail = Json::parse(reply.body, nullptr, false);
  ASSERT_TRUE(detail.is_object() && detail.contains("detail")) << reply.body;
  EXPECT_EQ(detail["detail"][0]["loc"], Json::array({"body"}));
}

TEST(NestedJson, FreeFormFieldsTakeDepth128AndRefuseDeeperWithNothingStored) {
  BackendProcess backend;
  // Taken before the refusals, so the later comparison shows that none of them changed the
  // setting.
  const auto setting_before = backend.get("/api/settings/display_name").body;
  for (const auto& route : kFreeFormRoutes) {
    SCOPED_TRACE(route.path);
    // 129 is the first depth over the limit; 100000 is far past it and must get the same orderly
    // refusal.
    expect_refused(backend, route.method, route.path, route.body(129));
    expect_refused(backend, route.method, route.path, route.body(100000));
  }
  EXPECT_EQ(backend.get("/api/settings/display_name").body, setting_before);
  EXPECT_EQ(call_json(backend, "GET", "/api/people", 200).size(), 0u);

  // Index 0 is the settings route and index 1 the onboarding one, so the table's order matters
  // here. The setting must come back character for character at full depth.
  EXPECT_EQ(backend.send("PUT", "/api/settings/display_name", kFreeFormRoutes[0].body(128)).status, 200);
  EXPECT_EQ(backend.get("/api/settings/display_name").body, nested_objects(128));
  EXPECT_EQ(backend.send("POST", "/api/onboarding/event", kFreeFormRoutes[1].body(128)).status, 200);
  // Still answering shows the process outlived the deep bodies.
  EXPECT_EQ(backend.get("/api/health").status, 200);
}

TEST(NestedJson, EveryJsonRouteRefusesDepth129) {
  BackendProcess backend;
  // The array adds one level to 128 objects, making 129, just over the limit.
  const std::string deep = "[" + nested_objects(128) + "]";
  // The ids in these paths belong to nothing in a fresh back end, so a 422 where a 404 might be
  // expected shows that depth is checked before the look-up. A new route that reads JSON belongs
  // in this list.
  const std::pair<const char*, const char*> routes[] = {
      {"POST", "/api/auth/unlock"},          {"POST", "/api/auth/set-password"},
      {"POST", "/api/auth/disable-lock"},    {"POST", "/api/finds"},
      {"PUT", "/api/finds/f1"},
      {"POST", "/api/folders"},              {"PUT", "/api/folders/x1"},
      {"PUT", "/api/folders/note/reorder"},  {"PUT", "/api/folders/move/note/n1"},
      {"POST", "/api/moods"},                {"POST", "/api/notes"},
      {"PUT", "/api/notes/n1"},              {"PUT", "/api/onboarding/state"},
      {"POST", "/api/onboarding/event"},     {"POST", "/api/people"},
      {"PUT", "/api/people/p1"},             {"POST", "/api/reads"},
      {"PUT", "/api/reads/r1"},
      {"PUT", "/api/settings/theme"},        {"PUT", "/api/tags/entity/note/n1"},
      {"POST", "/api/tags"},                 {"PUT", "/api/tags/t1"},
      {"POST", "/api/task-lists"},           {"PUT", "/api/task-lists/reorder"},
      {"PUT", "/api/task-lists/l1"},         {"PUT", "/api/task-lists/move/t1"},
      {"POST", "/api/tasks"},                {"PUT", "/api/tasks/t1"},
      {"POST", "/api/tasks/t1/postpone"},    {"POST", "/api/tasks/t1/subtasks"},
      {"PUT", "/api/tasks/t1/subtasks/reorder"}, {"PUT", "/api/tasks/t1/subtasks/s1"},
      {"POST", "/api/updates/check"},
  };
  for (const auto& [method, path] : routes) expect_refused(backend, method, path, deep);
}

}  // namespace
}  // namespace zoral::test
