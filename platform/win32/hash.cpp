/* hash.cpp -- SHA-256 through the system's CNG (bcrypt.dll), on Windows. */
#include "platform.h"

#include <new>

#include <windows.h>
#include <bcrypt.h>

struct PlatformHasher {
    BCRYPT_HASH_HANDLE hash;
    bool failed;
};

/* The provider is opened once and kept for the process: opening it is the
 * costly step, and one provider serves hashers on any number of threads. */
static BCRYPT_ALG_HANDLE Provider(void)
{
    static BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE p = NULL;
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&p, BCRYPT_SHA256_ALGORITHM, NULL, 0)))
            p = NULL;
        return p;
    }();
    return provider;
}

PlatformHasher *PlatformHashBegin(void)
{
    BCRYPT_ALG_HANDLE provider = Provider();
    if (provider == NULL)
        return NULL;
    BCRYPT_HASH_HANDLE hash = NULL;
    /* no object buffer: the system allocates the hash's state itself */
    if (!BCRYPT_SUCCESS(BCryptCreateHash(provider, &hash, NULL, 0, NULL, 0, 0)))
        return NULL;
    PlatformHasher *hasher = new (std::nothrow) PlatformHasher{hash, false};
    if (hasher == NULL)
        BCryptDestroyHash(hash);
    return hasher;
}

int PlatformHashUpdate(PlatformHasher *hasher, const void *data, size_t n)
{
    const unsigned char *p = (const unsigned char *)data;
    while (!hasher->failed && n != 0) {
        ULONG piece = n > 0x40000000 ? 0x40000000 : (ULONG)n;  /* what one call takes */
        if (!BCRYPT_SUCCESS(BCryptHashData(hasher->hash, (PUCHAR)p, piece, 0)))
            hasher->failed = true;
        p += piece;
        n -= piece;
    }
    return hasher->failed ? -1 : 0;
}

int PlatformHashFinish(PlatformHasher *hasher, unsigned char *digest)
{
    bool ok = !hasher->failed && BCRYPT_SUCCESS(BCryptFinishHash(hasher->hash, digest, kSha256Bytes, 0));
    BCryptDestroyHash(hasher->hash);
    delete hasher;
    return ok ? 0 : -1;
}
