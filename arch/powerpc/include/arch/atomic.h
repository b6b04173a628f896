/*
 * 32-bit atomic read-modify-write on the e500: load-reserved/store-conditional
 * loops. The system has one processor, so no barrier is needed around them;
 * the "memory" clobber keeps the compiler from moving accesses across.
 */
#pragma once

#include <zelvo/types.h>

#define ARCH_ATOMIC_OP_RETURN(name, insn)                                              \
	static __always_inline int arch_atomic_##name##_return(int a, atomic_t *v)       \
	{                                                                                \
		int t;                                                                   \
		__asm__ __volatile__("1:	lwarx	%0,0,%2\n"                            \
				     "	" insn "	%0,%1,%0\n"                            \
				     "	stwcx.	%0,0,%2\n"                                   \
				     "	bne-	1b\n"                                        \
				     : "=&r"(t)                                          \
				     : "r"(a), "r"(&v->counter)                          \
				     : "cc", "memory");                                  \
		return t;                                                                \
	}

#define ARCH_ATOMIC_FETCH_OP(name, insn)                                               \
	static __always_inline int arch_atomic_fetch_##name(int a, atomic_t *v)          \
	{                                                                                \
		int t, res;                                                              \
		__asm__ __volatile__("1:	lwarx	%0,0,%3\n"                            \
				     "	" insn "	%1,%2,%0\n"                            \
				     "	stwcx.	%1,0,%3\n"                                   \
				     "	bne-	1b\n"                                        \
				     : "=&r"(res), "=&r"(t)                              \
				     : "r"(a), "r"(&v->counter)                          \
				     : "cc", "memory");                                  \
		return res;                                                              \
	}

ARCH_ATOMIC_OP_RETURN(add, "add")
ARCH_ATOMIC_OP_RETURN(sub, "subf")
ARCH_ATOMIC_FETCH_OP(add, "add")
ARCH_ATOMIC_FETCH_OP(sub, "subf")
ARCH_ATOMIC_FETCH_OP(and, "and")
ARCH_ATOMIC_FETCH_OP(or, "or")
ARCH_ATOMIC_FETCH_OP(xor, "xor")

#undef ARCH_ATOMIC_OP_RETURN
#undef ARCH_ATOMIC_FETCH_OP

/* Compare-and-exchange of one aligned word; returns the value found. */
static __always_inline u32 arch_cmpxchg_u32(volatile u32 *p, u32 old, u32 newv)
{
	u32 prev;
	__asm__ __volatile__("1:	lwarx	%0,0,%2\n"
			     "	cmpw	0,%0,%3\n"
			     "	bne-	2f\n"
			     "	stwcx.	%4,0,%2\n"
			     "	bne-	1b\n"
			     "2:"
			     : "=&r"(prev), "+m"(*p)
			     : "r"(p), "r"(old), "r"(newv)
			     : "cc", "memory");
	return prev;
}

static __always_inline u32 arch_xchg_u32(volatile u32 *p, u32 val)
{
	u32 prev;
	__asm__ __volatile__("1:	lwarx	%0,0,%2\n"
			     "	stwcx.	%3,0,%2\n"
			     "	bne-	1b"
			     : "=&r"(prev), "+m"(*p)
			     : "r"(p), "r"(val)
			     : "cc", "memory");
	return prev;
}

/* Decrements unless the value is 1; returns the value found. */
static __always_inline int arch_atomic_dec_unless_one(atomic_t *v)
{
	int t, n;
	__asm__ __volatile__("1:	lwarx	%0,0,%2\n"
			     "	cmpwi	0,%0,1\n"
			     "	beq-	2f\n"
			     "	addi	%1,%0,-1\n"
			     "	stwcx.	%1,0,%2\n"
			     "	bne-	1b\n"
			     "2:"
			     : "=&b"(t), "=&r"(n)
			     : "r"(&v->counter)
			     : "cc", "memory");
	return t;
}

/*
 * Rewrites each word of a block with its own value: a reserved load and a
 * conditional store, so that the memory controller writes the word back
 * with fresh check bits. size / 4 words from va.
 */
static inline void arch_atomic_scrub(void *va, u32 size)
{
	u32 *virt_addr = (u32 *)va;

	for (u32 i = 0; i < size / 4; i++, virt_addr++) {
		u32 t;
		__asm__ __volatile__("1:	lwarx	%0,0,%1\n"
				     "	stwcx.	%0,0,%1\n"
				     "	bne-	1b\n"
				     "	isync"
				     : "=&r"(t)
				     : "r"(virt_addr)
				     : "cc", "memory");
	}
}
