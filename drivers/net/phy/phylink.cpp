// The link manager of a MAC port: the instance, the capability and
// link-mode validation of the MAC's interface modes, the major
// reconfiguration of MAC and PCS, and the resolve work that decides the
// link in process context and reports it to the MAC and the stack.
//
// Everything that learns of a link change (the PHY, the link GPIO, the
// poll timer, the MAC and the PCS) only queues the resolve work; the work
// alone talks to the MAC, under state_mutex, so reports never cross.
#include "phylink_internal.h"

#include <zelvo/bitops.h>
#include <zelvo/bug.h>
#include <zelvo/device.h>
#include <zelvo/dump_stack.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/gpio/consumer.h>
#include <zelvo/init.h>
#include <zelvo/interrupt.h>
#include <zelvo/jiffies.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/sfp.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/timer.h>

#include <stdarg.h>

// The configuration entry points run under RTNL; unheld, each call site
// warns once with this file's name and goes on.
#define PHYLINK_ASSERT_RTNL()                                                                                      \
	WARN_ONCE(!rtnl_is_locked(), "RTNL: assertion failed at %s (%d)\n", "drivers/net/phy/phylink", __LINE__)

namespace {

// The capability row of one speed and duplex.
struct phylink_speed_cap {
	// A single CAP bit, used both to look up a speed and duplex and to strip speeds above a limit.
	unsigned long cap;
	int speed;
	int duplex;
};
// Descending speed, full before half: the first match of a pair is its capability.
constexpr phylink_speed_cap phylink_speed_caps_table[] = {
	{CAP_400000FD, 400000, DUPLEX_FULL}, {CAP_200000FD, 200000, DUPLEX_FULL}, {CAP_100000FD, 100000, DUPLEX_FULL},
	{CAP_56000FD, 56000, DUPLEX_FULL},   {CAP_50000FD, 50000, DUPLEX_FULL},   {CAP_40000FD, 40000, DUPLEX_FULL},
	{CAP_25000FD, 25000, DUPLEX_FULL},   {CAP_20000FD, 20000, DUPLEX_FULL},   {CAP_10000FD, 10000, DUPLEX_FULL},
	{CAP_5000FD, 5000, DUPLEX_FULL},     {CAP_2500FD, 2500, DUPLEX_FULL},     {CAP_1000FD, 1000, DUPLEX_FULL},
	{CAP_1000HD, 1000, DUPLEX_HALF},     {CAP_100FD, 100, DUPLEX_FULL},	  {CAP_100HD, 100, DUPLEX_HALF},
	{CAP_10FD, 10, DUPLEX_FULL},	     {CAP_10HD, 10, DUPLEX_HALF},
};
// The pause capabilities have no speed and therefore no row, which makes 17 rows here against 19
// in the link-mode table below.
static_assert(sizeof(phylink_speed_caps_table) / sizeof(phylink_speed_caps_table[0]) == 17);

constexpr unsigned long CAPS_10_100 = CAP_10HD | CAP_10FD | CAP_100HD | CAP_100FD;
constexpr unsigned long CAPS_GIGABIT = CAPS_10_100 | CAP_1000HD | CAP_1000FD;
// Bits 0 to 18, one for each of the 19 rows of phylink_cap_linkmodes, so a new capability has to
// widen this too.
constexpr unsigned long CAPS_ALL = (1ul << 19) - 1;

// What each interface mode carries, beside the pause bits.
constexpr unsigned long phylink_iface_caps[PHY_INTERFACE_MODE_MAX] = {
	[PHY_INTERFACE_MODE_NA] = 0,
	[PHY_INTERFACE_MODE_INTERNAL] = CAPS_ALL,
	[PHY_INTERFACE_MODE_MII] = CAPS_10_100,
	[PHY_INTERFACE_MODE_GMII] = CAPS_GIGABIT,
	[PHY_INTERFACE_MODE_SGMII] = CAPS_GIGABIT,
	[PHY_INTERFACE_MODE_TBI] = CAP_1000HD | CAP_1000FD,
	[PHY_INTERFACE_MODE_REVMII] = CAPS_10_100,
	[PHY_INTERFACE_MODE_RMII] = CAPS_10_100,
	[PHY_INTERFACE_MODE_REVRMII] = CAPS_10_100,
	[PHY_INTERFACE_MODE_RGMII] = CAPS_GIGABIT,
	[PHY_INTERFACE_MODE_RGMII_ID] = CAPS_GIGABIT,
	[PHY_INTERFACE_MODE_RGMII_RXID] = CAPS_GIGABIT,
	[PHY_INTERFACE_MODE_RGMII_TXID] = CAPS_GIGABIT,
	[PHY_INTERFACE_MODE_RTBI] = CAP_1000HD | CAP_1000FD,
	[PHY_INTERFACE_MODE_SMII] = CAPS_10_100,
	[PHY_INTERFACE_MODE_XGMII] = CAP_10000FD,
	[PHY_INTERFACE_MODE_XLGMII] = CAP_40000FD,
	[PHY_INTERFACE_MODE_MOCA] = CAP_1000HD | CAP_1000FD,
	[PHY_INTERFACE_MODE_PSGMII] = CAPS_GIGABIT,
	[PHY_INTERFACE_MODE_QSGMII] = CAPS_GIGABIT,
	[PHY_INTERFACE_MODE_TRGMII] = CAP_1000FD,
	[PHY_INTERFACE_MODE_100BASEX] = CAP_100HD | CAP_100FD,
	[PHY_INTERFACE_MODE_1000BASEX] = CAP_1000HD | CAP_1000FD,
	[PHY_INTERFACE_MODE_2500BASEX] = CAP_2500FD,
	[PHY_INTERFACE_MODE_5GBASER] = CAP_5000FD,
	[PHY_INTERFACE_MODE_RXAUI] = CAP_10000FD,
	[PHY_INTERFACE_MODE_XAUI] = CAP_10000FD,
	[PHY_INTERFACE_MODE_10GBASER] = CAP_10000FD,
	[PHY_INTERFACE_MODE_25GBASER] = CAP_25000FD,
	[PHY_INTERFACE_MODE_USXGMII] = CAPS_GIGABIT | CAP_2500FD | CAP_5000FD | CAP_10000FD,
	[PHY_INTERFACE_MODE_10GKR] = CAP_10000FD,
	[PHY_INTERFACE_MODE_QUSGMII] = CAPS_GIGABIT,
	[PHY_INTERFACE_MODE_1000BASEKX] = CAP_1000FD,
};
// A new interface mode needs a row here and in the speed table. A row left out is zero and carries
// no speed, so validation would leave the mode only pause, ports and Autoneg.
static_assert(sizeof(phylink_iface_caps) / sizeof(phylink_iface_caps[0]) == PHY_INTERFACE_MODE_MAX);

// The fastest each interface mode runs; -1 where it has no one speed.
constexpr int phylink_iface_speeds[PHY_INTERFACE_MODE_MAX] = {
	[PHY_INTERFACE_MODE_NA] = -1,		 [PHY_INTERFACE_MODE_INTERNAL] = -1,
	[PHY_INTERFACE_MODE_MII] = 100,		 [PHY_INTERFACE_MODE_GMII] = 1000,
	[PHY_INTERFACE_MODE_SGMII] = 1000,	 [PHY_INTERFACE_MODE_TBI] = 1000,
	[PHY_INTERFACE_MODE_REVMII] = 100,	 [PHY_INTERFACE_MODE_RMII] = 100,
	[PHY_INTERFACE_MODE_REVRMII] = 100,	 [PHY_INTERFACE_MODE_RGMII] = 1000,
	[PHY_INTERFACE_MODE_RGMII_ID] = 1000,	 [PHY_INTERFACE_MODE_RGMII_RXID] = 1000,
	[PHY_INTERFACE_MODE_RGMII_TXID] = 1000,	 [PHY_INTERFACE_MODE_RTBI] = 1000,
	[PHY_INTERFACE_MODE_SMII] = 100,	 [PHY_INTERFACE_MODE_XGMII] = 10000,
	[PHY_INTERFACE_MODE_XLGMII] = 40000,	 [PHY_INTERFACE_MODE_MOCA] = 1000,
	[PHY_INTERFACE_MODE_PSGMII] = 1000,	 [PHY_INTERFACE_MODE_QSGMII] = 1000,
	[PHY_INTERFACE_MODE_TRGMII] = 1000,	 [PHY_INTERFACE_MODE_100BASEX] = 100,
	[PHY_INTERFACE_MODE_1000BASEX] = 1000,	 [PHY_INTERFACE_MODE_2500BASEX] = 2500,
	[PHY_INTERFACE_MODE_5GBASER] = 5000,	 [PHY_INTERFACE_MODE_RXAUI] = 10000,
	[PHY_INTERFACE_MODE_XAUI] = 10000,	 [PHY_INTERFACE_MODE_10GBASER] = 10000,
	[PHY_INTERFACE_MODE_25GBASER] = 25000,	 [PHY_INTERFACE_MODE_USXGMII] = 10000,
	[PHY_INTERFACE_MODE_10GKR] = 10000,	 [PHY_INTERFACE_MODE_QUSGMII] = 1000,
	[PHY_INTERFACE_MODE_1000BASEKX] = 1000,
};
// The -1 entries match no row of phylink_speed_caps_table, so phylink_cap_from_speed_duplex gives
// 0 and rate matching adds nothing on those interfaces.
static_assert(sizeof(phylink_iface_speeds) / sizeof(phylink_iface_speeds[0]) == PHY_INTERFACE_MODE_MAX);

// The link modes each capability stands for.
struct phylink_cap_modes {
	unsigned long cap;
	// Says how many entries of modes are meant. The unused rest is zero-filled, and 0 is a mode
	// number too, so a loop over the whole array would set a wrong bit.
	u8 count;
	u8 modes[14];
};
constexpr phylink_cap_modes phylink_cap_linkmodes[] = {
	{CAP_SYM_PAUSE, 1, {ETH_LINK_MODE_Pause}},
	{CAP_ASYM_PAUSE, 1, {ETH_LINK_MODE_Asym_Pause}},
	{CAP_10HD, 3, {ETH_LINK_MODE_10baseT_Half, ETH_LINK_MODE_10baseT1S_Half, ETH_LINK_MODE_10baseT1S_P2MP_Half}},
	{CAP_10FD, 3, {ETH_LINK_MODE_10baseT_Full, ETH_LINK_MODE_10baseT1L_Full, ETH_LINK_MODE_10baseT1S_Full}},
	{CAP_100HD, 2, {ETH_LINK_MODE_100baseT_Half, ETH_LINK_MODE_100baseFX_Half}},
	{CAP_100FD, 3, {ETH_LINK_MODE_100baseT_Full, ETH_LINK_MODE_100baseT1_Full, ETH_LINK_MODE_100baseFX_Full}},
	{CAP_1000HD, 1, {ETH_LINK_MODE_1000baseT_Half}},
	{CAP_1000FD,
	 4,
	 {ETH_LINK_MODE_1000baseT_Full, ETH_LINK_MODE_1000baseKX_Full, ETH_LINK_MODE_1000baseX_Full,
	  ETH_LINK_MODE_1000baseT1_Full}},
	{CAP_2500FD, 2, {ETH_LINK_MODE_2500baseX_Full, ETH_LINK_MODE_2500baseT_Full}},
	{CAP_5000FD, 1, {ETH_LINK_MODE_5000baseT_Full}},
	{CAP_10000FD,
	 9,
	 {ETH_LINK_MODE_10000baseT_Full, ETH_LINK_MODE_10000baseKX4_Full, ETH_LINK_MODE_10000baseKR_Full,
	  ETH_LINK_MODE_10000baseR_FEC, ETH_LINK_MODE_10000baseCR_Full, ETH_LINK_MODE_10000baseSR_Full,
	  ETH_LINK_MODE_10000baseLR_Full, ETH_LINK_MODE_10000baseLRM_Full, ETH_LINK_MODE_10000baseER_Full}},
	{CAP_20000FD, 0, {}},
	{CAP_25000FD,
	 3,
	 {ETH_LINK_MODE_25000baseCR_Full, ETH_LINK_MODE_25000baseKR_Full, ETH_LINK_MODE_25000baseSR_Full}},
	{CAP_40000FD,
	 4,
	 {ETH_LINK_MODE_40000baseKR4_Full, ETH_LINK_MODE_40000baseCR4_Full, ETH_LINK_MODE_40000baseSR4_Full,
	  ETH_LINK_MODE_40000baseLR4_Full}},
	{CAP_50000FD,
	 8,
	 {ETH_LINK_MODE_50000baseCR2_Full, ETH_LINK_MODE_50000baseKR2_Full, ETH_LINK_MODE_50000baseSR2_Full,
	  ETH_LINK_MODE_50000baseKR_Full, ETH_LINK_MODE_50000baseSR_Full, ETH_LINK_MODE_50000baseCR_Full,
	  ETH_LINK_MODE_50000baseLR_ER_FR_Full, ETH_LINK_MODE_50000baseDR_Full}},
	{CAP_56000FD,
	 4,
	 {ETH_LINK_MODE_56000baseKR4_Full, ETH_LINK_MODE_56000baseCR4_Full, ETH_LINK_MODE_56000baseSR4_Full,
	  ETH_LINK_MODE_56000baseLR4_Full}},
	{CAP_100000FD,
	 14,
	 {ETH_LINK_MODE_100000baseKR4_Full, ETH_LINK_MODE_100000baseSR4_Full, ETH_LINK_MODE_100000baseCR4_Full,
	  ETH_LINK_MODE_100000baseLR4_ER4_Full, ETH_LINK_MODE_100000baseKR2_Full, ETH_LINK_MODE_100000baseSR2_Full,
	  ETH_LINK_MODE_100000baseCR2_Full, ETH_LINK_MODE_100000baseLR2_ER2_FR2_Full,
	  ETH_LINK_MODE_100000baseDR2_Full, ETH_LINK_MODE_100000baseKR_Full, ETH_LINK_MODE_100000baseSR_Full,
	  ETH_LINK_MODE_100000baseLR_ER_FR_Full, ETH_LINK_MODE_100000baseCR_Full, ETH_LINK_MODE_100000baseDR_Full}},
	{CAP_200000FD,
	 10,
	 {ETH_LINK_MODE_200000baseKR4_Full, ETH_LINK_MODE_200000baseSR4_Full,
	  ETH_LINK_MODE_200000baseLR4_ER4_FR4_Full, ETH_LINK_MODE_200000baseDR4_Full, ETH_LINK_MODE_200000baseCR4_Full,
	  ETH_LINK_MODE_200000baseKR2_Full, ETH_LINK_MODE_200000baseSR2_Full,
	  ETH_LINK_MODE_200000baseLR2_ER2_FR2_Full, ETH_LINK_MODE_200000baseDR2_Full,
	  ETH_LINK_MODE_200000baseCR2_Full}},
	{CAP_400000FD,
	 10,
	 {ETH_LINK_MODE_400000baseKR8_Full, ETH_LINK_MODE_400000baseSR8_Full,
	  ETH_LINK_MODE_400000baseLR8_ER8_FR8_Full, ETH_LINK_MODE_400000baseDR8_Full, ETH_LINK_MODE_400000baseCR8_Full,
	  ETH_LINK_MODE_400000baseKR4_Full, ETH_LINK_MODE_400000baseSR4_Full,
	  ETH_LINK_MODE_400000baseLR4_ER4_FR4_Full, ETH_LINK_MODE_400000baseDR4_Full,
	  ETH_LINK_MODE_400000baseCR4_Full}},
};
// The 800000 modes belong to no row and the 20000 row is empty, so phylink_validate_mask_caps
// removes those modes on every interface.
static_assert(sizeof(phylink_cap_linkmodes) / sizeof(phylink_cap_linkmodes[0]) == 19);

// Signalling rates in kBd of the modes an SFP cage must be told about.
struct phylink_signal_rate {
	enum phy_interface_t interface;
	unsigned int kbd;
};
constexpr phylink_signal_rate phylink_signal_rates[] = {
	{PHY_INTERFACE_MODE_SGMII, 1250},     {PHY_INTERFACE_MODE_1000BASEX, 1250},
	{PHY_INTERFACE_MODE_2500BASEX, 3125}, {PHY_INTERFACE_MODE_5GBASER, 5156},
	{PHY_INTERFACE_MODE_10GBASER, 10313},
};
static_assert(sizeof(phylink_signal_rates) / sizeof(phylink_signal_rates[0]) == 5);

} // namespace

// Runs from the fastest interface to the slowest, so a walk that stops at its first hit gets the
// fastest one.
const enum phy_interface_t phylink_sfp_iface_order[PHYLINK_SFP_IFACES] = {
	PHY_INTERFACE_MODE_25GBASER,  PHY_INTERFACE_MODE_USXGMII, PHY_INTERFACE_MODE_10GBASER,
	PHY_INTERFACE_MODE_5GBASER,   PHY_INTERFACE_MODE_2500BASEX, PHY_INTERFACE_MODE_SGMII,
	PHY_INTERFACE_MODE_1000BASEX, PHY_INTERFACE_MODE_100BASEX,
};
DECLARE_PHY_INTERFACE_MASK(phylink_sfp_iface_mask);

// The mask is the order's modes, made once so that it cannot drift from it.
int __init phylink_init(void)
{
	for (enum phy_interface_t i : phylink_sfp_iface_order)
		__set_bit(i, phylink_sfp_iface_mask);
	return 0;
}
// Until this initcall has run the mask is empty.
device_initcall(phylink_init);

// Prefixes the message with the net device or the plain device, depending on the config type; with
// any other type nothing is printed.
void phylink_printk(const char *level, const struct phylink *pl, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;

	va_start(args, fmt);
	// %pV lets the inner format and its arguments be expanded inside the outer call. vaf only
	// points at args, so the printing has to happen before va_end.
	vaf.fmt = fmt;
	vaf.va = &args;
	if (pl->config->type == PHYLINK_NETDEV)
		netdev_printk(level, pl->netdev, "%pV", &vaf);
	else if (pl->config->type == PHYLINK_DEV)
		_dev_printk(level, pl->dev, "%pV", &vaf);
	va_end(args);
}

const char *phylink_mode_name(unsigned int mode)
{
	static const char *const names[] = {"phy", "fixed", "inband"};

	// The index is the mode's number, so the three names must stay in the order of the
	// PHYLINK_MODE values.
	return mode < 3 ? names[mode] : "unknown";
}

static int phylink_iface_max_speed(enum phy_interface_t interface)
{
	// The unsigned compare also catches negative values, which would otherwise index before the
	// table.
	if ((unsigned int)interface >= PHY_INTERFACE_MODE_MAX) {
		WARN_ONCE(1, "phylink: interface mode %d has no speed\n", (int)interface);
		return -1;
	}
	return phylink_iface_speeds[interface];
}

// Returns 0 when no row fits, such as 10000/half or a speed of -1. Callers AND the result with the
// MAC's capabilities, so 0 reads as not supported.
static unsigned long phylink_cap_from_speed_duplex(int speed, int duplex)
{
	for (const struct phylink_speed_cap &row : phylink_speed_caps_table)
		if (row.speed == speed && row.duplex == duplex)
			return row.cap;
	return 0;
}

// Works out which speeds can be used over an interface: those that both the interface and the MAC
// have, plus slower media speeds that a rate matcher in the PHY can bridge.
unsigned long phylink_get_capabilities(enum phy_interface_t interface, unsigned long mac_caps, int rate_match)
{
	unsigned long caps = CAP_SYM_PAUSE | CAP_ASYM_PAUSE;
	unsigned long matched = 0;
	int max_speed = phylink_iface_max_speed(interface);

	if ((unsigned int)interface < PHY_INTERFACE_MODE_MAX)
		caps |= phylink_iface_caps[interface];

	// Every speed from 10 up to the interface's own, when the rate matcher can carry it.
	unsigned long below = 0;
	// fls counts from 1. If the highest capability is bit 9, top is 10, and 0x3ff without 0x3
	// leaves 0x3fc, bits 2 to 9. The two lowest bits are the pause pair, so an interface without
	// speeds has top 2 and gets nothing.
	int top = fls((unsigned int)caps);
	if (top > 2)
		below = ((1ul << top) - 1) & ~((1ul << 2) - 1);
	// Pause-based matching needs a MAC that does both kinds of pause and runs the interface's top
	// speed in full duplex. On 10GBASER such a MAC gains the full-duplex speeds from 10 up, even
	// those it lacks itself.
	if (rate_match == RATE_MATCH_PAUSE) {
		if ((mac_caps & CAP_SYM_PAUSE) && (mac_caps & CAP_ASYM_PAUSE) &&
		    (mac_caps & phylink_cap_from_speed_duplex(max_speed, DUPLEX_FULL)))
			matched = below & ~(CAP_10HD | CAP_100HD | CAP_1000HD);
	} else if (rate_match == RATE_MATCH_CRS) {
		// Matching by carrier sense needs half duplex at the interface's top speed, and the slower
		// speeds must be the MAC's own. At 10000 there is no half-duplex capability, so nothing is
		// added.
		if (mac_caps & phylink_cap_from_speed_duplex(max_speed, DUPLEX_HALF))
			matched = below & mac_caps;
	}
	return (caps & mac_caps) | matched;
}

// Only adds modes, so the caller supplies a zeroed or deliberately prefilled bitmap.
void phylink_caps_to_linkmodes(unsigned long *linkmodes, unsigned long caps)
{
	for (const phylink_cap_modes &row : phylink_cap_linkmodes)
		if (caps & row.cap)
			for (unsigned int i = 0; i < row.count; i++)
				linkmode_set_bit(row.modes[i], linkmodes);
}

void phylink_set_port_modes(unsigned long *mask)
{
	static const u8 ports[] = {ETH_LINK_MODE_TP,	 ETH_LINK_MODE_AUI, ETH_LINK_MODE_MII,
				   ETH_LINK_MODE_FIBRE, ETH_LINK_MODE_BNC, ETH_LINK_MODE_Backplane};

	for (u8 m : ports)
		linkmode_set_bit(m, mask);
}

// Builds the set of permitted modes and cuts both bitmaps down to it. Ports and Autoneg are put in
// by hand because no capability stands for them, and the AND would drop them otherwise.
void phylink_validate_mask_caps(unsigned long *supported, struct phylink_state *state, unsigned long mac_caps)
{
	DECLARE_LINK_MODES(mask) = {};

	phylink_set_port_modes(mask);
	linkmode_set_bit(ETH_LINK_MODE_Autoneg, mask);
	phylink_caps_to_linkmodes(mask, phylink_get_capabilities(state->interface, mac_caps, state->rate_match));
	linkmode_and(supported, supported, mask);
	linkmode_and(state->advertising, state->advertising, mask);
}

void phylink_generic_validate(struct phylink_mac_desc *config, unsigned long *supported,
			      struct phylink_state *state)
{
	phylink_validate_mask_caps(supported, state, config->mac_caps);
}

// Strips the speeds above max_speed from the MAC's capabilities. With 1000, the rows from 400000
// to 2500 go and the walk stops at 1000 full; pause bits are not in the table and stay.
void phylink_limit_mac_speed(struct phylink_mac_desc *config, u32 max_speed)
{
	for (const struct phylink_speed_cap &row : phylink_speed_caps_table) {
		if (row.speed <= (int)max_speed)
			break;
		config->mac_caps &= ~row.cap;
	}
}

// Checks one interface mode: first the PCS that serves it, then the MAC. Both narrow supported and
// the advertisement in place, so after an error the caller's bitmaps may already be reduced.
static int phylink_validate_with_pcs(struct phylink *pl, unsigned long *supported, struct phylink_state *state)
{
	struct phylink_pcs_handle *pcs = pl->pcs;

	// The PCS is asked for afresh for this interface without being installed in pl, so validating
	// leaves the running link alone. A null answer means there is no PCS to consult.
	if (pl->uses_select_pcs) {
		pcs = pl->mac_table->mac_select_pcs(pl->config, state->interface);
		if (IS_ERR(pcs))
			return (int)PTR_ERR(pcs);
	}
	if (pcs) {
		if (!pcs->ops) {
			phylink_err(pl, "interface %s: uninitialised PCS\n", phy_modes(state->interface));
			dump_stack();
			return -EINVAL;
		}
		if (pcs->ops->pcs_check) {
			if (pcs->ops->pcs_check(pcs, supported, state) < 0 || linkmode_empty(supported))
				return -EINVAL;
			// pcs_check is handed the state, but the advertisement is cut here so that it cannot
			// hold a mode the PCS has just refused.
			linkmode_and(state->advertising, state->advertising, supported);
		}
	}
	if (pl->mac_table->mac_validate)
		pl->mac_table->mac_validate(pl->config, supported, state);
	else
		phylink_validate_mask_caps(supported, state, pl->config->mac_caps);
	return linkmode_empty(supported) ? -EINVAL : 0;
}

// Tries each interface in ifaces and returns the union of what they allow, for the case where the
// interface is not fixed yet. An interface that fails is left out without failing the rest.
int phylink_validate_interfaces(struct phylink *pl, struct phy_device *phy, unsigned long *supported,
				struct phylink_state *state, const unsigned long *ifaces)
{
	DECLARE_LINK_MODES(all_s) = {};
	DECLARE_LINK_MODES(all_a) = {};

	for (int i = 0; i < PHY_INTERFACE_MODE_MAX; i++) {
		if (!test_bit(i, ifaces))
			continue;
		DECLARE_LINK_MODES(s);
		// Each round works on its own copies, since validation narrows them in place; sharing one
		// would let the first interface limit the next.
		struct phylink_state t = *state;

		linkmode_copy(s, supported);
		t.interface = (enum phy_interface_t)i;
		// The rate matching of a PHY can differ with the interface, and it decides which slower
		// speeds are added.
		if (phy)
			t.rate_match = phy_get_rate_matching(phy, t.interface);
		if (!phylink_validate_with_pcs(pl, s, &t)) {
			linkmode_or(all_s, all_s, s);
			linkmode_or(all_a, all_a, t.advertising);
		}
	}
	linkmode_copy(supported, all_s);
	linkmode_copy(state->advertising, all_a);
	return linkmode_empty(supported) ? -EINVAL : 0;
}

int phylink_validate_state(struct phylink *pl, unsigned long *supported, struct phylink_state *state)
{
	// No interface chosen yet, so every mode the MAC declares is tried and the results are merged.
	if (state->interface == PHY_INTERFACE_MODE_NA)
		return phylink_validate_interfaces(pl, nullptr, supported, state, pl->config->iface_set);
	// The range test comes first so that test_bit cannot read past the end of the bitmap.
	if ((unsigned int)state->interface >= PHY_INTERFACE_MODE_MAX ||
	    !test_bit(state->interface, pl->config->iface_set))
		return -EINVAL;
	return phylink_validate_with_pcs(pl, supported, state);
}

// Chooses how the PCS is to negotiate. For 1000BASEX and 2500BASEX in in-band mode Autoneg in the
// advertisement decides between on and off; for the SGMII kinds and USXGMII in-band mode alone
// turns it on.
unsigned int phylink_pcs_negotiation_mode(unsigned int mode, enum phy_interface_t interface,
					  const unsigned long *advertising)
{
	bool inband = mode == PHYLINK_MODE_INBAND;

	switch (interface) {
	case PHY_INTERFACE_MODE_SGMII:
	case PHY_INTERFACE_MODE_QSGMII:
	case PHY_INTERFACE_MODE_QUSGMII:
	case PHY_INTERFACE_MODE_USXGMII:
		return inband ? NEG_INBAND_AN_ON : NEG_OUT_OF_BAND;
	case PHY_INTERFACE_MODE_1000BASEX:
	case PHY_INTERFACE_MODE_2500BASEX:
		if (!inband)
			return NEG_OUT_OF_BAND;
		return linkmode_test_bit(ETH_LINK_MODE_Autoneg, advertising) ? NEG_INBAND_AN_ON : NEG_INBAND_AN_OFF;
	default:
		return NEG_NONE;
	}
}

// What pcs_config and pcs_up get as their mode.
unsigned int phylink_pcs_mode_arg(const struct phylink *pl)
{
	return pl->pcs->wants_neg_word ? pl->neg_word : pl->cur_mode;
}

// Lets a manual pause setting win. Without PAUSE_AN in the configuration the resolved pause bits
// are replaced by the configured ones; without Autoneg the state loses its PAUSE_AN mark.
static void phylink_apply_pause_config(struct phylink *pl, struct phylink_state *state)
{
	if (!linkmode_test_bit(ETH_LINK_MODE_Autoneg, state->advertising))
		state->pause &= ~PAUSE_AN;
	if (!(pl->cfg_state.pause & PAUSE_AN))
		state->pause = pl->cfg_state.pause;
}

// Restarts negotiation only where the PCS runs it itself: 1000BASEX or 2500BASEX, in-band, with
// Autoneg advertised. In other setups it does nothing, so callers need not check.
void phylink_restart_pcs_an(struct phylink *pl)
{
	if (pl->pcs && pl->pcs->ops->pcs_restart_an &&
	    linkmode_test_bit(ETH_LINK_MODE_Autoneg, pl->cfg_state.advertising) &&
	    (pl->cfg_state.interface == PHY_INTERFACE_MODE_1000BASEX ||
	     pl->cfg_state.interface == PHY_INTERFACE_MODE_2500BASEX) &&
	    pl->cur_mode == PHYLINK_MODE_INBAND)
		pl->pcs->ops->pcs_restart_an(pl->pcs);
}

// The major reconfiguration: MAC and PCS set up for state's interface.
// A PCS lookup or MAC preparation failure leaves the MAC as it was.
void phylink_reconfigure(struct phylink *pl, bool restart, const struct phylink_state *state)
{
	const struct phylink_mac_table *mac = pl->mac_table;
	struct phylink_pcs_handle *pcs = nullptr;
	bool pcs_changed = false;
	int err;

	// Set before the PCS is touched, because phylink_pcs_mode_arg hands it to pcs_config below and
	// to pcs_up later.
	pl->neg_word = phylink_pcs_negotiation_mode(pl->cur_mode, state->interface, state->advertising);
	if (pl->uses_select_pcs) {
		pcs = mac->mac_select_pcs(pl->config, state->interface);
		if (IS_ERR(pcs)) {
			phylink_err(pl, "mac_select_pcs unexpectedly failed: %pe\n", pcs);
			return;
		}
		// A null answer from the selector does not count as a change, so the PCS already in pl
		// stays in use.
		pcs_changed = pcs && pcs != pl->pcs;
	}
	if (pl->cfg_mode == PHYLINK_MODE_INBAND)
		timer_delete(&pl->poll_timer);
	if (mac->mac_prepare) {
		err = mac->mac_prepare(pl->config, pl->cur_mode, state->interface);
		if (err < 0) {
			phylink_err(pl, "mac_prepare failed: %pe\n", ERR_PTR(err));
			return;
		}
	}
	// The swap waits until the MAC is prepared. The old PCS is shut down and loses its back
	// pointer, after which phylink_pcs_change ignores its reports.
	if (pcs_changed) {
		if (pl->pcs) {
			if (pl->pcs->ops->pcs_shutdown)
				pl->pcs->ops->pcs_shutdown(pl->pcs);
			pl->pcs->phylink = nullptr;
		}
		pcs->phylink = pl;
		pl->pcs = pcs;
	}
	if (pl->pcs && pl->pcs->ops->pcs_before_config)
		pl->pcs->ops->pcs_before_config(pl->pcs, state->interface);

	// The MAC gets a copy with speed, duplex, link and partner modes blanked: they are not settled
	// at this point, and mac_up delivers them once the link is up.
	struct phylink_state copy = *state;
	linkmode_zero(copy.partner_adv);
	copy.speed = PHY_SPEED_UNKNOWN;
	copy.duplex = DUPLEX_UNKNOWN;
	copy.link = 0;
	copy.neg_done = 0;
	mac->mac_configure(pl->config, pl->cur_mode, &copy);

	if (pl->pcs) {
		if (pl->pcs->ops->pcs_after_config)
			(void)pl->pcs->ops->pcs_after_config(pl->pcs, state->interface);
		// A PCS is started on the first configuration after phylink_start or when it has just been
		// swapped in; one that is already running is only configured again.
		if ((pl->pcs_phase == PCS_STARTING || pcs_changed) && pl->pcs->ops->pcs_start)
			(void)pl->pcs->ops->pcs_start(pl->pcs);
		if (pl->pcs->ops->pcs_config) {
			err = pl->pcs->ops->pcs_config(pl->pcs, phylink_pcs_mode_arg(pl), state->interface,
						       state->advertising, !!(pl->cfg_state.pause & PAUSE_AN));
			// A positive result means that the advertisement changed, so negotiation has to run
			// again even if the caller did not ask for it.
			if (err < 0)
				phylink_err(pl, "pcs_config failed: %pe\n", ERR_PTR(err));
			else if (err > 0)
				restart = true;
		}
	}
	if (restart)
		phylink_restart_pcs_an(pl);
	if (mac->mac_finish) {
		err = mac->mac_finish(pl->config, pl->cur_mode, state->interface);
		if (err < 0)
			phylink_err(pl, "mac_finish failed: %pe\n", ERR_PTR(err));
	}
	// An interface without a row in the table leaves the cage's rate as it was.
	if (pl->sfp_bus)
		for (const phylink_signal_rate &r : phylink_signal_rates)
			if (r.interface == state->interface)
				sfp_upstream_set_signal_rate(pl->sfp_bus, r.kbd);
	// Armed again for a PCS that has to be polled, here after one HZ, which is one second. Outside
	// in-band mode its state is not read by the resolve work, so no polling is needed.
	if (pl->pcs && pl->pcs->needs_poll && pl->cfg_mode == PHYLINK_MODE_INBAND)
		mod_timer(&pl->poll_timer, jiffies + HZ);
}

// The first configuration after start or a MAC wake-up; state_mutex held.
int phylink_initial_config(struct phylink *pl, bool force_restart)
{
	struct phylink_state state;

	// The starting state comes from whoever decides the link in this mode: the PHY's last report,
	// the fixed link, or the configuration itself.
	switch (pl->cur_mode) {
	case PHYLINK_MODE_PHY:
		state = pl->phy_report;
		break;
	case PHYLINK_MODE_FIXED:
		phylink_fixed_link_state(pl, &state);
		break;
	case PHYLINK_MODE_INBAND:
		state = pl->cfg_state;
		// SGMII's in-band word carries no pause information, so negotiated pause starts empty. A
		// manual setting is put back by phylink_apply_pause_config below.
		if (state.interface == PHY_INTERFACE_MODE_SGMII)
			state.pause = 0;
		break;
	default:
		return -EINVAL;
	}
	// The link counts as down during configuration; the resolve work reports it up later.
	state.link = 0;
	phylink_apply_pause_config(pl, &state);
	phylink_reconfigure(pl, force_restart, &state);
	return 0;
}

static const char *phylink_pause_name(int pause)
{
	switch (pause & (PAUSE_RX | PAUSE_TX)) {
	case PAUSE_RX | PAUSE_TX:
		return "rx/tx";
	case PAUSE_TX:
		return "tx";
	case PAUSE_RX:
		return "rx";
	default:
		return "off";
	}
}

// The carrier goes off first so that the stack stops sending before the MAC is taken down.
void phylink_report_link_down(struct phylink *pl)
{
	if (pl->netdev)
		netif_carrier_off(pl->netdev);
	// Uses the interface recorded when the link came up, since the configured one may differ from
	// it by now.
	pl->mac_table->mac_down(pl->config, pl->cur_mode, pl->up_interface);
	phylink_info(pl, "Link is Down\n");
}

// The MAC hears the rate on its side of a rate matcher; the log tells the media's.
static void phylink_report_link_up(struct phylink *pl, const struct phylink_state *state)
{
	int speed = state->speed, duplex = state->duplex;
	bool rx = state->pause & PAUSE_RX;

	// With a PHY at 1000/full behind 10GBASER, the MAC is told 10000/full and the log says
	// 1Gbps/Full. Receive pause is forced on because pause frames are how the PHY slows the MAC
	// down.
	if (state->rate_match == RATE_MATCH_PAUSE) {
		speed = phylink_iface_max_speed(state->interface);
		duplex = DUPLEX_FULL;
		rx = true;
	} else if (state->rate_match == RATE_MATCH_CRS) {
		speed = phylink_iface_max_speed(state->interface);
		duplex = DUPLEX_HALF;
	}
	pl->up_interface = state->interface;
	// PCS first, then MAC, then carrier: traffic may start only when the path below is ready.
	if (pl->pcs && pl->pcs->ops->pcs_up)
		pl->pcs->ops->pcs_up(pl->pcs, phylink_pcs_mode_arg(pl), pl->up_interface, speed, duplex);
	pl->mac_table->mac_up(pl->config, pl->phydev, pl->cur_mode, pl->up_interface, speed, duplex,
			      state->pause & PAUSE_TX, rx);
	if (pl->netdev)
		netif_carrier_on(pl->netdev);
	phylink_info(pl, "Link is Up - %s/%s - flow control %s\n", phy_speed_to_str(state->speed),
		     phy_duplex_to_str(state->duplex), phylink_pause_name(state->pause));
}

// Works out the wanted link state from the current mode and compares it with the reported one. It
// calls the MAC only on a difference, or to change the interface, so several queued events may end
// in one report.
static void phylink_resolve_link(struct work_struct *w)
{
	struct phylink *pl = container_of(w, struct phylink, resolve_work);
	struct phylink_state state = {};
	bool retrigger = false, reconfigure = false, cur_up;

	mutex_lock(&pl->state_mutex);
	// With a net device the carrier flag is the record of what was last reported; without one
	// old_link_up takes its place.
	cur_up = pl->netdev ? netif_carrier_ok(pl->netdev) : pl->old_link_up;
	state.interface = pl->cfg_state.interface;

	// While any hold-off bit is set the link is down whatever the hardware says. A remembered drop
	// is discarded because this down already covers it.
	if (READ_ONCE(pl->disable_bits)) {
		pl->mac_drop_seen = false;
		state.link = 0;
	} else if (pl->mac_drop_seen) {
		// A drop may be over before this work runs. It is still reported as down once, and the
		// second round then reads the real state.
		state.link = 0;
		retrigger = true;
	} else {
		switch (pl->cur_mode) {
		case PHYLINK_MODE_PHY:
			state = pl->phy_report;
			phylink_apply_pause_config(pl, &state);
			reconfigure = state.link;
			break;
		case PHYLINK_MODE_FIXED:
			phylink_fixed_link_state(pl, &state);
			reconfigure = state.link;
			break;
		case PHYLINK_MODE_INBAND:
			phylink_pcs_link_state(pl, &state);
			// A drop while up is reported first; down already, a latched-low
			// status gets its second read now.
			if (!state.link) {
				if (cur_up)
					retrigger = true;
				else
					phylink_pcs_link_state(pl, &state);
			}
			if (pl->phydev) {
				// With a PHY behind the PCS both must have link before it counts as up.
				state.link &= pl->phy_report.link;
				if (pl->phy_report.link) {
					if (state.interface != pl->phy_report.interface) {
						// The PCS state was read for the old interface and says nothing about the
						// new one. The link is held down, the interface is reconfigured below, and
						// another round reads the PCS again.
						retrigger = true;
						state.link = 0;
					}
					state.interface = pl->phy_report.interface;
					if (pl->phy_report.rate_match) {
						// Behind a rate matcher the PCS knows only the speed of the interface, so
						// the media's speed and duplex are taken from the PHY.
						state.rate_match = pl->phy_report.rate_match;
						state.speed = pl->phy_report.speed;
						state.duplex = pl->phy_report.duplex;
					}
					state.pause = pl->phy_report.pause;
					reconfigure = true;
				}
			}
			phylink_apply_pause_config(pl, &state);
			break;
		}
	}

	if (reconfigure && state.interface != pl->cfg_state.interface) {
		// Without a net device the kept state is all that says the MAC
		// went down: a held-down link must come up on the next round.
		if (cur_up) {
			phylink_report_link_down(pl);
			cur_up = false;
			pl->old_link_up = false;
		}
		// Comes after the down report, so that MAC and PCS are not reconfigured under a live link.
		// The new interface is stored afterwards, which keeps the next round from doing this
		// again.
		phylink_reconfigure(pl, false, &state);
		pl->cfg_state.interface = state.interface;
	}
	if (state.link != cur_up) {
		pl->old_link_up = state.link;
		if (state.link)
			phylink_report_link_up(pl, &state);
		else
			phylink_report_link_down(pl);
	}
	// The remembered drop is cleared only after it has been acted on. Queuing the work from inside
	// itself is allowed and gives one more run after this one.
	if (!state.link && retrigger) {
		pl->mac_drop_seen = false;
		queue_work(system_power_efficient_wq, &pl->resolve_work);
	}
	mutex_unlock(&pl->state_mutex);
}

// Does nothing while a hold-off bit is set; phylink_enable_and_kick queues the work once the last
// bit is gone.
void phylink_kick_resolve(struct phylink *pl)
{
	if (!READ_ONCE(pl->disable_bits))
		queue_work(system_power_efficient_wq, &pl->resolve_work);
}

// Sets a hold-off bit; the first one runs the resolve work once more so
// the link is taken down, and waits for it.
void phylink_disable_and_sync(struct phylink *pl, unsigned int bit)
{
	unsigned long old = READ_ONCE(pl->disable_bits), seen;

	// Sets the bit and learns the earlier value in one atomic step. If another caller adds its bit
	// in between, the exchange fails, old takes the value seen and the loop tries again.
	while ((seen = __cmpxchg_word(&pl->disable_bits, old, old | (1ul << bit))) != old)
		old = seen;
	// Just one caller can see 0 here, and it takes the link down. The flush waits for work that
	// takes state_mutex, so that mutex must not be held on entry.
	if (!old) {
		queue_work(system_power_efficient_wq, &pl->resolve_work);
		flush_work(&pl->resolve_work);
	}
}

void phylink_enable_and_kick(struct phylink *pl, unsigned int bit)
{
	// Clears one reason only; if another bit is still set, the kick is ignored and the link stays
	// down.
	clear_bit(bit, &pl->disable_bits);
	phylink_kick_resolve(pl);
}

void phylink_mac_change(struct phylink *pl, bool up)
{
	// Set before the work is queued, so a short drop is reported even if the link is back by the
	// time the work reads it.
	if (!up)
		pl->mac_drop_seen = true;
	phylink_kick_resolve(pl);
}

void phylink_pcs_change(struct phylink_pcs_handle *pcs, bool up)
{
	// Null while the PCS is not installed in an instance; its report is then dropped.
	struct phylink *pl = pcs->phylink;

	if (!pl)
		return;
	if (!up)
		pl->mac_drop_seen = true;
	phylink_kick_resolve(pl);
}

struct phylink *phylink_create(struct phylink_mac_desc *config, const struct fwnode_handle *fwnode,
			       enum phy_interface_t interface, const struct phylink_mac_table *mac_ops)
{
	struct phylink *pl;
	bool uses_select_pcs = false;
	int ret;

	if (bitmap_empty(config->iface_set, PHY_INTERFACE_MODE_MAX)) {
		dev_err(config->dev, "phylink: error: empty supported_interfaces\n");
		return (struct phylink *)ERR_PTR(-EINVAL);
	}
	// Probes the callback once. Only the -EOPNOTSUPP answer means it is not in use; null or
	// another error still counts as a selector that is asked for each interface.
	if (mac_ops->mac_select_pcs)
		uses_select_pcs = mac_ops->mac_select_pcs(config, PHY_INTERFACE_MODE_NA) !=
				  (struct phylink_pcs_handle *)ERR_PTR(-EOPNOTSUPP);

	pl = (struct phylink *)kzalloc(sizeof(*pl), GFP_KERNEL);
	if (!pl)
		return (struct phylink *)ERR_PTR(-ENOMEM);
	__mutex_init(&pl->state_mutex, "&pl->state_mutex", nullptr);
	INIT_WORK(&pl->resolve_work, phylink_resolve_link);
	pl->uses_select_pcs = uses_select_pcs;
	pl->config = config;
	pl->mac_table = mac_ops;
	if (config->type == PHYLINK_NETDEV) {
		// config->dev must be the device embedded in a net_device for this type, as the pointer is
		// worked back from it without a check.
		pl->netdev = container_of(config->dev, struct net_device, dev);
		netif_carrier_off(pl->netdev);
	} else if (config->type == PHYLINK_DEV) {
		pl->dev = config->dev;
	} else {
		kfree(pl);
		return (struct phylink *)ERR_PTR(-EINVAL);
	}

	pl->phy_report.interface = interface;
	pl->fw_interface = interface;
	pl->cfg_state.interface = interface;
	pl->port_kind = interface == PHY_INTERFACE_MODE_MOCA ? PORT_BNC : PORT_MII;
	pl->pcs_phase = PCS_IDLE;
	// A new instance begins held off, so events arriving before phylink_start cannot reach the
	// MAC.
	set_bit(PHYLINK_OFF_STOPPED, &pl->disable_bits);
	pl->cfg_state.pause = PAUSE_AN;
	pl->cfg_state.speed = PHY_SPEED_UNKNOWN;
	pl->cfg_state.duplex = DUPLEX_UNKNOWN;
	timer_setup(&pl->poll_timer, phylink_poll_timer, 0);

	// Starts from every mode and lets validation cut the set down to what MAC and PCS can do on
	// this interface.
	linkmode_fill(pl->supported);
	linkmode_copy(pl->cfg_state.advertising, pl->supported);
	(void)phylink_validate_state(pl, pl->supported, &pl->cfg_state);

	ret = phylink_parse_fwnode(pl, fwnode);
	if (ret < 0)
		goto fail;
	pl->cur_mode = pl->cfg_mode;

	if (fwnode) {
		struct sfp_bus *bus = sfp_bus_find_fwnode(fwnode);

		if (IS_ERR(bus)) {
			ret = (int)PTR_ERR(bus);
			phylink_err(pl, "unable to attach SFP bus: %pe\n", bus);
			goto fail;
		}
		pl->sfp_bus = bus;
		ret = sfp_bus_add_upstream(bus, pl, &phylink_sfp_upstream);
		// Drops the reference taken by the lookup, on success and on failure alike; pl->sfp_bus
		// stays usable through the upstream registration.
		sfp_bus_put(bus);
		if (ret < 0) {
			pl->sfp_bus = nullptr;
			goto fail;
		}
	}
	return pl;

// Undoes what may exist by now: the GPIO that parsing the firmware node can have taken, and the
// instance itself.
fail:
	if (pl->fixed_gpio)
		gpiod_put(pl->fixed_gpio);
	kfree(pl);
	return (struct phylink *)ERR_PTR(ret);
}

void phylink_destroy(struct phylink *pl)
{
	sfp_bus_del_upstream(pl->sfp_bus);
	if (pl->fixed_gpio)
		gpiod_put(pl->fixed_gpio);
	// A destroy without stop must not leave the timer to fire on freed memory.
	timer_delete_sync(&pl->poll_timer);
	cancel_work_sync(&pl->resolve_work);
	kfree(pl);
}

void phylink_start(struct phylink *pl)
{
	PHYLINK_ASSERT_RTNL();
	phylink_info(pl, "configuring for %s/%s link mode\n", phylink_mode_name(pl->cur_mode),
		     phy_modes(pl->cfg_state.interface));
	if (pl->netdev)
		netif_carrier_off(pl->netdev);
	// Tells phylink_reconfigure to start the PCS even though it has not changed, so it has to be
	// set before the initial configuration.
	pl->pcs_phase = PCS_STARTING;
	// The stopped bit is still set here, so resolve work cannot report a link up while the
	// hardware is being configured.
	mutex_lock(&pl->state_mutex);
	(void)phylink_initial_config(pl, true);
	mutex_unlock(&pl->state_mutex);
	pl->pcs_phase = PCS_RUNNING;
	// From here on the link may be reported. The PHY and the SFP cage are started afterwards, so
	// their first events are no longer ignored.
	phylink_enable_and_kick(pl, PHYLINK_OFF_STOPPED);
	phylink_fixed_link_arm(pl);
	if (pl->phydev)
		phy_start(pl->phydev);
	if (pl->sfp_bus)
		sfp_upstream_start(pl->sfp_bus);
}

void phylink_stop(struct phylink *pl)
{
	PHYLINK_ASSERT_RTNL();
	// The sources of link events are stopped first: cage, PHY, timer and interrupt.
	if (pl->sfp_bus)
		sfp_upstream_stop(pl->sfp_bus);
	if (pl->phydev)
		phy_stop(pl->phydev);
	timer_delete_sync(&pl->poll_timer);
	if (pl->fixed_irq) {
		free_irq(pl->fixed_irq, pl);
		// Zeroed so that a second stop does not free the same interrupt again.
		pl->fixed_irq = 0;
	}
	// Waits until the link has been reported down. The PCS is shut down only after that, since the
	// resolve work may still use it.
	phylink_disable_and_sync(pl, PHYLINK_OFF_STOPPED);
	pl->pcs_phase = PCS_IDLE;
	if (pl->pcs && pl->pcs->ops->pcs_shutdown)
		pl->pcs->ops->pcs_shutdown(pl->pcs);
}

void phylink_suspend(struct phylink *pl, bool mac_wol)
{
	PHYLINK_ASSERT_RTNL();
	// Wake-on-LAN by the MAC needs it to keep receiving, so this path skips mac_down and the PCS
	// shutdown and only tells the stack that the link is gone. Otherwise suspend is a plain stop.
	if (mac_wol && (!pl->netdev || pl->netdev->wol_enabled)) {
		mutex_lock(&pl->state_mutex);
		// The bit is set directly, without running the resolve work, which would call mac_down.
		// Since the link is also recorded as down, a later run finds no difference to report.
		set_bit(PHYLINK_OFF_MAC_WOL, &pl->disable_bits);
		if (pl->netdev)
			netif_carrier_off(pl->netdev);
		else
			pl->old_link_up = 0;
		mutex_unlock(&pl->state_mutex);
	} else {
		phylink_stop(pl);
	}
}

void phylink_resume(struct phylink *pl)
{
	PHYLINK_ASSERT_RTNL();
	if (test_bit(PHYLINK_OFF_MAC_WOL, &pl->disable_bits)) {
		mutex_lock(&pl->state_mutex);
		// Makes up for the mac_down that suspend left out, so that the MAC sees a down before it
		// is configured and brought up again.
		phylink_report_link_down(pl);
		(void)phylink_initial_config(pl, true);
		mutex_unlock(&pl->state_mutex);
		// The hold-off is lifted only after the MAC has been set up anew; the resolve work then
		// reports the current link.
		phylink_enable_and_kick(pl, PHYLINK_OFF_MAC_WOL);
	} else {
		phylink_start(pl);
	}
}
