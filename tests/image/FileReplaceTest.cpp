// The atomic replacement under every save: modes, links, pipes and devices,
// read-only files and folders, failures, cancellation, signals and syncs.

#include "tests/image/SaveTestUtil.h"

using namespace savetest;
using namespace testbmp;

TEST_F(SaveTest, NewFilesGetTheUsualModeAndReplacedFilesKeepTheirs) {
    const DibImage cover = LoadBytes(Pattern24(13, 17));
    const mode_t mask = ::umask(022);
    BITMAPFILEHEADER header;
    ASSERT_TRUE(SaveDib(SaveTarget{Path("new.bmp"), SaveFormat::Bmp}, cover, {}, &header).Ok());
    ASSERT_TRUE(SaveDib(SaveTarget{Path("new.png"), SaveFormat::Png}, cover).Ok());
    EXPECT_EQ(ModeOf(Path("new.bmp")), 0644u);
    EXPECT_EQ(ModeOf(Path("new.png")), 0644u);

    for (const char* name : {"old.bmp", "old.png"}) {
        WriteFile(Path(name), Bytes(5000, 0x11));
        ASSERT_EQ(::chmod(Path(name).c_str(), 0604), 0);
        const SaveTarget target = ResolveSaveTarget(Path(name), FileExtOf(name));
        ASSERT_TRUE(SaveDib(target, cover, {}, &header).Ok());
        EXPECT_EQ(ModeOf(Path(name)), 0604u);
        EXPECT_NE(ReadFile(Path(name)), Bytes(5000, 0x11));
    }
    ::umask(mask);
    EXPECT_EQ(Entries(), (std::set<std::string>{"new.bmp", "new.png", "old.bmp", "old.png"}));
}

// Saving over a link writes the file it points to and keeps the link.
TEST_F(SaveTest, SavingOverALinkReplacesItsTarget) {
    const DibImage cover = LoadBytes(Pattern24(13, 17));
    fs::create_directory(Path("real"));
    WriteFile(Path("real/picture.bmp"), Bytes(10, 0x44));
    fs::create_symlink("real/picture.bmp", Path("link.bmp"));
    BITMAPFILEHEADER header;
    ASSERT_TRUE(SaveDib(SaveTarget{Path("link.bmp"), SaveFormat::Bmp}, cover, {}, &header).Ok());
    EXPECT_TRUE(fs::is_symlink(Path("link.bmp")));
    EXPECT_EQ(ReadFile(Path("real/picture.bmp")).size(), 54u + 40u * 17u);
    EXPECT_EQ(Entries(), (std::set<std::string>{"link.bmp", "real"}));
}

// A save that cannot be made reports why and leaves the folder as it was.
TEST_F(SaveTest, FailuresLeaveNothingBehind) {
    const DibImage cover = LoadBytes(Pattern24(13, 17));
    fs::create_directory(Path("sub"));
    struct Case {
        const char* name;
        std::string path;
        const DibImage* image;
    };
    const DibImage empty;
    const Case cases[] = {
        {"parent does not exist", Path("missing/out"), &cover},
        {"target is a folder", Path("sub"), &cover},
        {"no image", Path("none"), &empty},
    };
    for (const Case& c : cases) {
        for (const SaveFormat format : {SaveFormat::Bmp, SaveFormat::Png}) {
            SCOPED_TRACE(std::string(c.name) + (format == SaveFormat::Bmp ? " (bmp)" : " (png)"));
            BITMAPFILEHEADER header;
            const SaveError result = SaveDib(SaveTarget{c.path, format}, *c.image, {}, &header);
            EXPECT_FALSE(result.Ok());
            EXPECT_FALSE(result.Ok());
            EXPECT_NE(SaveErrorText(result).find(c.path), std::string::npos) << SaveErrorText(result);
            EXPECT_EQ(Entries(), std::set<std::string>{"sub"});
            EXPECT_TRUE(fs::is_empty(Path("sub")));
        }
    }
}

// The superuser writes anywhere, so as root the check runs in a child that
// has given its rights up; otherwise it runs here.
TEST_F(SaveTest, ReadOnlyFolder) {
    const DibImage cover = LoadBytes(Pattern24(13, 17));
    WriteFile(Path("kept.png"), Bytes(10, 0x22));
    ASSERT_EQ(::chmod(Path("kept.png").c_str(), 0644), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);

    // Exit status of the check: 0 when every save failed as it should.
    const auto check = [&]() -> int {
        BITMAPFILEHEADER header;
        int faults = 0;
        if (SaveDib(SaveTarget{Path("kept.png"), SaveFormat::Bmp}, cover, {}, &header).Ok()) ++faults;
        if (SaveDib(SaveTarget{Path("kept.png"), SaveFormat::Png}, cover).Ok()) ++faults;
        const SaveError result = SaveDib(SaveTarget{Path("x.png"), SaveFormat::Png}, cover);
        if (result.Ok() || SaveErrorText(result).find("Permission denied") == std::string::npos) ++faults;
        return faults;
    };
    if (::geteuid() == 0) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const uid_t nobody = 65534;
            if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(100);
            ::_exit(check());
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "saves that should have failed (100: rights not given up)";
    } else {
        EXPECT_EQ(check(), 0);
    }
    ::chmod(dir.c_str(), 0755);
    EXPECT_EQ(ReadFile(Path("kept.png")), Bytes(10, 0x22));
    EXPECT_EQ(Entries(), std::set<std::string>{"kept.png"});
}

// Writes that fail part way (here the file size limit) keep the old file whole.
TEST_F(SaveTest, FailedWritesKeepTheExistingFile) {
    const DibImage cover = NoiseCover(201, 199);
    const Bytes old(3000, 0x33);
    for (const SaveFormat format : {SaveFormat::Bmp, SaveFormat::Png}) {
        SCOPED_TRACE(format == SaveFormat::Bmp ? "bmp" : "png");
        const std::string path = Path("target");
        WriteFile(path, old);
        SaveError result;
        {
            const FileSizeLimit limit(20000);
            BITMAPFILEHEADER header;
            result = SaveDib(SaveTarget{path, format}, cover, {}, &header);
        }
        EXPECT_FALSE(result.Ok());
        EXPECT_NE(SaveErrorText(result).find(path), std::string::npos) << SaveErrorText(result);
        EXPECT_EQ(ReadFile(path), old);
        EXPECT_EQ(Entries(), std::set<std::string>{"target"});
    }
}

TEST_F(SaveTest, CancelledSavesKeepTheExistingFile) {
    const DibImage cover = NoiseCover(64, 300);  // more than one slice of bitmap rows
    for (const SaveFormat format : {SaveFormat::Bmp, SaveFormat::Png}) {
        SCOPED_TRACE(format == SaveFormat::Bmp ? "bmp" : "png");
        const std::string path = Path("kept");
        const Bytes before = {'o', 'l', 'd'};
        WriteFile(path, before);
        SaveOptions options;
        options.progress = [](LONG done, LONG) { return done < 2; };
        BITMAPFILEHEADER header;
        const SaveError result = SaveDib(SaveTarget{path, format}, cover, options, &header);
        EXPECT_FALSE(result.Ok());
        EXPECT_TRUE(result.Cancelled());
        EXPECT_EQ(ReadFile(path), before);
        EXPECT_EQ(Entries(), std::set<std::string>{"kept"});
    }
}

// Names up to the file system's 255 bytes save, new or replacing, whichever
// temporary file is used; nothing else is left in the folder.
TEST_F(SaveTest, TheLongestNamesSave) {
    const DibImage cover = LoadBytes(Pattern24(13, 17));
    for (const bool unnamed : {true, false}) {
        const ScopedHooks hooks(unnamed ? SaveTestHooks{} : NamedTemporaryFiles());
        for (const SaveFormat format : {SaveFormat::Bmp, SaveFormat::Png}) {
            for (const bool existing : {false, true}) {
                const std::string name = std::string(251, 'n') + (format == SaveFormat::Bmp ? ".bmp" : ".png");
                ASSERT_EQ(name.size(), 255u);
                SCOPED_TRACE(std::string(TemporaryKind(unnamed)) + (existing ? ", replacing" : ", new") +
                             (format == SaveFormat::Bmp ? ", bmp" : ", png"));
                if (existing) WriteFile(Path(name), Bytes(7, 0x55));
                BITMAPFILEHEADER header;
                const SaveError result = SaveDib(SaveTarget{Path(name), format}, cover, {}, &header);
                ASSERT_TRUE(result.Ok()) << SaveErrorText(result);
                EXPECT_EQ(Entries(), std::set<std::string>{name});
                if (format == SaveFormat::Bmp) {
                    EXPECT_EQ(ReadFile(Path(name)).size(), 54u + 40u * 17u);
                }
                if (format == SaveFormat::Png) {
                    EXPECT_EQ(DecodePng(Path(name)).width, 13u);
                }
                fs::remove(Path(name));
            }
        }
    }
}

// Root replacing another user's file gives the new one the old one's owner
// and group as well as its mode (set-ID bits included, which a change of
// owner clears); anyone else who may write such a file still replaces it,
// and the new file is theirs, as a copy would be.
TEST_F(SaveTest, ReplacedFilesKeepTheirOwnerWhereTheUserMayGiveIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    const DibImage cover = LoadBytes(Pattern24(13, 17));
    constexpr uid_t kOwner = 4321;
    constexpr gid_t kGroup = 5432;
    for (const bool unnamed : {true, false}) {
        const ScopedHooks hooks(unnamed ? SaveTestHooks{} : NamedTemporaryFiles());
        for (const SaveFormat format : {SaveFormat::Bmp, SaveFormat::Png}) {
            SCOPED_TRACE(std::string(unnamed ? "unnamed" : "named") + (format == SaveFormat::Bmp ? " bmp" : " png"));
            const std::string path = Path("theirs");
            WriteFile(path, Bytes(10, 0x33));
            ASSERT_EQ(::chown(path.c_str(), kOwner, kGroup), 0);
            ASSERT_EQ(::chmod(path.c_str(), 02750), 0);
            ASSERT_TRUE(SaveDib(SaveTarget{path, format}, cover).Ok());
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, kOwner);
            EXPECT_EQ(st.st_gid, kGroup);
            EXPECT_EQ(st.st_mode & 07777, 02750u);
            EXPECT_NE(ReadFile(path), Bytes(10, 0x33));
        }
    }

    const std::string shared = Path("shared.png");
    WriteFile(shared, Bytes(10, 0x44));
    ASSERT_EQ(::chown(shared.c_str(), kOwner, kGroup), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    const int faults = AsUnprivileged([&] { return SaveDib(SaveTarget{shared, SaveFormat::Png}, cover).Ok() ? 0 : 1; });
    EXPECT_EQ(faults, 0) << "a file the user may write was not replaced";
    struct stat st {};
    ASSERT_EQ(::stat(shared.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_NE(ReadFile(shared), Bytes(10, 0x44));
}

// A file the user may not write is refused and left as it was, although its
// folder is writable; root keeps its right to replace it.
TEST_F(SaveTest, ReadOnlyFilesAreNotReplaced) {
    const DibImage cover = LoadBytes(Pattern24(13, 17));
    const Bytes old(10, 0x22);
    WriteFile(Path("locked.png"), old);
    ASSERT_EQ(::chmod(Path("locked.png").c_str(), 0444), 0);
    if (::geteuid() == 0) {
        // The user's own folder and file.
        ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::chown(Path("locked.png").c_str(), kNobody, kNobody), 0);
    }
    const int faults = AsUnprivileged([&] {
        int bad = 0;
        for (const bool unnamed : {true, false}) {
            const ScopedHooks hooks(unnamed ? SaveTestHooks{} : NamedTemporaryFiles());
            for (const SaveFormat format : {SaveFormat::Bmp, SaveFormat::Png}) {
                BITMAPFILEHEADER header;
                const SaveError result = SaveDib(SaveTarget{Path("locked.png"), format}, cover, {}, &header);
                if (result.Ok() || SaveErrorText(result) != Path("locked.png") + ": cannot replace the file: Permission denied") {
                    bad |= 1;
                }
            }
        }
        // The folder itself is writable: a new file saves.
        if (!SaveDib(SaveTarget{Path("new.png"), SaveFormat::Png}, cover).Ok()) bad |= 2;
        return bad;
    });
    EXPECT_EQ(faults, 0) << "1: a read-only file was replaced or badly reported, 2: the folder was not writable";
    EXPECT_EQ(ReadFile(Path("locked.png")), old);
    EXPECT_EQ(ModeOf(Path("locked.png")), 0444u);
    EXPECT_EQ(Entries(), (std::set<std::string>{"locked.png", "new.png"}));
    if (::geteuid() == 0) {
        ASSERT_TRUE(SaveDib(SaveTarget{Path("locked.png"), SaveFormat::Png}, cover).Ok());
        EXPECT_NE(ReadFile(Path("locked.png")), old);
        EXPECT_EQ(ModeOf(Path("locked.png")), 0444u);
    }
}

// A named pipe or a character device at the path, or behind a link there,
// gets the bytes itself and stays what it is; a socket is refused. The
// devices are private copies of /dev/null and /dev/full, so that a fault
// here cannot replace the system's own.
TEST_F(SaveTest, PipesAndDevicesAreWrittenIntoNotReplaced) {
    const DibImage cover = LoadBytes(Pattern24(13, 17));  // small enough for one pipe buffer
    ASSERT_EQ(::mkfifo(Path("pipe").c_str(), 0600), 0);
    fs::create_symlink("pipe", Path("to-pipe"));
    const bool devices = ::mknod(Path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 &&
                         ::mknod(Path("full").c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0;
    if (devices) fs::create_symlink("null", Path("to-null"));
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = Path("socket");
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const std::set<std::string> entries = Entries();

    struct Case {
        std::string path;
        bool reader;          // a process has the pipe open for reading
        bool device;          // needs the device nodes
        std::string message;  // empty: the save succeeds
    };
    const Case cases[] = {
        {Path("pipe"), true, false, ""},
        {Path("to-pipe"), true, false, ""},
        {Path("pipe"), false, false,
         Path("pipe") + ": no process is reading the named pipe: No such device or address"},
        {Path("null"), false, true, ""},
        {Path("to-null"), false, true, ""},
        {Path("full"), false, true, Path("full") + ": write error: No space left on device"},
        {socketPath, false, false, socketPath + ": is a socket, which cannot be written as a file"},
    };
    ::alarm(30);  // a save that waits for a reader fails the test instead of hanging it
    for (const Case& c : cases) {
        if (c.device && !devices) continue;
        for (const SaveFormat format : {SaveFormat::Bmp, SaveFormat::Png}) {
            SCOPED_TRACE(c.path + (c.reader ? " with a reader" : "") + (format == SaveFormat::Bmp ? ", bmp" : ", png"));
            BITMAPFILEHEADER header;
            ASSERT_TRUE(SaveDib(SaveTarget{Path("plain"), format}, cover, {}, &header).Ok());
            const Bytes expected = ReadFile(Path("plain"));
            fs::remove(Path("plain"));
            const int reader = c.reader ? ::open(Path("pipe").c_str(), O_RDONLY | O_NONBLOCK) : -1;
            const SaveError result = SaveDib(SaveTarget{c.path, format}, cover, {}, &header);
            EXPECT_EQ(result.Ok(), c.message.empty());
            EXPECT_EQ(SaveErrorText(result), c.message);
            if (reader >= 0) {
                Bytes got(expected.size() + 100);
                const ssize_t n = ::read(reader, got.data(), got.size());
                got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
                EXPECT_EQ(got, expected);
                ::close(reader);
            }
            EXPECT_EQ(Entries(), entries);
            EXPECT_EQ(FileType(Path("pipe")), "fifo");
            EXPECT_EQ(FileType(socketPath), "socket");
            if (devices) {
                EXPECT_EQ(FileType(Path("null")), "char");
                EXPECT_EQ(FileType(Path("full")), "char");
            }
        }
    }
    ::alarm(0);
    ::close(sock);
    if (!devices) GTEST_SKIP() << "character devices not tried: mknod is not allowed here";
}

// Links are followed as opening the path would follow them.
TEST_F(SaveTest, DanglingLinksGetTheirFileAndLoopsAreRefused) {
    const DibImage cover = LoadBytes(Pattern24(13, 17));
    fs::create_directory(Path("real"));
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // name, what it points to
        std::string save;
        std::string created;  // the file that must hold the image, empty if none
        std::string message;  // expected failure, empty for success
        bool cancel = false;
    };
    const std::string loop = "Too many levels of symbolic links";
    const Case cases[] = {
        {"dangling link", {{"d.bmp", "real/new.bmp"}}, "d.bmp", "real/new.bmp", ""},
        {"chain of links, the last dangling", {{"a.bmp", "b.bmp"}, {"b.bmp", "real/chain.bmp"}}, "a.bmp",
         "real/chain.bmp", ""},
        {"dangling link to an absolute path", {{"abs.bmp", Path("real/abs.bmp")}}, "abs.bmp", "real/abs.bmp", ""},
        {"dangling link into a missing folder", {{"m.bmp", "nowhere/x.bmp"}}, "m.bmp", "",
         ": cannot create the file: No such file or directory"},
        {"link loop", {{"x.bmp", "y.bmp"}, {"y.bmp", "x.bmp"}}, "x.bmp", "", ": cannot create the file: " + loop},
        {"link to itself", {{"self.bmp", "self.bmp"}}, "self.bmp", "", ": cannot create the file: " + loop},
        {"a cancelled save through a dangling link leaves no file", {{"c.bmp", "real/cancelled.bmp"}}, "c.bmp", "",
         ": cancelled", true},
    };
    for (const bool unnamed : {true, false}) {
        const ScopedHooks hooks(unnamed ? SaveTestHooks{} : NamedTemporaryFiles());
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + TemporaryKind(unnamed));
            for (const auto& [name, to] : c.links) fs::create_symlink(to, Path(name));
            const std::set<std::string> before = Entries();
            SaveOptions options;
            if (c.cancel) options.progress = [](LONG, LONG) { return false; };
            BITMAPFILEHEADER header;
            const SaveError result = SaveDib(SaveTarget{Path(c.save), SaveFormat::Bmp}, cover, options, &header);
            EXPECT_EQ(result.Ok(), c.message.empty()) << SaveErrorText(result);
            if (!c.message.empty()) {
                EXPECT_EQ(SaveErrorText(result), Path(c.save) + c.message);
            }
            if (!c.created.empty()) {
                EXPECT_EQ(FileType(Path(c.created)), "file");
                EXPECT_EQ(ReadFile(Path(c.created)).size(), 54u + 40u * 17u);
                EXPECT_EQ(ModeOf(Path(c.created)), 0666u & ~0022u);  // the umask of these tests
                fs::remove(Path(c.created));
            }
            for (const auto& link : c.links) EXPECT_EQ(FileType(Path(link.first)), "link") << link.first;
            EXPECT_EQ(Entries(), before);
            EXPECT_TRUE(fs::is_empty(Path("real")));
            for (const auto& link : c.links) fs::remove(Path(link.first));
        }
    }
}

namespace {

// What the sync hook saw: for each call, whether it was the folder, and
// whether the target then already held the whole new file.
struct SyncCall {
    bool folder;
    bool targetComplete;
    bool operator==(const SyncCall&) const = default;
};
std::vector<SyncCall> g_syncCalls;
std::string g_syncTarget;
std::size_t g_syncTargetBytes = 0;
int g_failSyncOf = -1;  // -1: none, 0: the file, 1: the folder

int RecordingSync(int fd) {
    struct stat st {};
    const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    struct stat target {};
    const bool complete = ::stat(g_syncTarget.c_str(), &target) == 0 &&
                          static_cast<std::size_t>(target.st_size) == g_syncTargetBytes;
    g_syncCalls.push_back({folder, complete});
    if (g_failSyncOf == (folder ? 1 : 0)) {
        errno = EIO;
        return -1;
    }
    return ::fsync(fd);
}

}  // namespace

// The file is synced before it takes its name, and the folder after, so that
// the new name survives a power loss; failed syncs are reported.
TEST_F(SaveTest, TheFolderIsFlushedOnceTheNameIsInPlace) {
    const DibImage cover = LoadBytes(Pattern24(13, 17));
    g_syncTarget = Path("out.bmp");
    g_syncTargetBytes = 54 + 40 * 17;
    for (const bool unnamed : {true, false}) {
        SaveTestHooks hooks = unnamed ? SaveTestHooks{} : NamedTemporaryFiles();
        hooks.sync = &RecordingSync;
        const ScopedHooks scoped(hooks);
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(std::string(TemporaryKind(unnamed)) + (existing ? ", replacing" : ", new"));
            fs::remove(Path("out.bmp"));
            if (existing) WriteFile(Path("out.bmp"), Bytes(3, 1));
            g_syncCalls.clear();
            g_failSyncOf = -1;
            BITMAPFILEHEADER header;
            ASSERT_TRUE(SaveDib(SaveTarget{Path("out.bmp"), SaveFormat::Bmp}, cover, {}, &header).Ok());
            EXPECT_EQ(g_syncCalls, (std::vector<SyncCall>{{false, false}, {true, true}}));

            // A file that cannot be synced is not put in place.
            WriteFile(Path("out.bmp"), Bytes(3, 1));
            g_failSyncOf = 0;
            SaveError result = SaveDib(SaveTarget{Path("out.bmp"), SaveFormat::Bmp}, cover, {}, &header);
            EXPECT_EQ(SaveErrorText(result), Path("out.bmp") + ": write error: Input/output error");
            EXPECT_EQ(ReadFile(Path("out.bmp")), Bytes(3, 1));
            EXPECT_EQ(Entries(), std::set<std::string>{"out.bmp"});

            // A folder that cannot be flushed is reported, the file being in place.
            g_failSyncOf = 1;
            result = SaveDib(SaveTarget{Path("out.bmp"), SaveFormat::Bmp}, cover, {}, &header);
            EXPECT_FALSE(result.Ok());
            EXPECT_EQ(SaveErrorText(result),
                      Path("out.bmp") + ": saved, but the folder could not be flushed to disk: Input/output error");
            EXPECT_EQ(ReadFile(Path("out.bmp")).size(), g_syncTargetBytes);
            EXPECT_EQ(Entries(), std::set<std::string>{"out.bmp"});
        }
    }
}

// New files take their mode from the system at creation, as any program's
// do, so a folder's default ACL wins over the umask (the writers never set
// the umask, which other threads may be relying on).
TEST_F(SaveTest, NewFilesFollowTheFoldersDefaultAcl) {
    // user::rw-, group::rw-, other::r--, in the kernel's extended attribute form.
    const std::uint8_t acl[] = {2, 0, 0, 0,  1, 0, 6, 0, 0xFF, 0xFF, 0xFF, 0xFF,  4, 0, 6, 0, 0xFF, 0xFF, 0xFF, 0xFF,
                                0x20, 0, 4, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    if (::setxattr(dir.c_str(), "system.posix_acl_default", acl, sizeof acl, 0) != 0) {
        GTEST_SKIP() << "no ACLs here: " << std::strerror(errno);
    }
    const DibImage cover = LoadBytes(Pattern24(13, 17));
    const mode_t mask = ::umask(077);
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(TemporaryKind(unnamed));
        const ScopedHooks hooks(unnamed ? SaveTestHooks{} : NamedTemporaryFiles());
        fs::remove(Path("acl.png"));
        const SaveError result = SaveDib(SaveTarget{Path("acl.png"), SaveFormat::Png}, cover);
        ASSERT_TRUE(result.Ok()) << SaveErrorText(result);
        EXPECT_EQ(ModeOf(Path("acl.png")), 0664u);
    }
    EXPECT_EQ(::umask(mask), 077u);
}

// A signal in the middle of a save leaves the old file and no temporary
// one, and the process still dies of that signal.
TEST_F(SaveTest, SignalsDuringASaveLeaveNoTemporaryFile) {
    const DibImage cover = NoiseCover(64, 300);  // several slices of rows, so the save is under way
    const DibImage large = NoiseCover(600, 1500);  // several parts for the parallel PNG writer
    struct Case {
        int signal;
        bool unnamed;
        bool ignoredBefore;  // an ignored signal stays ignored and the save completes
    };
    const Case cases[] = {
        {SIGINT, false, false},  {SIGTERM, false, false}, {SIGHUP, false, false},
        {SIGXFSZ, false, false}, {SIGKILL, true, false},  {SIGTERM, true, false},
        {SIGHUP, false, true},
    };
    for (const Case& c : cases) {
        for (const int writer : {0, 1, 2}) {  // the bitmap writer, libpng, the parallel PNG writer
            const SaveFormat format = writer == 0 ? SaveFormat::Bmp : SaveFormat::Png;
            const char* const writerName[] = {", bmp", ", libpng", ", parallel png"};
            SCOPED_TRACE(std::string(strsignal(c.signal)) + ", " + TemporaryKind(c.unnamed) +
                         (c.ignoredBefore ? ", ignored" : "") + writerName[writer]);
            const Bytes old = {'o', 'l', 'd'};
            WriteFile(Path("kept"), old);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                const rlimit noCore{0, 0};
                ::setrlimit(RLIMIT_CORE, &noCore);
                if (c.ignoredBefore) std::signal(c.signal, SIG_IGN);
                SetSaveTestHooks(c.unnamed ? SaveTestHooks{} : NamedTemporaryFiles());
                RemovePendingSavesOnSignals();
                SaveOptions options;
                if (writer == 2) options.pngWriter = PngWriter::Parallel;
                options.progress = [&](LONG done, LONG) {
                    if (done >= 2) ::raise(c.signal);
                    return true;
                };
                BITMAPFILEHEADER header;
                const DibImage& picture = writer == 2 ? large : cover;
                ::_exit(SaveDib(SaveTarget{Path("kept"), format}, picture, options, &header).Ok() ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_EQ(Entries(), std::set<std::string>{"kept"});
            if (c.ignoredBefore) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
                EXPECT_NE(ReadFile(Path("kept")), old);
            } else {
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
                EXPECT_EQ(ReadFile(Path("kept")), old);
            }
        }
    }
}

// A temporary file that cannot be removed after a failure is reported, in
// the same one line.
TEST_F(SaveTest, ATemporaryFileThatCannotBeRemovedIsReported) {
    const DibImage cover = LoadBytes(Pattern24(13, 17));
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
    }
    std::string message;
    const int faults = AsUnprivileged([&] {
        const ScopedHooks hooks(NamedTemporaryFiles());
        SaveOptions options;
        // The folder turns read-only while the save runs, which then fails.
        options.progress = [&](LONG, LONG) {
            ::chmod(dir.c_str(), 0555);
            return false;
        };
        BITMAPFILEHEADER header;
        const SaveError result = SaveDib(SaveTarget{Path("out.bmp"), SaveFormat::Bmp}, cover, options, &header);
        const std::string prefix = Path("out.bmp") + ": cancelled; cannot remove the temporary file ";
        if (result.Ok() || SaveErrorText(result).rfind(prefix, 0) != 0) return 1;
        if (SaveErrorText(result).find("/.dotveil-") == std::string::npos) return 2;
        if (SaveErrorText(result).size() < 19 ||
            SaveErrorText(result).compare(SaveErrorText(result).size() - 19, 19, ": Permission denied") != 0) {
            return 3;
        }
        if (SaveErrorText(result).find('\n') != std::string::npos) return 4;
        return 0;
    });
    EXPECT_EQ(faults, 0);
    ::chmod(dir.c_str(), 0755);
    ASSERT_EQ(Entries().size(), 1u);
    EXPECT_EQ(Entries().begin()->rfind(".dotveil-", 0), 0u);
}

// Bytes placed out of order make the file they describe; a pipe at the
// path cannot take them so, and is refused before a byte goes into it.
TEST_F(SaveTest, PlacedBytesGoWhereTheyAreToldAndPipesAreRefused) {
    WriteFile(Path("out"), Bytes{'o', 'l', 'd'});
    const SaveError placed = ReplaceFilePlaced(Path("out"), [](PlacedSink& sink) {
        sink.Seek(6);
        if (!sink.Write("ghi", 3)) return SaveError::At(SaveStage::Write, sink.Error());
        sink.Seek(0);
        if (!sink.Write("abc", 3) || !sink.Write("def", 3)) return SaveError::At(SaveStage::Write, sink.Error());
        return SaveError{};
    });
    ASSERT_TRUE(placed.Ok()) << SaveErrorText(placed);
    EXPECT_EQ(ReadFile(Path("out")), (Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'}));

    ASSERT_EQ(::mkfifo(Path("pipe").c_str(), 0600), 0);
    const std::set<std::string> entries = Entries();
    const int reader = ::open(Path("pipe").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    bool called = false;
    const SaveError refused = ReplaceFilePlaced(Path("pipe"), [&](PlacedSink&) {
        called = true;
        return SaveError{};
    });
    EXPECT_FALSE(refused.Ok());
    EXPECT_EQ(refused.error, ESPIPE);
    EXPECT_FALSE(called);
    char byte = 0;
    EXPECT_LE(::read(reader, &byte, 1), 0);
    ::close(reader);
    EXPECT_EQ(Entries(), entries);
}
