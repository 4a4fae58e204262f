// Reading a dataXML document as it arrives: readDataXML() resolves once the envelope, the paging
// summary and the first record are in (or the whole single value), and the rows then come one at
// a time from the document's async iterator, each read from the source only when asked for. What
// the reader holds at any time is the current record and one chunk of the source.

import { DataXMLError, DataXMLServerError } from './errors.js';
import { DEFAULT_TAG_LIMIT, DEFAULT_TEXT_LIMIT, DataXMLParser } from './parser.js';
import { openSource } from './source.js';
import { errorRecord, fieldValue, singleValue } from './values.js';

function positiveInteger(name, value) {
  if (!Number.isSafeInteger(value) || value <= 0) {
    throw new RangeError(`dataXML: the option ${name} must be a positive whole number, not ${value}`);
  }
  return value;
}

function readerOptions(options) {
  const {
    textLimit = DEFAULT_TEXT_LIMIT,
    tagLimit = DEFAULT_TAG_LIMIT,
    arrays = false,
    decimalsAsNumbers = false,
    signal,
  } = options ?? {};
  return {
    textLimit: positiveInteger('textLimit', textLimit),
    tagLimit: positiveInteger('tagLimit', tagLimit),
    arrays: Boolean(arrays),
    decimalsAsNumbers: Boolean(decimalsAsNumbers),
    signal,
  };
}

const SUMMARY_FIELDS = ['pagesizes', 'pages', 'pagecount', 'recordcount'];

// The paging summary when these are its fields; a record can only be told from it by its names.
function pagingOf(fields) {
  if (fields.length !== SUMMARY_FIELDS.length) return null;
  if (fields.some((field, i) => field.name !== SUMMARY_FIELDS[i] || field.type !== 'numeric')) return null;
  const [size, page, pages, recordCount] = fields.map((field) => fieldValue('float', field.text, {}));
  return { size, page, pages, recordCount };
}

function setField(row, name, value) {
  // A field named __proto__ is a field like any other, not the row's prototype.
  if (name === '__proto__') {
    Object.defineProperty(row, name, { value, enumerable: true, writable: true, configurable: true });
  } else {
    row[name] = value;
  }
}

export class DataXMLDocument {
  #source;
  #parser;
  #options;
  #queue = [];
  #queueAt = 0;
  #peeked = null;
  #rowsTaken = false;
  #closed = false;

  // Made by readDataXML(), through open().
  constructor(source, parser, options) {
    this.#source = source;
    this.#parser = parser;
    this.#options = options;
    this.version = '';
    this.type = '';
    this.functionName = '';
    this.isRecordset = false;
    this.paging = null;
    this.columns = [];
    this.value = undefined;
  }

  async #pull() {
    let text;
    try {
      text = await this.#source.read();
      if (text === null) this.#parser.end();
      else this.#parser.push(text);
    } catch (error) {
      await this.close(error);
      throw error;
    }
    this.#queue = this.#parser.takeEvents();
    this.#queueAt = 0;
  }

  async #next() {
    if (this.#peeked !== null) {
      const event = this.#peeked;
      this.#peeked = null;
      return event;
    }
    while (this.#queueAt >= this.#queue.length) {
      if (this.#parser.done) return { kind: 'end' };
      if (this.#closed) throw new DataXMLError('dataXML: the document has been closed', { code: 'SOURCE' });
      await this.#pull();
    }
    return this.#queue[this.#queueAt++];
  }

  async #open() {
    const envelope = await this.#next();
    this.version = envelope.version;
    this.type = envelope.type;
    this.functionName = envelope.functionName;
    this.isRecordset = envelope.type === 'Recordset';
    if (!this.isRecordset) {
      const body = await this.#next();
      await this.#next();
      const error = errorRecord(this.type, body.text);
      if (error !== null) throw new DataXMLServerError(error.number, error.description, envelope);
      this.value = singleValue(this.type, body.text, this.#options);
      return;
    }
    let event = await this.#next();
    if (event.kind === 'record') {
      const paging = pagingOf(event.fields);
      if (paging !== null) {
        this.paging = paging;
        event = await this.#next();
      }
    }
    if (event.kind === 'record') {
      this.columns = event.fields.map(({ name, type }) => ({ name, type }));
      this.#peeked = event;
    } else if (event.kind === 'records-end') {
      // No records: the rest of the document is read now, so that an empty result is checked whole.
      this.#peeked = await this.#next();
    }
  }

  #row(fields) {
    const options = this.#options;
    if (options.arrays) return fields.map((field) => fieldValue(field.type, field.text, options));
    const row = {};
    for (const field of fields) setField(row, field.name, fieldValue(field.type, field.text, options));
    return row;
  }

  // The records, each as an object keyed by field name (a later field of the same name wins) or,
  // with the option `arrays`, as an array in column order. Read once. A document cut or broken
  // after some records throws when the loop reaches the fault; stopping the loop early closes
  // the source.
  async *rows() {
    if (this.#rowsTaken) throw new Error('dataXML: the rows of a document can be read once');
    this.#rowsTaken = true;
    if (!this.isRecordset) return;
    let complete = false;
    try {
      for (;;) {
        const event = await this.#next();
        if (event.kind === 'record') {
          yield this.#row(event.fields);
        } else if (event.kind === 'end') {
          complete = true;
          return;
        }
      }
    } finally {
      if (!complete) await this.close();
    }
  }

  static async open(input, settings) {
    const document = new DataXMLDocument(openSource(input, settings), new DataXMLParser(settings), settings);
    try {
      await document.#open();
    } catch (error) {
      await document.close(error);
      throw error;
    }
    return document;
  }

  [Symbol.asyncIterator]() {
    return this.rows();
  }

  // Lets go of the source; the rows not read yet are dropped.
  async close(reason) {
    if (this.#closed) return;
    this.#closed = true;
    await this.#source.cancel(reason);
  }
}

// Opens a document. `input`: a string, bytes, a fetch Response, a ReadableStream, a Node
// Readable or another (async) iterable of string or byte chunks. Options:
//   textLimit          most characters one record (or a single value) may hold, 64 MiB
//   tagLimit           most characters of one tag, 64 KiB
//   arrays             rows as arrays in column order instead of objects
//   decimalsAsNumbers  numeric and money values as Numbers instead of exact decimal texts
//   signal             an AbortSignal that stops the reading
// Throws DataXMLServerError for the server's error record, DataXMLError for a document that is
// cut or not dataXML, DataXMLHttpError for a Response whose status is not 2xx.
export async function readDataXML(input, options) {
  return DataXMLDocument.open(input, readerOptions(options));
}

// The whole document at once, for small documents: { version, type, functionName, isRecordset,
// paging, columns, rows, value }. It never gives a short result: a cut document throws.
export async function readAll(input, options) {
  const document = await readDataXML(input, options);
  const rows = [];
  for await (const row of document.rows()) rows.push(row);
  const { version, type, functionName, isRecordset, paging, columns, value } = document;
  return { version, type, functionName, isRecordset, paging, columns, rows, value };
}

// Fetches `url` and opens the response as a document. Besides the reader's options: `init`, the
// fetch options (method, headers, ...), and `fetch`, a fetch function to use instead of the
// global one.
export async function fetchDataXML(url, options = {}) {
  const { fetch: fetchFunction = globalThis.fetch, init = {}, ...readOptions } = options;
  if (typeof fetchFunction !== 'function') throw new TypeError('dataXML: no fetch function is available');
  const signal = readOptions.signal ?? init.signal;
  let response;
  try {
    response = await fetchFunction(url, { ...init, signal });
  } catch (error) {
    if (signal?.aborted) throw signal.reason;
    throw new DataXMLError(`dataXML: could not fetch ${url}: ${error?.message ?? error}`, { code: 'SOURCE', cause: error });
  }
  return readDataXML(response, { ...readOptions, signal });
}
