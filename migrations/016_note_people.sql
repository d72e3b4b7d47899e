-- Mentions of people in notes, the indexes of the notes reads, and the upkeep of
-- notes.updated_at, which device sync and the knowledge graph read as the time of the last change.
CREATE TABLE IF NOT EXISTS note_people (
    id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    note_id TEXT NOT NULL REFERENCES notes (id),
    person_id TEXT NOT NULL REFERENCES people (id),
    mention_text TEXT,
    position INTEGER,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (note_id, person_id)
);

CREATE INDEX IF NOT EXISTS idx_note_people_person_id ON note_people (person_id);

-- A day's notes newest first, and the notes of an event or a meeting.
CREATE INDEX IF NOT EXISTS idx_notes_date_timestamp ON notes (date, timestamp);
CREATE INDEX IF NOT EXISTS idx_notes_timestamp ON notes (timestamp);
CREATE INDEX IF NOT EXISTS idx_notes_linked_event_id ON notes (linked_event_id);
CREATE INDEX IF NOT EXISTS idx_notes_meeting_id ON notes (meeting_id);

-- A writer that sets updated_at itself (device sync keeps the sender's value) is left alone.
CREATE TRIGGER IF NOT EXISTS notes_updated_at_on_insert AFTER INSERT ON notes
WHEN NEW.updated_at IS NULL
BEGIN
    UPDATE notes SET updated_at = strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now') WHERE rowid = NEW.rowid;
END;

CREATE TRIGGER IF NOT EXISTS notes_updated_at_on_update AFTER UPDATE ON notes
WHEN NEW.updated_at IS OLD.updated_at
BEGIN
    UPDATE notes SET updated_at = strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now') WHERE rowid = NEW.rowid;
END;
