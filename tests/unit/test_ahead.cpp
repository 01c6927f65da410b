// Files written ahead of their turn by the workers (Linux): nothing of them
// may be seen in the output folder until the run names them, a name that is
// already taken is never replaced, nothing is named through a link or in a
// folder that would make the file differ from the ordinary open's, and the
// limits the run's own writes must meet are left to them.  The workers, and
// every other thread the programs start, leave the interruptions to the
// run's own thread, the one that makes the files they remove.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine.h"
#include "fixture.h"
#include "platform.h"

namespace {

const std::string kBytes(40000, 'k');

std::vector<std::string> Listing(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, ".."))
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The confining folder "out" in a fresh scratch folder, with a folder "sub"
// in it; returns the path of "out".
std::string Confined()
{
    std::string out = ScratchFolder("out");
    mkdir((out + "/sub").c_str(), 0777);
    EXPECT_EQ(0, PlatformConfineWrites(out.c_str()));
    return out;
}

PlatformAheadFile *Ahead(const std::string &path, const std::string &bytes = kBytes)
{
    int failed = 1;
    PlatformAheadFile *file = PlatformWriteAhead(path.c_str(), bytes.data(), bytes.size(), 0, &failed);
    EXPECT_EQ(0, failed) << path;
    return file;
}

TEST(PlatformWriteAhead, UnseenUntilNamedAndThenTheOrdinaryFile)
{
    std::string out = Confined();
    for (const char *name : {"a.bin", "sub/b.bin"}) {
        std::string path = out + "/" + name;
        PlatformAheadFile *file = Ahead(path);
        ASSERT_NE(nullptr, file) << name;
        EXPECT_EQ((std::vector<std::string>{"sub"}), Listing(out)) << name;
        EXPECT_TRUE(Listing(out + "/sub").empty()) << name;
        ASSERT_EQ(0, PlatformNameAhead(file, path.c_str())) << name;
        EXPECT_EQ(kBytes, ReadFile(path)) << name;

        // the same owner, group and permissions as a file the ordinary open makes
        std::string plain = out + "/sub/plain";
        int link;
        FILE *f = PlatformOpenForWriting(plain.c_str(), &link);
        ASSERT_NE(nullptr, f);
        fclose(f);
        struct stat named, made;
        ASSERT_EQ(0, stat(path.c_str(), &named));
        ASSERT_EQ(0, stat(plain.c_str(), &made));
        EXPECT_EQ(made.st_mode, named.st_mode) << name;
        EXPECT_EQ(made.st_uid, named.st_uid) << name;
        EXPECT_EQ(made.st_gid, named.st_gid) << name;
        EXPECT_EQ(1u, (unsigned)named.st_nlink) << name;
        unlink(path.c_str());
        unlink(plain.c_str());
    }
}

TEST(PlatformWriteAhead, DroppedLeavesNothing)
{
    std::string out = Confined();
    PlatformAheadFile *file = Ahead(out + "/sub/a.bin");
    ASSERT_NE(nullptr, file);
    PlatformDropAhead(file);
    EXPECT_EQ((std::vector<std::string>{"sub"}), Listing(out));
    EXPECT_TRUE(Listing(out + "/sub").empty());
}

// The system's copy of a range of the archive: the file is the one
// PlatformWriteAhead would have written with those bytes, and a copy that
// cannot be made whole -- the range runs past the archive's end, or the
// archive lies on another file system (where the kernel copies nothing
// between the two) -- leaves nothing and says so, for the bytes to be read
// and written instead.
TEST(PlatformCopyAhead, TheRangeWholeOrNothing)
{
    std::string out = Confined();
    struct Case {
        const char *name;
        std::string archive_dir;
    };
    std::vector<Case> cases = {{"same file system", out + "/.."}};
    struct stat here, shm;
    if (stat(out.c_str(), &here) == 0 && stat("/dev/shm", &shm) == 0 && here.st_dev != shm.st_dev)
        cases.push_back({"another file system", "/dev/shm"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = c.archive_dir + "/copy-ahead-" + std::to_string(getpid()) + ".dat";
        WriteFile(path, "0123456" + kBytes + "tail");
        FILE *stream = PlatformOpenForReading(path.c_str());
        ASSERT_NE(nullptr, stream);
        PlatformReader *reader = PlatformOpenReader(stream);
        int outcome = -1;
        PlatformAheadFile *file =
            PlatformCopyAhead((out + "/sub/c.bin").c_str(), reader, 7, kBytes.size(), 0, &outcome);
        if (file == nullptr) {
            EXPECT_EQ(kAheadCannotCopy, outcome);
        } else {
            EXPECT_EQ(0, outcome);
            EXPECT_TRUE(Listing(out + "/sub").empty()) << "seen before it is named";
            ASSERT_EQ(0, PlatformNameAhead(file, (out + "/sub/c.bin").c_str()));
            EXPECT_EQ(kBytes, ReadFile(out + "/sub/c.bin"));
            unlink((out + "/sub/c.bin").c_str());
        }
        // past the archive's end
        EXPECT_EQ(nullptr, PlatformCopyAhead((out + "/sub/d.bin").c_str(), reader, 7, kBytes.size() + 100, 0,
                                             &outcome));
        EXPECT_EQ(kAheadCannotCopy, outcome);
        // no room kept free: not written, as PlatformWriteAhead's
        EXPECT_EQ(nullptr, PlatformCopyAhead((out + "/sub/d.bin").c_str(), reader, 7, kBytes.size(), UINT64_MAX / 2,
                                             &outcome));
        EXPECT_EQ(kAheadNotWritten, outcome);
        EXPECT_EQ((std::vector<std::string>{"sub"}), Listing(out));
        EXPECT_TRUE(Listing(out + "/sub").empty());
        PlatformCloseReader(reader);
        fclose(stream);
        unlink(path.c_str());
    }
}

// Whatever holds the name already is the ordinary open's to meet: it stays
// as it was, and the file written ahead is gone.
TEST(PlatformNameAhead, NeverTakesANameThatIsTaken)
{
    struct Case {
        const char *what;
        void (*make)(const std::string &path);
    } cases[] = {
        {"a file", [](const std::string &p) { WriteFile(p, "old"); }},
        {"a link to a file", [](const std::string &p) {
             WriteFile(p + ".target", "old");
             ASSERT_EQ(0, symlink((p + ".target").c_str(), p.c_str()));
         }},
        {"a dangling link", [](const std::string &p) { ASSERT_EQ(0, symlink("nowhere", p.c_str())); }},
        {"a folder", [](const std::string &p) { ASSERT_EQ(0, mkdir(p.c_str(), 0777)); }},
        {"a named pipe", [](const std::string &p) { ASSERT_EQ(0, mkfifo(p.c_str(), 0666)); }},
    };
    for (const Case &c : cases) {
        std::string out = Confined();
        std::string path = out + "/sub/a.bin";
        c.make(path);
        struct stat before, after;
        ASSERT_EQ(0, lstat(path.c_str(), &before)) << c.what;
        PlatformAheadFile *file = Ahead(path);
        ASSERT_NE(nullptr, file) << c.what;
        EXPECT_EQ(-1, PlatformNameAhead(file, path.c_str())) << c.what;
        ASSERT_EQ(0, lstat(path.c_str(), &after)) << c.what;
        EXPECT_EQ(before.st_ino, after.st_ino) << c.what;
        EXPECT_EQ(before.st_size, after.st_size) << c.what;
        if (S_ISREG(before.st_mode)) {
            EXPECT_EQ("old", ReadFile(path)) << c.what;
        }
        struct stat target;
        if (stat((path + ".target").c_str(), &target) == 0) {
            EXPECT_EQ("old", ReadFile(path + ".target")) << c.what;
        }
    }
}

// A level that is a link, a folder that gives its files a group of its own,
// a folder swapped for another since the file was written: the file is not
// named there, and nothing is made where a link points.
TEST(PlatformNameAhead, RefusesWhereTheOrdinaryOpenWouldDiffer)
{
    struct Case {
        const char *what;
        const char *name;
        void (*change)(const std::string &out);
        bool before_writing;  // the change is made before the file is written
        int result;
    } cases[] = {
        {"a level that is a link", "link/a.bin",
         [](const std::string &out) { ASSERT_EQ(0, symlink((out + "/../elsewhere").c_str(), (out + "/link").c_str())); },
         false, -1},
        {"a set-group-ID folder", "sub/a.bin",
         [](const std::string &out) { ASSERT_EQ(0, chmod((out + "/sub").c_str(), 02777)); }, false, -1},
        {"the folder swapped for a plain one", "sub/a.bin",
         [](const std::string &out) {
             ASSERT_EQ(0, rename((out + "/sub").c_str(), (out + "/old").c_str()));
             ASSERT_EQ(0, mkdir((out + "/sub").c_str(), 0777));
         },
         false, 0},
        {"the folder swapped for a set-group-ID one", "sub/a.bin",
         [](const std::string &out) {
             ASSERT_EQ(0, rename((out + "/sub").c_str(), (out + "/old").c_str()));
             ASSERT_EQ(0, mkdir((out + "/sub").c_str(), 0777));
             ASSERT_EQ(0, chmod((out + "/sub").c_str(), 02777));
         },
         false, -1},
        {"the confining folder set-group-ID", "sub/a.bin",
         [](const std::string &out) { ASSERT_EQ(0, chmod(out.c_str(), 02777)); }, true, -1},
    };
    for (const Case &c : cases) {
        std::string out = Confined();
        mkdir((out + "/../elsewhere").c_str(), 0777);
        std::string path = out + "/" + c.name;
        if (c.before_writing) {
            c.change(out);
            ASSERT_EQ(0, PlatformConfineWrites(out.c_str()));  // the folder as the run finds it
        }
        PlatformAheadFile *file = Ahead(path);
        ASSERT_NE(nullptr, file) << c.what;
        if (!c.before_writing)
            c.change(out);
        EXPECT_EQ(c.result, PlatformNameAhead(file, path.c_str())) << c.what;
        struct stat st;
        EXPECT_EQ(c.result == 0, stat(path.c_str(), &st) == 0) << c.what;
        EXPECT_TRUE(Listing(out + "/../elsewhere").empty()) << c.what;
    }
}

// The run's own writes meet the disk's room and the file size limit; a
// file written ahead leaves both to them, without a fault of its own.
TEST(PlatformWriteAhead, LeavesTheLimitsToTheRunsOwnWrites)
{
    std::string out = Confined();
    int failed = 1;
    EXPECT_EQ(nullptr, PlatformWriteAhead((out + "/a.bin").c_str(), kBytes.data(), kBytes.size(),
                                          UINT64_MAX / 2, &failed));
    EXPECT_EQ(0, failed);
    EXPECT_EQ(nullptr, PlatformWriteAhead("elsewhere.bin", kBytes.data(), kBytes.size(), 0, &failed))
        << "a path outside the confining folder";

    // Over the file size limit the write would end the process with SIGXFSZ.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct rlimit limit = {1000, 1000};
        setrlimit(RLIMIT_FSIZE, &limit);
        int child_failed = 1;
        PlatformAheadFile *file = PlatformWriteAhead((out + "/a.bin").c_str(), kBytes.data(), kBytes.size(), 0,
                                                     &child_failed);
        _exit(file == nullptr && child_failed == 0 ? 0 : 1);
    }
    int status;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ((std::vector<std::string>{"sub"}), Listing(out));
}

// A file written ahead that the writer does not name (it refused the
// entry, or wrote it itself) is dropped when the entry is given back: none
// stays open, holding a descriptor, an inode and its disk blocks.
size_t OpenDescriptors()
{
    return Listing("/proc/self/fd").size();
}

TEST(Engine, FilesNotNamedAreDropped)
{
    std::string out = Confined();
    std::vector<TestEntry> list;
    for (int i = 0; i < 12; i++)
        list.push_back(Compressed("e" + std::to_string(i), std::string(40000 + i, 'a' + i)));
    std::string path = out + "/../pak0.dat";
    std::string bytes = BuildArchive(list);
    WriteFile(path, bytes);
    FILE *stream = PlatformOpenForReading(path.c_str());
    ASSERT_NE(nullptr, stream);
    PlatformReader *reader = PlatformOpenReader(stream);
    size_t before = OpenDescriptors();

    EngineJob job;
    job.reader = reader;
    job.archive_length = bytes.size();
    uint64_t offset = 16;
    for (const TestEntry &e : list) {
        job.entries.push_back(EngineEntry{offset, e.size, e.packed_size, true});
        offset += e.data.size();
    }
    job.ahead_path = [&](size_t k, char *p, size_t size) {
        return (size_t)snprintf(p, size, "%s/e%zu", out.c_str(), k) < size;
    };
    EngineLimits limits;
    limits.workers = 2;
    std::unique_ptr<Engine> engine = Engine::Start(job, limits);
    ASSERT_NE(nullptr, engine);
    int offered = 0;
    for (size_t k = 0; k < list.size(); k++) {
        for (int waited = 0; engine->Claimed() <= k && waited < 2000; waited++)
            usleep(1000);
        Prepared p = engine->Take(k);
        offered += p.file != nullptr;
        engine->Give(p);  // not named
    }
    EXPECT_GT(offered, 3) << "too few files were written ahead to test them";
    EXPECT_EQ(before, OpenDescriptors()) << "a file written ahead was left open";
    engine->Stop();
    PlatformCloseReader(reader);
    fclose(stream);
    EXPECT_EQ((std::vector<std::string>{"sub"}), Listing(out));
}

const int kInterruptions[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Which of the interruptions the calling thread holds back.
std::vector<int> HeldBack()
{
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, NULL, &mask);
    std::vector<int> held;
    for (int sig : kInterruptions)
        if (sigismember(&mask, sig))
            held.push_back(sig);
    return held;
}

void RecordHeldBack(void *held)
{
    *(std::vector<int> *)held = HeldBack();
}

// A signal sent to the process goes to any thread that does not hold it
// back: a worker born without them held could take the interruption while
// the run's thread is making a file, and remove it before it is in its slot.
TEST(PlatformStartThread, ThreadsAreBornHoldingTheInterruptionsBack)
{
    const std::vector<int> all(std::begin(kInterruptions), std::end(kInterruptions));
    ASSERT_EQ(std::vector<int>{}, HeldBack()) << "the test's own thread must take them";

    std::vector<int> worker;
    PlatformThread *t = PlatformStartThread(RecordHeldBack, &worker, 256 << 10);
    ASSERT_NE(nullptr, t);
    PlatformJoinThread(t);
    EXPECT_EQ(all, worker) << "a worker of PlatformStartThread";

    std::vector<int> outer, inner;
    PlatformBeginThreadStarts();
    PlatformBeginThreadStarts();
    PlatformEndThreadStarts();
    std::thread started([&] {
        outer = HeldBack();
        // a thread such a thread starts holds them back as well
        PlatformBeginThreadStarts();
        std::thread([&] { inner = HeldBack(); }).join();
        PlatformEndThreadStarts();
    });
    PlatformEndThreadStarts();
    started.join();
    EXPECT_EQ(all, outer) << "a thread started between the calls, after a nested pair ended";
    EXPECT_EQ(all, inner) << "a thread started by such a thread";
    EXPECT_EQ(std::vector<int>{}, HeldBack()) << "the starting thread takes them again after the pair";
}

}  // namespace
