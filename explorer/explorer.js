// The explorer: lists the site's pages from pages.json, runs one with the variables of its form
// and shows the document as it streams in, through the dataXML reader served beside it.
//
// A result is never held whole: the table keeps at most ROW_CAP rows (the rest are counted), the
// raw view keeps the document's first RAW_CAP characters, and a download converts the rows as
// they arrive into pieces of a Blob, which the browser keeps outside the page's heap.

import { readDataXML, DataXMLError, DataXMLServerError, DataXMLHttpError } from './reader/index.js';
import { base64Of, csvLine, curlLine, jsonHead, jsonRow, jsonValue, prettyXml } from './convert.js';

const ROW_CAP = 10_000;
const RAW_CAP = 1 << 20;
const LONG_TEXT = 160;
// Rendering gives the browser a turn at least this often, so that input and painting go on.
const SLICE_MS = 12;
const PIECE = 32 * 1024;
const FREEZE_AT = 500;
const PAGE_SIZES = [10, 20, 50, 100, 500, 1000];
const NUMBER_TYPES = new Set(['int', 'smallint', 'tinyint', 'bigint', 'real', 'float', 'numeric', 'money']);

const $ = (id) => document.getElementById(id);
const state = { pages: [], page: null, run: null, runId: 0, last: null };

function element(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key.startsWith('data-') || key.startsWith('aria-') || key === 'role') node.setAttribute(key, value);
    else node[key] = value;
  }
  node.append(...children);
  return node;
}

// A turn for the browser: a message comes back after the pending input and a due frame.
const channel = new MessageChannel();
const waiting = [];
channel.port1.onmessage = () => waiting.shift()?.();
function yieldToBrowser() {
  return new Promise((resolve) => {
    waiting.push(resolve);
    channel.port2.postMessage(0);
  });
}

function sourceText(source) {
  if (!source) return 'Empty (not given)';
  if ('var' in source) return `request variable ${source.var}`;
  if ('server' in source) return `server variable ${source.server}`;
  if ('null' in source) return 'Null';
  if ('empty' in source) return 'Empty';
  return `constant ${source.value} (${source.type})`;
}

function formatBytes(n) {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / 1024 / 1024).toFixed(1)} MiB`;
}

function formatMs(ms) {
  return ms === null || ms === undefined ? '–' : ms < 1000 ? `${Math.round(ms)} ms` : `${(ms / 1000).toFixed(2)} s`;
}

// ---- the list of pages

async function loadPages() {
  let index;
  try {
    const response = await fetch('pages.json', { cache: 'no-store' });
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    index = await response.json();
  } catch (error) {
    $('list-note').textContent = `The list of pages could not be read: ${error.message}`;
    return;
  }
  state.pages = index.pages;
  showList();
  const wanted = new URLSearchParams(location.hash.slice(1)).get('page');
  const first = state.pages.find((page) => page.path === wanted);
  if (first) pickPage(first, false);
}

function pageKind(page) {
  if (page.faults) return `${page.faults.length} fault${page.faults.length === 1 ? '' : 's'}`;
  if (page.sql === undefined) return 'single value';
  return page.writer;
}

function showList() {
  const filter = $('filter').value.trim().toLowerCase();
  const list = $('page-list');
  list.replaceChildren();
  let shown = 0;
  for (const page of state.pages) {
    const haystack = `${page.path} ${page.sql ?? ''} ${page.writer ?? ''}`.toLowerCase();
    if (filter && !haystack.includes(filter)) continue;
    shown += 1;
    const button = element(
      'button',
      { type: 'button', class: page.faults ? 'bad' : '', 'data-path': page.path },
      element('span', { class: 'path', text: page.path }),
      element('span', { class: 'kind', text: pageKind(page) }),
    );
    if (state.page === page) button.setAttribute('aria-current', 'true');
    button.addEventListener('click', () => pickPage(page, true));
    list.append(element('li', {}, button));
  }
  $('list-note').textContent =
    state.pages.length === 0 ? 'The site has no page files.' : shown === 0 ? 'No page matches the filter.' : '';
}

function moveInList(step) {
  const buttons = [...$('page-list').querySelectorAll('button')];
  if (buttons.length === 0) return;
  const at = buttons.indexOf(document.activeElement);
  const next = at < 0 ? 0 : Math.min(buttons.length - 1, Math.max(0, at + step));
  buttons[next].focus();
}

// ---- one page: its facts and its form

function pickPage(page, focusForm) {
  stopRun();
  state.page = page;
  history.replaceState(null, '', `#page=${encodeURIComponent(page.path)}`);
  for (const button of $('page-list').querySelectorAll('button')) {
    if (button.dataset.path === page.path) button.setAttribute('aria-current', 'true');
    else button.removeAttribute('aria-current');
  }
  $('pick-note').hidden = true;
  $('page-info').hidden = false;
  $('result').hidden = true;
  $('page-path').textContent = page.path;

  const facts = $('page-facts');
  facts.replaceChildren();
  const fact = (name, value) => facts.append(element('dt', { text: name }), element('dd', { text: value }));
  fact('file', page.file);
  const faults = $('page-faults');
  faults.hidden = !page.faults;
  $('sql-box').hidden = page.sql === undefined;
  $('run-form').hidden = Boolean(page.faults);
  if (page.faults) {
    faults.replaceChildren(
      element('h3', { text: 'The page file has faults; the host answers 500 until they are fixed' }),
      ...page.faults.map((text) => element('p', { class: 'mono', text })),
    );
    $('params').hidden = true;
    return;
  }
  if (page.sql !== undefined) {
    fact('connection', page.connection);
    fact('writer', page.writer);
    fact('cursor', page.cursor);
    $('sql').textContent = page.sql;
  } else {
    fact('value', sourceText(page.result));
  }
  if (page.log) fact('log', sourceText(page.log));

  const rows = [];
  for (const param of page.params ?? []) rows.push([`:${param.name}`, sourceText(param.source)]);
  if (page.paging) {
    rows.push(['page size', sourceText(page.paging.pagesizes)]);
    rows.push(['page number', sourceText(page.paging.currentPage)]);
  }
  const params = $('params');
  params.hidden = rows.length === 0;
  params.tBodies[0].replaceChildren(
    ...rows.map(([name, source]) => element('tr', {}, element('td', { class: 'mono', text: name }), element('td', { text: source }))),
  );

  const variables = $('variables');
  variables.replaceChildren();
  for (const name of page.variables) {
    const uses = [];
    for (const param of page.params ?? []) if (param.source.var === name) uses.push(`:${param.name}`);
    if (page.paging?.pagesizes?.var === name) uses.push('page size');
    if (page.paging?.currentPage?.var === name) uses.push('page number');
    if (page.log?.var === name) uses.push('log');
    if (page.result?.var === name) uses.push('value');
    const id = `var-${name}`;
    const input = element('input', { id, name, 'data-variable': name });
    if (uses.includes('page size') || uses.includes('page number')) input.inputMode = 'numeric';
    if (uses.includes('page size')) input.value = '20';
    if (uses.includes('page number')) input.value = '1';
    variables.append(
      element(
        'div',
        { class: 'field' },
        element('label', { htmlFor: id, text: name }),
        input,
        element('span', { class: 'source muted', text: `→ ${uses.join(', ')}` }),
      ),
    );
  }
  $('function-name').value = page.path.split('/').pop().replace(/\.[^.]*$/, '');
  if (focusForm) (variables.querySelector('input') ?? $('run')).focus();
}

function requestUrl() {
  const query = new URLSearchParams();
  for (const input of $('variables').querySelectorAll('input')) {
    if (input.value !== '') query.append(input.dataset.variable, input.value);
  }
  let text = query.toString();
  const functionName = $('function-name').value;
  // The component reads its function name as "amp;subName": clients write "&amp;" for "&".
  if (functionName !== '') text += `${text ? '&' : ''}amp;subName=${encodeURIComponent(functionName)}`;
  return new URL(state.page.path + (text ? `?${text}` : ''), location.origin).href;
}

function variableInput(name) {
  return name ? $('variables').querySelector(`input[data-variable="${CSS.escape(name)}"]`) : null;
}

// ---- a run

function stopRun() {
  if (state.run) state.run.controller.abort(new DOMException('Stopped', 'AbortError'));
  state.run = null;
  $('stop').disabled = true;
}

// The response body passed through in small pieces, counted, its first characters kept for the
// raw view.
function watchBody(body, run) {
  const decoder = new TextDecoder();
  return body.pipeThrough(
    new TransformStream({
      transform(chunk, controller) {
        if (run.firstByte === null) run.firstByte = performance.now() - run.started;
        run.bytes += chunk.byteLength;
        if (run.raw.length < RAW_CAP) run.raw += decoder.decode(chunk, { stream: true }).slice(0, RAW_CAP - run.raw.length);
        else run.rawCut = true;
        // A fast connection hands over a megabyte at once, and the reader parses a piece whole
        // before it gives a row: small pieces keep each turn of the page short.
        for (let at = 0; at < chunk.byteLength; at += PIECE) controller.enqueue(chunk.subarray(at, at + PIECE));
      },
    }),
  );
}

function showStats(run) {
  const items = [
    ['status', run.status ?? '–'],
    ['first byte', formatMs(run.firstByte)],
    ['first row', formatMs(run.firstRow)],
    ['total', run.done ? formatMs(run.total) : 'running…'],
    ['bytes', formatBytes(run.bytes)],
    ['rows', run.rows.toLocaleString('en')],
  ];
  $('stats').replaceChildren(
    ...items.map(([name, value]) => element('span', { 'data-stat': name }, `${name} `, element('b', { text: String(value) }))),
  );
}

function showError(title, lines) {
  const panel = $('error-panel');
  panel.hidden = false;
  panel.replaceChildren(element('h3', { text: title }), ...lines.map((text) => element('p', { text })));
}

async function runPage() {
  if (!state.page || state.page.faults) return;
  stopRun();
  const runId = ++state.runId;
  const url = requestUrl();
  const run = {
    url,
    controller: new AbortController(),
    started: performance.now(),
    status: null,
    firstByte: null,
    firstRow: null,
    total: null,
    done: false,
    bytes: 0,
    rows: 0,
    raw: '',
    rawCut: false,
    doc: null,
  };
  state.run = run;
  state.last = run;
  $('stop').disabled = false;
  $('result').hidden = false;
  $('error-panel').hidden = true;
  $('paging').hidden = true;
  $('single-value').hidden = true;
  $('rows').tHead.replaceChildren();
  $('rows').querySelector('colgroup')?.remove();
  $('rows').classList.remove('fixed');
  $('rows').style.width = '';
  $('rows').tBodies[0].replaceChildren();
  $('row-note').textContent = '';
  $('raw').textContent = '';
  $('raw-note').textContent = '';
  $('download-note').textContent = '';
  $('curl').textContent = curlLine(url);
  document.body.dataset.run = 'running';
  showStats(run);

  const current = () => state.runId === runId;
  try {
    const response = await fetch(url, { signal: run.controller.signal, cache: 'no-store' });
    run.status = response.status;
    if (!response.ok) {
      const text = (await response.text()).slice(0, 2000);
      run.bytes = text.length;
      run.raw = text;
      showError(`HTTP ${response.status} ${response.statusText}`, [text.trim() || '(no body)']);
      return;
    }
    const doc = await readDataXML(watchBody(response.body, run), { arrays: true, signal: run.controller.signal });
    run.doc = doc;
    if (!current()) return;
    if (!doc.isRecordset) {
      showSingleValue(doc);
    } else {
      showPaging(doc);
      await showRows(doc, run, current);
    }
  } catch (error) {
    if (!current()) return;
    if (error?.name === 'AbortError' || run.controller.signal.aborted) {
      showError('Stopped', [`The run was stopped after ${run.rows.toLocaleString('en')} rows.`]);
    } else if (error instanceof DataXMLServerError) {
      showError('The database reported an error', [`error number ${error.number}`, error.description]);
    } else if (error instanceof DataXMLHttpError) {
      showError(`HTTP ${error.status} ${error.statusText}`, [error.message]);
    } else if (error instanceof DataXMLError) {
      showError(error.code === 'CUT' ? 'The document is cut' : 'The document cannot be read', [error.message]);
    } else {
      showError('The request failed', [String(error?.message ?? error)]);
    }
  } finally {
    if (current()) {
      run.done = true;
      run.total = performance.now() - run.started;
      showStats(run);
      showRaw(run);
      state.run = null;
      $('stop').disabled = true;
      document.body.dataset.run = 'done';
    }
  }
}

function showSingleValue(doc) {
  const box = $('single-value');
  box.hidden = false;
  box.replaceChildren(element('span', { class: 'muted', text: `${doc.type}: ` }), cellContent(doc.value));
  $('row-note').textContent = '';
}

function showPaging(doc) {
  const page = state.page;
  const paging = doc.paging;
  const sizeInput = variableInput(page.paging?.pagesizes?.var);
  const pageInput = variableInput(page.paging?.currentPage?.var);
  if (page.writer !== 'resultpage' || !paging) {
    if (page.writer === 'resultpage' && doc.columns.length === 0) $('row-note').textContent = 'The page has no records.';
    return;
  }
  $('paging').hidden = false;
  $('paging-text').textContent =
    `page ${paging.page} of ${paging.pages} · ${paging.recordCount < 0 ? 'record count unknown' : `${paging.recordCount.toLocaleString('en')} records`}`;
  const move = { first: 1, prev: paging.page - 1, next: paging.page + 1, last: paging.pages };
  for (const button of $('paging').querySelectorAll('button[data-page]')) {
    const target = move[button.dataset.page];
    button.disabled = !pageInput || target < 1 || target > paging.pages || target === paging.page;
    button.onclick = () => {
      pageInput.value = String(target);
      runPage().then(() => button.disabled || button.focus());
    };
  }
  const select = $('page-size');
  const sizes = new Set(PAGE_SIZES);
  if (paging.size) sizes.add(paging.size);
  select.replaceChildren(
    ...[...sizes].sort((a, b) => a - b).map((size) => element('option', { value: String(size), text: String(size), selected: size === paging.size })),
  );
  select.disabled = !sizeInput;
  select.onchange = () => {
    sizeInput.value = select.value;
    if (pageInput) pageInput.value = '1';
    runPage().then(() => select.focus());
  };
}

// ---- the table

const cellBytes = new WeakMap();

function cellContent(value) {
  if (value === null) return element('span', { class: 'null', text: 'NULL' });
  if (value === undefined) return element('span', { class: 'null', text: 'Empty' });
  if (value instanceof Uint8Array) {
    const box = element('span', { class: 'bytes' }, `${value.length.toLocaleString('en')} bytes `);
    const copy = element('button', { type: 'button', text: 'base64', 'aria-label': `copy the ${value.length} bytes as base64` });
    cellBytes.set(copy, value);
    box.append(copy);
    return box;
  }
  if (typeof value === 'boolean') return element('span', { class: 'bool', text: value ? 'True' : 'False' });
  if (typeof value !== 'string') return document.createTextNode(String(value));
  if (value === '') {
    return element('span', {
      class: 'empty',
      text: 'empty',
      title: 'An empty text. A Null text is written the same way, so the two look alike here.',
    });
  }
  if (value.length > LONG_TEXT || value.includes('\n')) {
    const head = value.slice(0, 80).replace(/\s+/g, ' ');
    return element(
      'details',
      {},
      element('summary', { text: `${head}… (${value.length.toLocaleString('en')} characters)` }),
      element('div', { text: value }),
    );
  }
  return document.createTextNode(value);
}

// A click on a bytes cell's button copies its base64 and shows it, selected, for copying by hand.
document.addEventListener('click', async (event) => {
  const button = event.target.closest?.('button');
  const bytes = button && cellBytes.get(button);
  if (!bytes) return;
  const text = base64Of(bytes);
  let field = button.previousElementSibling;
  if (!(field instanceof HTMLInputElement)) {
    field = element('input', { readOnly: true, value: text, 'aria-label': 'base64' });
    button.before(field);
  }
  field.select();
  try {
    await navigator.clipboard.writeText(text);
    button.textContent = 'copied';
  } catch {
    button.textContent = 'select';
  }
});

function headerRow(columns) {
  return element(
    'tr',
    {},
    ...columns.map((column) =>
      element('th', { scope: 'col' }, element('span', { text: column.name }), element('span', { class: 'type', text: column.type })),
    ),
  );
}

function rowElement(values, columns) {
  const tr = document.createElement('tr');
  for (let i = 0; i < values.length; i += 1) {
    const td = document.createElement('td');
    const type = columns[i]?.type;
    if (NUMBER_TYPES.has(type)) td.className = 'num';
    td.append(cellContent(values[i]));
    tr.append(td);
  }
  return tr;
}

// An automatic table lays itself out again from every cell whenever a row is added or anything
// around it moves, which grows with the rows; once the first rows have given the columns their
// widths, a fixed layout keeps them and adding a row costs that row alone. The widths are taken
// once the first few hundred rows are in, so that they fit what the column holds.
function freezeColumns(table) {
  const widths = [...table.tHead.rows[0].cells].map((cell) => cell.getBoundingClientRect().width);
  table.style.width = `${widths.reduce((sum, width) => sum + width, 0)}px`;
  const group = document.createElement('colgroup');
  for (const width of widths) {
    const col = document.createElement('col');
    col.style.width = `${width}px`;
    group.append(col);
  }
  table.prepend(group);
  table.classList.add('fixed');
}

async function showRows(doc, run, current) {
  const table = $('rows');
  const tbody = table.tBodies[0];
  table.tHead.replaceChildren(headerRow(doc.columns));
  if (doc.columns.length === 0 && !doc.paging) $('row-note').textContent = 'The result has no records.';
  let batch = document.createDocumentFragment();
  let slice = performance.now();
  let frozen = false;
  const flush = () => {
    tbody.append(batch);
    batch = document.createDocumentFragment();
  };
  for await (const values of doc) {
    if (!current()) return;
    run.rows += 1;
    if (run.rows <= ROW_CAP) batch.append(rowElement(values, doc.columns));
    if (run.rows === 1) {
      flush();
      run.firstRow = performance.now() - run.started;
      showStats(run);
      await yieldToBrowser();
      slice = performance.now();
    } else if (performance.now() - slice > SLICE_MS) {
      flush();
      if (!frozen && run.rows >= FREEZE_AT) {
        freezeColumns(table);
        frozen = true;
      }
      showStats(run);
      noteRows(run);
      await yieldToBrowser();
      slice = performance.now();
    }
  }
  flush();
  noteRows(run);
}

function noteRows(run) {
  const more = run.rows - ROW_CAP;
  $('row-note').textContent =
    more > 0
      ? `The table keeps the first ${ROW_CAP.toLocaleString('en')} rows; ${more.toLocaleString('en')} more came${run.done ? '' : ' so far'}. Download the result for all of them.`
      : '';
}

function showRaw(run) {
  $('raw-note').textContent = run.rawCut
    ? `The first ${formatBytes(RAW_CAP)} of the document (of ${formatBytes(run.bytes)}), laid out one field a line.`
    : '';
  if (!$('panel-raw').hidden) $('raw').textContent = prettyXml(run.raw);
}

// ---- downloads: the request made again, its rows converted as they come in

async function download(format) {
  const run = state.last;
  if (!run) return;
  const note = $('download-note');
  const base = (state.page.path.split('/').pop() || 'result').replace(/\.[^.]*$/, '');
  const parts = [];
  let piece = '';
  let rows = 0;
  const add = (text) => {
    piece += text;
    if (piece.length >= 1 << 16) {
      parts.push(new Blob([piece]));
      piece = '';
    }
  };
  note.textContent = 'converting…';
  try {
    const doc = await readDataXML(await fetch(run.url, { cache: 'no-store' }), { arrays: true });
    if (!doc.isRecordset) {
      if (format === 'csv') add(csvLine([doc.type]) + csvLine([doc.value]));
      else add(`{"type":${JSON.stringify(doc.type)},"functionName":${JSON.stringify(doc.functionName)},"value":${jsonValue(doc.value, '')}}\n`);
    } else {
      add(format === 'csv' ? csvLine(doc.columns.map((column) => column.name)) : jsonHead(doc));
      let slice = performance.now();
      for await (const values of doc) {
        if (format === 'csv') add(csvLine(values));
        else add((rows > 0 ? ',' : '') + jsonRow(doc.columns, values));
        rows += 1;
        if (performance.now() - slice > SLICE_MS) {
          note.textContent = `converting… ${rows.toLocaleString('en')} rows`;
          await yieldToBrowser();
          slice = performance.now();
        }
      }
      if (format === 'json') add(']}\n');
    }
  } catch (error) {
    note.textContent = `download failed: ${error instanceof DataXMLServerError ? `error ${error.number}: ${error.description}` : error.message}`;
    return;
  }
  parts.push(new Blob([piece]));
  const blob = new Blob(parts, { type: format === 'csv' ? 'text/csv' : 'application/json' });
  const link = element('a', { href: URL.createObjectURL(blob), download: `${base}.${format}` });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 60_000);
  note.textContent = `${base}.${format}: ${rows.toLocaleString('en')} rows, ${formatBytes(blob.size)}`;
}

// ---- tabs and keys

function selectTab(tab) {
  for (const other of document.querySelectorAll('[role="tab"]')) {
    const selected = other === tab;
    other.setAttribute('aria-selected', String(selected));
    other.tabIndex = selected ? 0 : -1;
    $(other.getAttribute('aria-controls')).hidden = !selected;
  }
  if (tab.id === 'tab-raw' && state.last) $('raw').textContent = prettyXml(state.last.raw);
}

function setUp() {
  $('filter').addEventListener('input', showList);
  $('filter').addEventListener('keydown', (event) => {
    if (event.key === 'ArrowDown') {
      event.preventDefault();
      moveInList(1);
    }
  });
  $('page-list').addEventListener('keydown', (event) => {
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      moveInList(event.key === 'ArrowDown' ? 1 : -1);
    }
  });
  $('run-form').addEventListener('submit', (event) => {
    event.preventDefault();
    runPage();
  });
  $('stop').addEventListener('click', stopRun);
  $('download-csv').addEventListener('click', () => download('csv'));
  $('download-json').addEventListener('click', () => download('json'));
  $('copy-curl').addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText($('curl').textContent);
      $('copy-curl').textContent = 'Copied';
    } catch {
      getSelection().selectAllChildren($('curl'));
    }
  });
  const tabs = [...document.querySelectorAll('[role="tab"]')];
  for (const tab of tabs) {
    tab.addEventListener('click', () => selectTab(tab));
    tab.addEventListener('keydown', (event) => {
      if (event.key !== 'ArrowRight' && event.key !== 'ArrowLeft') return;
      const next = tabs[(tabs.indexOf(tab) + (event.key === 'ArrowRight' ? 1 : tabs.length - 1)) % tabs.length];
      selectTab(next);
      next.focus();
    });
  }
  document.addEventListener('keydown', (event) => {
    const typing = event.target instanceof HTMLInputElement || event.target instanceof HTMLSelectElement;
    if (event.key === '/' && !typing) {
      event.preventDefault();
      $('filter').focus();
    } else if (event.key === 'Escape' && state.run) {
      stopRun();
    }
  });
  loadPages();
}

setUp();
