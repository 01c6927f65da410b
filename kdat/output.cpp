/* output.cpp -- where a command's new file goes: a path resolved, and one
 * that a new file may be renamed over (see commands.h). */
#include "commands.h"
#include "platform.h"

std::string ResolvedPath(const std::string &path)
{
    char full[4096];
    if (PlatformResolvePath(path.c_str(), full, sizeof full) != 0)
        return "";
    return full;
}

bool TargetUsable(const std::string &target, const std::string &shown)
{
    int kind = PlatformPathKind(target.c_str(), NULL);
    if (kind == kTreeMissing || kind == kTreeFile)
        return true;
    Complain(shown + (kind == kTreeFolder ? " is a folder" : " is not a regular file") +
             "; no archive is written there");
    return false;
}

bool NewOutput(const std::string &shown, bool force, std::string *target)
{
    *target = ResolvedPath(shown);
    if (target->empty()) {
        Complain(shown + ": its folder does not exist");
        return false;
    }
    if (!TargetUsable(*target, shown))
        return false;
    if (!force && PlatformPathKind(target->c_str(), NULL) != kTreeMissing) {
        Complain(shown + " exists; not replaced (-f/--force replaces it)");
        return false;
    }
    return true;
}
