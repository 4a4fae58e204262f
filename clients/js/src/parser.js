// An incremental reader of the markup of a dataXML document: text goes in by push() in pieces cut
// anywhere, and the parser hands out what it has completed as events (takeEvents()):
//
//   { kind: 'envelope', version, type, functionName }  the start tag, always first
//   { kind: 'record', fields: [{ name, type, text }] }  one <item>, texts decoded and joined
//   { kind: 'value', text }                            the body of a single-value document
//   { kind: 'records-end' }                            </dataXML> of a recordset document
//   { kind: 'end' }                                    end() found nothing but blanks after it
//
// It reads the markup the writer produces, not XML at large: one dataXML element whose body is
// either records (type 'Recordset') or one text; a record is <item> holding field elements
// <NAME type='DESC'>…</NAME>. The writer puts a field's name in the tag as the recordset reports
// it, blanks and quotes included, so a field tag's name is whatever stands before its last
// ` type=`. A text is character data (with the five predefined entities and character references)
// and CDATA sections, joined. No DTD, no entities of its own, no comments.
//
// Memory: the parser keeps the unread tail of the input (never more than one tag, one reference
// or a possible CDATA end marker) and what the current record or value holds, which `textLimit`
// bounds; blanks between elements are dropped as they arrive. Errors are DataXMLErrors thrown by
// push() or end(); after one the parser is unusable.

import { DataXMLError } from './errors.js';

export const DEFAULT_TEXT_LIMIT = 64 * 1024 * 1024;
export const DEFAULT_TAG_LIMIT = 64 * 1024;

// What one field costs a record's budget beside its texts, so that a record of a great many tiny
// fields is bounded too.
const FIELD_COST = 64;
// The longest reference the reader accepts, '&#x10FFFF;' being the longest sensible one.
const REFERENCE_LIMIT = 12;
const CDATA_OPEN = '<![CDATA[';

const PROLOG = 0;
const ENVELOPE = 1;
const RECORDS = 2;
const ITEM = 3;
const CONTENT = 4;
const CDATA = 5;
const AFTER = 6;
const DONE = 7;
const FAILED = 8;

const MARKUP = /[<&]/g;
const DECLARATIONS = [
  ['<!--', 'a comment is not part of a dataXML document', 'DOCTYPE'],
  ['<!DOCTYPE', 'a DOCTYPE is not accepted in a dataXML document', 'DOCTYPE'],
  [CDATA_OPEN, 'a CDATA section outside any field', 'MALFORMED'],
];
const ATTRIBUTE = /[ \t\r\n]+([^ \t\r\n=\/<>'"]+)[ \t\r\n]*=[ \t\r\n]*(?:'([^']*)'|"([^"]*)")/y;

const isBlank = (c) => c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09;

// A field's start tag without its '<' and '>': NAME type='DESC', maybe with a closing '/'. Read
// from the end, since the name is anything before the last ` type=`; one blank belongs to the
// separator, as the writer puts it, and any others to the name. Null when it is not of that form.
function fieldTag(tag) {
  let i = tag.length - 1;
  while (i >= 0 && isBlank(tag.charCodeAt(i))) i--;
  const selfClosing = i >= 0 && tag[i] === '/';
  if (selfClosing) {
    i--;
    while (i >= 0 && isBlank(tag.charCodeAt(i))) i--;
  }
  const quote = tag[i];
  if (quote !== "'" && quote !== '"') return null;
  const open = tag.lastIndexOf(quote, i - 1);
  if (open < 0) return null;
  const type = tag.slice(open + 1, i);
  if (type.includes('<') || type.includes('&')) return null;
  let j = open - 1;
  while (j >= 0 && isBlank(tag.charCodeAt(j))) j--;
  if (tag[j] !== '=') return null;
  j--;
  while (j >= 0 && isBlank(tag.charCodeAt(j))) j--;
  if (j < 4 || tag.slice(j - 3, j + 1) !== 'type' || !isBlank(tag.charCodeAt(j - 4))) return null;
  const name = tag.slice(0, j - 4);
  if (name.includes('<')) return null;
  return { name, type, selfClosing };
}

function shorten(text, length = 40) {
  return text.length <= length ? text : text.slice(0, length) + '…';
}

const PREDEFINED = { amp: '&', lt: '<', gt: '>', apos: "'", quot: '"' };

// The text of a reference's name (between '&' and ';'), or null when it is none the reader accepts.
function referenceText(name) {
  const predefined = PREDEFINED[name];
  if (predefined !== undefined && Object.hasOwn(PREDEFINED, name)) return predefined;
  const match = /^#(?:x([0-9A-Fa-f]{1,6})|([0-9]{1,7}))$/.exec(name);
  if (match === null) return null;
  const point = match[1] !== undefined ? parseInt(match[1], 16) : parseInt(match[2], 10);
  if (point === 0 || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return null;
  return String.fromCodePoint(point);
}

export class DataXMLParser {
  constructor({ textLimit = DEFAULT_TEXT_LIMIT, tagLimit = DEFAULT_TAG_LIMIT } = {}) {
    this.textLimit = textLimit;
    this.tagLimit = tagLimit;
    this.buf = '';
    this.pos = 0;
    // Characters dropped from the front of buf, so that an error can say where it stands.
    this.base = 0;
    this.state = PROLOG;
    // An XML declaration may stand only at the very start, after a byte order mark at most.
    this.mayDeclare = true;
    this.events = [];
    this.records = 0;
    // The record being read (its fields) and the element whose text is being read.
    this.record = null;
    this.field = null;
    this.held = 0;
  }

  // Requires: end() not called yet.
  push(text) {
    if (this.state === DONE || this.state === FAILED) throw new Error('the parser is finished');
    if (text.length === 0) return;
    this.base += this.pos;
    this.buf = this.pos < this.buf.length ? this.buf.slice(this.pos) + text : text;
    this.pos = 0;
    this.run(false);
  }

  // The input is complete: a document that has not reached its end tag is cut.
  end() {
    if (this.state === DONE || this.state === FAILED) throw new Error('the parser is finished');
    this.run(true);
    this.state = DONE;
    this.events.push({ kind: 'end' });
  }

  takeEvents() {
    const events = this.events;
    this.events = [];
    return events;
  }

  get done() {
    return this.state === DONE;
  }

  run(final) {
    try {
      while (this.step()) {
        // Each step consumes input or changes state; one that cannot go on waits for more.
      }
      if (final) this.finish();
    } catch (error) {
      this.state = FAILED;
      this.buf = '';
      this.record = null;
      this.field = null;
      throw error;
    }
  }

  step() {
    switch (this.state) {
      case PROLOG:
        return this.prolog();
      case ENVELOPE:
        return this.envelope();
      case RECORDS:
        return this.betweenRecords();
      case ITEM:
        return this.insideRecord();
      case CONTENT:
        return this.content();
      case CDATA:
        return this.cdata();
      case AFTER:
        return this.after();
      default:
        return false;
    }
  }

  fail(message, code = 'MALFORMED', at = this.pos) {
    return new DataXMLError(`dataXML: ${message} (at character ${this.base + at})`, {
      code,
      offset: this.base + at,
    });
  }

  finish() {
    switch (this.state) {
      case AFTER:
        return;
      case PROLOG:
        throw this.base + this.buf.length === 0
          ? this.fail('the document is empty', 'CUT')
          : this.fail('the document ends before its start tag', 'CUT');
      case ENVELOPE:
        throw this.fail('the document ends inside its start tag', 'CUT');
      case RECORDS:
        throw this.fail(`the document ends after ${this.records} records, before </dataXML>`, 'CUT');
      case ITEM:
        throw this.fail(`the document ends inside record ${this.records + 1}`, 'CUT');
      default:
        throw this.fail(`the document ends inside ${this.describeElement()}`, 'CUT');
    }
  }

  describeElement() {
    return this.field.end === null ? 'its value' : `field '${shorten(this.field.end)}'`;
  }

  skipBlanks() {
    const buf = this.buf;
    let pos = this.pos;
    while (pos < buf.length && isBlank(buf.charCodeAt(pos))) pos++;
    this.pos = pos;
    return pos < buf.length;
  }

  // The text between '<' at pos and the next '>', or null until that '>' has arrived.
  plainTag() {
    const close = this.buf.indexOf('>', this.pos + 1);
    if (close < 0) {
      this.checkTagLength();
      return null;
    }
    if (close - this.pos > this.tagLimit) this.tooLongTag();
    const tag = this.buf.slice(this.pos + 1, close);
    this.pos = close + 1;
    return tag;
  }

  checkTagLength() {
    if (this.buf.length - this.pos > this.tagLimit) this.tooLongTag();
  }

  tooLongTag() {
    throw this.fail(`a tag longer than ${this.tagLimit} characters`, 'LIMIT');
  }

  // '<!' and '<?' where markup of the document may stand: none of them belongs to it. Gives false
  // while what has arrived may still become one of the markers.
  declaration() {
    const rest = this.buf.slice(this.pos, this.pos + CDATA_OPEN.length);
    if (rest[1] === '?') {
      throw this.fail('a processing instruction is not part of a dataXML document', 'DOCTYPE');
    }
    for (const [marker, problem, code] of DECLARATIONS) {
      if (rest.startsWith(marker)) throw this.fail(problem, code);
    }
    if (DECLARATIONS.some(([marker]) => marker.startsWith(rest))) return false;
    throw this.fail(`a declaration '${shorten(rest)}…' is not part of a dataXML document`, 'DOCTYPE');
  }

  prolog() {
    if (this.base === 0 && this.pos === 0 && this.buf.charCodeAt(0) === 0xfeff) this.pos = 1;
    const start = this.pos;
    const more = this.skipBlanks();
    if (this.pos > start) this.mayDeclare = false;
    if (!more) return false;
    const buf = this.buf;
    if (buf[this.pos] !== '<') {
      throw this.fail(`not a dataXML document: it begins with '${shorten(buf.slice(this.pos, this.pos + 40))}'`);
    }
    if (buf.length - this.pos < 2) return false;
    if (buf[this.pos + 1] === '?' && this.mayDeclare) {
      const close = buf.indexOf('?>', this.pos);
      if (close < 0) {
        this.checkTagLength();
        return false;
      }
      const declaration = buf.slice(this.pos + 2, close);
      if (!/^xml[ \t\r\n]/.test(declaration)) return this.declaration();
      const encoding = /encoding[ \t\r\n]*=[ \t\r\n]*['"]([^'"]*)['"]/.exec(declaration);
      if (encoding !== null && !/^utf-?8$/i.test(encoding[1])) {
        throw this.fail(`the document declares the encoding '${shorten(encoding[1])}'; dataXML is UTF-8`, 'ENCODING');
      }
      this.pos = close + 2;
      this.mayDeclare = false;
      return true;
    }
    if (buf[this.pos + 1] === '!' || buf[this.pos + 1] === '?') return this.declaration();
    this.state = ENVELOPE;
    return true;
  }

  // The start tag's attribute values may hold '>', so its end is found outside quotes.
  envelope() {
    const buf = this.buf;
    let quote = 0;
    let close = -1;
    for (let i = this.pos + 1; i < buf.length; i++) {
      const c = buf.charCodeAt(i);
      if (quote !== 0) {
        if (c === quote) quote = 0;
      } else if (c === 0x27 || c === 0x22) {
        quote = c;
      } else if (c === 0x3e /* > */) {
        close = i;
        break;
      }
    }
    if (close < 0) {
      this.checkTagLength();
      return false;
    }
    if (close - this.pos > this.tagLimit) this.tooLongTag();
    const tag = buf.slice(this.pos + 1, close);
    const name = /^[^ \t\r\n\/>]*/.exec(tag)[0];
    if (name !== 'dataXML') {
      throw this.fail(`the document's root element is <${shorten(name)}>, not <dataXML>`);
    }
    const attributes = new Map();
    ATTRIBUTE.lastIndex = name.length;
    let match;
    let at = name.length;
    while ((match = ATTRIBUTE.exec(tag)) !== null) {
      if (attributes.has(match[1])) throw this.fail(`the start tag repeats the attribute '${shorten(match[1])}'`);
      attributes.set(match[1], this.attributeText(match[2] ?? match[3]));
      at = ATTRIBUTE.lastIndex;
    }
    const rest = tag.slice(at);
    if (/^[ \t\r\n]*\/$/.test(rest)) throw this.fail('the dataXML element is empty: it has no end tag');
    if (!/^[ \t\r\n]*$/.test(rest)) {
      throw this.fail(`the start tag is not made of quoted attributes: '${shorten(rest.trim())}'`);
    }
    if (!attributes.has('type')) throw this.fail('the start tag has no type attribute');
    const envelope = {
      kind: 'envelope',
      version: attributes.get('version') ?? '',
      type: attributes.get('type'),
      functionName: attributes.get('functionName') ?? '',
    };
    this.pos = close + 1;
    this.events.push(envelope);
    if (envelope.type === 'Recordset') {
      this.state = RECORDS;
    } else {
      this.field = { end: null, type: envelope.type, parts: [] };
      this.held = 0;
      this.state = CONTENT;
    }
    return true;
  }

  attributeText(raw) {
    if (raw.includes('<')) throw this.fail("a '<' inside an attribute value of the start tag");
    if (!raw.includes('&')) return raw;
    return raw.replace(/&([^;&]{0,12})(;?)/g, (whole, name, semicolon) => {
      const text = semicolon === ';' ? referenceText(name) : null;
      if (text === null) {
        throw this.fail(`the start tag holds '${shorten(whole)}', which is none of the five predefined entities`, 'ENTITY');
      }
      return text;
    });
  }

  betweenRecords() {
    if (!this.skipBlanks()) return false;
    const buf = this.buf;
    if (buf[this.pos] !== '<') {
      throw this.fail(`text outside any record: '${shorten(buf.slice(this.pos, this.pos + 40))}'`);
    }
    if (buf.length - this.pos < 2) return false;
    if (buf[this.pos + 1] === '!' || buf[this.pos + 1] === '?') return this.declaration();
    const at = this.pos;
    const tag = this.plainTag();
    if (tag === null) return false;
    const name = tag.trimEnd();
    if (name === 'item') {
      this.record = [];
      this.held = 0;
      this.state = ITEM;
    } else if (name === '/dataXML') {
      this.events.push({ kind: 'records-end' });
      this.state = AFTER;
    } else if (/^item[ \t\r\n]*\/$/.test(name)) {
      this.records++;
      this.events.push({ kind: 'record', fields: [] });
    } else {
      throw this.fail(`<${shorten(tag)}> where a record <item> or </dataXML> was expected`, 'MALFORMED', at);
    }
    return true;
  }

  insideRecord() {
    if (!this.skipBlanks()) return false;
    const buf = this.buf;
    if (buf[this.pos] !== '<') {
      throw this.fail(`text inside a record but outside its fields: '${shorten(buf.slice(this.pos, this.pos + 40))}'`);
    }
    if (buf.length - this.pos < 2) return false;
    if (buf[this.pos + 1] === '!' || buf[this.pos + 1] === '?') return this.declaration();
    const at = this.pos;
    const tag = this.plainTag();
    if (tag === null) return false;
    if (tag.charCodeAt(0) === 0x2f /* / */) {
      if (tag.trimEnd() !== '/item') {
        throw this.fail(`<${shorten(tag)}> where a field or </item> was expected`, 'MALFORMED', at);
      }
      this.records++;
      this.events.push({ kind: 'record', fields: this.record });
      this.record = null;
      this.state = RECORDS;
      return true;
    }
    const parsed = fieldTag(tag);
    if (parsed === null) {
      throw this.fail(`a field's start tag is <NAME type='…'>, not <${shorten(tag)}>`, 'MALFORMED', at);
    }
    const { name, type } = parsed;
    this.hold(name.length + type.length + FIELD_COST);
    if (parsed.selfClosing) {
      this.record.push({ name, type, text: '' });
    } else {
      this.field = { end: name, type, parts: [] };
      this.state = CONTENT;
    }
    return true;
  }

  hold(count) {
    this.held += count;
    if (this.held > this.textLimit) {
      const what = this.record === null ? 'the value' : `record ${this.records + 1}`;
      throw this.fail(`${what} holds more than ${this.textLimit} characters (the reader's textLimit)`, 'LIMIT');
    }
  }

  take(text) {
    this.hold(text.length);
    this.field.parts.push(text);
  }

  // The text of a field or of the value, up to its end tag.
  content() {
    const buf = this.buf;
    MARKUP.lastIndex = this.pos;
    const match = MARKUP.exec(buf);
    const stop = match === null ? buf.length : match.index;
    if (stop > this.pos) {
      this.take(buf.slice(this.pos, stop));
      this.pos = stop;
    }
    if (match === null) return false;
    if (buf.charCodeAt(stop) === 0x26 /* & */) return this.reference();
    if (buf.length - stop < 2) return false;
    const next = buf.charCodeAt(stop + 1);
    if (next === 0x2f /* / */) return this.endTag();
    if (next === 0x21 /* ! */) {
      const rest = buf.slice(stop, stop + CDATA_OPEN.length);
      if (rest === CDATA_OPEN) {
        this.pos = stop + CDATA_OPEN.length;
        this.state = CDATA;
        return true;
      }
      if (CDATA_OPEN.startsWith(rest)) return false;
      return this.declaration();
    }
    if (next === 0x3f /* ? */) return this.declaration();
    const tag = /^<[^ \t\r\n\/>]*/.exec(buf.slice(stop, stop + 60))[0];
    throw this.fail(`an element ${shorten(tag)}…> inside ${this.describeElement()}`);
  }

  reference() {
    const buf = this.buf;
    const window = buf.slice(this.pos + 1, this.pos + 1 + REFERENCE_LIMIT);
    const semicolon = window.indexOf(';');
    if (semicolon < 0) {
      if (buf.length - this.pos <= REFERENCE_LIMIT) return false;
      throw this.fail(`an '&' that starts no entity reference: '${shorten(buf.slice(this.pos, this.pos + 20))}'`, 'ENTITY');
    }
    const name = window.slice(0, semicolon);
    const text = referenceText(name);
    if (text === null) {
      throw this.fail(`the entity '&${name};' is none of the five predefined ones (amp, lt, gt, apos, quot)`, 'ENTITY');
    }
    this.take(text);
    this.pos += semicolon + 2;
    return true;
  }

  endTag() {
    const at = this.pos;
    const tag = this.plainTag();
    if (tag === null) return false;
    const field = this.field;
    const name = tag.slice(1);
    if (field.end === null) {
      if (name.trimEnd() !== 'dataXML') {
        throw this.fail(`<${shorten(tag)}> inside the value, where </dataXML> was expected`, 'MALFORMED', at);
      }
      this.events.push({ kind: 'value', text: field.parts.join('') });
      this.state = AFTER;
    } else {
      if (name !== field.end && name.trimEnd() !== field.end.trimEnd()) {
        throw this.fail(`field '${shorten(field.end)}' ends with <${shorten(tag)}>`, 'MALFORMED', at);
      }
      const text = field.parts.length === 1 ? field.parts[0] : field.parts.join('');
      this.record.push({ name: field.end, type: field.type, text });
      this.state = ITEM;
    }
    this.field = null;
    return true;
  }

  cdata() {
    const buf = this.buf;
    const close = buf.indexOf(']]>', this.pos);
    if (close >= 0) {
      if (close > this.pos) this.take(buf.slice(this.pos, close));
      this.pos = close + 3;
      this.state = CONTENT;
      return true;
    }
    // A ']' or ']]' at the end may be the start of the section's end.
    let keep = 0;
    if (buf.endsWith(']]')) keep = 2;
    else if (buf.endsWith(']')) keep = 1;
    const upTo = buf.length - keep;
    if (upTo > this.pos) {
      this.take(buf.slice(this.pos, upTo));
      this.pos = upTo;
    }
    return false;
  }

  after() {
    if (this.skipBlanks()) {
      throw this.fail(`text after </dataXML>: '${shorten(this.buf.slice(this.pos, this.pos + 40))}'`);
    }
    return false;
  }
}
