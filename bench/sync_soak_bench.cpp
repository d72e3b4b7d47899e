// A soak of device sync: three shipped back ends on one in-process fake cloud account take mixed
// writes for a long while (notes created, edited, moved and deleted; tags created, renamed,
// attached and deleted, the same name made on two devices; folders and task lists deleted with
// items in them; tasks, subtasks, completions; people created, edited and merged), one of them is
// killed with SIGKILL and started again, another is stopped cleanly for a long pause. Once the
// writes end and sync has settled, every synced table must be equal on all three stores (by key
// and every content column, NULL distinct from ""), every acknowledged write present or
// superseded by a later acknowledged write to the same field, no failed items in
// /api/sync-v2/status, and each back end's resident memory flat. Exit status 0 when all hold.
//
// It runs for 40 minutes and more, so it runs only when asked:
//   ZORAL_SOAK=1 build/release/bench/sync_soak_bench [--minutes 30] [--stop-minutes 10]
// or inside the report: ZORAL_SOAK=1 BENCH_TIME_LIMIT=4000 make bench-report BENCH=sync_soak
// (without ZORAL_SOAK the report shows it as not run). Homes under TMPDIR; a copy of each store
// and log is kept in the folder the report names at its end. Free ports are booked under TMPDIR,
// so two runs side by side share one TMPDIR (or one may pick a port the other's back end takes).
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_bars.hpp"
#include "database/connection.hpp"
#include "log/log.hpp"
#include "synced_backend.hpp"

namespace {

using namespace zoral::bench;
using Json = nlohmann::json;
using Seconds = std::chrono::duration<double>;

constexpr const char* kBench = "sync_soak_bench";
constexpr int kDevices = 3;
constexpr double kFlatMemoryMb = 20;
constexpr std::size_t kShownDifferences = 8;

Clock::duration seconds(double s) { return std::chrono::duration_cast<Clock::duration>(Seconds(s)); }

struct Options {
  double minutes = 30;
  double stop_minutes = 10;
  double writes_per_second = 9;
  double time_scale = 10;
  double settle_minutes = 10;
  unsigned seed = 65;
};

// ---------------------------------------------------------------------------------------------
// Stores read straight from their database files.

// One synced table as the comparison sees it: the columns that name a row (its id, or for a link
// table what it links) and the columns that are this device's own (row numbers, local link ids,
// enrichment bookkeeping), left out. Rows marked deleted count as absent.
struct TableShape {
  std::string name;
  std::vector<std::string> key;
  std::set<std::string> local_columns;
  // SQL condition of the rows that are live beyond their own is_deleted; empty for all.
  std::string live = "";
};

const std::vector<TableShape>& synced_tables() {
  static const std::vector<TableShape> tables = {
      {"notes", {"id"}, {"rowid", "enrichment_retry_count", "enrichment_last_error", "enrichment_next_retry_at"}},
      {"folders", {"id"}, {}},
      {"tags", {"id"}, {}},
      {"entity_tags", {"tag_id", "entity_type", "entity_id"}, {"id", "created_at"}},
      {"tasks", {"id"}, {}},
      // A deleted task keeps its subtasks on the device that deleted it (its row stays, marked);
      // they are gone with it, as on a device that learnt of the deletion.
      {"subtasks", {"id"}, {}, "task_id IN (SELECT id FROM tasks WHERE is_deleted = 0)"},
      {"task_lists", {"id"}, {}},
      // A person's last interaction is derived on each device from its own interactions (a mention
      // written there, a meeting, a linked contact), which stay on that device: the item format
      // does not carry them, so two devices rightly hold different values.
      {"people", {"id"}, {"rowid", "last_interaction_at", "last_interaction_type"}},
      {"note_people", {"note_id", "person_id"}, {"id", "created_at"}},
  };
  return tables;
}

Json json_of(const zoral::database::Value& value) {
  if (value.is_null()) return nullptr;
  if (value.is_int()) return value.as_int();
  if (value.is_double()) return value.as_double();
  if (value.is_text()) return value.as_text();
  return "<blob>";
}

// Each table's live rows by key, each row its compared columns as JSON.
using TableRows = std::map<std::string, Json>;
using Store = std::map<std::string, TableRows>;

Store read_store(const std::filesystem::path& database) {
  zoral::database::Connection connection(database, zoral::database::Connection::Mode::read_only);
  Store store;
  for (const auto& table : synced_tables()) {
    auto& rows = store[table.name];
    for (const auto& row : connection.query("SELECT * FROM " + table.name + (table.live.empty() ? "" : " WHERE " + table.live))) {
      if (const auto* deleted = row.find("is_deleted"); deleted && deleted->is_int() && deleted->as_int() == 1) continue;
      Json key = Json::array(), columns = Json::object();
      for (const auto& name : table.key) key.push_back(json_of(row[name]));
      for (const auto& [name, value] : row)
        if (!table.local_columns.count(name)) columns[name] = json_of(value);
      rows[key.size() == 1 && key[0].is_string() ? key[0].get<std::string>() : key.dump()] = std::move(columns);
    }
  }
  return store;
}

// Items a pull could not apply and set aside in sync_failed_items.
std::size_t failed_pulls(const std::filesystem::path& database) {
  zoral::database::Connection connection(database, zoral::database::Connection::Mode::read_only);
  return connection.query_one("SELECT count(*) AS n FROM sync_failed_items").value()["n"].as_int();
}

// Rows of one table that are not alike on every store: missing on some, or with a column that differs.
struct TableComparison {
  std::size_t compared = 0;  // distinct keys over all stores
  std::vector<std::string> differences;
};

std::string column_differences(const std::vector<const Json*>& rows) {
  std::string said;
  for (const auto& [name, value] : rows[0]->items()) {
    bool same = true;
    for (const Json* row : rows) same = same && row->value(name, Json("<missing>")) == value;
    if (same) continue;
    said += " " + name + ":";
    for (const Json* row : rows) said += " " + row->value(name, Json("<missing>")).dump().substr(0, 60);
  }
  return said;
}

TableComparison compare_table(const std::string& table, const std::vector<Store>& stores) {
  std::set<std::string> keys;
  for (const auto& store : stores)
    for (const auto& [key, row] : store.at(table)) keys.insert(key);
  TableComparison comparison{keys.size(), {}};
  for (const auto& key : keys) {
    std::vector<const Json*> rows;
    std::string missing;
    for (std::size_t device = 0; device < stores.size(); ++device) {
      const auto found = stores[device].at(table).find(key);
      if (found == stores[device].at(table).end()) missing += fmt::format(" {}", device);
      else rows.push_back(&found->second);
    }
    if (!missing.empty()) comparison.differences.push_back(fmt::format("{} {}: absent on device{}", table, key, missing));
    else if (const auto said = column_differences(rows); !said.empty())
      comparison.differences.push_back(fmt::format("{} {}:{}", table, key, said));
  }
  return comparison;
}

// ---------------------------------------------------------------------------------------------
// What the devices acknowledged: the last acknowledged value of every field written, the rows
// deleted since, and the tag links made. A later acknowledged write to the same field replaces an
// earlier one; a deletion supersedes every write to the row.

class Ledger {
 public:
  void wrote(const std::string& table, const std::string& id, const std::string& column, Json value) {
    fields_[{table, id}][column] = std::move(value);
  }
  void deleted(const std::string& table, const std::string& id) {
    fields_.erase({table, id});
    deleted_.insert({table, id});
  }
  // The row is no longer checked (its parent was deleted and what becomes of it is the parent's).
  void forget(const std::string& table, const std::string& id) { fields_.erase({table, id}); }
  // Every row of `table` whose `column` holds `value` now holds NULL there (a deleted container).
  void cleared(const std::string& table, const std::string& column, const std::string& value) {
    for (auto& [row, columns] : fields_)
      if (row.first == table && columns.value(column, Json()) == value) columns[column] = nullptr;
  }
  // A tag, known by its stored name, linked to a note; unlinked when either is deleted.
  void linked(const std::string& note_id, const std::string& tag_name) { links_.insert({note_id, tag_name}); }
  void unlink_tag(const std::string& tag_name) { std::erase_if(links_, [&](const auto& l) { return l.second == tag_name; }); }
  void unlink_note(const std::string& note_id) { std::erase_if(links_, [&](const auto& l) { return l.first == note_id; }); }

  // The acknowledged writes that `store` does not hold, each described.
  std::vector<std::string> lost_in(const Store& store) const {
    std::vector<std::string> lost;
    for (const auto& [row, columns] : fields_) {
      const auto& rows = store.at(row.first);
      const auto found = rows.find(row.second);
      for (const auto& [column, value] : columns.items()) {
        if (found == rows.end()) lost.push_back(fmt::format("{} {} absent (wrote {}={})", row.first, row.second, column, value.dump()));
        else if (found->second.value(column, Json("<missing>")) != value)
          lost.push_back(fmt::format("{} {}.{} is {}, last acknowledged {}", row.first, row.second, column,
                                     found->second.value(column, Json()).dump().substr(0, 80), value.dump().substr(0, 80)));
        if (found == rows.end()) break;
      }
    }
    for (const auto& row : deleted_)
      if (store.at(row.first).count(row.second)) lost.push_back(fmt::format("{} {} deleted, yet live", row.first, row.second));
    const auto tag_name_of = tag_names(store);
    std::set<std::pair<std::string, std::string>> held;
    for (const auto& [key, link] : store.at("entity_tags"))
      if (link.value("entity_type", "") == "note") held.insert({link.value("entity_id", ""), tag_name_of(link.value("tag_id", ""))});
    for (const auto& link : links_)
      if (!held.count(link)) lost.push_back(fmt::format("note {} lost its tag '{}'", link.first, link.second));
    return lost;
  }
  std::size_t fields() const {
    std::size_t count = 0;
    for (const auto& [row, columns] : fields_) count += columns.size();
    return count;
  }
  std::size_t deletions() const { return deleted_.size(); }
  std::size_t links() const { return links_.size(); }

 private:
  static std::function<std::string(const std::string&)> tag_names(const Store& store) {
    auto names = std::make_shared<std::map<std::string, std::string>>();
    for (const auto& [id, tag] : store.at("tags")) (*names)[id] = tag.value("name", "");
    return [names](const std::string& id) {
      const auto found = names->find(id);
      return found == names->end() ? std::string("<no tag " + id + ">") : found->second;
    };
  }

  std::map<std::pair<std::string, std::string>, Json> fields_;  // (table, id) → {column: value}
  std::set<std::pair<std::string, std::string>> deleted_;
  std::set<std::pair<std::string, std::string>> links_;  // (note id, tag name)
};

// ---------------------------------------------------------------------------------------------
// The devices.

struct Reply {
  int status = 0;
  Json body;
};

Reply call(const SyncedBackend& device, const std::string& method, const std::string& path, const Json& body = Json()) {
  KeepAliveClient client(device.port());
  const int status = client.request(method, path, body.is_null() ? "" : body.dump());
  Json parsed = Json::parse(client.body(), nullptr, false);
  return {status, parsed.is_discarded() ? Json() : std::move(parsed)};
}

// Resident memory of each device at the moments the report shows; NaN while a device is stopped.
struct MemorySamples {
  std::vector<std::array<double, kDevices>> samples;
  void take(const std::vector<std::unique_ptr<SyncedBackend>>& devices) {
    std::array<double, kDevices> sample{};
    for (int d = 0; d < kDevices; ++d) sample[d] = devices[d]->running() ? devices[d]->process().resident_mb() : NAN;
    samples.push_back(sample);
  }
};

// ---------------------------------------------------------------------------------------------
// The mixed writes: one driver that sends one write at a time to one running device, so that
// the order of acknowledgements is the order of the writes' stamps. Items are picked from what
// the driver saw acknowledged anywhere; a device that has not received one yet answers 404,
// which is counted as "not there yet" and changes nothing.

class Workload {
 public:
  Workload(std::vector<std::unique_ptr<SyncedBackend>>& devices, unsigned seed) : devices_(devices), random_(seed) {}

  // One write of a kind picked by weight, to one of the devices in `running`.
  void step(const std::vector<int>& running) {
    device_ = running[pick(running.size())];
    const auto& [kind, write] = pick_write();
    const auto outcome = write();
    auto& tally = tallies_[kind];
    if (outcome == Outcome::acknowledged) ++tally.acknowledged;
    else if (outcome == Outcome::not_there_yet) ++tally.not_there_yet;
    else if (outcome == Outcome::failed) ++tally.failed;
  }

  struct Tally {
    std::size_t acknowledged = 0, not_there_yet = 0, failed = 0;
  };
  const std::map<std::string, Tally>& tallies() const { return tallies_; }
  const Ledger& ledger() const { return ledger_; }
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  enum class Outcome { acknowledged, not_there_yet, skipped, failed };
  using Write = std::function<Outcome()>;

  std::size_t pick(std::size_t size) { return std::uniform_int_distribution<std::size_t>(0, size - 1)(random_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
  template <typename T>
  const T& any(const std::vector<T>& items) { return items[pick(items.size())]; }
  std::string word() { return prose(24 + pick(40), static_cast<int>(random_() % 100000)); }

  const std::pair<std::string, Write>& pick_write() {
    static const std::vector<double> weights = {12, 14, 6, 3, 3, 1, 2, 8, 1, 1, 0.5, 1, 0.5, 8, 4, 4, 5, 3, 2, 3, 4, 1};
    std::discrete_distribution<std::size_t> choose(weights.begin(), weights.end());
    return writes_[choose(random_)];
  }

  // The reply of one write on the current device: acknowledged with `ok`, else counted.
  Outcome answer(const Reply& reply, int ok, const std::string& what, const std::function<void(const Json&)>& record) {
    if (reply.status == ok) {
      record(reply.body);
      return Outcome::acknowledged;
    }
    if (reply.status == 404 || reply.status == 400) return Outcome::not_there_yet;
    failures_.push_back(fmt::format("device {} {}: {} {}", device_, what, reply.status, reply.body.dump().substr(0, 200)));
    return Outcome::failed;
  }
  Reply send(const std::string& method, const std::string& path, const Json& body = Json()) {
    return call(*devices_[device_], method, path, body);
  }
  static void remove(std::vector<std::string>& items, const std::string& item) { std::erase(items, item); }

  Outcome create_note() {
    const std::string text = fmt::format("<p>{} {}</p>", ++serial_, word());
    Json body = {{"text", text}};
    std::optional<std::string> folder;
    if (!folders_.empty() && chance(0.4)) body["folder_id"] = *(folder = any(folders_));
    if (!people_.empty() && chance(0.15)) {
      const std::string person = any(people_);
      body["text"] = fmt::format("<p>{} with <span class=\"mention\" data-id=\"{}\" data-label=\"P\">@P</span></p>",
                                 serial_, person);
    }
    return answer(send("POST", "/api/notes", body), 201, "create note", [&](const Json& note) {
      const std::string id = note.value("id", "");
      notes_.push_back(id);
      ledger_.wrote("notes", id, "text", note.value("text", body["text"].get<std::string>()));
      ledger_.wrote("notes", id, "folder_id", folder ? Json(*folder) : Json());
    });
  }
  Outcome edit_note() {
    if (notes_.empty()) return Outcome::skipped;
    const std::string id = any(notes_), text = fmt::format("<p>{} edited {}</p>", ++serial_, word());
    return answer(send("PUT", "/api/notes/" + id, {{"text", text}}), 200, "edit note",
                  [&](const Json& note) { ledger_.wrote("notes", id, "text", note.value("text", text)); });
  }
  Outcome move_note() {
    if (notes_.empty()) return Outcome::skipped;
    const std::string id = any(notes_);
    const Json folder = folders_.empty() || chance(0.2) ? Json() : Json(any(folders_));
    return answer(send("PUT", "/api/folders/move/note/" + id, {{"folder_id", folder}}), 200, "move note",
                  [&](const Json&) { ledger_.wrote("notes", id, "folder_id", folder); });
  }
  Outcome delete_note() {
    if (notes_.size() < 20) return Outcome::skipped;
    const std::string id = any(notes_);
    return answer(send("DELETE", "/api/notes/" + id), 204, "delete note", [&](const Json&) {
      remove(notes_, id);
      ledger_.deleted("notes", id);
      ledger_.unlink_note(id);
    });
  }
  Outcome create_tag(const std::string& name, bool twin) {
    return answer(send("POST", "/api/tags", {{"name", name}}), 201, "create tag", [&](const Json& tag) {
      const std::string id = tag.value("id", "");
      tag_names_[id] = tag.value("name", name);
      (twin ? twin_tags_ : tags_).push_back(id);
      if (!twin) ledger_.wrote("tags", id, "name", tag_names_[id]);
    });
  }
  // The same name made on two devices one after the other, before either has heard of the other's:
  // the stores may keep one of the two ids, so these tags are checked by name, through their links.
  Outcome create_twin_tags() {
    const std::string name = fmt::format("shared {}", ++serial_);
    const int first = device_;
    const Outcome made = create_tag(name, true);
    device_ = (device_ + 1) % kDevices;
    if (!devices_[device_]->running()) device_ = (device_ + 1) % kDevices;
    if (device_ != first) create_tag(name, true);
    return made;
  }
  Outcome rename_tag() {
    if (tags_.empty()) return Outcome::skipped;
    const std::string id = any(tags_), display = fmt::format("Renamed {}", ++serial_);
    return answer(send("PUT", "/api/tags/" + id, {{"display_name", display}}), 200, "rename tag",
                  [&](const Json&) { ledger_.wrote("tags", id, "display_name", display); });
  }
  Outcome attach_tag() {
    if (notes_.empty() || (tags_.empty() && twin_tags_.empty())) return Outcome::skipped;
    const std::string note = any(notes_);
    const bool plain = !tags_.empty() && (twin_tags_.empty() || chance(0.7));
    const std::string tag = plain ? any(tags_) : any(twin_tags_);
    return answer(send("POST", "/api/tags/entity/note/" + note + "/" + tag), 201, "attach tag",
                  [&](const Json&) { ledger_.linked(note, tag_names_[tag]); });
  }
  Outcome delete_tag() {
    if (tags_.size() < 10) return Outcome::skipped;
    const std::string id = any(tags_);
    return answer(send("DELETE", "/api/tags/" + id), 204, "delete tag", [&](const Json&) {
      remove(tags_, id);
      ledger_.deleted("tags", id);
      ledger_.unlink_tag(tag_names_[id]);
    });
  }
  Outcome create_folder() {
    const std::string name = fmt::format("Folder {}", ++serial_);
    return answer(send("POST", "/api/folders", {{"name", name}, {"entity_type", "note"}}), 201, "create folder",
                  [&](const Json& folder) {
                    folders_.push_back(folder.value("id", ""));
                    ledger_.wrote("folders", folders_.back(), "name", name);
                  });
  }
  Outcome delete_folder() {
    if (folders_.size() < 4) return Outcome::skipped;
    const std::string id = any(folders_);
    return answer(send("DELETE", "/api/folders/" + id), 204, "delete folder", [&](const Json&) {
      remove(folders_, id);
      ledger_.deleted("folders", id);
      ledger_.cleared("notes", "folder_id", id);
    });
  }
  Outcome create_task_list() {
    const std::string name = fmt::format("List {}", ++serial_);
    return answer(send("POST", "/api/task-lists", {{"name", name}}), 201, "create task list", [&](const Json& list) {
      lists_.push_back(list.value("id", ""));
      ledger_.wrote("task_lists", lists_.back(), "name", name);
    });
  }
  Outcome delete_task_list() {
    if (lists_.size() < 3) return Outcome::skipped;
    const std::string id = any(lists_);
    return answer(send("DELETE", "/api/task-lists/" + id), 204, "delete task list", [&](const Json&) {
      remove(lists_, id);
      ledger_.deleted("task_lists", id);
      ledger_.cleared("tasks", "list_id", id);
    });
  }
  Outcome create_task() {
    const std::string text = fmt::format("Task {} {}", ++serial_, word());
    Json body = {{"text", text}};
    const Json list = lists_.empty() || chance(0.5) ? Json() : Json(any(lists_));
    if (!list.is_null()) body["list_id"] = list;
    return answer(send("POST", "/api/tasks", body), 201, "create task", [&](const Json& task) {
      tasks_.push_back(task.value("id", ""));
      ledger_.wrote("tasks", tasks_.back(), "text", text);
      ledger_.wrote("tasks", tasks_.back(), "list_id", list);
    });
  }
  Outcome edit_task() {
    if (tasks_.empty()) return Outcome::skipped;
    const std::string id = any(tasks_), text = fmt::format("Task {} edited {}", ++serial_, word());
    return answer(send("PUT", "/api/tasks/" + id, {{"text", text}}), 200, "edit task",
                  [&](const Json&) { ledger_.wrote("tasks", id, "text", text); });
  }
  Outcome complete_task() {
    if (tasks_.empty()) return Outcome::skipped;
    const std::string id = any(tasks_);
    const bool done = chance(0.7);
    return answer(send("POST", "/api/tasks/" + id + (done ? "/complete" : "/uncomplete")), 200, "complete task",
                  [&](const Json&) { ledger_.wrote("tasks", id, "is_completed", done ? 1 : 0); });
  }
  Outcome create_subtask() {
    if (tasks_.empty()) return Outcome::skipped;
    const std::string task = any(tasks_), text = fmt::format("Step {}", ++serial_);
    return answer(send("POST", "/api/tasks/" + task + "/subtasks", {{"text", text}}), 201, "create subtask",
                  [&](const Json& subtask) {
                    subtasks_[task].push_back(subtask.value("id", ""));
                    ledger_.wrote("subtasks", subtasks_[task].back(), "text", text);
                  });
  }
  Outcome complete_subtask() {
    std::vector<std::pair<std::string, std::string>> all;
    for (const auto& [task, ids] : subtasks_)
      for (const auto& id : ids) all.emplace_back(task, id);
    if (all.empty()) return Outcome::skipped;
    const auto [task, id] = any(all);
    return answer(send("POST", "/api/tasks/" + task + "/subtasks/" + id + "/complete"), 200, "complete subtask",
                  [&](const Json&) { ledger_.wrote("subtasks", id, "is_completed", 1); });
  }
  Outcome delete_task() {
    if (tasks_.size() < 20) return Outcome::skipped;
    const std::string id = any(tasks_);
    return answer(send("DELETE", "/api/tasks/" + id), 204, "delete task", [&](const Json&) {
      remove(tasks_, id);
      ledger_.deleted("tasks", id);
      for (const auto& subtask : subtasks_[id]) ledger_.forget("subtasks", subtask);
      subtasks_.erase(id);
    });
  }
  Outcome create_person() {
    const std::string name = fmt::format("Person {}", ++serial_);
    return answer(send("POST", "/api/people", {{"name", name}}), 201, "create person", [&](const Json& person) {
      people_.push_back(person.value("id", ""));
      ledger_.wrote("people", people_.back(), "name", name);
    });
  }
  Outcome edit_person() {
    if (people_.empty()) return Outcome::skipped;
    const std::string id = any(people_), field = chance(0.5) ? "role" : "notes";
    const std::string value = fmt::format("{} {}", field, ++serial_);
    return answer(send("PUT", "/api/people/" + id, {{field, value}}), 200, "edit person",
                  [&](const Json&) { ledger_.wrote("people", id, field, value); });
  }
  Outcome merge_people() {
    if (people_.size() < 10) return Outcome::skipped;
    const std::string target = any(people_), source = any(people_);
    if (target == source) return Outcome::skipped;
    return answer(send("POST", "/api/people/" + target + "/merge", {{"source_id", source}}), 200, "merge people",
                  [&](const Json& merged) {
                    remove(people_, source);
                    ledger_.deleted("people", source);
                    for (const char* field : {"name", "role", "notes"})
                      if (merged.contains(field)) ledger_.wrote("people", target, field, merged[field]);
                  });
  }

  std::vector<std::unique_ptr<SyncedBackend>>& devices_;
  std::mt19937 random_;
  int device_ = 0;
  int serial_ = 0;
  Ledger ledger_;
  std::map<std::string, Tally> tallies_;
  std::vector<std::string> failures_;
  std::vector<std::string> notes_, tags_, twin_tags_, folders_, lists_, tasks_, people_;
  std::map<std::string, std::string> tag_names_;
  std::map<std::string, std::vector<std::string>> subtasks_;  // by task

  // In the order of the weights in pick_write().
  const std::vector<std::pair<std::string, Write>> writes_ = {
      {"note create", [this] { return create_note(); }},
      {"note edit", [this] { return edit_note(); }},
      {"note move", [this] { return move_note(); }},
      {"note delete", [this] { return delete_note(); }},
      {"tag create", [this] { return create_tag(fmt::format("tag {}", ++serial_), false); }},
      {"tag same name on two", [this] { return create_twin_tags(); }},
      {"tag rename", [this] { return rename_tag(); }},
      {"tag attach", [this] { return attach_tag(); }},
      {"tag delete", [this] { return delete_tag(); }},
      {"folder create", [this] { return create_folder(); }},
      {"folder delete", [this] { return delete_folder(); }},
      {"task list create", [this] { return create_task_list(); }},
      {"task list delete", [this] { return delete_task_list(); }},
      {"task create", [this] { return create_task(); }},
      {"task edit", [this] { return edit_task(); }},
      {"task complete", [this] { return complete_task(); }},
      {"subtask create", [this] { return create_subtask(); }},
      {"subtask complete", [this] { return complete_subtask(); }},
      {"task delete", [this] { return delete_task(); }},
      {"person create", [this] { return create_person(); }},
      {"person edit", [this] { return edit_person(); }},
      {"person merge", [this] { return merge_people(); }},
  };
};

// ---------------------------------------------------------------------------------------------
// The run: writes with one kill and one long stop, the settling, the checks and the report.

struct SyncStanding {
  std::size_t pending = 0, failed = 0;
  std::string said;
};

SyncStanding standing_of(const SyncedBackend& device) {
  const Reply reply = call(device, "GET", "/api/sync-v2/status");
  const Json& status = reply.body;
  if (!status.is_object()) return {0, 0, fmt::format("status answered {}", reply.status)};
  return {status.value("pending_push", std::size_t{0}), status.value("failed_push", std::size_t{0}), status.dump()};
}

std::vector<Store> read_stores(const std::vector<std::unique_ptr<SyncedBackend>>& devices) {
  std::vector<Store> stores;
  for (const auto& device : devices) stores.push_back(read_store(device->home().database()));
  return stores;
}

std::size_t count_differences(const std::vector<Store>& stores) {
  std::size_t differences = 0;
  for (const auto& table : synced_tables()) differences += compare_table(table.name, stores).differences.size();
  return differences;
}

// Waits until every device has nothing left to push and the stores are alike, or `limit` passes;
// answers the seconds it took.
double settle(const std::vector<std::unique_ptr<SyncedBackend>>& devices, double limit_seconds) {
  const auto start = Clock::now();
  while (Clock::now() - start < seconds(limit_seconds)) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    std::size_t pending = 0;
    for (const auto& device : devices) pending += standing_of(*device).pending;
    const std::size_t differences = count_differences(read_stores(devices));
    fmt::print("  settling: {:.0f} s, {} pending, {} rows differ\n", Seconds(Clock::now() - start).count(), pending,
               differences);
    std::fflush(stdout);
    if (pending == 0 && differences == 0) break;
  }
  return Seconds(Clock::now() - start).count();
}

void keep_copies(const std::vector<std::unique_ptr<SyncedBackend>>& devices, const std::filesystem::path& folder) {
  for (int d = 0; d < kDevices; ++d) {
    const auto target = folder / fmt::format("device{}", d);
    std::filesystem::create_directories(target);
    std::filesystem::copy(devices[d]->home().database().parent_path(), target / "data", std::filesystem::copy_options::recursive);
    std::filesystem::copy_file(devices[d]->home().path() / "backend.log", target / "backend.log");
  }
}

std::string mb(double value) { return std::isnan(value) ? std::string("stopped") : fmt::format("{:.1f}", value); }

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Three synced back ends under mixed writes, a kill and a long stop; then every store compared"};
  Options options;
  app.add_option("--minutes", options.minutes, "Minutes of writes");
  app.add_option("--stop-minutes", options.stop_minutes, "Minutes the third back end stays stopped");
  app.add_option("--rate", options.writes_per_second, "Writes per second, over all devices");
  app.add_option("--time-scale", options.time_scale, "ZORAL_SYNC_TIME_SCALE of every back end");
  app.add_option("--settle-minutes", options.settle_minutes, "Most minutes to wait for sync to settle after the writes");
  app.add_option("--seed", options.seed, "Seed of the write mix");
  CLI11_PARSE(app, argc, argv);
  if (!std::getenv("ZORAL_SOAK")) {
    fmt::print("NOT RUN | a soak of 40 minutes and more; run it with ZORAL_SOAK=1\n");
    return 0;
  }
  zoral::log::root()->set_level(spdlog::level::warn);
  spdlog::set_level(spdlog::level::warn);

  const double run_s = options.minutes * 60, stop_s = options.stop_minutes * 60;
  const double kill_at = run_s * 0.25;
  const double stop_at = std::max(run_s * 0.3, std::min(run_s * 0.4, run_s * 0.9 - stop_s));
  fmt::print("Soak: {:g} min of writes at {:g}/s on three devices (time scale {:g}, seed {}); device 1 killed at"
             " {:.1f} min, device 2 stopped from {:.1f} min for {:g} min.\n",
             options.minutes, options.writes_per_second, options.time_scale, options.seed, kill_at / 60, stop_at / 60,
             options.stop_minutes);

  zoral::test::FakeCloud cloud;
  std::vector<std::unique_ptr<SyncedBackend>> devices;
  for (int d = 0; d < kDevices; ++d)
    devices.push_back(std::make_unique<SyncedBackend>(cloud, fmt::format("Desk {}", d), options.time_scale));
  link_devices(cloud, *devices[0], *devices[1]);
  link_devices(cloud, *devices[0], *devices[2], std::chrono::seconds(30), kDevices);
  MemorySamples memory;
  memory.take(devices);

  Workload workload(devices, options.seed);
  const auto start = Clock::now();
  bool killed = false, stopped = false, started_again = false, middle_taken = false;
  std::size_t writes = 0;
  std::vector<int> running = {0, 1, 2};
  while (true) {
    const double at = Seconds(Clock::now() - start).count();
    if (at >= run_s) break;
    if (!killed && at >= kill_at) {
      killed = true;
      devices[1]->stop(/*hard=*/true);
      devices[1]->start_again();
      fmt::print("  {:.1f} min: device 1 killed with SIGKILL and started again\n", at / 60);
    }
    if (!stopped && at >= stop_at) {
      stopped = true;
      devices[2]->stop();
      running = {0, 1};
      fmt::print("  {:.1f} min: device 2 stopped\n", at / 60);
    }
    if (stopped && !started_again && at >= stop_at + stop_s) {
      started_again = true;
      devices[2]->start_again();
      running = {0, 1, 2};
      fmt::print("  {:.1f} min: device 2 started again\n", at / 60);
    }
    if (!middle_taken && at >= run_s / 2) {
      middle_taken = true;
      memory.take(devices);
    }
    workload.step(running);
    ++writes;
    if (writes % 2000 == 0) {
      fmt::print("  {:.1f} min: {} writes sent\n", at / 60, writes);
      std::fflush(stdout);
    }
    std::this_thread::sleep_until(start + seconds(writes / options.writes_per_second));
  }
  if (stopped && !started_again) devices[2]->start_again();

  fmt::print("Writes over; waiting for sync to settle.\n");
  const double settled_s = settle(devices, options.settle_minutes * 60);
  memory.take(devices);
  std::vector<SyncStanding> standings;
  for (const auto& device : devices) standings.push_back(standing_of(*device));
  for (auto& device : devices) device->stop();
  const std::vector<Store> stores = read_stores(devices);

  // The report.
  bool passed = true;
  fmt::print("\nWrites per kind: acknowledged / not there yet on that device (404, 400) / failed\n");
  std::size_t acknowledged = 0, failed_writes = 0;
  for (const auto& [kind, tally] : workload.tallies()) {
    fmt::print("  {:<22} {:>7} {:>6} {:>4}\n", kind, tally.acknowledged, tally.not_there_yet, tally.failed);
    acknowledged += tally.acknowledged;
    failed_writes += tally.failed;
  }
  fmt::print("  {:<22} {:>7}          {:>4}\n", "all", acknowledged, failed_writes);
  for (std::size_t i = 0; i < std::min(kShownDifferences, workload.failures().size()); ++i)
    fmt::print("    failed: {}\n", workload.failures()[i]);
  fmt::print("Settled after {:.0f} s.\n", settled_s);

  fmt::print("\nRows compared per table (keys over all three stores) and rows that differ:\n");
  std::size_t differences = 0;
  for (const auto& table : synced_tables()) {
    const auto comparison = compare_table(table.name, stores);
    fmt::print("  {:<12} {:>7} compared {:>6} differ\n", table.name, comparison.compared, comparison.differences.size());
    for (std::size_t i = 0; i < std::min(kShownDifferences, comparison.differences.size()); ++i)
      fmt::print("    {}\n", comparison.differences[i].substr(0, 300));
    differences += comparison.differences.size();
  }

  const Ledger& ledger = workload.ledger();
  fmt::print("\nAcknowledged state checked: {} fields, {} deletions, {} tag links\n", ledger.fields(), ledger.deletions(),
             ledger.links());
  std::size_t lost = 0;
  for (int d = 0; d < kDevices; ++d) {
    const auto missing = ledger.lost_in(stores[d]);
    fmt::print("  device {}: {} acknowledged writes lost\n", d, missing.size());
    for (std::size_t i = 0; i < std::min(kShownDifferences, missing.size()); ++i) fmt::print("    {}\n", missing[i]);
    lost = std::max(lost, missing.size());
  }

  std::size_t failed_items = 0;
  fmt::print("\nSync at the end: status (pending and refused pushes), items set aside by a pull (sync_failed_items)\n");
  for (int d = 0; d < kDevices; ++d) {
    const std::size_t set_aside = failed_pulls(devices[d]->home().database());
    fmt::print("  device {}: pending {} refused {} set aside {}\n    {}\n", d, standings[d].pending, standings[d].failed,
               set_aside, standings[d].said.substr(0, 600));
    failed_items += standings[d].failed + set_aside;
  }

  fmt::print("\nResident memory (MB) at start / middle / end:\n");
  for (int d = 0; d < kDevices; ++d) {
    const auto& s = memory.samples;
    const double growth = s.back()[d] - s.front()[d];
    fmt::print("  device {}: {} / {} / {} ({:+.1f})\n", d, mb(s[0][d]), mb(s[1][d]), mb(s.back()[d]), growth);
    const bool flat = growth <= kFlatMemoryMb;
    report_bar(kBench, fmt::format("device {} RSS end - start", d), fmt::format("{:+.1f} MB", growth),
               fmt::format("<= {:g} MB", kFlatMemoryMb), flat);
    passed = passed && flat;
  }
  report_bar(kBench, "rows differing over three stores", std::to_string(differences), "0", differences == 0);
  report_bar(kBench, "acknowledged writes lost", std::to_string(lost), "0", lost == 0);
  report_bar(kBench, "failed items in sync status", std::to_string(failed_items), "0", failed_items == 0);
  report_bar(kBench, "writes failed (5xx)", std::to_string(failed_writes), "0", failed_writes == 0);
  passed = passed && differences == 0 && lost == 0 && failed_items == 0 && failed_writes == 0;

  const auto kept = make_temp_folder();
  keep_copies(devices, kept);
  fmt::print("\nStores and logs kept in {}\nSOAK {}\n", kept.string(), passed ? "PASSED" : "FAILED");
  return passed ? 0 : 1;
}
