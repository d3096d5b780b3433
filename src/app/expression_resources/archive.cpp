#include "app/expression_resources/archive.h"

#include "app/expression_resources/texts.h"
#include "shared/text.h"

#include <archive.h>
#include <archive_entry.h>
#include <memory>

namespace kestrin::app::expression_resources {

namespace {

struct ArchiveDeleter {
    void operator()(archive* reader) const { archive_read_free(reader); }
};

std::string reader_error(archive* reader)
{
    if (auto const* text = archive_error_string(reader))
        return text;
    return "unknown archive error";
}

// The entry's path as stored, read as UTF-8 with invalid sequences replaced.
std::string entry_path(archive_entry* entry)
{
    if (auto const* raw = archive_entry_pathname(entry))
        return shared::text::decode_lossy_utf8(raw);
    if (auto const* utf8 = archive_entry_pathname_utf8(entry))
        return shared::text::decode_lossy_utf8(utf8);
    return {};
}

bool is_regular_file(archive_entry* entry)
{
    // A hard link arrives as a regular file that names its target; it is skipped like any other link.
    return archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr
        && archive_entry_symlink(entry) == nullptr;
}

}

ErrorOr<UnpackedPack> unpack_archive(std::string_view archive_bytes)
{
    std::unique_ptr<archive, ArchiveDeleter> owner(archive_read_new());
    auto* reader = owner.get();
    if (!reader)
        return failure(texts::kArchiveEntry, "cannot allocate the archive reader");
    // Nothing but gzip and tar: no other compression or archive format is ever parsed.
    archive_read_support_filter_gzip(reader);
    archive_read_support_format_tar(reader);
    if (archive_read_open_memory(reader, archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK)
        return failure(texts::kArchiveEntry, reader_error(reader));

    PackFiles files;
    std::uint64_t total = 0;
    bool first = true;
    while (true) {
        archive_entry* entry = nullptr;
        auto const status = archive_read_next_header(reader, &entry);
        if (first) {
            first = false;
            // The "none" filter cannot be switched off, so plain tar would otherwise be read.
            if (status != ARCHIVE_FATAL && archive_filter_code(reader, 0) != ARCHIVE_FILTER_GZIP)
                return failure(texts::kArchiveEntry, "the archive is not gzip-compressed");
        }
        if (status == ARCHIVE_EOF)
            break;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
            return failure(texts::kArchiveEntry, reader_error(reader));
        if (!is_regular_file(entry))
            continue;

        auto path = entry_path(entry);
        TRY(safe_entry_path(path));
        auto key = lookup_key(path);

        std::string data;
        char buffer[64 * 1024];
        while (data.size() <= kMaxUnpackedBytes) {
            auto const wanted = std::min<std::uint64_t>(sizeof buffer, kMaxUnpackedBytes + 1 - data.size());
            auto const read = archive_read_data(reader, buffer, wanted);
            if (read < 0)
                return failure(texts::kArchiveExtract, key, reader_error(reader));
            if (read == 0)
                break;
            data.append(buffer, static_cast<std::size_t>(read));
        }

        total += data.size();
        if (total > kMaxUnpackedBytes)
            return failure(texts::kTooLargeOrDuplicate);
        if (!files.emplace(std::move(key), std::move(data)).second)
            return failure(texts::kTooLargeOrDuplicate);
    }

    auto catalog_file = files.find(texts::kCatalogFile);
    if (catalog_file == files.end())
        return failure(texts::kMissingCatalog);
    auto catalog = read_catalog(catalog_file->second);
    if (!catalog)
        return failure(texts::kCatalogFormat, catalog.error().message);
    TRY(validate_catalog(*catalog, files));
    return UnpackedPack { std::move(*catalog), std::move(files) };
}

}
