// The chunked session store over the in-memory keychain: chunking, replacement order and cleanup.

#include "modules/account/secure_store.h"

#include "platform/keychain/fake_keychain.h"
#include "shared/log.h"
#include "shared/text.h"
#include "support/test_support.h"

#include <fmt/format.h>

namespace kestrin::modules::account::secure_store {
namespace {

using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOk;
using kestrin::testing::IsOkAndHolds;
using platform::keychain::FakeKeychain;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;

constexpr char kService[] = "svc";
constexpr char kOld[] = "11111111-1111-4111-8111-111111111111";
constexpr char kNew[] = "22222222-2222-4222-8222-222222222222";

std::string repeat(std::string_view unit, std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += unit;
    return text;
}

struct Fixture {
    std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
    NativeStore store { keychain, kService };

    std::map<std::string, std::string> items() const { return keychain->items(kService); }
    // The item keys, sorted.
    std::vector<std::string> keys() const
    {
        std::vector<std::string> result;
        for (auto const& [key, value] : items())
            result.push_back(key);
        return result;
    }
};

struct ChunkCase {
    std::string name;
    std::string value;
    std::size_t chunks;
    std::size_t last_chunk_characters;
};

TEST(SecureStore, values_are_cut_into_chunks_of_500_characters)
{
    ChunkCase const cases[] = {
        { "one character", "x", 1, 1 },
        { "exactly 500", repeat("a", 500), 1, 500 },
        { "501 spill into a second chunk", repeat("a", 501), 2, 1 },
        { "500 four-byte characters fit one chunk", repeat("\U0001F600", 500), 1, 500 },
        { "the largest value", repeat("a", kMaxValueBytes), 263, 72 },
        { "two-byte characters count once", repeat("\u00e9", 750), 2, 250 },
    };
    for (auto const& c : cases) {
        Fixture fixture;
        ASSERT_THAT(write(fixture.store, c.value, kNew), IsOk()) << c.name;
        auto items = fixture.items();
        EXPECT_EQ(items["session"], fmt::format("{}:{}", kNew, c.chunks)) << c.name;
        EXPECT_EQ(items.size(), c.chunks + 1) << c.name; // no cleanup item stays
        EXPECT_EQ(shared::text::scalar_count(items[fmt::format("{}-{}", kNew, c.chunks - 1)]), c.last_chunk_characters) << c.name;
        EXPECT_THAT(read(fixture.store), IsOkAndHolds(Optional(c.value))) << c.name;
    }
}

TEST(SecureStore, values_outside_the_size_limits_fail_and_keep_the_stored_session)
{
    Fixture fixture;
    ASSERT_THAT(write(fixture.store, "kept", kOld), IsOk());
    auto const before = fixture.items();
    for (auto const& value : { std::string(), repeat("a", kMaxValueBytes + 1) }) {
        EXPECT_THAT(write(fixture.store, value, kNew), ErrorMessage(kUnavailable)) << value.size();
        EXPECT_EQ(fixture.items(), before);
    }
    EXPECT_THAT(read(fixture.store), IsOkAndHolds(Optional(std::string("kept"))));
}

TEST(SecureStore, a_second_write_leaves_only_the_new_chunk_set)
{
    Fixture fixture;
    ASSERT_THAT(write(fixture.store, repeat("a", 1200), kOld), IsOk());
    ASSERT_THAT(write(fixture.store, "new", kNew), IsOk());
    EXPECT_THAT(fixture.keys(), ElementsAre(std::string(kNew) + "-0", "session"));
    EXPECT_THAT(read(fixture.store), IsOkAndHolds(Optional(std::string("new"))));
}

// A write interrupted after any number of keychain calls (the process died there) leaves the old or the new
// session readable, and the next read removes whatever the interrupted write left behind.
TEST(SecureStore, an_interrupted_write_leaves_the_old_or_the_new_session)
{
    std::string const old_value = repeat("o", 1100); // three chunks
    std::string const new_value = repeat("n", 600);  // two chunks
    std::size_t total_calls = 0;
    {
        Fixture fixture;
        ASSERT_THAT(write(fixture.store, old_value, kOld), IsOk());
        auto const before = fixture.keychain->calls().size();
        ASSERT_THAT(write(fixture.store, new_value, kNew), IsOk());
        total_calls = fixture.keychain->calls().size() - before;
    }
    for (std::size_t allowed = 0; allowed < total_calls; ++allowed) {
        Fixture fixture;
        ASSERT_THAT(write(fixture.store, old_value, kOld), IsOk());
        std::size_t seen = 0;
        fixture.keychain->fail_when([&](FakeKeychain::Call const&) { return seen++ >= allowed; });
        EXPECT_THAT(write(fixture.store, new_value, kNew), ErrorMessage(kUnavailable)) << allowed;
        fixture.keychain->fail_when({});

        auto value = read(fixture.store);
        ASSERT_THAT(value, IsOkAndHolds(Optional(::testing::AnyOf(old_value, new_value)))) << allowed;
        bool const is_new = **value == new_value;
        auto const prefix = std::string(is_new ? kNew : kOld);
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < (is_new ? 2u : 3u); ++i)
            expected.push_back(fmt::format("{}-{}", prefix, i));
        expected.push_back("session");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(fixture.keys(), expected) << "after " << allowed << " calls";
    }
}

// A failed chunk write (the keychain refused it, the process lives on) removes the new chunks at once.
TEST(SecureStore, a_refused_chunk_write_removes_the_new_chunks_and_keeps_the_old_session)
{
    Fixture fixture;
    ASSERT_THAT(write(fixture.store, "old", kOld), IsOk());
    fixture.keychain->fail_when([](FakeKeychain::Call const& call) {
        return call.operation == FakeKeychain::Operation::Set && call.account == std::string(kNew) + "-1";
    });
    EXPECT_THAT(write(fixture.store, repeat("n", 1100), kNew), ErrorMessage(kUnavailable));
    EXPECT_THAT(fixture.keys(), ElementsAre(std::string(kOld) + "-0", "session"));
    EXPECT_THAT(read(fixture.store), IsOkAndHolds(Optional(std::string("old"))));
}

TEST(SecureStore, reading_without_a_session_deletes_the_listed_chunk_sets)
{
    Fixture fixture;
    fixture.keychain->put(kService, std::string(kOld) + "-0", "a");
    fixture.keychain->put(kService, std::string(kOld) + "-1", "b");
    fixture.keychain->put(kService, "cleanup", std::string(kOld) + ":2");
    EXPECT_THAT(read(fixture.store), IsOkAndHolds(std::nullopt));
    EXPECT_THAT(fixture.items(), IsEmpty());
}

TEST(SecureStore, manifests)
{
    struct Case {
        std::string text;
        bool valid;
    };
    Case const cases[] = {
        { "abc:1", true },
        { "ABCDEF-0123456789:263", true },
        { "abc:+3", true },
        { repeat("a", 40) + ":1", true },
        { "abc:0", false },
        { "abc:264", false },
        { ":1", false },
        { repeat("a", 41) + ":1", false },
        { "abg:1", false },
        { "abc: 1", false },
        { "abc:-1", false },
        { "abc:++1", false },
        { "abc:1 ", false },
        { "abc", false },
        { "abc:0001", false },
        { "a:b:1", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(manifest(c.text).has_value(), c.valid) << c.text;
    EXPECT_EQ(MUST(manifest("abc:+3")).text(), "abc:3");
}

TEST(SecureStore, an_invalid_session_manifest_fails_the_read_and_changes_nothing)
{
    for (auto const& session : { "abc:0", "abc:264", ":1", "abg:1" }) {
        Fixture fixture;
        fixture.keychain->put(kService, "session", session);
        fixture.keychain->put(kService, "abc-0", "x");
        auto const before = fixture.items();
        EXPECT_THAT(read(fixture.store), ErrorMessage(kUnavailable)) << session;
        EXPECT_EQ(fixture.items(), before) << session;
    }
    Fixture fixture;
    fixture.keychain->put(kService, "session", "abc:+2");
    fixture.keychain->put(kService, "abc-0", "x");
    fixture.keychain->put(kService, "abc-1", "y");
    EXPECT_THAT(read(fixture.store), IsOkAndHolds(Optional(std::string("xy"))));
}

TEST(SecureStore, a_missing_chunk_fails_the_read)
{
    Fixture fixture;
    fixture.keychain->put(kService, "session", "abc:2");
    fixture.keychain->put(kService, "abc-0", "x");
    EXPECT_THAT(read(fixture.store), ErrorMessage(kUnavailable));
}

// A malformed cleanup line would otherwise fail every later operation for good; it is dropped and logged.
TEST(SecureStore, a_malformed_cleanup_line_is_dropped_and_logged)
{
    Fixture fixture;
    ASSERT_THAT(write(fixture.store, "value", kOld), IsOk());
    fixture.keychain->put(kService, "stale-0", "s");
    fixture.keychain->put(kService, "cleanup", "not a manifest\nabc:1");
    fixture.keychain->put(kService, "abc-0", "leftover");
    std::vector<std::string> lines;
    {
        shared::log::CaptureForTesting capture([&](shared::log::Level, std::string_view line) { lines.emplace_back(line); });
        EXPECT_THAT(read(fixture.store), IsOkAndHolds(Optional(std::string("value"))));
    }
    EXPECT_THAT(lines, ElementsAre(::testing::StartsWith("[account] ")));
    EXPECT_THAT(fixture.keys(), ElementsAre(std::string(kOld) + "-0", "session", "stale-0"));

    fixture.keychain->put(kService, "cleanup", "%%%");
    EXPECT_THAT(write(fixture.store, "next", kNew), IsOk());
    fixture.keychain->put(kService, "cleanup", "%%%");
    EXPECT_THAT(clear(fixture.store), IsOk());
    EXPECT_THAT(fixture.keys(), ElementsAre("stale-0"));
}

TEST(SecureStore, a_failed_deletion_stays_listed_and_is_retried)
{
    Fixture fixture;
    ASSERT_THAT(write(fixture.store, "old", kOld), IsOk());
    fixture.keychain->fail_when([](FakeKeychain::Call const& call) {
        return call.operation == FakeKeychain::Operation::Remove && call.account == std::string(kOld) + "-0";
    });
    EXPECT_THAT(write(fixture.store, "new", kNew), ErrorMessage(kUnavailable)); // the final cleanup failed
    EXPECT_EQ(fixture.items()["cleanup"], std::string(kOld) + ":1");
    fixture.keychain->fail_when({});
    EXPECT_THAT(read(fixture.store), IsOkAndHolds(Optional(std::string("new"))));
    EXPECT_THAT(fixture.keys(), ElementsAre(std::string(kNew) + "-0", "session"));
}

TEST(SecureStore, a_write_that_would_overflow_the_cleanup_list_fails_before_writing_chunks)
{
    Fixture fixture;
    std::string list;
    for (int i = 0; list.size() < kMaxCleanupBytes - 30; ++i)
        list += fmt::format("{}{:08x}:1", list.empty() ? "" : "\n", i);
    fixture.keychain->put(kService, "cleanup", list);
    fixture.keychain->fail_when([](FakeKeychain::Call const& call) {
        return call.operation == FakeKeychain::Operation::Remove; // the listed sets cannot go
    });
    EXPECT_THAT(write(fixture.store, "value", kNew), ErrorMessage(kUnavailable));
    for (auto const& call : fixture.keychain->calls())
        EXPECT_NE(call.operation, FakeKeychain::Operation::Set) << call.account;
}

TEST(SecureStore, clearing_removes_the_session_and_its_chunks)
{
    Fixture fixture;
    EXPECT_THAT(clear(fixture.store), IsOk()); // nothing stored
    ASSERT_THAT(write(fixture.store, repeat("a", 700), kOld), IsOk());
    EXPECT_THAT(clear(fixture.store), IsOk());
    EXPECT_THAT(fixture.items(), IsEmpty());
    EXPECT_THAT(read(fixture.store), IsOkAndHolds(std::nullopt));
}

}
}
