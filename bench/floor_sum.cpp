/* floor_sum.cpp -- the benchmark's floor for kdat sum: the SHA-256 of every
 * entry of a KDAT archive, on every processor the process may use.
 *
 *   floor_sum ARCHIVE
 *
 * It reads the directory, then starts one thread for each processor of its
 * affinity mask.  Each thread takes the next entry not yet taken, reads its
 * data whole with one pread, inflates it with libdeflate when it is
 * compressed and hashes what it holds with OpenSSL's SHA-256.  When every
 * entry is done it prints one line an entry, in the directory's order, as
 * sha256sum writes them: the digest, two spaces and the name (with its
 * backslashes).  No checks beyond what keeps it from crashing on the
 * benchmark's own archives.  Linux only.
 */
#include <fcntl.h>
#include <libdeflate.h>
#include <openssl/sha.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kdat_format.h"

static void Fail(const char *what, const char *path)
{
    fprintf(stderr, "floor_sum: %s %s\n", what, path);
    exit(1);
}

struct Job {
    const char *archive;
    int fd;
    const DirectoryEntry *entries;
    uint32_t count;
    unsigned char (*digests)[SHA256_DIGEST_LENGTH];
    std::atomic<uint32_t> next{0};
};

static void Work(Job *job)
{
    libdeflate_decompressor *inflater = libdeflate_alloc_decompressor();
    for (uint32_t i; (i = job->next.fetch_add(1)) < job->count;) {
        const DirectoryEntry *e = &job->entries[i];
        uint32_t packed = e->packed_size ? e->packed_size : e->size;
        unsigned char *data = (unsigned char *)malloc(packed + 1);
        if (pread(job->fd, data, packed, e->data_offset) != (ssize_t)packed)
            Fail("cannot read", job->archive);
        unsigned char *out = data;
        if (e->packed_size) {
            out = (unsigned char *)malloc(e->size + 1);
            size_t got = 0;
            if (libdeflate_zlib_decompress(inflater, data, packed, out, e->size, &got) != LIBDEFLATE_SUCCESS ||
                got != e->size)
                Fail("bad compressed data in", job->archive);
        }
        SHA256(out, e->size, job->digests[i]);
        if (out != data)
            free(out);
        free(data);
    }
    libdeflate_free_decompressor(inflater);
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: floor_sum ARCHIVE\n");
        return 2;
    }
    Job job;
    job.archive = argv[1];
    job.fd = open(job.archive, O_RDONLY);
    ArchiveHeader header;
    if (job.fd < 0 || pread(job.fd, &header, sizeof header, 0) != (ssize_t)sizeof header ||
        !HasArchiveMagic(&header))
        Fail("not a readable KDAT archive:", job.archive);
    job.count = header.directory_length / kEntrySize;
    size_t bytes = (size_t)job.count * kEntrySize;
    DirectoryEntry *entries = (DirectoryEntry *)malloc(bytes + 1);
    if (pread(job.fd, entries, bytes, header.directory_offset) != (ssize_t)bytes)
        Fail("cannot read", job.archive);
    job.entries = entries;
    job.digests = (unsigned char (*)[SHA256_DIGEST_LENGTH])malloc((size_t)job.count * SHA256_DIGEST_LENGTH + 1);

    cpu_set_t set;
    int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    std::vector<std::thread> threads;
    for (int t = cpus > 0 ? cpus : 1; t > 0; t--)
        threads.emplace_back(Work, &job);
    for (std::thread &t : threads)
        t.join();

    for (uint32_t i = 0; i < job.count; i++) {
        char hex[2 * SHA256_DIGEST_LENGTH + 1];
        for (int b = 0; b < SHA256_DIGEST_LENGTH; b++)
            snprintf(hex + 2 * b, 3, "%02x", job.digests[i][b]);
        printf("%s  %.*s\n", hex, (int)strnlen(entries[i].name, kNameSize), entries[i].name);
    }
    free(job.digests);
    free(entries);
    close(job.fd);
    return fflush(stdout) != 0;
}
