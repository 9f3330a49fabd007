// Topic addresses as any client of the hub's broker may publish them.
//
// Input: a topic, optionally followed by a line feed and a second topic; the
// first is also read as a subscription pattern for the second.
#include "kovobus/address.h"

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.h"
#include "kovobus/util/text.h"

namespace {

using kovobus::Address;

std::vector<std::string_view> Levels(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = s.find('/', start);
    out.push_back(s.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// An MQTT filter: wildcards only as whole levels, "#" only last.
bool IsValidFilter(const std::vector<std::string_view>& levels) {
  for (std::size_t i = 0; i < levels.size(); ++i) {
    std::string_view l = levels[i];
    if (l != "+" && l != "#" && l.find_first_of("+#") != std::string_view::npos) return false;
    if (l == "#" && i + 1 != levels.size()) return false;
  }
  return true;
}

// MQTT matching level by level: "+" is any one level, "#" the rest of the
// topic, none included ("a/#" matches "a").
bool Matches(const std::vector<std::string_view>& filter,
             const std::vector<std::string_view>& topic) {
  for (std::size_t i = 0; i < filter.size(); ++i) {
    if (filter[i] == "#") return true;
    if (i >= topic.size()) return false;
    if (filter[i] != "+" && filter[i] != topic[i]) return false;
  }
  return filter.size() == topic.size();
}

bool SameFields(const Address& a, const Address& b) {
  return a.GlobalPrefix == b.GlobalPrefix && a.PayloadType == b.PayloadType &&
         a.MsgType == b.MsgType && a.ResourceType == b.ResourceType &&
         a.ResourceName == b.ResourceName && a.ResourceAddress == b.ResourceAddress &&
         a.ServiceName == b.ServiceName && a.ServiceAddress == b.ServiceAddress;
}

bool HasWildcard(const Address& a) {
  for (const std::string* f : {&a.PayloadType, &a.MsgType, &a.ResourceType, &a.ResourceName,
                               &a.ResourceAddress, &a.ServiceName, &a.ServiceAddress}) {
    if (*f == "+" || *f == "#") return true;
  }
  return false;
}

void CheckAddress(std::string_view topic) {
  auto parsed = kovobus::NewAddressFromString(topic);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().Text().empty(), "for {:?}", topic);
    return;
  }
  // A known resource type writes every field it has; that text reads back as
  // the same address and writes the same text again.
  Address first = *parsed;
  std::string text = first.Serialize();
  const std::string& rt = first.ResourceType;
  bool known = rt == "ad" || rt == "app" || rt == "cloud" || rt == "dev" || rt == "discovery";
  if (!known || HasWildcard(first)) return;
  // "ad" names the service's address only after a service name: with an
  // empty one it names the resource's again.
  if (rt == "dev" && first.ServiceName.empty()) return;
  auto again = kovobus::NewAddressFromString(text);
  FUZZ_CHECK(again.has_value(), "{:?} -> {:?}: {}", topic, text, again.error().Text());
  Address second = *again;
  FUZZ_CHECK(second.Serialize() == text, "{:?} -> {:?} -> {:?}", topic, text, second.Serialize());
  if (rt == "dev") {
    FUZZ_CHECK(SameFields(first, second), "{:?} -> {:?}", topic, text);
  }
  FUZZ_CHECK(second.PayloadType == first.PayloadType && second.MsgType == first.MsgType &&
                 second.ResourceType == rt && second.GlobalPrefix == first.GlobalPrefix,
             "{:?} -> {:?}", topic, text);
}

void CheckPrefix(std::string_view topic) {
  auto [prefix, rest] = kovobus::DetachGlobalPrefixFromTopic(topic);
  if (rest.empty()) {
    FUZZ_CHECK(prefix.empty(), "{:?}", topic);
    return;
  }
  // Detaching and adding the prefix again gives the topic back; an empty
  // prefix before the first "/" counts as none, and so does a prefix of
  // blanks when added.
  if (prefix.empty() && topic.starts_with('/')) {
    FUZZ_CHECK(topic.substr(1) == rest, "{:?} -> {:?}", topic, rest);
    return;
  }
  if (!prefix.empty() && kovobus::TrimSpace(prefix).empty()) return;
  std::string joined = kovobus::AddGlobalPrefixToTopic(prefix, rest);
  FUZZ_CHECK(joined == topic, "{:?} -> ({:?}, {:?}) -> {:?}", topic, prefix, rest, joined);
}

}  // namespace

FUZZ_TARGET(address) {
  std::string_view input = fuzz::AsText(data, size);
  std::size_t newline = input.find('\n');
  std::string_view first = input.substr(0, newline);
  CheckAddress(first);
  CheckPrefix(first);
  if (newline == std::string_view::npos) return 0;
  std::string_view topic = input.substr(newline + 1);
  CheckAddress(topic);
  auto filter = Levels(first);
  if (IsValidFilter(filter)) {
    bool expected = Matches(filter, Levels(topic));
    FUZZ_CHECK(kovobus::RouteIncludesTopic(first, topic) == expected, "pattern {:?} topic {:?}",
               first, topic);
  }
  return 0;
}
