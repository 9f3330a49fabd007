// Plays the electricity supplier on this machine: the GraphQL API over HTTPS
// and the live measurement subscription over WSS ("graphql-transport-ws"),
// steered by a JSON control API on a second, plain-HTTP loopback port.
// See README.md. When both servers listen, one JSON line goes to stdout:
//   {"ready":true,"port":...,"controlPort":...,"graphqlUrl":...,"websocketUrl":...,
//    "controlUrl":...}
// Nothing else is ever written to stdout.
import { readFileSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { setTimeout as sleep } from 'node:timers/promises';
import { parseArgs } from 'node:util';

import { makeControlHandler } from './lib/control.js';
import { SIMULATED_HOMES, startSimulation } from './lib/simulation.js';
import { GRAPHQL_PATH, SUBSCRIPTION_PATH, Supplier } from './lib/supplier.js';

const usage = `usage: node server.js --cert FILE --key FILE [options]
  --cert FILE           server certificate chain (PEM)
  --key FILE            its private key (PEM)
  --token TEXT          access token both endpoints accept (default "test-access-token")
  --host ADDRESS        address of the supplier endpoints (default 127.0.0.1)
  --port N              their port (default 0: any free port)
  --control-port N      port of the control API on 127.0.0.1 (default 0: any free port)
  --keep-alive-ms N     WebSocket ping interval, 0 for none (default 12000)
  --simulate            serve demo homes and stream readings for them
  --interval-ms N       time between simulated readings (default 2000)
  --day-length-s N      seconds one simulated day lasts (default 0: the wall clock)
  --day-start HH:MM     time of day the simulated day starts at (default: now)`;

function options() {
  const { values } = parseArgs({
    options: {
      cert: { type: 'string' },
      key: { type: 'string' },
      token: { type: 'string', default: 'test-access-token' },
      host: { type: 'string', default: '127.0.0.1' },
      port: { type: 'string', default: '0' },
      'control-port': { type: 'string', default: '0' },
      'keep-alive-ms': { type: 'string', default: '12000' },
      simulate: { type: 'boolean', default: false },
      'interval-ms': { type: 'string', default: '2000' },
      'day-length-s': { type: 'string', default: '0' },
      'day-start': { type: 'string' },
      help: { type: 'boolean', default: false },
    },
  });
  if (values.help || !values.cert || !values.key) {
    console.error(usage);
    process.exit(values.help ? 0 : 2);
  }
  const number = (name) => {
    const n = Number(values[name]);
    if (!Number.isInteger(n) || n < 0) {
      console.error(`--${name} must be a whole number\n${usage}`);
      process.exit(2);
    }
    return n;
  };
  let startMinute = null;
  if (values['day-start'] !== undefined) {
    const match = /^([01]?\d|2[0-3]):([0-5]\d)$/.exec(values['day-start']);
    if (!match) {
      console.error(`--day-start must be a time of day HH:MM\n${usage}`);
      process.exit(2);
    }
    startMinute = Number(match[1]) * 60 + Number(match[2]);
  }
  return {
    cert: readFileSync(values.cert),
    key: readFileSync(values.key),
    token: values.token,
    host: values.host,
    port: number('port'),
    controlPort: number('control-port'),
    keepAliveMs: number('keep-alive-ms'),
    simulate: values.simulate,
    intervalMs: number('interval-ms'),
    dayLengthMs: number('day-length-s') * 1000,
    startMinute,
  };
}

function listen(server, port, host) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => resolve(server.address().port));
  });
}

async function main() {
  const opts = options();
  const supplier = new Supplier({ token: opts.token, keepAliveMs: opts.keepAliveMs });
  // A stop lets the held GraphQL requests go on to their answers first.
  for (const signal of ['SIGINT', 'SIGTERM']) {
    process.on(signal, async () => {
      const answered = supplier.releaseHeld();
      if (answered.length > 0) {
        await Promise.race([Promise.all(answered), sleep(STOP_GRACE_MS)]);
      }
      process.exit(0);
    });
  }

  const api = createHttpsServer({ cert: opts.cert, key: opts.key }, (req, res) => {
    supplier.handleRequest(req, res);
  });
  api.on('upgrade', (req, socket, head) => supplier.handleUpgrade(req, socket, head));
  let simulation = null;
  if (opts.simulate) {
    supplier.homes = SIMULATED_HOMES;
    simulation = startSimulation(
      (homeId, reading) => supplier.pushReadings(homeId, [reading]),
      opts.intervalMs,
      { dayLengthMs: opts.dayLengthMs, startMinute: opts.startMinute },
    );
  }
  const control = createHttpServer(makeControlHandler(supplier, simulation));

  const port = await listen(api, opts.port, opts.host);
  const controlPort = await listen(control, opts.controlPort, '127.0.0.1');
  const host = opts.host.includes(':') ? `[${opts.host}]` : opts.host;
  const websocketUrl = `wss://${host}:${port}${SUBSCRIPTION_PATH}`;
  supplier.setOwnSubscriptionUrl(websocketUrl);

  process.stdout.write(
    `${JSON.stringify({
      ready: true,
      port,
      controlPort,
      graphqlUrl: `https://${host}:${port}${GRAPHQL_PATH}`,
      websocketUrl,
      controlUrl: `http://127.0.0.1:${controlPort}`,
    })}\n`,
  );
}

// How long a stopping peer waits for the answers of the requests it held.
const STOP_GRACE_MS = 2000;

main().catch((err) => {
  console.error(`supplier peer: ${err.stack ?? err}`);
  process.exit(1);
});
