/*
 * Atomic variables. 32-bit operations are the architecture's reservation
 * loops (<arch/atomic.h>); 64-bit ones are made atomic by masking local
 * interrupts around a plain read-modify-write (lib/atomic64.cpp), which is
 * enough on this uniprocessor.
 */
#pragma once

#include <zelvo/types.h>
#include <arch/atomic.h>

/* Brace initialiser for a definition, as in atomic_t v = ATOMIC_INIT(1); a variable already in use
   is changed with atomic_set. */
#define ATOMIC_INIT(i) {(i)}
#define ATOMIC64_INIT(i) {(i)}

/* READ_ONCE makes the compiler load the counter once, here. The result may be out of date as soon
   as it is returned, so a decision that must hold needs one of the combined operations below. */
static __always_inline int atomic_read(const atomic_t *v) { return READ_ONCE(v->counter); }
/* A plain store, not a read-modify-write: it overwrites whatever a concurrent add has just left. */
static __always_inline void atomic_set(atomic_t *v, int i) { WRITE_ONCE(v->counter, i); }

/* The fetch forms return the value before the change, the _return forms the value after it: from
   5, atomic_fetch_add(3, v) gives 5 and atomic_add_return(3, v) gives 8. */
static __always_inline int atomic_fetch_add(int i, atomic_t *v) { return arch_atomic_fetch_add(i, v); }
static __always_inline int atomic_fetch_sub(int i, atomic_t *v) { return arch_atomic_fetch_sub(i, v); }
static __always_inline int atomic_fetch_and(int i, atomic_t *v) { return arch_atomic_fetch_and(i, v); }
static __always_inline int atomic_fetch_or(int i, atomic_t *v) { return arch_atomic_fetch_or(i, v); }
static __always_inline int atomic_fetch_xor(int i, atomic_t *v) { return arch_atomic_fetch_xor(i, v); }
static __always_inline int atomic_add_return(int i, atomic_t *v) { return arch_atomic_add_return(i, v); }
static __always_inline int atomic_sub_return(int i, atomic_t *v) { return arch_atomic_sub_return(i, v); }

/* The void forms drop the old value. A caller that acts on the outcome needs a returning form,
   since a later atomic_read may already see someone else's update. */
static __always_inline void atomic_add(int i, atomic_t *v) { (void)atomic_fetch_add(i, v); }
static __always_inline void atomic_sub(int i, atomic_t *v) { (void)atomic_fetch_sub(i, v); }
static __always_inline void atomic_and(int i, atomic_t *v) { (void)atomic_fetch_and(i, v); }
static __always_inline void atomic_or(int i, atomic_t *v) { (void)atomic_fetch_or(i, v); }
static __always_inline void atomic_xor(int i, atomic_t *v) { (void)atomic_fetch_xor(i, v); }
static __always_inline void atomic_inc(atomic_t *v) { atomic_add(1, v); }
static __always_inline void atomic_dec(atomic_t *v) { atomic_sub(1, v); }
static __always_inline int atomic_inc_return(atomic_t *v) { return atomic_add_return(1, v); }
static __always_inline int atomic_dec_return(atomic_t *v) { return atomic_sub_return(1, v); }
static __always_inline int atomic_fetch_inc(atomic_t *v) { return atomic_fetch_add(1, v); }
static __always_inline int atomic_fetch_dec(atomic_t *v) { return atomic_fetch_sub(1, v); }
/* Tests the result of the decrement itself, so of two callers dropping a count from 2, one gets 1
   and false, the other 0 and true. A separate read could show zero to both. */
static __always_inline bool atomic_dec_and_test(atomic_t *v) { return atomic_dec_return(v) == 0; }
/* True on the step from -1 to 0, which suits counts that start at -1. */
static __always_inline bool atomic_inc_and_test(atomic_t *v) { return atomic_inc_return(v) == 0; }
static __always_inline bool atomic_sub_and_test(int i, atomic_t *v) { return atomic_sub_return(i, v) == 0; }
/* Judges the new value: 3 plus -5 leaves -2 and returns true. */
static __always_inline bool atomic_add_negative(int i, atomic_t *v) { return atomic_add_return(i, v) < 0; }

static __always_inline int atomic_cmpxchg(atomic_t *v, int old, int newv)
{
	/* The casts keep the bit pattern, so -1 travels as 0xffffffff and comes back as -1. The caller
	   recognises success by the result being equal to old. */
	return (int)arch_cmpxchg_u32((volatile u32 *)&v->counter, (u32)old, (u32)newv);
}

static __always_inline int atomic_xchg(atomic_t *v, int newv)
{
	return (int)arch_xchg_u32((volatile u32 *)&v->counter, (u32)newv);
}

/* On failure *old is updated to the value found, ready for the next try. */
static __always_inline bool atomic_try_cmpxchg(atomic_t *v, int *old, int newv)
{
	int r = atomic_cmpxchg(v, *old, newv);
	if (likely(r == *old))
		return true;
	*old = r;
	return false;
}

/* Adds a unless the value is u; returns the value found. */
static __always_inline int atomic_fetch_add_unless(atomic_t *v, int a, int u)
{
	/* This read is just a first guess; a wrong one makes the exchange fail, which loads c with the
	   current value. */
	int c = atomic_read(v);
	do {
		/* Checked again after each failed exchange, because the value may have become u in the
		   meantime. */
		if (unlikely(c == u))
			break;
	} while (!atomic_try_cmpxchg(v, &c, (int)((unsigned)c + (unsigned)a)));
	/* A successful exchange leaves c at the old value. With v at 3, a = 2 and u = 0, 5 is stored
	   and 3 returned. */
	return c;
}

static __always_inline bool atomic_add_unless(atomic_t *v, int a, int u)
{
	/* The value found equals u exactly when nothing was added, so this is true if the add
	   happened. */
	return atomic_fetch_add_unless(v, a, u) != u;
}

/* Takes a reference only while the count is non-zero: 0 stays 0 and gives false, so an object
   whose last reference is gone is not revived. */
static __always_inline bool atomic_inc_not_zero(atomic_t *v) { return atomic_add_unless(v, 1, 0); }

/* Decrements only when the result stays non-negative; returns value - 1 either way. */
static __always_inline int atomic_dec_if_positive(atomic_t *v)
{
	int c = atomic_read(v), dec;
	do {
		/* Unsigned arithmetic avoids signed overflow, which is undefined. */
		dec = (int)((unsigned)c - 1);
		/* From 1, dec is 0 and gets stored; from 0, dec is -1, the counter stays untouched and -1
		   tells the caller so. */
		if (unlikely(dec < 0))
			break;
	} while (!atomic_try_cmpxchg(v, &c, dec));
	return dec;
}

/* Word-sized compare-and-exchange and exchange on any 32-bit object. */
template <typename T> static __always_inline T __cmpxchg_word(volatile T *p, T old, T newv)
{
	static_assert(sizeof(T) == 4, "cmpxchg works on 32-bit objects");
	u32 o, n;
	/* Copying the bytes lets T be a pointer, an enum or a small structure without converting its
	   value. The comparison is therefore bitwise: 0.0f and -0.0f differ here, and so does unequal
	   padding. */
	__builtin_memcpy(&o, &old, 4);
	__builtin_memcpy(&n, &newv, 4);
	u32 r = arch_cmpxchg_u32((volatile u32 *)p, o, n);
	T res;
	__builtin_memcpy(&res, &r, 4);
	return res;
}

template <typename T> static __always_inline T __xchg_word(volatile T *p, T val)
{
	static_assert(sizeof(T) == 4, "xchg works on 32-bit objects");
	u32 v;
	__builtin_memcpy(&v, &val, 4);
	u32 r = arch_xchg_u32((volatile u32 *)p, v);
	T res;
	__builtin_memcpy(&res, &r, 4);
	return res;
}

/* The casts let o and n be literals of another type, such as 0 for a pointer. Each argument is
   evaluated once, as __typeof__ does not evaluate its operand. */
#define cmpxchg(ptr, o, n) \
	__cmpxchg_word<__typeof__(*(ptr))>((ptr), (__typeof__(*(ptr)))(o), (__typeof__(*(ptr)))(n))
#define xchg(ptr, v) __xchg_word<__typeof__(*(ptr))>((ptr), (__typeof__(*(ptr)))(v))
/* Macro form of atomic_try_cmpxchg for 32-bit objects. oldp is evaluated a second time on failure,
   so it must have no side effects. */
#define try_cmpxchg(ptr, oldp, n)                                                  \
	({                                                                         \
		__typeof__(*(ptr)) __o = *(oldp);                                  \
		__typeof__(*(ptr)) __r = cmpxchg((ptr), __o, (n));                 \
		if (unlikely(__r != __o))                                          \
			*(oldp) = __r;                                             \
		likely(__r == __o);                                                \
	})

/* atomic_long_t is atomic_t on this 32-bit system. */
#define atomic_long_read atomic_read
/* Results come back as int through these names too. */
#define atomic_long_set atomic_set
#define atomic_long_add atomic_add
#define atomic_long_sub atomic_sub
#define atomic_long_inc atomic_inc
#define atomic_long_dec atomic_dec
#define atomic_long_add_return atomic_add_return
#define atomic_long_sub_return atomic_sub_return
#define atomic_long_inc_return atomic_inc_return
#define atomic_long_dec_return atomic_dec_return
#define atomic_long_fetch_add atomic_fetch_add
#define atomic_long_fetch_or atomic_fetch_or
#define atomic_long_fetch_and atomic_fetch_and
#define atomic_long_or atomic_or
#define atomic_long_and atomic_and
#define atomic_long_cmpxchg atomic_cmpxchg
#define atomic_long_try_cmpxchg atomic_try_cmpxchg
#define atomic_long_xchg atomic_xchg
#define atomic_long_dec_and_test atomic_dec_and_test
#define atomic_long_add_unless atomic_add_unless
#define atomic_long_inc_not_zero atomic_inc_not_zero

/* The out-of-line 64-bit operations (lib/atomic64.cpp). */
s64 generic_atomic64_read(const atomic64_t *v);
/* Even a plain set is out of line: the value spans two 32-bit words, and an interrupt between two
   stores could see a mix of old and new halves. */
void generic_atomic64_set(atomic64_t *v, s64 i);
void generic_atomic64_add(s64 a, atomic64_t *v);
void generic_atomic64_sub(s64 a, atomic64_t *v);
void generic_atomic64_and(s64 a, atomic64_t *v);
void generic_atomic64_or(s64 a, atomic64_t *v);
void generic_atomic64_xor(s64 a, atomic64_t *v);
s64 generic_atomic64_add_return(s64 a, atomic64_t *v);
s64 generic_atomic64_sub_return(s64 a, atomic64_t *v);
s64 generic_atomic64_fetch_add(s64 a, atomic64_t *v);
s64 generic_atomic64_fetch_sub(s64 a, atomic64_t *v);
s64 generic_atomic64_fetch_and(s64 a, atomic64_t *v);
s64 generic_atomic64_fetch_or(s64 a, atomic64_t *v);
s64 generic_atomic64_fetch_xor(s64 a, atomic64_t *v);
s64 generic_atomic64_dec_if_positive(atomic64_t *v);
s64 generic_atomic64_cmpxchg(atomic64_t *v, s64 o, s64 n);
s64 generic_atomic64_xchg(atomic64_t *v, s64 n);
s64 generic_atomic64_fetch_add_unless(atomic64_t *v, s64 a, s64 u);

/* The inline helpers below call these names, so the mappings must come before them. */
#define atomic64_read generic_atomic64_read
#define atomic64_set generic_atomic64_set
#define atomic64_add generic_atomic64_add
#define atomic64_sub generic_atomic64_sub
#define atomic64_and generic_atomic64_and
#define atomic64_or generic_atomic64_or
#define atomic64_xor generic_atomic64_xor
#define atomic64_add_return generic_atomic64_add_return
#define atomic64_sub_return generic_atomic64_sub_return
#define atomic64_fetch_add generic_atomic64_fetch_add
#define atomic64_fetch_sub generic_atomic64_fetch_sub
#define atomic64_fetch_and generic_atomic64_fetch_and
#define atomic64_fetch_or generic_atomic64_fetch_or
#define atomic64_fetch_xor generic_atomic64_fetch_xor
#define atomic64_dec_if_positive generic_atomic64_dec_if_positive
#define atomic64_cmpxchg generic_atomic64_cmpxchg
#define atomic64_xchg generic_atomic64_xchg
#define atomic64_fetch_add_unless generic_atomic64_fetch_add_unless

static inline void atomic64_inc(atomic64_t *v) { atomic64_add(1, v); }
static inline void atomic64_dec(atomic64_t *v) { atomic64_sub(1, v); }
static inline s64 atomic64_inc_return(atomic64_t *v) { return atomic64_add_return(1, v); }
static inline s64 atomic64_dec_return(atomic64_t *v) { return atomic64_sub_return(1, v); }
/* The whole 64-bit result is compared: 0x100000001 minus 1 has a zero low word but is not zero. */
static inline bool atomic64_dec_and_test(atomic64_t *v) { return atomic64_dec_return(v) == 0; }
static inline bool atomic64_add_unless(atomic64_t *v, s64 a, s64 u)
{
	return atomic64_fetch_add_unless(v, a, u) != u;
}
static inline bool atomic64_inc_not_zero(atomic64_t *v) { return atomic64_add_unless(v, 1, 0); }
static inline bool atomic64_try_cmpxchg(atomic64_t *v, s64 *old, s64 n)
{
	/* Follows the 32-bit version: success is the found value matching *old, and a failure
	   refreshes *old so that a loop can recompute n without another read. */
	s64 r = atomic64_cmpxchg(v, *old, n);
	if (likely(r == *old))
		return true;
	*old = r;
	return false;
}
