// gzip for the compressed payload type "j1c1".
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kovobus/message.h"
#include "kovobus/util/error.h"

struct z_stream_s;

namespace kovobus {

// One gzip writer (best compression) reused by every compression, so its
// large state is allocated once; compressions are serialised by a mutex.
// Decompression uses a fresh reader per call and may run on any number of
// threads at once.
class MsgCompressor {
 public:
  // Larger decompressed payloads are refused: a few kilobytes of gzip can
  // expand to gigabytes. Far above any envelope the hub sends.
  static constexpr std::size_t kDefaultMaxDecompressedSize = 16 << 20;

  // Logs "[kovobus] Compressor not initiated err: ..." when the writer cannot
  // be made; compressions then fail, decompressions still work.
  explicit MsgCompressor(std::size_t max_decompressed_size = kDefaultMaxDecompressedSize);
  ~MsgCompressor();
  MsgCompressor(const MsgCompressor&) = delete;
  MsgCompressor& operator=(const MsgCompressor&) = delete;

  // The gzip form of `bytes`; nothing but an error when any step fails.
  Result<std::string> CompressBinMsg(std::string_view bytes);

  // Decodes all gzip members of `bytes`. Fails on a bad header, corrupt or
  // truncated data, a checksum mismatch, bytes after the last member that
  // are not another member, and output above the size limit.
  Result<std::string> DecompressBinMsg(std::string_view bytes) const;

  // SerializeToJson, then CompressBinMsg.
  Result<std::string> CompressKovoMsg(const KovoMessage& msg);
  // DecompressBinMsg, then NewMessageFromBytes.
  Result<KovoMessagePtr> DecompressKovoMsg(std::string_view bytes) const;

 private:
  const std::size_t max_decompressed_size_;
  std::mutex mu_;
  std::unique_ptr<z_stream_s> writer_;  // guarded by mu_; null when it could not be made
  std::string buffer_;                  // guarded by mu_; output space reused across calls
};

std::unique_ptr<MsgCompressor> NewMsgCompressor(
    std::size_t max_decompressed_size = MsgCompressor::kDefaultMaxDecompressedSize);

}  // namespace kovobus
