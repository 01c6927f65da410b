/* streams.cpp -- what the platforms share of the streams the programs write
 * (platform.h: PlatformCloseWritten): the C library's own calls, checked
 * as neither fwrite nor fclose alone says. */
#include "platform.h"

#include <errno.h>

int PlatformCloseWritten(FILE *stream)
{
    errno = 0;
    int failed = fflush(stream) != 0 || ferror(stream);
    int reason = failed ? PlatformWriteFailure(stream) : 0;
    if (fclose(stream) != 0 && !failed) {
        failed = 1;
        reason = PlatformWriteFailure(NULL);
    }
    if (failed && reason == 0)
        reason = EIO;  /* an earlier write failed; its errno is gone */
    errno = reason;
    return failed ? -1 : 0;
}
