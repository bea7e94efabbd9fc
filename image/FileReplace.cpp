#include "image/FileReplace.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>

#include "image/ByteSink.h"

namespace {

SaveTestHooks g_hooks;

int Sync(int fd) { return g_hooks.sync != nullptr ? g_hooks.sync(fd) : ::fsync(fd); }

// Names of temporary files that exist while a save runs, for the signal
// handlers to remove. A fixed table, so that the handlers neither allocate
// nor lock: a slot is claimed, filled, then armed; only armed slots are read.
constexpr std::size_t kTempNameBytes = 24;
struct PendingName {
    std::atomic<int> state{0};  // 0 free, 1 being filled, 2 armed
    int dirFd = -1;
    char name[kTempNameBytes] = {};
};
PendingName g_pendingNames[16];

// Returns the slot, or -1 when all are taken (the save goes on regardless).
int ArmPendingName(int dirFd, const char (&name)[kTempNameBytes]) {
    for (std::size_t i = 0; i < std::size(g_pendingNames); ++i) {
        PendingName& slot = g_pendingNames[i];
        int expected = 0;
        if (!slot.state.compare_exchange_strong(expected, 1)) continue;
        slot.dirFd = dirFd;
        std::memcpy(slot.name, name, kTempNameBytes);
        slot.state.store(2, std::memory_order_release);
        return static_cast<int>(i);
    }
    return -1;
}

void DisarmPendingName(int& slot) {
    if (slot >= 0) g_pendingNames[slot].state.store(0, std::memory_order_release);
    slot = -1;
}

extern "C" void RemovePendingNamesAndDie(int signal) {
    for (PendingName& slot : g_pendingNames) {
        if (slot.state.load(std::memory_order_acquire) == 2) ::unlinkat(slot.dirFd, slot.name, 0);
    }
    // The handler was installed with SA_RESETHAND and SA_NODEFER: the default
    // action is back and acts at once, so the exit status is the usual one.
    ::raise(signal);
}

// A hidden name of fixed length, whatever the target's length.
void RandomTempName(char (&name)[kTempNameBytes]) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::atomic<unsigned> counter{0};
    unsigned char random[12] = {};
    if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        // Not secret, only unlikely to collide; O_EXCL settles the rest.
        std::uint64_t x = (std::uint64_t{static_cast<std::uint32_t>(::getpid())} << 32) ^
                          static_cast<std::uint64_t>(std::time(nullptr)) ^ (std::uint64_t{counter++} << 20);
        for (unsigned char& r : random) {
            x ^= x >> 29;
            x *= UINT64_C(0xBF58476D1CE4E5B9);
            r = static_cast<unsigned char>(x >> 56);
        }
    }
    std::memcpy(name, ".dotveil-", 9);
    for (std::size_t i = 0; i < sizeof random; ++i) name[9 + i] = kAlphabet[random[i] % (sizeof kAlphabet - 1)];
    name[9 + sizeof random] = '\0';
}

std::string ProcFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Where a save goes and the file that is written there. The path is resolved
// by the system: links are followed as opening the path would follow them,
// and the folder is resolved with realpath and then used through a
// descriptor. A regular file is written beside its target and put in place
// only on Commit(): preferably an unnamed file (O_TMPFILE), which nothing
// can see or leave behind until it is complete, else a hidden named one. A
// named pipe or a character device is written into directly, as a copy
// would. Until Commit() succeeds, and whenever anything fails, the target is
// left as it was and whatever the save made is removed.
class PendingFile {
public:
    explicit PendingFile(const std::string& path) : m_path(path) {}
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile() { Abandon(); }

    // Finds the destination and creates the file to write, whose descriptor
    // Descriptor() then gives. On failure, whatever was made is removed.
    SaveError Create() {
        SaveError failure = Resolve();
        if (failure.Ok() && m_kind != Kind::Node) failure = CreateTemporary();
        if (!failure.Ok()) Discard(failure);
        return failure;
    }

    int Descriptor() const { return m_fd; }

    bool WritesIntoANode() const { return m_kind == Kind::Node; }

    // After everything was written without error: syncs, gives the file its
    // final mode and name and flushes the folder.
    SaveError Commit() {
        if (m_kind == Kind::Node) {
            const int fd = std::exchange(m_fd, -1);
            return ::close(fd) == 0 ? SaveError{} : Failed(SaveStage::Write, errno);
        }
        if (Sync(m_fd) != 0) return Failed(SaveStage::Write, errno);
        // The old file's owner and group first (a change of owner clears the
        // set-ID bits, which its mode then puts back). Only root may give a
        // file away; for anyone else the new file stays theirs, as a copy would.
        if (m_kind == Kind::ExistingFile && ::fchown(m_fd, m_existingOwner, m_existingGroup) != 0 &&
            errno != EPERM) {
            return Failed(SaveStage::SetMode, errno);
        }
        if (m_kind == Kind::ExistingFile && ::fchmod(m_fd, m_existingMode) != 0) {
            return Failed(SaveStage::SetMode, errno);
        }
        if (m_unnamed) {
            if (SaveError failure = PlaceUnnamed(); !failure.Ok()) return failure;
            ::close(std::exchange(m_fd, -1));
        } else {
            if (::close(std::exchange(m_fd, -1)) != 0) return Failed(SaveStage::Write, errno);
            if (::renameat(m_dirFd, m_tempName, m_dirFd, m_name.c_str()) != 0) {
                return Failed(SaveStage::Replace, errno);
            }
            m_tempName[0] = '\0';
            DisarmPendingName(m_tempSlot);
        }
        m_createdThroughLink = false;  // it now holds the image
        return FlushFolder();
    }

    // Removes whatever the save made and closes everything; what could not
    // be removed is noted in `failure`.
    void Discard(SaveError& failure) {
        if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
        if (m_tempName[0] != '\0') {
            if (::unlinkat(m_dirFd, m_tempName, 0) != 0 && errno != ENOENT) {
                failure.leftovers.push_back({SaveLeftover::Temporary, errno, m_folder + "/" + m_tempName});
            }
            m_tempName[0] = '\0';
        }
        DisarmPendingName(m_tempSlot);
        if (m_createdThroughLink) {
            // The empty file a dangling link was given, unless someone has written into it since.
            struct stat st {};
            if (::fstatat(m_dirFd, m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == m_createdDev &&
                st.st_ino == m_createdIno && st.st_size == 0 && ::unlinkat(m_dirFd, m_name.c_str(), 0) != 0) {
                failure.leftovers.push_back({SaveLeftover::LinkTarget, errno, m_folder + "/" + m_name});
            }
            m_createdThroughLink = false;
        }
        if (m_dirFd >= 0) ::close(std::exchange(m_dirFd, -1));
    }

    // Cleans up after a save that went no further.
    void Abandon() {
        SaveError ignored;
        Discard(ignored);
    }

private:
    enum class Kind { NewFile, ExistingFile, Node };

    // Looks at what the path names, following links the way open() does.
    SaveError Resolve() {
        for (int attempt = 0; attempt < 3; ++attempt) {
            // O_PATH opens nothing: a device is not opened, a pipe does not block.
            const int probe = ::open(m_path.c_str(), O_PATH | O_CLOEXEC);
            if (probe < 0) {
                if (errno != ENOENT) return Failed(SaveStage::Create, errno);
                if (std::optional<SaveError> found = NewOrThroughDanglingLink()) return *found;
                continue;
            }
            struct stat st {};
            const int statResult = ::fstat(probe, &st);
            const int statError = errno;
            ::close(probe);
            if (statResult != 0) return Failed(SaveStage::Create, statError);
            if (S_ISREG(st.st_mode)) {
                std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(m_path.c_str(), nullptr), &std::free);
                if (!resolved) return Failed(SaveStage::Create, errno);
                if (std::optional<SaveError> found = AtExistingFile(resolved.get())) return *found;
                continue;
            }
            if (S_ISDIR(st.st_mode)) return Failed(SaveStage::Create, EISDIR);
            if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) return OpenNode(S_ISFIFO(st.st_mode));
            if (S_ISBLK(st.st_mode)) return Failed(SaveStage::BlockDevice, 0);
            return Failed(SaveStage::Socket, 0);
        }
        return Failed(SaveStage::Create, EAGAIN);  // it kept changing under us
    }

    // Nothing exists at the path: a new file, unless a dangling link is there.
    // Empty when the path changed under us and must be looked at again.
    std::optional<SaveError> NewOrThroughDanglingLink() {
        const std::size_t slash = m_path.find_last_of('/');
        const std::string folder = slash == std::string::npos ? std::string(".")
                                   : slash == 0               ? std::string("/")
                                                              : m_path.substr(0, slash);
        const std::string name = slash == std::string::npos ? m_path : m_path.substr(slash + 1);
        if (name.empty()) return Failed(SaveStage::Create, EISDIR);
        if (SaveError failure = OpenFolder(folder); !failure.Ok()) return failure;
        struct stat st {};
        if (::fstatat(m_dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return Failed(SaveStage::Create, errno);
            m_kind = Kind::NewFile;
            m_name = name;
            return SaveError{};
        }
        ::close(std::exchange(m_dirFd, -1));
        if (!S_ISLNK(st.st_mode)) return std::nullopt;  // it appeared meanwhile
        // A dangling link: create the file it names, as opening the path
        // would, so that the system resolves the link; then save over it.
        const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd < 0) return Failed(SaveStage::Create, errno);
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
            m_createdThroughLink = true;
            m_createdDev = st.st_dev;
            m_createdIno = st.st_ino;
        }
        ::close(fd);
        return std::nullopt;
    }

    // The path leads to a regular file, whose resolved name is `resolved`.
    // Empty when the path changed under us and must be looked at again.
    std::optional<SaveError> AtExistingFile(const std::string& resolved) {
        const std::size_t slash = resolved.find_last_of('/');  // realpath gives an absolute path
        if (SaveError failure = OpenFolder(slash == 0 ? std::string("/") : resolved.substr(0, slash));
            !failure.Ok()) {
            return failure;
        }
        m_name = resolved.substr(slash + 1);
        struct stat st {};
        if (::fstatat(m_dirFd, m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return Failed(SaveStage::Create, errno);
            m_kind = Kind::NewFile;  // removed meanwhile
            return SaveError{};
        }
        if (!S_ISREG(st.st_mode)) {
            ::close(std::exchange(m_dirFd, -1));
            return std::nullopt;
        }
        // A file the user may not write is not replaced, although the folder
        // would allow it; the effective IDs decide, so root keeps its rights.
        if (!m_createdThroughLink && ::faccessat(m_dirFd, m_name.c_str(), W_OK, AT_EACCESS) != 0) {
            return Failed(SaveStage::Replace, errno);
        }
        m_kind = Kind::ExistingFile;
        m_existingMode = st.st_mode & 07777;
        m_existingOwner = st.st_uid;
        m_existingGroup = st.st_gid;
        return SaveError{};
    }

    SaveError OpenFolder(const std::string& folder) {
        std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(folder.c_str(), nullptr), &std::free);
        if (!resolved) return Failed(SaveStage::Create, errno);
        m_folder = resolved.get();
        m_dirFd = ::open(resolved.get(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (m_dirFd < 0) return Failed(SaveStage::Create, errno);
        return {};
    }

    // A named pipe or a character device gets the bytes itself. Opening
    // does not wait for a reader: a pipe nobody reads fails at once (ENXIO).
    SaveError OpenNode(bool pipe) {
        const int fd = ::open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            return Failed(pipe && errno == ENXIO ? SaveStage::NoPipeReader : SaveStage::OpenForWriting, errno);
        }
        m_fd = fd;
        m_kind = Kind::Node;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
            return Failed(SaveStage::OpenForWriting, EAGAIN);  // swapped meanwhile
        }
        // From here on, writes wait for the reader as usual.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            return Failed(SaveStage::OpenForWriting, errno);
        }
        return {};
    }

    // A new file takes the usual mode, which the system derives from the
    // umask (and a default ACL) at creation; a replacement starts private
    // and takes the old file's mode on Commit().
    SaveError CreateTemporary() {
        const mode_t mode = m_kind == Kind::ExistingFile ? 0600 : 0666;
        if (g_hooks.unnamedTemporaryFiles) {
            const int fd = ::openat(m_dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
            if (fd >= 0) {
                // It is named later through /proc; without /proc, use a named file instead.
                if (::faccessat(AT_FDCWD, ProcFdPath(fd).c_str(), F_OK, 0) == 0) {
                    m_fd = fd;
                    m_unnamed = true;
                    return {};
                }
                ::close(fd);
            } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
                // EISDIR and EINVAL: a kernel or file system without unnamed files.
                return Failed(SaveStage::Create, errno);
            }
        }
        for (int attempt = 0; attempt < 100; ++attempt) {
            RandomTempName(m_tempName);
            // Armed before it exists, so that no moment has it on disk unlisted.
            m_tempSlot = ArmPendingName(m_dirFd, m_tempName);
            const int fd = ::openat(m_dirFd, m_tempName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            if (fd >= 0) {
                m_fd = fd;
                return {};
            }
            const int error = errno;
            m_tempName[0] = '\0';
            DisarmPendingName(m_tempSlot);
            if (error != EEXIST) return Failed(SaveStage::Create, error);
        }
        return Failed(SaveStage::Create, EEXIST);
    }

    // Gives the complete unnamed file its name. linkat never replaces, so a
    // file that exists is replaced through a short hidden name and rename.
    SaveError PlaceUnnamed() {
        const std::string self = ProcFdPath(m_fd);
        if (m_kind == Kind::NewFile) {
            if (::linkat(AT_FDCWD, self.c_str(), m_dirFd, m_name.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
            if (errno != EEXIST) return Failed(SaveStage::Create, errno);
            // Someone made the file meanwhile: replace it like any other.
        }
        for (int attempt = 0; attempt < 100; ++attempt) {
            RandomTempName(m_tempName);
            m_tempSlot = ArmPendingName(m_dirFd, m_tempName);
            if (::linkat(AT_FDCWD, self.c_str(), m_dirFd, m_tempName, AT_SYMLINK_FOLLOW) == 0) break;
            const int error = errno;
            m_tempName[0] = '\0';
            DisarmPendingName(m_tempSlot);
            if (error != EEXIST) return Failed(SaveStage::Replace, error);
        }
        if (m_tempName[0] == '\0') return Failed(SaveStage::Replace, EEXIST);
        if (::renameat(m_dirFd, m_tempName, m_dirFd, m_name.c_str()) != 0) {
            return Failed(SaveStage::Replace, errno);  // Discard removes the link
        }
        m_tempName[0] = '\0';
        DisarmPendingName(m_tempSlot);
        return {};
    }

    // The new name is durable only once the folder is flushed too.
    SaveError FlushFolder() {
        // The O_PATH descriptor cannot be synced; a folder we may not read cannot be opened to sync it.
        const int fd = ::openat(m_dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return {};
        const int result = Sync(fd);
        const int error = errno;
        ::close(fd);
        if (result != 0 && error != EINVAL) {
            return Failed(SaveStage::FlushFolder, error);
        }
        return {};
    }

    SaveError Failed(SaveStage stage, int error) const { return SaveError::At(stage, error, m_path); }

    std::string m_path;    // as the caller gave it, for messages
    std::string m_folder;  // the resolved folder
    std::string m_name;    // the final name in it
    int m_dirFd = -1;
    int m_fd = -1;
    Kind m_kind = Kind::NewFile;
    mode_t m_existingMode = 0;
    uid_t m_existingOwner = 0;
    gid_t m_existingGroup = 0;
    bool m_unnamed = false;
    char m_tempName[kTempNameBytes] = {};  // a named file of ours in the folder, while it exists
    int m_tempSlot = -1;
    bool m_createdThroughLink = false;
    dev_t m_createdDev = 0;
    ino_t m_createdIno = 0;
};

// A reader that goes away must fail the write (EPIPE), not kill the program:
// SIGPIPE is held for this thread while it writes, and one it caused is taken.
class PipeSignalHeld {
public:
    PipeSignalHeld() {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &m_pipe, &m_old);
        sigset_t pending;
        m_wasPending = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    }
    ~PipeSignalHeld() {
        sigset_t pending;
        if (!m_wasPending && ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            const timespec now{};
            ::sigtimedwait(&m_pipe, nullptr, &now);
        }
        ::pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }
    PipeSignalHeld(const PipeSignalHeld&) = delete;
    PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

private:
    sigset_t m_pipe{};
    sigset_t m_old{};
    bool m_wasPending = false;
};

}  // namespace

bool PlacedSink::Write(const void* data, std::size_t count) {
    if (Failed()) return false;
    const auto* p = static_cast<const char*>(data);
    while (count > 0) {
        const ssize_t wrote = ::pwrite(m_fd, p, count, static_cast<off_t>(m_offset));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return Fail(wrote < 0 ? errno : EIO);
        p += wrote;
        count -= static_cast<std::size_t>(wrote);
        m_offset += static_cast<std::uint64_t>(wrote);
    }
    return true;
}

SaveError ReplaceFilePlaced(const std::string& path, const std::function<SaveError(PlacedSink&)>& write) {
    PendingFile file(path);
    if (SaveError failure = file.Create(); !failure.Ok()) return failure;
    SaveError result;
    if (file.WritesIntoANode()) {
        result = SaveError::At(SaveStage::Create, ESPIPE);
    } else {
        PlacedSink sink(file.Descriptor());
        result = write(sink);
    }
    if (result.Ok()) result = file.Commit();
    if (!result.Ok()) {
        result.path = path;
        file.Discard(result);
    }
    return result;
}

SaveError ReplaceFile(const std::string& path, const std::function<SaveError(ByteSink&)>& write) {
    PendingFile file(path);
    if (SaveError failure = file.Create(); !failure.Ok()) return failure;
    SaveError result;
    {
        std::optional<PipeSignalHeld> pipeSignal;
        if (file.WritesIntoANode()) pipeSignal.emplace();
        DescriptorSink sink(file.Descriptor());
        result = write(sink);
        if (result.Ok() && !sink.Flush()) result = SaveError::At(SaveStage::Write, sink.Error());
    }
    if (result.Ok()) result = file.Commit();
    if (!result.Ok()) {
        result.path = path;
        file.Discard(result);
    }
    return result;
}

void RemovePendingSavesOnSignals() {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ}) {
        struct sigaction old {};
        if (::sigaction(signal, nullptr, &old) != 0) continue;
        if (old.sa_handler == SIG_IGN) continue;  // left ignored, as by nohup or a trap
        struct sigaction action {};
        action.sa_handler = &RemovePendingNamesAndDie;
        sigemptyset(&action.sa_mask);
        action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
        ::sigaction(signal, &action, nullptr);
    }
}

void SetSaveTestHooks(const SaveTestHooks& hooks) { g_hooks = hooks; }
