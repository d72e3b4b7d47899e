-- Tags under their normalised names, and their links to items (entity type, entity id).
-- Tags are deleted outright and take their links with them.
CREATE TABLE IF NOT EXISTS tags (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    display_name TEXT NOT NULL,
    color TEXT,
    usage_count INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

-- Only the user's edits count as changes of the tag; usage_count follows every tagging.
CREATE TRIGGER IF NOT EXISTS tags_touch_updated_at AFTER UPDATE OF display_name, color ON tags
FOR EACH ROW WHEN NEW.updated_at IS OLD.updated_at
BEGIN
    UPDATE tags SET updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = NEW.id;
END;

-- Device sync gives its own link ids; other writers leave the id to the store.
CREATE TABLE IF NOT EXISTS entity_tags (
    id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    tag_id TEXT NOT NULL REFERENCES tags (id) ON DELETE CASCADE,
    entity_type TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    UNIQUE (tag_id, entity_type, entity_id)
);

CREATE INDEX IF NOT EXISTS idx_entity_tags_entity ON entity_tags (entity_type, entity_id);

-- usage_count is the number of links, whoever writes them (the tag routes, enrichment, device
-- sync): listing, search and the popular list order by it.
CREATE TRIGGER IF NOT EXISTS entity_tags_count_insert AFTER INSERT ON entity_tags
BEGIN
    UPDATE tags SET usage_count = usage_count + 1 WHERE id = NEW.tag_id;
END;

CREATE TRIGGER IF NOT EXISTS entity_tags_count_delete AFTER DELETE ON entity_tags
BEGIN
    UPDATE tags SET usage_count = usage_count - 1 WHERE id = OLD.tag_id;
END;
