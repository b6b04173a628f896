// The e500 core's watchdog on the register model of tests/sim/booke_wdt:
// periods and seconds at a 50 MHz time base, what the start-up call sets,
// what each operation writes to the timer registers, and a timer that
// resets the chip when nobody pings it.
#include "watchdog_test.h"
#include "sim/booke_wdt.h"

#include <arch/cputable.h>
#include <arch/reg.h>

using namespace wdtest;

extern struct watchdog_device booke_watchdog;
int booke_watchdog_start_up(void);
// The result needs 64 bits: period 1 gives 461168601842 seconds. The device's 32-bit timeout
// fields keep just the low half.
u64 booke_period_seconds(unsigned int period);
// Goes the other way and picks the highest period whose whole seconds still cover the request: 27
// s gives 34 (53 s), as 35 reaches only 26 s.
unsigned int booke_seconds_period(unsigned int secs);

namespace {

constexpr unsigned long TB_HZ = 50000000;
constexpr unsigned long PERIOD_MASK = 0xC01E0000UL;
constexpr unsigned long INT_ENABLE = 0x08000000UL;
constexpr unsigned long RESET_CHIP = 0x20000000UL;

// The 6-bit period is split in the register, its low two bits at 31-30 and its high four at 20-17.
// For period 34 these hold 2 and 8; the second shift turns the 8 into 32, and 32 | 2 is 34.
unsigned int tcr_period(unsigned long tcr) { return (unsigned int)(((tcr >> 30) & 3) | ((tcr >> 15) & 0x3c)); }

// Puts a register model and a substitute CPU description beneath the driver. booke_watchdog is a
// global that outlives each test, so its status and timeouts are wiped before the next start-up.
struct booke_wdt : watchdog_fixture {
	std::unique_ptr<booke_wdt_model> hw;
	struct cpu_spec *saved_spec = nullptr;
	struct cpu_spec spec {
	};

	void SetUp() override
	{
		watchdog_fixture::SetUp();
		hw = std::make_unique<booke_wdt_model>(TB_HZ);
		saved_spec = cur_cpu_spec;
		spec.pvr_value = 0x80210022;
		cur_cpu_spec = &spec;
		set_param("booke_wdt.nowayout=0");
		set_param("booke_wdt.booke_wdt_period=3");
		set_param("booke_wdt.booke_wdt_enabled=0");
		booke_watchdog.status = 0;
		booke_watchdog.timeout = booke_watchdog.max_timeout = 0;
	}
	void TearDown() override
	{
		// Registrations are undone first, while the model and the substitute spec still exist. The
		// global pointer must go back before the fixture that holds spec is destroyed.
		watchdog_fixture::TearDown();
		cur_cpu_spec = saved_spec;
		hw.reset();
	}
	// The start-up call, its registration undone after the test.
	void init()
	{
		ASSERT_EQ(booke_watchdog_start_up(), 0);
		registered.push_back(&booke_watchdog);
	}
};

} // namespace

TEST_F(booke_wdt, periods_and_seconds_at_50_mhz)
{
	// The expected values are 2.5 expiry intervals of 2^(64 - period) ticks, cut to whole seconds.
	// Period 34: 2^30 / 50000000 = 21.47 s, times 2.5 is 53.69, so 53.
	EXPECT_EQ(booke_period_seconds(34), 53u);
	EXPECT_EQ(booke_period_seconds(35), 26u);
	EXPECT_EQ(booke_period_seconds(39), 1u);
	EXPECT_EQ(booke_period_seconds(40), 0u);
	EXPECT_EQ(booke_period_seconds(3), 115292150460ull);
	EXPECT_EQ(booke_period_seconds(1), 461168601842ull);
	// 2^64 itself does not fit in 64 bits: computed by halves.
	EXPECT_EQ(booke_period_seconds(0), 922337203685ull);
	EXPECT_EQ(booke_period_seconds(63), 0u);

	struct {
		// 53 and 54 straddle the reach of period 34, 26 and 27 that of 35. Zero seconds is met
		// even by the highest period, 63; 4000000000 needs 7, since period 8 reaches only
		// 3602879701 s.
		unsigned int secs, period;
	} cases[] = {{30, 34}, {53, 34}, {54, 33}, {26, 35}, {27, 34}, {1, 39}, {0, 63}, {4000000000u, 7}};
	for (auto &c : cases)
		EXPECT_EQ(booke_seconds_period(c.secs), c.period) << c.secs;
}

TEST_F(booke_wdt, start_up_sets_the_timeouts_and_registers)
{
	KlogCapture log;
	init();
	EXPECT_TRUE(log.contains("booke_wdt: powerpc book-e watchdog driver loaded"));
	EXPECT_EQ(booke_watchdog.timeout, 3623000764u) << "the low 32 bits of seconds(3)";
	EXPECT_EQ(booke_watchdog.max_timeout, 1607101170u) << "the low 32 bits of seconds(1)";
	EXPECT_EQ(booke_watchdog.min_timeout, 1u);
	EXPECT_EQ(booke_watchdog.info->options, 0x8080u);
	EXPECT_EQ(booke_watchdog.info->firmware_version, 0x80210022u);
	EXPECT_STREQ((const char *)booke_watchdog.info->identity, "PowerPC Book-E Watchdog");
	// The period is worked out afresh from the truncated timeout, so the register gets 7, not the
	// parameter's 3.
	EXPECT_EQ(tcr_period(hw->tcr), booke_seconds_period(3623000764u)) << "the period is set at once";
	EXPECT_EQ(hw->tcr & (INT_ENABLE | RESET_CHIP), 0u) << "but not started";
	EXPECT_FALSE(test_bit(WATCHDOG_NO_WAY_OUT, &booke_watchdog.status));
	EXPECT_FALSE(watchdog_hw_counts(&booke_watchdog));
	EXPECT_NE(booke_watchdog.node_data, nullptr);
}

TEST_F(booke_wdt, the_period_parameter_is_clamped_into_0_to_63)
{
	// -5 acts as 0, and 64 and 99 act as 63. seconds(0) is 922337203685, whose low 32 bits are
	// 3214202341; seconds(63) is 0.
	struct {
		const char *value;
		unsigned int timeout;
	} cases[] = {{"-5", 3214202341u}, {"0", 3214202341u}, {"63", 0u}, {"64", 0u}, {"99", 0u}, {"39", 1u}};
	for (auto &c : cases) {
		set_param(std::string("booke_wdt.booke_wdt_period=") + c.value);
		booke_watchdog.status = 0;
		ASSERT_EQ(booke_watchdog_start_up(), 0) << c.value;
		EXPECT_EQ(booke_watchdog.timeout, c.timeout) << c.value;
		// Unregistered inside the loop, as the next round registers the same global device again.
		watchdog_unregister_device(&booke_watchdog);
	}
}

TEST_F(booke_wdt, no_way_out_and_enabled_at_start_up)
{
	set_param("booke_wdt.nowayout=1");
	set_param("booke_wdt.booke_wdt_enabled=1");
	init();
	EXPECT_TRUE(test_bit(WATCHDOG_NO_WAY_OUT, &booke_watchdog.status));
	EXPECT_EQ(hw->tcr & (INT_ENABLE | RESET_CHIP), INT_ENABLE | RESET_CHIP) << "started";
	EXPECT_FALSE(watchdog_hw_counts(&booke_watchdog)) << "yet not pinged by the core before an open";
	EXPECT_FALSE(watchdog_is_started(&booke_watchdog));
}

TEST_F(booke_wdt, a_timeout_programs_the_shortest_period_at_least_as_long)
{
	init();
	struct file *f = open_id(booke_watchdog.id);
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_EQ(hw->tcr & (INT_ENABLE | RESET_CHIP), INT_ENABLE | RESET_CHIP);
	unsigned int v = 30;
	EXPECT_EQ(ioc(f, WATCHDOG_IOC_SET_TIMEOUT, &v), 0);
	EXPECT_EQ(v, 30u) << "the timeout reads back as asked";
	EXPECT_EQ(tcr_period(hw->tcr), 34u);
	EXPECT_EQ(hw->tcr & ~PERIOD_MASK, INT_ENABLE | RESET_CHIP) << "enables untouched";
	v = 1;
	EXPECT_EQ(ioc(f, WATCHDOG_IOC_SET_TIMEOUT, &v), 0);
	EXPECT_EQ(tcr_period(hw->tcr), 39u);
	v = 0;
	EXPECT_EQ(ioc(f, WATCHDOG_IOC_SET_TIMEOUT, &v), -EINVAL) << "below the minimum of 1 s";
	v = 1607101171u;
	EXPECT_EQ(ioc(f, WATCHDOG_IOC_SET_TIMEOUT, &v), -EINVAL) << "above seconds(1)";
	close(f);
}

TEST_F(booke_wdt, stop_keeps_the_reset_control_and_a_ping_only_clears_the_status)
{
	init();
	struct file *f = open_legacy();
	ASSERT_FALSE(IS_ERR(f));
	hw->tcr |= 0x04000000UL; // the decrementer's enable, which the watchdog leaves alone
	close(f);
	EXPECT_EQ(hw->tcr & (PERIOD_MASK | INT_ENABLE), 0u);
	EXPECT_EQ(hw->tcr & (RESET_CHIP | 0x04000000UL), RESET_CHIP | 0x04000000UL);
	EXPECT_FALSE(watchdog_is_started(&booke_watchdog));

	// A ping of the stopped timer writes the status and nothing else.
	hw->tsr = 0xC0000000UL;
	// Taken before the ping, so that the checks below catch a change to the control register or a
	// second clear of the status.
	unsigned long tcr = hw->tcr;
	unsigned int clears = hw->status_clears;
	EXPECT_EQ(booke_watchdog.ops->ping(&booke_watchdog), 0);
	EXPECT_EQ(hw->tsr, 0u);
	EXPECT_EQ(hw->tcr, tcr);
	EXPECT_EQ(hw->status_clears, clears + 1);

	// A later start writes the reset control again, and its period.
	hw->tcr = 0;
	booke_watchdog.timeout = 30;
	EXPECT_EQ(booke_watchdog.ops->start(&booke_watchdog), 0);
	// 34 is 0x20 | 2: the 2 goes to bits 31-30 and the 0x20, moved up by 15, to bit 20.
	EXPECT_EQ(hw->tcr, INT_ENABLE | RESET_CHIP | (2UL << 30) | (0x20UL << 15));
	EXPECT_EQ(tcr_period(hw->tcr), 34u);
	EXPECT_EQ(booke_watchdog.ops->stop(&booke_watchdog), 0);
}

TEST_F(booke_wdt, the_timer_resets_the_chip_unless_pinged)
{
	init();
	struct file *f = open_legacy();
	ASSERT_FALSE(IS_ERR(f));
	unsigned int v = 1;
	ASSERT_EQ(ioc(f, WATCHDOG_IOC_SET_TIMEOUT, &v), 0);
	// Period 39: an expiry every 2^25 ticks, 0.67 s.
	for (int i = 0; i < 20; i++) {
		// 500 ms is shorter than one interval of 671 ms, so at most one expiry falls between two
		// pings and the second, which would raise the interrupt, never comes.
		run_ms(500);
		ASSERT_EQ(ioc(f, WATCHDOG_IOC_KEEPALIVE), 0);
	}
	hw->update();
	EXPECT_TRUE(hw->resets_ns.empty()) << "pinged in time";
	EXPECT_EQ(hw->interrupts, 0u);

	u64 pinged = ktest_clock_ns();
	// Expiries follow the time base, not the ping, so the first may come anywhere within one
	// interval after it. The third, which resets, then comes 1342 to 2013 ms after the ping,
	// inside the 3000 ms.
	run_ms(3000);
	hw->update();
	ASSERT_EQ(hw->resets_ns.size(), 1u);
	EXPECT_EQ(hw->interrupts, 1u) << "the second expiry";
	double after_ms = (double)(hw->resets_ns[0] - pinged) / 1e6;
	EXPECT_GT(after_ms, 2 * 671.0) << "two expiries arm it and raise the interrupt";
	EXPECT_LE(after_ms, 3 * 671.1) << "the third resets";
	close(f);
}
