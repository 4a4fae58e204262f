// From the texts of a document to JavaScript values: a field's by its type attribute, a single
// value's by the envelope's type. A text that its type cannot hold (SQLite keeps whatever a column
// is given, and the server writes it as it is) comes back as the text itself, never as NaN or a
// guess.

const NUMBER = /^[-+]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][-+]?[0-9]+)?$/;
const WHOLE = /^[-+]?[0-9]+$/;
const NON_FINITE = new Set(['Infinity', '-Infinity', 'NaN']);

export const TEXT_TYPES = new Set(['char', 'nchar', 'varchar', 'nvarchar', 'text', 'ntext']);

function isNumberText(text) {
  return NUMBER.test(text) || NON_FINITE.has(text);
}

function number(text) {
  return isNumberText(text) ? Number(text) : text;
}

// A whole number past 2^53 would lose digits as a Number: it comes as a BigInt instead.
function wholeNumber(text) {
  if (!WHOLE.test(text)) return number(text);
  const value = Number(text);
  return Number.isSafeInteger(value) ? value : BigInt(text);
}

function decimal(text, options) {
  return options.decimalsAsNumbers && isNumberText(text) ? Number(text) : text;
}

function truth(text) {
  if (text === 'True') return true;
  if (text === 'False') return false;
  return text;
}

// The field element's text as the value its type attribute names. Requires: options from
// readerOptions().
export function fieldValue(type, text, options) {
  if (TEXT_TYPES.has(type)) return text;
  if (text === '') return null;
  switch (type) {
    case 'int':
    case 'smallint':
    case 'tinyint':
      return wholeNumber(text);
    case 'real':
    case 'float':
      return number(text);
    case 'bigint':
      return WHOLE.test(text) ? BigInt(text) : text;
    case 'numeric':
    case 'money':
      return decimal(text, options);
    case 'unknown':
      return truth(text);
    case 'binary':
    case 'image':
      return decodeBase64(text) ?? text;
    default:
      return text;
  }
}

// The body of a single-value document as the value its envelope type names: Null is null, Empty
// undefined.
export function singleValue(type, text, options) {
  switch (type) {
    case 'Null':
      return null;
    case 'Empty':
      return text === '' ? undefined : text;
    case 'Integer':
    case 'Long':
    case 'Byte':
      return text === '' ? null : wholeNumber(text);
    case 'Single':
    case 'Double':
      return text === '' ? null : number(text);
    case 'Currency':
    case 'Decimal':
      return text === '' ? null : decimal(text, options);
    case 'Boolean':
      return truth(text);
    default:
      return text;
  }
}

const ERROR_RECORD = /^errNumber:(-?[0-9]+)\|\|errDescription:([\s\S]*)$/;
// The types whose body the server writes as it is, even with an error pending; any other type's
// body is the error record when one was pending.
const OWN_BODY_TYPES = new Set(['Recordset', 'String', 'Numeric', 'Date', 'Null']);

// { number, description } when the body of a document of this type is the error record, else null.
export function errorRecord(type, text) {
  if (OWN_BODY_TYPES.has(type)) return null;
  const match = ERROR_RECORD.exec(text);
  return match === null ? null : { number: Number(match[1]), description: match[2] };
}

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const SEXTETS = new Int16Array(128).fill(-1);
for (let i = 0; i < ALPHABET.length; i++) SEXTETS[ALPHABET.charCodeAt(i)] = i;

function sextet(text, i) {
  const c = text.charCodeAt(i);
  return c < 128 ? SEXTETS[c] : -1;
}

// The bytes of standard padded base64, or null when the text is not that.
export function decodeBase64(text) {
  if (text.length % 4 !== 0) return null;
  let padding = 0;
  if (text.endsWith('==')) padding = 2;
  else if (text.endsWith('=')) padding = 1;
  const bytes = new Uint8Array((text.length / 4) * 3 - padding);
  let out = 0;
  for (let i = 0; i < text.length; i += 4) {
    const last = i + 4 === text.length;
    const a = sextet(text, i);
    const b = sextet(text, i + 1);
    const c = last && padding === 2 ? 0 : sextet(text, i + 2);
    const d = last && padding >= 1 ? 0 : sextet(text, i + 3);
    if ((a | b | c | d) < 0) return null;
    const triple = (a << 18) | (b << 12) | (c << 6) | d;
    bytes[out++] = triple >> 16;
    if (out < bytes.length) bytes[out++] = (triple >> 8) & 0xff;
    if (out < bytes.length) bytes[out++] = triple & 0xff;
  }
  return bytes;
}

function daysInMonth(year, month) {
  if (month === 2) return (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0 ? 29 : 28;
  return [4, 6, 9, 11].includes(month) ? 30 : 31;
}

const DATE_TIME = /^([0-9]{4})-([0-9]{2})-([0-9]{2})(?:[ T]([0-9]{2}):([0-9]{2}):([0-9]{2})(?:\.([0-9]{1,3})[0-9]*)?)?$/;
const TIME = /^([0-9]{2}):([0-9]{2}):([0-9]{2})(?:\.([0-9]{1,3})[0-9]*)?$/;

// A date, time or dateTime value as a Date. The server writes `YYYY-MM-DD`, `HH:MM:SS` or
// `YYYY-MM-DD HH:MM:SS` whatever the column's type (a dateTime at midnight is the date alone, a
// time alone stands on 1899-12-30, the zero of the server's dates). The texts carry no time zone:
// they are read as local time unless `utc` is set. null and undefined give null; any other text
// throws a RangeError.
export function toDate(text, { utc = false } = {}) {
  if (text === null || text === undefined) return null;
  if (typeof text !== 'string') throw new TypeError('toDate: expects the text of a date, time or dateTime value');
  let parts;
  let match = DATE_TIME.exec(text);
  if (match !== null) {
    parts = match.slice(1, 8);
  } else if ((match = TIME.exec(text)) !== null) {
    parts = ['1899', '12', '30', ...match.slice(1, 5)];
  } else {
    throw new RangeError(`toDate: '${text}' is not a dataXML date, time or dateTime`);
  }
  const [year, month, day, hour, minute, second] = parts.slice(0, 6).map((p) => (p === undefined ? 0 : Number(p)));
  const milliseconds = parts[6] === undefined ? 0 : Number(parts[6].padEnd(3, '0'));
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 59) {
    throw new RangeError(`toDate: '${text}' is not a valid date or time`);
  }
  // Through setFullYear, since the Date constructor reads a year below 100 as 19xx.
  const date = new Date(0);
  if (utc) {
    date.setUTCFullYear(year, month - 1, day);
    date.setUTCHours(hour, minute, second, milliseconds);
  } else {
    date.setFullYear(year, month - 1, day);
    date.setHours(hour, minute, second, milliseconds);
  }
  return date;
}
