/* floor_pack.cpp -- the benchmark's floor for kdat pack: a KDAT archive of a
 * tree, deflated on every processor the process may use.
 *
 *   floor_pack FOLDER ARCHIVE [LEVEL]
 *
 * It walks the folder (nftw, links not followed) for its files, then
 * starts one thread for each processor of its affinity mask.  Each thread
 * takes the next file not yet taken, reads it whole with one read,
 * compresses it with zlib's compress2 at LEVEL (6 by default, kdat pack's
 * own) and keeps the stream when it is smaller than the file, the file's
 * bytes otherwise (as kdat pack does); then it takes the next free place
 * in the archive and writes the data there with one pwrite.  So the
 * entries' data lie in the order they were finished; the directory (names
 * with backslashes, in the walk's order) is written after them once every
 * thread is done, and the header at the start.  What it writes is
 * an archive any KDAT reader extracts to the folder's tree.  No checks
 * beyond what keeps it from crashing on the benchmark's own trees (no name
 * rules, no archive above 4 GB).  Linux only.
 */
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kdat_format.h"

static void Fail(const char *what, const char *path)
{
    fprintf(stderr, "floor_pack: %s %s\n", what, path);
    exit(1);
}

struct File {
    std::string path;  /* as the walk found it */
    size_t root;       /* where the name beneath the folder starts in it */
    uint64_t size;
};

static std::vector<File> files;
static size_t root_length;

static int Found(const char *path, const struct stat *st, int kind, struct FTW *)
{
    if (kind == FTW_F && S_ISREG(st->st_mode))
        files.push_back(File{path, root_length, (uint64_t)st->st_size});
    return 0;
}

struct Job {
    const char *archive;
    int level;
    int fd;
    std::vector<DirectoryEntry> records;
    std::atomic<size_t> next{0};
    std::atomic<uint64_t> end{kHeaderSize};
};

static void Work(Job *job)
{
    for (size_t i; (i = job->next.fetch_add(1)) < files.size();) {
        const File &f = files[i];
        unsigned char *data = (unsigned char *)malloc(f.size + 1);
        int in = open(f.path.c_str(), O_RDONLY);
        if (in < 0 || read(in, data, f.size) != (ssize_t)f.size)
            Fail("cannot read", f.path.c_str());
        close(in);
        uLongf packed = compressBound((uLong)f.size);
        unsigned char *stream = (unsigned char *)malloc(packed);
        bool smaller = f.size > 0 && compress2(stream, &packed, data, (uLong)f.size, job->level) == Z_OK &&
                       packed < f.size;
        const unsigned char *out = smaller ? stream : data;
        uint64_t length = smaller ? packed : f.size;
        uint64_t at = job->end.fetch_add(length);
        if (pwrite(job->fd, out, length, (off_t)at) != (ssize_t)length)
            Fail("cannot write", job->archive);

        DirectoryEntry *r = &job->records[i];
        memset(r, 0, sizeof *r);
        const char *name = f.path.c_str() + f.root;
        for (size_t k = 0; name[k] && k + 1 < kNameSize; k++)
            r->name[k] = name[k] == '/' ? '\\' : name[k];
        r->data_offset = (uint32_t)at;
        r->size = (uint32_t)f.size;
        r->packed_size = smaller ? (uint32_t)packed : 0;
        free(stream);
        free(data);
    }
}

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: floor_pack FOLDER ARCHIVE [LEVEL]\n");
        return 2;
    }
    std::string folder = argv[1];
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    root_length = folder.size() + 1;
    if (nftw(folder.c_str(), Found, 64, FTW_PHYS) != 0)
        Fail("cannot walk", argv[1]);

    Job job;
    job.archive = argv[2];
    job.level = argc == 4 ? atoi(argv[3]) : 6;
    job.fd = open(job.archive, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (job.fd < 0)
        Fail("cannot create", job.archive);
    job.records.resize(files.size());

    cpu_set_t set;
    int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    std::vector<std::thread> threads;
    for (int t = cpus > 0 ? cpus : 1; t > 0; t--)
        threads.emplace_back(Work, &job);
    for (std::thread &t : threads)
        t.join();

    /* the directory after the data, in the walk's order */
    const std::vector<DirectoryEntry> &directory = job.records;
    uint64_t at = job.end.load();
    size_t bytes = directory.size() * kEntrySize;
    ArchiveHeader header;
    memcpy(header.magic, kArchiveMagic, 4);
    header.directory_offset = (uint32_t)at;
    header.directory_length = (uint32_t)bytes;
    header.unused = 0;
    if (pwrite(job.fd, directory.data(), bytes, (off_t)at) != (ssize_t)bytes ||
        pwrite(job.fd, &header, sizeof header, 0) != (ssize_t)sizeof header || close(job.fd) != 0)
        Fail("cannot write", job.archive);
    return 0;
}
