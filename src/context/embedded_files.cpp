/*
 * Looks up interface files in the generated table and unpacks them with brotli. get scans the
 * entries for an equal path and hands the stored bytes to decode, which returns either the whole
 * file or nothing. The table object holds no state of its own, so each get decodes afresh and the
 * caller owns the result.
 */
#include "context/embedded_files.hpp"

#include <brotli/decode.h>

namespace mirovane::context {
namespace {

std::optional<std::string> decode(std::span<const unsigned char> stored) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  const uint8_t* next_in = stored.data();
  size_t avail_in = stored.size();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  char buf[64 * 1024];
  // One pass yields at most 64 KiB, so a larger file takes several. All the input is offered at
  // once, so a request for more means a cut-off stream and ends the loop as a failure.
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t* next_out = reinterpret_cast<uint8_t*>(buf);
    size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(buf, sizeof buf - avail_out);
  }
  // Freed before the result is checked, so both returns below leave no decoder behind.
  BrotliDecoderDestroyInstance(st);
  // Exactly one complete stream, nothing after it.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> EmbeddedFileTable::get(std::string_view path) const {
  for (std::size_t i = 0; i < generated::kEntryCount; ++i)
    if (path == generated::kEntries[i].path) return decode(generated::kEntries[i].stored);
  return std::nullopt;
}

std::vector<CspHash> EmbeddedFileTable::hashes_for(std::string_view) const {
  // No document of the interface carries inline scripts or styles of its own.
  std::vector<CspHash> out;
  // The list has no count; its closing nullptr is what ends this loop.
  for (const char* const* h = generated::kScriptHashes; *h; ++h) out.push_back({HashKind::Script, *h});
  return out;
}

std::vector<std::string_view> EmbeddedFileTable::paths() const {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < generated::kEntryCount; ++i) out.emplace_back(generated::kEntries[i].path);
  return out;
}

std::size_t EmbeddedFileTable::stored_size() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < generated::kEntryCount; ++i) n += generated::kEntries[i].stored.size();
  return n;
}

}  // namespace mirovane::context
