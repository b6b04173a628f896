/*
 * The host's bug site. The record in __bug_table is the target's, but the
 * host has no trap handler in the kernel's sense: the site takes its own
 * address and hands it to host_bug_trap (arch/host/kernel/traps.cpp), which
 * does what the program-check handler does with a trap, through the same
 * report_bug. The address is that of the instruction after a call to the
 * next instruction, which is position-independent.
 */
#pragma once

#include <zelvo/compiler.h>

#define __BUG_RECORD(line, flags)                                              \
	".pushsection __bug_table,\"aw?\"\n"                                     \
	"	.balign 4\n"                                                    \
	"2:	.long 1b - 2b\n"                                                \
	"	.long 3f - .\n"                                                 \
	"	.short " line ", " flags "\n"                                   \
	".popsection\n"                                                         \
	".pushsection .rodata.str1.1,\"aMS\",@progbits,1\n"                     \
	"3:	.asciz \"" __FILE__ "\"\n"                                      \
	".popsection\n"

/* Reports the site at addr; returns for a warning, never for a bug. */
void host_bug_trap(unsigned long addr);

#define __BUG_SITE(flags)                                                      \
	do {                                                                   \
		unsigned long __bug_site;                                      \
		__asm__ __volatile__("call 1f\n"                               \
				     "1:	pop %0\n" __BUG_RECORD("%c1", "%c2") \
				     : "=r"(__bug_site)                        \
				     : "i"(__LINE__), "i"(flags));             \
		host_bug_trap(__bug_site);                                     \
	} while (0)

struct pt_regs;

/* The oops report of a fatal trap; it ends in a panic ("Fatal exception"). */
__noreturn void die(const char *str, struct pt_regs *regs, long err);
