/*
 * The helpers the compiler calls for 8-byte atomic builtins, which the e500
 * cannot do with one reservation. As for atomic64_t, masking local
 * interrupts around the access makes it atomic on this uniprocessor.
 */
#include <zelvo/types.h>
#include <zelvo/irqflags.h>

extern "C" {

// A 64-bit read takes two word loads on a 32-bit core. An interrupt between them that steps
// 0x00000000ffffffff to 0x0000000100000000 could otherwise leave a mix of both values. No helper
// here looks at its memory-order argument.
u64 __atomic_load_8(const volatile void *mptr, int model)
{
	unsigned long flags;
	// Saving the state, not just disabling, keeps interrupts masked afterwards for a caller that
	// had them masked already.
	local_irq_save(flags);
	u64 val = *(const volatile u64 *)mptr;
	local_irq_restore(flags);
	return val;
}

void __atomic_store_8(volatile void *mptr, u64 val, int model)
{
	unsigned long flags;
	local_irq_save(flags);
	*(volatile u64 *)mptr = val;
	local_irq_restore(flags);
}

u64 __atomic_exchange_8(volatile void *mptr, u64 val, int model)
{
	unsigned long flags;
	local_irq_save(flags);
	// Load and store share one masked stretch, so an interrupt handler's update cannot fall
	// between them and be lost.
	u64 old = *(volatile u64 *)mptr;
	*(volatile u64 *)mptr = val;
	local_irq_restore(flags);
	return old;
}

// Fails only on a real mismatch, and then hands the value found back through eptr, so a retry loop
// needs no extra load.
bool __atomic_compare_exchange_8(volatile void *mptr, void *eptr, u64 newval, int smodel,
				 int fmodel)
{
	unsigned long flags;
	bool ok;
	local_irq_save(flags);
	u64 cur = *(volatile u64 *)mptr;
	ok = cur == *(u64 *)eptr;
	if (ok)
		*(volatile u64 *)mptr = newval;
	else
		*(u64 *)eptr = cur;
	local_irq_restore(flags);
	return ok;
}

// Defines two functions per operation: fetch_name returns the old value, name_fetch the new one.
// With 5 in memory and val 3, sub stores 2 and they return 5 and 2. The expression must be written
// in terms of old and val, the names in the bodies.
#define ATOMIC_8_OP(name, expr)                                                 \
	u64 __atomic_fetch_##name##_8(volatile void *mptr, u64 val, int model)  \
	{                                                                       \
		unsigned long flags;                                            \
		local_irq_save(flags);                                          \
		u64 old = *(volatile u64 *)mptr;                                \
		*(volatile u64 *)mptr = (expr);                                 \
		local_irq_restore(flags);                                       \
		return old;                                                     \
	}                                                                       \
	u64 __atomic_##name##_fetch_8(volatile void *mptr, u64 val, int model)  \
	{                                                                       \
		unsigned long flags;                                            \
		local_irq_save(flags);                                          \
		u64 old = *(volatile u64 *)mptr;                                \
		u64 res = (expr);                                               \
		*(volatile u64 *)mptr = res;                                    \
		local_irq_restore(flags);                                       \
		return res;                                                     \
	}

// The arithmetic is unsigned and wraps: adding 1 to all ones stores 0.
ATOMIC_8_OP(add, old + val)
ATOMIC_8_OP(sub, old - val)
ATOMIC_8_OP(and, old & val)
ATOMIC_8_OP(or, old | val)
ATOMIC_8_OP(xor, old ^ val)
ATOMIC_8_OP(nand, ~(old & val))

} // extern "C"
