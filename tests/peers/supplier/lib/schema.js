// The supplier's GraphQL schema: the account's homes and the live measurement
// feed. Every field of a home and of a reading is nullable, so tests can hand
// in partial data and see nulls come back the way the real API sends them.
import { buildSchema } from 'graphql';

const typeDefs = /* GraphQL */ `
  enum HomeType {
    APARTMENT
    ROWHOUSE
    HOUSE
    COTTAGE
  }

  type HomeFeatures {
    realTimeConsumptionEnabled: Boolean
  }

  type Address {
    address1: String
    address2: String
    address3: String
  }

  type Home {
    id: ID!
    type: HomeType
    appNickname: String
    features: HomeFeatures
    address: Address
    size: Int
  }

  type Viewer {
    homes: [Home!]!
    websocketSubscriptionUrl: String
  }

  type Query {
    viewer: Viewer!
  }

  type LiveMeasurement {
    power: Float
    lastMeterConsumption: Float
    lastMeterProduction: Float
    powerProduction: Float
    voltagePhase1: Float
    voltagePhase2: Float
    voltagePhase3: Float
    currentL1: Float
    currentL2: Float
    currentL3: Float
    signalStrength: Int
  }

  type Subscription {
    liveMeasurement(homeId: ID!): LiveMeasurement
  }
`;

// `viewer()` gives { homes, websocketSubscriptionUrl }; `openFeed(context,
// homeId)` gives the async iterator of one subscription's readings.
export function makeSchema({ viewer, openFeed }) {
  const schema = buildSchema(typeDefs);
  schema.getQueryType().getFields().viewer.resolve = () => viewer();
  const live = schema.getSubscriptionType().getFields().liveMeasurement;
  live.subscribe = (_root, { homeId }, context) => openFeed(context, homeId);
  live.resolve = (reading) => reading;
  return schema;
}
