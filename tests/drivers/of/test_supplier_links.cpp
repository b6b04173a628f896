// The device tree's firmware-node operations and the supplier links they
// record from a node's properties.
#include "of_test.h"

#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/fwnode.h>

extern bool fw_devlink_strict_set;
extern u32 fw_devlink_flags;

using namespace oftest;

namespace {

class OfLinks : public ::testing::Test {
protected:
	Blob blob = load(DTB_LINKS);
	void SetUp() override
	{
		ktest_boot();
		log_capture();
		ASSERT_NE(unflatten_live(blob), nullptr);
	}
	void TearDown() override
	{
		fw_devlink_strict_set = false;
		fw_devlink_flags = 0x180;
		reset_tree();
	}
	static struct device_node *node(const char *p) { return node_at(p); }
	static unsigned int links(const char *con, const char *sup)
	{
		return fwnode_count_supplier_links(&node(con)->fwnode, sup ? &node(sup)->fwnode : nullptr);
	}
	static void add_links(const char *con) { ASSERT_EQ(of_fwnode_ops.add_links(&node(con)->fwnode), 0); }
};

TEST_F(OfLinks, supplier_bindings)
{
	struct {
		const char *consumer;
		const char *supplier;
		unsigned int want;
	} cases[] = {
		// Two entries naming one provider make one link between the two nodes.
		{"/two-clocks", "/clock-controller", 1},
		// A provider without "#clock-cells" takes plain phandles.
		{"/plain-clocks", "/plain-provider", 1},
		{"/supplies", "/regulator", 1},
		// "supply" alone is not a "-supply" name.
		{"/supplies", "/regulator2", 0},
		{"/gpios", "/gpio-controller", 1},
		{"/gpios", "/gpio-controller2", 0},
		// A hog's lines are its own.
		{"/hog", nullptr, 0},
		// Optional bindings wait for strict mode.
		{"/optional", nullptr, 0},
		// Nothing will ever supply from under a disabled bus.
		{"/disabled-parent", nullptr, 0},
		{"/irq", "/interrupt-controller", 1},
		// The endpoint's device consumes, the remote device supplies.
		{"/display", "/panel", 1},
		{"/display/port/endpoint", nullptr, 0},
	};
	for (const char *c : {"/two-clocks", "/plain-clocks", "/supplies", "/gpios", "/hog", "/optional",
			      "/disabled-parent", "/irq", "/display/port/endpoint"})
		add_links(c);
	for (auto &c : cases)
		EXPECT_EQ(links(c.consumer, c.supplier), c.want) << c.consumer << " -> " << (c.supplier ?: "any");

	// Strict only counts where inferred links hold back probing ("on").
	fw_devlink_strict_set = true;
	fw_devlink_flags = 0x120;
	add_links("/optional");
	EXPECT_EQ(links("/optional", "/iommu"), 1u);
	EXPECT_EQ(links("/optional", "/dma-controller"), 1u);

	EXPECT_EQ(of_fwnode_ops.add_links(nullptr), -EINVAL);
}

TEST_F(OfLinks, node_operations)
{
	const struct fwnode_operations *ops = &of_fwnode_ops;
	struct fwnode_handle *root = &of_root->fwnode, *clk = &node("/clock-controller")->fwnode;

	EXPECT_STREQ(ops->get_name_prefix(root), "");
	EXPECT_STREQ(ops->get_name_prefix(clk), "/");
	EXPECT_STREQ(ops->get_name_prefix(&node("/offbus/clock")->fwnode), "/");
	EXPECT_STREQ(ops->get_name(root), "");
	EXPECT_STREQ(ops->get_name(clk), "clock-controller");
	EXPECT_EQ(ops->get(clk), clk);
	EXPECT_EQ(ops->get_parent(clk), root);

	// Only available children are handed out.
	EXPECT_EQ(ops->get_named_child_node(root, "offbus"), nullptr);
	EXPECT_EQ(ops->get_named_child_node(root, "panel"), &node("/panel")->fwnode);
	for (struct fwnode_handle *c = ops->get_next_child_node(root, nullptr); c; c = ops->get_next_child_node(root, c))
		EXPECT_NE(c, &node("/offbus")->fwnode);
	EXPECT_FALSE(ops->device_is_available(&node("/offbus")->fwnode));

	u32 v[2];
	EXPECT_EQ(ops->property_read_int_array(&node("/two-clocks")->fwnode, "clocks", 4, nullptr, 0), 4);
	EXPECT_EQ(ops->property_read_int_array(&node("/two-clocks")->fwnode, "clocks", 4, v, 2), 0);
	EXPECT_EQ(ops->property_read_int_array(&node("/two-clocks")->fwnode, "clocks", 3, v, 1), -ENXIO);

	struct fwnode_reference_args args;
	memset(&args, 0xa5, sizeof(args));
	EXPECT_EQ(ops->get_reference_args(&node("/two-clocks")->fwnode, "clocks", "#clock-cells", 0, 1, &args), 0);
	EXPECT_EQ(args.fwnode, clk);
	EXPECT_EQ(args.nargs, 1u);
	EXPECT_EQ(args.args[0], 1u);
	EXPECT_EQ(args.args[1], 0u);
	EXPECT_EQ(args.args[NR_FWNODE_REFERENCE_ARGS - 1], 0u);
	EXPECT_EQ(ops->get_reference_args(&node("/two-clocks")->fwnode, "clocks", "#clock-cells", 0, 2, &args),
		  -ENOENT);
	EXPECT_EQ(ops->get_reference_args(&node("/supplies")->fwnode, "vcc-supply", nullptr, 0, 0, nullptr), 0);

	// A non-device-tree handle is none of ours.
	struct fwnode_handle other = {};
	EXPECT_EQ(ops->get(&other), nullptr);
	EXPECT_EQ(ops->add_links(&other), -EINVAL);

	struct fwnode_handle *ep = &node("/display/port/endpoint")->fwnode;
	struct fwnode_graph_endpoint e;
	EXPECT_EQ(ops->graph_parse_endpoint(ep, &e), 0);
	EXPECT_EQ(e.local_fwnode, ep);
	EXPECT_EQ(ops->graph_get_port_parent(&node("/display/port")->fwnode), &node("/display")->fwnode);
	EXPECT_EQ(ops->graph_get_remote_endpoint(ep), &node("/panel/port/endpoint")->fwnode);
	EXPECT_EQ(ops->graph_get_next_endpoint(&node("/display")->fwnode, nullptr), ep);
}

} // namespace
