// Devices with a device-tree node: matching, names, module aliases, uevent
// variables and DMA masks from "dma-ranges".
#include "of_test.h"

#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/kobject.h>
#include <zelvo/of_device.h>
#include <zelvo/of_address.h>
#include <zelvo/slab.h>

using namespace oftest;

namespace {

// Checks what the device-tree layer derives for a struct device from its node: alias string,
// uevent variables, bus name, DMA masks and driver match data. SetUp expands DTB_DEVICE into the
// live tree, and dev_for then hands out zeroed devices bound to nodes looked up by path. The
// expected strings and numbers rest on that blob's contents. The fixture owns blob and devices,
// and TearDown resets the tree before either is destroyed.
class OfDevice : public ::testing::Test {
protected:
	Blob blob = load(DTB_DEVICE);
	std::vector<std::unique_ptr<struct device>> devs;
	void SetUp() override
	{
		ktest_boot();
		log_capture();
		ASSERT_NE(unflatten_live(blob), nullptr);
	}
	void TearDown() override { reset_tree(); }
	static struct device_node *node(const char *p) { return node_at(p); }
	struct device *dev_for(const char *path)
	{
		// Held through unique_ptr so that pointers already handed out stay valid when devs grows
		// and moves its elements.
		devs.push_back(std::make_unique<struct device>());
		struct device *dev = devs.back().get();
		memset(dev, 0, sizeof(*dev));
		dev->of_node = node(path);
		return dev;
	}
};

TEST_F(OfDevice, module_alias)
{
	char buf[128];
	struct device *uart = dev_for("/soc@ffe00000/serial@4500");
	const char *want = "of:NserialT(null)Cfsl,ns16550Cns16550";

	// The alias is 37 characters; the device form adds a newline and counts it, so it returns 38.
	EXPECT_EQ(of_device_modalias(uart, buf, sizeof(buf)), (ssize_t)strlen(want) + 1);
	EXPECT_EQ(std::string(buf), std::string(want) + "\n");
	// The length needed comes back whatever fits.
	EXPECT_EQ(of_modalias(uart->of_node, nullptr, 0), (ssize_t)strlen(want));
	EXPECT_EQ(of_modalias(uart->of_node, nullptr, 5), -EINVAL);
	EXPECT_EQ(of_modalias(uart->of_node, buf, -1), -EINVAL);
	// The part up to T(null) takes 17 characters and a terminator; the 2 bytes left cannot hold
	// Cfsl,ns16550, yet the full 37 is returned.
	EXPECT_EQ(of_modalias(uart->of_node, buf, 20), (ssize_t)strlen(want));
	EXPECT_STREQ(buf, "of:NserialT(null)") << "a compatible that does not fit is left out whole";
	EXPECT_EQ(of_device_modalias(uart, buf, 10), -ENOMEM);

	struct device *spaced = dev_for("/soc@ffe00000/spaced");
	EXPECT_GT(of_device_modalias(spaced, buf, sizeof(buf)), 0);
	EXPECT_STREQ(buf, "of:NspacedTserialCvendor,a_b_c\n");

	// With of_node_reused set the node no longer counts as the device's own: -ENODEV, as for a
	// device without a node.
	spaced->of_node_reused = true;
	EXPECT_EQ(of_device_modalias(spaced, buf, sizeof(buf)), -ENODEV);
	EXPECT_EQ(of_device_modalias(dev_for("/") , buf, sizeof(buf)) > 0, true);
	struct device bare = {};
	EXPECT_EQ(of_device_modalias(&bare, buf, sizeof(buf)), -ENODEV);
}

TEST_F(OfDevice, uevent_variables)
{
	auto env = std::make_unique<struct kobj_uevent_env>();
	memset(env.get(), 0, sizeof(*env));
	struct device *uart = dev_for("/soc@ffe00000/serial@4500");

	of_device_uevent(uart, env.get());
	// Appends to the same env, so MODALIAS comes after the OF_ variables in the list compared
	// below.
	ASSERT_EQ(of_device_uevent_modalias(uart, env.get()), 0);
	std::vector<std::string> vars(env->envp, env->envp + env->envp_idx);
	EXPECT_EQ(vars, (std::vector<std::string>{"OF_NAME=serial", "OF_FULLNAME=/soc@ffe00000/serial@4500",
						  "OF_COMPATIBLE_0=fsl,ns16550", "OF_COMPATIBLE_1=ns16550",
						  "OF_COMPATIBLE_N=2", "OF_ALIAS_0=serial0", "OF_ALIAS_1=uart1",
						  "MODALIAS=of:NserialT(null)Cfsl,ns16550Cns16550"}));
	// The alias ends where the buffer's length says.
	EXPECT_EQ(env->buf[env->buflen - 1], '\0');

	memset(env.get(), 0, sizeof(*env));
	of_device_uevent(dev_for("/soc@ffe00000/spaced"), env.get());
	EXPECT_STREQ(env->envp[2], "OF_TYPE=serial");

	// An alias that cannot fit in the room left.
	memset(env.get(), 0, sizeof(*env));
	// Twenty bytes are left, but MODALIAS= (9), the alias (37) and a terminator need 47.
	env->buflen = UEVENT_BUFFER_SIZE - 20;
	EXPECT_EQ(of_device_uevent_modalias(uart, env.get()), -ENOMEM);
}

TEST_F(OfDevice, names_from_the_nearest_address)
{
	struct device *uart = dev_for("/soc@ffe00000/serial@4500");
	device_initialize(uart);
	of_device_make_bus_id(uart);
	EXPECT_STREQ(dev_name(uart), "ffe04500.serial");

	// Static because the live tree links to the property until TearDown, after this body has
	// returned. The big-endian value 0x30 has bit 4 as its lowest set bit, which gives the .4. in
	// the name.
	static u8 mask_value[4] = {0, 0, 0, 0x30};
	static struct property mask = {(char *)"mask", 4, mask_value, nullptr, {}};
	ASSERT_EQ(of_add_property(uart->of_node, &mask), 0);
	struct device *masked = dev_for("/soc@ffe00000/serial@4500");
	device_initialize(masked);
	of_device_make_bus_id(masked);
	EXPECT_STREQ(dev_name(masked), "ffe04500.4.serial");

	struct device *leaf = dev_for("/bus@ffe00000/P/N");
	device_initialize(leaf);
	dev_set_name(leaf, "foo");
	// Climbs from N towards the root, putting node names in front of the name already set (foo,
	// N:foo, P:N:foo), and stops at the bus, whose address ends the search.
	of_device_make_bus_id(leaf);
	EXPECT_STREQ(dev_name(leaf), "ffe00000.bus:P:N:foo");
}

TEST_F(OfDevice, dma_masks)
{
	u64 mask = 0xffffffff;
	struct device *plain = dev_for("/soc@ffe00000/serial@4500");
	plain->coherent_dma_mask = 0xffffffff;
	plain->dma_mask = &mask;
	EXPECT_EQ(of_dma_configure(plain, plain->of_node, false), 0);
	EXPECT_EQ(plain->coherent_dma_mask, 0xffffffffull);
	EXPECT_EQ(mask, 0xffffffffull);
	EXPECT_EQ(plain->dma_range_map, nullptr);

	// Forced set-up without "dma-ranges" keeps the masks the device has too.
	EXPECT_EQ(of_dma_configure(plain, plain->of_node, true), 0);
	EXPECT_EQ(plain->coherent_dma_mask, 0xffffffffull);

	// A window's last offset given as its size.
	struct device *dev = dev_for("/dma-bus/dev@1000");
	u64 mask2 = ~0ull;
	dev->coherent_dma_mask = ~0ull;
	dev->dma_mask = &mask2;
	log_capture();
	EXPECT_EQ(of_dma_configure(dev, dev->of_node, false), 0);
	EXPECT_TRUE(log_has("Invalid size 0x7fffffff for dma-range(s)")) << log_text();
	// Both masks and the bus limit come down to the window's last address, while the map entry
	// keeps the size as the tree gives it.
	EXPECT_EQ(dev->coherent_dma_mask, 0x7fffffffull);
	EXPECT_EQ(mask2, 0x7fffffffull);
	EXPECT_EQ(dev->bus_dma_limit, 0x7fffffffull);
	ASSERT_NE(dev->dma_range_map, nullptr);
	EXPECT_EQ(dev->dma_range_map[0].size, 0x7fffffffull);
	// A zero size ends the range map.
	EXPECT_EQ(dev->dma_range_map[1].size, 0ull);
	// The map is allocated by of_dma_configure and freed here by its user.
	kfree(dev->dma_range_map);

	// No mask pointer: the coherent mask serves.
	struct device *nomask = dev_for("/dma-bus/dev@1000");
	nomask->coherent_dma_mask = 0xffffffff;
	log_capture();
	EXPECT_EQ(of_dma_configure(nomask, nomask->of_node, false), 0);
	EXPECT_TRUE(log_has("DMA mask not set"));
	EXPECT_EQ(nomask->dma_mask, &nomask->coherent_dma_mask);
	kfree(nomask->dma_range_map);
}

TEST_F(OfDevice, match_table)
{
	static const int data = 7;
	static const struct of_device_id ids[] = {{.compatible = "ns16550", .data = &data}, {}};
	struct device_driver drv = {};
	drv.of_match_table = ids;
	struct device *uart = dev_for("/soc@ffe00000/serial@4500");

	EXPECT_EQ(of_match_device(ids, uart), &ids[0]);
	EXPECT_EQ(of_match_device(nullptr, uart), nullptr);
	EXPECT_EQ(of_device_get_match_data(uart), nullptr) << "no driver yet";
	uart->driver = &drv;
	EXPECT_EQ(of_device_get_match_data(uart), &data);
	EXPECT_EQ(of_fwnode_ops.device_get_match_data(&uart->of_node->fwnode, uart), &data);
	uart->of_node_reused = true;
	EXPECT_EQ(of_match_device(ids, uart), nullptr);
	EXPECT_EQ(of_device_get_match_data(dev_for("/soc@ffe00000/spaced")), nullptr);
}

} // namespace
