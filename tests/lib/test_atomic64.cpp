/*
 * Checks the generic 64-bit atomic operations, which work on a value of two 32-bit words, and then
 * the word-sized ones. The first tests run one value through a chain of operations, so an expected
 * result often depends on the steps before it. The last 64-bit test sets a main loop against a
 * periodic signal handler on the same counter; the interrupt flag keeps the handler out while an
 * operation is under way.
 */
#include <csignal>
#include <sys/time.h>

#include "ktest.h"

#include <zelvo/atomic.h>
#include <zelvo/irqflags.h>

TEST(atomic64, arithmetic_and_bitwise)
{
	atomic64_t v = ATOMIC64_INIT(0x00000000ffffffffLL);

	generic_atomic64_add(1, &v);
	EXPECT_EQ(generic_atomic64_read(&v), 0x0000000100000000LL); // carry into the high word
	generic_atomic64_sub(1, &v);
	EXPECT_EQ(generic_atomic64_read(&v), 0x00000000ffffffffLL); // borrow from it

	generic_atomic64_set(&v, 0);
	EXPECT_EQ(generic_atomic64_sub_return(1, &v), -1);
	EXPECT_EQ((u64)generic_atomic64_read(&v), 0xffffffffffffffffULL);
	EXPECT_EQ(generic_atomic64_add_return(2, &v), 1);

	generic_atomic64_set(&v, 0x123456789abcdef0LL);
	EXPECT_EQ(generic_atomic64_fetch_and(0x0f0f0f0f0f0f0f0fLL, &v), 0x123456789abcdef0LL);
	EXPECT_EQ(generic_atomic64_read(&v), 0x020406080a0c0e00LL);
	EXPECT_EQ(generic_atomic64_fetch_or((s64)0xf000000000000001ULL, &v), 0x020406080a0c0e00LL);
	EXPECT_EQ((u64)generic_atomic64_read(&v), 0xf20406080a0c0e01ULL);
	EXPECT_EQ((u64)generic_atomic64_fetch_xor(-1, &v), 0xf20406080a0c0e01ULL);
	EXPECT_EQ((u64)generic_atomic64_read(&v), 0x0dfbf9f7f5f3f1feULL);
	// Before these three the value is 0x0dfbf9f7f5f3f1fe: the and leaves 0xf1fe, the or makes it
	// 0x1f1fe, and the xor sets bit 0.
	generic_atomic64_and(0xffff, &v);
	generic_atomic64_or(0x10000, &v);
	generic_atomic64_xor(0x1, &v);
	EXPECT_EQ(generic_atomic64_read(&v), 0x1f1ffLL);
	EXPECT_EQ(generic_atomic64_fetch_add(0x100000000LL, &v), 0x1f1ffLL);
	EXPECT_EQ(generic_atomic64_fetch_sub(0x1f1ffLL, &v), 0x10001f1ffLL);
	EXPECT_EQ(generic_atomic64_read(&v), 0x100000000LL);

	// Wrapping at the top of the signed range, as the hardware's adder does.
	generic_atomic64_set(&v, S64_MAX);
	EXPECT_EQ(generic_atomic64_add_return(1, &v), S64_MIN);
}

TEST(atomic64, conditional_operations)
{
	atomic64_t v = ATOMIC64_INIT(0);

	// The result is the old value minus one even when nothing is stored, so a negative result
	// means the counter was left alone.
	EXPECT_EQ(generic_atomic64_dec_if_positive(&v), -1);
	EXPECT_EQ(generic_atomic64_read(&v), 0);
	generic_atomic64_set(&v, 1);
	EXPECT_EQ(generic_atomic64_dec_if_positive(&v), 0);
	EXPECT_EQ(generic_atomic64_read(&v), 0);
	generic_atomic64_set(&v, 0x100000000LL); // a borrow across the words stays positive
	EXPECT_EQ(generic_atomic64_dec_if_positive(&v), 0xffffffffLL);
	EXPECT_EQ(generic_atomic64_read(&v), 0xffffffffLL);

	// Matching only the low word does not store.
	generic_atomic64_set(&v, 0x100000005LL);
	EXPECT_EQ(generic_atomic64_cmpxchg(&v, 5, 9), 0x100000005LL);
	EXPECT_EQ(generic_atomic64_read(&v), 0x100000005LL);
	EXPECT_EQ(generic_atomic64_cmpxchg(&v, 0x100000005LL, 9), 0x100000005LL);
	EXPECT_EQ(generic_atomic64_read(&v), 9);

	EXPECT_EQ(generic_atomic64_xchg(&v, -7), 9);
	EXPECT_EQ(generic_atomic64_read(&v), -7);

	// The last argument is the forbidden value: -7 matches it and stays, while with 0 the add goes
	// through and -7 + 5 gives -2.
	EXPECT_EQ(generic_atomic64_fetch_add_unless(&v, 5, -7), -7);
	EXPECT_EQ(generic_atomic64_read(&v), -7);
	EXPECT_EQ(generic_atomic64_fetch_add_unless(&v, 5, 0), -7);
	EXPECT_EQ(generic_atomic64_read(&v), -2);
	EXPECT_TRUE(atomic64_inc_not_zero(&v));
	generic_atomic64_set(&v, 0);
	EXPECT_FALSE(atomic64_inc_not_zero(&v));
}

TEST(atomic64, interrupt_state_is_restored)
{
	atomic64_t v = ATOMIC64_INIT(0);
	unsigned long flags;

	local_irq_enable();
	generic_atomic64_add(1, &v);
	EXPECT_FALSE(irqs_disabled());

	// With interrupts already off, the operation must put back what it found; switching them on at
	// its end would break the caller's own section.
	local_irq_save(flags);
	generic_atomic64_add(1, &v);
	EXPECT_TRUE(irqs_disabled());
	local_irq_restore(flags);
	EXPECT_FALSE(irqs_disabled());
}

// A timer signal plays an interrupt: it acts only while the interrupt flag
// is set, as a real interrupt would be taken. It must never see half an
// update, and its own updates must never be lost.
namespace {

atomic64_t shared;
// Volatile makes the main loop reread handler_adds on each pass, since the handler changes it
// outside the visible flow of the loop.
volatile long handler_adds, handler_reads, torn;

void fake_interrupt(int)
{
	// A signal that lands while the flag is off is dropped, not deferred, so only adds that really
	// ran are counted.
	if (irqs_disabled())
		return;
	s64 seen = generic_atomic64_read(&shared);
	u32 lo = (u32)seen;
	// The main loop keeps the low word equal to the high word plus one.
	if ((u32)((u64)seen >> 32) + 1 != lo)
		torn = torn + 1;
	handler_reads = handler_reads + 1;
	generic_atomic64_add(0x100000001LL, &shared);
	handler_adds = handler_adds + 1;
}

} // namespace

TEST(atomic64, interrupts_see_whole_updates)
{
	struct sigaction sa = {};
	sa.sa_handler = fake_interrupt;
	sigemptyset(&sa.sa_mask);
	ASSERT_EQ(sigaction(SIGALRM, &sa, nullptr), 0);
	struct itimerval it = {{0, 50}, {0, 50}};

	local_irq_enable();
	generic_atomic64_set(&shared, 1);
	long main_adds = 0;
	ASSERT_EQ(setitimer(ITIMER_REAL, &it, nullptr), 0);
	// The second condition keeps the loop going on a slow timer until the handler has added 100
	// times.
	for (int i = 0; i < 300000 || handler_adds < 100; i++) {
		// Both words change in every step.
		generic_atomic64_add(0x100000001LL, &shared);
		main_adds++;
	}
	// A zeroed value disarms the timer. This comes before SIG_DFL, because the default action of
	// SIGALRM ends the process.
	struct itimerval off = {};
	setitimer(ITIMER_REAL, &off, nullptr);
	signal(SIGALRM, SIG_DFL);

	EXPECT_EQ(torn, 0);
	EXPECT_GT(handler_reads, 0);
	// A lost add from either side shows here. From 1, n adds give n in the high word and n + 1 in
	// the low; the product is unsigned so that it may wrap.
	s64 n = main_adds + handler_adds;
	EXPECT_EQ(generic_atomic64_read(&shared), (s64)((u64)n * 0x100000001ULL + 1));
}

TEST(atomic, word_operations)
{
	atomic_t a = ATOMIC_INIT(5);
	EXPECT_EQ(atomic_fetch_add(3, &a), 5);
	EXPECT_EQ(atomic_sub_return(10, &a), -2);
	EXPECT_EQ(atomic_cmpxchg(&a, -2, 7), -2);
	EXPECT_EQ(atomic_cmpxchg(&a, -2, 9), 7);
	EXPECT_EQ(atomic_xchg(&a, 1), 7);
	EXPECT_TRUE(atomic_dec_and_test(&a));
	EXPECT_EQ(atomic_dec_if_positive(&a), -1);
	EXPECT_EQ(atomic_read(&a), 0);
	EXPECT_FALSE(atomic_inc_not_zero(&a));
	atomic_set(&a, INT_MAX);
	EXPECT_EQ(atomic_add_return(1, &a), INT_MIN);

	atomic_set(&a, 2);
	EXPECT_EQ(arch_atomic_dec_unless_one(&a), 2);
	EXPECT_EQ(atomic_read(&a), 1);
	EXPECT_EQ(arch_atomic_dec_unless_one(&a), 1);
	EXPECT_EQ(atomic_read(&a), 1);

	int *p = nullptr, x;
	EXPECT_EQ(cmpxchg(&p, (int *)nullptr, &x), nullptr);
	EXPECT_EQ(p, &x);
	EXPECT_EQ(xchg(&p, nullptr), &x);
}
