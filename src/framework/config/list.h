// Small list helpers shared by the framework.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

namespace plinth::config {

// Every distinct value of `list` once, in no defined order.
template <typename T = std::string>
std::vector<T> Deduplicate(const std::vector<T>& list) {
  std::unordered_set<T> seen(list.begin(), list.end());
  return std::vector<T>(seen.begin(), seen.end());
}

}  // namespace plinth::config
