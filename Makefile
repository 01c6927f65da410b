# Front door of the build.  Every target installs what a fresh Debian machine
# lacks first (tools/install-deps.sh, idempotent) and builds the Windows
# programs' libdeflate from Debian's source (tools/libdeflate-source.sh, once),
# then uses the CMake presets.
#
#   make demo    build the Linux programs, extract the sample archive, show it,
#                pack it again with kdat, list and test the new archive
#   make test    build all four presets and run every test under one CTest;
#                build the threaded code under Clang's thread-safety analysis
#   make build   build all four presets
#   make dist    the Windows zip, build/win32/dist/Lumivane-<version>-win32.zip, and SHA256SUMS beside it
#   make deb     the Linux package, build/native/dist/lumivane_<version>_<arch>.deb, and SHA256SUMS beside it
#   make install the Linux programs and their manual pages into PREFIX (/usr/local)
#   make clean   remove build/
#   make bench   extraction speed and memory against other tools, Linux and Windows under Wine (QUICK=1: a small set), then preflight on large registry stores
#   make fuzz    fuzz the extractor for FUZZ_SECONDS (180) on FUZZ_JOBS workers (all cores)
#   make fuzz-kdat  fuzz kdat's reader, patterns, diff, delete and mount's tree the same way (in process)
#   make fuzz-inflate  fuzz libdeflate, zlib and FastUncompress against one another

PRESETS := native native-asan native-tsan win32
JOBS ?= $(shell nproc)

.PHONY: deps build test demo clean $(addprefix build-,$(PRESETS))
.PHONY: dist deb install

deps:
	@bash tools/install-deps.sh
	@bash tools/libdeflate-source.sh

$(addprefix build-,$(PRESETS)): build-%: deps
	cmake --preset $* >/dev/null
	cmake --build --preset $* -j $(JOBS)

build: $(addprefix build-,$(PRESETS))

# The threaded code under Clang's thread-safety analysis: a build whose
# findings are errors, so that a read of guarded state without its lock
# fails make test.  Nothing of it runs.
.PHONY: build-thread-safety
build-thread-safety: deps
	cmake --preset thread-safety >/dev/null
	cmake --build --preset thread-safety -j $(JOBS)

# One CTest over the three builds, so that its closing line counts them all.
test: build build-thread-safety
	printf 'subdirs(%s)\n' "$(PRESETS)" > build/CTestTestfile.cmake
	cd build && ctest -j $(JOBS) --output-on-failure

DEMO := build/demo
demo: build-native
	rm -rf $(DEMO) && mkdir -p $(DEMO)
	python3 tools/kdat.py examples/sample.json $(DEMO)/sample.dat
	build/native/bin/unpacker $(DEMO)/sample.dat
	@echo
	@echo "What came out, in $(DEMO)/sample/:"
	@cd $(DEMO) && find sample -type f -printf '  %p  (%s bytes)\n' | sort
	@echo
	@echo "$(DEMO)/sample/scripts/harbor/intro.ks:"
	@sed 's/^/  /' $(DEMO)/sample/scripts/harbor/intro.ks
	@echo
	@echo "The round trip: that folder packed again with kdat, listed and tested:"
	build/native/bin/kdat pack $(DEMO)/sample -o $(DEMO)/repacked.dat
	build/native/bin/kdat list $(DEMO)/repacked.dat
	build/native/bin/kdat test $(DEMO)/repacked.dat

# The release packages, made by CPack from the install rules
# (packaging/packaging.cmake): the same bytes from every build of a commit,
# with SHA256SUMS beside each, for sha256sum -c (docs/releasing.md).
dist: build-win32
	cd build/win32 && cpack -G ZIP

deb: build-native
	cd build/native && cpack -G DEB

# The folders it makes are 0755 whatever the caller's umask (CMake would
# give them the umask's).
PREFIX ?= /usr/local
install: build-native
	umask 022 && cmake --install build/native --prefix $(PREFIX)

clean:
	rm -rf build

# The extraction benchmark (bench/run.py): unpacker and kdat against the
# floors (one thread, and every processor) and the general archive tools,
# in a release build, and the Windows release build under Wine against the
# floors built for Windows.  QUICK=1
# uses the 60 MB set, TINY=1 the set of 100,000 tiny entries (no Windows
# rows).  Then preflight on large registry stores (bench/registry.py).
# Never part of make test.  The scripts run on Debian's own interpreter,
# the one that sees the Debian packages they import (python3-matplotlib),
# whatever python3 comes first on PATH.
BENCH_SET := $(if $(TINY),tiny,$(if $(QUICK),quick,full))
ROUNDS ?= 5
BENCH_PYTHON ?= /usr/bin/python3
.PHONY: bench
bench:
	@bash tools/install-deps.sh $$(cat bench/packages)
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	cmake --preset win32-release >/dev/null
	cmake --build --preset win32-release -j $(JOBS)
	$(BENCH_PYTHON) bench/run.py --set $(BENCH_SET) --rounds $(ROUNDS) --bin build/release/bin \
	  --win32-bin build/win32-release/bin --out build/bench
	$(BENCH_PYTHON) bench/registry.py --rounds $(ROUNDS) --bin build/release/bin --out build/bench

# Coverage-guided fuzzing of unpacker (tests/fuzz/): the libFuzzer target
# built with clang in build/fuzz, the coverage replay in build/fuzz-cov.
# Prints executions, CPU time, coverage and findings.  clang's sanitizer and
# libFuzzer runtimes and llvm-cov come on top of the usual packages.
FUZZ_SECONDS ?= 180
FUZZ_JOBS ?= $(JOBS)
.PHONY: fuzz
fuzz:
	@bash tools/install-deps.sh libclang-rt-14-dev llvm
	@bash tools/libdeflate-source.sh
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	cmake --preset fuzz-cov >/dev/null
	cmake --build --preset fuzz-cov -j $(JOBS)
	python3 tests/fuzz/run_fuzz.py --seconds $(FUZZ_SECONDS) --jobs $(FUZZ_JOBS)

# kdat's reader, its patterns, diff and delete, and mount's tree, fuzzed in
# process: each of the five targets (tests/fuzz/kdat_checks.h) for a fifth of
# FUZZ_SECONDS, on one corpus that grows in build/fuzz/kdat-corpus; failing
# inputs go to build/fuzz/kdat-findings.
KDAT_FUZZ_TARGETS := reader patterns self_diff delete mount
.PHONY: fuzz-kdat
fuzz-kdat:
	@bash tools/install-deps.sh libclang-rt-14-dev llvm
	@bash tools/libdeflate-source.sh
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	mkdir -p build/fuzz/kdat-corpus build/fuzz/kdat-findings
	cd build/fuzz && for t in $(KDAT_FUZZ_TARGETS); do \
	  ./bin/kdat_$${t}_fuzzer -fork=$(FUZZ_JOBS) -max_total_time=$$(( $(FUZZ_SECONDS) / 5 )) \
	    -max_len=16384 -dict=../../tests/fuzz/kdat.dict -artifact_prefix=kdat-findings/$$t- \
	    kdat-corpus tests/fuzz/kdat-seeds tests/fuzz/seeds ../../tests/fuzz/kdat_regressions || exit 1; \
	done
	@test -z "$$(ls build/fuzz/kdat-findings)" || { echo "findings in build/fuzz/kdat-findings"; exit 1; }

# The inflaters, differentially (tests/fuzz/inflate_check.h): the corpus
# kept in tests/fuzz/inflate_corpus grows in place (make test replays it),
# failing inputs go to build/fuzz/inflate-findings.
.PHONY: fuzz-inflate
fuzz-inflate:
	@bash tools/install-deps.sh libclang-rt-14-dev llvm
	@bash tools/libdeflate-source.sh
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	mkdir -p build/fuzz/inflate-findings tests/fuzz/inflate_corpus
	cd build/fuzz && ./bin/inflate_fuzzer -fork=$(FUZZ_JOBS) -max_total_time=$(FUZZ_SECONDS) \
	  -max_len=8192 -artifact_prefix=inflate-findings/ \
	  ../../tests/fuzz/inflate_corpus tests/fuzz/inflate-seeds
	@test -z "$$(ls build/fuzz/inflate-findings)" || { echo "findings in build/fuzz/inflate-findings"; exit 1; }
