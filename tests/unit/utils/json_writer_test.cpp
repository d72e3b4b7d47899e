// JsonWriter against the library's own dump of the same values: the two must agree byte for
// byte, for awkward texts and numbers most of all. Pure; no I/O.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "utils/json_writer.hpp"

namespace zoral::utils {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

template <class Tree>
std::string library_dump(const Tree& value) {
  return value.dump(-1, ' ', false, Tree::error_handler_t::replace);
}

TEST(JsonWriter, WritesEveryAwkwardValueAsTheLibraryDumpsIt) {
  const std::vector<ordered_json> cases = {
      nullptr,
      true,
      false,
      "",
      "plain text",
      "quote \" backslash \\ slash /",
      "\b\t\n\f\r",
      std::string("nul \0 inside", 12),
      "\x01\x1f\x7f",
      "é ü ß 日本語 😀",
      "lone continuation \x80 byte",
      "overlong \xC0\x80 and \xE0\x80\x80",
      "surrogate \xED\xA0\x80 half",
      "above the range \xF4\x90\x80\x80 and \xF5\x80",
      "cut in the middle \xE2\x82 of a sequence",
      "cut at the end \xE2\x82",
      "cut at the end \xF0\x9F\x98",
      "\xFF\xFE",
      std::numeric_limits<std::int64_t>::max(),
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::uint64_t>::max(),
      0,
      -1,
      0.0,
      -0.0,
      1.0,
      0.1,
      2.5,
      1e308,
      -1e-308,
      5e-324,
      1234567890123456789.0,
      std::nan(""),
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(),
      ordered_json::array(),
      ordered_json::object(),
      {{"z", 1}, {"a", {1, "two", nullptr, {{"nested", ordered_json::array()}}}}, {"key \"\n\xFF", "value"}},
      ordered_json::array({ordered_json::object(), ordered_json::array(), 3.5, "x"}),
      // Texts far beyond the writer's first room, one value and many, so that it grows mid-text.
      std::string(5000, 'x') + "\n\xFF" + std::string(3000, 'y'),
      ordered_json(400, {{"key", "value \"x\""}, {"n", 1.5}, {"list", {nullptr, true}}}),
  };
  for (const auto& value : cases) {
    EXPECT_EQ(reply_text(value), library_dump(value)) << library_dump(value);
    EXPECT_EQ(reply_text(json(value)), library_dump(json(value))) << "sorted keys: " << library_dump(value);
  }
}

// Every text of one or two bytes; of three bytes over the bytes where UTF-8's rules change; and of
// four that open with a four-byte lead: each must be escaped and replaced as the library does it.
TEST(JsonWriter, AgreesWithTheLibraryOnEveryShortByteString) {
  const auto agree = [](const std::string& text) { return reply_text(json(text)) == library_dump(json(text)); };
  for (int first = 0; first < 256; ++first)
    for (int second = -1; second < 256; ++second) {
      std::string text(1, static_cast<char>(first));
      if (second >= 0) text += static_cast<char>(second);
      ASSERT_TRUE(agree(text)) << first << " " << second;
    }
  const std::vector<char> edges = {'\x00', '\x22', '\x41', '\x5C', '\x7F', '\x80', '\x8F', '\x90', '\x9F',
                                   '\xA0', '\xBF', '\xC0', '\xC1', '\xC2', '\xDF', '\xE0', '\xE1', '\xEC',
                                   '\xED', '\xEE', '\xEF', '\xF0', '\xF1', '\xF3', '\xF4', '\xF5', '\xFF'};
  for (char a : edges)
    for (char b : edges)
      for (char c : edges) {
        ASSERT_TRUE(agree({a, b, c})) << +a << " " << +b << " " << +c;
        for (char lead : {'\xF0', '\xF1', '\xF4'})
          ASSERT_TRUE(agree({lead, a, b, c})) << +lead << " " << +a << " " << +b << " " << +c;
      }
  // Plain text is taken sixteen bytes at a time, the last block overlapping: each kind of byte at each place
  // of a text of two blocks and a tail.
  using namespace std::string_literals;  // "\x00"s holds its NUL byte
  for (const std::string& special :
       {"\x00"s, "\x1f"s, " "s, "\""s, "\\"s, "\x7f"s, "\x80"s, "\xC3\xA9"s, "\xE2\x82"s, "\xFF"s})
    for (std::size_t place = 0; place <= 40; ++place) {
      std::string text(40, 'a');
      text.insert(place, special);
      ASSERT_TRUE(agree(text)) << place << " " << +special[0];
    }
}

// One value written call by call: an object in an array, nested containers, a tree inside.
template <class Writer>
void write_sample(Writer& writer) {
  writer.begin_array();
  writer.begin_object();
  writer.key("id");
  writer.string("a\x01");
  writer.key("count");
  writer.integer(-7);
  writer.key("score");
  writer.number(0.25);
  writer.key("items");
  writer.begin_array();
  writer.boolean(true);
  writer.null();
  writer.value(ordered_json{{"k", {1, 2}}});
  writer.begin_array();
  writer.end_array();
  writer.end_array();
  writer.key("after");
  writer.string("é");
  writer.end_object();
  writer.begin_object();
  writer.end_object();
  writer.end_array();
}

TEST(JsonWriter, TextAndTreeWritersReadTheSameForTheSameCalls) {
  const ordered_json expected = ordered_json::array(
      {{{"id", "a\x01"},
        {"count", -7},
        {"score", 0.25},
        {"items", {true, nullptr, {{"k", {1, 2}}}, ordered_json::array()}},
        {"after", "é"}},
       ordered_json::object()});
  JsonWriter text;
  write_sample(text);
  JsonTreeWriter tree;
  write_sample(tree);
  EXPECT_EQ(text.take(), library_dump(expected));
  EXPECT_EQ(tree.take(), expected);

  text.string("again");
  EXPECT_EQ(text.take(), R"("again")") << "take() leaves an empty writer";
  tree.integer(3);
  EXPECT_EQ(tree.take(), ordered_json(3));
}

// A long text claims room for what it becomes, not for its widest form: one special byte near its
// start must not grow the reply to several times the text (zero-filled, the pages touched).
TEST(JsonWriter, ALongTextClaimsRoomNearItsWrittenSize) {
  const std::string filler(1 << 20, 'a');
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"plain", filler},
      {"a quote near the start", "x\"" + filler},
      {"a control byte near the start", "\x01" + filler},
      {"broken UTF-8 near the start", "\xFF" + filler + "\xC3"},
      {"non-ASCII after an escape", "\n" + filler + "Z\xC3\xBCrich"},
      {"an escape every 4096 bytes", [&] {
         std::string spaced = filler;
         for (std::size_t at = 0; at < spaced.size(); at += 4096) spaced[at] = '\\';
         return spaced;
       }()},
  };
  for (const auto& [name, text] : cases) {
    JsonWriter writer;
    writer.string(text);
    const std::string written = writer.take();
    EXPECT_EQ(written, library_dump(json(text))) << name;
    EXPECT_LE(written.capacity(), 2 * written.size()) << name;
  }
}

}  // namespace
}  // namespace zoral::utils
