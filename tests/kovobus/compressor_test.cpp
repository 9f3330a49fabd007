/*
 * Exercises the gzip compressor that NewMsgCompressor returns. Raw byte strings go through
 * CompressBinMsg and DecompressBinMsg, and whole message envelopes through the KovoMsg pair. The
 * tests fix the exact error texts for damaged input and the bound on decompressed size. They also
 * check that several gzip members decode as one stream and that threads can share one compressor.
 */
#include "kovobus/compressor.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace kovobus {
namespace {

// Deterministic per seed, so a failing case repeats. Each char keeps only the low byte of a 32-bit
// draw, which leaves the output practically incompressible.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(CompressorTest, RoundTrip) {
  auto c = NewMsgCompressor();
  const std::string inputs[] = {"", "x", std::string(100000, 'a'), RandomBytes(300000, 1),
                                R"({"type":"evt.meter.report","val":1.5})"};
  for (const std::string& in : inputs) {
    Result<std::string> z = c->CompressBinMsg(in);
    ASSERT_TRUE(z) << z.error().Text();
    ASSERT_GE(z->size(), 18u);  // gzip header and trailer
    EXPECT_EQ(z->substr(0, 3), "\x1f\x8b\x08");
    Result<std::string> back = c->DecompressBinMsg(*z);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, in);
  }
  EXPECT_LT(c->CompressBinMsg(std::string(100000, 'a'))->size(), 1000u);
}

TEST(CompressorTest, ResultsAreTheCallersOwn) {
  auto c = NewMsgCompressor();
  std::string first = *c->CompressBinMsg("first message");
  std::string copy = first;
  (void)*c->CompressBinMsg(RandomBytes(5000, 2));
  EXPECT_EQ(first, copy);
  EXPECT_EQ(*c->DecompressBinMsg(first), "first message");
}

TEST(CompressorTest, BadInput) {
  auto c = NewMsgCompressor();
  const std::string good = *c->CompressBinMsg("some payload that is long enough");
  // The gzip trailer holds a CRC-32 and then the input length, four bytes each. So size()-8 hits
  // the first CRC byte and size()-1 the last length byte. Byte 10 is the first byte after the
  // fixed ten-byte header, which with the eight-byte trailer also explains the minimum of 18
  // above.
  std::string bad_crc = good;
  bad_crc[bad_crc.size() - 8] ^= 1;
  std::string bad_length = good;
  bad_length[bad_length.size() - 1] ^= 1;
  std::string bad_data = good;
  bad_data[10] = '\x07';  // first block: final, reserved type
  struct Case {
    std::string name, input, error;
  };
  // "header only" and "truncated" stop inside the data or the trailer, so both report EOF. Bytes
  // after a complete member are read as the start of another member, which is why "xyz" gives an
  // invalid header instead of being ignored.
  const Case cases[] = {
      {"empty", "", "gzip: unexpected EOF"},
      {"not gzip", "{\"type\":\"x\"}", "gzip: invalid header"},
      {"header only", good.substr(0, 10), "gzip: unexpected EOF"},
      {"truncated", good.substr(0, good.size() - 4), "gzip: unexpected EOF"},
      {"bad checksum", bad_crc, "gzip: incorrect data check"},
      {"bad length", bad_length, "gzip: incorrect length check"},
      {"corrupt data", bad_data, "gzip: invalid block type"},
      {"trailing garbage", good + "xyz", "gzip: invalid header"},
      {"bad method", std::string("\x1f\x8b\x07", 3) + good.substr(3),
       "gzip: unknown compression method"},
  };
  for (const Case& k : cases) {
    Result<std::string> r = c->DecompressBinMsg(k.input);
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().Text(), k.error) << k.name;
  }
}

TEST(CompressorTest, ConcatenatedMembersDecodeAsOneStream) {
  auto c = NewMsgCompressor();
  std::string two = *c->CompressBinMsg("hello, ") + *c->CompressBinMsg("world");
  EXPECT_EQ(c->DecompressBinMsg(two).value(), "hello, world");
}

// A small gzip that expands beyond the bound is refused, not inflated.
TEST(CompressorTest, DecompressedSizeIsBounded) {
  auto c = NewMsgCompressor(1000);
  EXPECT_EQ(c->DecompressBinMsg(*c->CompressBinMsg(std::string(1000, 'z')))->size(), 1000u);
  Result<std::string> r = c->DecompressBinMsg(*c->CompressBinMsg(std::string(1001, 'z')));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "gzip: decompressed size exceeds 1000 bytes");

  // The default bound: 17 members of 1 MiB of zeros each, about 17 KiB of gzip.
  auto d = NewMsgCompressor();
  // The bound is inclusive: 1000 bytes out passed above, 1001 did not. 16777216 is 16 MiB, so 16
  // of these members would just fit and the 17th pushes the total over. This shows the bound
  // counts all members together.
  std::string member = *d->CompressBinMsg(std::string(1 << 20, 0));
  std::string bomb;
  for (int i = 0; i < 17; ++i) bomb += member;
  EXPECT_LT(bomb.size(), 64u * 1024);
  r = d->DecompressBinMsg(bomb);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "gzip: decompressed size exceeds 16777216 bytes");
}

TEST(CompressorTest, EnvelopeRoundTrip) {
  auto c = NewMsgCompressor();
  KovoMessagePtr m =
      NewFloatMessage("evt.meter.report", "meter_elec", 1234.5, {{"unit", "W"}}, {}, nullptr);
  Result<std::string> z = c->CompressKovoMsg(*m);
  ASSERT_TRUE(z) << z.error().Text();
  Result<KovoMessagePtr> back = c->DecompressKovoMsg(*z);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*(*back)->SerializeToJson(), *m->SerializeToJson());

  // Each step's error comes through unchanged.
  m->Value = std::numeric_limits<double>::quiet_NaN();
  // NaN is refused while the envelope is serialised, before any gzip. "plain" fails inside gzip.
  // "{}" decompresses but fails parsing because it has no "type" key; the capture below holds the
  // warning the parser logs for that.
  EXPECT_EQ(c->CompressKovoMsg(*m).error().Text(), "unsupported value: NaN");
  EXPECT_EQ(c->DecompressKovoMsg("plain").error().Text(), "gzip: invalid header");
  testing_support::LogCapture logs;
  EXPECT_EQ(c->DecompressKovoMsg(*c->CompressBinMsg("{}")).error().Text(), "key not found");
}

// Compressions share one writer under a lock; decompressions run freely.
TEST(CompressorTest, ConcurrentUse) {
  auto c = NewMsgCompressor();
  std::vector<std::jthread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Sizes run from 100 to 1913 bytes. The seed t*1000+i differs for every thread and step,
        // so no two threads compress the same input.
        std::string in = RandomBytes(static_cast<std::size_t>(100 + i * 37), t * 1000u + i);
        Result<std::string> z = c->CompressBinMsg(in);
        // Each thread counts into its own slot, so the counters need no lock.
        if (!z || c->DecompressBinMsg(*z).value_or("") != in) ++failures[t];
      }
    });
  }
  // Clearing the vector destroys the jthreads, which joins them before failures is read.
  threads.clear();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace kovobus
