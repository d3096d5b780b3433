#include "web_assets/web_asset_table.h"

#include "shared/crypto.h"
#include "web_assets/perfect_hash.h"

#include <algorithm>
#include <brotli/decode.h>
#include <fmt/format.h>
#include <memory>

namespace kestrin::web_assets {

std::optional<std::string_view> AssetMap::find(std::string_view key) const
{
    if (m_slots.empty() || m_displacements.empty())
        return std::nullopt;
    auto displacement = m_displacements[bucket_of(key, m_displacements.size())];
    auto const& slot = m_slots[slot_of(key, displacement, m_slots.size())];
    if (slot.key != key)
        return std::nullopt;
    return stored_bytes(slot);
}

std::optional<std::string> WebAssetTable::lookup(std::string_view key) const
{
    auto stored = entries.find(key);
    if (!stored)
        return std::nullopt;
    return decompress(*stored);
}

std::vector<StoredAsset> WebAssetTable::list() const
{
    std::vector<StoredAsset> assets;
    assets.reserve(entries.size());
    for (auto const& slot : entries.slots())
        assets.push_back({ slot.key, entries.stored_bytes(slot) });
    return assets;
}

std::vector<CspHash> WebAssetTable::hashes_for_page(std::string_view key) const
{
    std::vector<CspHash> hashes(script_hashes.begin(), script_hashes.end());
    auto page = std::ranges::lower_bound(page_hashes, key, {}, &PageHashes::page);
    if (page != page_hashes.end() && page->page == key)
        hashes.insert(hashes.end(), page->hashes.begin(), page->hashes.end());
    return hashes;
}

std::optional<std::string> decompress(std::string_view stored)
{
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder)
        return std::nullopt;

    auto const* next_in = reinterpret_cast<std::uint8_t const*>(stored.data());
    std::size_t available_in = stored.size();
    std::string content;
    std::size_t produced = 0;
    // Start at the stored length and double; the final resize trims to exactly what the stream held, so a
    // file stored larger than its content never comes back with spare bytes.
    std::size_t capacity = std::max<std::size_t>(stored.size(), 64);
    for (;;) {
        content.resize_and_overwrite(capacity, [](char*, std::size_t size) { return size; });
        auto* next_out = reinterpret_cast<std::uint8_t*>(content.data()) + produced;
        std::size_t available_out = capacity - produced;
        auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        produced = capacity - available_out;
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            if (available_in != 0)
                return std::nullopt;
            content.resize(produced);
            return content;
        }
        if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
            return std::nullopt;
        capacity *= 2;
    }
}

std::string script_hash(std::string_view bytes)
{
    auto digest = shared::crypto::sha256(bytes);
    auto encoded = shared::crypto::base64_encode(std::string_view(reinterpret_cast<char const*>(digest.data()), digest.size()));
    return fmt::format("'sha256-{}'", encoded);
}

}
