-- MCP client profiles: what each assistant that starts the MCP program may read and write,
-- with its call counters. The two built-in profiles come with the schema; a profile created
-- through the routes gets its own "conn-" id.
CREATE TABLE IF NOT EXISTS mcp_connections (
    id TEXT PRIMARY KEY,
    client_id TEXT NOT NULL UNIQUE,
    display_name TEXT,
    client_type TEXT NOT NULL DEFAULT 'external' CHECK (client_type IN ('first_party', 'external')),
    can_read_notes INTEGER NOT NULL DEFAULT 1,
    can_read_reads INTEGER NOT NULL DEFAULT 1,
    can_read_finds INTEGER NOT NULL DEFAULT 1,
    can_read_tasks INTEGER NOT NULL DEFAULT 1,
    can_read_events INTEGER NOT NULL DEFAULT 0,
    can_read_people INTEGER NOT NULL DEFAULT 0,
    can_read_digests INTEGER NOT NULL DEFAULT 1,
    can_create_note INTEGER NOT NULL DEFAULT 1,
    can_create_task INTEGER NOT NULL DEFAULT 0,
    can_save_url INTEGER NOT NULL DEFAULT 0,
    can_add_tag INTEGER NOT NULL DEFAULT 0,
    total_reads INTEGER NOT NULL DEFAULT 0,
    total_writes INTEGER NOT NULL DEFAULT 0,
    first_seen_at TEXT,
    last_seen_at TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- Claude Desktop, which the configuration route sets up, may use everything; any other client
-- falls back to "default", which may use nothing until the user grants it rights.
INSERT OR IGNORE INTO mcp_connections (
    id, client_id, display_name, client_type,
    can_read_notes, can_read_reads, can_read_finds, can_read_tasks, can_read_events, can_read_people,
    can_read_digests, can_create_note, can_create_task, can_save_url, can_add_tag
) VALUES
    ('conn-claude-desktop', 'claude-desktop', 'Claude Desktop', 'first_party', 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1),
    ('conn-default', 'default', 'Other MCP clients', 'external', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
