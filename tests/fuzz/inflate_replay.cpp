// inflate_replay.cpp -- runs inputs through the inflaters' differential
// checks without a fuzzer: their corpus in `make test`.
//
//   inflate_replay PATH...      (inputs, or folders of them)
//
// Ends with "N passed, N failed" and exit code 1 on any failure, or when a
// path holds no input at all.
#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "inflate_check.h"
#include "inflate.h"

int main(int argc, char **argv)
{
    int passed = 0, failed = 0;
    if (argc < 2) {
        printf("FAIL: no inputs named\n");
        failed++;
    }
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
            printf("FAIL %s: no inputs there\n", argv[i]);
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
            std::string problem = CheckInflateInput(data.data(), data.size());
            if (problem.empty()) {
                passed++;
            } else {
                printf("FAIL %s: %s\n", path.c_str(), problem.c_str());
                failed++;
            }
        }
    }
    ReleaseFastUncompress();  // LeakSanitizer sees the kept decompressors go
    printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
