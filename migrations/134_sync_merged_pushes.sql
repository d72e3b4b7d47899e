-- The queue rows a pull wrote itself: a merged version sent on because it differs from what
-- arrived. Such a row (content_id at change_seq) is no change of the user's: it holds no incoming
-- version off and is settled when a later version replaces the item. A newer change of the item
-- counts change_seq past it, and the row is the user's again.
CREATE TABLE IF NOT EXISTS sync_merged_pushes (
    content_id TEXT PRIMARY KEY,
    change_seq INTEGER NOT NULL
) WITHOUT ROWID;
