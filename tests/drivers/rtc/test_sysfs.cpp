// The files of a clock under /sys/class/rtc: what each shows, which are
// listed for which clock, the writes of max_user_freq, wakealarm and
// offset at their limits, and /proc/driver/rtc of the first clock.
#include <memory>

#include "rtc_test.h"

#include <zelvo/seq_file.h>

using namespace rtc_test;

namespace {

constexpr time64_t NOW = 1772366400; // 2026-03-01 12:00:00

int chip_proc(struct device *dev, struct seq_file *seq)
{
	(void)dev;
	seq_puts(seq, "chip_line\t: yes\n");
	return 0;
}

struct rtc_sysfs : rtc_fixture {
	std::unique_ptr<rtc_chip> chip;
	std::string dir;

	void SetUp() override
	{
		rtc_fixture::SetUp();
		chip = std::make_unique<rtc_chip>(NOW);
		chip->ops.proc = chip_proc;
		ASSERT_EQ(chip->register_clock(), 0);
		dir = std::string("class/rtc/") + dev_name(&chip->rtc->dev) + "/";
	}
	void TearDown() override
	{
		chip.reset();
		rtc_fixture::TearDown();
	}
	std::string read(const char *file) { return ksysfs_read((dir + file).c_str()); }
	ssize_t write(const char *file, const char *text) { return ksysfs_write((dir + file).c_str(), text); }
	struct rtc_wake_alarm alarm()
	{
		struct rtc_wake_alarm a;
		EXPECT_EQ(rtc_read_alarm(chip->rtc, &a), 0);
		return a;
	}
};

TEST_F(rtc_sysfs, what_each_file_shows)
{
	EXPECT_EQ(dir, "class/rtc/rtc0/");
	EXPECT_EQ(read("name"), std::string(" ") + dev_name(&chip->parent) + "\n") << "a parent without a driver";
	EXPECT_EQ(read("date"), "2026-03-01\n");
	EXPECT_EQ(read("time"), "12:00:00\n");
	EXPECT_EQ(read("since_epoch"), "1772366400\n");
	EXPECT_EQ(read("max_user_freq"), "64\n");
	EXPECT_EQ(read("hctosys"), "1\n");
	EXPECT_EQ(read("wakealarm"), "") << "no alarm enabled";
	EXPECT_EQ(read("offset"), "0\n");
	EXPECT_EQ(read("range"), "(none)") << "no known range";

	chip->read_error = -EIO;
	for (const char *f : {"date", "time", "since_epoch"})
		EXPECT_EQ(read(f), "error -5") << f;
	EXPECT_EQ(write("wakealarm", "+60"), -EIO);
	chip->read_error = 0;

	// A second clock did not set the system clock.
	rtc_chip second(NOW);
	ASSERT_EQ(second.register_clock(0, 4102444799), 0);
	EXPECT_EQ(ksysfs_read("class/rtc/rtc1/hctosys"), "0\n");
	EXPECT_EQ(ksysfs_read("class/rtc/rtc1/range"), "[0,4102444799]\n");
	hctosys_result = -EIO;
	EXPECT_EQ(read("hctosys"), "0\n") << "rtc0 failed to set it";
	hctosys_result = 0;
}

TEST_F(rtc_sysfs, files_listed_only_where_they_apply)
{
	struct {
		bool wake, alarm, correction;
		bool has_wakealarm, has_offset;
	} cases[] = {
		{true, true, true, true, true},
		{false, true, true, false, true},
		{true, false, true, false, true},
		{true, true, false, true, false},
	};
	for (auto &c : cases) {
		rtc_chip other(NOW, c.wake);
		if (!c.alarm)
			other.ops.set_alarm = nullptr;
		if (!c.correction)
			other.ops.set_offset = nullptr;
		ASSERT_EQ(other.register_clock(-10, 10), 0);
		std::string d = std::string("class/rtc/") + dev_name(&other.rtc->dev) + "/";
		EXPECT_EQ(ksysfs_node((d + "wakealarm").c_str()) != nullptr, c.has_wakealarm) << c.wake << c.alarm;
		EXPECT_EQ(ksysfs_node((d + "offset").c_str()) != nullptr, c.has_offset) << c.correction;
		EXPECT_EQ(ksysfs_read((d + "range").c_str()), "[-10,10]\n");
		for (const char *f : {"name", "date", "time", "since_epoch", "max_user_freq", "hctosys"})
			EXPECT_NE(ksysfs_node((d + f).c_str()), nullptr) << f;
	}
}

TEST_F(rtc_sysfs, max_user_freq_takes_1_to_4095_in_c_notation)
{
	struct {
		const char *text;
		ssize_t result;
		int freq;
	} cases[] = {
		{"4095", 4, 4095},    {"0xfff\n", 6, 4095}, {"010", 3, 8},	   {"1", 1, 1},	     {"0", -EINVAL, 1},
		{"4096", -EINVAL, 1}, {"-1", -EINVAL, 1},   {"12abc", -EINVAL, 1}, {"", -EINVAL, 1},
	};
	for (auto &c : cases) {
		chip->rtc->max_user_freq = 1;
		EXPECT_EQ(write("max_user_freq", c.text), c.result) << c.text;
		EXPECT_EQ(chip->rtc->max_user_freq, c.freq) << c.text;
	}
	EXPECT_EQ(read("max_user_freq"), "1\n");
}

TEST_F(rtc_sysfs, wakealarm_writes)
{
	EXPECT_EQ(write("wakealarm", "+=60"), -EINVAL) << "nothing enabled to push";
	EXPECT_FALSE(alarm().enabled);

	EXPECT_EQ(write("wakealarm", "+60"), 3);
	struct rtc_wake_alarm a = alarm();
	EXPECT_TRUE(a.enabled);
	EXPECT_EQ(rtc_tm_to_time64(&a.time), NOW + 60);
	EXPECT_EQ(chip->alarm_secs, NOW + 60);
	EXPECT_EQ(read("wakealarm"), std::to_string(NOW + 60) + "\n");

	EXPECT_EQ(write("wakealarm", "+=60\n"), 5);
	EXPECT_EQ(rtc_tm_to_time64(&(a = alarm()).time), NOW + 120) << "pushed on from the alarm set";
	EXPECT_EQ(write("wakealarm", std::to_string(NOW + 500).c_str()), -EBUSY) << "one is enabled already";
	EXPECT_EQ(write("wakealarm", "+30"), -EBUSY);

	EXPECT_EQ(write("wakealarm", "0"), 1);
	a = alarm();
	EXPECT_FALSE(a.enabled);
	EXPECT_EQ(rtc_tm_to_time64(&a.time), NOW + 300) << "parked five minutes ahead";
	EXPECT_EQ(read("wakealarm"), "");

	// Now itself is not later than now: off again.
	EXPECT_EQ(write("wakealarm", std::to_string(NOW).c_str()), 10);
	EXPECT_FALSE(alarm().enabled);
	EXPECT_EQ(write("wakealarm", std::to_string(NOW + 1).c_str()), 10);
	EXPECT_TRUE(alarm().enabled);
	EXPECT_EQ(write("wakealarm", "+0"), 2);
	EXPECT_FALSE(alarm().enabled) << "+0 is now";

	for (const char *bad : {"", "+", "+=", "soon", "+-", "1e3"})
		EXPECT_EQ(write("wakealarm", bad), -EINVAL) << bad;
	EXPECT_EQ(write("wakealarm", "+9223372036854775807"), -ERANGE);
	EXPECT_EQ(write("wakealarm", "99999999999999999999"), -ERANGE);
	EXPECT_EQ(write("wakealarm", "+60"), 3);
	EXPECT_EQ(write("wakealarm", "+=9223372036854775000"), -ERANGE);
	EXPECT_EQ(write("wakealarm", "-5"), 2) << "a time before now switches it off";
	EXPECT_FALSE(alarm().enabled);
}

TEST_F(rtc_sysfs, offset_writes_a_signed_decimal)
{
	EXPECT_EQ(write("offset", "-12\n"), 4);
	EXPECT_EQ(chip->correction, -12);
	EXPECT_EQ(read("offset"), "-12\n");
	EXPECT_EQ(write("offset", "0x10"), -EINVAL);
	EXPECT_EQ(write("offset", "2147483648"), -ERANGE);
	EXPECT_EQ(chip->correction, -12);
}

TEST_F(rtc_sysfs, proc_driver_rtc_shows_the_first_clock)
{
	std::string want = "rtc_time\t: 12:00:00\n"
			   "rtc_date\t: 2026-03-01\n"
			   "alrm_time\t: 00:00:00\n"
			   "alrm_date\t: 1970-01-01\n"
			   "alarm_IRQ\t: no\n"
			   "alrm_pending\t: no\n"
			   "update IRQ enabled\t: no\n"
			   "periodic IRQ enabled\t: no\n"
			   "periodic IRQ frequency\t: 1\n"
			   "max user IRQ frequency\t: 64\n"
			   "24hr\t\t: yes\n"
			   "chip_line\t: yes\n";
	EXPECT_EQ(proc_test_read_file("driver/rtc"), want);

	ASSERT_EQ(write("wakealarm", "+3600"), 5);
	ASSERT_EQ(rtc_update_irq_enable(chip->rtc, 1), 0);
	rtc_set_periodic_state(chip->rtc, 1);
	chip->rtc->max_user_freq = 99;
	std::string text = proc_test_read_file("driver/rtc");
	EXPECT_NE(text.find("alrm_time\t: 13:00:00\nalrm_date\t: 2026-03-01\nalarm_IRQ\t: yes\n"), std::string::npos)
		<< text;
	EXPECT_NE(text.find("update IRQ enabled\t: yes\nperiodic IRQ enabled\t: yes\n"), std::string::npos) << text;
	EXPECT_NE(text.find("max user IRQ frequency\t: 99\n"), std::string::npos) << text;
	rtc_set_periodic_state(chip->rtc, 0);

	// What cannot be read is left out.
	chip->read_error = -EIO;
	clear_bit(RTC_HAS_ALARM, &chip->rtc->features);
	EXPECT_EQ(proc_test_read_file("driver/rtc"), "24hr\t\t: yes\nchip_line\t: yes\n");
	chip->read_error = 0;

	// rtc1 has none; it goes with rtc0.
	{
		rtc_chip passing(NOW);
		ASSERT_EQ(passing.register_clock(), 0);
	}
	EXPECT_NE(proc_test_read_file("driver/rtc").find("24hr"), std::string::npos) << "rtc1 took rtc0's file along";
	rtc_chip second(NOW);
	ASSERT_EQ(second.register_clock(), 0);
	chip.reset();
	EXPECT_EQ(proc_test_read_file("driver/rtc").find("rtc_time"), std::string::npos);
	rtc_chip third(NOW);
	ASSERT_EQ(third.register_clock(), 0);
	EXPECT_STREQ(dev_name(&third.rtc->dev), "rtc0");
	EXPECT_NE(proc_test_read_file("driver/rtc").find("rtc_time"), std::string::npos) << "made again for rtc0";
}

} // namespace
