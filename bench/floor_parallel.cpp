/* floor_parallel.cpp -- the benchmark's parallel floor: the least a program
 * can do to extract a KDAT archive on every processor it may use.
 *
 *   floor_parallel ARCHIVE OUTPUT_FOLDER
 *
 * It reads the directory, then starts one thread for each processor the
 * process may run on (its affinity mask, so taskset holds it too).  Each
 * thread takes the next entry not yet taken, reads its data whole with one
 * read of its own descriptor of the archive, inflates it with libdeflate
 * when it is compressed, makes its folders with one mkdir per level (one
 * that is there already is no failure) and creates its file under its name
 * with one create that never replaces (O_CREAT|O_EXCL; CREATE_NEW on
 * Windows) and one write.  The files come out in no order at all.  No
 * checks beyond what keeps it from crashing on the benchmark's own
 * archives, no progress lines, nothing to undo on a stop: its time is what
 * this machine needs for the work itself when every processor shares it.
 * The same source is built for Linux and for Windows (std::thread; the
 * file calls are floor_io.h's).
 */
#include <libdeflate.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "floor_io.h"
#include "kdat_format.h"

static void Fail(const char *what, const char *path)
{
    fprintf(stderr, "floor_parallel: %s %s\n", what, path);
    exit(1);
}

struct Job {
    const char *archive;
    const char *output;
    const DirectoryEntry *entries;
    uint32_t count;
    std::atomic<uint32_t> next{0};
};

static void Work(Job *job)
{
    int fd = OpenArchive(job->archive);
    if (fd < 0)
        Fail("cannot open", job->archive);
    libdeflate_decompressor *inflater = libdeflate_alloc_decompressor();
    char path[1024];
    size_t root = (size_t)snprintf(path, sizeof path, "%s/", job->output);
    for (uint32_t i; (i = job->next.fetch_add(1)) < job->count;) {
        const DirectoryEntry *e = &job->entries[i];
        size_t n = root;
        for (const char *p = e->name; p < e->name + kNameSize - 1 && *p && n + 1 < sizeof path; p++) {
            if (*p == '\\') {
                path[n] = 0;
                MakeFolder(path);
                path[n++] = '/';
            } else {
                path[n++] = *p;
            }
        }
        path[n] = 0;

        uint32_t packed = e->packed_size ? e->packed_size : e->size;
        unsigned char *data = (unsigned char *)malloc(packed + 1);
        if (!ReadAt(fd, data, packed, e->data_offset))
            Fail("cannot read", job->archive);
        unsigned char *out = data;
        if (e->packed_size) {
            out = (unsigned char *)malloc(e->size + 1);
            size_t got = 0;
            if (libdeflate_zlib_decompress(inflater, data, packed, out, e->size, &got) != LIBDEFLATE_SUCCESS ||
                got != e->size)
                Fail("bad compressed data:", path);
        }
        if (!CreateNewFile(path, out, e->size))
            Fail("cannot create", path);
        if (out != data)
            free(out);
        free(data);
    }
    libdeflate_free_decompressor(inflater);
    CloseArchive(fd);
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: floor_parallel ARCHIVE OUTPUT_FOLDER\n");
        return 2;
    }
    Job job;
    job.archive = argv[1];
    job.output = argv[2];
    int fd = OpenArchive(job.archive);
    if (fd < 0)
        Fail("cannot open", job.archive);
    ArchiveHeader header;
    if (!ReadAt(fd, &header, sizeof header, 0) || !HasArchiveMagic(&header))
        Fail("not a KDAT archive:", job.archive);
    job.count = header.directory_length / kEntrySize;
    DirectoryEntry *entries = (DirectoryEntry *)malloc((size_t)job.count * kEntrySize + 1);
    if (!ReadAt(fd, entries, (size_t)job.count * kEntrySize, header.directory_offset))
        Fail("cannot read", job.archive);
    CloseArchive(fd);
    job.entries = entries;

    MakeFolder(job.output);
    std::vector<std::thread> threads;
    for (int t = UsableProcessors(); t > 0; t--)
        threads.emplace_back(Work, &job);
    for (std::thread &t : threads)
        t.join();
    free(entries);
    return 0;
}
