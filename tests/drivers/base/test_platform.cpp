// The platform bus: device names and automatic ids, resource claims, the
// match order, interrupts, the probe rules and managed resources released
// when a probe fails or a driver unbinds.
#include <string>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/klog.h"
#include "swnode_test.h"

#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/irq.h>
#include <zelvo/irqdesc.h>
#include <zelvo/kobject.h>
#include <zelvo/platform_device.h>
#include <zelvo/property.h>
#include <zelvo/string.h>

namespace {

// Trace shared by the probes, the remove callback and the managed actions below. Tests compare the
// whole string, so a callback that is missing, repeated or out of order shows up as a mismatch.
std::string events;

// Action callback for devm_add_action: data must be a NUL-terminated string that is still alive
// when the device lets its resources go, which the string literals passed below are.
void note(void *data) { events += (const char *)data; }

int probe_ok(struct platform_device *pdev)
{
	// Each entry ends in a semicolon, so two probes in a row read as "probe qux;probe foo;".
	events += std::string("probe ") + dev_name(&pdev->dev) + ";";
	return 0;
}

class Platform : public ::testing::Test {
protected:
	KlogCapture log;

	static void SetUpTestSuite()
	{
		// Runs once for the whole suite, so the tests share one bus. A test therefore has to
		// unregister what it adds: a device left behind would keep its automatic number, and a
		// later test expecting "claim.0.auto" would see another name.
		swnode_test_boot();
		ktest_boot_irq();
		ASSERT_EQ(platform_core_init(), 0);
	}
	void SetUp() override { events.clear(); }

	static struct platform_device *add(const char *name, int id, const struct resource *res = nullptr,
					   unsigned int n = 0)
	{
		// Failure comes back as an error pointer, not as null, which is why callers check the
		// result with IS_ERR before they use it.
		return platform_device_register_simple(name, id, res, n);
	}
};

TEST_F(Platform, names_and_automatic_ids)
{
	// Both devices have the base name "foo"; only the id keeps their names apart.
	// PLATFORM_DEVID_NONE leaves the suffix out altogether.
	struct platform_device *numbered = add("foo", 0), *plain = add("foo", PLATFORM_DEVID_NONE);
	ASSERT_FALSE(IS_ERR(numbered));
	ASSERT_FALSE(IS_ERR(plain));
	EXPECT_STREQ(dev_name(&numbered->dev), "foo.0");
	EXPECT_STREQ(dev_name(&plain->dev), "foo");
	// A device registered without a parent is placed under the bus's own root device.
	EXPECT_EQ(plain->dev.parent, &platform_bus);

	struct platform_device *a = add("foo", PLATFORM_DEVID_AUTO), *b = add("foo", PLATFORM_DEVID_AUTO);
	ASSERT_FALSE(IS_ERR(a));
	ASSERT_FALSE(IS_ERR(b));
	// Automatic numbers are counted apart from the explicit ids: "foo.0" already exists, yet the
	// first automatic device still gets 0, and the ".auto" suffix prevents a clash.
	EXPECT_STREQ(dev_name(&a->dev), "foo.0.auto");
	EXPECT_STREQ(dev_name(&b->dev), "foo.1.auto");
	EXPECT_TRUE(a->auto_id);
	platform_device_unregister(a);
	// With a gone and b still holding 1, the lowest free number is 0, so c takes that and not 2.
	struct platform_device *c = add("foo", PLATFORM_DEVID_AUTO);
	EXPECT_STREQ(dev_name(&c->dev), "foo.0.auto") << "the number is free again";
	// The list leaves out a, which was unregistered above and must not be touched again.
	for (struct platform_device *p : {numbered, plain, b, c})
		platform_device_unregister(p);
	EXPECT_EQ(platform_device_add(nullptr), -EINVAL);
}

TEST_F(Platform, resources_are_claimed_and_given_back)
{
	// Start and end are both inclusive: 0xe0200000 to 0xe0200fff is 0x1000 bytes, and the
	// interrupt is a range of one number, 21 to 21.
	const struct resource regs[] = {
		{0xe0200000, 0xe0200fff, "ctrl", IORESOURCE_MEM},
		{0x300, 0x30f, nullptr, IORESOURCE_IO},
		{21, 21, "tx", IORESOURCE_IRQ},
	};
	struct platform_device *pdev = add("claim", PLATFORM_DEVID_AUTO, regs, 3);
	ASSERT_FALSE(IS_ERR(pdev));
	// A parent means that the range now hangs in a resource tree, that is, the add has claimed it.
	EXPECT_NE(pdev->resources[0].parent, nullptr);
	EXPECT_STREQ(pdev->resources[1].name, "claim.0.auto") << "an unnamed resource takes the device's name";
	EXPECT_EQ(platform_get_resource(pdev, IORESOURCE_MEM, 0), &pdev->resources[0]);
	// The index counts within one type. There are three resources but a single memory range, so
	// memory index 1 finds nothing.
	EXPECT_EQ(platform_get_resource(pdev, IORESOURCE_MEM, 1), nullptr);
	// Here memory and port ranges share one count: the memory range is 0, which makes the port
	// range 1.
	EXPECT_EQ(platform_get_mem_or_io(pdev, 1), &pdev->resources[1]);
	EXPECT_EQ(platform_get_resource_byname(pdev, IORESOURCE_IRQ, "tx"), &pdev->resources[2]);

	// Overlapping the first device's registers: nothing stays claimed.
	const struct resource clash[] = {
		{0x310, 0x31f, "free", IORESOURCE_IO},
		{0xe0200800, 0xe02017ff, "overlap", IORESOURCE_MEM},
	};
	// The port range at index 0 clashes with nothing; the memory range at index 1 starts at
	// 0xe0200800, inside the first device's registers, and fails the add. Had the port range
	// stayed claimed, the second attempt with the same table would fail too.
	struct platform_device *second = add("claim", PLATFORM_DEVID_AUTO, clash, 2);
	ASSERT_TRUE(IS_ERR(second));
	EXPECT_TRUE(log.contains("failed to claim resource 1: [mem 0xe0200800-0xe02017ff]")) << log.joined();
	platform_device_unregister(pdev);
	second = add("claim", PLATFORM_DEVID_AUTO, clash, 2);
	ASSERT_FALSE(IS_ERR(second)) << "the first claim was released";
	EXPECT_STREQ(dev_name(&second->dev), "claim.0.auto") << "and the failed add's id returned";
	platform_device_unregister(second);
}

int probe_matched(struct platform_device *pdev)
{
	// The suffix tells the two ways of matching apart: matched_id is set when an entry of the
	// driver's id table was the reason for the match.
	events += std::string("bar probes ") + dev_name(&pdev->dev) + (pdev->matched_id ? " by id;" : ";");
	return 0;
}

TEST_F(Platform, match_order)
{
	// The empty entry ends the table; without it the search would run past the array.
	static const struct platform_id_entry ids[] = {{"foo", 7}, {"baz", 8}, {}};
	// The driver's own name, "bar", is deliberately missing from its table, so a device called
	// "bar" shows whether the name is still tried when a table exists.
	struct platform_driver by_id = {.probe = probe_matched, .driver = {.name = "bar"}, .id_table = ids};
	struct platform_driver by_name = {.probe = probe_ok, .driver = {.name = "qux"}};

	ASSERT_EQ(platform_driver_register(&by_id), 0);
	ASSERT_EQ(platform_driver_register(&by_name), 0);
	struct platform_device *foo = add("foo", PLATFORM_DEVID_NONE);
	// Both drivers are registered already, so the device is matched and bound within the add
	// itself.
	EXPECT_EQ(foo->dev.driver, &by_id.driver);
	ASSERT_NE(foo->matched_id, nullptr);
	// matched_id points at the table entry that fitted, so 7 shows that the "foo" entry was chosen
	// and not "baz".
	EXPECT_EQ(foo->matched_id->driver_data, 7ul);
	struct platform_device *qux = add("qux", PLATFORM_DEVID_NONE);
	EXPECT_EQ(qux->dev.driver, &by_name.driver) << "no tables: by name";
	struct platform_device *bar = add("bar", PLATFORM_DEVID_NONE);
	EXPECT_EQ(bar->dev.driver, nullptr) << "an id table replaces the name";

	// An override admits only the driver it names; an empty one clears it.
	device_release_driver(&foo->dev);
	// The length of 4 takes in the newline, as a write from a shell would. It has to be stripped,
	// or "qux\n" would not equal the driver name "qux".
	ASSERT_EQ(driver_set_override(&foo->dev, &foo->driver_override, "qux\n", 4), 0);
	// device_attach answers 1 when a driver was bound and 0 when none fitted. The device was
	// released first so that a new choice has to be made.
	EXPECT_EQ(device_attach(&foo->dev), 1);
	EXPECT_EQ(foo->dev.driver, &by_name.driver);
	device_release_driver(&foo->dev);
	ASSERT_EQ(driver_set_override(&foo->dev, &foo->driver_override, "nobody", 6), 0);
	// No driver is called "nobody", and the id table that fitted before is not used as a fallback
	// while the override stands.
	EXPECT_EQ(device_attach(&foo->dev), 0);
	ASSERT_EQ(driver_set_override(&foo->dev, &foo->driver_override, "", 0), 0);
	EXPECT_EQ(foo->driver_override, nullptr);
	EXPECT_EQ(device_attach(&foo->dev), 1);
	EXPECT_EQ(foo->dev.driver, &by_id.driver);

	// A null start searches from the first device. The override is gone and foo is back with
	// by_id, so qux is the only device left on this driver. The result carries a reference, which
	// put_device returns.
	struct device *found = platform_find_device_by_driver(nullptr, &by_name.driver);
	EXPECT_EQ(found, &qux->dev);
	put_device(found);
	// Four probes in all: foo by its table, qux by name, foo again through the override and hence
	// without "by id", then foo by its table once more. The bar device and the "nobody" override
	// add nothing.
	EXPECT_EQ(events, "bar probes foo by id;probe qux;probe foo;bar probes foo by id;");
	for (struct platform_device *p : {foo, qux, bar})
		platform_device_unregister(p);
	platform_driver_unregister(&by_name);
	platform_driver_unregister(&by_id);
}

TEST_F(Platform, interrupts)
{
	// The descriptors are allocated rather than made up, because the trigger type is later read
	// from the interrupt's own data. A negative result would be an error, and 0 is not a usable
	// number.
	int edge = irq_alloc_desc(0), level = irq_alloc_desc(0);
	ASSERT_GT(edge, 0);
	ASSERT_GT(level, 0);
	// The flags word holds the resource type and the trigger type together, so the first entry
	// asks for a rising edge while the second names no trigger.
	const struct resource res[] = {
		{(resource_size_t)edge, (resource_size_t)edge, "rx", IORESOURCE_IRQ | IRQ_TYPE_EDGE_RISING},
		{(resource_size_t)level, (resource_size_t)level, "tx", IORESOURCE_IRQ},
		{0, 0, "zero", IORESOURCE_IRQ},
	};
	// Only the first two entries are passed; the zero entry is kept for a device of its own.
	struct platform_device *two = add("irqs", PLATFORM_DEVID_AUTO, res, 2);
	ASSERT_FALSE(IS_ERR(two));
	EXPECT_EQ(platform_get_irq(two, 0), edge);
	// Fetching the interrupt is what copies the trigger type from the resource flags to the
	// interrupt, so this check has to follow platform_get_irq.
	EXPECT_EQ(irqd_get_trigger_type(irq_get_irq_data((unsigned int)edge)), (u32)IRQ_TYPE_EDGE_RISING);
	EXPECT_EQ(platform_irq_count(two), 2);
	EXPECT_EQ(platform_get_irq_byname(two, "tx"), level);
	// Cleared so that the message searched for next can only come from the following call.
	log.clear();
	EXPECT_EQ(platform_get_irq(two, 2), -ENXIO);
	EXPECT_TRUE(log.contains("IRQ index 2 not found")) << log.joined();
	EXPECT_EQ(platform_get_irq_optional(two, 3), -ENXIO);

	struct platform_device *zero = add("irqs", PLATFORM_DEVID_AUTO, &res[2], 1);
	log.clear();
	// A resource whose number is 0 is turned into an error, so a caller that tests for a negative
	// result does not take it for a valid interrupt.
	EXPECT_EQ(platform_get_irq_optional(zero, 0), -EINVAL);
	EXPECT_TRUE(log.contains("0 is an invalid IRQ number")) << log.joined();
	EXPECT_EQ(platform_irq_count(zero), 0);
	EXPECT_EQ(platform_get_irq_byname_optional(zero, "zero"), -EINVAL);

	struct irq_affinity *affd = (struct irq_affinity *)&res;
	int *irqs = nullptr;
	// Three refusals with different causes: no affinity description, a minimum of 2 above a
	// maximum of 1, and a minimum of 3 when the device has only two interrupts.
	EXPECT_EQ(devm_platform_get_irqs_affinity(two, nullptr, 1, 2, &irqs), -EPERM);
	EXPECT_EQ(devm_platform_get_irqs_affinity(two, affd, 2, 1, &irqs), -ERANGE);
	EXPECT_EQ(devm_platform_get_irqs_affinity(two, affd, 3, 4, &irqs), -ENOSPC);
	platform_device_unregister(zero);
	platform_device_unregister(two);
}

// A probe acquires A, B and C; when it fails, or later when the driver
// unbinds, they go C, B, A.
int probe_acquiring(struct platform_device *pdev)
{
	// Each letter is recorded when its action runs, not when it is registered, so a successful
	// probe leaves the trace empty.
	for (const char *r : {"A", "B", "C"})
		if (devm_add_action(&pdev->dev, note, (void *)r))
			return -ENOMEM;
	if (!devm_kzalloc(&pdev->dev, 32, GFP_KERNEL))
		return -ENOMEM;
	// The result is taken from the platform data after everything has been acquired. A negative
	// value thus fails the probe at its last step, when there is the most to release.
	return *(int *)dev_get_platdata(&pdev->dev);
}

int remove_complaining(struct platform_device *pdev)
{
	// Recorded so that the order of remove and the managed actions can be seen; the error returned
	// afterwards must not stop the release.
	events += "remove;";
	return -EIO;
}

TEST_F(Platform, managed_resources_go_newest_first)
{
	struct platform_driver drv = {.probe = probe_acquiring, .remove = remove_complaining, .driver = {.name = "acq"}};
	ASSERT_EQ(platform_driver_register(&drv), 0);
	// Each row gives the probe's result, the trace expected right after registration, and whether
	// a driver should be bound by then.
	struct {
		int result;
		const char *events;
		bool bound;
	} cases[] = {
		{-EIO, "CBA", false},
		{0, "", true},
	};
	for (const auto &c : cases) {
		events.clear();
		struct platform_device_desc desc = {};
		desc.name = "acq";
		desc.id = PLATFORM_DEVID_AUTO;
		desc.data = &c.result;
		desc.data_size = sizeof(c.result);
		struct platform_device *pdev = platform_device_register_full(&desc);
		// A failing probe does not fail the registration: the device is there in both rows, in the
		// first one without a driver.
		ASSERT_FALSE(IS_ERR(pdev));
		EXPECT_EQ(pdev->dev.driver != nullptr, c.bound);
		// For -EIO the actions have already run when the registration returns, hence "CBA"; for 0
		// they are still pending.
		EXPECT_EQ(events, c.events);
		log.clear();
		platform_device_unregister(pdev);
		if (c.bound) {
			// The remove callback comes before the managed actions, so a driver can still use its
			// resources while it shuts down.
			EXPECT_EQ(events, "remove;CBA");
			EXPECT_TRUE(log.contains("remove callback returned a non-zero value. This will be ignored."));
		}
	}
	platform_driver_unregister(&drv);
}

int probe_deferring(struct platform_device *pdev) { return -EPROBE_DEFER; }

TEST_F(Platform, probes_that_may_run_once)
{
	// No device: nothing bound, so no driver is left.
	struct platform_driver lone = {.driver = {.name = "lone"}};
	// The probe is passed as an argument and not set in the driver. The call registers the driver,
	// looks for a device it bound, and takes the driver off the bus again when there is none.
	EXPECT_EQ(platform_driver_probe(&lone, probe_ok), -ENODEV);
	EXPECT_EQ(driver_find("lone", &platform_bus_type), nullptr);

	// Bound now, but later devices are refused.
	struct platform_device *first = add("once", PLATFORM_DEVID_AUTO);
	struct platform_driver once = {.driver = {.name = "once"}};
	ASSERT_EQ(platform_driver_probe(&once, probe_ok), 0);
	EXPECT_EQ(first->dev.driver, &once.driver);
	struct platform_device *later = add("once", PLATFORM_DEVID_AUTO);
	// The device itself was added without trouble; it merely stays without a driver, although its
	// name fits.
	EXPECT_EQ(later->dev.driver, nullptr);
	platform_device_unregister(later);
	platform_device_unregister(first);
	platform_driver_unregister(&once);

	struct platform_driver async = {.driver = {.name = "async", .probe_type = PROBE_ASYNC_PREFERRED}};
	log.clear();
	// A one-time probe must be over when the call returns, because the call then decides whether
	// anything was bound. Asynchronous probing cannot promise that, so it is refused.
	EXPECT_EQ(platform_driver_probe(&async, probe_ok), -EINVAL);
	EXPECT_TRUE(log.contains("async: drivers registered with __platform_driver_probe can not be probed asynchronously"));

	// A driver that may not defer gets -ENXIO for its -EPROBE_DEFER.
	struct platform_driver strict = {.probe = probe_deferring, .driver = {.name = "strict"}, .no_deferral = true};
	ASSERT_EQ(platform_driver_register(&strict), 0);
	log.clear();
	struct platform_device *pdev = add("strict", PLATFORM_DEVID_NONE);
	EXPECT_EQ(pdev->dev.driver, nullptr);
	EXPECT_TRUE(log.contains("probe deferral not supported"));
	platform_device_unregister(pdev);
	platform_driver_unregister(&strict);

	// A bundle: a device named after the driver, probed once.
	struct platform_driver bundle = {.driver = {.name = "bundle"}};
	// No resources and no platform data are given. The call creates both a device and a driver,
	// and so both are unregistered below.
	struct platform_device *b = __platform_create_bundle(&bundle, probe_ok, nullptr, 0, nullptr, 0, nullptr);
	ASSERT_FALSE(IS_ERR(b));
	EXPECT_EQ(b->dev.driver, &bundle.driver);
	platform_device_unregister(b);
	platform_driver_unregister(&bundle);
	// Only two probes leave a trace: "lone" had no device, "async" was refused before probing, and
	// the strict driver's probe records nothing.
	EXPECT_EQ(events, "probe once.0.auto;probe bundle;");
}

// Properties given with the device are read through its firmware node.
TEST_F(Platform, properties_become_a_software_node)
{
	// The empty entry ends the property list, as it does in an id table.
	const struct property_entry props[] = {SWNODE_U32("clock-frequency", 33000000), SWNODE_STRING("label", "x"),
					       {}};
	struct platform_device_desc desc = {};
	desc.name = "props";
	desc.id = PLATFORM_DEVID_NONE;
	desc.properties = props;
	struct platform_device *pdev = platform_device_register_full(&desc);
	ASSERT_FALSE(IS_ERR(pdev));
	u32 hz = 0;
	EXPECT_EQ(device_property_read_u32(&pdev->dev, "clock-frequency", &hz), 0);
	EXPECT_EQ(hz, 33000000u);
	const char *label = nullptr;
	EXPECT_EQ(device_property_read_string(&pdev->dev, "label", &label), 0);
	EXPECT_STREQ(label, "x");
	// The node is looked up while the device still exists, because unregistering the device takes
	// the node away.
	struct fwnode_handle *node = pdev->dev.fwnode;
	EXPECT_TRUE(is_software_node(node));
	const struct software_node *swnode = to_software_node(node);
	platform_device_unregister(pdev);
	EXPECT_EQ(software_node_fwnode(swnode), nullptr) << "the node went with the device";
}

} // namespace
