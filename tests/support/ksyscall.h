/*
 * System calls from host tests: the arguments go in r3-r8 as the entry
 * code leaves them. Include after the system headers.
 */
#pragma once

#include <arch/ptrace.h>

static inline long ksyscall(long (*fn)(struct pt_regs *), unsigned long a0 = 0, unsigned long a1 = 0,
			    unsigned long a2 = 0, unsigned long a3 = 0, unsigned long a4 = 0, unsigned long a5 = 0)
{
	struct pt_regs regs = {};
	const unsigned long values[] = {a0, a1, a2, a3, a4, a5};
	for (unsigned int i = 0; i < 6; i++)
		regs.gpr[3 + i] = values[i];
	return fn(&regs);
}
