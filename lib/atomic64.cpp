/*
 * 64-bit atomics for a 32-bit uniprocessor: each operation masks local
 * interrupts around a plain read-modify-write of the two words, so no
 * interrupt handler sees half an update. No lock and no barrier is needed.
 */
#include <zelvo/atomic.h>
#include <zelvo/irqflags.h>

namespace {

/* The two words of the counter, high first in memory on the big-endian target. */
struct words {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
	u32 hi, lo;
#else
	u32 lo, hi;
#endif
};
// The cast in w() is only valid while the counter has exactly the size of two 32-bit words, so a
// size change stops the build here.
static_assert(sizeof(words) == sizeof(atomic64_t));

// Casts away const so that load() and store() share one view of the counter. The volatile words
// make every access a real memory access of 32 bits.
inline volatile words *w(const atomic64_t *v) { return (volatile words *)(void *)&v->counter; }

// Reads the words one after the other, so the caller must have interrupts masked for both halves
// to belong to the same value.
inline u64 load(const atomic64_t *v)
{
	u32 hi = w(v)->hi;
	u32 lo = w(v)->lo;
	return (u64)hi << 32 | lo;
}

// Between the two writes the counter holds half of the old and half of the new value; callers keep
// interrupts masked until both are done.
inline void store(atomic64_t *v, u64 val)
{
	w(v)->lo = (u32)val;
	w(v)->hi = (u32)(val >> 32);
}

} // namespace

// Even a plain read needs the mask. With the counter at 0xffffffff, a handler adding 1 between the
// two loads would leave hi read as 0 and lo read as 0, giving 0 instead of 0x100000000.
s64 generic_atomic64_read(const atomic64_t *v)
{
	unsigned long flags;
	// Saves the previous interrupt state rather than assuming it was enabled, so a caller that
	// already runs with interrupts off still has them off after the restore.
	local_irq_save(flags);
	u64 val = load(v);
	local_irq_restore(flags);
	return (s64)val;
}

void generic_atomic64_set(atomic64_t *v, s64 i)
{
	unsigned long flags;
	local_irq_save(flags);
	store(v, (u64)i);
	local_irq_restore(flags);
}

/* Arithmetic is done on the unsigned value: it wraps as the hardware's does. */
#define ATOMIC64_OP(op, c_op)                                                   \
	void generic_atomic64_##op(s64 a, atomic64_t *v)                        \
	{                                                                       \
		unsigned long flags;                                            \
		local_irq_save(flags);                                          \
		store(v, load(v) c_op (u64)a);                                  \
		local_irq_restore(flags);                                       \
	}

// The _return forms give the value after the operation, computed once and kept in val, so it is
// the value stored even if a handler changes the counter right after the restore.
#define ATOMIC64_OP_RETURN(op, c_op)                                            \
	s64 generic_atomic64_##op##_return(s64 a, atomic64_t *v)                \
	{                                                                       \
		unsigned long flags;                                            \
		local_irq_save(flags);                                          \
		u64 val = load(v) c_op (u64)a;                                  \
		store(v, val);                                                  \
		local_irq_restore(flags);                                       \
		return (s64)val;                                                \
	}

// The fetch_ forms give the value from before the operation: fetch_add of 3 on 5 stores 8 and
// returns 5.
#define ATOMIC64_FETCH_OP(op, c_op)                                             \
	s64 generic_atomic64_fetch_##op(s64 a, atomic64_t *v)                   \
	{                                                                       \
		unsigned long flags;                                            \
		local_irq_save(flags);                                          \
		u64 val = load(v);                                              \
		store(v, val c_op (u64)a);                                      \
		local_irq_restore(flags);                                       \
		return (s64)val;                                                \
	}

ATOMIC64_OP(add, +)
ATOMIC64_OP(sub, -)
ATOMIC64_OP(and, &)
ATOMIC64_OP(or, |)
ATOMIC64_OP(xor, ^)
ATOMIC64_OP_RETURN(add, +)
ATOMIC64_OP_RETURN(sub, -)
ATOMIC64_FETCH_OP(add, +)
ATOMIC64_FETCH_OP(sub, -)
ATOMIC64_FETCH_OP(and, &)
ATOMIC64_FETCH_OP(or, |)
ATOMIC64_FETCH_OP(xor, ^)

s64 generic_atomic64_dec_if_positive(atomic64_t *v)
{
	unsigned long flags;
	local_irq_save(flags);
	u64 val = load(v) - 1;
	// Bit 63 is the sign. A counter of 1 becomes 0 and is stored; a counter of 0 yields -1, which
	// is returned but not stored, so a negative result tells the caller that nothing changed.
	if (!(val >> 63))
		store(v, val);
	local_irq_restore(flags);
	return (s64)val;
}

// Returns the value found, whether or not it was replaced; the swap took place exactly when the
// result equals o.
s64 generic_atomic64_cmpxchg(atomic64_t *v, s64 o, s64 n)
{
	unsigned long flags;
	local_irq_save(flags);
	u64 val = load(v);
	if (val == (u64)o)
		store(v, (u64)n);
	local_irq_restore(flags);
	return (s64)val;
}

s64 generic_atomic64_xchg(atomic64_t *v, s64 n)
{
	unsigned long flags;
	local_irq_save(flags);
	u64 val = load(v);
	store(v, (u64)n);
	local_irq_restore(flags);
	return (s64)val;
}

// Returns the old value, so a result equal to u means that nothing was added.
s64 generic_atomic64_fetch_add_unless(atomic64_t *v, s64 a, s64 u)
{
	unsigned long flags;
	local_irq_save(flags);
	u64 val = load(v);
	if (val != (u64)u)
		store(v, val + (u64)a);
	local_irq_restore(flags);
	return (s64)val;
}
