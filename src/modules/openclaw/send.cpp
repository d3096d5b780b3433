#include "modules/openclaw/send.h"

#include "modules/openclaw/files.h"
#include "modules/openclaw/lifecycle.h"
#include "modules/openclaw/requests.h"
#include "modules/openclaw/sessions.h"
#include "shared/blocking.h"
#include "shared/crypto.h"
#include "shared/ids.h"
#include "shared/text.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <tuple>
#include <sys/stat.h>
#include <unicode/utf8.h>
#include <unistd.h>

namespace kestrin::modules::openclaw {

namespace {

constexpr std::size_t kFileNameCharacters = 160;
// NAME_MAX of Linux file systems: 160 characters of three UTF-8 bytes each would not fit.
constexpr std::size_t kFileNameBytes = 255;

std::vector<char32_t> code_points(std::string_view text)
{
    std::vector<char32_t> points;
    std::int32_t index = 0;
    auto length = static_cast<std::int32_t>(text.size());
    while (index < length) {
        UChar32 c = 0;
        U8_NEXT(reinterpret_cast<std::uint8_t const*>(text.data()), index, length, c);
        points.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(c));
    }
    return points;
}

std::string to_utf8(std::vector<char32_t> const& points)
{
    std::string text;
    for (auto c : points) {
        std::uint8_t buffer[4];
        std::int32_t offset = 0;
        UBool error = false;
        U8_APPEND(buffer, offset, 4, static_cast<UChar32>(c), error);
        text.append(reinterpret_cast<char const*>(buffer), static_cast<std::size_t>(offset));
    }
    return text;
}

std::string trim_characters(std::string_view text, std::string_view characters)
{
    auto begin = text.find_first_not_of(characters);
    if (begin == std::string_view::npos)
        return {};
    auto end = text.find_last_not_of(characters);
    return std::string(text.substr(begin, end - begin + 1));
}

Error system_error(int code) { return Error::from_message(std::strerror(code)); }

ErrorOr<void> make_private_directory(std::filesystem::path const& directory)
{
    if (::mkdir(directory.c_str(), 0700) == 0)
        return {};
    if (errno != EEXIST)
        return system_error(errno);
    struct stat info {};
    if (::lstat(directory.c_str(), &info) != 0)
        return system_error(errno);
    if (!S_ISDIR(info.st_mode))
        return system_error(ENOTDIR);
    return {};
}

ErrorOr<void> write_new_private_file(std::filesystem::path const& path, std::string_view bytes)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return system_error(errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto count = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            int code = errno;
            ::close(fd);
            return system_error(code);
        }
        done += static_cast<std::size_t>(count);
    }
    if (::close(fd) != 0)
        return system_error(errno);
    return {};
}

bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

std::string skill_id(std::optional<std::string> const& component)
{
    std::string id;
    for (unsigned char c : component.value_or("skill")) {
        if (std::isalnum(c) && c < 0x80) {
            id.push_back(static_cast<char>(std::tolower(c)));
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '-' || c == '_') {
            if (!id.empty() && id.back() != '-')
                id.push_back('-');
        }
    }
    while (!id.empty() && id.back() == '-')
        id.pop_back();
    return id.empty() ? std::string("skill") : id;
}

bool is_file(std::filesystem::path const& path)
{
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

}

void to_json(OrderedJson& json, OpenClawChatAttachment const& attachment)
{
    json = OrderedJson::object();
    json["id"] = attachment.id;
    json["fileName"] = attachment.file_name;
    if (attachment.mime_type)
        json["mimeType"] = *attachment.mime_type;
    json["sizeBytes"] = attachment.size_bytes;
    json["path"] = attachment.path;
    json["sha256"] = attachment.sha256;
    json["kind"] = attachment.kind;
}

std::string sanitize_attachment_file_name(std::string_view name)
{
    std::string slashed(name);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    auto last = slashed.rfind('/');
    std::string base = last == std::string::npos ? slashed : slashed.substr(last + 1);
    std::string trimmed(shared::text::trim(base));
    if (trimmed.empty() || trimmed == "." || trimmed == "..")
        trimmed = "attachment";
    auto points = code_points(trimmed);
    for (auto& c : points) {
        bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
        if (control || std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos)
            c = U'-';
    }
    auto replaced = to_utf8(points);
    auto stripped = std::string(shared::text::trim(trim_characters(replaced, " -.")));
    if (stripped.empty())
        stripped = "attachment";
    auto kept = code_points(stripped);
    if (kept.size() > kFileNameCharacters)
        kept.resize(kFileNameCharacters);
    auto cut = to_utf8(kept);
    while (cut.size() > kFileNameBytes) {
        kept.pop_back();
        cut = to_utf8(kept);
    }
    if (cut.size() == stripped.size())
        return cut;
    // A cut may end on what the trimming above removes; the name must come out of sanitising unchanged when it
    // travels back with the message, so the cut is trimmed the same way.
    return std::string(shared::text::trim(trim_characters(cut, " -.")));
}

std::string attachment_kind(std::string_view file_name, std::optional<std::string> const& mime_type)
{
    auto name = shared::text::ascii_lower(file_name);
    auto media = shared::text::ascii_lower(mime_type.value_or(""));
    if (ends_with(name, ".zip") || media.find("zip") != std::string::npos)
        return "zip";
    if (ends_with(name, ".tar.gz") || ends_with(name, ".tgz"))
        return "tar.gz";
    if (ends_with(name, ".tar"))
        return "tar";
    return "file";
}

ErrorOr<OpenClawChatAttachment> stage_attachment(GatewayHost const& host, std::string_view file_name, std::optional<std::string> const& mime_type,
    std::string_view base64_data)
{
    auto comma = base64_data.find(',');
    auto payload = shared::text::trim(comma == std::string_view::npos ? base64_data : base64_data.substr(comma + 1));
    if (payload.empty())
        return Error::from_message("Attachment data cannot be empty.");
    auto bytes = shared::crypto::base64_decode_strict(payload);
    if (!bytes)
        return Error::from_message("Failed to decode attachment data: " + bytes.error().message);
    if (bytes->empty())
        return Error::from_message("Attachment data cannot be empty.");
    if (bytes->size() > kMaxAttachmentBytes)
        return Error::from_message(fmt::format("Attachment is too large. Maximum size is {} MB.", kMaxAttachmentBytes / (1024 * 1024)));

    OpenClawChatAttachment attachment;
    attachment.id = shared::ids::uuid_v4();
    attachment.file_name = sanitize_attachment_file_name(file_name);
    // Uploads are the user's private files: the folders are 0700, the files 0600.
    auto state_dir = desktop_state_dir(host);
    auto uploads = state_dir / "uploads";
    auto directory = uploads / attachment.id;
    auto created = openclaw::create_directories(state_dir);
    if (created)
        created = make_private_directory(uploads);
    if (created)
        created = make_private_directory(directory);
    if (!created)
        return Error::from_message("Failed to create upload directory: " + created.error().message);
    auto path = directory / attachment.file_name;
    if (auto written = write_new_private_file(path, *bytes); !written) {
        // The id is new, so its folder and what is in it are this staging's own.
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
        return Error::from_message(fmt::format("Failed to write attachment '{}': {}", path_text(path), written.error().message));
    }
    attachment.sha256 = shared::crypto::sha256_hex(*bytes);
    if (mime_type)
        attachment.mime_type = shared::text::trimmed_or_none(*mime_type);
    attachment.size_bytes = bytes->size();
    attachment.path = path_text(path);
    attachment.kind = attachment_kind(attachment.file_name, attachment.mime_type);
    return attachment;
}

ErrorOr<void> verify_staged_attachment(GatewayHost const& host, OpenClawChatAttachment const& attachment)
{
    auto refused = Error::from_message("Attachment is not a staged upload: " + attachment.id);
    auto id = shared::ids::parse_uuid(attachment.id);
    if (!id || *id != attachment.id)
        return refused;
    if (sanitize_attachment_file_name(attachment.file_name) != attachment.file_name)
        return refused;
    auto expected = desktop_state_dir(host) / "uploads" / attachment.id / attachment.file_name;
    if (attachment.path != path_text(expected))
        return refused;
    struct stat info {};
    if (::lstat(expected.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != attachment.size_bytes)
        return refused;
    return {};
}

bool message_mentions_skill_management(std::string_view message)
{
    auto lowered = shared::text::ascii_lower(message);
    for (auto word : { "skill", "skills", "install", "delete", "remove", "uninstall", "zip", "archive", "技能", "安装", "删除", "移除", "卸载", "压缩包", "附件" }) {
        if (lowered.find(word) != std::string::npos)
            return true;
    }
    return false;
}

std::filesystem::path gateway_workspace_dir(GatewayHost const& host) { return openclaw_home_dir(host) / "workspace"; }

ErrorOr<std::optional<SkillSummary>> read_skill_summary(std::filesystem::path const& directory)
{
    std::filesystem::path file;
    if (is_file(directory / "SKILL.md"))
        file = directory / "SKILL.md";
    else if (is_file(directory / "skill.md"))
        file = directory / "skill.md";
    else
        return std::optional<SkillSummary> {};
    auto text = TRY(read_utf8_file(file));

    std::optional<std::string> title;
    std::optional<std::string> description;
    std::size_t start = 0;
    while (start <= text.size() && !(title && description)) {
        auto end = text.find('\n', start);
        auto line = shared::text::trim(std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? text.size() + 1 : end + 1;
        if (line.empty() || line == "---")
            continue;
        if (!title && line.starts_with('#')) {
            title = std::string(shared::text::trim(line.substr(line.find_first_not_of('#') == std::string_view::npos ? line.size() : line.find_first_not_of('#'))));
            continue;
        }
        if (!description) {
            bool marked = line.starts_with('#') || line.starts_with('-') || line.starts_with('*') || line.starts_with('`');
            if (!marked && line.find(':') == std::string_view::npos)
                description = std::string(line);
        }
    }

    std::optional<std::string> component;
    auto last = directory.filename().empty() ? directory.parent_path().filename() : directory.filename();
    if (!last.empty() && shared::text::is_valid_utf8(last.native()))
        component = last.native();
    SkillSummary summary;
    summary.id = skill_id(component);
    summary.name = title ? *title : component.value_or("skill");
    summary.description = std::move(description);
    summary.directory = path_text(directory);
    return std::optional(std::move(summary));
}

std::optional<std::string> build_skill_management_context(GatewayHost const& host, std::string_view agent_id,
    std::vector<OpenClawChatAttachment> const& attachments, bool skill_management)
{
    if (agent_id != kDesktopAgent)
        return std::nullopt;
    auto workspace = gateway_workspace_dir(host);
    auto skills_dir = workspace / "skills";
    std::vector<SkillSummary> skills;
    std::error_code error;
    if (std::filesystem::is_directory(skills_dir, error)) {
        auto own = read_skill_summary(skills_dir);
        if (!own)
            return std::nullopt;
        if (*own)
            skills.push_back(std::move(**own));
        std::filesystem::directory_iterator listing(skills_dir, error);
        if (error)
            return std::nullopt;
        std::vector<std::filesystem::path> entries;
        for (; listing != std::filesystem::directory_iterator(); listing.increment(error)) {
            if (error)
                break;
            entries.push_back(listing->path());
        }
        std::sort(entries.begin(), entries.end(), [](auto const& a, auto const& b) { return a.filename().native() < b.filename().native(); });
        for (auto const& entry : entries) {
            auto const name = entry.filename().native();
            if (!shared::text::is_valid_utf8(name) || name.starts_with('.'))
                continue;
            if (!std::filesystem::is_directory(entry, error))
                continue;
            auto summary = read_skill_summary(entry);
            if (!summary)
                return std::nullopt;
            if (*summary)
                skills.push_back(std::move(**summary));
        }
    }
    // By lower-cased name, then id; equal pairs keep their listing order.
    std::vector<std::tuple<std::string, std::string, std::size_t>> order;
    for (std::size_t index = 0; index < skills.size(); ++index)
        order.emplace_back(shared::text::unicode_lower(skills[index].name), skills[index].id, index);
    std::sort(order.begin(), order.end());
    std::vector<SkillSummary> sorted;
    for (auto const& [name, id, index] : order)
        sorted.push_back(std::move(skills[index]));
    skills = std::move(sorted);
    skills.erase(std::unique(skills.begin(), skills.end(), [](auto const& a, auto const& b) { return a.id == b.id; }), skills.end());

    std::vector<std::string> skill_lines;
    for (auto const& skill : skills) {
        auto description = skill.description ? shared::text::trimmed_or_none(*skill.description) : std::nullopt;
        skill_lines.push_back(fmt::format("- {} ({}) - {}; path={}", skill.name, skill.id, description.value_or("no description"), skill.directory));
    }
    std::vector<std::string> attachment_lines;
    for (auto const& attachment : attachments)
        attachment_lines.push_back(fmt::format("- {} [{}; {} bytes; sha256={}] path={}", attachment.file_name, attachment.kind, attachment.size_bytes,
            attachment.sha256, attachment.path));
    auto skill_text = skill_lines.empty() ? std::string("- 当前 Agent 暂无已安装 skill。") : fmt::format("{}", fmt::join(skill_lines, "\n"));
    auto attachment_text = attachment_lines.empty() ? std::string("- 本轮没有上传附件。") : fmt::format("{}", fmt::join(attachment_lines, "\n"));
    std::string rules = skill_management
        ? "处理规则:\n"
          "- 如果用户要求安装 skill，请由 OpenClaw 根据用户请求自行查找、下载、安装或使用本轮列出的附件/本地路径。\n"
          "- 如果附件是 skill 压缩包，请先检查压缩包内是否存在 SKILL.md 或 skill.md，再安全解压到 Agent skills directory 下的单独目录，必须防止路径穿越。\n"
          "- 如果用户要求删除/卸载 skill，只能删除 Agent skills directory 下与用户指定 id 或名称明确匹配的 skill 目录；不得删除 workspace 根目录或其它 Agent 的目录。\n"
          "- 如果目标 skill 或安装包不明确，请先询问用户确认。\n"
        : "处理规则:\n"
          "- 根据用户当前任务，在当前已安装 skills 中自行判断是否需要使用 skill；桌面端不会为你指定具体 skill。\n"
          "- 如果刚安装、启用、禁用或更新了 skill，请按当前 skill 清单重新判断，旧会话不应依赖创建时的 skill 快照。\n";
    return fmt::format("\n\n---\n[Kestrin Desktop 自动附加的 skill/附件上下文]\n当前桌面会话 Agent: {}\nAgent workspace: {}\nAgent skills directory: {}\n"
                       "当前已安装 skills:\n{}\n本轮上传附件:\n{}\n{}[/Kestrin Desktop 自动附加上下文]",
        agent_id, path_text(workspace), path_text(skills_dir), skill_text, attachment_text, rules);
}

shared::async::Task<ErrorOr<Json>> send_message(shell::AppHandle& app, std::shared_ptr<OpenClawChatState> state, SendMessageRequest request)
{
    CO_TRY_ASSIGN(auto key, non_blank_session_key(request.session_key));
    CO_TRY_ASSIGN(auto validated, validate_fixed_session_key(request.session_key));
    if (shared::text::trim(request.message).empty())
        co_return Error::from_message("Message cannot be empty.");
    auto idempotency_key = request.idempotency_key ? shared::text::trimmed_or_none(*request.idempotency_key) : std::nullopt;
    if (!idempotency_key)
        idempotency_key = generate_idempotency_key();
    for (auto const& attachment : request.attachments)
        CO_TRY(verify_staged_attachment(state->host(), attachment));

    bool skill_management = !request.attachments.empty() || message_mentions_skill_management(request.message);
    auto message = request.message;
    if (auto block = build_skill_management_context(state->host(), validated.agent_id, request.attachments, skill_management))
        message += *block;
    Json params { { "sessionKey", key }, { "message", std::move(message) }, { "idempotencyKey", *idempotency_key } };
    if (request.thinking) {
        if (auto thinking = shared::text::trimmed_or_none(*request.thinking))
            params["thinking"] = *thinking;
    }
    CO_TRY_ASSIGN(auto payload, co_await request_gateway(app, state, "chat.send", std::move(params), 120000));
    auto run_id = response_run_id(payload);
    if (!run_id)
        co_return payload;
    auto connection = co_await ensure_gateway_connection(app, state);
    if (!connection) {
        emit_debug(app, "warn", "gateway",
            "Could not remember run on realtime connection; returning non-streaming response: " + connection.error().message);
        if (payload.is_object()) {
            payload.erase("runId");
            payload["gatewayRealtime"] = false;
        }
        co_return payload;
    }
    connection->runs().insert(*run_id, key);
    if (payload.is_object() && (!payload.contains("runId") || !payload["runId"].is_string()))
        payload["runId"] = *run_id;
    co_return payload;
}

shared::async::Task<ErrorOr<Json>> abort_session(shell::AppHandle& app, std::shared_ptr<OpenClawChatState> state, std::string session_key,
    std::optional<std::string> run_id_argument)
{
    CO_TRY_ASSIGN(auto key, non_blank_session_key(session_key));
    CO_TRY(validate_fixed_session_key(session_key));
    auto run_id = run_id_argument ? shared::text::trimmed_or_none(*run_id_argument) : std::nullopt;
    MethodAttempts attempts;
    if (run_id)
        attempts.push_back({ "chat.abort", Json { { "sessionKey", key }, { "runId", *run_id } } });
    attempts.push_back({ "chat.abort", Json { { "sessionKey", key } } });
    attempts.push_back({ "sessions.abort", Json { { "key", key } } });
    attempts.push_back({ "sessions.abort", Json { { "sessionKey", key } } });
    auto aborted = co_await request_with_method_fallback(app, state, std::move(attempts), 3000);
    if (aborted)
        co_return aborted;
    auto gateway_error = std::move(aborted).error().message;
    emit_debug(app, "warn", "gateway", "Gateway abort failed, falling back to tasks cancel: " + gateway_error);
    auto lookup = run_id.value_or(key);
    // The id becomes an argument word of `openclaw tasks cancel`; one that could pass for an option gets no fallback.
    if (!is_plain_argument_word(lookup))
        co_return Error::from_message(std::move(gateway_error));
    auto cancel = [host = state->host(), lookup] { return run_openclaw_text(host, { "tasks", "cancel", lookup }); };
    CO_TRY_ASSIGN(auto detail, co_await shared::async::spawn_blocking_or_message(std::move(cancel), "Failed to join OpenClaw task cancel task: "));
    co_return Json { { "status", "cancelled" }, { "source", "tasks.cancel" }, { "lookup", lookup }, { "detail", detail }, { "gatewayError", gateway_error } };
}

}
