/*
 * 32-bit atomic read-modify-write on the host: the compiler's atomics, with
 * the same interface and results as the e500's reservation loops.
 */
#pragma once

#include <zelvo/types.h>

#define ARCH_ATOMIC_OPS(name, builtin_fetch, builtin_return)                          \
	static __always_inline int arch_atomic_fetch_##name(int a, atomic_t *v)          \
	{                                                                                \
		return builtin_fetch(&v->counter, a, __ATOMIC_SEQ_CST);                  \
	}

ARCH_ATOMIC_OPS(add, __atomic_fetch_add, 0)
ARCH_ATOMIC_OPS(sub, __atomic_fetch_sub, 0)
ARCH_ATOMIC_OPS(and, __atomic_fetch_and, 0)
ARCH_ATOMIC_OPS(or, __atomic_fetch_or, 0)
ARCH_ATOMIC_OPS(xor, __atomic_fetch_xor, 0)
#undef ARCH_ATOMIC_OPS

/* Wrapping arithmetic, as the hardware's: done on unsigned words. */
static __always_inline int arch_atomic_add_return(int a, atomic_t *v)
{
	return (int)((unsigned)arch_atomic_fetch_add(a, v) + (unsigned)a);
}
static __always_inline int arch_atomic_sub_return(int a, atomic_t *v)
{
	return (int)((unsigned)arch_atomic_fetch_sub(a, v) - (unsigned)a);
}

static __always_inline u32 arch_cmpxchg_u32(volatile u32 *p, u32 old, u32 newv)
{
	__atomic_compare_exchange_n(p, &old, newv, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
	return old;
}

static __always_inline u32 arch_xchg_u32(volatile u32 *p, u32 val)
{
	return __atomic_exchange_n(p, val, __ATOMIC_SEQ_CST);
}

static __always_inline int arch_atomic_dec_unless_one(atomic_t *v)
{
	int c = __atomic_load_n(&v->counter, __ATOMIC_RELAXED);
	while (c != 1 && !__atomic_compare_exchange_n(&v->counter, &c, (int)((unsigned)c - 1), false,
						     __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
		;
	return c;
}

/* Words rewritten by arch_atomic_scrub since the program started. */
extern unsigned long host_scrub_words;
/*
 * Each word of the block stored back with its own value, atomically. The
 * page may be free or unwritten, as on the machine: a scrub never changes
 * what it touches, so the host's address checker is told to let it be.
 */
__attribute__((no_sanitize("address"))) static inline void arch_atomic_scrub(void *va, u32 size)
{
	u32 *w = (u32 *)va;

	for (u32 i = 0; i < size / 4; i++, w++) {
		u32 v = __atomic_load_n(w, __ATOMIC_RELAXED);
		while (!__atomic_compare_exchange_n(w, &v, v, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
			;
		host_scrub_words++;
	}
}
