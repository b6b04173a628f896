# Front door: `make run` boots the kernel under QEMU, `make test` runs every test.
# Both set the machine up first (scripts/setup.sh) when something is missing.

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja
HOST_DIR := $(BUILD)/host
PPC_DIR := $(BUILD)/ppc

.PHONY: all setup host ppc test test-host test-ppc test-fuzz test-isolated stress soak run run-ramdisk run-fresh clean format fuzz fuzz-build

# The command line `make run` hands the kernel; a variable, so that its
# commas stay inside it.
BOOTARGS ?= console=ttyS0,115200
# `make run` boots the board's flash (build/flash.bin, kept from run to
# run), partitioned by the run board's tree fragment: the run image's root
# as a squashfs, what the user changes on JFFS2 over it. FLASH=fresh (or
# `make run-fresh`) makes the flash afresh first, its writable layer and
# scratch erased.
RUN_FLASH := $(BUILD)/flash.bin
RUN_DTS := --dts arch/powerpc/boot/dts/qemu-mpc8544ds.dts --dts-extra arch/powerpc/boot/dts/qemu-mpc8544ds-run.dtsi
# The board's battery-backed clock, which its tree names: QEMU's CMOS clock
# behind its PCI-to-ISA bridge (two-digit years), set from the host's UTC
# time and following the host's clock, so that the kernel sets the system
# time from it at boot (tests/qemu/usr/CMakeLists.txt gives the run boot
# tests the same devices).
RUN_DEVICES := --device i82378,addr=0x12 --device mc146818rtc,base_year=0 --qemu-arg=-rtc --qemu-arg=base=utc
FLASH ?=
# Naming a RAM disk (RAMDISK=$(PPC_DIR)/usr/initramfs.cpio boots the test
# programs'), or `make run-ramdisk`, boots a RAM disk instead.
RAMDISK ?= $(PPC_DIR)/usr/run.cpio

all: host ppc

setup:
	@JOBS=$(JOBS) bash scripts/setup.sh

$(HOST_DIR)/build.ninja: | setup
	cmake $(CMAKE_GEN) -S . -B $(HOST_DIR) -DCMAKE_BUILD_TYPE=Debug \
		-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache

$(PPC_DIR)/build.ninja: | setup
	cmake $(CMAKE_GEN) -S . -B $(PPC_DIR) -DCMAKE_TOOLCHAIN_FILE=cmake/ppc-toolchain.cmake \
		-DCMAKE_BUILD_TYPE=Release \
		-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache

host: setup $(HOST_DIR)/build.ninja
	ninja -C $(HOST_DIR) -j $(JOBS)

ppc: setup $(PPC_DIR)/build.ninja
	ninja -C $(PPC_DIR) -j $(JOBS)

test-host: host
	cd $(HOST_DIR) && ctest --output-on-failure -j $(JOBS)

# The boot tests' runner (scripts/qemu-test.py) makes its temporary folders
# under the tree's own tmp/, emptied first: one left behind when the tests
# end fails the run (unless ZELVO_QEMU_KEEP asked for failing runs' folders).
PPC_TMP := $(abspath $(PPC_DIR))/tmp
PPC_CTEST = rm -rf $(PPC_TMP) && mkdir -p $(PPC_TMP) && rc=0; \
	(cd $(PPC_DIR) && TMPDIR=$(PPC_TMP) ctest --output-on-failure -j $(JOBS)) || rc=1; \
	left=$$(ls -d $(PPC_TMP)/zelvo-qemu-* 2>/dev/null); \
	if [ -n "$$left" ] && [ -z "$$ZELVO_QEMU_KEEP" ]; then echo "QEMU runner folders left behind:" $$left; rc=1; fi; \
	[ $$rc = 0 ]

test-ppc: ppc
	@$(PPC_CTEST)

test-fuzz: fuzz-build
	cd $(FUZZ_DIR) && ctest --output-on-failure -j $(JOBS) -L fuzz

# Every test of every host test program alone, in a process of its own
# (scripts/test-isolated.py), ISOLATED_JOBS side by side at low priority:
# a test that passes only after another one fails here. Not part of
# `make test`.
ISOLATED_JOBS ?= 6
test-isolated: host
	python3 scripts/test-isolated.py --build $(HOST_DIR) --jobs $(ISOLATED_JOBS)

# Boot tests over and over on a busy machine (scripts/boot-stress.py):
# STRESS_RUNS rounds of the tests STRESS_TESTS selects (every boot test),
# STRESS_JOBS side by side, as many spinning processes as processors
# beside them; each failing run's console log is kept and named.
# STRESS_CLOCK=sleeping (make run's) or host boots them under that clock
# of the QEMU runner instead of their own. Not part of `make test`.
STRESS_RUNS ?= 10
STRESS_TESTS ?= ^qemu\.
STRESS_JOBS ?= $(JOBS)
STRESS_CLOCK ?=
stress: ppc
	python3 scripts/boot-stress.py --build $(PPC_DIR) -R '$(STRESS_TESTS)' --runs $(STRESS_RUNS) --jobs $(STRESS_JOBS) \
		$(if $(STRESS_CLOCK),--clock=$(STRESS_CLOCK))

# A soak of the run image (scripts/soak.py): booted from its RAM disk with
# the soak script (run-soak.cpio) on the run board with a fresh copy of the
# run flash, a mixed load of workers for SOAK_S seconds by the guest's
# clock (SOAK_CLOCK, make run's by default); each worker's operations and
# failures, memory and kernel warnings are reported, the console log kept
# under $(PPC_DIR)/soak/. SOAK_OPTS adds the soak command's own options and
# workers (tests/qemu/usr/soak/soak). Not part of `make test`.
SOAK_S ?= 900
SOAK_CLOCK ?=
SOAK_OPTS ?=
soak: ppc
	python3 scripts/soak.py --kernel $(PPC_DIR)/vmzelvo $(RUN_DTS) $(RUN_DEVICES) \
		--initramfs $(PPC_DIR)/usr/run-soak.cpio --flash $(PPC_DIR)/usr/run-flash.bin \
		--out $(PPC_DIR)/soak --seconds $(SOAK_S) --bootargs "$(BOOTARGS)" \
		$(if $(SOAK_CLOCK),--clock $(SOAK_CLOCK)) $(if $(SOAK_OPTS),--soak-opts "$(SOAK_OPTS)")

# Every tree is built before any is tested (the fuzz tree too, so that a
# fuzz target that no longer links fails the command); every failure
# counts. The host tree's tests include a short run of every benchmark,
# the fuzz tree's a replay of every target's corpus and a short fuzzing
# run of every target from its seeds, side by side (ZELVO_FUZZ_SHORT_S
# seconds each; a finding is kept under tests/fuzz/crashes/<target>/).
test: host ppc fuzz-build
	@rc=0; \
	(cd $(HOST_DIR) && ctest --output-on-failure -j $(JOBS)) || rc=1; \
	($(PPC_CTEST)) || rc=1; \
	(cd $(FUZZ_DIR) && ctest --output-on-failure -j $(JOBS) -L fuzz) || rc=1; \
	exit $$rc

# The board tree carries an "rng-seed" as a boot loader's does (QEMU puts
# one in the tree it makes for this machine; the runner's own tree replaces
# that one): seeded, the random generator serves the boot's draws from its
# batches instead of extracting the entropy pool for each.
ifneq ($(filter command environment,$(origin RAMDISK)),)
run: run-ramdisk
else
run: ppc
	python3 scripts/flash-image.py --squashfs $(PPC_DIR)/usr/run-root.sqfs --flash $(RUN_FLASH) \
		$(if $(filter fresh,$(FLASH)),--fresh)
	python3 scripts/qemu-test.py --interactive --kernel $(PPC_DIR)/vmzelvo \
		$(RUN_DTS) $(RUN_DEVICES) --rng-seed \
		--pflash $(RUN_FLASH) --pflash-in-place \
		--bootargs "$(BOOTARGS) root=/dev/mtdblock0 rootfstype=squashfs"
endif

run-fresh:
	$(MAKE) run FLASH=fresh

run-ramdisk: ppc
	python3 scripts/qemu-test.py --interactive --kernel $(PPC_DIR)/vmzelvo \
		$(RUN_DTS) $(RUN_DEVICES) \
		--initramfs $(RAMDISK) --rng-seed \
		--bootargs "$(BOOTARGS)"

# Coverage-guided fuzzing of every parser of outside input (tests/fuzz), in
# a tree of its own built by clang with libFuzzer: each target runs FUZZ_S
# seconds, FUZZ_JOBS at a time at low priority; new crashing inputs are
# kept under tests/fuzz/crashes/<target>/.
FUZZ_DIR := $(BUILD)/fuzz
FUZZ_S ?= 60
FUZZ_JOBS ?= 4
FUZZ_CC ?= clang-14
FUZZ_CXX ?= clang++-14

$(FUZZ_DIR)/build.ninja: | setup
	cmake $(CMAKE_GEN) -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=Debug -DZELVO_FUZZ=ON \
		-DCMAKE_C_COMPILER=$(FUZZ_CC) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
		-DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
		-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache

fuzz-build: setup $(FUZZ_DIR)/build.ninja
	ninja -C $(FUZZ_DIR) -j $(JOBS) fuzz_targets

fuzz: fuzz-build
	python3 scripts/fuzz.py --build $(FUZZ_DIR) --seconds $(FUZZ_S) --jobs $(FUZZ_JOBS) $(FUZZ_TARGETS)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD)
