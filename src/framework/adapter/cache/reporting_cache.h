// The reporting cache: what was last reported under a pair of keys, and
// when, so that an unchanged report can be held back until it is due again.
//
// The first key is a message type, the second a sub-key such as a unit
// (empty when the message has none). Values are numbers or JSON documents;
// two values differ unless they are of the same kind with equal content.
// Numbers compare exactly, so NaN always counts as a change; a JSON null
// differs from an empty list.
//
// Thread-safe: one read/write lock per cache. Times come from the steady
// reading of the clock given at construction, which the strategies judging
// this cache's entries must share.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

#include "kovobus/util/clock.h"

namespace plinth::adapter::cache {

using CacheValue = std::variant<double, nlohmann::json>;

// Decides whether a report is due from whether its value changed and when it
// was last reported.
class ReportingStrategy {
 public:
  virtual ~ReportingStrategy() = default;
  virtual bool ReportRequired(bool changed, kovobus::SteadyPoint last_reported) const = 0;
};
using ReportingStrategyPtr = std::shared_ptr<const ReportingStrategy>;

class ReportingStrategyFn final : public ReportingStrategy {
 public:
  using Fn = std::function<bool(bool changed, kovobus::SteadyPoint last_reported)>;
  explicit ReportingStrategyFn(Fn fn) : fn_(std::move(fn)) {}
  bool ReportRequired(bool changed, kovobus::SteadyPoint last_reported) const override {
    return fn_(changed, last_reported);
  }

 private:
  Fn fn_;
};

// Due when the value changed, or when more than `interval` has passed since
// the last report (exactly `interval` is not yet due). `clock` must outlive
// the strategy.
ReportingStrategyPtr ReportAtLeastEvery(std::chrono::nanoseconds interval,
                                        const kovobus::Clock& clock = kovobus::SystemClock());

class ReportingCache {
 public:
  virtual ~ReportingCache() = default;
  // True when nothing was reported under the keys, or the value differs.
  virtual bool HasChanged(std::string_view first, std::string_view second,
                          const CacheValue& value) const = 0;
  // True when nothing was reported under the keys; otherwise the strategy's
  // answer for whether the value differs and when it was last reported.
  virtual bool ReportRequired(const ReportingStrategy& strategy, std::string_view first,
                              std::string_view second, const CacheValue& value) const = 0;
  // Records `value` as reported now.
  virtual void Reported(std::string_view first, std::string_view second, CacheValue value) = 0;
};

// An empty cache. `clock` must outlive it.
std::unique_ptr<ReportingCache> NewReportingCache(
    const kovobus::Clock& clock = kovobus::SystemClock());

}  // namespace plinth::adapter::cache
