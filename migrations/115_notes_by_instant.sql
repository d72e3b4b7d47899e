-- The note list goes newest first by the instant each timestamp names, not by its text, whose
-- offsets put the order wrong after a change of time zone. Timestamps with an offset are read in
-- that order from the first index, on exactly the expression the list orders them by; those
-- without one (imported wall times, which read as local time and so cannot be indexed as
-- instants) are found through the second.
CREATE INDEX IF NOT EXISTS idx_notes_live_instant
    ON notes (is_deleted, strftime('%Y-%m-%dT%H:%M:%fZ', CASE WHEN timestamp GLOB '[0-9]*' THEN timestamp END));
CREATE INDEX IF NOT EXISTS idx_notes_live_offsetless
    ON notes (is_deleted)
    WHERE NOT (timestamp GLOB '*[+-][0-9][0-9]:[0-9][0-9]' OR timestamp GLOB '*Z');
