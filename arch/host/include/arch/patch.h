/*
 * The store that rewrites an instruction word, on the host: plain memory
 * holding the big-endian word, as the target's text would.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/byteorder.h>

/* Set by a test to make the next stores fail as a faulting store would. */
extern bool host_text_store_fails;

static inline int text_store_word(u32 *addr, u32 instr)
{
	if (host_text_store_fails)
		return -1;
	*(volatile __be32 *)addr = cpu_to_be32(instr);
	return 0;
}
