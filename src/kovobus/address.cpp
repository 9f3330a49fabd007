/*
 * Converts between bus topic strings and Address. Serialize writes "key:value" segments in a fixed
 * order chosen by the resource type, and NewAddressFromString reads segments in any order back
 * into fields. Splitter cuts text at each separator and is shared by every function here,
 * including prefix detaching and MQTT-style pattern matching.
 */
#include "kovobus/address.h"

#include <span>
#include <vector>

#include "kovobus/util/text.h"

namespace kovobus {
namespace {

// Walks the parts of a text between separators; every separator counts, so
// "" is one empty part and "a/" is "a" and "".
class Splitter {
 public:
  explicit Splitter(std::string_view s, char sep = '/') : s_(s), sep_(sep) {}
  // Puts the next part in `level`, then returns false after the part that follows the last
  // separator: "a/b" gives "a", "b", then false.
  bool Next(std::string_view& level) {
    if (done_) return false;
    std::size_t slash = s_.find(sep_, pos_);
    if (slash == std::string_view::npos) {
      level = s_.substr(pos_);
      done_ = true;
    } else {
      level = s_.substr(pos_, slash - pos_);
      pos_ = slash + 1;
    }
    return true;
  }

 private:
  std::string_view s_;
  char sep_;
  std::size_t pos_ = 0;
  bool done_ = false;
};

struct Segment {
  const char* key;
  std::string Address::*field;
};

constexpr Segment kPt{"pt", &Address::PayloadType};
constexpr Segment kMt{"mt", &Address::MsgType};
constexpr Segment kRt{"rt", &Address::ResourceType};
constexpr Segment kRn{"rn", &Address::ResourceName};
constexpr Segment kAd{"ad", &Address::ResourceAddress};
constexpr Segment kSv{"sv", &Address::ServiceName};
// The service address reuses the key "ad"; the parser tells the two apart by whether a non-empty
// "sv" was read before.
constexpr Segment kSvAd{"ad", &Address::ServiceAddress};

constexpr Segment kResourceSegments[] = {kPt, kMt, kRt, kRn, kAd};
constexpr Segment kServiceSegments[] = {kPt, kMt, kRt, kRn, kAd, kSv, kSvAd};
constexpr Segment kDiscoverySegments[] = {kPt, kMt, kRt};

// A type not listed here gets no segments, so Serialize returns just the prefix and its slash, or
// an empty string.
std::span<const Segment> SegmentsFor(std::string_view resource_type) {
  if (resource_type == "ad" || resource_type == "app" || resource_type == "cloud") {
    return kResourceSegments;
  }
  if (resource_type == "dev") return kServiceSegments;
  if (resource_type == "discovery") return kDiscoverySegments;
  return {};
}

}  // namespace

std::string Address::Serialize() {
  if (PayloadType.empty()) PayloadType = "j1";
  std::string out;
  out.reserve(64);
  if (!GlobalPrefix.empty()) {
    out += GlobalPrefix;
    out += '/';
  }
  bool first = true;
  for (const Segment& seg : SegmentsFor(ResourceType)) {
    if (!first) out += '/';
    first = false;
    const std::string& value = this->*seg.field;
    // Wildcards go out bare, without their key: MsgType "+" yields "pt:j1/+/rt:…", usable as a
    // subscription pattern.
    if (value == "+" || value == "#") {
      out += value;
    } else {
      out += seg.key;
      out += ':';
      out += value;
    }
  }
  return out;
}

Result<Address> NewAddressFromString(std::string_view topic) {
  Address addr;
  Splitter levels(topic);
  std::string_view seg;
  for (bool first = true; levels.Next(seg); first = false) {
    std::size_t colon = seg.find(':');
    // Only the first segment may lack a colon; it becomes GlobalPrefix, e.g. "gp" in
    // "gp/pt:j1/mt:evt".
    if (colon == std::string_view::npos && first) {
      addr.GlobalPrefix = seg;
      continue;
    }
    // A later segment without a colon, or with two or more colons, fails the whole parse.
    if (colon == std::string_view::npos || seg.find(':', colon + 1) != std::string_view::npos) {
      std::vector<std::string_view> parts;
      Splitter split(seg, ':');
      for (std::string_view part; split.Next(part);) parts.push_back(part);
      return Failf("invalid address format key={}", FormatList(parts));
    }
    std::string_view key = seg.substr(0, colon);
    std::string_view value = seg.substr(colon + 1);
    // Unknown keys are skipped. "ad" fills ResourceAddress until a non-empty "sv" value has been
    // read, and ServiceAddress after that.
    if (key == "pt") {
      addr.PayloadType = value;
    } else if (key == "mt") {
      addr.MsgType = value;
    } else if (key == "rt") {
      addr.ResourceType = value;
    } else if (key == "rn") {
      addr.ResourceName = value;
    } else if (key == "sv") {
      addr.ServiceName = value;
    } else if (key == "ad") {
      (addr.ServiceName.empty() ? addr.ResourceAddress : addr.ServiceAddress) = value;
    }
  }
  return addr;
}

// A topic starting with "/" is appended to the prefix as is. Otherwise a non-blank prefix is
// joined with "/" and a blank one is dropped. Both "gp" with "pt:j1" and "gp" with "/pt:j1" give
// "gp/pt:j1".
std::string AddGlobalPrefixToTopic(std::string_view prefix, std::string_view topic) {
  std::string out;
  if (!topic.empty() && topic.front() == '/') {
    out.reserve(prefix.size() + topic.size());
    out.append(prefix).append(topic);
  } else if (!TrimSpace(prefix).empty()) {
    out.reserve(prefix.size() + 1 + topic.size());
    out.append(prefix).append("/").append(topic);
  } else {
    out = topic;
  }
  return out;
}

std::pair<std::string, std::string> DetachGlobalPrefixFromTopic(std::string_view topic) {
  Splitter levels(topic);
  std::string_view seg;
  std::size_t start = 0;
  while (levels.Next(seg)) {
    if (seg.find("pt:") != std::string_view::npos) {
      // `start` is the offset of the current segment, so topic[0, start-1) is the prefix without
      // its slash: "a/b/pt:j1" gives ("a/b", "pt:j1").
      std::string prefix(start == 0 ? std::string_view() : topic.substr(0, start - 1));
      return {std::move(prefix), std::string(topic.substr(start))};
    }
    start += seg.size() + 1;
  }
  return {};
}

// "#" matches the rest of the topic, even no levels, and "+" matches exactly one level. So "a/#"
// matches "a" and "a/b/c", while "a/+" matches "a/b" but not "a".
bool RouteIncludesTopic(std::string_view pattern, std::string_view topic) {
  Splitter p(pattern);
  Splitter t(topic);
  std::string_view pl;
  std::string_view tl;
  while (true) {
    bool has_p = p.Next(pl);
    bool has_t = t.Next(tl);
    if (!has_p) return !has_t;
    if (!has_t) return pl == "#";
    if (pl == "#") return true;
    if (pl != "+" && pl != tl) return false;
  }
}

}  // namespace kovobus
