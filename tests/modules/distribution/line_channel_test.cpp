#include "modules/distribution/line_channel.h"

#include "support/test_support.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace kestrin::modules::distribution {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kLine = 4 * 1024 * 1024;

using kestrin::testing::eventually;

TEST(LineChannel, a_fast_writer_waits_once_eight_mebibytes_of_lines_are_queued)
{
    ASSERT_EQ(LineChannel::kQueueLimit, 8u * 1024 * 1024);
    LineChannel channel(kLine + 2);
    std::string const line(kLine, 'x');
    std::atomic<int> fed { 0 };
    std::thread reader([&] {
        for (int index = 0; index < 5; ++index) {
            channel.feed(line + "\n");
            ++fed;
        }
    });

    // Two lines fill the queue; the third waits in feed() until the poller takes what is there.
    ASSERT_TRUE(eventually([&] { return channel.reader_waiting(); }));
    EXPECT_EQ(fed.load(), 2);
    EXPECT_EQ(channel.queued_bytes(), 2 * kLine);

    std::size_t taken = 0;
    ASSERT_TRUE(eventually([&] {
        EXPECT_LE(channel.queued_bytes(), LineChannel::kQueueLimit);
        taken += channel.take().size();
        return taken == 5;
    }));
    reader.join();
    EXPECT_EQ(fed.load(), 5);
}

TEST(LineChannel, one_line_larger_than_the_bound_still_passes_and_release_lets_a_waiting_writer_go)
{
    LineChannel channel(64, 16);
    channel.feed(std::string(40, 'a') + "\n");
    EXPECT_EQ(channel.queued_bytes(), 40u) << "an empty queue takes any line within the line limit";

    std::atomic<bool> done { false };
    std::thread reader([&] {
        channel.feed(std::string(8, 'b') + "\n");
        done = true;
    });
    ASSERT_TRUE(eventually([&] { return channel.reader_waiting(); }));
    EXPECT_FALSE(done.load());
    // The runner lets the reader go before it joins it, whether or not it takes the lines.
    channel.release();
    reader.join();
    EXPECT_TRUE(done.load());
    auto items = channel.take();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1], std::string(8, 'b'));
}

}
}
