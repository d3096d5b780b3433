// The key=value detail redactor over the texts its test of steps reads (tests/shared/redact_shapes.h), shaped to make it
// read values again and again, against plain log text through the same redactor, at 1 MiB and 16 MiB (the cost per
// byte should not grow with the input).
//
// A caller redacts a text once, in a process whose allocator hands out fresh memory that must be faulted in; a loop
// in one process reuses the memory the last call gave back and hides that. So each text is redacted once in a fresh
// process of this program (`--one LENGTH`), and plain text the same way right after it: the ratio is the median over
// 5 such pairs. The child takes the text on its standard input rather than building every shape to keep one, which
// would take long and leave its allocator with memory given back. It resets its peak resident memory (clear_refs,
// Linux 4.0 and later) and times one call; the peak's growth during that call, divided by the text's size, is the
// memory per byte of input (plain text's is about 1, its output); the memory it faulted in, which a call that
// gives memory back and takes it again pays for more than once, is printed beside it.
// Beside that, each text is timed again and again in this process against plain text timed alone (a run of its
// own, so that it does not pay for the memory a shape just gave back), and against plain text timed in turn with it.
// Each pair, and each text's runs in this process, are held to one CPU: ns per byte tells which CPU it met, the
// ratios hold.
//
// Everything takes about 13 minutes on 8 shared CPUs; `--shapes REGEX` (searched in the names) and `--sizes 1,16`
// (MiB) choose what runs. Plain text is always measured, as the reference.

#include "redact_shapes.h"
#include "shared/redact.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <regex>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using kestrin::testing::redact_shapes::Shape;

// Fresh pairs, then iterations in one process: enough for medians that a machine busy with other work does not sway.
constexpr int kPairs = 5;
constexpr int kIterations = 9;
// The longest text a child takes on its standard input.
constexpr std::size_t kLongestText = std::size_t(1) << 30;

[[noreturn]] void fail(std::string const& why)
{
    std::fprintf(stderr, "redact_detail_bench: %s\n", why.c_str());
    std::exit(1);
}

std::size_t number(std::string_view text, std::string_view what)
{
    std::size_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        fail(std::string(what) + " is not a number: " + std::string(text));
    return value;
}

double median(std::vector<double> values)
{
    std::ranges::sort(values);
    return values[values.size() / 2];
}

std::string redact(std::string_view text)
{
    return kestrin::shared::redact::redact_detail(text, std::numeric_limits<std::size_t>::max());
}

double seconds_to_redact(std::string_view text)
{
    auto const start = Clock::now();
    auto const redacted = redact(text);
    auto const seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (redacted.empty() && !text.empty())
        fail("the redactor returned nothing");
    return seconds;
}

// The peak resident memory, in bytes. Read without allocating, so that the reading moves no peak.
std::size_t peak_resident()
{
    int const status = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (status < 0)
        fail("cannot open /proc/self/status");
    char buffer[16384];
    std::size_t length = 0;
    for (ssize_t got; length < sizeof buffer && (got = ::read(status, buffer + length, sizeof buffer - length)) > 0;)
        length += std::size_t(got);
    ::close(status);
    std::string_view const text(buffer, length);
    auto const field = text.find("\nVmHWM:");
    if (field == std::string_view::npos)
        fail("no VmHWM in /proc/self/status");
    auto const digits = text.find_first_of("0123456789", field);
    auto const end = text.find(' ', digits);
    return number(text.substr(digits, end - digits), "VmHWM") * 1024;
}

void reset_peak_resident()
{
    int const refs = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (refs < 0 || ::write(refs, "5", 1) != 1)
        fail("cannot reset the peak resident memory through /proc/self/clear_refs (Linux 4.0 and later)");
    ::close(refs);
}

// Pages this process has faulted in so far.
std::size_t faulted_pages()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return std::size_t(usage.ru_minflt + usage.ru_majflt);
}

// The child: redacts the text on its standard input once and prints the seconds it took, the growth of its peak
// resident memory and the memory it faulted in, in bytes.
int redact_once(std::size_t length)
{
    if (length > kLongestText)
        fail("the text is longer than a bench text may be");
    std::string text(length, '\0');
    for (std::size_t read = 0; read < length;) {
        auto const got = ::pread(0, text.data() + read, length - read, off_t(read));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            fail("the text on the standard input ended early");
        read += std::size_t(got);
    }
    reset_peak_resident();
    auto const before = peak_resident();
    auto const pages_before = faulted_pages();
    auto const start = Clock::now();
    auto const redacted = redact(text);
    auto const seconds = std::chrono::duration<double>(Clock::now() - start).count();
    auto const after = peak_resident();
    auto const pages = faulted_pages() - pages_before;
    if (redacted.empty() && !text.empty())
        fail("the redactor returned nothing");
    std::printf("%.9f %zu %zu\n", seconds, after - before, pages * std::size_t(::sysconf(_SC_PAGESIZE)));
    return 0;
}

// A text the children read, in memory of its own.
class TextFile {
public:
    explicit TextFile(std::string_view text)
        : m_descriptor(::memfd_create("redact_detail_bench text", MFD_CLOEXEC))
        , m_length(text.size())
    {
        if (m_descriptor < 0)
            fail("cannot make a memory file");
        for (std::size_t written = 0; written < text.size();) {
            auto const wrote = ::pwrite(m_descriptor, text.data() + written, text.size() - written, off_t(written));
            if (wrote <= 0)
                fail("cannot write a memory file");
            written += std::size_t(wrote);
        }
    }
    ~TextFile() { ::close(m_descriptor); }
    TextFile(TextFile const&) = delete;
    TextFile& operator=(TextFile const&) = delete;

    int descriptor() const { return m_descriptor; }
    std::size_t length() const { return m_length; }

private:
    int m_descriptor;
    std::size_t m_length;
};

struct Redaction {
    double seconds;
    std::size_t peak_growth;
    std::size_t faulted;
};

Redaction redact_in_fresh_process(TextFile const& text)
{
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0)
        fail("cannot make a pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, text.descriptor(), 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    std::string program = "/proc/self/exe";
    std::string flag = "--one";
    auto length = std::to_string(text.length());
    char* arguments[] = { program.data(), flag.data(), length.data(), nullptr };
    pid_t child;
    auto const spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    if (spawned != 0)
        fail("cannot start a child");
    std::string report;
    char buffer[256];
    for (ssize_t got; (got = ::read(output[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 || report.size() > 1024)
            break;
        report.append(buffer, std::size_t(got));
    }
    ::close(output[0]);
    int status;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("a child failed");
    Redaction redaction {};
    if (std::sscanf(report.c_str(), "%lf %zu %zu", &redaction.seconds, &redaction.peak_growth, &redaction.faulted) != 3)
        fail("a child reported nothing: " + report);
    return redaction;
}

double median_seconds_to_redact(std::string_view text)
{
    std::vector<double> seconds;
    for (int iteration = 0; iteration < kIterations; ++iteration)
        seconds.push_back(seconds_to_redact(text));
    return median(seconds);
}

// Runs `work` with this process and the children it starts held to the CPU it is on now. The CPUs of a virtual
// machine run at speeds of their own, as the host's other work lets them, so a text and the plain text it is measured
// against meet the same one.
template<typename Work>
void on_one_cpu(Work work)
{
    cpu_set_t all;
    if (::sched_getaffinity(0, sizeof all, &all) != 0)
        fail("cannot read the CPUs this process may run on");
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu(), &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0)
        fail("cannot hold this process to one CPU");
    work();
    ::sched_setaffinity(0, sizeof all, &all);
}

struct Row {
    double fresh_per_byte;
    double fresh_ratio;
    double repeated_per_byte;
    double repeated_ratio;
    double beside_ratio;
    double memory_per_byte;
    double faulted_per_byte;
};

Row measure(std::string const& text, std::string const& plain, TextFile const& plain_file)
{
    auto const size = double(text.size());
    auto const plain_size = double(plain.size());
    Row row {};
    {
        TextFile const file(text);
        std::vector<double> per_byte;
        std::vector<double> ratios;
        std::vector<double> memory;
        std::vector<double> faulted;
        for (int pair = 0; pair < kPairs; ++pair) {
            on_one_cpu([&] {
                auto const shape = redact_in_fresh_process(file);
                auto const reference = redact_in_fresh_process(plain_file);
                per_byte.push_back(shape.seconds / size);
                ratios.push_back(shape.seconds / size / (reference.seconds / plain_size));
                memory.push_back(double(shape.peak_growth) / size);
                faulted.push_back(double(shape.faulted) / size);
            });
        }
        row.fresh_per_byte = median(per_byte);
        row.fresh_ratio = median(ratios);
        row.memory_per_byte = median(memory);
        row.faulted_per_byte = median(faulted);
    }
    on_one_cpu([&] {
        auto const plain_alone = median_seconds_to_redact(plain) / plain_size;
        row.repeated_per_byte = median_seconds_to_redact(text) / size;
        row.repeated_ratio = row.repeated_per_byte / plain_alone;
        std::vector<double> beside;
        for (int pair = 0; pair < kPairs; ++pair) {
            auto const shape = seconds_to_redact(text) / size;
            beside.push_back(shape / (seconds_to_redact(plain) / plain_size));
        }
        row.beside_ratio = median(beside);
    });
    return row;
}

struct Options {
    std::regex shapes { "" };
    std::vector<std::size_t> sizes { std::size_t(1) << 20, std::size_t(16) << 20 };
};

Options options_of(int argc, char** argv)
{
    Options options;
    for (int index = 1; index < argc; ++index) {
        std::string_view const flag = argv[index];
        if (index + 1 == argc)
            fail("usage: redact_detail_bench [--shapes REGEX] [--sizes MIB,MIB...]");
        std::string_view const value = argv[++index];
        if (flag == "--shapes") {
            try {
                options.shapes = std::regex(std::string(value));
            } catch (std::regex_error const&) {
                fail("not a regular expression: " + std::string(value));
            }
        } else if (flag == "--sizes") {
            options.sizes.clear();
            for (std::size_t start = 0; start <= value.size();) {
                auto const end = std::min(value.find(',', start), value.size());
                auto const mebibytes = number(value.substr(start, end - start), "a size");
                if (mebibytes == 0 || mebibytes > kLongestText >> 20)
                    fail("a size is out of range: " + std::string(value));
                options.sizes.push_back(mebibytes << 20);
                start = end + 1;
            }
        } else {
            fail("unknown flag " + std::string(flag));
        }
    }
    return options;
}

}

int main(int argc, char** argv)
{
    if (argc == 3 && std::string_view(argv[1]) == "--one")
        return redact_once(number(argv[2], "the length"));
    auto const options = options_of(argc, argv);
    auto const started = Clock::now();
    for (auto size : options.sizes) {
        auto const shapes = kestrin::testing::redact_shapes::shapes(size);
        auto const& plain = std::ranges::find(shapes, std::string("plain"), &Shape::name)->text;
        TextFile const plain_file(plain);
        std::printf("\n%zu KiB: ns per byte and ratio to plain text, once in a fresh process (median of %d pairs)\n"
                    "and repeated in one process (against plain text alone and in turn); peak resident growth\n"
                    "and memory faulted in per byte of input in a fresh process\n",
            size >> 10, kPairs);
        std::printf("%9s %7s %11s %9s %7s %8s %8s  %s\n", "fresh ns", "ratio", "repeated ns", "ratio", "beside",
            "memory", "faulted", "shape");
        for (auto const& [name, text] : shapes) {
            if (name != "plain" && !std::regex_search(name, options.shapes))
                continue;
            auto const row = measure(text, plain, plain_file);
            std::printf("%9.2f %7.2f %11.2f %9.2f %7.2f %8.2f %8.2f  %s\n", row.fresh_per_byte * 1e9, row.fresh_ratio,
                row.repeated_per_byte * 1e9, row.repeated_ratio, row.beside_ratio, row.memory_per_byte,
                row.faulted_per_byte, name.c_str());
            std::fflush(stdout);
        }
    }
    std::printf("\n%.0f s in all\n", std::chrono::duration<double>(Clock::now() - started).count());
    return 0;
}
