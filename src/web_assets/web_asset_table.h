#pragma once
// The web interface embedded in the executable: every file of the front-end distribution as one brotli stream,
// found by its asset key ("/" and the file's path below the distribution directory). The data is generated at
// build time and lives in read-only memory; a table only refers to it, so copies are cheap and sharing it
// between threads needs no lock.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::web_assets {

// Where one file's stream lies in the blob of streams.
struct AssetSlot {
    std::string_view key;
    std::size_t offset;
    std::size_t stored_size;
};

// A constant map from asset key to stored stream. Lookup is one exact-key step through a minimal perfect hash
// (see perfect_hash.h): the key's slot is computed, then compared; nothing is scanned or probed.
class AssetMap {
public:
    AssetMap() = default;
    // `slots` in table order, `displacements` one per bucket, as build_perfect_hash produced them.
    AssetMap(std::string_view blob, std::span<AssetSlot const> slots, std::span<std::uint32_t const> displacements)
        : m_blob(blob)
        , m_slots(slots)
        , m_displacements(displacements)
    {
    }

    // The stored stream of `key`, or nothing when the key has no entry.
    std::optional<std::string_view> find(std::string_view key) const;
    std::span<AssetSlot const> slots() const { return m_slots; }
    std::string_view stored_bytes(AssetSlot const& slot) const { return m_blob.substr(slot.offset, slot.stored_size); }
    std::size_t size() const { return m_slots.size(); }

private:
    std::string_view m_blob;
    std::span<AssetSlot const> m_slots;
    std::span<std::uint32_t const> m_displacements;
};

enum class HashKind {
    Script,
    Style,
};

// A content-security-policy source hash: "'sha256-" + base64 of the digest + "'".
struct CspHash {
    HashKind kind;
    std::string_view value;

    bool operator==(CspHash const&) const = default;
};

// The hashes of one page's inline scripts.
struct PageHashes {
    std::string_view page;
    std::span<CspHash const> hashes;
};

struct StoredAsset {
    std::string_view key;
    std::string_view stored;
};

struct WebAssetTable {
    AssetMap entries;
    // One entry per ".js" file, over its uncompressed bytes.
    std::span<CspHash const> script_hashes;
    // Sorted by page key.
    std::span<PageHashes const> page_hashes;

    // The file's uncompressed bytes, decompressed into a new buffer on every call; nothing when the key has no
    // entry or its stream does not decompress.
    std::optional<std::string> lookup(std::string_view key) const;
    // Every (key, stored stream) pair in table order.
    std::vector<StoredAsset> list() const;
    // `script_hashes` followed by the page's own inline-script hashes, if it has any.
    std::vector<CspHash> hashes_for_page(std::string_view key) const;
};

// Decompresses one complete brotli stream into exactly its content. Nothing when the stream is damaged,
// truncated, or followed by further bytes.
std::optional<std::string> decompress(std::string_view stored);

// The CSP hash text of a script: "'sha256-" followed by the standard base64 of its SHA-256 digest and "'".
std::string script_hash(std::string_view bytes);

}
