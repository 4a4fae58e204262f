-- The demo catalogue for MariaDB (and MySQL), read through ODBC: the same rows as schema/sqlite.sql,
-- in the types of schema/postgresql.sql where this server has them. It has no BOOLEAN of its own
-- (that is a TINYINT): `active` is a BIT(1). Its UUID reads back as text, its NCHAR is a CHAR.
DROP TABLE IF EXISTS items;
CREATE TABLE items (
  id         INTEGER PRIMARY KEY,
  qty        SMALLINT,
  `rank`     TINYINT UNSIGNED,
  views      BIGINT,
  weight     FLOAT,
  score      DOUBLE,
  price      DECIMAL(12,4),
  amount     DECIMAL(12,2),
  active     BIT(1),
  born       DATE,
  opens      TIME,
  updated    DATETIME,
  code       CHAR(8),
  ncode      NCHAR(8),
  title      VARCHAR(40),
  label      VARCHAR(40),
  note       TEXT,
  memo       TEXT,
  guid       UUID,
  thumb      BLOB,
  category   VARCHAR(20)
) DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_bin;

INSERT INTO items
SELECT
  i,
  i % 500,
  i % 200,
  i * 1000003,
  (i % 97) / 4.0,
  i / 7e0,
  (i % 1000) + 0.25,
  (i * 3) + (i % 100) / 100.0,
  i % 2,
  CAST(CONCAT(1990 + i % 30, '-', 1 + i % 12, '-', 1 + i % 28) AS DATE),
  MAKETIME(i % 24, i % 60, 0),
  CAST(CONCAT(2000 + i % 25, '-', 1 + i % 12, '-', 1 + i % 28, ' ', i % 24, ':', i % 60, ':',
              i % 60) AS DATETIME),
  CONCAT('C', LPAD(i, 7, '0')),
  CONCAT('N', LPAD(i, 7, '0')),
  CASE i % 5
    WHEN 0 THEN CONCAT('Fish & Chips ', i)
    WHEN 1 THEN CONCAT('Crème brûlée ', i)
    WHEN 2 THEN CONCAT('a < b ', i)
    WHEN 3 THEN CONCAT('ends ]]> early ', i)
    ELSE CONCAT('東京 ', i)
  END,
  CASE WHEN i % 7 = 0 THEN NULL ELSE CONCAT('label <', i, '> & co') END,
  CASE WHEN i % 11 = 0 THEN NULL ELSE CONCAT('Note ', i, ': it''s "quoted", <b>bold</b> & ]]> too') END,
  CONCAT('Mémo ', i),
  CONCAT(LPAD(LOWER(HEX(i)), 8, '0'), '-0000-4000-8000-', LPAD(LOWER(HEX(i * 7)), 12, '0')),
  CASE WHEN i % 13 = 0 THEN NULL ELSE CAST(CONCAT('img', LPAD(i, 5, '0')) AS BINARY) END,
  CASE i % 4 WHEN 0 THEN 'books' WHEN 1 THEN 'music' WHEN 2 THEN 'games' ELSE 'tools' END
FROM (SELECT seq AS i FROM seq_1_to_3000) AS s;

CREATE INDEX items_category ON items(category, id);
