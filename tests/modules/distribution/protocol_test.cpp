#include "modules/distribution/protocol.h"

#include "support/test_support.h"

namespace kestrin::modules::distribution {
namespace {

using kestrin::testing::ErrorIs;
using kestrin::testing::IsOkAndHolds;
using ::testing::Eq;

struct ProgressCase {
    char const* name;
    std::string line;
    enum { Valid, NotProgress, Invalid } expected;
};

class ProgressLines : public ::testing::TestWithParam<ProgressCase> { };

TEST_P(ProgressLines, are_classified)
{
    auto const& param = GetParam();
    auto kind = parse_install_progress(param.line);
    switch (param.expected) {
    case ProgressCase::Valid:
        EXPECT_TRUE(std::holds_alternative<SdkApplicationInstallProgress>(kind));
        break;
    case ProgressCase::NotProgress:
        EXPECT_TRUE(std::holds_alternative<NotProgressLine>(kind));
        break;
    case ProgressCase::Invalid:
        EXPECT_TRUE(std::holds_alternative<InvalidProgressLine>(kind));
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Protocol, ProgressLines,
    ::testing::Values(ProgressCase { "plain", R"({"type":"progress","stage":"download","message":"m"})", ProgressCase::Valid },
        ProgressCase { "largest_counter", R"({"type":"progress","stage":"s","message":"m","data":{"downloaded_bytes":9007199254740991}})", ProgressCase::Valid },
        ProgressCase { "counter_of_2_to_53", R"({"type":"progress","stage":"s","message":"m","data":{"downloaded_bytes":9007199254740992}})", ProgressCase::Invalid },
        ProgressCase { "fraction", R"({"type":"progress","stage":"s","message":"m","data":{"downloaded_bytes":5.0}})", ProgressCase::Invalid },
        ProgressCase { "exponent", R"({"type":"progress","stage":"s","message":"m","data":{"total_steps":1e3}})", ProgressCase::Invalid },
        ProgressCase { "negative", R"({"type":"progress","stage":"s","message":"m","data":{"total_steps":-1}})", ProgressCase::Invalid },
        ProgressCase { "string_counter", R"({"type":"progress","stage":"s","message":"m","data":{"stage_total":"3"}})", ProgressCase::Invalid },
        ProgressCase { "null_counter", R"({"type":"progress","stage":"s","message":"m","data":{"downloaded_bytes":null}})", ProgressCase::Valid },
        ProgressCase { "extra_key_in_data", R"({"type":"progress","stage":"s","message":"m","data":{"percent":3}})", ProgressCase::Valid },
        ProgressCase { "extra_top_level_key", R"({"type":"progress","stage":"s","message":"m","percent":3})", ProgressCase::Invalid },
        ProgressCase { "data_array", R"({"type":"progress","stage":"s","message":"m","data":[]})", ProgressCase::Invalid },
        ProgressCase { "stage_of_129_bytes", R"({"type":"progress","stage":")" + std::string(129, 's') + R"(","message":"m"})", ProgressCase::Invalid },
        ProgressCase { "stage_of_128_bytes", R"({"type":"progress","stage":")" + std::string(128, 's') + R"(","message":"m"})", ProgressCase::Valid },
        ProgressCase { "blank_stage", R"({"type":"progress","stage":"   ","message":"m"})", ProgressCase::Invalid },
        ProgressCase { "missing_message", R"({"type":"progress","stage":"s"})", ProgressCase::Invalid },
        ProgressCase { "result_line", R"({"type":"result","ok":true,"data":{}})", ProgressCase::NotProgress },
        ProgressCase { "array", R"([1,2])", ProgressCase::NotProgress },
        ProgressCase { "not_json", R"({"type":"progress")", ProgressCase::Invalid }),
    [](auto const& info) { return std::string(info.param.name); });

TEST(Protocol, progress_counters_are_read_in_order_and_written_back_with_nulls)
{
    auto kind = parse_install_progress(R"({"type":"progress","stage":"s","message":"m","data":{"downloaded_bytes":5,"stage_total":9}})");
    ASSERT_TRUE(std::holds_alternative<SdkApplicationInstallProgress>(kind));
    auto const& progress = std::get<SdkApplicationInstallProgress>(kind);
    EXPECT_EQ(progress.downloaded_bytes, 5u);
    EXPECT_EQ(progress.stage_total, 9u);
    EXPECT_EQ(shared::json::dump_compact(shared::json::OrderedJson(progress)),
        R"({"stage":"s","message":"m","downloaded_bytes":5,"total_bytes":null,"download_attempt":null,"completed_steps":null,)"
        R"("total_steps":null,"completed_items":null,"total_items":null,"stage_completed":null,"stage_total":9})");
}

struct ResultCase {
    char const* name;
    std::string output;
    bool exit_success;
    std::string expected_code; // empty: the data {"x":1}
};

class FinishedOutput : public ::testing::TestWithParam<ResultCase> { };

TEST_P(FinishedOutput, becomes_data_or_error)
{
    auto const& param = GetParam();
    auto result = parse_jsonl_data(param.output, param.exit_success);
    if (param.expected_code.empty())
        EXPECT_THAT(result, IsOkAndHolds(Eq(shared::json::Json { { "x", 1 } })));
    else
        EXPECT_THAT(result, ErrorIs(param.expected_code, ::testing::_));
}

std::string const kResult = R"({"type":"result","ok":true,"data":{"x":1}})";
std::string const kError = R"({"type":"error","ok":false,"code":"remote_error","message":"down"})";

INSTANTIATE_TEST_SUITE_P(Protocol, FinishedOutput,
    ::testing::Values(ResultCase { "result_with_final_line_feed", kResult + "\n", true, "" },
        ResultCase { "result_without_final_line_feed", kResult, true, "" },
        ResultCase { "carriage_return_removed", kResult + "\r\n", true, "" },
        ResultCase { "progress_lines_skipped", R"({"type":"progress"})"
                                                 "\n"
                + kResult + "\n",
            true, "" },
        ResultCase { "result_with_failed_exit", kResult + "\n", false, "distribution_output_invalid" },
        ResultCase { "error_with_success", kError + "\n", true, "remote_error" },
        ResultCase { "error_with_failure", kError + "\n", false, "remote_error" },
        ResultCase { "two_results", kResult + "\n" + kResult + "\n", true, "distribution_output_invalid" },
        ResultCase { "empty_line", kResult + "\n\n", true, "distribution_output_invalid" },
        ResultCase { "no_terminal_line", "", true, "distribution_output_invalid" },
        ResultCase { "unknown_type", R"({"type":"hello"})", true, "distribution_output_invalid" },
        ResultCase { "result_not_ok", R"({"type":"result","ok":false,"data":{}})", true, "distribution_output_invalid" },
        ResultCase { "result_without_data", R"({"type":"result","ok":true})", true, "distribution_output_invalid" },
        ResultCase { "invalid_utf8", std::string(R"({"type":"result","ok":true,"data":{"x":1},"n":")") + "\xff\"}", true, "distribution_output_invalid" },
        ResultCase { "error_code_upper_case", R"({"type":"error","ok":false,"code":"Remote","message":"m"})", false, "distribution_output_invalid" },
        ResultCase { "error_code_hyphen", R"({"type":"error","ok":false,"code":"re-mote","message":"m"})", false, "distribution_output_invalid" },
        ResultCase { "error_code_empty", R"({"type":"error","ok":false,"code":"","message":"m"})", false, "distribution_output_invalid" },
        ResultCase { "error_code_65", R"({"type":"error","ok":false,"code":")" + std::string(65, 'a') + R"(","message":"m"})", false, "distribution_output_invalid" },
        ResultCase { "error_code_64", R"({"type":"error","ok":false,"code":")" + std::string(64, 'a') + R"(","message":"m"})", false, std::string(64, 'a') },
        ResultCase { "error_details_text", R"({"type":"error","ok":false,"code":"c","message":"m","details":"text"})", false, "distribution_output_invalid" },
        ResultCase { "error_extra_key", R"({"type":"error","ok":false,"code":"c","message":"m","hint":1})", false, "distribution_output_invalid" },
        ResultCase { "error_blank_message", R"({"type":"error","ok":false,"code":"c","message":" "})", false, "distribution_output_invalid" }),
    [](auto const& info) { return std::string(info.param.name); });

TEST(Protocol, marketplace_errors_carry_an_http_status_only_from_a_failed_exit)
{
    auto error_with = [](std::string const& status) {
        return R"({"type":"error","ok":false,"code":"rate_limited","message":"slow down","details":{"http_status":)" + status + "}}\n";
    };
    EXPECT_EQ(parse_marketplace_result(error_with("429"), false).error(), (DistributionError { "rate_limited", "slow down", 429 }));
    EXPECT_EQ(parse_marketplace_result(error_with("600"), false).error(), (DistributionError { "rate_limited", "slow down", std::nullopt }));
    EXPECT_EQ(parse_marketplace_result(error_with("\"429\""), false).error(), (DistributionError { "rate_limited", "slow down", std::nullopt }));
    EXPECT_EQ(parse_marketplace_result(error_with("429"), true).error(), invalid_output());
    // Unlike the other results, the marketplace's envelope refuses keys of its own.
    EXPECT_EQ(parse_marketplace_result(R"({"type":"result","ok":true,"data":{"catalog_commit":"x","applications":[]},"extra":1})", true).error(),
        invalid_output());
    EXPECT_TRUE(parse_marketplace_result(R"({"type":"result","ok":true,"data":{"catalog_commit":"x","applications":[]}})", true).has_value());
}

std::deque<ReaderItem> lines(std::vector<std::string> texts)
{
    std::deque<ReaderItem> items;
    for (auto& text : texts)
        items.emplace_back(std::move(text));
    return items;
}

TEST(Protocol, drain_numbers_every_line_and_hands_progress_to_the_sink)
{
    std::vector<std::uint64_t> sequences;
    ProgressSink sink = [&](std::uint64_t sequence, SdkApplicationInstallProgress const&) { sequences.push_back(sequence); };
    DrainState state;
    auto items = lines({ R"({"type":"progress","stage":"a","message":"m"})", R"({"type":"progress","stage":"b","message":"m"})", kResult });
    EXPECT_FALSE(drain_install_progress(items, state, sink));
    EXPECT_EQ(sequences, (std::vector<std::uint64_t> { 1, 2 }));
    EXPECT_EQ(state.sequence, 3u);
    EXPECT_EQ(state.terminal, kResult + "\n");
}

TEST(Protocol, drain_reports_each_violation)
{
    auto violates = [](std::deque<ReaderItem> items) {
        DrainState state;
        return drain_install_progress(items, state, {});
    };
    EXPECT_TRUE(violates(lines({ kResult, R"({"type":"progress","stage":"late","message":"m"})" })));
    EXPECT_TRUE(violates(lines({ R"({"type":"progress","stage":"s"})" })));
    EXPECT_TRUE(violates(lines({ std::string(4 * 1024 * 1024 + 1, ' ') })));
    EXPECT_TRUE(violates(std::deque<ReaderItem> { std::nullopt }));
    std::vector<std::string> many(256, kResult);
    EXPECT_FALSE(violates(lines(many)));
    many.push_back(kResult);
    EXPECT_TRUE(violates(lines(many)));
}

}
}
