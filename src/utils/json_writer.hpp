// JsonWriter: JSON text written straight into a string, without building a tree first. Its text
// is byte for byte what nlohmann's dump(-1, ' ', false, error_handler_t::replace) writes for the
// same value, so a reply written either way reads the same. JsonTreeWriter takes the same calls
// and builds the tree instead, for code that writes one value either way. Pure; no I/O.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zoral::utils {

// A field name written into the program: checked when the program is built to need no escaping
// (only the printable ASCII that JSON leaves as it is, neither '"' nor '\\'), and kept quoted with
// its colon ("name":), so writing it is one copy. A name that does not pass fails to compile.
class FieldName {
 public:
  static constexpr std::size_t kLongest = 44;

  template <std::size_t N>
  consteval FieldName(const char (&name)[N]) : size_(N + 2) {
    static_assert(N - 1 <= kLongest, "a field name this long needs a larger FieldName");
    quoted_[0] = '"';
    for (std::size_t i = 0; i + 1 < N; ++i) {
      if (name[i] < 0x20 || name[i] > 0x7E || name[i] == '"' || name[i] == '\\') needs_escaping();
      quoted_[i + 1] = name[i];
    }
    quoted_[N] = '"';
    quoted_[N + 1] = ':';
  }

  // "name":
  constexpr std::string_view quoted() const { return {quoted_, size_}; }
  constexpr std::string_view name() const { return {quoted_ + 1, size_ - 3}; }

 private:
  // Not constexpr: reaching it stops the compile at the name.
  static void needs_escaping();

  char quoted_[kLongest + 3] = {};
  std::size_t size_;
};

// The compact reply form: no spaces, non-ASCII kept as UTF-8, control characters, '"' and '\'
// escaped (\b \t \n \f \r, else \u00xx), each broken UTF-8 sequence replaced by U+FFFD (as that
// dump replaces it), numbers that are not finite written null.
//
// The caller writes a well-formed value: begin_/end_ calls paired, and inside an object a key()
// before each value; the writer puts the commas. It checks none of that.
class JsonWriter {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Escapes the name as any text; plain_key writes one checked when the program was built.
  void key(std::string_view name);
  void plain_key(const FieldName& name) {
    const std::string_view quoted = name.quoted();
    written_to(std::copy(quoted.begin(), quoted.end(), item(quoted.size())));
    after_item_ = false;
  }

  void null();
  void boolean(bool value);
  void integer(std::int64_t value);
  void number(double value);
  void string(std::string_view text);
  // A whole tree, in its own key order (sorted for json, insertion order for ordered_json).
  void value(const nlohmann::json& tree);
  void value(const nlohmann::ordered_json& tree);

  // How many bytes are written.
  std::size_t size() const { return written_; }
  // Makes room for `total` bytes of text in all, so that writing up to that much never grows it.
  void reserve(std::size_t total);

  // The text written so far; the writer is empty afterwards.
  std::string take();

 private:
  template <class Tree>
  void tree(const Tree& value);
  template <class Whole>
  void whole_number(Whole value);
  // `text` quoted, escaped and replaced as the class comment says.
  void quoted(std::string_view text);
  // Writes the byte at `at` of `text`, one that is escaped or begins a broken UTF-8 sequence, as
  // its escape or the replacement; answers where the text goes on.
  std::size_t put_special(std::string_view text, std::size_t at);
  // The text grows in place: room() makes space for `size` more bytes after what is written and
  // answers where they start; the caller writes at most that many and calls written_to() with
  // where it stopped. item() is room() for a value or key, after the comma when one is due.
  // put() and put_item() copy bytes at hand.
  char* room(std::size_t size) {
    if (out_.size() - written_ < size) grow(size);
    return out_.data() + written_;
  }
  void grow(std::size_t size);
  char* item(std::size_t size);
  void written_to(const char* end) { written_ = static_cast<std::size_t>(end - out_.data()); }
  void put(std::string_view bytes);
  void put_item(std::string_view bytes);

  std::string out_;           // the text written, then spare room up to its size
  std::size_t written_ = 0;  // how much of out_ is written
  bool after_item_ = false;
};

// The same calls as JsonWriter, building an ordered_json tree (keys in the order written).
class JsonTreeWriter {
 public:
  void begin_object() { open(nlohmann::ordered_json::object()); }
  void end_object() { open_.pop_back(); }
  void begin_array() { open(nlohmann::ordered_json::array()); }
  void end_array() { open_.pop_back(); }
  void key(std::string_view name) { key_ = name; }
  void plain_key(const FieldName& name) { key_ = name.name(); }

  void null() { put(nullptr); }
  void boolean(bool value) { put(value); }
  void integer(std::int64_t value) { put(value); }
  void number(double value) { put(value); }
  void string(std::string_view text) { put(std::string(text)); }
  void value(const nlohmann::json& tree) { put(tree); }
  void value(const nlohmann::ordered_json& tree) { put(tree); }

  // The tree written so far; the writer is empty afterwards.
  nlohmann::ordered_json take();

 private:
  // Adds `value` to the innermost open container (under the last key in an object), or makes it
  // the root; answers where it now is.
  nlohmann::ordered_json& put(nlohmann::ordered_json value);
  void open(nlohmann::ordered_json container) { open_.push_back(&put(std::move(container))); }

  nlohmann::ordered_json root_;
  // The containers begun and not yet ended, outermost first. A pointer stays valid while its
  // container is open: only the innermost one grows.
  std::vector<nlohmann::ordered_json*> open_;
  std::string key_;
};

// The compact reply text of a tree, as dump(-1, ' ', false, error_handler_t::replace) writes it.
std::string reply_text(const nlohmann::json& value);
std::string reply_text(const nlohmann::ordered_json& value);

}  // namespace zoral::utils
