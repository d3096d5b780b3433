#include "web_assets/perfect_hash.h"

#include <algorithm>
#include <fmt/format.h>
#include <numeric>

namespace kestrin::web_assets {

namespace {

// About five keys per bucket keeps the search for displacements short while the table of them stays small.
constexpr std::size_t kKeysPerBucket = 5;
constexpr std::uint32_t kDisplacementLimit = 1u << 24;

std::uint64_t mix(std::uint64_t value)
{
    value ^= value >> 30;
    value *= 0xbf58476d1ce4e5b9ULL;
    value ^= value >> 27;
    value *= 0x94d049bb133111ebULL;
    value ^= value >> 31;
    return value;
}

}

std::uint64_t asset_key_hash(std::string_view key, std::uint32_t seed)
{
    std::uint64_t hash = 0xcbf29ce484222325ULL ^ mix(seed + 0x9e3779b97f4a7c15ULL);
    for (unsigned char byte : key) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    return mix(hash);
}

std::size_t bucket_of(std::string_view key, std::size_t bucket_count)
{
    return asset_key_hash(key, 0) % bucket_count;
}

std::size_t slot_of(std::string_view key, std::uint32_t displacement, std::size_t slot_count)
{
    return asset_key_hash(key, displacement) % slot_count;
}

ErrorOr<PerfectHash> build_perfect_hash(std::span<std::string const> keys)
{
    PerfectHash result;
    auto const count = keys.size();
    result.slot_of_key.assign(count, 0);
    if (count == 0)
        return result;

    std::vector<std::string_view> sorted(keys.begin(), keys.end());
    std::ranges::sort(sorted);
    if (auto repeated = std::ranges::adjacent_find(sorted); repeated != sorted.end())
        return Error::from_message(fmt::format("duplicate asset key {}", *repeated));

    auto const bucket_count = (count + kKeysPerBucket - 1) / kKeysPerBucket;
    std::vector<std::vector<std::size_t>> buckets(bucket_count);
    for (std::size_t index = 0; index < count; ++index)
        buckets[bucket_of(keys[index], bucket_count)].push_back(index);

    // Placing the fullest buckets first, while most slots are free, is what keeps the search cheap.
    std::vector<std::size_t> order(bucket_count);
    std::iota(order.begin(), order.end(), 0);
    std::ranges::stable_sort(order, [&](auto a, auto b) { return buckets[a].size() > buckets[b].size(); });

    result.displacements.assign(bucket_count, 0);
    std::vector<bool> taken(count, false);
    std::vector<std::size_t> slots;
    for (auto bucket : order) {
        auto const& members = buckets[bucket];
        if (members.empty())
            break;
        bool placed = false;
        for (std::uint32_t displacement = 0; displacement < kDisplacementLimit && !placed; ++displacement) {
            slots.clear();
            for (auto index : members) {
                auto slot = slot_of(keys[index], displacement, count);
                if (taken[slot] || std::ranges::find(slots, slot) != slots.end())
                    break;
                slots.push_back(slot);
            }
            if (slots.size() != members.size())
                continue;
            for (std::size_t i = 0; i < members.size(); ++i) {
                taken[slots[i]] = true;
                result.slot_of_key[members[i]] = slots[i];
            }
            result.displacements[bucket] = displacement;
            placed = true;
        }
        if (!placed)
            return Error::from_message("no perfect hash found for the asset keys");
    }
    return result;
}

}
