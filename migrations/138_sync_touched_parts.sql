-- The parts of an item (field names and element keys, as the merge names them) that the user's
-- changes touched since the item was last pushed: only these count as changes made here when a
-- version arrives or goes out. A part that differs from what was last shared without being
-- touched (a renamed tag's copy in a note) is a side effect of another item's change.
CREATE TABLE IF NOT EXISTS sync_touched_parts (
    content_id TEXT PRIMARY KEY,
    parts TEXT NOT NULL
) WITHOUT ROWID;
