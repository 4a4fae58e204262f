// The errors the reader throws. Every one is a DataXMLError, so one `instanceof` catches them all;
// `code` tells the kind without parsing the message.
//
//   MALFORMED  markup the format does not have (a stray element, text outside a record, ...)
//   CUT        the document ends before its end tag
//   ENTITY     an entity other than the five XML predefines
//   DOCTYPE    a document type declaration, a comment or a processing instruction
//   LIMIT      a text, a record or a tag longer than the reader's limits allow
//   ENCODING   bytes that are not UTF-8
//   SOURCE     the stream of the document failed (see `cause`)
//   HTTP       the server answered with a status other than 2xx (DataXMLHttpError)
//   SERVER     the document is the server's error record (DataXMLServerError)

export class DataXMLError extends Error {
  constructor(message, { code = 'MALFORMED', offset, cause } = {}) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = 'DataXMLError';
    this.code = code;
    // Where in the document, counted in UTF-16 code units of the decoded text.
    if (offset !== undefined) this.offset = offset;
  }
}

// The document in place of a result: the server's error number and description, as the error
// record `errNumber:N||errDescription:TEXT` carries them.
export class DataXMLServerError extends DataXMLError {
  constructor(number, description, envelope = {}) {
    super(`dataXML: the server reports error ${number}: ${description}`, { code: 'SERVER' });
    this.name = 'DataXMLServerError';
    this.number = number;
    this.description = description;
    this.version = envelope.version;
    this.type = envelope.type;
    this.functionName = envelope.functionName;
  }
}

export class DataXMLHttpError extends DataXMLError {
  constructor(status, statusText, url) {
    const where = url ? ` for ${url}` : '';
    super(`dataXML: HTTP ${status}${statusText ? ' ' + statusText : ''}${where}`, { code: 'HTTP' });
    this.name = 'DataXMLHttpError';
    this.status = status;
    this.statusText = statusText;
    if (url) this.url = url;
  }
}
