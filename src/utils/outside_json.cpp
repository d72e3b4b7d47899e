// The nesting pre-scan and the bounded parse of JSON from outside.
// Pure functions; no I/O.
#include "utils/outside_json.hpp"

#include <optional>
#include <vector>

namespace zoral::utils {

// Reads outside JSON in three steps: a bracket count refuses text nested too deeply, lone
// surrogate escapes are rewritten, and only then does nlohmann's parser run. The plain json kind
// uses the library's own parse. The ordered kind is built from parser events, with OrderedMembers
// finding each key through a hash index instead of a linear search. Excess depth throws, while
// malformed text comes back as a discarded value.
JsonTooDeep::JsonTooDeep() : std::runtime_error("the reply is nested too deeply") {}

bool nests_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (in_string) {
      // Skipping the escaped character keeps \" from ending the string, so in "a\"[" the bracket
      // is still not counted.
      if (c == '\\')
        ++pos;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 128, the 128th open bracket passes and the 129th answers at once, leaving
      // the rest unread.
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth > 0 test keeps a stray closer from wrapping the unsigned count. Bracket kinds
      // are not matched up, so "[}" returns to depth 0.
      --depth;
    }
  }
  return false;
}

namespace {

constexpr std::string_view kReplacementEscape = "\\ufffd";

std::optional<unsigned> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

// The code unit of the \u escape starting at `pos`, when one does.
std::optional<unsigned> escaped_unit(std::string_view text, std::size_t pos) {
  // The length test comes first because callers may pass a position at or near the end of the
  // text.
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    const auto digit = hex_digit(text[i]);
    if (!digit) return std::nullopt;
    unit = unit * 16 + *digit;
  }
  return unit;
}

bool is_high_surrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::optional<std::string> without_lone_surrogates(std::string_view text) {
  std::optional<std::string> rewritten;
  std::size_t copied = 0;  // text before this is in `rewritten` already
  // A backslash as the last byte leaves pos one past the end, where find answers npos and the loop
  // stops.
  for (std::size_t pos = text.find('\\'); pos != std::string_view::npos; pos = text.find('\\', pos)) {
    const auto unit = escaped_unit(text, pos);
    if (!unit) {
      pos += 2;  // any other escape, "\\" included
      continue;
    }
    if (is_high_surrogate(*unit)) {
      if (const auto next = escaped_unit(text, pos + 6); next && is_low_surrogate(*next)) {
        pos += 12;
        continue;
      }
    } else if (!is_low_surrogate(*unit)) {
      pos += 6;
      continue;
    }
    // The copy is made only at the first lone surrogate. The replacement is six bytes like the
    // escape it replaces, so the reserved size is enough.
    if (!rewritten) rewritten.emplace().reserve(text.size());
    rewritten->append(text.substr(copied, pos - copied)).append(kReplacementEscape);
    pos += 6;
    copied = pos;
  }
  if (rewritten) rewritten->append(text.substr(copied));
  return rewritten;
}

OrderedMembers::OrderedMembers(nlohmann::ordered_json& object)
    : members_(&object.get_ref<nlohmann::ordered_json::object_t&>()) {}

nlohmann::ordered_json& OrderedMembers::slot(std::string key) {
  // Going through the underlying vector appends without the linear key search that ordered_map's
  // own emplace makes.
  auto& members = static_cast<nlohmann::ordered_json::object_t::Container&>(*members_);
  // The index holds positions, not pointers, since the vector may move its elements as it grows.
  // try_emplace copies the key, leaving it intact for the move below.
  const auto [found, added] = index_.try_emplace(key, members.size());
  if (added) members.emplace_back(std::move(key), nullptr);
  return members[found->second].second;
}

namespace {

using Ordered = nlohmann::ordered_json;

// Builds an ordered value from the parser's events, its objects through OrderedMembers. The
// value being built is the last element of its array or the slot of its key, so the pointers on
// the stack stay valid: nothing is added to a container while one of its members is open.
class OrderedBuilder {
 public:
  bool null() { return add(nullptr); }
  bool boolean(bool value) { return add(value); }
  bool number_integer(Ordered::number_integer_t value) { return add(value); }
  bool number_unsigned(Ordered::number_unsigned_t value) { return add(value); }
  bool number_float(Ordered::number_float_t value, const std::string&) { return add(value); }
  bool string(std::string& value) { return add(std::move(value)); }
  bool binary(Ordered::binary_t& value) { return add(Ordered::binary(std::move(value))); }
  bool start_object(std::size_t) { return open(Ordered::object()); }
  bool key(std::string& key) {
    // A repeated key gets its old slot back, and place() then overwrites it: {"a":1,"b":2,"a":3}
    // ends as a:3, b:2.
    open_.back().pending = &open_.back().members->slot(std::move(key));
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Ordered::array()); }
  bool end_array() { return close(); }
  // Answering false makes sax_parse fail, which parse_text turns into a discarded value.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  Ordered take() { return std::move(root_); }

 private:
  // One container begun and not yet ended. Whether members is set tells place() to fill a key's
  // slot or append to an array.
  struct Open {
    Ordered* value;
    std::optional<OrderedMembers> members;  // for an object
    Ordered* pending = nullptr;             // the slot of the object's current key
  };

  // Places `value` where the next value goes; answers where it went.
  template <class Value>
  Ordered* place(Value&& value) {
    if (open_.empty()) {
      root_ = Ordered(std::forward<Value>(value));
      return &root_;
    }
    Open& parent = open_.back();
    if (parent.members) {
      *parent.pending = Ordered(std::forward<Value>(value));
      return parent.pending;
    }
    auto& items = parent.value->get_ref<Ordered::array_t&>();
    items.emplace_back(std::forward<Value>(value));
    return &items.back();
  }
  template <class Value>
  bool add(Value&& value) {
    place(std::forward<Value>(value));
    return true;
  }
  bool open(Ordered container) {
    // The empty container is placed first and filled where it lies, so OrderedMembers binds to its
    // final address and closing copies nothing.
    Ordered* value = place(std::move(container));
    open_.push_back({value, value->is_object() ? std::optional<OrderedMembers>(std::in_place, *value) : std::nullopt});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Ordered root_;
  std::vector<Open> open_;
};

template <class Json>
Json parse_text(std::string_view text) {
  if constexpr (std::is_same_v<Json, Ordered>) {
    OrderedBuilder builder;
    if (!Ordered::sax_parse(text, &builder)) return Ordered(Ordered::value_t::discarded);
    return builder.take();
  } else {
    return Json::parse(text, nullptr, /*allow_exceptions=*/false);
  }
}

}  // namespace

template <class Json>
Json parse_outside_json(std::string_view text) {
  if (nests_deeper_than(text, kMaxJsonDepth)) throw JsonTooDeep();
  // The rewritten text stays in this local because the parser reads it through a view.
  const auto mended = without_lone_surrogates(text);
  return parse_text<Json>(mended ? std::string_view(*mended) : text);
}

// The template's body is visible only here, so each supported kind needs its own instantiation for
// callers to link.
template nlohmann::json parse_outside_json<nlohmann::json>(std::string_view text);
template nlohmann::ordered_json parse_outside_json<nlohmann::ordered_json>(std::string_view text);

}  // namespace zoral::utils
