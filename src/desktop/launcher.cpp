// kestrin-desktop, as users start it: holds back SIGTERM and SIGINT from its first instruction on and hands over
// to the program beside it, kestrin-desktop-main, which takes both signals over as soon as it can end in order.
// The program itself spends tens of milliseconds loading its libraries before any of its code runs; a signal
// in that time would kill it outright. The signal mask, and a signal held pending, survive exec.
//
// Linked statically, so that no dynamic loader runs before it either.

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

// The signals as the kernel's 64-bit mask for rt_sigprocmask.
extern "C" [[gnu::used]] unsigned long const kestrin_held_signals = (1UL << (SIGTERM - 1)) | (1UL << (SIGINT - 1));

// The executable's entry point (set at link time): blocks the signals with one system call, then continues at
// the C library's own entry with the registers the kernel set (its finaliser register is zero for a static
// program, and the system call may have changed it).
#if defined(__x86_64__)
asm(R"(
    .text
    .globl kestrin_launcher_entry
    .type kestrin_launcher_entry, @function
kestrin_launcher_entry:
    mov $14, %eax
    xor %edi, %edi
    lea kestrin_held_signals(%rip), %rsi
    xor %edx, %edx
    mov $8, %r10d
    syscall
    xor %edx, %edx
    jmp _start
)");
#elif defined(__aarch64__)
asm(R"(
    .text
    .globl kestrin_launcher_entry
    .type kestrin_launcher_entry, %function
kestrin_launcher_entry:
    mov x8, #135
    mov x0, #0
    adrp x1, kestrin_held_signals
    add x1, x1, :lo12:kestrin_held_signals
    mov x2, #0
    mov x3, #8
    svc #0
    mov x0, #0
    b _start
)");
#endif

int main(int, char** argv)
{
    // Again, for a build whose entry point is the C library's own.
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGINT);
    sigprocmask(SIG_BLOCK, &held, nullptr);

    static constexpr char kProgram[] = "kestrin-desktop-main";
    char path[PATH_MAX];
    auto length = readlink("/proc/self/exe", path, sizeof path);
    char const* slash = length > 0 ? static_cast<char const*>(memrchr(path, '/', static_cast<std::size_t>(length))) : nullptr;
    auto directory_length = slash ? static_cast<std::size_t>(slash - path) + 1 : 0;
    if (!slash || directory_length + sizeof kProgram > sizeof path) {
        std::fprintf(stderr, "kestrin-desktop: cannot find its own directory\n");
        return 127;
    }
    std::memcpy(path + directory_length, kProgram, sizeof kProgram);
    execv(path, argv);
    std::fprintf(stderr, "kestrin-desktop: cannot start %s: %s\n", path, std::strerror(errno));
    return 127;
}
