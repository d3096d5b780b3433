#pragma once
// Unpacking a desktop expression pack: a gzip-compressed tar archive, read in memory only.

#include "app/expression_resources/catalog.h"

#include <cstddef>
#include <string_view>
#include <utility>

namespace kestrin::app::expression_resources {

// Largest total of the files unpacked from one archive.
inline constexpr std::uint64_t kMaxUnpackedBytes = 64 * 1024 * 1024;
// Most entries of any type one archive may hold (a real pack holds a few hundred), and the longest its
// decompressed tar stream may be (the files' 64 MiB with room for every entry's headers): past either the
// archive is refused as too large, so empty or skipped entries cannot make the reader grow or spin.
inline constexpr std::size_t kMaxArchiveEntries = 10'000;
inline constexpr std::uint64_t kMaxTarStreamBytes = 2 * kMaxUnpackedBytes;

struct UnpackedPack {
    Catalog catalog;
    PackFiles files;
};

// The validated catalogue and the regular files of the archive by lookup key. Only one gzip stream holding a
// tar archive is read (no other compression, no gzip inside it); entries whose type is not a regular file ("0"
// or empty), such as links, directories, devices and vendor types, are skipped and leave no trace.
ErrorOr<UnpackedPack> unpack_archive(std::string_view archive_bytes);

}
