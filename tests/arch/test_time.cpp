// The time base and the decrementer: frequencies and scale from time_init
// (no tree: the 125 MHz default), the conversion to nanoseconds, the
// decrementer's arming and re-arming, the work interrupt, delays across a
// wrap of the low time-base word, and the persistent clock without hooks.
#include <array>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"

#include <arch/machdep.h>
#include <arch/ptrace.h>
#include <arch/reg.h>
#include <arch/time.h>
#include <zelvo/clockchips.h>
#include <zelvo/init.h>
#include <zelvo/interrupt.h>
#include <zelvo/irq_work.h>
#include <zelvo/irqflags.h>
#include <zelvo/timekeeping.h>
#include <zelvo/platform_device.h>

namespace {

std::string boot_text;

// Splits the 64-bit count over the two registers: 0x500000000 becomes 5 in the upper and 0 in the
// lower. The tests use it to decide exactly how late an interrupt comes.
void set_tb(u64 tb)
{
	host_sprs[SPRN_TBRU] = (unsigned long)(tb >> 32);
	host_sprs[SPRN_TBRL] = (unsigned long)tb;
}

class Time : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		KlogCapture log;
		// The boot loader's watchdog period, kept; its other bits, not.
		host_sprs[SPRN_TCR] = 0xd3000000;
		// Set before the boot call because time_init takes its start value from the registers;
		// 0x1234 must come back as boot_tb. The capture also has to be alive by then to catch the
		// boot messages.
		set_tb(0x1234);
		ktest_time_boot();
		platform_core_init();
		boot_text = log.joined();
	}
};

TEST_F(Time, time_init_at_the_default_125_mhz)
{
	EXPECT_EQ(ppc_tb_freq, 125000000ul);
	EXPECT_EQ(tb_ticks_per_sec, 125000000ul);
	EXPECT_EQ(tb_ticks_per_usec, 125ul);
	EXPECT_EQ(tb_ticks_per_jiffy, 1250000ul);
	EXPECT_EQ(boot_tb, 0x1234u);
	for (const char *line : {"WARNING: Estimating decrementer frequency (not found)",
				 "WARNING: Estimating processor frequency (not found)",
				 "time_init: decrementer frequency = 125.000000 MHz",
				 "time_init: processor frequency   = 1000.000000 MHz",
				 "clocksource: timebase mult[", "clockevent: decrementer mult["})
		EXPECT_NE(boot_text.find(line), std::string::npos) << line << "\n" << boot_text;
	EXPECT_EQ(host_sprs[SPRN_TSR], 0xcc000000ul) << "pending timer status cleared";
	// Of 0xd3000000 only the top two bits, 0xc0000000, are kept, and the enable bit 0x04000000 is
	// added.
	EXPECT_EQ(host_sprs[SPRN_TCR], 0xc4000000ul) << "watchdog period kept, decrementer enabled";
	EXPECT_EQ(decrementer_clockevent.mult, decrementers.mult) << "the template learns the device's scale";
	EXPECT_EQ(decrementers.max_delta_ticks, 0x7ffffffful);
	EXPECT_EQ(decrementers.min_delta_ticks, 2ul);

	calibrate_delay();
	EXPECT_EQ(loops_per_jiffy, 1250000ul);
}

// 128-bit values as four words, most significant first (no 128-bit type on i386).
using u128w = std::array<u32, 4>;

// q * d + add as five words: the reference the quotient is checked against.
std::array<u32, 5> mul_add(const u128w &q, u32 d, u32 add)
{
	std::array<u32, 5> out{};
	u64 carry = add;
	// Long multiplication from the least significant word up. A product plus its carry is at most
	// (2^32 - 1)^2 + 2^32 - 1, which fits 64 bits, so no carry is lost.
	for (int i = 3; i >= 0; i--) {
		u64 p = (u64)q[i] * d + carry;
		out[i + 1] = (u32)p;
		carry = p >> 32;
	}
	out[0] = (u32)carry;
	return out;
}

// Only the rounded-down quotient meets both bounds, so no second division is needed as a
// reference. Arrays compare from the front, which orders them as numbers because the most
// significant word comes first.
TEST(time, div128_by_32_quotient_brackets_the_dividend)
{
	struct {
		u128w dividend;
		u32 divisor;
	} cases[] = {
		{{0, 1000000000, 0, 0}, 125000000}, {{0, 1000000000, 0, 0}, 400000000},
		{{0, 1000000000, 0, 0}, 33333333},  {{~0u, ~0u, ~0u, ~0u}, 3},
		{{~0u, ~0u, ~0u, ~0u}, 0xffffffff}, {{0, 0, 0, 12345}, 7},
		{{0x80000000, 0, 0, 1}, 0x80000001},
	};
	for (const auto &c : cases) {
		u128w q;
		div128_by_32(c.dividend[0], c.dividend[1], c.dividend[2], c.dividend[3], c.divisor, q.data());
		std::array<u32, 5> n = {0, c.dividend[0], c.dividend[1], c.dividend[2], c.dividend[3]};
		// q * d <= n < q * d + d
		EXPECT_LE(mul_add(q, c.divisor, 0), n) << c.divisor;
		std::array<u32, 5> lo = mul_add(q, c.divisor, 0);
		u64 sum = 0;
		// Adds the divisor once more, carrying upwards until no carry is left. The fifth word
		// matters: the all-ones dividend divides exactly by 3, so this sum is 2^128 + 2 and no
		// longer fits four words.
		std::array<u32, 5> hi = lo;
		u64 carry = c.divisor;
		for (int i = 4; i >= 0 && carry; i--) {
			sum = (u64)hi[i] + carry;
			hi[i] = (u32)sum;
			carry = sum >> 32;
		}
		EXPECT_LT(n, hi) << c.divisor;
	}
	u128w q;
	div128_by_32(0, 1000000000, 0, 0, 125000000, q.data());
	EXPECT_EQ(q, (u128w{0, 8, 0, 0})) << "10^9 * 2^64 / 125 MHz";
}

TEST_F(Time, tb_to_ns_within_its_granule_of_the_exact_value)
{
	// The scale keeps 64 bits and the shift restores the rest: the result
	// is exact but for the granule of 2^shift nanoseconds.
	const u64 freq = tb_ticks_per_sec;
	for (u64 t : {0ull, 1ull, 125ull, 125000001ull, 0xffffffffull, 0x123456789abull, 1ull << 56, (1ull << 60) + 7}) {
		// Whole seconds and the remainder are converted apart, as t * 10^9 would overflow 64 bits
		// for the larger values. For 2^60 + 7 the seconds part is about 9.2 * 10^18, which still
		// fits.
		u64 exact = t / freq * 1000000000ull + t % freq * 1000000000ull / freq;
		u64 ns = tb_to_ns(t);
		EXPECT_LE(ns, exact) << t;
		EXPECT_LT(exact - ns, 1ull << tb_to_ns_shift) << t;
	}
	set_tb(boot_tb + 125000000ull * 3);
	EXPECT_EQ(sched_clock(), 3000000000ull) << "three seconds since time_init";
}

int events;
void count_event(struct clock_event_device *) { events++; }

TEST_F(Time, far_event_is_armed_at_the_maximum_and_rearmed)
{
	struct pt_regs regs = {};
	void (*saved)(struct clock_event_device *) = decrementers.event_handler;
	// A handler that only counts programs no further event, so decrementers_next_tb can be seen at
	// its idle value afterwards. The saved handler goes back at the end because the suite shares
	// the device.
	decrementers.event_handler = count_event;
	events = 0;
	unsigned int others = irq_stat.timer_irqs_others, due = irq_stat.timer_irqs_event;

	set_tb(0x500000000ull);
	// The event lies 2^32 ticks ahead, beyond the 0x7fffffff that can be armed at once. At the
	// second interrupt 0x80000001 ticks remain, still 2 too many, so the maximum is armed again;
	// at the third the remaining 2 are written as they are.
	decrementers_next_tb = 0x500000000ull + 0x100000000ull;
	local_irq_disable();
	timer_interrupt(&regs);
	EXPECT_EQ(host_sprs[SPRN_DEC], 0x7ffffffful);
	set_tb(0x500000000ull + 0x7fffffff);
	timer_interrupt(&regs);
	EXPECT_EQ(host_sprs[SPRN_DEC], 0x7ffffffful) << "still beyond reach";
	set_tb(0x500000000ull + 0xfffffffe);
	timer_interrupt(&regs);
	EXPECT_EQ(host_sprs[SPRN_DEC], 2ul);
	EXPECT_EQ(events, 0);
	set_tb(0x500000000ull + 0x100000000ull);
	timer_interrupt(&regs);
	local_irq_enable();
	EXPECT_EQ(events, 1);
	EXPECT_EQ(irq_stat.timer_irqs_others, others + 3);
	EXPECT_EQ(irq_stat.timer_irqs_event, due + 1);
	EXPECT_EQ(decrementers_next_tb, ~0ull) << "nothing due until the handler programs again";

	decrementer_shutdown(&decrementers);
	EXPECT_EQ(host_sprs[SPRN_DEC], 0x7ffffffful);
	decrementers.event_handler = saved;
}

int work_runs;
void work_fn(struct irq_work *) { work_runs++; }

TEST_F(Time, raised_irq_work_makes_the_next_interrupt_immediate)
{
	struct pt_regs regs = {};
	struct irq_work work = IRQ_WORK_INIT(work_fn);
	work_runs = 0;

	local_irq_disable();
	set_tb(0x900000000ull);
	// Queued work replaces the count with 1, and an event programmed while the work is pending is
	// stored without delaying that interrupt. The time base stands still here, so all 5000 ticks
	// are left once the work has run.
	decrementer_set_next_event(100000, &decrementers);
	EXPECT_EQ(host_sprs[SPRN_DEC], 100000ul);
	irq_work_queue(&work);
	EXPECT_EQ(host_sprs[SPRN_DEC], 1ul);
	decrementer_set_next_event(5000, &decrementers);
	EXPECT_EQ(host_sprs[SPRN_DEC], 1ul) << "pending work keeps it at 1";
	timer_interrupt(&regs);
	local_irq_enable();
	EXPECT_EQ(work_runs, 1);
	EXPECT_EQ(irq_work_pending, 0);
	EXPECT_EQ(host_sprs[SPRN_DEC], 5000ul) << "the event is re-armed for what is left";
}

unsigned long tbl_reads;
unsigned long moving_tbl(unsigned int spr)
{
	tbl_reads++;
	// Each read moves the clock on by 100 ticks, so that a busy wait can end. The cast wraps the
	// low word at 2^32, and no carry goes into the upper one.
	host_sprs[spr] = (u32)(host_sprs[spr] + 100);
	return host_sprs[spr];
}

TEST_F(Time, udelay_across_a_wrap_of_the_low_word)
{
	// The low word starts at 0xfffffc00, 1024 ticks before its wrap, so a wait of 1250 ticks has
	// to cross it.
	set_tb(0x7fffffc00ull);
	tbl_reads = 0;
	host_spr_read_hook[SPRN_TBRL] = moving_tbl;
	udelay(10);
	host_spr_read_hook[SPRN_TBRL] = nullptr;
	// Unsigned 32-bit subtraction gives the distance across the wrap: an end at 0x114 yields 1300.
	// The slack of 300 ticks is three reads of the moving clock.
	u32 elapsed = (u32)host_sprs[SPRN_TBRL] - 0xfffffc00u;
	EXPECT_GE(elapsed, 1250u) << "10 us at 125 ticks each";
	EXPECT_LT(elapsed, 1250u + 300u) << "and not much longer";
}

TEST(time, no_rtc_hooks_persistent_clock_reads_zero_and_no_device)
{
	struct timespec64 ts = {123, 456};
	read_persistent_clock64(&ts);
	EXPECT_EQ(ts.tv_sec, 0);
	EXPECT_EQ(ts.tv_nsec, 0);
	struct timespec64 now = {1000, 0};
	EXPECT_EQ(update_persistent_clock64(now), -19);
	EXPECT_EQ(rtc_init(), -19) << "\"rtc-generic\" is not registered";
}

TEST(time, chip_ids_without_a_tree_and_for_a_second_processor)
{
	EXPECT_EQ(of_get_ibm_chip_id(nullptr), -1);
	KlogCapture log;
	EXPECT_EQ(cpu_to_chip_id(1), -1);
	EXPECT_TRUE(log.contains("WARNING:")) << "one processor only";
	EXPECT_TRUE(arch_match_cpu_phys_id(0, (u64)boot_cpuid_phys));
	EXPECT_FALSE(arch_match_cpu_phys_id(0, (u64)boot_cpuid_phys + 1));
}

} // namespace
