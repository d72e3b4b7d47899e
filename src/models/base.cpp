// Time parsing and formatting for stored rows, and BaseDBModel's row and JSON conversions.
// Pure functions; no database access.
#include "models/base.hpp"

#include <cctype>
#include <stdexcept>

namespace zoral::models {
namespace {

// A cursor over the text that reads fixed-width numbers and expected characters.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool done() const { return pos_ == text_.size(); }
  bool peek_is(std::string_view choices) const { return !done() && choices.find(text_[pos_]) != std::string_view::npos; }
  bool take(std::string_view choices) {
    if (!peek_is(choices)) return false;
    ++pos_;
    return true;
  }
  char next() { return text_[pos_++]; }
  std::optional<int> digits(std::size_t count) {
    if (text_.size() - pos_ < count) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    return value;
  }
  // Up to six fraction digits as microseconds; further digits are dropped.
  std::optional<int> fraction() {
    int micros = 0, count = 0;
    while (peek_is("0123456789")) {
      const int digit = next() - '0';
      if (count++ < 6) micros = micros * 10 + digit;
    }
    if (count == 0) return std::nullopt;
    for (; count < 6; ++count) micros *= 10;
    return micros;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::optional<std::chrono::local_days> read_date(Scanner& in) {
  auto year = in.digits(4);
  if (!year || !in.take("-")) return std::nullopt;
  auto month = in.digits(2);
  if (!month || !in.take("-")) return std::nullopt;
  auto day = in.digits(2);
  if (!day) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{*year}, std::chrono::month(*month), std::chrono::day(*day)};
  if (!date.ok()) return std::nullopt;
  return std::chrono::local_days{date};
}

std::optional<std::chrono::microseconds> read_time(Scanner& in) {
  auto hours = in.digits(2);
  if (!hours || !in.take(":")) return std::nullopt;
  auto minutes = in.digits(2);
  int seconds = 0, micros = 0;
  if (!minutes) return std::nullopt;
  if (in.take(":")) {
    auto s = in.digits(2);
    if (!s) return std::nullopt;
    seconds = *s;
    if (in.take(".")) {
      auto f = in.fraction();
      if (!f) return std::nullopt;
      micros = *f;
    }
  }
  if (*hours > 23 || *minutes > 59 || seconds > 59) return std::nullopt;
  return std::chrono::hours(*hours) + std::chrono::minutes(*minutes) + std::chrono::seconds(seconds) +
         std::chrono::microseconds(micros);
}

// Nothing read for no offset; a failed read for a malformed one.
bool read_offset(Scanner& in, std::optional<std::chrono::seconds>& offset) {
  if (in.done()) return true;
  if (in.take("Zz")) {
    offset = std::chrono::seconds{0};
    return true;
  }
  if (!in.peek_is("+-")) return false;
  const int sign = in.next() == '-' ? -1 : 1;
  auto hours = in.digits(2);
  in.take(":");
  auto minutes = in.digits(2);
  if (!hours || !minutes || *hours > 23 || *minutes > 59) return false;
  offset = std::chrono::seconds{sign * (*hours * 3600 + *minutes * 60)};
  return true;
}

}  // namespace

std::optional<utils::DateTime> parse_datetime(std::string_view text) {
  Scanner in(text);
  const auto date = read_date(in);
  if (!date || !in.take("Tt ")) return std::nullopt;
  const auto time = read_time(in);
  if (!time) return std::nullopt;
  utils::DateTime value{*date + *time, std::nullopt};
  if (!read_offset(in, value.utc_offset) || !in.done()) return std::nullopt;
  return value;
}

std::optional<std::string> iso_date(std::string_view text) {
  Scanner in(text);
  if (!read_date(in) || !in.done()) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> iso_time_of_day(std::string_view text) {
  Scanner in(text);
  const auto time = read_time(in);
  if (!time) return std::nullopt;
  utils::DateTime moment{std::chrono::local_days{} + *time, std::nullopt};
  if (!read_offset(in, moment.utc_offset) || !in.done()) return std::nullopt;
  constexpr std::size_t kDatePrefix = sizeof "1970-01-01T" - 1;
  return utils::format_iso(moment).substr(kDatePrefix);
}

std::string format_datetime(const utils::DateTime& value) { return utils::format_iso(value, utils::ZeroOffset::z); }

std::optional<utils::DateTime> datetime_column(const database::Row& row, std::string_view column) {
  const database::Value* value = row.find(column);
  if (!value || value->is_null()) return std::nullopt;
  auto parsed = value->is_text() ? parse_datetime(value->as_text()) : std::nullopt;
  if (!parsed) throw std::invalid_argument("Invalid datetime in " + std::string(column));
  return parsed;
}

nlohmann::ordered_json datetime_json(const std::optional<utils::DateTime>& value) {
  return value ? nlohmann::ordered_json(format_datetime(*value)) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json optional_json(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

bool flag_column(const database::Row& row, std::string_view column) {
  const database::Value& value = row[column];
  return !value.is_null() && value.as_int() != 0;
}

BaseDBModel BaseDBModel::from_row(const database::Row& row) {
  const database::Value* id = row.find("id");
  if (!id || !id->is_text()) throw std::invalid_argument("Row has no text id");
  return {datetime_column(row, "created_at"), datetime_column(row, "updated_at"), id->as_text()};
}

nlohmann::ordered_json BaseDBModel::to_json() const {
  return {{"created_at", datetime_json(created_at)}, {"updated_at", datetime_json(updated_at)}, {"id", id}};
}

}  // namespace zoral::models
