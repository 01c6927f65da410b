// Helpers of the unit tests: scratch folders, small archives, the record
// of the folders the builder asked for, and the processor count the
// extractor sees.
#ifndef LUMIVANE_TEST_FIXTURE_H
#define LUMIVANE_TEST_FIXTURE_H

#include <stdint.h>

#include <string>
#include <vector>

struct TestEntry {
    std::string name;
    std::string data;        // the bytes of the data region
    uint32_t size;           // recorded size
    uint32_t packed_size;    // 0: stored
    uint32_t unused;
};

// A stored entry and a zlib-compressed one (level 6).
TestEntry Stored(const std::string &name, const std::string &contents);
TestEntry Compressed(const std::string &name, const std::string &contents);

// The bytes of an archive: header, data regions in order, and the directory
// after data region `directory_after` (-1: right after the header; by
// default after the last).
std::string BuildArchive(const std::vector<TestEntry> &entries, int directory_after = 1 << 30,
                         uint32_t header_unused = 0, uint32_t directory_extra = 0);

// A fresh, empty folder for the running test, beneath the current
// directory; returns its absolute path in native form.
std::string ScratchFolder(const std::string &relative = "");

void WriteFile(const std::string &path, const std::string &bytes);
std::string ReadFile(const std::string &path);
bool IsFolder(const std::string &path);

// Turns a path written with backslashes into the platform's form.
std::string Native(std::string path);

// Every folder asked for since the last ClearMadeFolders, in order.
extern std::vector<std::string> made_folders;
void ClearMadeFolders();

// While one lives, the extractor sees at least four processors, so that
// its workers start and are tested on a machine of one processor too (the
// link wraps PlatformProcessorCount).
struct AtLeastFourProcessors {
    AtLeastFourProcessors();
    ~AtLeastFourProcessors();
};

// While one lives, the system copies no bytes between files itself:
// PlatformCopyAhead answers kAheadCannotCopy, as on Windows or between two
// file systems (the link wraps it).
struct SystemCannotCopy {
    SystemCannotCopy();
    ~SystemCannotCopy();
};

// Makes `dir` the archive's directory of the extractor's run, as the run
// would: current directory, output folder "pak0" and archive_dir.
void EnterArchiveDir(const std::string &dir);

// Opens `archive` (a full path) with LoadArchive, as the run would.
void LoadTestArchive(const std::string &archive);

#endif
