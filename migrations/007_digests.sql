-- Digests from the cloud service and their full-text index; the declared rowid keeps
-- digests_fts keys stable. Only digests with content belong in the index.
CREATE TABLE IF NOT EXISTS digests (
    rowid INTEGER PRIMARY KEY,
    id TEXT NOT NULL UNIQUE,
    action_id TEXT,
    headline TEXT,
    content TEXT,
    sequence_number INTEGER,
    sources TEXT DEFAULT '[]',
    sources_web_count INTEGER NOT NULL DEFAULT 0,
    sources_kg_count INTEGER NOT NULL DEFAULT 0,
    context_stale INTEGER NOT NULL DEFAULT 0,
    key_topics TEXT DEFAULT '[]',
    deliver_at TEXT,
    generated_at TEXT,
    delivered_at TEXT,
    status TEXT,
    read_at TEXT,
    promoted_to_note_id TEXT
);

-- Column order is part of the format: keyword search weights the columns by position.
CREATE VIRTUAL TABLE IF NOT EXISTS digests_fts USING fts5 (
    headline, content, key_topics_text,
    tokenize = 'unicode61 remove_diacritics 2',
    prefix = '2 3'
);

-- What digests_fts holds for each digest: key_topics_text is the key topics joined by single
-- spaces; anything but a JSON array of strings gives empty text. The CASE arms run in order,
-- so json_each never sees malformed JSON.
CREATE VIEW IF NOT EXISTS digests_fts_rows AS
SELECT
    d.id AS id,
    d.rowid AS fts_rowid,
    d.headline AS headline,
    d.content AS content,
    CASE
        WHEN d.key_topics IS NULL OR NOT json_valid(d.key_topics) THEN ''
        WHEN json_type(d.key_topics) <> 'array' THEN ''
        WHEN EXISTS (SELECT 1 FROM json_each(d.key_topics) WHERE type <> 'text') THEN ''
        ELSE coalesce((SELECT group_concat(value, ' ') FROM json_each(d.key_topics)), '')
    END AS key_topics_text
FROM digests AS d;
