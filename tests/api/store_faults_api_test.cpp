// The store's faults as the desktop shell meets them: damage found while serving, a full disk
// at start-up. Real stores, damaged by writing over one of their pages; a real full disk.
#include <gtest/gtest.h>

#include <fstream>

#include "database/connection.hpp"
#include "support/backend_process.hpp"
#include "support/small_disk.hpp"

namespace zoral::test {
namespace {

namespace fs = std::filesystem;
using http::Json;

std::size_t backups_in(const fs::path& folder) {
  std::size_t found = 0;
  for (const auto& entry : fs::directory_iterator(folder))
    found += entry.path().filename().string().starts_with("zoral_corrupted_") && entry.path().extension() == ".db";
  return found;
}

void add_notes(database::Connection& store, int count) {
  database::Transaction tx(store);
  for (int i = 0; i < count; ++i)
    store.execute("INSERT INTO notes (id, text, date, timestamp) VALUES (?, ?, '2026-01-02', '2026-01-02T10:00:00+00:00')",
                  {"note-" + std::to_string(i), std::string(1000, 'n')});
  tx.commit();
}

// Writes over the leaf page of the notes table in the middle of their key order; answers the
// id of a note stored on it.
std::string damage_a_notes_page(database::Connection& store, const fs::path& db) {
  const auto page_size = store.query_one("PRAGMA page_size")->begin()->second.as_int();
  const auto leaves = store.query("SELECT pageno, ncell FROM dbstat WHERE name = 'notes' AND pagetype = 'leaf' ORDER BY path");
  std::int64_t rows_before = 0;
  for (std::size_t i = 0; i < leaves.size() / 2; ++i) rows_before += leaves[i]["ncell"].as_int();
  const auto id = store.query_one("SELECT id FROM notes ORDER BY rowid LIMIT 1 OFFSET ?", {rows_before})->operator[]("id").as_text();
  std::fstream file(db, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp((leaves[leaves.size() / 2]["pageno"].as_int() - 1) * page_size);
  file << std::string(static_cast<std::size_t>(page_size), '\xA5');
  return id;
}

TEST(StoreFaults, DamageMetWhileServingIsShownAndOneRestartRepairsIt) {
  TempDir home;
  const fs::path db = home / "data" / "zoral" / "zoral.db";
  BackendProcess(home, {}).stop();
  add_notes(*database::open_connection(db), 600);

  BackendProcess serving(home, {});
  auto store = database::open_connection(db);
  // The latest version of every page in the file itself, so the damage below is what gets read.
  store->query("PRAGMA wal_checkpoint(TRUNCATE)");
  const auto damaged_note = damage_a_notes_page(*store, db);
  // A write from outside makes each of the back end's connections read its pages afresh.
  store->execute("UPDATE settings SET value = value WHERE key = 'lock_enabled'");
  store.reset();

  EXPECT_EQ(Json::parse(serving.get("/api/health").body), Json::parse(R"({"status": "ok", "version": "0.1.0"})"));
  EXPECT_GE(serving.get("/api/notes/" + damaged_note).status, 500);
  EXPECT_EQ(Json::parse(serving.get("/api/health").body),
            Json::parse(R"({"status": "ok", "version": "0.1.0", "database": {"status": "damaged",
                           "detail": "The database is damaged; restart Zoral to repair it"}})"));
  EXPECT_EQ(serving.stop(), 0);
  // The first reader to meet the damage words the mark: the request above, or the start-up's
  // deferred check when it reaches the page later than the damage was written.
  EXPECT_NE(serving.output().find("| ERROR | zoral.database | The database is damaged ("), std::string::npos)
      << serving.output();
  EXPECT_EQ(backups_in(db.parent_path()), 0u);

  BackendProcess restarted(home, {});
  EXPECT_EQ(backups_in(db.parent_path()), 1u);
  EXPECT_EQ(restarted.get("/api/notes").status, 200);
  EXPECT_EQ(restarted.get("/api/notes/note-0").status, 200);
  EXPECT_FALSE(Json::parse(restarted.get("/api/health").body).contains("database"));
}

TEST(StoreFaults, AFullDiskEndsTheStartAndLeavesTheStoreAsItWas) {
  SmallDisk disk(8 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small disk: " << disk.reason();
  TempDir home;
  const BackendOptions on_disk{.env = {{"XDG_DATA_HOME", (disk / "data").string()}}};
  const fs::path db = disk / "data" / "zoral" / "zoral.db";
  {
    BackendProcess first(home, on_disk);
    call_json(first, "POST", "/api/notes", 201, R"({"title": "Kept", "text": "written before the disk filled"})");
    EXPECT_EQ(first.stop(), 0);
  }
  const std::string bytes = file_text(db);
  disk.fill();

  BackendOptions full = on_disk;
  full.wait_until_healthy = false;
  BackendProcess refused(home, full);
  const auto status = refused.wait_for_exit(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value()) << refused.output();
  EXPECT_NE(*status, 0);
  EXPECT_NE(refused.output().find("Application startup failed: No space left on device: "), std::string::npos)
      << refused.output();
  EXPECT_EQ(refused.output().find("Database integrity issue"), std::string::npos) << refused.output();
  EXPECT_EQ(backups_in(db.parent_path()), 0u);
  EXPECT_TRUE(fs::exists(db.string() + ".clean-shutdown"));
  EXPECT_EQ(file_text(db), bytes);

  disk.free_space();
  BackendProcess restarted(home, on_disk);
  const auto notes = call_json(restarted, "GET", "/api/notes", 200);
  EXPECT_NE(notes.dump().find("written before the disk filled"), std::string::npos) << notes.dump();
}

}  // namespace
}  // namespace zoral::test
