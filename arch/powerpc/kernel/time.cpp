// The time base as the early clock, and the storage of the tick counter:
// jiffies is the low word of jiffies_64, which on this big-endian processor
// is the word at the higher address.
#include <zelvo/jiffies.h>
#include <zelvo/timekeeping.h>
#include <arch/reg.h>

u64 jiffies_64 __aligned(8) = INITIAL_JIFFIES;
__asm__(".globl jiffies\n\t.type jiffies, @object\n\t.size jiffies, 4\n\t.set jiffies, jiffies_64 + 4");

// Time-base ticks per second; the board's device tree may say otherwise.
unsigned long tb_ticks_per_sec = 400000000;

static u64 get_tb(void)
{
	u32 hi, lo, hi2;
	do {
		__asm__ __volatile__("mfspr %0, 269" : "=r"(hi));
		__asm__ __volatile__("mfspr %0, 268" : "=r"(lo));
		__asm__ __volatile__("mfspr %0, 269" : "=r"(hi2));
	} while (hi != hi2);
	return (u64)hi << 32 | lo;
}

u64 arch_clock_ns(void)
{
	u64 tb = get_tb();
	u64 secs = tb / tb_ticks_per_sec;
	u64 rem = tb % tb_ticks_per_sec;
	return secs * 1000000000ULL + rem * 1000000000ULL / tb_ticks_per_sec;
}

void ndelay(unsigned long nsecs)
{
	u64 end = arch_clock_ns() + nsecs;
	while (arch_clock_ns() < end)
		__asm__ __volatile__("" ::: "memory");
}

void udelay(unsigned long usecs) { ndelay(usecs * 1000UL); }

void mdelay(unsigned long msecs)
{
	while (msecs--)
		udelay(1000);
}
