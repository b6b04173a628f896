// Installing and removing handlers on the fake controller with real handler
// threads: sharing rules, oneshot bookkeeping, forced threading, unwinding,
// per-CPU and managed requests, and the line control drivers use after
// installation.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "sim/fake_pic.h"

#include <zelvo/device.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqdesc.h>
#include <zelvo/irqflags.h>
#include <zelvo/kthread.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/sprintf.h>

#include "../../../kernel/irq/internals.h"
#include "support/kwarn.h"

namespace {

// Requests, shares, disables and frees handlers on lines of a simulated controller, then checks
// return values, log text and descriptor state. A device_state is the cookie of a request: it
// tells the two handlers what to return and which input to drop, and collects how often and in
// which task they ran. A test maps an input with line, makes a cookie with device, requests the
// line and raises the input. The hard handler runs within raise, while threads get their turn in
// ktest_run_tasks. Requests are freed before TearDown destroys the controller they refer to.
struct device_state {
	fake_pic *pic = nullptr;
	unsigned int hw = 0;
	int hard_runs = 0, thread_runs = 0;
	irqreturn_t hard_ret = IRQ_RET_HANDLED;
	irqreturn_t thread_ret = IRQ_RET_HANDLED;
	// Level devices drop their line once serviced: in the hard handler,
	// unless it leaves the work to the thread.
	bool drop_hard = false;
	// The tasks the handlers ran in, by name.
	std::string hard_task, thread_task;
	// Runs inside the thread handler before the input is dropped, so a test can look at the
	// controller, or end the thread, while the interrupt is still being served.
	std::function<void()> in_thread;
};

irqreturn_t hard_handler(int, void *cookie)
{
	auto *dev = static_cast<device_state *>(cookie);
	dev->hard_runs++;
	dev->hard_task = current->command_name;
	// A handler that wakes the thread leaves the input raised for thread_handler to drop, unless
	// drop_hard is set. A default-made state has no controller and drops nothing.
	if (dev->pic && (dev->hard_ret != IRQ_WAKE_THREAD || dev->drop_hard))
		dev->pic->drop(dev->hw);
	return dev->hard_ret;
}

irqreturn_t thread_handler(int, void *cookie)
{
	auto *dev = static_cast<device_state *>(cookie);
	dev->thread_runs++;
	dev->thread_task = current->command_name;
	if (dev->in_thread)
		dev->in_thread();
	// Dropped before returning, so that the input is low when a oneshot line is unmasked; a level
	// line still raised would interrupt again. An in_thread function that ends the task keeps this
	// from being reached.
	dev->pic->drop(dev->hw);
	return dev->thread_ret;
}

class IrqManage : public ::testing::Test {
protected:
	std::unique_ptr<fake_pic> pic;

	void SetUp() override
	{
		ktest_boot_irq();
		ktest_sched_boot();
		ktest_kthreadd_start();
		pic = std::make_unique<fake_pic>(0xf0200000, 16);
		// With this flow an interrupt is finished by an eoi to the chip, which shows up in the
		// recorded operations.
		pic->flow = handle_fasteoi_irq;
		ASSERT_FALSE(irqs_disabled());
	}
	void TearDown() override
	{
		// Threads that still have work or are stopping get to run while the controller exists;
		// only then is it destroyed.
		ktest_run_tasks();
		pic.reset();
		rcu_barrier();
	}
	// A mapped line of the given input and trigger ("type" register set).
	unsigned int line(unsigned int hw, bool level = true)
	{
		unsigned int virq = irq_create_mapping(pic->domain, hw);
		EXPECT_GT(virq, 0u);
		// In this register 1 stands for a level input and 0 for an edge one.
		pic->type[hw] = level ? 1 : 0;
		return virq;
	}
	// The test's own variable serves as the cookie, so it has to stay in place until its request
	// is freed. Both return values start out as IRQ_RET_HANDLED.
	device_state device(unsigned int hw)
	{
		device_state d;
		d.pic = pic.get();
		d.hw = hw;
		return d;
	}
};

TEST_F(IrqManage, shared_lines_must_agree_on_trigger_and_say_so_unless_probing)
{
	unsigned int irq = line(1, false);
	device_state a = device(1), b = device(1);

	ASSERT_EQ(request_irq(irq, hard_handler, (unsigned)IRQREQ_SHARED | IRQ_TYPE_EDGE_RISING, "rising", &a), 0);
	KlogCapture log;
	// Both requests allow sharing, so the differing edge is the sole reason for the refusal.
	EXPECT_EQ(request_irq(irq, hard_handler, (unsigned)IRQREQ_SHARED | IRQ_TYPE_EDGE_FALLING, "falling", &b), -EBUSY);
	char want[96];
	// The flags and name of the refused request come first, those of the installed action second.
	snprintf(want, sizeof(want), "genirq: Flags mismatch irq %u. %08x (falling) vs. %08x (rising)", irq,
		 (unsigned)IRQREQ_SHARED | IRQ_TYPE_EDGE_FALLING, (unsigned)IRQREQ_SHARED | IRQ_TYPE_EDGE_RISING);
	EXPECT_TRUE(log.contains(want)) << log.joined();

	log.clear();
	// The probe flag silences the message and nothing else; the error stays -EBUSY.
	EXPECT_EQ(request_irq(irq, hard_handler, (unsigned)IRQREQ_SHARED | IRQREQ_PROBE_SHARED | IRQ_TYPE_EDGE_FALLING,
			      "probe", &b),
		  -EBUSY);
	EXPECT_FALSE(log.contains("Flags mismatch"));

	// The same trigger joins, and both handlers see the interrupt. The
	// line's set-up is the first action's alone: the trigger is not set
	// again, and a disable the first driver made holds.
	disable_irq(irq);
	// Reading the record also empties it, so what is read after the second request can only stem
	// from that request.
	pic->take_ops();
	ASSERT_EQ(request_irq(irq, hard_handler, (unsigned)IRQREQ_SHARED | IRQ_TYPE_EDGE_RISING, "second", &b), 0);
	EXPECT_EQ(pic->take_ops(), "");
	EXPECT_EQ(irq_desc_lookup(irq)->depth, 1u);
	enable_irq(irq);
	pic->take_ops();
	pic->raise(1);
	EXPECT_EQ(a.hard_runs, 1);
	EXPECT_EQ(b.hard_runs, 1);
	// The cookie picks the action on a shared line, and the name given at its request comes back.
	EXPECT_STREQ(free_irq(irq, &b), "second");
	EXPECT_STREQ(free_irq(irq, &a), "rising");
	EXPECT_FALSE(irq_has_action(irq));
}

TEST_F(IrqManage, the_33rd_oneshot_action_finds_the_mask_full)
{
	unsigned int irq = line(2);
	// One cookie more than the mask has bits: 0 to 31 fill it, and 32 is the one too many.
	device_state devs[33];
	for (auto &d : devs)
		d = device(2);

	for (int i = 0; i < 32; i++)
		ASSERT_EQ(request_irq(irq, hard_handler, IRQREQ_SHARED | IRQREQ_ONESHOT, "one", &devs[i]), 0) << i;
	struct irq_desc *desc = irq_desc_lookup(irq);
	unsigned long bits = 0;
	// Walks the actions and collects their bits. Each must be a single bit not seen before, since
	// a bit shared by two threads would let one unmask the line while the other still runs.
	for (struct irqaction *a = desc->action; a; a = a->next) {
		EXPECT_EQ(__builtin_popcountl(a->oneshot_bit), 1);
		EXPECT_FALSE(bits & a->oneshot_bit) << "each action its own bit";
		bits |= a->oneshot_bit;
	}
	// Thirty-two distinct bits fill the whole word, as unsigned long is 32 bits wide here.
	EXPECT_EQ(bits, ~0UL);
	EXPECT_EQ(request_irq(irq, hard_handler, IRQREQ_SHARED | IRQREQ_ONESHOT, "one", &devs[32]), -EBUSY);

	// A freed bit is handed out again.
	struct irqaction *mid = desc->action->next->next;
	// Bit and cookie are read before the free, since the action must not be touched once it is
	// removed.
	unsigned long freed = mid->oneshot_bit;
	void *gone = mid->cookie;
	free_irq(irq, gone);
	ASSERT_EQ(request_irq(irq, hard_handler, IRQREQ_SHARED | IRQREQ_ONESHOT, "again", &devs[32]), 0);
	// A new action joins at the tail of the list, so the last one is the request just made.
	struct irqaction *last = desc->action;
	while (last->next)
		last = last->next;
	EXPECT_EQ(last->oneshot_bit, freed);
	// Leaves out the cookie already freed. The extra one, index 32, is included, since it took
	// over the freed place.
	for (auto &d : devs)
		if (&d != gone)
			free_irq(irq, &d);
	EXPECT_FALSE(irq_has_action(irq));
}

TEST_F(IrqManage, a_thread_only_request_needs_oneshot_unless_the_chip_is_safe)
{
	unsigned int irq = line(3);
	device_state d = device(3);

	KlogCapture log;
	// With no primary handler to quiet the device, a level line would fire again before its thread
	// could run; oneshot prevents that by keeping the line masked.
	EXPECT_EQ(request_threaded_irq(irq, nullptr, thread_handler, 0, "nooneshot", &d), -EINVAL);
	char want[96];
	snprintf(want, sizeof(want),
		 "genirq: Threaded irq requested with handler=NULL and !ONESHOT for nooneshot (irq %u)", irq);
	EXPECT_TRUE(log.contains(want)) << log.joined();
	EXPECT_FALSE(irq_has_action(irq));

	// Neither handler: refused before anything is made.
	EXPECT_EQ(request_threaded_irq(irq, nullptr, nullptr, IRQREQ_ONESHOT, "none", &d), -EINVAL);
	EXPECT_EQ(request_irq(IRQ_NOT_CONNECTED, hard_handler, 0, "nc", &d), -ENOTCONN);

	// A chip that ends every interrupt at once needs no oneshot mode.
	pic->chip.flags |= CHIPF_ONESHOT_SAFE;
	unsigned int safe = line(4);
	// The cookie moves to the new input, or the thread would drop input 3 and leave 4 raised.
	d.hw = 4;
	ASSERT_EQ(request_threaded_irq(safe, nullptr, thread_handler, 0, "safe", &d), 0);
	EXPECT_FALSE(irq_desc_lookup(safe)->action->flags & IRQREQ_ONESHOT);
	pic->raise(4);
	ktest_run_tasks();
	EXPECT_EQ(d.thread_runs, 1);
	char name[16];
	snprintf(name, sizeof(name), "irq/%u-safe", safe);
	EXPECT_EQ(d.thread_task, name);
	free_irq(safe, &d);
}

TEST_F(IrqManage, freeing_a_cookie_not_installed_warns_and_changes_nothing)
{
	unsigned int irq = line(5);
	device_state d = device(5), other;

	ASSERT_EQ(request_irq(irq, hard_handler, 0, "dev", &d), 0);
	struct irq_desc *desc = irq_desc_lookup(irq);
	// Taken before the bad free, to compare with afterwards: a cookie that matches no action must
	// not touch the disable depth or the state of the line.
	u32 depth = desc->depth, state = desc->common.line_state;
	KlogCapture log;
	// A null return is how the caller learns that nothing was freed.
	EXPECT_EQ(free_irq(irq, &other), nullptr);
	char want[64];
	snprintf(want, sizeof(want), "Trying to free already-free IRQ %u", irq);
	EXPECT_TRUE(log.contains(want));
	EXPECT_EQ(desc->action->cookie, &d);
	EXPECT_EQ(desc->depth, depth);
	EXPECT_EQ(desc->common.line_state, state);
	pic->raise(5);
	EXPECT_EQ(d.hard_runs, 1) << "still served";
	free_irq(irq, &d);
}

TEST_F(IrqManage, free_irq_from_interrupt_context_frees_nothing)
{
	unsigned int irq = line(6);
	device_state d = device(6);

	ASSERT_EQ(request_irq(irq, hard_handler, 0, "dev", &d), 0);
	KlogCapture log;
	// Starts as a non-null value, so the null checked later must have come from free_irq.
	const char *name = reinterpret_cast<const char *>(1);
	unsigned long flags;
	// Interrupts are off around the pretended interrupt, as they would be in a real hard handler.
	local_irq_save(flags);
	hardirq_enter();
	name = free_irq(irq, &d);
	hardirq_exit();
	local_irq_restore(flags);
	EXPECT_EQ(name, nullptr);
	char want[64];
	snprintf(want, sizeof(want), "Trying to free IRQ %u from IRQ context!", irq);
	EXPECT_TRUE(log.contains(want));
	EXPECT_TRUE(irq_has_action(irq));
	// The same call succeeds from task context, which shows that the refused one left the action
	// whole.
	EXPECT_STREQ(free_irq(irq, &d), "dev");
}

TEST_F(IrqManage, no_autoen_leaves_the_line_disabled_until_enable_irq)
{
	unsigned int irq = line(7);
	device_state d = device(7);

	ASSERT_EQ(request_irq(irq, hard_handler, IRQREQ_NO_AUTOEN, "later", &d), 0);
	struct irq_desc *desc = irq_desc_lookup(irq);
	// Depth 1 is one disable outstanding, just as after a single disable_irq, so one enable_irq
	// opens the line.
	EXPECT_EQ(desc->depth, 1u);
	pic->raise(7);
	EXPECT_EQ(d.hard_runs, 0);
	enable_irq(irq);
	EXPECT_EQ(desc->depth, 0u);
	EXPECT_EQ(d.hard_runs, 1) << "the asserted level line interrupts once unmasked";
	free_irq(irq, &d);
	// Sharing and staying off do not go together.
	EXPECT_EQ(request_irq(irq, hard_handler, IRQREQ_NO_AUTOEN | IRQREQ_SHARED, "x", &d), -EINVAL);
}

TEST_F(IrqManage, threadirqs_runs_primary_and_thread_function_in_two_threads)
{
	unsigned int irq = line(8);
	device_state d = device(8);
	d.hard_ret = IRQ_WAKE_THREAD;
	// The primary handler quiets the device itself and still asks for the thread, so both driver
	// functions get work to do.
	d.drop_hard = true;

	// Set before the request, because it is the request that moves the handlers into threads.
	force_irqthreads = true;
	ASSERT_EQ(request_threaded_irq(irq, hard_handler, thread_handler, 0, "eth", &d), 0);
	struct irqaction *action = irq_desc_lookup(irq)->action;
	EXPECT_TRUE(action->flags & IRQREQ_ONESHOT) << "forced threading is oneshot";
	EXPECT_TRUE(action->thread_bits & IRQTHR_FORCED);
	// The primary handler now occupies the action's own thread, so the driver's thread function
	// moves to a second action with a thread of its own. That thread carries the extra "s-" in its
	// name.
	ASSERT_NE(action->forced_secondary, nullptr);
	pic->raise(8);
	EXPECT_EQ(d.hard_runs, 0) << "nothing of the driver runs in hard-interrupt context";
	// The mask has one bit per input, so input 8 is bit 8.
	EXPECT_TRUE(pic->mask & (1u << 8)) << "masked until the threads ran";
	ktest_run_tasks();
	char primary[16], secondary[16];
	snprintf(primary, sizeof(primary), "irq/%u-eth", irq);
	snprintf(secondary, sizeof(secondary), "irq/%u-s-eth", irq);
	EXPECT_EQ(d.hard_runs, 1);
	EXPECT_EQ(d.hard_task, primary);
	EXPECT_EQ(d.thread_runs, 1);
	EXPECT_EQ(d.thread_task, secondary);
	EXPECT_FALSE(pic->mask & (1u << 8));
	EXPECT_EQ(action->thread->policy, (unsigned)SCHED_FIFO);
	EXPECT_EQ(action->thread->rt_prio_level, 50u);

	// A per-CPU or explicitly unthreaded request keeps its hard handler.
	unsigned int irq2 = line(9);
	device_state d2 = device(9);
	ASSERT_EQ(request_irq(irq2, hard_handler, IRQREQ_NO_THREAD, "timer", &d2), 0);
	pic->raise(9);
	EXPECT_EQ(d2.hard_runs, 1);
	pic->drop(9);
	// The switch is global, so it is put back for the other tests. The action made under it keeps
	// its two threads until it is freed.
	force_irqthreads = false;
	free_irq(irq2, &d2);

	// Taken while both threads exist; the two tasks fewer afterwards are the primary's and the
	// secondary's.
	int tasks = task_count_total;
	EXPECT_STREQ(free_irq(irq, &d), "eth");
	ktest_run_tasks();
	EXPECT_EQ(task_count_total, tasks - 2) << "both threads stopped";
}

// Global because the chip callbacks receive nothing but the irq_data; the test resets them before
// use.
int resources_requested, resources_released;
int request_resources_fail(struct irq_data *) { resources_requested++; return -EIO; }
void release_resources_count(struct irq_data *) { resources_released++; }

TEST_F(IrqManage, a_request_resources_failure_unwinds_without_release_resources)
{
	pic->chip.irq_request_resources = request_resources_fail;
	pic->chip.irq_release_resources = release_resources_count;
	unsigned int irq = line(10);
	device_state d = device(10);
	resources_requested = resources_released = 0;

	int tasks = task_count_total;
	KlogCapture log;
	// The request needs a thread, which has to be undone when the chip says no. The chip's own
	// error, -EIO, reaches the caller unchanged.
	EXPECT_EQ(request_threaded_irq(irq, hard_handler, thread_handler, 0, "res", &d), -EIO);
	char want[96];
	snprintf(want, sizeof(want), "genirq: Failed to request resources for res (irq %u) on irqchip fake-pic", irq);
	EXPECT_TRUE(log.contains(want)) << log.joined();
	EXPECT_EQ(resources_requested, 1);
	// The chip refused, so there is nothing to give back, and a release here would be one without
	// a matching request.
	EXPECT_EQ(resources_released, 0);
	ktest_run_tasks();
	EXPECT_EQ(task_count_total, tasks) << "the thread made for it is gone";
	EXPECT_FALSE(irq_has_action(irq));

	// A later failure (a mismatch on the line) does release what was requested.
	pic->chip.irq_request_resources = nullptr;
	// With the failing callback gone the request succeeds, while the release counter stays in
	// place for the last free.
	EXPECT_EQ(request_irq(irq, hard_handler, IRQREQ_SHARED, "a", &d), 0);
	device_state e = device(10);
	// Refused because this request does not allow sharing; the probe flag keeps the refusal out of
	// the log.
	EXPECT_EQ(request_irq(irq, hard_handler, IRQREQ_PROBE_SHARED, "b", &e), -EBUSY);
	EXPECT_EQ(resources_released, 0) << "the line still has an action";
	free_irq(irq, &d);
	EXPECT_EQ(resources_released, 1) << "the last action's removal";
}

TEST_F(IrqManage, a_per_cpu_line_must_be_off_everywhere_before_it_is_freed)
{
	ktest_expect_warning("kernel/irq/manage.cpp:");
	unsigned int irq = line(11);
	struct irq_desc *desc = irq_desc_lookup(irq);
	struct cpumask on = {};
	// Turns the line into a per-CPU one by hand: the flag marks its cookies as per-CPU, and the
	// mask records the CPUs on which it is enabled.
	desc->status |= IRQ_PERCPU_COOKIE;
	// Points at a variable of this test, so the pointer and the flag are taken back at the end,
	// before the variable goes away.
	desc->percpu_on_mask = &on;
	int cookie;

	// Three refusals in a row: a missing cookie, a per-CPU line that asks to be shared, and an
	// ordinary request on a per-CPU line.
	EXPECT_EQ(__request_percpu_irq(irq, hard_handler, 0, "pcpu", nullptr), -EINVAL);
	EXPECT_EQ(__request_percpu_irq(irq, hard_handler, IRQREQ_SHARED, "pcpu", &cookie), -EINVAL);
	EXPECT_EQ(request_irq(irq, hard_handler, 0, "global", &cookie), -EINVAL);
	ASSERT_EQ(request_percpu_irq(irq, hard_handler, "pcpu", &cookie), 0);
	EXPECT_TRUE(desc->action->flags & IRQREQ_PERCPU);
	EXPECT_TRUE(desc->status & IRQ_PER_CPU);

	// Type 0 asks for no particular trigger.
	enable_percpu_irq(irq, 0);
	EXPECT_TRUE(irq_percpu_is_enabled(irq));
	KlogCapture log;
	// CPU 0 is still set in the mask, so the action stays; after the disable further down the same
	// call removes it.
	free_percpu_irq(irq, &cookie);
	char want[64];
	snprintf(want, sizeof(want), "percpu IRQ %u still enabled on CPU0!", irq);
	EXPECT_TRUE(log.contains(want)) << log.joined();
	EXPECT_NE(desc->action, nullptr);

	disable_percpu_irq(irq);
	EXPECT_FALSE(irq_percpu_is_enabled(irq));
	free_percpu_irq(irq, &cookie);
	EXPECT_EQ(desc->action, nullptr);
	desc->percpu_on_mask = nullptr;
	desc->status &= ~(u32)IRQ_PERCPU_COOKIE;
}

TEST_F(IrqManage, managed_requests_are_freed_when_the_driver_detaches)
{
	unsigned int irq = line(12), irq2 = line(13);
	struct device dev = {};
	dev.init_name = "mdio0";
	device_initialize(&dev);
	device_state d = device(12), e = device(13);

	ASSERT_EQ(devm_request_threaded_irq(&dev, irq, nullptr, thread_handler, IRQREQ_ONESHOT, nullptr, &d), 0);
	EXPECT_STREQ(irq_desc_lookup(irq)->action->name, "mdio0") << "the device's name";
	// A good result is the context the handler will run in, not 0.
	ASSERT_EQ(devm_request_any_context_irq(&dev, irq2, hard_handler, 0, "phy", &e), IRQC_HARD);
	// A failed request leaves no record behind.
	EXPECT_EQ(devm_request_threaded_irq(&dev, irq, hard_handler, nullptr, 0, "busy", &e), -EBUSY);

	// Takes the handler and its record together, so the release below does not free it again.
	devm_free_irq(&dev, irq2, &e);
	EXPECT_FALSE(irq_has_action(irq2));
	// Two requests succeeded and one was freed by hand, which leaves one record; the failed one
	// added none. Releasing the record frees the line.
	EXPECT_EQ(devres_release_everything(&dev), 1) << "one record left";
	EXPECT_FALSE(irq_has_action(irq));
}

/* ---- Line control ------------------------------------------------------ */

TEST_F(IrqManage, nested_disables_and_unbalanced_enables)
{
	unsigned int irq = line(1);
	device_state d = device(1);
	ASSERT_EQ(request_irq(irq, hard_handler, 0, "dev", &d), 0);
	struct irq_desc *desc = irq_desc_lookup(irq);

	disable_irq(irq);
	disable_irq(irq);
	enable_irq(irq);
	// Two disables less one enable leave one, so the line stays shut.
	EXPECT_EQ(desc->depth, 1u);
	pic->raise(1);
	EXPECT_EQ(d.hard_runs, 0);
	enable_irq(irq);
	EXPECT_EQ(desc->depth, 0u);
	// The input raised during the disable is still high, so the last enable delivers it.
	EXPECT_EQ(d.hard_runs, 1);
	pic->drop(1);

	KlogCapture log;
	// The depth is already 0. The extra enable warns and leaves it there; wrapping below 0 would
	// make the line look disabled.
	enable_irq(irq);
	char want[48];
	snprintf(want, sizeof(want), "Unbalanced enable for IRQ %u", irq);
	EXPECT_TRUE(log.contains(want));
	EXPECT_EQ(desc->depth, 0u);
	// No descriptor exists for this number.
	EXPECT_EQ(disable_irq_nosync(0xffff), -EINVAL);
	free_irq(irq, &d);
}

int wake_calls;
// Ignores its on-or-off argument, so arming and disarming both count.
int set_wake_count(struct irq_data *, unsigned int) { wake_calls++; return 0; }

TEST_F(IrqManage, wake_arming_nests_and_an_unbalanced_disable_only_warns)
{
	pic->chip.irq_set_wake = set_wake_count;
	unsigned int irq = line(2);
	struct irq_desc *desc = irq_desc_lookup(irq);
	wake_calls = 0;

	KlogCapture log;
	// Disarming a line that was never armed still returns 0; the log is the only sign of the
	// imbalance.
	EXPECT_EQ(irq_set_irq_wake(irq, 0), 0);
	char want[48];
	snprintf(want, sizeof(want), "Unbalanced IRQ %u wake disable", irq);
	EXPECT_TRUE(log.contains(want));
	EXPECT_EQ(desc->wake_nesting, 0u);

	EXPECT_EQ(enable_irq_wake(irq), 0);
	EXPECT_EQ(enable_irq_wake(irq), 0);
	EXPECT_EQ(wake_calls, 1) << "only the outermost reaches the chip";
	EXPECT_TRUE(irqd_is_wakeup_set(&desc->irq_data));
	// Nesting goes from 2 to 1: the line stays armed and the chip is not called.
	EXPECT_EQ(disable_irq_wake(irq), 0);
	EXPECT_TRUE(irqd_is_wakeup_set(&desc->irq_data));
	EXPECT_EQ(disable_irq_wake(irq), 0);
	// One call armed the chip and one disarmed it, for four calls by the driver.
	EXPECT_EQ(wake_calls, 2);
	EXPECT_FALSE(irqd_is_wakeup_set(&desc->irq_data));

	// Without set_wake the chip cannot do it, and nothing stays armed.
	pic->chip.irq_set_wake = nullptr;
	EXPECT_EQ(enable_irq_wake(irq), -ENXIO);
	// The failed arming must not leave its count behind, or a later one would look nested and skip
	// the chip.
	EXPECT_EQ(desc->wake_nesting, 0u);
	// This chip offers neither operation, and each call reports the lack with an error of its own.
	EXPECT_EQ(irq_set_vcpu_affinity(irq, nullptr), -ENOSYS);
	bool state;
	EXPECT_EQ(irq_get_irqchip_state(irq, CHIP_STATE_ACTIVE, &state), -EINVAL);
}

TEST_F(IrqManage, a_shared_oneshot_line_unmasks_only_after_both_threads_ran)
{
	unsigned int irq = line(3);
	device_state a = device(3), b = device(3);
	std::vector<bool> masked_at_entry;
	// Notes, as each thread runs, whether input 3 is masked at that moment.
	auto note = [&] { masked_at_entry.push_back(pic->mask & (1u << 3)); };
	a.in_thread = note;
	b.in_thread = note;

	ASSERT_EQ(request_threaded_irq(irq, nullptr, thread_handler, IRQREQ_SHARED | IRQREQ_ONESHOT, "a", &a), 0);
	ASSERT_EQ(request_threaded_irq(irq, nullptr, thread_handler, IRQREQ_SHARED | IRQREQ_ONESHOT, "b", &b), 0);
	struct irq_desc *desc = irq_desc_lookup(irq);
	pic->take_ops();
	pic->raise(3);
	// Masked first and then ended; the unmask is left to the threads.
	EXPECT_EQ(pic->take_ops(), "mask 3, eoi 3");
	// Bit 0 for a and bit 1 for b make 3. Each thread clears its own bit, and the one that brings
	// the mask to 0 unmasks the line.
	EXPECT_EQ(desc->oneshot_mask, 3UL);
	EXPECT_FALSE(synchronize_hardirq(irq)) << "threads are still to run";

	ktest_run_tasks();
	EXPECT_EQ(masked_at_entry, (std::vector<bool>{true, true})) << "the first thread's end did not unmask";
	EXPECT_EQ(pic->take_ops(), "unmask 3");
	EXPECT_EQ(desc->oneshot_mask, 0UL);
	EXPECT_TRUE(synchronize_hardirq(irq));
	EXPECT_EQ(a.thread_runs, 1);
	EXPECT_EQ(b.thread_runs, 1);

	// irq_wake_thread runs one action's thread as its primary handler would.
	irq_wake_thread(irq, &b);
	ktest_run_tasks();
	EXPECT_EQ(b.thread_runs, 2);
	EXPECT_EQ(a.thread_runs, 1);
	free_irq(irq, &a);
	free_irq(irq, &b);
}

TEST_F(IrqManage, an_irq_thread_that_exits_is_reported_and_releases_its_line)
{
	unsigned int irq = line(4);
	device_state d = device(4);
	// Ends the task from inside the handler, so thread_handler never gets to its own drop and the
	// usual end of the thread is skipped.
	d.in_thread = [] { task_exit(0); };

	ASSERT_EQ(request_threaded_irq(irq, nullptr, thread_handler, IRQREQ_ONESHOT, "dying", &d), 0);
	struct irq_desc *desc = irq_desc_lookup(irq);
	struct task_struct *t = desc->action->thread;
	// Noted while the thread is alive, for the message its exit prints.
	pid_t pid = t->pid;
	KlogCapture log;
	pic->raise(4);
	EXPECT_TRUE(pic->mask & (1u << 4));
	// The handler will not do this itself, and a level input still raised would interrupt again as
	// soon as the line is unmasked.
	pic->drop(4);
	ktest_run_tasks();
	char want[96];
	snprintf(want, sizeof(want), "genirq: exiting task \"irq/%u-dying\" (%d) is an active IRQ thread (irq %u)", irq,
		 pid, irq);
	EXPECT_TRUE(log.contains(want)) << log.joined();
	EXPECT_FALSE(pic->mask & (1u << 4)) << "the oneshot line is unmasked";
	// The exit has to give back the thread's part of this count, since removal waits for it to
	// reach 0.
	EXPECT_EQ(atomic_read(&desc->active_threads), 0);
	EXPECT_EQ(desc->action->thread, t) << "the task record stays referenced";
	// Removal neither waits for ever nor loses the name.
	EXPECT_STREQ(free_irq(irq, &d), "dying");
}

} // namespace
