// The MPIC's global timers over the register model: groups from the tree,
// which timer or cascaded pair a request gets, counting and expiry through
// the controller's timer lines, and the groups that start-up refuses.
#include "arch/mpic_test.h"

#include <zelvo/io.h>
#include <zelvo/slab.h>
#include <arch/mpic_timer.h>

// Compared before and after a refused start-up, to show that each ioremap() the group made was
// undone.
extern long host_ioremap_live;

using namespace mpictest;

namespace {

constexpr const char *group_a = "/soc@e0000000/timer@41100";

// A timer group node: registers, control register, the timers' interrupts.
void add_group(void *fdt, const char *name, u32 regs, u32 tcr, u32 first_timer, int timers = 4)
{
	int n = fdt_add_subnode(fdt, fdt_node(fdt, "/soc@e0000000"), name);
	ASSERT_GE(n, 0);
	fdt_setprop_string(fdt, n, "compatible", "fsl,mpic-global-timer");
	// Two address and size pairs: the timer registers first, then the control register. Tree cells
	// are big-endian, hence the conversion of each one.
	u32 reg[] = {cpu_to_be32(regs), cpu_to_be32(0x100), cpu_to_be32(tcr), cpu_to_be32(4)};
	fdt_setprop(fdt, n, "reg", reg, sizeof(reg));
	std::vector<u32> intr;
	// Four cells for each interrupt, starting with the timer's number within the controller. A
	// second group therefore passes 4 as first_timer, while its own timers still count from 0.
	for (int t = 0; t < timers; t++)
		for (u32 cell : {first_timer + t, 0u, 3u, 0u})
			intr.push_back(cpu_to_be32(cell));
	// With timers at 0 the property is left out altogether, which is how a case builds a group
	// without interrupts.
	if (timers)
		fdt_setprop(fdt, n, "interrupts", intr.data(), (int)(intr.size() * 4));
}

// The board tree describes QEMU's timer group and clock: each case brings its own.
void without_board_group(void *fdt)
{
	// The node may be absent, so a negative offset is no error here.
	int n = fdt_path_offset(fdt, group_a);
	if (n >= 0)
		fdt_del_node(fdt, n);
	fdt_delprop(fdt, fdt_node(fdt, pic_path), "clock-frequency");
}

// Fixture that adds timer groups to the controller fixture. A test calls groups() to build the
// tree, start the controller and create the groups, then requests timers with on_expiry as the
// handler. The group list and the syscore hook are global, so drop_groups() has to clear both
// before another start-up, whether in the same test or the next.
struct MpicTimer : Mpic {
	// Static because on_expiry is a plain function pointer without a fixture object; SetUp()
	// empties it so that expiries don't leak between tests.
	static std::vector<std::pair<int, void *>> fired;
	static irqreturn_t on_expiry(int irq, void *dev)
	{
		fired.push_back({irq, dev});
		return IRQ_RET_HANDLED;
	}
	// Only the addresses matter: they are the dev cookies handed to the handler, and two of them
	// tell two requests apart.
	int dev_a = 0, dev_b = 0;
	bool registered = false;

	void SetUp() override
	{
		Mpic::SetUp();
		fired.clear();
	}
	void TearDown() override
	{
		// Before the base teardown, so that the groups are unmapped and the hook is unregistered
		// while the controller fixture still stands.
		drop_groups();
		Mpic::TearDown();
	}
	void drop_groups()
	{
		struct timer_group_priv *priv, *n;
		// The safe iterator is needed because each entry is freed inside the loop. Nothing is
		// unlinked one by one; the head is reset afterwards, otherwise the global list would point
		// at freed groups.
		list_for_each_entry_safe(priv, n, &timer_group_list, node) {
			iounmap(priv->regs);
			iounmap(priv->group_tcr);
			kfree(priv);
		}
		INIT_LIST_HEAD(&timer_group_list);
		// The flag keeps a second call, or a call before any start-up, from unregistering a hook
		// that isn't on the list.
		if (registered)
			unregister_syscore_ops(&mpic_timer_syscore_ops);
		registered = false;
	}

	// The board tree with the controller's clock and the given edits,
	// the controller started, then the groups created.
	int groups(u32 clock, const std::function<void(void *)> &fn = nullptr)
	{
		tree([&](void *fdt) {
			// The board's group and clock go first, so that what the case adds is all there is. A
			// clock of 0 leaves the property out.
			without_board_group(fdt);
			if (clock)
				fdt_setprop_u32(fdt, fdt_node(fdt, pic_path), "clock-frequency", clock);
			if (fn)
				fn(fdt);
		});
		EXPECT_NE(start(0x0402), nullptr);
		int ret = mpic_timer_init();
		// Set whatever the result was, so that drop_groups() unregisters the hook after a refused
		// start-up too.
		registered = true;
		return ret;
	}

	// Call only after groups() returned 0: on an empty list list_first_entry() yields a bogus
	// pointer, not null.
	static struct timer_group_priv *first_group()
	{
		return list_first_entry(&timer_group_list, struct timer_group_priv, node);
	}
};
std::vector<std::pair<int, void *>> MpicTimer::fired;

TEST_F(MpicTimer, short_requests_take_timer_3_first)
{
	ASSERT_EQ(groups(400000000, [](void *fdt) {
		// Each new node comes first among its siblings: B, then A.
		add_group(fdt, "timer@42100", 0x42100, 0x42300, 4);
		add_group(fdt, "timer@41100", 0x41100, 0x41300, 0);
	}), 0);
	EXPECT_EQ(first_group()->timerfreq, 6250000u) << "controller clock / 64";
	EXPECT_EQ(model->tcr[0], 0x300u);
	EXPECT_EQ(model->tcr[1], 0x300u);

	// At 6250000 ticks a second, one second loads 6250000 and two load 12500000. The top bit of
	// the base count is the stop bit, so it is set until the timer is started.
	struct mpic_timer *t3 = mpic_request_timer(on_expiry, &dev_a, 1);
	struct mpic_timer *t2 = mpic_request_timer(on_expiry, &dev_b, 2);
	ASSERT_NE(t3, nullptr);
	ASSERT_NE(t2, nullptr);
	EXPECT_EQ(t3->num, 3u);
	EXPECT_EQ(t2->num, 2u);
	EXPECT_EQ(t3->dev, &dev_a);
	EXPECT_EQ(t3->cascade_handle, nullptr);
	// Loaded and stopped.
	EXPECT_EQ(model->tm_bcr[3], 6250000u | 0x80000000);
	EXPECT_EQ(model->tm_ccr[3], 0u);
	EXPECT_EQ(model->tm_bcr[2], 12500000u | 0x80000000);

	// The handler is installed on the timer's own line.
	EXPECT_EQ(t3->irq, irq_find_mapping(mpic->domain_handle, 2038));
	// Timer n of the controller sits at hardware interrupt 2035 + n: 2038 for timer 3 here, and
	// 2042 for timer 7, which is timer 3 of group B.
	struct irq_desc *desc = irq_desc_lookup(t3->irq);
	ASSERT_NE(desc->action, nullptr);
	EXPECT_STREQ(desc->action->name, "global-timer");
	EXPECT_EQ(desc->action->flags & IRQREQ_TRIGGER_MASK, (u32)IRQ_TYPE_LEVEL_LOW);
	EXPECT_FALSE(model->tm_vpr[3] & 0x80000000) << "the timer's line is unmasked";

	// Group A used up, then group B (timers 4..7 of the controller).
	ASSERT_NE(mpic_request_timer(on_expiry, &dev_a, 1), nullptr);
	// This takes the last of group A's four timers, so the next request has to move on to group B.
	ASSERT_NE(mpic_request_timer(on_expiry, &dev_a, 1), nullptr);
	struct mpic_timer *b3 = mpic_request_timer(on_expiry, &dev_a, 1);
	ASSERT_NE(b3, nullptr);
	EXPECT_EQ(b3->num, 3u);
	EXPECT_EQ(b3->irq, irq_find_mapping(mpic->domain_handle, 2042));
	EXPECT_EQ(model->tm_bcr[7], 6250000u | 0x80000000);

	// Negative durations are refused.
	EXPECT_EQ(mpic_request_timer(on_expiry, &dev_a, -1), nullptr);
	// More seconds than the clock can count in 64 bits.
	EXPECT_EQ(mpic_request_timer(on_expiry, &dev_a, (time64_t)(~0ULL / 6250000) + 1), nullptr);

	// The resume hook puts the clock ratio back.
	model->tcr[0] = 0;
	mpic_timer_syscore_ops.resume();
	EXPECT_EQ(model->tcr[0], 0x300u);
}

TEST_F(MpicTimer, long_requests_take_the_first_free_pair)
{
	// 64 Hz controller clock: one tick per second.
	ASSERT_EQ(groups(64, [](void *fdt) { add_group(fdt, "timer@41100", 0x41100, 0x41300, 0); }), 0);
	ASSERT_EQ(first_group()->timerfreq, 1u);

	// The stop bit leaves 31 bits for a single timer's count, so 0x7fffffff is the longest it can
	// hold; with the stop bit on top the register reads 0xffffffff.
	struct mpic_timer *one = mpic_request_timer(on_expiry, &dev_a, 0x7fffffff);
	ASSERT_NE(one, nullptr);
	EXPECT_EQ(one->num, 3u);
	EXPECT_EQ(one->cascade_handle, nullptr) << "0x7fffffff ticks fit one timer";
	EXPECT_EQ(model->tm_bcr[3], 0xffffffffu);
	// Freed so that the pair requests below start with all four timers idle.
	mpic_free_timer(one);

	// One tick more: timers 1 (high) and 0 (low), cascaded with roll-over.
	struct mpic_timer *p10 = mpic_request_timer(on_expiry, &dev_a, 0x80000000LL);
	ASSERT_NE(p10, nullptr);
	// The handle returned for a pair is its high timer. Ticks are split by 0xffffffff: the
	// quotient goes to the high timer, the remainder to the low one. For 0x80000000 that gives 0
	// and 0x80000000, so the top bit in timer 0 is part of the count and not a stop bit.
	EXPECT_EQ(p10->num, 1u);
	ASSERT_NE(p10->cascade_handle, nullptr);
	EXPECT_EQ(model->tcr[0], 0x300u | 0x1 | 0x01000000);
	EXPECT_EQ(model->tm_bcr[1], 0x80000000u) << "quotient 0, stopped";
	EXPECT_EQ(model->tm_bcr[0], 0x80000000u) << "the remainder";

	// Timers 1 and 0 busy: (2,1) cannot be had, (3,2) can.
	struct mpic_timer *p32 = mpic_request_timer(on_expiry, &dev_b, 3 * 0xffffffffLL + 5);
	ASSERT_NE(p32, nullptr);
	EXPECT_EQ(p32->num, 3u);
	// Each pair has a cascade bit and a roll-over bit 24 places higher: 0x1 for (1,0) and 0x4 for
	// (3,2), so both pairs together give 0x5 and 0x05000000.
	EXPECT_EQ(model->tcr[0], 0x300u | 0x5 | 0x05000000);
	EXPECT_EQ(model->tm_bcr[3], 3u | 0x80000000);
	EXPECT_EQ(model->tm_bcr[2], 5u);

	EXPECT_EQ(mpic_request_timer(on_expiry, &dev_a, 0x80000000LL), nullptr) << "no pair left";
	EXPECT_EQ(mpic_request_timer(on_expiry, &dev_a, 1), nullptr) << "no timer left";

	// Freeing a pair clears its cascade and roll-over bits only, and both
	// of its timers serve again.
	mpic_free_timer(p10);
	EXPECT_EQ(model->tcr[0], 0x300u | 0x4 | 0x04000000);
	EXPECT_EQ(p10->cascade_handle, nullptr);
	EXPECT_TRUE(model->tm_bcr[0] & 0x80000000) << "both halves stopped";
	struct mpic_timer *again = mpic_request_timer(on_expiry, &dev_a, 0x80000000LL);
	ASSERT_NE(again, nullptr);
	EXPECT_EQ(again->num, 1u);

	// Beyond what a pair can count.
	mpic_free_timer(again);
	EXPECT_EQ(mpic_request_timer(on_expiry, &dev_a, (time64_t)(0x7fffffffULL * 0xffffffffULL + 1)), nullptr);
	EXPECT_NE(mpic_request_timer(on_expiry, &dev_a, (time64_t)(0x7fffffffULL * 0xffffffffULL)), nullptr);
}

TEST_F(MpicTimer, counting_remaining_time_and_expiry)
{
	ASSERT_EQ(groups(400000000, [](void *fdt) { add_group(fdt, "timer@41100", 0x41100, 0x41300, 0); }), 0);
	const u64 hz = 6250000;

	struct mpic_timer *t = mpic_request_timer(on_expiry, &dev_a, 10);
	ASSERT_NE(t, nullptr);
	// Starts at -1 so that the 0 expected below must have been written by the call.
	time64_t left = -1;
	mpic_get_remain_time(t, &left);
	EXPECT_EQ(left, 0) << "not started";
	mpic_start_timer(t);
	model->advance(0, 3 * hz);
	mpic_get_remain_time(t, &left);
	EXPECT_EQ(left, 7);
	// Now 3.5 of the 10 seconds have passed; the 6.5 left are rounded down to 6.
	model->advance(0, hz / 2);
	mpic_get_remain_time(t, &left);
	EXPECT_EQ(left, 6) << "whole seconds";

	// Expiry raises the timer's vector; it runs the driver's handler.
	model->advance(0, 7 * hz);
	EXPECT_EQ(dispatch(), t->irq);
	EXPECT_EQ(fired, (std::vector<std::pair<int, void *>>{{(int)t->irq, &dev_a}}));
	EXPECT_EQ(model->eoi_count, 1u);

	mpic_stop_timer(t);
	EXPECT_TRUE(model->tm_bcr[3] & 0x80000000);
	EXPECT_EQ(model->tm_ccr[3], 0u);

	// A cascaded pair counts 64 bits.
	struct mpic_timer *p = mpic_request_timer(on_expiry, &dev_b, 1000);
	ASSERT_NE(p, nullptr);
	ASSERT_NE(p->cascade_handle, nullptr);
	EXPECT_EQ(p->num, 1u);
	mpic_start_timer(p);
	// 400 seconds are 2500000000 ticks, more than timer 0 was loaded with, so the count has to
	// carry on through timer 1.
	model->advance(0, 400 * hz);
	mpic_get_remain_time(p, &left);
	EXPECT_EQ(left, 600);
	mpic_stop_timer(p);
	EXPECT_EQ(model->tm_ccr[1], 0u);
	EXPECT_EQ(model->tm_ccr[0], 0u);
	EXPECT_TRUE(model->tm_bcr[0] & 0x80000000);

	// Freed, the handler is gone from the line.
	mpic_free_timer(t);
	EXPECT_EQ(irq_desc_lookup(irq_find_mapping(mpic->domain_handle, 2038))->action, nullptr);
}

TEST_F(MpicTimer, available_ranges_pick_the_timers)
{
	ASSERT_EQ(groups(400000000, [](void *fdt) {
		add_group(fdt, "timer@41100", 0x41100, 0x41300, 2, 2);
		// One range: first timer 2, two timers, that is timers 2 and 3. The node lists interrupts
		// for just these two.
		u32 ranges[] = {cpu_to_be32(2), cpu_to_be32(2)};
		fdt_setprop(fdt, fdt_node(fdt, group_a), "fsl,available-ranges", ranges, sizeof(ranges));
	}), 0);
	struct device_node *np = node(group_a);

	struct mpic_timer *t3 = mpic_request_timer(on_expiry, &dev_a, 1);
	struct mpic_timer *t2 = mpic_request_timer(on_expiry, &dev_a, 1);
	ASSERT_NE(t3, nullptr);
	ASSERT_NE(t2, nullptr);
	EXPECT_EQ(t3->num, 3u);
	EXPECT_EQ(t2->num, 2u);
	// Interrupts are indexed by position among the available timers, not by timer number: index 0
	// belongs to timer 2 and index 1 to timer 3.
	EXPECT_EQ(t2->irq, irq_of_parse_and_map(np, 0));
	EXPECT_EQ(t3->irq, irq_of_parse_and_map(np, 1));
	EXPECT_EQ(mpic_request_timer(on_expiry, &dev_a, 1), nullptr) << "timers 0 and 1 are not ours";
}

TEST_F(MpicTimer, groups_start_up_refuses)
{
	auto ranges = [](std::vector<u32> cells) {
		// The cells are captured by value because the returned edit runs long after this call has
		// ended.
		return [cells](void *fdt) {
			add_group(fdt, "timer@41100", 0x41100, 0x41300, 0);
			std::vector<u32> be;
			for (u32 c : cells)
				be.push_back(cpu_to_be32(c));
			fdt_setprop(fdt, fdt_node(fdt, group_a), "fsl,available-ranges", be.data(), (int)be.size() * 4);
		};
	};
	// Every case must end in -ENODEV with no group listed; messages are the log lines expected
	// after the node's path. Three cells don't make whole ranges, 3 + 2 runs past slot 4, and a
	// clock of 63 divided by 64 gives 0 ticks a second.
	struct {
		const char *what;
		u32 clock;
		std::function<void(void *)> edit;
		std::vector<const char *> messages;
	} cases[] = {
		{"12-byte ranges", 400000000, ranges({0, 2, 3}),
		 {": malformed available-ranges property.\n", ": cannot get timer irqs.\n"}},
		{"range beyond the four slots", 400000000, ranges({3, 2}),
		 {": malformed available-ranges property.\n", ": cannot get timer irqs.\n"}},
		{"no controller clock", 0, ranges({0, 4}), {": cannot get timer frequency.\n"}},
		{"clock below one tick a second", 63, ranges({0, 4}), {": cannot get timer frequency.\n"}},
		{"no interrupts", 400000000,
		 [](void *fdt) { add_group(fdt, "timer@41100", 0x41100, 0x41300, 0, 0); },
		 {": irq parse and map failed.\n", ": cannot get timer irqs.\n"}},
		{"no control register", 400000000,
		 [](void *fdt) {
			 add_group(fdt, "timer@41100", 0x41100, 0x41300, 0);
			 // Replaces the property with the first pair alone, so there is no second region to
			 // map.
			 u32 reg[] = {cpu_to_be32(0x41100), cpu_to_be32(0x100)};
			 fdt_setprop(fdt, fdt_node(fdt, group_a), "reg", reg, sizeof(reg));
		 },
		 {": cannot ioremap tcr address.\n"}},
		{"no group at all", 400000000, nullptr, {}},
	};
	for (auto &c : cases) {
		// The last case's hook and groups must go before the controller is set up afresh.
		drop_groups();
		restart();
		EXPECT_EQ(groups(c.clock, c.edit), -ENODEV) << c.what;
		std::string text = log_text();
		for (const char *m : c.messages)
			EXPECT_NE(text.find(std::string("/soc@e0000000/timer@41100") + m), std::string::npos)
				<< c.what << "\n" << text;
		EXPECT_TRUE(list_empty(&timer_group_list)) << c.what;
		EXPECT_EQ(mpic_request_timer(on_expiry, &dev_a, 1), nullptr) << c.what;
	}

	// A refused group gives its register mappings back.
	drop_groups();
	restart();
	tree([&](void *fdt) {
		without_board_group(fdt);
		ranges({3, 2})(fdt);
	});
	ASSERT_NE(start(0x0402), nullptr);
	// Read after start(), so that only mappings made by the timer start-up can change it.
	long before = host_ioremap_live;
	EXPECT_EQ(mpic_timer_init(), -ENODEV);
	registered = true;
	EXPECT_EQ(host_ioremap_live, before);

	// And the interrupt mappings it made before one failed: two timers
	// have interrupts, the third has none.
	drop_groups();
	restart();
	tree([](void *fdt) {
		without_board_group(fdt);
		fdt_setprop_u32(fdt, fdt_node(fdt, pic_path), "clock-frequency", 400000000);
		// No available ranges are given, so all four timers are wanted although only two
		// interrupts exist.
		add_group(fdt, "timer@41100", 0x41100, 0x41300, 0, 2);
	});
	struct mpic *m = start(0x0402);
	ASSERT_NE(m, nullptr);
	// Read after start() so that the controller's own mappings, if there are any, are already
	// counted.
	u32 maps = m->domain_handle->map_count;
	EXPECT_EQ(mpic_timer_init(), -ENODEV);
	registered = true;
	EXPECT_TRUE(log_has("/soc@e0000000/timer@41100: irq parse and map failed.\n"));
	EXPECT_EQ(m->domain_handle->map_count, maps);
}

TEST_F(MpicTimer, failed_interrupt_request_gives_the_timer_back)
{
	ASSERT_EQ(groups(400000000, [](void *fdt) { add_group(fdt, "timer@41100", 0x41100, 0x41300, 0); }), 0);
	unsigned int line = irq_find_mapping(mpic->domain_handle, 2038);
	// Takes timer 3's line without sharing it, so the timer's own request_irq() must fail.
	ASSERT_EQ(request_irq(line, on_expiry, 0, "other", &dev_b), 0);

	EXPECT_EQ(mpic_request_timer(on_expiry, &dev_a, 1), nullptr);
	EXPECT_TRUE(log_has("genirq: Flags mismatch irq")) << log_text();
	EXPECT_FALSE(log_has("Trying to free already-free IRQ")) << "nothing was installed to free";
	// One idle bit for each timer: 0xf means all four are free, so the failed request left nothing
	// reserved.
	EXPECT_EQ(first_group()->idle, 0xfu) << "timer 3 idle again";

	free_irq(line, &dev_b);
	// With the line free again, the same request gets timer 3, the one that failed before.
	struct mpic_timer *t = mpic_request_timer(on_expiry, &dev_a, 1);
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(t->num, 3u);
}

} // namespace
