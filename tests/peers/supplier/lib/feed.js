// One live measurement subscription as the async iterator that graphql-ws
// drains. Tests queue items; the iterator hands them out strictly in order:
//   { kind: 'reading', reading }  executed against the schema, sent as `next`
//   { kind: 'raw', payload }      sent verbatim as a `next` payload
//   { kind: 'complete' }          ends the iterator: graphql-ws sends `complete`
//   { kind: 'error', errors }     fails the iterator: graphql-ws sends `error`
// graphql-ws asks for the next item only after the previous frame was written,
// so raw frames written from here keep their place between executed ones.

// The error a failed feed throws; `payloadErrors` is the `error` message's
// payload (see the onError hook in supplier.js).
export class FeedError extends Error {
  constructor(errors) {
    super(errors.map((e) => e.message).join(' | '));
    this.payloadErrors = errors;
  }
}

export class Feed {
  // `sendRaw(payload)` writes a `next` frame for this subscription; `onEnd()`
  // runs once when the feed ends for any reason.
  constructor({ connection, id, homeId, query, sendRaw, onEnd }) {
    this.connection = connection;
    this.id = id;
    this.homeId = homeId;
    this.query = query;
    this.sendRaw = sendRaw;
    this.onEnd = onEnd;
    this.items = [];
    this.pending = null; // the waiting next(): { resolve, reject }
    this.closing = false; // a complete or error is queued: take nothing more
    this.ended = false;
  }

  // Queues an item; false once the feed takes no more.
  offer(item) {
    if (this.closing || this.ended) return false;
    if (item.kind === 'complete' || item.kind === 'error') this.closing = true;
    this.items.push(item);
    this.deliver();
    return true;
  }

  record() {
    return { connection: this.connection, id: this.id, homeId: this.homeId, query: this.query };
  }

  next() {
    return new Promise((resolve, reject) => {
      this.pending = { resolve, reject };
      this.deliver();
    });
  }

  return() {
    this.end();
    return Promise.resolve({ value: undefined, done: true });
  }

  throw(err) {
    this.end();
    return Promise.reject(err);
  }

  [Symbol.asyncIterator]() {
    return this;
  }

  deliver() {
    while (this.pending) {
      if (this.ended) return this.resolve({ value: undefined, done: true });
      const item = this.items.shift();
      if (item === undefined) return;
      switch (item.kind) {
        case 'reading':
          return this.resolve({ value: item.reading, done: false });
        case 'raw':
          this.sendRaw(item.payload);
          break;
        case 'complete':
          return this.end(); // resolves the waiting next() as done
        case 'error': {
          const { reject } = this.pending;
          this.pending = null;
          this.end();
          return reject(new FeedError(item.errors));
        }
      }
    }
  }

  resolve(result) {
    const { resolve } = this.pending;
    this.pending = null;
    resolve(result);
  }

  end() {
    if (this.ended) return;
    this.ended = true;
    this.closing = true;
    this.items = [];
    this.onEnd();
    if (this.pending) this.resolve({ value: undefined, done: true });
  }
}
