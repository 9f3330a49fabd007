// What the supplier's GraphQL API answers: the account's homes and the live
// measurement endpoint, as response records of the GraphQL client.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "internal/api/graphql.h"

namespace enmira::api {

// The kind of home as the supplier names it; carried, not interpreted.
using HomeType = std::string;

struct HomeFeatures {
  // Whether the home has a live meter reader; only such homes are offered.
  bool RealTimeConsumptionEnabled = false;

  friend bool operator==(const HomeFeatures&, const HomeFeatures&) = default;
};

struct HomeAddress {
  std::string Address1;
  std::string Address2;
  std::string Address3;

  friend bool operator==(const HomeAddress&, const HomeAddress&) = default;
};

// One home of the account.
struct Home {
  std::string ID;  // the key of the home everywhere in the adapter
  HomeType Type;
  std::string AppNickname;  // the name the user gave it in the supplier's app
  HomeFeatures Features;
  HomeAddress Address;
  int Size = 0;  // living area in square metres

  // The display name: the first of the nickname and the three address lines
  // that is not blank, as it is; else "House with size <Size> square meters".
  std::string GetLabel() const;
  // The identifier without surrounding white space.
  std::string GetID() const;

  friend bool operator==(const Home&, const Home&) = default;
};

struct HomesViewer {
  std::vector<Home> Homes;
};

// viewer { homes { ... } }
struct HomesResponse {
  HomesViewer Viewer;
};

struct SubscriptionURLViewer {
  std::string WebsocketSubscriptionURL;
};

// viewer { websocketSubscriptionUrl }
struct SubscriptionURLResponse {
  SubscriptionURLViewer Viewer;
};

template <>
struct GqlFields<HomeFeatures> {
  static constexpr auto kFields =
      std::tuple{GqlField("realTimeConsumptionEnabled", &HomeFeatures::RealTimeConsumptionEnabled)};
};

template <>
struct GqlFields<HomeAddress> {
  static constexpr auto kFields = std::tuple{GqlField("address1", &HomeAddress::Address1),
                                             GqlField("address2", &HomeAddress::Address2),
                                             GqlField("address3", &HomeAddress::Address3)};
};

template <>
struct GqlFields<Home> {
  static constexpr auto kFields = std::tuple{GqlField("id", &Home::ID),
                                             GqlField("type", &Home::Type),
                                             GqlField("appNickname", &Home::AppNickname),
                                             GqlField("features", &Home::Features),
                                             GqlField("address", &Home::Address),
                                             GqlField("size", &Home::Size)};
};

template <>
struct GqlFields<HomesViewer> {
  static constexpr auto kFields = std::tuple{GqlField("homes", &HomesViewer::Homes)};
};

template <>
struct GqlFields<HomesResponse> {
  static constexpr auto kFields = std::tuple{GqlField("viewer", &HomesResponse::Viewer)};
};

template <>
struct GqlFields<SubscriptionURLViewer> {
  static constexpr auto kFields = std::tuple{
      GqlField("websocketSubscriptionUrl", &SubscriptionURLViewer::WebsocketSubscriptionURL)};
};

template <>
struct GqlFields<SubscriptionURLResponse> {
  static constexpr auto kFields = std::tuple{GqlField("viewer", &SubscriptionURLResponse::Viewer)};
};

}  // namespace enmira::api
