-- The six full-text indexes again, with a one-letter prefix index beside the two- and three-letter
-- ones: the search box searches from the first letter typed, and without that index a one-letter
-- prefix merges the lists of every word that starts with it. Column order and content are as before;
-- each index is refilled from its content table, so running this again rebuilds the same indexes.

DROP TABLE IF EXISTS notes_fts;
CREATE VIRTUAL TABLE notes_fts USING fts5 (
    title, text, summary,
    tokenize = 'unicode61 remove_diacritics 2',
    prefix = '1 2 3'
);
INSERT INTO notes_fts (rowid, title, text, summary)
    SELECT rowid, title, text, summary FROM notes WHERE is_deleted = 0;

DROP TABLE IF EXISTS reads_fts;
CREATE VIRTUAL TABLE reads_fts USING fts5 (
    title, summary, notes,
    tokenize = 'unicode61 remove_diacritics 2',
    prefix = '1 2 3'
);
INSERT INTO reads_fts (rowid, title, summary, notes)
    SELECT rowid, title, summary, notes FROM reads WHERE is_deleted = 0;

DROP TABLE IF EXISTS finds_fts;
CREATE VIRTUAL TABLE finds_fts USING fts5 (
    name, description, summary, why_interesting,
    tokenize = 'unicode61 remove_diacritics 2',
    prefix = '1 2 3'
);
INSERT INTO finds_fts (rowid, name, description, summary, why_interesting)
    SELECT rowid, name, description, summary, why_interesting FROM finds WHERE is_deleted = 0;

DROP TABLE IF EXISTS people_fts;
CREATE VIRTUAL TABLE people_fts USING fts5 (
    name, nickname, company, role, notes,
    tokenize = 'unicode61 remove_diacritics 2',
    prefix = '1 2 3'
);
INSERT INTO people_fts (rowid, name, nickname, company, role, notes)
    SELECT rowid, name, nickname, company, role, notes FROM people WHERE is_deleted = 0;

DROP TABLE IF EXISTS events_fts;
CREATE VIRTUAL TABLE events_fts USING fts5 (
    title, description, location, organizer_name, attendees_text,
    tokenize = 'unicode61 remove_diacritics 2',
    prefix = '1 2 3'
);
INSERT INTO events_fts (rowid, title, description, location, organizer_name, attendees_text)
    SELECT fts_rowid, title, description, location, organizer_name, attendees_text FROM events_fts_rows;

DROP TABLE IF EXISTS digests_fts;
CREATE VIRTUAL TABLE digests_fts USING fts5 (
    headline, content, key_topics_text,
    tokenize = 'unicode61 remove_diacritics 2',
    prefix = '1 2 3'
);
INSERT INTO digests_fts (rowid, headline, content, key_topics_text)
    SELECT fts_rowid, headline, content, key_topics_text FROM digests_fts_rows WHERE content IS NOT NULL;
