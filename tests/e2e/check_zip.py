#!/usr/bin/env python3
"""Makes the Windows zip with CPack, as make dist does, and checks it as a
modder gets it.

    check_zip.py --build DIR --cpack CPACK --version X.Y.Z --objdump OBJDUMP
                 --icon DRAWN.ico --work DIR

The zip must hold one folder with the four programs, the readme, the
licence, the notices of the code of others they carry and kdat's
PowerShell completion, and nothing else, and SHA256SUMS must be beside it; the texts must have Windows line ends; each
program must carry a version resource that Windows can show (product
Lumivane, its own description, the build's version), need no DLL that a
stock Windows lacks, be large-address-aware, and preflight.exe must keep
its icon.  The zip is then
unpacked into a fresh folder, and the programs are run from there under
Wine with nothing else present: the extractor on the sample archive, put
beside it, must give the sample's tree and write nothing else.

The test run's Wine prefix comes in WINEPREFIX.
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import zipfile

import check_icon
import harness
import sample
import sha256sums

PROGRAMS = ["unpacker.exe", "preflight.exe", "aftercare.exe", "kdat.exe", "kdatview.exe"]
# kdat-completion.ps1: PowerShell's completion, written when it is loaded
# by the kdat.exe beside it (its run below)
TEXTS = ["README.txt", "LICENSE.txt", "THIRD-PARTY-NOTICES.txt", "kdat-completion.ps1"]
# DLLs that every Windows has (bcrypt.dll, the system's random source and
# hashes, since Vista); anything else would have to ship in the zip
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "user32.dll", "comdlg32.dll", "advapi32.dll",
               "gdi32.dll", "shell32.dll", "bcrypt.dll", "comctl32.dll", "ole32.dll", "shlwapi.dll"}

# Each program started from the unpacked folder: its arguments, and a line
# that its output must hold (each loads on its own or prints nothing).
RUNS = [
    ("unpacker.exe", ["sample.dat"], None),
    ("preflight.exe", [], "Lumivane Installer Version 2"),
    ("aftercare.exe", [], "Cleaning up installation files"),
    ("kdat.exe", ["test", "sample.dat"],
     "sample.dat: %d entries, no damage found" % len(sample.description()["entries"])),
    ("kdat.exe", ["completion", "powershell"], "Register-ArgumentCompleter -Native -CommandName kdat, kdat.exe -ScriptBlock {"),
]


def make_zip(args, out_dir):
    proc = subprocess.run([args.cpack, "-G", "ZIP", "-B", out_dir,
                           "--config", os.path.join(args.build, "CPackConfig.cmake")],
                          cwd=args.build, capture_output=True, text=True)
    if proc.returncode != 0:
        raise SystemExit("cpack failed:\n" + proc.stdout + proc.stderr)
    return sorted(n for n in os.listdir(out_dir) if n.endswith(".zip"))


def align(pos):
    return (pos + 3) & ~3


def parse_version_node(data, pos):
    """One node of a VS_VERSIONINFO tree at pos: (key, value, children) and
    the position after it.  A text value (type 1) is decoded; any other is
    left as bytes."""
    length, value_len, kind = struct.unpack_from("<HHH", data, pos)
    end = pos + length
    key_end = pos + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[pos + 6:key_end].decode("utf-16-le")
    p = align(key_end + 2)
    if kind == 1:
        value = data[p:p + 2 * value_len].decode("utf-16-le").rstrip("\0")
        p += 2 * value_len
    else:
        value = data[p:p + value_len]
        p += value_len
    children = []
    p = align(p)
    while p < end:
        child, p = parse_version_node(data, p)
        children.append(child)
        p = align(p)
    return (key, value, children), end


def version_problems(exe, version):
    """What is wrong with the version resource of exe, and its description."""
    name = os.path.basename(exe)
    proc = subprocess.run(["wrestool", "-x", "--raw", "-t", "16", exe], capture_output=True)
    if proc.returncode != 0 or not proc.stdout:
        return ["%s: no version resource" % name], None
    (key, fixed, blocks), _ = parse_version_node(proc.stdout, 0)
    problems = []
    if key != "VS_VERSION_INFO":
        problems.append("%s: the version resource is a %r" % (name, key))
    numbers = [int(n) for n in version.split(".")]
    want_ms, want_ls = (numbers[0] << 16) | numbers[1], numbers[2] << 16
    sig, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    if sig != 0xFEEF04BD or (file_ms, file_ls, product_ms, product_ls) != (want_ms, want_ls) * 2:
        problems.append("%s: the fixed version numbers are %08x.%08x / %08x.%08x, want %08x.%08x"
                        % (name, file_ms, file_ls, product_ms, product_ls, want_ms, want_ls))
    tables = {}
    translations = []
    for block_key, _, children in blocks:
        if block_key == "StringFileInfo":
            for table_key, _, strings in children:
                tables[table_key.lower()] = {k: v for k, v, _ in strings}
        elif block_key == "VarFileInfo":
            for var_key, value, _ in children:
                if var_key == "Translation":
                    for i in range(0, len(value), 4):
                        translations.append("%04x%04x" % struct.unpack_from("<HH", value, i))
    # Windows shows the string table that the translation names
    shown = [tables[t] for t in translations if t in tables]
    if not shown:
        problems.append("%s: no string table for the translations %r (tables %r)"
                        % (name, translations, sorted(tables)))
        return problems, None
    strings = shown[0]
    want = {"ProductName": "Lumivane", "FileVersion": version, "ProductVersion": version,
            "OriginalFilename": name}
    for k, v in want.items():
        if strings.get(k) != v:
            problems.append("%s: %s is %r, want %r" % (name, k, strings.get(k), v))
    description = strings.get("FileDescription", "")
    if not description:
        problems.append("%s: no FileDescription" % name)
    return problems, description


def import_problems(objdump, exe):
    listing = subprocess.run([objdump, "-p", exe], capture_output=True, text=True, check=True).stdout
    dlls = [line.split(":", 1)[1].strip() for line in listing.splitlines()
            if line.strip().startswith("DLL Name:")]
    extra = [d for d in dlls if d.lower() not in SYSTEM_DLLS]
    if not dlls or extra:
        return ["%s needs %s, which a stock Windows lacks (it imports %s)"
                % (os.path.basename(exe), ", ".join(extra) or "an import table", ", ".join(dlls))]
    return []


IMAGE_FILE_LARGE_ADDRESS_AWARE = 0x0020


def address_problems(exe):
    """A 32-bit program sees 4 GB under 64-bit Windows only when its COFF
    header says it can handle addresses past 2 GB."""
    with open(exe, "rb") as f:
        image = f.read(4096)
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        return ["%s has no PE header" % os.path.basename(exe)]
    characteristics = struct.unpack_from("<H", image, pe + 4 + 18)[0]
    if not characteristics & IMAGE_FILE_LARGE_ADDRESS_AWARE:
        return ["%s is not large-address-aware (COFF characteristics %#06x)"
                % (os.path.basename(exe), characteristics)]
    return []


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--cpack", required=True)
    ap.add_argument("--version", required=True)
    ap.add_argument("--objdump", required=True)
    ap.add_argument("--icon", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args(argv[1:])

    work = os.path.realpath(args.work)
    if os.path.lexists(work):
        shutil.rmtree(work)
    os.makedirs(work)
    problems = []

    top = "Lumivane-%s-win32" % args.version
    zips = make_zip(args, os.path.join(work, "cpack"))
    if zips != [top + ".zip"]:
        raise SystemExit("cpack made %r, want %r" % (zips, [top + ".zip"]))
    problems += sha256sums.problems(os.path.join(work, "cpack", zips[0]))
    with zipfile.ZipFile(os.path.join(work, "cpack", zips[0])) as z:
        files = sorted(n for n in z.namelist() if not n.endswith("/"))
        want = sorted(top + "/" + n for n in PROGRAMS + TEXTS)
        if files != want:
            raise SystemExit("the zip holds %r, want %r" % (files, want))
        unpacked = os.path.join(work, "unpacked")
        z.extractall(unpacked)
    folder = os.path.join(unpacked, top)

    for name in TEXTS:
        with open(os.path.join(folder, name), "rb") as f:
            text = f.read()
        if not text or text.count(b"\n") != text.count(b"\r\n"):
            problems.append("%s does not have Windows line ends throughout" % name)
    with open(os.path.join(harness.SOURCE_DIR, "LICENSE"), "rb") as f:
        licence = f.read()
    with open(os.path.join(folder, "LICENSE.txt"), "rb") as f:
        if f.read().replace(b"\r\n", b"\n") != licence:
            problems.append("LICENSE.txt is not the project's LICENSE")
    # what it says is checked against the programs' links (check_notices.py)
    with open(os.path.join(args.build, "dist-text", "THIRD-PARTY-NOTICES.txt"), "rb") as f:
        with open(os.path.join(folder, "THIRD-PARTY-NOTICES.txt"), "rb") as g:
            if f.read() != g.read():
                problems.append("THIRD-PARTY-NOTICES.txt is not the one the build made")

    with open(os.path.join(folder, "kdat-completion.ps1"), "rb") as f:
        if b"(Join-Path $PSScriptRoot 'kdat.exe') completion powershell" not in f.read():
            problems.append("kdat-completion.ps1 does not load the completion of the kdat.exe beside it")

    descriptions = {}
    for name in PROGRAMS:
        exe = os.path.join(folder, name)
        found, descriptions[name] = version_problems(exe, args.version)
        problems += found
        problems += import_problems(args.objdump, exe)
        problems += address_problems(exe)
    if len(set(descriptions.values())) != len(PROGRAMS):
        problems.append("the programs do not each have a description of their own: %r" % descriptions)
    if check_icon.main(["check_icon.py", os.path.join(folder, "preflight.exe"), args.icon]) != 0:
        problems.append("preflight.exe in the zip lost its icon (see above)")

    # The folder as unpacked, the archive beside the programs, nothing else.
    before = harness.list_tree(folder)
    sample.write(os.path.join(folder, "sample.dat"))
    for name, run_args, want_line in RUNS:
        code, out, err = harness.run("wine", os.path.join(folder, name), run_args, cwd=folder,
                                     out_path=os.path.join(work, name + ".out"))
        if want_line is None:
            problems += ["%s: %s" % (name, p) for p in sample.check_extraction(code, out, err, folder)]
        elif code != 0 or want_line not in out.splitlines():
            problems.append("%s run from the unpacked folder: exit code %d, want 0 and the line %r;"
                            " it printed:\n%s%s" % (name, code, want_line, out, err))
    after = harness.list_tree(folder)
    made = set(after) - set(before) - set(sample.tree()) - {"sample.dat"}
    changed = [p for p in before if after.get(p) != before[p]]
    if made or changed:
        problems.append("the programs wrote beside themselves: new %r, changed %r"
                        % (sorted(made), changed))

    if problems:
        print("\n".join(problems))
        return 1
    shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
