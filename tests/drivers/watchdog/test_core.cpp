// The watchdog core's registration: what it refuses, limits it resets,
// ids (the device-tree alias first), registrations made before its
// start-up, the reboot notifier and restart handler, the stop-on-reboot
// parameter, timeouts from a parameter or the device tree, and
// registration tied to a device.
#include "drivers/of/of_test.h"
#include "watchdog_test.h"

#include <zelvo/rcupdate.h>
#include <zelvo/reboot.h>
#include <zelvo/sched/signal.h>

using namespace wdtest;

namespace {

std::vector<int> deferred_ids;
// Starts at -1 so that a check that never ran is told apart from 0, not registered, and 1,
// registered.
int unregistered_deferred_node = -1;
model_wdt *deferred_a, *deferred_b, *deferred_gone;

// Before the core starts: two registrations wait, a third is withdrawn.
void register_deferred()
{
	// Static, because the core keeps the waiting devices after this function returns and
	// check_deferred still uses them.
	static auto a = make_model(), b = make_model(), gone = make_model(), never = make_model();
	deferred_a = a.get();
	deferred_b = b.get();
	deferred_gone = gone.get();
	// The one to be withdrawn goes first: if it stayed queued, it would take id 0 and push the
	// other two to 1 and 2.
	EXPECT_EQ(watchdog_register_device(&gone->wdd), 0);
	EXPECT_EQ(watchdog_register_device(&a->wdd), 0);
	EXPECT_EQ(watchdog_register_device(&b->wdd), 0);
	EXPECT_EQ(a->wdd.node_data, nullptr) << "nothing registered before start-up";
	watchdog_unregister_device(&gone->wdd);
	// One that never waited is not in the list to take out.
	unsigned int warnings = ktest_warning_count();
	watchdog_unregister_device(&never->wdd);
	EXPECT_EQ(ktest_warning_count(), warnings) << "no list corruption";
}

// Saves the outcome of the core's start for the first test to compare, as no test is running yet.
// A null node_data means not registered and is saved as -1. Both devices are then unregistered, so
// the tests find ids 0 and 1 free.
void check_deferred()
{
	deferred_ids = {deferred_a->wdd.node_data ? deferred_a->wdd.id : -1,
			deferred_b->wdd.node_data ? deferred_b->wdd.id : -1};
	unregistered_deferred_node = deferred_gone->wdd.node_data ? 1 : 0;
	watchdog_unregister_device(&deferred_a->wdd);
	watchdog_unregister_device(&deferred_b->wdd);
}

// Adds to the common fixture the hooks around the core's start, a device tree shared by the whole
// suite and parent devices that last for one test.
struct watchdog_core : watchdog_fixture {
	static inline oftest::Blob *blob;
	std::vector<struct platform_device *> parents;

	static void SetUpTestSuite()
	{
		// Both hooks have to be in place before the base set-up, which starts the core and calls
		// them.
		before_core_start = register_deferred;
		after_core_start = check_deferred;
		watchdog_fixture::SetUpTestSuite();
		// Unflattened once and kept, since the parents' of_node pointers lead into this tree.
		if (!blob) {
			blob = new oftest::Blob(oftest::load(DTB_WATCHDOG));
			ASSERT_NE(oftest::unflatten_live(*blob), nullptr);
		}
	}
	void TearDown() override
	{
		// Watchdogs are unregistered before the parent devices they point to.
		watchdog_fixture::TearDown();
		for (auto *p : parents)
			platform_device_unregister(p);
	}
	// A parent device for a model, on the node at path (none: no node).
	struct device *parent(const char *name, const char *path = nullptr)
	{
		// The running count serves as the device id, so a name used again, such as wdt-timeout in
		// a loop, still gives distinct devices.
		struct platform_device *p = platform_device_register_simple(name, (int)parents.size(), nullptr, 0);
		EXPECT_FALSE(IS_ERR(p));
		parents.push_back(p);
		if (path)
			p->dev.of_node = oftest::node_at(path);
		return &p->dev;
	}
};

} // namespace

TEST_F(watchdog_core, registrations_before_start_up_land_in_their_order)
{
	EXPECT_EQ(deferred_ids, (std::vector<int>{0, 1}));
	EXPECT_EQ(unregistered_deferred_node, 0) << "a withdrawn one never registers";
}

TEST_F(watchdog_core, incomplete_devices_are_refused)
{
	EXPECT_EQ(watchdog_register_device(nullptr), -EINVAL);
	struct {
		const char *what;
		void (*spoil)(model_wdt *m);
		int result;
	} cases[] = {
		{"no info", [](model_wdt *m) { m->wdd.info = nullptr; }, -EINVAL},
		{"no ops", [](model_wdt *m) { m->wdd.ops = nullptr; }, -EINVAL},
		{"no start", [](model_wdt *m) { m->ops.start = nullptr; }, -EINVAL},
		{"no stop", [](model_wdt *m) { m->ops.stop = nullptr; }, -EINVAL},
		{"no stop, a hardware heartbeat",
		 [](model_wdt *m) {
			 // A hardware heartbeat limit makes up for the missing stop, so this registration is
			 // accepted.
			 m->ops.stop = nullptr;
			 m->wdd.max_hw_heartbeat_ms = 1000;
		 },
		 0},
	};
	for (auto &c : cases) {
		model_wdt *m = model();
		c.spoil(m);
		KlogCapture log;
		EXPECT_EQ(reg(m), c.result) << c.what;
		if (c.result)
			EXPECT_TRUE(log.contains("failed to register watchdog device (err = -22)") || !m->wdd.info)
				<< c.what;
		if (!c.result)
			unreg(m);
	}
}

TEST_F(watchdog_core, a_minimum_above_the_maximum_resets_both)
{
	// Equal limits are valid, and a maximum of 0 still counts as below a minimum of 5. With
	// max_hw_heartbeat_ms set, the two are not compared, so 10 and 5 stay as they are.
	struct {
		unsigned int min, max, max_hw_ms;
		bool reset;
	} cases[] = {{10, 5, 0, true}, {5, 5, 0, false}, {10, 5, 1000, false}, {5, 0, 0, true}};
	for (auto &c : cases) {
		model_wdt *m = model();
		m->wdd.min_timeout = c.min;
		m->wdd.max_timeout = c.max;
		m->wdd.max_hw_heartbeat_ms = c.max_hw_ms;
		KlogCapture log;
		ASSERT_EQ(reg(m), 0);
		EXPECT_EQ(log.contains("watchdog: Invalid min and max timeout values, resetting to 0!"), c.reset)
			<< c.min << " " << c.max << " " << c.max_hw_ms;
		EXPECT_EQ(m->wdd.min_timeout, c.reset ? 0u : c.min);
		EXPECT_EQ(m->wdd.max_timeout, c.reset ? 0u : c.max);
		unreg(m);
	}
}

TEST_F(watchdog_core, ids_take_the_alias_then_the_lowest_free_up_to_31)
{
	model_wdt *a = model(), *b = model();
	// Both parents sit on the same node, so both ask for id 3 and the second has to fall back to
	// the lowest free one.
	a->wdd.parent = parent("wdt-aliased", "/wdt-aliased");
	b->wdd.parent = parent("wdt-also-aliased", "/wdt-aliased");
	ASSERT_EQ(reg(a), 0);
	EXPECT_EQ(a->wdd.id, 3) << "the alias watchdog3";
	EXPECT_EQ(ksysfs_read("class/watchdog/watchdog3/dev").empty(), false);
	ASSERT_EQ(reg(b), 0);
	EXPECT_EQ(b->wdd.id, 0) << "the alias is taken";
	// b gives up id 0 so that the alias watchdog0 can be honoured; registered again, b gets 1.
	unreg(b);
	model_wdt *zero = model();
	zero->wdd.parent = parent("wdt-first", "/wdt-first");
	ASSERT_EQ(reg(zero), 0);
	EXPECT_EQ(zero->wdd.id, 0) << "the alias watchdog0";
	ASSERT_EQ(reg(b), 0);
	EXPECT_EQ(b->wdd.id, 1);

	// Ids 0 to 31: 29 more take every free one, the next finds none.
	std::vector<model_wdt *> more;
	// Ids 0, 1 and 3 are taken, so 32 - 3 = 29 remain, and the last one handed out is 31.
	for (int i = 0; i < 29; i++) {
		more.push_back(model());
		ASSERT_EQ(reg(more.back()), 0) << i;
	}
	EXPECT_EQ(more.back()->wdd.id, 31);
	model_wdt *extra = model(WATCHDOG_OPT_KEEPALIVE, "extra");
	KlogCapture log;
	EXPECT_EQ(reg(extra), -ENOSPC);
	EXPECT_TRUE(log.contains("watchdog: extra: failed to register watchdog device (err = -28)")) << log.joined();
	extra->wdd.parent = parent("wdt-parent");
	EXPECT_EQ(reg(extra), -ENOSPC);
	EXPECT_TRUE(log.contains(std::string("watchdog: ") + dev_name(extra->wdd.parent) +
				 ": failed to register watchdog device (err = -28)"))
		<< log.joined();
}

TEST_F(watchdog_core, stop_on_reboot_follows_the_parameter_and_the_notifier_stops_running_hardware)
{
	// -1 leaves the choice to the driver, 0 overrules a driver that asks, and 1 applies without
	// being asked.
	struct {
		const char *param;
		bool driver_asks, registered;
	} cases[] = {{"-1", false, false}, {"-1", true, true}, {"0", true, false}, {"1", false, true}};
	for (auto &c : cases) {
		set_param(std::string("watchdog.stop_on_reboot=") + c.param);
		model_wdt *m = model();
		if (c.driver_asks)
			watchdog_ask_stop_on_reboot(&m->wdd);
		ASSERT_EQ(reg(m), 0);
		EXPECT_EQ(test_bit(WATCHDOG_STOP_ON_REBOOT, &m->wdd.status), c.registered) << c.param;
		// A registered notifier unregisters once.
		EXPECT_EQ(unregister_reboot_notifier(&m->wdd.reboot_nb) == 0, c.registered) << c.param;
		// The probe above took the notifier off the chain; it goes back so that unregistering the
		// watchdog finds it there.
		if (c.registered)
			ASSERT_EQ(register_reboot_notifier(&m->wdd.reboot_nb), 0);
		unreg(m);
	}

	set_param("watchdog.stop_on_reboot=1");
	model_wdt *m = model();
	ASSERT_EQ(reg(m), 0);
	// The callback is called directly, so each event and return value can be checked without a
	// reboot.
	notifier_fn_t fn = m->wdd.reboot_nb.notifier_call;
	EXPECT_EQ(fn(&m->wdd.reboot_nb, SYS_RESTART, nullptr), NOTIFY_DONE);
	EXPECT_TRUE(m->stops.empty()) << "nothing runs";
	// The callback stops only hardware marked as running, so the test sets the bit by hand and
	// clears it again before unregistering.
	set_bit(WATCHDOG_HW_RUNNING, &m->wdd.status);
	for (unsigned long ev : {SYS_RESTART, SYS_HALT, SYS_POWER_OFF})
		EXPECT_EQ(fn(&m->wdd.reboot_nb, ev, nullptr), NOTIFY_DONE) << ev;
	EXPECT_EQ(m->stops.size(), 3u);
	EXPECT_EQ(fn(&m->wdd.reboot_nb, 4, nullptr), NOTIFY_DONE);
	EXPECT_EQ(m->stops.size(), 3u) << "other events stop nothing";
	m->stop_result = -EIO;
	EXPECT_EQ(fn(&m->wdd.reboot_nb, SYS_HALT, nullptr), 0x8002);
	clear_bit(WATCHDOG_HW_RUNNING, &m->wdd.status);
	unreg(m);

	// A driver that cannot stop cannot be stopped at a reboot either.
	model_wdt *nostop = model();
	nostop->ops.stop = nullptr;
	// Lets the device register without a stop. The parameter is still 1 from above, so a notifier
	// is wanted but left out, hence -ENOENT below.
	nostop->wdd.max_hw_heartbeat_ms = 1000;
	KlogCapture log;
	ASSERT_EQ(reg(nostop), 0);
	EXPECT_TRUE(
		log.contains("watchdog: watchdog" + std::to_string(nostop->wdd.id) + ": stop_on_reboot not supported"));
	EXPECT_EQ(unregister_reboot_notifier(&nostop->wdd.reboot_nb), -ENOENT);
}

TEST_F(watchdog_core, the_restart_handler_restarts_through_the_driver)
{
	model_wdt *m = model();
	m->ops.restart = model_restart;
	watchdog_set_restart_priority(&m->wdd, 200);
	ASSERT_EQ(reg(m), 0);
	EXPECT_EQ(m->wdd.restart_nb.priority, 200);
	char cmd[] = "now";
	// Running the whole chain shows that the handler is on it and passes the command pointer on
	// unchanged; the direct calls afterwards show its return values.
	do_restart_handlers(cmd);
	ASSERT_EQ(m->restarts.size(), 1u);
	EXPECT_EQ(m->restarts[0].second, (void *)cmd);
	EXPECT_EQ(m->wdd.restart_nb.notifier_call(&m->wdd.restart_nb, 0, nullptr), NOTIFY_DONE);
	m->restart_result = -EIO;
	EXPECT_EQ(m->wdd.restart_nb.notifier_call(&m->wdd.restart_nb, 0, nullptr), 0x8002);
	unreg(m);
	// Cleared so that an entry after the second run could come only from a handler still on the
	// chain.
	m->restarts.clear();
	do_restart_handlers(cmd);
	EXPECT_TRUE(m->restarts.empty()) << "unregistered with the watchdog";
}

TEST_F(watchdog_core, init_timeout_takes_the_parameter_then_the_device_tree)
{
	// A parameter of 0 means none was given, while a 0 in the tree is refused. 2000 exceeds the
	// maximum of 1000 set below, so the tree's 25 is used and the result is still 0; with no value
	// in the tree either, the call returns -EINVAL and keeps 60. 1000 itself is accepted.
	struct {
		unsigned int parm;
		const char *node;
		int result;
		unsigned int timeout;
		const char *message;
	} cases[] = {
		{30, "/wdt-aliased", 0, 30, nullptr},
		{0, "/wdt-aliased", 0, 25, nullptr},
		{0, "/wdt-plain", 0, 60, nullptr},
		{0, nullptr, 0, 60, nullptr},
		{2000, "/wdt-aliased", 0, 25, "driver supplied timeout (2000) out of range"},
		{2000, "/wdt-plain", -EINVAL, 60, "falling back to default timeout (60)"},
		{0, "/wdt-zero", -EINVAL, 60, "DT supplied timeout (0) out of range"},
		{0, "/wdt-huge", -EINVAL, 60, "DT supplied timeout (5000000) out of range"},
		{1000, nullptr, 0, 1000, nullptr},
		{1001, nullptr, -EINVAL, 60, "falling back to default timeout (60)"},
	};
	for (auto &c : cases) {
		model_wdt *m = model();
		m->wdd.max_timeout = 1000;
		struct device *dev = c.node ? parent("wdt-timeout", c.node) : nullptr;
		m->wdd.parent = dev;
		KlogCapture log;
		EXPECT_EQ(watchdog_init_timeout(&m->wdd, c.parm, dev), c.result)
			<< c.parm << " " << (c.node ? c.node : "");
		EXPECT_EQ(m->wdd.timeout, c.timeout) << c.parm << " " << (c.node ? c.node : "");
		if (c.message) {
			std::string who = dev ? dev_name(dev) : "model watchdog";
			EXPECT_TRUE(log.contains("watchdog: " + who + ": " + c.message)) << log.joined();
		} else {
			EXPECT_TRUE(log.lines().empty()) << log.joined();
		}
	}
	// Without a default, a bad value is refused without the fallback line.
	model_wdt *m = model();
	m->wdd.timeout = 0;
	KlogCapture log;
	EXPECT_EQ(watchdog_init_timeout(&m->wdd, 5000000, nullptr), -EINVAL);
	EXPECT_FALSE(log.contains("falling back"));
	// The limits are checked first, as at registration.
	m->wdd.min_timeout = 9;
	m->wdd.max_timeout = 3;
	// The reversed limits are reset to 0 first, so 5 is accepted although it is below the old
	// minimum of 9.
	EXPECT_EQ(watchdog_init_timeout(&m->wdd, 5, nullptr), 0);
	EXPECT_TRUE(log.contains("Invalid min and max timeout values, resetting to 0!"));
}

TEST_F(watchdog_core, a_device_managed_registration_goes_with_its_device)
{
	model_wdt *m = model();
	struct device *dev = parent("wdt-managed");
	m->wdd.parent = dev;
	// The registration becomes a managed resource of dev, so releasing dev's resources unregisters
	// it without an explicit call.
	ASSERT_EQ(devm_watchdog_register_device(dev, &m->wdd), 0);
	EXPECT_NE(m->wdd.node_data, nullptr);
	devres_release_everything(dev);
	EXPECT_EQ(m->wdd.node_data, nullptr);

	model_wdt *bad = model();
	bad->ops.start = nullptr;
	EXPECT_EQ(devm_watchdog_register_device(dev, &bad->wdd), -EINVAL);
	{
		// Allocations fail throughout this block, so the call must report it and leave m
		// unregistered.
		auto fail = ScopedAllocFailure::all();
		EXPECT_EQ(devm_watchdog_register_device(dev, &m->wdd), -ENOMEM);
	}
	EXPECT_EQ(m->wdd.node_data, nullptr);
}

TEST_F(watchdog_core, the_worker_watchdogd_is_a_fifo_thread)
{
	struct task_struct *p, *found = nullptr;
	// The process list is walked under the RCU read lock, because tasks may exit meanwhile.
	rcu_read_lock();
	for_each_process(p) {
		if (!strcmp(p->command_name, "watchdogd"))
			found = p;
	}
	rcu_read_unlock();
	ASSERT_NE(found, nullptr);
	// A FIFO thread runs ahead of normally scheduled tasks, so ordinary load does not hold up the
	// worker.
	EXPECT_EQ(found->policy, (unsigned int)SCHED_FIFO);
}

TEST_F(watchdog_core, a_node_that_cannot_be_made_fails_the_registration)
{
	model_wdt *m = model();
	{
		// Fails the first allocation only. The retry below gets id 0, which shows that the failed
		// attempt gave its id back.
		auto fail = ScopedAllocFailure::nth(1);
		EXPECT_EQ(reg(m), -ENOMEM);
	}
	EXPECT_EQ(m->wdd.node_data, nullptr);
	ASSERT_EQ(reg(m), 0) << "nothing was left taken";
	EXPECT_EQ(m->wdd.id, 0);
	unreg(m);

	// Without the worker there is no node.
	watchdog_node_exit();
	EXPECT_EQ(reg(m), -ENODEV);
	EXPECT_EQ(m->wdd.node_data, nullptr);
	// The worker is brought back for the retry and for later tests, which share the one started
	// core.
	ASSERT_EQ(watchdog_node_init(), 0);
	ASSERT_EQ(reg(m), 0);
	EXPECT_EQ(m->wdd.id, 0);
}
