#!/usr/bin/env python3
"""Writes a package again so that its bytes depend on its files alone,
whoever makes it (release_files.cmake runs it on what CPack made).

    fixed_package.py PACKAGE.zip|PACKAGE.deb

A zip: CPack takes its files in the order the file system lists them and
records the uid and gid of whoever packs them.  Its entries are sorted by
name; each is given the time of SOURCE_DATE_EPOCH (as UTC: a zip keeps no
zone), the mode 0755 when it was executable and 0644 otherwise, as made on
a Unix system, and no extra fields (which would carry the uid, the gid and
more times); all are deflated at level 9.

A .deb: the tar files inside are CPack's own, with fixed times, owners and
modes, but the headers of the ar archive around them take the modes of
the files CPack wrote, and so the umask of whoever ran it.  They are given
0644, as dpkg-deb writes them.
"""

import os
import sys
import time
import zipfile


def fix_zip(path):
    epoch = int(os.environ["SOURCE_DATE_EPOCH"])
    # a zip's time cannot be before 1980
    stamp = time.gmtime(max(epoch, 315532800))[:6]
    with zipfile.ZipFile(path) as z:
        entries = sorted((info.filename, info.external_attr >> 16, z.read(info))
                         for info in z.infolist())
    fixed = path + ".fixed"
    with zipfile.ZipFile(fixed, "w") as z:
        for name, mode, data in entries:
            info = zipfile.ZipInfo(name, date_time=stamp)
            info.create_system = 3
            if name.endswith("/"):
                info.external_attr = (0o40755 << 16) | 0x10
            else:
                info.external_attr = (0o100755 if mode & 0o111 else 0o100644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data, compresslevel=9)
    os.replace(fixed, path)


AR_MAGIC = b"!<arch>\n"
AR_HEADER = 60
# name 16, time 12, uid 6, gid 6, then the mode's 8 bytes, in octal
AR_MODE = slice(40, 48)


def fix_deb(path):
    with open(path, "rb") as f:
        data = bytearray(f.read())
    if data[:len(AR_MAGIC)] != AR_MAGIC:
        raise SystemExit("%s is not an ar archive" % path)
    pos = len(AR_MAGIC)
    while pos < len(data):
        header = data[pos:pos + AR_HEADER]
        if len(header) != AR_HEADER or header[58:60] != b"`\n":
            raise SystemExit("%s: a broken ar header at byte %d" % (path, pos))
        header[AR_MODE] = b"100644".ljust(8)
        data[pos:pos + AR_HEADER] = header
        size = int(header[48:58].decode("ascii"))
        pos += AR_HEADER + size + (size & 1)
    with open(path + ".fixed", "wb") as f:
        f.write(data)
    os.replace(path + ".fixed", path)


def main(argv):
    path = argv[1]
    if path.endswith(".zip"):
        fix_zip(path)
    elif path.endswith(".deb"):
        fix_deb(path)
    else:
        raise SystemExit("fixed_package.py: neither a zip nor a .deb: %s" % path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
