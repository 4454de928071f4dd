/*
 * Locks the caller down step by step, for good: resource limits, process flags, file rules, then
 * the system call filter. enterSandbox() keeps that order because an unprivileged process may
 * install neither the file rules nor the filter before PR_SET_NO_NEW_PRIVS is set. Both bind the
 * calling thread and the threads it starts later, so the call belongs before other threads start.
 * A failure returns at once with the reason in the note, and the steps already taken stay in
 * force.
 */
#include "sandbox.h"

#include <seccomp.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Where fonts, their configuration and caches, and libraries loaded late are read from. Not the
// rest of /etc: it holds secrets that a worker has no use for.
const char *const kReadOnlyFolders[] = {"/usr", "/etc/fonts", "/var/cache/fontconfig"};
const char *const kReadOnlyFiles[] = {"/dev/null", "/dev/urandom"};

// Newer rights than this system's headers name: handled (so refused outside the private
// folder) where the kernel knows them.
constexpr __u64 kTruncateRight = 1ULL << 14;
constexpr __u64 kDeviceIoctlRight = 1ULL << 15;

constexpr __u64 kReadRights = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
// Landlock refuses a rule that gives a directory right to a plain file, so the files get this
// narrower set.
constexpr __u64 kFileReadRights = LANDLOCK_ACCESS_FS_READ_FILE;
constexpr __u64 kAllRightsV1 =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
    LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
    LANDLOCK_ACCESS_FS_MAKE_SYM;

// Landlock refuses whatever no rule allows, so a path that does not exist needs no rule and counts
// as success. Any other failure to open it is an error.
bool allowBeneath(int ruleset, const char *path, __u64 rights)
{
    const int folder = ::open(path, O_PATH | O_CLOEXEC);
    if (folder < 0)
        return errno == ENOENT;
    landlock_path_beneath_attr rule{};
    rule.allowed_access = rights;
    rule.parent_fd = folder;
    const long added =
        ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
    ::close(folder);
    return added == 0;
}

// Returns an empty string when the rules hold, "unsupported" when the kernel has no Landlock.
QString restrictFiles(const QString &privateFolder)
{
    // With the version flag and no attributes, the call creates nothing and returns the Landlock
    // version, or a negative value where there is none.
    const long abi =
        ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1)
        return QStringLiteral("unsupported");
    __u64 handled = kAllRightsV1;
#ifdef LANDLOCK_ACCESS_FS_REFER
    // A kernel refuses a ruleset that names rights it does not know, so each newer right is added
    // by version: version 3 gets the first two additions here but not the third.
    if (abi >= 2)
        handled |= LANDLOCK_ACCESS_FS_REFER;
#endif
    if (abi >= 3)
        handled |= kTruncateRight;
    if (abi >= 5)
        handled |= kDeviceIoctlRight;
    landlock_ruleset_attr attributes{};
    attributes.handled_access_fs = handled;
    const int ruleset =
        int(::syscall(SYS_landlock_create_ruleset, &attributes, sizeof(attributes), 0));
    if (ruleset < 0)
        return QStringLiteral("cannot create the file rules");
    bool ok = true;
    for (const char *folder : kReadOnlyFolders)
        ok = ok && allowBeneath(ruleset, folder, kReadRights);
    for (const char *file : kReadOnlyFiles)
        ok = ok && allowBeneath(ruleset, file, kFileReadRights);
    // Exactly the handled rights: a rule that allows a right outside the ruleset's handled set
    // would be refused.
    ok = ok && allowBeneath(ruleset, privateFolder.toLocal8Bit().constData(), handled);
    ok = ok && ::syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
    ::close(ruleset);
    return ok ? QString() : QStringLiteral("cannot apply the file rules");
}

// Everything is allowed except what is listed. A refused call returns an error instead of killing
// the worker, so libraries can carry on without it. The rule for clone matches when the
// CLONE_THREAD bit is clear: starting a thread passes, a fork made through clone gets EPERM.
bool restrictSystemCalls()
{
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (!filter)
        return false;
    const uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
    bool ok = true;
    const auto deny = [&](int call) { ok = ok && seccomp_rule_add(filter, refuse, call, 0) == 0; };
    for (int call : {SCMP_SYS(socket),
                     SCMP_SYS(socketpair),
                     SCMP_SYS(connect),
                     SCMP_SYS(bind),
                     SCMP_SYS(listen),
                     SCMP_SYS(accept),
                     SCMP_SYS(accept4),
                     SCMP_SYS(execve),
                     SCMP_SYS(execveat),
                     SCMP_SYS(fork),
                     SCMP_SYS(vfork),
                     SCMP_SYS(ptrace),
                     SCMP_SYS(process_vm_readv),
                     SCMP_SYS(process_vm_writev),
                     SCMP_SYS(mount),
                     SCMP_SYS(umount2),
                     SCMP_SYS(unshare),
                     SCMP_SYS(setns),
                     SCMP_SYS(keyctl),
                     SCMP_SYS(add_key),
                     SCMP_SYS(request_key),
                     SCMP_SYS(bpf),
                     SCMP_SYS(perf_event_open),
                     SCMP_SYS(io_uring_setup),
                     SCMP_SYS(tkill),
                     SCMP_SYS(pidfd_open),
                     SCMP_SYS(pidfd_send_signal),
                     SCMP_SYS(chroot),
                     SCMP_SYS(pivot_root)})
        deny(call);
    // Threads are allowed, new processes are not. clone3 passes its flags in memory that a
    // filter cannot read: refused as unknown, the C library then falls back to clone.
    ok = ok && seccomp_rule_add(filter, refuse, SCMP_SYS(clone), 1,
                                SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0)) == 0;
    ok = ok && seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
    // Signals and limits for itself only: abort() signals its own thread group.
    const scmp_datum_t self = scmp_datum_t(::getpid());
    // The process id is fixed in the filter when it is built. For process 4321, kill(4321,
    // SIGABRT) passes, while kill(0, ...) and kill(-1, ...), which address groups, are refused.
    ok = ok && seccomp_rule_add(filter, refuse, SCMP_SYS(kill), 1, SCMP_A0(SCMP_CMP_NE, self)) == 0;
    ok = ok &&
         seccomp_rule_add(filter, refuse, SCMP_SYS(tgkill), 1, SCMP_A0(SCMP_CMP_NE, self)) == 0;
    // Only 0, meaning the caller, passes; even the worker's own process id is refused here.
    ok = ok &&
         seccomp_rule_add(filter, refuse, SCMP_SYS(prlimit64), 1, SCMP_A0(SCMP_CMP_NE, 0)) == 0;
    ok = ok && seccomp_load(filter) == 0;
    // The kernel has its own copy once the filter is loaded; this frees the one used to build it.
    seccomp_release(filter);
    return ok;
}

} // namespace

SandboxResult enterSandbox(const QString &privateFolder, qint64 memoryBytes)
{
    const rlimit memory{rlim_t(memoryBytes), rlim_t(memoryBytes)};
    const rlimit noCore{0, 0};
    if (::setrlimit(RLIMIT_AS, &memory) != 0 || ::setrlimit(RLIMIT_CORE, &noCore) != 0)
        return {false, QStringLiteral("cannot set the resource limits")};
    // The worker must not outlive the service, nor gain rights through a program it runs.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return {false, QStringLiteral("cannot drop privileges")};
    // The death signal comes only for a parent that dies after the prctl call above. If the
    // service died before that, the worker already belongs to process 1, so this check has to come
    // second.
    if (::getppid() == 1)
        return {false, QStringLiteral("the service has gone")};
    const QString files = restrictFiles(privateFolder);
    SandboxResult result{true, {}};
    // A missing Landlock is the one shortfall that is let through, with a note; any other text
    // from restrictFiles() is a failure.
    if (files == QLatin1String("unsupported"))
        result.note = QStringLiteral("the kernel has no Landlock: files are not restricted");
    else if (!files.isEmpty())
        return {false, files};
    if (!restrictSystemCalls())
        return {false, QStringLiteral("cannot install the system call filter")};
    return result;
}
