#include "lib/desktop_clients.h"

#include "program.h"
#include "support/test_support.h"

#include <fcntl.h>
#include <regex>
#include <sys/file.h>
#include <unistd.h>

namespace kestrin::lib {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;
using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOk;
using kestrin::testing::IsOkAndHolds;
using testing::names_in;

std::filesystem::path held_path(DesktopClients& clients)
{
    auto lease = MUST(clients.lock_lease());
    return lease->has_value() ? (*lease)->path : std::filesystem::path();
}

// Whether somebody holds the file's flock; an open file description of our own asks.
bool is_locked(std::filesystem::path const& path)
{
    int descriptor = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    bool locked = ::flock(descriptor, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(descriptor);
    return locked;
}

// A lease held by another process for as long as the object lives.
class OtherProgram {
public:
    explicit OtherProgram(std::filesystem::path const& root)
        : m_program({ "hold-lease", root.string() })
    {
        m_program.next("leased");
    }

private:
    testing::Program m_program;
};

TEST(DesktopClients, the_first_program_creates_the_directory_the_registry_file_and_one_locked_empty_lease)
{
    kestrin::testing::TempDir root;
    DesktopClients clients(root / "instance");
    ASSERT_THAT(clients.acquire_lease(), IsOk());
    ASSERT_THAT(clients.acquire_lease(), IsOk()) << "a second call keeps the lease";

    auto names = names_in(root / "instance" / "desktop-clients");
    ASSERT_EQ(std::erase(names, "clients.lock"), 1u);
    ASSERT_THAT(names, SizeIs(1));
    EXPECT_TRUE(std::regex_match(names[0], std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.lease")));
    auto lease = held_path(clients);
    EXPECT_EQ(lease, root / "instance" / "desktop-clients" / names[0]);
    EXPECT_EQ(std::filesystem::file_size(lease), 0u);
    EXPECT_TRUE(is_locked(lease));
    EXPECT_FALSE(is_locked(root / "instance" / "desktop-clients" / "clients.lock")) << "the registry is released";
}

TEST(DesktopClients, the_scan_deletes_stale_leases_counts_live_ones_and_leaves_other_files)
{
    kestrin::testing::TempDir root;
    auto directory = root / "desktop-clients";
    OtherProgram other(root.path());
    DesktopClients clients(root.path());
    ASSERT_THAT(clients.acquire_lease(), IsOk());
    kestrin::testing::write_file(directory / "0b7c5f0e-2d7c-4a8e-9f0a-3c1d2e4f5a6b.lease", "");
    kestrin::testing::write_file(directory / "notes.txt", "");
    kestrin::testing::write_file(directory / "lease", "");
    kestrin::testing::write_file(directory / "archive.lease.old", "");
    auto before = names_in(directory);

    {
        auto registry = MUST(clients.lock_registry());
        auto lease = MUST(clients.lock_lease());
        EXPECT_THAT(clients.scan_leases(*lease), IsOkAndHolds(true));
    }
    auto after = names_in(directory);
    std::erase(before, "0b7c5f0e-2d7c-4a8e-9f0a-3c1d2e4f5a6b.lease");
    EXPECT_EQ(after, before) << "only the stale lease goes; our own and the live one stay";
    EXPECT_TRUE(is_locked(held_path(clients)));
}

TEST(DesktopClients, with_only_stale_leases_left_no_other_program_is_alive)
{
    kestrin::testing::TempDir root;
    std::filesystem::path other_lease;
    {
        OtherProgram gone(root.path());
        for (auto const& name : names_in(root / "desktop-clients"))
            other_lease = root / "desktop-clients" / name;
    }
    DesktopClients clients(root.path());
    ASSERT_THAT(clients.acquire_lease(), IsOk());
    auto registry = MUST(clients.lock_registry());
    auto lease = MUST(clients.lock_lease());
    EXPECT_THAT(clients.scan_leases(*lease), IsOkAndHolds(false));
    EXPECT_THAT(clients.release_lease(*lease), IsOk());
    EXPECT_FALSE(lease->has_value());
    EXPECT_THAT(names_in(root / "desktop-clients"), ElementsAre("clients.lock"));
}

TEST(DesktopClients, a_lease_name_that_cannot_be_opened_fails_the_scan)
{
    kestrin::testing::TempDir root;
    DesktopClients clients(root.path());
    ASSERT_THAT(clients.acquire_lease(), IsOk());
    std::filesystem::create_directory(root / "desktop-clients" / "x.lease");
    auto lease = MUST(clients.lock_lease());
    EXPECT_THAT(clients.scan_leases(*lease), ErrorMessage("Is a directory (os error 21)"));
}

TEST(DesktopClients, a_lease_whose_file_cannot_be_deleted_stays_held_and_locked)
{
    kestrin::testing::TempDir root;
    DesktopClients clients(root.path());
    ASSERT_THAT(clients.acquire_lease(), IsOk());
    auto path = held_path(clients);
    // The lease's directory moves away and a plain file takes its name.
    std::filesystem::rename(root / "desktop-clients", root / "moved");
    kestrin::testing::write_file(root / "desktop-clients", "");
    auto moved = root / "moved" / path.filename();

    {
        auto lease = MUST(clients.lock_lease());
        EXPECT_THAT(clients.release_lease(*lease), ErrorMessage("Not a directory (os error 20)"));
        EXPECT_TRUE(lease->has_value());
    }
    EXPECT_TRUE(is_locked(moved)) << "the program still counts as live";

    std::filesystem::remove(root / "desktop-clients");
    std::filesystem::rename(root / "moved", root / "desktop-clients");
    auto lease = MUST(clients.lock_lease());
    EXPECT_THAT(clients.release_lease(*lease), IsOk());
    EXPECT_FALSE(std::filesystem::exists(path));
}

}
}
