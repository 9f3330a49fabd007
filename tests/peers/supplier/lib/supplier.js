// The supplier's two endpoints on one HTTPS server: the GraphQL API at
// /graphql and the "graphql-transport-ws" subscription endpoint (any path,
// recorded; the peer's own URL uses /subscriptions). Everything a client sends
// is recorded, and every answer can be bent by the control API (control.js).
import { STATUS_CODES } from 'node:http';
import { setTimeout as sleep } from 'node:timers/promises';

import { graphql } from 'graphql';
import { useServer } from 'graphql-ws/use/ws';
import { WebSocketServer } from 'ws';

import { Feed } from './feed.js';
import { readBody, reply, replyJson } from './http.js';
import { makeSchema } from './schema.js';

export const GRAPHQL_PATH = '/graphql';
export const SUBSCRIPTION_PATH = '/subscriptions';

export class Supplier {
  // `token`: the access token both endpoints accept. `keepAliveMs`: interval
  // of WebSocket-level pings (0: none); a client that has not answered the
  // previous ping by the next one is cut off.
  constructor({ token, keepAliveMs }) {
    this.token = token;
    this.keepAliveMs = keepAliveMs;
    this.homes = [];
    this.subscriptionUrl = null; // null: the peer's own subscription endpoint
    this.ownSubscriptionUrl = '';
    this.faults = []; // answers to give instead of the next GraphQL ones
    this.held = new Set(); // GraphQL requests whose answer waits for releaseHeld()
    this.handshakeFaults = []; // answers to give instead of the next WebSocket upgrades
    this.requests = []; // every HTTP request, in arrival order
    this.connections = []; // every WebSocket handshake, in arrival order
    this.messages = []; // every frame the WebSocket clients sent, in arrival order
    this.open = new Set(); // open WebSocket connections
    this.connectionOf = new WeakMap(); // ws -> connection
    this.feeds = new Set(); // live subscriptions
    this.waiters = new Set();
    this.nextConnectionId = 1;

    this.schema = makeSchema({
      viewer: () => this.viewer(),
      openFeed: (context, homeId) => this.openFeed(context, homeId),
    });
    this.wss = new WebSocketServer({ noServer: true });
    useServer(
      {
        schema: this.schema,
        // A refusal makes graphql-ws close with 4403.
        onConnect: (ctx) => ctx.connectionParams?.token === this.token,
        context: (ctx, id, payload) => ({
          connection: this.connectionOf.get(ctx.extra.socket),
          id,
          query: payload.query,
        }),
        // A feed failed by the tests carries the exact `error` payload to send.
        onError: (_ctx, _id, _payload, errors) => errors[0]?.originalError?.payloadErrors,
      },
      this.wss,
      0, // keep-alive pings are ours, so that a silenced connection stops them
    );
  }

  setOwnSubscriptionUrl(url) {
    this.ownSubscriptionUrl = url;
  }

  viewer() {
    return {
      homes: this.homes,
      websocketSubscriptionUrl: this.subscriptionUrl ?? this.ownSubscriptionUrl,
    };
  }

  // --- GraphQL over HTTPS ---

  async handleRequest(req, res) {
    res.on('error', () => {}); // the client may be gone by the time a slow answer is due
    const body = await readBody(req);
    const record = { method: req.method, path: req.url, headers: req.headers, body };
    this.requests.push(record);
    this.changed();

    const fault = takeNext(this.faults);
    if (fault?.delayMs > 0) await sleep(fault.delayMs);
    if (fault?.hold) await this.hold(record, res);
    if (fault?.status) {
      return reply(res, fault.status, fault.body ?? '', fault.contentType ?? 'application/json');
    }
    const [status, answer] = await this.answer(req, body);
    replyJson(res, status, answer);
  }

  // Waits until releaseHeld() or until the client goes away; meanwhile the
  // request is listed as held.
  hold(record, res) {
    if (!res.socket || res.socket.destroyed) return Promise.resolve(); // gone while delayed
    return new Promise((resolve) => {
      const entry = { record, resolve, answered: null };
      // 'close' comes once the answer is out, or when the connection ends first.
      entry.answered = new Promise((closed) => res.once('close', closed));
      entry.answered.then(() => {
        if (this.held.delete(entry)) this.changed();
        resolve();
      });
      this.held.add(entry);
      this.changed();
    });
  }

  // Lets every held request go on to its answer; gives, for each, a promise
  // that settles once that answer is out (or its connection has ended).
  releaseHeld() {
    const released = [...this.held];
    this.held.clear();
    for (const entry of released) entry.resolve();
    if (released.length > 0) this.changed();
    return released.map((entry) => entry.answered);
  }

  heldRequests() {
    return [...this.held].map((entry) => entry.record);
  }

  async answer(req, body) {
    if (new URL(req.url, 'https://peer').pathname !== GRAPHQL_PATH) {
      return [404, errorsOf('not found')];
    }
    if (req.method !== 'POST') return [405, errorsOf('use POST')];
    if (req.headers.authorization !== `Bearer ${this.token}`) {
      return [401, errorsOf('invalid or missing access token')];
    }
    let params;
    try {
      params = JSON.parse(body);
    } catch {
      return [400, errorsOf('the body is not JSON')];
    }
    if (typeof params?.query !== 'string') return [400, errorsOf('the body has no query')];
    const result = await graphql({
      schema: this.schema,
      source: params.query,
      variableValues: params.variables,
      operationName: params.operationName,
    });
    return [200, result];
  }

  // --- "graphql-transport-ws" ---

  async handleUpgrade(req, socket, head) {
    socket.on('error', () => {}); // a client that drops mid-handshake is no failure of the peer
    const record = {
      id: this.nextConnectionId++,
      path: req.url,
      headers: req.headers,
      protocol: '',
      refused: 0,
      open: false,
      closeCode: 0,
      closeReason: '',
    };
    this.connections.push(record);
    this.changed();
    const fault = takeNext(this.handshakeFaults);
    if (fault?.delayMs > 0) await sleep(fault.delayMs);
    if (fault?.status) {
      record.refused = fault.status;
      this.changed();
      const body = fault.body ?? '';
      // A cut answer announces more body than it sends, then cuts TCP (no TLS
      // close_notify): the client's read of the body fails.
      const length = Buffer.byteLength(body) + (fault.cutBody ? CUT_BODY_MISSING_BYTES : 0);
      const answer =
        `HTTP/1.1 ${fault.status} ${STATUS_CODES[fault.status] ?? 'Refused'}\r\n` +
        `Content-Type: ${fault.contentType ?? 'text/plain; charset=utf-8'}\r\n` +
        `Content-Length: ${length}\r\nConnection: close\r\n\r\n${body}`;
      if (fault.cutBody) socket.write(answer, () => socket.destroy());
      else socket.end(answer);
      return;
    }
    // ws gives up on a socket the client closed while the answer was delayed.
    this.wss.handleUpgrade(req, socket, head, (ws) => {
      this.attach(ws, socket, record);
      this.wss.emit('connection', ws, req); // graphql-ws takes over from here
    });
  }

  // Runs before graphql-ws sees the connection, so every frame is recorded
  // before it is acted on.
  attach(ws, socket, record) {
    const conn = { record, ws, socket, silent: false, keepAlive: null, awaitingPong: false };
    this.connectionOf.set(ws, conn);
    this.open.add(conn);
    record.open = true;
    record.protocol = ws.protocol;

    ws.on('message', (data, isBinary) => this.recordMessage(record.id, data.toString(), isBinary));
    if (this.keepAliveMs > 0) {
      conn.keepAlive = setInterval(() => {
        if (conn.awaitingPong) return ws.terminate();
        conn.awaitingPong = true;
        ws.ping();
      }, this.keepAliveMs);
      ws.on('pong', () => {
        conn.awaitingPong = false;
      });
    }
    ws.on('close', (code, reason) => {
      clearInterval(conn.keepAlive);
      this.open.delete(conn);
      Object.assign(record, { open: false, closeCode: code, closeReason: reason.toString() });
      for (const feed of this.feeds) if (feed.connection === record.id) feed.end();
      this.changed();
    });
  }

  recordMessage(connection, raw, binary) {
    let parsed = null;
    try {
      parsed = JSON.parse(raw);
    } catch {
      // recorded as it came; graphql-ws closes the connection for it
    }
    const m = parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : {};
    this.messages.push({
      connection,
      raw,
      binary,
      type: typeof m.type === 'string' ? m.type : '',
      id: typeof m.id === 'string' ? m.id : '',
      payload: m.payload ?? null,
    });
    this.changed();
  }

  openFeed({ connection, id, query }, homeId) {
    const feed = new Feed({
      connection: connection.record.id,
      id,
      homeId,
      query,
      sendRaw: (payload) => connection.ws.send(JSON.stringify({ id, type: 'next', payload })),
      onEnd: () => {
        this.feeds.delete(feed);
        this.changed();
      },
    });
    this.feeds.add(feed);
    this.changed();
    return feed;
  }

  // Queues an item on every subscription of the home; the number reached.
  offerToHome(homeId, items) {
    let reached = 0;
    for (const feed of [...this.feeds]) {
      if (feed.homeId !== homeId) continue;
      let took = false;
      for (const item of items) took = feed.offer(item) || took;
      if (took) reached++;
    }
    return reached;
  }

  pushReadings(homeId, readings) {
    return this.offerToHome(
      homeId,
      readings.map((reading) => ({ kind: 'reading', reading })),
    );
  }

  // Writes `text` on every open connection; the number reached.
  sendToAll(text) {
    for (const conn of this.open) conn.ws.send(text);
    return this.open.size;
  }

  // Stops sending anything on the open connections, WebSocket pings and pongs
  // included: the socket is corked for good, so even frames graphql-ws writes
  // stay in the peer.
  silenceAll() {
    for (const conn of this.open) {
      if (conn.silent) continue;
      conn.silent = true;
      clearInterval(conn.keepAlive);
      conn.socket.cork();
    }
    return this.open.size;
  }

  // Sends a close frame with `code` and `reason` on every open connection;
  // then, by `after`: 'handshake' waits for the client's close frame and ends
  // TLS and TCP, as ws does; 'cut' cuts TCP right after the frame, without TLS
  // close_notify; 'silence' sends and reads nothing more (the client's answer
  // stays unread) and leaves the connection open.
  closeAll(code, reason, after) {
    const n = this.open.size;
    for (const conn of [...this.open]) {
      if (after === 'handshake') {
        conn.ws.close(code, reason);
        continue;
      }
      clearInterval(conn.keepAlive);
      conn.silent = true;
      const frame = closeFrame(code, reason);
      if (after === 'cut') {
        conn.socket.write(frame, () => conn.socket.destroy());
      } else {
        conn.socket.write(frame);
        conn.socket.cork();
        conn.ws.pause();
      }
    }
    return n;
  }

  // Stops reading on the open connections, so that what the clients write
  // fills TCP's buffers and their writes stall; the connections stay open.
  // The WebSocket pings stop too: their pongs would go unread and the ping
  // timer would cut the client off.
  stallAll() {
    for (const conn of this.open) {
      clearInterval(conn.keepAlive);
      conn.ws.pause();
    }
    return this.open.size;
  }

  // Cuts the TCP connections without a close frame or TLS close_notify.
  dropAll() {
    const n = this.open.size;
    for (const conn of [...this.open]) conn.ws.terminate();
    return n;
  }

  // --- waiting for the clients ---

  // Resolves true as soon as `holds()` is true, false after `timeoutMs`.
  waitFor(holds, timeoutMs) {
    if (holds()) return Promise.resolve(true);
    return new Promise((resolve) => {
      const waiter = { holds, resolve };
      waiter.timer = setTimeout(() => {
        this.waiters.delete(waiter);
        resolve(false);
      }, timeoutMs);
      this.waiters.add(waiter);
    });
  }

  // Called after every change a waiter may be waiting for.
  changed() {
    for (const waiter of this.waiters) {
      if (!waiter.holds()) continue;
      clearTimeout(waiter.timer);
      this.waiters.delete(waiter);
      waiter.resolve(true);
    }
  }
}

// How much body a cut handshake answer announces but never sends.
const CUT_BODY_MISSING_BYTES = 1000;

// A server's close frame: FIN and opcode 8, unmasked, the code and the reason.
function closeFrame(code, reason) {
  const text = Buffer.from(reason);
  const header = Buffer.from([0x88, 2 + text.length, code >> 8, code & 0xff]);
  return Buffer.concat([header, text]);
}

// A queue of { times, ... } entries: gives the head and uses up one of its times.
function takeNext(queue) {
  const head = queue[0];
  if (!head) return null;
  if (--head.times <= 0) queue.shift();
  return head;
}

function errorsOf(message) {
  return { errors: [{ message }] };
}
