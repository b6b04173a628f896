// Shared fixture of the I2C tests: the device model with sysfs, the
// platform bus, interrupts, the scheduler with kthreadd, time, debugfs,
// the test tree (its aliases read before the core starts, as at boot) and
// the I2C core started once; a platform device as the parent of the model
// adapters, and the kernel log.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "drivers/of/of_test.h"
#include "sim/i2c_bus.h"
#include "support/kdebugfs.h"
#include "support/kfs.h"
#include "support/ktask.h"

#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/i2c.h>
#include <zelvo/of_platform.h>
#include <zelvo/platform_device.h>
#include <zelvo/property.h>
#include <zelvo/ratelimit.h>
#include <zelvo/slab.h>
#include <zelvo/timekeeping.h>

#include "support/ksysfs.h"

extern struct ratelimit_state i2c_quirk_ratelimit;

// The tree a test program boots: its own when it names one first.
#ifndef I2C_TEST_DTB
#define I2C_TEST_DTB DTB_I2C
#endif

namespace i2ctest {

// Boots what the I2C tests need, once per program, with the tree at dtb live.
inline void boot(const char *dtb)
{
	static bool done;
	static oftest::Blob *blob;

	if (done)
		return;
	done = true;
	ktest_vfs_boot();
	device_model_init();
	ASSERT_EQ(software_node_init(), 0);
	platform_core_init();
	ktest_boot_irq();
	ktest_sched_boot();
	ktest_time_boot();
	ktest_kthreadd_start();
	ktest_debugfs_start();
	blob = new oftest::Blob(oftest::load(dtb));
	ASSERT_NE(oftest::unflatten_live(*blob), nullptr);
	ASSERT_EQ(i2c_core_start(), 0);
}

class I2cTest : public ::testing::Test {
protected:
	static inline struct platform_device *parent;
	KlogCapture log;

	static void SetUpTestSuite()
	{
		boot(I2C_TEST_DTB);
		if (!parent) {
			parent = platform_device_register_simple("i2c-host", 0, nullptr, 0);
			ASSERT_FALSE(IS_ERR(parent));
		}
	}
	void SetUp() override
	{
		log.clear();
		ratelimit_state_init(&i2c_quirk_ratelimit, 5 * HZ, 10);
	}

	// A model adapter under the test platform device, not yet added.
	static std::unique_ptr<i2c_test_bus> bus(const char *name = "test bus", struct device *under = nullptr)
	{
		return std::make_unique<i2c_test_bus>(under ? under : &parent->dev, name);
	}
	// A model adapter added with a dynamic number.
	static std::unique_ptr<i2c_test_bus> added_bus(const char *name = "test bus")
	{
		auto b = bus(name);
		EXPECT_EQ(b->add(), 0);
		return b;
	}

	// The body as a kernel thread: the bus lock and time-outs need a task that
	// can sleep.
	static void run(std::function<void()> body)
	{
		struct task_struct *t = ktest_task_create("i2ctest", std::move(body));
		ASSERT_TRUE(ktest_run_until_done(t));
		ktest_task_put(t);
	}

	static struct i2c_client *client(struct i2c_adapter *adap, const char *type, u16 addr, u16 flags = 0)
	{
		struct i2c_board_info info = {};

		strscpy(info.type, type, sizeof(info.type));
		info.addr = addr;
		info.flags = flags;
		return i2c_new_client_device(adap, &info);
	}

	// The client of that device name on the bus, null when none (no reference
	// kept).
	static struct i2c_client *find(const std::string &name)
	{
		struct device *dev = bus_find_device(&i2c_bus_type, nullptr, name.c_str(), device_match_name);
		if (!dev)
			return nullptr;
		put_device(dev);
		return i2c_verify_client(dev);
	}

	static std::string adapter_path(struct i2c_adapter *adap, const char *file)
	{
		return std::string("bus/i2c/devices/") + dev_name(&adap->dev) + "/" + file;
	}

	bool logged(const std::string &s) const { return log.contains(s); }
	int count_logged(const std::string &s) const
	{
		int n = 0;
		for (const auto &t : log.texts())
			n += t.find(s) != std::string::npos;
		return n;
	}
	// The level of the first record containing s; -1 when none does.
	int level_of(const std::string &s) const
	{
		for (const auto &l : log.lines())
			if (l.text.find(s) != std::string::npos)
				return l.level;
		return -1;
	}
};

} // namespace i2ctest
