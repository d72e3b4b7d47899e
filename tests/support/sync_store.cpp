// The sync test store's rows, written with plain SQL.
#include "support/sync_store.hpp"

namespace zoral::test {

// Leaves title, location, description and attendees unset, so a store seeded with this alone has
// the events but none of the content that seed_sync_store adds to e-ok and e-bad. The ids are
// fixed, which lets rows be matched between two stores seeded separately.
void seed_sync_calendar(database::Connection& connection) {
  // The three events differ in how they state time: e-ok carries an offset (09:00+01:00 is 08:00
  // UTC), e-bad has bare dates and a NULL source, and e-meet uses Z. Changing one of these forms
  // drops that case from the tests that read the store.
  connection.exec_script(R"sql(
    INSERT INTO google_calendars (id, connection_id, name) VALUES ('cal-1', 'conn-1', 'Work');
    INSERT INTO google_calendar_events (id, google_event_id, calendar_id, source, start_time, end_time, created_at) VALUES
      ('e-ok', 'g-ok', 'cal-1', 'google', '2026-01-15T09:00:00+01:00', '2026-01-15T10:00:00+01:00', '2026-01-10 08:00:00'),
      ('e-bad', 'g-bad', 'cal-1', NULL, '2026-01-15', '2026-01-16', '2026-01-10 08:00:00'),
      ('e-meet', 'g-meet', 'cal-1', 'google', '2026-01-16T09:00:00Z', '2026-01-16T10:00:00Z', '2026-01-10 08:00:00');
  )sql");
}

void seed_sync_store(database::Connection& connection) {
  // Has to run first: the script below fills in e-ok and e-bad with UPDATE, and an UPDATE that
  // matches no row changes nothing and reports no error.
  seed_sync_calendar(connection);
  connection.exec_script(R"sql(
    UPDATE google_calendar_events SET title = 'Planning', location = 'Room 1', description = 'Q1',
      attendees = '[{"email": "ann@x.test", "display_name": "Ann", "response_status": "accepted", "is_organizer": true, "is_self": false}]',
      updated_at = '2026-01-11 08:00:00' WHERE id = 'e-ok';
    UPDATE google_calendar_events SET title = 'Offsite', attendees = 'not json' WHERE id = 'e-bad';

    INSERT INTO people (id, name, company, role, notes, created_at, updated_at) VALUES
      ('p-ann', 'Ann Lee', 'Acme', 'CTO', 'Met at the fair', '2026-01-01 09:00:00', '2026-01-02 09:00:00'),
      ('p-bob', 'Bob', NULL, NULL, NULL, '2026-01-01 09:00:00', '2026-01-01 09:00:00'),
      ('p-cy', 'Cy', NULL, NULL, NULL, '2026-01-01 09:00:00', '2026-01-01 09:00:00');
    INSERT INTO people_contacts (id, person_id, contact_type, contact_value, is_primary) VALUES
      ('c-1', 'p-ann', 'email', 'a@x.test', 0),
      ('c-2', 'p-ann', 'email', 'b@x.test', 1),
      ('c-3', 'p-ann', 'email', 'c@x.test', 0),
      ('c-4', 'p-ann', 'phone', '+1 555 0100', 0),
      ('c-5', 'p-bob', 'email', 'a@x.test', 0),
      ('c-6', 'p-bob', 'email', 'c@x.test', 0);
    INSERT INTO google_contacts (id, google_resource_name, connection_id, linked_person_id) VALUES
      ('gc-1', 'people/c123', 'conn-1', 'p-ann');

    INSERT INTO folders (id, name, entity_type, parent_id, color, icon, sort_order, created_at, updated_at) VALUES
      ('fo-notes', 'Work', 'note', NULL, 'blue', 'briefcase', 2, '2026-01-01 08:00:00', '2026-01-01 08:00:00'),
      ('fo-reads', 'Later', 'read', NULL, NULL, NULL, 0, '2026-01-01 08:00:00', '2026-01-01 08:00:00'),
      ('fo-sub', 'Deep', 'note', 'fo-notes', NULL, NULL, 1, '2026-01-01 08:00:00', '2026-01-01 08:00:00');
    INSERT INTO tags (id, name, display_name, color, created_at, updated_at) VALUES
      ('tg-q1', 'q1-planning', 'Q1 Planning', 'red', '2026-01-01T08:00:00.000Z', '2026-01-01T08:00:00.000Z'),
      ('tg-ideas', 'ideas', 'Ideas', NULL, '2026-01-01T08:00:00.000Z', '2026-01-01T08:00:00.000Z');
    INSERT INTO task_lists (id, name, color, sort_order, created_at, updated_at) VALUES
      ('tl-home', 'Home', 'orange', 1, '2026-01-01T08:00:00.000Z', '2026-01-01T08:00:00.000Z');

    INSERT INTO notes (id, title, text, folder_id, is_pinned, source, date, timestamp, created_at, updated_at) VALUES
      ('n-target', 'Target', '<p>The plan</p>', NULL, 0, 'manual', '2026-01-05', '2026-01-05T09:00:00Z',
       '2026-01-05T09:00:00Z', '2026-01-05T09:00:00Z'),
      ('n-main', 'Kick-off',
       '<p>Hi <span class="mention" data-type="mention" data-id="p-ann" data-label="Ann Lee">@Ann Lee</span></p>',
       'fo-notes', 1, 'manual', '2026-01-06', '2026-01-06T15:30:00.123456+05:30',
       '2026-01-06T15:30:00.123456+05:30', '2026-01-06 10:00:05'),
      ('n-meet', 'Planning notes', '<p>Notes</p>', NULL, 0, 'manual', '2026-01-16', '2026-01-16T10:00:00Z',
       '2026-01-16T10:00:00Z', '2026-01-16T10:00:00Z');
    INSERT INTO note_people (id, note_id, person_id, mention_text) VALUES ('np-1', 'n-main', 'p-ann', '@Ann Lee');
    INSERT INTO note_links (id, source_note_id, target_note_id, mention_text) VALUES ('nl-1', 'n-main', 'n-target', 'Target');

    INSERT INTO reads (id, url, title, source_domain, favicon_url, notes, summary, ai_summary_short, excerpt, content,
                       extraction_status, read_status, folder_id, created_at, updated_at) VALUES
      ('r-1', 'https://example.test/a', 'An article', 'example.test', 'https://example.test/icon.png', 'My note',
       'Long summary', '', 'Excerpt', '<p>Article</p>', 'success', 'read', 'fo-reads',
       '2026-01-03 12:00:00', '2026-01-03 12:00:00');
    INSERT INTO finds (id, name, url, description, ai_summary_short, icon_url, source_domain, created_at, updated_at) VALUES
      ('f-1', 'A tool', 'https://tool.test', '', 'Short summary', 'https://tool.test/i.png', 'tool.test',
       '2026-01-04 12:00:00', '2026-01-04 12:00:00');

    INSERT INTO tasks (id, text, description, note_id, list_id, due_date, priority, is_completed, is_current,
                       completed_at, created_at, updated_at) VALUES
      ('t-done', 'Ship it', NULL, NULL, NULL, NULL, 'none', 1, 1, '2026-01-07T10:00:00.000Z',
       '2026-01-06T10:00:00.000Z', '2026-01-07T10:00:00.000Z'),
      ('t-now', 'Write plan', 'Draft first', 'n-main', 'tl-home', '2026-01-08', 'high', 0, 1, NULL,
       '2026-01-06T10:00:00.000Z', '2026-01-06T10:00:00.000Z'),
      ('t-later', 'Someday', NULL, NULL, NULL, NULL, 'low', 0, 0, NULL,
       '2026-01-06T10:00:00.000Z', '2026-01-06T10:00:00.000Z');
    INSERT INTO subtasks (id, task_id, text, due_date, is_completed, completed_at, sort_order, created_at, updated_at) VALUES
      ('s-2', 't-now', 'Second', NULL, 1, '2026-01-07T09:00:00.000Z', 2, '2026-01-06T10:00:00.000Z', '2026-01-06T10:00:00.000Z'),
      ('s-1', 't-now', 'First', '2026-01-07', 0, NULL, 1, '2026-01-06T10:00:00.000Z', '2026-01-06T10:00:00.000Z');

    INSERT INTO entity_tags (id, tag_id, entity_type, entity_id) VALUES
      ('et-1', 'tg-q1', 'note', 'n-main'), ('et-2', 'tg-ideas', 'note', 'n-main'),
      ('et-3', 'tg-ideas', 'read', 'r-1'), ('et-4', 'tg-q1', 'task', 't-now'),
      ('et-5', 'tg-ideas', 'person', 'p-ann'), ('et-6', 'tg-ideas', 'find', 'f-1');

    INSERT INTO settings (key, value) VALUES ('theme', '"dark"'), ('mcp_enabled', 'true');
    UPDATE settings SET value = '"$2b$12$hash"' WHERE key = 'lock_password_hash';
    UPDATE settings SET value = 'true' WHERE key = 'lock_enabled';
  )sql");
}

// Kept by hand beside the seed: an item added there is not covered until its pair is added here.
// The seeded p-cy, n-meet and e-meet have no pair, so the list is shorter than the set of seeded
// rows. Contacts, subtasks, note links and tag assignments have none either, being extras of the
// items they belong to.
std::vector<std::pair<std::string, std::string>> sync_store_items() {
  // The order matters to a caller that applies the items one by one. Folder fo-notes precedes its
  // child fo-sub, n-target precedes n-main, which links to it, and t-now follows both n-main and
  // tl-home, which it refers to. The last pair stands for the settings as a whole: user-settings
  // is not a key of any row seeded above.
  return {{"tag", "tg-q1"},          {"tag", "tg-ideas"},   {"person", "p-ann"},   {"person", "p-bob"},
          {"folder", "fo-notes"},     {"folder", "fo-reads"}, {"folder", "fo-sub"},  {"task_list", "tl-home"},
          {"note", "n-target"},       {"note", "n-main"},     {"read", "r-1"},       {"find", "f-1"},
          {"task", "t-done"},         {"task", "t-now"},      {"task", "t-later"},   {"event", "e-ok"},
          {"event", "e-bad"},         {"settings", "user-settings"}};
}

}  // namespace zoral::test
