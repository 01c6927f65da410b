/* registry.cpp -- the machine-wide hive on Linux: a text file.
 *
 * Linux has no registry, so the hive is kept in one file that a person can
 * read and a tool can parse.  It keeps what the registry keeps: keys, and
 * under each key its values with their names, types, exact data and stored
 * lengths.  The file is
 *
 *   $LUMIVANE_REGISTRY             when that is set and not empty, else
 *   /var/lib/lumivane/registry/HKLM.reg
 *
 * and its folder is created when a key is first created.  Its format, one
 * item a line:
 *
 *   # comment                      (not kept: the file is rewritten whole)
 *   [SOFTWARE\Halcyra\Kestovar]     a key; its values follow it
 *   "SourcePath" REG_EXPAND_SZ 15 "/opt/kestovar/\0"
 *   "Install Type" REG_DWORD 4 0x00000001
 *   "Blob" REG_BINARY 3 hex:01,ff,20
 *
 * A value line is its quoted name, its type (a REG_ name or a decimal
 * number), the length of its data in bytes, and the data: quoted text for
 * the string types, 0x and eight hex digits for a 4-byte REG_DWORD (the
 * number; it is stored little-endian), hex bytes for everything else.  In
 * quoted text \\ \" \0 \t \n \r and \xHH stand for bytes; every other
 * printable ASCII character stands for itself.  The length must agree with
 * the data.  A file that does not parse is damaged: it is read as no key at
 * all and never written over.
 *
 * Writers never change the file in place.  Each write takes an exclusive
 * lock on "<file>.lock" (flock), reads the current file, writes the new
 * whole to "<file>.new", flushes it to disk and renames it over the old, so
 * that a reader sees the old file or the new one and never half of one, a
 * crash or a full disk leaves the old file as it was, and two programs that
 * write at once cannot lose each other's values.  Readers take no lock.
 */
#include "platform.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

enum {
    kRegPathNotFound = 3,
    kRegWriteFault = 29,
    kRegInvalidParameter = 87,
    kRegCorrupt = 1015,
};

enum { kStorePathSize = 512 };

static const char kDefaultStore[] = "/var/lib/lumivane/registry/HKLM.reg";

/* What a key handle stands for: the key's path as the caller named it and
 * whether it was opened for writing. */
struct StoreHandle {
    char path[kStorePathSize];
    int writable;
};

struct StoreValue {
    char *name;
    uint32_t type;
    unsigned char *data;
    uint32_t len;
};

struct StoreKey {
    char *path;
    StoreValue *values;
    size_t value_count;
};

/* The whole file in memory, keys and values in file order. */
struct Store {
    StoreKey *keys;
    size_t key_count;
};

/* A growing block of bytes, for reading and writing the file. */
struct Bytes {
    char *data;
    size_t len;
    size_t cap;
    int failed;
};

static void AddBytes(Bytes *b, const void *data, size_t len)
{
    if (b->failed)
        return;
    if (b->len + len + 1 > b->cap) {
        size_t cap = b->cap ? b->cap : 4096;
        while (b->len + len + 1 > cap)
            cap *= 2;
        char *grown = (char *)realloc(b->data, cap);
        if (grown == NULL) {
            b->failed = 1;
            return;
        }
        b->data = grown;
        b->cap = cap;
    }
    memcpy(b->data + b->len, data, len);
    b->len += len;
    b->data[b->len] = 0;
}

static void AddText(Bytes *b, const char *text)
{
    AddBytes(b, text, strlen(text));
}

static void FreeStore(Store *store)
{
    for (size_t k = 0; k < store->key_count; k++) {
        StoreKey *key = &store->keys[k];
        for (size_t v = 0; v < key->value_count; v++) {
            free(key->values[v].name);
            free(key->values[v].data);
        }
        free(key->values);
        free(key->path);
    }
    free(store->keys);
    store->keys = NULL;
    store->key_count = 0;
}

/* ---- Where the file lies ---- */

/* Fills the three paths of the store.  Returns 0, or -1 when they do not
 * fit. */
static int StorePaths(char *file, char *lock, char *fresh)
{
    const char *where = getenv("LUMIVANE_REGISTRY");
    if (where == NULL || where[0] == 0)
        where = kDefaultStore;
    int a = snprintf(file, kStorePathSize, "%s", where);
    int b = snprintf(lock, kStorePathSize, "%s.lock", where);
    int c = snprintf(fresh, kStorePathSize, "%s.new", where);
    if (a < 0 || b < 0 || c < 0 || a >= kStorePathSize || b >= kStorePathSize || c >= kStorePathSize)
        return -1;
    return 0;
}

/* Creates every missing folder above path, as mkdir -p would. */
static void MakeParentFolders(const char *path)
{
    char dir[kStorePathSize];
    snprintf(dir, sizeof dir, "%s", path);
    char *last = strrchr(dir, '/');
    if (last == NULL || last == dir)
        return;
    *last = 0;
    for (char *p = dir + 1; *p; p++) {
        if (*p == '/') {
            *p = 0;
            mkdir(dir, 0755);
            *p = '/';
        }
    }
    mkdir(dir, 0755);
}

/* ---- Reading the file ---- */

static int HexDigit(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* Reads quoted text at *p into out (a fresh block, NUL-terminated after its
 * *len bytes).  Returns 0 with *p past the closing quote, -1 when it is not
 * quoted text. */
static int ParseQuoted(const char **p, unsigned char **out, uint32_t *len)
{
    const char *s = *p;
    if (*s != '"')
        return -1;
    s++;
    Bytes b = {};
    for (;;) {
        unsigned char c = (unsigned char)*s;
        if (c == 0) {
            free(b.data);
            return -1;
        }
        if (c == '"')
            break;
        if (c == '\\') {
            char e = s[1];
            unsigned char byte;
            if (e == '\\' || e == '"') {
                byte = (unsigned char)e;
            } else if (e == '0') {
                byte = 0;
            } else if (e == 't') {
                byte = '\t';
            } else if (e == 'n') {
                byte = '\n';
            } else if (e == 'r') {
                byte = '\r';
            } else if (e == 'x' && HexDigit(s[2]) >= 0 && HexDigit(s[3]) >= 0) {
                byte = (unsigned char)(HexDigit(s[2]) * 16 + HexDigit(s[3]));
                s += 2;
            } else {
                free(b.data);
                return -1;
            }
            s += 2;
            AddBytes(&b, &byte, 1);
        } else {
            AddBytes(&b, &c, 1);
            s++;
        }
    }
    if (b.failed || b.len > UINT32_MAX) {
        free(b.data);
        return -1;
    }
    if (b.data == NULL) {
        b.data = (char *)malloc(1);
        if (b.data == NULL)
            return -1;
        b.data[0] = 0;
    }
    *p = s + 1;
    *out = (unsigned char *)b.data;
    *len = (uint32_t)b.len;
    return 0;
}

struct TypeName {
    uint32_t type;
    const char *name;
};

static const TypeName kTypeNames[] = {
    {0, "REG_NONE"}, {1, "REG_SZ"}, {2, "REG_EXPAND_SZ"}, {3, "REG_BINARY"},
    {4, "REG_DWORD"}, {5, "REG_DWORD_BIG_ENDIAN"}, {6, "REG_LINK"},
    {7, "REG_MULTI_SZ"}, {11, "REG_QWORD"},
};

static int IsTextType(uint32_t type)
{
    return type == 1 || type == 2 || type == 7;
}

/* Reads a word (up to a blank or the end) at *p. */
static size_t WordLength(const char *p)
{
    size_t n = 0;
    while (p[n] && p[n] != ' ')
        n++;
    return n;
}

static int ParseNumber(const char **p, unsigned long long limit, unsigned long long *out)
{
    const char *s = *p;
    if (*s < '0' || *s > '9')
        return -1;
    unsigned long long n = 0;
    while (*s >= '0' && *s <= '9') {
        n = n * 10 + (unsigned)(*s - '0');
        if (n > limit)
            return -1;
        s++;
    }
    *p = s;
    *out = n;
    return 0;
}

/* Reads the type, length and data that follow a value's name. */
static int ParseValueRest(const char *s, StoreValue *value)
{
    unsigned long long number;
    size_t w = WordLength(s);
    int known = 0;
    for (size_t i = 0; i < sizeof kTypeNames / sizeof kTypeNames[0]; i++) {
        if (strlen(kTypeNames[i].name) == w && strncmp(s, kTypeNames[i].name, w) == 0) {
            value->type = kTypeNames[i].type;
            known = 1;
        }
    }
    if (known) {
        s += w;
    } else {
        if (ParseNumber(&s, UINT32_MAX, &number) != 0)
            return -1;
        value->type = (uint32_t)number;
    }
    if (*s++ != ' ' || ParseNumber(&s, UINT32_MAX, &number) != 0 || *s++ != ' ')
        return -1;
    uint32_t len = (uint32_t)number;

    if (s[0] == '"') {
        if (ParseQuoted(&s, &value->data, &value->len) != 0)
            return -1;
    } else if (s[0] == '0' && s[1] == 'x') {
        uint32_t n = 0;
        s += 2;
        for (int i = 0; i < 8; i++) {
            int d = HexDigit(*s++);
            if (d < 0)
                return -1;
            n = n * 16 + (uint32_t)d;
        }
        value->data = (unsigned char *)malloc(4);
        if (value->data == NULL)
            return -1;
        for (int i = 0; i < 4; i++)
            value->data[i] = (unsigned char)(n >> (8 * i));
        value->len = 4;
    } else if (strncmp(s, "hex:", 4) == 0) {
        s += 4;
        Bytes b = {};
        while (HexDigit(s[0]) >= 0 && HexDigit(s[1]) >= 0) {
            unsigned char byte = (unsigned char)(HexDigit(s[0]) * 16 + HexDigit(s[1]));
            AddBytes(&b, &byte, 1);
            s += 2;
            if (*s != ',')
                break;
            s++;
        }
        if (b.failed) {
            free(b.data);
            return -1;
        }
        value->data = (unsigned char *)b.data;
        value->len = (uint32_t)b.len;
    } else {
        return -1;
    }
    if (*s != 0 || value->len != len)
        return -1;
    return 0;
}

static StoreKey *AddKey(Store *store, const char *path, size_t len)
{
    StoreKey *grown = (StoreKey *)realloc(store->keys, (store->key_count + 1) * sizeof(StoreKey));
    if (grown == NULL)
        return NULL;
    store->keys = grown;
    char *copy = (char *)malloc(len + 1);
    if (copy == NULL)
        return NULL;
    memcpy(copy, path, len);
    copy[len] = 0;
    StoreKey *key = &store->keys[store->key_count++];
    key->path = copy;
    key->values = NULL;
    key->value_count = 0;
    return key;
}

static StoreKey *FindKey(Store *store, const char *path)
{
    for (size_t k = 0; k < store->key_count; k++)
        if (strcasecmp(store->keys[k].path, path) == 0)
            return &store->keys[k];
    return NULL;
}

static StoreValue *FindValue(StoreKey *key, const char *name)
{
    for (size_t v = 0; v < key->value_count; v++)
        if (strcasecmp(key->values[v].name, name) == 0)
            return &key->values[v];
    return NULL;
}

/* Parses the file's text into store.  Returns 0, or kRegCorrupt. */
static long ParseStore(char *text, Store *store)
{
    char *line = text;
    StoreKey *current = NULL;
    while (*line) {
        char *end = strchr(line, '\n');
        if (end)
            *end = 0;
        size_t n = strlen(line);
        if (n > 0 && line[n - 1] == '\r')
            line[--n] = 0;

        if (n == 0 || line[0] == '#') {
            /* blank or comment */
        } else if (line[0] == '[' && line[n - 1] == ']') {
            line[n - 1] = 0;
            if (n < 3 || FindKey(store, line + 1) != NULL)
                return kRegCorrupt;
            current = AddKey(store, line + 1, n - 2);
            if (current == NULL)
                return kRegCorrupt;
        } else if (line[0] == '"' && current != NULL) {
            const char *s = line;
            StoreValue value = {};
            uint32_t name_len = 0;
            if (ParseQuoted(&s, (unsigned char **)&value.name, &name_len) != 0)
                return kRegCorrupt;
            if (memchr(value.name, 0, name_len) != NULL || *s != ' ' ||
                FindValue(current, value.name) != NULL || ParseValueRest(s + 1, &value) != 0) {
                free(value.name);
                free(value.data);
                return kRegCorrupt;
            }
            StoreValue *grown = (StoreValue *)realloc(current->values,
                                                      (current->value_count + 1) * sizeof(StoreValue));
            if (grown == NULL) {
                free(value.name);
                free(value.data);
                return kRegCorrupt;
            }
            current->values = grown;
            current->values[current->value_count++] = value;
        } else {
            return kRegCorrupt;
        }
        if (end == NULL)
            break;
        line = end + 1;
    }
    return 0;
}

/* Reads the store from file.  A file that does not exist is an empty hive.
 * Returns 0, kRegCorrupt for a damaged file, or kRegAccessDenied when the
 * file cannot be read. */
static long LoadStore(const char *file, Store *store)
{
    store->keys = NULL;
    store->key_count = 0;
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : kRegAccessDenied;
    Bytes b = {};
    char chunk[4096];
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            close(fd);
            free(b.data);
            return kRegAccessDenied;
        }
        if (got == 0)
            break;
        AddBytes(&b, chunk, (size_t)got);
    }
    close(fd);
    if (b.failed || (b.data != NULL && memchr(b.data, 0, b.len) != NULL)) {
        free(b.data);
        return kRegCorrupt;
    }
    long result = b.data ? ParseStore(b.data, store) : 0;
    free(b.data);
    if (result != 0)
        FreeStore(store);
    return result;
}

/* ---- Writing the file ---- */

static void AddQuoted(Bytes *b, const unsigned char *data, size_t len)
{
    AddText(b, "\"");
    for (size_t i = 0; i < len; i++) {
        unsigned char c = data[i];
        char esc[8];
        if (c == '\\' || c == '"') {
            snprintf(esc, sizeof esc, "\\%c", c);
        } else if (c == 0) {
            snprintf(esc, sizeof esc, "\\0");
        } else if (c == '\t') {
            snprintf(esc, sizeof esc, "\\t");
        } else if (c == '\n') {
            snprintf(esc, sizeof esc, "\\n");
        } else if (c == '\r') {
            snprintf(esc, sizeof esc, "\\r");
        } else if (c < 0x20 || c >= 0x7f) {
            snprintf(esc, sizeof esc, "\\x%02x", c);
        } else {
            esc[0] = (char)c;
            esc[1] = 0;
        }
        AddText(b, esc);
    }
    AddText(b, "\"");
}

static void FormatStore(const Store *store, Bytes *b)
{
    AddText(b, "# Lumivane registry store: the machine-wide hive (HKEY_LOCAL_MACHINE).\n"
               "# Rewritten whole by every change; comments are not kept.\n");
    for (size_t k = 0; k < store->key_count; k++) {
        const StoreKey *key = &store->keys[k];
        AddText(b, "\n[");
        AddText(b, key->path);
        AddText(b, "]\n");
        for (size_t v = 0; v < key->value_count; v++) {
            const StoreValue *value = &key->values[v];
            char word[32];
            AddQuoted(b, (const unsigned char *)value->name, strlen(value->name));
            snprintf(word, sizeof word, " %u", value->type);
            for (size_t i = 0; i < sizeof kTypeNames / sizeof kTypeNames[0]; i++)
                if (kTypeNames[i].type == value->type)
                    snprintf(word, sizeof word, " %s", kTypeNames[i].name);
            AddText(b, word);
            snprintf(word, sizeof word, " %u ", value->len);
            AddText(b, word);
            if (IsTextType(value->type)) {
                AddQuoted(b, value->data, value->len);
            } else if (value->type == 4 && value->len == 4) {
                const unsigned char *d = value->data;
                uint32_t n = (uint32_t)d[0] | (uint32_t)d[1] << 8 | (uint32_t)d[2] << 16 | (uint32_t)d[3] << 24;
                snprintf(word, sizeof word, "0x%08x", n);
                AddText(b, word);
            } else {
                AddText(b, "hex:");
                for (uint32_t i = 0; i < value->len; i++) {
                    snprintf(word, sizeof word, i ? ",%02x" : "%02x", value->data[i]);
                    AddText(b, word);
                }
            }
            AddText(b, "\n");
        }
    }
}

static int WriteAll(int fd, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t put = write(fd, data, len);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return -1;
        data += put;
        len -= (size_t)put;
    }
    return 0;
}

/* Writes store to fresh, flushes it and renames it over file.  On any
 * failure the old file is left as it was.  Returns 0 or a registry error. */
static long SaveStore(const Store *store, const char *file, const char *fresh)
{
    Bytes b = {};
    FormatStore(store, &b);
    if (b.failed) {
        free(b.data);
        return kRegWriteFault;
    }
    int fd = open(fresh, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        free(b.data);
        return kRegAccessDenied;
    }
    int failed = WriteAll(fd, b.data, b.len) != 0 || fsync(fd) != 0;
    failed = close(fd) != 0 || failed;
    free(b.data);
    if (failed || rename(fresh, file) != 0) {
        unlink(fresh);
        return kRegWriteFault;
    }
    /* the rename itself must reach the disk too */
    char dir[kStorePathSize];
    snprintf(dir, sizeof dir, "%s", file);
    char *slash = strrchr(dir, '/');
    if (slash == dir)
        slash[1] = 0;
    else if (slash)
        *slash = 0;
    else
        snprintf(dir, sizeof dir, ".");
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

/* One change of the store, done under the writers' lock. */
enum ChangeKind { kEnsureKey, kSetValue };

struct Change {
    ChangeKind kind;
    const char *path;
    const char *name;
    uint32_t type;
    const void *data;
    uint32_t len;
};

/* A key exists when a section names it or lies beneath it. */
static int KeyExists(const Store *store, const char *path)
{
    size_t n = strlen(path);
    for (size_t k = 0; k < store->key_count; k++) {
        const char *p = store->keys[k].path;
        if (strncasecmp(p, path, n) == 0 && (p[n] == 0 || p[n] == '\\'))
            return 1;
    }
    return 0;
}

/* Adds the key and every missing key above it.  Returns 1 when the store
 * changed, 0 when all were there, -1 when memory ran out. */
static int EnsureKeyPath(Store *store, const char *path)
{
    int changed = 0;
    size_t full = strlen(path);
    for (size_t n = 0; n <= full; n++) {
        if (path[n] != '\\' && path[n] != 0)
            continue;
        char prefix[kStorePathSize];
        memcpy(prefix, path, n);
        prefix[n] = 0;
        if (!KeyExists(store, prefix)) {
            if (AddKey(store, prefix, n) == NULL)
                return -1;
            changed = 1;
        }
    }
    return changed;
}

static long ApplyChange(Store *store, const Change *change, int *changed)
{
    *changed = 0;
    if (change->kind == kEnsureKey) {
        int r = EnsureKeyPath(store, change->path);
        if (r < 0)
            return kRegWriteFault;
        *changed = r;
        return 0;
    }
    StoreKey *key = FindKey(store, change->path);
    if (key == NULL && KeyExists(store, change->path))
        key = AddKey(store, change->path, strlen(change->path));  /* known only by a key beneath it */
    else if (key == NULL)
        return 1018; /* the key was removed from the file since it was opened */
    if (key == NULL)
        return kRegWriteFault;
    unsigned char *copy = (unsigned char *)malloc(change->len ? change->len : 1);
    if (copy == NULL)
        return kRegWriteFault;
    if (change->len)
        memcpy(copy, change->data, change->len);
    StoreValue *value = FindValue(key, change->name);
    if (value == NULL) {
        StoreValue *grown = (StoreValue *)realloc(key->values, (key->value_count + 1) * sizeof(StoreValue));
        char *name = strdup(change->name);
        if (grown == NULL || name == NULL) {
            if (grown)
                key->values = grown;
            free(name);
            free(copy);
            return kRegWriteFault;
        }
        key->values = grown;
        value = &key->values[key->value_count++];
        value->name = name;
    } else {
        free(value->data);
    }
    value->type = change->type;
    value->data = copy;
    value->len = change->len;
    *changed = 1;
    return 0;
}

static long ChangeStore(const Change *change)
{
    char file[kStorePathSize], lock[kStorePathSize], fresh[kStorePathSize];
    if (StorePaths(file, lock, fresh) != 0)
        return kRegPathNotFound;
    int lfd = open(lock, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lfd < 0 && errno == ENOENT && change->kind == kEnsureKey) {
        MakeParentFolders(file);
        lfd = open(lock, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    }
    if (lfd < 0)
        return kRegAccessDenied;
    while (flock(lfd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(lfd);
            return kRegAccessDenied;
        }
    }
    Store store;
    long result = LoadStore(file, &store);
    if (result == 0) {
        int changed = 0;
        result = ApplyChange(&store, change, &changed);
        if (result == 0 && changed)
            result = SaveStore(&store, file, fresh);
        FreeStore(&store);
    }
    flock(lfd, LOCK_UN);
    close(lfd);
    return result;
}

/* ---- The calls ---- */

/* A key path names levels between backslashes; none may be empty, and none
 * may hold a byte that the file's key lines cannot carry. */
static int IsKeyPath(const char *subkey)
{
    size_t n = strlen(subkey);
    if (n == 0 || n >= kStorePathSize || subkey[0] == '\\' || subkey[n - 1] == '\\' ||
        strstr(subkey, "\\\\") != NULL)
        return 0;
    for (size_t i = 0; i < n; i++)
        if ((unsigned char)subkey[i] < 0x20 || subkey[i] == 0x7f)
            return 0;
    return 1;
}

static long OpenHandle(const char *subkey, int writable, PlatformKey *key)
{
    StoreHandle *handle = (StoreHandle *)malloc(sizeof(StoreHandle));
    if (handle == NULL)
        return kRegWriteFault;
    snprintf(handle->path, sizeof handle->path, "%s", subkey);
    handle->writable = writable;
    *key = handle;
    return 0;
}

long PlatformRegCreateKey(const char *subkey, PlatformKey *key)
{
    *key = NULL;
    if (!IsKeyPath(subkey))
        return kRegInvalidParameter;
    Change change = {kEnsureKey, subkey, NULL, 0, NULL, 0};
    long result = ChangeStore(&change);
    if (result != 0)
        return result;
    return OpenHandle(subkey, 1, key);
}

/* Reads the store as it is now, for a caller that only looks. */
static long ReadCurrentStore(Store *store)
{
    char file[kStorePathSize], lock[kStorePathSize], fresh[kStorePathSize];
    if (StorePaths(file, lock, fresh) != 0)
        return kRegPathNotFound;
    return LoadStore(file, store);
}

long PlatformRegOpenKeyForQuery(const char *subkey, PlatformKey *key)
{
    *key = NULL;
    if (!IsKeyPath(subkey))
        return kRegFileNotFound;
    Store store;
    long result = ReadCurrentStore(&store);
    if (result != 0)
        return result;
    int exists = KeyExists(&store, subkey);
    FreeStore(&store);
    if (!exists)
        return kRegFileNotFound;
    return OpenHandle(subkey, 0, key);
}

long PlatformRegSetValue(PlatformKey key, const char *name, uint32_t type,
                         const void *data, uint32_t len)
{
    StoreHandle *handle = (StoreHandle *)key;
    if (handle == NULL)
        return 6; /* an invalid handle */
    if (!handle->writable)
        return kRegAccessDenied;
    if (name == NULL)
        name = "";
    if (len > 0 && data == NULL)
        return kRegInvalidParameter;
    Change change = {kSetValue, handle->path, name, type, data, len};
    return ChangeStore(&change);
}

long PlatformRegQueryValue(PlatformKey key, const char *name, uint32_t *type,
                           void *data, uint32_t *len)
{
    StoreHandle *handle = (StoreHandle *)key;
    if (handle == NULL)
        return 6;
    if (name == NULL)
        name = "";
    Store store;
    long result = ReadCurrentStore(&store);
    if (result != 0)
        return result;
    StoreKey *found = FindKey(&store, handle->path);
    StoreValue *value = found ? FindValue(found, name) : NULL;
    if (value == NULL) {
        result = kRegFileNotFound;
    } else {
        if (type)
            *type = value->type;
        if (data != NULL && *len < value->len) {
            result = kRegMoreData;
        } else if (data != NULL) {
            memcpy(data, value->data, value->len);
        }
        *len = value->len;
    }
    FreeStore(&store);
    return result;
}

long PlatformRegCloseKey(PlatformKey key)
{
    if (key == NULL)
        return 6;
    free(key);
    return 0;
}
