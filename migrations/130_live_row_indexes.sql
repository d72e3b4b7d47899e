-- The deletion flag leads no index any more. An index on the 0/1 flag, alone or first, looks
-- selective to sampled statistics (and ties with the right index when there are none), so the
-- planner took it over the index a lookup needs (a person by name, a note by source, event or
-- meeting, the graph's polls) and sorted every live row. Live rows are now partial indexes: only a
-- query that asks for live rows (`is_deleted = 0`, written as such) can use one, and it cannot
-- pass for a lookup on anything else.
DROP INDEX IF EXISTS idx_notes_is_deleted;
DROP INDEX IF EXISTS idx_reads_is_deleted;
DROP INDEX IF EXISTS idx_finds_is_deleted;
DROP INDEX IF EXISTS idx_people_is_deleted;

DROP INDEX IF EXISTS idx_notes_live_folder;
DROP INDEX IF EXISTS idx_reads_live_folder;
DROP INDEX IF EXISTS idx_finds_live_folder;
CREATE INDEX IF NOT EXISTS idx_notes_live_folder ON notes (folder_id) WHERE is_deleted = 0;
CREATE INDEX IF NOT EXISTS idx_reads_live_folder ON reads (folder_id) WHERE is_deleted = 0;
CREATE INDEX IF NOT EXISTS idx_finds_live_folder ON finds (folder_id) WHERE is_deleted = 0;

DROP INDEX IF EXISTS idx_reads_live_date_added;
DROP INDEX IF EXISTS idx_notes_live_created_at;
DROP INDEX IF EXISTS idx_finds_live_created_at;
CREATE INDEX IF NOT EXISTS idx_reads_live_date_added ON reads (date_added) WHERE is_deleted = 0;
CREATE INDEX IF NOT EXISTS idx_notes_live_created_at ON notes (created_at) WHERE is_deleted = 0;
CREATE INDEX IF NOT EXISTS idx_finds_live_created_at ON finds (created_at) WHERE is_deleted = 0;
