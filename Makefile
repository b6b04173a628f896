# Front door: `make run` boots the kernel under QEMU, `make test` runs every test.
# Both set the machine up first (scripts/setup.sh) when something is missing.

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja
HOST_DIR := $(BUILD)/host
PPC_DIR := $(BUILD)/ppc

.PHONY: all setup host ppc test test-host test-ppc run clean format

all: host ppc

setup:
	@bash scripts/setup.sh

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

test-ppc: ppc
	cd $(PPC_DIR) && ctest --output-on-failure -j $(JOBS)

# Both trees are built before either is tested; every failure counts.
test: host ppc
	@rc=0; \
	(cd $(HOST_DIR) && ctest --output-on-failure -j $(JOBS)) || rc=1; \
	(cd $(PPC_DIR) && ctest --output-on-failure -j $(JOBS)) || rc=1; \
	exit $$rc

run: ppc
	python3 scripts/qemu-test.py --interactive --kernel $(PPC_DIR)/vmzelvo \
		--dts arch/powerpc/boot/dts/qemu-mpc8544ds.dts \
		$(if $(wildcard $(PPC_DIR)/usr/initramfs.cpio),--initramfs $(PPC_DIR)/usr/initramfs.cpio) \
		--bootargs "$(or $(BOOTARGS),console=ttyS0,115200)"

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD)
