"""The code of others that the programs are built from, one entry a
library: the one list that the notices of both packages are made from
(packaging/notices.py) and that the link of each build is checked
against (tests/e2e/check_notices.py).

Each file that a build's programs were compiled or linked from, and that
lies outside this tree, belongs to the first entry that claims it: by the
Debian package that installed it (`package`, a glob of package names),
narrowed to some of that package's files where one package holds more
than one library (`files`, globs of the real path), or by a path of this
tree (`local`, globs below the source folder: what tools/ builds into
build/deps/).  A file that no entry claims fails the check: a new library
comes with its entry here.

A library is *carried* by a build when a program of that build holds its
code: a static library or an object file in the link, or, for a library
of headers only (`code_in_headers`), one of its headers compiled.  A
shared library is never carried (the .deb depends on its package), nor
are headers that only declare what a library holds.  An entry marked
`shared` must have no code in any program: its static library linked is
a failure.

`notice`: for a library whose licence asks that its notice go with the
programs, the paragraphs of /usr/share/doc/PACKAGE/copyright (Debian's
machine-readable format) that make it, named by the first glob of their
Files field; `builds` says whose programs carry it (win32: the zip's
THIRD-PARTY-NOTICES.txt; native: the .deb's copyright, where `deb_files`
is its Files field).  The check fails when a build carries a library that
this list does not give that build's notice, or gives a notice the build
does not carry.  A library whose licence asks no notice of a program
built with it has `why` instead; those with `builds` are named at the end of that build's
notices.
"""

LIBRARIES = [
    {
        "name": "libdeflate",
        "package": "libdeflate-dev",
        # the Windows build's, built from Debian's source of the same version
        "local": ["build/deps/libdeflate-win32/*"],
        "notice": ["*"],
        "builds": ["win32"],
    },
    {
        "name": "zlib",
        "package": "libz-mingw-w64-dev",
        "notice": ["*"],
        "builds": ["win32"],
    },
    {
        "name": "CLI11",
        "package": "libcli11-dev",
        "code_in_headers": True,
        "notice": ["*"],
        "builds": ["win32", "native"],
        "deb_files": "CLI/*",
    },
    {
        "name": "winpthreads",
        "package": "mingw-w64-i686-dev",
        "files": ["*/libwinpthread.a", "*/libpthread.a", "*/include/pthread*.h",
                  "*/include/sched.h", "*/include/semaphore.h"],
        "notice": ["mingw-w64-libraries/winpthreads/*",
                   "mingw-w64-libraries/winpthreads/include/pthread.h",
                   "mingw-w64-libraries/winpthreads/src/clock.c",
                   "mingw-w64-libraries/winpthreads/src/libgcc/dll_math.c"],
        "builds": ["win32"],
    },
    {
        # the C runtime's start-up code, libmingwex (printf's formatting,
        # the maths) and the import libraries of the system's DLLs
        "name": "mingw-w64 runtime",
        "package": "mingw-w64-i686-dev",
        "files": ["*/lib/crt2.o", "*/lib/libmingw32.a", "*/lib/libmingwex.a", "*/lib/libmsvcrt.a",
                  "*/lib/libmoldname.a", "*/include/*"] +
                 ["*/lib/lib%s.a" % dll for dll in ("kernel32", "user32", "gdi32", "advapi32",
                                                    "shell32", "comdlg32", "bcrypt", "ole32",
                                                    "oleaut32", "uuid", "winspool")],
        "notice": ["*", "mingw-w64-crt/crt/*", "mingw-w64-crt/gdtoa/*",
                   "mingw-w64-crt/gdtoa/qnan.c", "mingw-w64-crt/misc/basename.c",
                   "mingw-w64-crt/math/s_erf.c"],
        "builds": ["win32"],
    },
    {
        "name": "mingw-w64 headers",
        "package": "mingw-w64-common",
        "why": "the headers of the Windows API and the C runtime: declarations only",
    },
    {
        "name": "GCC runtime (libgcc, libstdc++)",
        "package": "*gcc-*|*g++-*|libstdc++-*-dev|cpp-*",
        "builds": ["win32"],
        "why": "GPL-3 with the GCC Runtime Library Exception, which lets a program "
               "compiled by GCC be conveyed under terms of its own choice",
    },
    {
        "name": "GNU C Library",
        "package": "libc6-dev|libc6|linux-libc-dev",
        "why": "its start-up files and static parts are under the LGPL's exception "
               "for linking; the rest is the shared library the .deb depends on",
    },
    {
        "name": "the Linux build's shared libraries",
        "package": "zlib1g-dev|libsqlite3-dev|libssl-dev|libfuse3-dev",
        "shared": True,
        "why": "only their headers are compiled; the .deb depends on their packages",
    },
]
