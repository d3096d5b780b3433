#pragma once
// A new file written under a hidden name in its target's directory and renamed over the target on commit;
// dropped uncommitted, it is removed. Errors are the system's error text.

#include "shared/error.h"

#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/types.h>

namespace kestrin::app::files {

class ReplacementFile {
public:
    // A target that is a symbolic link is replaced where the link points, as writing through it would.
    // `mode` gives the new file's permission bits; without it the target's stay, or a new file's default.
    // An existing target that cannot be opened for writing fails with the system's error text.
    static ErrorOr<ReplacementFile> create(std::filesystem::path const& target, std::optional<mode_t> mode = {});

    ReplacementFile(ReplacementFile&&) noexcept;
    ReplacementFile& operator=(ReplacementFile&&) = delete;
    ~ReplacementFile();

    ErrorOr<void> write(std::string_view bytes);
    // Copies everything readable from `fd`.
    ErrorOr<void> copy_from(int fd);
    // Flushes the file to disk and renames it over the target.
    ErrorOr<void> commit();

private:
    ReplacementFile(std::filesystem::path temporary, std::filesystem::path target, int fd);

    std::filesystem::path m_temporary;
    std::filesystem::path m_target;
    int m_fd { -1 };
};

}
