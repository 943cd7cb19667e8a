// The interface build, compressed into the program at build time (one brotli stream per
// file), looked up by exact path and decoded on every look-up.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirovane::context {

struct EmbeddedEntry {
  const char* path;  // "/index.html", "/assets/...", "/icons/..."
  std::span<const unsigned char> stored;
};

namespace generated {
extern const EmbeddedEntry kEntries[];
extern const std::size_t kEntryCount;
extern const char* const kScriptHashes[];  // ends with nullptr
}  // namespace generated

enum class HashKind { Script, Style };
struct CspHash {
  HashKind kind;
  std::string value;  // "'sha256-<base64>'"
};

class EmbeddedFileTable {
 public:
  // The decoded bytes of the entry whose key equals `path` exactly; nothing otherwise
  // (a stream that fails to decode counts as missing).
  std::optional<std::string> get(std::string_view path) const;
  // The global script hashes plus the document's own (none for "/index.html").
  std::vector<CspHash> hashes_for(std::string_view document_path) const;
  std::vector<std::string_view> paths() const;
  std::size_t stored_size() const;
};

}  // namespace mirovane::context
