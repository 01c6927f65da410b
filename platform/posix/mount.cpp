/* mount.cpp -- a read-only folder served by the program, on Linux through
 * FUSE (libfuse3's low-level calls): the tree's nodes are FUSE's inode
 * numbers, so a request reaches its node without a path being walked.
 *
 * The tree never changes while it is mounted, so the kernel is told to keep
 * what it learns (names, attributes, a file's pages) for a day, and to ask
 * for a folder's attributes with its listing (readdirplus, every time, not
 * only where it guesses they will be wanted): ls -l, find and a file
 * manager then make no request per file.  A name that is not there is
 * remembered too, as the game probes for files that a mod may bring.
 *
 * A copy out of the tree (cp -r) pays for every request a file makes, one
 * after another, more than for the bytes: so the kernel is asked to open
 * and release files and folders without telling us (an open answered
 * "not implemented" once, where it can), which leaves a file its reads
 * alone; the kernel keeps its pages and its folder's listing all the same.
 * PlatformMountOffer puts a file's bytes into those pages before they are
 * asked for (a store notice), which spares its reads too; and
 * PlatformMountVisit lists a folder through the mount from one of the
 * tree's threads, so that the kernel keeps the listing for the reader
 * (the request names that thread: the tree is told the listing is its
 * own).
 *
 * The mount is read-only for the kernel ("ro"): a create, write, removal,
 * rename or change of mode fails with EROFS before it reaches us; the
 * permissions are the kernel's to check ("default_permissions"), against
 * 0444 and 0555 and the mounting user as owner.
 */
#define FUSE_USE_VERSION 312

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform.h"

struct PlatformMount {
    struct fuse_session *session;
    PlatformMountTree tree;
    std::string root;             /* the mount point, resolved */
    std::atomic<pid_t> visitor{0};  /* the thread of PlatformMountVisit */
    uid_t uid;
    gid_t gid;
    /* the kernel opens files, and folders, without asking (set at init) */
    bool no_open = false, no_open_folder = false;
};

namespace {

/* What the kernel may keep: the tree does not change while mounted. */
const double kKeepSeconds = 86400.0;

/* The last message libfuse gave, for the reason a mount failed. */
char last_message[512];

void KeepMessage(enum fuse_log_level level, const char *format, va_list ap)
{
    if (level > FUSE_LOG_ERR)
        return;
    vsnprintf(last_message, sizeof last_message, format, ap);
    size_t n = strlen(last_message);
    while (n > 0 && (last_message[n - 1] == '\n' || last_message[n - 1] == '.'))
        last_message[--n] = 0;
}

int ErrorOf(int answer)
{
    switch (answer) {
    case kMountNoName: return ENOENT;
    case kMountNotFolder: return ENOTDIR;
    case kMountIsFolder: return EISDIR;
    case kMountNoMemory: return ENOMEM;
    default: return EIO;
    }
}

PlatformMount *MountOf(fuse_req_t req)
{
    return (PlatformMount *)fuse_req_userdata(req);
}

void Attributes(const PlatformMount *m, const PlatformMountNode &n, struct stat *st)
{
    memset(st, 0, sizeof *st);
    st->st_ino = n.node;
    st->st_mode = n.folder ? (S_IFDIR | 0555) : (S_IFREG | 0444);
    st->st_nlink = n.links;
    st->st_uid = m->uid;
    st->st_gid = m->gid;
    st->st_size = (off_t)n.size;
    st->st_blksize = 4096;
    st->st_blocks = (blkcnt_t)((n.size + 511) / 512);
    st->st_atim.tv_sec = st->st_mtim.tv_sec = st->st_ctim.tv_sec = (time_t)n.time;
}

void Entry(const PlatformMount *m, const PlatformMountNode &n, struct fuse_entry_param *e)
{
    memset(e, 0, sizeof *e);
    e->ino = n.node;
    e->attr_timeout = kKeepSeconds;
    e->entry_timeout = kKeepSeconds;
    Attributes(m, n, &e->attr);
}

void Init(void *userdata, struct fuse_conn_info *conn)
{
    PlatformMount *m = (PlatformMount *)userdata;
    /* attributes with every listing, not where the kernel guesses */
    if (conn->capable & FUSE_CAP_READDIRPLUS)
        conn->want |= FUSE_CAP_READDIRPLUS;
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    /* files and folders opened without a request; the kernel then keeps
     * their pages and listings as FOPEN_KEEP_CACHE and FOPEN_CACHE_DIR */
    if (conn->capable & FUSE_CAP_NO_OPEN_SUPPORT) {
        conn->want |= FUSE_CAP_NO_OPEN_SUPPORT;
        m->no_open = true;
    }
    if (conn->capable & FUSE_CAP_NO_OPENDIR_SUPPORT) {
        conn->want |= FUSE_CAP_NO_OPENDIR_SUPPORT;
        m->no_open_folder = true;
    }
}

void LookUp(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    PlatformMount *m = MountOf(req);
    PlatformMountNode n;
    int answer = m->tree.look_up(m->tree.context, parent, name, &n);
    if (answer == kMountNoName) {
        /* remembered as missing: node 0 */
        struct fuse_entry_param e;
        memset(&e, 0, sizeof e);
        e.entry_timeout = kKeepSeconds;
        fuse_reply_entry(req, &e);
        return;
    }
    if (answer != kMountFine) {
        fuse_reply_err(req, ErrorOf(answer));
        return;
    }
    struct fuse_entry_param e;
    Entry(m, n, &e);
    fuse_reply_entry(req, &e);
}

void GetAttributes(fuse_req_t req, fuse_ino_t node, struct fuse_file_info *)
{
    PlatformMount *m = MountOf(req);
    PlatformMountNode n;
    int answer = m->tree.describe(m->tree.context, node, &n);
    if (answer != kMountFine) {
        fuse_reply_err(req, ErrorOf(answer));
        return;
    }
    struct stat st;
    Attributes(m, n, &st);
    fuse_reply_attr(req, &st, kKeepSeconds);
}

void Refuse(fuse_req_t req, fuse_ino_t, struct stat *, int, struct fuse_file_info *)
{
    fuse_reply_err(req, EROFS);
}

void OpenFolder(fuse_req_t req, fuse_ino_t node, struct fuse_file_info *fi)
{
    PlatformMount *m = MountOf(req);
    if (m->no_open_folder) {
        fuse_reply_err(req, ENOSYS);  /* the kernel opens the rest itself */
        return;
    }
    PlatformMountNode n;
    int answer = m->tree.describe(m->tree.context, node, &n);
    if (answer == kMountFine && !n.folder)
        answer = kMountNotFolder;
    if (answer != kMountFine) {
        fuse_reply_err(req, ErrorOf(answer));
        return;
    }
    fi->keep_cache = 1;
    fi->cache_readdir = 1;
    fuse_reply_open(req, fi);
}

/* A listing's reply as it fills. */
struct Listing {
    fuse_req_t req;
    PlatformMount *mount;
    bool plus;
    std::vector<char> buffer;
    size_t used = 0;
};

int AddToListing(void *sink, const char *name, const PlatformMountNode *n, uint64_t next)
{
    Listing *l = (Listing *)sink;
    size_t room = l->buffer.size() - l->used;
    size_t need;
    if (l->plus) {
        struct fuse_entry_param e;
        Entry(l->mount, *n, &e);
        need = fuse_add_direntry_plus(l->req, l->buffer.data() + l->used, room, name, &e, (off_t)next);
    } else {
        struct stat st;
        Attributes(l->mount, *n, &st);
        need = fuse_add_direntry(l->req, l->buffer.data() + l->used, room, name, &st, (off_t)next);
    }
    if (need > room)
        return 0;
    l->used += need;
    return 1;
}

/* Positions: 0 ".", 1 "..", then the tree's from 2 on. */
void List(fuse_req_t req, fuse_ino_t node, size_t size, off_t offset, bool plus)
{
    PlatformMount *m = MountOf(req);
    PlatformMountNode self;
    int answer = m->tree.describe(m->tree.context, node, &self);
    if (answer == kMountFine && !self.folder)
        answer = kMountNotFolder;
    if (answer != kMountFine) {
        fuse_reply_err(req, ErrorOf(answer));
        return;
    }
    Listing l;
    l.req = req;
    l.mount = m;
    l.plus = plus;
    l.buffer.resize(size);
    uint64_t at = offset < 0 ? 0 : (uint64_t)offset;
    if (at == 0 && !AddToListing(&l, ".", &self, 1)) {
        fuse_reply_buf(req, l.buffer.data(), l.used);
        return;
    }
    if (at <= 1) {
        PlatformMountNode up = self;
        if (self.parent != self.node && m->tree.describe(m->tree.context, self.parent, &up) != kMountFine)
            up = self;
        if (!AddToListing(&l, "..", &up, 2)) {
            fuse_reply_buf(req, l.buffer.data(), l.used);
            return;
        }
        at = 2;
    }
    /* the tree's positions, shifted past the two of the system */
    struct Shifted {
        Listing *l;
        static int Add(void *sink, const char *name, const PlatformMountNode *n, uint64_t next)
        {
            return AddToListing(((Shifted *)sink)->l, name, n, next + 2);
        }
    } shifted{&l};
    answer = m->tree.list(m->tree.context, node, at - 2, Shifted::Add, &shifted);
    if (answer != kMountFine && l.used == 0) {
        fuse_reply_err(req, ErrorOf(answer));
        return;
    }
    pid_t asker = fuse_req_ctx(req)->pid;  /* the request is gone once answered */
    fuse_reply_buf(req, l.buffer.data(), l.used);
    /* an empty answer is the end: the kernel has taken in the answers
     * before it, and every node they named */
    if (l.used == 0 && answer == kMountFine && m->tree.listed != NULL)
        m->tree.listed(m->tree.context, node, asker != 0 && asker == m->visitor.load());
}

void ReadFolder(fuse_req_t req, fuse_ino_t node, size_t size, off_t offset, struct fuse_file_info *)
{
    List(req, node, size, offset, false);
}

void ReadFolderPlus(fuse_req_t req, fuse_ino_t node, size_t size, off_t offset, struct fuse_file_info *)
{
    List(req, node, size, offset, true);
}

/* Only where the kernel must ask (no FUSE_CAP_NO_OPEN_SUPPORT): the tree
 * needs no opening, and a write never gets here on a read-only mount. */
void Open(fuse_req_t req, fuse_ino_t node, struct fuse_file_info *fi)
{
    PlatformMount *m = MountOf(req);
    if (m->no_open) {
        fuse_reply_err(req, ENOSYS);  /* the kernel opens the rest itself */
        return;
    }
    if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC)) {
        fuse_reply_err(req, EROFS);
        return;
    }
    PlatformMountNode n;
    int answer = m->tree.describe(m->tree.context, node, &n);
    if (answer == kMountFine && n.folder)
        answer = kMountIsFolder;
    if (answer != kMountFine) {
        fuse_reply_err(req, ErrorOf(answer));
        return;
    }
    fi->keep_cache = 1;  /* the contents never change: pages read once stay */
    fuse_reply_open(req, fi);
}

void Read(fuse_req_t req, fuse_ino_t node, size_t size, off_t offset, struct fuse_file_info *)
{
    PlatformMount *m = MountOf(req);
    uint64_t from = offset < 0 ? 0 : (uint64_t)offset;
    thread_local std::vector<char> buffer;
    if (buffer.size() < size)
        buffer.resize(size);
    long long got = m->tree.read(m->tree.context, node, from, buffer.data(), size);
    if (got < 0) {
        fuse_reply_err(req, ErrorOf((int)-got));
        return;
    }
    fuse_reply_buf(req, buffer.data(), (size_t)got);
}

void Release(fuse_req_t req, fuse_ino_t, struct fuse_file_info *)
{
    fuse_reply_err(req, 0);
}

void ReleaseFolder(fuse_req_t req, fuse_ino_t, struct fuse_file_info *)
{
    fuse_reply_err(req, 0);
}

/* An option's value as libfuse reads it: a comma or a backslash escaped. */
std::string OptionValue(const char *text)
{
    std::string out;
    for (const char *p = text; *p; p++) {
        if (*p == ',' || *p == '\\')
            out += '\\';
        out += *p;
    }
    return out;
}

/* The mount point as /proc/self/mountinfo spells it: space, tab, newline
 * and backslash as octal escapes. */
std::string Unescaped(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3') {
            out += (char)((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

/* Whether path (resolved) is a mount point of ours. */
bool MountedByUs(const std::string &path)
{
    FILE *f = fopen("/proc/self/mountinfo", "r");
    if (f == NULL)
        return false;
    bool found = false;
    char line[8192];
    while (!found && fgets(line, sizeof line, f) != NULL) {
        /* id parent dev root MOUNTPOINT options [tags] - TYPE source options */
        std::vector<std::string> fields;
        char *save = NULL;
        for (char *t = strtok_r(line, " \n", &save); t != NULL; t = strtok_r(NULL, " \n", &save))
            fields.push_back(t);
        if (fields.size() < 5)
            continue;
        size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-")
            dash++;
        if (dash + 1 < fields.size() && fields[dash + 1] == "fuse.kdat" && Unescaped(fields[4]) == path)
            found = true;
    }
    fclose(f);
    return found;
}

}  // namespace

extern "C" {

int PlatformMountAvailable(char *, size_t)
{
    return 1;
}

PlatformMount *PlatformMountStart(const char *folder, const char *name, const PlatformMountTree *tree,
                                  int allow_other, char *why, size_t size)
{
    struct stat st;
    if (stat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) {
        snprintf(why, size, "%s", stat(folder, &st) != 0 ? "it does not exist" : "it is not a folder");
        return NULL;
    }
    /* the server leaves the current folder when it goes into the
     * background, and unmounts by this path when it is interrupted */
    char absolute[PATH_MAX];
    if (realpath(folder, absolute) == NULL) {
        snprintf(why, size, "its path cannot be resolved (%s)", strerror(errno));
        return NULL;
    }
    static struct fuse_lowlevel_ops ops;
    memset(&ops, 0, sizeof ops);
    ops.init = Init;
    ops.lookup = LookUp;
    ops.getattr = GetAttributes;
    ops.setattr = Refuse;
    ops.opendir = OpenFolder;
    ops.readdir = ReadFolder;
    ops.readdirplus = ReadFolderPlus;
    ops.releasedir = ReleaseFolder;
    ops.open = Open;
    ops.read = Read;
    ops.release = Release;

    std::string options = "ro,default_permissions,subtype=kdat,fsname=" + OptionValue(name);
    if (allow_other)
        options += ",allow_other";
    const char *argv[] = {"kdat", "-o", options.c_str(), NULL};
    struct fuse_args args = FUSE_ARGS_INIT(3, (char **)argv);

    PlatformMount *m = new PlatformMount();
    m->tree = *tree;
    m->root = absolute;
    m->uid = getuid();
    m->gid = getgid();
    last_message[0] = 0;
    fuse_set_log_func(KeepMessage);
    m->session = fuse_session_new(&args, &ops, sizeof ops, m);
    fuse_opt_free_args(&args);
    if (m->session == NULL || fuse_session_mount(m->session, absolute) != 0) {
        snprintf(why, size, "%s", last_message[0] ? last_message : "the system refused the mount");
        if (m->session != NULL)
            fuse_session_destroy(m->session);
        delete m;
        return NULL;
    }
    return m;
}

int PlatformMountServe(PlatformMount *m, int background)
{
    if (background) {
        fflush(stdout);
        fflush(stderr);
        pid_t child = fork();
        if (child < 0)
            return -1;
        if (child > 0)
            _exit(0);  /* mounted already: the caller is done */
        setsid();
        if (chdir("/") != 0) {
            /* the tree needs no folder of its own */
        }
        int none = open("/dev/null", O_RDWR);
        if (none >= 0) {
            dup2(none, 0);
            dup2(none, 1);
            if (!isatty(2))
                dup2(none, 2);
            if (none > 2)
                close(none);
        }
    }
    /* a message of the tree must not end the server where its reader is gone */
    signal(SIGPIPE, SIG_IGN);
    fuse_set_signal_handlers(m->session);
    struct fuse_loop_config *threads = fuse_loop_cfg_create();
    int result = threads != NULL ? fuse_session_loop_mt(m->session, threads) : -1;
    if (threads != NULL)
        fuse_loop_cfg_destroy(threads);
    fuse_remove_signal_handlers(m->session);
    /* the tree's own threads stop offering and visiting first */
    bool quiet = m->tree.ending == NULL || m->tree.ending(m->tree.context);
    fuse_session_unmount(m->session);
    if (quiet) {
        fuse_session_destroy(m->session);
        delete m;
    }
    return result < 0 ? -1 : 0;
}

int PlatformMountOffer(PlatformMount *m, uint64_t node, uint64_t offset, const void *data, size_t n)
{
    struct fuse_bufvec bytes = FUSE_BUFVEC_INIT(n);
    bytes.buf[0].mem = (void *)data;
    return fuse_lowlevel_notify_store(m->session, (fuse_ino_t)node, (off_t)offset, &bytes,
                                      (enum fuse_buf_copy_flags)0) == 0
               ? 0
               : -1;
}

int PlatformMountVisit(PlatformMount *m, const char *path)
{
    /* the listing's requests come from this thread: listed is told so */
    m->visitor = (pid_t)syscall(SYS_gettid);
    std::string folder = m->root + "/" + path;
    DIR *d = opendir(folder.c_str());
    if (d == NULL)
        return -1;
    errno = 0;
    while (readdir(d) != NULL) {
    }
    int failed = errno != 0;
    closedir(d);
    return failed ? -1 : 0;
}

int PlatformUnmount(const char *folder, char *why, size_t size)
{
    char resolved[PATH_MAX];
    if (realpath(folder, resolved) == NULL || !MountedByUs(resolved)) {
        snprintf(why, size, "is not a folder that kdat mount serves");
        return -1;
    }
    /* busy: the server's own visit of a folder lasts a moment */
    const int kTries = 20;
    const useconds_t kPause = 50 * 1000;
    if (geteuid() == 0) {
        for (int k = 1;; k++) {
            if (umount2(resolved, 0) == 0)
                return 0;
            if (errno != EBUSY || k == kTries)
                break;
            usleep(kPause);
        }
        snprintf(why, size, "cannot be unmounted (%s)", strerror(errno));
        return -1;
    }
    int status = 0;
    pid_t child = -1;
    for (int k = 1; k <= kTries; k++) {
        if (k > 1)
            usleep(kPause);
        child = fork();
        if (child == 0) {
            /* quiet but for the last try, which says why */
            if (k < kTries)
                execlp("fusermount3", "fusermount3", "-u", "-q", "--", resolved, (char *)NULL);
            else
                execlp("fusermount3", "fusermount3", "-u", "--", resolved, (char *)NULL);
            _exit(127);
        }
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 1)
            break;  /* done, or a failure that a second try would not mend */
    }
    if (child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        snprintf(why, size, "%s", child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 127
                                      ? "cannot be unmounted: fusermount3 is not installed (Debian's fuse3)"
                                      : "cannot be unmounted (fusermount3 -u refused it)");
        return -1;
    }
    return 0;
}

int64_t PlatformModifiedTime(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 ? (int64_t)st.st_mtime : -1;
}

}  /* extern "C" */
