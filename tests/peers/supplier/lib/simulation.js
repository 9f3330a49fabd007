// A simulated supplier for demos: a few homes whose meters stream plausible
// readings.
//
// Each live home follows a household's day: a base load that the time of day
// shapes (a quiet night, a morning peak, lunch, the dinner peak), appliances
// that switch on at the hours they are used (kettle, oven, washing machine,
// dishwasher, ...) on the phase they are wired to, and, in one home, solar
// panels that follow the sun (and passing clouds) and feed the surplus into
// the grid around noon. The meter sees the net flow: `power` while the home
// draws, `powerProduction` while it feeds in; its registers grow with the
// energy that flowed; each phase has its own voltage (a little lower under
// load, higher while the panels feed in) and a current that matches the
// phase's net power. Like many meter readers, phase values and signal
// strength come with every third reading only.
//
// The day runs on the wall clock, or compressed: with `dayLengthMs` set, one
// simulated day passes in that many milliseconds, starting at `startMinute`
// (minutes after midnight), and the registers count the simulated energy.

export const SIMULATED_HOMES = [
  {
    id: '3f9a6c1e-2b7d-4e58-9c0a-71d2e4b8f605',
    type: 'HOUSE',
    appNickname: 'Home',
    features: { realTimeConsumptionEnabled: true },
    address: { address1: 'Birch Lane 4', address2: null, address3: '4021 Lindenfeld' },
    size: 160,
  },
  {
    id: '8c2e5d47-90b1-4a3f-b6e2-0d5f9a1c7e34',
    type: 'APARTMENT',
    appNickname: 'City flat',
    features: { realTimeConsumptionEnabled: true },
    address: { address1: 'Harbour Street 17', address2: 'Flat 3B', address3: '4002 Lindenfeld' },
    size: 72,
  },
  {
    id: 'b51f0e93-6d2a-4c87-8e14-a9c3d7f20b58',
    type: 'COTTAGE',
    appNickname: '',
    features: { realTimeConsumptionEnabled: false },
    address: { address1: 'Lakeside 2', address2: null, address3: '4177 Moorby' },
    size: 45,
  },
];

// Share of the household's day-shaped load per hour of the day (0..23),
// taken between the hours' middles: a typical residential profile.
const DAY_SHAPE = [
  0.45, 0.4, 0.38, 0.37, 0.38, 0.45, 0.75, 1.15, 1.05, 0.85, 0.8, 0.95,
  1.05, 0.9, 0.8, 0.8, 0.9, 1.15, 1.5, 1.6, 1.4, 1.2, 0.9, 0.6,
];

// An appliance: its draw in W on each phase (L1, L2, L3), how long one run
// lasts in simulated minutes, and how many runs start per simulated hour at
// each time of the day ([from hour, to hour, rate]).
const APPLIANCES = {
  kettle: { phases: [2000, 0, 0], minutes: 4, starts: [[6, 9, 0.8], [12, 13, 0.4], [15, 17, 0.4]] },
  oven: { phases: [1100, 1100, 1100], minutes: 50, starts: [[11, 12.5, 0.35], [17, 19, 0.45]] },
  hob: { phases: [0, 1600, 1600], minutes: 25, starts: [[11.5, 13, 0.5], [17.5, 19.5, 0.7]] },
  washer: { phases: [0, 2100, 0], minutes: 25, starts: [[8, 11, 0.25], [18, 20, 0.15]] },
  dishwasher: { phases: [0, 0, 1900], minutes: 30, starts: [[13, 14, 0.3], [20, 22, 0.5]] },
  hairdryer: { phases: [1600, 0, 0], minutes: 8, starts: [[6.5, 8, 0.5]] },
  vacuum: { phases: [0, 0, 1300], minutes: 20, starts: [[9, 12, 0.2], [14, 17, 0.15]] },
};

// The live homes' meters: the mean of the day-shaped load (W) and how it is
// spread over the phases, the appliances, the solar array's peak (W), the
// registers at start (kWh) and the meter reader's usual signal (dBm).
const METERS = {
  '3f9a6c1e-2b7d-4e58-9c0a-71d2e4b8f605': {
    meanLoad: 520,
    loadShare: [0.45, 0.3, 0.25],
    appliances: ['kettle', 'oven', 'washer', 'dishwasher', 'hairdryer', 'vacuum'],
    solarPeak: 5200,
    imported: 18342.7,
    exported: 5210.4,
    signal: -71,
  },
  '8c2e5d47-90b1-4a3f-b6e2-0d5f9a1c7e34': {
    meanLoad: 260,
    loadShare: [0.5, 0.3, 0.2],
    appliances: ['kettle', 'hob', 'washer', 'hairdryer'],
    solarPeak: 0,
    imported: 6120.3,
    exported: 0,
    signal: -58,
  },
};

const NOMINAL_VOLTAGE = 230;
const MINUTES_PER_DAY = 24 * 60;
const MS_PER_HOUR = 3.6e6;

// Pushes one reading per live home every `intervalMs` through `push(homeId,
// reading)`. Gives `stop()`, which ends the simulation, and `state()`, the
// simulated clock and the live homes.
export function startSimulation(push, intervalMs, { dayLengthMs = 0, startMinute = null } = {}) {
  const clock = makeClock(dayLengthMs, startMinute);
  const meters = Object.entries(METERS).map(([homeId, m]) => newMeter(homeId, m));
  let last = clock.now();
  const timer = setInterval(() => {
    const now = clock.now();
    const hours = Math.max(0, (now - last) / MS_PER_HOUR);
    last = now;
    const minuteOfDay = clock.minuteOfDay(now);
    for (const meter of meters) push(meter.homeId, step(meter, hours, minuteOfDay));
  }, intervalMs);
  return {
    stop: () => clearInterval(timer),
    state: () => ({
      startedAt: clock.startedAt,
      dayLengthMs,
      startMinute: clock.startMinute,
      minuteOfDay: clock.minuteOfDay(clock.now()),
      liveHomes: meters.map((m) => ({ id: m.homeId, solar: m.solarPeak > 0 })),
    }),
  };
}

// Simulated time in ms: the wall clock, or a day compressed into
// `dayLengthMs` that starts at `startMinute`.
function makeClock(dayLengthMs, startMinute) {
  const startedAt = Date.now();
  const wall = new Date(startedAt);
  const wallMinute = wall.getHours() * 60 + wall.getMinutes() + wall.getSeconds() / 60;
  const first = startMinute ?? wallMinute;
  const speed = dayLengthMs > 0 ? (MINUTES_PER_DAY * 60000) / dayLengthMs : 1;
  const origin = first * 60000; // simulated ms since a midnight
  return {
    startedAt,
    startMinute: first,
    now: () => origin + (Date.now() - startedAt) * speed,
    minuteOfDay: (ms) => (ms / 60000) % MINUTES_PER_DAY,
  };
}

function newMeter(homeId, m) {
  return {
    homeId,
    ...m,
    running: new Map(), // appliance name -> simulated minutes left
    drift: 1, // the household's mood of the day, slowly wandering
    clouds: 1, // share of the sunshine that reaches the panels
    phaseDrift: [0.4, -0.3, 0.8], // each phase's own offset from the grid's voltage, V
    signalNow: m.signal,
    tick: 0,
  };
}

function step(meter, hours, minuteOfDay) {
  const hour = minuteOfDay / 60;
  const minutes = hours * 60;

  // Load per phase: the day-shaped part, fridge and standby noise, appliances.
  meter.drift = clamp(meter.drift + between(-0.04, 0.04), 0.8, 1.2);
  const shaped = meter.meanLoad * dayShape(hour) * meter.drift;
  const load = meter.loadShare.map((share) => shaped * share + between(-12, 12));
  load[0] += Math.random() < 0.45 ? 110 : 0; // the fridge's compressor
  runAppliances(meter, hour, minutes);
  for (const name of meter.running.keys()) {
    APPLIANCES[name].phases.forEach((w, i) => {
      load[i] += w * between(0.95, 1.03);
    });
  }

  // The inverter feeds equally into the three phases.
  meter.clouds = clamp(meter.clouds + between(-0.08, 0.08), 0.35, 1);
  const solar = meter.solarPeak * sunshine(hour) * meter.clouds;
  const net = load.map((w) => w - solar / 3);
  const total = net.reduce((a, b) => a + b, 0);

  const power = Math.max(0, total);
  const production = Math.max(0, -total);
  meter.imported += (power / 1000) * hours;
  meter.exported += (production / 1000) * hours;

  const reading = {
    power: round(power, 1),
    powerProduction: round(production, 1),
    lastMeterConsumption: round(meter.imported, 3),
    lastMeterProduction: round(meter.exported, 3),
  };
  if (meter.tick++ % 3 === 0) {
    meter.phaseDrift = meter.phaseDrift.map((d) => clamp(d + between(-0.3, 0.3), -3, 3));
    // A drawn kW lowers the phase's voltage by about a volt, a fed one
    // raises it by about one and a half.
    const voltages = net.map((w, i) => {
      const kw = w / 1000;
      return clamp(NOMINAL_VOLTAGE + meter.phaseDrift[i] - (kw > 0 ? kw : 1.5 * kw), 221, 239);
    });
    meter.signalNow = Math.round(clamp(meter.signalNow + between(-2, 2), meter.signal - 9, meter.signal + 9));
    Object.assign(reading, {
      voltagePhase1: round(voltages[0], 1),
      voltagePhase2: round(voltages[1], 1),
      voltagePhase3: round(voltages[2], 1),
      currentL1: round(Math.abs(net[0]) / voltages[0], 2),
      currentL2: round(Math.abs(net[1]) / voltages[1], 2),
      currentL3: round(Math.abs(net[2]) / voltages[2], 2),
      signalStrength: meter.signalNow,
    });
  }
  return reading;
}

// Ends the runs that are over and starts new ones at their hours' rates.
function runAppliances(meter, hour, minutes) {
  for (const [name, left] of meter.running) {
    if (left <= minutes) meter.running.delete(name);
    else meter.running.set(name, left - minutes);
  }
  for (const name of meter.appliances) {
    if (meter.running.has(name)) continue;
    const appliance = APPLIANCES[name];
    const rate = appliance.starts.find(([from, to]) => hour >= from && hour < to)?.[2] ?? 0;
    // Chance of at least one start within the step, at `rate` per hour.
    if (Math.random() < 1 - Math.exp((-rate * minutes) / 60)) {
      meter.running.set(name, appliance.minutes * between(0.8, 1.2));
    }
  }
}

// The profile at `hour`, linear between the hours' middles.
function dayShape(hour) {
  const at = (hour - 0.5 + 24) % 24;
  const i = Math.floor(at);
  const f = at - i;
  return DAY_SHAPE[i] * (1 - f) + DAY_SHAPE[(i + 1) % 24] * f;
}

// The sun's share of the panels' peak: up at 06:00, highest at 13:00 (noon
// in summer time), down at 20:00.
function sunshine(hour) {
  if (hour <= 6 || hour >= 20) return 0;
  return Math.sin((Math.PI * (hour - 6)) / 14) ** 1.3;
}

function between(lo, hi) {
  return lo + Math.random() * (hi - lo);
}

function clamp(v, lo, hi) {
  return Math.min(hi, Math.max(lo, v));
}

function round(v, digits) {
  const f = 10 ** digits;
  return Math.round(v * f) / f;
}
