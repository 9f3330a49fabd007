/*
 * Wraps zlib for gzip. Compression reuses one deflate stream and one output buffer under a mutex,
 * resetting the stream for each message. Decompression builds a local inflate stream per call and
 * doubles its output up to a cap. The message functions chain JSON serialization or parsing onto
 * these two.
 */
#include "kovobus/compressor.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "kovobus/util/log.h"

namespace kovobus {
namespace {

// Adding 16 to the window bits selects gzip headers and trailers instead of zlib ones.
constexpr int kGzipWindowBits = 15 + 16;  // the largest window, gzip framing
constexpr int kMemLevel = 8;              // zlib's default
// A rare huge message should not pin its buffer for the life of the process.
constexpr std::size_t kKeptBufferBytes = 1 << 20;

Error ZlibError(const z_stream& s, int ret) {
  return Errorf("gzip: {}", s.msg ? s.msg : zError(ret));
}

bool IsGzipMagic(const unsigned char* p, std::size_t n) {
  return n >= 2 && p[0] == 0x1f && p[1] == 0x8b;
}

}  // namespace

MsgCompressor::MsgCompressor(std::size_t max_decompressed_size)
    : max_decompressed_size_(max_decompressed_size) {
  auto writer = std::make_unique<z_stream>();
  int ret = deflateInit2(writer.get(), Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemLevel,
                         Z_DEFAULT_STRATEGY);
  if (ret != Z_OK) {
    log::Errorf("[kovobus] Compressor not initiated err: {}", ZlibError(*writer, ret));
    return;
  }
  writer_ = std::move(writer);
}

MsgCompressor::~MsgCompressor() {
  if (writer_) deflateEnd(writer_.get());
}

Result<std::string> MsgCompressor::CompressBinMsg(std::string_view bytes) {
  // zlib counts input in uInt, so larger inputs are refused before the casts below.
  if (bytes.size() > UINT_MAX) return Failf("gzip: message too large");
  std::lock_guard lock(mu_);
  if (!writer_) return Failf("gzip: compressor not initiated");
  z_stream& s = *writer_;
  if (int ret = deflateReset(&s); ret != Z_OK) return Fail(ZlibError(s, ret));
  // deflateBound is enough for one call to finish the stream.
  buffer_.resize(deflateBound(&s, static_cast<uLong>(bytes.size())));
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  s.avail_in = static_cast<uInt>(bytes.size());
  s.next_out = reinterpret_cast<Bytef*>(buffer_.data());
  s.avail_out = static_cast<uInt>(buffer_.size());
  // A single Z_FINISH call is made; anything but Z_STREAM_END is returned as an error.
  int ret = deflate(&s, Z_FINISH);
  s.next_in = nullptr;  // the caller's bytes are not kept
  std::string out;
  // total_out counts from the reset, so it is this message's compressed size.
  if (ret == Z_STREAM_END) out.assign(buffer_.data(), s.total_out);
  // This runs on failure too, so a huge failed message also releases the buffer.
  if (buffer_.capacity() > kKeptBufferBytes) std::string().swap(buffer_);
  if (ret != Z_STREAM_END) return Fail(ZlibError(s, ret));
  return out;
}

Result<std::string> MsgCompressor::DecompressBinMsg(std::string_view bytes) const {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < 2) return Failf("gzip: unexpected EOF");
  if (!IsGzipMagic(in, bytes.size())) return Failf("gzip: invalid header");
  if (bytes.size() > UINT_MAX) return Failf("gzip: message too large");

  z_stream s{};
  if (int ret = inflateInit2(&s, kGzipWindowBits); ret != Z_OK) return Fail(ZlibError(s, ret));
  // Calls inflateEnd on every return once inflateInit2 has succeeded.
  struct End {
    z_stream& s;
    ~End() { inflateEnd(&s); }
  } end{s};

  s.next_in = const_cast<Bytef*>(in);
  s.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  // Room for one byte past the limit tells "exactly the limit" from "more".
  const std::size_t cap = max_decompressed_size_ + 1;
  // The output starts at four times the input, at least 256 bytes and at most cap: 40 input bytes
  // give 256, and 1000 give 4000.
  out.resize(std::min(cap, std::max<std::size_t>(bytes.size() * 4, 256)));
  std::size_t produced = 0;
  while (true) {
    if (produced == out.size()) {
      // A full buffer that is already at cap means at least limit+1 bytes came out; with a limit
      // of 1000, cap is 1001.
      if (out.size() >= cap) {
        return Failf("gzip: decompressed size exceeds {} bytes", max_decompressed_size_);
      }
      out.resize(std::min(cap, out.size() * 2));
    }
    s.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    // One inflate call gets at most UINT_MAX bytes of space, the range of avail_out.
    s.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, UINT_MAX));
    uInt before = s.avail_out;
    int ret = inflate(&s, Z_NO_FLUSH);
    produced += before - s.avail_out;
    if (ret == Z_STREAM_END) {
      // Input left after a member's end must be another gzip member. The reset goes on decoding
      // into the same output after `produced`.
      if (s.avail_in == 0) break;
      // Another member follows; anything else after a member is an error.
      if (!IsGzipMagic(s.next_in, s.avail_in)) return Failf("gzip: invalid header");
      if (int r = inflateReset(&s); r != Z_OK) return Fail(ZlibError(s, r));
      continue;
    }
    // Z_BUF_ERROR with input left only means the output was full, which the loop top handles by
    // growing it. With no input left, the data was cut short.
    if (ret == Z_BUF_ERROR && s.avail_in == 0) return Failf("gzip: unexpected EOF");
    if (ret != Z_OK && ret != Z_BUF_ERROR) return Fail(ZlibError(s, ret));
  }
  // Catches a stream that ends exactly as it fills cap, e.g. 1001 bytes under a 1000 byte limit.
  if (produced > max_decompressed_size_) {
    return Failf("gzip: decompressed size exceeds {} bytes", max_decompressed_size_);
  }
  out.resize(produced);
  return out;
}

Result<std::string> MsgCompressor::CompressKovoMsg(const KovoMessage& msg) {
  Result<std::string> json = msg.SerializeToJson();
  if (!json) return json;
  return CompressBinMsg(*json);
}

Result<KovoMessagePtr> MsgCompressor::DecompressKovoMsg(std::string_view bytes) const {
  Result<std::string> json = DecompressBinMsg(bytes);
  if (!json) return Fail(json.error());
  return NewMessageFromBytes(*json);
}

std::unique_ptr<MsgCompressor> NewMsgCompressor(std::size_t max_decompressed_size) {
  return std::make_unique<MsgCompressor>(max_decompressed_size);
}

}  // namespace kovobus
