#!/usr/bin/env python3
"""kdat's shell completion, as a user at a shell meets it.

    check_completion.py --kdat KDAT --work DIR

bash: the script `kdat completion bash` writes is sourced and its function
driven as bash drives it at a TAB (COMP_WORDS and COMP_CWORD set, COMPREPLY
read), case by case, in a folder that holds an archive, another file and a
folder.  zsh and PowerShell: each script is checked by the shell's own
parser (`zsh -n`; PowerShell's Parser.ParseInput) where that shell is
installed; a shell that is not is a stated skip.  The scripts must name
every command that `kdat --help` lists: they are written from kdat's
parser, not from a list of their own.
"""

import argparse
import os
import shutil
import subprocess
import sys

# The words typed (the last is the one the cursor is in) and what TAB must
# offer there, exactly.
BASH_CASES = [
    (["ex"], ["extract"]),
    (["extract", "--ov"], ["--overwrite"]),
    (["extract", ""], ["game.dat", "mods"]),             # an archive: .dat files and folders
    (["list", "GA"], []),                                # the name's case as typed
    (["-v", "list", ""], ["game.dat", "mods"]),          # an option before the command
    (["extract", "game.dat", "-C", ""], ["mods"]),       # -C takes a folder
    (["pack", ""], ["mods"]),                            # pack takes a folder
    (["pack", "mods", "-o", "n"], ["notes.txt"]),        # -o any file
    (["extract", "game.dat", ""], []),                   # a pattern: nothing to offer
    (["patch", "s"], ["show"]),                          # a command of a group
    (["patch", "show", ""], ["game.dat", "mods", "notes.txt"]),
    (["merge", "game.dat", "mods/a.dat", ""], ["game.dat", "mods"]),  # MOD... repeats
    (["zzz"], []),
]

DRIVER = r"""
source "$1"
shift
COMP_WORDS=(kdat "$@")
COMP_CWORD=$#
_kdat_complete
printf '%s\n' "${COMPREPLY[@]}"
"""


def commands(kdat):
    out = subprocess.run([kdat, "--help"], capture_output=True, text=True, check=True).stdout
    lines = out.split("Subcommands:\n", 1)[1].splitlines()
    return [line.split()[0] for line in lines if line.startswith("  ")]


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--kdat", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args(argv)
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    tree = os.path.join(work, "tree")
    os.makedirs(os.path.join(tree, "mods"))
    for name in ("game.dat", "notes.txt", "mods/a.dat"):
        open(os.path.join(tree, name), "wb").close()
    problems = []
    names = commands(args.kdat)
    if not names:
        problems.append("kdat --help lists no command: nothing to check")
    scripts = {}
    for shell in ("bash", "zsh", "powershell"):
        path = os.path.join(work, "kdat." + shell)
        run = subprocess.run([args.kdat, "completion", shell], capture_output=True)
        if run.returncode != 0 or not run.stdout:
            problems.append("kdat completion %s: status %d, %d bytes" % (shell, run.returncode, len(run.stdout)))
        with open(path, "wb") as f:
            f.write(run.stdout)
        scripts[shell] = path
        text = run.stdout.decode()
        for n in names:
            if "'%s'" % n not in text and " %s " % n not in text and " %s'" % n not in text:
                problems.append("the %s script does not name the command %s" % (shell, n))

    for words, want in BASH_CASES:
        got = subprocess.run(["bash", "-c", DRIVER, "driver", scripts["bash"]] + words, cwd=tree,
                             capture_output=True, text=True)
        offered = sorted(line.rstrip("/") for line in got.stdout.splitlines() if line)
        if got.returncode != 0 or got.stderr or offered != sorted(want):
            problems.append("bash: kdat %s<TAB> offered %s, not %s%s" % (
                " ".join(words), offered, sorted(want), (" (" + got.stderr.strip() + ")") if got.stderr else ""))

    if shutil.which("zsh"):
        got = subprocess.run(["zsh", "-n", scripts["zsh"]], capture_output=True, text=True)
        if got.returncode != 0:
            problems.append("zsh -n: " + got.stderr.strip())
    else:
        print("SKIP zsh: not installed here; its script was written but not parsed")
    pwsh = shutil.which("pwsh")
    if pwsh:
        check = ("$e = $null; [System.Management.Automation.Language.Parser]::ParseFile('%s', [ref]$null, [ref]$e)"
                 " | Out-Null; if ($e) { $e; exit 1 }" % scripts["powershell"])
        got = subprocess.run([pwsh, "-NoProfile", "-Command", check], capture_output=True, text=True)
        if got.returncode != 0:
            problems.append("PowerShell's parser: " + (got.stdout + got.stderr).strip())
    else:
        print("SKIP powershell: pwsh is not installed here; its script was written but not parsed")

    for p in problems:
        print("FAIL " + p)
    if not problems:
        print("ok: %d bash cases; the scripts name all %d commands" % (len(BASH_CASES), len(names)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
