/* registry.cpp -- the machine-wide hive on Linux: a SQLite database.
 *
 * Linux has no registry, so the hive is kept in one SQLite file.  It keeps
 * what the registry keeps: keys, and under each key its values with their
 * names, types and exact data.  The file is
 *
 *   $LUMIVANE_REGISTRY             when that is set and not empty, else
 *   /var/lib/lumivane/registry/HKLM.db
 *
 * and its folder is created when a key is first created.  A relative
 * LUMIVANE_REGISTRY is taken from the folder the program started in.  The
 * schema (docs/architecture.md shows how to read it with the sqlite3
 * command):
 *
 *   keys        id, path: one row a key, its levels joined by backslashes
 *   key_values  key (a keys id), name, type, data (a blob, exactly as set)
 *
 * Key paths and value names are text compared without regard to ASCII
 * case (COLLATE NOCASE), as the registry compares them, and are unique
 * under that comparison; the indexes that uniqueness makes are what every
 * call looks up, so that the size of the store never matters.  A key exists
 * when a row names it or a key beneath it.  The file is marked as ours by
 * its application id and user version; a file that is not a SQLite
 * database, or is someone else's or a later version's, is damaged: it reads
 * as no key at all and is never written over.
 *
 * Every call opens the file, works inside one transaction and closes it
 * again.  A change is one transaction begun IMMEDIATE, so that writers take
 * turns (each waiting up to kBusyMs for the other) and none loses the
 * other's values; a reader sees a change whole or not at all, and a crash
 * or a full disk leaves the last whole store, which SQLite's journal
 * ("<file>-journal", beside it) brings back.  The file is changed in place:
 * its owner and permissions stay as they are.
 *
 * The store must be a regular file, reached without following a link at
 * its own level (the folders above it may be links: they were the user's
 * choice).  Anything else -- a symbolic link, a FIFO, a device, a folder --
 * is refused at once with access denied and left as it is.
 */
#include "platform.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum {
    kRegPathNotFound = 3,
    kRegInvalidHandle = 6,
    kRegWriteFault = 29,
    kRegInvalidParameter = 87,
    kRegCorrupt = 1015,
    kRegKeyDeleted = 1018,
};

/* Not a Windows code: the store's file (or its folder) does not exist,
 * which each call answers in its own way. */
enum { kNoStore = -1 };

enum { kStorePathSize = PATH_MAX };
enum { kKeyPathSize = 512 };

/* How long a change waits for another program's change to end. */
enum { kBusyMs = 10000 };

/* "LVRG", and the schema's version. */
enum { kStoreApplicationId = 0x4c565247, kStoreVersion = 1 };

/* SQLITE_OPEN_NOFOLLOW came with 3.31 (the .deb depends on it too). */
static_assert(SQLITE_VERSION_NUMBER >= 3031000, "SQLite 3.31 or later");

static const char kDefaultStore[] = "/var/lib/lumivane/registry/HKLM.db";

/* Written with its line breaks, so that the sqlite3 command's .schema shows
 * it as it reads here. */
static const char kSchema[] =
    "CREATE TABLE keys (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    path TEXT NOT NULL UNIQUE COLLATE NOCASE CHECK (typeof(path) = 'text')\n"
    ");\n"
    "CREATE TABLE key_values (\n"
    "    key INTEGER NOT NULL REFERENCES keys (id),\n"
    "    name TEXT NOT NULL COLLATE NOCASE CHECK (typeof(name) = 'text'),\n"
    "    type INTEGER NOT NULL CHECK (typeof(type) = 'integer' AND type BETWEEN 0 AND 4294967295),\n"
    "    data BLOB NOT NULL CHECK (typeof(data) = 'blob'),\n"
    "    UNIQUE (key, name)\n"
    ");\n"
    "PRAGMA application_id = 1280725575;\n"
    "PRAGMA user_version = 1;\n";
static_assert(kStoreApplicationId == 1280725575, "the schema's application id");

/* What a key handle stands for: the key's path as the caller named it and
 * whether it was opened for writing. */
struct StoreHandle {
    char path[kKeyPathSize];
    int writable;
};

/* ---- Where the file lies ---- */

/* The folder the program started in, noted before main runs, so that a
 * relative LUMIVANE_REGISTRY names the same file however the program moves
 * afterwards (preflight changes into the game's folder before it writes). */
static char start_dir[kStorePathSize];
static const int start_dir_known = getcwd(start_dir, sizeof start_dir) != NULL;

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

/* Puts the store's path into file (kStorePathSize bytes): absolute, with the
 * links of its folder resolved, so that only the last level is left for the
 * open to refuse if it is a link.  With make_folder a missing folder is
 * created.  Returns 0, kNoStore when the folder does not exist,
 * kRegPathNotFound when the path does not fit, or kRegAccessDenied. */
static long LocateStore(char *file, int make_folder)
{
    const char *where = getenv("LUMIVANE_REGISTRY");
    if (where == NULL || where[0] == 0)
        where = kDefaultStore;
    char full[kStorePathSize];
    int n;
    if (where[0] == '/')
        n = snprintf(full, sizeof full, "%s", where);
    else if (start_dir_known)
        n = snprintf(full, sizeof full, "%s/%s", start_dir, where);
    else
        return kRegPathNotFound;
    if (n < 0 || n >= (int)sizeof full)
        return kRegPathNotFound;

    char *slash = strrchr(full, '/');
    const char *name = slash + 1;
    char folder[kStorePathSize];
    snprintf(folder, sizeof folder, "%.*s", slash == full ? 1 : (int)(slash - full), full);
    char *real = realpath(folder, NULL);
    if (real == NULL && errno == ENOENT && make_folder) {
        MakeParentFolders(full);
        real = realpath(folder, NULL);
    }
    if (real == NULL && errno == ENOENT)
        return kNoStore;
    if (real == NULL)
        return kRegAccessDenied;
    n = snprintf(file, kStorePathSize, "%s/%s", strcmp(real, "/") == 0 ? "" : real, name);
    free(real);
    if (n < 0 || n >= kStorePathSize)
        return kRegPathNotFound;
    return 0;
}

/* ---- Opening it ---- */

/* SQLite opens the store, its journal and their folder through this,
 * without waiting: a FIFO in the place of either (the store is looked at
 * before the open but could be swapped between the two; the journal, which
 * SQLite reads first when it finds one, is not looked at) then fails its
 * first read instead of blocking the open.  SQLite's unix layer lets a
 * program replace the system calls it makes. */
static int OpenWithoutWaiting(const char *path, int flags, int mode)
{
    return open(path, flags | O_NONBLOCK, mode);
}

static void UseOpenWithoutWaiting(void)
{
    static int done;
    if (done)
        return;
    done = 1;
    sqlite3_vfs *vfs = sqlite3_vfs_find(NULL);
    if (vfs != NULL && vfs->iVersion >= 3 && vfs->xSetSystemCall != NULL)
        vfs->xSetSystemCall(vfs, "open", (sqlite3_syscall_ptr)OpenWithoutWaiting);
}

/* The registry's answer to what SQLite said.  A damaged file is reported
 * as such; a store that cannot be opened, locked in time or written is
 * access denied, as is a read that fails; a write that fails halfway (a
 * full disk) is a write fault. */
static long Answer(int rc, int writing)
{
    switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
        return 0;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
        return kRegCorrupt;
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_NOMEM:
    case SQLITE_TOOBIG:
        if (writing)
            return kRegWriteFault;
        return kRegAccessDenied;
    default:
        return kRegAccessDenied;
    }
}

enum StoreUse { kRead, kChange, kCreate };

/* One call's hold on the store: the open database inside its transaction. */
struct Store {
    sqlite3 *db;
    StoreUse use;
    int empty;  /* no schema yet: a hive without keys */
};

static long Exec(Store *store, const char *sql)
{
    return Answer(sqlite3_exec(store->db, sql, NULL, NULL, NULL), store->use != kRead);
}

/* Ends the transaction, committing it when result is 0, and closes the
 * store.  Returns result, or what the commit failed with. */
static long CloseStore(Store *store, long result)
{
    if (result == 0)
        result = Exec(store, "COMMIT");
    if (result != 0 && !sqlite3_get_autocommit(store->db))
        sqlite3_exec(store->db, "ROLLBACK", NULL, NULL, NULL);
    sqlite3_close_v2(store->db);
    store->db = NULL;
    return result;
}

/* Tells whether the database is ours, inside the transaction, so that two
 * writers of a new store make its schema once. */
static long CheckStore(Store *store)
{
    sqlite3_stmt *st = NULL;
    int rc = sqlite3_prepare_v2(store->db,
                                "SELECT (SELECT count(*) FROM sqlite_master), application_id, user_version"
                                " FROM pragma_application_id, pragma_user_version",
                                -1, &st, NULL);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(st);
    long result = Answer(rc, 0);
    if (rc == SQLITE_ROW) {
        int objects = sqlite3_column_int(st, 0);
        int id = sqlite3_column_int(st, 1);
        int version = sqlite3_column_int(st, 2);
        store->empty = objects == 0 && id == 0 && version == 0;
        if (!store->empty && (id != kStoreApplicationId || version != kStoreVersion))
            result = kRegCorrupt;
    }
    sqlite3_finalize(st);
    return result;
}

/* Opens the store and begins the call's transaction.  kCreate creates the
 * file and its folder when they are missing; the other uses never create
 * anything.  Returns 0, kNoStore, or a registry error. */
static long OpenStore(Store *store, StoreUse use)
{
    store->db = NULL;
    store->use = use;
    store->empty = 0;
    char file[kStorePathSize];
    long result = LocateStore(file, use == kCreate);
    if (result != 0)
        return result;

    /* Only a regular file is opened: a FIFO would block, a device would
     * take the writes, and a link could lead them anywhere.  SQLite itself
     * refuses a link too (SQLITE_OPEN_NOFOLLOW), should one appear between
     * this look and the open. */
    struct stat st;
    if (lstat(file, &st) != 0) {
        if (errno != ENOENT)
            return kRegAccessDenied;
        if (use != kCreate)
            return kNoStore;
    } else if (!S_ISREG(st.st_mode)) {
        return kRegAccessDenied;
    }

    UseOpenWithoutWaiting();
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | (use == kCreate ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(file, &store->db, flags, NULL);
    if (rc != SQLITE_OK) {
        int missing = store->db != NULL && sqlite3_system_errno(store->db) == ENOENT && use != kCreate;
        sqlite3_close_v2(store->db);
        store->db = NULL;
        if (missing)  /* removed since it was looked at */
            return kNoStore;
        return kRegAccessDenied;
    }
    sqlite3_busy_timeout(store->db, kBusyMs);
    /* a store that cannot even be locked and looked at is not ours to use */
    result = Answer(sqlite3_exec(store->db, use == kRead ? "BEGIN" : "BEGIN IMMEDIATE", NULL, NULL, NULL), 0);
    if (result == 0)
        result = CheckStore(store);
    if (result != 0)
        CloseStore(store, result);
    return result;
}

/* ---- Keys ---- */

/* A statement of the call's transaction, or NULL when it cannot be made:
 * then Failed tells why. */
static sqlite3_stmt *Prepare(Store *store, const char *sql)
{
    sqlite3_stmt *st = NULL;
    if (sqlite3_prepare_v2(store->db, sql, -1, &st, NULL) != SQLITE_OK) {
        sqlite3_finalize(st);
        return NULL;
    }
    return st;
}

/* Why a statement could not be made.  In a store without a schema there is
 * nothing to find; in one marked as ours whose tables are not ours, the
 * file is damaged. */
static long Failed(Store *store)
{
    if (store->empty)
        return kRegFileNotFound;
    int rc = sqlite3_errcode(store->db);
    if (rc == SQLITE_ERROR)
        return kRegCorrupt;
    return Answer(rc, store->use != kRead);
}

/* Binds text whose bytes are kept exactly as they are, in whatever code
 * page the caller's strings are. */
static void BindText(sqlite3_stmt *st, int index, const char *text, size_t len)
{
    sqlite3_bind_text64(st, index, text, len, SQLITE_TRANSIENT, SQLITE_UTF8);
}

/* Runs a statement to its end and finalizes it.  With id, the statement
 * looks up one row and its first column goes to *id.  Returns 0,
 * kRegFileNotFound when a lookup found no row, or a registry error. */
static long Run(Store *store, sqlite3_stmt *st, int64_t *id)
{
    if (st == NULL)
        return Failed(store);
    int rc = sqlite3_step(st);
    long result = Answer(rc, store->use != kRead);
    if (rc == SQLITE_ROW && id != NULL)
        *id = sqlite3_column_int64(st, 0);
    else if (rc == SQLITE_DONE && id != NULL)
        result = kRegFileNotFound;
    sqlite3_finalize(st);
    return result;
}

/* Whether the key of the first len bytes of path exists: a row names it,
 * or a key beneath it.  The keys beneath "a\b" are the paths from "a\b\"
 * up to, not including, "a\b]" (']' is the byte after the backslash), a
 * range that the index of paths answers at once.  Returns 0 when it exists,
 * kRegFileNotFound, or a registry error. */
static long FindKey(Store *store, const char *path, size_t len)
{
    sqlite3_stmt *st = Prepare(store, "SELECT 1 FROM keys WHERE path = ?1"
                                      " OR (path >= ?1 || '\\' AND path < ?1 || ']') LIMIT 1");
    if (st != NULL)
        BindText(st, 1, path, len);
    int64_t found;
    return Run(store, st, &found);
}

static long AddKeyRow(Store *store, const char *path, size_t len)
{
    sqlite3_stmt *st = Prepare(store, "INSERT INTO keys (path) VALUES (?1)");
    if (st != NULL)
        BindText(st, 1, path, len);
    return Run(store, st, NULL);
}

/* Adds every level of the key path that does not exist yet, from the top
 * down, so that the levels above a key exist as they do in the registry. */
static long AddKeyPath(Store *store, const char *path)
{
    size_t full = strlen(path);
    for (size_t n = 1; n <= full; n++) {
        if (path[n] != '\\' && path[n] != 0)
            continue;
        long result = FindKey(store, path, n);
        if (result == kRegFileNotFound)
            result = AddKeyRow(store, path, n);
        if (result != 0)
            return result;
    }
    return 0;
}

/* The id of the row that names the key, in *id.  A key known only by a key
 * beneath it gets its row; a key that no longer exists at all was removed
 * from the store since it was opened. */
static long KeyRow(Store *store, const char *path, int64_t *id)
{
    size_t len = strlen(path);
    sqlite3_stmt *st = Prepare(store, "SELECT id FROM keys WHERE path = ?1");
    if (st != NULL)
        BindText(st, 1, path, len);
    long result = Run(store, st, id);
    if (result != kRegFileNotFound)
        return result;
    result = FindKey(store, path, len);
    if (result == kRegFileNotFound)
        return kRegKeyDeleted;
    if (result == 0)
        result = AddKeyRow(store, path, len);
    *id = sqlite3_last_insert_rowid(store->db);
    return result;
}

/* ---- The calls ---- */

/* A key path names levels between backslashes; none may be empty, and none
 * may hold a control character. */
static int IsKeyPath(const char *subkey)
{
    size_t n = strlen(subkey);
    if (n == 0 || n >= kKeyPathSize || subkey[0] == '\\' || subkey[n - 1] == '\\' ||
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
    Store store;
    long result = OpenStore(&store, kCreate);
    if (result == kNoStore)  /* its folder could not be made */
        result = kRegAccessDenied;
    if (result != 0)
        return result;
    if (store.empty)
        result = Exec(&store, kSchema);
    if (result == 0)
        result = AddKeyPath(&store, subkey);
    result = CloseStore(&store, result);
    if (result != 0)
        return result;
    return OpenHandle(subkey, 1, key);
}

long PlatformRegOpenKeyForQuery(const char *subkey, PlatformKey *key)
{
    *key = NULL;
    if (!IsKeyPath(subkey))
        return kRegFileNotFound;
    Store store;
    long result = OpenStore(&store, kRead);
    if (result == kNoStore)
        result = kRegFileNotFound;
    if (result != 0)
        return result;
    result = CloseStore(&store, FindKey(&store, subkey, strlen(subkey)));
    if (result != 0)
        return result;
    return OpenHandle(subkey, 0, key);
}

long PlatformRegSetValue(PlatformKey key, const char *name, uint32_t type,
                         const void *data, uint32_t len)
{
    StoreHandle *handle = (StoreHandle *)key;
    if (handle == NULL)
        return kRegInvalidHandle;
    if (!handle->writable)
        return kRegAccessDenied;
    if (name == NULL)
        name = "";
    if (len > 0 && data == NULL)
        return kRegInvalidParameter;
    Store store;
    long result = OpenStore(&store, kChange);
    if (result == kNoStore)  /* the store was removed since the key was opened */
        result = kRegKeyDeleted;
    if (result != 0)
        return result;
    int64_t id = 0;
    if (store.empty)
        result = kRegKeyDeleted;
    else
        result = KeyRow(&store, handle->path, &id);
    if (result == 0) {
        /* the name keeps the spelling it was first given */
        sqlite3_stmt *st = Prepare(&store, "INSERT INTO key_values (key, name, type, data) VALUES (?1, ?2, ?3, ?4)"
                                           " ON CONFLICT (key, name) DO UPDATE SET type = excluded.type,"
                                           " data = excluded.data");
        if (st != NULL) {
            sqlite3_bind_int64(st, 1, id);
            BindText(st, 2, name, strlen(name));
            sqlite3_bind_int64(st, 3, type);
            /* a blob of no bytes still needs a pointer, or it binds NULL */
            sqlite3_bind_blob64(st, 4, len ? data : "", len, SQLITE_STATIC);
        }
        result = Run(&store, st, NULL);
    }
    return CloseStore(&store, result);
}

long PlatformRegQueryValue(PlatformKey key, const char *name, uint32_t *type,
                           void *data, uint32_t *len)
{
    StoreHandle *handle = (StoreHandle *)key;
    if (handle == NULL)
        return kRegInvalidHandle;
    if (name == NULL)
        name = "";
    Store store;
    long result = OpenStore(&store, kRead);
    if (result == kNoStore)
        result = kRegFileNotFound;
    if (result != 0)
        return result;
    /* The data are read only when they fit: length() of a blob is known
     * without reading it, so a value far larger than the caller's buffer
     * costs no more than a small one. */
    sqlite3_stmt *st = Prepare(&store, "SELECT v.type, length(v.data), CASE WHEN length(v.data) <= ?3"
                                       " THEN v.data END FROM keys k JOIN key_values v ON v.key = k.id"
                                       " WHERE k.path = ?1 AND v.name = ?2");
    if (st == NULL)
        return CloseStore(&store, Failed(&store));
    BindText(st, 1, handle->path, strlen(handle->path));
    BindText(st, 2, name, strlen(name));
    sqlite3_bind_int64(st, 3, data != NULL ? (int64_t)*len : -1);
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        uint32_t stored = (uint32_t)sqlite3_column_int64(st, 1);
        if (type)
            *type = (uint32_t)sqlite3_column_int64(st, 0);
        if (data != NULL && *len < stored) {
            result = kRegMoreData;
        } else if (data != NULL && stored > 0) {
            const void *bytes = sqlite3_column_blob(st, 2);
            if (bytes == NULL || (uint32_t)sqlite3_column_bytes(st, 2) != stored)
                result = Answer(sqlite3_errcode(store.db), 0);
            else
                memcpy(data, bytes, stored);
        }
        if (result == 0 || result == kRegMoreData)
            *len = stored;
    } else if (rc == SQLITE_DONE) {
        result = kRegFileNotFound;
    } else {
        result = Answer(rc, 0);
    }
    sqlite3_finalize(st);
    /* the read is done: only a failure to end it can change the answer */
    long ended = CloseStore(&store, 0);
    return result != 0 ? result : ended;
}

long PlatformRegCloseKey(PlatformKey key)
{
    if (key == NULL)
        return kRegInvalidHandle;
    free(key);
    return 0;
}
