// Bootstrap snapshots. A measuring walk over the five age ranges plans the chunks, whose number
// the first upload must already carry; a second walk over the same read transaction builds each
// chunk's text while it is sent. Item encodings are spliced into the chunk text, never re-encoded,
// so sizes are counted exactly as the blob is sent.
#include "sync/bootstrap.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <stdexcept>

#include "log/log.hpp"
#include "sync/client.hpp"
#include "sync/item_format.hpp"
#include "sync/items/registry.hpp"
#include "utils/ids.hpp"
#include "utils/json.hpp"

namespace zoral::sync {
namespace {

using database::Connection;
using database::Row;

auto bootstrap_logger() { return log::get("zoral.sync.bootstrap"); }

constexpr std::string_view kSettingsKey = models::content_types::settings.snapshot_key;
// The row's time as a Julian day number; NULL when it cannot be read as a time.
constexpr std::string_view kRowTime = "julianday(COALESCE(updated_at, created_at))";

// The formats of the types whose rows travel one by one, in sync order; settings travel as one
// blob of their own.
const std::vector<items::TypeFormat>& snapshot_types() {
  static const std::vector<items::TypeFormat> types = [] {
    std::vector<items::TypeFormat> list;
    for (const auto& format : items::type_formats_in_sync_order())
      if (format.serialize) list.push_back(format);
    return list;
  }();
  return types;
}

// The range's bounds on the row time. The open-ended oldest range also takes the rows whose
// time cannot be read, so that no live item is left out of a snapshot.
std::string range_condition(const BootstrapTimeRange& range) {
  std::string condition;
  if (range.from_days_ago > 0) condition = std::string(kRowTime) + " < ?";
  if (range.to_days_ago) {
    if (!condition.empty()) condition += " AND ";
    condition += std::string(kRowTime) + " >= ?";
  } else {
    condition = "(" + condition + " OR " + std::string(kRowTime) + " IS NULL)";
  }
  return condition;
}

database::Params range_params(const BootstrapTimeRange& range, double now_julian_day) {
  database::Params params;
  if (range.from_days_ago > 0) params.emplace_back(now_julian_day - range.from_days_ago);
  if (range.to_days_ago) params.emplace_back(now_julian_day - *range.to_days_ago);
  return params;
}

double julian_day(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::duration<double>(time.time_since_epoch()).count();
  return seconds / 86400.0 + 2440587.5;
}

using ItemVisitor = std::function<void(std::string_view key, const std::string& id, const std::string& item_json)>;

// Hands every live item of one range to `visit`, type by type in sync order and newest
// first within a type, each as its blob's encoding. The range's row ids are read first and the
// rows one by one after, so no statement stays open while a serializer runs its own queries.
// A row whose serializer fails is left out, with a warning when `report_failures` is set (the
// measuring walk reports, the building one meets the same rows again).
void walk_range(Connection& connection, const BootstrapTimeRange& range, double now_julian_day,
                bool report_failures, const ItemVisitor& visit) {
  const std::string condition = range_condition(range);
  const database::Params params = range_params(range, now_julian_day);
  for (const auto& format : snapshot_types()) {
    const models::ContentType& type = *format.type;
    const std::string table(type.table);
    std::vector<std::int64_t> rowids;
    connection.for_each_row("SELECT rowid FROM " + table + " WHERE " + (type.soft_delete ? "is_deleted = 0 AND " : "") +
                                condition + " ORDER BY created_at DESC, rowid DESC",
                            params, [&](const database::RowView& row) { rowids.push_back(row.integer(0)); });
    const std::string row_sql = "SELECT * FROM " + table + " WHERE rowid = ?";
    for (const std::int64_t rowid : rowids) {
      const auto row = connection.query_one(row_sql, {rowid});
      if (!row) continue;  // not reachable inside the snapshot's read transaction
      const auto* id = row->find("id");
      const std::string row_id = id && id->is_text() ? id->as_text() : "?";
      std::string item_json;
      try {
        item_json = utils::dump_spaced_ascii(format.serialize(connection, *row));
      } catch (const std::exception& error) {
        if (report_failures) bootstrap_logger()->warn("[SyncV2] Failed to serialize {} {}: {}", type.name, row_id, error.what());
        continue;
      }
      visit(type.snapshot_key, row_id, item_json);
    }
  }
}

// A chunk blob's encoding, built member by member as its items arrive in member order, with its
// size counted exactly as dump_spaced_ascii writes the blob. A counting text keeps only the size.
class ChunkText {
 public:
  explicit ChunkText(bool keep_text) : keep_text_(keep_text) { reset(); }

  bool empty() const { return members_ == 0; }
  std::size_t size() const { return written_ + (list_open_ ? 1 : 0) + 1; }

  std::size_t size_with_item(std::string_view key, std::size_t item_size) const {
    if (list_open_ && key == list_key_) return size() + 2 + item_size;
    return size() + separator_size() + member_head_size(key) + 2 + item_size;
  }
  // `{"<key>": [<item>]}`, the encoding of a blob holding only this item.
  static std::size_t lone_item_size(std::string_view key, std::size_t item_size) {
    return 2 + member_head_size(key) + 2 + item_size;
  }
  static std::size_t lone_member_size(std::string_view key, std::size_t value_size) {
    return 2 + member_head_size(key) + value_size;
  }

  void add_item(std::string_view key, std::string_view item) {
    if (list_open_ && key == list_key_) {
      append(", ");
    } else {
      close_list();
      open_member(key);
      append("[");
      list_open_ = true;
      list_key_ = key;
    }
    append(item);
  }
  void add_member(std::string_view key, std::string_view value) {
    close_list();
    open_member(key);
    append(value);
  }

  // The finished encoding (empty for a counting text); starts an empty blob again.
  std::string take() {
    close_list();
    append("}");
    std::string text = std::move(text_);
    reset();
    return text;
  }

 private:
  // `"<key>": `
  static std::size_t member_head_size(std::string_view key) { return key.size() + 4; }
  std::size_t separator_size() const { return empty() ? 0 : 2; }

  void reset() {
    text_.clear();
    written_ = 0;
    members_ = 0;
    list_open_ = false;
    append("{");
  }
  void append(std::string_view part) {
    written_ += part.size();
    if (keep_text_) text_ += part;
  }
  void open_member(std::string_view key) {
    if (members_++ > 0) append(", ");
    append("\"");
    append(key);
    append("\": ");
  }
  void close_list() {
    if (!list_open_) return;
    append("]");
    list_open_ = false;
  }

  bool keep_text_;
  std::string text_;
  std::size_t written_ = 0;
  int members_ = 0;
  bool list_open_ = false;
  std::string_view list_key_;
};

// Receives the closed chunks of a range: their size and, when built for sending, their text.
using ChunkSink = std::function<void(std::size_t size, std::string text)>;

// How a range is cut into chunks, fed the range's items in order and then, in the first chunk of
// a snapshot, the settings.
class RangeCut {
 public:
  virtual ~RangeCut() = default;
  virtual void add_item(std::string_view key, const std::string& id, const std::string& item_json) = 0;
  virtual void add_settings(const std::string& settings_json) = 0;
  // Hands the last chunk to the sink, if the range made one.
  virtual void finish() = 0;
};

// The whole range as one chunk.
class WholeRange final : public RangeCut {
 public:
  WholeRange(bool keep_text, ChunkSink sink) : text_(keep_text), sink_(std::move(sink)) {}
  void add_item(std::string_view key, const std::string&, const std::string& item_json) override {
    text_.add_item(key, item_json);
  }
  void add_settings(const std::string& settings_json) override { text_.add_member(kSettingsKey, settings_json); }
  void finish() override {
    if (text_.empty()) return;
    const std::size_t size = text_.size();
    sink_(size, text_.take());
  }
  bool empty() const { return text_.empty(); }
  std::size_t size() const { return text_.size(); }

 private:
  ChunkText text_;
  ChunkSink sink_;
};

// An item left out of a split range: too large for any sub-chunk.
struct OversizedItem {
  std::string key, id;
  std::size_t size;
};

// Sub-chunks of at most BOOTSTRAP_SPLIT_LIMIT_BYTES, filled in order.
class SplitRange final : public RangeCut {
 public:
  SplitRange(bool keep_text, ChunkSink sink) : current_(keep_text), sink_(std::move(sink)) {}

  void add_item(std::string_view key, const std::string& id, const std::string& item_json) override {
    const std::size_t lone = ChunkText::lone_item_size(key, item_json.size());
    if (lone > BOOTSTRAP_SPLIT_LIMIT_BYTES) {
      oversized_.push_back({std::string(key), id, lone});
      return;
    }
    if (!current_.empty() && current_.size_with_item(key, item_json.size()) > BOOTSTRAP_SPLIT_LIMIT_BYTES) close();
    current_.add_item(key, item_json);
  }
  void add_settings(const std::string& settings_json) override {
    const std::size_t lone = ChunkText::lone_member_size(kSettingsKey, settings_json.size());
    if (!current_.empty() && current_.size() + lone > BOOTSTRAP_SPLIT_LIMIT_BYTES) close();
    current_.add_member(kSettingsKey, settings_json);
  }
  void finish() override {
    if (!current_.empty()) close();
  }
  const std::vector<OversizedItem>& oversized() const { return oversized_; }

 private:
  void close() {
    const std::size_t size = current_.size();
    sink_(size, current_.take());
  }

  ChunkText current_;
  ChunkSink sink_;
  std::vector<OversizedItem> oversized_;
};

enum class Cut { none, whole, split };

struct RangePlan {
  Cut cut = Cut::none;
  bool carries_settings = false;
};

}  // namespace

struct BootstrapSnapshot::Plan {
  explicit Plan(Connection& connection) : connection(connection), read(connection) {}

  Connection& connection;
  database::ReadTransaction read;  // every walk of this snapshot sees the same rows
  std::string snapshot_id = utils::new_uuid();
  std::string generated_at = _now_iso();
  double now_julian_day = julian_day(std::chrono::system_clock::now());
  std::string settings_json;
  std::vector<RangePlan> ranges;
  std::vector<BootstrapChunk> chunks;

  void feed(const BootstrapTimeRange& range, bool carries_settings, bool report_failures,
            const std::vector<RangeCut*>& cuts) {
    walk_range(connection, range, now_julian_day, report_failures,
               [&](std::string_view key, const std::string& id, const std::string& item_json) {
                 for (auto* cut : cuts) cut->add_item(key, id, item_json);
               });
    if (carries_settings)
      for (auto* cut : cuts) cut->add_settings(settings_json);
  }

  // Measures one range both ways and keeps the cut the size rule asks for.
  void plan_range(const BootstrapTimeRange& range) {
    const bool carries_settings = chunks.empty();
    std::vector<std::size_t> sub_sizes;
    WholeRange whole(false, [](std::size_t, std::string) {});
    SplitRange split(false, [&](std::size_t size, std::string) { sub_sizes.push_back(size); });
    feed(range, carries_settings, /*report_failures=*/true, {&whole, &split});
    if (whole.empty()) {
      ranges.push_back({Cut::none, false});
      return;
    }
    if (whole.size() <= static_cast<std::size_t>(BOOTSTRAP_MAX_CHUNK_BYTES)) {
      ranges.push_back({Cut::whole, carries_settings});
      add_chunk(range, whole.size());
      return;
    }
    split.finish();
    for (const auto& item : split.oversized())
      bootstrap_logger()->warn("[SyncV2] Skipping oversized {} item {}: {} bytes > {} limit", item.key, item.id, item.size,
                     BOOTSTRAP_SPLIT_LIMIT_BYTES);
    bootstrap_logger()->info("[SyncV2] Split oversized chunk into {} sub-chunks (sizes: [{}])", sub_sizes.size(),
                   fmt::join(sub_sizes, ", "));
    ranges.push_back({Cut::split, carries_settings});
    for (const std::size_t size : sub_sizes) add_chunk(range, size);
  }

  void add_chunk(const BootstrapTimeRange& range, std::size_t size) {
    chunks.push_back({static_cast<int>(chunks.size()), std::string(range.label), size});
  }
};

BootstrapSnapshot::BootstrapSnapshot(std::unique_ptr<Plan> plan) : plan_(std::move(plan)) {}
BootstrapSnapshot::BootstrapSnapshot(BootstrapSnapshot&&) noexcept = default;
BootstrapSnapshot& BootstrapSnapshot::operator=(BootstrapSnapshot&&) noexcept = default;
BootstrapSnapshot::~BootstrapSnapshot() = default;

const std::string& BootstrapSnapshot::snapshot_id() const { return plan_->snapshot_id; }
const std::string& BootstrapSnapshot::generated_at() const { return plan_->generated_at; }
const std::vector<BootstrapChunk>& BootstrapSnapshot::chunks() const { return plan_->chunks; }

void BootstrapSnapshot::for_each_chunk(
    const std::function<void(const BootstrapChunk&, const std::string& blob_json)>& send) {
  std::size_t next = 0;
  const ChunkSink sink = [&](std::size_t, std::string text) {
    // One read transaction and deterministic serializers make the same chunks as the plan.
    if (next >= plan_->chunks.size()) throw std::logic_error("Bootstrap snapshot grew after it was planned");
    send(plan_->chunks[next++], text);
  };
  for (std::size_t index = 0; index < BOOTSTRAP_TIME_RANGES.size(); ++index) {
    const RangePlan& range = plan_->ranges[index];
    if (range.cut == Cut::none) continue;
    std::unique_ptr<RangeCut> cut;
    if (range.cut == Cut::whole) cut = std::make_unique<WholeRange>(true, sink);
    else cut = std::make_unique<SplitRange>(true, sink);
    plan_->feed(BOOTSTRAP_TIME_RANGES[index], range.carries_settings, /*report_failures=*/false, {cut.get()});
    cut->finish();
  }
  if (next != plan_->chunks.size()) throw std::logic_error("Bootstrap snapshot shrank after it was planned");
}

BootstrapSnapshot generate_bootstrap_snapshot(Connection& connection, std::string_view target_device_id) {
  auto plan = std::make_unique<BootstrapSnapshot::Plan>(connection);
  plan->settings_json = utils::dump_spaced_ascii(serialize_settings(connection));
  for (const auto& range : BOOTSTRAP_TIME_RANGES) plan->plan_range(range);
  bootstrap_logger()->info("[SyncV2] Generated bootstrap snapshot {} for device {}: {} chunk(s)", utils::shortened_id(plan->snapshot_id),
                 utils::shortened_id(target_device_id), plan->chunks.size());
  return BootstrapSnapshot(std::move(plan));
}

UploadedSnapshot upload_snapshot(SyncV2Client& client, BootstrapSnapshot& snapshot, std::string_view target_device_id) {
  UploadedSnapshot uploaded{snapshot.snapshot_id(), 0};
  const int total = static_cast<int>(snapshot.chunks().size());
  snapshot.for_each_chunk([&](const BootstrapChunk& chunk, const std::string& blob_json) {
    client.upload_bootstrap_chunk(snapshot.snapshot_id(), target_device_id, chunk.chunk_index, total,
                                  chunk.time_range_label, snapshot.generated_at(), blob_json);
    ++uploaded.chunks_uploaded;
    bootstrap_logger()->info("[SyncV2] Uploaded chunk {}/{}: {} ({} bytes)", chunk.chunk_index + 1, total,
                   chunk.time_range_label, blob_json.size());
  });
  return uploaded;
}

std::vector<std::string> active_device_ids(const nlohmann::ordered_json& devices) {
  std::vector<std::string> ids;
  const auto list = devices.find("devices");
  if (list == devices.end() || !list->is_array()) return ids;
  for (const auto& device : *list) {
    if (!device.is_object()) continue;
    const auto id = device.find("device_id");
    const auto status = device.find("status");
    if (id != device.end() && id->is_string() && status != device.end() && *status == "active")
      ids.push_back(id->get<std::string>());
  }
  return ids;
}

bool is_active_device(const nlohmann::ordered_json& devices, std::string_view device_id) {
  for (const auto& id : active_device_ids(devices))
    if (id == device_id) return true;
  return false;
}

}  // namespace zoral::sync
