/* register.cpp -- kdat register and unregister: KDAT archives in
 * Explorer, for the current user alone, without administrator rights.
 *
 * register adds, below the user's Software\Classes:
 *   Lumivane.KdatArchive                 the archives' type: its name, its
 *                                        icon, "Open" running kdatview.exe
 *   .dat\OpenWithProgids                 that type among .dat's "Open with"
 *                                        programs -- never .dat's default,
 *                                        which many programs share
 *   SystemFileAssociations\.dat\shell    the right-click verbs "Open in
 *                                        Lumivane", "Extract here" and
 *                                        "Test archive", each running
 *                                        kdatview.exe
 * and tells the shell.  unregister removes exactly those keys and the one
 * value, then the keys above them that register may have made and that
 * are left empty: nothing else of .dat is touched.  kdatview.exe must be
 * beside kdat.exe, as the zip has them.
 */
#include <stdio.h>

#include <string>
#include <vector>

#include "commands.h"
#include "platform.h"

namespace {

const char kProgId[] = "Lumivane.KdatArchive";
const char kVerbs[] = "SystemFileAssociations\\.dat\\shell";

struct Value {
    std::string key;
    std::string name;    /* "" the key's default value */
    uint32_t type;       /* kRegSz, or kRegNone for a name listed alone */
    std::string data;
};

/* The keys register makes whole, so unregister removes them whole. */
std::vector<std::string> OwnKeys()
{
    std::string verbs = kVerbs;
    return {kProgId, verbs + "\\Lumivane.Open", verbs + "\\Lumivane.ExtractHere", verbs + "\\Lumivane.Test"};
}

/* Keys above those that register may have made; unregister removes them
 * only where they are left empty, deepest first. */
const char *const kParents[] = {".dat\\OpenWithProgids", ".dat", "SystemFileAssociations\\.dat\\shell",
                                "SystemFileAssociations\\.dat", "SystemFileAssociations"};

std::vector<Value> Values(const std::string &view)
{
    const std::string open = "\"" + view + "\" \"%1\"";
    const std::string icon = "\"" + view + "\",0";
    std::string verbs = kVerbs;
    return {
        {kProgId, "", kRegSz, "KDAT archive"},
        {std::string(kProgId) + "\\DefaultIcon", "", kRegSz, icon},
        {std::string(kProgId) + "\\shell\\open\\command", "", kRegSz, open},
        {".dat\\OpenWithProgids", kProgId, kRegNone, ""},
        {verbs + "\\Lumivane.Open", "", kRegSz, "Open in Lumivane"},
        {verbs + "\\Lumivane.Open", "Icon", kRegSz, icon},
        {verbs + "\\Lumivane.Open\\command", "", kRegSz, open},
        /* in the window, which shows how far it is and says the outcome
         * (a console's window would close before it could be read):
         * beside the archive, in a folder named after it, as kdat extract
         * does without -C */
        {verbs + "\\Lumivane.ExtractHere", "", kRegSz, "Extract here"},
        {verbs + "\\Lumivane.ExtractHere\\command", "", kRegSz, "\"" + view + "\" --extract-here \"%1\""},
        {verbs + "\\Lumivane.Test", "", kRegSz, "Test archive"},
        {verbs + "\\Lumivane.Test\\command", "", kRegSz, "\"" + view + "\" --test \"%1\""},
    };
}

std::string Reason(long code)
{
    if (code == kRegAccessDenied)
        return "access denied";
    return "error " + std::to_string(code);
}

const char kOnlyWindows[] = "is for Windows: it registers archives with Explorer, which this system lacks";

}  // namespace

int RegisterCommand(const Options &o)
{
    char self[1024];
    if (PlatformProgramPath(self, sizeof self) != 0) {
        Complain("register: cannot tell where kdat itself is");
        return kExitFailed;
    }
    std::string kdat = self;
    size_t cut = kdat.find_last_of("\\/");
    std::string view = (cut == std::string::npos ? std::string() : kdat.substr(0, cut + 1)) + "kdatview.exe";
    for (const Value &v : Values(view)) {
        long r = PlatformUserClassSet(v.key.c_str(), v.name.c_str(), v.type, v.data.c_str());
        if (r == kRegNotSupported) {
            Complain(std::string("register ") + kOnlyWindows);
            return kExitFailed;
        }
        if (r != 0) {
            Complain("register: cannot write HKEY_CURRENT_USER\\Software\\Classes\\" + v.key + ": " + Reason(r) +
                     "; run kdat unregister to remove what was written");
            return kExitFailed;
        }
    }
    if (PlatformPathKind(view.c_str(), nullptr) != kTreeFile)
        Note(o, "register: " + view + " is not there: Open and the right-click verbs need it beside kdat.exe");
    PlatformFileTypesChanged();
    if (!o.quiet)
        printf("KDAT archives registered for this user: \"Open in Lumivane\", \"Extract here\" and "
               "\"Test archive\" on .dat files, and Lumivane among .dat's Open with programs\n");
    return kExitOk;
}

int UnregisterCommand(const Options &o)
{
    bool failed = false;
    auto check = [&](long r, const std::string &what) {
        if (r == 0 || r == kRegFileNotFound)
            return true;
        if (r == kRegNotSupported) {
            Complain(std::string("unregister ") + kOnlyWindows);
            return false;
        }
        Complain("unregister: cannot remove HKEY_CURRENT_USER\\Software\\Classes\\" + what + ": " + Reason(r));
        failed = true;
        return true;
    };
    for (const std::string &key : OwnKeys())
        if (!check(PlatformUserClassDeleteTree(key.c_str()), key))
            return kExitFailed;
    if (!check(PlatformUserClassDeleteValue(".dat\\OpenWithProgids", kProgId),
               std::string(".dat\\OpenWithProgids\\") + kProgId))
        return kExitFailed;
    for (const char *parent : kParents)
        check(PlatformUserClassDeleteIfEmpty(parent), parent);
    PlatformFileTypesChanged();
    if (failed)
        return kExitFailed;
    if (!o.quiet)
        printf("KDAT archives unregistered for this user\n");
    return kExitOk;
}
