// The explorer page in a real browser: Debian's chromium, headless, driven by puppeteer-core over
// a pipe (no port of its own), against `aspservice serve` on a copy of the demo site with a few
// page files of the tests' own. Screenshots of the main views go to
// $ASPSERVICE_BUILD_DIR/explorer-screenshots/.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromiumMissing, launchChromium } from './browser.js';
import { buildDir, hostMissing, itemsTableAs, startHost } from '../../clients/js/test/support/host.js';

const shots = join(buildDir, 'explorer-screenshots');
const BIG_ROWS = 300_000;

const pages = {
  // One row of every kind of cell: row 1 as the demo has it, row 2 with NULLs, an empty text and a
  // long one.
  cells: `connection = "main"
sql = "SELECT id, qty, views, price, active, born, title, note, thumb FROM cells ORDER BY id"
writer = "result"
`,
  broken: `connection = "main"
sql = "SELECT id FROM nosuch"
writer = "result"
`,
  // Rows of about 150 bytes each: the document is some 45 MB, more than the tab may keep.
  big: `connection = "main"
sql = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${BIG_ROWS}) SELECT i AS id, printf('%0100d', i) AS title FROM n"
writer = "result"
`,
};
const sql = `${itemsTableAs('cells')}
INSERT INTO cells SELECT * FROM items WHERE id IN (1, 2);
UPDATE cells SET qty = NULL, views = NULL, price = NULL, title = '', note = printf('%.500c', 'x'), thumb = NULL WHERE id = 2;`;

const missing = hostMissing() ?? chromiumMissing();
let host;
let browser;
let profile;
let downloads;

before(async () => {
  if (missing) return;
  mkdirSync(shots, { recursive: true });
  profile = mkdtempSync(join(tmpdir(), 'explorer-profile-'));
  downloads = mkdtempSync(join(tmpdir(), 'explorer-downloads-'));
  host = await startHost({ pages, sql });
  browser = await launchChromium(profile);
});

after(async () => {
  await browser?.close();
  await host?.stop();
  for (const folder of [profile, downloads]) if (folder) rmSync(folder, { recursive: true, force: true });
});

const skip = missing ? { skip: missing } : {};

// A wall-clock goal: judged when tests/browser/run runs alone on a quiet machine, reported only
// when ASPSERVICE_BROWSER_TIMINGS=report (scripts/test, whose machine may be small and busy).
const judgeTimings = process.env.ASPSERVICE_BROWSER_TIMINGS !== 'report';
function withinGoal(ms, goal, what) {
  if (judgeTimings) {
    assert.ok(ms <= goal, `${what} ${Math.round(ms)} ms, goal ${goal} ms`);
  } else {
    console.log(`${what} ${Math.round(ms)} ms (goal ${goal} ms, not judged in this run)`);
  }
}

async function openExplorer(width = 1280, height = 900) {
  const page = await browser.newPage();
  await page.setViewport({ width, height });
  await page.goto(`${host.url}/_aspservice/explorer/`, { waitUntil: 'networkidle0' });
  await page.waitForSelector('#page-list button');
  return page;
}

async function pick(page, path) {
  await page.click(`#page-list button[data-path="${path}"]`);
  await page.waitForFunction((p) => document.getElementById('page-path').textContent === p, {}, path);
}

// Runs the picked page as a user does, with Enter in the form, and waits until it is done.
async function run(page, timeout = 30_000) {
  await page.evaluate(() => {
    document.body.dataset.run = 'asked';
  });
  await page.focus('#function-name');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.body.dataset.run === 'done', { timeout });
}

async function setVariable(page, name, value) {
  const selector = `input[data-variable="${name}"]`;
  await page.$eval(selector, (input) => {
    input.value = '';
  });
  await page.type(selector, value);
}

const tableOf = (page) =>
  page.evaluate(() => ({
    head: [...document.querySelectorAll('#rows thead th button')].map((b) => [...b.children].map((s) => s.textContent)),
    rows: [...document.querySelectorAll('#rows tbody tr:not(.spacer)')].map((tr) => [...tr.cells].map((td) => td.textContent)),
  }));

const stat = (page, name) => page.$eval(`[data-stat="${name}"] b`, (b) => b.textContent);

test('lists every page file of the site with its writer, and the filter narrows the list', skip, async () => {
  const page = await openExplorer();
  const listed = await page.$$eval('#page-list button', (buttons) =>
    buttons.map((b) => [b.dataset.path, b.querySelector('.kind').textContent]),
  );
  const byPath = Object.fromEntries(listed);
  assert.equal(byPath['/data/paged.asp'], 'resultpage');
  assert.equal(byPath['/data/items.asp'], 'result');
  assert.equal(byPath['/data/value.asp'], 'single value');
  for (const name of ['filter', 'list', 'log', 'cells', 'broken', 'big']) assert.ok(`/data/${name}.asp` in byPath, name);

  await pick(page, '/data/items.asp');
  const facts = await page.$eval('#page-facts', (dl) => dl.textContent);
  assert.match(facts, /connectionmain/);
  assert.match(await page.$eval('#sql', (pre) => pre.textContent), /WHERE category = :cat/);
  assert.match(await page.$eval('#params', (t) => t.textContent), /:catrequest variable cat/);
  await page.screenshot({ path: join(shots, 'list.png') });

  await page.focus('#filter');
  await page.keyboard.type('resultpage');
  assert.deepEqual(await page.$$eval('#page-list button', (b) => b.map((x) => x.dataset.path)), ['/data/paged.asp']);
  await page.close();
});

test('runs a page with a variable from its form, the request shown as a curl line', skip, async () => {
  const page = await openExplorer();
  await pick(page, '/data/items.asp');
  await setVariable(page, 'cat', 'books');
  await run(page);
  const table = await tableOf(page);
  assert.deepEqual(table.head, [['id', 'int'], ['title', 'nvarchar'], ['price', 'money'], ['born', 'date']]);
  assert.deepEqual(table.rows, [
    ['4', '東京 4', '4.25', '1994-05-05'],
    ['8', 'ends ]]> early 8', '8.25', '1998-09-09'],
  ]);
  assert.equal(await stat(page, 'rows'), '2');
  assert.equal(await stat(page, 'status'), '200');
  assert.match(await stat(page, 'bytes'), /^\d+ B$/);
  assert.match(await stat(page, 'first row'), /^\d+ ms$/);

  await page.click('#tab-request');
  assert.equal(
    await page.$eval('#curl', (pre) => pre.textContent),
    `curl -s '${host.url}/data/items.asp?cat=books&amp;subName=items'`,
  );
  await page.keyboard.press('ArrowLeft');
  assert.equal(await page.$eval('#panel-raw', (p) => p.hidden), false, 'the arrow keys move between the tabs');
  const raw = await page.$eval('#raw', (pre) => pre.textContent);
  assert.match(raw, /^<dataXML version='2004' type='Recordset' functionName='items'>\n {2}<item>\n {4}<id type='int'>4<\/id>\n/);
  await page.screenshot({ path: join(shots, 'raw.png') });
  await page.close();
});

test('shows each cell by its type: NULLs apart from empty texts, long texts folded, bytes as a size with base64', skip, async () => {
  const page = await openExplorer();
  await pick(page, '/data/cells.asp');
  await run(page);
  const table = await tableOf(page);
  assert.deepEqual(table.head.map(([, type]) => type), ['int', 'smallint', 'bigint', 'money', 'unknown', 'date', 'nvarchar', 'text', 'image']);
  const [first, second] = table.rows;
  assert.deepEqual(first.slice(0, 7), ['1', '1', '1000003', '1.25', 'True', '1991-02-02', 'Crème brûlée 1']);
  assert.equal(first[8], '8 bytes base64');

  const kinds = await page.evaluate(() =>
    [...document.querySelectorAll('#rows tbody tr:nth-child(2) td')].map((td) => (td.firstElementChild ? td.firstElementChild.className || td.firstElementChild.tagName : 'text')),
  );
  assert.deepEqual(kinds.slice(1, 4), ['null', 'null', 'null']);
  const titles = await page.evaluate(() =>
    [...document.querySelectorAll('#rows tbody tr:nth-child(2) td')].map((td) => td.firstElementChild?.title ?? ''),
  );
  assert.match(titles[1], /NULL/);
  assert.match(titles[6], /A Null text is written the same way/, 'an empty text says it may be a Null');
  assert.equal(kinds[6], 'empty');
  assert.equal(kinds[7], 'DETAILS', 'a long text is folded');
  assert.equal(kinds[8], 'null', 'an empty image is Null');
  assert.match(second[7], /^x{80}… \(500 characters\)/);
  assert.equal(await page.$eval('#rows tbody tr:nth-child(2) details', (d) => d.open), false);

  await page.click('#rows tbody tr:first-child td:last-child button');
  assert.equal(await page.$eval('#rows tbody tr:first-child td:last-child input', (input) => input.value), Buffer.from('img00001').toString('base64'));
  await page.screenshot({ path: join(shots, 'cells.png') });
  await page.close();
});

test('pages through a resultpage page: next, last, and the page size', skip, async () => {
  const page = await openExplorer();
  await pick(page, '/data/paged.asp');
  await run(page);
  const firstIds = async () => (await tableOf(page)).rows.map((row) => row[0]);
  assert.equal(await page.$eval('#paging-text', (s) => s.textContent), 'page 1 of 150 · 3,000 records');
  assert.equal((await firstIds()).length, 20);
  assert.equal(await page.$eval('button[data-page="prev"]', (b) => b.disabled), true);

  const go = async (which) => {
    await page.evaluate(() => {
      document.body.dataset.run = 'asked';
    });
    await page.click(`button[data-page="${which}"]`);
    await page.waitForFunction(() => document.body.dataset.run === 'done');
  };
  await go('next');
  assert.equal(await page.$eval('#paging-text', (s) => s.textContent), 'page 2 of 150 · 3,000 records');
  assert.equal((await firstIds())[0], '21');
  await page.mouse.move(0, 0);
  await page.screenshot({ path: join(shots, 'paging.png') });
  await go('last');
  assert.equal(await page.$eval('#paging-text', (s) => s.textContent), 'page 150 of 150 · 3,000 records');
  assert.deepEqual((await firstIds()).slice(-1), ['3000']);
  assert.equal(await page.$eval('button[data-page="next"]', (b) => b.disabled), true);
  assert.equal(await page.$eval('input[data-variable="page"]', (i) => i.value), '150');

  await page.evaluate(() => {
    document.body.dataset.run = 'asked';
  });
  await page.select('#page-size', '100');
  await page.waitForFunction(() => document.body.dataset.run === 'done');
  assert.equal(await page.$eval('#paging-text', (s) => s.textContent), 'page 1 of 30 · 3,000 records');
  assert.equal(await page.$eval('#rows', (t) => t.dataset.rows), '100');
  await page.close();
});

test('shows the database error record as an error panel', skip, async () => {
  const page = await openExplorer();
  await pick(page, '/data/broken.asp');
  await run(page);
  const panel = await page.$eval('#error-panel', (p) => ({ hidden: p.hidden, text: p.innerText }));
  assert.equal(panel.hidden, false);
  assert.match(panel.text, /The database reported an error/);
  assert.match(panel.text, /error number -2147467259/);
  assert.match(panel.text, /no such table: nosuch/);
  assert.equal((await tableOf(page)).rows.length, 0);
  await page.screenshot({ path: join(shots, 'error.png') });
  await page.close();
});

// Runs the big page once; with `sampleHeap`, samples the page's heap while the rows come in.
async function runBig(page, sampleHeap) {
  // When the first row appears, and the longest time the page's own 20 ms timer waited beyond
  // its period: how long the tab was busy at a time.
  await page.evaluate(() => {
    const tbody = document.querySelector('#rows tbody');
    window.probe = { firstRowAt: null, longestGap: 0 };
    new MutationObserver(() => {
      if (window.probe.firstRowAt === null && tbody.rows.length > 0) window.probe.firstRowAt = performance.now();
    }).observe(tbody, { childList: true });
    let last = performance.now();
    clearInterval(window.probeTimer);
    window.probeTimer = setInterval(() => {
      const now = performance.now();
      window.probe.longestGap = Math.max(window.probe.longestGap, now - last);
      last = now;
    }, 20);
    performance.clearResourceTimings();
    document.body.dataset.run = 'asked';
  });
  await page.click('#run');
  // The heap after a collection, so that garbage not yet collected does not count. A collection
  // stops the tab, so the timing run takes no samples.
  const session = sampleHeap ? await page.createCDPSession() : null;
  let heapPeak = 0;
  let samples = 0;
  while ((await page.evaluate(() => document.body.dataset.run)) !== 'done') {
    if (session) {
      await session.send('HeapProfiler.collectGarbage');
      heapPeak = Math.max(heapPeak, (await page.metrics()).JSHeapUsedSize);
      samples += 1;
    }
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  await session?.detach();
  const probe = await page.evaluate(() => {
    const entry = performance.getEntriesByType('resource').find((e) => e.name.includes('/data/big.asp'));
    return { ...window.probe, responseStart: entry.responseStart };
  });
  return { ...probe, heapPeak, samples };
}

test('a 300,000-row page: first rows within 50 ms of the first byte, a responsive tab, bounded memory, only the rows in view drawn', skip, async () => {
  const page = await openExplorer();
  await pick(page, '/data/big.asp');
  const timing = await runBig(page, false);
  const firstRow = timing.firstRowAt - timing.responseStart;
  withinGoal(firstRow, 50, 'big page: first row after the first byte:');
  assert.ok(timing.longestGap < 500, `the tab was busy for ${Math.round(timing.longestGap)} ms at a time`);
  assert.equal(await stat(page, 'rows'), BIG_ROWS.toLocaleString('en'));
  assert.equal(await page.$eval('#rows', (t) => t.dataset.rows), '10000');
  assert.ok((await page.$eval('#rows tbody', (t) => t.rows.length)) < 300, 'only the rows in view are drawn');
  assert.match(await page.$eval('#row-note', (p) => p.textContent), /first 10,000 rows; 290,000 more came/);
  await page.screenshot({ path: join(shots, 'big.png') });

  const memory = await runBig(page, true);
  const documentBytes = Number.parseFloat(await stat(page, 'bytes')) * 1024 * 1024;
  assert.ok(documentBytes > 40e6, `the document is ${documentBytes} bytes`);
  assert.ok(memory.samples >= 3, `only ${memory.samples} samples of the heap were taken while the rows came in`);
  assert.ok(memory.heapPeak < documentBytes / 2, `the page's heap reached ${memory.heapPeak} bytes for a ${documentBytes}-byte document`);
  console.log(`big page: first row ${Math.round(firstRow)} ms after the first byte, longest busy ${Math.round(timing.longestGap)} ms, heap peak ${(memory.heapPeak / 1e6).toFixed(1)} MB of a ${(documentBytes / 1e6).toFixed(1)} MB document`);
  await page.close();
});

async function downloaded(name) {
  const file = join(downloads, name);
  for (let i = 0; i < 100 && !(existsSync(file) && !readdirSync(downloads).some((n) => n.endsWith('.crdownload'))); i += 1) {
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return readFileSync(file, 'utf8');
}

test('downloads the result in each of the host formats, converted by the host as it streams', skip, async () => {
  const page = await openExplorer();
  const session = await browser.target().createCDPSession();
  await session.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  await pick(page, '/data/items.asp');
  await setVariable(page, 'cat', 'books');
  await run(page);
  await page.click('#download-csv');
  assert.equal(await downloaded('items.csv'), 'id,title,price,born\r\n4,東京 4,4.25,1994-05-05\r\n8,ends ]]> early 8,8.25,1998-09-09\r\n');
  await page.click('#download-xml');
  assert.match(await downloaded('items.xml'), /^<dataXML version='2004' type='Recordset' functionName='items'><item><id type='int'>4<\/id>/);

  // Quotes and commas quoted, NULLs and empty texts empty, bytes as base64, Booleans as the
  // document writes them.
  await pick(page, '/data/cells.asp');
  await run(page);
  await page.click('#download-csv');
  const note = 'Note 1: it\'s "quoted", <b>bold</b> & ]]> too';
  assert.equal(
    await downloaded('cells.csv'),
    'id,qty,views,price,active,born,title,note,thumb\r\n' +
      `1,1,1000003,1.25,True,1991-02-02,Crème brûlée 1,"${note.replaceAll('"', '""')}",aW1nMDAwMDE=\r\n` +
      `2,,,,False,1992-03-03,,${'x'.repeat(500)},\r\n`,
  );
  await page.click('#download-json');
  const parsed = JSON.parse(await downloaded('cells.json'));
  assert.equal(parsed.functionName, 'cells');
  assert.deepEqual(parsed.columns.map((c) => c.type), ['int', 'smallint', 'bigint', 'money', 'unknown', 'date', 'nvarchar', 'text', 'image']);
  // The exact decimal goes out as a string of its digits, as the JavaScript reader gives it.
  const rows = [
    { id: 1, qty: 1, views: 1000003, price: '1.25', active: true, born: '1991-02-02', title: 'Crème brûlée 1', note, thumb: 'aW1nMDAwMDE=' },
    { id: 2, qty: null, views: null, price: null, active: false, born: '1992-03-03', title: '', note: 'x'.repeat(500), thumb: null },
  ];
  assert.deepEqual(parsed.rows, rows);
  await page.click('#download-ndjson');
  assert.deepEqual((await downloaded('cells.ndjson')).trimEnd().split('\n').map((line) => JSON.parse(line)), rows);
  await session.detach();
  await page.close();
});

test('is readable 390 pixels wide', skip, async () => {
  const page = await openExplorer(390, 844);
  await pick(page, '/data/filter.asp');
  await setVariable(page, 'cat', 'music');
  await run(page);
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `the page is ${overflow} px wider than the window`);
  const firstRowTop = await page.$eval('#rows tbody tr:not(.spacer)', (tr) => tr.getBoundingClientRect().top);
  assert.ok(firstRowTop < 844 - 30, `the first row starts at ${Math.round(firstRowTop)} px, below the first screen`);
  await page.screenshot({ path: join(shots, 'narrow.png'), fullPage: false });
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
  const paper = await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
  assert.equal(paper, 'rgb(21, 25, 34)', 'dark mode follows prefers-color-scheme');
  await page.screenshot({ path: join(shots, 'narrow-dark.png'), fullPage: false });
  await page.close();
});

test('a wide result, 3,000 rows of 21 columns, is shown within 300 ms of its first byte', skip, async () => {
  const page = await openExplorer();
  await pick(page, '/data/list.asp');
  await page.evaluate(() => performance.clearResourceTimings());
  await run(page);
  const timing = await page.evaluate(() => {
    const entry = performance.getEntriesByType('resource').find((e) => e.name.includes('/data/list.asp'));
    return { responseStart: entry.responseStart, responseEnd: entry.responseEnd, now: performance.now() };
  });
  // `run` saw the run done at most one poll after it was: the page marks when it was.
  const doneAt = await page.evaluate(() => window.doneAt ?? performance.now());
  const shown = doneAt - timing.responseStart;
  assert.equal(await page.$eval('#rows', (t) => t.dataset.rows), '3000');
  assert.equal((await tableOf(page)).head.length, 21);
  console.log(`wide result: shown ${Math.round(shown)} ms after its first byte (the body took ${Math.round(timing.responseEnd - timing.responseStart)} ms)`);
  withinGoal(shown, 300, 'wide result: shown after its first byte:');
  await page.screenshot({ path: join(shots, 'wide.png') });
  await page.close();
});

test('sorts by a column and filters the rows loaded, saying it acts on them only; copies a cell', skip, async () => {
  const page = await openExplorer();
  await pick(page, '/data/list.asp');
  await run(page);
  const ids = async () => (await tableOf(page)).rows.map((row) => row[0]);
  assert.equal((await ids())[0], '1');
  await page.click('#rows thead th:first-child button');
  await page.click('#rows thead th:first-child button');
  assert.equal(await page.$eval('#rows thead th:first-child', (th) => th.getAttribute('aria-sort')), 'descending');
  assert.deepEqual((await ids()).slice(0, 3), ['3000', '2999', '2998']);
  assert.match(await page.$eval('#row-tools-note', (n) => n.textContent), /Acts on the 3,000 rows loaded in the table, not on the whole result/);

  await page.type('#row-filter', 'early');
  const rows = (await tableOf(page)).rows;
  assert.ok(rows.length > 0 && rows.every((row) => row.some((cell) => cell.includes('early'))));
  assert.match(await page.$eval('#row-tools-note', (n) => n.textContent), /shown\.$/);
  const first = rows[0][0];

  await page.evaluate(() => {
    const td = document.querySelector('#rows tbody tr:not(.spacer) td');
    td.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
  });
  await page.waitForFunction(() => document.querySelector('#rows tbody').dataset.copied !== undefined);
  assert.equal(await page.$eval('#rows tbody', (t) => t.dataset.copied), first);
  await page.screenshot({ path: join(shots, 'sorted.png') });
  await page.close();
});

test('keeps the view in the URL: a link opens it again, and the back button returns to the one before', skip, async () => {
  const page = await openExplorer();
  await pick(page, '/data/items.asp');
  await setVariable(page, 'cat', 'books');
  await run(page);
  await page.click('#tab-raw');
  const link = page.url();
  assert.match(link, /#page=%2Fdata%2Fitems\.asp&v\.cat=books&fn=items&tab=raw&run=1$/);

  const other = await browser.newPage();
  await other.goto(link, { waitUntil: 'networkidle0' });
  await other.waitForFunction(() => document.body.dataset.run === 'done');
  assert.equal(await other.$eval('#page-path', (h) => h.textContent), '/data/items.asp');
  assert.equal(await other.$eval('input[data-variable="cat"]', (i) => i.value), 'books');
  assert.equal(await other.$eval('#panel-raw', (p) => p.hidden), false);
  assert.equal(await other.$eval('#rows', (t) => t.dataset.rows), '2');
  await other.close();

  await pick(page, '/data/paged.asp');
  await run(page);
  await page.evaluate(() => {
    document.body.dataset.run = 'asked';
  });
  await page.goBack();
  await page.goBack();
  await page.waitForFunction(() => document.body.dataset.run === 'done');
  assert.equal(await page.$eval('#page-path', (h) => h.textContent), '/data/items.asp');
  assert.equal(await page.$eval('input[data-variable="cat"]', (i) => i.value), 'books');
  await page.close();
});
