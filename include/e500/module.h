/*
 * The architecture's part of the module record: the two trampoline
 * sections every module must bring, by section index.
 */
#pragma once

struct mod_arch_specific {
	/* ".plt": trampolines for calls from resident code. */
	unsigned int core_plt_section;
	/* ".init.plt": trampolines for calls from init code, freed with it. */
	unsigned int init_plt_section;
};

/*
 * A module object brings both trampoline sections, empty; the loader gives
 * them their size before layout.
 */
#define MODULE_ARCH_SECTIONS                                                        \
	static char __module_plt[1] __attribute__((used, section(".plt")));          \
	static char __module_init_plt[1] __attribute__((used, section(".init.plt")))
