// JsonWriter: the reply form of JSON text, written in runs. Plain bytes are found sixteen at a time
// and copied a run at a time; only escapes and broken UTF-8 are handled one by one. Pure; no I/O.
#include "utils/json_writer.hpp"

#include <algorithm>
#include <array>
#include <bit>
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

constexpr std::size_t kBlock = sizeof(Block);
static_assert(std::endian::native == std::endian::little, "the first byte of a block is the low byte of its halves");

// Where the first byte of `block` that is more than plain stands (below 0x20, '"', '\\' or 0x80
// and up), kBlock when there is none. Shifted down by 0x20, exactly the plain range 0x20-0x7F lands
// at 0x5F and below; each special byte becomes 0xFF, each plain one 0.
std::size_t first_special(Block block) {
  const auto special = (block - 0x20 > 0x5F) | (block == '"') | (block == '\\');
  std::uint64_t halves[2];
  std::memcpy(halves, &special, sizeof halves);
  if (halves[0] != 0) return static_cast<std::size_t>(std::countr_zero(halves[0])) / 8;
  if (halves[1] != 0) return 8 + static_cast<std::size_t>(std::countr_zero(halves[1])) / 8;
  return kBlock;
}

// How many bytes from `at` on are plain: sixteen at a time, the last block ending with the text
// (over bytes already found plain), so no tail is walked; a text shorter than a block byte by byte.
std::size_t plain_run(std::string_view text, std::size_t at) {
  if (text.size() - at < kBlock) {
    std::size_t end = at;
    while (end < text.size() && kind_of(text[end]) == ByteKind::plain) ++end;
    return end - at;
  }
  for (std::size_t next = at;; next += kBlock) {
    const std::size_t start = std::min(next, text.size() - kBlock);
    Block block;
    std::memcpy(&block, text.data() + start, kBlock);
    if (const std::size_t special = first_special(block); special < kBlock) return start + special - at;
    if (start + kBlock == text.size()) return text.size() - at;
  }
}

// The escape of a byte that JSON escapes, written at `out`; answers its end.
char* write_escape(char* out, unsigned char c) {
  const auto two = [out](char second) {
    out[0] = '\\';
    out[1] = second;
    return out + 2;
  };
  switch (c) {
    case '"': return two('"');
    case '\\': return two('\\');
    case '\b': return two('b');
    case '\t': return two('t');
    case '\n': return two('n');
    case '\f': return two('f');
    case '\r': return two('r');
    default: {
      constexpr std::string_view kHex = "0123456789abcdef";
      const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      return std::copy(std::begin(escaped), std::end(escaped), out);
    }
  }
}

// The most bytes that one byte of a text can become: \u00xx.
constexpr std::size_t kWidestByte = 6;

// How many bytes from `at` on are copied as they stand: plain bytes and well-formed UTF-8
// sequences, up to a byte that is escaped or a sequence that is replaced (or the end).
std::size_t verbatim_run(std::string_view text, std::size_t at) {
  std::size_t end = at + plain_run(text, at);
  while (end < text.size() && kind_of(text[end]) == ByteKind::multibyte) {
    const auto sequence = utf8_sequence_at(text, end);
    if (!sequence.well_formed) break;
    end += sequence.length;
    end += plain_run(text, end);
  }
  return end - at;
}

// The first text of a writer is given this much room, so that small replies never grow it.
constexpr std::size_t kFirstRoom = 1024;

}  // namespace

void JsonWriter::grow(std::size_t size) {
  out_.resize(std::max({2 * out_.size(), written_ + size, kFirstRoom}));
}

void JsonWriter::reserve(std::size_t total) {
  if (out_.size() < total) out_.resize(total);
}

char* JsonWriter::item(std::size_t size) {
  char* at = room(size + 1);
  if (after_item_) *at++ = ',';
  return at;
}

void JsonWriter::put(std::string_view bytes) { written_to(std::copy(bytes.begin(), bytes.end(), room(bytes.size()))); }

void JsonWriter::put_item(std::string_view bytes) {
  written_to(std::copy(bytes.begin(), bytes.end(), item(bytes.size())));
  after_item_ = true;
}

void JsonWriter::begin_object() {
  put_item("{");
  after_item_ = false;
}

void JsonWriter::end_object() {
  put("}");
  after_item_ = true;
}

void JsonWriter::begin_array() {
  put_item("[");
  after_item_ = false;
}

void JsonWriter::end_array() {
  put("]");
  after_item_ = true;
}

void JsonWriter::key(std::string_view name) {
  quoted(name);
  put(":");
  after_item_ = false;
}

void JsonWriter::null() { put_item("null"); }

void JsonWriter::boolean(bool value) { put_item(value ? "true" : "false"); }

template <class Whole>
void JsonWriter::whole_number(Whole value) {
  constexpr std::size_t kDigits = 24;
  char* at = item(kDigits);
  written_to(std::to_chars(at, at + kDigits, value).ptr);
  after_item_ = true;
}

void JsonWriter::integer(std::int64_t value) { whole_number(value); }

void JsonWriter::number(double value) {
  if (!std::isfinite(value)) return null();
  // The library's own shortest round-trip form (1.0, 1e+100, -0.0), so both writers agree.
  constexpr std::size_t kDigits = 64;
  char* at = item(kDigits);
  written_to(nlohmann::detail::to_chars(at, at + kDigits, value));
  after_item_ = true;
}

void JsonWriter::string(std::string_view text) {
  quoted(text);
  after_item_ = true;
}

// A text that needs no escape takes one claim of room and one copy. Otherwise each run copied as
// it stands claims its own room, and each escape or replacement its widest form, so the room
// claimed stays within a few bytes of what is written.
void JsonWriter::quoted(std::string_view text) {
  std::size_t at = verbatim_run(text, 0);
  char* out = item(at + 2);
  *out++ = '"';
  written_to(std::copy_n(text.data(), at, out));
  while (at < text.size()) {
    at = put_special(text, at);
    const std::size_t run = verbatim_run(text, at);
    // With room for the closing quote, so a long last run does not grow the text for one byte.
    written_to(std::copy_n(text.data() + at, run, room(run + 1)));
    at += run;
  }
  put("\"");
}

std::size_t JsonWriter::put_special(std::string_view text, std::size_t at) {
  if (kind_of(text[at]) == ByteKind::escape) {
    written_to(write_escape(room(kWidestByte), static_cast<unsigned char>(text[at])));
    return at + 1;
  }
  put(kReplacement);
  return at + utf8_sequence_at(text, at).length;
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
      return put_item(value.dump(-1, ' ', false, Tree::error_handler_t::replace));
  }
}

void JsonWriter::value(const nlohmann::json& tree_value) { tree(tree_value); }

void JsonWriter::value(const nlohmann::ordered_json& tree_value) { tree(tree_value); }

std::string JsonWriter::take() {
  out_.resize(written_);
  written_ = 0;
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
