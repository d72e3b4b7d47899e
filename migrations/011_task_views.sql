-- The open tasks and the overdue ones: live, current, incomplete tasks, dated ones first by
-- day and time, then the undated ones by age. "Today" is the local date of the moment of reading.
-- The partial index holds exactly the open tasks in the views' order, so a page of them is read
-- without sorting the whole table.
CREATE INDEX IF NOT EXISTS idx_tasks_open_by_due ON tasks(due_date IS NULL, due_date, due_time, created_at)
    WHERE is_deleted = 0 AND is_current = 1 AND is_completed = 0;

CREATE VIEW IF NOT EXISTS active_tasks AS
SELECT * FROM tasks
WHERE is_deleted = 0 AND is_current = 1 AND is_completed = 0
ORDER BY due_date IS NULL, due_date, due_time, created_at;

CREATE VIEW IF NOT EXISTS overdue_tasks AS
SELECT * FROM tasks
WHERE is_deleted = 0 AND is_current = 1 AND is_completed = 0
  AND due_date IS NOT NULL AND due_date < date('now', 'localtime')
ORDER BY due_date IS NULL, due_date, due_time, created_at;
