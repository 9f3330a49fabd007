/*
 * Records, for each pair of keys, the last value reported and the steady time it was reported. The
 * record answers whether a new value differs, or whether a strategy calls for a report. Callers
 * ask HasChanged or ReportRequired, then call Reported after sending, which overwrites the pair
 * and restarts its timer. No operation here removes an entry. The cache and the strategy both keep
 * a reference to the clock, which must outlive them.
 */
#include "framework/adapter/cache/reporting_cache.h"

#include <mutex>

namespace plinth::adapter::cache {
namespace {

class AtLeastEvery final : public ReportingStrategy {
 public:
  AtLeastEvery(std::chrono::nanoseconds interval, const kovobus::Clock& clock)
      : interval_(interval), clock_(clock) {}
  bool ReportRequired(bool changed, kovobus::SteadyPoint last_reported) const override {
    // The comparison is strict. With a 60 s interval, an unchanged value is due 90 s after its
    // last report but not at exactly 60 s.
    return changed || clock_.SteadyNow() - last_reported > interval_;
  }

 private:
  const std::chrono::nanoseconds interval_;
  const kovobus::Clock& clock_;
};

struct Entry {
  kovobus::SteadyPoint reported;
  CacheValue value;
};

// Variant equality compares the kind first, then the content with ==, under
// which NaN differs from itself (also inside JSON).
bool Differs(const CacheValue& a, const CacheValue& b) { return !(a == b); }

class Cache final : public ReportingCache {
 public:
  explicit Cache(const kovobus::Clock& clock) : clock_(clock) {}

  bool HasChanged(std::string_view first, std::string_view second,
                  const CacheValue& value) const override {
    std::shared_lock lock(mu_);
    const Entry* entry = Find(first, second);
    // A pair never reported counts as changed.
    return entry == nullptr || Differs(entry->value, value);
  }

  bool ReportRequired(const ReportingStrategy& strategy, std::string_view first,
                      std::string_view second, const CacheValue& value) const override {
    std::shared_lock lock(mu_);
    const Entry* entry = Find(first, second);
    // A pair never reported always needs a report, and the strategy is not consulted.
    if (entry == nullptr) return true;
    return strategy.ReportRequired(Differs(entry->value, value), entry->reported);
  }

  void Reported(std::string_view first, std::string_view second, CacheValue value) override {
    // The time is read before the lock is taken. Storing it even for an unchanged value restarts
    // the interval of ReportAtLeastEvery.
    const kovobus::SteadyPoint now = clock_.SteadyNow();
    std::lock_guard lock(mu_);
    auto outer = entries_.find(first);
    if (outer == entries_.end()) outer = entries_.emplace(std::string(first), Inner{}).first;
    auto inner = outer->second.find(second);
    if (inner == outer->second.end()) {
      outer->second.emplace(std::string(second), Entry{now, std::move(value)});
    } else {
      inner->second = Entry{now, std::move(value)};
    }
  }

 private:
  using Inner = std::map<std::string, Entry, std::less<>>;

  const Entry* Find(std::string_view first, std::string_view second) const {
    auto outer = entries_.find(first);
    if (outer == entries_.end()) return nullptr;
    auto inner = outer->second.find(second);
    return inner == outer->second.end() ? nullptr : &inner->second;
  }

  const kovobus::Clock& clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Inner, std::less<>> entries_;
};

}  // namespace

ReportingStrategyPtr ReportAtLeastEvery(std::chrono::nanoseconds interval,
                                        const kovobus::Clock& clock) {
  return std::make_shared<AtLeastEvery>(interval, clock);
}

std::unique_ptr<ReportingCache> NewReportingCache(const kovobus::Clock& clock) {
  return std::make_unique<Cache>(clock);
}

}  // namespace plinth::adapter::cache
