-- References from one note to another, as notes synced from other devices carry them; at most
-- one row per pair. Written by the device sync apply only, read by the note's sync blob.
CREATE TABLE IF NOT EXISTS note_links (
    id TEXT PRIMARY KEY,
    source_note_id TEXT NOT NULL,
    target_note_id TEXT NOT NULL,
    mention_text TEXT NOT NULL DEFAULT '',
    UNIQUE (source_note_id, target_note_id)
);
