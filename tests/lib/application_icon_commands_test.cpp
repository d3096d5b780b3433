#include "lib/invoke_handler.h"

#include "lib/app_services.h"
#include "modules/application_publisher/icon.h"
#include "modules/application_publisher/state.h"
#include "platform/dialogs/fake_dialogs.h"
#include "shared/crypto.h"
#include "shell/testing/fake_app.h"
#include "support/test_support.h"

#include <csignal>
#include <fcntl.h>
#include <future>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kestrin::lib {
namespace {

namespace fs = std::filesystem;
using kestrin::testing::read_file;
using kestrin::testing::write_file;
using nlohmann::json;
using shell::Outcome;

// A minimal PNG: 1-bit greyscale in stored (uncompressed) deflate blocks, small enough to reach 2048 pixels a side
// under the icon's size limit.
std::uint32_t crc32(std::string_view bytes)
{
    std::uint32_t crc = 0xffffffff;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320 & (0u - (crc & 1)));
    }
    return ~crc;
}

void put32(std::string& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((value >> shift) & 0xff));
}

void chunk(std::string& png, std::string_view type, std::string const& data)
{
    put32(png, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type) + data;
    png += body;
    put32(png, crc32(body));
}

std::string make_png(std::uint32_t width, std::uint32_t height)
{
    std::string raw;
    std::size_t const row = 1 + (width + 7) / 8;
    for (std::uint32_t y = 0; y < height; ++y) {
        raw.push_back(0);
        raw.append(row - 1, static_cast<char>(y % 2 ? 0xaa : 0x55));
    }
    std::string zlib = "\x78\x01";
    for (std::size_t offset = 0; offset < raw.size(); offset += 65535) {
        auto length = std::min<std::size_t>(65535, raw.size() - offset);
        zlib.push_back(offset + length == raw.size() ? 1 : 0);
        zlib.push_back(static_cast<char>(length & 0xff));
        zlib.push_back(static_cast<char>(length >> 8));
        zlib.push_back(static_cast<char>(~length & 0xff));
        zlib.push_back(static_cast<char>((~length >> 8) & 0xff));
        zlib.append(raw, offset, length);
    }
    std::uint32_t a = 1, b = 0;
    for (unsigned char byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    put32(zlib, (b << 16) | a);

    std::string png = "\x89PNG\r\n\x1a\n";
    std::string header;
    put32(header, width);
    put32(header, height);
    header += std::string("\x01\x00\x00\x00\x00", 5);
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", zlib);
    chunk(png, "IEND", "");
    return png;
}

std::string const kManifest = R"({
  "version": "1.4.0",
  "name": "Weather Pal",
  "description": "Tells the weather",
  "entry": "main.py",
  "icon": "old.png"
})";

struct Harness {
    Harness()
    {
        app.manage<modules::application_publisher::ApplicationPublisherState>();
        auto services = std::make_shared<AppServices>();
        services->dialogs = dialogs;
        install_app_services(services);
        write_file(project() / "app.json", kManifest);
    }
    ~Harness() { install_app_services(nullptr); }

    fs::path project() const { return scratch.path() / "my app"; }

    shell::Reply call(std::string name, json arguments)
    {
        auto answer = std::make_shared<std::promise<shell::Reply>>();
        auto reply = answer->get_future();
        EXPECT_TRUE(invoke_handler(shell::Call(app, std::move(name), std::move(arguments), [answer](shell::Reply value) { answer->set_value(std::move(value)); })));
        EXPECT_EQ(reply.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        return reply.get();
    }
    shell::Reply preview(fs::path const& directory) { return call("application_publish_icon_preview", { { "applicationDir", directory.string() } }); }
    shell::Reply preview() { return preview(project()); }
    // Chooses `file` in the dialog (nothing: dismissed).
    shell::Reply choose(std::optional<fs::path> file, fs::path const& directory)
    {
        dialogs->answer(std::move(file));
        return call("application_publish_choose_icon", { { "applicationDir", directory.string() } });
    }
    shell::Reply choose(std::optional<fs::path> file) { return choose(std::move(file), project()); }
    fs::path chosen(std::string const& name, std::string const& bytes) const { return write_file(scratch.path() / "picked" / name, bytes); }

    std::vector<std::string> icon_files() const
    {
        std::vector<std::string> names;
        for (auto const& entry : fs::directory_iterator(project())) {
            if (entry.path().filename().string().starts_with("app-icon-"))
                names.push_back(entry.path().filename().string());
        }
        return names;
    }

    kestrin::testing::TempDir scratch;
    shell::testing::FakeApp app;
    std::shared_ptr<platform::dialogs::FakeDialogs> dialogs = std::make_shared<platform::dialogs::FakeDialogs>();
};

shell::Reply rejected(std::string const& code) { return { Outcome::Rejected, json(code).dump() }; }

std::string data_url(std::string const& type, std::string const& bytes) { return "data:" + type + ";base64," + shared::crypto::base64_encode(bytes); }

TEST(ApplicationIcon, the_preview_shows_the_manifest_and_a_usable_icon_only)
{
    Harness harness;
    auto const png = make_png(4, 4);
    write_file(harness.project() / "icons" / "logo.PNG", png);
    write_file(harness.project() / "logo.svg", "<svg/>");
    write_file(harness.project() / "notes.txt", "text");
    write_file(harness.project() / "huge.png", std::string(2 * 1024 * 1024 + 1, 'x'));
    write_file(harness.scratch.path() / "outside.png", png);
    fs::create_symlink(harness.scratch.path() / "outside.png", harness.project() / "escape.png");

    struct Case {
        json icon; // null: left out
        json expected_path;
        json expected_data_url;
    };
    std::vector<Case> const cases {
        { "icons/logo.PNG", "icons/logo.PNG", data_url("image/png", png) },
        { "./logo.svg", "./logo.svg", data_url("image/svg+xml", "<svg/>") },
        { "notes.txt", "notes.txt", nullptr },
        { "huge.png", "huge.png", nullptr },
        { (harness.project() / "logo.svg").string(), (harness.project() / "logo.svg").string(), nullptr },
        { "../outside.png", "../outside.png", nullptr },
        { "escape.png", "escape.png", nullptr },
        { "missing.png", "missing.png", nullptr },
        { "", "", nullptr },
        { 42, "", nullptr },
        { nullptr, "", nullptr },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.icon.dump());
        auto manifest = json::parse(kManifest);
        manifest.erase("icon");
        if (!test.icon.is_null())
            manifest["icon"] = test.icon;
        write_file(harness.project() / "app.json", manifest.dump());
        auto reply = harness.preview();
        ASSERT_EQ(reply.outcome, Outcome::Resolved) << reply.json;
        auto body = json::parse(reply.json);
        EXPECT_EQ(body["path"], test.expected_path);
        EXPECT_EQ(body["dataUrl"], test.expected_data_url);
        EXPECT_EQ(body["name"], "Weather Pal");
        EXPECT_EQ(body["version"], "1.4.0");
        EXPECT_EQ(body["description"], "Tells the weather");
    }
    write_file(harness.project() / "app.json", R"({"name": 7})");
    EXPECT_EQ(harness.preview(), (shell::Reply { Outcome::Resolved, R"({"path":"","dataUrl":null,"name":"","version":"","description":""})" }));
}

TEST(ApplicationIcon, an_unusable_application_directory_fails_the_preview)
{
    Harness harness;
    struct Case {
        char const* name;
        std::function<void(fs::path const&)> prepare;
        char const* code;
    };
    std::vector<Case> const cases {
        { "app.json a link inside the directory", [](fs::path const& dir) {
             fs::rename(dir / "app.json", dir / "real.json");
             fs::create_symlink(dir / "real.json", dir / "app.json");
         }, "icon_project_invalid" },
        { "app.json over 1 MiB", [](fs::path const& dir) { write_file(dir / "app.json", "{\"name\": \"" + std::string(1024 * 1024, 'n') + "\"}"); }, "icon_too_large" },
        { "app.json an array", [](fs::path const& dir) { write_file(dir / "app.json", "[]"); }, "icon_project_invalid" },
        { "app.json not JSON", [](fs::path const& dir) { write_file(dir / "app.json", "{"); }, "icon_project_invalid" },
        { "app.json missing", [](fs::path const& dir) { fs::remove(dir / "app.json"); }, "icon_project_invalid" },
        { "app.json a directory", [](fs::path const& dir) {
             fs::remove(dir / "app.json");
             fs::create_directory(dir / "app.json");
         }, "icon_project_invalid" },
        { "no directory", [](fs::path const& dir) { fs::remove_all(dir); }, "icon_project_invalid" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove_all(harness.project());
        write_file(harness.project() / "app.json", kManifest);
        test.prepare(harness.project());
        EXPECT_EQ(harness.preview(), rejected(test.code));
    }
    // A 1 MiB manifest exactly is read.
    fs::remove_all(harness.project());
    std::string const padded = "{\"name\": \"" + std::string(1024 * 1024 - 12, 'n') + "\"}";
    ASSERT_EQ(padded.size(), 1024u * 1024u);
    write_file(harness.project() / "app.json", padded);
    EXPECT_EQ(harness.preview().outcome, Outcome::Resolved);
}

TEST(ApplicationIcon, a_chosen_png_is_copied_under_its_digest_and_recorded_in_the_manifest)
{
    Harness harness;
    auto const png = make_png(2048, 2048);
    auto const picked = harness.chosen("icon.png", png);
    auto const file_name = "app-icon-" + shared::crypto::sha256_hex(png) + ".png";

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto reply = harness.choose(picked);
        ASSERT_EQ(reply.outcome, Outcome::Resolved) << reply.json;
        nlohmann::ordered_json expected = { { "path", file_name }, { "dataUrl", data_url("image/png", png) }, { "name", "Weather Pal" },
            { "version", "1.4.0" }, { "description", "Tells the weather" } };
        EXPECT_EQ(reply.json, expected.dump());
        EXPECT_EQ(harness.icon_files(), std::vector<std::string> { file_name }) << "the same icon shares one file";
        EXPECT_EQ(read_file(harness.project() / file_name), png);
    }
    // Only "icon" changed; the other members keep their order, written pretty with a final line feed.
    EXPECT_EQ(read_file(harness.project() / "app.json"),
        "{\n  \"version\": \"1.4.0\",\n  \"name\": \"Weather Pal\",\n  \"description\": \"Tells the weather\",\n  \"entry\": \"main.py\",\n  \"icon\": \"" + file_name
            + "\"\n}\n");
    for (auto const& entry : fs::directory_iterator(harness.project()))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();

    auto calls = harness.dialogs->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, platform::dialogs::FakeDialogs::Kind::Open);
    EXPECT_EQ(calls[0].dialog, (platform::dialogs::FileDialog { .filters = { { "PNG", { "png" } } } }));
    EXPECT_EQ(harness.preview(), harness.choose(picked)) << "the preview now shows the chosen icon";
}

TEST(ApplicationIcon, files_that_are_no_usable_icon_are_refused_and_leave_the_manifest_alone)
{
    Harness harness;
    auto const good = make_png(16, 16);
    auto padded = good + std::string(2 * 1024 * 1024 - good.size(), '\0');
    struct Case {
        char const* name;
        std::string bytes;
        shell::Reply expected;
    };
    std::vector<Case> const cases {
        { "2049 pixels wide", make_png(2049, 1), rejected("icon_dimensions") },
        { "2049 pixels high", make_png(1, 2049), rejected("icon_dimensions") },
        { "a JPEG named .png", std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20), rejected("icon_invalid_png") },
        { "a truncated PNG", good.substr(0, good.size() - 20), rejected("icon_invalid_png") },
        { "one byte over 2 MiB", padded + "x", rejected("icon_too_large") },
        { "exactly 2 MiB", padded, { Outcome::Resolved, "" } },
    };
    auto const manifest = read_file(harness.project() / "app.json");
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto reply = harness.choose(harness.chosen("icon.png", test.bytes));
        if (test.expected.outcome == Outcome::Resolved) {
            EXPECT_EQ(reply.outcome, Outcome::Resolved) << reply.json;
            continue;
        }
        EXPECT_EQ(reply, test.expected);
        EXPECT_EQ(read_file(harness.project() / "app.json"), manifest);
        EXPECT_TRUE(harness.icon_files().empty());
    }
    EXPECT_EQ(harness.choose(harness.scratch.path() / "picked" / "gone.png"), rejected("icon_project_invalid")) << "an unreadable choice";
}

TEST(ApplicationIcon, the_directory_is_checked_only_after_the_png_passes)
{
    Harness harness;
    auto const missing = harness.scratch.path() / "no such app";
    EXPECT_EQ(harness.choose(harness.chosen("icon.png", "not a png"), missing), rejected("icon_invalid_png"));
    EXPECT_EQ(harness.choose(harness.chosen("icon.png", make_png(8, 8)), missing), rejected("icon_project_invalid"));
    EXPECT_FALSE(fs::exists(missing));
}

TEST(ApplicationIcon, a_different_file_under_the_icon_name_is_never_replaced)
{
    Harness harness;
    auto const png = make_png(8, 8);
    auto const file_name = "app-icon-" + shared::crypto::sha256_hex(png) + ".png";
    write_file(harness.project() / file_name, "someone else's file");
    auto const manifest = read_file(harness.project() / "app.json");
    EXPECT_EQ(harness.choose(harness.chosen("icon.png", png)), rejected("icon_save_failed"));
    EXPECT_EQ(read_file(harness.project() / file_name), "someone else's file");
    EXPECT_EQ(read_file(harness.project() / "app.json"), manifest);
}

TEST(ApplicationIcon, the_choice_holds_the_publisher_lease_and_a_dismissed_dialog_changes_nothing)
{
    Harness harness;
    auto const manifest = read_file(harness.project() / "app.json");
    EXPECT_EQ(harness.choose(std::nullopt), (shell::Reply { Outcome::Resolved, "null" }));
    EXPECT_EQ(read_file(harness.project() / "app.json"), manifest);

    auto state = MUST(harness.app.state<modules::application_publisher::ApplicationPublisherState>());
    {
        auto publish = state->begin();
        ASSERT_TRUE(publish.has_value());
        EXPECT_EQ(harness.call("application_publish_choose_icon", { { "applicationDir", harness.project().string() } }), rejected("application_publish_in_progress"));
        EXPECT_EQ(harness.dialogs->calls().size(), 1u) << "no dialog while a publish runs";
    }
    // While the dialog is open, a publish cannot start.
    harness.dialogs->answer_with([&]() -> platform::dialogs::Choice {
        auto refused = state->begin();
        EXPECT_FALSE(refused.has_value());
        if (!refused)
            EXPECT_EQ(refused.error().code, "application_publish_in_progress");
        return std::optional<fs::path>();
    });
    EXPECT_EQ(harness.call("application_publish_choose_icon", { { "applicationDir", harness.project().string() } }), (shell::Reply { Outcome::Resolved, "null" }));
    EXPECT_TRUE(state->begin().has_value()) << "the lease is gone once the choice has ended";

    harness.dialogs->answer(Error::from_message("no display"));
    EXPECT_EQ(harness.call("application_publish_choose_icon", { { "applicationDir", harness.project().string() } }), rejected("icon_save_failed"));
}

// Gives a reader blocked on opening `fifo` an end of file once `limit` has passed, so a command that waits on the
// FIFO fails its test instead of hanging it.
class FifoWatchdog {
public:
    FifoWatchdog(fs::path fifo, std::chrono::seconds limit)
        : m_thread([this, fifo = std::move(fifo), limit] {
            if (m_done.get_future().wait_for(limit) == std::future_status::ready)
                return;
            m_fired = true;
            while (true) {
                int descriptor = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (descriptor >= 0) {
                    ::close(descriptor);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        })
    {
    }
    ~FifoWatchdog()
    {
        m_done.set_value();
        m_thread.join();
    }
    bool fired() const { return m_fired; }

private:
    std::promise<void> m_done;
    std::atomic<bool> m_fired { false };
    std::thread m_thread;
};

TEST(ApplicationIcon, only_regular_files_are_read_and_a_fifo_never_blocks)
{
    Harness harness;
    auto const fifo = harness.scratch.path() / "picked" / "icon.png";
    fs::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(harness.scratch.path() / "folder.png");
    auto const manifest = read_file(harness.project() / "app.json");
    for (fs::path const& picked : { fifo, harness.scratch.path() / "folder.png", fs::path("/dev/zero") }) {
        SCOPED_TRACE(picked);
        FifoWatchdog watchdog(fifo, std::chrono::seconds(20));
        EXPECT_EQ(harness.choose(picked), rejected("icon_project_invalid"));
        EXPECT_FALSE(watchdog.fired()) << "the import waited on the FIFO";
    }
    EXPECT_EQ(read_file(harness.project() / "app.json"), manifest);
    EXPECT_TRUE(harness.icon_files().empty());
    auto state = MUST(harness.app.state<modules::application_publisher::ApplicationPublisherState>());
    EXPECT_TRUE(state->begin().has_value()) << "the publisher's lease is free again";

    fs::remove(harness.project() / "app.json");
    auto const manifest_fifo = harness.project() / "app.json";
    ASSERT_EQ(::mkfifo(manifest_fifo.c_str(), 0600), 0);
    FifoWatchdog watchdog(manifest_fifo, std::chrono::seconds(20));
    EXPECT_EQ(harness.preview(), rejected("icon_project_invalid"));
    EXPECT_FALSE(watchdog.fired()) << "the preview waited on the FIFO";
}

// A file size limit below the icon's size kills the importing process (SIGXFSZ) half way through the write.
TEST(ApplicationIcon, an_import_killed_while_writing_leaves_no_truncated_icon)
{
    // Forked without a new exec: the child must write into this test's own directory.
    GTEST_FLAG_SET(death_test_style, "fast");
    Harness harness;
    auto const png = make_png(2048, 2048);
    auto const picked = harness.chosen("icon.png", png);
    auto const manifest = read_file(harness.project() / "app.json");
    auto import_with_small_file_limit = [&] {
        rlimit limit { 64 * 1024, 64 * 1024 };
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::signal(SIGXFSZ, SIG_DFL);
        static_cast<void>(modules::application_publisher::icon::import_icon_file(harness.project().string(), picked));
        std::_Exit(0);
    };
    EXPECT_EXIT(import_with_small_file_limit(), ::testing::KilledBySignal(SIGXFSZ), "");
    EXPECT_TRUE(harness.icon_files().empty());
    EXPECT_EQ(read_file(harness.project() / "app.json"), manifest);

    auto reply = harness.choose(picked);
    ASSERT_EQ(reply.outcome, Outcome::Resolved) << reply.json;
    EXPECT_EQ(read_file(harness.project() / ("app-icon-" + shared::crypto::sha256_hex(png) + ".png")), png);
}

}
}
