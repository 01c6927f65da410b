/* archive.cpp -- LoadArchive: open a KDAT archive, check its header and load
 * its directory. */
#include "archive.h"

#include <stdlib.h>
#include <string.h>

#include "inflate.h"
#include "paths.h"
#include "platform.h"
#include "prefetch.h"

FILE *archive_stream;
ArchiveHeader *FileHeader;
DirectoryEntry *Files;
int32_t entry_count;
int64_t archive_length;
PlatformReader *archive_reader;

void ReleaseArchive(void)
{
    /* the workers read the stream and the directory up to here */
    StopPrefetch();
    if (archive_reader) {
        PlatformCloseReader(archive_reader);
        archive_reader = NULL;
    }
    if (archive_stream) {
        fclose(archive_stream);
        archive_stream = NULL;
    }
    free(FileHeader);
    FileHeader = NULL;
    free(Files);
    Files = NULL;
    /* the decompressors kept between entries, the workers' among them */
    ReleaseFastUncompress();
}

void StopRun(void)
{
    ReleaseArchive();
    exit(0);
}

/* The checks below go further than the header's magic: the archive comes
 * from anyone, so nothing is allocated or read that its length cannot hold.
 * Every refusal names the archive. */
void LoadArchive(void)
{
    printf("Loading File %s ...\n\n", Filename);

    archive_stream = PlatformOpenForReading(Filename);
    if (archive_stream == NULL) {
        printf("ERROR : Unable to Open Specified File %s\n", Filename);
        exit(0);
    }
    /* Every read takes a whole header, table or entry straight into its
     * own block; a stream buffer would add a copy and a second read. */
    setvbuf(archive_stream, NULL, _IONBF, 0);

    archive_length = -1;
    if (PlatformSeek(archive_stream, 0, SEEK_END) == 0)
        archive_length = PlatformTell(archive_stream);
    if (archive_length < 0 || PlatformSeek(archive_stream, 0, SEEK_SET) != 0) {
        /* a folder, or a device that has no length */
        printf("ERROR : Unable to Open Specified File %s\n", Filename);
        StopRun();
    }
    if (archive_length == 0) {
        printf("ERROR : File %s is empty\n", Filename);
        StopRun();
    }

    FileHeader = (ArchiveHeader *)calloc(1, sizeof(ArchiveHeader));
    if (FileHeader == NULL) {
        printf("ERROR : Not enough memory to read File %s\n", Filename);
        StopRun();
    }
    size_t want = archive_length < (int64_t)sizeof(ArchiveHeader) ? (size_t)archive_length
                                                                  : sizeof(ArchiveHeader);
    if (fread(FileHeader, 1, want, archive_stream) != want) {
        printf("ERROR : Unable to Read File %s\n", Filename);
        StopRun();
    }
    if (want < 4 || !HasArchiveMagic(FileHeader->magic)) {
        printf("ERROR : File %s is not a DAT file\n", Filename);
        StopRun();
    }
    if (want < sizeof(ArchiveHeader)) {
        printf("ERROR : File %s is cut short inside its header\n", Filename);
        StopRun();
    }

    /* Only whole records belong to the directory; bytes of a last, partial
     * record are not read. */
    entry_count = (int32_t)DirectoryEntryCount(FileHeader->directory_length);
    uint64_t table_size = (uint64_t)entry_count * kEntrySize;
    if ((uint64_t)FileHeader->directory_offset + table_size > (uint64_t)archive_length) {
        printf("ERROR : File %s is damaged: its directory runs past the end of the file\n",
               Filename);
        entry_count = 0;
        StopRun();
    }

    /* The table is no larger than the file, so this asks for no more than
     * the archive can justify; an empty table still gets a block of its own. */
    Files = (DirectoryEntry *)malloc(table_size ? (size_t)table_size : 1);
    if (Files == NULL) {
        printf("ERROR : Not enough memory for the directory of File %s\n", Filename);
        entry_count = 0;
        StopRun();
    }
    if (table_size == 0)
        return;
    if (PlatformSeek(archive_stream, FileHeader->directory_offset, SEEK_SET) != 0 ||
        fread(Files, 1, (size_t)table_size, archive_stream) != (size_t)table_size) {
        printf("ERROR : Unable to Read File %s\n", Filename);
        entry_count = 0;
        StopRun();
    }
    /* each entry's data are read at their offset, whatever the stream's
     * position */
    archive_reader = PlatformOpenReader(archive_stream);
    if (archive_reader == NULL) {
        printf("ERROR : Unable to Read File %s\n", Filename);
        entry_count = 0;
        StopRun();
    }
    PrepareFastUncompress();
}
