// The spaced, ASCII-escaped JSON text form.
// Pure; no I/O.
#include <gtest/gtest.h>

#include "utils/json.hpp"

namespace zoral::utils {
namespace {

TEST(Json, SpacedAsciiForm) {
  const std::pair<nlohmann::json, std::string> cases[] = {
      {nlohmann::json::parse(R"({"b":[1,2.5,null],"a":{"x":true}})"), R"({"a": {"x": true}, "b": [1, 2.5, null]})"},
      {"a,b:c", R"("a,b:c")"},
      {R"(say "hi", ok: \)", R"("say \"hi\", ok: \\")"},
      {"é", R"("\u00e9")"},
      {"😀", R"("\ud83d\ude00")"},
      {"bad \xFF byte", R"("bad \ufffd byte")"},
      {"line\nbreak", R"("line\nbreak")"},
      {nlohmann::json::array(), "[]"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(dump_spaced_ascii(value), text);
}

TEST(Json, OrderedJsonKeepsInsertionOrder) {
  nlohmann::ordered_json value;
  value["z"] = 1;
  value["a"] = {{"k", "v,:"}};
  EXPECT_EQ(dump_spaced_ascii(value), R"({"z": 1, "a": {"k": "v,:"}})");
}

}  // namespace
}  // namespace zoral::utils
