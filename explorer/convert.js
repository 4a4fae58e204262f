// What the explorer makes of a result besides the table: a value's text and order, the request as
// a curl line, the raw document laid out for reading. Pure functions, no DOM.

const DECIMAL = /^-?\d+(\.\d+)?$/;

export function base64Of(bytes) {
  let binary = '';
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + step));
  }
  return btoa(binary);
}

// A value as a text, for the filter and for copying: Null and Empty as nothing, bytes as base64.
export function textOfValue(value) {
  if (value === null || value === undefined) return '';
  if (value instanceof Uint8Array) return base64Of(value);
  return String(value);
}

const rank = (value) => {
  if (value === null || value === undefined) return 3;
  if (typeof value === 'number' || typeof value === 'bigint') return 0;
  if (typeof value === 'boolean') return 1;
  return 2;
};

// The order of two values of a column: numbers (BigInts among them) by value, then Booleans, then
// texts (exact decimals compared as numbers when both are), then NULLs last.
export function compareValues(a, b) {
  const ra = rank(a);
  const rb = rank(b);
  if (ra !== rb) return ra - rb;
  if (ra === 0) return a < b ? -1 : a > b ? 1 : 0;
  if (ra === 1) return Number(a) - Number(b);
  if (ra === 3) return 0;
  const ta = textOfValue(a);
  const tb = textOfValue(b);
  if (DECIMAL.test(ta) && DECIMAL.test(tb)) return Number(ta) - Number(tb);
  return ta < tb ? -1 : ta > tb ? 1 : 0;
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
