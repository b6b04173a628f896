// Platform devices from device-tree nodes: which nodes become devices,
// their names, resources and parents, populating twice and depopulating.
#include "of_test.h"
#include "../base/swnode_test.h"

#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/irq.h>
#include <zelvo/of_platform.h>
#include <zelvo/platform_device.h>

using namespace oftest;

namespace {

class OfPlatform : public ::testing::Test {
protected:
	Blob blob = load(DTB_PLATFORM);
	static void SetUpTestSuite()
	{
		swnode_test_boot();
		ktest_boot_irq();
		ASSERT_EQ(platform_core_init(), 0);
	}
	void SetUp() override
	{
		log_capture();
		ASSERT_NE(unflatten_live(blob), nullptr);
	}
	// Every device made from this tree goes before the tree does.
	void TearDown() override
	{
		for (;;) {
			// Picks a topmost device, one whose parent has no node, and searches from the start
			// each round, since removing it may take its children along.
			struct device *dev = bus_find_device(&platform_bus_type, nullptr, nullptr,
							     [](struct device *d, const void *) -> int {
								     return d->of_node && (!d->parent || !d->parent->of_node);
							     });
			if (!dev)
				break;
			// Saved first, because dev may be gone once it is destroyed; a new lookup by node
			// tells whether it still has to be unregistered.
			struct device_node *np = dev->of_node;
			put_device(dev);
			of_platform_device_destroy(dev, nullptr);
			if (of_find_device_by_node(np))
				device_unregister(dev);
		}
		reset_tree();
	}
	static struct device_node *node(const char *p) { return node_at(p); }
	static std::string name_of(const char *path)
	{
		struct platform_device *pdev = of_find_device_by_node(node(path));
		return pdev ? dev_name(&pdev->dev) : "<none>";
	}
};

TEST_F(OfPlatform, populate_creates_what_the_tree_describes)
{
	ASSERT_EQ(of_platform_default_populate(nullptr, nullptr, nullptr), 0);
	// Where an address translates, the name is that address and the node's name: 0xffe00000 +
	// 0x4500 gives ffe04500.serial.
	struct {
		const char *path;
		const char *name;
	} cases[] = {
		{"/soc@ffe00000", "soc@ffe00000"},
		{"/soc@ffe00000/serial@4500", "ffe04500.serial"},
		// No address on the way up: the names of the nodes passed.
		{"/soc@ffe00000/inner", "soc@ffe00000:inner"},
		{"/soc@ffe00000/inner/leaf@700", "ffe00700.leaf"},
		{"/soc@ffe00000/notbus@300", "ffe00300.notbus"},
		// No "compatible", disabled, not a device, below a leaf or a disabled bus.
		{"/soc@ffe00000/nocompat@100", "<none>"},
		{"/soc@ffe00000/off@200", "<none>"},
		{"/soc@ffe00000/off@200/offchild@200", "<none>"},
		{"/soc@ffe00000/opp", "<none>"},
		{"/soc@ffe00000/notbus@300/grandchild", "<none>"},
		{"/offbus", "<none>"},
		{"/offbus/kid", "<none>"},
		{"/display0", "<none>"},
	};
	for (auto &c : cases)
		EXPECT_EQ(name_of(c.path), c.name) << c.path;

	struct platform_device *uart = of_find_device_by_node(node("/soc@ffe00000/serial@4500"));
	ASSERT_NE(uart, nullptr);
	EXPECT_STREQ(uart->name, "ffe04500.serial");
	EXPECT_EQ(uart->id, PLATFORM_DEVID_NONE);
	ASSERT_EQ(uart->resource_count, 2u);
	// The end is inclusive: 0xffe04500 to 0xffe045ff is 0x100 bytes, and the second range starts
	// right after it.
	EXPECT_EQ(uart->resources[0].start, 0xffe04500u);
	EXPECT_EQ(uart->resources[0].end, 0xffe045ffu);
	EXPECT_EQ(uart->resources[1].start, 0xffe04600u);
	EXPECT_EQ(uart->dev.fwnode, &node("/soc@ffe00000/serial@4500")->fwnode);
	EXPECT_EQ(uart->dev.coherent_dma_mask, 0xffffffffull);
	EXPECT_EQ(uart->dev.parent, &of_find_device_by_node(node("/soc@ffe00000"))->dev);
	EXPECT_EQ(of_find_device_by_node(node("/soc@ffe00000/inner/leaf@700"))->dev.parent,
		  &of_find_device_by_node(node("/soc@ffe00000/inner"))->dev);
	EXPECT_EQ(of_find_device_by_node(node("/soc@ffe00000"))->dev.parent, &platform_bus);

	// A second pass finds everything populated already.
	ASSERT_EQ(of_platform_default_populate(nullptr, nullptr, nullptr), 0);
	EXPECT_EQ(of_platform_device_create(node("/soc@ffe00000/serial@4500"), nullptr, nullptr), nullptr);
	// Counted over the whole bus, because a lookup by node returns a single device and would hide
	// a duplicate.
	int n = 0;
	bus_for_each_dev(&platform_bus_type, nullptr, &n, [](struct device *d, void *data) -> int {
		if (d->of_node && !strcmp(of_basename(d->of_node->full_name), "serial@4500"))
			++*(int *)data;
		return 0;
	});
	EXPECT_EQ(n, 1);
}

TEST_F(OfPlatform, depopulate_then_populate_again)
{
	ASSERT_EQ(of_platform_default_populate(nullptr, nullptr, nullptr), 0);
	struct platform_device *soc = of_find_device_by_node(node("/soc@ffe00000"));
	ASSERT_NE(soc, nullptr);

	// This removes the devices below soc; soc itself stays and serves as parent for the next pass.
	of_platform_depopulate(&soc->dev);
	EXPECT_EQ(name_of("/soc@ffe00000/serial@4500"), "<none>");
	EXPECT_EQ(name_of("/soc@ffe00000/inner/leaf@700"), "<none>");
	// With these flags left set, the next populate would take the nodes as done.
	EXPECT_FALSE(of_node_check_flag(node("/soc@ffe00000/inner"), of_flag_populated));
	EXPECT_FALSE(of_node_check_flag(node("/soc@ffe00000"), of_flag_populated_bus));

	ASSERT_EQ(of_platform_populate(soc->dev.of_node, of_default_bus_match_table, nullptr, &soc->dev), 0);
	EXPECT_EQ(name_of("/soc@ffe00000/serial@4500"), "ffe04500.serial");
	EXPECT_EQ(name_of("/soc@ffe00000/inner/leaf@700"), "ffe00700.leaf");

	// Managed populating undoes itself when released.
	of_platform_depopulate(&soc->dev);
	ASSERT_EQ(devm_of_platform_populate(&soc->dev), 0);
	EXPECT_EQ(name_of("/soc@ffe00000/serial@4500"), "ffe04500.serial");
	devm_of_platform_depopulate(&soc->dev);
	EXPECT_EQ(name_of("/soc@ffe00000/serial@4500"), "<none>");
	EXPECT_EQ(devm_of_platform_populate(nullptr), -EINVAL);
}

TEST_F(OfPlatform, bus_probe_takes_nodes_without_compatible)
{
	static const struct of_device_id buses[] = {{.compatible = "simple-bus"}, {}};
	// Unlike the populate calls, this also makes a device for a node without a compatible. A
	// disabled node is still passed over.
	ASSERT_EQ(of_platform_bus_probe(nullptr, buses, nullptr), 0);
	EXPECT_EQ(name_of("/soc@ffe00000/nocompat@100"), "ffe00100.nocompat");
	EXPECT_EQ(name_of("/soc@ffe00000/serial@4500"), "ffe04500.serial");
	EXPECT_EQ(name_of("/soc@ffe00000/off@200"), "<none>");
	EXPECT_EQ(name_of("/display0"), "<none>") << "only table matches below the root";
}

TEST_F(OfPlatform, lookup_rows_name_and_give_data)
{
	static int data;
	// A row with an address must fit both compatible and address. The first row has the start of
	// the serial port's second range, so it is passed over and the next one matches. The leaf row
	// gives neither address nor name: it matches on compatible alone, and the device keeps its
	// usual name but gets the data.
	static const struct of_device_auxdata lookup[] = {
		{"ns16550", 0xffe04600, "wrong-address", nullptr},
		{"ns16550", 0xffe04500, "console-uart", &data},
		{"vendor,leaf", 0, nullptr, &data},
		{},
	};
	ASSERT_EQ(of_platform_populate(nullptr, of_default_bus_match_table, lookup, nullptr), 0);
	EXPECT_EQ(name_of("/soc@ffe00000/serial@4500"), "console-uart");
	EXPECT_EQ(of_find_device_by_node(node("/soc@ffe00000/serial@4500"))->dev.platform_data, &data);
	EXPECT_EQ(name_of("/soc@ffe00000/inner/leaf@700"), "ffe00700.leaf");
	EXPECT_EQ(of_find_device_by_node(node("/soc@ffe00000/inner/leaf@700"))->dev.platform_data, &data);
}

TEST_F(OfPlatform, boot_step_makes_displays_and_holds_sync_state)
{
	// The count is compared with its value on entry, so holds left from earlier do not matter.
	unsigned int paused = device_links_sync_state_paused();
	ASSERT_EQ(of_platform_boot_populate(), 0);
	EXPECT_EQ(device_links_sync_state_paused(), paused + 1);
	// One display gets the bare name, here /display1, and the others are numbered from 1.
	EXPECT_EQ(name_of("/display1"), "of-display");
	EXPECT_EQ(name_of("/display0"), "of-display.1");
	EXPECT_EQ(name_of("/display2"), "of-display.2");
	EXPECT_EQ(name_of("/display3"), "<none>");
	EXPECT_EQ(name_of("/soc@ffe00000"), "<none>") << "the boards populate the rest";
	// Drops the one hold that the populate step took, which brings the count back to its starting
	// value.
	EXPECT_EQ(of_platform_boot_sync_state(), 0);
	EXPECT_EQ(device_links_sync_state_paused(), paused);
}

} // namespace
