/* measure.cpp -- runs one command and reports its wall time and peak
 * resident memory, for the benchmark.
 *
 *   measure RESULT_FILE COMMAND [ARGUMENT...]
 *
 * The command inherits the caller's standard streams and current folder.
 * RESULT_FILE receives one line: wall seconds, peak resident kilobytes (the
 * kernel's count for the child, which starts from this small program's own
 * pages rather than from the benchmark's interpreter) and the wait status.
 * Linux only.
 */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: measure RESULT_FILE COMMAND [ARGUMENT...]\n");
        return 2;
    }
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = vfork();
    if (pid == 0) {
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) {
        perror("measure");
        return 1;
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    FILE *out = fopen(argv[1], "w");
    if (out == NULL) {
        perror(argv[1]);
        return 1;
    }
    fprintf(out, "%.6f %ld %d\n",
            (double)(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9,
            usage.ru_maxrss, status);
    return fclose(out) != 0;
}
