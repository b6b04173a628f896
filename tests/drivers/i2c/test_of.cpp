// The device tree and I2C: children of an adapter's node become clients
// (the "reg" cell's flag bits, the populated mark, the "i2c-bus" child,
// the refusals and their messages), drivers' compatible tables match
// clients with a node and clients named from user space, and the bus
// timing properties with their defaults.
#include "i2c_test.h"

#include <zelvo/of.h>
#include <zelvo/of_device.h>

namespace {

using i2ctest::I2cTest;

class I2cOf : public I2cTest {};

// Each row pairs a node with the result and, on success, the type, address and flags read from it.
// Failing rows carry only the message, so their remaining columns are never compared.
TEST_F(I2cOf, board_info_from_a_child_node)
{
	auto b = added_bus();
	struct {
		const char *path;
		int result;
		const char *type;
		u16 addr;
		u16 flags;
		const char *msg;
	} cases[] = {
		{"/chips/eeprom@50", 0, "24c02", 0x50, 0, nullptr},
		{"/chips/ten@50", 0, "ten", 0x050, I2C_CLIENT_TEN_BIT, nullptr},
		{"/chips/own@30", 0, "own", 0x30, I2C_CLIENT_OWN_TARGET, nullptr},
		{"/chips/notify@2a", 0, "notify", 0x2a, I2C_CLIENT_RAISES_NOTIFY | I2C_CLIENT_WAKES, nullptr},
		{"/broken/noreg", -EINVAL, nullptr, 0, 0, "of_i2c: invalid reg on /broken/noreg"},
		{"/broken/nocompat@20", -EINVAL, nullptr, 0, 0, "of_i2c: modalias failure on /broken/nocompat@20"},
	};
	for (const auto &c : cases) {
		log.clear();
		struct i2c_board_info info;
		// The junk fill shows whether the call clears the structure. Without it, the zero irq and
		// null dev_name checks below could pass on leftover stack contents.
		memset(&info, 0x5a, sizeof(info));
		struct device_node *np = oftest::node_at(c.path);
		EXPECT_EQ(of_i2c_get_board_info(&b->adap.dev, np, &info), c.result) << c.path;
		if (c.result) {
			// A refusal must be logged at level 3, the error level. The loop then moves on,
			// because the type of such a row is null and cannot be compared as a string.
			EXPECT_TRUE(logged(c.msg)) << log.joined();
			EXPECT_EQ(level_of(c.msg), 3);
			continue;
		}
		EXPECT_STREQ(info.type, c.type);
		EXPECT_EQ(info.addr, c.addr) << c.path;
		EXPECT_EQ(info.flags, c.flags) << c.path;
		EXPECT_EQ(info.of_node, np);
		EXPECT_EQ(info.fwnode, of_fwnode_handle(np));
		EXPECT_EQ(info.irq, 0) << "zeroed first";
		EXPECT_EQ(info.dev_name, nullptr);
	}
}

TEST_F(I2cOf, an_adapter_s_children_become_clients_once)
{
	// The adapter is not registered yet: its node has to be set before add(), since registration
	// is what walks the children.
	auto b = bus();
	b->adap.dev.of_node = oftest::node_at("/chips");
	ASSERT_EQ(b->add(), 0);
	std::string nr = std::to_string(b->adap.nr);
	// Flags shift the address part of the device name: ten-bit adds 0xa000, so 0x050 becomes a050,
	// and own-target adds 0x1000, so 0x30 becomes 1030. That lets the eeprom and the ten-bit chip
	// share 0x50 on one adapter.
	struct i2c_client *eeprom = find(nr + "-0050"), *ten = find(nr + "-a050"), *own = find(nr + "-1030");
	ASSERT_NE(eeprom, nullptr);
	ASSERT_NE(ten, nullptr);
	ASSERT_NE(own, nullptr);
	EXPECT_STREQ(eeprom->name, "24c02");
	EXPECT_EQ(eeprom->dev.of_node, oftest::node_at("/chips/eeprom@50"));
	// A client with a node shows the tree's alias.
	EXPECT_EQ(ksysfs_read(("bus/i2c/devices/" + nr + "-0050/modalias").c_str()), "of:NeepromT(null)Catmel,24c02\n");
	// The notify and wake flags add no offset, so this client keeps its plain address in the name.
	EXPECT_NE(find(nr + "-002a"), nullptr);
	EXPECT_EQ(find(nr + "-0021"), nullptr) << "a disabled child";
	EXPECT_TRUE(of_node_check_flag(oftest::node_at("/chips/eeprom@50"), of_flag_populated));

	// A second adapter of the same node finds its children taken and says
	// nothing.
	log.clear();
	// The twin has its own bus number, so no name clashes; the populated mark on each child is
	// what stops a second client.
	auto twin = bus();
	twin->adap.dev.of_node = oftest::node_at("/chips");
	ASSERT_EQ(twin->add(), 0);
	EXPECT_EQ(find(std::to_string(twin->adap.nr) + "-0050"), nullptr);
	EXPECT_FALSE(logged("Failed")) << log.joined();

	// The mark goes with the client, and the child can be created again.
	i2c_unregister_device(eeprom);
	EXPECT_FALSE(of_node_check_flag(oftest::node_at("/chips/eeprom@50"), of_flag_populated));
	// Removing the adapter unregisters the clients still on it, which must release their marks as
	// an explicit unregister does.
	b->del();
	EXPECT_FALSE(of_node_check_flag(oftest::node_at("/chips/ten@50"), of_flag_populated));
	// Children are created only while an adapter registers, so the twin has to be removed and
	// added again to pick up the nodes freed by the first adapter.
	twin->del();
	twin->adap.dev.of_node = oftest::node_at("/chips");
	ASSERT_EQ(twin->add(), 0);
	EXPECT_NE(find(std::to_string(twin->adap.nr) + "-a050"), nullptr);
}

// One bad child must not fail the adapter or keep its good sibling from being created.
TEST_F(I2cOf, children_that_cannot_be_clients_are_reported_and_left_unmarked)
{
	auto b = bus();
	b->adap.dev.of_node = oftest::node_at("/broken");
	ASSERT_EQ(b->add(), 0);
	std::string nr = std::to_string(b->adap.nr);
	EXPECT_NE(find(nr + "-0022"), nullptr);
	// This child fails later than the other two: its properties parse, but 0x90 is above the
	// seven-bit limit of 0x7f, so registration refuses it. The others already fail while the board
	// info is built.
	EXPECT_TRUE(logged("of_i2c: Failure registering /broken/bad@90")) << log.joined();
	for (const char *child : {"/broken/bad@90", "/broken/noreg", "/broken/nocompat@20"}) {
		EXPECT_TRUE(logged(std::string("Failed to create I2C device for ") + child)) << child;
		// A mark left behind would make a later attempt skip the node as already taken.
		EXPECT_FALSE(of_node_check_flag(oftest::node_at(child), of_flag_populated)) << child;
	}
	EXPECT_EQ(level_of("Failed to create I2C device"), 3);
	EXPECT_TRUE(of_node_check_flag(oftest::node_at("/broken/good@22"), of_flag_populated));
}

TEST_F(I2cOf, chips_under_an_i2c_bus_child_and_only_those)
{
	auto b = bus();
	b->adap.dev.of_node = oftest::node_at("/subbus");
	ASSERT_EQ(b->add(), 0);
	std::string nr = std::to_string(b->adap.nr);
	EXPECT_NE(find(nr + "-0049"), nullptr);
	EXPECT_EQ(find(nr + "-0048"), nullptr);
}

// One entry has a vendor prefix and one has none, to exercise both forms of name comparison. The
// empty entry ends the table.
const struct of_device_id chip_table[] = {
	{.compatible = "vendor,chip"},
	{.compatible = "plain"},
	{},
};

// Without a node, the client name is compared with the whole compatible or with the part after its
// comma: "chip" and "vendor,chip" both select the first entry. Prefixes such as "chi", longer
// names such as "chipx" and the vendor alone do not match.
TEST_F(I2cOf, compatibles_match_clients_with_a_node_and_by_name_without)
{
	auto b = added_bus();
	struct {
		const char *name;
		const struct of_device_id *match;
	} cases[] = {
		{"chip", &chip_table[0]},  {"vendor,chip", &chip_table[0]},
		{"plain", &chip_table[1]}, {"chi", nullptr},
		{"chipx", nullptr},	   {"vendor", nullptr},
	};
	for (const auto &c : cases) {
		struct i2c_client *cl = client(&b->adap, c.name, 0x40);
		ASSERT_FALSE(IS_ERR(cl));
		EXPECT_EQ(i2c_of_match_device(chip_table, cl), c.match) << c.name;
		// The next row reuses address 0x40, so this client has to go first.
		i2c_unregister_device(cl);
	}
	EXPECT_EQ(i2c_of_match_device(nullptr, nullptr), nullptr);

	// One trailing newline on either side is ignored.
	static const struct of_device_id nl_table[] = {{.compatible = "acme,nl\n"}, {}};
	struct i2c_client *nl = client(&b->adap, "nl", 0x41);
	EXPECT_EQ(i2c_of_match_device(nl_table, nl), &nl_table[0]);
	// Now the newline is on the client's side; the check above had it in the table.
	strscpy(nl->name, "plain\n", sizeof(nl->name));
	EXPECT_EQ(i2c_of_match_device(chip_table, nl), &chip_table[1]);
	i2c_unregister_device(nl);

	// A node's own compatible matches through the tree.
	static const struct of_device_id atmel[] = {{.compatible = "atmel,24c02"}, {}};
	struct i2c_board_info info;
	ASSERT_EQ(of_i2c_get_board_info(&b->adap.dev, oftest::node_at("/chips/eeprom@50"), &info), 0);
	struct i2c_client *e = i2c_new_client_device(&b->adap, &info);
	ASSERT_FALSE(IS_ERR(e));
	EXPECT_EQ(i2c_of_match_device(atmel, e), &atmel[0]);
	i2c_unregister_device(e);
}

// Counts probes, and is reset by the test that uses it because it outlives a single run.
int bound;
int chip_probe(struct i2c_client *) { return bound++, 0; }

TEST_F(I2cOf, a_driver_of_compatibles_alone_binds_a_client_made_through_new_device)
{
	// There is no id table, so a match can come only from the compatibles.
	struct i2c_driver drv = {};
	drv.probe = chip_probe;
	drv.driver.name = "vendor-chip";
	drv.driver.of_match_table = chip_table;
	bound = 0;
	ASSERT_EQ(i2c_register_driver(nullptr, &drv), 0);
	auto b = added_bus();
	// The write returns the full length it consumed, newline included: "chip 0x44\n" is 10 bytes.
	ASSERT_EQ(ksysfs_write(adapter_path(&b->adap, "new_device").c_str(), "chip 0x44\n"), 10);
	struct i2c_client *c = find(std::to_string(b->adap.nr) + "-0044");
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(bound, 1);
	EXPECT_EQ(c->dev.driver, &drv.driver);
	// Another name is not taken by this driver.
	struct i2c_client *other = client(&b->adap, "other", 0x45);
	EXPECT_EQ(other->dev.driver, nullptr);
	i2c_unregister_device(other);
	// The client made through new_device goes with its adapter. The driver lives on the stack, so
	// it must be unregistered before the test returns.
	b->del();
	i2c_del_driver(&drv);
}

TEST_F(I2cOf, bus_timings_from_properties_and_defaults)
{
	struct {
		const char *path;
		bool defaults;
		struct i2c_bus_timing expect;
	} cases[] = {
		{"/timing-none", true, {100000, 1000, 300, 0, 300, 0, 0, 0}},
		{"/timing-1m", true, {1000000, 120, 120, 0, 120, 0, 0, 0}},
		// The edges' defaults change at the top of each mode.
		{"/timing-100k", true, {100000, 1000, 300, 0, 300, 0, 0, 0}},
		{"/timing-100k1", true, {100001, 300, 300, 0, 300, 0, 0, 0}},
		{"/timing-400k", true, {400000, 300, 300, 0, 300, 0, 0, 0}},
		{"/timing-400k1", true, {400001, 120, 120, 0, 120, 0, 0, 0}},
		{"/timing-all", true, {400000, 11, 12, 13, 14, 15, 16, 17}},
		{"/timing-none", false, {1, 2, 3, 4, 5, 6, 7, 8}},
		{"/timing-1m", false, {1000000, 2, 3, 4, 5, 6, 7, 8}},
	};
	for (const auto &c : cases) {
		struct platform_device *p = of_platform_device_create(oftest::node_at(c.path), nullptr, nullptr);
		ASSERT_NE(p, nullptr);
		// Distinct starting values reveal which fields were written. With defaults off, an absent
		// property leaves its field alone, so /timing-1m changes only the frequency and 2 to 8
		// survive. With defaults on, every field is replaced.
		struct i2c_bus_timing t = {1, 2, 3, 4, 5, 6, 7, 8};
		i2c_parse_fw_timings(&p->dev, &t, c.defaults);
		EXPECT_EQ(memcmp(&t, &c.expect, sizeof(t)), 0) << c.path << " " << t.bus_freq_hz << " " << t.scl_rise_ns
							       << " " << t.scl_fall_ns << " " << t.sda_fall_ns;
		// Some nodes appear in two rows, and a node can be populated again only after its device
		// is destroyed.
		of_platform_device_destroy(&p->dev, nullptr);
	}
}

TEST(I2cOfModes, frequency_names)
{
	struct {
		u32 hz;
		const char *name;
	} cases[] = {
		{100000, "Standard Mode (100 kHz)"},
		{400000, "Fast Mode (400 kHz)"},
		{1000000, "Fast Mode Plus (1.0 MHz)"},
		{1400000, "Turbo Mode (1.4 MHz)"},
		{3400000, "High Speed Mode (3.4 MHz)"},
		{5000000, "Ultra Fast Mode (5.0 MHz)"},
		{200000, "Unknown Mode"},
		{0, "Unknown Mode"},
	};
	// Only exact frequencies have a name: 200000 lies between two modes and is reported as
	// unknown, not rounded to either.
	for (const auto &c : cases)
		EXPECT_STREQ(i2c_freq_mode_string(c.hz), c.name) << c.hz;
}

} // namespace
