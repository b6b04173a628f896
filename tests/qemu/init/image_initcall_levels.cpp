// Test image: one initcall in the early group and at every level. Each
// reports its level as it runs, on the init thread's terms (scheduling
// state, interrupts on); the late one checks that the groups ran in order.
// A device-level call that returns unbalanced is reported and repaired.
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/printk.h>
#include <zelvo/irqflags.h>
#include <zelvo/preempt.h>

static unsigned int levels_seen;
static bool levels_in_order = true;

static int level_reached(unsigned int group, const char *name)
{
	if (levels_seen != group || system_state != SYSTEM_SCHEDULING || irqs_disabled())
		levels_in_order = false;
	levels_seen = group + 1;
	pr_info("test initcall: %s\n", name);
	return 0;
}

static int test_early(void) { return level_reached(0, "early"); }
static int test_pure(void) { return level_reached(1, "pure"); }
static int test_core(void) { return level_reached(2, "core"); }
static int test_postcore(void) { return level_reached(3, "postcore"); }
static int test_arch(void) { return level_reached(4, "arch"); }
static int test_subsys(void) { return level_reached(5, "subsys"); }
static int test_fs(void) { return level_reached(6, "fs"); }
static int test_device(void) { return level_reached(7, "device"); }

// Leaves the preemption count raised and interrupts off: the initcall
// runner reports and repairs both, so the late level starts clean.
static int test_unbalanced(void)
{
	pr_info("test initcall: unbalanced call at %08lx\n", (unsigned long)test_unbalanced);
	preempt_count_add(1);
	local_irq_disable();
	return 0;
}

static int test_late(void)
{
	level_reached(8, "late");
	pr_info("test initcall levels: %s\n", levels_in_order ? "PASSED" : "FAILED");
	return 0;
}

// Registered in reverse: the levels, not the link order, decide.
late_initcall(test_late);
device_initcall(test_unbalanced);
device_initcall(test_device);
fs_initcall(test_fs);
subsys_initcall(test_subsys);
arch_initcall(test_arch);
postcore_initcall(test_postcore);
core_initcall(test_core);
pure_initcall(test_pure);
early_initcall(test_early);
