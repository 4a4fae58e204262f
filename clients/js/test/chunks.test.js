// The reader gives the same result however its input is cut into chunks: inside a tag, a CDATA
// marker, an entity, a UTF-8 sequence or a surrogate pair.

import assert from 'node:assert/strict';
import { Readable } from 'node:stream';
import { test } from 'node:test';

import { readAll } from '../src/index.js';

const RECORDS =
  "<dataXML version='2004' type='Recordset' functionName='a&amp;b &apos;東&apos;'>" +
  "<item><pagesizes type='numeric'>2</pagesizes><pages type='numeric'>1</pages>" +
  "<pagecount type='numeric'>1</pagecount><recordcount type='numeric'>2</recordcount></item>" +
  "<item><id type='int'>1</id><t type='nvarchar'><![CDATA[ends ]]]]><![CDATA[> é 東京 😀]]></t>" +
  "<e type='int'>a&lt;b&amp;c&#x1F600;</e><v type='bigint'>9223372036854775807</v>" +
  "<p type='money'>-12.345</p><b type='image'>AP8Q</b><ok type='unknown'>True</ok></item>\n" +
  "<item><id type='int'>2</id><t type='nvarchar'><![CDATA[]]></t><e type='int'></e><v type='bigint'>-1</v>" +
  "<p type='money'>0</p><b type='image'></b><ok type='unknown'>False</ok></item></dataXML>\n";

const EXPECTED = {
  version: '2004',
  type: 'Recordset',
  functionName: "a&b '東'",
  isRecordset: true,
  paging: { size: 2, page: 1, pages: 1, recordCount: 2 },
  columns: ['id:int', 't:nvarchar', 'e:int', 'v:bigint', 'p:money', 'b:image', 'ok:unknown'].map((c) => {
    const [name, type] = c.split(':');
    return { name, type };
  }),
  rows: [
    { id: 1, t: 'ends ]]> é 東京 😀', e: 'a<b&c😀', v: 9223372036854775807n, p: '-12.345', b: new Uint8Array([0, 255, 16]), ok: true },
    { id: 2, t: '', e: null, v: -1n, p: '0', b: null, ok: false },
  ],
  value: undefined,
};

const VALUE = "<dataXML version='2004' type='String' functionName=''><![CDATA[a]]]]><![CDATA[>😀b]]></dataXML>";

const bytesOf = (text) => new TextEncoder().encode(text);

async function* pieces(parts) {
  for (const part of parts) yield part;
}

test('the whole document reads as expected', async () => {
  assert.deepEqual(await readAll(RECORDS), EXPECTED);
});

test('two byte chunks, split at every offset', async () => {
  const bytes = bytesOf(RECORDS);
  for (let at = 0; at <= bytes.length; at++) {
    const all = await readAll(pieces([bytes.subarray(0, at), bytes.subarray(at)]));
    assert.deepEqual(all, EXPECTED, `split at byte ${at}`);
  }
});

test('two string chunks, split at every offset, surrogate pairs included', async () => {
  for (let at = 0; at <= RECORDS.length; at++) {
    const all = await readAll([RECORDS.slice(0, at), RECORDS.slice(at)]);
    assert.deepEqual(all, EXPECTED, `split at character ${at}`);
  }
});

test('one byte at a time, from a ReadableStream and from a Node Readable', async () => {
  const bytes = bytesOf(RECORDS);
  const single = () => Array.from(bytes, (byte) => new Uint8Array([byte]));
  let at = 0;
  const stream = new ReadableStream({
    pull(controller) {
      if (at < bytes.length) controller.enqueue(bytes.subarray(at, ++at));
      else controller.close();
    },
  });
  assert.deepEqual(await readAll(stream), EXPECTED);
  assert.deepEqual(await readAll(Readable.from(single().map((b) => Buffer.from(b)))), EXPECTED);
});

test('three chunks, the second of every length from every offset', async () => {
  const bytes = bytesOf(VALUE);
  for (let from = 0; from <= bytes.length; from++) {
    for (let to = from; to <= bytes.length; to++) {
      const all = await readAll(pieces([bytes.subarray(0, from), bytes.subarray(from, to), bytes.subarray(to)]));
      assert.equal(all.value, 'a]]>😀b', `chunks cut at ${from} and ${to}`);
    }
  }
});
