// The control API: plain JSON over HTTP on its own loopback port. README.md
// lists the routes. Listings can wait (long-poll) for a condition, so a test
// blocks on the peer's own event instead of asking again and again.

import { readBody, replyJson } from './http.js';
import { Load } from './load.js';

const DEFAULT_WAIT_MS = 10000;
const DEFAULT_OVERSIZED_BYTES = 40000; // above the 32768 bytes a client must accept
const CLOSE_AFTER = ['handshake', 'cut', 'silence'];
const MAX_CLOSE_REASON_BYTES = 123; // a control frame carries at most 125 bytes, 2 are the code

class BadRequest extends Error {}

// `simulation` (or null) is the running demo simulation.
export function makeControlHandler(supplier, simulation = null) {
  const routes = {
    'PUT /token': (body) => {
      supplier.token = text(body.token, 'token');
      return {};
    },
    'PUT /graphql/homes': (body) => {
      if (!Array.isArray(body)) throw new BadRequest('expected a JSON array of homes');
      supplier.homes = body;
      return {};
    },
    'PUT /graphql/subscription-url': (body) => {
      supplier.subscriptionUrl = body.url === null ? null : text(body.url, 'url');
      return {};
    },
    'POST /graphql/faults': (body) => {
      supplier.faults.push(answerOf(body));
      return {};
    },
    'DELETE /graphql/faults': () => {
      supplier.faults = [];
      return {};
    },
    'GET /graphql/requests': (_body, query) => listing(supplier, query, () => supplier.requests),
    'GET /graphql/held': (_body, query) => listing(supplier, query, () => supplier.heldRequests()),
    'POST /graphql/release': () => ({ released: supplier.releaseHeld().length }),

    'POST /ws/readings': (body) => {
      if (!Array.isArray(body.readings)) throw new BadRequest('readings must be an array');
      return { subscriptions: supplier.pushReadings(text(body.homeId, 'homeId'), body.readings) };
    },
    'POST /ws/next': (body) => ({
      subscriptions: supplier.offerToHome(text(body.homeId, 'homeId'), [
        { kind: 'raw', payload: body.payload ?? null },
      ]),
    }),
    'POST /ws/complete': (body) => ({
      subscriptions: supplier.offerToHome(text(body.homeId, 'homeId'), [{ kind: 'complete' }]),
    }),
    'POST /ws/error': (body) => {
      const errors = body.errors ?? [{ message: 'subscription failed' }];
      if (!Array.isArray(errors)) throw new BadRequest('errors must be an array');
      return {
        subscriptions: supplier.offerToHome(text(body.homeId, 'homeId'), [
          { kind: 'error', errors },
        ]),
      };
    },
    'POST /ws/ping': (body) => {
      const ping = { type: 'ping' };
      if (body.payload !== undefined) ping.payload = body.payload;
      return { connections: supplier.sendToAll(JSON.stringify(ping)) };
    },
    'POST /ws/send': (body) => ({ connections: supplier.sendToAll(text(body.text, 'text')) }),
    'POST /ws/silence': () => ({ connections: supplier.silenceAll() }),
    'POST /ws/drop': () => ({ connections: supplier.dropAll() }),
    'POST /ws/close': (body) => {
      const after = body.after ?? 'handshake';
      if (!CLOSE_AFTER.includes(after)) {
        throw new BadRequest(`after must be one of ${CLOSE_AFTER.join(', ')}`);
      }
      return { connections: supplier.closeAll(closeCode(body.code), closeReason(body), after) };
    },
    'POST /ws/stall': () => ({ connections: supplier.stallAll() }),
    'POST /ws/oversized': (body) => ({
      connections: supplier.sendToAll(oversizedFrame(body.bytes ?? DEFAULT_OVERSIZED_BYTES)),
    }),
    'POST /ws/handshake-faults': (body) => {
      if (body.hold !== undefined) throw new BadRequest('only GraphQL answers can be held');
      supplier.handshakeFaults.push(answerOf(body));
      return {};
    },
    'DELETE /ws/handshake-faults': () => {
      supplier.handshakeFaults = [];
      return {};
    },
    'GET /ws/connections': (_body, query) =>
      listing(supplier, query, () => {
        const open = query.get('open');
        return open === null
          ? supplier.connections
          : supplier.connections.filter((c) => c.refused === 0 && String(c.open) === open);
      }),
    'GET /ws/messages': (_body, query) =>
      listing(supplier, query, () => {
        const type = query.get('type');
        const connection = query.get('connection');
        return supplier.messages.filter(
          (m) =>
            (type === null || m.type === type) &&
            (connection === null || String(m.connection) === connection),
        );
      }),
    'GET /ws/subscriptions': (_body, query) =>
      listing(supplier, query, () => {
        const homeId = query.get('homeId');
        return [...supplier.feeds]
          .filter((f) => homeId === null || f.homeId === homeId)
          .map((f) => f.record());
      }),
  };
  if (simulation) routes['GET /simulation'] = () => simulation.state();

  // A measured load (load.js); one at a time, the last one kept for GET.
  let load = null;
  routes['POST /load'] = (body) => {
    if (load && !load.done) throw new BadRequest('a load is running');
    const homes = body.homes;
    if (!Array.isArray(homes) || homes.length === 0 || homes.some((h) => typeof h !== 'string')) {
      throw new BadRequest('homes must be a non-empty array of home ids');
    }
    const rate = positive(body.rate, 'rate');
    const seconds = positive(body.seconds, 'seconds');
    load = new Load({ supplier, homes, rate, seconds, changed: () => supplier.changed() });
    return { readings: load.total };
  };
  // The last load's result, once it has ended (waits up to timeoutMs).
  routes['GET /load'] = async (_body, query) => {
    if (!load) throw new BadRequest('no load was started');
    return listing(supplier, query, () => (load.done ? [load.result()] : []));
  };
  routes['DELETE /load'] = () => {
    if (load && !load.done) load.stop();
    return {};
  };

  return async (req, res) => {
    const url = new URL(req.url, 'http://control');
    const route = routes[`${req.method} ${url.pathname}`];
    if (!route) return replyJson(res, 404, { error: `no route ${req.method} ${url.pathname}` });
    try {
      const raw = await readBody(req);
      const body = raw === '' ? {} : JSON.parse(raw);
      const result = await route(body, url.searchParams);
      if (result instanceof Listing) return replyJson(res, result.held ? 200 : 408, result.items);
      replyJson(res, 200, result);
    } catch (err) {
      const status = err instanceof BadRequest || err instanceof SyntaxError ? 400 : 500;
      replyJson(res, status, { error: err.message });
    }
  };
}

class Listing {
  constructor(held, items) {
    this.held = held;
    this.items = items;
  }
}

// Answers `items()` once it holds at least `min` and/or exactly `count`
// entries, or with what there is after `timeoutMs` (as a timeout).
async function listing(supplier, query, items) {
  const min = count(query, 'min');
  const exact = count(query, 'count');
  const timeoutMs = count(query, 'timeoutMs') ?? DEFAULT_WAIT_MS;
  const holds = () => {
    const n = items().length;
    return (min === null || n >= min) && (exact === null || n === exact);
  };
  const held = await supplier.waitFor(holds, timeoutMs);
  return new Listing(held, items());
}

// A fault: what to answer instead (status 0: the normal answer), how late
// (and whether only once released) and how often.
function answerOf(body) {
  const status = body.status ?? 0;
  if (!Number.isInteger(status) || (status !== 0 && (status < 100 || status > 599))) {
    throw new BadRequest('status must be an HTTP status code');
  }
  const text = body.body;
  const cutBody = body.cutBody ?? false;
  if (typeof cutBody !== 'boolean') throw new BadRequest('cutBody must be true or false');
  const hold = body.hold ?? false;
  if (typeof hold !== 'boolean') throw new BadRequest('hold must be true or false');
  return {
    status,
    body: text === undefined || typeof text === 'string' ? text : JSON.stringify(text),
    contentType: body.contentType,
    delayMs: body.delayMs ?? 0,
    times: body.times ?? 1,
    cutBody,
    hold,
  };
}

// A close code a server may send: 1000-1003, 1007-1011 or 3000-4999.
function closeCode(code) {
  const valid =
    Number.isInteger(code) &&
    ((code >= 1000 && code <= 1003) ||
      (code >= 1007 && code <= 1011) ||
      (code >= 3000 && code <= 4999));
  if (!valid) throw new BadRequest('code must be a close code a server may send');
  return code;
}

function closeReason(body) {
  const reason = body.reason ?? '';
  if (typeof reason !== 'string' || Buffer.byteLength(reason) > MAX_CLOSE_REASON_BYTES) {
    throw new BadRequest(`reason must be a string of at most ${MAX_CLOSE_REASON_BYTES} bytes`);
  }
  return reason;
}

// A well-formed `ping` message padded to exactly `bytes` bytes.
function oversizedFrame(bytes) {
  const bare = JSON.stringify({ type: 'ping', payload: { padding: '' } });
  if (!Number.isInteger(bytes) || bytes < bare.length) {
    throw new BadRequest(`bytes must be at least ${bare.length}`);
  }
  return JSON.stringify({ type: 'ping', payload: { padding: 'x'.repeat(bytes - bare.length) } });
}

function positive(value, name) {
  if (typeof value !== 'number' || !(value > 0)) throw new BadRequest(`${name} must be a positive number`);
  return value;
}

function text(value, name) {
  if (typeof value !== 'string') throw new BadRequest(`${name} must be a string`);
  return value;
}

function count(query, name) {
  const value = query.get(name);
  if (value === null) return null;
  const n = Number(value);
  if (!Number.isInteger(n) || n < 0) throw new BadRequest(`${name} must be a whole number`);
  return n;
}
