// A reader of dataXML documents, the XML that aspservice writes for a recordset or a single value.
// No dependencies; runs in browsers and in Node. See README.md.
export { readDataXML, readAll, fetchDataXML, DataXMLDocument } from './reader.js';
export { toDate, decodeBase64 } from './values.js';
export { DataXMLError, DataXMLServerError, DataXMLHttpError } from './errors.js';
export { DEFAULT_TEXT_LIMIT, DEFAULT_TAG_LIMIT } from './parser.js';
