/* commands.cpp -- what every kdat command shares (see commands.h): how it
 * says things, counts and times, chooses entries and opens an archive,
 * and writes JSON. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <set>

#include "commands.h"
#include "listing.h"
#include "pattern.h"
#include "platform.h"
#include "reader.h"

void Complain(const std::string &message)
{
    /* names and paths from outside may hold a newline or a terminal's
     * escape sequence: each message is one line, its control bytes \xHH */
    fprintf(stderr, "kdat: %s\n", Printable(message).c_str());
}

void WhenInterrupted(const std::string &left)
{
    PlatformSetInterruptNote(("kdat: interrupted" + Printable(left)).c_str());
}

void Note(const Options &o, const std::string &message)
{
    if (!o.quiet)
        Complain(message);
}

void CountedInto(uint64_t n, char *out, size_t size)
{
    char digits[24];
    int len = snprintf(digits, sizeof digits, "%llu", (unsigned long long)n);
    size_t at = 0;
    for (int i = 0; i < len && at + 1 < size; i++) {
        if (i > 0 && (len - i) % 3 == 0 && at + 2 < size)
            out[at++] = ',';
        out[at++] = digits[i];
    }
    if (size > 0)
        out[at < size ? at : size - 1] = 0;
}

std::string Counted(uint64_t n)
{
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); i++) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

std::string Size(uint64_t bytes)
{
    char text[32];
    if (bytes < 1000)
        snprintf(text, sizeof text, "%u B", (unsigned)bytes);
    else if (bytes < 999950)
        snprintf(text, sizeof text, "%.1f KB", bytes / 1e3);
    else if (bytes < 999950000)
        snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
    else
        snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
    return text;
}

std::string SecondsSince(uint32_t ms)
{
    char text[32];
    snprintf(text, sizeof text, "%.1f s", (PlatformMilliseconds() - ms) / 1000.0);
    return text;
}

/* Says which patterns chose nothing; returns whether any did not. */
std::vector<size_t> ChooseEntries(const Archive &archive, Patterns *patterns)
{
    std::vector<size_t> picked;
    for (size_t i = 0; i < archive.entries.size(); i++)
        if (patterns->Choose(EntryName(archive.entries[i])))
            picked.push_back(i);
    return picked;
}

bool GatherPatterns(const Options &o, bool needed, std::vector<std::string> *patterns)
{
    *patterns = o.patterns;
    if (!o.patterns_from.empty()) {
        std::vector<std::string> listed;
        std::string why;
        const std::string shown = o.patterns_from == "-" ? "standard input" : o.patterns_from;
        if (!ReadNameList(o.patterns_from, o.null_names, &listed, &why)) {
            Complain(shown + " " + why + "; no pattern read from it");
            return false;
        }
        if (listed.empty()) {
            /* an empty list must not turn into "every entry" */
            Complain(shown + " holds no pattern (--patterns-from)");
            return false;
        }
        patterns->insert(patterns->end(), listed.begin(), listed.end());
    }
    if (needed && patterns->empty()) {
        Complain("a PATTERN or --patterns-from is needed");
        return false;
    }
    return true;
}

bool ReportUnused(const std::string &path, const std::vector<std::string> &unused,
                  const std::vector<const Archive *> &archives)
{
    /* a name two archives share, or one archive holds twice, counts once */
    std::vector<std::string> names;
    std::set<std::string> keys;
    if (!unused.empty())
        for (const Archive *a : archives)
            for (const DirectoryEntry &e : a->entries)
                if (keys.insert(NameKey(EntryName(e))).second)
                    names.push_back(EntryName(e));
    for (const std::string &p : unused) {
        std::string hint = PlainNameHint(p, names);
        Complain(path + ": no entry matches " + p + (hint.empty() ? "" : "; " + hint));
    }
    return !unused.empty();
}

bool ReportUnused(const std::string &path, const Patterns &chosen, const Archive &archive)
{
    return ReportUnused(path, chosen.Unused(), {&archive});
}

bool ReadsPipe(const std::string &path)
{
    return path == "-" || PlatformIsPipe(path.c_str());
}

std::string ArchiveShown(const std::string &path)
{
    return path == "-" ? "standard input" : path;
}

std::unique_ptr<FileSource> OpenSource(const std::string &path, std::string *why)
{
    if (path == "-") {
        if (PlatformIsTerminal(stdin)) {
            *why = "is a terminal, not an archive: pipe one in (kdat list - < pak0.dat) or name it";
            return nullptr;
        }
        PlatformBinaryStdin();
        return FileSource::Spooled(stdin, why);
    }
    if (!PlatformIsPipe(path.c_str()))
        return FileSource::Open(path, why);
    FILE *in = fopen(path.c_str(), "rb");
    if (in == NULL) {
        *why = std::string("is a pipe that cannot be opened for reading: ") + strerror(errno);
        return nullptr;
    }
    std::unique_ptr<FileSource> source = FileSource::Spooled(in, why);
    fclose(in);
    if (!source)
        *why = "is a pipe, and " + *why;
    return source;
}

bool RefusedPipe(const std::string &path, const std::string &changes, const std::string &after)
{
    if (!ReadsPipe(path))
        return false;
    Complain(path + (path == "-" ? " is standard input, a pipe" : " is a pipe") + ": " + changes +
             " changes an archive file in place, which a pipe cannot be" + after);
    return true;
}

std::unique_ptr<FileSource> OpenArchive(const std::string &path, Archive *archive, int *status,
                                        const std::string &after)
{
    std::string why;
    std::unique_ptr<FileSource> source = OpenSource(path, &why);
    const std::string shown = ArchiveShown(path);
    if (!source) {
        Complain(shown + " " + why + after);
        *status = kExitFailed;
        return nullptr;
    }
    Fault f = LoadDirectory(*source, archive);
    if (f) {
        Complain(shown + " " + f.text + after);
        /* damage of a KDAT archive is 1; what is no archive, or cannot be
         * read, is a failure */
        *status = f.unreadable || f.not_archive ? kExitFailed : kExitDamaged;
        return nullptr;
    }
    *status = kExitOk;
    return source;
}

/* Whether the bytes are UTF-8 as RFC 3629 has it: no overlong form, no
 * UTF-16 surrogate (U+D800 to U+DFFF), nothing past U+10FFFF.  A strict
 * parser refuses any of those in a JSON document. */
static bool ValidUtf8(const std::string &s)
{
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = (unsigned char)s[i];
        size_t n;
        unsigned char lo = 0x80, hi = 0xBF;  /* the range of the second byte */
        if (c < 0x80) {
            i++;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            if (c == 0xE0)
                lo = 0xA0;  /* below: an overlong form */
            if (c == 0xED)
                hi = 0x9F;  /* above: a surrogate */
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            if (c == 0xF0)
                lo = 0x90;
            if (c == 0xF4)
                hi = 0x8F;  /* above: past U+10FFFF */
        } else {
            return false;  /* a continuation byte first, C0, C1, F5 to FF */
        }
        if (i + n >= s.size())  /* cut short */
            return false;
        unsigned char second = (unsigned char)s[i + 1];
        if (second < lo || second > hi)
            return false;
        for (size_t k = 2; k <= n; k++)
            if (((unsigned char)s[i + k] >> 6) != 2)
                return false;
        i += n + 1;
    }
    return true;
}

/* Names are bytes, not text: every name gives some string, and name_hex
 * has the bytes exactly. */
std::string JsonString(const std::string &s)
{
    bool utf8 = ValidUtf8(s);
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20 || c == 0x7F) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
        } else if (c >= 0x80 && !utf8) {
            out += (char)(0xC0 | (c >> 6));
            out += (char)(0x80 | (c & 0x3F));
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

std::string HexBytes(const std::string &s)
{
    std::string out;
    char two[3];
    for (unsigned char c : s) {
        snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}


std::string JsonName(const std::string &name)
{
    return "\"name\": " + JsonString(name) + ", \"name_hex\": \"" + HexBytes(name) + "\"";
}

std::string WrittenJson(const std::string &archive, const Written &w)
{
    std::string out = "{\"archive\": " + JsonString(archive) + ", \"entries\": [";
    for (size_t i = 0; i < w.records.size(); i++) {
        const DirectoryEntry &e = w.records[i];
        out += std::string(i ? ",\n  " : "\n  ") + "{\"index\": " + std::to_string(i) + ", " + JsonName(EntryName(e)) +
               ", \"size\": " + std::to_string(e.size) + ", \"packed_size\": " + std::to_string(e.packed_size) +
               ", \"stored\": " + (e.packed_size ? "false" : "true") + "}";
    }
    return out + (w.records.empty() ? "]" : "\n ]") + ",\n \"totals\": {\"entries\": " +
           std::to_string(w.records.size()) + ", \"size\": " + std::to_string(w.size) + ", \"packed_size\": " +
           std::to_string(w.packed) + "}}\n";
}
