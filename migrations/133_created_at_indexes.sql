-- The recent-activity look-ups read reads and tasks newest first by the time they were created,
-- through a range on the stored text of created_at (the instants' written bounds) like the other
-- content types; these indexes serve that range, over the rows those look-ups ask for.
CREATE INDEX IF NOT EXISTS idx_reads_live_created_at ON reads (created_at) WHERE is_deleted = 0;
CREATE INDEX IF NOT EXISTS idx_tasks_current_created_at ON tasks (created_at) WHERE is_deleted = 0 AND is_current = 1;
