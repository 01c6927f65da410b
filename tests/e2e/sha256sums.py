"""The SHA256SUMS that make dist and make deb write beside each package
(packaging/release_files.cmake), as sha256sum writes it and `sha256sum -c`
reads it: the package's SHA-256 in hex, two spaces, its name."""

import hashlib
import os


def problems(package):
    """What is wrong with the SHA256SUMS beside package."""
    sums = os.path.join(os.path.dirname(package), "SHA256SUMS")
    if not os.path.isfile(sums):
        return ["no SHA256SUMS beside %s" % package]
    with open(package, "rb") as f:
        want = "%s  %s\n" % (hashlib.sha256(f.read()).hexdigest(), os.path.basename(package))
    with open(sums, encoding="utf-8") as f:
        got = f.read()
    return [] if got == want else ["SHA256SUMS is %r, want %r" % (got, want)]
