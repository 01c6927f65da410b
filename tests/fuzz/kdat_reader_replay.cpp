// kdat_reader_replay.cpp -- runs archives through the kdat reader's checks
// without a fuzzer: its corpus in `make test`.
//
//   kdat_reader_replay PATH...      (archives, or folders of them)
//
// Ends with "N passed, N failed" and exit code 1 on any failure, or when a
// path holds no archive at all.
#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kdat_reader_check.h"

int main(int argc, char **argv)
{
    int passed = 0, failed = 0;
    for (int i = 1; i < argc; i++) {
        std::vector<std::string> files;
        struct stat st;
        if (stat(argv[i], &st) == 0 && S_ISDIR(st.st_mode)) {
            if (DIR *d = opendir(argv[i])) {
                while (struct dirent *e = readdir(d))
                    if (e->d_name[0] != '.')
                        files.push_back(std::string(argv[i]) + "/" + e->d_name);
                closedir(d);
            }
            std::sort(files.begin(), files.end());
        } else {
            files.push_back(argv[i]);
        }
        if (files.empty()) {
            printf("FAIL %s: no archives there\n", argv[i]);
            failed++;
        }
        for (const std::string &path : files) {
            FILE *f = fopen(path.c_str(), "rb");
            if (f == NULL) {
                printf("FAIL %s: cannot read it\n", path.c_str());
                failed++;
                continue;
            }
            std::vector<uint8_t> data;
            uint8_t buf[65536];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0)
                data.insert(data.end(), buf, buf + n);
            fclose(f);
            std::string problem = CheckReaderInput(data.data(), data.size());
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
