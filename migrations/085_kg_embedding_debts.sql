-- Items whose embeddings are owed. A row with retry_count 0 waits for the runner (the cloud was
-- off, unreachable or over budget, the machine on battery, or only part of the item was stored);
-- a row with a count is in the retry service's hands, the count being its failed attempts in a
-- row and last_error the latest failure. Embedding rows never carry these states: every
-- kg_embeddings row holds a vector.
CREATE TABLE IF NOT EXISTS kg_embedding_debts (
    content_type TEXT NOT NULL,
    content_id TEXT NOT NULL,
    retry_count INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (content_type, content_id)
) WITHOUT ROWID;

-- The runner takes owed items oldest first; the sweep takes exhausted ones of the last 30 days.
CREATE INDEX IF NOT EXISTS idx_kg_embedding_debts_count ON kg_embedding_debts (retry_count, updated_at);

-- The similarity scan reads every item's first chunk.
CREATE INDEX IF NOT EXISTS idx_kg_embeddings_chunk ON kg_embeddings (chunk_index);
