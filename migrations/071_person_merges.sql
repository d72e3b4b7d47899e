-- Where each merged-away person went. Note markup keeps the old person's id in its mentions;
-- mention linking follows this table to the person that took the merged one in. A merge into a
-- person that was itself a target re-points the older rows, so one look-up gives the final one.
CREATE TABLE IF NOT EXISTS person_merges (
    source_id TEXT PRIMARY KEY,
    target_id TEXT NOT NULL,
    merged_at TEXT DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX IF NOT EXISTS idx_person_merges_target_id ON person_merges (target_id);
