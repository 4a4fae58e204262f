// What a document can be read from, made into one shape: read() gives the next piece of decoded
// text, or null at the end; cancel() lets go of the underlying stream. Bytes are decoded as
// UTF-8 with stream:true, so a character split between two chunks is whole again, and anything
// that is not UTF-8 is an error rather than U+FFFD.
//
// Accepted: a string; a Uint8Array, another ArrayBuffer view or an ArrayBuffer; a fetch Response
// (its status checked, then its body); a WHATWG ReadableStream; any async or sync iterable of
// strings and bytes (a Node Readable stream is one).

import { DataXMLError, DataXMLHttpError } from './errors.js';

function isResponse(input) {
  return (
    typeof input === 'object' &&
    input !== null &&
    typeof input.status === 'number' &&
    typeof input.arrayBuffer === 'function' &&
    'body' in input
  );
}

function bytesOf(chunk) {
  if (chunk instanceof Uint8Array) return chunk;
  if (chunk instanceof ArrayBuffer) return new Uint8Array(chunk);
  if (ArrayBuffer.isView(chunk)) return new Uint8Array(chunk.buffer, chunk.byteOffset, chunk.byteLength);
  return null;
}

// The chunks of the input, as an object with next() and stop(); stop() is safe to call twice.
function chunksOf(input) {
  if (typeof input === 'string' || bytesOf(input) !== null) {
    let given = false;
    return {
      next: async () => (given ? { done: true } : ((given = true), { done: false, value: input })),
      stop: async () => {},
    };
  }
  if (input !== null && typeof input === 'object' && typeof input.getReader === 'function') {
    const reader = input.getReader();
    return {
      next: () => reader.read(),
      stop: async (reason) => {
        try {
          await reader.cancel(reason);
        } catch {
          // A stream that has already failed cannot be cancelled; it holds nothing then.
        }
      },
    };
  }
  const iterable = input?.[Symbol.asyncIterator] ?? input?.[Symbol.iterator];
  if (typeof iterable === 'function') {
    const iterator = iterable.call(input);
    return {
      next: () => iterator.next(),
      stop: async () => {
        try {
          await iterator.return?.();
        } catch {
          // As above: an iterator that has failed has nothing left to let go of.
        }
      },
    };
  }
  throw new TypeError(
    'dataXML: read from a string, bytes, a fetch Response, a ReadableStream or an iterable of chunks',
  );
}

function encodingError(cause) {
  return new DataXMLError('dataXML: the document is not valid UTF-8', { code: 'ENCODING', cause });
}

export function openSource(input, { signal } = {}) {
  if (signal?.aborted) throw signal.reason;
  if (isResponse(input)) {
    if (input.status < 200 || input.status > 299) {
      input.body?.cancel?.().catch(() => {});
      throw new DataXMLHttpError(input.status, input.statusText, input.url);
    }
    input = input.body ?? '';
  }
  const chunks = chunksOf(input);
  const decoder = new TextDecoder('utf-8', { fatal: true });
  let finished = false;
  let ended = false;

  // Settles when the signal aborts, so that a read which the stream never answers cannot hold the
  // reader; the stream is cancelled as well.
  let onAbort;
  const aborted = signal
    ? new Promise((_, reject) => {
        onAbort = () => {
          reject(signal.reason);
          stop(signal.reason);
        };
        signal.addEventListener('abort', onAbort, { once: true });
      })
    : null;
  aborted?.catch(() => {});

  async function stop(reason) {
    if (finished) return;
    finished = true;
    if (onAbort) signal.removeEventListener('abort', onAbort);
    await chunks.stop(reason);
  }

  function decode(chunk) {
    if (typeof chunk === 'string') {
      try {
        return decoder.decode() + chunk;
      } catch (error) {
        throw encodingError(error);
      }
    }
    const bytes = bytesOf(chunk);
    if (bytes === null) {
      throw new DataXMLError(`dataXML: the source gave a chunk that is neither text nor bytes (${typeof chunk})`, {
        code: 'SOURCE',
      });
    }
    try {
      return decoder.decode(bytes, { stream: true });
    } catch (error) {
      throw encodingError(error);
    }
  }

  async function read() {
    if (ended) return null;
    if (finished) throw new DataXMLError('dataXML: the document has been closed', { code: 'SOURCE' });
    let result;
    try {
      const next = chunks.next();
      result = await (aborted ? Promise.race([next, aborted]) : next);
    } catch (error) {
      if (signal?.aborted) throw signal.reason;
      throw new DataXMLError(`dataXML: the document's stream failed: ${error?.message ?? error}`, {
        code: 'SOURCE',
        cause: error,
      });
    }
    if (signal?.aborted) throw signal.reason;
    if (result.done) {
      let tail;
      try {
        tail = decoder.decode();
      } catch (error) {
        throw encodingError(error);
      }
      ended = true;
      await stop();
      return tail.length > 0 ? tail : null;
    }
    return decode(result.value);
  }

  return { read, cancel: stop };
}
