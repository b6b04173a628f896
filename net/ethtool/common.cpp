// What the ethtool layer shares with the device core and the PHY library:
// the table of a device whose driver brought none, the generic operations,
// the link-mode names and parameters, and the PHY library's table.
#include <zelvo/ethtool.h>
#include <zelvo/bug.h>
#include <zelvo/netdevice.h>
#include <zelvo/errno.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/string.h>
#include <uapi/socket.h>

const struct ethtool_ops default_ethtool_ops = {};

// No driver here offers virtual hardware clocks yet.
int ethtool_get_phc_vclocks(struct net_device *, int **index)
{
	*index = nullptr;
	return 0;
}

int ethtool_op_get_ts_info(struct net_device *, struct ethtool_ts_info *info)
{
	info->so_timestamping = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
	info->phc_index = -1;
	return 0;
}

u32 ethtool_op_get_link(struct net_device *dev) { return netif_carrier_ok(dev) ? 1 : 0; }

// A device's link settings as its driver reports them, zeroed first (RTNL held).
int __ethtool_get_link_ksettings(struct net_device *dev, struct ethtool_link_ksettings *link_ksettings)
{
	ASSERT_RTNL();
	if (!dev->ethtool_handlers || !dev->ethtool_handlers->get_link_ksettings)
		return -EOPNOTSUPP;
	if (!netif_device_present(dev))
		return -ENODEV;
	memset(link_ksettings, 0, sizeof(*link_ksettings));
	return dev->ethtool_handlers->get_link_ksettings(dev, link_ksettings);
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
static_assert(sizeof(link_mode_params) / sizeof(link_mode_params[0]) == ETH_LINK_MODE_COUNT);

void ethtool_params_from_link_mode(struct ethtool_link_ksettings *link_ksettings, unsigned int link_mode)
{
	if (WARN_ON(link_mode >= ETH_LINK_MODE_COUNT))
		return;
	link_ksettings->base.speed = link_mode_params[link_mode].speed;
	link_ksettings->lanes = link_mode_params[link_mode].lanes;
	link_ksettings->base.duplex = link_mode_params[link_mode].duplex;
}

const struct ethtool_phy_ops *ethtool_phylib_ops;

void ethtool_set_ethtool_phy_ops(const struct ethtool_phy_ops *ops)
{
	ASSERT_RTNL();
	ethtool_phylib_ops = ops;
}
