// Lines described by software nodes: references to the controller's node,
// resolved by the chip's label, with the line offset and lookup flags as
// arguments.
#include "gpio_test.h"

using namespace gpiotest;

namespace {

// Resolves GPIO references held in software nodes, first through a device and then through a
// firmware node alone. A reference names a controller node, and the chip is found by comparing
// that node's name with the chip's label, so the nodes can be registered long before the chip.
// Each test registers its nodes, then the chip, and takes everything down in the opposite order:
// lines, chip, nodes.
class GpioSwnode : public GpioTest {};

TEST_F(GpioSwnode, references_resolve_once_the_labelled_chip_registers)
{
	static const struct software_node controller = {"sw-ctrl", nullptr, nullptr};
	static const struct software_node_ref refs[] = {
		swnode_ref(&controller, 2, GPIO_LOOKUP_ACTIVE_LOW),
		swnode_ref(&controller, 3, 0),
		swnode_ref(&controller, 9, 0),
	};
	static const struct software_node_ref plain[] = {swnode_ref(&controller, 1, 0)};
	static const struct property_entry props[] = {
		SWNODE_REF_ARRAY("reset-gpios", refs),
		SWNODE_REF_ARRAY("gpios", plain),
		{},
	};
	static const struct software_node consumer_node = {"sw-consumer", nullptr, props};
	ASSERT_EQ(software_node_register(&controller), 0);
	ASSERT_EQ(software_node_register(&consumer_node), 0);
	test_device consumer("sw-consumer", software_node_fwnode(&consumer_node));

	EXPECT_EQ(gpiod_get(&consumer.dev, "reset", GPIOD_ASIS), ERR_PTR(-EPROBE_DEFER)) << "no chip sw-ctrl yet";
	// Counting only reads the references, so it works without a chip and includes the one with
	// offset 9.
	EXPECT_EQ(gpiod_count(&consumer.dev, "reset"), 3);
	EXPECT_EQ(gpiod_count(&consumer.dev, nullptr), 1);
	EXPECT_EQ(gpiod_count(&consumer.dev, "none"), -ENOENT);

	auto f = chip("sw-ctrl", 4);
	ASSERT_EQ(gpiochip_add_data(&f->gc, nullptr), 0);
	struct gpio_desc *reset = gpiod_get(&consumer.dev, "reset", GPIOD_DRIVE_HIGH);
	ASSERT_FALSE(IS_ERR(reset));
	EXPECT_EQ(reset, gpiochip_get_desc(&f->gc, 2));
	EXPECT_TRUE(flag(reset, GPIOD_FL_ACTIVE_LOW));
	EXPECT_EQ(f->driven & 0x4, 0u) << "logical high on an active-low line";
	EXPECT_EQ(gpiod_get_index(&consumer.dev, "reset", 2, GPIOD_ASIS), ERR_PTR(-EINVAL)) << "offset 9 of 4";
	// The references end at index 2, so index 3 is absent rather than invalid.
	EXPECT_EQ(gpiod_get_index(&consumer.dev, "reset", 3, GPIOD_ASIS), ERR_PTR(-ENOENT));
	struct gpio_desc *any = gpiod_get(&consumer.dev, nullptr, GPIOD_ASIS);
	EXPECT_EQ(any, gpiochip_get_desc(&f->gc, 1)) << "\"gpios\" without a function";

	// The same through the firmware node alone.
	struct gpio_desc *second = fwnode_gpiod_get_index(software_node_fwnode(&consumer_node), "reset", 1,
							  GPIOD_ASIS, "second");
	EXPECT_EQ(second, gpiochip_get_desc(&f->gc, 3));
	EXPECT_STREQ(second->label, "second");
	// The lines go back before their chip is removed.
	gpiod_put(second);
	gpiod_put(any);
	gpiod_put(reset);
	gpiochip_remove(&f->gc);
	software_node_unregister(&consumer_node);
	software_node_unregister(&controller);
}

TEST_F(GpioSwnode, a_secondary_node_serves_when_the_primary_knows_nothing)
{
	static const struct software_node controller = {"sw-ctrl2", nullptr, nullptr};
	static const struct software_node_ref refs[] = {swnode_ref(&controller, 0, 0)};
	static const struct property_entry props[] = {SWNODE_REF_ARRAY("cs-gpios", refs), {}};
	// Has no properties at all, so "cs-gpios" can be found only through the secondary node.
	static const struct software_node primary = {"primary", nullptr, nullptr};
	static const struct software_node secondary = {"secondary", nullptr, props};
	for (auto *n : {&controller, &primary, &secondary})
		ASSERT_EQ(software_node_register(n), 0);
	software_node_fwnode(&primary)->secondary = software_node_fwnode(&secondary);
	auto f = chip("sw-ctrl2", 2);
	ASSERT_EQ(gpiochip_add_data(&f->gc, nullptr), 0);

	// The device is given the primary node alone; the lookup has to follow the link itself.
	test_device consumer("two-nodes", software_node_fwnode(&primary));
	struct gpio_desc *cs = gpiod_get(&consumer.dev, "cs", GPIOD_ASIS);
	EXPECT_EQ(cs, gpiochip_get_desc(&f->gc, 0));
	gpiod_put(cs);
	// The link is cut before the secondary node is unregistered, so the primary never points to a
	// node that is gone.
	software_node_fwnode(&primary)->secondary = nullptr;
	gpiochip_remove(&f->gc);
	for (auto *n : {&secondary, &primary, &controller})
		software_node_unregister(n);
}

} // namespace
