-- The user's switches for the AI features: one row per key, written only when a setting is
-- changed (a key without a row has its default). Values are "true", "false" or any other text.
CREATE TABLE IF NOT EXISTS ai_settings (
    setting_key TEXT NOT NULL UNIQUE,
    setting_value TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
