// A measured load for benchmarks: readings for a set of homes at a fixed
// total rate for a fixed time, the homes taking turns. Every reading carries
// all eleven fields, each moved far enough from the home's last reading that
// a client reports every quantity of every reading. A home's `power` counts
// up by 100 W per reading from 1000 W, which tells a subscriber which reading
// a meter report came from.
//
// Readings go out as raw `next` payloads, without the GraphQL execution of
// pushed readings, so that the peer itself keeps up with thousands per
// second. The monotonic clock (the one CLOCK_MONOTONIC readers see) is read
// right before each reading is handed to its subscriptions; a reading that
// reaches none is counted as unsent.

const FIRST_WATTS = 1000;
const WATTS_PER_READING = 100;
const TICK_MS = 1;

export class Load {
  // `changed()` runs when the load has ended.
  constructor({ supplier, homes, rate, seconds, changed }) {
    this.supplier = supplier;
    this.homes = homes;
    this.rate = rate;
    this.total = Math.round(rate * seconds);
    this.changed = changed;
    this.origin = process.hrtime.bigint();
    this.sent = []; // [home index, reading number, ns after origin]
    this.unsent = 0;
    this.due = 0; // readings handed out so far, sent or not
    this.done = false;
    this.timer = setTimeout(() => this.tick(), 0);
  }

  // Hands out every reading that is due by now.
  tick() {
    const elapsedS = Number(process.hrtime.bigint() - this.origin) / 1e9;
    const dueNow = Math.min(this.total, Math.floor(elapsedS * this.rate) + 1);
    while (this.due < dueNow) this.send(this.due++);
    if (this.due >= this.total) return this.finish();
    this.timer = setTimeout(() => this.tick(), TICK_MS);
  }

  send(n) {
    const home = n % this.homes.length;
    const number = Math.floor(n / this.homes.length);
    const payload = { data: { liveMeasurement: reading(number) } };
    const at = process.hrtime.bigint();
    const reached = this.supplier.offerToHome(this.homes[home], [{ kind: 'raw', payload }]);
    if (reached > 0) this.sent.push([home, number, Number(at - this.origin)]);
    else this.unsent++;
  }

  finish() {
    this.done = true;
    this.timer = null;
    this.changed();
  }

  stop() {
    if (this.timer) clearTimeout(this.timer);
    this.finish();
  }

  // What the load did; `sent` as above, with the origin as nanoseconds of
  // the monotonic clock (a decimal string: it exceeds a double's precision).
  result() {
    return {
      done: this.done,
      homes: this.homes,
      originNs: this.origin.toString(),
      sent: this.sent,
      unsent: this.unsent,
    };
  }
}

// The `number`th reading of a home (from 0). Every value moves by more than
// a client's reporting threshold from one reading to the next (power by
// 100 W, energies by 0.2 kWh, voltages by 10 V, currents by 0.5 A), so every
// reading is worth a report of each quantity.
function reading(number) {
  const odd = number % 2;
  return {
    timestamp: new Date().toISOString(),
    power: FIRST_WATTS + WATTS_PER_READING * number,
    powerProduction: odd * 100,
    lastMeterConsumption: 1000 + 0.2 * number,
    lastMeterProduction: 10 + 0.2 * number,
    voltagePhase1: 225 + odd * 10,
    voltagePhase2: 226 + odd * 10,
    voltagePhase3: 227 + odd * 10,
    currentL1: 5 + odd * 0.5,
    currentL2: 4 + odd * 0.5,
    currentL3: 3 + odd * 0.5,
    signalStrength: -60 - odd,
  };
}
