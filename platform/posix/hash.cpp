/* hash.cpp -- SHA-256 through libcrypto, on Linux. */
#include "platform.h"

#include <new>

#include <openssl/evp.h>

struct PlatformHasher {
    EVP_MD_CTX *context;
    bool failed;
};

/* Fetched once: an implicit fetch on every hasher would search the
 * providers each time, which many small entries would feel. */
static const EVP_MD *Sha256(void)
{
    static EVP_MD *md = EVP_MD_fetch(NULL, "SHA256", NULL);
    return md;
}

PlatformHasher *PlatformHashBegin(void)
{
    const EVP_MD *md = Sha256();
    if (md == NULL)
        return NULL;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    if (context == NULL)
        return NULL;
    PlatformHasher *hasher = new (std::nothrow) PlatformHasher{context, false};
    if (hasher == NULL || EVP_DigestInit_ex2(context, md, NULL) != 1) {
        EVP_MD_CTX_free(context);
        delete hasher;
        return NULL;
    }
    return hasher;
}

int PlatformHashUpdate(PlatformHasher *hasher, const void *data, size_t n)
{
    if (!hasher->failed && n != 0 && EVP_DigestUpdate(hasher->context, data, n) != 1)
        hasher->failed = true;
    return hasher->failed ? -1 : 0;
}

int PlatformHashFinish(PlatformHasher *hasher, unsigned char *digest)
{
    unsigned int length = 0;
    bool ok = !hasher->failed && EVP_DigestFinal_ex(hasher->context, digest, &length) == 1 &&
              length == kSha256Bytes;
    EVP_MD_CTX_free(hasher->context);
    delete hasher;
    return ok ? 0 : -1;
}
