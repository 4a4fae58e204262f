// The type mapping and the reader's options, over small documents written as the host writes them.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { DataXMLHttpError, decodeBase64, readAll, readDataXML, toDate } from '../src/index.js';

const field = (type, content) =>
  `<dataXML version='2004' type='Recordset' functionName=''><item><f type='${type}'>${content}</f></item></dataXML>`;

async function valueOf(type, content, options) {
  const { rows } = await readAll(field(type, content), options);
  return rows[0].f;
}

test('field values by type attribute', async () => {
  const cases = [
    ['int', '42', 42],
    ['int', '-7', -7],
    ['int', '9007199254740991', 9007199254740991],
    ['int', '9007199254740993', 9007199254740993n],
    ['int', '1.5', 1.5],
    ['smallint', '-32768', -32768],
    ['tinyint', '255', 255],
    ['real', '0.25', 0.25],
    ['float', '1E-07', 1e-7],
    ['float', '1.23456789012346E+23', 1.23456789012346e23],
    ['float', 'Infinity', Infinity],
    ['float', '-Infinity', -Infinity],
    ['float', 'NaN', NaN],
    ['float', '0x10', '0x10'],
    ['float', ' 1', ' 1'],
    ['bigint', '-9223372036854775808', -9223372036854775808n],
    ['bigint', '1.5E+23', '1.5E+23'],
    ['numeric', '12345678901234567890.123456789', '12345678901234567890.123456789'],
    ['money', '-922337203685477.5808', '-922337203685477.5808'],
    ['unknown', 'True', true],
    ['unknown', 'False', false],
    ['unknown', 'true', 'true'],
    ['date', '1994-05-05', '1994-05-05'],
    ['time', '07:32:00', '07:32:00'],
    ['dateTime', '2000-01-01 12:00:00', '2000-01-01 12:00:00'],
    ['uniqueidentifier', '{0F8FAD5B-D9CB-469F-A165-70867728950E}', '{0F8FAD5B-D9CB-469F-A165-70867728950E}'],
    ['binary', 'AAEC/w==', new Uint8Array([0, 1, 2, 255])],
    ['image', 'aW1n', new Uint8Array([105, 109, 103])],
    ['image', 'not base64', 'not base64'],
    ['a type no table names', 'x', 'x'],
    ['varchar', '<![CDATA[5]]>', '5'],
    ['text', '', ''],
    ['ntext', '<![CDATA[]]>', ''],
  ];
  for (const [type, content, expected] of cases) {
    assert.deepEqual(await valueOf(type, content), expected, `${type} ${content}`);
  }
  for (const type of ['int', 'bigint', 'real', 'float', 'numeric', 'money', 'unknown', 'date', 'time', 'dateTime', 'uniqueidentifier', 'binary', 'image']) {
    assert.equal(await valueOf(type, ''), null, `empty ${type}`);
  }
});

test('decimalsAsNumbers turns numeric and money into Numbers', async () => {
  assert.equal(await valueOf('numeric', '3.01', { decimalsAsNumbers: true }), 3.01);
  assert.equal(await valueOf('money', '-1.5', { decimalsAsNumbers: true }), -1.5);
  assert.equal(await valueOf('money', 'lots', { decimalsAsNumbers: true }), 'lots');
  const { value } = await readAll("<dataXML version='2004' type='Currency' functionName=''><![CDATA[4.25]]></dataXML>", {
    decimalsAsNumbers: true,
  });
  assert.equal(value, 4.25);
});

test('arrays keeps every field of a record in column order, duplicate names included', async () => {
  const input =
    "<dataXML version='2004' type='Recordset' functionName=''><item><id type='int'>1</id>" +
    "<id type='nvarchar'><![CDATA[one]]></id></item></dataXML>";
  assert.deepEqual((await readAll(input, { arrays: true })).rows, [[1, 'one']]);
  assert.deepEqual((await readAll(input)).rows, [{ id: 'one' }]);
});

test('single values by envelope type, and the error record only where the host writes one', async () => {
  const cases = [
    ['Integer', '<![CDATA[42]]>', 42],
    ['Byte', '<![CDATA[255]]>', 255],
    ['Single', '<![CDATA[1.5]]>', 1.5],
    ['Decimal', '<![CDATA[0.1]]>', '0.1'],
    ['Boolean', '<![CDATA[True]]>', true],
    ['Date', '2024-02-29 23:59:59', '2024-02-29 23:59:59'],
    ['Null', 'Null', null],
    ['Empty', '<![CDATA[]]>', undefined],
    ['Error', '<![CDATA[Error 5]]>', 'Error 5'],
    ['Numeric', '7', '7'],
    // A String whose text looks like an error record is the text: the host writes String as given.
    ['String', '<![CDATA[errNumber:5||errDescription:x]]>', 'errNumber:5||errDescription:x'],
  ];
  for (const [type, body, expected] of cases) {
    const { value } = await readAll(`<dataXML version='2004' type='${type}' functionName=''>${body}</dataXML>`);
    assert.equal(value, expected, type);
  }
  await assert.rejects(
    readAll("<dataXML version='2004' type='Integer' functionName=''><![CDATA[errNumber:9||errDescription:a||b]]></dataXML>"),
    { name: 'DataXMLServerError', number: 9, description: 'a||b' },
  );
});

test('toDate reads the three forms the host writes', () => {
  const cases = [
    ['1994-05-05', '1994-05-05T00:00:00.000Z'],
    ['2000-01-01 12:00:00', '2000-01-01T12:00:00.000Z'],
    ['07:32:09', '1899-12-30T07:32:09.000Z'],
    ['0099-02-03', '0099-02-03T00:00:00.000Z'],
    ['2024-02-29T23:59:59.5', '2024-02-29T23:59:59.500Z'],
  ];
  for (const [text, iso] of cases) assert.equal(toDate(text, { utc: true }).toISOString(), iso, text);
  const local = toDate('2000-01-01 12:34:56');
  assert.deepEqual(
    [local.getFullYear(), local.getMonth(), local.getDate(), local.getHours(), local.getMinutes(), local.getSeconds()],
    [2000, 0, 1, 12, 34, 56],
  );
  assert.equal(toDate(null), null);
  for (const bad of ['2023-02-29', '2000-13-01', '24:00:00', '12:60:00', 'yesterday', '']) {
    assert.throws(() => toDate(bad), RangeError, bad);
  }
});

test('decodeBase64 takes standard padded base64 only', () => {
  assert.deepEqual(decodeBase64(''), new Uint8Array());
  assert.deepEqual(decodeBase64('YQ=='), new Uint8Array([97]));
  assert.deepEqual(decodeBase64('YWI='), new Uint8Array([97, 98]));
  for (const bad of ['YQ', 'Y===', 'YQ=a', '-_8=', 'YW I', 'é123']) assert.equal(decodeBase64(bad), null, bad);
});

test('a Response is checked for its status before its body is read', async () => {
  const ok = new Response("<dataXML version='2004' type='Null' functionName='n'>Null</dataXML>");
  assert.equal((await readAll(ok)).value, null);
  const failed = new Response('Internal error', { status: 500, statusText: 'Internal Server Error' });
  await assert.rejects(readAll(failed), (error) => error instanceof DataXMLHttpError && error.status === 500);
});

test('the rows of a document are read once, and bad options are refused', async () => {
  const document = await readDataXML(field('int', '1'));
  for await (const row of document) assert.deepEqual(row, { f: 1 });
  await assert.rejects(async () => {
    for await (const row of document.rows()) assert.fail(row);
  }, /read once/);
  await assert.rejects(readAll('', { textLimit: 0 }), RangeError);
  await assert.rejects(readAll(42), TypeError);
});
