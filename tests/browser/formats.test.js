// The formats a page answers in, CORS, and the API's description, against `aspservice serve` on a
// copy of the demo site: JSON, NDJSON and CSV asked for by Accept and by the host's parameter, cut
// as the document is when a page fails part way; the JavaScript reader on a page of another
// origin, in Chromium, reading a streamed page and a paged one, and a disallowed origin refused;
// /_aspservice/openapi.json checked by an OpenAPI 3.1 validator.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import http from 'node:http';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Validator } from '@seriousme/openapi-schema-validator';
import { chromiumMissing, launchChromium } from './browser.js';
import { hostMissing, startHost } from '../../clients/js/test/support/host.js';

const readerSource = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..', 'clients', 'js', 'src');
const FAIL_AT = 40_000;

const pages = {
  // Fails at row FAIL_AT, long after the first rows went out: abs() of the smallest integer
  // overflows.
  failing: `connection = "main"
sql = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${FAIL_AT + 10}) SELECT CASE WHEN i < ${FAIL_AT} THEN i ELSE abs(-9223372036854775807 - 1) END AS id, 'row ' || i AS title FROM n"
writer = "result"
`,
  wide: `connection = "main"
sql = "SELECT id, views, price, active, title, thumb FROM items WHERE id <= 3 ORDER BY id"
writer = "result"
`,
};

// Two servers of other origins: one the host lists, one it does not. Each serves a blank page and
// the JavaScript reader's files.
function startOrigin() {
  const server = createServer((request, response) => {
    const path = new URL(request.url, 'http://x').pathname;
    if (path.startsWith('/reader/')) {
      try {
        const text = readFileSync(join(readerSource, path.slice('/reader/'.length).replace(/[^a-z.]/g, '')));
        response.writeHead(200, { 'Content-Type': 'text/javascript' });
        response.end(text);
      } catch {
        response.writeHead(404).end();
      }
      return;
    }
    response.writeHead(200, { 'Content-Type': 'text/html' });
    response.end('<!doctype html><title>other origin</title>');
  });
  return new Promise((resolveServer) => {
    server.listen(0, '127.0.0.1', () => resolveServer({ server, origin: `http://127.0.0.1:${server.address().port}` }));
  });
}

// The HTTP and description tests need the host alone; the CORS ones the browser too.
const hostAbsent = hostMissing();
const missing = hostAbsent ?? chromiumMissing();
const hostSkip = hostAbsent ? { skip: hostAbsent } : {};
const skip = missing ? { skip: missing } : {};
let host;
let listed;
let unlisted;
let browser;
let profile;

before(async () => {
  if (hostAbsent) return;
  listed = await startOrigin();
  unlisted = await startOrigin();
  host = await startHost({ pages, siteToml: `[cors]\norigins = ["${listed.origin}"]\n` });
  if (missing) return;
  profile = mkdtempSync(join(tmpdir(), 'formats-profile-'));
  browser = await launchChromium(profile);
});

after(async () => {
  await browser?.close();
  await host?.stop();
  listed?.server.close();
  unlisted?.server.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

// One GET with node:http, which tells a body that ended from one the connection cut.
function get(path, headers = {}) {
  return new Promise((resolveGet, reject) => {
    const request = http.get(`${host.url}${path}`, { headers }, (response) => {
      const chunks = [];
      let whole = false;
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => {
        whole = response.complete;
      });
      response.on('close', () =>
        resolveGet({ status: response.statusCode, headers: response.headers, body: Buffer.concat(chunks).toString('utf8'), whole }),
      );
      response.on('error', () => {});
    });
    request.on('error', reject);
  });
}

test('the document as it is without an ask, with */* and with text/xml', hostSkip, async () => {
  const plain = await get('/data/items.asp?cat=books');
  assert.equal(plain.status, 200);
  assert.match(plain.headers['content-type'], /^text\/xml/);
  for (const accept of ['*/*', 'text/xml', 'text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8']) {
    const asked = await get('/data/items.asp?cat=books', { Accept: accept });
    assert.equal(asked.body, plain.body, accept);
    assert.equal(asked.headers['content-type'], plain.headers['content-type'], accept);
  }
});

test('JSON, NDJSON and CSV by Accept and by the _aspservice.format parameter', hostSkip, async () => {
  const json = await get('/data/wide.asp', { Accept: 'text/csv;q=0.5, application/json' });
  assert.equal(json.status, 200);
  assert.equal(json.headers['content-type'], 'application/json');
  const document = JSON.parse(json.body);
  assert.deepEqual(document.columns.map((c) => c.type), ['int', 'bigint', 'money', 'unknown', 'nvarchar', 'image']);
  assert.equal(document.rows.length, 3);
  const [first] = document.rows;
  assert.equal(typeof first.id, 'number');
  assert.equal(typeof first.price, 'string', 'a money value keeps its exact digits as a string');
  assert.equal(typeof first.active, 'boolean');
  assert.equal(first.thumb, Buffer.from('img00001').toString('base64'));

  const ndjson = await get('/data/wide.asp?_aspservice.format=ndjson');
  assert.equal(ndjson.headers['content-type'], 'application/x-ndjson');
  assert.deepEqual(ndjson.body.trimEnd().split('\n').map((line) => JSON.parse(line)), document.rows);

  const csv = await get('/data/wide.asp?_aspservice.format=csv', { Accept: 'application/json' });
  assert.match(csv.headers['content-type'], /^text\/csv/);
  assert.equal(csv.body.split('\r\n')[0], 'id,views,price,active,title,thumb');
  assert.ok(csv.body.endsWith('\r\n'));

  assert.equal((await get('/data/wide.asp', { Accept: 'image/png' })).status, 406);
  assert.equal((await get('/data/wide.asp?_aspservice.format=yaml')).status, 406);
});

test('a page that fails part way leaves every format cut', hostSkip, async () => {
  for (const [format, looksWhole] of [
    ['xml', (body) => body.endsWith('</dataXML>')],
    ['json', (body) => body.endsWith(']}\n')],
    ['ndjson', (body) => body.endsWith('\n')],
    ['csv', (body) => body.endsWith('\r\n')],
  ]) {
    const answer = await get(`/data/failing.asp?_aspservice.format=${format}`);
    assert.equal(answer.status, 200, format);
    assert.equal(answer.whole, false, `${format}: the chunked stream is cut`);
    assert.ok(answer.body.length > 100_000, `${format}: rows went out before the failure`);
    assert.equal(looksWhole(answer.body), false, `${format}: ends ${JSON.stringify(answer.body.slice(-12))}`);
  }
});

// The reader in a page of `origin`, reading `path` of the host; what it got, or the error.
async function readFrom(origin, path, init = {}) {
  const page = await browser.newPage();
  try {
    await page.goto(`${origin}/`);
    return await page.evaluate(
      async (url, init) => {
        const { fetchDataXML, readAll } = await import('/reader/index.js');
        try {
          const doc = await fetchDataXML(url, { init });
          let rows = 0;
          for await (const row of doc) if (row) rows += 1;
          const again = await readAll(await fetch(url, init));
          return { rows, paging: doc.paging, again: again.rows.length };
        } catch (error) {
          return { error: `${error.name}: ${error.message}` };
        }
      },
      `${host.url}${path}`,
      init,
    );
  } finally {
    await page.close();
  }
}

test('CORS: the reader on a page of a listed origin reads a streamed page and a paged one', skip, async () => {
  const streamed = await readFrom(listed.origin, '/data/list.asp');
  assert.equal(streamed.error, undefined, streamed.error);
  assert.ok(streamed.rows > 100, `${streamed.rows} rows`);
  assert.equal(streamed.again, streamed.rows);

  const paged = await readFrom(listed.origin, '/data/paged.asp?pagesize=20&page=3');
  assert.equal(paged.error, undefined, paged.error);
  assert.equal(paged.rows, 20);
  assert.equal(paged.paging.page, 3);

  // Credentials and an Authorization header: a preflight first, answered for a listed origin.
  const secret = Buffer.from('demo:demo-password-change-me').toString('base64');
  const closed = await readFrom(listed.origin, '/private/whoami.asp', {
    headers: { Authorization: `Basic ${secret}` },
    credentials: 'include',
  });
  assert.equal(closed.error, undefined, closed.error);
});

test('CORS: a page of an origin not listed is refused', skip, async () => {
  const refused = await readFrom(unlisted.origin, '/data/list.asp');
  assert.match(refused.error ?? '', /could not fetch .*Failed to fetch/);
  const preflight = await new Promise((resolvePreflight, reject) => {
    const request = http.request(
      `${host.url}/data/list.asp`,
      { method: 'OPTIONS', headers: { Origin: listed.origin, 'Access-Control-Request-Method': 'GET' } },
      (response) => {
        response.resume();
        response.on('end', () => resolvePreflight(response));
      },
    );
    request.on('error', reject);
    request.end();
  });
  assert.equal(preflight.statusCode, 204);
  assert.equal(preflight.headers['access-control-allow-origin'], listed.origin);
  assert.match(preflight.headers['access-control-allow-methods'], /GET/);
  assert.match(preflight.headers.vary, /Origin/);
});

test('/_aspservice/openapi.json is a valid OpenAPI 3.1 document of every page', hostSkip, async () => {
  const answer = await get('/_aspservice/openapi.json');
  assert.equal(answer.status, 200);
  const description = JSON.parse(answer.body);
  const validator = new Validator();
  const result = await validator.validate(description);
  assert.equal(result.valid, true, JSON.stringify(result.errors));
  assert.equal(validator.version, '3.1');

  const items = description.paths['/data/items.asp'];
  assert.ok(items.get && items.post);
  assert.deepEqual(
    items.get.parameters.map((p) => [p.name, p.in]),
    [
      ['_aspservice.format', 'query'],
      ['cat', 'query'],
    ],
  );
  const row = items.get.responses['200'].content['application/json'].schema.properties.rows.items;
  assert.deepEqual(
    Object.entries(row.properties).map(([name, schema]) => [name, schema['x-dataxml-type']]),
    [
      ['id', 'int'],
      ['title', 'nvarchar'],
      ['price', 'money'],
      ['born', 'date'],
    ],
  );
  assert.deepEqual(Object.keys(items.get.responses['200'].content), ['text/xml', 'application/json', 'application/x-ndjson', 'text/csv']);
  assert.deepEqual(description.paths['/private/whoami.asp'].get.security, [{ basic: [] }]);
  assert.equal(description.paths['/data/items.asp'].get.security, undefined);
});
