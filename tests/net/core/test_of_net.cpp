// Station addresses and PHY modes from device-tree and firmware-node
// properties and nvmem cells, and managed Ethernet devices.
#include <cstring>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include <zelvo/of.h>
#include <zelvo/of_net.h>
#include <zelvo/nvmem-consumer.h>
#include <zelvo/device.h>
#include <zelvo/etherdevice.h>
#include <zelvo/netdevice.h>
#include <zelvo/notifier.h>
#include <zelvo/slab.h>
#include <zelvo/err.h>
#include <zelvo/string.h>
#include <net/net_namespace.h>

// A test provider: the node's "mac-address" cell holds these bytes.
static std::vector<u8> nvmem_cell_bytes;
// While this is false the lookup below answers -ENOENT, as for a node without the cell. SetUp
// resets it for each test.
static bool nvmem_cell_present;
// Just a recognisable pointer value: the wrappers compare it and don't dereference it.
static struct nvmem_cell *const test_cell = (struct nvmem_cell *)0x1000;

// Takes the place of of_nvmem_cell_get() through the linker's --wrap naming, "__wrap_" followed by
// the mangled name. extern "C" keeps the compiler from mangling that name a second time.
extern "C" struct nvmem_cell *__wrap__Z17of_nvmem_cell_getP11device_nodePKc(struct device_node *, const char *id)
{
	if (!nvmem_cell_present || strcmp(id, "mac-address"))
		return (struct nvmem_cell *)ERR_PTR(-ENOENT);
	return test_cell;
}
extern "C" void *__wrap__Z15nvmem_cell_readP10nvmem_cellPj(struct nvmem_cell *cell, size_t *len)
{
	EXPECT_EQ(cell, test_cell);
	*len = nvmem_cell_bytes.size();
	// The caller of nvmem_cell_read() owns the buffer and frees it, so it gets a heap copy and not
	// the vector's own storage.
	return kmemdup(nvmem_cell_bytes.data(), nvmem_cell_bytes.size(), GFP_KERNEL);
}
// The test cell is no real handle: its put has nothing to release.
extern "C" void __wrap__Z14nvmem_cell_putP10nvmem_cell(struct nvmem_cell *cell) { EXPECT_EQ(cell, test_cell); }

namespace {

// A node built in place from (name, bytes) pairs.
struct test_node {
	struct device_node np = {};
	std::vector<struct property *> props;
	// Appends through a pointer to the last next field, so the properties keep the order of the
	// list. Names are not copied and must outlive the node, as the string literals used here do.
	test_node(std::initializer_list<std::pair<const char *, std::string>> list)
	{
		np.name = "ethernet";
		np.full_name = "ethernet@0";
		// With these operations the fwnode_ functions can read the same properties through
		// np.fwnode.
		np.fwnode.ops = &of_fwnode_ops;
		struct property **next = &np.properties;
		for (auto &[name, bytes] : list) {
			struct property *p = (struct property *)kzalloc(sizeof(struct property), GFP_KERNEL);
			p->name = (char *)name;
			p->length = (int)bytes.size();
			// An empty value still gets a one-byte buffer, so value isn't null. The byte read is
			// the terminator that std::string keeps after its data.
			p->value = kmemdup(bytes.data(), bytes.size() ? bytes.size() : 1, GFP_KERNEL);
			*next = p;
			next = &p->next;
		}
	}
	// Returns the raw bytes, zeros included. "(none)" tells a missing property from an empty one.
	std::string prop(const char *name)
	{
		int len = 0;
		struct property *p = of_find_property(&np, name, &len);
		return p ? std::string((const char *)p->value, (size_t)len) : std::string("(none)");
	}
};

// Device-tree strings include their terminator, so "mii" becomes 4 bytes.
std::string str(const char *s) { return std::string(s, strlen(s) + 1); }
// Appending one char at a time keeps zero bytes, which building from a C string would cut off at.
// The length is the number of values, so five values make a property that is too short.
std::string mac(std::initializer_list<int> b)
{
	std::string s;
	for (int x : b)
		s += (char)x;
	return s;
}

class of_net_test : public testing::Test {
protected:
	static void SetUpTestSuite() { ktest_netdev_boot(); }
	void SetUp() override
	{
		nvmem_cell_present = false;
		nvmem_cell_bytes.clear();
	}
};

TEST_F(of_net_test, phy_mode_names)
{
	// The rows cover matching without regard to case, the fallback to "phy-connection-type",
	// "phy-mode" winning when both are present, and "rgmii-idx", which must not match by its
	// beginning.
	struct {
		std::initializer_list<std::pair<const char *, std::string>> props;
		int ret;
		int mode;
	} cases[] = {
		{{{"phy-mode", str("RGMII-ID")}}, 0, PHY_INTERFACE_MODE_RGMII_ID},
		{{{"phy-connection-type", str("sgmii")}}, 0, PHY_INTERFACE_MODE_SGMII},
		{{{"phy-mode", str("1000base-kx")}}, 0, 32},
		{{{"phy-mode", str("")}}, 0, PHY_INTERFACE_MODE_NA},
		{{{"phy-mode", str("rgmii-idx")}}, -ENODEV, 0},
		{{{"phy-mode", str("mii")}, {"phy-connection-type", str("gmii")}}, 0, PHY_INTERFACE_MODE_MII},
		{{}, -EINVAL, 0},
	};
	for (auto &c : cases) {
		test_node n(c.props);
		// Starts with a mode no row expects, so the failing rows also prove that the function
		// writes 0 to the result.
		phy_interface_t mode = PHY_INTERFACE_MODE_XAUI;
		EXPECT_EQ(of_get_phy_mode(&n.np, &mode), c.ret) << c.mode;
		EXPECT_EQ(mode, c.mode);
	}
	EXPECT_STREQ(phy_modes(PHY_INTERFACE_MODE_QUSGMII), "qusgmii");
}

TEST_F(of_net_test, address_properties_in_order_and_the_found_one_recorded)
{
	u8 out[6];
	const std::string good = mac({0x02, 0x11, 0x22, 0x33, 0x44, 0x55});
	test_node n({{"mac-address", mac({0x02, 1, 2, 3, 4})}, {"local-mac-address", good}});
	ASSERT_EQ(of_get_mac_address(&n.np, out), 0);
	EXPECT_EQ(std::string((char *)out, 6), good);
	EXPECT_EQ(n.prop("mac-address"), good) << "written back over the 5-byte one";

	// Each row breaks one rule: the multicast bit in the first byte, an all-zero address, and 7
	// bytes in place of 6.
	struct {
		std::initializer_list<std::pair<const char *, std::string>> props;
		int ret;
	} bad[] = {
		{{{"mac-address", mac({0x01, 0, 0, 0, 0, 1})}}, -ENOENT}, // multicast; then no nvmem cell
		{{{"local-mac-address", mac({0, 0, 0, 0, 0, 0})}}, -ENOENT},
		{{{"address", mac({0x02, 1, 2, 3, 4, 5, 6})}}, -ENOENT},
	};
	for (auto &b : bad) {
		test_node m(b.props);
		EXPECT_EQ(of_get_mac_address(&m.np, out), b.ret);
	}
	// The multicast "mac-address" is passed over and the search goes on to "address".
	test_node third({{"mac-address", mac({0x01, 0, 0, 0, 0, 1})}, {"address", good}});
	EXPECT_EQ(of_get_mac_address(&third.np, out), 0);
	EXPECT_EQ(of_get_mac_address(nullptr, out), -ENODEV);
}

TEST_F(of_net_test, nvmem_cell_must_hold_one_valid_address)
{
	u8 out[6];
	test_node n({});
	nvmem_cell_present = true;
	nvmem_cell_bytes = {0x02, 1, 2, 3, 4, 5, 6, 7};
	EXPECT_EQ(of_get_mac_address(&n.np, out), -EINVAL);
	// The length is right this time, but 0x03 has the lowest bit set, which marks a multicast
	// address.
	nvmem_cell_bytes = {0x03, 1, 2, 3, 4, 5};
	EXPECT_EQ(of_get_mac_address(&n.np, out), -EINVAL);
	// Neither refused cell may leave a property behind; the valid one below does.
	EXPECT_EQ(n.prop("mac-address"), "(none)");
	nvmem_cell_bytes = {0x02, 1, 2, 3, 4, 5};
	ASSERT_EQ(of_get_mac_address(&n.np, out), 0);
	EXPECT_EQ(n.prop("mac-address"), mac({0x02, 1, 2, 3, 4, 5}));
}

TEST_F(of_net_test, firmware_node_addresses)
{
	u8 out[6];
	const std::string good = mac({0x02, 9, 8, 7, 6, 5});
	// Broadcast also has the multicast bit set, so the search must move on to "local-mac-address".
	test_node n({{"mac-address", mac({0xff, 0xff, 0xff, 0xff, 0xff, 0xff})}, {"local-mac-address", good}});
	ASSERT_EQ(fwnode_get_mac_address(&n.np.fwnode, out), 0);
	EXPECT_EQ(std::string((char *)out, 6), good);
	test_node none({{"address", mac({0, 0, 0, 0, 0, 0})}});
	EXPECT_EQ(fwnode_get_mac_address(&none.np.fwnode, out), -ENOENT);

	// Through a device, into a network device's address.
	struct device dev = {};
	device_initialize(&dev);
	dev.fwnode = &n.np.fwnode;
	dev.of_node = &n.np;
	struct net_device *ndev = alloc_etherdev_mqs(0, 1, 1);
	ASSERT_NE(ndev, nullptr);
	ASSERT_EQ(device_get_ethdev_address(&dev, ndev), 0);
	EXPECT_EQ(std::string((const char *)ndev->dev_addr, 6), good);
	ASSERT_EQ(platform_get_ethdev_address(&dev, ndev), 0);
	dev.of_node = &none.np;
	// dev.fwnode still leads to the good address, so the error shows that this lookup goes by
	// of_node and doesn't fall back to the firmware node.
	EXPECT_EQ(eth_platform_get_mac_address(&dev, out), -ENODEV);
	free_netdev(ndev);
	devres_release_everything(&dev);
}

std::vector<std::string> events;
// Records just the two events of interest. The name is copied into the string because the device
// is freed before the list is compared.
int watch(struct notifier_block *, unsigned long event, void *ptr)
{
	if (event == NETDEV_REGISTER || event == NETDEV_UNREGISTER)
		events.push_back(std::string(netdev_cmd_to_name(event)) + " " +
				 ((struct dev_notifier_info *)ptr)->dev->name);
	return NOTIFY_DONE;
}

TEST_F(of_net_test, managed_devices_go_with_the_driver)
{
	struct notifier_block nb = {.notifier_call = watch};
	ASSERT_EQ(register_netdevice_notifier(&nb), 0);
	// Registering a notifier replays NETDEV_REGISTER for devices that already exist, such as
	// loopback, so the list is emptied after it.
	events.clear();
	struct device dev = {};
	device_initialize(&dev);

	// A device not allocated managed is refused.
	struct net_device *plain = alloc_etherdev_mqs(0, 1, 1);
	ASSERT_NE(plain, nullptr);
	{
		KlogCapture log;
		EXPECT_EQ(devm_register_netdev(&dev, plain), -EINVAL);
		EXPECT_TRUE(log.contains("WARNING")) << log.joined();
	}
	// The refused registration took no ownership, so the test still has to free this device.
	free_netdev(plain);

	struct net_device *ndev = devm_alloc_etherdev_mqs(&dev, 0, 1, 1);
	ASSERT_NE(ndev, nullptr);
	ndev->dev.parent = &dev;
	ASSERT_EQ(devm_register_netdev(&dev, ndev), 0);
	// Copied now, since ndev is gone after the release and the name is needed for the checks after
	// it.
	std::string name = ndev->name;
	EXPECT_NE(__dev_get_by_name(&init_net, name.c_str()), nullptr);

	// Detach: unregistered first, then freed (a free first would be a use after free).
	devres_release_everything(&dev);
	EXPECT_EQ(__dev_get_by_name(&init_net, name.c_str()), nullptr);
	// Comparing the whole list proves that there was one event of each kind, in this order.
	EXPECT_EQ(events, (std::vector<std::string>{"NETDEV_REGISTER " + name, "NETDEV_UNREGISTER " + name}));
	// nb is on the stack and must leave the chain before the function returns.
	unregister_netdevice_notifier(&nb);
}

} // namespace
