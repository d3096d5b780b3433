#include "modules/application_publisher/icon.h"

#include "platform/dialogs/dialogs.h"
#include "shared/crypto.h"
#include "shared/blocking.h"
#include "shared/ids.h"
#include "shared/paths.h"
#include "shared/text.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestrin::modules::application_publisher::icon {

namespace fs = std::filesystem;
using shared::json::OrderedJson;

namespace {

constexpr char kProjectInvalid[] = "icon_project_invalid";
constexpr char kTooLarge[] = "icon_too_large";
constexpr char kInvalidPng[] = "icon_invalid_png";
constexpr char kDimensions[] = "icon_dimensions";
constexpr char kSaveFailed[] = "icon_save_failed";

Error code(char const* text) { return Error::from_message(text); }

// Component by component; both paths canonical.
bool is_inside(fs::path const& candidate, fs::path const& directory)
{
    auto [directory_end, candidate_end] = std::mismatch(directory.begin(), directory.end(), candidate.begin(), candidate.end());
    return directory_end == directory.end();
}

std::string text_member(OrderedJson const& manifest, char const* key)
{
    auto found = manifest.find(key);
    if (found == manifest.end() || !found->is_string())
        return {};
    return found->get<std::string>();
}

class Descriptor {
public:
    explicit Descriptor(int descriptor)
        : m_descriptor(descriptor)
    {
    }
    ~Descriptor()
    {
        if (m_descriptor >= 0)
            ::close(m_descriptor);
    }
    Descriptor(Descriptor const&) = delete;
    Descriptor& operator=(Descriptor const&) = delete;
    int get() const { return m_descriptor; }
    // Closes now; false when the close reports a failure.
    bool close()
    {
        int descriptor = std::exchange(m_descriptor, -1);
        return ::close(descriptor) == 0;
    }

private:
    int m_descriptor;
};

bool write_all(int descriptor, std::string_view bytes)
{
    while (!bytes.empty()) {
        auto written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

enum class PngVerdict { Good, Invalid, Dimensions };

struct PngSource {
    unsigned char const* data;
    std::size_t size;
    std::size_t offset;
};

extern "C" void read_from_memory(png_structp png, png_bytep out, png_size_t length)
{
    auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
    if (length > source->size - source->offset)
        png_error(png, "truncated");
    std::memcpy(out, source->data + source->offset, length);
    source->offset += length;
}

extern "C" [[noreturn]] void on_png_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
extern "C" void on_png_warning(png_structp, png_const_charp) { }

// libpng reports errors by longjmp back here; every object alive across setjmp is declared before it and
// trivially destructible or owned by this frame, so nothing is skipped.
PngVerdict decode_first_image(std::string const& bytes, std::vector<unsigned char>& pixels, std::vector<png_bytep>& rows)
{
    if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0)
        return PngVerdict::Invalid;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_png_error, on_png_warning);
    if (!png)
        return PngVerdict::Invalid;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return PngVerdict::Invalid;
    }
    PngSource source { reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(), 0 };
    volatile PngVerdict verdict = PngVerdict::Invalid;
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_set_read_fn(png, &source, read_from_memory);
        png_set_chunk_malloc_max(png, kDecodeMemoryLimit);
        png_read_info(png, info);
        auto const width = png_get_image_width(png, info);
        auto const height = png_get_image_height(png, info);
        if (width < 1 || width > kMaxDimension || height < 1 || height > kMaxDimension) {
            verdict = PngVerdict::Dimensions;
        } else {
            png_set_interlace_handling(png);
            png_read_update_info(png, info);
            std::size_t const row_bytes = png_get_rowbytes(png, info);
            if (row_bytes * height <= kDecodeMemoryLimit) {
                pixels.resize(row_bytes * height);
                rows.resize(height);
                for (std::size_t row = 0; row < height; ++row)
                    rows[row] = pixels.data() + row * row_bytes;
                png_read_image(png, rows.data());
                verdict = PngVerdict::Good;
            }
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return verdict;
}

}

void to_json(OrderedJson& json, IconPreview const& preview)
{
    json = OrderedJson::object();
    json["path"] = preview.path;
    json["dataUrl"] = preview.data_url ? OrderedJson(*preview.data_url) : OrderedJson(nullptr);
    json["name"] = preview.name;
    json["version"] = preview.version;
    json["description"] = preview.description;
}

ErrorOr<std::string> read_limited_file(fs::path const& path, std::size_t limit)
{
    // Opening a FIFO for reading waits for a writer, and a device never ends: only a regular file is read, and
    // the open does not wait to find out what the path is.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0)
        return code(kProjectInvalid);
    struct stat status;
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return code(kProjectInvalid);
    std::string bytes;
    char buffer[64 * 1024];
    while (bytes.size() <= limit) {
        auto count = ::read(file.get(), buffer, std::min(sizeof buffer, limit + 1 - bytes.size()));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return code(kProjectInvalid);
        if (count == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    if (bytes.size() > limit)
        return code(kTooLarge);
    return bytes;
}

ErrorOr<Project> load_project(std::string const& directory)
{
    auto resolved = shared::paths::canonical_or_none(directory);
    if (!resolved)
        return code(kProjectInvalid);
    auto manifest_path = *resolved / "app.json";
    struct stat entry;
    if (::lstat(manifest_path.c_str(), &entry) != 0 || S_ISLNK(entry.st_mode))
        return code(kProjectInvalid);
    auto manifest_resolved = shared::paths::canonical_or_none(manifest_path);
    if (!manifest_resolved || !is_inside(*manifest_resolved, *resolved))
        return code(kProjectInvalid);
    auto bytes = TRY(read_limited_file(manifest_path, kManifestLimit));
    auto manifest = shared::json::parse_ordered(bytes, shared::json::DuplicateKeys::Refuse);
    if (!manifest || !manifest->is_object())
        return code(kProjectInvalid);
    return Project { std::move(*resolved), std::move(manifest_path), std::move(*manifest) };
}

ErrorOr<void> save_manifest(fs::path const& temporary, OrderedJson const& manifest, fs::path const& manifest_path)
{
    Descriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (file.get() < 0)
        return code(kSaveFailed);
    if (!write_all(file.get(), shared::json::dump_pretty(manifest)) || ::fsync(file.get()) != 0 || !file.close())
        return code(kSaveFailed);
    if (::rename(temporary.c_str(), manifest_path.c_str()) != 0)
        return code(kSaveFailed);
    return {};
}

IconPreview build_preview(OrderedJson const& manifest, std::optional<std::string> data_url)
{
    return { text_member(manifest, "icon"), std::move(data_url), text_member(manifest, "name"), text_member(manifest, "version"),
        text_member(manifest, "description") };
}

ErrorOr<void> check_png(std::string const& bytes)
{
    std::vector<unsigned char> pixels;
    std::vector<png_bytep> rows;
    switch (decode_first_image(bytes, pixels, rows)) {
    case PngVerdict::Good:
        return {};
    case PngVerdict::Dimensions:
        return code(kDimensions);
    case PngVerdict::Invalid:
        break;
    }
    return code(kInvalidPng);
}

ErrorOr<IconPreview> read_preview(std::string const& directory)
{
    auto project = TRY(load_project(directory));
    auto data_url = [&]() -> std::optional<std::string> {
        auto icon = text_member(project.manifest, "icon");
        if (icon.empty() || icon.starts_with('/'))
            return std::nullopt;
        auto file = shared::paths::canonical_or_none(project.directory / icon);
        if (!file || !is_inside(*file, project.directory))
            return std::nullopt;
        auto extension = file->extension().native();
        if (extension.empty() || !shared::text::is_valid_utf8(extension))
            return std::nullopt;
        auto lowered = shared::text::ascii_lower(extension.substr(1));
        std::string media_type;
        if (lowered == "png")
            media_type = "image/png";
        else if (lowered == "jpg" || lowered == "jpeg")
            media_type = "image/jpeg";
        else if (lowered == "webp")
            media_type = "image/webp";
        else if (lowered == "svg")
            media_type = "image/svg+xml";
        else
            return std::nullopt;
        auto bytes = read_limited_file(*file, kIconLimit);
        if (!bytes)
            return std::nullopt;
        return "data:" + media_type + ";base64," + shared::crypto::base64_encode(*bytes);
    }();
    return build_preview(project.manifest, std::move(data_url));
}

ErrorOr<IconPreview> import_icon_file(std::string const& directory, fs::path const& chosen)
{
    auto bytes = TRY(read_limited_file(chosen, kIconLimit));
    TRY(check_png(bytes));
    auto project = TRY(load_project(directory));
    auto file_name = "app-icon-" + shared::crypto::sha256_hex(bytes) + ".png";
    auto target = project.directory / file_name;

    // The icon is written beside its name and published by a rename that never replaces, so a write cut short
    // (a kill, a full disk) cannot leave a truncated file under the name that later imports would trust.
    bool created = false;
    auto partial = project.directory / (".app-icon-" + shared::ids::uuid_v4() + ".tmp");
    Descriptor file(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (file.get() < 0)
        return code(kSaveFailed);
    if (!write_all(file.get(), bytes) || ::fsync(file.get()) != 0 || !file.close()) {
        ::unlink(partial.c_str());
        return code(kSaveFailed);
    }
    if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        created = true;
    } else {
        int const error = errno;
        ::unlink(partial.c_str());
        if (error != EEXIST)
            return code(kSaveFailed);
        // The same icon chosen again shares its file; anything else under that name is not ours to replace.
        auto existing = shared::paths::canonical_or_none(target);
        if (!existing || !is_inside(*existing, project.directory))
            return code(kSaveFailed);
        if (TRY(read_limited_file(*existing, kIconLimit)) != bytes)
            return code(kSaveFailed);
    }

    project.manifest["icon"] = file_name;
    auto temporary = project.directory / (".app-icon-" + shared::ids::uuid_v4() + ".tmp");
    if (!save_manifest(temporary, project.manifest, project.manifest_path)) {
        ::unlink(temporary.c_str());
        if (created)
            ::unlink(target.c_str());
        return code(kSaveFailed);
    }
    return build_preview(project.manifest, "data:image/png;base64," + shared::crypto::base64_encode(bytes));
}

shared::async::Task<ErrorOr<IconPreview>> application_publish_icon_preview(fs::path directory)
{
    co_return co_await shared::async::spawn_blocking_or([directory] { return read_preview(directory.string()); }, code(kProjectInvalid));
}

shared::async::Task<ErrorOr<std::optional<IconPreview>>> application_publish_choose_icon(std::shared_ptr<ApplicationPublisherState> state,
    std::shared_ptr<platform::dialogs::Dialogs> dialogs, fs::path directory)
{
    auto lease = state->begin();
    if (!lease)
        co_return Error::from_message(lease.error().code);
    auto job = [lease = std::move(*lease), dialogs, directory]() mutable -> ErrorOr<std::optional<IconPreview>> {
        // Freed when the work ends, before the caller hears of it.
        auto held = std::move(lease);
        if (!dialogs)
            return code(kSaveFailed);
        auto chosen = dialogs->open_file({ .filters = { { "PNG", { "png" } } } });
        // A dialog that cannot be shown fails like the task it runs in.
        if (!chosen)
            return code(kSaveFailed);
        if (!*chosen)
            return std::optional<IconPreview>();
        return std::optional(TRY(import_icon_file(directory.string(), **chosen)));
    };
    co_return co_await shared::async::spawn_blocking_or(std::move(job), code(kSaveFailed));
}

}
