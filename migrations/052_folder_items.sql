-- The folder_id columns of the items: the per-folder counts read them for every folder listing,
-- and deleting a folder detaches its items through them, soft-deleted ones included.
CREATE INDEX IF NOT EXISTS idx_notes_folder ON notes (folder_id, is_deleted);
CREATE INDEX IF NOT EXISTS idx_reads_folder ON reads (folder_id, is_deleted);
CREATE INDEX IF NOT EXISTS idx_finds_folder ON finds (folder_id, is_deleted);
