-- Live items by folder: the folder counts read only this index (is_deleted first, so one range
-- of it holds every live item, in folder order and without visiting the rows).
CREATE INDEX IF NOT EXISTS idx_notes_live_folder ON notes (is_deleted, folder_id);
CREATE INDEX IF NOT EXISTS idx_reads_live_folder ON reads (is_deleted, folder_id);
CREATE INDEX IF NOT EXISTS idx_finds_live_folder ON finds (is_deleted, folder_id);
