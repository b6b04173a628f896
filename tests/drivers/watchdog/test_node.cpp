// The watchdog nodes: opening starts the timer, writes and commands ping
// it, a close stops it only after the magic character (or for drivers
// without magic close) and never under no-way-out; the worker keeps
// short-interval hardware alive up to one interval before the user's
// deadline, defers pings the hardware would take too early, and keeps a
// timer running at boot alive until user space opens it.
#include <algorithm>

#include "watchdog_test.h"

using namespace wdtest;

namespace {

// Nanoseconds in a millisecond: the test clock and the model's recorded times count in
// nanoseconds, while the tests state their limits in milliseconds.
constexpr u64 MS = 1000000ULL;

// Left empty because the foreign misc device using it is only registered and deregistered here,
// never opened.
const struct file_operations other_fops = {};

struct watchdog_node : watchdog_fixture {
};

// Whether every gap between neighbours lies in [lo, hi] ms.
bool gaps_within(const std::vector<u64> &t, u64 lo, u64 hi)
{
	// The times must ascend, since an unsigned difference would wrap; hw_pings_since returns them
	// sorted. A list with fewer than two entries passes, so callers check the size first.
	for (size_t i = 1; i < t.size(); i++)
		if (t[i] - t[i - 1] < lo * MS || t[i] - t[i - 1] > hi * MS)
			return false;
	return true;
}

} // namespace

// The worker pings at half the hardware interval, 8 s / 2 = 4 s. The last ping comes one full
// interval before the deadline, at 60 - 8 = 52 s, so the hardware runs out at 52 + 8 = 60 s. Pings
// at 4, 8, ... 52 s make 13, and the user's own makes 14.
TEST_F(watchdog_node, the_worker_pings_short_hardware_until_one_interval_before_the_deadline)
{
	auto m = model();
	m->wdd.max_hw_heartbeat_ms = 8000;
	ASSERT_EQ(reg(m), 0);
	struct file *f = open_id(m->wdd.id);
	ASSERT_FALSE(IS_ERR(f));
	// The open already started the hardware; a second's distance keeps that start out of the pings
	// counted from ping_at.
	run_ms(1000);
	u64 ping_at = ktest_clock_ns();
	ASSERT_EQ(write_text(f, "x"), 1);
	// Ten seconds more than the timeout, so a worker that went on past the deadline would show in
	// the count.
	run_ms(70000);

	std::vector<u64> hw = m->hw_pings_since(ping_at);
	ASSERT_GE(hw.size(), 2u);
	EXPECT_EQ(hw.front(), ping_at) << "the user's ping reaches the hardware at once";
	EXPECT_EQ(hw.size(), 14u) << "the user's, then one every 4 s up to 52 s";
	// The clock moves in 10 ms steps, so a 4000 ms gap is allowed some slack.
	EXPECT_TRUE(gaps_within(hw, 3990, 4030));
	EXPECT_NEAR((double)(hw.back() - ping_at) / MS, 52000, 30);
	EXPECT_NEAR((double)(m->expires_at() - ping_at) / MS, 60000, 30)
		<< "the hardware expires a timeout after the ping";
	// No magic character was written, so this close does not stop the timer; TearDown unregisters
	// the watchdog.
	close(f);
}

// A hardware interval as long as the timeout needs no worker: the
// user's pings alone keep it.
TEST_F(watchdog_node, hardware_that_holds_the_whole_timeout_gets_no_worker_pings)
{
	auto m = model();
	m->wdd.max_hw_heartbeat_ms = 60000;
	ASSERT_EQ(m->wdd.timeout, 60u);
	ASSERT_EQ(reg(m), 0);
	struct file *f = open_id(m->wdd.id);
	ASSERT_FALSE(IS_ERR(f));
	u64 opened = ktest_clock_ns();
	// Long enough to catch a worker running at half the interval, which would ping at 30 s, yet
	// short of the 60 s timeout.
	run_ms(50000);
	// Counting starts a second after the open to leave out the start that the open itself causes.
	EXPECT_TRUE(m->hw_pings_since(opened + 1000 * MS).empty());
	ASSERT_EQ(write_text(f, "V"), 1);
	close(f);
}

TEST_F(watchdog_node, a_ping_sooner_than_the_hardware_allows_reaches_it_through_the_timer)
{
	auto m = model();
	m->wdd.min_hw_heartbeat_ms = 1000;
	ASSERT_EQ(reg(m), 0);
	run_ms(2000);
	struct file *f = open_id(m->wdd.id);
	ASSERT_FALSE(IS_ERR(f));
	// More than the 1 s minimum passes after the open's start, so the first write below is not
	// deferred itself.
	run_ms(2000);
	u64 t0 = ktest_clock_ns();
	ASSERT_EQ(write_text(f, "a"), 1);
	run_ms(100);
	// The write reports success although its ping has to wait: 100 of the 1000 ms have passed, so
	// the timer carries it out about 900 ms later.
	ASSERT_EQ(write_text(f, "b"), 1);
	EXPECT_EQ(m->hw_pings_since(t0).size(), 1u) << "the second waits";
	run_ms(1500);
	std::vector<u64> hw = m->hw_pings_since(t0);
	ASSERT_EQ(hw.size(), 2u);
	EXPECT_EQ(hw[0], t0);
	// The delay is measured from the previous hardware ping, not from the deferred write.
	EXPECT_NEAR((double)(hw[1] - hw[0]) / MS, 1000, 10);
	close(f);
}

TEST_F(watchdog_node, magic_close_stops_and_a_close_without_it_leaves_the_timer_running)
{
	auto m = model();
	ASSERT_EQ(reg(m), 0);
	// Only the watchdog with id 0 answers on the legacy node, which open_legacy needs.
	ASSERT_EQ(m->wdd.id, 0);

	struct file *f = open_legacy();
	ASSERT_FALSE(IS_ERR(f));
	// SetUp gives the module a base reference that this count leaves out, so 0 means that neither
	// an open file nor a running timer holds the driver.
	EXPECT_EQ(module_refs(), 1) << "the driver is pinned while open";
	// "V" anywhere in a write counts; a later byte does not undo it.
	ASSERT_EQ(write_text(f, "aVb"), 3);
	// Taken after the write, which pings too, so that only a ping made by the close could change
	// it.
	size_t pinged = m->pings.size();
	{
		KlogCapture quiet;
		close(f);
		EXPECT_FALSE(quiet.contains("did not stop")) << quiet.joined();
	}
	EXPECT_EQ(m->pings.size(), pinged) << "a stop is not followed by a ping";
	EXPECT_EQ(m->stops.size(), 1u);
	EXPECT_FALSE(watchdog_is_started(&m->wdd));
	EXPECT_FALSE(watchdog_hw_counts(&m->wdd));
	EXPECT_EQ(module_refs(), 0);

	// A later write without it takes the permission back.
	f = open_legacy();
	ASSERT_EQ(write_text(f, "V"), 1);
	ASSERT_EQ(write_text(f, "x"), 1);
	// A close that may not stop the timer pings it once instead, so the timeout starts afresh from
	// the close.
	size_t pings = m->pings.size();
	KlogCapture log;
	close(f);
	// The one recorded stop is still that of the first close; the driver's stop was not called
	// again.
	EXPECT_TRUE(m->stops.size() == 1u && watchdog_is_started(&m->wdd));
	EXPECT_EQ(m->pings.size(), pings + 1) << "one user ping at the close";
	std::vector<klog_line> lines = log.lines();
	auto it = std::find_if(lines.begin(), lines.end(),
			       [](const klog_line &l) { return l.text.find("did not stop") != std::string::npos; });
	ASSERT_NE(it, lines.end()) << log.joined();
	EXPECT_EQ(it->text, "watchdog: watchdog0: watchdog did not stop!");
	EXPECT_EQ(it->level, 2);
	EXPECT_EQ(module_refs(), 1) << "the running timer keeps its driver";

	// Opened again, it is already active; the magic close stops it now.
	f = open_legacy();
	ASSERT_FALSE(IS_ERR(f));
	// The open takes over the reference kept for the running timer rather than adding one: the
	// count stays 1 and does not become 2.
	EXPECT_EQ(module_refs(), 1);
	ASSERT_EQ(write_text(f, "V"), 1);
	close(f);
	EXPECT_FALSE(watchdog_is_started(&m->wdd));
	EXPECT_EQ(module_refs(), 0);
}

TEST_F(watchdog_node, without_magic_close_a_close_stops_and_a_failing_stop_keeps_it_active)
{
	// The magic close option is missing here, so the close needs no "V" before it stops the timer.
	auto m = model(WATCHDOG_OPT_KEEPALIVE);
	ASSERT_EQ(reg(m), 0);
	struct file *f = open_legacy();
	ASSERT_FALSE(IS_ERR(f));
	close(f);
	EXPECT_EQ(m->stops.size(), 1u);
	EXPECT_FALSE(watchdog_is_started(&m->wdd));

	// model_stop returns this error before it records anything, so a failed stop does not appear
	// in stops.
	m->stop_result = -EIO;
	f = open_legacy();
	ASSERT_FALSE(IS_ERR(f));
	KlogCapture log;
	close(f);
	EXPECT_TRUE(watchdog_is_started(&m->wdd));
	EXPECT_TRUE(log.contains("watchdog did not stop!"));
	// The close without permission in the test above never reached the driver's stop and kept its
	// reference. Here the stop was tried, so the reference is dropped even though the watchdog
	// still counts as started.
	EXPECT_EQ(module_refs(), 0) << "the hardware-running bit went with the stop attempt";
}

TEST_F(watchdog_node, no_way_out_refuses_every_stop)
{
	auto m = model();
	// Set before registration, as a driver would, so it already holds when the node is first
	// opened.
	set_bit(WATCHDOG_NO_WAY_OUT, &m->wdd.status);
	ASSERT_EQ(reg(m), 0);
	struct file *f = open_id(m->wdd.id);
	ASSERT_FALSE(IS_ERR(f));
	KlogCapture log;
	unsigned int opt = WATCHDOG_SETOPT_DISABLE;
	// The refusal comes from the core: the driver's stop is not called, as the empty stops list
	// shows at the end.
	EXPECT_EQ(ioc(f, WATCHDOG_IOC_SET_OPTIONS, &opt), -EBUSY);
	EXPECT_TRUE(watchdog_is_started(&m->wdd));
	EXPECT_TRUE(log.contains("watchdog: watchdog" + std::to_string(m->wdd.id) +
				 ": nowayout prevents watchdog being stopped!"));
	// The magic character does not override no-way-out either, so the close reports that the
	// watchdog did not stop.
	ASSERT_EQ(write_text(f, "V"), 1);
	close(f);
	EXPECT_TRUE(m->stops.empty());
	EXPECT_TRUE(watchdog_is_started(&m->wdd));
	EXPECT_TRUE(log.contains("watchdog did not stop!"));
}

TEST_F(watchdog_node, set_options_stop_start_and_neither)
{
	auto m = model();
	ASSERT_EQ(reg(m), 0);
	struct file *f = open_id(m->wdd.id);
	ASSERT_FALSE(IS_ERR(f));
	unsigned int opt = 0;
	EXPECT_EQ(ioc(f, WATCHDOG_IOC_SET_OPTIONS, &opt), -ENOTTY) << "neither bit: no command";
	opt = WATCHDOG_SETOPT_DISABLE;
	EXPECT_EQ(ioc(f, WATCHDOG_IOC_SET_OPTIONS, &opt), 0);
	EXPECT_FALSE(watchdog_is_started(&m->wdd));
	opt = WATCHDOG_SETOPT_ENABLE;
	EXPECT_EQ(ioc(f, WATCHDOG_IOC_SET_OPTIONS, &opt), 0);
	EXPECT_TRUE(watchdog_is_started(&m->wdd));
	// One start came from the open and one from the enable.
	EXPECT_EQ(m->starts.size(), 2u);
	// A failing stop is returned before the start is tried.
	m->stop_result = -EIO;
	// With both bits set the disable is carried out first and then the enable, which makes the
	// command a restart when both succeed.
	opt = WATCHDOG_SETOPT_DISABLE | WATCHDOG_SETOPT_ENABLE;
	EXPECT_EQ(ioc(f, WATCHDOG_IOC_SET_OPTIONS, &opt), -EIO);
	EXPECT_EQ(m->starts.size(), 2u);
	m->stop_result = 0;
	EXPECT_EQ(ioc(f, WATCHDOG_IOC_SET_OPTIONS, &opt), 0);
	EXPECT_TRUE(watchdog_is_started(&m->wdd));
	// The plain disable and the successful restart; the attempt that failed with -EIO left no
	// record.
	EXPECT_EQ(m->stops.size(), 2u);
	EXPECT_EQ(m->starts.size(), 3u);
	ASSERT_EQ(write_text(f, "V"), 1);
	close(f);
}

TEST_F(watchdog_node, timeouts_and_pretimeouts)
{
	auto m = model(WATCHDOG_OPT_SET_TIMEOUT | WATCHDOG_OPT_PRETIMEOUT | WATCHDOG_OPT_MAGIC_CLOSE);
	ASSERT_EQ(reg(m), 0);
	struct file *f = open_id(m->wdd.id);
	ASSERT_FALSE(IS_ERR(f));
	// A timeout has to fit 32 bits in milliseconds: 4294967 s is 4294967000 ms, below the maximum
	// of 4294967295, while 4294968 s is 4294968000 ms and overflows.
	unsigned int v = 4294968;
	EXPECT_EQ(ioc(f, WATCHDOG_IOC_SET_TIMEOUT, &v), -EINVAL);
	EXPECT_EQ(m->wdd.timeout, 60u) << "the old value stays";
	v = 4294967;
	size_t pings = m->hw_pings_since(0).size();
	EXPECT_EQ(ioc(f, WATCHDOG_IOC_SET_TIMEOUT, &v), 0);
	EXPECT_EQ(v, 4294967u) << "reported back";
	EXPECT_EQ(m->hw_pings_since(0).size(), pings + 1) << "a new timeout pings";

	// Limits: min_timeout, and max_timeout only while the hardware honours the
	// timeout.
	m->wdd.min_timeout = 5;
	m->wdd.max_timeout = 100;
	// A nonzero max_hw_heartbeat_ms lifts the upper limit, because the core then bridges timeouts
	// longer than the hardware's: 101 fails with 0 and passes with 2000. The lower limit holds
	// either way, so 4 fails in both.
	struct {
		unsigned int max_hw_ms, value;
		long result;
	} cases[] = {{0, 4, -EINVAL}, {0, 5, 0}, {0, 100, 0}, {0, 101, -EINVAL}, {2000, 101, 0}, {2000, 4, -EINVAL}};
	for (auto &c : cases) {
		m->wdd.max_hw_heartbeat_ms = c.max_hw_ms;
		// Loaded afresh for each case because ioc copies the argument back into v.
		v = c.value;
		EXPECT_EQ(ioc(f, WATCHDOG_IOC_SET_TIMEOUT, &v), c.result) << c.value << " with " << c.max_hw_ms;
	}
	m->wdd.max_hw_heartbeat_ms = 0;
	m->wdd.min_timeout = m->wdd.max_timeout = 0;

	// Pretimeouts below the timeout; the stored one goes when the timeout falls
	// to it.
	v = 20;
	ASSERT_EQ(ioc(f, WATCHDOG_IOC_SET_TIMEOUT, &v), 0);
	// A pretimeout equal to the timeout is refused; it must be strictly lower, so 19 is the
	// highest value that 20 allows.
	v = 20;
	EXPECT_EQ(ioc(f, WATCHDOG_IOC_SET_PRETIMEOUT, &v), -EINVAL);
	v = 19;
	EXPECT_EQ(ioc(f, WATCHDOG_IOC_SET_PRETIMEOUT, &v), 0);
	// Cleared so that the 19 read below can only come from the command.
	v = 0;
	EXPECT_EQ(ioc(f, WATCHDOG_IOC_GET_PRETIMEOUT, &v), 0);
	EXPECT_EQ(v, 19u);
	v = 20;
	ASSERT_EQ(ioc(f, WATCHDOG_IOC_SET_TIMEOUT, &v), 0);
	EXPECT_EQ(m->wdd.pretimeout, 19u) << "still below";
	// Now the timeout equals the stored pretimeout, which is no longer strictly below it, so the
	// core resets the pretimeout to 0.
	v = 19;
	ASSERT_EQ(ioc(f, WATCHDOG_IOC_SET_TIMEOUT, &v), 0);
	EXPECT_EQ(m->wdd.pretimeout, 0u);
	// With no timeout known any pretimeout is taken.
	m->wdd.timeout = 0;
	v = 1000;
	EXPECT_EQ(ioc(f, WATCHDOG_IOC_SET_PRETIMEOUT, &v), 0);
	EXPECT_EQ(ioc(f, WATCHDOG_IOC_GET_TIMEOUT, &v), -EOPNOTSUPP) << "a timeout of 0 is not known";

	// The driver's own set_timeout replaces the store.
	m->ops.set_timeout = model_set_timeout;
	v = 30;
	EXPECT_EQ(ioc(f, WATCHDOG_IOC_SET_TIMEOUT, &v), 0);
	EXPECT_EQ(m->set_timeouts, 1u);
	EXPECT_EQ(v, 30u);
	ASSERT_EQ(write_text(f, "V"), 1);
	close(f);

	// Neither timeout option is set, so both commands are refused before their values matter.
	auto fixed = model(WATCHDOG_OPT_MAGIC_CLOSE);
	ASSERT_EQ(reg(fixed), 0);
	f = open_id(fixed->wdd.id);
	v = 30;
	EXPECT_EQ(ioc(f, WATCHDOG_IOC_SET_TIMEOUT, &v), -EOPNOTSUPP);
	EXPECT_EQ(ioc(f, WATCHDOG_IOC_SET_PRETIMEOUT, &v), -EOPNOTSUPP);
	ASSERT_EQ(write_text(f, "V"), 1);
	close(f);
}

TEST_F(watchdog_node, information_status_and_the_other_commands)
{
	auto m = model(WATCHDOG_OPT_SET_TIMEOUT | WATCHDOG_OPT_MAGIC_CLOSE);
	// The status command reports only part of these bits: 0x1a5 without 0x180 is 0x25. The boot
	// status command returns the value whole.
	m->wdd.bootstatus = 0x1a5;
	ASSERT_EQ(reg(m), 0);
	struct file *f = open_id(m->wdd.id);
	ASSERT_FALSE(IS_ERR(f));

	// Offset 1024 keeps clear of the fixture's own user buffers, at 0 for writes and 512 for
	// command arguments.
	ASSERT_EQ(vfs_ioctl(f, WATCHDOG_IOC_GET_INFO, (unsigned long)user(1024)), 0);
	std::string info = get_user_bytes(1024, 40);
	EXPECT_EQ(memcmp(info.data(), &m->info, 40), 0);
	EXPECT_EQ(vfs_ioctl(f, WATCHDOG_IOC_GET_INFO, (unsigned long)bad_user()), -EFAULT);
	EXPECT_EQ(vfs_ioctl(f, WATCHDOG_IOC_GET_TIMEOUT, (unsigned long)bad_user()), -EFAULT);
	for (unsigned int cmd : {WATCHDOG_IOC_SET_OPTIONS, WATCHDOG_IOC_SET_TIMEOUT, WATCHDOG_IOC_SET_PRETIMEOUT})
		EXPECT_EQ(vfs_ioctl(f, cmd, (unsigned long)bad_user()), -EFAULT) << std::hex << cmd;
	// A SET_OPTIONS whose argument cannot be read must change nothing.
	EXPECT_TRUE(watchdog_is_started(&m->wdd));

	// Open counted as a keep-alive; the indication is read once.
	unsigned int v = 0;
	EXPECT_EQ(ioc(f, WATCHDOG_IOC_GET_STATUS, &v), 0);
	EXPECT_EQ(v, 0x25u | WATCHDOG_OPT_KEEPALIVE);
	EXPECT_EQ(ioc(f, WATCHDOG_IOC_GET_STATUS, &v), 0);
	EXPECT_EQ(v, 0x25u);
	// This write pings, which brings the keep-alive indication back, and it grants the magic
	// close, which the status shows for as long as the permission stands.
	ASSERT_EQ(write_text(f, "V"), 1);
	EXPECT_EQ(ioc(f, WATCHDOG_IOC_GET_STATUS, &v), 0);
	EXPECT_EQ(v, 0x25u | WATCHDOG_OPT_MAGIC_CLOSE | WATCHDOG_OPT_KEEPALIVE);
	m->ops.status = model_status;
	m->status_result = 0x3;
	EXPECT_EQ(ioc(f, WATCHDOG_IOC_GET_STATUS, &v), 0);
	// The keep-alive bit is absent because the previous read consumed it; the magic close bit is
	// added to whatever the driver returns.
	EXPECT_EQ(v, 0x3u | WATCHDOG_OPT_MAGIC_CLOSE) << "the driver's status replaces the boot status";
	EXPECT_EQ(ioc(f, WATCHDOG_IOC_GET_BOOT_STATUS, &v), 0);
	EXPECT_EQ(v, 0x1a5u);

	// The option governs the command only; writes ping without it.
	EXPECT_EQ(ioc(f, WATCHDOG_IOC_KEEPALIVE), -EOPNOTSUPP) << "no keep-alive option";
	EXPECT_EQ(ioc(f, WATCHDOG_IOC_GET_TIME_LEFT, &v), -EOPNOTSUPP);
	m->ops.get_timeleft = model_timeleft;
	EXPECT_EQ(ioc(f, WATCHDOG_IOC_GET_TIME_LEFT, &v), 0);
	EXPECT_EQ(v, 7u);
	EXPECT_EQ(ioc(f, 0x40045799), -ENOTTY);

	// The driver's commands come first; its -ENOIOCTLCMD passes them on.
	m->ops.ioctl = model_ioctl;
	// An arbitrary value, to show that the driver's result is returned unchanged and the core does
	// not handle the command as well.
	m->ioctl_result = 42;
	EXPECT_EQ(ioc(f, WATCHDOG_IOC_GET_TIMEOUT, &v), 42);
	m->ioctl_result = -ENOIOCTLCMD;
	// Cleared so that the 60 can only have been written by the core's own handler.
	v = 0;
	EXPECT_EQ(ioc(f, WATCHDOG_IOC_GET_TIMEOUT, &v), 0);
	EXPECT_EQ(v, 60u);
	ASSERT_EQ(write_text(f, "V"), 1);
	close(f);
}

TEST_F(watchdog_node, keepalive_command_and_writes_ping)
{
	auto m = model();
	ASSERT_EQ(reg(m), 0);
	struct file *f = open_id(m->wdd.id);
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_EQ(ioc(f, WATCHDOG_IOC_KEEPALIVE), 0);
	// Just the command's ping: the open called the driver's start, which is recorded separately.
	EXPECT_EQ(m->pings.size(), 1u);
	EXPECT_EQ(write_text(f, ""), 0) << "an empty write pings nothing";
	EXPECT_EQ(m->pings.size(), 1u);
	loff_t pos = 0;
	// The data is searched for the magic character before the ping, so a write that faults fails
	// without pinging.
	EXPECT_EQ(vfs_write(f, bad_user(), 1, &pos), -EFAULT);
	EXPECT_EQ(m->pings.size(), 1u);
	m->ping_result = -EIO;
	EXPECT_EQ(write_text(f, "x"), -EIO) << "the ping's error";
	m->ping_result = 0;
	// A watchdog without ping is pinged by start.
	m->ops.ping = nullptr;
	// The open has already added a start, so the check is made against the count so far.
	size_t starts = m->starts.size();
	EXPECT_EQ(write_text(f, "x"), 1);
	EXPECT_EQ(m->starts.size(), starts + 1);
	ASSERT_EQ(write_text(f, "V"), 1);
	close(f);
}

TEST_F(watchdog_node, one_opener_at_a_time_on_both_nodes)
{
	auto m = model();
	ASSERT_EQ(reg(m), 0);
	ASSERT_EQ(m->wdd.id, 0);
	struct file *f = open_legacy();
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_EQ(PTR_ERR(open_id(0)), -EBUSY) << "the legacy node and /dev/watchdog0 are one watchdog";
	EXPECT_EQ(PTR_ERR(open_legacy()), -EBUSY);
	EXPECT_TRUE(watchdog_is_started(&m->wdd)) << "the first opener is undisturbed";
	EXPECT_EQ(write_text(f, "V"), 1);
	close(f);
	f = open_id(0);
	ASSERT_FALSE(IS_ERR(f));
	ASSERT_EQ(write_text(f, "V"), 1);
	close(f);

	// A failing start leaves the node closed.
	m->start_result = -EIO;
	EXPECT_EQ(PTR_ERR(open_id(0)), -EIO);
	// The failed open gives back its module reference, and the successful open that follows shows
	// that the node is not left marked as in use.
	EXPECT_EQ(module_refs(), 0);
	m->start_result = 0;
	f = open_id(0);
	ASSERT_FALSE(IS_ERR(f));
	ASSERT_EQ(write_text(f, "V"), 1);
	close(f);

	// A driver whose module is going away cannot be opened.
	model_module.state = MODULE_STATE_GOING;
	// No reference can be taken on a module that is going, and the open reports this with the same
	// error as a second opener.
	EXPECT_EQ(PTR_ERR(open_legacy()), -EBUSY);
	model_module.state = MODULE_STATE_LIVE;
}

TEST_F(watchdog_node, an_open_file_of_an_unregistered_watchdog_answers_no_device)
{
	auto m = model();
	ASSERT_EQ(reg(m), 0);
	struct file *f = open_id(m->wdd.id);
	ASSERT_FALSE(IS_ERR(f));
	// The file stays open across the unregistration, so the calls below, and the final close, run
	// with no device behind them.
	unreg(m);
	EXPECT_EQ(m->stops.size(), 0u) << "no stop without stop-on-unregister";
	EXPECT_EQ(write_text(f, "V"), -ENODEV);
	unsigned int v;
	EXPECT_EQ(ioc(f, WATCHDOG_IOC_GET_TIMEOUT, &v), -ENODEV);
	close(f);

	// With stop-on-unregister an active one is stopped.
	auto s = model();
	watchdog_ask_stop_on_unregister(&s->wdd);
	ASSERT_EQ(reg(s), 0);
	f = open_id(s->wdd.id);
	ASSERT_FALSE(IS_ERR(f));
	unreg(s);
	// The open made the watchdog active, so the unregistration calls the driver's stop itself.
	EXPECT_EQ(s->stops.size(), 1u);
	close(f);
}

TEST_F(watchdog_node, minor_130_taken_makes_the_first_watchdog_number_one)
{
	struct miscdevice other = {};
	other.minor = WATCHDOG_MINOR;
	other.name = "other";
	other.fops = &other_fops;
	ASSERT_EQ(misc_register(&other), 0);
	auto m = model();
	KlogCapture log;
	// Registration still succeeds: id 0 is tied to the legacy minor, so when that is refused with
	// -EBUSY, the -16 in the message, the core tries again with a higher id.
	ASSERT_EQ(reg(m), 0);
	EXPECT_EQ(m->wdd.id, 1);
	EXPECT_TRUE(log.contains("watchdog: model watchdog: cannot register miscdev "
				 "on minor=130 (err=-16)."));
	EXPECT_TRUE(log.contains("watchdog: model watchdog: a legacy watchdog module "
				 "is probably present."));
	EXPECT_EQ(ksysfs_read("class/watchdog/watchdog0/dev"), "(none)");
	struct file *f = open_id(1);
	ASSERT_FALSE(IS_ERR(f));
	ASSERT_EQ(write_text(f, "V"), 1);
	close(f);

	// The retry takes ids 1 to 31 only.
	for (int i = 2; i <= 31; i++) {
		model_wdt *more = model();
		ASSERT_EQ(reg(more), 0) << i;
		EXPECT_EQ(more->wdd.id, i);
	}
	// Ids 1 to 31 are now taken by 31 watchdogs. Id 0 is unused but not offered, so one more finds
	// no space.
	EXPECT_EQ(reg(model()), -ENOSPC);
	// The device lives on this function's stack, so it must leave the misc list before the test
	// returns.
	misc_deregister(&other);
}

// A node that cannot be added gives the legacy minor back if its watchdog
// took it, and leaves it with the first watchdog otherwise.
TEST_F(watchdog_node, a_failed_node_addition_leaves_the_legacy_minor_as_it_found_it)
{
	struct miscdevice other = {};
	other.minor = WATCHDOG_MINOR;
	other.name = "other";
	other.fops = &other_fops;
	// Probes by registering: success means the minor was free, and it is handed back at once so
	// that the next attempt finds it unchanged.
	auto minor_free = [&] {
		if (misc_register(&other))
			return false;
		misc_deregister(&other);
		return true;
	};
	KlogCapture log;
	// Every allocation of a registration fails in turn, first of watchdog0,
	// then of watchdog1 beside it.
	for (bool beside : {false, true}) {
		SCOPED_TRACE(beside ? "watchdog1" : "watchdog0");
		if (beside)
			ASSERT_EQ(reg(model()), 0);
		log.clear();
		// Fails the first allocation, then the second, and so on. The loop ends once a
		// registration succeeds with no failure injected, which means n has passed the last
		// allocation.
		for (unsigned long n = 1;; n++) {
			ASSERT_LT(n, 200u) << "never registered";
			model_wdt *m = model();
			int ret;
			unsigned long failed;
			{
				auto fail = ScopedAllocFailure::nth(n);
				ret = reg(m);
				// Read while the injection is still in force; the block then ends it, so the
				// checks below allocate normally.
				failed = fail.failures();
			}
			if (ret) {
				// Alone, the failing watchdog must have released the minor. Beside watchdog0 the
				// minor still belongs to that one, so it must not be free.
				EXPECT_EQ(minor_free(), !beside) << "allocation " << n;
				continue;
			}
			// A registration can succeed although an allocation failed; it is undone and the
			// search goes on with the next one.
			unreg(m);
			if (!failed)
				break;
		}
		// Proves that at least one failure hit the step that adds the node, not just earlier ones.
		EXPECT_TRUE(log.contains(beside ? "watchdog1 unable to add device" : "watchdog0 unable to add device"))
			<< log.joined();
	}
}

TEST_F(watchdog_node, a_timer_running_at_boot_is_pinged_until_open_timeout)
{
	set_param("watchdog.open_timeout=5");
	auto m = model();
	m->wdd.max_hw_heartbeat_ms = 1000;
	m->counting = true;
	// Tells the core before registration that the hardware is already counting, with no start from
	// the driver.
	set_bit(WATCHDOG_HW_RUNNING, &m->wdd.status);
	u64 t0 = ktest_clock_ns();
	ASSERT_EQ(reg(m), 0);
	EXPECT_EQ(module_refs(), 1) << "a running timer pins its driver";
	// Runs 3 s past the open deadline to show that the pings really end.
	run_ms(8000);
	std::vector<u64> hw = m->hw_pings_since(t0);
	ASSERT_GE(hw.size(), 2u);
	EXPECT_LT(hw.front() - t0, 20 * MS) << "at once";
	EXPECT_TRUE(gaps_within(hw, 490, 520));
	// With a 1 s hardware interval the worker pings every 500 ms and stops at 5 - 1 = 4 s, so the
	// hardware expires at the 5 s deadline.
	EXPECT_NEAR((double)(hw.back() - t0) / MS, 4000, 30) << "the last one an interval before the deadline";
	EXPECT_NEAR((double)(m->expires_at() - t0) / MS, 5000, 30);
	unreg(m);
}

TEST_F(watchdog_node, a_timer_running_at_boot_is_pinged_for_ever_without_open_timeout)
{
	auto m = model();
	m->wdd.max_hw_heartbeat_ms = 1000;
	set_bit(WATCHDOG_HW_RUNNING, &m->wdd.status);
	u64 t0 = ktest_clock_ns();
	ASSERT_EQ(reg(m), 0);
	run_ms(30000);
	EXPECT_GE(m->hw_pings_since(t0 + 29000 * MS).size(), 1u);

	// Opened then, it is the user's from that moment: a whole timeout.
	struct file *f = open_id(m->wdd.id);
	ASSERT_FALSE(IS_ERR(f));
	u64 opened = ktest_clock_ns();
	EXPECT_TRUE(m->starts.empty()) << "a running timer with ping is pinged, not started";
	// The user never pings again, so the worker covers only the 60 s from the open, and the extra
	// 10 s would reveal any later ping.
	run_ms(70000);
	EXPECT_NEAR((double)(m->expires_at() - opened) / MS, 60000, 30);
	ASSERT_EQ(write_text(f, "V"), 1);
	close(f);
	EXPECT_FALSE(watchdog_hw_counts(&m->wdd));
	EXPECT_EQ(module_refs(), 0) << "the registration's pin goes with the stop";
}

// Without a hardware limit the timeout is the interval: a ping every 30 s.
TEST_F(watchdog_node, a_timer_running_at_boot_without_a_hardware_limit_is_pinged_at_half_its_timeout)
{
	auto m = model();
	m->wdd.max_hw_heartbeat_ms = 0;
	ASSERT_EQ(m->wdd.timeout, 60u);
	set_bit(WATCHDOG_HW_RUNNING, &m->wdd.status);
	u64 t0 = ktest_clock_ns();
	ASSERT_EQ(reg(m), 0);
	// Covers the ping due at 30 s but not the next one at 60 s; the one made at registration is
	// filtered out below.
	run_ms(32000);
	std::vector<u64> hw = m->hw_pings_since(t0 + 1000 * MS);
	ASSERT_EQ(hw.size(), 1u);
	EXPECT_GE(hw[0] - t0, 29000 * MS);
	EXPECT_LE(hw[0] - t0, 31000 * MS);
	unreg(m);
}

TEST_F(watchdog_node, boot_handling_switched_off_leaves_a_running_timer_alone)
{
	watchdog_boot_handling = false;
	auto m = model();
	m->wdd.max_hw_heartbeat_ms = 1000;
	set_bit(WATCHDOG_HW_RUNNING, &m->wdd.status);
	KlogCapture log;
	ASSERT_EQ(reg(m), 0);
	EXPECT_TRUE(log.contains("watchdog: watchdog" + std::to_string(m->wdd.id) +
				 " running and kernel based pre-userspace handler disabled"));
	run_ms(3000);
	EXPECT_TRUE(m->pings.empty());
	// The call is accepted, but with boot handling off it must not set off a ping.
	EXPECT_EQ(watchdog_set_last_hw_keepalive(&m->wdd, 100), 0);
	EXPECT_TRUE(m->pings.empty());
	unreg(m);
}

TEST_F(watchdog_node, a_driver_that_cannot_stop_is_kept_alive_by_the_core_after_a_disable)
{
	auto m = model();
	m->ops.stop = nullptr;
	m->wdd.max_hw_heartbeat_ms = 1000;
	m->wdd.timeout = 10;
	ASSERT_EQ(reg(m), 0);
	struct file *f = open_id(m->wdd.id);
	ASSERT_FALSE(IS_ERR(f));
	unsigned int opt = WATCHDOG_SETOPT_DISABLE;
	// With no stop callback the command still succeeds: the watchdog no longer counts as started,
	// but the hardware does run on, and the core pings it with no user deadline.
	EXPECT_EQ(ioc(f, WATCHDOG_IOC_SET_OPTIONS, &opt), 0);
	EXPECT_FALSE(watchdog_is_started(&m->wdd));
	EXPECT_TRUE(watchdog_hw_counts(&m->wdd));
	u64 t0 = ktest_clock_ns();
	run_ms(20000);
	EXPECT_GE(m->hw_pings_since(t0 + 19000 * MS).size(), 1u) << "pinged on, past the timeout";
	close(f);
	// The reference outlives the close because the hardware is still running and the worker still
	// needs the driver.
	EXPECT_EQ(module_refs(), 1);
	unreg(m);
}

TEST_F(watchdog_node, a_ping_deferred_past_the_open_deadline_does_not_happen)
{
	set_param("watchdog.open_timeout=1");
	auto m = model();
	m->wdd.min_hw_heartbeat_ms = 3000;
	set_bit(WATCHDOG_HW_RUNNING, &m->wdd.status);
	// Switched off during registration only, so that no ping goes out there and the call below is
	// what schedules the first one.
	watchdog_boot_handling = false;
	ASSERT_EQ(reg(m), 0);
	watchdog_boot_handling = true;
	// Says the hardware was pinged just now: the next ping is allowed after 3 s, but the open
	// deadline falls at 1 s, so the worker finds it passed.
	EXPECT_EQ(watchdog_set_last_hw_keepalive(&m->wdd, 0), 0);
	run_ms(4000);
	EXPECT_TRUE(m->pings.empty()) << "the worker's turn came after the deadline";
	unreg(m);
}

TEST_F(watchdog_node, last_hw_keepalive_defers_the_first_ping)
{
	auto m = model();
	m->wdd.min_hw_heartbeat_ms = 1000;
	set_bit(WATCHDOG_HW_RUNNING, &m->wdd.status);
	// Keeps the registration from pinging at once, which would hide the deferral tested here.
	watchdog_boot_handling = false;
	ASSERT_EQ(reg(m), 0);
	watchdog_boot_handling = true;
	EXPECT_EQ(watchdog_set_last_hw_keepalive(nullptr, 0), -EINVAL);
	u64 t0 = ktest_clock_ns();
	// With a ping 300 ms ago and a minimum of 1000 ms, the first ping is due in 1000 - 300 = 700
	// ms.
	EXPECT_EQ(watchdog_set_last_hw_keepalive(&m->wdd, 300), 0);
	EXPECT_TRUE(m->pings.empty()) << "the hardware was pinged 300 ms ago";
	run_ms(1000);
	ASSERT_EQ(m->pings.size(), 1u);
	EXPECT_NEAR((double)(m->pings[0] - t0) / MS, 700, 10);
	unreg(m);
}
