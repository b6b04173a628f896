// Device log messages: the prefix for no device, an unnamed or patterned
// name, each registration state and a parent device; the fixed levels;
// an unknown state warned about once.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kwarn.h"
#include <zelvo/netdevice.h>
#include <zelvo/device.h>
#include <zelvo/sprintf.h>

namespace {

// Logs through one bare net_device and compares the text and level that KlogCapture recorded.
// These tests don't register the device, so they write its name, reg_state and dev.parent directly
// to set up the case they need.
class netdev_log_test : public testing::Test {
protected:
	static void SetUpTestSuite() { ktest_namespace_boot(); }
	// As a plain struct member, dev would otherwise start with indeterminate bytes, and a garbage
	// dev.dev.parent could be followed when the prefix is built.
	void SetUp() override { memset(&dev, 0, sizeof(dev)); }
	struct net_device dev;
};

// Returns the text of the single captured line. EXPECT is used because ASSERT can't return from a
// function with a result, so the empty case needs its own exit before lines[0] is read; *level
// then keeps the caller's value.
std::string only_line(const KlogCapture &log, int *level = nullptr)
{
	auto lines = log.lines();
	EXPECT_EQ(lines.size(), 1u) << log.joined();
	if (lines.empty())
		return "";
	if (level)
		*level = lines[0].level;
	return lines[0].text;
}

} // namespace

TEST_F(netdev_log_test, the_prefix_names_the_device_and_its_state)
{
	struct {
		const char *name;
		u8 state;
		const char *line;
	} cases[] = {
		{"eth0", REG_REGISTERED, "eth0: link 1"},
		{"eth%d", REG_UNINITIALIZED, "(unnamed net_device) (uninitialized): link 1"},
		{"", REG_REGISTERED, "(unnamed net_device): link 1"},
		{"eth0", REG_UNREGISTERING, "eth0 (unregistering): link 1"},
		{"eth0", REG_UNREGISTERED, "eth0 (unregistered): link 1"},
		{"eth0", REG_RELEASED, "eth0 (released): link 1"},
		{"dummy#", REG_DUMMY, "dummy# (dummy): link 1"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.line);
		// The name passes through %s because "eth%d" holds a conversion itself and must reach
		// dev.name unexpanded.
		snprintf(dev.name, sizeof(dev.name), "%s", c.name);
		dev.reg_state = c.state;
		KlogCapture log;
		// -1 matches no expected level, so it shows up when there was no line to read.
		int level = -1;
		netdev_printk(KERN_NOTICE, &dev, "link %d\n", 1);
		EXPECT_EQ(only_line(log, &level), c.line);
		EXPECT_EQ(level, 5);
	}

	KlogCapture log;
	netdev_info(nullptr, "no %s\n", "device");
	EXPECT_EQ(only_line(log), "(NULL net_device): no device");
}

TEST_F(netdev_log_test, each_function_logs_at_its_level)
{
	struct {
		void (*fn)(const struct net_device *, const char *, ...);
		int level;
	} cases[] = {{netdev_emerg, 0}, {netdev_alert, 1}, {netdev_crit, 2}, {netdev_err, 3},
		     {netdev_warn, 4},	{netdev_notice, 5}, {netdev_info, 6}};
	snprintf(dev.name, sizeof(dev.name), "eth1");
	dev.reg_state = REG_REGISTERED;
	for (auto &c : cases) {
		KlogCapture log;
		int level = -1;
		c.fn(&dev, "at %d\n", c.level);
		EXPECT_EQ(only_line(log, &level), "eth1: at " + std::to_string(c.level));
		EXPECT_EQ(level, c.level);
	}
}

TEST_F(netdev_log_test, a_parent_device_leads_with_its_driver_and_name)
{
	static struct device_driver drv = {.name = "drv"};
	struct device parent = {};
	device_initialize(&parent);
	parent.init_name = "dev";
	parent.driver = &drv;
	// The parent lives on the stack, so when put_device() below drops the reference from
	// device_initialize() there is no memory to free.
	parent.release = [](struct device *) {};
	snprintf(dev.name, sizeof(dev.name), "eth0");
	dev.reg_state = REG_REGISTERED;
	dev.dev.parent = &parent;
	KlogCapture log;
	int level = -1;
	netdev_err(&dev, "carrier %s\n", "lost");
	EXPECT_EQ(only_line(log, &level), "drv dev eth0: carrier lost");
	EXPECT_EQ(level, 3);

	dev.reg_state = REG_UNREGISTERING;
	// only_line() expects a count of one, so the first message has to go before the second is
	// logged.
	log.clear();
	netdev_warn(&dev, "going\n");
	EXPECT_EQ(only_line(log), "drv dev eth0 (unregistering): going");
	parent.driver = nullptr;
	put_device(&parent);
}

TEST_F(netdev_log_test, an_unknown_state_is_warned_about_once)
{
	ktest_expect_warning("net/core/netdev_log.cpp:");
	snprintf(dev.name, sizeof(dev.name), "eth0");
	dev.reg_state = 9;
	KlogCapture log;
	EXPECT_STREQ(netdev_reg_state_suffix(&dev), " (unknown)");
	EXPECT_STREQ(netdev_reg_state_suffix(&dev), " (unknown)");
	std::string all = log.joined();
	EXPECT_NE(all.find("eth0: unknown reg_state 9"), std::string::npos) << all;
	// The first and last positions agree only if the message occurs once, although the suffix was
	// asked for twice.
	EXPECT_EQ(all.find("eth0: unknown reg_state 9"), all.rfind("eth0: unknown reg_state 9"));
	EXPECT_STREQ(netdev_print_name(&dev), "eth0");
}
