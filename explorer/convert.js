// What the explorer makes of a result besides the table: CSV and JSON text row by row, the
// request as a curl line, the raw document laid out for reading. Pure functions, no DOM.

const NUMERIC_TYPES = new Set(['numeric', 'money']);
const JSON_NUMBER = /^-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?$/;

export function base64Of(bytes) {
  let binary = '';
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + step));
  }
  return btoa(binary);
}

// A value as CSV shows it: Null empty, bytes as base64, BigInt and exact decimals as their digits.
function csvText(value) {
  if (value === null || value === undefined) return '';
  if (value instanceof Uint8Array) return base64Of(value);
  return String(value);
}

// RFC 4180: a field with a quote, a comma or a line break is quoted, its quotes doubled.
function csvField(text) {
  return /[",\r\n]/.test(text) ? `"${text.replaceAll('"', '""')}"` : text;
}

export function csvLine(values) {
  return values.map((value) => csvField(csvText(value))).join(',') + '\r\n';
}

// A value as JSON: BigInt and exact decimals as bare numbers, so that no digit is lost to a
// double; a text that is not a number stays a string (SQLite keeps whatever a column is given).
export function jsonValue(value, type) {
  if (value === null || value === undefined) return 'null';
  if (typeof value === 'bigint') return value.toString();
  if (typeof value === 'number') return Number.isFinite(value) ? String(value) : JSON.stringify(String(value));
  if (typeof value === 'boolean') return String(value);
  if (value instanceof Uint8Array) return JSON.stringify(base64Of(value));
  if (NUMERIC_TYPES.has(type) && JSON_NUMBER.test(value)) return value;
  return JSON.stringify(value);
}

export function jsonRow(columns, values) {
  const parts = columns.map((column, i) => `${JSON.stringify(column.name)}:${jsonValue(values[i], column.type)}`);
  return `{${parts.join(',')}}`;
}

export function jsonHead(doc) {
  const head = {
    version: doc.version,
    type: doc.type,
    functionName: doc.functionName,
    paging: doc.paging,
    columns: doc.columns,
  };
  return JSON.stringify(head).slice(0, -1) + ',"rows":[';
}

// The shell's single quotes around `text`, a quote inside written '\''.
export function shellQuote(text) {
  return `'${text.replaceAll("'", "'\\''")}'`;
}

export function curlLine(url) {
  return `curl -s ${shellQuote(url)}`;
}

// The document with each record on a line of its own and each field on one below it. Works on
// a prefix of a document too; CDATA sections are copied as they are.
export function prettyXml(text) {
  let out = '';
  let depth = 0;
  let i = 0;
  const indent = (n) => '\n' + '  '.repeat(n);
  while (i < text.length) {
    if (text.startsWith('<![CDATA[', i)) {
      const end = text.indexOf(']]>', i + 9);
      const stop = end < 0 ? text.length : end + 3;
      out += text.slice(i, stop);
      i = stop;
      continue;
    }
    if (text[i] !== '<') {
      const next = text.indexOf('<', i);
      const stop = next < 0 ? text.length : next;
      out += text.slice(i, stop);
      i = stop;
      continue;
    }
    const close = text.indexOf('>', i);
    const stop = close < 0 ? text.length : close + 1;
    const tag = text.slice(i, stop);
    if (tag.startsWith('</')) {
      depth = Math.max(0, depth - 1);
      // A field's end tag stays on its line; a record's and the root's get one of their own.
      if (depth < 2) out += indent(depth);
      out += tag;
    } else if (tag.endsWith('/>') || tag.startsWith('<?')) {
      out += (depth > 0 && depth <= 2 ? indent(depth) : '') + tag;
    } else {
      out += (out === '' ? '' : indent(depth)) + tag;
      depth += 1;
    }
    i = stop;
  }
  return out;
}
