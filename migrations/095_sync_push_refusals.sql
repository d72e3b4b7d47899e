-- Changes the cloud service refused on their own (a lasting refusal of a batch, narrowed down to
-- the items refused alone). A refusal parks the change it names (content_id at change_seq): the
-- queue row stays unpushed and out of the flushes until the next start clears the table, or a
-- newer change of the item counts change_seq past it.
CREATE TABLE IF NOT EXISTS sync_push_refusals (
    content_id TEXT PRIMARY KEY,
    content_type TEXT NOT NULL,
    change_seq INTEGER NOT NULL,
    error TEXT NOT NULL,
    refused_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
) WITHOUT ROWID;
