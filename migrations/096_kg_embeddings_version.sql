-- A token that every change to kg_embeddings replaces with a fresh random one, inside the change's
-- own transaction and whichever program or connection makes it. A process that holds the stored
-- vectors in memory compares it with the token its copy was read at: equal tokens mean equal rows.
CREATE TABLE IF NOT EXISTS kg_embeddings_version (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    token BLOB NOT NULL
);
INSERT OR IGNORE INTO kg_embeddings_version (id, token) VALUES (1, randomblob(8));

CREATE TRIGGER IF NOT EXISTS kg_embeddings_version_insert AFTER INSERT ON kg_embeddings
BEGIN
    UPDATE kg_embeddings_version SET token = randomblob(8);
END;
CREATE TRIGGER IF NOT EXISTS kg_embeddings_version_update AFTER UPDATE ON kg_embeddings
BEGIN
    UPDATE kg_embeddings_version SET token = randomblob(8);
END;
CREATE TRIGGER IF NOT EXISTS kg_embeddings_version_delete AFTER DELETE ON kg_embeddings
BEGIN
    UPDATE kg_embeddings_version SET token = randomblob(8);
END;
