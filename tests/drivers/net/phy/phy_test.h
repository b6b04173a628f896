// Shared fixture of the PHY library's tests: the device model, the LED
// class and the PHY library started once per program, buses of the
// register model (tests/sim/mdio_phy.h), test PHY drivers that count
// their calls, tasks for the code that sleeps, the kernel log, and module
// requests answered here (include this in one file of a program only).
#pragma once

#include <cstdarg>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/klog.h"
#include "support/ksysfs.h"
#include "support/ktask.h"
#include "sim/fake_gpio.h"
#include "sim/mdio_phy.h"

#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/ethtool.h>
#include <zelvo/gpio/consumer.h>
#include <zelvo/gpio/driver.h>
#include <zelvo/gpio/machine.h>
#include <zelvo/kmod.h>
#include <zelvo/ktime.h>
#include <zelvo/leds.h>
#include <zelvo/mdio.h>
#include <zelvo/mii_bus.h>
#include <zelvo/panic.h>
#include <zelvo/phy.h>
#include <zelvo/platform_device.h>
#include <zelvo/rbtree.h>
#include <zelvo/sprintf.h>
#include <zelvo/timekeeping.h>

#include "../../../../drivers/gpio/gpiolib.h"

int leds_init(void);

// Every module request, and the answer the next ones get (the loader's
// "nothing found" exit status by default).
inline std::vector<std::string> phy_module_requests;
inline int phy_module_request_result = 256;

int __request_module(bool, const char *fmt, ...)
{
	char name[64];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(name, sizeof(name), fmt, ap);
	va_end(ap);
	phy_module_requests.push_back(name);
	return phy_module_request_result;
}

namespace phytest {

// A PHY driver serving one identifier, counting its probes and removes.
struct test_phy_driver {
	struct phy_driver drv = {};
	int probes = 0, removes = 0;
	int probe_result = 0;
	std::vector<std::string> *order = nullptr;
	std::string tag;

	test_phy_driver(const char *name, u32 id, u32 mask = 0xffffffff)
	{
		drv.name = name;
		drv.phy_id = id;
		drv.phy_id_mask = mask;
		drv.probe = [](struct phy_device *phydev) {
			test_phy_driver *t = of(phydev->drv);
			t->probes++;
			return t->probe_result;
		};
		drv.remove = [](struct phy_device *phydev) {
			test_phy_driver *t = of(phydev->drv);
			t->removes++;
			if (t->order)
				t->order->push_back(t->tag);
		};
	}
	static test_phy_driver *of(const struct phy_driver *d)
	{
		return container_of(const_cast<struct phy_driver *>(d), test_phy_driver, drv);
	}
};

// Reset lines on a fake GPIO chip, found by the consumer's device name;
// every set of a line is recorded with the time it happened.
struct ResetLines {
	static inline std::vector<std::pair<std::string, long long>> sets;
	static inline void (*chip_set)(struct gpio_chip *, unsigned int, int);
	std::unique_ptr<fake_gpio> chip;
	struct gpio_lookup_table *table = nullptr;

	ResetLines(const std::vector<std::pair<const char *, unsigned int>> &consumers)
	{
		static struct platform_device *parent;
		if (!parent) {
			EXPECT_EQ(gpio_core_start(), 0);
			parent = platform_device_register_simple("mdio-gpio", 0, nullptr, 0);
		}
		chip = std::make_unique<fake_gpio>("mdio-reset", 8);
		chip->gc.base = -1;
		chip->gc.parent = &parent->dev;
		chip_set = chip->gc.set;
		chip->gc.set = [](struct gpio_chip *gc, unsigned int off, int value) {
			sets.push_back({std::to_string(off) + "=" + std::to_string(value), ktime_get() / 1000});
			chip_set(gc, off, value);
		};
		EXPECT_EQ(gpiochip_add_data(&chip->gc, nullptr), 0);
		sets.clear();
		// One table per consumer device, each of a single line.
		tables.resize(consumers.size());
		for (size_t i = 0; i < consumers.size(); i++) {
			auto *t = (struct gpio_lookup_table *)calloc(1, sizeof(struct gpio_lookup_table) + 2 * sizeof(struct gpio_lookup_entry));
			t->consumer_name = consumers[i].first;
			t->table[0] = {"mdio-reset", (u16)consumers[i].second, "reset", 0, 0};
			gpiod_add_lookup_table(t);
			tables[i] = t;
		}
	}
	~ResetLines()
	{
		for (auto *t : tables) {
			gpiod_remove_lookup_table(t);
			free(t);
		}
		gpiochip_remove(&chip->gc);
	}
	bool driven_high(unsigned int line) const { return chip->driven & (1u << line); }
	std::vector<struct gpio_lookup_table *> tables;
};

class PhyTest : public ::testing::Test {
protected:
	KlogCapture log;

	static void SetUpTestSuite()
	{
		static bool started;
		if (started)
			return;
		started = true;
		ktest_vfs_boot();
		device_model_init();
		ASSERT_EQ(leds_init(), 0);
		ASSERT_EQ(phy_init(), 0);
		// Sleeps end on time once the first ticks switched timers to high resolution.
		ktest_tick(6);
	}
	// Re-arms every once-only warning, for a test that looks for one.
	static void rearm_warnings() { clear_warn_once_set(1); }
	void SetUp() override
	{
		log.clear();
		phy_module_requests.clear();
		phy_module_request_result = 256;
	}
	bool logged(const std::string &s) const { return log.contains(s); }

	// Runs body as a task, letting simulated time pass while it sleeps.
	static void run_as_task(const std::function<void()> &body)
	{
		struct task_struct *t = ktest_task_create("phytest", body);
		ASSERT_TRUE(ktest_run_until_done(t)) << "asleep with nothing to wake it";
		ktest_task_put(t);
	}
	// Runs op under the PHY's lock in a task, for the operations that sleep: its result.
	static int run_locked(struct phy_device *phydev, const std::function<int()> &op)
	{
		int ret = 0;
		run_as_task([&] {
			mutex_lock(&phydev->lock);
			ret = op();
			mutex_unlock(&phydev->lock);
		});
		return ret;
	}
	// The time body takes in a task, in microseconds.
	static long long elapsed_us(const std::function<void()> &body)
	{
		ktime_t t0 = 0, t1 = 0;
		run_as_task([&] {
			t0 = ktime_get();
			body();
			t1 = ktime_get();
		});
		return (t1 - t0) / 1000;
	}
	static std::string sysfs(const std::string &path) { return ksysfs_read(path.c_str()); }
	static bool sysfs_exists(const std::string &path) { return ksysfs_node(path.c_str()) != nullptr; }
	// The entries of a sysfs directory, or -1 without it.
	static int sysfs_entries(const std::string &path)
	{
		struct kernfs_node *kn = ksysfs_node(path.c_str());
		int n = 0;
		if (!kn || kernfs_type(kn) != KERNFS_NODE_DIR)
			return -1;
		for (struct rb_node *rb = rb_first(&kn->dir.children); rb; rb = rb_next(rb))
			n++;
		return n;
	}
};

// A registered PHY of one model on a bus of its own, unbound unless a
// driver for its identifier is registered.
struct single_phy {
	mdio_sim_bus sim;
	mdio_phy_model &model;
	struct phy_device *phydev = nullptr;

	single_phy(const char *id, u32 phy_id, int addr = 1, bool c45_bus = false)
		: sim(id, true, c45_bus), model(sim.add(addr, phy_id))
	{
		sim.bus->phy_mask = ~(1u << addr);
	}
	// Registers the bus; the PHY found at the address, or null.
	struct phy_device *start()
	{
		EXPECT_EQ(mdiobus_register(sim.bus), 0);
		phydev = mdiobus_get_phy(sim.bus, model_addr());
		return phydev;
	}
	int model_addr()
	{
		for (int i = 0; i < 32; i++)
			if (sim.at(i) == &model)
				return i;
		return -1;
	}
};

} // namespace phytest
