-- The note list goes newest first by the instant each timestamp names, not by its text, whose
-- offsets put the order wrong after a change of time zone. Live timestamps with an offset are read
-- in that order from the first index, on exactly the expression the list orders them by; those
-- without one (imported wall times, which read as local time and so cannot be indexed as
-- instants) are found through the second. Both hold live rows only (no index is led by the
-- deletion flag: see migration 130).
CREATE INDEX IF NOT EXISTS idx_notes_live_instant
    ON notes (stored_instant(timestamp, 'utc')) WHERE is_deleted = 0;
CREATE INDEX IF NOT EXISTS idx_notes_live_offsetless
    ON notes (timestamp)
    WHERE is_deleted = 0 AND NOT (timestamp GLOB '*[+-][0-9][0-9]:[0-9][0-9]' OR timestamp GLOB '*Z');
