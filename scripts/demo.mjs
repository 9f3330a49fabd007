// The demo's runner (scripts/demo builds the adapter, then starts this):
// a private broker, the supplier peer simulating two homes, the adapter in a
// working directory of its own, the hub's authorisation over the bus, and a
// live view of the meter reports. Ctrl-C (or SIGTERM, SIGHUP) stops it all;
// when any part stops by itself the demo reports it with its log's tail and
// stops the rest.
//
//   node scripts/demo.mjs --binary build/plain/src/enmira --dir build/demo
//
// Uses Node's own modules and the mosquitto command-line clients only.

import { spawn, spawnSync } from 'node:child_process';
import { randomBytes, randomUUID } from 'node:crypto';
import * as fs from 'node:fs';
import * as net from 'node:net';
import * as os from 'node:os';
import * as path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

// The supplier runs on this machine: a proxy of the environment must not
// carry the adapter's requests to it.
const PROXY_VARIABLES = ['http_proxy', 'https_proxy', 'all_proxy', 'no_proxy',
  'HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY', 'NO_PROXY'];
function withoutProxies(env) {
  const copy = { ...env };
  for (const name of PROXY_VARIABLES) delete copy[name];
  return copy;
}

const usage = `usage: scripts/demo [options]
  --dir DIR             the demo's directory, made afresh (default build/demo)
  --day-length-s N      seconds one simulated day lasts, 0 for the wall clock (default 720)
  --day-start HH:MM     time of day the simulated day starts at (default 07:00)
  --interval-ms N       time between the supplier's readings (default 2000)`;

const RESOURCE = 'enmira';
const ADAPTER_CMD_TOPIC = 'pt:j1/mt:cmd/rt:ad/rn:enmira/ad:1';
const ADAPTER_EVT_TOPIC = 'pt:j1/mt:evt/rt:ad/rn:enmira/ad:1';
const METER_TOPIC_PREFIX = 'pt:j1/mt:evt/rt:dev/rn:enmira/ad:1/sv:meter_elec/ad:';
const SOURCE = 'enmira-demo';

// How long each step may take before the demo gives up on it.
const BROKER_START_MS = 10000;
const PEER_START_MS = 20000;
const VIEWER_START_MS = 10000;
const ADAPTER_START_MS = 40000;
const REPLY_MS = 20000;
const STOP_MS = 15000;
const PROBE_EVERY_MS = 1000;

// Meter reader signal bands as the adapter reports them (dBm).
const SIGNAL_BANDS = {
  very_strong: 'above -50 dBm',
  strong: '-60 to -50 dBm',
  good: '-70 to -60 dBm',
  ok: '-80 to -70 dBm',
  poor: '-90 to -80 dBm',
  very_poor: '-100 to -90 dBm',
  no_signal: 'no signal',
  undefined: 'not known yet',
};

// ---- options ---------------------------------------------------------------

function options() {
  let values;
  try {
    ({ values } = parseArgs({
      options: {
        binary: { type: 'string' },
        dir: { type: 'string', default: 'build/demo' },
        'day-length-s': { type: 'string', default: '720' },
        'day-start': { type: 'string', default: '07:00' },
        'interval-ms': { type: 'string', default: '2000' },
        help: { type: 'boolean', default: false },
      },
    }));
  } catch (err) {
    console.error(`${err.message}\n${usage}`);
    process.exit(2);
  }
  if (values.help) {
    console.log(usage);
    process.exit(0);
  }
  const whole = (name) => {
    const n = Number(values[name]);
    if (!Number.isInteger(n) || n < 0) {
      console.error(`--${name} must be a whole number\n${usage}`);
      process.exit(2);
    }
    return n;
  };
  if (!/^([01]?\d|2[0-3]):[0-5]\d$/.test(values['day-start'])) {
    console.error(`--day-start must be a time of day HH:MM\n${usage}`);
    process.exit(2);
  }
  const binary = path.resolve(values.binary ?? path.join(REPO, 'build/plain/src/enmira'));
  if (!fs.existsSync(binary)) {
    console.error(`no adapter binary at ${binary}: scripts/demo builds it`);
    process.exit(2);
  }
  return {
    binary,
    dir: path.resolve(values.dir),
    dayLengthS: whole('day-length-s'),
    dayStart: values['day-start'],
    intervalMs: Math.max(100, whole('interval-ms')),
  };
}

// ---- parts: the processes the demo starts ----------------------------------

class DemoFailure extends Error {
  constructor(message, part = null) {
    super(message);
    this.part = part;
  }
}

// A started process. Each runs in a session of its own, so that the
// terminal's Ctrl-C reaches only the demo, which then stops them in order.
class Part {
  constructor(name, logs) {
    this.name = name;
    this.logs = logs; // files whose tails tell what went wrong
    this.child = null;
    this.exited = null; // {code, signal} once it has ended
    this.expectedExit = false;
    this.exitWaiters = [];
  }

  // `onUnexpectedExit(part, what)` is called when the process ends without
  // being stopped; it may be replaced while the part runs.
  start(command, args, spawnOptions, onUnexpectedExit) {
    this.onUnexpectedExit = onUnexpectedExit;
    this.child = spawn(command, args, { ...spawnOptions, detached: true });
    this.child.on('error', (err) => {
      if (this.exited) return;
      this.exited = { code: null, signal: null, error: err };
      this.settle();
      if (!this.expectedExit) this.onUnexpectedExit?.(this, `could not run ${command}: ${err.message}`);
    });
    this.child.on('exit', (code, signal) => {
      if (this.exited) return;
      this.exited = { code, signal };
      this.settle();
      if (!this.expectedExit) this.onUnexpectedExit?.(this, `stopped by itself (${describeExit(this.exited)})`);
    });
    return this.child;
  }

  settle() {
    for (const resolve of this.exitWaiters.splice(0)) resolve(this.exited);
  }

  running() {
    return this.child !== null && this.exited === null;
  }

  // Resolves with the exit once the process has ended, or with null after
  // `ms` milliseconds.
  waitExit(ms) {
    if (this.exited || !this.child) return Promise.resolve(this.exited);
    return new Promise((resolve) => {
      const timer = setTimeout(() => resolve(null), ms);
      this.exitWaiters.push((exit) => {
        clearTimeout(timer);
        resolve(exit);
      });
    });
  }

  // Sends `signal`, waits for the end, and kills the process when it does not
  // end in time. Gives the exit, with `killed` set when it had to be killed.
  async stop(signal = 'SIGTERM', ms = STOP_MS) {
    if (!this.running()) return this.exited;
    this.expectedExit = true;
    this.child.kill(signal);
    const exit = await this.waitExit(ms);
    if (exit) return exit;
    this.child.kill('SIGKILL');
    return { ...(await this.waitExit(ms)), killed: true };
  }
}

function describeExit(exit) {
  if (!exit) return 'still running';
  if (exit.error) return exit.error.message;
  if (exit.signal) return `ended by ${exit.signal}`;
  return `exit status ${exit.code}`;
}

function tail(file, lines = 20) {
  try {
    const text = fs.readFileSync(file, 'utf8').trimEnd();
    if (!text) return '(empty)';
    return text.split('\n').slice(-lines).join('\n');
  } catch (err) {
    return `(cannot read: ${err.code ?? err.message})`;
  }
}

function withTimeout(promise, ms, what, part = null) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new DemoFailure(`${what} did not come within ${ms / 1000} s`, part)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

// ---- set-up steps ------------------------------------------------------------

function run(command, args, cwd) {
  const result = spawnSync(command, args, { cwd, encoding: 'utf8' });
  if (result.error) throw new DemoFailure(`cannot run ${command}: ${result.error.message}`);
  if (result.status !== 0) {
    throw new DemoFailure(`${command} ${args.join(' ')} failed:\n${result.stderr.trim()}`);
  }
}

// A fresh certificate authority and a server certificate for 127.0.0.1 and
// localhost signed by it.
function makeCertificates(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  run('openssl', ['req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '30',
    '-subj', '/CN=enmira demo CA', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign'], dir);
  run('openssl', ['req', '-new', ...ec, '-keyout', 'server.key', '-out', 'server.csr',
    '-subj', '/CN=localhost'], dir);
  fs.writeFileSync(path.join(dir, 'server.ext'),
    'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n');
  run('openssl', ['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key',
    '-set_serial', '1', '-days', '30', '-extfile', 'server.ext', '-out', 'server.pem'], dir);
  return {
    ca: path.join(dir, 'ca.pem'),
    cert: path.join(dir, 'server.pem'),
    key: path.join(dir, 'server.key'),
  };
}

function freeLoopbackPort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

function brokerBinary() {
  return fs.existsSync('/usr/sbin/mosquitto') ? '/usr/sbin/mosquitto' : 'mosquitto';
}

// ---- the bus -----------------------------------------------------------------

function envelope(type, valueType, value) {
  return {
    type,
    serv: RESOURCE,
    val_t: valueType,
    val: value,
    props: null,
    tags: null,
    src: SOURCE,
    ver: '1',
    uid: randomUUID(),
    ctime: new Date().toISOString(),
  };
}

// ---- the demo ----------------------------------------------------------------

class Demo {
  constructor(opts) {
    this.opts = opts;
    this.dir = opts.dir;
    this.parts = [];
    this.stopping = null;
    this.view = null;
    this.replyWaiters = new Set(); // (message) => bool: true when it was the awaited one
    this.token = randomBytes(24).toString('hex');
    this.readySubscribed = null; // resolves once the bus viewer has subscribed
  }

  // Once the demo stops, nothing new starts: a set-up step still under way
  // ends here instead of leaving a process behind.
  part(name, logs) {
    if (this.stopping) throw new DemoFailure('stopped while setting up');
    const p = new Part(name, logs);
    this.parts.push(p);
    return p;
  }

  onUnexpectedExit = (part, what) => {
    if (this.stopping) return;
    this.fail(new DemoFailure(`${part.name} ${what}`, part));
  };

  async main() {
    for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
      process.on(signal, () => this.stop(`${signal === 'SIGINT' ? 'Ctrl-C' : signal}`));
    }
    // A fault of the demo itself still stops what it started.
    process.on('uncaughtException', (err) => this.fail(err));
    process.on('unhandledRejection', (err) => this.fail(err));
    process.on('exit', () => this.view?.close());
    try {
      await this.setUp();
      this.view.start();
    } catch (err) {
      await this.fail(err);
    }
  }

  say(text) {
    if (!this.stopping) console.log(text);
  }

  async setUp() {
    // Only a folder of an earlier demo (it has the marker) or an empty one is
    // cleared: a mistyped --dir must not delete anything else.
    const marker = path.join(this.dir, '.enmira-demo');
    if (fs.existsSync(this.dir) && fs.readdirSync(this.dir).length > 0 && !fs.existsSync(marker)) {
      throw new DemoFailure(`${this.dir} is not empty and was not made by this demo; choose another --dir`);
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
    fs.mkdirSync(this.dir, { recursive: true });
    fs.writeFileSync(marker, 'made by scripts/demo; cleared on its next run\n');
    this.dirMade = true;
    this.say(`Demo directory: ${this.dir}`);

    this.tls = makeCertificates(path.join(this.dir, 'tls'));
    this.say('  demo certificate authority and server certificate: tls/');

    await this.startBroker();
    this.say(`  broker: mosquitto on tcp://127.0.0.1:${this.brokerPort} (broker/mosquitto.log)`);

    await this.startPeer();
    const day = this.opts.dayLengthS > 0
      ? `a demo day of ${formatSpan(this.opts.dayLengthS)} starting at ${this.opts.dayStart}`
      : 'the wall clock';
    this.say(`  supplier: simulated on ${this.peer.graphqlUrl}, readings every ` +
      `${this.opts.intervalMs / 1000} s, ${day} (supplier.log)`);

    await this.startViewer();
    this.say('  bus view: mosquitto_sub on pt:j1/mt:evt/# (every event in bus.log)');

    await this.startAdapter();
    this.say(`  adapter: ${this.opts.binary} in ${this.workDir}, log ${this.logFile}`);

    await this.authorise();
  }

  async startBroker() {
    const dir = path.join(this.dir, 'broker');
    fs.mkdirSync(dir);
    const log = path.join(dir, 'mosquitto.log');
    const out = path.join(dir, 'mosquitto.out');
    // The port is free when chosen; another program may take it before the
    // broker binds it, so a broker that cannot listen is tried again.
    for (let attempt = 1; ; attempt++) {
      const port = await freeLoopbackPort();
      const conf = path.join(dir, 'mosquitto.conf');
      fs.writeFileSync(conf, [
        `listener ${port} 127.0.0.1`,
        'allow_anonymous true',
        'persistence false',
        `log_dest file ${log}`,
        'log_type error',
        'log_type warning',
        'log_type notice',
        'log_type information',
        // Started as root, mosquitto would switch to its own user, which may
        // not write to the demo directory.
        `user ${os.userInfo().username}`,
        '',
      ].join('\n'));
      const broker = this.part('broker', [log, out]);
      const fd = fs.openSync(out, 'a');
      // An exit while starting is handled here: the port may have been taken.
      broker.start(brokerBinary(), ['-c', conf], { stdio: ['ignore', fd, fd] }, null);
      fs.closeSync(fd);
      // Mosquitto announces no readiness: the port is probed until it
      // accepts, and an early exit ends the wait.
      const deadline = Date.now() + BROKER_START_MS;
      while (broker.running() && Date.now() < deadline && !(await accepts(port))) {
        await broker.waitExit(100);
      }
      if (broker.running() && (await accepts(port))) {
        this.brokerPort = port;
        broker.onUnexpectedExit = this.onUnexpectedExit;
        return;
      }
      if (broker.running()) {
        await broker.stop();
        throw new DemoFailure(`the broker did not accept connections within ${BROKER_START_MS / 1000} s`, broker);
      }
      this.parts.pop();
      if (attempt === 3) {
        throw new DemoFailure(`the broker could not start (${describeExit(broker.exited)})`, broker);
      }
    }
  }

  async startPeer() {
    const log = path.join(this.dir, 'supplier.log');
    const peer = this.part('supplier peer', [log]);
    const fd = fs.openSync(log, 'a');
    const args = [
      path.join(REPO, 'tests/peers/supplier/server.js'),
      '--cert', this.tls.cert, '--key', this.tls.key, '--token', this.token,
      '--simulate', '--interval-ms', String(this.opts.intervalMs),
      '--day-length-s', String(this.opts.dayLengthS),
    ];
    if (this.opts.dayLengthS > 0) args.push('--day-start', this.opts.dayStart);
    const child = peer.start(process.execPath, args, { stdio: ['ignore', 'pipe', fd] }, this.onUnexpectedExit);
    fs.closeSync(fd);
    // The peer writes one line, when it listens, and nothing after it.
    const ready = new Promise((resolve, reject) => {
      let text = '';
      child.stdout.setEncoding('utf8');
      child.stdout.on('data', (chunk) => {
        text += chunk;
        const end = text.indexOf('\n');
        if (end < 0) return;
        try {
          resolve(JSON.parse(text.slice(0, end)));
        } catch {
          reject(new DemoFailure(`the supplier peer's first line is not its ready line: ${text.slice(0, end)}`, peer));
        }
      });
    });
    this.peer = await withTimeout(ready, PEER_START_MS, "the supplier peer's ready line", peer);
    const answer = await fetch(`${this.peer.controlUrl}/simulation`);
    if (!answer.ok) throw new DemoFailure(`the supplier peer is not simulating (${answer.status})`, peer);
    this.simulation = await answer.json();
  }

  async startViewer() {
    const log = path.join(this.dir, 'bus.log');
    const errors = path.join(this.dir, 'mosquitto_sub.err');
    const sub = this.part('bus viewer (mosquitto_sub)', [errors]);
    const fd = fs.openSync(errors, 'a');
    // -d reports the subscription's acknowledgement, so the demo knows when
    // nothing published from then on can be missed; stdbuf has each line
    // written as it comes, not when a pipe's buffer is full.
    const child = sub.start('stdbuf', ['-oL', 'mosquitto_sub',
      '-h', '127.0.0.1', '-p', String(this.brokerPort), '-i', `${SOURCE}-viewer-${process.pid}`,
      '-d', '-v', '-t', 'pt:j1/mt:evt/#', '-t', 'pt:j1/mt:rsp/#'], { stdio: ['ignore', 'pipe', fd] }, this.onUnexpectedExit);
    fs.closeSync(fd);
    this.busLog = fs.createWriteStream(log, { flags: 'a' });
    this.view = new View(this);
    const subscribed = new Promise((resolve) => {
      this.readySubscribed = resolve;
    });
    let rest = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      rest += chunk;
      let end;
      while ((end = rest.indexOf('\n')) >= 0) {
        const line = rest.slice(0, end);
        rest = rest.slice(end + 1);
        this.onBusLine(line);
      }
    });
    await withTimeout(subscribed, VIEWER_START_MS, "the bus viewer's subscription", sub);
  }

  onBusLine(line) {
    if (line.startsWith('Subscribed (mid')) {
      this.readySubscribed?.();
      return;
    }
    if (!line.startsWith('pt:j1/')) return; // mosquitto_sub's own debug lines
    const space = line.indexOf(' ');
    if (space < 0) return;
    const topic = line.slice(0, space);
    let message;
    try {
      message = JSON.parse(line.slice(space + 1));
    } catch {
      return; // not a JSON envelope (a compressed one, say): not shown
    }
    this.busLog.write(`${new Date().toISOString()} ${line}\n`);
    for (const waiter of this.replyWaiters) {
      if (waiter(topic, message)) this.replyWaiters.delete(waiter);
    }
    this.view.onMessage(topic, message);
  }

  publish(topic, message) {
    return new Promise((resolve, reject) => {
      const pub = spawn('mosquitto_pub', [
        '-h', '127.0.0.1', '-p', String(this.brokerPort), '-i', `${SOURCE}-${message.uid.slice(0, 8)}`,
        '-q', '1', '-t', topic, '-m', JSON.stringify(message),
      ], { stdio: ['ignore', 'ignore', 'pipe'] });
      let err = '';
      pub.stderr.on('data', (chunk) => {
        err += chunk;
      });
      pub.on('error', (e) => reject(new DemoFailure(`cannot run mosquitto_pub: ${e.message}`)));
      pub.on('exit', (code) => {
        if (code === 0) resolve();
        else reject(new DemoFailure(`mosquitto_pub failed (${code}): ${err.trim()}`));
      });
    });
  }

  // Sends a command to the adapter as the hub does and waits for the reply
  // of `replyType` that answers it.
  async command(type, valueType, value, replyType, ms = REPLY_MS) {
    const message = envelope(type, valueType, value);
    const reply = this.awaitReply(message.uid, replyType);
    await this.publish(ADAPTER_CMD_TOPIC, message);
    return withTimeout(reply, ms, `the adapter's answer to ${type}`, this.adapter);
  }

  awaitReply(uids, replyType) {
    const wanted = new Set([].concat(uids));
    return new Promise((resolve, reject) => {
      this.replyWaiters.add((topic, message) => {
        if (!wanted.has(message.corid)) return false;
        if (message.type === 'evt.error.report') {
          reject(new DemoFailure(`the adapter answered with an error: ${JSON.stringify(message.val)}`));
        } else if (message.type === replyType) {
          resolve(message);
        } else {
          return false;
        }
        return true;
      });
    });
  }

  async startAdapter() {
    this.workDir = path.join(this.dir, 'adapter');
    this.logFile = path.join(this.dir, 'enmira.log');
    const infoFile = path.join(this.dir, 'hub.json');
    const out = path.join(this.dir, 'adapter.out');
    fs.cpSync(path.join(REPO, 'deploy/defaults'), path.join(this.workDir, 'defaults'), { recursive: true });
    fs.mkdirSync(path.join(this.workDir, 'data'));
    const info = {
      hub_id: 'demo-hub-1', site_id: 'demo-site', site_name: 'Demo site', site_type: 'home',
      environment: 'prod', cloud_api_root_url: '',
    };
    fs.writeFileSync(infoFile, `${JSON.stringify(info, null, '\t')}\n`);
    // Laid over defaults/config.json: only what this installation changes.
    const config = {
      mqtt_server_uri: `tcp://127.0.0.1:${this.brokerPort}`,
      mqtt_client_id_prefix: 'enmira-demo',
      info_file: infoFile,
      log_file: this.logFile,
      polling_interval: '10s',
      enmira_gql_url: this.peer.graphqlUrl,
      ws_subscription_url: this.peer.websocketUrl,
      client_id: 'enmira-demo-client',
    };
    fs.writeFileSync(path.join(this.workDir, 'data', 'config.json'),
      `${JSON.stringify(config, null, '\t')}\n`);

    const adapter = this.part('adapter', [this.logFile, out]);
    this.adapter = adapter;
    const fd = fs.openSync(out, 'a');
    adapter.start(this.opts.binary, [], {
      cwd: this.workDir,
      env: { ...withoutProxies(process.env), SSL_CERT_FILE: this.tls.ca },
      stdio: ['ignore', fd, fd],
    }, this.onUnexpectedExit);
    fs.closeSync(fd);

    // Nothing on the bus says that the adapter has subscribed; the hub asks
    // for its state until it answers.
    const uids = [];
    const answered = new Promise((resolve, reject) => {
      this.replyWaiters.add((topic, message) => {
        if (!uids.includes(message.corid) || message.type !== 'evt.app.state_report') return false;
        resolve(message.val);
        return true;
      });
      const deadline = Date.now() + ADAPTER_START_MS;
      const probe = async () => {
        if (this.stopping || !adapter.running()) return;
        if (Date.now() > deadline) {
          reject(new DemoFailure(`the adapter did not answer cmd.app.get_state within ${ADAPTER_START_MS / 1000} s`, adapter));
          return;
        }
        const message = envelope('cmd.app.get_state', 'null', null);
        uids.push(message.uid);
        try {
          await this.publish(ADAPTER_CMD_TOPIC, message);
        } catch (err) {
          reject(err);
          return;
        }
        this.probeTimer = setTimeout(probe, PROBE_EVERY_MS);
      };
      probe();
    });
    try {
      this.view.state = await answered;
    } finally {
      clearTimeout(this.probeTimer);
    }
  }

  // What the hub does once the user has signed in with the supplier: hand
  // over the tokens, read the manifest for the account's homes, select them.
  async authorise() {
    const tokens = {
      access_token: this.token,
      token_type: 'Bearer',
      expires_in: 3600,
      refresh_token: randomBytes(24).toString('hex'),
    };
    const status = await this.command('cmd.auth.set_tokens', 'object', tokens, 'evt.auth.status_report');
    this.say(`  hub: cmd.auth.set_tokens answered: ${status.val?.status}`);
    if (status.val?.status !== 'AUTHENTICATED') {
      throw new DemoFailure(`the adapter did not accept the tokens: ${JSON.stringify(status.val)}`, this.adapter);
    }

    const manifest = await this.command('cmd.app.get_manifest', 'string', 'full', 'evt.app.manifest_report');
    const homes = manifest.val?.configs?.find((c) => c.id === 'selected_homes')?.ui?.select ?? [];
    this.say(`  hub: the account has ${homes.length} homes: ${homes.map((h) => h.label?.en || h.val).join(', ')}`);
    const live = new Set(this.simulation.liveHomes.map((h) => h.id));
    const chosen = homes.filter((h) => live.has(h.val));
    if (chosen.length === 0) throw new DemoFailure('the manifest lists none of the homes with a live meter');
    for (const home of chosen) {
      this.view.addHome(home.val, home.label?.en || home.val,
        this.simulation.liveHomes.find((h) => h.id === home.val)?.solar);
    }

    const configured = await this.command('cmd.config.extended_set', 'object',
      { selected_homes: chosen.map((h) => h.val) }, 'evt.app.config_report');
    this.say(`  hub: cmd.config.extended_set with the ${chosen.length} live homes answered: ` +
      `${configured.val?.op_status}`);
    if (configured.val?.op_status !== 'ok') {
      throw new DemoFailure(`the adapter did not take the homes: ${JSON.stringify(configured.val)}`, this.adapter);
    }
  }

  async fail(err) {
    if (this.stopping) return this.stopping;
    const part = err instanceof DemoFailure ? err.part : null;
    let report = `\nDEMO FAILED: ${err.message}\n`;
    if (!(err instanceof DemoFailure)) report += `${err.stack}\n`;
    for (const file of part?.logs ?? []) {
      report += `\n--- last lines of ${path.relative(process.cwd(), file)} ---\n${tail(file)}\n`;
    }
    return this.stop(null, report);
  }

  stop(reason, failure = null) {
    this.stopping ??= this.shutdown(reason, failure);
    return this.stopping;
  }

  // Stops the adapter first (it reports its stop on the bus and to the
  // supplier), then the viewer, the supplier peer and the broker.
  async shutdown(reason, failure) {
    this.view?.close();
    clearTimeout(this.probeTimer);
    if (reason) console.log(`\n${reason}: stopping the demo...`);
    if (failure) process.stderr.write(failure);
    const lines = [];
    let clean = !failure;
    const order = ['adapter', 'bus viewer (mosquitto_sub)', 'supplier peer', 'broker'];
    for (const name of order) {
      for (const part of this.parts.filter((p) => p.name === name && p.child)) {
        const wasRunning = part.running();
        const exit = await part.stop('SIGTERM');
        if (!wasRunning) continue;
        let text = `  ${name}: ${exit?.killed ? 'did not stop in time, killed' : describeExit(exit)}`;
        if (name === 'adapter' && !exit?.killed && exit?.code !== 0) {
          clean = false;
          text += ' (expected exit status 0)';
        }
        if (exit?.killed) clean = false;
        lines.push(text);
      }
    }
    if (lines.length) console.log(`Stopped:\n${lines.join('\n')}`);
    this.busLog?.end();
    if (this.adapter && !failure && this.adapter.exited?.code !== 0) {
      process.stderr.write(`\n--- last lines of ${this.logFile} ---\n${tail(this.logFile)}\n`);
    }
    if (this.dirMade) console.log(`Files of this run are in ${this.dir} (enmira.log, bus.log, supplier.log, broker/).`);
    process.exitCode = clean ? 0 : 1;
  }
}

function formatSpan(seconds) {
  if (seconds % 60 === 0) return `${seconds / 60} min`;
  return `${seconds} s`;
}

// ---- the live view -----------------------------------------------------------

const REDRAW_MIN_MS = 250;
const HISTORY = 60; // net power samples in the sparkline

class View {
  constructor(demo) {
    this.demo = demo;
    this.tty = process.stdout.isTTY === true;
    this.color = this.tty && !process.env.NO_COLOR;
    this.homes = new Map(); // thing address (the home's id) -> state
    this.events = [];
    this.state = null;
    this.started = false;
    this.timer = null;
    this.lastDraw = 0;
    this.pending = null;
  }

  addHome(id, label, solar) {
    this.homes.set(id, {
      id, label, solar,
      power: null, ext: {}, connectivity: null, lastReport: null, history: [],
    });
  }

  start() {
    this.started = true;
    if (!this.tty) {
      console.log('Meter reports as they arrive (Ctrl-C stops the demo):');
      return;
    }
    process.stdout.write('\x1b[?1049h\x1b[?25l'); // own screen, no cursor
    this.alternate = true;
    process.stdout.on('resize', () => this.draw());
    this.timer = setInterval(() => this.draw(), 1000);
    this.draw();
  }

  close() {
    clearInterval(this.timer);
    clearTimeout(this.pending);
    this.started = false;
    if (this.alternate) {
      process.stdout.write('\x1b[?25h\x1b[?1049l');
      this.alternate = false;
    }
  }

  event(text) {
    const line = `${clock(new Date())} ${text}`;
    this.events.push(line);
    if (this.events.length > 50) this.events.shift();
    if (this.started && !this.tty) console.log(line);
  }

  onMessage(topic, m) {
    if (topic.startsWith(METER_TOPIC_PREFIX)) {
      this.onMeter(topic.slice(METER_TOPIC_PREFIX.length), m);
    } else if (topic === ADAPTER_EVT_TOPIC || topic.startsWith('pt:j1/mt:evt/rt:app/rn:enmira')) {
      this.onAdapter(m);
    }
    this.schedule();
  }

  onMeter(address, m) {
    const home = this.homes.get(address);
    if (!home) return;
    const now = new Date();
    home.lastReport = now;
    if (m.type === 'evt.meter.report' && typeof m.val === 'number') {
      home.power = m.val;
      this.remember(home, m.val);
      if (this.started && !this.tty) console.log(`${clock(now)} ${home.label}: power ${watts(m.val)}`);
    } else if (m.type === 'evt.meter_ext.report' && m.val && typeof m.val === 'object') {
      Object.assign(home.ext, m.val);
      // While the home feeds in, the feed-in reading is its net power too.
      if (typeof m.val.p_export === 'number' && m.val.p_export > 0) this.remember(home, -m.val.p_export);
      if (this.started && !this.tty) {
        const parts = Object.entries(m.val).map(([k, v]) => `${k}=${v}`);
        console.log(`${clock(now)} ${home.label}: ${parts.join(' ')}`);
      }
    }
  }

  remember(home, netPower) {
    home.history.push(netPower);
    if (home.history.length > HISTORY) home.history.shift();
  }

  onAdapter(m) {
    const v = m.val ?? {};
    switch (m.type) {
      case 'evt.thing.inclusion_report': {
        const home = this.homes.get(v.address);
        this.event(`thing included: ${v.product_name} for ${home?.label ?? v.address}`);
        break;
      }
      case 'evt.thing.exclusion_report':
        this.event(`thing excluded: ${this.homes.get(v.address)?.label ?? v.address}`);
        break;
      case 'evt.network.node_report': {
        const home = this.homes.get(v.address);
        if (home) home.connectivity = { status: v.status, quality: v.conn_quality, at: new Date() };
        this.event(`connectivity of ${home?.label ?? v.address}: ${v.status}, signal ${v.conn_quality}`);
        break;
      }
      case 'evt.auth.status_report':
        this.event(`authentication: ${v.status}${v.error_text ? ` (${v.error_text})` : ''}`);
        break;
      case 'evt.app.config_report':
        this.event(`configuration: ${v.op_status}${v.op_error ? ` (${v.op_error})` : ''}`);
        if (v.app_state) this.state = v.app_state;
        break;
      case 'evt.app.state_report':
        this.state = v;
        break;
      case 'evt.error.report':
        this.event(`error report: ${typeof v === 'string' ? v : JSON.stringify(v)}`);
        break;
      default:
        break;
    }
  }

  // Redraws at most every REDRAW_MIN_MS, however fast the reports come.
  schedule() {
    if (!this.started || !this.tty || this.pending) return;
    const wait = Math.max(0, this.lastDraw + REDRAW_MIN_MS - Date.now());
    this.pending = setTimeout(() => {
      this.pending = null;
      this.draw();
    }, wait);
  }

  draw() {
    if (!this.started || !this.tty) return;
    this.lastDraw = Date.now();
    // A terminal that tells no size (a pty nobody sized) counts as 100x40.
    const width = Math.max(60, process.stdout.columns || 100);
    const height = Math.max(20, process.stdout.rows || 40);
    const now = new Date();
    const out = [];
    const demo = this.demo;
    const b = (s) => (this.color ? `\x1b[1m${s}\x1b[0m` : s);
    const dim = (s) => (this.color ? `\x1b[2m${s}\x1b[0m` : s);
    const green = (s) => (this.color ? `\x1b[32m${s}\x1b[0m` : s);
    const yellow = (s) => (this.color ? `\x1b[33m${s}\x1b[0m` : s);
    const red = (s) => (this.color ? `\x1b[31m${s}\x1b[0m` : s);

    const running = demo.adapter?.running();
    out.push(`${b('enmira demo')}  adapter ${running ? green('running') : red('not running')}` +
      ` (pid ${demo.adapter?.child?.pid})   log: ${path.relative(process.cwd(), demo.logFile)}`);
    const s = this.state ?? {};
    out.push(dim(`app ${s.app ?? '?'} · config ${s.config ?? '?'} · connection ${s.connection ?? '?'}` +
      ` · auth ${s.auth ?? '?'} (as last reported)`));
    out.push(dim(`broker tcp://127.0.0.1:${demo.brokerPort} · simulated supplier, ` +
      `${simulatedClock(demo.simulation, demo.opts)}`));
    out.push(dim('Ctrl-C stops everything.'));
    out.push('');

    for (const home of this.homes.values()) {
      const ago = home.lastReport ? `last report ${clock(home.lastReport)} (${since(now, home.lastReport)})` : 'no report yet';
      const title = `${b(home.label)} ${dim(`(${home.id.slice(0, 8)}…${home.solar ? ', solar panels' : ''})`)}`;
      out.push(`${title}  ${dim(ago)}`);
      const e = home.ext;
      let power = dim('waiting for the first report');
      if (home.power !== null) {
        const p = home.power < 0 ? green(watts(home.power)) : yellow(watts(home.power));
        power = `${p}  ${home.power < 0 ? green('feeding in') : 'drawing from the grid'}`;
      }
      // A feed-in reading is sent again only on a large change: next to a
      // home drawing from the grid it would be a stale one.
      if (e.p_export > 0 && home.power < 0) power += dim(`   (latest feed-in reading ${watts(e.p_export)})`);
      out.push(`  Power       ${power}`);
      if (home.history.length > 1) out.push(`  Recent      ${this.sparkline(home.history, width - 16)}`);
      const reg = (v) => (typeof v === 'number' ? `${v.toFixed(3)} kWh` : '–');
      out.push(`  Registers   import ${reg(e.e_import)}   export ${reg(e.e_export)}`);
      const phase = (n) => {
        const u = e[`u${n}`];
        const i = e[`i${n}`];
        return `L${n} ${typeof u === 'number' ? `${u.toFixed(1)} V` : '–'} ${typeof i === 'number' ? `${i.toFixed(2)} A` : '–'}`;
      };
      out.push(`  Phases      ${phase(1)}   ${phase(2)}   ${phase(3)}`);
      const c = home.connectivity;
      const conn = c
        ? `${c.status === 'UP' ? green('UP') : red(c.status)} · signal ${c.quality} (${SIGNAL_BANDS[c.quality] ?? '?'})`
        : dim('no connectivity report yet');
      out.push(`  Meter link  ${conn}`);
      out.push('');
    }

    out.push(b('Events'));
    const room = Math.max(3, height - out.length - 1);
    for (const line of this.events.slice(-room)) out.push(`  ${line}`);

    const text = out.slice(0, height).map((l) => fit(l, width)).join('\x1b[K\n');
    process.stdout.write(`\x1b[H${text}\x1b[K\x1b[J`);
  }

  // The recent net power: up for drawn, green for fed in.
  sparkline(values, room) {
    const bars = '▁▂▃▄▅▆▇█';
    const recent = values.slice(-Math.max(10, room));
    const peak = Math.max(100, ...recent.map(Math.abs));
    return recent.map((v) => {
      const ch = bars[Math.min(7, Math.floor((Math.abs(v) / peak) * 7.999))];
      return v < 0 && this.color ? `\x1b[32m${ch}\x1b[0m` : ch;
    }).join('');
  }
}

function watts(v) {
  return `${Math.round(v).toLocaleString('en-US')} W`;
}

function clock(d) {
  return d.toTimeString().slice(0, 8);
}

function since(now, then) {
  const s = Math.max(0, Math.round((now - then) / 1000));
  return s < 120 ? `${s} s ago` : `${Math.round(s / 60)} min ago`;
}

function simulatedClock(sim, opts) {
  if (!sim) return '';
  if (!sim.dayLengthMs) return 'following the wall clock';
  const minutes = (sim.startMinute + ((Date.now() - sim.startedAt) * 24 * 60) / sim.dayLengthMs) % (24 * 60);
  const hh = String(Math.floor(minutes / 60)).padStart(2, '0');
  const mm = String(Math.floor(minutes % 60)).padStart(2, '0');
  return `demo day ${hh}:${mm} (a compressed day: 24 h in ${formatSpan(opts.dayLengthS)})`;
}

// Cuts a line to `width` visible characters, keeping its colour codes.
function fit(line, width) {
  let visible = 0;
  let out = '';
  for (let i = 0; i < line.length; i++) {
    if (line[i] === '\x1b') {
      const end = line.indexOf('m', i);
      out += line.slice(i, end + 1);
      i = end;
      continue;
    }
    if (visible === width) continue;
    out += line[i];
    visible++;
  }
  return out;
}

new Demo(options()).main();
