// SFP buses: a bus per cage node, found or created by whichever side
// names the node first and freed with its last reference; the pair is
// joined once both the cage driver (socket) and the port behind it
// (upstream) are present, and module events are forwarded between them.
// The identification EEPROM rules live here too, since both a link
// manager and a PHY with a cage behind it need them.
#include <zelvo/sfp.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/mutex.h>
#include <zelvo/property.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/device.h>
#include <zelvo/linkmode.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>

// Pairs the driver of a module cage with the network port behind it, and decodes a module's
// identification bytes into a port type, link modes and PHY interfaces. Each side stores its
// callback table and private pointer in the shared bus under the rtnl lock, and whichever comes
// second runs sfp_join, which sets registered. While that flag is set, start, stop and rate
// requests travel from upstream to socket, and module, link and PHY events travel back. Removing
// either side runs sfp_separate before that side's pointers are cleared. The parsers work without
// a pair and use the bus for its warning device and module quirk.
static LIST_HEAD(sfp_bus_list);
// Guards the list and the last reference drop.
static DEFINE_MUTEX(sfp_bus_lock);

// The bus of a cage node, referenced: an existing one, or a new one at
// the head of the list; null when the allocation failed.
static struct sfp_bus *sfp_bus_lookup(const struct fwnode_handle *fwnode)
{
	struct sfp_bus *sfp, *new_bus, *found = nullptr;

	// Allocated outside the lock, dropped when the node has a bus already.
	new_bus = (struct sfp_bus *)kzalloc(sizeof(*new_bus), GFP_KERNEL);
	mutex_lock(&sfp_bus_lock);
	// Search and insertion share one critical section, so two callers naming the same node at once
	// cannot both add a bus.
	list_for_each_entry(sfp, &sfp_bus_list, node) {
		if (sfp->fwnode == fwnode) {
			// A listed bus has a nonzero count here, because the final drop and the unlinking in
			// sfp_bus_put happen under this same lock.
			refcount_inc(&sfp->refs);
			found = sfp;
			break;
		}
	}
	// A failed allocation matters just when the search found nothing; an existing bus is returned
	// regardless.
	if (!found && new_bus) {
		refcount_set(&new_bus->refs, 1);
		new_bus->fwnode = const_cast<struct fwnode_handle *>(fwnode);
		list_add(&new_bus->node, &sfp_bus_list);
		found = new_bus;
		// The list owns the bus now, so the kfree below receives null and does nothing.
		new_bus = nullptr;
	}
	mutex_unlock(&sfp_bus_lock);
	kfree(new_bus);
	return found;
}

// Returns null when the node names no cage or the cage is disabled, an error pointer on failure,
// and otherwise a bus whose reference the caller must give back with sfp_bus_put.
struct sfp_bus *sfp_bus_find_fwnode(const struct fwnode_handle *fwnode)
{
	struct fwnode_reference_args ref;
	struct sfp_bus *bus;
	int ret;

	ret = fwnode_property_get_reference_args(fwnode, "sfp", nullptr, 0, 0, &ref);
	if (ret == -ENOENT)
		return nullptr;
	if (ret < 0)
		return (struct sfp_bus *)ERR_PTR(ret);
	// From here on the reference node is held, so both ways out have to put it.
	if (!fwnode_device_is_available(ref.fwnode)) {
		fwnode_handle_put(ref.fwnode);
		return nullptr;
	}
	bus = sfp_bus_lookup(ref.fwnode);
	fwnode_handle_put(ref.fwnode);
	// Null already means "no cage", so a failed lookup is turned into an error pointer to stay
	// distinguishable.
	return bus ? bus : (struct sfp_bus *)ERR_PTR(-ENOMEM);
}

// Accepts null, so the "no cage" result of sfp_bus_find_fwnode can be passed straight in.
void sfp_bus_put(struct sfp_bus *bus)
{
	if (!bus)
		return;
	// The lock is taken just for the drop that reaches zero, and the bus leaves the list before it
	// is freed, so no lookup can find it in between.
	if (refcount_dec_and_mutex_lock(&bus->refs, &sfp_bus_lock)) {
		list_del(&bus->node);
		mutex_unlock(&sfp_bus_lock);
		kfree(bus);
	}
}

namespace {

// Connector codes and the port each reports; a "mark" of -1 adds no mode.
struct sfp_connector_port {
	u8 code;
	u8 port;
	int mark;
};
constexpr sfp_connector_port sfp_connector_ports[] = {
	{0x01, PORT_FIBRE, ETH_LINK_MODE_FIBRE}, // SC
	{0x06, PORT_FIBRE, ETH_LINK_MODE_FIBRE}, // Fiberjack
	{0x07, PORT_FIBRE, ETH_LINK_MODE_FIBRE}, // LC
	{0x08, PORT_FIBRE, ETH_LINK_MODE_FIBRE}, // MT-RJ
	{0x09, PORT_FIBRE, ETH_LINK_MODE_FIBRE}, // MU
	{0x0b, PORT_FIBRE, ETH_LINK_MODE_FIBRE}, // optical pigtail
	{0x0c, PORT_FIBRE, ETH_LINK_MODE_FIBRE}, // MPO 1x12
	{0x0d, PORT_FIBRE, ETH_LINK_MODE_FIBRE}, // MPO 2x16
	{0x22, PORT_TP, ETH_LINK_MODE_TP},       // RJ45
	{0x21, PORT_DA, -1},                     // copper pigtail
	{0x0a, PORT_OTHER, -1},
	{0x20, PORT_OTHER, -1},
	{0x23, PORT_OTHER, -1},
	{0x24, PORT_OTHER, -1},
};
static_assert(sizeof(sfp_connector_ports) / sizeof(sfp_connector_ports[0]) == 14);

// Extended compliance codes: the modes and the interface each adds;
// "rated" rows only count when the rates reach 25 to 28 GBd.
struct sfp_ext_compliance {
	u8 code;
	bool rated;
	int modes[3];
	// PHY_INTERFACE_MODE_NA here means the row contributes modes but no interface bit.
	enum phy_interface_t interface;
};
// Code 0x00 has an empty row so that a module naming no extended code does not trigger the
// unknown-code warning.
constexpr sfp_ext_compliance sfp_ext_compliances[] = {
	{0x00, false, {-1, -1, -1}, PHY_INTERFACE_MODE_NA},
	{0x01, true, {ETH_LINK_MODE_25000baseSR_Full, -1, -1}, PHY_INTERFACE_MODE_25GBASER},
	{0x02, false, {ETH_LINK_MODE_100000baseSR4_Full, ETH_LINK_MODE_25000baseSR_Full, -1},
	 PHY_INTERFACE_MODE_25GBASER},
	{0x03, false, {ETH_LINK_MODE_100000baseLR4_ER4_Full, -1, -1}, PHY_INTERFACE_MODE_NA},
	{0x04, false, {ETH_LINK_MODE_100000baseLR4_ER4_Full, -1, -1}, PHY_INTERFACE_MODE_NA},
	{0x0b, false, {ETH_LINK_MODE_100000baseCR4_Full, ETH_LINK_MODE_25000baseCR_Full, -1},
	 PHY_INTERFACE_MODE_25GBASER},
	{0x0c, false, {ETH_LINK_MODE_25000baseCR_Full, -1, -1}, PHY_INTERFACE_MODE_25GBASER},
	{0x0d, false, {ETH_LINK_MODE_25000baseCR_Full, -1, -1}, PHY_INTERFACE_MODE_25GBASER},
	{0x16, false, {ETH_LINK_MODE_10000baseT_Full, -1, -1}, PHY_INTERFACE_MODE_10GBASER},
	{0x1c, false, {ETH_LINK_MODE_10000baseT_Full, -1, -1}, PHY_INTERFACE_MODE_10GBASER},
	{0x1d, false, {ETH_LINK_MODE_5000baseT_Full, -1, -1}, PHY_INTERFACE_MODE_5GBASER},
	{0x1e, false, {ETH_LINK_MODE_2500baseT_Full, -1, -1}, PHY_INTERFACE_MODE_2500BASEX},
};
static_assert(sizeof(sfp_ext_compliances) / sizeof(sfp_ext_compliances[0]) == 12);

// sfp_select_interface's rules, first match wins.
struct sfp_iface_rule {
	// One listed mode present in the mask is enough for a match; -1 fills unused slots.
	int modes[6];
	enum phy_interface_t interface;
};
// Rows run from the fastest interface to the slowest, so a mask holding both 10000baseSR and
// 1000baseX yields 10GBASER. Moving a row changes what modules with several modes get.
constexpr sfp_iface_rule sfp_iface_rules[] = {
	{{ETH_LINK_MODE_25000baseCR_Full, ETH_LINK_MODE_25000baseKR_Full, ETH_LINK_MODE_25000baseSR_Full, -1, -1, -1},
	 PHY_INTERFACE_MODE_25GBASER},
	{{ETH_LINK_MODE_10000baseCR_Full, ETH_LINK_MODE_10000baseSR_Full, ETH_LINK_MODE_10000baseLR_Full,
	  ETH_LINK_MODE_10000baseLRM_Full, ETH_LINK_MODE_10000baseER_Full, ETH_LINK_MODE_10000baseT_Full},
	 PHY_INTERFACE_MODE_10GBASER},
	{{ETH_LINK_MODE_5000baseT_Full, -1, -1, -1, -1, -1}, PHY_INTERFACE_MODE_5GBASER},
	{{ETH_LINK_MODE_2500baseX_Full, -1, -1, -1, -1, -1}, PHY_INTERFACE_MODE_2500BASEX},
	{{ETH_LINK_MODE_1000baseT_Half, ETH_LINK_MODE_1000baseT_Full, -1, -1, -1, -1}, PHY_INTERFACE_MODE_SGMII},
	{{ETH_LINK_MODE_1000baseX_Full, -1, -1, -1, -1, -1}, PHY_INTERFACE_MODE_1000BASEX},
	{{ETH_LINK_MODE_100baseFX_Full, -1, -1, -1, -1, -1}, PHY_INTERFACE_MODE_100BASEX},
};
static_assert(sizeof(sfp_iface_rules) / sizeof(sfp_iface_rules[0]) == 7);

// Tolerates a null bus so that the parsers can be called without one.
const struct device *sfp_cage_dev(const struct sfp_bus *bus) { return bus ? bus->cage_dev : nullptr; }

// The mode must be a real bit number: the cast would turn the tables' -1 filler into a huge index,
// so table users test for it first.
void sfp_add_mode(unsigned long *modes, unsigned long *interfaces, int mode, enum phy_interface_t interface)
{
	linkmode_set_bit((unsigned int)mode, modes);
	__set_bit(interface, interfaces);
}

} // namespace

// The mask is optional and bits are just added to it. Connector 0x07 returns PORT_FIBRE and sets
// the fibre bit, while 0x21 returns PORT_DA and leaves the mask alone.
int sfp_parse_port(struct sfp_bus *bus, const struct sfp_eeprom_id *id, unsigned long *mask)
{
	u8 code = id->bytes[SFP_CONNECTOR];

	if (code == 0x00) {
		// Unspecified: a 1000BASE-T module is still a twisted-pair port.
		if (!(id->bytes[SFP_ETH_COMPLIANCE] & SFP_ETH_1000BASE_T))
			return PORT_OTHER;
		if (mask)
			linkmode_set_bit(ETH_LINK_MODE_TP, mask);
		return PORT_TP;
	}
	for (const sfp_connector_port &row : sfp_connector_ports) {
		if (row.code != code)
			continue;
		if (mask && row.mark >= 0)
			linkmode_set_bit((unsigned int)row.mark, mask);
		return row.port;
	}
	dev_warn(sfp_cage_dev(bus), "SFP: unknown connector id 0x%02x\n", code);
	return PORT_OTHER;
}

// The 1000BASE-T bit is tested first and wins even for a DWDM identifier; for such a module
// without that bit, the extended code is not consulted.
bool sfp_may_have_phy(struct sfp_bus *bus, const struct sfp_eeprom_id *id)
{
	(void)bus;
	if (id->bytes[SFP_ETH_COMPLIANCE] & SFP_ETH_1000BASE_T)
		return true;
	if (id->bytes[SFP_IDENTIFIER] == SFP_IDENTIFIER_DWDM)
		return false;
	// These are the codes whose rows in sfp_ext_compliances carry a twisted-pair baseT mode, so a
	// new row of that sort needs a case here as well.
	switch (id->bytes[SFP_EXT_COMPLIANCE]) {
	case 0x16:
	case 0x1c:
	case 0x1d:
	case 0x1e:
		return true;
	default:
		return false;
	}
}

// Modes are gathered in a local bitmap and merged into support at the end, so bits the caller
// already had there cannot suppress the rate fallback. Interfaces go directly into the caller's
// bitmap.
void sfp_parse_support(struct sfp_bus *bus, const struct sfp_eeprom_id *id, unsigned long *support,
		       unsigned long *interfaces)
{
	const u8 *b = id->bytes;
	// All three stay zero when the module states no rate, which makes the rate windows below fail
	// on their upper bound.
	u32 nominal = 0, min = 0, max = 0;
	DECLARE_LINK_MODES(modes) = {};
	bool passive = b[SFP_CABLE_TECH] & SFP_CABLE_PASSIVE;
	bool active = b[SFP_CABLE_TECH] & SFP_CABLE_ACTIVE;
	u8 eth = b[SFP_ETH_COMPLIANCE];

	// Rates in MBd; unsigned 32-bit, so a margin past the nominal rate
	// wraps min high, as the module's own figures say.
	if (b[SFP_BR_NOMINAL] == SFP_BR_NOMINAL_EXT) {
		if (b[SFP_BR_MAX]) {
			// In the extended form SFP_BR_MAX holds the rate in units of 250 MBd and SFP_BR_MIN a
			// margin in percent for both directions. Bytes 103 and 5 give nominal 25750, margin
			// 1287, and a range of 24463 to 27037.
			nominal = 250u * b[SFP_BR_MAX];
			u32 margin = nominal * b[SFP_BR_MIN] / 100u;
			max = nominal + margin;
			min = nominal - margin;
		}
	} else if (b[SFP_BR_NOMINAL]) {
		// In the plain form the two bytes are separate percentages above and below nominal. A
		// nominal byte of 103 with 5 and 5 gives 10300, at most 10815 and at least 9785.
		nominal = 100u * b[SFP_BR_NOMINAL];
		max = nominal + (u32)b[SFP_BR_NOMINAL] * b[SFP_BR_MAX];
		min = nominal - (u32)b[SFP_BR_NOMINAL] * b[SFP_BR_MIN];
	}
	// A passive cable carries any rate up to its nominal one.
	if (b[SFP_BR_NOMINAL] && min == max && passive)
		min = 0;

	if (b[SFP_10GE_COMPLIANCE] & SFP_10GE_SR)
		sfp_add_mode(modes, interfaces, ETH_LINK_MODE_10000baseSR_Full, PHY_INTERFACE_MODE_10GBASER);
	if (b[SFP_10GE_COMPLIANCE] & SFP_10GE_LR)
		sfp_add_mode(modes, interfaces, ETH_LINK_MODE_10000baseLR_Full, PHY_INTERFACE_MODE_10GBASER);
	if (b[SFP_10GE_COMPLIANCE] & SFP_10GE_LRM)
		sfp_add_mode(modes, interfaces, ETH_LINK_MODE_10000baseLRM_Full, PHY_INTERFACE_MODE_10GBASER);
	if (b[SFP_10GE_COMPLIANCE] & SFP_10GE_ER)
		sfp_add_mode(modes, interfaces, ETH_LINK_MODE_10000baseER_Full, PHY_INTERFACE_MODE_10GBASER);

	if (eth & (SFP_ETH_1000BASE_SX | SFP_ETH_1000BASE_LX | SFP_ETH_1000BASE_CX))
		sfp_add_mode(modes, interfaces, ETH_LINK_MODE_1000baseX_Full, PHY_INTERFACE_MODE_1000BASEX);
	// The two calls name different interfaces, so a 1000BASE-T module offers both 1000BASE-X and
	// SGMII.
	if (eth & SFP_ETH_1000BASE_T) {
		sfp_add_mode(modes, interfaces, ETH_LINK_MODE_1000baseT_Half, PHY_INTERFACE_MODE_1000BASEX);
		sfp_add_mode(modes, interfaces, ETH_LINK_MODE_1000baseT_Full, PHY_INTERFACE_MODE_SGMII);
	}
	// PX and BX10 do not tell the speed by themselves, so the module's rate range must overlap
	// 1200 to 1300 MBd; the 100 Mbit case below asks for a nominal rate of exactly 100.
	if ((eth & (SFP_ETH_BASE_PX | SFP_ETH_BASE_BX10)) && min <= 1300 && max >= 1200)
		sfp_add_mode(modes, interfaces, ETH_LINK_MODE_1000baseX_Full, PHY_INTERFACE_MODE_1000BASEX);
	if ((eth & (SFP_ETH_100BASE_FX | SFP_ETH_100BASE_LX)) ||
	    ((eth & (SFP_ETH_BASE_PX | SFP_ETH_BASE_BX10)) && nominal == 100))
		sfp_add_mode(modes, interfaces, ETH_LINK_MODE_100baseFX_Full, PHY_INTERFACE_MODE_100BASEX);

	// Cables qualify by overlap with each rate window. A passive cable with nominal byte 103 and
	// no margins has the range 0 to 10300 and gets 10G, 2.5G and 1G; an active one with the same
	// bytes has 10300 to 10300 and gets just 10G.
	if ((active || passive) && nominal) {
		if (min <= 12000 && max >= 10300)
			sfp_add_mode(modes, interfaces, ETH_LINK_MODE_10000baseCR_Full, PHY_INTERFACE_MODE_10GBASER);
		if (min <= 3200 && max >= 3100)
			sfp_add_mode(modes, interfaces, ETH_LINK_MODE_2500baseX_Full, PHY_INTERFACE_MODE_2500BASEX);
		if (min <= 1300 && max >= 1200)
			sfp_add_mode(modes, interfaces, ETH_LINK_MODE_1000baseX_Full, PHY_INTERFACE_MODE_1000BASEX);
	}
	// The compliance bits grant 10G even when the cable states no rate; the limiting bit counts
	// for active cables alone.
	if ((passive && (b[SFP_CABLE_COMPLIANCE] & SFP_CABLE_APPENDIX_E)) ||
	    (active && (b[SFP_CABLE_COMPLIANCE] & (SFP_CABLE_APPENDIX_E | SFP_CABLE_LIMITING))))
		sfp_add_mode(modes, interfaces, ETH_LINK_MODE_10000baseCR_Full, PHY_INTERFACE_MODE_10GBASER);

	const sfp_ext_compliance *ext = nullptr;
	for (const sfp_ext_compliance &row : sfp_ext_compliances)
		if (row.code == b[SFP_EXT_COMPLIANCE])
			ext = &row;
	if (!ext)
		dev_warn(sfp_cage_dev(bus), "Unknown/unsupported extended compliance code: 0x%02x\n",
			 b[SFP_EXT_COMPLIANCE]);
	else if (!ext->rated || (min <= 28000 && max >= 25000)) {
		// A rated row gets here just when the rate range overlaps 25000 to 28000 MBd, as 24463 to
		// 27037 does.
		for (int m : ext->modes)
			if (m >= 0)
				linkmode_set_bit((unsigned int)m, modes);
		if (ext->interface != PHY_INTERFACE_MODE_NA)
			__set_bit(ext->interface, interfaces);
	}

	// This test uses the raw nominal byte in units of 100 MBd and has no upper limit, so a byte of
	// 42 adds both 2500baseX and 1000baseX.
	if (b[SFP_FC_SPEED] & (SFP_FC_SPEED_100 | SFP_FC_SPEED_200 | SFP_FC_SPEED_400)) {
		if (b[SFP_BR_NOMINAL] >= 31)
			sfp_add_mode(modes, interfaces, ETH_LINK_MODE_2500baseX_Full, PHY_INTERFACE_MODE_2500BASEX);
		if (b[SFP_BR_NOMINAL] >= 12)
			sfp_add_mode(modes, interfaces, ETH_LINK_MODE_1000baseX_Full, PHY_INTERFACE_MODE_1000BASEX);
	}

	// Nothing named: fall back on what the rates alone allow.
	if (linkmode_empty(modes) && nominal) {
		// The 2500baseX window opens at 2500 here, lower than the 3100 asked of cables, so a plain
		// nominal byte of 25 is accepted.
		if (min <= 1300 && max >= 1200)
			sfp_add_mode(modes, interfaces, ETH_LINK_MODE_1000baseX_Full, PHY_INTERFACE_MODE_1000BASEX);
		if (min <= 3200 && max >= 2500)
			sfp_add_mode(modes, interfaces, ETH_LINK_MODE_2500baseX_Full, PHY_INTERFACE_MODE_2500BASEX);
	}

	// These bits have to come after the emptiness test above, since setting them earlier would
	// keep the fallback from running.
	linkmode_set_bit(ETH_LINK_MODE_Autoneg, modes);
	linkmode_set_bit(ETH_LINK_MODE_Pause, modes);
	linkmode_set_bit(ETH_LINK_MODE_Asym_Pause, modes);
	// The quirk runs last and sees the complete result for this module, before it is merged with
	// the caller's modes.
	if (bus && bus->module_quirk && bus->module_quirk->modes)
		bus->module_quirk->modes(id, modes, interfaces);
	linkmode_or(support, support, modes);
}

// Looks for the first rule with a mode in the mask; rule order outranks the order of modes inside
// a row. PHY_INTERFACE_MODE_NA means that no rule matched.
enum phy_interface_t sfp_select_interface(struct sfp_bus *bus, const unsigned long *mask)
{
	for (const sfp_iface_rule &rule : sfp_iface_rules)
		for (int m : rule.modes)
			if (m >= 0 && linkmode_test_bit((unsigned int)m, mask))
				return rule.interface;
	dev_warn(sfp_cage_dev(bus), "Unable to ascertain link mode\n");
	return PHY_INTERFACE_MODE_NA;
}

// Both sides present: the upstream first sees the module's link down,
// then a module PHY already found, then the attach.
static int sfp_join(struct sfp_bus *bus)
{
	const struct sfp_upstream_table *up = bus->upstream_table;

	if (up) {
		if (up->link_down)
			up->link_down(bus->upstream);
		// sfp_add_phy records a PHY even while no pair is joined; this is where the upstream
		// finally gets it.
		if (bus->phydev && up->connect_phy) {
			int ret = up->connect_phy(bus->upstream, bus->phydev);

			// Returning before registered is set means nothing was attached yet, so the callers
			// have just their own pointers to reset.
			if (ret)
				return ret;
		}
	}
	// Set before the attach callbacks, because events the socket raises from within them are
	// dropped by sfp_joined_upstream until the flag is true.
	bus->registered = true;
	bus->socket_table->attach(bus->cage);
	// Catches up on an sfp_upstream_start that came before the cage driver.
	if (bus->started)
		bus->socket_table->start(bus->cage);
	if (up && up->attach)
		up->attach(bus->upstream, bus);
	return 0;
}

// Does nothing for a pair whose join failed. The flag stays set during the callbacks, so events
// raised while the socket detaches still reach the upstream.
static void sfp_separate(struct sfp_bus *bus)
{
	const struct sfp_upstream_table *up = bus->upstream_table;

	if (bus->registered) {
		if (up && up->detach)
			up->detach(bus->upstream, bus);
		if (bus->started)
			bus->socket_table->stop(bus->cage);
		bus->socket_table->detach(bus->cage);
		// Tested after the socket's detach: if that led to sfp_remove_phy, phydev is null by now
		// and the PHY is not disconnected twice.
		if (bus->phydev && up && up->disconnect_phy)
			up->disconnect_phy(bus->upstream);
	}
	// The started flag is kept, so a cage driver that registers again later is started by
	// sfp_join.
	bus->registered = false;
}

// A null bus counts as success, so a port without a cage needs no special case. Without a socket
// the upstream is just recorded, and sfp_register_socket joins later.
int sfp_bus_add_upstream(struct sfp_bus *bus, void *upstream, const struct sfp_upstream_table *table)
{
	int ret = 0;

	if (!bus)
		return 0;
	rtnl_lock();
	// The upstream holds a reference of its own, so the caller can put the one it got from the
	// lookup.
	refcount_inc(&bus->refs);
	bus->upstream_table = table;
	bus->upstream = upstream;
	if (bus->socket_table) {
		ret = sfp_join(bus);
		if (ret) {
			// Cleared so that a cage driver registering later does not join with an upstream that
			// has failed.
			bus->upstream_table = nullptr;
			bus->upstream = nullptr;
		}
	}
	rtnl_unlock();
	if (ret)
		sfp_bus_put(bus);
	return ret;
}

// Separation comes before the pointers are cleared because its callbacks use them; the upstream's
// reference goes last, as it may free the bus.
void sfp_bus_del_upstream(struct sfp_bus *bus)
{
	if (!bus)
		return;
	rtnl_lock();
	if (bus->socket_table)
		sfp_separate(bus);
	bus->upstream_table = nullptr;
	bus->upstream = nullptr;
	rtnl_unlock();
	sfp_bus_put(bus);
}

void sfp_upstream_start(struct sfp_bus *bus)
{
	if (bus->registered)
		bus->socket_table->start(bus->cage);
	// Recorded even when no pair is joined, for sfp_join to act on.
	bus->started = true;
}

void sfp_upstream_stop(struct sfp_bus *bus)
{
	if (bus->registered)
		bus->socket_table->stop(bus->cage);
	bus->started = false;
}

// Unlike the started state, a rate passed while no pair is joined is not kept for later.
void sfp_upstream_set_signal_rate(struct sfp_bus *bus, unsigned int rate_kbd)
{
	if (bus->registered)
		bus->socket_table->set_signal_rate(bus->cage, rate_kbd);
}

// This and the two EEPROM readers below use the socket table without a check, so the cage driver
// must be registered when they are called.
int sfp_get_module_info(struct sfp_bus *bus, struct ethtool_modinfo *modinfo)
{
	return bus->socket_table->module_info(bus->cage, modinfo);
}

int sfp_get_module_eeprom(struct sfp_bus *bus, struct ethtool_eeprom *ee, u8 *buf)
{
	return bus->socket_table->module_eeprom(bus->cage, ee, buf);
}

int sfp_get_module_eeprom_by_page(struct sfp_bus *bus, const struct ethtool_module_eeprom *page,
				  struct netlink_ext_ack *extack)
{
	return bus->socket_table->module_eeprom_by_page(bus->cage, page, extack);
}

// The returned bus keeps the lookup's reference until sfp_unregister_socket. Null stands for a
// failed allocation as well as a failed join.
struct sfp_bus *sfp_register_socket(struct device *dev, void *cage, const struct sfp_socket_table *table)
{
	struct sfp_bus *bus = sfp_bus_lookup(__dev_fwnode(dev));
	int ret = 0;

	if (!bus)
		return nullptr;
	rtnl_lock();
	bus->cage_dev = dev;
	bus->cage = cage;
	bus->socket_table = table;
	if (bus->upstream_table) {
		ret = sfp_join(bus);
		if (ret) {
			// The upstream stays recorded, so a later registration of the cage can try the join
			// again.
			bus->cage_dev = nullptr;
			bus->cage = nullptr;
			bus->socket_table = nullptr;
		}
	}
	rtnl_unlock();
	if (ret) {
		sfp_bus_put(bus);
		return nullptr;
	}
	return bus;
}

// Takes a non-null bus; the cage pointers are cleared after the separation, which still passes
// them to the socket callbacks.
void sfp_unregister_socket(struct sfp_bus *bus)
{
	rtnl_lock();
	if (bus->upstream_table)
		sfp_separate(bus);
	bus->cage_dev = nullptr;
	bus->cage = nullptr;
	bus->socket_table = nullptr;
	rtnl_unlock();
	sfp_bus_put(bus);
}

// The upstream's table when the pair is joined, else null.
static const struct sfp_upstream_table *sfp_joined_upstream(const struct sfp_bus *bus)
{
	return bus->registered ? bus->upstream_table : nullptr;
}

int sfp_module_insert(struct sfp_bus *bus, const struct sfp_eeprom_id *id, const struct sfp_quirk *quirk)
{
	const struct sfp_upstream_table *up = sfp_joined_upstream(bus);

	// Stored before the upstream is told, so that an sfp_parse_support call made from its
	// module_insert applies the quirk. It is kept even with no pair joined.
	bus->module_quirk = quirk;
	return up && up->module_insert ? up->module_insert(bus->upstream, id) : 0;
}

void sfp_module_remove(struct sfp_bus *bus)
{
	const struct sfp_upstream_table *up = sfp_joined_upstream(bus);

	if (up && up->module_remove)
		up->module_remove(bus->upstream);
	// Dropped after the callback, so the quirk is still in force while the upstream handles the
	// removal.
	bus->module_quirk = nullptr;
}

int sfp_module_start(struct sfp_bus *bus)
{
	const struct sfp_upstream_table *up = sfp_joined_upstream(bus);

	return up && up->module_start ? up->module_start(bus->upstream) : 0;
}

void sfp_module_stop(struct sfp_bus *bus)
{
	const struct sfp_upstream_table *up = sfp_joined_upstream(bus);

	if (up && up->module_stop)
		up->module_stop(bus->upstream);
}

void sfp_link_up(struct sfp_bus *bus)
{
	const struct sfp_upstream_table *up = sfp_joined_upstream(bus);

	if (up && up->link_up)
		up->link_up(bus->upstream);
}

void sfp_link_down(struct sfp_bus *bus)
{
	const struct sfp_upstream_table *up = sfp_joined_upstream(bus);

	if (up && up->link_down)
		up->link_down(bus->upstream);
}

// Without a joined pair or a connect_phy callback this succeeds and the PHY is just remembered; a
// PHY the upstream refuses is not recorded.
int sfp_add_phy(struct sfp_bus *bus, struct phy_device *phy)
{
	const struct sfp_upstream_table *up = sfp_joined_upstream(bus);
	int ret = 0;

	if (up && up->connect_phy)
		ret = up->connect_phy(bus->upstream, phy);
	if (!ret)
		bus->phydev = phy;
	return ret;
}

void sfp_remove_phy(struct sfp_bus *bus)
{
	const struct sfp_upstream_table *up = sfp_joined_upstream(bus);

	if (up && up->disconnect_phy)
		up->disconnect_phy(bus->upstream);
	bus->phydev = nullptr;
}
