#include "fixture.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <zlib.h>

#include <atomic>

#include <gtest/gtest.h>

#include "archive.h"
#include "main.h"
#include "paths.h"
#include "platform.h"

std::vector<std::string> made_folders;

extern "C" int __real_PlatformMakeDir(const char *dir);
extern "C" int __wrap_PlatformMakeDir(const char *dir);

int __wrap_PlatformMakeDir(const char *dir)
{
    made_folders.push_back(dir);
    return __real_PlatformMakeDir(dir);
}

void ClearMadeFolders()
{
    made_folders.clear();
}

extern "C" int __real_PlatformProcessorCount(void);
extern "C" int __wrap_PlatformProcessorCount(void);

namespace {
int processors_seen;  // 0: the machine's own count
}

int __wrap_PlatformProcessorCount(void)
{
    return processors_seen > 0 ? processors_seen : __real_PlatformProcessorCount();
}

AtLeastFourProcessors::AtLeastFourProcessors()
{
    int n = __real_PlatformProcessorCount();
    processors_seen = n < 4 ? 4 : n;
}

AtLeastFourProcessors::~AtLeastFourProcessors()
{
    processors_seen = 0;
}

extern "C" PlatformAheadFile *__real_PlatformCopyAhead(const char *path, PlatformReader *reader, uint64_t offset,
                                                      size_t size, uint64_t keep_free, int *outcome);
extern "C" PlatformAheadFile *__wrap_PlatformCopyAhead(const char *path, PlatformReader *reader, uint64_t offset,
                                                      size_t size, uint64_t keep_free, int *outcome);

namespace {
std::atomic<bool> cannot_copy{false};
}

PlatformAheadFile *__wrap_PlatformCopyAhead(const char *path, PlatformReader *reader, uint64_t offset, size_t size,
                                           uint64_t keep_free, int *outcome)
{
    if (cannot_copy) {
        *outcome = kAheadCannotCopy;
        return nullptr;
    }
    return __real_PlatformCopyAhead(path, reader, offset, size, keep_free, outcome);
}

SystemCannotCopy::SystemCannotCopy()
{
    cannot_copy = true;
}

SystemCannotCopy::~SystemCannotCopy()
{
    cannot_copy = false;
}

TestEntry Stored(const std::string &name, const std::string &contents)
{
    return TestEntry{name, contents, (uint32_t)contents.size(), 0, 0};
}

TestEntry Compressed(const std::string &name, const std::string &contents)
{
    uLongf len = compressBound(contents.size());
    std::string packed(len, '\0');
    compress2((Bytef *)&packed[0], &len, (const Bytef *)contents.data(), contents.size(), 6);
    packed.resize(len);
    return TestEntry{name, packed, (uint32_t)contents.size(), (uint32_t)len, 0};
}

static void Put32(std::string &s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        s[at + i] = (char)((v >> (8 * i)) & 0xFF);
}

std::string BuildArchive(const std::vector<TestEntry> &entries, int directory_after,
                         uint32_t header_unused, uint32_t directory_extra)
{
    std::string out(16, '\0');
    memcpy(&out[0], kArchiveMagic, sizeof kArchiveMagic);
    size_t table_len = entries.size() * 144 + directory_extra;
    size_t dir_offset = 0;
    std::vector<size_t> offsets;
    if (directory_after < 0) {
        dir_offset = out.size();
        out.append(table_len, '\0');
    }
    for (size_t i = 0; i < entries.size(); i++) {
        offsets.push_back(out.size());
        out += entries[i].data;
        if ((int)i == directory_after) {
            dir_offset = out.size();
            out.append(table_len, '\0');
        }
    }
    if (directory_after >= (int)entries.size() || (dir_offset == 0 && directory_after >= 0)) {
        dir_offset = out.size();
        out.append(table_len, '\0');
    }
    for (size_t i = 0; i < entries.size(); i++) {
        size_t at = dir_offset + 144 * i;
        memcpy(&out[at], entries[i].name.data(), entries[i].name.size());
        Put32(out, at + 128, (uint32_t)offsets[i]);
        Put32(out, at + 132, entries[i].size);
        Put32(out, at + 136, entries[i].packed_size);
        Put32(out, at + 140, entries[i].unused);
    }
    Put32(out, 4, (uint32_t)dir_offset);
    Put32(out, 8, (uint32_t)table_len);
    Put32(out, 12, header_unused);
    return out;
}

std::string ScratchFolder(const std::string &relative)
{
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    std::string rel = std::string("unit-scratch") + kPathSep + info->test_suite_name() + "." +
                      info->name();
    PlatformMakeDir("unit-scratch");
    // Each run starts from a name not used before in this folder: a run
    // of the same test within the same second takes the next number.
    static int serial = 0;
    std::string base = rel;
    for (;;) {
        char suffix[32];
        snprintf(suffix, sizeof suffix, ".%ld.%d", (long)time(NULL), serial++);
        rel = base + suffix;
        if (PlatformMakeDir(rel.c_str()) == 0)
            break;
    }
    std::string path = rel;
    for (size_t start = 0; start < relative.size();) {
        size_t end = relative.find('\\', start);
        if (end == std::string::npos)
            end = relative.size();
        path += kPathSep;
        path += relative.substr(start, end - start);
        PlatformMakeDir(path.c_str());
        start = end + 1;
    }
    char abs[kPathSize];
    PlatformAbsolutePath(path.c_str(), abs, sizeof abs);
    ClearMadeFolders();
    return abs;
}

void WriteFile(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

std::string ReadFile(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f == NULL)
        return "<missing>";
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

bool IsFolder(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR;
}

std::string Native(std::string path)
{
    for (char &c : path)
        if (c == '\\')
            c = kPathSep;
    return path;
}

void EnterArchiveDir(const std::string &dir)
{
    PlatformChangeDir(dir.c_str());
    snprintf(output_folder, kPathSize, "pak0%c", kPathSep);
    PlatformMakeDir(output_folder);
    snprintf(archive_dir, kPathSize, "%s", dir.c_str());
    ClearMadeFolders();
}

void LoadTestArchive(const std::string &archive)
{
    snprintf(Filename, kPathSize, "%s", archive.c_str());
    LoadArchive();
}
