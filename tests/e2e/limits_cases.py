"""Runs that meet a limit of the machine, on one processor and on all.

The workers that read, inflate and write ahead of unpacker's writer must
never make a run end anywhere else than where a run on one processor ends:
whatever they hold when the writer's step fails for want of it is given
back, and the step taken again, and what the first try met is not said.
So each case runs unpacker twice under the same limit, once held to one
processor and once as the machine is, and the two must print the same
last line and the same standard error and leave the same files, of the
same sizes; then kdat extract, test and sum, each twice, whose standard
output and error, exit status and files must be the same on one processor
and on all.  unpacker's
one-processor run must meet the limit (or, where said, pass it), or the
case would test nothing.

Fields of a case:
  archive   a description for tools/kdat.py (built once, kept beside the runs)
  limit     one of: {"inodes": N} a disk of its own (tmpfs) with N inodes;
            {"disk": BYTES} a disk with that much room beyond the archive;
            {"address_space": MIB} RLIMIT_AS, or "least" with "margin_kib":
            the least one processor's run needs, plus the margin;
            {"descriptors": N} RLIMIT_NOFILE
  one_core  "stops" (unpacker's run must end on an ERROR line) or "completes"
  only      "native" or "wine"
"""

CASES = []


def case(name, **fields):
    fields["name"] = name
    CASES.append(fields)


def many(count, every, large):
    """count entries t00000..., every `every`-th of them large (compressed,
    written ahead where the workers may), the others a few bytes."""
    entries = []
    for i in range(count):
        if i % every == 0:
            entries.append({"name": "t%05d" % i, "repeat": ["line %05d of a large one\n" % i, large // 26],
                            "zlib": 6})
        else:
            entries.append({"name": "t%05d" % i, "text": "small %05d\n" % i})
    return {"entries": entries}


# Eight thousand entries, some of 40 KiB: a disk of fewer inodes stops the
# run.  Files written ahead take inodes that the entries in order need.
EIGHT_THOUSAND = many(8000, 5, 40 * 1024)
for inodes in (5000, 3000):
    case("inodes_%d" % inodes, archive=EIGHT_THOUSAND, limit={"inodes": inodes}, one_core="stops")

# A disk with room for part of the output only.
case("disk_blocks", archive=many(3000, 3, 40 * 1024), limit={"disk": 24 << 20}, one_core="stops")

# An address space that one processor's run fits into: an entry of 40 MB
# among many of 2 MB.  The workers' region and blocks must give way.
MEMORY = {"entries": [{"name": "m%03d" % i, "random": [i, 1 << 20], "zlib": 1} for i in range(30)] +
          [{"name": "big.bin", "repeat": ["forty megabytes ", 40 * 1024 * 1024 // 16], "zlib": 6}] +
          [{"name": "n%03d" % i, "random": [100 + i, 1 << 20], "zlib": 1} for i in range(30)]}
for mib in (60, 80, 100, 150):
    case("address_space_%d_mib" % mib, only="native", archive=MEMORY, limit={"address_space": mib},
         one_core="completes")
# Just above the least that one processor's run needs (found by halving, to
# 256 KiB): what the workers leave behind once stopped is a few pages of
# the C library's, far less than this margin.
case("address_space_near_the_least", only="native", archive=MEMORY,
     limit={"address_space": "least", "margin_kib": 2048}, one_core="completes")

# Few descriptors: files written ahead hold one each.
case("descriptors", only="native", archive=many(2000, 2, 40 * 1024), limit={"descriptors": 16},
     one_core="completes")
