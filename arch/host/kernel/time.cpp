// The host's clock is the test's: it stands still until a test moves it, so
// that time stamps and time-outs are reproducible. jiffies is the low word
// of jiffies_64, which on the little-endian host is the first word.
#include <zelvo/jiffies.h>
#include <zelvo/timekeeping.h>

u64 jiffies_64 __aligned(8) = INITIAL_JIFFIES;
__asm__(".globl jiffies\n\t.type jiffies, @object\n\t.size jiffies, 4\n\t.set jiffies, jiffies_64");

u64 host_clock_ns;

u64 arch_clock_ns(void) { return __atomic_load_n(&host_clock_ns, __ATOMIC_RELAXED); }

// A busy-wait lets the simulated time pass.
void ndelay(unsigned long nsecs) { __atomic_fetch_add(&host_clock_ns, (u64)nsecs, __ATOMIC_RELAXED); }
void udelay(unsigned long usecs) { ndelay(usecs * 1000UL); }
void mdelay(unsigned long msecs)
{
	while (msecs--)
		udelay(1000);
}
