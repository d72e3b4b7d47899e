-- Mentions that a note from another device names a person by, while this device does not hold
-- that person yet (its version arrives later): linked in note_people when the person arrives,
-- replaced by each later version of the note, and sent on with the note meanwhile.
CREATE TABLE IF NOT EXISTS sync_pending_mentions (
    note_id TEXT NOT NULL,
    person_id TEXT NOT NULL,
    mention_text TEXT,
    position INTEGER,
    PRIMARY KEY (note_id, person_id)
);

CREATE INDEX IF NOT EXISTS idx_sync_pending_mentions_person ON sync_pending_mentions (person_id);
