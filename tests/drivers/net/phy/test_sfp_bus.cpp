// SFP buses: the identification EEPROM rules over a table of module
// images, and the joining of a cage driver (a recording socket) with an
// upstream (a recording upstream) in either order, with its failures and
// the bus's life by reference.
#include "drivers/of/of_test.h"
#include "phy_test.h"

#include <zelvo/linkmode.h>
#include <zelvo/of.h>
#include <zelvo/platform_device.h>
#include <zelvo/property.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/sfp.h>

#include <string>
#include <vector>

using namespace phytest;

namespace {

// A module image from (offset, value) pairs.
struct sfp_eeprom_id image(std::initializer_list<std::pair<int, u8>> bytes)
{
	// Bytes that no pair names stay 0, so a test image carries just the codes it lists. The offset
	// indexes the array directly and must lie inside it; an offset given twice keeps the later
	// value.
	struct sfp_eeprom_id id = {};
	for (auto [at, v] : bytes)
		id.bytes[at] = v;
	return id;
}

std::vector<int> modes_of(const unsigned long *mask)
{
	// The scan goes upwards, so the result is in ascending order and can be compared with a sorted
	// list by ==.
	std::vector<int> out;
	for (int i = 0; i < (int)LINK_MODE_NBITS; i++)
		if (test_bit(i, mask))
			out.push_back(i);
	return out;
}

std::vector<int> ifaces_of(const unsigned long *mask)
{
	// Ascending like modes_of, which is why the expected interfaces are sorted before the
	// comparison.
	std::vector<int> out;
	for (int i = 0; i < PHY_INTERFACE_MODE_MAX; i++)
		if (test_bit(i, mask))
			out.push_back(i);
	return out;
}

class SfpEeprom : public PhyTest {};

// The modes a module image yields beside Autoneg and the pause bits, and the interfaces.
struct support_case {
	const char *what;
	struct sfp_eeprom_id id;
	// Leaves out the three bits that the test adds to every case; the order is free, since the
	// test sorts both lists.
	std::vector<int> modes;
	std::vector<int> ifaces;
};

// Checks whole masks, so a mode or interface too many fails a case just as a missing one does.
TEST_F(SfpEeprom, module_images_yield_their_link_modes_and_interfaces)
{
	using M = int;
	// Expected in every case, even for a module whose own codes yield nothing.
	const M base[] = {ETH_LINK_MODE_Autoneg, ETH_LINK_MODE_Pause, ETH_LINK_MODE_Asym_Pause};
	// The nominal rate counts in units of 100 MBd: 103 is 10300 MBd. The value 255 switches to 250
	// times byte 66, so 5 there gives 1250 MBd, 100 gives 25000 and 99 gives 24750, which already
	// misses the 25G window. Neighbouring rows sit on both sides of a limit, such as 13 and 14 for
	// BX10 or 30 and 31 for fibre channel.
	const support_case cases[] = {
		{"nominal 255 with byte 66 zero: no rate-derived modes",
		 image({{SFP_BR_NOMINAL, 255}, {SFP_BR_MAX, 0}, {SFP_BR_MIN, 50}, {SFP_CABLE_TECH, SFP_CABLE_PASSIVE}}),
		 {},
		 {}},
		{"passive cable at 10300 MBd, no margins: down to 0",
		 image({{SFP_BR_NOMINAL, 103}, {SFP_CABLE_TECH, SFP_CABLE_PASSIVE}}),
		 {ETH_LINK_MODE_2500baseX_Full, ETH_LINK_MODE_1000baseX_Full, ETH_LINK_MODE_10000baseCR_Full},
		 {PHY_INTERFACE_MODE_1000BASEX, PHY_INTERFACE_MODE_2500BASEX, PHY_INTERFACE_MODE_10GBASER}},
		{"active cable at 10300 MBd, no margins: only 10G",
		 image({{SFP_BR_NOMINAL, 103}, {SFP_CABLE_TECH, SFP_CABLE_ACTIVE}}),
		 {ETH_LINK_MODE_10000baseCR_Full},
		 {PHY_INTERFACE_MODE_10GBASER}},
		{"nominal 255: 250 x byte 66, margin from byte 67",
		 image({{SFP_BR_NOMINAL, 255}, {SFP_BR_MAX, 5}, {SFP_BR_MIN, 4}, {SFP_CABLE_TECH, SFP_CABLE_ACTIVE}}),
		 {ETH_LINK_MODE_1000baseX_Full},
		 {PHY_INTERFACE_MODE_1000BASEX}},
		{"1000BASE-SX", image({{SFP_ETH_COMPLIANCE, SFP_ETH_1000BASE_SX}}), {ETH_LINK_MODE_1000baseX_Full},
		 {PHY_INTERFACE_MODE_1000BASEX}},
		{"1000BASE-T", image({{SFP_ETH_COMPLIANCE, SFP_ETH_1000BASE_T}}),
		 {ETH_LINK_MODE_1000baseT_Half, ETH_LINK_MODE_1000baseT_Full},
		 {PHY_INTERFACE_MODE_SGMII, PHY_INTERFACE_MODE_1000BASEX}},
		{"BX10 at 1300 MBd, the last accepted minimum", image({{SFP_ETH_COMPLIANCE, SFP_ETH_BASE_BX10}, {SFP_BR_NOMINAL, 13}}),
		 {ETH_LINK_MODE_1000baseX_Full},
		 {PHY_INTERFACE_MODE_1000BASEX}},
		{"BX10 at 1400 MBd: too fast for gigabit, falls back on nothing",
		 image({{SFP_ETH_COMPLIANCE, SFP_ETH_BASE_BX10}, {SFP_BR_NOMINAL, 14}}),
		 {},
		 {}},
		{"PX at exactly 100 MBd", image({{SFP_ETH_COMPLIANCE, SFP_ETH_BASE_PX}, {SFP_BR_NOMINAL, 1}}),
		 {ETH_LINK_MODE_100baseFX_Full},
		 {PHY_INTERFACE_MODE_100BASEX}},
		{"10GBASE-SR and LR", image({{SFP_10GE_COMPLIANCE, SFP_10GE_SR | SFP_10GE_LR}}),
		 {ETH_LINK_MODE_10000baseSR_Full, ETH_LINK_MODE_10000baseLR_Full},
		 {PHY_INTERFACE_MODE_10GBASER}},
		{"active cable, limiting compliant", image({{SFP_CABLE_TECH, SFP_CABLE_ACTIVE}, {SFP_CABLE_COMPLIANCE, SFP_CABLE_LIMITING}}),
		 {ETH_LINK_MODE_10000baseCR_Full},
		 {PHY_INTERFACE_MODE_10GBASER}},
		{"passive cable, limiting bit alone counts for nothing",
		 image({{SFP_CABLE_TECH, SFP_CABLE_PASSIVE}, {SFP_CABLE_COMPLIANCE, SFP_CABLE_LIMITING}}),
		 {},
		 {}},
		{"25G AOC in its rate window", image({{SFP_EXT_COMPLIANCE, 0x01}, {SFP_BR_NOMINAL, 255}, {SFP_BR_MAX, 100}}),
		 {ETH_LINK_MODE_25000baseSR_Full},
		 {PHY_INTERFACE_MODE_25GBASER}},
		{"25G AOC below its rate window", image({{SFP_EXT_COMPLIANCE, 0x01}, {SFP_BR_NOMINAL, 255}, {SFP_BR_MAX, 99}}),
		 {},
		 {}},
		{"2.5GBASE-T", image({{SFP_EXT_COMPLIANCE, 0x1e}}), {ETH_LINK_MODE_2500baseT_Full},
		 {PHY_INTERFACE_MODE_2500BASEX}},
		{"fibre channel at nominal 31", image({{SFP_FC_SPEED, SFP_FC_SPEED_200}, {SFP_BR_NOMINAL, 31}}),
		 {ETH_LINK_MODE_2500baseX_Full, ETH_LINK_MODE_1000baseX_Full},
		 {PHY_INTERFACE_MODE_1000BASEX, PHY_INTERFACE_MODE_2500BASEX}},
		{"fibre channel at nominal 30", image({{SFP_FC_SPEED, SFP_FC_SPEED_100}, {SFP_BR_NOMINAL, 30}}),
		 {ETH_LINK_MODE_1000baseX_Full},
		 {PHY_INTERFACE_MODE_1000BASEX}},
		{"nothing named, 2500 MBd: the rate fallback", image({{SFP_BR_NOMINAL, 25}}), {ETH_LINK_MODE_2500baseX_Full},
		 {PHY_INTERFACE_MODE_2500BASEX}},
	};
	for (const support_case &c : cases) {
		SCOPED_TRACE(c.what);
		// Fresh masks for each case: sfp_parse_support adds its result to what the caller's masks
		// already hold, so bits of the previous case would show up here.
		DECLARE_LINK_MODES(support) = {};
		DECLARE_PHY_INTERFACE_MASK(ifaces) = {};
		sfp_parse_support(nullptr, &c.id, support, ifaces);
		// The wanted list is the case's own modes plus the base bits, sorted to match the
		// ascending order of modes_of.
		std::vector<int> want = c.modes;
		want.insert(want.end(), std::begin(base), std::end(base));
		std::sort(want.begin(), want.end());
		std::vector<int> want_if = c.ifaces;
		std::sort(want_if.begin(), want_if.end());
		EXPECT_EQ(modes_of(support), want);
		EXPECT_EQ(ifaces_of(ifaces), want_if);
	}
}

TEST_F(SfpEeprom, an_unknown_extended_code_warns_and_a_quirk_mends_the_modes)
{
	struct sfp_eeprom_id id = image({{SFP_EXT_COMPLIANCE, 0x42}, {SFP_ETH_COMPLIANCE, SFP_ETH_1000BASE_SX}});
	DECLARE_LINK_MODES(support) = {};
	DECLARE_PHY_INTERFACE_MASK(ifaces) = {};
	sfp_parse_support(nullptr, &id, support, ifaces);
	EXPECT_TRUE(logged("Unknown/unsupported extended compliance code: 0x42"));
	// The unknown code does not end the parse: the gigabit mode named by the Ethernet compliance
	// byte still comes out.
	EXPECT_TRUE(linkmode_test_bit(ETH_LINK_MODE_1000baseX_Full, support));

	// The quirk sees the module's own modes and interfaces, before they join the caller's.
	static const struct sfp_quirk quirk = {
		"VENDOR", "PART",
		[](const struct sfp_eeprom_id *, unsigned long *modes, unsigned long *interfaces) {
			linkmode_clear_bit(ETH_LINK_MODE_1000baseX_Full, modes);
			linkmode_set_bit(ETH_LINK_MODE_2500baseX_Full, modes);
			__set_bit(PHY_INTERFACE_MODE_2500BASEX, interfaces);
		},
		nullptr};
	// A zeroed bus on the stack that is never registered; the parser gets it just for its quirk.
	struct sfp_bus bus = {};
	bus.module_quirk = &quirk;
	// The masks still hold the first pass. Without clearing them 1000baseX would survive, because
	// the quirk removes it from the module's own modes and not from the caller's.
	linkmode_zero(support);
	bitmap_zero(ifaces, PHY_INTERFACE_MODE_MAX);
	sfp_parse_support(&bus, &id, support, ifaces);
	EXPECT_FALSE(linkmode_test_bit(ETH_LINK_MODE_1000baseX_Full, support));
	EXPECT_TRUE(linkmode_test_bit(ETH_LINK_MODE_2500baseX_Full, support));
	EXPECT_TRUE(test_bit(PHY_INTERFACE_MODE_2500BASEX, ifaces));
}

TEST_F(SfpEeprom, the_connector_gives_the_port)
{
	// mark is the single mode bit the port should set, or -1 when the mask must stay empty. With
	// connector 0x00 the Ethernet byte decides: 1000BASE-T makes it a twisted pair port,
	// 1000BASE-SX leaves PORT_OTHER.
	struct {
		u8 connector, eth;
		int port, mark;
	} cases[] = {
		{0x07, 0, PORT_FIBRE, ETH_LINK_MODE_FIBRE},
		{0x0d, 0, PORT_FIBRE, ETH_LINK_MODE_FIBRE},
		{0x22, 0, PORT_TP, ETH_LINK_MODE_TP},
		{0x21, 0, PORT_DA, -1},
		{0x00, SFP_ETH_1000BASE_T, PORT_TP, ETH_LINK_MODE_TP},
		{0x00, SFP_ETH_1000BASE_SX, PORT_OTHER, -1},
		{0x23, 0, PORT_OTHER, -1},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.connector);
		struct sfp_eeprom_id id = image({{SFP_CONNECTOR, c.connector}, {SFP_ETH_COMPLIANCE, c.eth}});
		DECLARE_LINK_MODES(mask) = {};
		EXPECT_EQ(sfp_parse_port(nullptr, &id, mask), c.port);
		EXPECT_EQ(modes_of(mask), c.mark < 0 ? std::vector<int>{} : std::vector<int>{c.mark});
		// The mask is optional: with null the port must come out the same.
		EXPECT_EQ(sfp_parse_port(nullptr, &id, nullptr), c.port);
	}
	// Has to stand before the 0x30 image, which logs this text. It shows that 0x00 and 0x23 end as
	// PORT_OTHER without a warning, unlike a connector id the parser does not know.
	EXPECT_FALSE(logged("unknown connector"));
	struct sfp_eeprom_id odd = image({{SFP_CONNECTOR, 0x30}});
	EXPECT_EQ(sfp_parse_port(nullptr, &odd, nullptr), PORT_OTHER);
	EXPECT_TRUE(logged("SFP: unknown connector id 0x30"));
}

TEST_F(SfpEeprom, a_phy_is_expected_on_copper_modules_only)
{
	// The cast binds the temporary image to a const reference so that its address can be taken;
	// the image lives until the end of this full expression, which covers the call.
	EXPECT_TRUE(sfp_may_have_phy(nullptr, &(const struct sfp_eeprom_id &)image({{SFP_ETH_COMPLIANCE, SFP_ETH_1000BASE_T}})));
	// 1000BASE-T wins over the DWDM identifier, which wins over the extended code.
	struct sfp_eeprom_id dwdm_t = image({{SFP_IDENTIFIER, SFP_IDENTIFIER_DWDM}, {SFP_ETH_COMPLIANCE, SFP_ETH_1000BASE_T}});
	EXPECT_TRUE(sfp_may_have_phy(nullptr, &dwdm_t));
	struct sfp_eeprom_id dwdm_10gt = image({{SFP_IDENTIFIER, SFP_IDENTIFIER_DWDM}, {SFP_EXT_COMPLIANCE, 0x16}});
	// Code 0x16 alone promises a PHY, as the loop below shows, so the false here can come just
	// from the DWDM identifier being looked at first.
	EXPECT_FALSE(sfp_may_have_phy(nullptr, &dwdm_10gt));
	for (u8 code : {0x16, 0x1c, 0x1d, 0x1e}) {
		struct sfp_eeprom_id id = image({{SFP_EXT_COMPLIANCE, code}});
		EXPECT_TRUE(sfp_may_have_phy(nullptr, &id)) << (int)code;
	}
	// Neither byte names a copper module here, so the extended code 0x1b must not count as one.
	struct sfp_eeprom_id sx = image({{SFP_ETH_COMPLIANCE, SFP_ETH_1000BASE_SX}, {SFP_EXT_COMPLIANCE, 0x1b}});
	EXPECT_FALSE(sfp_may_have_phy(nullptr, &sx));
}

TEST_F(SfpEeprom, the_interface_is_the_first_matching_rule)
{
	// From the second row on, each mask holds modes of two rules and the wanted interface belongs
	// to the faster one, which pins the order of the rules. For example, 100baseFX with 1000baseX
	// must give 1000BASEX; testing the slower rule first would give 100BASEX.
	struct {
		std::vector<int> modes;
		enum phy_interface_t want;
	} cases[] = {
		{{ETH_LINK_MODE_100baseFX_Full}, PHY_INTERFACE_MODE_100BASEX},
		{{ETH_LINK_MODE_100baseFX_Full, ETH_LINK_MODE_1000baseX_Full}, PHY_INTERFACE_MODE_1000BASEX},
		{{ETH_LINK_MODE_1000baseX_Full, ETH_LINK_MODE_1000baseT_Half}, PHY_INTERFACE_MODE_SGMII},
		{{ETH_LINK_MODE_1000baseT_Full, ETH_LINK_MODE_2500baseX_Full}, PHY_INTERFACE_MODE_2500BASEX},
		{{ETH_LINK_MODE_2500baseX_Full, ETH_LINK_MODE_5000baseT_Full}, PHY_INTERFACE_MODE_5GBASER},
		{{ETH_LINK_MODE_5000baseT_Full, ETH_LINK_MODE_10000baseT_Full}, PHY_INTERFACE_MODE_10GBASER},
		{{ETH_LINK_MODE_10000baseLRM_Full, ETH_LINK_MODE_25000baseKR_Full}, PHY_INTERFACE_MODE_25GBASER},
	};
	for (auto &c : cases) {
		DECLARE_LINK_MODES(mask) = {};
		for (int m : c.modes)
			linkmode_set_bit(m, mask);
		EXPECT_EQ(sfp_select_interface(nullptr, mask), c.want) << phy_modes(c.want);
	}
	// Checked before the mask below, which is the one meant to log this warning.
	EXPECT_FALSE(logged("Unable to ascertain link mode"));
	DECLARE_LINK_MODES(empty) = {};
	// The mask is not literally empty: Autoneg and 1000baseKX are set, but no rule matches them,
	// so the result is PHY_INTERFACE_MODE_NA with a warning.
	linkmode_set_bit(ETH_LINK_MODE_Autoneg, empty);
	linkmode_set_bit(ETH_LINK_MODE_1000baseKX_Full, empty);
	EXPECT_EQ(sfp_select_interface(nullptr, empty), PHY_INTERFACE_MODE_NA);
	EXPECT_TRUE(logged("Unable to ascertain link mode"));
}

// A cage driver and an upstream that record what reaches them, in one list.
struct recorder {
	// Sharing one list between both sides lets a test check the order of calls across them, such
	// as the link going down before the socket is attached.
	std::vector<std::string> calls;
	// What connect_phy returns: 0 accepts the PHY, a negative error makes the join fail.
	int connect_result = 0;
	struct sfp_socket_table socket = {};
	struct sfp_upstream_table upstream = {};
	// The bus handed over by the upstream's attach, and null again after its detach.
	struct sfp_bus *attached = nullptr;

	// The callbacks are lambdas without captures, so they convert to plain function pointers and
	// find their recorder through the private pointer. The bus keeps pointers to the recorder and
	// its tables, so the recorder must outlive its registrations.
	recorder()
	{
		socket.attach = [](void *c) { rec(c)->calls.push_back("socket attach"); };
		socket.detach = [](void *c) { rec(c)->calls.push_back("socket detach"); };
		socket.start = [](void *c) { rec(c)->calls.push_back("socket start"); };
		socket.stop = [](void *c) { rec(c)->calls.push_back("socket stop"); };
		socket.set_signal_rate = [](void *c, unsigned int r) {
			rec(c)->calls.push_back("socket rate " + std::to_string(r));
		};
		upstream.attach = [](void *u, struct sfp_bus *bus) {
			rec(u)->calls.push_back("up attach");
			rec(u)->attached = bus;
		};
		upstream.detach = [](void *u, struct sfp_bus *) {
			rec(u)->calls.push_back("up detach");
			rec(u)->attached = nullptr;
		};
		upstream.module_insert = [](void *u, const struct sfp_eeprom_id *id) {
			// Byte 0 tags the image in the list: an identifier of 3 is recorded as "up insert 3".
			rec(u)->calls.push_back("up insert " + std::to_string(id->bytes[0]));
			return 0;
		};
		upstream.module_start = [](void *u) {
			rec(u)->calls.push_back("up start");
			return 0;
		};
		upstream.link_down = [](void *u) { rec(u)->calls.push_back("up link down"); };
		upstream.link_up = [](void *u) { rec(u)->calls.push_back("up link up"); };
		upstream.connect_phy = [](void *u, struct phy_device *) {
			rec(u)->calls.push_back("up connect phy");
			return rec(u)->connect_result;
		};
		upstream.disconnect_phy = [](void *u) { rec(u)->calls.push_back("up disconnect phy"); };
	}
	// Valid because add_upstream and add_socket both register the recorder's own address as the
	// private pointer.
	static recorder *rec(void *p) { return (recorder *)p; }
};

class SfpBus : public PhyTest {
protected:
	static inline oftest::Blob *blob;
	static inline struct platform_device *cage;

	static void SetUpTestSuite()
	{
		PhyTest::SetUpTestSuite();
		// The blob and the cage are shared by the whole program; a second set-up of the suite must
		// not register the cage device again.
		if (blob)
			return;
		blob = new oftest::Blob(oftest::load(DTB_PHYLINK));
		ASSERT_NE(oftest::unflatten_live(*blob), nullptr);
		cage = platform_device_register_simple("sfp-cage", 0, nullptr, 0);
		ASSERT_FALSE(IS_ERR_OR_NULL(cage));
		// Gives the cage device the node that "/mac-sfp" refers to, so registering a socket on the
		// device and looking up from the port node lead to the same bus.
		cage->dev.fwnode = of_fwnode_handle(oftest::node_at("/sfp-cage"));
	}
	// The bus of the port node's cage, referenced.
	static struct sfp_bus *port_bus()
	{
		// Each successful call takes a reference that the caller has to give back with put().
		return sfp_bus_find_fwnode(of_fwnode_handle(oftest::node_at("/mac-sfp")));
	}
	static int add_upstream(struct sfp_bus *bus, recorder &r)
	{
		int ret = 0;
		// The result is written through a reference capture, so it can be read once run_as_task
		// has come back. The other helpers rely on the same.
		run_as_task([&] { ret = sfp_bus_add_upstream(bus, &r, &r.upstream); });
		return ret;
	}
	static struct sfp_bus *add_socket(recorder &r)
	{
		struct sfp_bus *bus = nullptr;
		run_as_task([&] { bus = sfp_register_socket(&cage->dev, &r, &r.socket); });
		return bus;
	}
	static void del_upstream(struct sfp_bus *bus)
	{
		run_as_task([&] { sfp_bus_del_upstream(bus); });
	}
	static void del_socket(struct sfp_bus *bus)
	{
		run_as_task([&] { sfp_unregister_socket(bus); });
	}
	static void put(struct sfp_bus *bus)
	{
		run_as_task([&] { sfp_bus_put(bus); });
	}
};

TEST_F(SfpBus, a_node_without_a_cage_has_no_bus)
{
	EXPECT_EQ(sfp_bus_find_fwnode(of_fwnode_handle(oftest::node_at("/mac-phy"))), nullptr);
}

TEST_F(SfpBus, the_upstream_first_waits_for_the_socket_then_sees_link_down_then_attach)
{
	recorder r;
	struct sfp_bus *bus = port_bus();
	ASSERT_FALSE(IS_ERR_OR_NULL(bus));
	ASSERT_EQ(add_upstream(bus, r), 0);
	// The upstream holds its own reference by now, so giving back the lookup's one leaves the bus
	// alive.
	put(bus);
	// Without a socket there is nothing to start yet; the bus just remembers it in started.
	run_as_task([&] { sfp_upstream_start(bus); });
	struct sfp_eeprom_id id = image({{SFP_IDENTIFIER, 3}});
	// Before the join an insert succeeds but reaches nobody, and it is not replayed later: the
	// list after the join has no "up insert".
	EXPECT_EQ(sfp_module_insert(bus, &id, nullptr), 0);
	EXPECT_TRUE(r.calls.empty());

	ASSERT_EQ(add_socket(r), bus);
	// The start made before the socket came reaches it at the join.
	EXPECT_EQ(r.calls, (std::vector<std::string>{"up link down", "socket attach", "socket start", "up attach"}));
	EXPECT_EQ(r.attached, bus);
	EXPECT_TRUE(bus->registered);

	r.calls.clear();
	EXPECT_EQ(sfp_module_insert(bus, &id, nullptr), 0);
	EXPECT_EQ(sfp_module_start(bus), 0);
	sfp_link_up(bus);
	sfp_upstream_set_signal_rate(bus, 1250000);
	EXPECT_EQ(r.calls, (std::vector<std::string>{"up insert 3", "up start", "up link up", "socket rate 1250000"}));

	r.calls.clear();
	del_socket(bus);
	// The upstream is detached first, while the socket still runs; the stop is there because the
	// bus had been started.
	EXPECT_EQ(r.calls, (std::vector<std::string>{"up detach", "socket stop", "socket detach"}));
	EXPECT_FALSE(bus->registered);
	// started follows the upstream's wish and not the state of the join, so it survives the loss
	// of the socket.
	EXPECT_TRUE(bus->started);

	// Re-joining starts the cage again: the upstream never stopped.
	r.calls.clear();
	ASSERT_EQ(add_socket(r), bus);
	EXPECT_EQ(r.calls, (std::vector<std::string>{"up link down", "socket attach", "socket start", "up attach"}));
	// Both sides leave, which drops the last references and keeps this bus from leaking into the
	// next test's counts.
	del_socket(bus);
	del_upstream(bus);
}

TEST_F(SfpBus, a_failing_phy_connect_leaves_the_bus_unjoined_and_the_late_side_cleared)
{
	recorder r;
	// A made-up address that is stored, compared and handed on; the recorder's connect_phy ignores
	// it, so it is never dereferenced here.
	struct phy_device *phy = (struct phy_device *)0x1000;
	struct sfp_bus *bus = add_socket(r);
	ASSERT_NE(bus, nullptr);
	// No upstream yet: the PHY is kept for it.
	EXPECT_EQ(sfp_add_phy(bus, phy), 0);
	EXPECT_EQ(bus->phydev, phy);

	r.connect_result = -EIO;
	struct sfp_bus *found = port_bus();
	ASSERT_EQ(found, bus);
	EXPECT_EQ(add_upstream(bus, r), -EIO);
	put(found);
	// The PHY is connected before either side is attached, so a failure there leaves no attach to
	// undo and none in the list.
	EXPECT_EQ(r.calls, (std::vector<std::string>{"up link down", "up connect phy"}));
	EXPECT_FALSE(bus->registered);
	EXPECT_EQ(bus->upstream_table, nullptr);
	EXPECT_EQ(bus->upstream, nullptr);
	// The side that was there first keeps its registration and may be joined again.
	EXPECT_EQ(bus->socket_table, &r.socket);

	// The other order: the socket is the late side and gets null.
	r.calls.clear();
	// The failed upstream gave its reference back and the lookup's was put above, so this drops
	// the last one.
	del_socket(bus);
	r.connect_result = 0;
	// Both references are gone: the bus was freed and this one is new.
	struct sfp_bus *b2 = port_bus();
	ASSERT_FALSE(IS_ERR_OR_NULL(b2));
	EXPECT_EQ(refcount_read(&b2->refs), 1u);
	ASSERT_EQ(add_upstream(b2, r), 0);
	put(b2);
	r.connect_result = -EIO;
	// Planted by hand, as no socket is present to report one, so that the join finds a PHY to
	// connect and fails on it.
	b2->phydev = phy;
	// A failed join gives null here, not an error pointer. The bus can still be read afterwards
	// because the upstream's reference keeps it.
	EXPECT_EQ(add_socket(r), nullptr);
	EXPECT_FALSE(b2->registered);
	EXPECT_EQ(b2->socket_table, nullptr);
	EXPECT_EQ(b2->cage, nullptr);
	EXPECT_EQ(b2->cage_dev, nullptr);
	EXPECT_EQ(b2->upstream, &r);
	// Taken out again so that the next join has no PHY to connect and succeeds without one.
	b2->phydev = nullptr;

	// Joined, a module PHY goes to the upstream and leaves with the socket.
	r.connect_result = 0;
	ASSERT_EQ(add_socket(r), b2);
	r.calls.clear();
	EXPECT_EQ(sfp_add_phy(b2, phy), 0);
	del_socket(b2);
	// There is no "socket stop", since this bus was never started. The PHY is disconnected last,
	// after both sides are detached.
	EXPECT_EQ(r.calls,
		  (std::vector<std::string>{"up connect phy", "up detach", "socket detach", "up disconnect phy"}));
	del_upstream(b2);
}

TEST_F(SfpBus, the_last_put_frees_the_bus_and_a_new_lookup_makes_a_fresh_one)
{
	recorder r;
	struct sfp_bus *a = port_bus(), *b = port_bus();
	ASSERT_FALSE(IS_ERR_OR_NULL(a));
	EXPECT_EQ(a, b);
	EXPECT_EQ(refcount_read(&a->refs), 2u);
	put(b);
	// Marks the bus: a fresh allocation starts zeroed.
	a->started = true;
	put(a);
	struct sfp_bus *c = port_bus();
	ASSERT_FALSE(IS_ERR_OR_NULL(c));
	EXPECT_EQ(refcount_read(&c->refs), 1u);
	// The new bus may sit at the old one's address, so comparing pointers would prove nothing; the
	// lost mark does.
	EXPECT_FALSE(c->started);
	put(c);
}

} // namespace
