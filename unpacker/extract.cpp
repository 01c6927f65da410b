/* extract.cpp -- ExtractEntry: one entry of the open archive, written beneath
 * the output folder, its folders first, its data copied or inflated.
 *
 * All paths here are relative to the archive's directory, which is made the
 * current directory for every entry.  Entry names come from the archive with
 * backslash separators; they become native paths only where a path is
 * composed, so the same archive gives the same tree on every platform.
 */
#include "extract.h"

#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include "archive.h"
#include "inflate.h"
#include "main.h"
#include "platform.h"
#include "prefetch.h"

char running_path[kPathSize];
int console_output;

/* The entry ExtractEntry took from the workers before making its folders
 * (a file a worker named has its folders already), kept for its writer. */
static Prepared taken;
static int32_t taken_index = -1;

/* The entry as the workers prepared it: the one ExtractEntry took, or,
 * taken again after a stop, as the workers left it (nothing). */
static void TakeForWriting(int32_t index, Prepared *p)
{
    if (taken_index == index) {
        *p = taken;
        taken = Prepared();
        taken_index = -1;
        return;
    }
    TakeEntry(index, p);
}

/* A console that shows every line on its own pays for each (some 15
 * microseconds on a Linux pseudo-terminal, more in a Windows console), a
 * good part of a small entry's work.  The lines are shown together instead: at the first entry,
 * when the last showing is older than a tenth of a second, and before an
 * entry large enough that its own line should be on screen while it is
 * written.  Whatever is still held goes out when the process ends.  Into a
 * pipe or a file, each line goes out before its file is begun, so that a
 * run that is interrupted names every file it wrote. */
enum { kShowInterval = 100, kShowBefore = 4 * 1024 * 1024 };
static int progress_shown;
static uint32_t progress_shown_at;

static void ShowProgress(uint64_t work)
{
    if (!console_output) {
        fflush(stdout);
        return;
    }
    uint32_t now = PlatformMilliseconds();
    if (progress_shown && work < kShowBefore && now - progress_shown_at < kShowInterval)
        return;
    fflush(stdout);
    progress_shown = 1;
    progress_shown_at = now;
}

/* Copies src into dst (size bytes, at least one), cut to fit and always
 * terminated, and returns the length copied: what snprintf's "%s" does,
 * without its parsing, at every level of every entry. */
static size_t CopyText(char *dst, size_t size, const char *src)
{
    size_t n = strlen(src);
    if (n >= size)
        n = size - 1;
    memcpy(dst, src, n);
    dst[n] = 0;
    return n;
}

/* Appends src to dst (size bytes) with the archive's backslashes turned into
 * the platform's separator.  Lengths are checked before any path is
 * composed, so nothing is cut here; if it were, the text stays terminated. */
static void AppendArchivePath(char *dst, size_t size, const char *src)
{
    size_t n = strlen(dst);
    for (; *src && n + 1 < size; src++)
        dst[n++] = *src == '\\' ? kPathSep : *src;
    dst[n] = 0;
}

void ComposeOutputPath(char *what, const char *name)
{
    CopyText(what, kPathSize, output_folder);
    AppendArchivePath(what, kPathSize, name);
}

void ExtractEntry(int32_t index)
{
    DirectoryEntry *entry = &Files[index];

    /* a name that has no end, leads out of the output folder, or names a
     * device (on Windows its data would go to the device, not to a file) */
    const char *fault = NameFault(entry->name, kNameSize, kNameWritten);
    if (fault == kNameHasNoEnd) {
        printf("ERROR : Entry #%i %s: %.128s\n", index, fault, entry->name);
        StopRun();
    }
    if (fault != NULL) {
        printf("ERROR : Entry #%i %s %s\n", index, entry->name, fault);
        StopRun();
    }

    int drive = PlatformDriveOf(archive_dir);
    PlatformSelectDrive(drive);
    PlatformChangeDir(archive_dir + kDrivePrefixLen);
    /* running_path, where and what grow from the directory's path, the
     * output folder and the name; one check keeps all three in bounds. */
    if (PlatformDriveDir(drive, running_path, kPathSize) == NULL ||
        strlen(output_folder) + strlen(running_path) + 1 + strlen(entry->name) >= kPathSize) {
        printf("ERROR : Path too long for Entry #%i %s\n", index, entry->name);
        StopRun();
    }

    TakeEntry(index, &taken);
    taken_index = index;
    if (!taken.named_by_worker)
        BuildEntryFolders(entry->name);
    if (entry->packed_size != 0)
        WriteCompressedEntry(index);
    else
        WriteStoredEntry(index);
}

/* Each level's folder is named relative to the current directory as the
 * output folder followed by running_path with the current directory's own
 * path masked by separators: the platform reads that run as one separator,
 * so what is left is the output folder and the levels so far. */
void BuildEntryFolders(char *rest)
{
    char where[kPathSize];
    char cwd[kPathSize];

    if (rest[0] == 0)
        return;
    /* From the second character: a level has at least one, and a backslash
     * that opens the rest belongs to the level. */
    char *sep = strchr(rest + 1, '\\');
    if (sep == NULL)
        return;  /* the file name: no folder for it */
    *sep = 0;

    size_t n = strlen(running_path);
    if (n + 1 < kPathSize) {
        running_path[n] = kPathSep;
        running_path[n + 1] = 0;
    }
    AppendArchivePath(running_path, kPathSize, rest);

    PlatformDriveDir(0, cwd, kPathSize);
    size_t at = CopyText(where, kPathSize, output_folder);
    size_t copied = CopyText(where + at, kPathSize - at, running_path);
    size_t mask = strlen(cwd);
    if (mask > copied)
        mask = copied;
    memset(where + at, kPathSep, mask);
    PlatformMakeDir(where);  /* an existing folder is simply used */

    *sep = '\\';
    BuildEntryFolders(sep + 1);
}

/* What can stop an entry's writer.  The writer says which it met; the
 * message is printed only once it is the run's (ReportFault), since a step
 * that failed for want of something the workers held is taken again. */
enum WriteFault {
    kWritten,
    kNoMemory,       /* for the entry's blocks, or for inflating */
    kCannotOpen,     /* the file, for writing */
    kThroughLink,    /* the file would be reached through a symbolic link */
    kCannotWrite,    /* the file, whole */
    kPastEnd,        /* the entry's data run past the end of the archive */
    kCannotRead,     /* the entry's data */
    kBadData,        /* a stream that is not good */
    kHoldsMore,      /* a stream that holds more than its recorded size */
};

static void ReportFault(enum WriteFault fault, int32_t index, const char *what)
{
    switch (fault) {
    case kNoMemory:
        printf("ERROR : Not enough memory for File %s\n", what);
        break;
    case kCannotOpen:
        printf("ERROR : Unable to Open Specified File %s\n", what);
        break;
    case kThroughLink:
        /* a link left inside the output folder would lead the file out */
        printf("ERROR : Entry #%i %s is reached through a symbolic link\n", index, Files[index].name);
        break;
    case kCannotWrite:
        printf("ERROR : Unable to Write File %s\n", what);
        break;
    case kPastEnd:
        printf("ERROR : Data for File %s runs past the end of the archive\n", what);
        break;
    case kCannotRead:
        printf("ERROR : Unable to Read Data for File %s\n", what);
        break;
    case kBadData:
        printf("ERROR : Bad Compressed Data for File %s\n", what);
        break;
    case kHoldsMore:
        printf("ERROR : Compressed File %s holds more than its recorded %lu bytes\n", what,
               (unsigned long)Files[index].size);
        break;
    case kWritten:
        break;
    }
}

/* After a failed step: whether it is to be taken again.  It is when the
 * workers held what the step wanted -- memory, or files that take
 * descriptors, inodes and room on the disk -- and so a run without them
 * might have taken it.  They stop and give all of it back, and the
 * entry's folders are made again (one may have been refused for want of
 * an inode); the step is then taken as the run without workers takes it.
 * A fault of the archive itself would only be met again. */
static int TakeAgainAlone(enum WriteFault fault, int32_t index)
{
    int wanted = fault == kNoMemory ? PrefetchHoldsMemory()
                 : fault == kCannotOpen || fault == kCannotWrite ? PrefetchHoldsFiles()
                                                                   : 0;
    if (!wanted)
        return 0;
    StopPrefetch();
    int drive = PlatformDriveOf(archive_dir);
    PlatformSelectDrive(drive);
    PlatformChangeDir(archive_dir + kDrivePrefixLen);
    PlatformDriveDir(drive, running_path, kPathSize);
    BuildEntryFolders(Files[index].name);
    return 1;
}

/* Writes size bytes of data to what and closes it.  A file that cannot be
 * written whole (a full disk) is removed rather than left looking
 * complete. */
static enum WriteFault WriteOutFile(FILE *OutFile, const char *what, const void *data, size_t size)
{
    int failed = fwrite(data, 1, size, OutFile) != size;
    failed |= PlatformCloseWritten(OutFile) != 0;
    if (!failed)
        return kWritten;
    PlatformRemoveFile(what);
    return kCannotWrite;
}

/* Opens the entry's file and writes it.  Each file is written by one call;
 * unbuffered, that call goes to the system as it is, without a copy, a
 * second write for the tail or a look at the file for a buffer size. */
static enum WriteFault WriteEntryFile(const char *what, const unsigned char *data, size_t size)
{
    int through_link;
    FILE *OutFile = PlatformOpenForWriting(what, &through_link);
    if (OutFile == NULL)
        return through_link ? kThroughLink : kCannotOpen;
    setvbuf(OutFile, NULL, _IONBF, 0);
    return WriteOutFile(OutFile, what, data, size);
}

/* Reads the entry's region [offset, offset + length) of the archive into a
 * new block: a region past the end of the archive is never read, so no
 * file is written from bytes that are not there.  One positioned read:
 * the stream is read no other way once the directory is in. */
static enum WriteFault ReadEntryData(uint32_t offset, uint32_t length, unsigned char **data)
{
    *data = NULL;
    if (!RegionInside(offset, length, (uint64_t)archive_length))
        return kPastEnd;
    *data = (unsigned char *)malloc(length ? length : 1);
    if (*data == NULL)
        return kNoMemory;
    if (PlatformReadAt(archive_reader, offset, *data, length) != length) {
        free(*data);
        *data = NULL;
        return kCannotRead;
    }
    return kWritten;
}

/* Whether the file the workers wrote ahead with the entry's bytes has its
 * name: its worker gave it, or it gets it here. */
static int NamedAhead(const char *what, Prepared *p)
{
    if (p->named_by_worker)
        return 1;
    if (p->file != NULL) {
        p->named = PlatformNameAhead(p->file, what) == 0;
        p->file = NULL;
        return p->named;
    }
    return 0;
}

/* Where the file written ahead cannot have its name, it is written here
 * from the bytes. */
static enum WriteFault WritePrepared(const char *what, Prepared *p)
{
    if (NamedAhead(what, p))
        return kWritten;
    return WriteEntryFile(what, p->data, p->length);
}

static enum WriteFault WriteStoredOnce(int32_t index, const char *what)
{
    DirectoryEntry *entry = &Files[index];
    Prepared p;
    TakeForWriting(index, &p);
    enum WriteFault fault;
    /* a stored entry's file may come written ahead without its bytes
     * (copied by the system): where it cannot have its name, the bytes
     * are read here */
    if (NamedAhead(what, &p)) {
        fault = kWritten;
    } else if (p.data != NULL) {
        fault = WriteEntryFile(what, p.data, p.length);
    } else {
        /* the data are read before the file is opened, so that a refused
         * entry leaves no empty file behind */
        unsigned char *data;
        fault = ReadEntryData(entry->data_offset, entry->size, &data);
        if (fault == kWritten)
            fault = WriteEntryFile(what, data, entry->size);
        free(data);
    }
    GiveEntry(&p);
    return fault;
}

void WriteStoredEntry(int32_t index)
{
    DirectoryEntry *entry = &Files[index];
    char what[kPathSize];

    ComposeOutputPath(what, entry->name);
    printf("Writing File #%i %s ...\n", index, what);
    ShowProgress(entry->size);

    enum WriteFault fault = WriteStoredOnce(index, what);
    if (fault != kWritten && TakeAgainAlone(fault, index))
        fault = WriteStoredOnce(index, what);
    if (fault != kWritten) {
        ReportFault(fault, index, what);
        StopRun();
    }
}

/* Reads and inflates a compressed entry into a new block, *dest_len its
 * bytes; the stream is checked before any file is opened, so that one that
 * is not good leaves the file of that name as it was, an earlier
 * extraction's included. */
static enum WriteFault InflateEntry(const DirectoryEntry *entry, unsigned char **dest, uLongf *dest_len)
{
    *dest = NULL;
    unsigned char *source;
    enum WriteFault fault = ReadEntryData(entry->data_offset, entry->packed_size, &source);
    if (fault != kWritten)
        return fault;
    /* A recorded size beyond what the stream could ever give is not
     * allocated: the stream gives what it holds, as for any short one. */
    uint64_t capacity = InflateCapacity(entry->size, entry->packed_size);
    if ((uint64_t)(size_t)capacity == capacity)  /* 4 GiB and a byte: not on 32-bit */
        *dest = (unsigned char *)malloc((size_t)capacity);
    if (*dest == NULL) {
        free(source);
        return kNoMemory;
    }
    /* zlib's length type is wider than the entry's field on 64-bit Linux:
     * inflate into one of zlib's own, stored back by the caller.  Every
     * result but a plain success is zlib's own (inflate.h). */
    *dest_len = (uLongf)capacity;
    int result = FastUncompress(*dest, dest_len, source, entry->packed_size);
    if (result == Z_OK && *dest_len > entry->size)
        result = Z_BUF_ERROR;
    free(source);
    if (result == Z_OK)
        return kWritten;
    free(*dest);
    *dest = NULL;
    return result == Z_BUF_ERROR ? kHoldsMore : result == Z_MEM_ERROR ? kNoMemory : kBadData;
}

static enum WriteFault WriteCompressedOnce(int32_t index, const char *what)
{
    DirectoryEntry *entry = &Files[index];
    Prepared p;
    TakeForWriting(index, &p);
    enum WriteFault fault;
    if (p.data != NULL) {
        /* a worker read and inflated it, as below */
        entry->size = p.length;
        fault = WritePrepared(what, &p);
    } else {
        unsigned char *dest;
        uLongf dest_len = 0;
        fault = InflateEntry(entry, &dest, &dest_len);
        if (fault == kWritten) {
            entry->size = (uint32_t)dest_len;
            fault = WriteEntryFile(what, dest, entry->size);
        }
        free(dest);
    }
    GiveEntry(&p);
    return fault;
}

void WriteCompressedEntry(int32_t index)
{
    DirectoryEntry *entry = &Files[index];
    char what[kPathSize];

    ComposeOutputPath(what, entry->name);
    printf("Writing Compressed File #%i %s ...\n", index, what);
    ShowProgress((uint64_t)entry->packed_size + entry->size);

    enum WriteFault fault = WriteCompressedOnce(index, what);
    if (fault != kWritten && TakeAgainAlone(fault, index))
        fault = WriteCompressedOnce(index, what);
    if (fault != kWritten) {
        ReportFault(fault, index, what);
        StopRun();
    }
}
