-- The knowledge graph's tables: entities with their aliases, links of content items to entities,
-- co-occurrence edges, embeddings with the stored similarities between items, and threads with
-- their entities and content. Search reads them to badge and expand its results.
CREATE TABLE IF NOT EXISTS kg_entities (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    normalised_name TEXT NOT NULL,
    entity_type TEXT NOT NULL,
    source TEXT,
    confidence REAL,
    zoral_person_id TEXT,
    mention_count INTEGER NOT NULL DEFAULT 0,
    first_seen_at TEXT DEFAULT CURRENT_TIMESTAMP,
    last_seen_at TEXT DEFAULT CURRENT_TIMESTAMP,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    is_active INTEGER NOT NULL DEFAULT 1
);

CREATE INDEX IF NOT EXISTS idx_kg_entities_normalised ON kg_entities (normalised_name, entity_type);
CREATE INDEX IF NOT EXISTS idx_kg_entities_person ON kg_entities (zoral_person_id);

CREATE TABLE IF NOT EXISTS kg_entity_aliases (
    id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    entity_id TEXT NOT NULL,
    alias TEXT NOT NULL,
    alias_type TEXT NOT NULL,
    UNIQUE (entity_id, alias, alias_type)
);

CREATE INDEX IF NOT EXISTS idx_kg_entity_aliases_alias ON kg_entity_aliases (alias, alias_type);

CREATE TABLE IF NOT EXISTS kg_content_entities (
    id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    content_type TEXT NOT NULL,
    content_id TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    relationship TEXT NOT NULL,
    extraction_method TEXT,
    confidence REAL,
    context_snippet TEXT,
    content_date TEXT,
    UNIQUE (content_type, content_id, entity_id, relationship)
);

-- Expansion walks from entities to the items that share them.
CREATE INDEX IF NOT EXISTS idx_kg_content_entities_entity ON kg_content_entities (entity_id, content_type, content_id);

CREATE TABLE IF NOT EXISTS kg_entity_relationships (
    id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    source_entity_id TEXT NOT NULL,
    target_entity_id TEXT NOT NULL,
    relationship_type TEXT NOT NULL,
    strength REAL NOT NULL DEFAULT 0,
    evidence_count INTEGER NOT NULL DEFAULT 0,
    last_seen_at TEXT DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (source_entity_id, target_entity_id, relationship_type)
);

-- An edge counts from either end.
CREATE INDEX IF NOT EXISTS idx_kg_entity_relationships_target ON kg_entity_relationships (target_entity_id);

CREATE TABLE IF NOT EXISTS kg_embeddings (
    content_type TEXT NOT NULL,
    content_id TEXT NOT NULL,
    chunk_index INTEGER NOT NULL,
    chunk_text TEXT,
    embedding BLOB,
    text_hash TEXT,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    retry_count INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    UNIQUE (content_type, content_id, chunk_index)
);

CREATE TABLE IF NOT EXISTS kg_content_similarities (
    source_type TEXT NOT NULL,
    source_id TEXT NOT NULL,
    target_type TEXT NOT NULL,
    target_id TEXT NOT NULL,
    similarity REAL NOT NULL
);

-- Neighbours of one source, best first.
CREATE INDEX IF NOT EXISTS idx_kg_content_similarities_source
    ON kg_content_similarities (source_type, source_id, similarity);

CREATE TABLE IF NOT EXISTS kg_threads (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL DEFAULT 'Unnamed Thread',
    description TEXT,
    status TEXT NOT NULL DEFAULT 'active',
    content_count INTEGER NOT NULL DEFAULT 0,
    entity_count INTEGER NOT NULL DEFAULT 0,
    first_activity_at TEXT,
    last_activity_at TEXT,
    parent_thread_id TEXT,
    archive_reason TEXT,
    renamed_at TEXT,
    previous_names_json TEXT,
    top_entities_at_naming TEXT,
    naming_retry_count INTEGER NOT NULL DEFAULT 0,
    naming_last_error TEXT,
    intensity_score REAL NOT NULL DEFAULT 0,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS kg_thread_entities (
    id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    thread_id TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    weight REAL NOT NULL DEFAULT 1.0,
    UNIQUE (thread_id, entity_id)
);

CREATE INDEX IF NOT EXISTS idx_kg_thread_entities_entity ON kg_thread_entities (entity_id);

CREATE TABLE IF NOT EXISTS kg_thread_content (
    id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    thread_id TEXT NOT NULL,
    content_type TEXT NOT NULL,
    content_id TEXT NOT NULL,
    relevance_score REAL,
    content_date TEXT,
    UNIQUE (thread_id, content_type, content_id)
);

-- Thread badges look an item's threads up by the item.
CREATE INDEX IF NOT EXISTS idx_kg_thread_content_item ON kg_thread_content (content_type, content_id);
