#pragma once
// A scripted `MusicDesktopApp` for tests. Its menu bar holds a "Control" menu (or "控制" with Chinese titles)
// whose playback item reads "Pause" while music plays; after a press it turns into "Play" once the menu bar
// has been read a set number of times more (never, if so scripted). It can refuse presses and open requests,
// records the addresses it is handed, and counts the application handles still held.

#include "platform/music/music_app.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::platform::music {

class FakeMusicApp final : public MusicDesktopApp {
public:
    enum class Titles { English, Chinese };
    enum class Playback { Playing, Paused };

    struct Script {
        bool installed { true };
        bool running { true };
        bool control_allowed { true };
        bool element_available { true };
        bool has_menu_bar { true };
        // No playback item anywhere in the menus.
        bool without_playback_item { false };
        Titles titles { Titles::English };
        Playback playback { Playback::Playing };
        bool refuse_press { false };
        // Reads of the menu bar after a press before the item shows "Play"; nothing: it never does.
        std::optional<int> reads_until_paused { 1 };
        // Error text of every open request; nothing: they succeed.
        std::optional<std::string> open_failure;
    };

    FakeMusicApp();
    explicit FakeMusicApp(Script script);

    bool installed() override;
    std::optional<pid_t> running_pid() override;
    bool control_allowed() override;
    std::unique_ptr<ApplicationElement> open_application(pid_t, std::chrono::milliseconds messaging_timeout) override;
    ErrorOr<void> open_in_background(std::string_view address, std::chrono::milliseconds limit) override;

    void set_installed(bool);
    std::vector<std::string> opened_addresses() const;
    int presses() const;
    int menu_reads() const;
    // Application handles made and not yet released.
    int live_elements() const { return m_live_elements.load(); }
    // The most application handles held at once so far.
    int most_live_elements() const { return m_most_live_elements.load(); }
    std::optional<std::chrono::milliseconds> last_messaging_timeout() const;

private:
    class Element;
    std::optional<std::vector<MenuItem>> read_menu_bar();
    bool press_item(MenuItem const&);

    mutable std::mutex m_mutex;
    Script m_script;
    std::vector<std::string> m_opened;
    int m_presses { 0 };
    int m_reads { 0 };
    std::optional<int> m_reads_left;
    std::optional<std::chrono::milliseconds> m_messaging_timeout;
    std::atomic<int> m_live_elements { 0 };
    std::atomic<int> m_most_live_elements { 0 };
};

}
