// Compressed envelopes (payload type "j1c1") as any client of the hub's
// broker may publish them.
//
// Input: the gzip payload of one message. The input is also taken as the
// plain bytes of a message and sent through compression and back.
#include <zlib.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "fuzz_target.h"
#include "kovobus/compressor.h"
#include "kovobus/message.h"
#include "kovobus/util/log.h"

namespace {

using kovobus::Result;

// Small enough that fuzzing reaches it with a few hundred bytes of gzip.
constexpr std::size_t kMaxSize = 64 << 10;
const std::string kTooLarge = "gzip: decompressed size exceeds 65536 bytes";

kovobus::MsgCompressor& Compressor() {
  static kovobus::MsgCompressor compressor = [] {
    // Every refused envelope logs a warning; the checks here do not need them.
    kovobus::log::SetLevel(kovobus::log::Level::kPanic);
    return kovobus::MsgCompressor(kMaxSize);
  }();
  return compressor;
}

bool IsGzipMagic(std::string_view s) { return s.size() >= 2 && s[0] == '\x1f' && s[1] == '\x8b'; }

// What a decoder of concatenated gzip members gives: zlib driven in fixed
// steps of output, independent of the compressor's buffer handling.
struct Reference {
  bool ok = false;
  bool too_large = false;  // more than kMaxSize bytes came out before any error
  std::string out;
};

Reference Inflate(std::string_view in) {
  Reference ref;
  if (!IsGzipMagic(in)) return ref;
  z_stream s{};
  if (inflateInit2(&s, 15 + 16) != Z_OK) return ref;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  while (true) {
    unsigned char chunk[4096];
    s.next_out = chunk;
    s.avail_out = sizeof chunk;
    int ret = inflate(&s, Z_NO_FLUSH);
    ref.out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - s.avail_out);
    if (ref.out.size() > kMaxSize) {
      ref.too_large = true;
      break;
    }
    if (ret == Z_STREAM_END) {
      std::string_view rest(reinterpret_cast<const char*>(s.next_in), s.avail_in);
      if (rest.empty()) {
        ref.ok = true;
        break;
      }
      if (!IsGzipMagic(rest) || inflateReset(&s) != Z_OK) break;
      continue;
    }
    if (ret != Z_OK) break;  // corrupt, or Z_BUF_ERROR: the input ended inside a member
  }
  inflateEnd(&s);
  if (!ref.ok) ref.out.clear();
  return ref;
}

// The serialised text of a parse, or its error.
std::string Outcome(const Result<kovobus::KovoMessagePtr>& m) {
  if (!m) return "error: " + m.error().Text();
  Result<std::string> text = (*m)->SerializeToJson();
  FUZZ_CHECK(text.has_value(), "a parsed envelope does not serialise: {}", text.error());
  return *text;
}

void CheckDecompress(std::string_view input) {
  kovobus::MsgCompressor& c = Compressor();
  Result<std::string> got = c.DecompressBinMsg(input);
  Reference ref = Inflate(input);
  if (ref.too_large) {
    // A member that is corrupt past the limit may be refused for either.
    FUZZ_CHECK(!got, "{} bytes of gzip gave {} bytes", input.size(), got->size());
  } else {
    FUZZ_CHECK(got || got.error().Text() != kTooLarge, "{} bytes of gzip: the reference gives {}",
               input.size(), ref.ok ? std::to_string(ref.out.size()) + " bytes" : "an error");
    FUZZ_CHECK(got.has_value() == ref.ok, "{} bytes of gzip: {}", input.size(),
               got ? "decoded, the reference refuses" : got.error().Text());
  }
  // DecompressKovoMsg is the two steps one after the other.
  Result<kovobus::KovoMessagePtr> kovo = c.DecompressKovoMsg(input);
  if (!got) {
    FUZZ_CHECK(!got.error().Text().empty(), "");
    FUZZ_CHECK(!kovo && kovo.error().Text() == got.error().Text(), "{:?} vs {:?}", Outcome(kovo),
               got.error().Text());
    return;
  }
  FUZZ_CHECK(got->size() <= kMaxSize, "{} bytes", got->size());
  FUZZ_CHECK(*got == ref.out, "{} bytes decoded, the reference gives {}", got->size(),
             ref.out.size());

  // What came out compresses and decompresses to itself.
  Result<std::string> z = c.CompressBinMsg(*got);
  FUZZ_CHECK(z.has_value(), "{}", z.error());
  Result<std::string> back = c.DecompressBinMsg(*z);
  FUZZ_CHECK(back.has_value() && *back == *got, "{} bytes -> {} bytes of gzip -> {}", got->size(),
             z->size(), back ? std::to_string(back->size()) + " bytes" : back.error().Text());

  Result<kovobus::KovoMessagePtr> parsed = kovobus::NewMessageFromBytes(*got);
  std::string want = Outcome(parsed);
  FUZZ_CHECK(Outcome(kovo) == want, "{:?} vs {:?}", Outcome(kovo), want);
  if (!parsed) return;

  // A parsed envelope compresses to its JSON text, unless that text is
  // larger than the limit (numbers and escapes may be written longer).
  Result<std::string> kz = c.CompressKovoMsg(**parsed);
  FUZZ_CHECK(kz.has_value(), "{}", kz.error());
  Result<std::string> json = c.DecompressBinMsg(*kz);
  if (want.size() > kMaxSize) {
    FUZZ_CHECK(!json && json.error().Text() == kTooLarge, "{} bytes of JSON", want.size());
  } else {
    FUZZ_CHECK(json.has_value() && *json == want, "{:?} -> {:?}", want,
               json ? *json : json.error().Text());
  }
}

// The input as plain bytes: compressed and decompressed it comes back, or is
// refused for its size; as an envelope it reads as it does uncompressed.
void CheckCompress(std::string_view input) {
  kovobus::MsgCompressor& c = Compressor();
  Result<std::string> z = c.CompressBinMsg(input);
  FUZZ_CHECK(z.has_value(), "{}", z.error());
  FUZZ_CHECK(IsGzipMagic(*z), "");
  Result<std::string> back = c.DecompressBinMsg(*z);
  if (input.size() > kMaxSize) {
    FUZZ_CHECK(!back && back.error().Text() == kTooLarge, "{} bytes", input.size());
    return;
  }
  FUZZ_CHECK(back.has_value() && *back == input, "{} bytes -> {} bytes of gzip -> {}", input.size(),
             z->size(), back ? std::to_string(back->size()) + " bytes" : back.error().Text());
  std::string want = Outcome(kovobus::NewMessageFromBytes(input));
  std::string got = Outcome(c.DecompressKovoMsg(*z));
  FUZZ_CHECK(got == want, "{:?} vs {:?}", got, want);
}

}  // namespace

FUZZ_TARGET(envelope_gzip) {
  std::string_view input = fuzz::AsText(data, size);
  CheckDecompress(input);
  CheckCompress(input);
  return 0;
}
