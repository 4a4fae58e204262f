-- The demo catalogue for SQLite: one table with a column of every declared type the recordsets
-- map, filled with a few thousand generated rows. Texts hold &, <, ]]> and non-ASCII characters;
-- some values are NULL.
DROP TABLE IF EXISTS items;
CREATE TABLE items (
  id         INTEGER PRIMARY KEY,
  qty        SMALLINT,
  rank       TINYINT,
  views      BIGINT,
  weight     REAL,
  score      DOUBLE,
  price      MONEY,
  amount     NUMERIC(12,2),
  active     BOOLEAN,
  born       DATE,
  opens      TIME,
  updated    DATETIME,
  code       CHAR(8),
  ncode      NCHAR(8),
  title      NVARCHAR(40),
  label      VARCHAR(40),
  note       TEXT,
  memo       NTEXT,
  guid       UNIQUEIDENTIFIER,
  thumb      BLOB,
  category   VARCHAR(20)
);

WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)
INSERT INTO items
SELECT
  i,
  i % 500,
  i % 200,
  i * 1000003,
  (i % 97) / 4.0,
  i / 7.0,
  (i % 1000) + 0.25,
  printf('%d.%02d', i * 3, i % 100),
  i % 2,
  printf('%04d-%02d-%02d', 1990 + i % 30, 1 + i % 12, 1 + i % 28),
  printf('%02d:%02d:00', i % 24, i % 60),
  printf('%04d-%02d-%02d %02d:%02d:%02d', 2000 + i % 25, 1 + i % 12, 1 + i % 28, i % 24, i % 60, i % 60),
  printf('C%07d', i),
  printf('N%07d', i),
  CASE i % 5
    WHEN 0 THEN 'Fish & Chips ' || i
    WHEN 1 THEN 'Crème brûlée ' || i
    WHEN 2 THEN 'a < b ' || i
    WHEN 3 THEN 'ends ]]> early ' || i
    ELSE '東京 ' || i
  END,
  CASE WHEN i % 7 = 0 THEN NULL ELSE 'label <' || i || '> & co' END,
  CASE WHEN i % 11 = 0 THEN NULL ELSE 'Note ' || i || ': it''s "quoted", <b>bold</b> & ]]> too' END,
  'Mémo ' || i,
  printf('{%08X-0000-4000-8000-%012X}', i, i * 7),
  CASE WHEN i % 13 = 0 THEN NULL ELSE CAST(printf('img%05d', i) AS BLOB) END,
  CASE i % 4 WHEN 0 THEN 'books' WHEN 1 THEN 'music' WHEN 2 THEN 'games' ELSE 'tools' END
FROM n;

CREATE INDEX items_category ON items(category, id);
