#pragma once
// Sending chat messages: staging the page's files as uploads, the skill and attachment context block appended
// to each message, "chat.send" with the run registered for streaming, and aborting a run.

#include "modules/openclaw/connection.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::modules::openclaw {

struct OpenClawChatAttachment {
    std::string id;
    std::string file_name;
    std::optional<std::string> mime_type;
    std::uint64_t size_bytes { 0 };
    std::string path;
    std::string sha256;
    std::string kind;

    bool operator==(OpenClawChatAttachment const&) const = default;
};
void to_json(OrderedJson&, OpenClawChatAttachment const&);

inline constexpr std::uint64_t kMaxAttachmentBytes = 50ull * 1024 * 1024;

// The five sanitising steps; at most 160 characters.
std::string sanitize_attachment_file_name(std::string_view name);
// "zip", "tar.gz", "tar" or "file".
std::string attachment_kind(std::string_view file_name, std::optional<std::string> const& mime_type);
ErrorOr<OpenClawChatAttachment> stage_attachment(GatewayHost const&, std::string_view file_name, std::optional<std::string> const& mime_type,
    std::string_view base64_data);
// Fails with "Attachment is not a staged upload: <id>" unless the record names a file that staging wrote.
ErrorOr<void> verify_staged_attachment(GatewayHost const&, OpenClawChatAttachment const&);

struct SkillSummary {
    std::string id;
    std::string name;
    std::optional<std::string> description;
    std::string directory;
};

bool message_mentions_skill_management(std::string_view message);
std::filesystem::path gateway_workspace_dir(GatewayHost const&);
// Nothing when the directory holds no skill file; an error when the file cannot be read as UTF-8.
ErrorOr<std::optional<SkillSummary>> read_skill_summary(std::filesystem::path const& directory);
// The context block, or nothing (another agent, or the skills cannot be read).
std::optional<std::string> build_skill_management_context(GatewayHost const&, std::string_view agent_id,
    std::vector<OpenClawChatAttachment> const& attachments, bool skill_management);

struct SendMessageRequest {
    std::string session_key;
    std::string message;
    std::optional<std::string> idempotency_key;
    std::optional<std::string> thinking;
    std::vector<OpenClawChatAttachment> attachments;
};
shared::async::Task<ErrorOr<Json>> send_message(shell::AppHandle&, std::shared_ptr<OpenClawChatState>, SendMessageRequest);
shared::async::Task<ErrorOr<Json>> abort_session(shell::AppHandle&, std::shared_ptr<OpenClawChatState>, std::string session_key,
    std::optional<std::string> run_id);

}
