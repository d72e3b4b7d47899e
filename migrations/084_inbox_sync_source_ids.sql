-- Each inbox item of the browser extension is stored at most once: the inbox sync looks its
-- cloud id up in sync_source_id (deleted rows included), and the unique index refuses a second
-- row for one item. Rows that already share an id keep their content; all but the first lose
-- the id, so the index can be built.
UPDATE reads SET sync_source_id = NULL
WHERE sync_source_id IS NOT NULL
  AND rowid NOT IN (SELECT MIN(rowid) FROM reads WHERE sync_source_id IS NOT NULL GROUP BY sync_source_id);
UPDATE finds SET sync_source_id = NULL
WHERE sync_source_id IS NOT NULL
  AND rowid NOT IN (SELECT MIN(rowid) FROM finds WHERE sync_source_id IS NOT NULL GROUP BY sync_source_id);

CREATE UNIQUE INDEX IF NOT EXISTS idx_reads_sync_source_id ON reads (sync_source_id) WHERE sync_source_id IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS idx_finds_sync_source_id ON finds (sync_source_id) WHERE sync_source_id IS NOT NULL;
