/*
 * The kernel's core brought up in the image's start-up order, for every
 * host program that runs kernel code over the host's RAM arena: the host
 * tests' fixture (ktest_boot) and the benchmarks share it, so that the two
 * cannot boot the core differently. Include after the system headers.
 */
#pragma once

/*
 * Boot memory over the arena (host_ram_bytes_wanted, set before), the
 * per-CPU areas, the page and slab allocators, the scheduler (the boot
 * task becomes the idle task), the radix tree, the early workqueues
 * (queued items run when the caller runs them), the slab's flush
 * workqueue, RCU and the softirqs. after_zones, when given, runs once the
 * zones and the page descriptors exist. Once per program.
 */
void core_boot(void (*after_zones)());

/* The core running as in a system that is up: every allocation flag allowed, interrupts enabled. */
void core_boot_running();
