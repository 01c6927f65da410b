/* recorder.cpp -- a stand-in for an outside program that the tools start
 * ("Installer.exe", "explorer", xdg-open), built for the tests.
 *
 * It appends to the file named by LUMIVANE_DOUBLE_LOG what it was started
 * with, prints one line to standard output, sleeps a little
 * (LUMIVANE_DOUBLE_SLEEP_MS, 300 unless set), then appends "end" and prints
 * a second line.  A test that finds the "end" line once the program under
 * test has returned knows that it waited; the two printed lines, read in
 * the shared output, show where the child ran between the parent's lines.
 *
 * The log, one item a line:
 *   start NAME
 *   line RAW-COMMAND-LINE      (Windows only: as the system handed it over)
 *   arg N TEXT                 (argv[N], N from 0)
 *   cwd FOLDER
 *   end NAME
 */
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "recorder.h"

const char kDoubleName[] = LUMIVANE_DOUBLE_NAME;

static void Append(const char *log, const std::string &text)
{
    FILE *f = fopen(log, "ab");
    if (f == NULL) {
        fprintf(stderr, "recorder: cannot write %s\n", log);
        exit(3);
    }
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

int main(int argc, char **argv)
{
    const char *log = getenv("LUMIVANE_DOUBLE_LOG");
    const char *sleep_ms = getenv("LUMIVANE_DOUBLE_SLEEP_MS");
    int ms = sleep_ms ? atoi(sleep_ms) : 300;

    std::string entry = std::string("start ") + kDoubleName + "\n";
    const char *raw = RawCommandLine();
    if (raw)
        entry += std::string("line ") + raw + "\n";
    for (int i = 0; i < argc; i++)
        entry += "arg " + std::to_string(i) + " " + argv[i] + "\n";
    std::error_code ec;
    entry += "cwd " + std::filesystem::current_path(ec).string() + "\n";
    if (log)
        Append(log, entry);

    printf("[%s started]\n", kDoubleName);
    fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (log)
        Append(log, std::string("end ") + kDoubleName + "\n");
    printf("[%s ended]\n", kDoubleName);
    fflush(stdout);
    return 0;
}
