#include "platform/music/fake_music_app.h"

namespace kestrin::platform::music {

class FakeMusicApp::Element final : public ApplicationElement {
public:
    explicit Element(FakeMusicApp& app)
        : m_app(app)
    {
        auto live = ++m_app.m_live_elements;
        auto most = m_app.m_most_live_elements.load();
        while (live > most && !m_app.m_most_live_elements.compare_exchange_weak(most, live)) { }
    }
    ~Element() override { --m_app.m_live_elements; }

    std::optional<std::vector<MenuItem>> menu_bar() override { return m_app.read_menu_bar(); }
    bool press(MenuItem const& item) override { return m_app.press_item(item); }

private:
    FakeMusicApp& m_app;
};

FakeMusicApp::FakeMusicApp()
    : FakeMusicApp(Script {})
{
}

FakeMusicApp::FakeMusicApp(Script script)
    : m_script(std::move(script))
{
}

bool FakeMusicApp::installed()
{
    std::lock_guard lock(m_mutex);
    return m_script.installed;
}

std::optional<pid_t> FakeMusicApp::running_pid()
{
    std::lock_guard lock(m_mutex);
    if (!m_script.running)
        return std::nullopt;
    return 4242;
}

bool FakeMusicApp::control_allowed()
{
    std::lock_guard lock(m_mutex);
    return m_script.control_allowed;
}

std::unique_ptr<ApplicationElement> FakeMusicApp::open_application(pid_t, std::chrono::milliseconds messaging_timeout)
{
    std::lock_guard lock(m_mutex);
    m_messaging_timeout = messaging_timeout;
    if (!m_script.element_available)
        return nullptr;
    return std::make_unique<Element>(*this);
}

ErrorOr<void> FakeMusicApp::open_in_background(std::string_view address, std::chrono::milliseconds)
{
    std::lock_guard lock(m_mutex);
    if (m_script.open_failure)
        return Error::from_message(*m_script.open_failure);
    m_opened.emplace_back(address);
    return {};
}

namespace {

MenuItem item(std::optional<std::string> title, std::vector<std::size_t> path, std::vector<MenuItem> children = {})
{
    return MenuItem { std::move(title), std::move(children), std::move(path) };
}

}

std::optional<std::vector<MenuItem>> FakeMusicApp::read_menu_bar()
{
    std::lock_guard lock(m_mutex);
    ++m_reads;
    if (!m_script.has_menu_bar)
        return std::nullopt;
    if (m_reads_left) {
        if (*m_reads_left <= 0) {
            m_script.playback = Playback::Paused;
            m_reads_left.reset();
        } else {
            --*m_reads_left;
        }
    }
    bool chinese = m_script.titles == Titles::Chinese;
    bool playing = m_script.playback == Playback::Playing;
    std::string playback_title = chinese ? (playing ? "暂停" : "播放") : (playing ? "Pause" : "Play");

    // The application menu comes first and has no playback item; one title cannot be read.
    std::vector<MenuItem> bar;
    bar.push_back(item(chinese ? "网易云音乐" : "NetEase Cloud Music", { 0 },
        { item(std::nullopt, { 0, 0 }, { item(chinese ? "关于" : "About", { 0, 0, 0 }), item(std::nullopt, { 0, 0, 1 }) }) }));
    std::vector<MenuItem> control_items { item(chinese ? "上一首" : "Previous", { 1, 0, 0 }) };
    if (!m_script.without_playback_item)
        control_items.push_back(item(" " + playback_title + " ", { 1, 0, 1 }));
    control_items.push_back(item(chinese ? "下一首" : "Next", { 1, 0, 2 }));
    bar.push_back(item(chinese ? " 控制 " : " Control ", { 1 }, { item(std::nullopt, { 1, 0 }, std::move(control_items)) }));
    bar.push_back(item(chinese ? "窗口" : "Window", { 2 }));
    return bar;
}

bool FakeMusicApp::press_item(MenuItem const& pressed)
{
    std::lock_guard lock(m_mutex);
    ++m_presses;
    if (m_script.refuse_press)
        return false;
    if (pressed.path != std::vector<std::size_t> { 1, 0, 1 } || m_script.without_playback_item)
        return false;
    if (m_script.playback == Playback::Playing && m_script.reads_until_paused)
        m_reads_left = *m_script.reads_until_paused;
    return true;
}

void FakeMusicApp::set_installed(bool installed)
{
    std::lock_guard lock(m_mutex);
    m_script.installed = installed;
}

std::vector<std::string> FakeMusicApp::opened_addresses() const
{
    std::lock_guard lock(m_mutex);
    return m_opened;
}

int FakeMusicApp::presses() const
{
    std::lock_guard lock(m_mutex);
    return m_presses;
}

int FakeMusicApp::menu_reads() const
{
    std::lock_guard lock(m_mutex);
    return m_reads;
}

std::optional<std::chrono::milliseconds> FakeMusicApp::last_messaging_timeout() const
{
    std::lock_guard lock(m_mutex);
    return m_messaging_timeout;
}

}
