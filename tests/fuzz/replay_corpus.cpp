// replay_corpus.cpp -- see replay_corpus.h.
#include "replay_corpus.h"
#include "read_whole.h"

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

namespace {

// The files a path names: itself, or what a folder holds.
std::vector<std::string> FilesOf(const char *path)
{
    std::vector<std::string> files;
    struct stat st;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        if (DIR *d = opendir(path)) {
            while (struct dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    files.push_back(std::string(path) + "/" + e->d_name);
            closedir(d);
        }
        std::sort(files.begin(), files.end());
    } else {
        files.push_back(path);
    }
    return files;
}

}  // namespace

int ReplayCorpus(int argc, char **argv, std::string (*check)(const uint8_t *data, size_t size))
{
    int passed = 0, failed = 0;
    if (argc < 2) {
        printf("FAIL: no inputs named\n");
        failed++;
    }
    for (int i = 1; i < argc; i++) {
        std::vector<std::string> files = FilesOf(argv[i]);
        if (files.empty()) {
            printf("FAIL %s: no inputs there\n", argv[i]);
            failed++;
        }
        for (const std::string &path : files) {
            std::vector<uint8_t> data;
            if (!ReadWhole(path, &data)) {
                printf("FAIL %s: cannot read it\n", path.c_str());
                failed++;
                continue;
            }
            std::string problem = check(data.data(), data.size());
            if (problem.empty()) {
                passed++;
            } else {
                printf("FAIL %s: %s\n", path.c_str(), problem.c_str());
                failed++;
            }
        }
    }
    printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
