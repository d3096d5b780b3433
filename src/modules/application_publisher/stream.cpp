#include "modules/application_publisher/stream.h"

#include "shared/text.h"

#include <algorithm>
#include <initializer_list>

namespace kestrin::modules::application_publisher {

namespace {

using shared::json::Json;

bool only_members(Json const& line, std::initializer_list<std::string_view> members)
{
    for (auto const& [key, ignored] : line.items()) {
        if (std::ranges::find(members, std::string_view(key)) == members.end())
            return false;
    }
    return true;
}

// A text member (required), or nothing when it is missing or not text.
std::optional<std::string_view> text_member(Json const& line, char const* key)
{
    auto found = line.find(key);
    if (found == line.end() || !found->is_string())
        return std::nullopt;
    return std::string_view(found->get_ref<std::string const&>());
}

// An object member of at most `limit` members; absent counts as empty unless required.
bool object_member_ok(Json const& line, char const* key, std::size_t limit, bool required)
{
    auto found = line.find(key);
    if (found == line.end())
        return !required;
    return found->is_object() && found->size() <= limit;
}

std::optional<bool> ok_member(Json const& line)
{
    auto found = line.find("ok");
    if (found == line.end() || !found->is_boolean())
        return std::nullopt;
    return found->get<bool>();
}

bool is_code(std::string_view code)
{
    return !code.empty() && code.size() <= 128
        && std::ranges::all_of(code, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// The line's kind when it keeps its type's rules: none for a progress line, the terminal kind otherwise.
std::optional<std::optional<TerminalKind>> check_event(Json const& line)
{
    if (!line.is_object())
        return std::nullopt;
    auto type = text_member(line, "type");
    if (!type)
        return std::nullopt;
    if (*type == "progress") {
        auto stage = text_member(line, "stage");
        auto message = text_member(line, "message");
        if (!only_members(line, { "type", "stage", "message", "data" }) || !stage || !message)
            return std::nullopt;
        if (!is_valid_event_text(*stage, 128) || !is_valid_event_text(*message, 4096) || !object_member_ok(line, "data", 32, false))
            return std::nullopt;
        return std::optional<TerminalKind>();
    }
    if (*type == "result") {
        if (!only_members(line, { "type", "ok", "data" }) || ok_member(line) != true || !object_member_ok(line, "data", 128, true))
            return std::nullopt;
        return std::optional(TerminalKind::Result);
    }
    if (*type == "error") {
        auto code = text_member(line, "code");
        auto message = text_member(line, "message");
        if (!only_members(line, { "type", "ok", "code", "message", "details" }) || ok_member(line) != false || !code || !message)
            return std::nullopt;
        if (!is_code(*code) || !is_valid_event_text(*message, 4096) || !object_member_ok(line, "details", 128, false))
            return std::nullopt;
        return std::optional(TerminalKind::Error);
    }
    return std::nullopt;
}

}

bool is_valid_event_text(std::string_view text, std::size_t limit)
{
    return text.size() <= limit && !shared::text::trim(text).empty() && text.find('\0') == std::string_view::npos;
}

bool drain_publish_events(std::deque<distribution::LineChannel::Item>& items, PublishStreamState& state, PublishEventSink const& sink)
{
    while (!items.empty()) {
        auto item = std::move(items.front());
        items.pop_front();
        if (!item || item->empty() || item->size() > kPublishLineLimit || state.terminal)
            return true;
        state.line_count += 1;
        if (state.line_count > kPublishLinesLimit)
            return true;
        auto parsed = shared::json::parse(*item);
        if (!parsed)
            return true;
        auto kind = check_event(*parsed);
        if (!kind)
            return true;
        if (*kind) {
            state.terminal = **kind;
            state.terminal_event = *parsed;
        }
        if (sink)
            sink(state.line_count, *parsed);
    }
    return false;
}

Json emit_cancelled_event(PublishEventSink const& sink, std::uint64_t sequence)
{
    Json event = { { "code", "operation_cancelled" }, { "message", "Application 发布操作已取消" }, { "ok", false }, { "type", "error" } };
    if (sink)
        sink(sequence, event);
    return event;
}

shared::json::OrderedJson publish_event_payload(std::string const& operation_id, std::string_view action, std::uint64_t sequence, Json const& event)
{
    shared::json::OrderedJson payload = shared::json::OrderedJson::object();
    payload["operationId"] = operation_id;
    payload["action"] = action;
    payload["sequence"] = sequence;
    payload["event"] = shared::json::OrderedJson(event);
    return payload;
}

}
