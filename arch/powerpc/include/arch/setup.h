/* Start-up entry points of the architecture and board layer. */
#pragma once

#include <zelvo/compiler.h>
#include <zelvo/init.h>
#include <zelvo/reboot.h>

#include <arch/mmu.h>

extern const unsigned long kernstart_virt_addr;

extern "C" unsigned long boot_first_setup(void);
extern "C" void machine_early_init(unsigned long dt_phys);
/* The early device-tree scan (prom.cpp), on the tree at its kernel address. */
void early_devtree_scan(void *params);

void mpc85xx_early_console_init(void);

/* Load one TLB1 entry (head_85xx.S). */
extern "C" void tlb1_write_entry(unsigned int index, unsigned long mas1, unsigned long mas2,
				 unsigned long mas3);

/* Resets the chip through the debug unit (head_85xx.S). */
extern "C" __noreturn void abort(void);
