// The folders service against the shipped schema: placement, the name rule (top level included),
// moves between folders of the right kind, deletion detaching items, order, filing by name, counts.
#include "services/content/folders.hpp"

#include <gtest/gtest.h>

#include "support/migrated_db.hpp"
#include "support/recording_push_buffer.hpp"

namespace zoral::test {
namespace {

using services::content::FolderWithCount;

// Only fills the request and stores nothing. No parent means the top level, and a sort order of 0
// means that no position was asked for.
models::content::FolderCreate folder_of(const std::string& entity_type, const std::string& name,
                                        std::optional<std::string> parent_id = std::nullopt,
                                        std::int64_t sort_order = 0) {
  models::content::FolderCreate folder;
  folder.name = name;
  folder.entity_type = entity_type;
  folder.parent_id = std::move(parent_id);
  folder.sort_order = sort_order;
  return folder;
}

// Every test gets a migrated database of its own and a recorder for pushed changes. Since the
// create helper pushes too, tests that compare the whole list of pushes clear it after their
// setup.
class FoldersService : public ::testing::Test {
 protected:
  std::string create(const std::string& entity_type, const std::string& name,
                     std::optional<std::string> parent_id = std::nullopt) {
    return services::content::create_folder(*db, folder_of(entity_type, name, std::move(parent_id))).folder.base.id;
  }
  // Writes straight to the table, so nothing is pushed and the folder is not checked. That allows
  // deleted notes and folder ids that do not exist.
  void add_note(const std::string& id, std::optional<std::string> folder_id, int is_deleted = 0,
                const char* source = "manual") {
    db->execute("INSERT INTO notes (id, text, folder_id, is_deleted, source) VALUES (?, 'x', ?, ?, ?)",
                {id, folder_id, is_deleted, source});
  }
  // The table name is joined into the SQL because a parameter can only stand for a value. The item
  // must exist, as the row is dereferenced unchecked.
  std::optional<std::string> folder_of_item(const std::string& table, const std::string& id) {
    return (*db->query_one("SELECT folder_id FROM " + table + " WHERE id = ?", {id}))["folder_id"].as_optional_text();
  }

  MigratedDatabase db;
  ScopedPushRecorder pushes;
};

TEST_F(FoldersService, NewFoldersGoAfterTheLastOfTheirTypeUnlessGivenAPosition) {
  // The cases build on each other. Two notes without a position get 0 and 1, and the read starts
  // at 0 again because types count separately. A requested 5 is kept, so the next note gets 5 + 1
  // = 6. A negative position counts as none and gives 7.
  struct Case {
    const char* entity_type;
    std::int64_t requested, stored;
  } cases[] = {{"note", 0, 0}, {"note", 0, 1}, {"read", 0, 0}, {"note", 5, 5}, {"note", 0, 6}, {"note", -3, 7}};
  int n = 0;
  for (const auto& c : cases) {
    const auto folder =
        services::content::create_folder(*db, folder_of(c.entity_type, "f" + std::to_string(n++), {}, c.requested));
    // The counter has already moved on, so a failure message numbers the cases from 1.
    EXPECT_EQ(folder.folder.sort_order, c.stored) << n;
    EXPECT_EQ(pushes->changes().back(), (PushedChange{folder.folder.base.id, "folder", "upsert"}));
  }
}

TEST_F(FoldersService, ANameIsTakenOncePerTypeAndParentAlsoAtTheTopLevel) {
  // A top-level folder has NULL as its parent, and SQL does not treat two NULLs as equal. The name
  // rule therefore needs its own check here, besides the one below a parent.
  const std::string work = create("note", "Work");
  create("note", "Sub", work);
  struct Case {
    const char* what;
    models::content::FolderCreate folder;
    bool taken;
  } cases[] = {
      {"top level again", folder_of("note", "Work"), true},
      {"same parent again", folder_of("note", "Sub", work), true},
      {"another type", folder_of("read", "Work"), false},
      {"under a parent", folder_of("note", "Work", work), false},
      {"another parent", folder_of("note", "Sub", "elsewhere"), false},
      {"names differ in case", folder_of("note", "work"), false},
  };
  // Accepted folders stay in the database for the cases after them. The parent "elsewhere" does
  // not exist, and creation takes it all the same.
  for (const auto& c : cases) {
    if (c.taken)
      EXPECT_THROW(services::content::create_folder(*db, c.folder), services::content::FolderNameTaken) << c.what;
    else
      EXPECT_NO_THROW(services::content::create_folder(*db, c.folder)) << c.what;
  }

  // Moving a folder to the top level where its name is taken is refused the same way.
  const std::string nested_work = create("note", "Work", "another-parent");
  models::content::FolderUpdate to_top;
  // An explicit null asks for the top level, whereas a field that is not set would leave the
  // parent alone.
  to_top.parent_id = utils::Field<std::string>::null();
  EXPECT_THROW(services::content::update_folder(*db, nested_work, to_top), services::content::FolderNameTaken);
}

TEST_F(FoldersService, UpdateWritesSentFieldsNullsIncludedAndPushesOnlyWhenSomethingWasSent) {
  const std::string parent = create("find", "Tools");
  auto create_child = folder_of("find", "Apps", parent);
  // Gives the later null something to clear, as otherwise the color would be empty anyway.
  create_child.color = "red";
  const std::string child = services::content::create_folder(*db, create_child).folder.base.id;
  pushes->clear();

  models::content::FolderUpdate update;
  update.parent_id = utils::Field<std::string>::null();
  update.color = utils::Field<std::string>::null();
  update.is_collapsed = utils::Field<bool>::of(true);
  const auto updated = services::content::update_folder(*db, child, update);
  EXPECT_EQ(updated->folder.parent_id, std::nullopt);
  EXPECT_EQ(updated->folder.color, std::nullopt);
  EXPECT_TRUE(updated->folder.is_collapsed);
  // The name was not sent, so it keeps its value.
  EXPECT_EQ(updated->folder.name, "Apps");
  // An empty update still answers the folder but writes nothing. The single push checked next
  // therefore belongs to the update before it.
  EXPECT_EQ(services::content::update_folder(*db, child, {})->folder.base.id, child);
  EXPECT_EQ(pushes->changes(), (std::vector<PushedChange>{{child, "folder", "upsert"}}));
  // An unknown id gives an empty result and no exception.
  EXPECT_FALSE(services::content::update_folder(*db, "missing", update));
}

TEST_F(FoldersService, ItemsMoveOnlyIntoFoldersOfTheirOwnType) {
  const std::string notes = create("note", "Notes");
  const std::string reads = create("read", "Reads");
  add_note("n1", std::nullopt);
  // The second read is soft-deleted, so it cannot be moved even though the folder has the right
  // type.
  db->execute("INSERT INTO reads (id, url, is_deleted) VALUES ('r1', 'https://a', 0), ('r2', 'https://b', 1)");
  pushes->clear();

  struct Case {
    const char *what, *entity_type, *item;
    std::optional<std::string> folder;
    bool moved;
  } cases[] = {
      {"note into a read folder", "note", "n1", reads, false},
      {"note into a missing folder", "note", "n1", "missing", false},
      {"note into its folder", "note", "n1", notes, true},
      {"again: already there", "note", "n1", notes, true},
      {"read into its folder", "read", "r1", reads, true},
      {"a deleted read", "read", "r2", reads, false},
      {"a missing note", "note", "n9", std::nullopt, false},
  };
  // The order of the cases matters: the repeated move relies on the one before it having put the
  // note in place.
  for (const auto& c : cases)
    EXPECT_EQ(services::content::move_item_to_folder(*db, c.entity_type, c.item, c.folder), c.moved) << c.what;
  EXPECT_EQ(folder_of_item("notes", "n1"), notes);
  EXPECT_EQ(folder_of_item("reads", "r2"), std::nullopt);
  // Refused moves push nothing. A move to the folder the item is already in counts as done and is
  // pushed again, hence n1 twice.
  EXPECT_EQ(pushes->changes(),
            (std::vector<PushedChange>{{"n1", "note", "upsert"}, {"n1", "note", "upsert"}, {"r1", "read", "upsert"}}));

  // Without a folder there is no type to compare. The item is simply taken out of its folder,
  // provided it exists.
  EXPECT_TRUE(services::content::move_item_to_folder(*db, "note", "n1", std::nullopt));
  EXPECT_EQ(folder_of_item("notes", "n1"), std::nullopt);
}

TEST_F(FoldersService, DeletingAFolderDetachesAllItsItemsAndKeepsSubFolders) {
  const std::string doomed = create("note", "Doomed");
  const std::string kept = create("note", "Kept");
  const std::string child = create("note", "Child", doomed);
  add_note("live", doomed);
  add_note("deleted", doomed, 1);
  add_note("other", kept);
  pushes->clear();

  EXPECT_TRUE(services::content::delete_folder(*db, doomed));
  // The folder row is really gone after the first call, so the second has nothing to delete.
  EXPECT_FALSE(services::content::delete_folder(*db, doomed));
  EXPECT_EQ(folder_of_item("notes", "live"), std::nullopt);
  // Deleted notes are detached as well, so no soft-deleted row goes on pointing at the folder.
  EXPECT_EQ(folder_of_item("notes", "deleted"), std::nullopt);
  EXPECT_EQ(folder_of_item("notes", "other"), kept);
  // The child keeps the id of its deleted parent, so code that follows parent ids must expect one
  // that leads nowhere.
  EXPECT_EQ(services::content::get_folder(*db, child)->folder.parent_id, doomed);
  // The live note it moved travels too; the deleted one has nothing to say.
  EXPECT_EQ(pushes->changes(), (std::vector<PushedChange>{{doomed, "folder", "delete"}, {"live", "note", "upsert"}}));
}

TEST_F(FoldersService, ReorderSetsPositionsOfFoldersOfTheTypeOnly) {
  const std::string a = create("note", "A"), b = create("note", "B"), r = create("read", "R");
  create("read", "R2");
  pushes->clear();
  // A position is the index in the list as sent: b gets 0 and a gets 3. The read folder and the
  // unknown id are skipped but still use up 1 and 2.
  const auto listed = services::content::reorder_folders(*db, "note", {b, r, "missing", a});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].folder.base.id, b);
  EXPECT_EQ(listed[0].folder.sort_order, 0);
  EXPECT_EQ(listed[1].folder.sort_order, 3);
  // Had the list applied to the read folder, it would now be at 1 instead of 0.
  EXPECT_EQ(services::content::get_folder(*db, r)->folder.sort_order, 0);
  // Only folders whose position was set are pushed, in the order of the list.
  EXPECT_EQ(pushes->changes(), (std::vector<PushedChange>{{b, "folder", "upsert"}, {a, "folder", "upsert"}}));
}

TEST_F(FoldersService, FilingByNameReusesAFolderOfTheSameTypeIgnoringAsciiCase) {
  // A decoy: it matches the name searched for below exactly, but has the wrong type.
  create("note", "technology");
  const std::string technology = create("read", "Technology");
  const std::string nested = create("read", "Deep", technology);
  EXPECT_EQ(services::content::get_or_create_folder_by_name(*db, "technology", "read").folder.base.id, technology);
  // The search covers folders at any depth, so a nested one is reused instead of a second one
  // being made at the top.
  EXPECT_EQ(services::content::get_or_create_folder_by_name(*db, "Deep", "read").folder.base.id, nested);
  pushes->clear();
  // Both folders of this name belong to other types, so a new one is made at the top level, at the
  // first position of its type.
  const auto created = services::content::get_or_create_folder_by_name(*db, "Technology", "find");
  EXPECT_EQ(created.folder.parent_id, std::nullopt);
  EXPECT_EQ(created.folder.sort_order, 0);
  EXPECT_EQ(pushes->changes(), (std::vector<PushedChange>{{created.folder.base.id, "folder", "upsert"}}));
}

TEST_F(FoldersService, CountsCoverLiveItemsOfTheTypeAndFoldersThatAreGone) {
  const std::string work = create("note", "Work");
  add_note("a", work);
  add_note("b", work, 0, "onboarding_preview");
  add_note("c", work, 1);
  add_note("d", std::nullopt);
  // Leaves a note in a folder that has no row, which must still be counted under that id.
  add_note("e", "gone-folder");
  db->execute("INSERT INTO reads (id, url, folder_id) VALUES ('r', 'https://a', ?)", {work});

  const auto counts = services::content::get_all_counts_by_type(*db, "note");
  // Counts a, b, d and e, while c is deleted. The folder counts add up to only 3 because d lies in
  // no folder. The sample note b counts like any other.
  EXPECT_EQ(counts.all, 4);
  EXPECT_EQ(counts.folders, (std::map<std::string, std::int64_t>{{work, 2}, {"gone-folder", 1}}));
  // The read filed under this note folder is left out, since items are counted by the folder's own
  // type.
  EXPECT_EQ(services::content::get_folder(*db, work)->item_count, 2);
  // A type without items gives zero and an empty object, so callers need not handle null.
  EXPECT_EQ(services::content::get_all_counts_by_type(*db, "find").to_json().dump(), R"({"all":0,"folders":{}})");
}

TEST_F(FoldersService, ListingGoesByTypeThenPositionThenName) {
  create("read", "Zeta");
  const std::string b = create("note", "B");
  const std::string a = create("note", "A");
  // B now stands before A by position, which shows that the next step is what changes the order.
  services::content::reorder_folders(*db, "note", {b, a});
  // Puts both note folders at position 0, so that only the name can decide between them. Zeta is
  // at 0 too but comes last, because its type sorts after "note".
  db->execute("UPDATE folders SET sort_order = 0 WHERE id = ?", {a});
  std::vector<std::string> names;
  for (const auto& folder : services::content::list_folders(*db)) names.push_back(folder.folder.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "Zeta"}));
}

}  // namespace
}  // namespace zoral::test
