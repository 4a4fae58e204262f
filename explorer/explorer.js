// The explorer: lists the site's pages from pages.json, runs one with the variables of its form
// and shows the document as it streams in, through the dataXML reader served beside it.
//
// A result is never held whole: the table keeps at most ROW_CAP rows (the rest are counted) and
// draws only those in view; the raw view keeps the document's first RAW_CAP characters; a download
// is the request made again in the format asked for, which the host converts as it streams.
//
// The view is in the URL's fragment (the page, its variables, the function name, the tab, whether
// it ran), so that a link shows the same and the back button goes back to the view before.

import { readDataXML, DataXMLError, DataXMLServerError, DataXMLHttpError } from './reader/index.js';
import { base64Of, compareValues, curlLine, prettyXml, textOfValue } from './convert.js';

const ROW_CAP = 10_000;
const RAW_CAP = 1 << 20;
const LONG_TEXT = 160;
// Rendering gives the browser a turn at least this often, so that input and painting go on.
const SLICE_MS = 12;
const PIECE = 32 * 1024;
const FREEZE_AT = 500;
const PAGE_SIZES = [10, 20, 50, 100, 500, 1000];
const NUMBER_TYPES = new Set(['int', 'smallint', 'tinyint', 'bigint', 'real', 'float', 'numeric', 'money']);
// Rows drawn beyond those in view, above and below, so that a short scroll shows drawn rows.
const OVERSCAN = 30;
const FORMAT_PARAMETER = '_aspservice.format';

const $ = (id) => document.getElementById(id);
const state = {
  pages: [],
  page: null,
  run: null,
  runId: 0,
  last: null,
  // The rows the table holds (arrays of values), and those it shows: `view` lists their indices
  // in the order shown, or is null for all of them in the order they came.
  columns: [],
  rows: [],
  view: null,
  sort: { column: -1, direction: 1 },
  rowFilter: '',
  rowHeight: 0,
  headHeight: 0,
  scrolled: false,
  drawn: { from: -1, to: -1 },
  restoring: false,
};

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

// ---- the view in the URL

function viewParams(ran) {
  const params = new URLSearchParams();
  if (!state.page) return params;
  params.set('page', state.page.path);
  for (const input of $('variables').querySelectorAll('input')) {
    if (input.value !== '') params.set(`v.${input.dataset.variable}`, input.value);
  }
  if ($('function-name').value !== '') params.set('fn', $('function-name').value);
  const tab = document.querySelector('[role="tab"][aria-selected="true"]');
  if (tab && tab.id !== 'tab-table') params.set('tab', tab.id.slice(4));
  if (ran) params.set('run', '1');
  return params;
}

// A new entry of the history for a new view (a page picked, a run), the current one replaced
// for a change within it (a tab).
function saveView(push, ran = Boolean(state.last)) {
  if (state.restoring) return;
  const url = `#${viewParams(ran).toString()}`;
  if (url === location.hash) return;
  if (push) history.pushState(null, '', url);
  else history.replaceState(null, '', url);
}

function restoreView() {
  const params = new URLSearchParams(location.hash.slice(1));
  const page = state.pages.find((p) => p.path === params.get('page'));
  if (!page) return;
  state.restoring = true;
  try {
    pickPage(page, false);
    for (const input of $('variables').querySelectorAll('input')) {
      const value = params.get(`v.${input.dataset.variable}`);
      if (value !== null) input.value = value;
    }
    if (params.has('fn')) $('function-name').value = params.get('fn');
    const tab = $(`tab-${params.get('tab') ?? 'table'}`);
    if (tab?.getAttribute('role') === 'tab') selectTab(tab);
    if (params.get('run') === '1') runPage();
  } finally {
    state.restoring = false;
  }
}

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
  restoreView();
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
  state.last = null;
  for (const button of $('page-list').querySelectorAll('button')) {
    if (button.dataset.path === page.path) button.setAttribute('aria-current', 'true');
    else button.removeAttribute('aria-current');
  }
  $('pick-note').hidden = true;
  $('page-info').hidden = false;
  $('result').hidden = true;
  $('page-path').textContent = page.path;
  // On a narrow screen the page file's details start folded, so that the rows fit the first screen.
  $('page-details').open = !matchMedia('(max-width: 800px)').matches;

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
  saveView(true, false);
}

function requestUrl(format) {
  const query = new URLSearchParams();
  for (const input of $('variables').querySelectorAll('input')) {
    if (input.value !== '') query.append(input.dataset.variable, input.value);
  }
  let text = query.toString();
  const functionName = $('function-name').value;
  // The component reads its function name as "amp;subName": clients write "&amp;" for "&".
  if (functionName !== '') text += `${text ? '&' : ''}amp;subName=${encodeURIComponent(functionName)}`;
  if (format) text += `${text ? '&' : ''}${FORMAT_PARAMETER}=${format}`;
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
  resetTable();
  $('row-note').textContent = '';
  $('raw').textContent = '';
  $('raw-note').textContent = '';
  $('curl').textContent = curlLine(url);
  for (const link of document.querySelectorAll('.downloads a')) {
    link.href = requestUrl(link.dataset.format);
    link.download = `${(state.page.path.split('/').pop() || 'result').replace(/\.[^.]*$/, '')}.${link.dataset.format}`;
  }
  document.body.dataset.run = 'running';
  showStats(run);
  saveView(true, true);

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
      window.doneAt = performance.now();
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
  if (value === null) {
    return element('span', {
      class: 'null',
      text: 'NULL',
      title: 'NULL: the document has an empty element here. A NULL text would show as an empty text.',
    });
  }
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
    ...columns.map((column, i) =>
      element(
        'th',
        { scope: 'col', 'aria-sort': 'none' },
        element(
          'button',
          { type: 'button', class: 'sort', 'data-column': String(i), title: 'Sort the rows shown by this column' },
          element('span', { text: column.name }),
          element('span', { class: 'type', text: column.type }),
        ),
      ),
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

function resetTable() {
  const table = $('rows');
  table.tHead.replaceChildren();
  table.querySelector('colgroup')?.remove();
  table.classList.remove('fixed');
  table.style.width = '';
  table.tBodies[0].replaceChildren();
  state.columns = [];
  state.rows = [];
  state.view = null;
  state.sort = { column: -1, direction: 1 };
  state.drawn = { from: -1, to: -1 };
  state.headHeight = 0;
  $('row-tools').hidden = true;
  $('row-tools-note').textContent = '';
  table.dataset.rows = '0';
}

// A fixed layout keeps the columns as wide as the first rows made them, so that drawing other
// rows while scrolling moves nothing.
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

// Once all rows are in, a number column of the frozen layout is widened to its longest number, so
// that later rows' wider numbers are not cut (texts may be cut: their cell copies whole).
function widenNumberColumns(table) {
  const cols = table.querySelectorAll('colgroup col');
  if (cols.length === 0) return;
  const digit = Number.parseFloat(getComputedStyle(table).fontSize) * 0.62;
  let total = 0;
  state.columns.forEach((column, i) => {
    let width = Number.parseFloat(cols[i].style.width);
    if (NUMBER_TYPES.has(column.type)) {
      let longest = 0;
      for (const values of state.rows) longest = Math.max(longest, textOfValue(values[i]).length);
      width = Math.max(width, longest * digit + 20);
      cols[i].style.width = `${width}px`;
    }
    total += width;
  });
  table.style.width = `${total}px`;
}

const shownCount = () => (state.view ? state.view.length : state.rows.length);
const shownRow = (i) => state.rows[state.view ? state.view[i] : i];

function spacer(height, columns) {
  const tr = element('tr', { class: 'spacer', 'aria-hidden': 'true' });
  tr.append(element('td', { colSpan: Math.max(1, columns) }));
  tr.style.height = `${height}px`;
  return tr;
}

// Draws the rows in view (and OVERSCAN on either side) between two spacers that stand for the
// rest, so that the table costs the same for 100 rows as for 10,000.
function drawRows(force = false) {
  const table = $('rows');
  const tbody = table.tBodies[0];
  const count = shownCount();
  const height = state.rowHeight || 24;
  // While rows stream in below a full window, only the space below it grows: a style written,
  // nothing read, so no layout is forced.
  if (!force && state.drawn.full && state.drawn.from === 0 && !state.scrolled) {
    const below = tbody.lastElementChild;
    if (below?.classList.contains('spacer') && below !== tbody.firstElementChild) {
      below.style.height = `${(count - state.drawn.to) * height}px`;
      return;
    }
  }
  state.scrolled = false;
  const wrap = $('table-wrap');
  if (!state.headHeight) state.headHeight = table.tHead.getBoundingClientRect().height;
  const top = Math.max(0, wrap.scrollTop - state.headHeight);
  const inView = Math.ceil((wrap.clientHeight || 600) / height);
  const from = Math.max(0, Math.min(count, Math.floor(top / height) - OVERSCAN));
  const to = Math.min(count, from + inView + 2 * OVERSCAN);
  if (!force && from === state.drawn.from && to === state.drawn.to) {
    // The same rows in view: only the rows below them grew or shrank.
    let below = tbody.lastElementChild;
    if (to < count) {
      if (!below?.classList.contains('spacer') || below === tbody.firstElementChild) {
        below = spacer(0, state.columns.length);
        tbody.append(below);
      }
      below.style.height = `${(count - to) * height}px`;
    }
    return;
  }
  state.drawn = { from, to, full: to - from >= inView + 2 * OVERSCAN };
  const fragment = document.createDocumentFragment();
  if (from > 0) fragment.append(spacer(from * height, state.columns.length));
  for (let i = from; i < to; i += 1) fragment.append(rowElement(shownRow(i), state.columns));
  if (to < count) fragment.append(spacer((count - to) * height, state.columns.length));
  tbody.replaceChildren(fragment);
  if (!state.rowHeight && to > from) {
    const first = tbody.querySelector('tr:not(.spacer)');
    if (first) state.rowHeight = Math.max(16, first.getBoundingClientRect().height);
  }
}

// The view of the rows loaded: those the filter keeps, in the order of the sorted column.
function applyView() {
  const filter = state.rowFilter.toLowerCase();
  const { column, direction } = state.sort;
  if (!filter && column < 0) {
    state.view = null;
  } else {
    let view = [];
    for (let i = 0; i < state.rows.length; i += 1) {
      if (!filter || state.rows[i].some((value) => textOfValue(value).toLowerCase().includes(filter))) view.push(i);
    }
    if (column >= 0) {
      view = view.sort((a, b) => direction * compareValues(state.rows[a][column], state.rows[b][column]) || a - b);
    }
    state.view = view;
  }
  const kept = shownCount();
  $('row-tools-note').textContent =
    filter || column >= 0
      ? `Acts on the ${state.rows.length.toLocaleString('en')} rows loaded in the table, not on the whole result: ${kept.toLocaleString('en')} shown.`
      : `Sorting and the filter act on the ${state.rows.length.toLocaleString('en')} rows loaded in the table, not on the whole result.`;
  for (const th of $('rows').tHead.querySelectorAll('th')) {
    const i = Number(th.querySelector('button').dataset.column);
    th.setAttribute('aria-sort', i !== column ? 'none' : direction > 0 ? 'ascending' : 'descending');
  }
  drawRows(true);
}

async function showRows(doc, run, current) {
  const table = $('rows');
  state.columns = doc.columns;
  table.tHead.replaceChildren(headerRow(doc.columns));
  if (doc.columns.length === 0 && !doc.paging) $('row-note').textContent = 'The result has no records.';
  $('row-tools').hidden = doc.columns.length === 0;
  let slice = performance.now();
  let frozen = false;
  const show = () => {
    table.dataset.rows = String(state.rows.length);
    if (state.view || state.rowFilter || state.sort.column >= 0) applyView();
    else drawRows();
  };
  for await (const values of doc) {
    if (!current()) return;
    run.rows += 1;
    if (run.rows <= ROW_CAP) state.rows.push(values);
    if (run.rows === 1) {
      show();
      run.firstRow = performance.now() - run.started;
      showStats(run);
      await yieldToBrowser();
      slice = performance.now();
    } else if (performance.now() - slice > SLICE_MS) {
      if (run.rows <= ROW_CAP || !frozen) show();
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
  show();
  if (frozen) widenNumberColumns(table);
  if (state.rows.length > 0) applyView();
  noteRows(run);
}

function noteRows(run) {
  const more = run.rows - ROW_CAP;
  $('row-note').textContent =
    more > 0
      ? `The table keeps the first ${ROW_CAP.toLocaleString('en')} rows; ${more.toLocaleString('en')} more came${run.done ? '' : ' so far'}. Download the result for all of them.`
      : '';
}

// A double click on a cell copies its whole value (bytes as base64).
async function copyCell(td) {
  const tr = td.parentElement;
  if (!tr || tr.classList.contains('spacer')) return;
  const drawnRows = [...tr.parentElement.children].filter((row) => !row.classList.contains('spacer'));
  const index = state.drawn.from + drawnRows.indexOf(tr);
  const values = shownRow(index);
  if (!values) return;
  const text = textOfValue(values[td.cellIndex]);
  try {
    await navigator.clipboard.writeText(text);
    $('row-tools-note').textContent = `Copied ${text.length.toLocaleString('en')} characters.`;
  } catch {
    getSelection().selectAllChildren(td);
    $('row-tools-note').textContent = 'Selected: copy it with the keyboard.';
  }
  td.parentElement.parentElement.dataset.copied = text;
}

function showRaw(run) {
  $('raw-note').textContent = run.rawCut
    ? `The first ${formatBytes(RAW_CAP)} of the document (of ${formatBytes(run.bytes)}), laid out one field a line.`
    : '';
  if (!$('panel-raw').hidden) $('raw').textContent = prettyXml(run.raw);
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
  if (tab.id === 'tab-table') drawRows(true);
  saveView(false);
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
  $('row-filter').addEventListener('input', () => {
    state.rowFilter = $('row-filter').value;
    applyView();
  });
  $('rows').tHead.addEventListener('click', (event) => {
    const button = event.target.closest('button.sort');
    if (!button) return;
    const column = Number(button.dataset.column);
    state.sort = { column, direction: state.sort.column === column ? -state.sort.direction : 1 };
    applyView();
  });
  $('rows').tBodies[0].addEventListener('dblclick', (event) => {
    const td = event.target.closest('td');
    if (td) copyCell(td);
  });
  let drawing = false;
  $('table-wrap').addEventListener('scroll', () => {
    if (drawing) return;
    drawing = true;
    requestAnimationFrame(() => {
      drawing = false;
      state.scrolled = true;
      drawRows();
    });
  });
  window.addEventListener('popstate', restoreView);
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
