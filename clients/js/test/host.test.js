// The reader over documents that the real host writes: the demo site's pages and pages of the
// tests' own, served by `aspservice serve` on loopback.

import assert from 'node:assert/strict';
import { get } from 'node:http';
import { setFlagsFromString } from 'node:v8';
import { runInNewContext } from 'node:vm';
import { after, before, describe, test } from 'node:test';

import {
  DataXMLHttpError,
  DataXMLServerError,
  fetchDataXML,
  readAll,
  readDataXML,
  toDate,
} from '../src/index.js';
import { hostMissing, itemsTableAs, startHost } from './support/host.js';

const missing = hostMissing();
if (missing !== null) console.log(`# skipping the host tests: ${missing}`);

const BIG_ROWS = 300_000;

const pages = {
  // Every column of a table shaped like items, with rows the test chooses.
  blanks: `connection = "main"\nsql = "SELECT * FROM blanks ORDER BY id"\nwriter = "result"\n`,
  odd: `connection = "main"\nsql = "SELECT * FROM odd ORDER BY rowid"\nwriter = "result"\n`,
  texts: `connection = "main"
sql = "SELECT name, body FROM texts ORDER BY rowid"
writer = "result"
`,
  empty: `connection = "main"\nsql = "SELECT id, title FROM items WHERE id < 0"\nwriter = "result"\n`,
  emptypage: `connection = "main"
sql = "SELECT id, title FROM items WHERE id < 0"
writer = "resultpage"

[paging]
pagesizes = { value = 10 }
currentPage = { value = 1 }
`,
  names: `connection = "main"
sql = "SELECT id AS \\"my id\\", title AS \\"it's\\", qty AS \\"__proto__\\" FROM items WHERE id = 4"
writer = "result"
`,
  nosuch: `connection = "main"\nsql = "SELECT * FROM nosuch"\nwriter = "result"\n`,
  integer: 'result = { value = 42 }\n',
  long: 'result = { value = 100000 }\n',
  double: 'result = { value = 2.5 }\n',
  huge: 'result = { value = 3000000000 }\n',
  boolean: 'result = { value = false }\n',
  date: 'result = { value = 1979-05-27T07:32:00 }\n',
  day: 'result = { value = 1979-05-27 }\n',
  null: 'result = { null = true }\n',
  nothing: 'result = { var = "nothing" }\n',
  big: `connection = "main"
sql = """
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${BIG_ROWS})
SELECT i AS id, printf('row %06d of a long page: ]]> & <%s>', i, hex(randomblob(48))) AS label, i * 0.5 AS half
FROM n
"""
writer = "result"
`,
};

const sql = `
${itemsTableAs('blanks')}
INSERT INTO blanks (id) VALUES (1);
INSERT INTO blanks (id, code, title, label, note, memo, thumb) VALUES (2, '', '', '', '', '', x'');

CREATE TABLE odd (i INT, big BIGINT, b BLOB, d DATE, t TIME, bo BOOLEAN, m MONEY, r REAL);
INSERT INTO odd VALUES ('a<b&c>]]>', 1.5e23, 'text in a blob', 'not a date', 0, 'maybe', 'lots', 'x');
INSERT INTO odd VALUES (9007199254740993, -9223372036854775808, x'00ff10', '2024-02-29', '00:00:00', 1, -1.5, 1e999);

CREATE TABLE texts (name TEXT, body NVARCHAR(100));
INSERT INTO texts VALUES ('end marker', ']]>');
INSERT INTO texts VALUES ('two markers', ']]>]]>');
INSERT INTO texts VALUES ('brackets', ']]]]>]');
INSERT INTO texts VALUES ('cdata inside', '<![CDATA[x]]>');
INSERT INTO texts VALUES ('non-ASCII', 'Crème 東京 😀 ﬁ ' || char(0x10FFFD));
INSERT INTO texts VALUES ('blanks', ' ' || char(9) || char(10) || char(13) || ' ');
INSERT INTO texts VALUES ('markup', '<item><a type=''int''>1</a></item></dataXML>');
INSERT INTO texts VALUES ('entities', '&amp; &lt; &#65; &nbsp;');
INSERT INTO texts VALUES ('null', NULL);
INSERT INTO texts VALUES ('empty', '');
`;

// The exact decimal text of the demo's NUMERIC(12,2) amount, as the server writes it: no trailing
// zeros (SQLite keeps it as a REAL, which the server gives back in its shortest exact form).
function demoAmount(i) {
  const text = `${i * 3}.${String(i % 100).padStart(2, '0')}`;
  return text.replace(/0+$/, '').replace(/\.$/, '');
}

function demoRow(i) {
  const pad = (n, width) => String(n).padStart(width, '0');
  const hex = (n, width) => n.toString(16).toUpperCase().padStart(width, '0');
  const born = `${1990 + (i % 30)}-${pad(1 + (i % 12), 2)}-${pad(1 + (i % 28), 2)}`;
  const updatedDay = `${2000 + (i % 25)}-${pad(1 + (i % 12), 2)}-${pad(1 + (i % 28), 2)}`;
  const updatedTime = `${pad(i % 24, 2)}:${pad(i % 60, 2)}:${pad(i % 60, 2)}`;
  const titles = [`Fish & Chips ${i}`, `Crème brûlée ${i}`, `a < b ${i}`, `ends ]]> early ${i}`, `東京 ${i}`];
  return {
    id: i,
    qty: i % 500,
    rank: i % 200,
    views: BigInt(i) * 1000003n,
    weight: (i % 97) / 4,
    score: Number((i / 7).toPrecision(15)),
    price: `${i % 1000}.25`,
    amount: demoAmount(i),
    active: i % 2 === 1,
    born,
    opens: `${pad(i % 24, 2)}:${pad(i % 60, 2)}:00`,
    // Midnight is written as the date alone.
    updated: updatedTime === '00:00:00' ? updatedDay : `${updatedDay} ${updatedTime}`,
    code: `C${pad(i, 7)}`,
    ncode: `N${pad(i, 7)}`,
    title: titles[i % 5],
    label: i % 7 === 0 ? '' : `label <${i}> & co`,
    note: i % 11 === 0 ? '' : `Note ${i}: it's "quoted", <b>bold</b> & ]]> too`,
    memo: `Mémo ${i}`,
    guid: `{${hex(i, 8)}-0000-4000-8000-${hex(i * 7, 12)}}`,
    thumb: i % 13 === 0 ? null : new TextEncoder().encode(`img${pad(i, 5)}`),
    category: ['books', 'music', 'games', 'tools'][i % 4],
  };
}

const DEMO_COLUMNS = [
  ['id', 'int'], ['qty', 'smallint'], ['rank', 'tinyint'], ['views', 'bigint'], ['weight', 'real'],
  ['score', 'float'], ['price', 'money'], ['amount', 'numeric'], ['active', 'unknown'], ['born', 'date'],
  ['opens', 'time'], ['updated', 'dateTime'], ['code', 'char'], ['ncode', 'nchar'], ['title', 'nvarchar'],
  ['label', 'varchar'], ['note', 'text'], ['memo', 'ntext'], ['guid', 'uniqueidentifier'], ['thumb', 'image'],
  ['category', 'varchar'],
].map(([name, type]) => ({ name, type }));

// The live heap, garbage collected first, so that what is measured is what the reader keeps.
setFlagsFromString('--expose-gc');
const collectGarbage = runInNewContext('gc');
function liveHeap() {
  collectGarbage();
  return process.memoryUsage().heapUsed;
}

// A Node Readable of the response body, to read from a Node stream rather than a WHATWG one.
function nodeStream(url) {
  return new Promise((resolveStream, reject) => {
    get(url, (response) => {
      if (response.statusCode !== 200) reject(new Error(`HTTP ${response.statusCode}`));
      else resolveStream(response);
    }).on('error', reject);
  });
}

// Each test skips on its own, so that the count of skipped tests says how many did not run.
const hostTest = (name, body) => test(name, { skip: missing ?? false, timeout: 60_000 }, body);

describe('documents the host writes', () => {
  let host;
  const url = (path) => `${host.url}/data/${path}`;

  before(async () => {
    if (missing === null) host = await startHost({ pages, sql });
  });
  after(async () => {
    await host?.stop();
  });

  hostTest('every type of the demo schema, all 3000 rows, from a Node stream', async () => {
    const document = await readDataXML(await nodeStream(url('list.asp?&amp;subName=list')));
    assert.equal(document.version, '2004');
    assert.equal(document.type, 'Recordset');
    assert.equal(document.functionName, 'list');
    assert.equal(document.paging, null);
    assert.deepEqual(document.columns, DEMO_COLUMNS);
    let count = 0;
    for await (const row of document) {
      count++;
      assert.deepEqual(row, demoRow(count), `row ${count}`);
    }
    assert.equal(count, 3000);
  });

  hostTest('date, time and dateTime values turn into Dates', async () => {
    const { rows } = await readAll(await fetch(url('list.asp')));
    const row = rows[119];
    assert.deepEqual(
      [row.born, row.opens, row.updated].map((text) => toDate(text, { utc: true }).toISOString()),
      ['1990-01-09T00:00:00.000Z', '1899-12-30T00:00:00.000Z', '2020-01-09T00:00:00.000Z'],
    );
    assert.equal(toDate(rows[0].updated).getHours(), 1);
  });

  hostTest('NULL in every type: null, and an empty text for the text types', async () => {
    const { rows } = await readAll(await fetch(url('blanks.asp')));
    const texts = new Set(['code', 'ncode', 'title', 'label', 'note', 'memo', 'category']);
    const nulls = Object.fromEntries(DEMO_COLUMNS.map(({ name }) => [name, texts.has(name) ? '' : null]));
    assert.deepEqual(rows[0], { ...nulls, id: 1 });
    // Empty texts read as NULLs do, and an empty byte array as NULL: the document writes both alike.
    assert.deepEqual(rows[1], { ...nulls, id: 2 });
  });

  hostTest('values their column type cannot hold come as the text the host wrote', async () => {
    const { columns, rows } = await readAll(await fetch(url('odd.asp')));
    assert.deepEqual(columns.map((c) => c.type), ['int', 'bigint', 'image', 'date', 'time', 'unknown', 'money', 'real']);
    assert.deepEqual(rows[0], {
      i: 'a<b&c>]]>',
      big: '1.5E+23',
      b: 'text in a blob',
      d: 'not a date',
      t: '1970-01-01',
      bo: 'maybe',
      m: 'lots',
      r: 'x',
    });
    assert.deepEqual(rows[1], {
      i: 9007199254740993n,
      big: -9223372036854775808n,
      b: new Uint8Array([0, 255, 16]),
      d: '2024-02-29',
      t: '00:00:00',
      bo: true,
      m: '-1.5',
      r: Infinity,
    });
  });

  hostTest('texts with section ends, markup, non-ASCII and blanks come back unchanged', async () => {
    const { rows } = await readAll(await fetch(url('texts.asp')));
    assert.deepEqual(
      Object.fromEntries(rows.map((row) => [row.name, row.body])),
      {
        'end marker': ']]>',
        'two markers': ']]>]]>',
        brackets: ']]]]>]',
        'cdata inside': '<![CDATA[x]]>',
        'non-ASCII': 'Crème 東京 😀 ﬁ \u{10FFFD}',
        blanks: ' \t\n\r ',
        markup: "<item><a type='int'>1</a></item></dataXML>",
        entities: '&amp; &lt; &#65; &nbsp;',
        null: '',
        empty: '',
      },
    );
  });

  hostTest('field names with blanks, quotes and __proto__ are kept', async () => {
    const { columns, rows } = await readAll(await fetch(url('names.asp')));
    assert.deepEqual(columns.map((c) => c.name), ['my id', "it's", '__proto__']);
    assert.equal(rows[0]['my id'], 4);
    assert.equal(rows[0]["it's"], '東京 4');
    assert.equal(Object.getPrototypeOf(rows[0]), Object.prototype);
    assert.ok(Object.hasOwn(rows[0], '__proto__'));
    assert.equal(rows[0]['__proto__'], 4);
  });

  hostTest('a paged page gives its summary and its rows', async () => {
    const cases = [
      { query: 'pagesize=2&page=3', paging: { size: 2, page: 3, pages: 1500, recordCount: 3000 }, ids: [5, 6] },
      { query: 'pagesize=1000&page=9', paging: { size: 1000, page: 3, pages: 3, recordCount: 3000 }, first: 2001, count: 1000 },
      { query: 'pagesize=7&page=x', paging: { size: 7, page: 1, pages: 429, recordCount: 3000 }, ids: [1, 2, 3, 4, 5, 6, 7] },
      { query: 'page=1', paging: { size: null, page: 1, pages: 1, recordCount: 3000 }, first: 1, count: 3000 },
    ];
    for (const c of cases) {
      const document = await fetchDataXML(url(`paged.asp?${c.query}&amp;subName=paged`), { arrays: true });
      assert.deepEqual(document.paging, c.paging, c.query);
      assert.deepEqual(document.columns.map((column) => column.name), ['id', 'title', 'label', 'amount', 'updated']);
      const ids = [];
      for await (const row of document) ids.push(row[0]);
      if (c.ids) assert.deepEqual(ids, c.ids, c.query);
      else assert.deepEqual([ids[0], ids.length], [c.first, c.count], c.query);
    }
  });

  hostTest('an empty result, plain and paged, has no rows, no columns and no summary', async () => {
    for (const page of ['empty', 'emptypage']) {
      const document = await fetchDataXML(url(`${page}.asp`));
      assert.equal(document.isRecordset, true);
      assert.equal(document.paging, null);
      assert.deepEqual(document.columns, []);
      const rows = [];
      for await (const row of document) rows.push(row);
      assert.deepEqual(rows, []);
    }
  });

  hostTest('single values come out typed by the envelope', async () => {
    const cases = [
      ['value.asp?text=' + encodeURIComponent('héllo ]]> <&> 😀') + '&amp;subName=v', 'String', 'héllo ]]> <&> 😀'],
      ['value.asp?text=', 'String', ''],
      ['integer.asp', 'Integer', 42],
      ['long.asp', 'Long', 100000],
      ['double.asp', 'Double', 2.5],
      ['huge.asp', 'Double', 3000000000],
      ['boolean.asp', 'Boolean', false],
      ['date.asp', 'Date', '1979-05-27 07:32:00'],
      ['day.asp', 'Date', '1979-05-27'],
      ['null.asp', 'Null', null],
      ['nothing.asp', 'Empty', undefined],
    ];
    for (const [path, type, value] of cases) {
      const all = await readAll(await fetch(url(path)));
      assert.equal(all.type, type, path);
      assert.equal(all.isRecordset, false, path);
      assert.deepEqual(all.rows, [], path);
      assert.equal(all.value, value, path);
    }
    const document = await fetchDataXML(url('value.asp?text=x&amp;subName=a%27b%3Cc%26'));
    assert.equal(document.functionName, "a'b<c&");
  });

  hostTest("the host's error record is thrown with its number and description", async () => {
    await assert.rejects(fetchDataXML(url('nosuch.asp?&amp;subName=q')), (error) => {
      assert.ok(error instanceof DataXMLServerError);
      assert.equal(error.number, -2147467259);
      assert.equal(error.description, 'no such table: nosuch');
      assert.equal(error.type, 'Empty');
      return true;
    });
  });

  hostTest('a status other than 2xx is an HTTP error', async () => {
    await assert.rejects(fetchDataXML(url('nowhere.asp')), (error) => {
      assert.ok(error instanceof DataXMLHttpError);
      assert.equal(error.status, 404);
      return true;
    });
  });

  hostTest(`${BIG_ROWS} rows stream through in bounded memory`, async () => {
    const document = await fetchDataXML(url('big.asp'));
    let count = 0;
    let idSum = 0;
    let bytes = 0;
    let baseline = 0;
    let highest = 0;
    for await (const row of document) {
      count++;
      idSum += row.id;
      bytes += row.label.length;
      assert.equal(row.half, row.id / 2);
      if (count === 10_000) baseline = liveHeap();
      if (count > 10_000 && count % 25_000 === 0) highest = Math.max(highest, liveHeap());
    }
    assert.equal(count, BIG_ROWS);
    assert.equal(idSum, (BIG_ROWS * (BIG_ROWS + 1)) / 2);
    // The labels alone are over 35 MB; a reader that kept rows or the document would grow by that.
    assert.ok(bytes > 35_000_000, `${bytes} characters of labels`);
    const growth = highest - baseline;
    assert.ok(growth < 8 * 1024 * 1024, `the heap grew by ${(growth / 1048576).toFixed(1)} MiB while reading`);
  });

  hostTest('breaking out of the rows early lets go of the response', async () => {
    const document = await fetchDataXML(url('big.asp'));
    let count = 0;
    for await (const row of document) {
      assert.equal(row.id, ++count);
      if (count === 10) break;
    }
    assert.equal(count, 10);
    // The host goes on serving: the connection was released, not left hanging.
    const again = await readAll(await fetch(url('integer.asp')));
    assert.equal(again.value, 42);
  });
});
