#pragma once
// Minimal perfect hashing for the embedded asset map: keys are spread over buckets by one hash, and each bucket
// carries a displacement (a second hash seed) chosen at build time so that every key gets a slot of its own.

#include "shared/error.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::web_assets {

// Seeded 64-bit hash of a key; seed 0 picks the bucket, a bucket's displacement picks the slot.
std::uint64_t asset_key_hash(std::string_view key, std::uint32_t seed);

std::size_t bucket_of(std::string_view key, std::size_t bucket_count);
std::size_t slot_of(std::string_view key, std::uint32_t displacement, std::size_t slot_count);

struct PerfectHash {
    std::vector<std::uint32_t> displacements; // one per bucket; empty when there are no keys
    std::vector<std::size_t> slot_of_key;     // slot_of_key[i] is the slot of keys[i]
};

// Fails on a repeated key (no slot assignment can exist then).
ErrorOr<PerfectHash> build_perfect_hash(std::span<std::string const> keys);

}
