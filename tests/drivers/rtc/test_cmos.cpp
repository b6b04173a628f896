// The MC146818 CMOS clock on its register model: the register library's
// update-free windows, two-digit years and the order of a time write; the
// "rtc_cmos" driver's probe by the alarm registers and interrupt a board
// gives it, its alarm limits, one-shot alarm interrupts, the flag checks
// around an enable, /proc lines, removal and the power-off shutdown.
#include <memory>

#include "drivers/of/of_test.h"
#include "rtc_test.h"
#include "sim/mc146818.h"

#include <zelvo/mc146818rtc.h>
#include <zelvo/platform_device.h>
#include <zelvo/interrupt.h>
#include <zelvo/irq.h>
#include <zelvo/irqdesc.h>
#include <zelvo/ioport.h>
#include <zelvo/io.h>
#include <zelvo/kernel.h>

using namespace rtc_test;

namespace {

// Exercises the CMOS register library and the driver above it on a simulated chip, whose registers
// the tests preset and whose recorded writes and read counts they check. For each test isa_io_base
// is pointed at the model, add() describes a device, and cmos_init() registers the driver and
// probes it. Only one clock can be probed at a time, so the driver has to go before the next
// probe; tests that need several probes call TearDown() and SetUp() in between. Times start from
// 2026-03-01 12:00:00 unless a test sets another.
constexpr unsigned long IO_BASE = 0xe1000000;
// One of the interrupt descriptors start-up preallocates.
constexpr unsigned int IRQ = 11;

struct cmos : rtc_fixture {
	static inline oftree::Blob *blob;
	// isa_io_base is global, so its former value is kept here and put back when the test ends.
	unsigned long saved_io_base = 0;
	std::unique_ptr<mc146818_model> chip;
	// The devices added so far, for TearDown() to unregister. The length also numbers the next
	// device, so after a TearDown() the names start from rtc_cmos.0 again.
	std::vector<struct platform_device *> pdevs;

	static void SetUpTestSuite()
	{
		rtc_fixture::SetUpTestSuite();
		blob = new oftree::Blob(oftest::load(DTB_RTC));
		ASSERT_NE(oftree::unflatten_live(*blob), nullptr);
		// Gives the line a chip without hardware and the plain flow handler, so that raising it
		// leads straight to the driver's handler.
		irq_set_chip_and_handler(IRQ, &dummy_irq_chip, handle_simple_irq);
		// While this flag is set the line may not be requested, and the driver's probe needs to
		// request it.
		irq_clear_status_flags(IRQ, IRQ_NOREQUEST);
	}
	void SetUp() override
	{
		rtc_fixture::SetUp();
		saved_io_base = isa_io_base;
		isa_io_base = IO_BASE;
		chip = std::make_unique<mc146818_model>(IO_BASE);
		// Year 26 of the century, noon on 1 March. Many of the expected dates and alarm registers
		// below follow from this time.
		chip->set_time(26, 3, 1, 12, 0, 0);
	}
	void TearDown() override
	{
		// The driver goes, unbinding its device, so that the next test probes anew.
		struct device_driver *drv = driver_find("rtc_cmos", &platform_bus_type);
		// No driver is found when no probe succeeded or when the test has unregistered it already.
		if (drv)
			platform_driver_unregister(container_of(drv, struct platform_driver, driver));
		for (auto *p : pdevs)
			platform_device_unregister(p);
		pdevs.clear();
		// Work queued by the last interrupts has to run while the model still exists and
		// isa_io_base still points at it.
		run_work();
		chip.reset();
		isa_io_base = saved_io_base;
		rtc_fixture::TearDown();
	}
	// A "rtc_cmos" device at ports 0x70 to 0x70 + ports - 1, with the interrupt when irq, then the probe.
	struct platform_device *add(int ports = 2, bool irq = false, const struct cmos_board_data *board = nullptr,
				    struct device_node *np = nullptr)
	{
		struct platform_device *pdev = platform_device_alloc("rtc_cmos", (int)pdevs.size());
		// Both resources are filled in; the count passed on below decides whether the device gets
		// the interrupt.
		struct resource res[2] = {};
		res[0].start = 0x70;
		// The end is inclusive: 2 ports give 0x70..0x71 and 4 give 0x70..0x73.
		res[0].end = 0x70 + ports - 1;
		res[0].flags = IORESOURCE_IO;
		res[1].start = res[1].end = IRQ;
		res[1].flags = IORESOURCE_IRQ;
		// EXPECT and not ASSERT, which cannot be used in a function that returns a value.
		EXPECT_EQ(platform_device_add_resources(pdev, res, irq ? 2 : 1), 0);
		if (board)
			EXPECT_EQ(platform_device_add_data(pdev, board, sizeof(*board)), 0);
		pdev->dev.of_node = np;
		// The tests call this while the driver is not registered, so the device is only matched
		// and probed later, in cmos_init().
		EXPECT_EQ(platform_device_add(pdev), 0);
		pdevs.push_back(pdev);
		// Without an interrupt resource the model is not told of the line and has none to raise.
		if (irq)
			chip->irq = IRQ;
		return pdev;
	}
	static struct rtc_device *clock_of(struct platform_device *pdev)
	{
		// The device serves only for this check. The clock returned is the first of the class,
		// which is the right one as long as no other clock is registered.
		if (!pdev->dev.driver)
			return nullptr;
		struct rtc_device *rtc = nullptr;
		class_for_each_device(&rtc_class, nullptr, &rtc, [](struct device *d, void *data) {
			(void)data;
			*(struct rtc_device **)data = to_rtc_device(d);
			// A nonzero value ends the walk at the first clock.
			return 1;
		});
		return rtc;
	}
	time64_t chip_now()
	{
		struct rtc_time tm;
		// Reads through the register library and not the driver, so it checks what a write by the
		// driver left in the chip.
		EXPECT_EQ(mc146818_get_time(&tm, 1000), 0);
		return rtc_tm_to_time64(&tm);
	}
};

TEST_F(cmos, two_digit_years_and_bcd_fields)
{
	// The two digits count from 1970: 70..99 mean 1970..1999 and 0..69 mean 2000..2069. So 69
	// gives tm_year 169 and 70 gives 70.
	struct {
		int yy, mon, mday, hour, min, sec;
		int year;
	} cases[] = {
		{69, 12, 31, 23, 59, 59, 169},
		{70, 1, 1, 0, 0, 0, 70},
		{0, 2, 29, 12, 34, 56, 100},
		{99, 7, 4, 9, 8, 7, 99},
	};
	for (auto &c : cases) {
		chip->set_time(c.yy, c.mon, c.mday, c.hour, c.min, c.sec);
		struct rtc_time tm;
		// A pattern no case expects, so a field that the read leaves unset fails its comparison.
		memset(&tm, 0x11, sizeof(tm));
		ASSERT_EQ(mc146818_get_time(&tm, 1000), 0);
		EXPECT_EQ(tm.tm_year, c.year) << c.yy;
		EXPECT_EQ(tm.tm_mon, c.mon - 1) << c.yy;
		EXPECT_EQ(tm.tm_mday, c.mday) << c.yy;
		EXPECT_EQ(tm.tm_hour, c.hour) << c.yy;
		EXPECT_EQ(tm.tm_min, c.min) << c.yy;
		EXPECT_EQ(tm.tm_sec, c.sec) << c.yy;
	}
}

TEST_F(cmos, a_time_is_written_with_updates_halted)
{
	// 0x22 in all. The alarm enable is included to show that the write restores the whole
	// register.
	chip->regs[CMOS_REG_B] = CMOS_B_24_HOUR | CMOS_B_ALARM_IE;
	struct rtc_time tm = tm_of(secs_of(2069, 12, 31, 23, 58, 7));
	ASSERT_EQ(mc146818_set_time(&tm), 0);
	// Register B first gets its top bit (0x22 becomes 0xa2) and register A its divider bits (0x26
	// becomes 0x76), which stops the updates. The fields follow from year to seconds in BCD, so no
	// update can carry into a half-written date. Last, both registers get their old values back.
	std::vector<std::pair<u8, u8>> want = {
		{CMOS_REG_B, 0xa2},	   {CMOS_REG_A, 0x76}, {CMOS_YEAR, 0x69},    {CMOS_MONTH, 0x12},
		{CMOS_DAY_OF_MONTH, 0x31}, {CMOS_HOURS, 0x23}, {CMOS_MINUTES, 0x58}, {CMOS_SECONDS, 0x07},
		{CMOS_REG_B, 0x22},	   {CMOS_REG_A, 0x26},
	};
	EXPECT_EQ(chip->writes, want);
	tm = tm_of(secs_of(1999, 1, 2));
	ASSERT_EQ(mc146818_set_time(&tm), 0);
	EXPECT_EQ(chip->regs[CMOS_YEAR], 0x99);
	// Stored as 70 it would read back as 1970, so the year has to be refused.
	tm = tm_of(secs_of(2070, 1, 1));
	// An unchanged count shows that the refusal comes before the first register write, with the
	// updates never stopped.
	size_t n = chip->writes.size();
	EXPECT_EQ(mc146818_set_time(&tm), -EINVAL) << "2070 does not fit two digits";
	EXPECT_EQ(chip->writes.size(), n);
	tm.tm_year = -1;
	EXPECT_EQ(mc146818_set_time(&tm), -EINVAL);
}

TEST_F(cmos, reads_wait_for_an_update_free_window)
{
	struct rtc_time tm;
	struct {
		unsigned int uip;
		// The warning starts at 1000 busy tries: at 10 tries a millisecond that is 100 ms, and 999
		// stay just below.
		bool slow;
	} cases[] = {{0, false}, {999, false}, {1000, true}};
	for (auto &c : cases) {
		chip->uip_reads = c.uip;
		// Reset for each case, because the model counts reads of register A across calls.
		chip->a_reads = 0;
		KlogCapture log;
		ASSERT_EQ(mc146818_get_time(&tm, 1000), 0) << c.uip;
		EXPECT_EQ(chip->a_reads, c.uip + 2) << "each busy try, then the two of the window";
		EXPECT_EQ(log.contains("Reading current time from RTC took around 100 ms"), c.slow) << log.joined();
	}

	// An update all the time: the timeout, 10 tries a millisecond.
	chip->uip_reads = 100000;
	chip->a_reads = 0;
	// Filled with a pattern, so that the zeros after the timeout must have been written by the
	// call.
	memset(&tm, 0x11, sizeof(tm));
	EXPECT_EQ(mc146818_get_time(&tm, 5), -ETIMEDOUT);
	// 5 ms at 10 tries a millisecond, with one read of register A for each busy try.
	EXPECT_EQ(chip->a_reads, 50u);
	EXPECT_EQ(tm.tm_year, 0) << "zeroed";
	EXPECT_EQ(tm.tm_mday, 0);
	EXPECT_FALSE(mc146818_avoid_UIP(nullptr, 0, nullptr));
	chip->uip_reads = 0;

	// The seconds moving between the reads spoil the window: tried again.
	// A tick after the first read of the seconds fails the first check, one
	// after the second the last; after the third the window was whole.
	struct {
		// A whole window reads register A twice. The tick after the first read spoils a try that
		// has read it once, 1 + 2 = 3; the tick after the second spoils one that has read it
		// twice, 2 + 2 = 4. The last case needs no second try, so the time keeps second 10.
		unsigned int after, a_reads;
		int sec;
	} ticks[] = {{1, 3, 11}, {2, 4, 11}, {3, 2, 10}};
	for (auto &c : ticks) {
		chip->set_time(26, 3, 1, 12, 0, 10);
		chip->tick_after_reads = c.after;
		chip->a_reads = 0;
		ASSERT_EQ(mc146818_get_time(&tm, 1000), 0);
		EXPECT_EQ(tm.tm_sec, c.sec) << c.after;
		EXPECT_EQ(chip->a_reads, c.a_reads) << c.after;
	}
	EXPECT_TRUE(mc146818_does_rtc_work());
	chip->absent = true;
	EXPECT_FALSE(mc146818_does_rtc_work()) << "nothing answers: the update bit reads set";
}

TEST_F(cmos, a_board_without_an_interrupt_has_no_alarms)
{
	KlogCapture log;
	struct platform_device *pdev = add();
	ASSERT_EQ(cmos_init(), 0);
	struct rtc_device *rtc = clock_of(pdev);
	ASSERT_NE(rtc, nullptr);
	EXPECT_STREQ(dev_name(&rtc->dev), "rtc0");
	EXPECT_FALSE(test_bit(RTC_HAS_ALARM, &rtc->features));
	EXPECT_TRUE(log.contains("no alarms, 114 bytes nvram")) << log.joined();
	EXPECT_TRUE(log.contains("registered as rtc0"));
	EXPECT_EQ(rtc->set_time_lead_ns, 500000000ul);
	EXPECT_EQ(rtc->periodic_freq, 1024);
	// The probe sets the default rate in register A, which goes with the periodic frequency of
	// 1024.
	EXPECT_EQ(chip->regs[CMOS_REG_A], CMOS_A_DEFAULT_RATE);
	struct rtc_wake_alarm alarm = {};
	// The driver's operations are called directly, since the class knows of no alarm feature here
	// and would answer for them.
	EXPECT_EQ(rtc->ops->read_alarm(&pdev->dev, &alarm), -ETIMEDOUT);
	EXPECT_EQ(rtc->ops->set_alarm(&pdev->dev, &alarm), -EIO);
	EXPECT_EQ(rtc_update_irq_enable(rtc, 1), -EINVAL) << "update events come from the alarm";

	struct rtc_time tm;
	// Dropping the probe's messages lets the count below stand for the reads alone: the good one
	// logs nothing, the timed-out one a single line.
	log.clear();
	ASSERT_EQ(rtc_read_time(rtc, &tm), 0);
	EXPECT_EQ(rtc_tm_to_time64(&tm), secs_of(2026, 3, 1, 12));
	// Register A reads busy from its first read on, as counted by a_reads, which is why the
	// counter is reset next.
	chip->busy_from = 1;
	chip->a_reads = 0;
	EXPECT_EQ(rtc_read_time(rtc, &tm), -ETIMEDOUT);
	chip->busy_from = 0;
	auto lines = log.lines();
	ASSERT_EQ(lines.size(), 1u) << log.joined();
	EXPECT_EQ(lines[0].text, "rtc_cmos rtc_cmos.0: unable to read current time");
	EXPECT_EQ(lines[0].level, 3);
	tm = tm_of(secs_of(2031, 5, 6, 7, 8, 9));
	ASSERT_EQ(rtc_set_time(rtc, &tm), 0);
	EXPECT_EQ(chip_now(), secs_of(2031, 5, 6, 7, 8, 9));
	EXPECT_EQ(cmos_init(), 0) << "a clock is probed already";

	// A region in use.
	EXPECT_EQ(request_region(0x70, 2, "other"), nullptr);
}

TEST_F(cmos, the_alarm_registers_decide_how_far_alarms_reach)
{
	// In order: flags, number of registers, alarm day register, alarm month register and the
	// register that adds "y3k" to the log line. Registers from 128 up, like 0xff, mean there is
	// none, and 0 registers leaves the number to the ports.
	const struct cmos_board_data day = {0, 0, 0x7d, 0xff, 0xff, nullptr, nullptr};
	const struct cmos_board_data month = {0, 0, 0x7d, 0x7e, 0x32, nullptr, nullptr};
	const struct cmos_board_data small = {CMOS_KEEP_PERIODIC_RATE, 64, 128, 200, 0, nullptr, nullptr};
	const struct cmos_board_data edge = {0, 0, 127, 128, 128, nullptr, nullptr};
	struct {
		const struct cmos_board_data *board;
		int ports;
		// The clock itself takes 14 registers and the rest is nvram. Two ports reach 128, so 114
		// are left; four reach 256, so 242; the board that states 64 has 50.
		const char *line;
	} cases[] = {
		{nullptr, 2, "alarms up to one day, 114 bytes nvram"},
		{&day, 4, "alarms up to one month, 242 bytes nvram"},
		{&month, 2, "alarms up to one year, y3k, 114 bytes nvram"},
		{&small, 2, "alarms up to one day, 50 bytes nvram"},
		{&edge, 2, "alarms up to one month, 114 bytes nvram"}, // 128 is none
	};
	for (auto &c : cases) {
		KlogCapture log;
		// Differs from the default rate, so it shows whether the probe wrote the register. Only
		// the board with CMOS_KEEP_PERIODIC_RATE keeps it.
		chip->regs[CMOS_REG_A] = 0x2f;
		struct platform_device *pdev = add(c.ports, true, c.board);
		ASSERT_EQ(cmos_init(), 0);
		ASSERT_NE(clock_of(pdev), nullptr);
		EXPECT_TRUE(log.contains(c.line)) << log.joined();
		EXPECT_EQ(chip->regs[CMOS_REG_A], c.board == &small ? 0x2f : CMOS_A_DEFAULT_RATE);
		// Only one clock can be probed, so the driver and device go before the next board. SetUp()
		// also brings a fresh model with its initial registers.
		TearDown();
		SetUp();
	}
}

TEST_F(cmos, alarms_reach_one_day_without_a_day_register)
{
	struct platform_device *pdev = add(2, true);
	ASSERT_EQ(cmos_init(), 0);
	struct rtc_device *rtc = clock_of(pdev);
	ASSERT_NE(rtc, nullptr);
	EXPECT_TRUE(test_bit(RTC_HAS_ALARM, &rtc->features));
	time64_t now = secs_of(2026, 3, 1, 12);
	struct rtc_wake_alarm alarm = {};
	alarm.enabled = 1;
	// Exactly 24 hours on has the same hour, minute and second as now, and these registers could
	// not tell the two apart. One second less is the furthest alarm accepted.
	alarm.time = tm_of(now + 86400);
	KlogCapture log;
	EXPECT_EQ(rtc_set_alarm(rtc, &alarm), -EINVAL);
	EXPECT_TRUE(log.contains("Alarms can be up to one day in the future")) << log.joined();
	EXPECT_FALSE(rtc->alarm_timer.enabled);
	alarm.time = tm_of(now + 86399);
	ASSERT_EQ(rtc_set_alarm(rtc, &alarm), 0);
	// 86399 seconds after noon is 11:59:59 the next day, held in BCD.
	EXPECT_EQ(chip->regs[CMOS_HOURS_ALARM], 0x11);
	EXPECT_EQ(chip->regs[CMOS_MINUTES_ALARM], 0x59);
	EXPECT_EQ(chip->regs[CMOS_SECONDS_ALARM], 0x59);
	EXPECT_TRUE(chip->regs[CMOS_REG_B] & CMOS_B_ALARM_IE);

	// Read back: the date is not held, so it is completed to tomorrow.
	struct rtc_wake_alarm got;
	// 11:59:59 is earlier in the day than the chip's 12:00:00, so the next match is tomorrow's.
	ASSERT_EQ(rtc_read_stored_alarm(rtc, &got), 0);
	EXPECT_EQ(rtc_tm_to_time64(&got.time), now + 86399);
	EXPECT_EQ(got.enabled, 1);
}

TEST_F(cmos, alarms_reach_one_month_or_one_year_with_the_date_registers)
{
	const struct cmos_board_data day = {0, 0, 0x7d, 0xff, 0xff, nullptr, nullptr};
	const struct cmos_board_data month = {0, 0, 0x7d, 0x7e, 0xff, nullptr, nullptr};
	struct {
		const struct cmos_board_data *board;
		int y, m, d;
		// The last second accepted: the same day and time one month or year on, less a second.
		// Where that month is shorter its last day counts: 31 January gives 28 February 11:59:59,
		// and 29 February 2024 gives 28 February 2025 11:59:59.
		time64_t limit;
		const char *refusal;
	} cases[] = {
		{&day, 2026, 1, 31, secs_of(2026, 2, 28, 12) - 1, "Alarms can be up to one month in the future"},
		{&day, 2026, 12, 15, secs_of(2027, 1, 15, 12) - 1, "Alarms can be up to one month in the future"},
		{&month, 2024, 2, 29, secs_of(2025, 2, 28, 12) - 1, "Alarms can be up to one year in the future"},
		{&month, 2026, 6, 30, secs_of(2027, 6, 30, 12) - 1, "Alarms can be up to one year in the future"},
	};
	for (auto &c : cases) {
		chip->set_time(c.y % 100, c.m, c.d, 12, 0, 0);
		struct platform_device *pdev = add(2, true, c.board);
		ASSERT_EQ(cmos_init(), 0);
		struct rtc_device *rtc = clock_of(pdev);
		ASSERT_NE(rtc, nullptr);
		struct rtc_wake_alarm alarm = {};
		alarm.enabled = 1;
		// The refused time is tried first, so that the registers checked below can only come from
		// the accepted one.
		alarm.time = tm_of(c.limit + 1);
		KlogCapture log;
		EXPECT_EQ(rtc_set_alarm(rtc, &alarm), -EINVAL) << date_of(c.limit);
		EXPECT_TRUE(log.contains(c.refusal)) << log.joined();
		alarm.time = tm_of(c.limit);
		ASSERT_EQ(rtc_set_alarm(rtc, &alarm), 0) << date_of(c.limit);
		struct rtc_time lim = tm_of(c.limit);
		EXPECT_EQ(chip->regs[0x7d], mc146818_model::bcd(lim.tm_mday));
		if (c.board == &month)
			EXPECT_EQ(chip->regs[0x7e], mc146818_model::bcd(lim.tm_mon + 1));
		struct rtc_wake_alarm got;
		// The chip holds no year, and with the day register alone no month either; these are
		// completed from the current time.
		ASSERT_EQ(rtc_read_stored_alarm(rtc, &got), 0);
		EXPECT_EQ(date_of(rtc_tm_to_time64(&got.time)), date_of(c.limit));
		TearDown();
		SetUp();
	}
}

TEST_F(cmos, alarm_registers_read_back_with_wildcards)
{
	const struct cmos_board_data month = {0, 0, 0x7d, 0x7e, 0xff, nullptr, nullptr};
	struct platform_device *pdev = add(2, true, &month);
	ASSERT_EQ(cmos_init(), 0);
	struct rtc_device *rtc = clock_of(pdev);
	ASSERT_NE(rtc, nullptr);
	struct {
		u8 sec, min, hour, day, mon;
		// Seconds, minutes, hours, day and month from 0, with -1 for "any". A value that is no
		// valid BCD field becomes -1, such as 0x60 seconds or 0x24 hours. Zero is valid for the
		// time but not for day or month. For 0xc1 the top two bits are dropped, leaving day 1.
		int want[5];
	} cases[] = {
		{0x59, 0x59, 0x23, 0x31, 0x12, {59, 59, 23, 31, 11}},
		{0x60, 0xff, 0x24, 0x32, 0x13, {-1, -1, -1, -1, -1}},
		{0x00, 0x00, 0x00, 0x00, 0x00, {0, 0, 0, -1, -1}},
		{0x05, 0x10, 0x08, 0xc1, 0x01, {5, 10, 8, 1, 0}}, // the day's top bits are not the day
	};
	for (auto &c : cases) {
		chip->regs[CMOS_SECONDS_ALARM] = c.sec;
		chip->regs[CMOS_MINUTES_ALARM] = c.min;
		chip->regs[CMOS_HOURS_ALARM] = c.hour;
		chip->regs[0x7d] = c.day;
		chip->regs[0x7e] = c.mon;
		struct rtc_wake_alarm a;
		// Any field the driver leaves alone keeps this pattern and fails the comparison; only the
		// year is given a known value first.
		memset(&a, 0x44, sizeof(a));
		a.time.tm_year = -1;
		// Called on the driver directly, because the class would replace the wildcards with fields
		// of the current date.
		ASSERT_EQ(rtc->ops->read_alarm(&pdev->dev, &a), 0);
		int got[5] = {a.time.tm_sec, a.time.tm_min, a.time.tm_hour, a.time.tm_mday, a.time.tm_mon};
		for (int i = 0; i < 5; i++)
			EXPECT_EQ(got[i], c.want[i]) << i << " of " << std::hex << (int)c.sec;
		EXPECT_EQ(a.time.tm_year, -1) << "no year register";
		EXPECT_EQ(a.pending, 0);
	}
	// The alarm's enabled state is read from this bit in register B.
	chip->regs[CMOS_REG_B] |= CMOS_B_ALARM_IE;
	struct rtc_wake_alarm a = {};
	ASSERT_EQ(rtc->ops->read_alarm(&pdev->dev, &a), 0);
	EXPECT_EQ(a.enabled, 1);

	// Fields out of range go to the chip as "any".
	struct rtc_wake_alarm any = {};
	struct {
		int sec, min, hour;
		u8 want_sec, want_min, want_hour;
	} fields[] = {
		{60, 5, 13, 0xff, 0x05, 0x13},
		{59, 60, 13, 0x59, 0xff, 0x13},
		{0, 0, 24, 0x00, 0x00, 0xff},
		{0, 0, 23, 0x00, 0x00, 0x23},
	};
	for (auto &f : fields) {
		// Starts each case from a valid date and then overrides the time fields, so that only the
		// chosen one is out of range.
		any.time = tm_of(secs_of(2026, 3, 1));
		any.time.tm_sec = f.sec;
		any.time.tm_min = f.min;
		any.time.tm_hour = f.hour;
		ASSERT_EQ(rtc->ops->set_alarm(&pdev->dev, &any), 0) << f.sec << " " << f.min << " " << f.hour;
		EXPECT_EQ(chip->regs[CMOS_SECONDS_ALARM], f.want_sec);
		EXPECT_EQ(chip->regs[CMOS_MINUTES_ALARM], f.want_min);
		EXPECT_EQ(chip->regs[CMOS_HOURS_ALARM], f.want_hour);
	}
	EXPECT_FALSE(chip->regs[CMOS_REG_B] & CMOS_B_ALARM_IE) << "a disabled alarm leaves the interrupt off";
	any.time = tm_of(secs_of(2026, 3, 1, 13));
	any.time.tm_mday = 0;
	// Months count from 0, so 12 is one too many and goes out as 0xff, while 11 below is December
	// and goes out as 0x12.
	any.time.tm_mon = 12;
	ASSERT_EQ(rtc->ops->set_alarm(&pdev->dev, &any), 0);
	EXPECT_EQ(chip->regs[0x7d], 0xff);
	EXPECT_EQ(chip->regs[0x7e], 0xff);
	any.time.tm_mday = 32;
	any.time.tm_mon = 11;
	ASSERT_EQ(rtc->ops->set_alarm(&pdev->dev, &any), 0);
	EXPECT_EQ(chip->regs[0x7d], 0xff);
	EXPECT_EQ(chip->regs[0x7e], 0x12);

	// A chip always busy updating: no window within 10 ms.
	chip->uip_reads = 1000000;
	EXPECT_EQ(rtc->ops->read_alarm(&pdev->dev, &a), -EIO);
	chip->uip_reads = 0;
	// Busy once the time is read for the limit check.
	any.time = tm_of(secs_of(2026, 3, 1, 13));
	chip->a_reads = 0;
	// The first two reads of register A form the window in which the current time is read. From
	// the third on the chip stays busy, so writing the alarm finds no window and gives up after
	// 100 tries.
	chip->busy_from = 3;
	EXPECT_EQ(rtc->ops->set_alarm(&pdev->dev, &any), -ETIMEDOUT);
	EXPECT_EQ(chip->a_reads, 2u + 100u) << "10 ms of tries";
	chip->busy_from = 0;
}

TEST_F(cmos, an_alarm_interrupt_is_one_shot)
{
	struct platform_device *pdev = add(2, true);
	ASSERT_EQ(cmos_init(), 0);
	struct rtc_device *rtc = clock_of(pdev);
	ASSERT_NE(rtc, nullptr);
	struct rtc_wake_alarm alarm = {};
	alarm.enabled = 1;
	alarm.time = tm_of(secs_of(2026, 3, 1, 12, 0, 10));
	ASSERT_EQ(rtc_set_alarm(rtc, &alarm), 0);
	ASSERT_TRUE(chip->regs[CMOS_REG_B] & CMOS_B_ALARM_IE);

	// Not this chip's: flags it does not enable.
	chip->latch(CMOS_C_PERIODIC);
	EXPECT_FALSE(work_pending(&rtc->timer_work));

	// The chip's time has to reach the alarm before the interrupt, because the queued work
	// compares the two to decide what is due.
	chip->set_time(26, 3, 1, 12, 0, 10);
	chip->latch(CMOS_C_ALARM);
	EXPECT_FALSE(chip->regs[CMOS_REG_B] & CMOS_B_ALARM_IE) << "the handler switched the alarm off";
	EXPECT_EQ(chip->regs[CMOS_REG_C], 0) << "and read the flags again";
	run_work();
	// take_events() also clears the word, as a read of the node would.
	EXPECT_EQ(take_events(rtc), 0x1a0u);
	EXPECT_FALSE(rtc->alarm_timer.enabled);

	struct irq_desc *desc = irq_desc_lookup(IRQ);
	// Kept for comparison, since earlier interrupts in this test may have raised the count.
	unsigned int unhandled = desc->unhandled_count;
	chip->regs[CMOS_REG_C] = 0;
	unsigned long f;
	// The line is raised by hand here, with interrupts off as they would be on entry from a real
	// interrupt.
	local_irq_save(f);
	generic_handle_irq(IRQ);
	local_irq_restore(f);
	EXPECT_EQ(desc->unhandled_count, unhandled + 1) << "nothing latched: not handled";
}

TEST_F(cmos, enabling_reports_a_flag_latched_before)
{
	struct platform_device *pdev = add(2, true);
	ASSERT_EQ(cmos_init(), 0);
	struct rtc_device *rtc = clock_of(pdev);
	ASSERT_NE(rtc, nullptr);
	// Work left over from registration would make the work_pending() checks below meaningless.
	run_work();

	// An update flag latched while its enable was on is reported by the
	// check before the alarm enable, and read away.
	chip->regs[CMOS_REG_B] |= CMOS_B_UPDATE_IE;
	// Written into the register directly and not through latch(), so no interrupt is raised and
	// only the check inside alarm_irq_enable() can find the flag.
	chip->regs[CMOS_REG_C] = CMOS_C_IRQ | CMOS_C_UPDATE;
	ASSERT_EQ(rtc->ops->alarm_irq_enable(&pdev->dev, 1), 0);
	EXPECT_TRUE(work_pending(&rtc->timer_work));
	EXPECT_EQ(chip->regs[CMOS_REG_C], 0);
	// The update enable that was already on is kept and the alarm enable is added to it.
	EXPECT_EQ(chip->regs[CMOS_REG_B], CMOS_B_24_HOUR | CMOS_B_UPDATE_IE | CMOS_B_ALARM_IE);
	// Clears the pending work, so that the next checks start from nothing queued.
	run_work();

	// A flag whose enable is off is dropped unreported.
	chip->regs[CMOS_REG_B] = CMOS_B_24_HOUR;
	chip->regs[CMOS_REG_C] = CMOS_C_ALARM;
	ASSERT_EQ(rtc->ops->alarm_irq_enable(&pdev->dev, 0), 0);
	EXPECT_FALSE(work_pending(&rtc->timer_work));
	EXPECT_EQ(chip->regs[CMOS_REG_C], 0);
	// The chip's interrupt bit alone is not enough: the flag's own enable in register B has to be
	// on as well.
	chip->regs[CMOS_REG_C] = CMOS_C_IRQ | CMOS_C_ALARM;
	ASSERT_EQ(rtc->ops->alarm_irq_enable(&pdev->dev, 0), 0);
	EXPECT_FALSE(work_pending(&rtc->timer_work)) << "its enable is off";
	chip->regs[CMOS_REG_B] = CMOS_B_24_HOUR | CMOS_B_PERIODIC_IE;
	// The reverse case: the enable is on, but CMOS_C_IRQ is not set, so the flag is read away
	// without a report.
	chip->regs[CMOS_REG_C] = CMOS_C_PERIODIC;
	ASSERT_EQ(rtc->ops->alarm_irq_enable(&pdev->dev, 0), 0);
	EXPECT_FALSE(work_pending(&rtc->timer_work)) << "no interrupt was requested";
}

TEST_F(cmos, probe_refusals)
{
	// A second device while a clock is probed.
	KlogCapture busy;
	struct platform_device *first = add();
	struct platform_device *second = add();
	// One device bound is enough for success; the second one's failure, -16 or -EBUSY, shows only
	// in the log and in its missing driver.
	ASSERT_EQ(cmos_init(), 0);
	EXPECT_NE(first->dev.driver, nullptr);
	EXPECT_EQ(second->dev.driver, nullptr);
	EXPECT_TRUE(busy.contains("probe of rtc_cmos.1 failed with error -16")) << busy.joined();
	TearDown();
	SetUp();

	// Only the 24-hour mode, where there is an interrupt.
	chip->regs[CMOS_REG_B] = 0;
	KlogCapture log;
	struct platform_device *twelve = add(2, true);
	EXPECT_EQ(cmos_init(), -ENODEV);
	EXPECT_EQ(twelve->dev.driver, nullptr);
	EXPECT_TRUE(log.contains("only 24-hr supported")) << log.joined();
	EXPECT_NE(request_region(0x70, 2, "after"), nullptr) << "the ports were given back";
	// The check above took the ports itself, and they must be free again for the probes that
	// follow.
	release_region(0x70, 2);
	TearDown();
	SetUp();

	chip->absent = true;
	log.clear();
	add();
	EXPECT_EQ(cmos_init(), -ENODEV);
	EXPECT_TRUE(log.contains("broken or not accessible")) << log.joined();
	TearDown();
	SetUp();

	// Without ports, or with ports taken.
	struct platform_device *bare = platform_device_alloc("rtc_cmos", 9);
	ASSERT_EQ(platform_device_add(bare), 0);
	pdevs.push_back(bare);
	EXPECT_EQ(cmos_init(), -ENODEV);
	TearDown();
	SetUp();
	// Taken before the probe, so the driver's own request for the same ports fails. The test owns
	// this region and gives it back itself.
	struct resource *taken = request_region(0x70, 2, "taken");
	ASSERT_NE(taken, nullptr);
	add();
	EXPECT_EQ(cmos_init(), -ENODEV);
	release_region(0x70, 2);
}

TEST_F(cmos, board_register_settings_from_the_device_tree)
{
	// The flag keeps the probe from replacing the device tree's value in register A with the
	// default rate; the 0xff registers mean no alarm date.
	const struct cmos_board_data keep = {CMOS_KEEP_PERIODIC_RATE, 0, 0xff, 0xff, 0xff, nullptr, nullptr};
	struct platform_device *pdev = add(2, false, &keep, of_find_node_by_path("/cmos"));
	ASSERT_EQ(cmos_init(), 0);
	ASSERT_NE(clock_of(pdev), nullptr);
	EXPECT_EQ(chip->regs[CMOS_REG_B], 0x02) << "the low byte of ctrl-reg";
	EXPECT_EQ(chip->regs[CMOS_REG_A], 0x21) << "the low byte of freq-reg, kept";
	// With the rate kept the driver does not claim the 1024 that goes with the default one.
	EXPECT_EQ(clock_of(pdev)->periodic_freq, 1);
}

TEST_F(cmos, proc_lines_of_the_chip)
{
	struct platform_device *pdev = add(2, true);
	ASSERT_EQ(cmos_init(), 0);
	ASSERT_NE(clock_of(pdev), nullptr);
	std::string text = proc_test_read_file("driver/rtc");
	std::string tail = "24hr\t\t: yes\n"
			   "periodic_IRQ\t: no\n"
			   "update_IRQ\t: no\n"
			   "HPET_emulated\t: no\n"
			   "BCD\t\t: yes\n"
			   "DST_enable\t: no\n"
			   "periodic_freq\t: 1024\n"
			   "batt_status\t: okay\n";
	// Checked first, because the subtraction below is unsigned and would wrap around on a shorter
	// text.
	ASSERT_GE(text.size(), tail.size());
	// The driver's lines follow those of the class, so only the end of the text is compared.
	EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
	// rfind() from position 0 can match only at the very start, which makes this a test of the
	// prefix.
	EXPECT_EQ(text.rfind("rtc_time\t: 12:00:00\nrtc_date\t: 2026-03-01\n", 0), 0u) << text;

	// Inverts most answers: the binary bit turns "BCD" to no, the daylight bit turns "DST_enable"
	// to yes, and both interrupt lines change to yes.
	chip->regs[CMOS_REG_B] =
		CMOS_B_24_HOUR | CMOS_B_PERIODIC_IE | CMOS_B_UPDATE_IE | CMOS_B_BINARY | CMOS_B_DAYLIGHT;
	// With register D zero, its bit for valid memory and time is clear, and the battery counts as
	// dead.
	chip->regs[CMOS_REG_D] = 0;
	text = proc_test_read_file("driver/rtc");
	EXPECT_NE(text.find("periodic_IRQ\t: yes\nupdate_IRQ\t: yes\nHPET_emulated\t: no\nBCD\t\t: no\nDST_enable\t: "
			    "yes\nperiodic_freq\t: 1024\nbatt_status\t: dead\n"),
		  std::string::npos)
		<< text;
}

TEST_F(cmos, removal_and_the_power_off_shutdown)
{
	struct platform_device *pdev = add(2, true);
	ASSERT_EQ(cmos_init(), 0);
	struct rtc_device *rtc = clock_of(pdev);
	ASSERT_NE(rtc, nullptr);
	time64_t now = secs_of(2026, 3, 1, 12);
	struct rtc_wake_alarm alarm = {};
	alarm.enabled = 1;
	// One second ahead, so the seconds alarm register holds 0x01, the value the shutdown checks
	// below look for.
	alarm.time = tm_of(now + 1);
	ASSERT_EQ(rtc_set_alarm(rtc, &alarm), 0);
	chip->regs[CMOS_REG_B] |= CMOS_B_UPDATE_IE;
	const struct platform_driver *drv = container_of(pdev->dev.driver, struct platform_driver, driver);

	// Not powering off: the interrupts go off, the alarm stays.
	drv->shutdown(pdev);
	EXPECT_EQ(chip->regs[CMOS_REG_B] & CMOS_B_IRQ_ENABLES, 0);
	EXPECT_EQ(chip->regs[CMOS_SECONDS_ALARM], 0x01);

	// Powering off with the alarm due the next second and not armed: moved a second into the past.
	enum system_states saved = system_state;
	system_state = SYSTEM_POWER_OFF;
	chip->regs[CMOS_REG_B] |= CMOS_B_ALARM_IE;
	drv->shutdown(pdev);
	EXPECT_EQ(chip->regs[CMOS_SECONDS_ALARM], 0x01) << "armed: left alone";
	chip->regs[CMOS_REG_B] &= (u8)~CMOS_B_ALARM_IE;
	// The alarm time is now the current second and no longer the next one.
	chip->set_time(26, 3, 1, 12, 0, 1);
	drv->shutdown(pdev);
	EXPECT_EQ(chip->regs[CMOS_SECONDS_ALARM], 0x01) << "not the next second: left alone";
	// Back at 12:00:00 with the alarm at 12:00:01 and not armed: the shutdown rewrites it to
	// 11:59:59, one second before now.
	chip->set_time(26, 3, 1, 12, 0, 0);
	drv->shutdown(pdev);
	EXPECT_EQ(chip->regs[CMOS_HOURS_ALARM], 0x11);
	EXPECT_EQ(chip->regs[CMOS_MINUTES_ALARM], 0x59);
	EXPECT_EQ(chip->regs[CMOS_SECONDS_ALARM], 0x59);
	EXPECT_EQ(chip->regs[CMOS_REG_B] & CMOS_B_IRQ_ENABLES, 0) << "set disabled";
	system_state = saved;

	// Removal: interrupts off, the line and the ports given back.
	chip->regs[CMOS_REG_B] |= CMOS_B_PERIODIC_IE;
	struct platform_driver *pd = container_of(pdev->dev.driver, struct platform_driver, driver);
	// The device stays registered and is only unbound. TearDown() will find no driver and just
	// removes the device.
	platform_driver_unregister(pd);
	EXPECT_EQ(chip->regs[CMOS_REG_B] & CMOS_B_IRQ_ENABLES, 0);
	// No action on the line means the driver has freed its handler.
	EXPECT_EQ(irq_desc_lookup(IRQ)->action, nullptr);
	EXPECT_NE(request_region(0x70, 2, "after"), nullptr);
	release_region(0x70, 2);
	EXPECT_EQ(rtc_class_open("rtc0"), nullptr);
}

} // namespace
