#include "modules/local_mcp/netease/playlists.h"

#include "modules/local_mcp/netease/error.h"
#include "modules/local_mcp/netease/web_api.h"
#include "shared/blocking.h"
#include "shared/crypto.h"
#include "shared/text.h"

#include <charconv>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <plist/plist.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrin::modules::local_mcp::netease {

using shared::json::Json;

std::optional<std::uint64_t> parse_positive_id(std::string_view text)
{
    if (text.empty() || text.front() == '0')
        return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc {} || end != text.data() + text.size() || value == 0)
        return std::nullopt;
    return value;
}

std::optional<std::uint64_t> json_positive_id(Json const& value)
{
    if (value.is_string())
        return parse_positive_id(shared::text::trim(value.get_ref<std::string const&>()));
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        return number == 0 ? std::nullopt : std::optional(number);
    }
    if (value.is_number_integer()) {
        auto number = value.get<std::int64_t>();
        return number <= 0 ? std::nullopt : std::optional(static_cast<std::uint64_t>(number));
    }
    return std::nullopt;
}

namespace {

constexpr std::string_view kLikedName = "我喜欢的音乐";
constexpr std::uint64_t kStoreCap = 0x400000;
constexpr std::uint64_t kPageBodyCap = 1048576;
constexpr int kMaxPages = 5;

// The key-value store: a used length, then records of (varint key length, key, varint value length, value).
class StoreReader {
public:
    explicit StoreReader(std::string_view file)
        : m_file(file)
    {
    }

    // The last non-empty "userInfo" value; nothing when the store is damaged or holds none.
    std::optional<std::string_view> user_info()
    {
        if (m_file.size() < 8)
            return std::nullopt;
        auto const* bytes = reinterpret_cast<unsigned char const*>(m_file.data());
        std::uint64_t used = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<std::uint64_t>(bytes[3]) << 24);
        std::uint64_t end = std::min<std::uint64_t>(used + 4, m_file.size());
        if (end < 9)
            return std::nullopt;
        std::optional<std::string_view> remembered;
        std::uint64_t position = 8;
        while (position < end) {
            auto key_length = varint(position);
            if (!key_length)
                return std::nullopt;
            if (*key_length < 1 || *key_length > 1024 || *key_length > end - position)
                break;
            auto key = m_file.substr(position, *key_length);
            position += *key_length;
            auto value_length = varint(position);
            if (!value_length)
                return std::nullopt;
            if (*value_length > end - position)
                break;
            auto value = m_file.substr(position, *value_length);
            position += *value_length;
            if (key == "userInfo") {
                if (value.empty())
                    remembered.reset();
                else
                    remembered = value;
            }
        }
        return remembered;
    }

private:
    // An unsigned LEB128 number of at most 10 bytes; nothing when it is longer or runs past the file.
    std::optional<std::uint64_t> varint(std::uint64_t& position)
    {
        std::uint64_t value = 0;
        for (int index = 0; index < 10; ++index) {
            if (position >= m_file.size())
                return std::nullopt;
            auto byte = static_cast<unsigned char>(m_file[position++]);
            if (7 * index < 64)
                value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * index);
            if (!(byte & 0x80))
                return value;
        }
        return std::nullopt;
    }

    std::string_view m_file;
};

struct PlistDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistRoot = std::unique_ptr<void, PlistDeleter>;

std::optional<std::string> plist_string(plist_t node)
{
    if (!node || plist_get_node_type(node) != PLIST_STRING)
        return std::nullopt;
    char* value = nullptr;
    plist_get_string_val(node, &value);
    if (!value)
        return std::nullopt;
    std::string text(value);
    std::free(value);
    return text;
}

std::optional<std::uint64_t> plist_uid(plist_t node)
{
    if (!node || plist_get_node_type(node) != PLIST_UID)
        return std::nullopt;
    std::uint64_t value = 0;
    plist_get_uid_val(node, &value);
    return value;
}

std::optional<std::uint64_t> plist_positive_id(plist_t node)
{
    if (!node)
        return std::nullopt;
    if (auto text = plist_string(node))
        return parse_positive_id(shared::text::trim(*text));
    if (plist_get_node_type(node) == PLIST_UINT) {
        std::uint64_t value = 0;
        plist_get_uint_val(node, &value);
        return value == 0 ? std::nullopt : std::optional(value);
    }
    return std::nullopt;
}

plist_t dict_item(plist_t dictionary, char const* key)
{
    if (!dictionary || plist_get_node_type(dictionary) != PLIST_DICT)
        return nullptr;
    return plist_dict_get_item(dictionary, key);
}

bool is_array(plist_t node)
{
    return node && plist_get_node_type(node) == PLIST_ARRAY;
}

// The object a UID points at in "$objects"; null when it is out of range.
plist_t archived_object(plist_t objects, std::uint64_t index)
{
    if (index >= plist_array_get_size(objects))
        return nullptr;
    return plist_array_get_item(objects, static_cast<std::uint32_t>(index));
}

std::optional<std::uint64_t> user_id_from_archive(plist_t top)
{
    if (!top || plist_get_node_type(top) != PLIST_DICT)
        return std::nullopt;
    if (auto id = plist_positive_id(dict_item(top, "userId")))
        return id;

    plist_t objects = dict_item(top, "$objects");
    if (!is_array(objects))
        return std::nullopt;
    plist_t archive_top = dict_item(top, "$top");
    if (!archive_top || plist_get_node_type(archive_top) != PLIST_DICT)
        return std::nullopt;
    auto root_index = plist_uid(dict_item(archive_top, "root"));
    if (!root_index)
        return std::nullopt;
    plist_t root = archived_object(objects, *root_index);
    if (!root || plist_get_node_type(root) != PLIST_DICT)
        return std::nullopt;

    if (plist_t user_id = dict_item(root, "userId")) {
        if (auto index = plist_uid(user_id)) {
            user_id = archived_object(objects, *index);
            if (!user_id)
                return std::nullopt;
        }
        if (auto id = plist_positive_id(user_id))
            return id;
    }

    plist_t keys = dict_item(root, "NS.keys");
    plist_t values = dict_item(root, "NS.objects");
    if (!is_array(keys) || !is_array(values))
        return std::nullopt;
    auto count = std::min(plist_array_get_size(keys), plist_array_get_size(values));
    if (count == 0)
        return std::nullopt;
    for (std::uint32_t index = 0; index < count; ++index) {
        auto key_index = plist_uid(plist_array_get_item(keys, index));
        if (!key_index)
            return std::nullopt;
        auto key = plist_string(archived_object(objects, *key_index));
        if (!key)
            return std::nullopt;
        if (*key != "userId")
            continue;
        auto value_index = plist_uid(plist_array_get_item(values, index));
        if (!value_index)
            return std::nullopt;
        return plist_positive_id(archived_object(objects, *value_index));
    }
    return std::nullopt;
}

std::optional<std::uint64_t> user_id_from_user_info(std::string_view value)
{
    constexpr std::string_view kMagic = "bplist00";
    for (std::size_t offset = 0; offset < 16; ++offset) {
        if (value.size() < offset + kMagic.size())
            return std::nullopt;
        if (value.substr(offset, kMagic.size()) != kMagic)
            continue;
        auto bytes = value.substr(offset);
        if (bytes.size() > UINT32_MAX)
            return std::nullopt;
        plist_t parsed = nullptr;
        plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &parsed);
        PlistRoot root(parsed);
        return user_id_from_archive(parsed);
    }
    return std::nullopt;
}

}

Json Playlist::metadata() const
{
    return Json { { "kind", kind }, { "name", name } };
}

ErrorOr<std::uint64_t> user_id_from_store(std::string_view file)
{
    auto user_info = StoreReader(file).user_info();
    if (!user_info)
        return code_error(codes::kPlaylistSignInRequired);
    auto id = user_id_from_user_info(*user_info);
    if (!id)
        return code_error(codes::kPlaylistSignInRequired);
    return *id;
}

ErrorOr<std::uint64_t> signed_in_user_id(Context const& context)
{
    auto home = context.home ? context.home() : std::nullopt;
    if (!home)
        return code_error(codes::kPlaylistSignInRequired);
    auto path = *home / "Library" / "Application Support" / "com.netease.163music" / "Documents" / "storage" / "mmkv.default";
    // The checks are made on the opened descriptor, so a file swapped after a check is never read past the cap.
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0)
        return code_error(codes::kPlaylistSignInRequired);
    std::unique_ptr<int, void (*)(int*)> closer(&descriptor, [](int* fd) { ::close(*fd); });
    struct stat status { };
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) > kStoreCap)
        return code_error(codes::kPlaylistSignInRequired);
    std::string bytes(kStoreCap + 1, '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        auto count = ::read(descriptor, bytes.data() + filled, bytes.size() - filled);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return code_error(codes::kPlaylistSignInRequired);
        if (count == 0)
            break;
        filled += static_cast<std::size_t>(count);
    }
    if (filled > kStoreCap)
        return code_error(codes::kPlaylistSignInRequired);
    bytes.resize(filled);
    return user_id_from_store(bytes);
}

ErrorOr<PlaylistPage> parse_user_playlists_response(Json const& answer, std::uint64_t user_id)
{
    if (!reports_success(answer))
        return code_error(codes::kPlaylistNavigationUnavailable);
    auto entries = answer.find("playlist");
    if (entries == answer.end() || !entries->is_array())
        return code_error(codes::kPlaylistNavigationUnavailable);

    PlaylistPage page;
    for (auto const& entry : *entries) {
        if (!entry.is_object())
            continue;
        auto id = json_positive_id(entry.value("id", Json()));
        if (!id)
            continue;
        auto name = entry.find("name");
        if (name == entry.end() || !name->is_string())
            continue;
        auto service_name = std::string(shared::text::trim(name->get_ref<std::string const&>()));
        if (service_name.empty())
            continue;
        auto owner = json_positive_id(entry.value("userId", Json()));
        if (!owner) {
            auto creator = entry.find("creator");
            if (creator != entry.end() && creator->is_object())
                owner = json_positive_id(creator->value("userId", Json()));
        }
        auto special = entry.find("specialType");
        bool special_liked = special != entry.end() && special->is_number_integer() && special->get<std::int64_t>() == 5;
        bool own = owner && *owner == user_id;
        Playlist playlist { service_name, service_name, "saved", *id };
        if (own && special_liked) {
            playlist.kind = "liked";
            playlist.name = std::string(kLikedName);
        } else if (own) {
            playlist.kind = "created";
        }
        page.playlists.push_back(std::move(playlist));
    }
    auto more = answer.find("more");
    page.more = more != answer.end() && more->is_boolean() && more->get<bool>();
    return page;
}

shared::async::Task<ErrorOr<PlaylistList>> fetch_user_playlists(ContextHandle context, std::uint64_t user_id)
{
    PlaylistList result;
    std::set<std::uint64_t> seen;
    std::uint64_t offset = 0;
    for (int page_number = 1;; ++page_number) {
        QueryPairs query { { "uid", std::to_string(user_id) }, { "limit", "100" }, { "offset", std::to_string(offset) } };
        auto job = [context, query = std::move(query)]() -> ErrorOr<Json> {
            return get_json(*context, "/api/user/playlist", query, kPageBodyCap);
        };
        auto answer = co_await shared::async::spawn_blocking_or(std::move(job), code_error(codes::kPlaylistNavigationUnavailable));
        if (!answer)
            co_return code_error(codes::kPlaylistNavigationUnavailable);
        CO_TRY_ASSIGN(auto page, parse_user_playlists_response(*answer, user_id));
        auto accepted = page.playlists.size();
        for (auto& playlist : page.playlists) {
            if (seen.insert(playlist.id).second)
                result.playlists.push_back(std::move(playlist));
        }
        if (accepted == 0 || !page.more) {
            result.complete = !page.more;
            co_return result;
        }
        if (page_number == kMaxPages) {
            result.complete = false;
            co_return result;
        }
        offset += accepted;
    }
}

ErrorOr<PlaylistArguments> validate_playlist_arguments(Json const& arguments)
{
    PlaylistArguments result;
    if (arguments.is_object()) {
        auto name = arguments.find("name");
        if (name != arguments.end() && name->is_string()) {
            auto trimmed = shared::text::trim(name->get_ref<std::string const&>());
            if (!trimmed.empty()) {
                if (shared::text::scalar_count(trimmed) > 256)
                    return code_error(codes::kPlaylistInvalidName);
                result.name = std::string(trimmed);
            }
        }
        auto kind = arguments.find("kind");
        if (kind != arguments.end() && kind->is_string())
            result.kind = kind->get<std::string>();
    }
    if (!result.name && result.kind != "liked")
        return code_error(codes::kPlaylistNameRequired);
    return result;
}

ErrorOr<Playlist> select_playlist(std::vector<Playlist> const& playlists, Json const& arguments)
{
    auto wanted = TRY(validate_playlist_arguments(arguments));
    std::optional<std::string> folded_name;
    if (wanted.name)
        folded_name = shared::text::ascii_lower(*wanted.name);
    Playlist const* match = nullptr;
    for (auto const& playlist : playlists) {
        if (wanted.kind && *wanted.kind != playlist.kind)
            continue;
        if (folded_name) {
            bool by_name = shared::text::ascii_lower(playlist.name) == *folded_name;
            bool by_service_name = playlist.kind == "liked" && shared::text::ascii_lower(playlist.service_name) == *folded_name;
            if (!by_name && !by_service_name)
                continue;
        }
        if (match)
            return code_error(codes::kPlaylistNameAmbiguous);
        match = &playlist;
    }
    if (!match)
        return code_error(codes::kPlaylistNotFound);
    return *match;
}

ErrorOr<std::string> official_playlist_play_uri(std::uint64_t playlist_id)
{
    if (playlist_id == 0)
        return code_error(codes::kInvalidPlaylist);
    auto text = "{\"cmd\":\"play\",\"id\":" + std::to_string(playlist_id) + ",\"type\":\"playlist\"}";
    return "orpheus://" + shared::crypto::base64_encode(text);
}

}
