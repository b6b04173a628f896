// The device-tree graph: endpoint iteration across ports, lookups by
// number, and the devices at the other end.
#include "of_test.h"

#include <zelvo/of_graph.h>

using namespace oftest;

namespace {

class OfGraph : public ::testing::Test {
protected:
	Blob blob = load(DTB_GRAPH);
	void SetUp() override
	{
		log_capture();
		ASSERT_NE(unflatten_live(blob), nullptr);
	}
	void TearDown() override { reset_tree(); }
	static struct device_node *node(const char *p) { return node_at(p); }
};

TEST_F(OfGraph, endpoints_in_order_across_ports)
{
	struct device_node *dev = node("/dev"), *ep = nullptr;
	std::vector<std::string> seen;
	std::vector<std::pair<u32, u32>> regs;

	while ((ep = of_graph_get_next_endpoint(dev, ep))) {
		struct of_endpoint e;
		seen.push_back(full_path(ep));
		EXPECT_EQ(of_graph_parse_endpoint(ep, &e), 0);
		EXPECT_EQ(e.local_node, ep);
		regs.push_back({e.port, e.id});
	}
	// The "mdio" node between the ports is passed over.
	EXPECT_EQ(seen, (std::vector<std::string>{"/dev/ports/port@0/endpoint@0", "/dev/ports/port@0/endpoint@1",
						  "/dev/ports/port@1/endpoint"}));
	EXPECT_EQ(regs, (std::vector<std::pair<u32, u32>>{{0, 0}, {0, 1}, {1, 0}}));
	EXPECT_EQ(of_graph_get_endpoint_count(dev), 3);
	EXPECT_EQ(of_graph_get_next_endpoint(nullptr, nullptr), nullptr);
	EXPECT_EQ(of_graph_get_next_endpoint(node("/noport"), nullptr), nullptr);

	EXPECT_EQ(of_graph_get_endpoint_by_regs(dev, 1, -1), node("/dev/ports/port@1/endpoint"));
	EXPECT_EQ(of_graph_get_endpoint_by_regs(dev, -1, 1), node("/dev/ports/port@0/endpoint@1"));
	EXPECT_EQ(of_graph_get_endpoint_by_regs(dev, 2, -1), nullptr);

	EXPECT_TRUE(of_graph_is_present(dev));
	EXPECT_TRUE(of_graph_is_present(node("/peer")));
	EXPECT_FALSE(of_graph_is_present(node("/noport")));
	EXPECT_EQ(of_graph_get_port_by_id(dev, 1), node("/dev/ports/port@1"));
	// A port without "reg" is port 0.
	EXPECT_EQ(of_graph_get_port_by_id(node("/peer"), 0), node("/peer/port"));
	EXPECT_EQ(of_graph_get_port_by_id(dev, 7), nullptr);
}

TEST_F(OfGraph, remote_ends)
{
	struct device_node *dev = node("/dev");

	// Three levels up past a "ports" group, two under a bare port.
	EXPECT_EQ(of_graph_get_port_parent(node("/dev/ports/port@0/endpoint@0")), dev);
	EXPECT_EQ(of_graph_get_port_parent(node("/peer/port/endpoint")), node("/peer"));
	EXPECT_EQ(of_graph_get_port_parent(nullptr), nullptr);

	EXPECT_EQ(of_graph_get_remote_endpoint(node("/peer/port/endpoint")), node("/dev/ports/port@0/endpoint@0"));
	EXPECT_EQ(of_graph_get_remote_port_parent(node("/peer/port/endpoint")), dev);
	EXPECT_EQ(of_graph_get_remote_port(node("/dev/ports/port@1/endpoint")), node("/bare/port"));
	EXPECT_EQ(of_graph_get_remote_port(node("/dev/ports/port@1")), nullptr);

	EXPECT_EQ(of_graph_get_remote_node(dev, 0, 0), node("/peer"));
	EXPECT_EQ(of_graph_get_remote_node(dev, 1, 0), node("/bare"));
	// The remote device is disabled, or there is no such endpoint.
	EXPECT_EQ(of_graph_get_remote_node(dev, 0, 1), nullptr);
	EXPECT_EQ(of_graph_get_remote_node(dev, 3, 0), nullptr);
}

} // namespace
