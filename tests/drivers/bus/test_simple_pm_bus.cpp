// Device-tree plumbing: which bus nodes the "simple-pm-bus" driver takes and
// which of them get their children as devices, and an interrupt controller
// probed as a platform device waiting for its parent's domain.
#include <string>

#include "drivers/of/of_test.h"

#include <zelvo/irqchip.h>
#include <zelvo/irqdomain.h>
#include <zelvo/of_platform.h>
#include <zelvo/platform_device.h>

// Starts the driver core once for the suite and unpacks one device tree, then makes platform
// devices from its nodes and judges each outcome by whether `dev.driver` was set. Binding happens
// inside device creation, so the checks follow straight after `create()`. The tests share the live
// tree, and most devices they create stay in place. The interrupt controller test records what its
// set-up routine receives, and retries the waiting child by hand once a domain exists for the
// parent's node.
int simple_pm_bus_driver_init(void);

using namespace oftest;

namespace {

struct Buses : ::testing::Test {
	static inline Blob *blob;

	static void SetUpTestSuite()
	{
		ktest_boot();
		platform_core_init();
		// The blob is kept in a static and not freed, so it stays valid for as long as tests look
		// up nodes in the tree built from it.
		blob = new Blob(load(DTB_BUSES));
		ASSERT_NE(unflatten_live(*blob), nullptr);
		ASSERT_EQ(simple_pm_bus_driver_init(), 0);
	}
	static struct platform_device *create(const char *path)
	{
		struct device_node *np = of_find_node_by_path(path);
		// EXPECT rather than ASSERT, because a fatal assertion can only return from a void
		// function and this one returns the device.
		EXPECT_NE(np, nullptr) << path;
		struct platform_device *pdev = of_platform_device_create(np, nullptr, nullptr);
		EXPECT_NE(pdev, nullptr) << path;
		return pdev;
	}
	static bool has_device(const char *path) { return of_find_device_by_node(of_find_node_by_path(path)) != nullptr; }
};

TEST_F(Buses, plain_buses_bind_only_when_named_first)
{
	// Creation succeeds even when no driver takes the device, so the pointer is valid and only
	// `dev.driver` stays null.
	struct platform_device *specific = create("/specific@1000");
	EXPECT_EQ(specific->dev.driver, nullptr) << "left to a more specific driver";
	struct platform_device *plain = create("/plain@2000");
	ASSERT_NE(plain->dev.driver, nullptr);
	EXPECT_STREQ(plain->dev.driver->name, "simple-pm-bus");
	EXPECT_FALSE(has_device("/plain@2000/child@2100")) << "the platform code makes a plain bus's children";
}

TEST_F(Buses, a_power_managed_bus_creates_its_children_when_it_binds)
{
	// Checked before the bus exists, so that finding the children later proves that binding the
	// bus created them.
	EXPECT_FALSE(has_device("/pmbus@3000/child@3100"));
	struct platform_device *bus = create("/pmbus@3000");
	ASSERT_NE(bus->dev.driver, nullptr);
	struct platform_device *a = of_find_device_by_node(of_find_node_by_path("/pmbus@3000/child@3100"));
	struct platform_device *b = of_find_device_by_node(of_find_node_by_path("/pmbus@3000/child@3200"));
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(a->dev.parent, &bus->dev);
}

TEST_F(Buses, a_driver_override_binds_without_doing_anything)
{
	struct device_node *np = of_find_node_by_path("/specific@1000/child@1100");
	struct platform_device *pdev = platform_device_alloc("overridden", PLATFORM_DEVID_NONE);
	// The device is built by hand around a node of the tree; the driver is then picked by the
	// override's name, not by the node's compatible string.
	pdev->dev.of_node = np;
	pdev->driver_override = "simple-pm-bus";
	ASSERT_EQ(platform_device_add(pdev), 0);
	ASSERT_NE(pdev->dev.driver, nullptr);
	EXPECT_EQ(platform_get_drvdata(pdev), nullptr) << "no bus record";
	// The override points at a string literal, so it is cleared before the device goes away and
	// its release can no longer reach the pointer.
	pdev->driver_override = nullptr;
	platform_device_unregister(pdev);
}

// An interrupt controller driver whose set-up records its arguments.
struct device_node *init_np, *init_parent;
int init_calls;
int record_init(struct device_node *np, struct device_node *parent)
{
	init_np = np;
	init_parent = parent;
	init_calls++;
	return 0;
}

// The set-up function travels as the matching entry's data pointer, which is how one generic probe
// can serve many controllers. The empty entry ends the table.
const struct of_device_id cascaded_ids[] = {
	{.name = "", .type = "", .compatible = "test,cascaded-intc", .data = (const void *)record_init},
	{},
};
const struct of_device_id no_init_ids[] = {
	{.name = "", .type = "", .compatible = "test,parent-intc", .data = nullptr},
	{},
};

TEST_F(Buses, an_interrupt_controller_waits_for_its_parent)
{
	// Static because the drivers stay registered after the test returns, and the driver core goes
	// on using these structures.
	static struct platform_driver cascaded, no_init;
	cascaded.probe = platform_irqchip_probe;
	cascaded.driver.name = "test-cascaded-intc";
	cascaded.driver.of_match_table = cascaded_ids;
	ASSERT_EQ(platform_driver_register(&cascaded), 0);
	no_init.probe = platform_irqchip_probe;
	no_init.driver.name = "test-parent-intc";
	no_init.driver.of_match_table = no_init_ids;
	ASSERT_EQ(platform_driver_register(&no_init), 0);

	// Its parent has no domain yet: deferred.
	init_calls = 0;
	struct platform_device *child = create("/intc@5000");
	EXPECT_EQ(child->dev.driver, nullptr);
	EXPECT_EQ(init_calls, 0);

	// A table entry without a set-up is refused.
	struct platform_device *parent = create("/intc@6000");
	EXPECT_EQ(parent->dev.driver, nullptr);

	static const struct irq_domain_ops ops = {};
	struct device_node *parent_np = of_find_node_by_path("/intc@6000");
	// The domain is tied to the parent's node although the parent device has no driver. What the
	// child waits for is this domain, not a bound parent.
	struct irq_domain *d = irq_domain_create_linear(of_fwnode_handle(parent_np), 8, &ops, nullptr);
	ASSERT_NE(d, nullptr);
	// Attaching again by hand runs the deferred probe now, without relying on the core's own
	// retry; 1 means a driver was bound.
	EXPECT_EQ(device_attach(&child->dev), 1) << "probes once the parent's domain exists";
	EXPECT_EQ(init_calls, 1);
	EXPECT_EQ(init_np, child->dev.of_node);
	EXPECT_EQ(init_parent, parent_np);

	// A controller that names itself as parent is a root: set up at once.
	struct platform_device *root = create("/intc@4000");
	ASSERT_NE(root->dev.driver, nullptr);
	// One call from the child and one from the root. The null parent below replaces the value the
	// child's set-up left there, so it must come from this second call.
	EXPECT_EQ(init_calls, 2);
	EXPECT_EQ(init_parent, nullptr);
	irq_domain_remove(d);
}

} // namespace
