// Linked into the tests of a cross build only (tests/CMakeLists.txt), which run under qemu-user.
//
// Debian 12's qemu-user (7.2) refuses clone() with CLONE_PIDFD, yet hands waitid() on to the
// host's kernel, which knows P_PIDFD. Qt's QProcess asks waitid(P_PIDFD) alone whether pidfds
// work, is told yes, and then fails to start every child: its clone fails, and what it holds for
// the child's pidfd is some other descriptor, which it waits on, reads and closes (a test's
// standard output among them). The tests start all their peers with QProcess, so here that
// question gets the answer of a kernel without pidfds (EINVAL), and Qt forks the classic way.
//
// These definitions take the place of the C library's for the whole test process, Qt included:
// the executable defines them, so the dynamic linker binds Qt's calls to them.

#include <dlfcn.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdarg>

namespace {

// idtype_t's P_PIDFD, which Debian 12's headers do not name.
constexpr int kPidfdType = 3;

template <typename Function> Function next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" long syscall(long number, ...) noexcept
{
    // A system call takes at most six arguments, each passed as a word (or a pair of them); they
    // go on to the C library's syscall() exactly as they came.
    va_list list;
    va_start(list, number);
    long word[6];
    for (long& w : word)
        w = va_arg(list, long);
    va_end(list);
    if (number == SYS_waitid && word[0] == kPidfdType) {
        errno = EINVAL;
        return -1;
    }
    using Syscall = long (*)(long, ...);
    static const Syscall real = next<Syscall>("syscall");
    return real(number, word[0], word[1], word[2], word[3], word[4], word[5]);
}

extern "C" int waitid(idtype_t type, id_t id, siginfo_t* info, int options)
{
    if (int(type) == kPidfdType) {
        errno = EINVAL;
        return -1;
    }
    using Waitid = int (*)(idtype_t, id_t, siginfo_t*, int);
    static const Waitid real = next<Waitid>("waitid");
    return real(type, id, info, options);
}
