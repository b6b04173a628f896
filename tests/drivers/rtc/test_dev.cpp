// The node /dev/rtcN on a model chip: one opener, reads of the event word
// (short buffers, non-blocking and blocking readers, counts of unread
// events), poll and SIGIO, every command with its capability checks and
// copies, the parameter records, driver commands, and what closing stops.
#include <memory>

#include "rtc_test.h"
#include "support/kfiles.h"
#include "support/ksigio.h"
#include "support/kcred.h"

#include <zelvo/fcntl.h>
#include <zelvo/pid.h>
#include <zelvo/file.h>
#include <zelvo/kdev_t.h>
#include <zelvo/syscalls.h>
#include <uapi/poll.h>

using namespace rtc_test;

namespace {

// Noon exactly, so the time-of-day cases have whole hours on both sides: 8:00 has passed and 13:30
// is still to come.
constexpr time64_t NOW = 1772366400; // 2026-03-01 12:00:00

// The driver's own command handler. It answers one command with arg + 1, so a test sees both that
// the argument went in and that the result came back (41 gives 42). Anything else gets
// -ENOIOCTLCMD, which the caller of ioctl sees as -ENOTTY.
int driver_ioctl(struct device *dev, unsigned int cmd, unsigned long arg)
{
	(void)dev;
	if (cmd == 0x20007042)
		return (int)arg + 1;
	return -ENOIOCTLCMD;
}

// Each test starts with a newly registered chip. Descriptors opened through open_node are
// remembered, so a test may leave them open and TearDown closes them.
struct rtc_node : files_test {
	std::unique_ptr<rtc_chip> chip;
	// Borrowed from the chip and dangling once that chip is gone: a test that replaces the chip
	// must set this again, because open_node takes the device number from here.
	struct rtc_device *rtc = nullptr;
	std::vector<int> fds;

	static void SetUpTestSuite()
	{
		files_test::SetUpTestSuite();
		ktest_process_boot();
		// The fasync entries' cache, as the device initcall makes it.
		fcntl_init();
		rtc_test::boot();
	}
	// An address of the user range that no page backs, and one of a page that is read-only.
	static constexpr unsigned long BAD = 0x80000;
	// Both are offsets, which uarg turns into addresses. They lie far above the offsets up to 600
	// where the tests put their records, so the page settings do not touch those.
	static constexpr unsigned long RO = 0x90000;

	void SetUp() override
	{
		files_test::SetUp();
		host_user_set_pages(uarg(BAD), 4096, HOST_USER_ABSENT);
		host_user_set_pages(uarg(RO), 4096, HOST_USER_RO);
		chip = std::make_unique<rtc_chip>(NOW);
		chip->ops.ioctl = driver_ioctl;
		ASSERT_EQ(chip->register_clock(), 0);
		rtc = chip->rtc;
	}
	void TearDown() override
	{
		// Closes directly and not through close_node, which erases from the vector this loop
		// walks. Descriptors go first, then the pending work, and the chip last, so the work runs
		// while its clock still exists.
		for (int fd : fds)
			ksys_close((unsigned int)fd);
		settle();
		run_work();
		chip.reset();
		files_test::TearDown();
	}
	// Opens the clock's node: the descriptor or the error.
	int open_node(int flags = O_RDONLY)
	{
		// The counter runs on across calls and tests, so a second open in one test makes a new
		// name and a new inode for the same device number.
		static int n;
		std::string name = "rtcnode" + std::to_string(n++);
		struct dentry *d = make(name.c_str(), S_IFCHR | 0600);
		init_special_inode(d->d_inode, S_IFCHR | 0600, rtc->dev.devt);
		struct file *f = open(d, flags);
		// Returns before a descriptor is taken, so a refused open such as -EBUSY adds nothing to
		// fds.
		if (IS_ERR(f))
			return (int)PTR_ERR(f);
		int fd = get_unused_fd_flags((unsigned int)flags);
		fd_install((unsigned int)fd, f);
		fds.push_back(fd);
		return fd;
	}
	// The descriptor must come from open_node and still be open, as the erase needs it to be found
	// in fds.
	void close_node(int fd)
	{
		ksys_close((unsigned int)fd);
		fds.erase(std::find(fds.begin(), fds.end(), fd));
		// Tests look at the clock's timers and flags right after this call, so the release must
		// have run by the time it returns.
		settle();
	}
	static long ioctl(int fd, unsigned int cmd, unsigned long arg = 0)
	{
		return ksys_ioctl((unsigned int)fd, cmd, arg);
	}
	template <typename T> static void put(unsigned long off, const T &v)
	{
		put_user_bytes(off, std::string((const char *)&v, sizeof(v)));
	}
	template <typename T> static T get(unsigned long off)
	{
		T v;
		std::string s = get_user_bytes(off, sizeof(v));
		// Copying the bytes avoids assuming that the string's buffer is aligned for T.
		memcpy(&v, s.data(), sizeof(v));
		return v;
	}
	static unsigned long uarg(unsigned long off) { return (unsigned long)user(off); }
	// The word one read of 4 bytes returns, or the error.
	static long read_word(int fd)
	{
		ssize_t n = ksys_read((unsigned int)fd, user(512), 4);
		// A negative result is the error itself, and -1000 marks a count other than 4. The word is
		// unsigned and widened to long, so it cannot be mistaken for either.
		return n < 0 ? n : n == 4 ? (long)get<u32>(512) : -1000;
	}
};

TEST_F(rtc_node, one_opener_at_a_time)
{
	// A device number of 0 is what a clock without a node has, so the rest of the test depends on
	// this.
	EXPECT_EQ(MAJOR(rtc->dev.devt) != 0, true);
	int fd = open_node();
	ASSERT_GE(fd, 0);
	EXPECT_EQ(open_node(), -EBUSY);
	close_node(fd);
	EXPECT_GE(open_node(), 0) << "free again once closed";
}

TEST_F(rtc_node, reads_take_the_event_word)
{
	// Events before the open are not the opener's.
	rtc->event_word = 0x1a0;
	// Non-blocking, because a read that finds no event would otherwise put the test itself to
	// sleep.
	int fd = open_node(O_RDONLY | O_NONBLOCK);
	ASSERT_GE(fd, 0);
	// There is no event to take here either, so -EINVAL instead of -EAGAIN shows that the size is
	// checked first.
	EXPECT_EQ(ksys_read((unsigned int)fd, user(512), 3), -EINVAL) << "the word needs 4 bytes";
	EXPECT_EQ(read_word(fd), -EAGAIN) << "nothing since the open";
	EXPECT_EQ(poll_now(fd), 0u);

	ASSERT_EQ(ioctl(fd, RTC_CMD_UPDATE_IRQ_ON), 0);
	pass_secs(1);
	EXPECT_EQ(poll_now(fd), (__poll_t)(EPOLLIN | EPOLLRDNORM));
	EXPECT_EQ(ksys_read((unsigned int)fd, user(512), 64), 4) << "one word, however large the buffer";
	// The count of events sits above the low 8 bits and their kind in the low 8: 0x190 is one
	// update, 0x290 two.
	EXPECT_EQ(get<u32>(512), 0x190u);
	// Two seconds without a read in between add up in one word. The count starts from 0 after the
	// read above, otherwise it would be 3 by now.
	pass_secs(2);
	EXPECT_EQ(read_word(fd), 0x290) << "two updates since the last read";
	EXPECT_EQ(read_word(fd), -EAGAIN) << "taken and cleared";

	pass_secs(1);
	// The word is taken and cleared before it is copied out, so the event is lost to the reader
	// when the copy faults.
	EXPECT_EQ(ksys_read((unsigned int)fd, user(BAD), 4), -EFAULT);
	EXPECT_EQ(read_word(fd), -EAGAIN) << "the word is gone even when the copy failed";
}

TEST_F(rtc_node, a_blocking_reader_sleeps_until_an_event)
{
	int fd = open_node();
	ASSERT_GE(fd, 0);
	// The task reads through the file and not through the descriptor. This reference keeps the
	// file for it until the fput at the end.
	struct file *file = fget((unsigned int)fd);
	ASSERT_EQ(ioctl(fd, RTC_CMD_UPDATE_IRQ_ON), 0);
	ssize_t ret = 0;
	struct task_struct *t = ktest_task_create("reader", [&] {
		loff_t pos = 0;
		ret = vfs_read(file, user(600), 4, &pos);
	});
	// Lets the reader run until it sleeps. If it were done already, the read would not have
	// waited.
	ktest_run_tasks();
	ASSERT_FALSE(ktest_task_done(t)) << "no event yet";
	pass_secs(1);
	ASSERT_TRUE(ktest_task_done(t));
	ktest_task_put(t);
	EXPECT_EQ(ret, 4);
	EXPECT_EQ(get<u32>(600), 0x190u);

	// A signal ends the wait, to be restarted.
	t = ktest_task_create("reader", [&] {
		loff_t pos = 0;
		ret = vfs_read(file, user(600), 4, &pos);
	});
	// Update events are still on, but the last one was taken and no second passes here, so the
	// signal alone can end this wait.
	ktest_run_tasks();
	ASSERT_FALSE(ktest_task_done(t));
	send_sig(SIGUSR1, t, 1);
	ktest_run_tasks();
	ASSERT_TRUE(ktest_task_done(t));
	ktest_task_put(t);
	// Visible as such because vfs_read is called directly; this code is internal to the kernel and
	// does not reach a process through a system call.
	EXPECT_EQ(ret, -ERESTARTSYS);
	fput(file);
}

TEST_F(rtc_node, events_send_sigio_to_the_owner)
{
	int fd = open_node();
	ASSERT_GE(fd, 0);
	struct file *f = fget((unsigned int)fd);
	// A failing ASSERT in the lambda leaves the lambda and not the test.
	EXPECT_TRUE(as_user_process([&] {
		// The owner is set before FASYNC is switched on, so the first event already has a process
		// to signal: the current one, whose pending signals are checked below.
		ASSERT_EQ(do_fcntl(fd, F_SETOWN, (unsigned long)task_tgid_vnr(current), f), 0);
		ASSERT_EQ(do_fcntl(fd, F_SETFL, FASYNC, f), 0);
		ASSERT_EQ(ioctl(fd, RTC_CMD_SET_FREQ, 2), 0);
		ASSERT_EQ(ioctl(fd, RTC_CMD_PERIODIC_ON), 0);
		EXPECT_FALSE(pending(SIGIO));
		// At 2 Hz one period is half a second, so this step brings the first event. The check
		// before it shows that switching on sends nothing by itself.
		ktest_clock_advance_ns(NSEC_PER_SEC / 2);
		EXPECT_TRUE(pending(SIGIO));
		ASSERT_EQ(ioctl(fd, RTC_CMD_PERIODIC_OFF), 0);
		// Clearing FASYNC takes the file's entry off the clock's list, which is checked after the
		// process has ended.
		ASSERT_EQ(do_fcntl(fd, F_SETFL, 0, f), 0);
	}));
	EXPECT_EQ(rtc->async_list, nullptr) << "off the list again";
	fput(f);
}

TEST_F(rtc_node, time_and_alarm_commands_copy_their_records)
{
	int fd = open_node();
	ASSERT_GE(fd, 0);
	ASSERT_EQ(ioctl(fd, RTC_CMD_READ_TIME, uarg(0)), 0);
	struct rtc_time tm = get<struct rtc_time>(0);
	EXPECT_EQ(rtc_tm_to_time64(&tm), NOW);

	put(0, tm_of(NOW + 86400));
	ASSERT_EQ(ioctl(fd, RTC_CMD_SET_TIME, uarg(0)), 0);
	EXPECT_EQ(chip->times_set.back(), NOW + 86400);
	struct rtc_time bad = tm_of(NOW);
	// Seconds run from 0 to 59, so a leap second is refused as well.
	bad.tm_sec = 60;
	put(0, bad);
	EXPECT_EQ(ioctl(fd, RTC_CMD_SET_TIME, uarg(0)), -EINVAL);

	struct rtc_wake_alarm alarm = {};
	alarm.enabled = 1;
	// The clock was just set to NOW + 86400, so this is a minute ahead. An alarm at NOW + 60 would
	// be in the past and would not be programmed into the chip.
	alarm.time = tm_of(NOW + 86400 + 60);
	put(100, alarm);
	ASSERT_EQ(ioctl(fd, RTC_CMD_SET_WAKE_ALARM, uarg(100)), 0);
	EXPECT_EQ(chip->alarm_secs, NOW + 86400 + 60);
	put(200, std::string(40, '\x55'));
	ASSERT_EQ(ioctl(fd, RTC_CMD_READ_WAKE_ALARM, uarg(200)), 0);
	struct rtc_wake_alarm got = get<struct rtc_wake_alarm>(200);
	EXPECT_EQ(got.enabled, 1);
	EXPECT_EQ(got.pending, 0);
	EXPECT_EQ(rtc_tm_to_time64(&got.time), NOW + 86400 + 60);
	// This command returns the same alarm as a bare rtc_time with its full date, without the
	// enabled and pending fields.
	ASSERT_EQ(ioctl(fd, RTC_CMD_READ_DAY_ALARM, uarg(300)), 0);
	tm = get<struct rtc_time>(300);
	EXPECT_EQ(rtc_tm_to_time64(&tm), NOW + 86400 + 60);

	ASSERT_EQ(ioctl(fd, RTC_CMD_ALARM_IRQ_OFF), 0);
	EXPECT_FALSE(rtc->alarm_timer.enabled);
	ASSERT_EQ(ioctl(fd, RTC_CMD_ALARM_IRQ_ON), 0);
	EXPECT_TRUE(rtc->alarm_timer.enabled);
	// One call, though the alarm was queued twice: setting it with RTC_CMD_SET_WAKE_ALARM did not
	// go through the driver's enable.
	EXPECT_EQ(chip->irq_on, 1);

	// Bad addresses, in and out.
	for (unsigned int cmd :
	     {RTC_CMD_READ_TIME, RTC_CMD_SET_TIME, RTC_CMD_SET_WAKE_ALARM, RTC_CMD_READ_WAKE_ALARM,
	      RTC_CMD_READ_DAY_ALARM, RTC_CMD_SET_DAY_ALARM, RTC_CMD_READ_FREQ, RTC_CMD_PARAM_GET, RTC_CMD_PARAM_SET})
		EXPECT_EQ(ioctl(fd, cmd, uarg(BAD)), -EFAULT) << std::hex << cmd;
	// Records read in but not written back: a parameter record of zeroes is feature bits 0.
	for (unsigned int cmd :
	     {RTC_CMD_READ_TIME, RTC_CMD_READ_WAKE_ALARM, RTC_CMD_READ_DAY_ALARM, RTC_CMD_READ_FREQ, RTC_CMD_PARAM_GET})
		EXPECT_EQ(ioctl(fd, cmd, uarg(RO)), -EFAULT) << std::hex << cmd;
}

TEST_F(rtc_node, the_time_of_day_alarm_is_within_the_next_24_hours_and_off)
{
	int fd = open_node();
	ASSERT_GE(fd, 0);
	// The clock stays at 12:00 for all three. 8:00 has passed, so it means tomorrow, 20 hours on;
	// 13:30 is 90 minutes or 5400 seconds ahead; 12:00 itself is not yet passed and stays today.
	struct {
		int hour, min;
		time64_t want;
	} cases[] = {
		{8, 0, NOW + 20 * 3600}, // earlier today: tomorrow
		{13, 30, NOW + 5400},	 // later today
		{12, 0, NOW},		 // this second: today
	};
	for (auto &c : cases) {
		struct rtc_time t = {};
		t.tm_hour = c.hour;
		t.tm_min = c.min;
		t.tm_mday = 99; // the date is the clock's
		t.tm_year = -5;
		put(0, t);
		ASSERT_EQ(ioctl(fd, RTC_CMD_SET_DAY_ALARM, uarg(0)), 0) << c.hour;
		struct rtc_wake_alarm alarm;
		ASSERT_EQ(rtc_read_alarm(rtc, &alarm), 0);
		EXPECT_EQ(alarm.enabled, 0) << "switched on by a command of its own";
		EXPECT_EQ(date_of(rtc_tm_to_time64(&alarm.time)), date_of(c.want)) << c.hour;
	}
	struct rtc_time t = {};
	// Hour 24 is refused and not taken as midnight of the next day.
	t.tm_hour = 24;
	put(0, t);
	EXPECT_EQ(ioctl(fd, RTC_CMD_SET_DAY_ALARM, uarg(0)), -EINVAL);

	// The last day of a year rolls into the next.
	chip->set_now(secs_of(2026, 12, 31, 23));
	// At 23:00 on 31 December, 1:00 has passed for today, so day, month and year all have to
	// carry.
	t.tm_hour = 1;
	put(0, t);
	ASSERT_EQ(ioctl(fd, RTC_CMD_SET_DAY_ALARM, uarg(0)), 0);
	struct rtc_wake_alarm alarm;
	ASSERT_EQ(rtc_read_alarm(rtc, &alarm), 0);
	EXPECT_EQ(date_of(rtc_tm_to_time64(&alarm.time)), date_of(secs_of(2027, 1, 1, 1)));
	// The date comes from the clock, so the command cannot complete an hour and minute when the
	// clock cannot be read.
	chip->read_error = -EIO;
	EXPECT_EQ(ioctl(fd, RTC_CMD_SET_DAY_ALARM, uarg(0)), -EIO);
}

TEST_F(rtc_node, the_periodic_commands_and_their_limits)
{
	int fd = open_node();
	ASSERT_GE(fd, 0);
	ASSERT_EQ(ioctl(fd, RTC_CMD_READ_FREQ, uarg(0)), 0);
	EXPECT_EQ(get<u32>(0), 1u);
	EXPECT_EQ(ioctl(fd, RTC_CMD_SET_FREQ, 0), -EINVAL);
	EXPECT_EQ(ioctl(fd, RTC_CMD_SET_FREQ, 64), 0) << "max_user_freq itself";
	{
		// Keeps the user and group ids and drops every capability, so nothing else differs from
		// the calls outside. The old credentials are back at the end of the block.
		as_user nocap(current_cred()->fsuid, current_cred()->fsgid, 0);
		EXPECT_EQ(ioctl(fd, RTC_CMD_SET_FREQ, 65), -EACCES);
		// Read as a signed int this would be negative and pass a check against 64.
		EXPECT_EQ(ioctl(fd, RTC_CMD_SET_FREQ, 0x80000000u), -EACCES) << "compared unsigned";
		EXPECT_EQ(ioctl(fd, RTC_CMD_SET_FREQ, 64), 0);
	}
	ASSERT_EQ(ioctl(fd, RTC_CMD_SET_FREQ, 128), 0);
	ASSERT_EQ(ioctl(fd, RTC_CMD_READ_FREQ, uarg(0)), 0);
	EXPECT_EQ(get<u32>(0), 128u);
	{
		as_user nocap(current_cred()->fsuid, current_cred()->fsgid, 0);
		// The limit is checked again when switching on, because the rate may have been set by
		// someone with more rights. Switching off has no such check.
		EXPECT_EQ(ioctl(fd, RTC_CMD_PERIODIC_ON), -EACCES) << "128 Hz is above what users may choose";
		EXPECT_EQ(ioctl(fd, RTC_CMD_PERIODIC_OFF), 0);
	}
	{
		as_user resource(current_cred()->fsuid, current_cred()->fsgid, cap(CAP_SYS_RESOURCE));
		EXPECT_EQ(ioctl(fd, RTC_CMD_SET_FREQ, 8192), 0);
		// 8192 is the limit of the class itself, which no capability lifts; hence -EINVAL and not
		// -EACCES.
		EXPECT_EQ(ioctl(fd, RTC_CMD_SET_FREQ, 8193), -EINVAL);
		EXPECT_EQ(ioctl(fd, RTC_CMD_PERIODIC_ON), 0);
	}
	EXPECT_EQ(rtc->periodic_enabled, 1);
	ASSERT_EQ(ioctl(fd, RTC_CMD_SET_FREQ, 64), 0);
	{
		as_user nocap(current_cred()->fsuid, current_cred()->fsgid, 0);
		// The interrupt is still running from the block above, so this also shows that switching
		// on twice is no error.
		EXPECT_EQ(ioctl(fd, RTC_CMD_PERIODIC_ON), 0) << "64 Hz is allowed";
	}
	ASSERT_EQ(ioctl(fd, RTC_CMD_PERIODIC_OFF), 0);
	EXPECT_EQ(rtc->periodic_enabled, 0);
}

TEST_F(rtc_node, setting_commands_need_the_time_capability)
{
	int fd = open_node();
	ASSERT_GE(fd, 0);
	put(0, tm_of(NOW + 10));
	struct rtc_param_record p = {};
	p.number = RTC_PARAM_CORRECTION;
	p.value = 3;
	put(100, p);
	{
		// Holds CAP_SYS_RESOURCE, which lifts the frequency limit, to show that it does not stand
		// in for the time capability.
		as_user nocap(current_cred()->fsuid, current_cred()->fsgid, cap(CAP_SYS_RESOURCE));
		EXPECT_EQ(ioctl(fd, RTC_CMD_SET_TIME, uarg(0)), -EACCES);
		// The capability is checked before the command is found to be unsupported: the same call
		// gives -ENOTTY below.
		EXPECT_EQ(ioctl(fd, RTC_CMD_SET_EPOCH, 1970), -EACCES);
		EXPECT_EQ(ioctl(fd, RTC_CMD_PARAM_SET, uarg(100)), -EACCES);
	}
	// The refusals came before the driver was reached.
	EXPECT_TRUE(chip->times_set.empty());
	EXPECT_EQ(chip->correction, 0);
	EXPECT_EQ(ioctl(fd, RTC_CMD_SET_EPOCH, 1970), -ENOTTY) << "no clock here keeps an epoch";
	EXPECT_EQ(ioctl(fd, RTC_CMD_SET_TIME, uarg(0)), 0);
	EXPECT_EQ(ioctl(fd, RTC_CMD_PARAM_SET, uarg(100)), 0);
	EXPECT_EQ(chip->correction, 3);
}

TEST_F(rtc_node, parameter_records)
{
	int fd = open_node();
	ASSERT_GE(fd, 0);
	chip->correction = -5;
	// The cases run in order on one chip. "got" counts for successful reads alone; in all other
	// cases the record must still hold "value". The first case sends all ones, so that a field
	// written in part would show.
	struct {
		unsigned int cmd;
		u64 number;
		u32 index;
		u64 value;
		long want;
		u64 got;
	} cases[] = {
		{RTC_CMD_PARAM_GET, RTC_PARAM_FEATURE_BITS, 0, 0xffffffffffffffffull, 0,
		 BIT(RTC_HAS_ALARM) | BIT(RTC_HAS_UPDATE_IRQ) | BIT(RTC_HAS_CORRECTION)},
		{RTC_CMD_PARAM_GET, RTC_PARAM_FEATURE_BITS, 1, 0, -EINVAL, 0},
		{RTC_CMD_PARAM_GET, RTC_PARAM_CORRECTION, 0, 0, 0, (u64)-5},
		{RTC_CMD_PARAM_GET, RTC_PARAM_CORRECTION, 1, 0, -EINVAL, 0},
		{RTC_CMD_PARAM_GET, 7, 0, 0, -EINVAL, 0},
		{RTC_CMD_PARAM_SET, RTC_PARAM_FEATURE_BITS, 0, 0, -EINVAL, 0},
		{RTC_CMD_PARAM_SET, RTC_PARAM_CORRECTION, 1, 9, -EINVAL, 0},
		{RTC_CMD_PARAM_SET, 7, 0, 0, -EINVAL, 0},
		{RTC_CMD_PARAM_SET, RTC_PARAM_CORRECTION, 0, 0x1fffffff9ull, 0, 0},
	};
	for (auto &c : cases) {
		struct rtc_param_record p = {};
		p.number = c.number;
		p.index = c.index;
		p.value = c.value;
		put(0, p);
		EXPECT_EQ(ioctl(fd, c.cmd, uarg(0)), c.want) << c.number << "/" << c.index;
		struct rtc_param_record back = get<struct rtc_param_record>(0);
		if (c.cmd == RTC_CMD_PARAM_GET && !c.want)
			EXPECT_EQ(back.value, c.got) << c.number;
		else
			EXPECT_EQ(back.value, c.value) << "not copied back: " << c.number << "/" << c.index;
		// Every path left ops_lock free.
		EXPECT_TRUE(mutex_trylock(&rtc->ops_lock)) << c.number << "/" << c.index;
		mutex_unlock(&rtc->ops_lock);
	}
	// 0x1fffffff9 loses bit 32 and leaves 0xfffffff9, which is -7 as a signed 32-bit number. The
	// refused write of 9 left no trace.
	EXPECT_EQ(chip->correction, -7) << "the low 32 bits, signed";

	// The driver's own parameters.
	close_node(fd);
	chip->unregister_clock();
	// Static because the lambdas below become plain function pointers and so cannot capture a
	// local.
	static u64 seen;
	rtc_chip other(NOW);
	other.ops.param_get = [](struct device *, struct rtc_param_record *p) {
		p->value = p->number * 10;
		return 0;
	};
	other.ops.param_set = [](struct device *, struct rtc_param_record *p) {
		seen = p->value;
		return p->number == 8 ? -EIO : 0;
	};
	ASSERT_EQ(other.register_clock(), 0);
	// open_node makes its node from this pointer, so it has to follow the new clock.
	rtc = other.rtc;
	int ofd = open_node();
	ASSERT_GE(ofd, 0);
	struct rtc_param_record p = {};
	p.number = 9;
	put(0, p);
	// The class does not know number 9 and hands it to the driver, which returns 9 * 10 = 90. The
	// chip above had no such function and gave -EINVAL for 7.
	ASSERT_EQ(ioctl(ofd, RTC_CMD_PARAM_GET, uarg(0)), 0);
	EXPECT_EQ(get<struct rtc_param_record>(0).value, 90u);
	p.value = 1234;
	put(0, p);
	EXPECT_EQ(ioctl(ofd, RTC_CMD_PARAM_SET, uarg(0)), 0);
	EXPECT_EQ(seen, 1234u);
	p.number = 8;
	put(0, p);
	EXPECT_EQ(ioctl(ofd, RTC_CMD_PARAM_SET, uarg(0)), -EIO);
	close_node(ofd);
	other.unregister_clock();
	// "other" ends with the test body, before TearDown, so the fixture gets a live chip and clock
	// of its own again.
	chip = std::make_unique<rtc_chip>(NOW);
	ASSERT_EQ(chip->register_clock(), 0);
	rtc = chip->rtc;
}

TEST_F(rtc_node, other_commands_go_to_the_driver)
{
	int fd = open_node();
	ASSERT_GE(fd, 0);
	EXPECT_EQ(ioctl(fd, 0x20007042, 41), 42);
	EXPECT_EQ(ioctl(fd, 0x20007043), -ENOTTY) << "the driver's -ENOIOCTLCMD";
	EXPECT_EQ(ioctl(fd, 0x4004700b + 0x100), -ENOTTY);
	// The clock stays registered: the driver's function is looked up for each command.
	chip->ops.ioctl = nullptr;
	EXPECT_EQ(ioctl(fd, 0x20007042, 41), -ENOTTY) << "no driver commands";
}

TEST_F(rtc_node, a_signal_ends_a_command_waiting_for_ops_lock)
{
	int fd = open_node();
	ASSERT_GE(fd, 0);
	struct file *file = fget((unsigned int)fd);
	long ret = 1;
	// Held by the test itself, so the command has to sleep on the lock before it does anything.
	mutex_lock(&rtc->ops_lock);
	struct task_struct *t =
		ktest_task_create("cmd", [&] { ret = file->f_op->unlocked_ioctl(file, RTC_CMD_READ_FREQ, uarg(0)); });
	ktest_run_tasks();
	ASSERT_FALSE(ktest_task_done(t));
	send_sig(SIGUSR1, t, 1);
	ktest_run_tasks();
	// The lock is still held here, so it was the signal and not an unlock that ended the wait.
	ASSERT_TRUE(ktest_task_done(t));
	ktest_task_put(t);
	mutex_unlock(&rtc->ops_lock);
	EXPECT_EQ(ret, -EINTR);
	fput(file);
}

TEST_F(rtc_node, closing_stops_update_and_periodic_events_but_keeps_the_alarm)
{
	int fd = open_node();
	ASSERT_GE(fd, 0);
	struct rtc_wake_alarm alarm = {};
	alarm.enabled = 1;
	alarm.time = tm_of(NOW + 3600);
	put(0, alarm);
	ASSERT_EQ(ioctl(fd, RTC_CMD_SET_WAKE_ALARM, uarg(0)), 0);
	// The next update is due at NOW + 1, ahead of the alarm at NOW + 3600, so the chip's one alarm
	// is lent to the update timer until closing cancels it.
	ASSERT_EQ(ioctl(fd, RTC_CMD_UPDATE_IRQ_ON), 0);
	ASSERT_EQ(ioctl(fd, RTC_CMD_PERIODIC_ON), 0);
	close_node(fd);
	EXPECT_FALSE(rtc->update_timer.enabled);
	EXPECT_EQ(rtc->periodic_enabled, 0);
	EXPECT_FALSE(hrtimer_is_queued(&rtc->periodic_timer));
	EXPECT_TRUE(rtc->alarm_timer.enabled);
	EXPECT_EQ(chip->alarm_secs, NOW + 3600) << "the hardware holds the alarm again";
	// With this flag left set, the next open would fail with -EBUSY.
	EXPECT_EQ(rtc->node_flags & BIT(RTC_NODE_OPEN), 0u);
}

TEST_F(rtc_node, clocks_from_16_on_have_no_node)
{
	std::vector<std::unique_ptr<rtc_chip>> more;
	// The fixture's chip is rtc0, so more[i - 1] is rtc number i. Minors 0 to 15 have nodes, which
	// makes more[14] the last with one and more[15] the first without.
	for (int i = 1; i <= 16; i++) {
		more.push_back(std::make_unique<rtc_chip>(NOW));
		ASSERT_EQ(more.back()->register_clock(), 0);
	}
	EXPECT_STREQ(dev_name(&more[14]->rtc->dev), "rtc15");
	EXPECT_EQ(MINOR(more[14]->rtc->dev.devt), 15u);
	EXPECT_STREQ(dev_name(&more[15]->rtc->dev), "rtc16");
	EXPECT_EQ(more[15]->rtc->dev.devt, 0u) << "still a clock of the class, without a node";
	EXPECT_NE(ksysfs_node("class/rtc/rtc16"), nullptr);
	EXPECT_EQ(ksysfs_read("class/rtc/rtc16/dev"), "(none)");
	EXPECT_EQ(ksysfs_read("class/rtc/rtc15/dev"), std::to_string(MAJOR(rtc->dev.devt)) + ":15\n");
}

} // namespace
