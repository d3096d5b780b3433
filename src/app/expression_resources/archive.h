#pragma once
// Unpacking a desktop expression pack: a gzip-compressed tar archive, read in memory only.

#include "app/expression_resources/catalog.h"

#include <string_view>
#include <utility>

namespace kestrin::app::expression_resources {

// Largest total of the files unpacked from one archive.
inline constexpr std::uint64_t kMaxUnpackedBytes = 64 * 1024 * 1024;

struct UnpackedPack {
    Catalog catalog;
    PackFiles files;
};

// The validated catalogue and the regular files of the archive by lookup key. Only gzip-compressed tar is
// read; links, directories, devices and other special entries are skipped and leave no trace.
ErrorOr<UnpackedPack> unpack_archive(std::string_view archive_bytes);

}
