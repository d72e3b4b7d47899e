// JsonWriter: the reply form of JSON text, written in runs. Plain bytes are found sixteen at a time
// and copied a run at a time; only escapes and broken UTF-8 are handled one by one. Pure; no I/O.
#include "utils/json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "utils/text.hpp"

namespace zoral::utils {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD, as UTF-8

// What a byte of a string asks of the writer.
enum class ByteKind : std::uint8_t { plain, escape, multibyte };

constexpr std::array<ByteKind, 256> kByteKinds = [] {
  std::array<ByteKind, 256> kinds{};
  for (int byte = 0; byte < 256; ++byte)
    kinds[static_cast<std::size_t>(byte)] = byte < 0x20 || byte == '"' || byte == '\\' ? ByteKind::escape
                                            : byte >= 0x80                             ? ByteKind::multibyte
                                                                                       : ByteKind::plain;
  return kinds;
}();

ByteKind kind_of(char c) { return kByteKinds[static_cast<unsigned char>(c)]; }

// Sixteen bytes of a text, compared all at once (the compiler's vector extension: SSE2 on x86-64).
using Block = unsigned char __attribute__((vector_size(16)));

// Whether any byte of `block` is more than plain: below 0x20, '"', '\\' or 0x80 and up. Shifted
// down by 0x20, exactly the plain range 0x20-0x7F lands at 0x5F and below.
bool has_special_byte(Block block) {
  const auto special = (block - 0x20 > 0x5F) | (block == '"') | (block == '\\');
  std::uint64_t halves[2];
  std::memcpy(halves, &special, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

// How many bytes from `at` on are plain: sixteen at a time while whole blocks are left and plain,
// then one at a time up to the first byte that is not (or the end).
std::size_t plain_run(std::string_view text, std::size_t at) {
  std::size_t end = at;
  for (Block block; end + sizeof block <= text.size(); end += sizeof block) {
    std::memcpy(&block, text.data() + end, sizeof block);
    if (has_special_byte(block)) break;
  }
  while (end < text.size() && kind_of(text[end]) == ByteKind::plain) ++end;
  return end - at;
}

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: {
      constexpr std::string_view kHex = "0123456789abcdef";
      const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escaped, sizeof escaped);
    }
  }
}

}  // namespace

void JsonWriter::separate() {
  if (after_item_) out_ += ',';
}

void JsonWriter::begin_object() {
  separate();
  out_ += '{';
  after_item_ = false;
}

void JsonWriter::end_object() {
  out_ += '}';
  after_item_ = true;
}

void JsonWriter::begin_array() {
  separate();
  out_ += '[';
  after_item_ = false;
}

void JsonWriter::end_array() {
  out_ += ']';
  after_item_ = true;
}

void JsonWriter::key(std::string_view name) {
  string(name);
  out_ += ':';
  after_item_ = false;
}

void JsonWriter::null() {
  separate();
  out_ += "null";
  after_item_ = true;
}

void JsonWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  after_item_ = true;
}

template <class Whole>
void JsonWriter::whole_number(Whole value) {
  separate();
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, static_cast<std::size_t>(end - digits));
  after_item_ = true;
}

void JsonWriter::integer(std::int64_t value) { whole_number(value); }

void JsonWriter::number(double value) {
  if (!std::isfinite(value)) return null();
  separate();
  // The library's own shortest round-trip form (1.0, 1e+100, -0.0), so both writers agree.
  std::array<char, 64> digits;
  const char* end = nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), value);
  out_.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
  after_item_ = true;
}

void JsonWriter::string(std::string_view text) {
  separate();
  out_ += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t at = plain_run(text, 0); at < text.size(); at += plain_run(text, at)) {
    if (kind_of(text[at]) == ByteKind::escape) {
      out_.append(text.data() + run, at - run);
      append_escape(out_, static_cast<unsigned char>(text[at]));
      run = ++at;
    } else {
      const auto sequence = utf8_sequence_at(text, at);
      if (!sequence.well_formed) {
        out_.append(text.data() + run, at - run);
        out_ += kReplacement;
        run = at + sequence.length;
      }
      at += sequence.length;
    }
  }
  out_.append(text.data() + run, text.size() - run);
  out_ += '"';
  after_item_ = true;
}

template <class Tree>
void JsonWriter::tree(const Tree& value) {
  using Kind = nlohmann::detail::value_t;
  switch (value.type()) {
    case Kind::object:
      begin_object();
      for (const auto& [name, item] : value.template get_ref<const typename Tree::object_t&>()) {
        key(name);
        tree(item);
      }
      return end_object();
    case Kind::array:
      begin_array();
      for (const auto& item : value.template get_ref<const typename Tree::array_t&>()) tree(item);
      return end_array();
    case Kind::string: return string(value.template get_ref<const typename Tree::string_t&>());
    case Kind::boolean: return boolean(value.template get<bool>());
    case Kind::number_integer: return integer(value.template get<std::int64_t>());
    case Kind::number_unsigned: return whole_number(value.template get<std::uint64_t>());
    case Kind::number_float: return number(value.template get<double>());
    case Kind::null: return null();
    case Kind::binary:
    case Kind::discarded:
      // Never part of a reply; written as the library writes them.
      separate();
      out_ += value.dump(-1, ' ', false, Tree::error_handler_t::replace);
      after_item_ = true;
      return;
  }
}

void JsonWriter::value(const nlohmann::json& tree_value) { tree(tree_value); }

void JsonWriter::value(const nlohmann::ordered_json& tree_value) { tree(tree_value); }

std::string JsonWriter::take() {
  after_item_ = false;
  return std::exchange(out_, {});
}

nlohmann::ordered_json& JsonTreeWriter::put(nlohmann::ordered_json value) {
  if (open_.empty()) return root_ = std::move(value);
  nlohmann::ordered_json& container = *open_.back();
  if (container.is_object()) return container[key_] = std::move(value);
  container.push_back(std::move(value));
  return container.back();
}

nlohmann::ordered_json JsonTreeWriter::take() {
  open_.clear();
  return std::exchange(root_, nullptr);
}

std::string reply_text(const nlohmann::json& value) {
  JsonWriter writer;
  writer.value(value);
  return writer.take();
}

std::string reply_text(const nlohmann::ordered_json& value) {
  JsonWriter writer;
  writer.value(value);
  return writer.take();
}

}  // namespace zoral::utils
