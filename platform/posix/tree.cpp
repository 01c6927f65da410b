/* tree.cpp -- folder trees listed as they are, and paths resolved, on Linux.
 *
 * The walk works from descriptors, one level at a time, and asks each name's
 * kind without following it: a link is reported, never entered, so a link
 * inside the tree cannot make it list (and a writer pack) what lies
 * elsewhere, and a loop of links cannot make it go round.
 */
#include "platform.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace {

int KindOf(const struct stat &st)
{
    if (S_ISLNK(st.st_mode))
        return kTreeLink;
    if (S_ISDIR(st.st_mode))
        return kTreeFolder;
    if (S_ISREG(st.st_mode))
        return kTreeFile;
    return kTreeOther;
}

/* A walk: the visitor, whether links are followed, the folder's own path
 * with its links resolved (what a followed link must lie inside), and the
 * folders of the levels walked down to here, to tell a link that would go
 * round. */
struct Walk {
    PlatformTreeVisitor visit;
    void *context;
    bool follow;
    std::string top;
    std::vector<std::pair<dev_t, ino_t>> above;
};

bool Inside(const std::string &path, const std::string &top)
{
    return path == top || (path.compare(0, top.size(), top) == 0 &&
                           (top == "/" || path[top.size()] == '/'));
}

/* Lists the folder open as fd (which it closes), whose path from the top is
 * prefix (empty at the top or ending in a slash).  Returns how many things
 * it holds. */
uint64_t ListFolder(Walk &w, int fd, const std::string &prefix)
{
    DIR *dir = fdopendir(fd);
    if (dir == NULL) {
        close(fd);
        return 0;
    }
    struct stat self;
    bool entered = fstat(dirfd(dir), &self) == 0;
    if (entered)
        w.above.emplace_back(self.st_dev, self.st_ino);
    uint64_t count = 0;
    while (struct dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        count++;
        std::string relative = prefix + e->d_name;
        struct stat st;
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            w.visit(w.context, relative.c_str(), kTreeUnreadable, 0);
            continue;
        }
        int open_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        if (S_ISLNK(st.st_mode) && w.follow) {
            /* what it points to, its own links resolved: inside the folder,
             * and not a folder this one lies in */
            char target[PATH_MAX];
            std::string at = "/proc/self/fd/" + std::to_string(dirfd(dir)) + "/" + e->d_name;
            if (realpath(at.c_str(), target) == NULL || fstatat(dirfd(dir), e->d_name, &st, 0) != 0) {
                /* a link to nothing (or round through links) is skipped,
                 * not a file that cannot be read */
                w.visit(w.context, relative.c_str(), errno == ENOENT || errno == ELOOP ? kTreeBroken : kTreeUnreadable,
                        0);
                continue;
            }
            if (!Inside(target, w.top)) {
                w.visit(w.context, relative.c_str(), kTreeOutside, 0);
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                bool round = false;
                for (const auto &a : w.above)
                    round |= a.first == st.st_dev && a.second == st.st_ino;
                if (round) {
                    w.visit(w.context, relative.c_str(), kTreeLoop, 0);
                    continue;
                }
            }
            open_flags &= ~O_NOFOLLOW;
        }
        int kind = KindOf(st);
        if (kind != kTreeFolder) {
            w.visit(w.context, relative.c_str(), kind, kind == kTreeFile ? (uint64_t)st.st_size : 0);
            continue;
        }
        int sub = openat(dirfd(dir), e->d_name, open_flags);
        if (sub < 0) {
            w.visit(w.context, relative.c_str(), kTreeUnreadable, 0);
            continue;
        }
        uint64_t held = ListFolder(w, sub, relative + "/");
        w.visit(w.context, relative.c_str(), kTreeFolder, held);
    }
    if (entered)
        w.above.pop_back();
    closedir(dir);
    return count;
}

}  // namespace

int PlatformListTree(const char *folder, int follow_links, PlatformTreeVisitor visit, void *context)
{
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    Walk w;
    w.visit = visit;
    w.context = context;
    w.follow = follow_links != 0;
    char top[PATH_MAX];
    w.top = realpath(folder, top) != NULL ? top : folder;
    ListFolder(w, fd, "");
    return 0;
}

int PlatformPathKind(const char *path, uint64_t *size)
{
    struct stat st;
    if (size)
        *size = 0;
    if (lstat(path, &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? kTreeMissing : kTreeUnreadable;
    if (size && S_ISREG(st.st_mode))
        *size = (uint64_t)st.st_size;
    return KindOf(st);
}

int PlatformResolvePath(const char *in, char *out, size_t len)
{
    out[0] = 0;
    char full[PATH_MAX];
    if (realpath(in, full) == NULL) {
        /* the last level does not exist yet: resolve the folder above it */
        std::string s = in;
        while (s.size() > 1 && s.back() == '/')
            s.pop_back();
        size_t cut = s.rfind('/');
        std::string parent = cut == std::string::npos ? "." : cut == 0 ? "/" : s.substr(0, cut);
        std::string last = cut == std::string::npos ? s : s.substr(cut + 1);
        if (last.empty() || last == "." || last == ".." || realpath(parent.c_str(), full) == NULL)
            return -1;
        std::string joined = full;
        if (joined.back() != '/')
            joined += '/';
        joined += last;
        if (joined.size() >= sizeof full)
            return -1;
        strcpy(full, joined.c_str());
    }
    if (strlen(full) >= len)
        return -1;
    strcpy(out, full);
    return 0;
}

int PlatformLinkTarget(const char *path, char *out, size_t len)
{
    if (len == 0)
        return -1;
    ssize_t n = readlink(path, out, len - 1);
    if (n < 0 || (size_t)n >= len - 1)
        return -1;
    out[n] = 0;
    return 0;
}
