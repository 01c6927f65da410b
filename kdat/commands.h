/* commands.h -- kdat's subcommands, each a whole run that returns the exit
 * status: 0 all went well, 1 damage found in an archive, 2 a failure to
 * read or write (or a refusal of what was asked).  Messages go to standard
 * error, each naming the archive, entry or file; results to standard
 * output. */
#ifndef KDAT_COMMANDS_H
#define KDAT_COMMANDS_H

#include <string>
#include <vector>

enum { kExitOk = 0, kExitDamaged = 1, kExitFailed = 2 };

int ListCommand(const std::string &archive, bool json);
int TestCommand(const std::string &archive, int jobs, bool quiet);
int ExtractCommand(const std::string &archive, const std::vector<std::string> &patterns,
                   const std::string &dir, bool overwrite, bool quiet);
/* level: 0 stores every entry, 1-9 zlib's levels. */
int PackCommand(const std::string &folder, const std::string &output, int level, int jobs,
                bool quiet);
int UpdateCommand(const std::string &archive, const std::string &folder, int level, int jobs,
                  bool quiet);

/* Prints "kdat: " and the message on standard error. */
void Complain(const std::string &message);

/* jobs as given (0: one per processor), at least 1. */
int ThreadCount(int jobs);

#endif
