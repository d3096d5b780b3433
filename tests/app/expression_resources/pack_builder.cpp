#include "pack_builder.h"

#include "app/expression_resources/texts.h"
#include "shared/error.h"

#include <archive.h>
#include <archive_entry.h>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>

namespace kestrin::app::expression_resources::testing {

PackBuilder::PackBuilder(std::uint32_t schema_version, std::string version)
{
    std::string_view format = schema_version == 1 ? texts::kMobileFormat
        : schema_version == 2                      ? texts::kDesktopFormat
                                                   : texts::kResourceFormat;
    m_catalog = {
        { "schema_version", schema_version },
        { "format", format },
        { "version", std::move(version) },
        { "content_hash", "hash-1" },
        { "expressions", Json::array() },
    };
}

std::size_t PackBuilder::add(std::string const& id, std::string const& preview_path, std::string const& preview_bytes)
{
    m_catalog["expressions"].push_back({
        { "id", id },
        { "display_name", "Name " + id },
        { "preview", preview_path },
        { "preview_sha256", sha256_hex(preview_bytes) },
        { "device", { { "image_name", "img_" + id } } },
    });
    m_files[lookup_key(preview_path)] = preview_bytes;
    return m_catalog["expressions"].size() - 1;
}

namespace {
Json asset(std::string const& path, std::string const& kind, std::string const& bytes, std::string_view format)
{
    return { { "path", path }, { "kind", kind }, { "sha256", sha256_hex(bytes) }, { "size", bytes.size() }, { "format", format } };
}
}

void PackBuilder::add_action(std::size_t index, std::string const& path, std::string const& bytes)
{
    expression(index)["creator"]["action"] = asset(path, "action", bytes, texts::kActionAssetFormat);
    expression(index)["device"]["assets"]["action"] = { { "file", "a.bin" } };
    m_files[lookup_key(path)] = bytes;
}

void PackBuilder::add_sound(std::size_t index, std::string const& path, std::string const& bytes)
{
    expression(index)["creator"]["sound"] = asset(path, "sfx", bytes, texts::kSoundAssetFormat);
    expression(index)["device"]["assets"]["sound"] = { { "file", "s.bin" } };
    m_files[lookup_key(path)] = bytes;
}

std::string PackBuilder::catalog_text() const { return m_catalog.dump(2); }

PackFiles PackBuilder::pack() const
{
    auto files = m_files;
    files[std::string(texts::kCatalogFile)] = catalog_text();
    return files;
}

Catalog PackBuilder::record() const
{
    auto catalog = read_catalog(catalog_text());
    if (!catalog)
        throw std::runtime_error(catalog.error().message);
    return std::move(*catalog);
}

std::vector<std::string> names_in(std::filesystem::path const& directory)
{
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string bytes_of(std::size_t length, char seed)
{
    std::string bytes(length, seed);
    for (std::size_t index = 0; index < length; index += 4096)
        bytes[index] = static_cast<char>(seed + index / 4096);
    return bytes;
}

namespace {

struct WriterDeleter {
    void operator()(archive* writer) const { archive_write_free(writer); }
};
struct EntryDeleter {
    void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

la_ssize_t append_to_string(archive*, void* client, void const* buffer, std::size_t length)
{
    static_cast<std::string*>(client)->append(static_cast<char const*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

// Where the tar writer's bytes go: into the compressing writer (or the output itself), with the headers of an
// entry held back until they have been patched.
struct TarSink {
    std::string* output;
    archive* compressor { nullptr };
    bool holding { false };
    std::string held;

    void forward(char const* bytes, std::size_t length)
    {
        if (!compressor) {
            output->append(bytes, length);
            return;
        }
        if (archive_write_data(compressor, bytes, length) < 0)
            throw std::runtime_error(archive_error_string(compressor));
    }
};

la_ssize_t write_to_sink(archive*, void* client, void const* buffer, std::size_t length)
{
    auto& sink = *static_cast<TarSink*>(client);
    if (sink.holding)
        sink.held.append(static_cast<char const*>(buffer), length);
    else
        sink.forward(static_cast<char const*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

// Sets the type flag of the 512-byte header and its checksum again.
void patch_type_flag(char* header, char flag)
{
    header[156] = flag;
    std::memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (std::size_t index = 0; index < 512; ++index)
        sum += static_cast<unsigned char>(header[index]);
    std::snprintf(header + 148, 8, "%06o", sum);
    header[155] = ' ';
}

// A writer that wraps whatever is written to it as one raw stream in the chosen compression.
std::unique_ptr<archive, WriterDeleter> open_compressor(Compression compression, std::string& output)
{
    std::unique_ptr<archive, WriterDeleter> writer(archive_write_new());
    archive_write_set_format_raw(writer.get());
    if (compression == Compression::Bzip2) {
        archive_write_add_filter_bzip2(writer.get());
    } else {
        archive_write_add_filter_gzip(writer.get());
        if (compression == Compression::GzipTwice)
            archive_write_add_filter_gzip(writer.get());
    }
    archive_write_set_bytes_in_last_block(writer.get(), 1);
    if (archive_write_open(writer.get(), &output, nullptr, append_to_string, nullptr) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(writer.get()));
    std::unique_ptr<archive_entry, EntryDeleter> whole(archive_entry_new());
    archive_entry_copy_pathname(whole.get(), "pack.tar");
    archive_entry_set_filetype(whole.get(), AE_IFREG);
    archive_entry_set_perm(whole.get(), 0644);
    if (archive_write_header(writer.get(), whole.get()) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(writer.get()));
    return writer;
}

}

std::string make_archive(std::vector<TarEntry> const& entries, Compression compression)
{
    std::string output;
    std::unique_ptr<archive, WriterDeleter> compressor;
    if (compression != Compression::None)
        compressor = open_compressor(compression, output);
    TarSink sink { .output = &output, .compressor = compressor.get() };

    std::unique_ptr<archive, WriterDeleter> writer(archive_write_new());
    archive_write_set_format_pax_restricted(writer.get());
    // Unblocked, so each header reaches the sink whole and can be patched there.
    archive_write_set_bytes_per_block(writer.get(), 0);
    if (archive_write_open(writer.get(), &sink, nullptr, write_to_sink, nullptr) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(writer.get()));
    for (auto const& item : entries) {
        std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
        archive_entry_copy_pathname(entry.get(), item.path.c_str());
        archive_entry_set_perm(entry.get(), 0644);
        std::uint64_t size = 0;
        switch (item.type) {
        case TarEntry::Type::File:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            size = item.zero_size.value_or(item.data.size());
            break;
        case TarEntry::Type::Directory:
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            break;
        case TarEntry::Type::Symlink:
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_copy_symlink(entry.get(), item.link_target.c_str());
            break;
        case TarEntry::Type::Hardlink:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_copy_hardlink(entry.get(), item.link_target.c_str());
            break;
        case TarEntry::Type::Fifo:
            archive_entry_set_filetype(entry.get(), AE_IFIFO);
            break;
        }
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
        sink.holding = true;
        if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK)
            throw std::runtime_error(archive_error_string(writer.get()));
        // The entry's own header is the last block written; special headers before it stay as they are.
        if (item.type_flag) {
            if (sink.held.size() < 512)
                throw std::runtime_error("the tar header was not written whole");
            patch_type_flag(sink.held.data() + sink.held.size() - 512, *item.type_flag);
        }
        sink.holding = false;
        sink.forward(sink.held.data(), sink.held.size());
        sink.held.clear();
        if (item.zero_size) {
            std::string zeros(1 << 20, '\0');
            for (std::uint64_t written = 0; written < *item.zero_size;) {
                auto piece = std::min<std::uint64_t>(zeros.size(), *item.zero_size - written);
                archive_write_data(writer.get(), zeros.data(), piece);
                written += piece;
            }
        } else if (size > 0) {
            archive_write_data(writer.get(), item.data.data(), item.data.size());
        }
    }
    archive_write_close(writer.get());
    if (compressor && archive_write_close(compressor.get()) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(compressor.get()));
    return output;
}

std::vector<TarEntry> entries_of(PackFiles const& files)
{
    std::vector<TarEntry> entries;
    entries.push_back({ .path = std::string(texts::kCatalogFile), .data = files.at(std::string(texts::kCatalogFile)) });
    for (auto const& [key, bytes] : files) {
        if (key != texts::kCatalogFile)
            entries.push_back({ .path = key, .data = bytes });
    }
    return entries;
}

}
