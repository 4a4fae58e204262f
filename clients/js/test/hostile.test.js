// Documents that are cut, broken or built to hurt: each gives a DataXMLError of its kind, quickly,
// and none gives a short or made-up result.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { DataXMLError, readAll, readDataXML } from '../src/index.js';

const RECORDS =
  "<dataXML version='2004' type='Recordset' functionName='list'>" +
  "<item><id type='int'>7</id><title type='nvarchar'><![CDATA[Fish & Chips ]]]]><![CDATA[> 東京]]></title></item>" +
  "<item><id type='int'>8</id><title type='nvarchar'><![CDATA[]]></title></item></dataXML>";
const PAGED =
  "<dataXML version='2004' type='Recordset' functionName='paged'><item><pagesizes type='numeric'>1</pagesizes>" +
  "<pages type='numeric'>1</pages><pagecount type='numeric'>2</pagecount><recordcount type='numeric'>2</recordcount></item>" +
  "<item><n type='int'>1</n></item></dataXML>";
const VALUE = "<dataXML version='2004' type='String' functionName='v'><![CDATA[hello]]></dataXML>";
const ERROR =
  "<dataXML version='2004' type='Empty' functionName=''><![CDATA[errNumber:-2147467259||errDescription:no such table: x]]></dataXML>";
const EMPTY = "<dataXML version='2004' type='Recordset' functionName=''></dataXML>";

const START = "<dataXML version='2004' type='Recordset' functionName='x'>";
const doc = (body) => `${START}${body}</dataXML>`;

async function rejectsWith(input, code, message, options) {
  await assert.rejects(readAll(input, options), (error) => {
    assert.ok(error instanceof DataXMLError, `not a DataXMLError: ${error}`);
    assert.equal(error.code, code, error.message);
    if (message) assert.match(error.message, message);
    return true;
  });
}

describe('a cut document is an error, never a short result', () => {
  test('every proper prefix of each kind of document', async () => {
    for (const whole of [RECORDS, PAGED, VALUE, ERROR, EMPTY]) {
      if (whole === ERROR) await assert.rejects(readAll(whole), { code: 'SERVER' });
      else await readAll(whole);
      for (let length = 0; length < whole.length; length++) {
        const prefix = whole.slice(0, length);
        await assert.rejects(readAll(prefix), (error) => {
          assert.equal(error.code, 'CUT', `${JSON.stringify(prefix)}: ${error.message}`);
          return true;
        });
      }
    }
  });

  test('the rows read before the cut are given, then the loop throws', async () => {
    const document = await readDataXML(RECORDS.slice(0, RECORDS.indexOf('</dataXML>')));
    const ids = [];
    await assert.rejects(
      (async () => {
        for await (const row of document) ids.push(row.id);
      })(),
      { code: 'CUT', message: /after 2 records, before <\/dataXML>/ },
    );
    assert.deepEqual(ids, [7, 8]);
  });

  test('a stream that fails midway is a SOURCE error carrying the cause', async () => {
    const failure = new Error('connection reset');
    async function* chunks() {
      yield RECORDS.slice(0, 100);
      throw failure;
    }
    await assert.rejects(readAll(chunks()), (error) => {
      assert.equal(error.code, 'SOURCE');
      assert.equal(error.cause, failure);
      return true;
    });
  });
});

describe('hostile input', () => {
  test('entities other than the five predefined, and stray ampersands', async () => {
    const cases = [
      [doc("<item><a type='text'>&nbsp;</a></item>"), /&nbsp;/],
      [doc("<item><a type='text'>&xxe;</a></item>"), /&xxe;/],
      [doc("<item><a type='int'>1 & 2</a></item>"), /starts no entity reference/],
      [doc("<item><a type='int'>&#0;</a></item>"), /&#0;/],
      [doc("<item><a type='int'>&#xD800;</a></item>"), /&#xD800;/],
      [doc("<item><a type='int'>&" + 'a'.repeat(5000) + ';</a></item>'), /starts no entity reference/],
      ["<dataXML version='2004' type='String' functionName='&bad;'>x</dataXML>", /&bad;/],
      ["<dataXML version='2004' type='String' functionName='a & b'>x</dataXML>", /none of the five/],
    ];
    for (const [input, message] of cases) await rejectsWith(input, 'ENTITY', message);
  });

  test('the five predefined entities and character references are read', async () => {
    const all = await readAll(
      "<dataXML version='2004' type='Recordset' functionName='&apos;&quot;&amp;&lt;&gt;'>" +
        "<item><a type='int'>&lt;&gt;&amp;&apos;&quot;&#65;&#x1F600;</a></item></dataXML>",
    );
    assert.equal(all.functionName, `'"&<>`);
    assert.equal(all.rows[0].a, `<>&'"A😀`);
  });

  test('DOCTYPEs, entity declarations, comments and processing instructions', async () => {
    const laughs =
      '<!DOCTYPE dataXML [<!ENTITY lol "lol"><!ENTITY lol2 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">]>' +
      "<dataXML version='2004' type='String' functionName=''>&lol2;</dataXML>";
    const cases = [
      [laughs, /DOCTYPE/],
      ['<!DOCTYPE dataXML SYSTEM "file:///etc/passwd">' + VALUE, /DOCTYPE/],
      ['<?xml version="1.0"?>\n<!DOCTYPE x>' + VALUE, /DOCTYPE/],
      ['<!-- hello -->' + VALUE, /comment/],
      [doc('<!-- x --><item></item>'), /comment/],
      [doc("<item><a type='int'><!-- x -->1</a></item>"), /comment/],
      [doc("<item><!DOCTYPE x><a type='int'>1</a></item>"), /DOCTYPE/],
      ['<?xml-stylesheet href="x"?>' + VALUE, /processing instruction/],
      [doc('<?php echo 1 ?>'), /processing instruction/],
      [' <?xml version="1.0"?>' + VALUE, /processing instruction/],
      [[' ', '<?xml version="1.0"?>' + VALUE], /processing instruction/],
      ['<?xml version="1.0"?><?xml version="1.0"?>' + VALUE, /processing instruction/],
    ];
    for (const [input, message] of cases) await rejectsWith(input, 'DOCTYPE', message);
  });

  test('an XML declaration and a byte order mark are accepted; another encoding is not', async () => {
    const bom = new Uint8Array([0xef, 0xbb, 0xbf, ...new TextEncoder().encode(VALUE)]);
    assert.equal((await readAll(bom)).value, 'hello');
    assert.equal((await readAll(`<?xml version='1.0' encoding='UTF-8'?>\n${VALUE}\n`)).value, 'hello');
    await rejectsWith(`<?xml version='1.0' encoding='ISO-8859-1'?>${VALUE}`, 'ENCODING', /ISO-8859-1/);
    await rejectsWith(new Uint8Array([...new TextEncoder().encode(VALUE.slice(0, 70)), 0xff, 0xfe]), 'ENCODING');
    await rejectsWith(new Uint8Array([...new TextEncoder().encode(VALUE.slice(0, 70)), 0xe6, 0x9d]), 'ENCODING');
  });

  test('malformed markup', async () => {
    const cases = [
      ['Not found.', /begins with 'Not found.'/],
      ['<html><body>500</body></html>', /root element is <html>/],
      ['<dataXMLx>', /root element is <dataXMLx>/],
      ["<dataXML version='2004'>x</dataXML>", /no type attribute/],
      ["<dataXML version='2004' type='String' type='Null'>x</dataXML>", /repeats the attribute 'type'/],
      ['<dataXML version=2004 type="String">x</dataXML>', /quoted attributes/],
      ["<dataXML version='2004' type='String' functionName='<'>x</dataXML>", /'<' inside an attribute/],
      ["<dataXML version='2004' type='Recordset' functionName=''/>", /empty/],
      [doc('hello'), /text outside any record: 'hello/],
      [doc('<row></row>'), /<row> where a record <item> or <\/dataXML> was expected/],
      [doc('<![CDATA[x]]>'), /CDATA section outside any field/],
      [doc('<item>text</item>'), /text inside a record but outside its fields/],
      [doc("<item><a>1</a></item>"), /field's start tag/],
      [doc("<item><a type=int>1</a></item>"), /field's start tag/],
      [doc("<item><a type='int' size='4'>1</a></item>"), /field's start tag/],
      [doc("<item><a type='int'>1</b></item>"), /field 'a' ends with <\/b>/],
      [doc("<item><a type='int'>1</a></dataXML>"), /<\/dataXML> where a field or <\/item> was expected/],
      [doc("<item><a type='text'><b>bold</b></a></item>"), /element <b…> inside field 'a'/],
      [doc("<item><a type='int'>1</a><item></item></item>"), /field's start tag/],
      ["<dataXML version='2004' type='String' functionName=''><item></item></dataXML>", /element <item…> inside its value/],
      ["<dataXML version='2004' type='String' functionName=''>x</item>", /<\/item> inside the value/],
      [EMPTY + '<dataXML>', /text after <\/dataXML>/],
      [VALUE + 'trailing', /text after <\/dataXML>: 'trailing'/],
    ];
    for (const [input, message] of cases) await rejectsWith(input, 'MALFORMED', message);
  });

  test('an endless text stops at the text limit, in bounded memory', async () => {
    const piece = 'a'.repeat(1 << 20);
    let given = 0;
    async function* endless() {
      yield START + "<item><t type='text'><![CDATA[";
      for (;;) {
        given++;
        yield piece;
      }
    }
    await rejectsWith(endless(), 'LIMIT', /record 1 holds more than 67108864 characters/);
    assert.ok(given <= 65, `${given} MiB read before the error`);

    given = 0;
    await rejectsWith(endless(), 'LIMIT', /more than 4096 characters/, { textLimit: 4096 });
    assert.equal(given, 1);
  });

  test('the limit counts a whole record, the single value, and every tag', async () => {
    const field = "<a type='text'>" + 'x'.repeat(100) + '</a>';
    await rejectsWith(doc(`<item>${field.repeat(20)}</item>`), 'LIMIT', /record 1/, { textLimit: 1000 });
    // Records are counted one at a time: many that each fit are fine.
    const many = await readAll(doc(`<item>${field}</item>`.repeat(50)), { textLimit: 1000 });
    assert.equal(many.rows.length, 50);
    // Fields without text count too, or a record of endless empty fields would grow unbounded.
    await rejectsWith(doc(`<item>${"<a type='int'></a>".repeat(100)}</item>`), 'LIMIT', /record 1/, { textLimit: 2000 });
    await rejectsWith(`<dataXML version='2004' type='String' functionName=''>${'y'.repeat(5000)}</dataXML>`, 'LIMIT', /the value/, {
      textLimit: 1000,
    });
    async function* endlessTag(prefix) {
      yield prefix;
      for (;;) yield ' '.repeat(4096);
    }
    for (const prefix of ['<dataXML', START + '<item', START + '<item><a', "<dataXML version='"]) {
      await rejectsWith(endlessTag(prefix), 'LIMIT', /a tag longer than 65536 characters/);
    }
  });

  test('blanks between elements cost nothing however many', async () => {
    async function* spaced() {
      yield START;
      for (let i = 0; i < 200; i++) yield ' \n'.repeat(32768) + (i % 50 === 0 ? "<item><a type='int'>1</a></item>" : '');
      yield '</dataXML>';
    }
    const all = await readAll(spaced(), { textLimit: 1000 });
    assert.equal(all.rows.length, 4);
  });

  test('an abort signal stops a document that never ends', async () => {
    let cancelled = false;
    const stalled = new ReadableStream({
      start(controller) {
        controller.enqueue(new TextEncoder().encode(START + '<item>'));
      },
      cancel() {
        cancelled = true;
      },
    });
    const controller = new AbortController();
    setTimeout(() => controller.abort(), 50);
    await assert.rejects(readAll(stalled, { signal: controller.signal }), { name: 'AbortError' });
    assert.ok(cancelled);
  });
});
