/* progress.cpp -- the progress line */
#include "progress.h"

#include <stdio.h>
#include <stdlib.h>

#include "commands.h"
#include "platform.h"

/* How long a run goes before its line is first shown, and between two
 * showings, in milliseconds: 200, or LUMIVANE_PROGRESS_MS where that is set
 * (0 to 10000), so that a test can watch the line of a run that ends
 * sooner than that on a fast machine. */
/* Seconds a run goes before its line says how long is left. */
static const double kEstimateAfter = 2.0;

static uint32_t Interval()
{
    const char *text = getenv("LUMIVANE_PROGRESS_MS");
    if (text != NULL && *text != '\0') {
        char *end;
        unsigned long ms = strtoul(text, &end, 10);
        if (*end == '\0' && ms <= 10000)
            return (uint32_t)ms;
    }
    return 200;
}

Progress::Progress(bool wanted, const std::string &verb, uint64_t entries, uint64_t bytes)
    : on_(wanted && PlatformIsTerminal(stderr)), verb_(verb), entries_(entries), bytes_(bytes),
      start_(PlatformMilliseconds()), interval_(Interval())
{
    show_ = [this] { ShowLine(); };
    Totals(entries, bytes);
}


void Progress::ShowLine()
{
    if (!on_)
        return;
    uint32_t now = PlatformMilliseconds();
    if (shown_ && now - last_ < interval_)
        return;
    if (!shown_ && now - start_ < interval_)
        return;  /* a run that ends at once shows nothing */
    shown_ = true;
    last_ = now;
    uint64_t done = bytes_done_;
    double seconds = (now - start_) / 1000.0;
    double rate = seconds > 0 ? done / seconds : 0;
    /* a time left only once the run has gone long enough and far enough
     * for its rate to say something */
    char left[32] = "";
    if (rate > 0 && bytes_ > done && seconds >= kEstimateAfter && done * 20 >= bytes_) {
        unsigned s = (unsigned)((bytes_ - done) / rate);
        snprintf(left, sizeof left, ", %u:%02u left", s / 60, s % 60);
    }
    char line[200];
    snprintf(line, sizeof line, "%s: %s/%s entries, %s/%s, %s/s%s", verb_.c_str(),
             Counted(entries_done_.load()).c_str(), Counted(entries_).c_str(), Size(done).c_str(),
             Size(bytes_).c_str(), Size((uint64_t)rate).c_str(), left);
    std::string text = line;
    size_t n = text.size();
    if (n < width_)
        text.append(width_ - n, ' ');
    width_ = n;
    fprintf(stderr, "\r%s", text.c_str());
    fflush(stderr);
}

void Progress::Finish()
{
    if (on_ && shown_)
        fprintf(stderr, "\r%*s\r", (int)width_, "");
    fflush(stderr);
    on_ = false;
}
