-- The demo catalogue for PostgreSQL: the same rows as schema/sqlite.sql, in this server's types.
DROP TABLE IF EXISTS items;
CREATE TABLE items (
  id         INTEGER PRIMARY KEY,
  qty        SMALLINT,
  rank       SMALLINT,
  views      BIGINT,
  weight     REAL,
  score      DOUBLE PRECISION,
  price      NUMERIC(12,4),
  amount     NUMERIC(12,2),
  active     BOOLEAN,
  born       DATE,
  opens      TIME,
  updated    TIMESTAMP,
  code       CHAR(8),
  ncode      CHAR(8),
  title      VARCHAR(40),
  label      VARCHAR(40),
  note       TEXT,
  memo       TEXT,
  guid       UUID,
  thumb      BYTEA,
  category   VARCHAR(20)
);

INSERT INTO items
SELECT
  i,
  i % 500,
  i % 200,
  i::bigint * 1000003,
  (i % 97) / 4.0,
  i / 7.0,
  (i % 1000) + 0.25,
  (i * 3) + (i % 100) / 100.0,
  i % 2 = 1,
  make_date(1990 + i % 30, 1 + i % 12, 1 + i % 28),
  make_time(i % 24, i % 60, 0),
  make_timestamp(2000 + i % 25, 1 + i % 12, 1 + i % 28, i % 24, i % 60, i % 60),
  'C' || lpad(i::text, 7, '0'),
  'N' || lpad(i::text, 7, '0'),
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
  (lpad(to_hex(i), 8, '0') || '-0000-4000-8000-' || lpad(to_hex(i * 7), 12, '0'))::uuid,
  CASE WHEN i % 13 = 0 THEN NULL ELSE convert_to('img' || lpad(i::text, 5, '0'), 'UTF8') END,
  CASE i % 4 WHEN 0 THEN 'books' WHEN 1 THEN 'music' WHEN 2 THEN 'games' ELSE 'tools' END
FROM generate_series(1, 3000) AS s(i);

CREATE INDEX items_category ON items(category, id);
