#include "image/DibWriters.h"

#include <fcntl.h>
#include <png.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "image/File.h"
#include "image/ImageBuffer.h"
#include "image/RgbRaster.h"

namespace {

SaveResult Failure(const std::string& message) { return SaveResult{false, message}; }

// "path: what: reason", the reason left out when errno gave none.
std::string Describe(const std::string& path, const char* what, int error) {
    return path + ": " + what + (error != 0 ? std::string(": ") + std::strerror(error) : std::string());
}

SaveResult ErrnoFailure(const std::string& path, const char* what, int error) {
    return Failure(Describe(path, what, error));
}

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
    ~PendingFile() { Discard(); }

    // Finds the destination and creates the file to write. Returns a stream
    // that the caller owns and closes, or null with `failure` set.
    std::FILE* Create(std::string& failure) {
        failure = Resolve();
        if (failure.empty() && m_kind != Kind::Node) failure = CreateTemporary();
        if (!failure.empty()) {
            failure += Discard();
            return nullptr;
        }
        // The stream gets its own descriptor; ours stays open for the sync and the link.
        const int streamFd = ::dup(m_fd);
        std::FILE* stream = streamFd < 0 ? nullptr : ::fdopen(streamFd, "wb");
        if (stream == nullptr) {
            const int error = errno;
            if (streamFd >= 0) ::close(streamFd);
            failure = Describe(m_path, "cannot create the file", error) + Discard();
        }
        return stream;
    }

    bool WritesIntoANode() const { return m_kind == Kind::Node; }

    // After the stream has been closed without error: syncs, gives the file
    // its final mode and name and flushes the folder. Returns an empty string
    // on success, else the reason.
    std::string Commit() {
        if (m_kind == Kind::Node) {
            const int fd = std::exchange(m_fd, -1);
            return ::close(fd) == 0 ? std::string() : Describe(m_path, "write error", errno);
        }
        if (Sync(m_fd) != 0) return Describe(m_path, "write error", errno);
        if (m_kind == Kind::ExistingFile && ::fchmod(m_fd, m_existingMode) != 0) {
            return Describe(m_path, "cannot set the file mode", errno);
        }
        if (m_unnamed) {
            if (const std::string failure = PlaceUnnamed(); !failure.empty()) return failure;
            ::close(std::exchange(m_fd, -1));
        } else {
            if (::close(std::exchange(m_fd, -1)) != 0) return Describe(m_path, "write error", errno);
            if (::renameat(m_dirFd, m_tempName, m_dirFd, m_name.c_str()) != 0) {
                return Describe(m_path, "cannot replace the file", errno);
            }
            m_tempName[0] = '\0';
            DisarmPendingName(m_tempSlot);
        }
        m_createdThroughLink = false;  // it now holds the image
        return FlushFolder();
    }

    // Removes whatever the save made and closes everything. Returns "" or,
    // when a removal failed, "; " and what could not be removed, so that a
    // failure message stays one line.
    std::string Discard() {
        std::string note;
        if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
        if (m_tempName[0] != '\0') {
            if (::unlinkat(m_dirFd, m_tempName, 0) != 0 && errno != ENOENT) {
                note += "; cannot remove the temporary file " + m_folder + "/" + m_tempName + ": " +
                        std::strerror(errno);
            }
            m_tempName[0] = '\0';
        }
        DisarmPendingName(m_tempSlot);
        if (m_createdThroughLink) {
            // The empty file a dangling link was given, unless someone has written into it since.
            struct stat st {};
            if (::fstatat(m_dirFd, m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == m_createdDev &&
                st.st_ino == m_createdIno && st.st_size == 0 && ::unlinkat(m_dirFd, m_name.c_str(), 0) != 0) {
                note += "; cannot remove the file made for the link " + m_folder + "/" + m_name + ": " +
                        std::strerror(errno);
            }
            m_createdThroughLink = false;
        }
        if (m_dirFd >= 0) ::close(std::exchange(m_dirFd, -1));
        return note;
    }

private:
    enum class Kind { NewFile, ExistingFile, Node };

    // Looks at what the path names, following links the way open() does.
    std::string Resolve() {
        for (int attempt = 0; attempt < 3; ++attempt) {
            // O_PATH opens nothing: a device is not opened, a pipe does not block.
            const int probe = ::open(m_path.c_str(), O_PATH | O_CLOEXEC);
            if (probe < 0) {
                if (errno != ENOENT) return Describe(m_path, "cannot create the file", errno);
                const std::string failure = NewOrThroughDanglingLink();
                if (failure != kTryAgain) return failure;
                continue;
            }
            struct stat st {};
            const int statResult = ::fstat(probe, &st);
            const int statError = errno;
            ::close(probe);
            if (statResult != 0) return Describe(m_path, "cannot create the file", statError);
            if (S_ISREG(st.st_mode)) {
                std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(m_path.c_str(), nullptr), &std::free);
                if (!resolved) return Describe(m_path, "cannot create the file", errno);
                const std::string failure = AtExistingFile(resolved.get());
                if (failure != kTryAgain) return failure;
                continue;
            }
            if (S_ISDIR(st.st_mode)) return Describe(m_path, "cannot create the file", EISDIR);
            if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) return OpenNode(S_ISFIFO(st.st_mode));
            if (S_ISBLK(st.st_mode)) return m_path + ": is a block device, which a save never writes over";
            return m_path + ": is a socket, which cannot be written as a file";
        }
        return Describe(m_path, "cannot create the file", EAGAIN);  // it kept changing under us
    }

    // Nothing exists at the path: a new file, unless a dangling link is there.
    std::string NewOrThroughDanglingLink() {
        const std::size_t slash = m_path.find_last_of('/');
        const std::string folder = slash == std::string::npos ? std::string(".")
                                   : slash == 0               ? std::string("/")
                                                              : m_path.substr(0, slash);
        const std::string name = slash == std::string::npos ? m_path : m_path.substr(slash + 1);
        if (name.empty()) return Describe(m_path, "cannot create the file", EISDIR);
        if (const std::string failure = OpenFolder(folder); !failure.empty()) return failure;
        struct stat st {};
        if (::fstatat(m_dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return Describe(m_path, "cannot create the file", errno);
            m_kind = Kind::NewFile;
            m_name = name;
            return {};
        }
        ::close(std::exchange(m_dirFd, -1));
        if (!S_ISLNK(st.st_mode)) return kTryAgain;  // it appeared meanwhile
        // A dangling link: create the file it names, as opening the path
        // would, so that the system resolves the link; then save over it.
        const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd < 0) return Describe(m_path, "cannot create the file", errno);
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
            m_createdThroughLink = true;
            m_createdDev = st.st_dev;
            m_createdIno = st.st_ino;
        }
        ::close(fd);
        return kTryAgain;
    }

    // The path leads to a regular file, whose resolved name is `resolved`.
    std::string AtExistingFile(const std::string& resolved) {
        const std::size_t slash = resolved.find_last_of('/');  // realpath gives an absolute path
        if (const std::string failure = OpenFolder(slash == 0 ? std::string("/") : resolved.substr(0, slash));
            !failure.empty()) {
            return failure;
        }
        m_name = resolved.substr(slash + 1);
        struct stat st {};
        if (::fstatat(m_dirFd, m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return Describe(m_path, "cannot create the file", errno);
            m_kind = Kind::NewFile;  // removed meanwhile
            return {};
        }
        if (!S_ISREG(st.st_mode)) {
            ::close(std::exchange(m_dirFd, -1));
            return kTryAgain;
        }
        // A file the user may not write is not replaced, although the folder
        // would allow it; the effective IDs decide, so root keeps its rights.
        if (!m_createdThroughLink && ::faccessat(m_dirFd, m_name.c_str(), W_OK, AT_EACCESS) != 0) {
            return Describe(m_path, "cannot replace the file", errno);
        }
        m_kind = Kind::ExistingFile;
        m_existingMode = st.st_mode & 07777;
        return {};
    }

    std::string OpenFolder(const std::string& folder) {
        std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(folder.c_str(), nullptr), &std::free);
        if (!resolved) return Describe(m_path, "cannot create the file", errno);
        m_folder = resolved.get();
        m_dirFd = ::open(resolved.get(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (m_dirFd < 0) return Describe(m_path, "cannot create the file", errno);
        return {};
    }

    // A named pipe or a character device gets the bytes itself. Opening
    // does not wait for a reader: a pipe nobody reads fails at once (ENXIO).
    std::string OpenNode(bool pipe) {
        const int fd = ::open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            return Describe(m_path, pipe && errno == ENXIO ? "no process is reading the named pipe"
                                                           : "cannot open the file for writing",
                            errno);
        }
        m_fd = fd;
        m_kind = Kind::Node;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
            return Describe(m_path, "cannot open the file for writing", EAGAIN);  // swapped meanwhile
        }
        // From here on, writes wait for the reader as usual.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            return Describe(m_path, "cannot open the file for writing", errno);
        }
        return {};
    }

    // A new file takes the usual mode, which the system derives from the
    // umask (and a default ACL) at creation; a replacement starts private
    // and takes the old file's mode on Commit().
    std::string CreateTemporary() {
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
                return Describe(m_path, "cannot create the file", errno);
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
            if (error != EEXIST) return Describe(m_path, "cannot create the file", error);
        }
        return Describe(m_path, "cannot create the file", EEXIST);
    }

    // Gives the complete unnamed file its name. linkat never replaces, so a
    // file that exists is replaced through a short hidden name and rename.
    std::string PlaceUnnamed() {
        const std::string self = ProcFdPath(m_fd);
        if (m_kind == Kind::NewFile) {
            if (::linkat(AT_FDCWD, self.c_str(), m_dirFd, m_name.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
            if (errno != EEXIST) return Describe(m_path, "cannot create the file", errno);
            // Someone made the file meanwhile: replace it like any other.
        }
        for (int attempt = 0; attempt < 100; ++attempt) {
            RandomTempName(m_tempName);
            m_tempSlot = ArmPendingName(m_dirFd, m_tempName);
            if (::linkat(AT_FDCWD, self.c_str(), m_dirFd, m_tempName, AT_SYMLINK_FOLLOW) == 0) break;
            const int error = errno;
            m_tempName[0] = '\0';
            DisarmPendingName(m_tempSlot);
            if (error != EEXIST) return Describe(m_path, "cannot replace the file", error);
        }
        if (m_tempName[0] == '\0') return Describe(m_path, "cannot replace the file", EEXIST);
        if (::renameat(m_dirFd, m_tempName, m_dirFd, m_name.c_str()) != 0) {
            return Describe(m_path, "cannot replace the file", errno);  // Discard() removes the link
        }
        m_tempName[0] = '\0';
        DisarmPendingName(m_tempSlot);
        return {};
    }

    // The new name is durable only once the folder is flushed too.
    std::string FlushFolder() {
        // The O_PATH descriptor cannot be synced; a folder we may not read cannot be opened to sync it.
        const int fd = ::openat(m_dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return {};
        const int result = Sync(fd);
        const int error = errno;
        ::close(fd);
        if (result != 0 && error != EINVAL) {
            return Describe(m_path, "saved, but the folder could not be flushed to disk", error);
        }
        return {};
    }

    static inline const std::string kTryAgain = "\n";  // not a message: look at the path again

    std::string m_path;    // as the caller gave it, for messages
    std::string m_folder;  // the resolved folder
    std::string m_name;    // the final name in it
    int m_dirFd = -1;
    int m_fd = -1;
    Kind m_kind = Kind::NewFile;
    mode_t m_existingMode = 0;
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

// Closes the stream and reports whether everything buffered reached the file.
bool CloseStream(std::FILE* stream, int& error) {
    errno = 0;
    bool ok = std::fflush(stream) == 0 && std::ferror(stream) == 0;
    error = errno;
    if (std::fclose(stream) != 0 && ok) {
        ok = false;
        error = errno;
    }
    return ok;
}

void PutWord(BYTE* p, WORD v) {
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
}
void PutDword(BYTE* p, DWORD v) {
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
    p[2] = static_cast<BYTE>(v >> 16);
    p[3] = static_cast<BYTE>(v >> 24);
}
void PutLong(BYTE* p, LONG v) { PutDword(p, static_cast<DWORD>(v)); }

// What a PNG write reports back through libpng's error pointer.
struct PngProgress {
    const SaveOptions* options = nullptr;
    LONG rows = 0;
    bool cancelled = false;
};

void PngRowWritten(png_structp png, png_uint_32 row, int /*pass*/) {
    auto* progress = static_cast<PngProgress*>(png_get_error_ptr(png));
    if (!progress->options->progress(static_cast<LONG>(row), progress->rows)) {
        progress->cancelled = true;
        png_longjmp(png, 1);  // quietly: the default error handler would print
    }
}

// Silent stand-ins for libpng's default handlers: the error still unwinds to
// the recovery point, as the default one does after printing.
void QuietPngError(png_structp png, png_const_charp /*message*/) { png_longjmp(png, 1); }
void QuietPngWarning(png_structp /*png*/, png_const_charp /*message*/) {}

// Returns null on success, else what went wrong. The recovery point lives
// here alone and every local is a plain pointer or integer, so a longjmp out
// of libpng skips no destructor. libpng's default handlers print its message
// unless the options ask for quiet.
const char* WritePngStream(std::FILE* stream, png_uint_32 width, png_uint_32 height, png_bytepp rows,
                           PngProgress& progress) {
    const bool quiet = progress.options->quietPngMessages;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &progress, quiet ? &QuietPngError : nullptr,
                                              quiet ? &QuietPngWarning : nullptr);
    if (png == nullptr) return "libpng could not start";
    // libpng's own default limit is a million pixels a side; the format's is 2^31 - 1.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_infop volatile info = nullptr;
    if (setjmp(png_jmpbuf(png))) {
        png_infop infoToFree = info;
        png_destroy_write_struct(&png, &infoToFree);
        return progress.cancelled ? "cancelled" : "libpng could not write the image";
    }
    info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return "libpng could not start";
    }
    png_init_io(png, stream);
    const SaveOptions& options = *progress.options;
    if (options.pngCompressionLevel >= 0) png_set_compression_level(png, options.pngCompressionLevel);
    if (options.pngNoFilter) png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    if (options.progress) png_set_write_status_fn(png, &PngRowWritten);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, info);
    png_infop infoToFree = info;
    png_destroy_write_struct(&png, &infoToFree);
    return nullptr;
}

bool UsableImage(const DibImage& image) {
    return !image.IsEmpty() && DibImageBytes(image.Width(), image.Height()).has_value();
}

// The outcome of writing one image into a stream.
struct StreamOutcome {
    const char* error = nullptr;  // null on success
    int errnoValue = 0;
    bool cancelled = false;
};

SaveResult OutcomeFailure(const std::string& name, const StreamOutcome& outcome) {
    SaveResult result = ErrnoFailure(name, outcome.error, outcome.errnoValue);
    result.cancelled = outcome.cancelled;
    return result;
}

// The PNG's working buffers: the top-down raster and libpng's row table.
// Both are obtained before any file is made, so running out of memory leaves none.
struct PngRaster {
    std::unique_ptr<BYTE[]> raster;
    std::unique_ptr<png_bytep[]> rowTable;
};

PngRaster MakePngRaster(const DibImage& image) {
    const LONG width = image.Width();
    const LONG height = image.Height();
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t h = static_cast<std::size_t>(height);
    PngRaster buffers{AllocateImageBuffer(w * h * 3), std::unique_ptr<png_bytep[]>(new png_bytep[h])};
    DibToRgb(image.pBits.get(), width, height, buffers.raster.get());
    for (std::size_t i = 0; i < h; ++i) buffers.rowTable[i] = buffers.raster.get() + 3 * w * i;
    return buffers;
}

StreamOutcome WritePng(std::FILE* stream, const DibImage& image, const PngRaster& buffers,
                       const SaveOptions& options) {
    PngProgress progress{&options, image.Height(), false};
    errno = 0;
    StreamOutcome outcome;
    outcome.error = WritePngStream(stream, static_cast<png_uint_32>(image.Width()),
                                   static_cast<png_uint_32>(image.Height()), buffers.rowTable.get(), progress);
    // libpng's own message went to stderr; a failed fwrite leaves its reason in errno.
    outcome.errnoValue = progress.cancelled ? 0 : errno;
    outcome.cancelled = progress.cancelled;
    return outcome;
}

// Writes the 54-byte header and the rows as held, bottom-up, straight from
// the image's own buffer.
StreamOutcome WriteBmp(std::FILE* stream, const DibImage& image, BITMAPFILEHEADER& fileHeader,
                       const SaveOptions& options) {
    const LONG width = image.Width();
    const LONG height = image.Height();
    const DWORD imageBytes = static_cast<DWORD>(*DibImageBytes(width, height));

    fileHeader.bfType = 0x4D42;
    fileHeader.bfSize = imageBytes + 54;
    fileHeader.bfReserved1 = 0;
    fileHeader.bfReserved2 = 0;
    fileHeader.bfOffBits = 54;

    std::array<BYTE, kFileHeaderBytes + kInfoHeaderBytes> header{};
    PutWord(&header[0], fileHeader.bfType);
    PutDword(&header[2], fileHeader.bfSize);
    PutWord(&header[6], fileHeader.bfReserved1);
    PutWord(&header[8], fileHeader.bfReserved2);
    PutDword(&header[10], fileHeader.bfOffBits);
    BYTE* info = header.data() + kFileHeaderBytes;
    PutDword(&info[0], 40);
    PutLong(&info[4], width);
    PutLong(&info[8], height);
    PutWord(&info[12], 1);
    PutWord(&info[14], 24);
    PutDword(&info[16], BI_RGB);
    PutDword(&info[20], imageBytes);
    // Resolution and colour counts stay 0.

    StreamOutcome outcome;
    auto fail = [&](int error) {
        outcome.error = "write error";
        outcome.errnoValue = error;
        return false;
    };
    // Straight from the image's rows into the file, the header with the
    // first slice, when the stream has a descriptor; else through the stream.
    errno = 0;
    if (std::fflush(stream) != 0) {
        fail(errno);
        return outcome;
    }
    const int fd = ::fileno(stream);
    bool headerPending = true;
    auto put = [&](const BYTE* data, std::size_t count) {
        if (fd < 0) {
            errno = 0;
            if (headerPending && std::fwrite(header.data(), 1, header.size(), stream) != header.size()) {
                return fail(errno);
            }
            headerPending = false;
            errno = 0;
            return std::fwrite(data, 1, count, stream) == count || fail(errno);
        }
        std::size_t headerLeft = headerPending ? header.size() : 0;
        headerPending = false;
        while (headerLeft + count > 0) {
            iovec parts[2] = {{header.data() + header.size() - headerLeft, headerLeft},
                              {const_cast<BYTE*>(data), count}};
            const int first = headerLeft > 0 ? 0 : 1;
            const ssize_t wrote = ::writev(fd, parts + first, 2 - first);
            if (wrote < 0) {
                if (errno == EINTR) continue;
                return fail(errno);
            }
            if (wrote == 0) return fail(EIO);
            std::size_t n = static_cast<std::size_t>(wrote);
            const std::size_t fromHeader = std::min(n, headerLeft);
            headerLeft -= fromHeader;
            n -= fromHeader;
            data += n;
            count -= n;
        }
        return true;
    };

    // In slices of rows, so that a progress callback is heard now and then.
    const std::size_t stride = static_cast<std::size_t>(DibRowStride(width));
    const LONG rowsPerSlice = static_cast<LONG>(std::max<std::size_t>(1, (std::size_t{1} << 20) / stride));
    constexpr std::size_t kFlushBytes = std::size_t{16} << 20;
    std::size_t flushedTo = 0;  // of the rows: the header is 54 bytes before them
    for (LONG done = 0; done < height;) {
        const LONG n = std::min(rowsPerSlice, height - done);
        if (!put(image.pBits.get() + static_cast<std::size_t>(done) * stride, static_cast<std::size_t>(n) * stride)) {
            return outcome;
        }
        done += n;
        // Starts the disk on what is written so far, so that the sync at the
        // end has less left to wait for. Only a hint: a pipe or a device
        // refuses it, and nothing depends on it.
        if (fd >= 0) {
            const std::size_t written = static_cast<std::size_t>(done) * stride;
            if (written - flushedTo >= kFlushBytes || done == height) {
                ::sync_file_range(fd, static_cast<off_t>(flushedTo), static_cast<off_t>(written - flushedTo),
                                  SYNC_FILE_RANGE_WRITE);
                flushedTo = written;
            }
        }
        if (options.progress && !options.progress(done, height)) {
            outcome.error = "cancelled";
            outcome.cancelled = true;
            return outcome;
        }
    }
    return outcome;
}

// Writes the image into a temporary file beside `path` and puts it in place
// (or straight into the pipe or device that `path` names).
template <typename WriteBody>
SaveResult SaveThroughPending(const std::string& path, WriteBody&& writeBody) {
    PendingFile file(path);
    std::string failure;
    std::FILE* stream = file.Create(failure);
    if (stream == nullptr) return Failure(failure);
    std::optional<PipeSignalHeld> pipeSignal;
    if (file.WritesIntoANode()) pipeSignal.emplace();
    const StreamOutcome outcome = writeBody(stream);
    int closeErrno = 0;
    const bool closed = CloseStream(stream, closeErrno);
    pipeSignal.reset();
    if (outcome.error != nullptr) {
        SaveResult result = OutcomeFailure(path, outcome);
        result.message += file.Discard();
        return result;
    }
    if (!closed) return Failure(Describe(path, "write error", closeErrno) + file.Discard());
    if (const std::string reason = file.Commit(); !reason.empty()) return Failure(reason + file.Discard());
    return SaveResult{true, {}};
}

SaveResult OutOfMemory(const std::string& name) {
    SaveResult result = Failure(name + ": not enough memory to save the image");
    result.outOfMemory = true;
    return result;
}

}  // namespace

SaveResult SaveDibAsBmp(const std::string& path, const DibImage& image, BITMAPFILEHEADER& fileHeader) {
    return SaveDibAsBmp(path, image, fileHeader, SaveOptions{});
}

SaveResult SaveDibAsBmp(const std::string& path, const DibImage& image, BITMAPFILEHEADER& fileHeader,
                        const SaveOptions& options) {
    if (!UsableImage(image)) return Failure(path + ": there is no image to save");
    try {
        return SaveThroughPending(path, [&](std::FILE* stream) { return WriteBmp(stream, image, fileHeader, options); });
    } catch (const std::bad_alloc&) {
        return OutOfMemory(path);
    }
}

SaveResult SaveDibAsPng(const std::string& path, const DibImage& image) {
    return SaveDibAsPng(path, image, SaveOptions{});
}

SaveResult SaveDibAsPng(const std::string& path, const DibImage& image, const SaveOptions& options) {
    if (!UsableImage(image)) return Failure(path + ": there is no image to save");
    try {
        const PngRaster buffers = MakePngRaster(image);
        return SaveThroughPending(path, [&](std::FILE* stream) { return WritePng(stream, image, buffers, options); });
    } catch (const std::bad_alloc&) {
        return OutOfMemory(path);
    }
}

SaveResult WriteDibToStream(std::FILE* stream, const std::string& name, SaveFormat format, const DibImage& image,
                            BITMAPFILEHEADER& fileHeader, const SaveOptions& options) {
    if (!UsableImage(image)) return Failure(name + ": there is no image to save");
    try {
        StreamOutcome outcome;
        if (format == SaveFormat::Bmp) {
            outcome = WriteBmp(stream, image, fileHeader, options);
        } else {
            const PngRaster buffers = MakePngRaster(image);
            outcome = WritePng(stream, image, buffers, options);
        }
        if (outcome.error != nullptr) return OutcomeFailure(name, outcome);
        errno = 0;
        if (std::fflush(stream) != 0 || std::ferror(stream) != 0) return ErrnoFailure(name, "write error", errno);
        return SaveResult{true, {}};
    } catch (const std::bad_alloc&) {
        return OutOfMemory(name);
    }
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

SaveTarget ResolveSaveTarget(const std::string& path, const std::string& ext) {
    if (ext.empty()) return SaveTarget{path + ".bmp", SaveFormat::Bmp};
    const bool isBmp = ext.size() == 3 && (ext[0] == 'b' || ext[0] == 'B') && (ext[1] == 'm' || ext[1] == 'M') &&
                       (ext[2] == 'p' || ext[2] == 'P');
    return SaveTarget{path, isBmp ? SaveFormat::Bmp : SaveFormat::Png};
}

SaveResult SaveDib(const SaveTarget& target, const DibImage& image, BITMAPFILEHEADER& fileHeader) {
    return SaveDib(target, image, fileHeader, SaveOptions{});
}

SaveResult SaveDib(const SaveTarget& target, const DibImage& image, BITMAPFILEHEADER& fileHeader,
                   const SaveOptions& options) {
    return target.format == SaveFormat::Bmp ? SaveDibAsBmp(target.path, image, fileHeader, options)
                                            : SaveDibAsPng(target.path, image, options);
}
