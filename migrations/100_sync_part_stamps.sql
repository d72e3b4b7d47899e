-- What a field-by-field merge of a synced item needs: for each part of the item as this device
-- last held it in common with the cloud service (a field, or one element of a sub-collection such
-- as a subtask, a tag or a mention), a short hash of its value and the cloud service's timestamp
-- of the version that set it; a removed element keeps its timestamp with no hash. One row per
-- item, the parts as one JSON object.
CREATE TABLE IF NOT EXISTS sync_part_stamps (
    content_id TEXT PRIMARY KEY,
    content_type TEXT NOT NULL,
    parts TEXT NOT NULL
) WITHOUT ROWID;
