#include "modules/account/secure_store.h"

#include "shared/log.h"
#include "shared/text.h"

#include <fmt/format.h>
#include <vector>

namespace kestrin::modules::account::secure_store {

namespace {

Error unavailable() { return Error::from_message(kUnavailable); }

std::string chunk_key(std::string_view prefix, std::size_t index) { return fmt::format("{}-{}", prefix, index); }

bool is_prefix_character(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

std::vector<std::string> split_lines(std::optional<std::string> const& list)
{
    std::vector<std::string> lines;
    if (!list || list->empty())
        return lines;
    std::string_view rest = *list;
    while (true) {
        auto const end = rest.find('\n');
        lines.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return lines;
}

std::string join_lines(std::vector<std::string> const& lines)
{
    std::string joined;
    for (auto const& line : lines) {
        if (!joined.empty())
            joined.push_back('\n');
        joined += line;
    }
    return joined;
}

}

NativeStore::NativeStore(std::shared_ptr<platform::keychain::Keychain> keychain, std::string service)
    : m_keychain(std::move(keychain))
    , m_service(std::move(service))
{
}

ErrorOr<std::optional<std::string>> NativeStore::get(std::string_view key)
{
    auto value = m_keychain->get(m_service, key);
    if (!value)
        return unavailable();
    return std::move(*value);
}

ErrorOr<void> NativeStore::set(std::string_view key, std::string_view text)
{
    if (!m_keychain->set(m_service, key, text))
        return unavailable();
    return {};
}

ErrorOr<void> NativeStore::remove(std::string_view key)
{
    if (!m_keychain->remove(m_service, key))
        return unavailable();
    return {};
}

std::string Manifest::text() const { return fmt::format("{}:{}", prefix, count); }

ErrorOr<Manifest> manifest(std::string_view text)
{
    auto const colon = text.find(':');
    if (colon == std::string_view::npos)
        return unavailable();
    auto prefix = text.substr(0, colon);
    auto count_text = text.substr(colon + 1);
    if (prefix.empty() || prefix.size() > 40)
        return unavailable();
    for (char c : prefix) {
        if (!is_prefix_character(c))
            return unavailable();
    }
    if (count_text.starts_with('+'))
        count_text.remove_prefix(1);
    // Three digits reach every valid count; longer texts could only overflow.
    if (count_text.empty() || count_text.size() > 3)
        return unavailable();
    std::size_t count = 0;
    for (char c : count_text) {
        if (c < '0' || c > '9')
            return unavailable();
        count = count * 10 + static_cast<std::size_t>(c - '0');
    }
    if (count < 1 || count > kMaxChunks)
        return unavailable();
    return Manifest { std::string(prefix), count };
}

ErrorOr<void> cleanup(Store& store, std::string_view prefix, std::size_t count)
{
    bool failed = false;
    for (std::size_t index = 0; index < count; ++index) {
        if (!store.remove(chunk_key(prefix, index)))
            failed = true;
    }
    if (failed)
        return unavailable();
    return {};
}

ErrorOr<void> track_cleanup(Store& store, std::string_view manifest_text)
{
    TRY(manifest(manifest_text));
    auto lines = split_lines(TRY(store.get("cleanup")));
    if (std::find(lines.begin(), lines.end(), manifest_text) == lines.end())
        lines.emplace_back(manifest_text);
    auto joined = join_lines(lines);
    if (joined.size() > kMaxCleanupBytes)
        return unavailable();
    return store.set("cleanup", joined);
}

ErrorOr<void> finish_cleanup(Store& store, std::optional<std::string_view> keep)
{
    auto lines = split_lines(TRY(store.get("cleanup")));
    std::vector<std::string> stayed;
    for (auto const& line : lines) {
        auto parsed = manifest(line);
        if (!parsed) {
            // Kept, such a line would block every later read, write and remove of the session for good.
            shared::log::info("account", "dropped a malformed entry of the session cleanup list");
            continue;
        }
        if (keep && parsed->prefix == *keep)
            continue;
        if (!cleanup(store, parsed->prefix, parsed->count))
            stayed.push_back(line);
    }
    if (!stayed.empty()) {
        TRY(store.set("cleanup", join_lines(stayed)));
        return unavailable();
    }
    return store.remove("cleanup");
}

ErrorOr<std::optional<std::string>> read(Store& store)
{
    auto session = TRY(store.get("session"));
    if (!session) {
        TRY(finish_cleanup(store, std::nullopt));
        return std::optional<std::string> {};
    }
    auto current = TRY(manifest(*session));
    TRY(finish_cleanup(store, current.prefix));
    std::string value;
    for (std::size_t index = 0; index < current.count; ++index) {
        auto chunk = TRY(store.get(chunk_key(current.prefix, index)));
        if (!chunk)
            return unavailable();
        value += *chunk;
        if (value.size() > kMaxValueBytes)
            return unavailable();
    }
    return std::optional<std::string> { std::move(value) };
}

ErrorOr<void> write(Store& store, std::string_view value, std::string_view new_prefix)
{
    if (value.empty() || value.size() > kMaxValueBytes)
        return unavailable();
    std::optional<Manifest> old;
    if (auto session = TRY(store.get("session"))) {
        if (auto parsed = manifest(*session))
            old = std::move(*parsed);
    }
    std::optional<std::string_view> old_prefix;
    if (old)
        old_prefix = old->prefix;

    std::vector<std::string_view> chunks;
    for (auto rest = value; !rest.empty();) {
        auto chunk = shared::text::scalar_prefix(rest, kChunkCharacters);
        chunks.push_back(chunk);
        rest.remove_prefix(chunk.size());
    }
    auto const new_manifest = fmt::format("{}:{}", new_prefix, chunks.size());
    TRY(manifest(new_manifest));
    TRY(track_cleanup(store, new_manifest));

    // Until "session" moves, a failure removes what was written of the new set and keeps the old one.
    auto abandon = [&] {
        static_cast<void>(finish_cleanup(store, old_prefix));
        return unavailable();
    };
    for (std::size_t index = 0; index < chunks.size(); ++index) {
        if (!store.set(chunk_key(new_prefix, index), chunks[index]))
            return abandon();
    }
    if (old && !track_cleanup(store, old->text()))
        return abandon();
    if (!store.set("session", new_manifest))
        return abandon();
    return finish_cleanup(store, new_prefix);
}

ErrorOr<void> clear(Store& store)
{
    if (auto session = TRY(store.get("session"))) {
        if (auto parsed = manifest(*session))
            TRY(track_cleanup(store, parsed->text()));
    }
    TRY(store.remove("session"));
    return finish_cleanup(store, std::nullopt);
}

}
