/* Start-up entry points of the architecture and board layer. */
#pragma once

#include <zelvo/compiler.h>
#include <zelvo/init.h>
#include <zelvo/reboot.h>
#include <zelvo/types.h>

#include <arch/mmu.h>

struct console;
struct seq_buf;
struct seq_operations;

extern const unsigned long kernstart_virt_addr;

extern "C" unsigned long boot_first_setup(void);
extern "C" void machine_early_init(unsigned long dt_phys);
/* Processor facilities the context switch may hand a task (MSR bits). */
extern unsigned long msr_available_mask;
extern u8 strict_msr_control;
extern int cpuidle_disable;
/*
 * The processor's start-up switches and initcalls: "ppc_strict_facility_enable"
 * (early), "powersave=off", msr_available_init (early group, process.cpp),
 * vdso_arch_init (arch level, first).
 */
int strict_facility_setup(char *str);
int powersave_off_setup(char *str);
int msr_available_init(void);
int vdso_arch_init(void);

/*
 * The early device-tree scan (prom.cpp), on the tree at its kernel
 * address, and what it leaves for the rest of start-up.
 */
void early_devtree_scan(void *params);
/* Hardware id of the boot processor, from the tree's header (prom_hooks.cpp). */
extern u32 boot_cpu_hwid;
/* From "mem" or "zelvo,memory-limit" (0: none). */
extern u64 mem_limit_bytes;
/* Size of the memory block at memstart_addr. */
extern u64 first_block_size;
/* The flattened tree in use: the boot loader's, or its copy when it had to move. */
extern void *initial_fdt;

/*
 * The hardware description: the tree's model, the processor and the board,
 * 128 bytes at most, shown as "Hardware name" (setup-common.cpp).
 */
extern struct seq_buf hw_description;
const char *hw_description_text(void);

/* Architecture set-up, in its steps (setup.cpp, setup-common.cpp). */
void arch_setup(char **cmdline_p);
void initrd_check(void);
/* Picks the board record the tree names; 0, or -ENODEV with none. */
int machine_probe(void);
void panic_notifiers_setup(void);
void early_debug_console_setup(void);
void system_info_print(void);
__noreturn void machine_hang(void);

/* Early debug output through the hooks the early serial console installs. */
extern struct console early_debug_console;
void early_console_write(struct console *con, const char *s, unsigned int count);
void early_progress(char *s, unsigned short code);
/* The progress routine once start-up memory is gone. */
void printk_progress(char *s, unsigned short code);

/* 0 when a legacy ISA device is described at port (0x60, 0x3f0), else -ENODEV. */
int check_legacy_ioport(unsigned long port);
extern int of_i8042_kbd_irq;
extern int of_i8042_aux_irq;

/* The caller's stack frame: the back-chain word of the current frame. */
unsigned long current_stack_frame(void);

/* /proc/cpuinfo. */
extern const struct seq_operations cpuinfo_op;

/*
 * Start-up switches: "mem" (early), "nospectre_v1" and "nospectre_v2"
 * (early), "l2cr=" and "l3cr=" (accepted, no effect on this processor).
 */
int early_parse_mem(char *p);
int nospectre_v1_setup(char *p);
int nospectre_v2_setup(char *p);
int l2cr_setup(char *p);
int l3cr_setup(char *p);
extern u8 nospectre_v1_given;
extern u8 nospectre_v2_given;

/* Speculation mitigations: the barrier and branch-buffer flush settings. */
extern u64 security_feature_bits;
extern u8 speculation_barrier_on;
extern u8 btb_flush_on;
void speculation_setup(void);
struct dentry;
/* The "powerpc" debugfs directory (an arch initcall makes it). */
extern struct dentry *arch_debugfs_dir;

/* Board initialisation, at the arch initcall level. */
int ppc_board_init(void);

/* Load one TLB1 entry (head_85xx.S). */
extern "C" void tlb1_write_entry(unsigned int index, unsigned long mas1, unsigned long mas2,
				 unsigned long mas3);

/* Resets the chip through the debug unit (head_85xx.S). */
extern "C" __noreturn void abort(void);
