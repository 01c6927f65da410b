/* native.cpp -- the calls of Windows' native layer (see native.h). */
#include "native.h"

#include <string.h>

namespace native {
namespace {

struct IoStatus {
    union {
        Status status;
        void *pointer;
    };
    ULONG_PTR information;
};

typedef Status(WINAPI *ReadFileCall)(HANDLE, HANDLE, void *, void *, IoStatus *, void *, ULONG,
                                     LARGE_INTEGER *, ULONG *);
typedef Status(WINAPI *SetInformationFileCall)(HANDLE, IoStatus *, void *, ULONG, int);
typedef Status(WINAPI *QueryVolumeInformationCall)(HANDLE, IoStatus *, void *, ULONG, int);

FARPROC Lookup(const char *name)
{
    return GetProcAddress(GetModuleHandleA("ntdll.dll"), name);
}

const int kFileLinkInformation = 11;
const int kFileFsFullSizeInformation = 7;
const Status kPending = 0x103, kEndOfFile = (Status)0xC0000011, kNotFound = (Status)0xC0000225;

}  // namespace

Status ReadAt(HANDLE handle, void *buf, ULONG len, uint64_t offset, ULONG *got)
{
    static ReadFileCall read = (ReadFileCall)(void *)Lookup("NtReadFile");
    *got = 0;
    if (read == NULL)
        return kNotFound;
    IoStatus io = {};
    LARGE_INTEGER at;
    at.QuadPart = (LONGLONG)offset;
    Status s = read(handle, NULL, NULL, NULL, &io, buf, len, &at, NULL);
    if (s == kPending) {
        WaitForSingleObject(handle, INFINITE);
        s = io.status;
    }
    if (s == kEndOfFile)
        return 0;
    if (s == 0)
        *got = (ULONG)io.information;
    return s;
}

Status LinkInto(HANDLE handle, HANDLE folder, const WCHAR *name, ULONG name_bytes)
{
    static SetInformationFileCall set = (SetInformationFileCall)(void *)Lookup("NtSetInformationFile");
    struct {
        BOOLEAN replace_if_exists;
        HANDLE root;
        ULONG name_bytes;
        WCHAR name[MAX_PATH + 8];
    } link;
    if (set == NULL)
        return kNotFound;
    if (name_bytes > sizeof link.name)
        return (Status)0xC0000033;  /* an invalid name */
    link.replace_if_exists = FALSE;
    link.root = folder;
    link.name_bytes = name_bytes;
    memcpy(link.name, name, name_bytes);
    IoStatus io;
    return set(handle, &io, &link, (ULONG)(offsetof(decltype(link), name) + name_bytes), kFileLinkInformation);
}

bool FreeBytes(HANDLE handle, uint64_t *free)
{
    static QueryVolumeInformationCall query =
        (QueryVolumeInformationCall)(void *)Lookup("NtQueryVolumeInformationFile");
    struct {
        LARGE_INTEGER total_units;
        LARGE_INTEGER caller_available_units;  /* within the user's quota */
        LARGE_INTEGER actual_available_units;
        ULONG sectors_per_unit;
        ULONG bytes_per_sector;
    } space;
    IoStatus io;
    if (query == NULL || query(handle, &io, &space, sizeof space, kFileFsFullSizeInformation) != 0)
        return false;
    *free = (uint64_t)space.caller_available_units.QuadPart * space.sectors_per_unit * space.bytes_per_sector;
    return true;
}

bool RefusedOnVolume(Status s)
{
    /* A system that would not link a file that goes with its handle
     * (delete pending) refuses it for every file alike. */
    const Status kNotImplemented = (Status)0xC0000002, kInvalidInfoClass = (Status)0xC0000003,
                 kInvalidDeviceRequest = (Status)0xC0000010, kDeletePending = (Status)0xC0000056,
                 kNotSupported = (Status)0xC00000BB, kNotSameDevice = (Status)0xC00000D4;
    return s == kNotImplemented || s == kInvalidInfoClass || s == kInvalidDeviceRequest ||
           s == kDeletePending || s == kNotSupported || s == kNotSameDevice || s == kNotFound;
}

}  // namespace native
