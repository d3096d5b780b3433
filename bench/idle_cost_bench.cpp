// What the companion costs a user who keeps it open all day, against the floor any program of its shape pays: a
// bare GTK 3 + WebKitGTK 4.1 window with a one-line page (bare_window.c, built beside this benchmark). Each
// iteration starts the bare window and kestrin-desktop in turn (the order alternates) on the same display with
// scratch homes and the daemon's auto-start off, times each from exec until its first top-level window is mapped,
// lets it rest, then reads its memory: resident set, private anonymous memory, and the proportional set of the
// process with every process it started (WebKit's web and network processes). Medians of each, and their
// ratios, are printed after the run. Goal: every ratio at most 1.05.
//
// Needs an X display and a session bus, as a user's desktop has:
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" build/bench/idle_cost_bench
// KESTRIN_IDLE_REST_SECONDS (10) sets the rest; --benchmark_repetitions is not needed: one iteration runs both.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(std::string const& why)
{
    std::fprintf(stderr, "idle_cost_bench: %s\n", why.c_str());
    std::exit(1);
}

struct Memory {
    double rss_mb { 0 };
    double private_anonymous_mb { 0 };
    double pss_with_children_mb { 0 };
};

// Kilobytes of `field` in a /proc file of "Name:   123 kB" lines; 0 when missing.
double kilobytes(fs::path const& file, std::string_view field)
{
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::strtod(line.c_str() + field.size() + 1, nullptr);
    }
    return 0;
}

std::vector<pid_t> with_descendants(pid_t root)
{
    std::map<pid_t, std::vector<pid_t>> children;
    for (auto const& entry : fs::directory_iterator("/proc")) {
        auto const name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])))
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        auto const close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(text.substr(close + 2));
        char state;
        pid_t parent;
        if (rest >> state >> parent)
            children[parent].push_back(std::stoi(name));
    }
    std::vector<pid_t> all { root };
    for (std::size_t i = 0; i < all.size(); ++i) {
        for (auto child : children[all[i]])
            all.push_back(child);
    }
    return all;
}

Memory measure(pid_t pid)
{
    auto const proc = fs::path("/proc") / std::to_string(pid);
    Memory memory;
    memory.rss_mb = kilobytes(proc / "status", "VmRSS") / 1024;
    memory.private_anonymous_mb = kilobytes(proc / "smaps_rollup", "Anonymous") / 1024;
    for (auto member : with_descendants(pid))
        memory.pss_with_children_mb += kilobytes(fs::path("/proc") / std::to_string(member) / "smaps_rollup", "Pss") / 1024;
    return memory;
}

// Watches the display for top-level windows being mapped and tells whose process they belong to.
class Display {
public:
    Display()
        : m_display(XOpenDisplay(nullptr))
    {
        if (!m_display)
            fail("cannot open the X display (run under xvfb-run)");
        // A window may be gone by the time its owner is asked for; that is no error of ours.
        XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
        XSelectInput(m_display, DefaultRootWindow(m_display), SubstructureNotifyMask);
        m_pid_atom = XInternAtom(m_display, "_NET_WM_PID", False);
    }
    ~Display() { XCloseDisplay(m_display); }

    // Waits until a window of `pid` is mapped; false after `limit`.
    bool wait_for_window_of(pid_t pid, std::chrono::milliseconds limit)
    {
        auto const give_up = Clock::now() + limit;
        while (Clock::now() < give_up) {
            while (XPending(m_display)) {
                XEvent event;
                XNextEvent(m_display, &event);
                if (event.type == MapNotify && owner(event.xmap.window) == pid)
                    return true;
            }
            pollfd wait { ConnectionNumber(m_display), POLLIN, 0 };
            ::poll(&wait, 1, 50);
        }
        return false;
    }

private:
    std::optional<pid_t> owner(Window window)
    {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(m_display, window, m_pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) != Success || !data)
            return std::nullopt;
        std::optional<pid_t> pid;
        if (count == 1 && format == 32)
            pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
        XFree(data);
        return pid;
    }

    ::Display* m_display;
    Atom m_pid_atom;
};

struct Program {
    std::string name;
    fs::path executable;
};

struct Sample {
    double start_up_ms { 0 };
    Memory memory;
};

fs::path scratch_root()
{
    static fs::path const root = [] {
        std::string pattern = (fs::temp_directory_path() / "kestrin-idle.XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            fail("cannot make a scratch directory");
        return fs::path(pattern);
    }();
    return root;
}

pid_t start(Program const& program, fs::path const& home)
{
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view const text(*entry);
        if (!text.starts_with("HOME=") && !text.starts_with("XDG_") && !text.starts_with("NO_AT_BRIDGE=") && !text.starts_with("GTK_A11Y="))
            variables.emplace_back(text);
    }
    for (auto const* directory : { "data", "config", "cache", "state", "runtime" })
        fs::create_directories(home / directory);
    fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    variables.push_back("HOME=" + home.string());
    variables.push_back("XDG_DATA_HOME=" + (home / "data").string());
    variables.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    variables.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
    variables.push_back("XDG_STATE_HOME=" + (home / "state").string());
    variables.push_back("XDG_RUNTIME_DIR=" + (home / "runtime").string());
    variables.push_back("KESTRIN_DAEMON_DISABLE_AUTO_START=1");
    // Neither program shares an accessibility bus with the other.
    variables.push_back("NO_AT_BRIDGE=1");
    variables.push_back("GTK_A11Y=none");
    std::vector<char*> environment;
    for (auto& variable : variables)
        environment.push_back(variable.data());
    environment.push_back(nullptr);
    std::string executable = program.executable.string();
    char* arguments[] = { executable.data(), nullptr };
    pid_t pid;
    if (::posix_spawn(&pid, executable.c_str(), nullptr, nullptr, arguments, environment.data()) != 0)
        fail("cannot start " + executable);
    return pid;
}

void stop(pid_t pid)
{
    ::kill(pid, SIGTERM);
    auto const give_up = Clock::now() + 10s;
    int status;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > give_up) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
}

Sample run_once(Display& display, Program const& program, int round)
{
    auto const home = scratch_root() / fmt::format("{}-{}", program.name, round);
    auto const started = Clock::now();
    auto const pid = start(program, home);
    if (!display.wait_for_window_of(pid, 60s)) {
        stop(pid);
        fail(program.name + " showed no window within 60 s");
    }
    Sample sample;
    sample.start_up_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    // The rest is the quantity measured, not a wait for an event: what the program holds once nothing happens.
    auto const* rest = std::getenv("KESTRIN_IDLE_REST_SECONDS");
    std::this_thread::sleep_for(std::chrono::seconds(rest ? std::atoi(rest) : 10));
    sample.memory = measure(pid);
    stop(pid);
    std::error_code ignored;
    fs::remove_all(home, ignored);
    return sample;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::map<std::string, std::vector<Sample>>& samples()
{
    static std::map<std::string, std::vector<Sample>> all;
    return all;
}

fs::path beside_this_program(std::string_view name)
{
    return fs::read_symlink("/proc/self/exe").parent_path() / name;
}

void BM_IdleCost(benchmark::State& state)
{
    Display display;
    Program const bare { "bare", beside_this_program("bare_window") };
    Program const kestrin { "kestrin-desktop", KESTRIN_DESKTOP };
    int round = 0;
    for (auto _ : state) {
        auto const& first = round % 2 == 0 ? bare : kestrin;
        auto const& second = round % 2 == 0 ? kestrin : bare;
        samples()[first.name].push_back(run_once(display, first, round));
        samples()[second.name].push_back(run_once(display, second, round));
        ++round;
    }
    auto const of = [](std::string const& name, auto field) {
        std::vector<double> values;
        for (auto const& sample : samples()[name])
            values.push_back(field(sample));
        return median(values);
    };
    struct Figure {
        char const* name;
        double (*field)(Sample const&);
    };
    Figure const figures[] = {
        { "start_up_ms", [](Sample const& s) { return s.start_up_ms; } },
        { "rss_mb", [](Sample const& s) { return s.memory.rss_mb; } },
        { "private_anonymous_mb", [](Sample const& s) { return s.memory.private_anonymous_mb; } },
        { "pss_with_children_mb", [](Sample const& s) { return s.memory.pss_with_children_mb; } },
    };
    std::printf("\n%-22s %12s %16s %8s\n", "median of " , "bare window", "kestrin-desktop", "ratio");
    for (auto const& figure : figures) {
        auto const reference = of("bare", figure.field);
        auto const measured = of("kestrin-desktop", figure.field);
        auto const ratio = reference > 0 ? measured / reference : 0;
        std::printf("%-22s %12.1f %16.1f %8.3f\n", figure.name, reference, measured, ratio);
        state.counters[std::string(figure.name) + "_ratio"] = ratio;
    }
    std::printf("(%d rounds; goal: every ratio at most 1.05)\n\n", round);
    std::error_code ignored;
    fs::remove_all(scratch_root(), ignored);
}
BENCHMARK(BM_IdleCost)->Iterations(6)->Unit(benchmark::kMillisecond);

}

BENCHMARK_MAIN();
