// The audit log: record fields, the argument keys and checked values, rotation and concurrent appends.

#include "modules/local_mcp/calls/audit.h"

#include "shared/paths.h"
#include "support/test_support.h"

#include <fmt/format.h>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace kestrin::modules::local_mcp::calls::audit {
namespace {

using kestrin::testing::TempDir;
using shared::json::Json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;

std::vector<std::string> lines_of(std::filesystem::path const& path)
{
    std::vector<std::string> lines;
    std::ifstream stream(path);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// A record whose line, without its line feed, is `bytes` long.
AuditRecord record_of_size(std::size_t bytes, std::string alias_prefix = "")
{
    AuditRecord record = build_record("", "http", "t", Json::object(), 1, true, std::nullopt, std::nullopt);
    record.alias = alias_prefix;
    auto const base = shared::json::dump_compact(to_json(record)).size();
    record.alias += std::string(bytes - base, 'x');
    return record;
}

TEST(AuditTimestamps, formats)
{
    // 2026-03-05T06:07:31.042Z
    auto const instant = std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year(2026) / 3 / 5).time_since_epoch())
        + 6h + 7min + 31s + 42ms + 999us;
    EXPECT_EQ(format_timestamp(instant, 8h, ZeroOffset::Numeric), "2026-03-05T14:07:31.042+08:00");
    EXPECT_EQ(format_timestamp(instant, 0s, ZeroOffset::Z), "2026-03-05T06:07:31.042Z");
    EXPECT_EQ(format_timestamp(instant, 0s, ZeroOffset::Numeric), "2026-03-05T06:07:31.042+00:00");
    EXPECT_EQ(format_timestamp(instant, -(9h + 30min), ZeroOffset::Numeric), "2026-03-04T20:37:31.042-09:30");
}

TEST(AuditRecord, fields_in_their_order)
{
    auto record = build_record("desktop_mcp_notes_search", "http", "search", Json { { "q", "x" } }, 12, false,
        "upstream_tool_error", "upstream returned isError=true");
    EXPECT_THAT(record.ts, MatchesRegex(R"(20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}[+-][0-9]{2}:[0-9]{2})"));
    EXPECT_THAT(record.ts_utc, MatchesRegex(R"(20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z)"));
    record.ts = "L";
    record.ts_utc = "U";
    EXPECT_EQ(shared::json::dump_compact(to_json(record)),
        R"({"ts":"L","tsUtc":"U","alias":"desktop_mcp_notes_search","provider":"http","tool":"search","argKeys":["q"],)"
        R"("elapsedMs":12,"outcome":"error","errorCode":"upstream_tool_error","reason":"upstream returned isError=true"})");

    auto success = build_record("a", "http", "t", Json::array(), 0, true, std::nullopt, std::nullopt);
    success.ts = "L";
    success.ts_utc = "U";
    EXPECT_EQ(shared::json::dump_compact(to_json(success)),
        R"({"ts":"L","tsUtc":"U","alias":"a","provider":"http","tool":"t","argKeys":[],"elapsedMs":0,"outcome":"ok"})");
}

TEST(AuditRecord, local_and_utc_times_name_one_instant)
{
    auto const record = build_record("a", "http", "t", nullptr, 0, true, std::nullopt, std::nullopt);
    // Milliseconds since the epoch of "YYYY-MM-DDThh:mm:ss.mmm+hh:mm".
    auto const parse = [](std::string const& text) {
        int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0, offset_hours = 0, offset_minutes = 0;
        char sign = '+';
        EXPECT_EQ(std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%d%c%d:%d", &year, &month, &day, &hour, &minute, &second,
                      &millisecond, &sign, &offset_hours, &offset_minutes),
            10)
            << text;
        auto const days = std::chrono::sys_days(std::chrono::year(year) / month / day);
        auto const offset = std::chrono::hours(offset_hours) + std::chrono::minutes(offset_minutes);
        return days + std::chrono::hours(hour) + std::chrono::minutes(minute) + std::chrono::seconds(second)
            + std::chrono::milliseconds(millisecond) - (sign == '-' ? -offset : offset);
    };
    auto const utc = parse(record.ts_utc.substr(0, record.ts_utc.size() - 1) + "+00:00");
    EXPECT_EQ(parse(record.ts), utc);
    EXPECT_NE(utc.time_since_epoch().count(), 0);
}

TEST(AuditRecord, names_are_cut_in_characters_and_the_reason_is_sanitised)
{
    std::string const long_name = std::string(127, 'a') + "\u00e9\u00e9";
    auto const record = build_record(long_name, "stdio", long_name, nullptr, 0, false, "stdio_rpc_error",
        "call failed token=abc, Bearer sk-live-123 for ou_abc");
    EXPECT_EQ(record.alias, std::string(127, 'a') + "\u00e9");
    EXPECT_EQ(record.tool, record.alias);
    EXPECT_EQ(record.reason, "call failed [redacted] Bearer [redacted] for [redacted]");

    auto const blank = build_record("a", "http", "t", nullptr, 0, false, "x", " \n ");
    EXPECT_EQ(blank.reason, std::nullopt);
    EXPECT_FALSE(to_json(blank).contains("reason"));
}

TEST(AuditRecord, no_home_directory_path_reaches_the_log)
{
    kestrin::testing::TempDir directory;
    auto const path = directory / "local-mcp.jsonl";
    auto const home = shared::paths::process_context().home;
    ASSERT_TRUE(home && home->is_absolute() && *home != "/") << "the tests run with a home directory";
    for (auto const& reason : { std::string("open /root/.ssh/id_rsa failed"), "open " + home->native() + "/.ssh/id_rsa failed" }) {
        auto const record = build_record("desktop_mcp_files_read", "stdio", "read", nullptr, 3, false, "stdio_rpc_error", reason);
        EXPECT_EQ(record.reason, "open [redacted] failed");
        append_entry_with_limit(path, record, kAuditLimitBytes);
    }
    EXPECT_THAT(kestrin::testing::read_file(path), ::testing::Not(::testing::HasSubstr("id_rsa")));
}

TEST(AuditArguments, keys)
{
    EXPECT_THAT(argument_keys(Json { { "b", 1 }, { "a", 2 } }), ElementsAre("a", "b"));
    EXPECT_THAT(argument_keys(Json::array({ 1 })), IsEmpty());
    EXPECT_THAT(argument_keys(nullptr), IsEmpty());

    Json many = Json::object();
    for (int index = 0; index < 25; ++index)
        many[fmt::format("k{:02}", 24 - index)] = index;
    std::vector<std::string> first_twenty;
    for (int index = 0; index < 20; ++index)
        first_twenty.push_back(fmt::format("k{:02}", index));
    EXPECT_EQ(argument_keys(many), first_twenty);

    std::string const long_key = std::string(63, 'k') + "\u00fc\u00fc" + std::string(35, 'k');
    EXPECT_THAT(argument_keys(Json { { long_key, 1 } }), ElementsAre(std::string(63, 'k') + "\u00fc"));
    // Names that become equal when cut stay as repeated entries.
    auto const twins = Json { { std::string(64, 'z') + "1", 1 }, { std::string(64, 'z') + "2", 2 } };
    EXPECT_THAT(argument_keys(twins), ElementsAre(std::string(64, 'z'), std::string(64, 'z')));
}

TEST(AuditArguments, safe_values_of_the_calendar_and_task_tools)
{
    struct Case {
        char const* name;
        std::string provider;
        std::string tool;
        Json arguments;
        std::optional<Json> expected;
    };
    Case const cases[] = {
        { "date-time, a word and a number as text", "feishuCli", "create_personal_event",
            { { "start", "2026-03-05T14:00:00+08:00" }, { "end", "tomorrow" }, { "duration_minutes", "30" }, { "title", "secret" } },
            Json { { "duration_minutes", "<invalid_type>" }, { "end", "<redacted:len=8>" }, { "start", "2026-03-05T14:00:00+08:00" } } },
        { "date: prefix", "feishuCli", "create_my_task", { { "due", "date:2026-03-05" } }, Json { { "due", "date:2026-03-05" } } },
        { "white space only", "feishuCli", "create_my_task", { { "due", "  " } }, Json { { "due", "" } } },
        { "trimmed", "feishuCli", "create_my_task", { { "due", " 2026/03/05 " } }, Json { { "due", "2026/03/05" } } },
        { "a number", "feishuCli", "create_my_task", { { "due", 5 } }, Json { { "due", "<invalid_type>" } } },
        { "41 bytes", "feishuCli", "create_my_task", { { "due", "2026-03-05T14:00:00.000000000000000+08:00" } },
            Json { { "due", "<redacted:len=41>" } } },
        { "40 bytes", "feishuCli", "create_my_task", { { "due", "2026-03-05T14:00:00.00000000000000+08:00" } },
            Json { { "due", "2026-03-05T14:00:00.00000000000000+08:00" } } },
        { "characters counted, not bytes", "feishuCli", "list_calendar_events", { { "start", "\u00e9t\u00e9" } },
            Json { { "start", "<redacted:len=3>" } } },
        { "nulls stay null, numbers stay", "feishuCli", "find_calendar_free_time",
            { { "start", nullptr }, { "duration_minutes", 45.5 }, { "end", true } },
            Json { { "duration_minutes", 45.5 }, { "end", "<invalid_type>" }, { "start", nullptr } } },
        { "a null duration", "feishuCli", "find_calendar_free_time", { { "duration_minutes", nullptr } },
            Json { { "duration_minutes", nullptr } } },
        { "another tool", "feishuCli", "list_my_tasks", { { "due", "2026-03-05" } }, std::nullopt },
        { "another provider", "http", "create_my_task", { { "due", "2026-03-05" } }, std::nullopt },
        { "none of the four", "feishuCli", "create_my_task", { { "title", "x" } }, std::nullopt },
        { "not an object", "feishuCli", "create_my_task", Json::array({ "2026" }), std::nullopt },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(safe_arguments(test.provider, test.tool, test.arguments), test.expected);
    }
    auto const record = build_record("a", "feishuCli", "create_personal_event",
        Json { { "start", "2026-03-05" }, { "end", "x" }, { "duration_minutes", 1 } }, 0, true, std::nullopt, std::nullopt);
    EXPECT_THAT(shared::json::dump_compact(to_json(record)),
        ::testing::HasSubstr(R"("safeArgs":{"duration_minutes":1,"end":"<redacted:len=1>","start":"2026-03-05"},"elapsedMs")"));
}

TEST(AuditAppend, rotation_at_the_limit)
{
    TempDir directory;
    auto const path = directory / "runtime" / "logs" / "local-mcp.jsonl";
    auto const rotated = directory / "runtime" / "logs" / "local-mcp.jsonl.1";

    // An empty directory tree: created, and the first line written.
    append_entry_with_limit(path, record_of_size(200, "first"), kAuditLimitBytes);
    EXPECT_EQ(lines_of(path).size(), 1u);

    // 1 048 000 bytes and a 600-byte record: rotated, the older generation replaced.
    kestrin::testing::write_file(rotated, "old\n");
    kestrin::testing::write_file(path, std::string(1'048'000 - 1, 'p') + "\n");
    append_entry_with_limit(path, record_of_size(599, "second"), kAuditLimitBytes);
    EXPECT_EQ(std::filesystem::file_size(rotated), 1'048'000u);
    EXPECT_EQ(std::filesystem::file_size(path), 600u);

    // A line that ends exactly at the limit is appended; one byte more rotates.
    kestrin::testing::write_file(path, std::string(800 - 1, 'p') + "\n");
    append_entry_with_limit(path, record_of_size(223), 1024);
    EXPECT_EQ(std::filesystem::file_size(path), 1024u);
    kestrin::testing::write_file(path, std::string(800 - 1, 'p') + "\n");
    append_entry_with_limit(path, record_of_size(224), 1024);
    EXPECT_EQ(std::filesystem::file_size(path), 225u);
    EXPECT_EQ(std::filesystem::file_size(rotated), 800u);

    // An empty file takes a record larger than the limit.
    kestrin::testing::write_file(path, "");
    append_entry_with_limit(path, record_of_size(2'000'000), kAuditLimitBytes);
    EXPECT_EQ(std::filesystem::file_size(path), 2'000'001u);
    EXPECT_EQ(std::filesystem::file_size(rotated), 800u);
}

TEST(AuditAppend, a_blocked_directory_is_silent)
{
    TempDir directory;
    kestrin::testing::write_file(directory / "runtime", "a regular file where the directory should be");
    auto const path = directory / "runtime" / "logs" / "local-mcp.jsonl";
    append_entry_with_limit(path, record_of_size(200), kAuditLimitBytes);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(AuditAppend, concurrent_appends_leave_whole_lines_and_rotate_once_per_overflow)
{
    TempDir directory;
    auto const path = directory / "local-mcp.jsonl";
    constexpr int kThreads = 8;
    constexpr int kAppends = 2000;
    constexpr std::uint64_t kLimit = 64 * 1024;
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&, thread] {
            for (int index = 0; index < kAppends; ++index) {
                auto record = build_record(fmt::format("{}:{}", thread, index), "http", "t", nullptr, 0, true, std::nullopt, std::nullopt);
                append_entry_with_limit(path, record, kLimit);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    auto const current = lines_of(path);
    auto const older = lines_of(directory / "local-mcp.jsonl.1");
    ASSERT_FALSE(current.empty());
    ASSERT_FALSE(older.empty());
    std::map<int, int> last_index;
    for (auto const* lines : { &older, &current }) {
        for (auto const& line : *lines) {
            auto parsed = shared::json::parse(line);
            ASSERT_TRUE(parsed.has_value()) << line;
            auto const alias = (*parsed)["alias"].get<std::string>();
            auto const thread = std::stoi(alias.substr(0, alias.find(':')));
            auto const index = std::stoi(alias.substr(alias.find(':') + 1));
            // Each thread's lines follow each other in its own order across both files.
            if (last_index.contains(thread))
                EXPECT_GT(index, last_index[thread]);
            last_index[thread] = index;
        }
    }
    EXPECT_LE(std::filesystem::file_size(path), kLimit);
    EXPECT_LE(std::filesystem::file_size(directory / "local-mcp.jsonl.1"), kLimit);
    // The older file was full when it was moved: a second rotation for the same overflow would have left it
    // holding a few lines only.
    EXPECT_GT(std::filesystem::file_size(directory / "local-mcp.jsonl.1") + current.front().size() + 1, kLimit);
}

}
}
