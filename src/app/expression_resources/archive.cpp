#include "app/expression_resources/archive.h"

#include "app/expression_resources/texts.h"
#include "shared/text.h"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <memory>
#include <optional>

namespace kestrin::app::expression_resources {

namespace {

struct ArchiveDeleter {
    void operator()(archive* reader) const { archive_read_free(reader); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveDeleter>;

std::string reader_error(archive* reader)
{
    if (auto const* text = archive_error_string(reader))
        return text;
    return "unknown archive error";
}

constexpr std::size_t kTarBlock = 512;
constexpr std::size_t kTypeFlagOffset = 156;
constexpr std::size_t kSizeOffset = 124;
constexpr std::size_t kSizeLength = 12;
// The tar reader refuses special headers (pax, long names) with a longer body.
constexpr std::uint64_t kMaxSpecialBody = 1024 * 1024;
// The tar reader follows at most this many special headers before an entry's own.
constexpr int kMaxSpecialHeaders = 32;

// The body length of a special header as the tar reader reads it: octal after leading blanks, or base-256;
// nothing when negative or longer than the reader accepts.
std::optional<std::uint64_t> special_body_length(char const* field)
{
    auto const* bytes = reinterpret_cast<unsigned char const*>(field);
    std::uint64_t value = 0;
    if (bytes[0] & 0x80) {
        if (bytes[0] & 0x40)
            return std::nullopt;
        value = bytes[0] & 0x3f;
        for (std::size_t index = 1; index < kSizeLength; ++index) {
            value = value * 256 + bytes[index];
            if (value > kMaxSpecialBody)
                return std::nullopt;
        }
        return value;
    }
    std::size_t index = 0;
    while (index < kSizeLength && (field[index] == ' ' || field[index] == '\t'))
        ++index;
    for (; index < kSizeLength && field[index] >= '0' && field[index] <= '7'; ++index) {
        value = value * 8 + static_cast<std::uint64_t>(field[index] - '0');
        if (value > kMaxSpecialBody)
            return std::nullopt;
    }
    return value;
}

// The decompressed tar stream, pulled by the tar reader from the gzip reader. The tar reader does not tell an
// entry's type flag ("7" and unknown types arrive as regular files), so the stream keeps what the tar reader
// has not yet been told to forget, and the headers of the entry just read can be looked at.
class TarStream {
public:
    explicit TarStream(archive* gzip)
        : m_gzip(gzip)
    {
    }

    static la_ssize_t read(archive* tar, void* self, void const** buffer)
    {
        auto& stream = *static_cast<TarStream*>(self);
        while (true) {
            void const* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            auto const status = archive_read_data_block(stream.m_gzip, &block, &size, &offset);
            if (status == ARCHIVE_EOF)
                return 0;
            if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
                archive_set_error(tar, EIO, "%s", reader_error(stream.m_gzip).c_str());
                return ARCHIVE_FATAL;
            }
            if (size == 0)
                continue;
            stream.m_produced += size;
            if (stream.m_produced > kMaxTarStreamBytes) {
                stream.m_too_large = true;
                archive_set_error(tar, EFBIG, "the archive expands past its limit");
                return ARCHIVE_FATAL;
            }
            stream.m_kept.append(static_cast<char const*>(block), size);
            *buffer = block;
            return static_cast<la_ssize_t>(size);
        }
    }

    bool too_large() const { return m_too_large; }

    // Drops what lies before `position`, which the tar reader has consumed.
    void forget_before(std::uint64_t position)
    {
        if (position <= m_kept_from)
            return;
        auto const count = std::min<std::uint64_t>(position - m_kept_from, m_kept.size());
        m_kept.erase(0, count);
        m_kept_from += count;
    }

    // The type flag of the entry whose headers begin at `position`: special headers (pax, long names, volume
    // labels) are stepped over as the tar reader does. Nothing when those bytes are not at hand.
    std::optional<char> entry_type(std::uint64_t position) const
    {
        for (int step = 0; step <= kMaxSpecialHeaders; ++step) {
            if (position < m_kept_from || position - m_kept_from + kTarBlock > m_kept.size())
                return std::nullopt;
            auto const* header = m_kept.data() + (position - m_kept_from);
            auto const type = header[kTypeFlagOffset];
            switch (type) {
            case 'V':
                position += kTarBlock;
                continue;
            case 'A':
            case 'g':
            case 'K':
            case 'L':
            case 'X':
            case 'x': {
                auto const body = special_body_length(header + kSizeOffset);
                if (!body)
                    return std::nullopt;
                position += kTarBlock + (*body + kTarBlock - 1) / kTarBlock * kTarBlock;
                continue;
            }
            default:
                return type;
            }
        }
        return std::nullopt;
    }

private:
    archive* m_gzip;
    std::string m_kept; // the stream's bytes from m_kept_from to m_produced
    std::uint64_t m_kept_from { 0 };
    std::uint64_t m_produced { 0 };
    bool m_too_large { false };
};

// The entry's path as stored, read as UTF-8 with invalid sequences replaced.
std::string entry_path(archive_entry* entry)
{
    if (auto const* raw = archive_entry_pathname(entry))
        return shared::text::decode_lossy_utf8(raw);
    if (auto const* utf8 = archive_entry_pathname_utf8(entry))
        return shared::text::decode_lossy_utf8(utf8);
    return {};
}

bool is_regular_file(char type, archive_entry* entry)
{
    // A hard link can arrive as a regular file that names its target; it is skipped like any other link.
    return (type == '0' || type == '\0') && archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr
        && archive_entry_symlink(entry) == nullptr;
}

// The gzip layer over the archive bytes, positioned at its decompressed data.
ErrorOr<ArchiveReader> open_gzip(std::string_view archive_bytes)
{
    ArchiveReader gzip(archive_read_new());
    if (!gzip)
        return failure(texts::kArchiveEntry, "cannot allocate the archive reader");
    archive_read_support_filter_gzip(gzip.get());
    archive_read_support_format_raw(gzip.get());
    archive_entry* whole = nullptr;
    if (archive_read_open_memory(gzip.get(), archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK
        || archive_read_next_header(gzip.get(), &whole) != ARCHIVE_OK)
        return failure(texts::kArchiveEntry, reader_error(gzip.get()));
    // The filters found, innermost first, end with the bytes as given ("none"): exactly one gzip layer.
    if (archive_filter_count(gzip.get()) != 2 || archive_filter_code(gzip.get(), 0) != ARCHIVE_FILTER_GZIP)
        return failure(texts::kArchiveEntry, "the archive is not one gzip stream holding a tar archive");
    return gzip;
}

}

ErrorOr<UnpackedPack> unpack_archive(std::string_view archive_bytes)
{
    auto gzip = TRY(open_gzip(archive_bytes));
    TarStream stream(gzip.get());
    ArchiveReader owner(archive_read_new());
    auto* reader = owner.get();
    if (!reader)
        return failure(texts::kArchiveEntry, "cannot allocate the archive reader");
    archive_read_support_format_tar(reader);
    // A stream that expands past its limit fails whatever the tar reader was doing at the time.
    auto fail = [&](Error error) { return stream.too_large() ? failure(texts::kTooLargeOrDuplicate) : std::move(error); };
    if (archive_read_open(reader, &stream, nullptr, TarStream::read, nullptr) != ARCHIVE_OK)
        return fail(failure(texts::kArchiveEntry, reader_error(reader)));

    PackFiles files;
    std::uint64_t total = 0;
    std::size_t entries = 0;
    while (true) {
        archive_entry* entry = nullptr;
        auto const status = archive_read_next_header(reader, &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
            return fail(failure(texts::kArchiveEntry, reader_error(reader)));
        if (++entries > kMaxArchiveEntries)
            return failure(texts::kTooLargeOrDuplicate);
        auto const type = stream.entry_type(static_cast<std::uint64_t>(archive_read_header_position(reader)));
        if (!type)
            return failure(texts::kArchiveEntry, "unreadable tar header");

        if (!is_regular_file(*type, entry)) {
            // Read through rather than skipped, so what the stream keeps stays at one block.
            while (true) {
                void const* block = nullptr;
                std::size_t size = 0;
                la_int64_t offset = 0;
                auto const read = archive_read_data_block(reader, &block, &size, &offset);
                stream.forget_before(static_cast<std::uint64_t>(archive_filter_bytes(reader, 0)));
                if (read == ARCHIVE_EOF)
                    break;
                if (read != ARCHIVE_OK && read != ARCHIVE_WARN)
                    return fail(failure(texts::kArchiveEntry, reader_error(reader)));
            }
            continue;
        }

        auto path = entry_path(entry);
        TRY(safe_entry_path(path));
        auto key = lookup_key(path);

        std::string data;
        char buffer[64 * 1024];
        while (data.size() <= kMaxUnpackedBytes) {
            auto const wanted = std::min<std::uint64_t>(sizeof buffer, kMaxUnpackedBytes + 1 - data.size());
            auto const read = archive_read_data(reader, buffer, wanted);
            stream.forget_before(static_cast<std::uint64_t>(archive_filter_bytes(reader, 0)));
            if (read < 0)
                return fail(failure(texts::kArchiveExtract, key, reader_error(reader)));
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
