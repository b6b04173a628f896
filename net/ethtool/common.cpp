// What the ethtool layer shares with the device core and the PHY library:
// the table of a device whose driver brought none and its check at
// registration, the generic operations, the link state, time-stamping
// capabilities and link settings as other layers ask for them, the
// link-mode conversions, the link-mode names and parameters, the other
// built-in name tables, and the PHY library's table.
#include "common.h"

#include <zelvo/ethtool.h>
#include <zelvo/bitmap.h>
#include <zelvo/bug.h>
#include <zelvo/find.h>
#include <zelvo/kernel.h>
#include <zelvo/netdevice.h>
#include <zelvo/errno.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/string.h>
#include <zelvo/slab.h>
#include <zelvo/once.h>
#include <zelvo/random.h>
#include <zelvo/mm.h>
#include <zelvo/netdev_features.h>
#include <zelvo/phy.h>
#include <zelvo/sfp.h>
#include <zelvo/sprintf.h>
#include <uapi/socket.h>

// Stands between callers inside the kernel and the operations table a driver installs: queries
// typically test for the operation they need, call it, and turn its absence into -EOPNOTSUPP or a
// software default. The highest queue in use is found by fetching the driver's rules or
// indirection table and scanning the answer. String sets take two steps, a count and then the
// names, which choose their source by the same tests so that a buffer sized by the first fits the
// second. Constant tables indexed by bit or value supply names and link parameters, and the PHY
// library is reached through one shared pointer set under RTNL.
const struct ethtool_ops default_ethtool_ops = {};

// A coalescing setter must say which parameters it takes.
int ethtool_check_ops(const struct ethtool_ops *ops)
{
	// A table without a coalescing setter passes whatever its parameter mask holds; a setter with
	// an empty mask warns and is refused.
	if (WARN_ON(ops->set_coalesce && !ops->supported_coalesce_params))
		return -EINVAL;
	return 0;
}

// Works for a device with no operations table as well: it then gets the software-only answer, and
// 0 is returned. When the driver has its own operation, that result is passed on unchanged.
int __ethtool_get_ts_info(struct net_device *dev, struct ethtool_ts_info *info)
{
	const struct ethtool_ops *ops = dev->ethtool_handlers;

	// Cleared before the driver is asked, so a field the driver does not fill reads as zero rather
	// than as old memory.
	memset(info, 0, sizeof(*info));
	info->cmd = ETHTOOL_GET_TS_INFO;
	// A PHY's own time stamper would answer first; no PHY here has one yet.
	if (ops && ops->get_ts_info)
		return ops->get_ts_info(dev, info);
	// Receive stamping needs nothing from the driver, so it can be promised for each device.
	// Transmit stamping is left out because the driver has to take part in it.
	info->so_timestamping = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
	// -1 stands for no hardware clock; the zero left by the memset would name clock 0.
	info->phc_index = -1;
	return 0;
}

// No device here has virtual hardware clocks; the question is still put to the device.
int ethtool_get_phc_vclocks(struct net_device *dev, int **index)
{
	// The answer is dropped, and so is its error: the caller gets a null list and a count of 0,
	// and so has nothing to free.
	struct ethtool_ts_info info;

	*index = nullptr;
	(void)__ethtool_get_ts_info(dev, &info);
	return 0;
}

// For a driver to install as its get_ts_info when it also stamps transmitted packets in software;
// compared with the fallback in __ethtool_get_ts_info it adds the transmit flag. It sets two
// fields and relies on the caller's memset for the rest.
int ethtool_op_get_ts_info(struct net_device *, struct ethtool_ts_info *info)
{
	info->so_timestamping = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
	info->phc_index = -1;
	return 0;
}

// Takes the carrier flag as the link state, for drivers that keep that flag current and need no
// hardware query.
u32 ethtool_op_get_link(struct net_device *dev) { return netif_carrier_ok(dev) ? 1 : 0; }

// Gives 1 for link, 0 for none, or a negative error, so a caller must test the sign before using
// it as a truth value. The driver's answer is folded to 1, which keeps a large u32 from turning
// negative in the int.
int __ethtool_get_link(struct net_device *dev)
{
	const struct ethtool_ops *ops = dev->ethtool_handlers;

	if (!ops || !ops->get_link)
		return -EOPNOTSUPP;
	// An interface that is down reports no link without its driver being called.
	if (!netif_running(dev))
		return 0;
	return ops->get_link(dev) ? 1 : 0;
}

// A device's link settings as its driver reports them, zeroed first (RTNL held).
int __ethtool_get_link_ksettings(struct net_device *dev, struct ethtool_link_ksettings *link_ksettings)
{
	// RTNL keeps the device's state and settings from changing between the checks and the driver
	// call.
	ASSERT_RTNL();
	if (!dev->ethtool_handlers || !dev->ethtool_handlers->get_link_ksettings)
		return -EOPNOTSUPP;
	// A device that is detached, for instance while suspended, must not have its hardware touched.
	// The caller's record is still untouched on this path and the one above.
	if (!netif_device_present(dev))
		return -ENODEV;
	memset(link_ksettings, 0, sizeof(*link_ksettings));
	return dev->ethtool_handlers->get_link_ksettings(dev, link_ksettings);
}

/* ---- Link-mode maps and the old fixed record ---- */

void ethtool_convert_legacy_u32_to_link_mode(unsigned long *dst, u32 legacy_u32)
{
	// The whole map is cleared first, since the old mask covers modes 0 to 31 and the store below
	// reaches just the first word; higher modes would otherwise keep stale bits.
	bitmap_zero(dst, ETH_LINK_MODE_COUNT);
	dst[0] = legacy_u32;
}

// Stores the low 32 modes in either case and returns whether that was all of them. Mode 31 still
// fits and gives true; with mode 32 set the result is false, and the stored mask is then
// incomplete.
bool ethtool_convert_link_mode_to_legacy_u32(u32 *legacy_u32, const unsigned long *src)
{
	*legacy_u32 = (u32)src[0];
	// The search starts at bit 32, the first one the old mask cannot hold; finding nothing yields
	// the map size or more.
	return find_next_bit(src, ETH_LINK_MODE_COUNT, 32) >= ETH_LINK_MODE_COUNT;
}

// Narrows dst to the modes both sides have, for example when two components share one link. The
// partner's advertised modes and the base settings in dst are left as they were.
void ethtool_intersect_link_masks(struct ethtool_link_ksettings *dst, const struct ethtool_link_ksettings *src)
{
	// Whole words are combined, so the cost does not depend on how many modes are set.
	for (unsigned int i = 0; i < ETHTOOL_LINK_MODE_WORDS; i++) {
		dst->link_modes.supported[i] &= src->link_modes.supported[i];
		dst->link_modes.advertising[i] &= src->link_modes.advertising[i];
	}
}

bool convert_legacy_settings_to_link_ksettings(struct ethtool_link_ksettings *link_ksettings,
					       const struct ethtool_legacy_settings *legacy_settings)
{
	// Fields the old record has no counterpart for, such as the lane count, stay zero because of
	// this.
	memset(link_ksettings, 0, sizeof(*link_ksettings));
	// Converted either way; the caller refuses a record that uses the obsolete counts.
	bool retval = !legacy_settings->maxtxpkt && !legacy_settings->maxrxpkt;

	ethtool_convert_legacy_u32_to_link_mode(link_ksettings->link_modes.supported, legacy_settings->supported);
	ethtool_convert_legacy_u32_to_link_mode(link_ksettings->link_modes.advertising, legacy_settings->advertising);
	ethtool_convert_legacy_u32_to_link_mode(link_ksettings->link_modes.lp_advertising,
						legacy_settings->lp_advertising);
	// The old record splits the speed into two halves. For 100000 Mb/s the high half is 1 and the
	// low half 34464: 65536 + 34464 = 100000. The cast makes the shift unsigned.
	link_ksettings->base.speed = (u32)legacy_settings->speed_hi << 16 | legacy_settings->speed;
	link_ksettings->base.duplex = legacy_settings->duplex;
	link_ksettings->base.port = legacy_settings->port;
	link_ksettings->base.phy_address = legacy_settings->phy_address;
	link_ksettings->base.autoneg = legacy_settings->autoneg;
	link_ksettings->base.mdio_support = legacy_settings->mdio_support;
	link_ksettings->base.eth_tp_mdix = legacy_settings->eth_tp_mdix;
	link_ksettings->base.eth_tp_mdix_ctrl = legacy_settings->eth_tp_mdix_ctrl;
	return retval;
}

/* ---- Virtual devices ---- */

// Only the command, speed, duplex and map length, with port "other", and no supported or partner modes.
static bool ethtool_virtdev_validate_cmd(const struct ethtool_link_ksettings *cmd)
{
	// Builds the one base record that would be acceptable: the fields a caller may choose are
	// copied from the request, so they cannot cause a mismatch, and the others are fixed. A field
	// added to the structure later is refused when nonzero without a change here.
	struct ethtool_link_settings base = {};

	base.cmd = cmd->base.cmd;
	base.speed = cmd->base.speed;
	base.duplex = cmd->base.duplex;
	base.port = PORT_OTHER;
	base.link_mode_masks_nwords = cmd->base.link_mode_masks_nwords;
	// One compare covers all the remaining base fields; a request with autoneg set, for example,
	// differs from the zero in base and fails. The advertised modes are not examined.
	return !memcmp(&base, &cmd->base, sizeof(base)) &&
	       bitmap_empty(cmd->link_modes.supported, ETH_LINK_MODE_COUNT) &&
	       bitmap_empty(cmd->link_modes.lp_advertising, ETH_LINK_MODE_COUNT);
}

// Checks a request and hands back speed and duplex through the pointers; a virtual device has no
// hardware to program. Both outputs are written only after the last check, so a refused request
// leaves the device's stored values alone.
int ethtool_virtdev_set_link_ksettings(struct net_device *, const struct ethtool_link_ksettings *cmd, u32 *dev_speed,
				       u8 *dev_duplex)
{
	u32 speed = cmd->base.speed;
	u8 duplex = cmd->base.duplex;

	// SPEED_UNKNOWN is -1 and becomes the largest u32, above INT_MAX, hence its own exception.
	// Other speeds must fit a signed int.
	if ((speed > INT_MAX && speed != SPEED_UNKNOWN) ||
	    (duplex != DUPLEX_HALF && duplex != DUPLEX_FULL && duplex != DUPLEX_UNKNOWN))
		return -EINVAL;
	if (!ethtool_virtdev_validate_cmd(cmd))
		return -EINVAL;
	*dev_speed = speed;
	*dev_duplex = duplex;
	return 0;
}

/* The link-mode string set: bit n of the link-mode bitmaps is named by entry n. */
constexpr char link_mode_names[][ETH_GSTRING_LEN] = {
	"10baseT/Half", "10baseT/Full", "100baseT/Half", /* 0-2 */
	"100baseT/Full", "1000baseT/Half", "1000baseT/Full", /* 3-5 */
	"Autoneg", "TP", "AUI", /* 6-8 */
	"MII", "FIBRE", "BNC", /* 9-11 */
	"10000baseT/Full", "Pause", "Asym_Pause", /* 12-14 */
	"2500baseX/Full", "Backplane", "1000baseKX/Full", /* 15-17 */
	"10000baseKX4/Full", "10000baseKR/Full", "10000baseR_FEC", /* 18-20 */
	"20000baseMLD2/Full", "20000baseKR2/Full", "40000baseKR4/Full", /* 21-23 */
	"40000baseCR4/Full", "40000baseSR4/Full", "40000baseLR4/Full", /* 24-26 */
	"56000baseKR4/Full", "56000baseCR4/Full", "56000baseSR4/Full", /* 27-29 */
	"56000baseLR4/Full", "25000baseCR/Full", "25000baseKR/Full", /* 30-32 */
	"25000baseSR/Full", "50000baseCR2/Full", "50000baseKR2/Full", /* 33-35 */
	"100000baseKR4/Full", "100000baseSR4/Full", "100000baseCR4/Full", /* 36-38 */
	"100000baseLR4_ER4/Full", "50000baseSR2/Full", "1000baseX/Full", /* 39-41 */
	"10000baseCR/Full", "10000baseSR/Full", "10000baseLR/Full", /* 42-44 */
	"10000baseLRM/Full", "10000baseER/Full", "2500baseT/Full", /* 45-47 */
	"5000baseT/Full", "None", "RS", /* 48-50 */
	"BASER", "50000baseKR/Full", "50000baseSR/Full", /* 51-53 */
	"50000baseCR/Full", "50000baseLR_ER_FR/Full", "50000baseDR/Full", /* 54-56 */
	"100000baseKR2/Full", "100000baseSR2/Full", "100000baseCR2/Full", /* 57-59 */
	"100000baseLR2_ER2_FR2/Full", "100000baseDR2/Full", "200000baseKR4/Full", /* 60-62 */
	"200000baseSR4/Full", "200000baseLR4_ER4_FR4/Full", "200000baseDR4/Full", /* 63-65 */
	"200000baseCR4/Full", "100baseT1/Full", "1000baseT1/Full", /* 66-68 */
	"400000baseKR8/Full", "400000baseSR8/Full", "400000baseLR8_ER8_FR8/Full", /* 69-71 */
	"400000baseDR8/Full", "400000baseCR8/Full", "LLRS", /* 72-74 */
	"100000baseKR/Full", "100000baseSR/Full", "100000baseLR_ER_FR/Full", /* 75-77 */
	"100000baseCR/Full", "100000baseDR/Full", "200000baseKR2/Full", /* 78-80 */
	"200000baseSR2/Full", "200000baseLR2_ER2_FR2/Full", "200000baseDR2/Full", /* 81-83 */
	"200000baseCR2/Full", "400000baseKR4/Full", "400000baseSR4/Full", /* 84-86 */
	"400000baseLR4_ER4_FR4/Full", "400000baseDR4/Full", "400000baseCR4/Full", /* 87-89 */
	"100baseFX/Half", "100baseFX/Full", "10baseT1L/Full", /* 90-92 */
	"800000baseCR8/Full", "800000baseKR8/Full", "800000baseDR8/Full", /* 93-95 */
	"800000baseDR8_2/Full", "800000baseSR8/Full", "800000baseVR8/Full", /* 96-98 */
	"10baseT1S/Full", "10baseT1S/Half", "10baseT1S_P2MP/Half", /* 99-101 */
};
// A link mode added to the enumeration without a name here stops the build. Only the number of
// entries is checked, so the order still has to be kept by hand.
static_assert(sizeof(link_mode_names) / ETH_GSTRING_LEN == ETH_LINK_MODE_COUNT);

/* Speed, lanes and duplex of each mode, as its name tells them. */
constexpr struct link_mode_info link_mode_params[] = {
	{10, 1, DUPLEX_HALF}, /* 0 10baseT/Half */
	{10, 1, DUPLEX_FULL}, /* 1 10baseT/Full */
	{100, 1, DUPLEX_HALF}, /* 2 100baseT/Half */
	{100, 1, DUPLEX_FULL}, /* 3 100baseT/Full */
	{1000, 1, DUPLEX_HALF}, /* 4 1000baseT/Half */
	{1000, 1, DUPLEX_FULL}, /* 5 1000baseT/Full */
	{SPEED_UNKNOWN, 0, DUPLEX_UNKNOWN}, /* 6 Autoneg */
	{SPEED_UNKNOWN, 0, DUPLEX_UNKNOWN}, /* 7 TP */
	{SPEED_UNKNOWN, 0, DUPLEX_UNKNOWN}, /* 8 AUI */
	{SPEED_UNKNOWN, 0, DUPLEX_UNKNOWN}, /* 9 MII */
	{SPEED_UNKNOWN, 0, DUPLEX_UNKNOWN}, /* 10 FIBRE */
	{SPEED_UNKNOWN, 0, DUPLEX_UNKNOWN}, /* 11 BNC */
	{10000, 1, DUPLEX_FULL}, /* 12 10000baseT/Full */
	{SPEED_UNKNOWN, 0, DUPLEX_UNKNOWN}, /* 13 Pause */
	{SPEED_UNKNOWN, 0, DUPLEX_UNKNOWN}, /* 14 Asym_Pause */
	{2500, 1, DUPLEX_FULL}, /* 15 2500baseX/Full */
	{SPEED_UNKNOWN, 0, DUPLEX_UNKNOWN}, /* 16 Backplane */
	{1000, 1, DUPLEX_FULL}, /* 17 1000baseKX/Full */
	{10000, 4, DUPLEX_FULL}, /* 18 10000baseKX4/Full */
	{10000, 1, DUPLEX_FULL}, /* 19 10000baseKR/Full */
	{10000, 1, DUPLEX_FULL}, /* 20 10000baseR_FEC */
	{20000, 2, DUPLEX_FULL}, /* 21 20000baseMLD2/Full */
	{20000, 2, DUPLEX_FULL}, /* 22 20000baseKR2/Full */
	{40000, 4, DUPLEX_FULL}, /* 23 40000baseKR4/Full */
	{40000, 4, DUPLEX_FULL}, /* 24 40000baseCR4/Full */
	{40000, 4, DUPLEX_FULL}, /* 25 40000baseSR4/Full */
	{40000, 4, DUPLEX_FULL}, /* 26 40000baseLR4/Full */
	{56000, 4, DUPLEX_FULL}, /* 27 56000baseKR4/Full */
	{56000, 4, DUPLEX_FULL}, /* 28 56000baseCR4/Full */
	{56000, 4, DUPLEX_FULL}, /* 29 56000baseSR4/Full */
	{56000, 4, DUPLEX_FULL}, /* 30 56000baseLR4/Full */
	{25000, 1, DUPLEX_FULL}, /* 31 25000baseCR/Full */
	{25000, 1, DUPLEX_FULL}, /* 32 25000baseKR/Full */
	{25000, 1, DUPLEX_FULL}, /* 33 25000baseSR/Full */
	{50000, 2, DUPLEX_FULL}, /* 34 50000baseCR2/Full */
	{50000, 2, DUPLEX_FULL}, /* 35 50000baseKR2/Full */
	{100000, 4, DUPLEX_FULL}, /* 36 100000baseKR4/Full */
	{100000, 4, DUPLEX_FULL}, /* 37 100000baseSR4/Full */
	{100000, 4, DUPLEX_FULL}, /* 38 100000baseCR4/Full */
	{100000, 4, DUPLEX_FULL}, /* 39 100000baseLR4_ER4/Full */
	{50000, 2, DUPLEX_FULL}, /* 40 50000baseSR2/Full */
	{1000, 1, DUPLEX_FULL}, /* 41 1000baseX/Full */
	{10000, 1, DUPLEX_FULL}, /* 42 10000baseCR/Full */
	{10000, 1, DUPLEX_FULL}, /* 43 10000baseSR/Full */
	{10000, 1, DUPLEX_FULL}, /* 44 10000baseLR/Full */
	{10000, 1, DUPLEX_FULL}, /* 45 10000baseLRM/Full */
	{10000, 1, DUPLEX_FULL}, /* 46 10000baseER/Full */
	{2500, 1, DUPLEX_FULL}, /* 47 2500baseT/Full */
	{5000, 1, DUPLEX_FULL}, /* 48 5000baseT/Full */
	{SPEED_UNKNOWN, 0, DUPLEX_UNKNOWN}, /* 49 None */
	{SPEED_UNKNOWN, 0, DUPLEX_UNKNOWN}, /* 50 RS */
	{SPEED_UNKNOWN, 0, DUPLEX_UNKNOWN}, /* 51 BASER */
	{50000, 1, DUPLEX_FULL}, /* 52 50000baseKR/Full */
	{50000, 1, DUPLEX_FULL}, /* 53 50000baseSR/Full */
	{50000, 1, DUPLEX_FULL}, /* 54 50000baseCR/Full */
	{50000, 1, DUPLEX_FULL}, /* 55 50000baseLR_ER_FR/Full */
	{50000, 1, DUPLEX_FULL}, /* 56 50000baseDR/Full */
	{100000, 2, DUPLEX_FULL}, /* 57 100000baseKR2/Full */
	{100000, 2, DUPLEX_FULL}, /* 58 100000baseSR2/Full */
	{100000, 2, DUPLEX_FULL}, /* 59 100000baseCR2/Full */
	{100000, 2, DUPLEX_FULL}, /* 60 100000baseLR2_ER2_FR2/Full */
	{100000, 2, DUPLEX_FULL}, /* 61 100000baseDR2/Full */
	{200000, 4, DUPLEX_FULL}, /* 62 200000baseKR4/Full */
	{200000, 4, DUPLEX_FULL}, /* 63 200000baseSR4/Full */
	{200000, 4, DUPLEX_FULL}, /* 64 200000baseLR4_ER4_FR4/Full */
	{200000, 4, DUPLEX_FULL}, /* 65 200000baseDR4/Full */
	{200000, 4, DUPLEX_FULL}, /* 66 200000baseCR4/Full */
	{100, 1, DUPLEX_FULL}, /* 67 100baseT1/Full */
	{1000, 1, DUPLEX_FULL}, /* 68 1000baseT1/Full */
	{400000, 8, DUPLEX_FULL}, /* 69 400000baseKR8/Full */
	{400000, 8, DUPLEX_FULL}, /* 70 400000baseSR8/Full */
	{400000, 8, DUPLEX_FULL}, /* 71 400000baseLR8_ER8_FR8/Full */
	{400000, 8, DUPLEX_FULL}, /* 72 400000baseDR8/Full */
	{400000, 8, DUPLEX_FULL}, /* 73 400000baseCR8/Full */
	{SPEED_UNKNOWN, 0, DUPLEX_UNKNOWN}, /* 74 LLRS */
	{100000, 1, DUPLEX_FULL}, /* 75 100000baseKR/Full */
	{100000, 1, DUPLEX_FULL}, /* 76 100000baseSR/Full */
	{100000, 1, DUPLEX_FULL}, /* 77 100000baseLR_ER_FR/Full */
	{100000, 1, DUPLEX_FULL}, /* 78 100000baseCR/Full */
	{100000, 1, DUPLEX_FULL}, /* 79 100000baseDR/Full */
	{200000, 2, DUPLEX_FULL}, /* 80 200000baseKR2/Full */
	{200000, 2, DUPLEX_FULL}, /* 81 200000baseSR2/Full */
	{200000, 2, DUPLEX_FULL}, /* 82 200000baseLR2_ER2_FR2/Full */
	{200000, 2, DUPLEX_FULL}, /* 83 200000baseDR2/Full */
	{200000, 2, DUPLEX_FULL}, /* 84 200000baseCR2/Full */
	{400000, 4, DUPLEX_FULL}, /* 85 400000baseKR4/Full */
	{400000, 4, DUPLEX_FULL}, /* 86 400000baseSR4/Full */
	{400000, 4, DUPLEX_FULL}, /* 87 400000baseLR4_ER4_FR4/Full */
	{400000, 4, DUPLEX_FULL}, /* 88 400000baseDR4/Full */
	{400000, 4, DUPLEX_FULL}, /* 89 400000baseCR4/Full */
	{100, 1, DUPLEX_HALF}, /* 90 100baseFX/Half */
	{100, 1, DUPLEX_FULL}, /* 91 100baseFX/Full */
	{10, 1, DUPLEX_FULL}, /* 92 10baseT1L/Full */
	{800000, 8, DUPLEX_FULL}, /* 93 800000baseCR8/Full */
	{800000, 8, DUPLEX_FULL}, /* 94 800000baseKR8/Full */
	{800000, 8, DUPLEX_FULL}, /* 95 800000baseDR8/Full */
	{800000, 8, DUPLEX_FULL}, /* 96 800000baseDR8_2/Full */
	{800000, 8, DUPLEX_FULL}, /* 97 800000baseSR8/Full */
	{800000, 8, DUPLEX_FULL}, /* 98 800000baseVR8/Full */
	{10, 1, DUPLEX_FULL}, /* 99 10baseT1S/Full */
	{10, 1, DUPLEX_HALF}, /* 100 10baseT1S/Half */
	{10, 1, DUPLEX_HALF}, /* 101 10baseT1S_P2MP/Half */
};
// Indexed by the same mode numbers as the names, so a new mode needs an entry in both tables. Bits
// that are no speed, such as Pause or FIBRE, carry unknown values and 0 lanes.
static_assert(sizeof(link_mode_params) / sizeof(link_mode_params[0]) == ETH_LINK_MODE_COUNT);

// Looks a single mode up and overwrites speed, lanes and duplex, leaving the mode maps alone. Mode
// 36 gives 100000 Mb/s over 4 lanes at full duplex; mode 13, Pause, gives unknown speed and duplex
// with 0 lanes.
void ethtool_params_from_link_mode(struct ethtool_link_ksettings *link_ksettings, unsigned int link_mode)
{
	// An index past the table warns and leaves the settings as they were; the caller is not told
	// through a return value.
	if (WARN_ON(link_mode >= ETH_LINK_MODE_COUNT))
		return;
	link_ksettings->base.speed = link_mode_params[link_mode].speed;
	link_ksettings->lanes = link_mode_params[link_mode].lanes;
	link_ksettings->base.duplex = link_mode_params[link_mode].duplex;
}

// Null until a table is registered, so readers must test it before use.
const struct ethtool_phy_ops *ethtool_phylib_ops;

// Stores the pointer without copying the table, which therefore has to outlive its registration.
// Null is accepted and takes the PHY library out again.
void ethtool_set_ethtool_phy_ops(const struct ethtool_phy_ops *ops)
{
	ASSERT_RTNL();
	ethtool_phylib_ops = ops;
}

/* The other built-in string sets; each count is its declaration's (common.h). */
constexpr char rss_hash_func_names[][ETH_GSTRING_LEN] = { "toeplitz", "xor", "crc32" };
// A constexpr array is private to its source by default; the earlier extern declarations in
// common.h give these tables external linkage. A changed count has to be changed there too.
static_assert(ARRAY_SIZE(rss_hash_func_names) == 3);

// Indexed by tunable number. "Unspec" fills slot 0, so the first real tunable is number 1.
constexpr char tunable_names[][ETH_GSTRING_LEN] = {
	"Unspec", "rx-copybreak", "tx-copybreak", "pfc-prevention-tout", "tx-copybreak-buf-size",
};
static_assert(ARRAY_SIZE(tunable_names) == 5);

// Follows the same scheme, with number 0 taken by the placeholder.
constexpr char phy_tunable_names[][ETH_GSTRING_LEN] = {
	"Unspec", "phy-downshift", "phy-fast-link-down", "phy-energy-detect-power-down",
};
static_assert(ARRAY_SIZE(phy_tunable_names) == 4);

// Entry n names bit n of a driver's message mask, so "link", entry 2, is mask value 4. The debug
// message reads and writes its bit set by these names.
constexpr char msg_class_names[][ETH_GSTRING_LEN] = {
	"drv", "probe", "link", "timer", "ifdown", "ifup", "rx_err", "tx_err", /* 0-7 */
	"tx_queued", "intr", "tx_done", "rx_status", "pktdata", "hw", "wol", /* 8-14 */
};
static_assert(ARRAY_SIZE(msg_class_names) == 15);

// Wake-on-LAN modes by bit number: "magic" is entry 5 and so mask value 32.
constexpr char wol_mode_names[][ETH_GSTRING_LEN] = {
	"phy", "ucast", "mcast", "bcast", "arp", "magic", "magicsecure", "filter",
};
static_assert(ARRAY_SIZE(wol_mode_names) == 8);

// Entry n names flag bit n of so_timestamping. The software-only answer given by
// __ethtool_get_ts_info thus reads as "software-receive" and "software-system-clock", bits 3 and
// 4.
constexpr char sof_timestamping_names[][ETH_GSTRING_LEN] = {
	"hardware-transmit", "software-transmit", "hardware-receive", "software-receive", /* 0-3 */
	"software-system-clock", "hardware-legacy-clock", "hardware-raw-clock", "option-id", /* 4-7 */
	"sched-transmit", "ack-transmit", "option-cmsg", "option-tsonly", /* 8-11 */
	"option-stats", "option-pktinfo", "option-tx-swhw", "bind-phc", /* 12-15 */
	"option-id-tcp", /* 16 */
};
static_assert(ARRAY_SIZE(sof_timestamping_names) == 17);

// Indexed by the transmit type's value, 0 for "off", and not by a flag bit.
constexpr char ts_tx_type_names[][ETH_GSTRING_LEN] = { "off", "on", "onestep-sync", "onestep-p2p" };
static_assert(ARRAY_SIZE(ts_tx_type_names) == 4);

// Receive filters are likewise numbered by value; names have to stay at their index, since user
// space sees both.
constexpr char ts_rx_filter_names[][ETH_GSTRING_LEN] = {
	"none", "all", "some", "ptpv1-l4-event", /* 0-3 */
	"ptpv1-l4-sync", "ptpv1-l4-delay-req", "ptpv2-l4-event", "ptpv2-l4-sync", /* 4-7 */
	"ptpv2-l4-delay-req", "ptpv2-l2-event", "ptpv2-l2-sync", "ptpv2-l2-delay-req", /* 8-11 */
	"ptpv2-event", "ptpv2-sync", "ptpv2-delay-req", "ntp-all", /* 12-15 */
};
static_assert(ARRAY_SIZE(ts_rx_filter_names) == 16);

// Entries are found by position, so a new tunnel type goes at the end.
constexpr char udp_tunnel_type_names[][ETH_GSTRING_LEN] = { "vxlan", "geneve", "vxlan-gpe" };
static_assert(ARRAY_SIZE(udp_tunnel_type_names) == 3);

// Names the groups of standard statistics; the tables below name the counters inside each group.
constexpr char stats_std_names[][ETH_GSTRING_LEN] = { "eth-phy", "eth-mac", "eth-ctrl", "rmon" };
static_assert(ARRAY_SIZE(stats_std_names) == 4);

constexpr char stats_eth_phy_names[][ETH_GSTRING_LEN] = { "SymbolErrorDuringCarrier" };
static_assert(ARRAY_SIZE(stats_eth_phy_names) == 1);

// Position is the counter's number, so inserting a name in the middle would relabel each counter
// after it.
constexpr char stats_eth_mac_names[][ETH_GSTRING_LEN] = {
	"FramesTransmittedOK", "SingleCollisionFrames", "MultipleCollisionFrames", /* 0-2 */
	"FramesReceivedOK", "FrameCheckSequenceErrors", "AlignmentErrors", /* 3-5 */
	"OctetsTransmittedOK", "FramesWithDeferredXmissions", "LateCollisions", /* 6-8 */
	"FramesAbortedDueToXSColls", "FramesLostDueToIntMACXmitError", "CarrierSenseErrors", /* 9-11 */
	"OctetsReceivedOK", "FramesLostDueToIntMACRcvError", "MulticastFramesXmittedOK", /* 12-14 */
	"BroadcastFramesXmittedOK", "FramesWithExcessiveDeferral", "MulticastFramesReceivedOK", /* 15-17 */
	"BroadcastFramesReceivedOK", "InRangeLengthErrors", "OutOfRangeLengthField", /* 18-20 */
	"FrameTooLongErrors", /* 21 */
};
static_assert(ARRAY_SIZE(stats_eth_mac_names) == 22);

constexpr char stats_eth_ctrl_names[][ETH_GSTRING_LEN] = {
	"MACControlFramesTransmitted", "MACControlFramesReceived", "UnsupportedOpcodesReceived",
};
static_assert(ARRAY_SIZE(stats_eth_ctrl_names) == 3);

// Holds only the plain RMON counters; packet-size histograms have no names here.
constexpr char stats_rmon_names[][ETH_GSTRING_LEN] = {
	"etherStatsUndersizePkts", "etherStatsOversizePkts", "etherStatsFragments", "etherStatsJabbers",
};
static_assert(ARRAY_SIZE(stats_rmon_names) == 4);

/* ---- Queues in use: classification rules and the indirection table ---- */

int ethtool_get_rxnfc_rule_count(struct net_device *dev)
{
	// Calls get_rxnfc without testing for it, so a caller must have made sure the driver has it. A
	// negative result is the driver's error and 0 means no rules.
	struct ethtool_rxnfc info = {};
	int err;

	info.cmd = ETHTOOL_GET_RX_RULE_COUNT;
	err = dev->ethtool_handlers->get_rxnfc(dev, &info, nullptr);
	if (err)
		return err;
	return (int)info.rule_cnt;
}

// Asks the driver three kinds of question: how many rules there are, where they sit, and what each
// one says. *max is written only on success. Rules on queues 3 and 7 plus a drop rule give 7; if
// no rule names a queue the result is 0.
int ethtool_get_max_rxnfc_channel(struct net_device *dev, u64 *max)
{
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	struct ethtool_rxnfc *info;
	u64 max_ring = 0;
	int err, rule_cnt;

	if (!ops->get_rxnfc)
		return -EOPNOTSUPP;
	rule_cnt = ethtool_get_rxnfc_rule_count(dev);
	// No rules and a failed count both end as -EINVAL, so the caller cannot tell them apart by the
	// code.
	if (rule_cnt <= 0)
		return -EINVAL;
	// One block holds the record and, behind it, a u32 location for each rule; 3 rules add 12
	// bytes.
	info = (struct ethtool_rxnfc *)kzalloc(sizeof(*info) + (size_t)rule_cnt * sizeof(u32), GFP_KERNEL);
	if (!info)
		return -ENOMEM;
	info->cmd = ETHTOOL_GET_RX_RULES;
	// Tells the driver how many locations the array has room for.
	info->rule_cnt = (u32)rule_cnt;
	err = ops->get_rxnfc(dev, info, info->rule_locs);
	if (err)
		goto out;
	// The driver may change rule_cnt during the call. A smaller count ends the loop early, and the
	// second test keeps a larger one from reading past the allocation.
	for (u32 i = 0; i < info->rule_cnt && i < (u32)rule_cnt; i++) {
		// A fresh zeroed record for each rule keeps the previous answer from leaking into the next
		// query.
		struct ethtool_rxnfc rule_info = {};

		rule_info.cmd = ETHTOOL_GET_RX_RULE;
		rule_info.fs.location = info->rule_locs[i];
		// A rule that cannot be read fails the whole search, since a maximum over the others might
		// be too low.
		err = ops->get_rxnfc(dev, &rule_info, nullptr);
		if (err)
			goto out;
		u64 cookie = rule_info.fs.ring_cookie;
		// Drop and wake rules use no queue, RSS rules spread over a context, VF rules steer elsewhere.
		if (cookie == RX_CLS_FLOW_DISC || cookie == RX_CLS_FLOW_WAKE || (rule_info.fs.flow_type & FLOW_RSS) ||
		    ethtool_get_flow_spec_ring_vf(cookie))
			continue;
		if (ethtool_get_flow_spec_ring(cookie) > max_ring)
			max_ring = ethtool_get_flow_spec_ring(cookie);
	}
	*max = max_ring;
// Success comes through here too, with err at 0 from the last driver call.
out:
	kfree(info);
	return err;
}

// Fetches the whole indirection table and returns its largest entry. A table 0, 1, 2, 3, 0, 1, 2,
// 3 gives 3. *max stays untouched on failure.
int ethtool_get_max_rxfh_channel(struct net_device *dev, u32 *max)
{
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	u32 dev_size, current_max = 0;
	u32 *indir;
	int ret;

	if (!ops->get_rxfh_indir_size || !ops->get_rxfh)
		return -EOPNOTSUPP;
	dev_size = ops->get_rxfh_indir_size(dev);
	// A size of 0 means there is no table, which is reported like a missing operation.
	if (dev_size == 0)
		return -EOPNOTSUPP;
	// At 4 bytes an entry, 0x3fffffff entries take 0xfffffffc bytes, the last size that stays
	// below 4 GiB.
	if (dev_size > 0x3fffffff)
		return -ENOMEM;
	indir = (u32 *)kcalloc(dev_size, sizeof(indir[0]), GFP_USER);
	if (!indir)
		return -ENOMEM;
	// Only the table is wanted, so the other two results are passed as null.
	ret = ops->get_rxfh(dev, indir, nullptr, nullptr);
	if (ret)
		goto out;
	for (u32 i = 0; i < dev_size; i++)
		if (indir[i] > current_max)
			current_max = indir[i];
	*max = current_max;
out:
	kfree(indir);
	return ret;
}

/* ---- The system's RSS key ---- */

/* The key is the one the sysctl shows (net/core/sysctl_net_core.cpp), filled on its first use. */
void netdev_rss_key_fill(void *buffer, size_t len)
{
	// Asking for more than the stored key is a programming error and stops the kernel, because the
	// copy would read past the array.
	BUG_ON(len > sizeof(netdev_rss_key));
	// The random bytes are drawn a single time for the whole system. Later callers get the same
	// key, and a shorter copy is the beginning of a longer one.
	DO_ONCE(get_random_bytes, netdev_rss_key, sizeof(netdev_rss_key));
	memcpy(buffer, netdev_rss_key, len);
}

/* ---- Blobs, names and counts ---- */

/* The sets of the ioctl's names command that are tables of this system, not the driver's. */
static const char (*ethtool_builtin_strings(u32 sset, int *count))[ETH_GSTRING_LEN]
{
	// Returns the table and sets *count, or returns null and leaves *count unset; callers must
	// test the pointer first.
	switch (sset) {
	case ETH_SS_FEATURES:
		*count = NETDEV_FEAT_COUNT;
		return netdev_feature_names;
	case ETH_SS_RSS_HASH_FUNCS:
		*count = (int)ARRAY_SIZE(rss_hash_func_names);
		return rss_hash_func_names;
	case ETH_SS_TUNABLES:
		*count = (int)ARRAY_SIZE(tunable_names);
		return tunable_names;
	case ETH_SS_PHY_TUNABLES:
		*count = (int)ARRAY_SIZE(phy_tunable_names);
		return phy_tunable_names;
	case ETH_SS_LINK_MODES:
		*count = ETH_LINK_MODE_COUNT;
		return link_mode_names;
	default:
		return nullptr;
	}
}

/* PHY statistics come from the PHY library unless the driver keeps them itself. */
static bool ethtool_phy_stats_from_phylib(struct net_device *dev)
{
	// The pointer is tested here but read again by the callers, so RTNL has to be held across both
	// for the answer to stay true.
	const struct ethtool_phy_ops *phy_ops = ethtool_phylib_ops;

	return dev->phydev && !dev->ethtool_handlers->get_ethtool_phy_stats && phy_ops && phy_ops->get_sset_count;
}

// Tries the built-in tables, then the PHY library, then the driver. The result may be a negative
// error, which callers must check before sizing a buffer.
int __ethtool_get_sset_count(struct net_device *dev, int sset)
{
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	int count;

	// The sign is tested before the cast to u32, so a negative set number is not looked up as a
	// huge one.
	if (sset >= 0 && ethtool_builtin_strings((u32)sset, &count))
		return count;
	if (sset == ETH_SS_PHY_STATS && ethtool_phy_stats_from_phylib(dev))
		return ethtool_phylib_ops->get_sset_count(dev->phydev);
	// Both operations are required, since a count is of no use without the names that go with it.
	if (ops->get_sset_count && ops->get_strings)
		return ops->get_sset_count(dev, sset);
	return -EOPNOTSUPP;
}

// The buffer must hold the count from __ethtool_get_sset_count times ETH_GSTRING_LEN; the 3 hash
// function names take 96 bytes. Nothing is returned and the driver's operation is not tested, so a
// successful count has to come first.
void __ethtool_get_strings(struct net_device *dev, u32 sset, u8 *data)
{
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	const char (*table)[ETH_GSTRING_LEN];
	int count;

	table = ethtool_builtin_strings(sset, &count);
	if (table)
		memcpy(data, table, (size_t)count * ETH_GSTRING_LEN);
	else if (sset == ETH_SS_PHY_STATS && ethtool_phy_stats_from_phylib(dev))
		ethtool_phylib_ops->get_strings(dev->phydev, data);
	else
		ops->get_strings(dev, sset, data);
}

// Chooses one source for the plug-in module: an attached SFP bus wins, then the PHY driver, then
// the network driver. The first one present answers alone; its error is returned without trying
// the next.
int ethtool_get_module_info_call(struct net_device *dev, struct ethtool_modinfo *modinfo)
{
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	struct phy_device *phydev = dev->phydev;

	if (dev->sfp_bus)
		return sfp_get_module_info(dev->sfp_bus, modinfo);
	if (phydev && phydev->drv && phydev->drv->module_info)
		return phydev->drv->module_info(phydev, modinfo);
	if (ops->get_module_info)
		return ops->get_module_info(dev, modinfo);
	return -EOPNOTSUPP;
}

// Keeps the same order of sources as ethtool_get_module_info_call, so that the data comes from
// where the length was reported. A change of order belongs in both.
int ethtool_get_module_eeprom_call(struct net_device *dev, struct ethtool_eeprom *ee, u8 *data)
{
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	struct phy_device *phydev = dev->phydev;

	if (dev->sfp_bus)
		return sfp_get_module_eeprom(dev->sfp_bus, ee, data);
	if (phydev && phydev->drv && phydev->drv->module_eeprom)
		return phydev->drv->module_eeprom(phydev, ee, data);
	if (ops->get_module_eeprom)
		return ops->get_module_eeprom(dev, ee, data);
	return -EOPNOTSUPP;
}

// Accepts the result of a count call directly: a negative n is returned as the error it is. On
// success *data holds n zeroed counters, which the caller releases with kvfree.
int ethtool_vzalloc_stats_array(int n, u64 **data)
{
	if (n < 0)
		return n;
	// Bounds a count that came from a driver before it is multiplied into a size.
	if (n >= ETHTOOL_MAX_STATS)
		return -ENOMEM;
	// A driver that offers statistics but counts none is warned about once; the caller sees it as
	// unsupported.
	if (WARN_ON_ONCE(!n))
		return -EOPNOTSUPP;
	*data = (u64 *)kvzalloc((size_t)n * sizeof(u64), GFP_USER);
	return *data ? 0 : -ENOMEM;
}

// Writes one name and moves the caller's cursor a full slot, however short the text. Three calls
// move it 96 bytes, so names stay aligned with their indexes. The caller must have room for each
// slot.
void ethtool_sprintf(u8 **data, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	// Longer text is cut to 31 characters and a terminator, so it cannot run into the next slot.
	vsnprintf((char *)*data, ETH_GSTRING_LEN, fmt, args);
	va_end(args);
	*data += ETH_GSTRING_LEN;
}

// Does the same for a fixed string. The text is not read as a format, so a percent sign in it is
// copied as it is.
void ethtool_puts(u8 **data, const char *str)
{
	strscpy((char *)*data, str, ETH_GSTRING_LEN);
	*data += ETH_GSTRING_LEN;
}
