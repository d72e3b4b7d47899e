-- User preferences and flags: one row per key, the value as JSON text.
-- Seeds the keys that are only ever updated, never inserted, by their owners.
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);

INSERT OR IGNORE INTO settings (key, value) VALUES
    ('lock_password_hash', 'null'),
    ('lock_enabled', 'false'),
    ('person_interactions_populated', 'false'),
    ('display_name', '"User"');
