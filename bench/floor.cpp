/* floor.cpp -- the benchmark's floor: the least a program can do to extract
 * a KDAT archive, and nothing more.
 *
 *   floor ARCHIVE OUTPUT_FOLDER
 *
 * It opens the archive, reads the directory, and for each entry reads its
 * data whole with one read, inflates it with zlib's uncompress when it is
 * compressed, makes its folders with one mkdir per level and writes the
 * file with one write.  No checks beyond what keeps it from crashing on the
 * benchmark's own archives, no progress lines, no drive steps: the time it
 * takes is what this machine needs for the work itself.  The same source is
 * built for Linux and for Windows; the file calls are floor_io.h's.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include "floor_io.h"
#include "kdat_format.h"

struct Entry {
    char name[128];
    uint32_t data_offset;
    uint32_t size;
    uint32_t packed_size;
    uint32_t unused;
};

static void Fail(const char *what, const char *path)
{
    fprintf(stderr, "floor: %s %s\n", what, path);
    exit(1);
}

static void ReadOrFail(int fd, void *buf, size_t len, uint64_t offset, const char *archive)
{
    if (!ReadAt(fd, buf, len, offset))
        Fail("cannot read", archive);
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: floor ARCHIVE OUTPUT_FOLDER\n");
        return 2;
    }
    const char *archive = argv[1];
    int fd = OpenArchive(archive);
    if (fd < 0)
        Fail("cannot open", archive);
    uint32_t header[4];
    ReadOrFail(fd, header, sizeof header, 0, archive);
    if (!HasArchiveMagic(header))
        Fail("not a KDAT archive:", archive);
    uint32_t count = header[2] / sizeof(Entry);
    Entry *entries = (Entry *)malloc(count * sizeof(Entry) + 1);
    ReadOrFail(fd, entries, count * sizeof(Entry), header[1], archive);

    MakeFolder(argv[2]);
    char path[1024];
    size_t root = (size_t)snprintf(path, sizeof path, "%s/", argv[2]);
    for (uint32_t i = 0; i < count; i++) {
        Entry *e = &entries[i];
        e->name[127] = 0;
        size_t n = root;
        for (const char *p = e->name; *p && n + 1 < sizeof path; p++) {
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
        ReadOrFail(fd, data, packed, e->data_offset, archive);
        unsigned char *out = data;
        uLongf len = e->size;
        if (e->packed_size) {
            out = (unsigned char *)malloc(e->size + 1);
            if (uncompress(out, &len, data, packed) != Z_OK)
                Fail("bad compressed data:", path);
        }
        if (!WriteWholeFile(path, out, len))
            Fail("cannot write", path);
        if (out != data)
            free(out);
        free(data);
    }
    free(entries);
    CloseArchive(fd);
    return 0;
}
