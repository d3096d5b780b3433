// Installs, before the first test, a seccomp filter that refuses one pidfd call the way an older kernel does, so
// the spawn helper's tests run against its fallback. The filter covers every thread and is inherited by children.

#include <cerrno>
#include <cstddef>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

#if defined(__x86_64__)
constexpr unsigned kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArchitecture = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif

constexpr unsigned kAllow = SECCOMP_RET_ALLOW;

#if defined(KESTRIN_REFUSE_WAITID_PIDFD)
// Linux 5.3 has pidfd_open and polls pidfds, but waitid does not know P_PIDFD.
constexpr long kRefusedCall = SYS_waitid;
constexpr unsigned kRefusal = SECCOMP_RET_ERRNO | EINVAL;
constexpr bool kOnlyWithPidfd = true;
#elif defined(KESTRIN_REFUSE_PIDFD_OPEN)
// Before Linux 5.3 there are no pidfds at all.
constexpr long kRefusedCall = SYS_pidfd_open;
constexpr unsigned kRefusal = SECCOMP_RET_ERRNO | ENOSYS;
constexpr bool kOnlyWithPidfd = false;
#else
#error "say which call to refuse"
#endif

bool install_filter()
{
    std::vector<sock_filter> program = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<unsigned>(offsetof(seccomp_data, arch))),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, kAllow),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<unsigned>(offsetof(seccomp_data, nr))),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(kRefusedCall), 1, 0),
        BPF_STMT(BPF_RET | BPF_K, kAllow),
    };
    if (kOnlyWithPidfd) {
        // waitid's first argument is the id type.
        program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<unsigned>(offsetof(seccomp_data, args[0]))));
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(P_PIDFD), 1, 0));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, kAllow));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, kRefusal));
    sock_fprog const filter { static_cast<unsigned short>(program.size()), program.data() };
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return false;
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter) == 0;
}

class RefusedPidfdCall : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(install_filter()) << "the seccomp filter was refused"; }
};

auto* const g_environment = ::testing::AddGlobalTestEnvironment(new RefusedPidfdCall);

TEST(OlderKernel, the_call_is_refused_as_that_kernel_refuses_it)
{
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(0);
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
#if defined(KESTRIN_REFUSE_PIDFD_OPEN)
    EXPECT_EQ(pidfd, -1);
    EXPECT_EQ(errno, ENOSYS);
#else
    ASSERT_GE(pidfd, 0);
    siginfo_t info {};
    EXPECT_EQ(::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED), -1);
    EXPECT_EQ(errno, EINVAL);
    ::close(pidfd);
#endif
    EXPECT_EQ(::waitpid(child, nullptr, 0), child);
}

}
