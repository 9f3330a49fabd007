// A simulated supplier for demos: a few homes whose meters stream plausible
// readings. Household load drifts with the odd appliance switching on or off,
// one home has solar panels that follow the sun, the meter registers grow with
// the energy that flowed, phase voltages wander around 230 V. Like many meter
// readers, phase values and signal strength come with every third reading only.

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

// Starting points of the live homes' meters: load in W, solar peak in W,
// registers in kWh.
const METERS = {
  '3f9a6c1e-2b7d-4e58-9c0a-71d2e4b8f605': {
    baseLoad: 450,
    solarPeak: 4200,
    imported: 18342.7,
    exported: 5210.4,
  },
  '8c2e5d47-90b1-4a3f-b6e2-0d5f9a1c7e34': {
    baseLoad: 220,
    solarPeak: 0,
    imported: 6120.3,
    exported: 0,
  },
};

const PHASE_SHARE = [0.5, 0.3, 0.2];

// Pushes one reading per live home every `intervalMs` through `push(homeId,
// reading)`; returns a function that stops the simulation.
export function startSimulation(push, intervalMs) {
  const meters = Object.entries(METERS).map(([homeId, m]) => ({
    homeId,
    ...m,
    appliances: 0,
    voltages: [230.4, 229.8, 231.1],
    signal: -68,
    tick: 0,
  }));
  let last = Date.now();
  const timer = setInterval(() => {
    const now = Date.now();
    const hours = (now - last) / 3.6e6;
    last = now;
    for (const meter of meters) push(meter.homeId, step(meter, hours, new Date(now)));
  }, intervalMs);
  return () => clearInterval(timer);
}

function step(meter, hours, now) {
  if (Math.random() < 0.04) meter.appliances = Math.random() < 0.5 ? 0 : between(800, 2400);
  meter.baseLoad = clamp(meter.baseLoad + between(-25, 25), 120, 900);
  const load = meter.baseLoad + meter.appliances + between(-15, 15);

  const hour = now.getHours() + now.getMinutes() / 60;
  const sun = Math.max(0, Math.sin((Math.PI * (hour - 6)) / 12));
  const solar = meter.solarPeak * sun * between(0.85, 1);

  const power = Math.max(0, load - solar);
  const production = Math.max(0, solar - load);
  meter.imported += (power / 1000) * hours;
  meter.exported += (production / 1000) * hours;

  const reading = {
    power: round(power, 1),
    powerProduction: round(production, 1),
    lastMeterConsumption: round(meter.imported, 3),
    lastMeterProduction: round(meter.exported, 3),
  };
  if (meter.tick++ % 3 === 0) {
    const flow = power + production; // the meter sees the net flow on its phases
    meter.voltages = meter.voltages.map((v) => clamp(v + between(-0.8, 0.8), 224, 237));
    meter.signal = Math.round(clamp(meter.signal + between(-2, 2), -85, -55));
    Object.assign(reading, {
      voltagePhase1: round(meter.voltages[0], 1),
      voltagePhase2: round(meter.voltages[1], 1),
      voltagePhase3: round(meter.voltages[2], 1),
      currentL1: round((flow * PHASE_SHARE[0]) / meter.voltages[0], 2),
      currentL2: round((flow * PHASE_SHARE[1]) / meter.voltages[1], 2),
      currentL3: round((flow * PHASE_SHARE[2]) / meter.voltages[2], 2),
      signalStrength: meter.signal,
    });
  }
  return reading;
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
