/* recorder.h -- what differs between the test doubles */
#ifndef LUMIVANE_RECORDER_H
#define LUMIVANE_RECORDER_H

/* The name the double logs and prints; set by the build for each double. */
extern const char kDoubleName[];

/* The command line exactly as the system handed it over, or NULL where a
 * program is handed an argument list only. */
const char *RawCommandLine(void);

#endif
