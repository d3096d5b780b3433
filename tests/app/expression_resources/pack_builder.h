#pragma once
// Expression packs made by the tests: catalogues with their files, and gzip-compressed tar archives written
// with libarchive, so no binary fixture is needed.

#include "app/expression_resources/catalog.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::app::expression_resources::testing {

// A catalogue under construction with the files it names.
class PackBuilder {
public:
    explicit PackBuilder(std::uint32_t schema_version = 2, std::string version = "v1.2.3");

    // Adds an expression with its preview (stored under the path's lookup key); returns its index.
    std::size_t add(std::string const& id, std::string const& preview_path, std::string const& preview_bytes);
    // Adds an action or sound file and its creator record to expression `index`.
    void add_action(std::size_t index, std::string const& path, std::string const& bytes);
    void add_sound(std::size_t index, std::string const& path, std::string const& bytes);

    Json& catalog() { return m_catalog; }
    Json& expression(std::size_t index) { return m_catalog["expressions"][index]; }
    PackFiles& files() { return m_files; }

    std::string catalog_text() const;
    // The files with "desktop_catalog.json".
    PackFiles pack() const;
    Catalog record() const;

private:
    Json m_catalog;
    PackFiles m_files;
};

// The names in `directory`, sorted.
std::vector<std::string> names_in(std::filesystem::path const& directory);

// A preview-sized run of bytes that differs per seed.
std::string bytes_of(std::size_t length, char seed = 'x');

struct TarEntry {
    enum class Type { File, Directory, Symlink, Hardlink, Fifo };
    std::string path;
    std::string data;
    Type type { Type::File };
    std::string link_target;
    // A file of this many zero bytes instead of `data`, written in pieces.
    std::optional<std::uint64_t> zero_size;
    // Written into the entry's header in place of the flag of its type (a file's data is kept).
    std::optional<char> type_flag;
};

// How the tar stream is wrapped: one gzip layer, none, gzip inside gzip, or bzip2.
enum class Compression { Gzip, None, GzipTwice, Bzip2 };

std::string make_archive(std::vector<TarEntry> const&, Compression = Compression::Gzip);
// The pack's files as regular entries, catalogue first.
std::vector<TarEntry> entries_of(PackFiles const&);

}
