// What every part of the PHY library shares: the feature sets built at
// start-up, the settings table whose order decides every resolution of
// speed and duplex, its lookups, the texts of speed, duplex and rate
// matching, the pause helpers, and the device-tree limits of a PHY.
#include <zelvo/phy.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/of.h>

/* Feature sets. */

unsigned long phy_basic_features[ETHTOOL_LINK_MODE_WORDS];
unsigned long phy_basic_t1_features[ETHTOOL_LINK_MODE_WORDS];
unsigned long phy_basic_t1s_p2mp_features[ETHTOOL_LINK_MODE_WORDS];
unsigned long phy_gbit_features[ETHTOOL_LINK_MODE_WORDS];
unsigned long phy_gbit_fibre_features[ETHTOOL_LINK_MODE_WORDS];
unsigned long phy_gbit_all_ports_features[ETHTOOL_LINK_MODE_WORDS];
unsigned long phy_10gbit_features[ETHTOOL_LINK_MODE_WORDS];
unsigned long phy_10gbit_fec_features[ETHTOOL_LINK_MODE_WORDS];
unsigned long phy_10gbit_full_features[ETHTOOL_LINK_MODE_WORDS];
unsigned long phy_eee_cap1_features[ETHTOOL_LINK_MODE_WORDS];

// Entries are bit numbers, not masks. The explicit size makes an extra entry a compile error, but
// a missing one would be filled with 0, which is itself a valid bit number.
const int phy_basic_ports_array[3] = {ETH_LINK_MODE_Autoneg, ETH_LINK_MODE_TP, ETH_LINK_MODE_MII};
const int phy_fibre_port_array[1] = {ETH_LINK_MODE_FIBRE};
const int phy_all_ports_features_array[7] = {
	ETH_LINK_MODE_Autoneg, ETH_LINK_MODE_TP,  ETH_LINK_MODE_MII,	   ETH_LINK_MODE_FIBRE,
	ETH_LINK_MODE_AUI,     ETH_LINK_MODE_BNC, ETH_LINK_MODE_Backplane,
};
const int phy_10_100_features_array[4] = {ETH_LINK_MODE_10baseT_Half, ETH_LINK_MODE_10baseT_Full,
					  ETH_LINK_MODE_100baseT_Half, ETH_LINK_MODE_100baseT_Full};
const int phy_basic_t1_features_array[3] = {ETH_LINK_MODE_TP, ETH_LINK_MODE_10baseT1L_Full,
					    ETH_LINK_MODE_100baseT1_Full};
const int phy_basic_t1s_p2mp_features_array[2] = {ETH_LINK_MODE_TP, ETH_LINK_MODE_10baseT1S_P2MP_Half};
const int phy_gbit_features_array[2] = {ETH_LINK_MODE_1000baseT_Half, ETH_LINK_MODE_1000baseT_Full};
const int phy_10gbit_features_array[1] = {ETH_LINK_MODE_10000baseT_Full};
static const int phy_10gbit_fec_features_array[1] = {ETH_LINK_MODE_10000baseR_FEC};
// Full duplex only, so the set built from it offers no half-duplex mode, while phy_10gbit_features
// inherits 10, 100 and 1000 half from the gigabit set.
static const int phy_10gbit_full_features_array[4] = {ETH_LINK_MODE_10baseT_Full, ETH_LINK_MODE_100baseT_Full,
						      ETH_LINK_MODE_1000baseT_Full, ETH_LINK_MODE_10000baseT_Full};
// These six modes match, one for one, the six eee-broken properties read by of_set_phy_eee_broken.
// No port or Autoneg bit is among them.
static const int phy_eee_cap1_features_array[6] = {
	ETH_LINK_MODE_100baseT_Full,	ETH_LINK_MODE_1000baseT_Full,	  ETH_LINK_MODE_10000baseT_Full,
	ETH_LINK_MODE_1000baseKX_Full, ETH_LINK_MODE_10000baseKX4_Full, ETH_LINK_MODE_10000baseKR_Full,
};

// Adds bits to addr and clears none, so a caller that wants exactly these modes has to zero the
// bitmap first. Several arrays can be laid over one bitmap this way.
void linkmode_set_bit_array(const int *array, int array_size, unsigned long *addr)
{
	for (int i = 0; i < array_size; i++)
		linkmode_set_bit((unsigned int)array[i], addr);
}

// Needs a real array as its first argument, because the length comes from ARRAY_SIZE; a pointer
// would not do.
#define SET_BITS(array, addr) linkmode_set_bit_array(array, (int)ARRAY_SIZE(array), addr)

// Builds each set from scratch by zeroing or copying and then adding arrays, so a second run gives
// the same result. Until the first run the sets are empty, being zero-initialised globals.
void phy_features_init(void)
{
	linkmode_zero(phy_basic_features);
	SET_BITS(phy_basic_ports_array, phy_basic_features);
	SET_BITS(phy_10_100_features_array, phy_basic_features);

	linkmode_zero(phy_basic_t1_features);
	SET_BITS(phy_basic_t1_features_array, phy_basic_t1_features);

	linkmode_zero(phy_basic_t1s_p2mp_features);
	SET_BITS(phy_basic_t1s_p2mp_features_array, phy_basic_t1s_p2mp_features);

	linkmode_zero(phy_gbit_features);
	SET_BITS(phy_basic_ports_array, phy_gbit_features);
	SET_BITS(phy_10_100_features_array, phy_gbit_features);
	SET_BITS(phy_gbit_features_array, phy_gbit_features);

	// Copies the finished gigabit set, so it must come after the three SET_BITS above. The fibre
	// port is then added beside the TP and MII ports.
	linkmode_copy(phy_gbit_fibre_features, phy_gbit_features);
	SET_BITS(phy_fibre_port_array, phy_gbit_fibre_features);

	linkmode_zero(phy_gbit_all_ports_features);
	SET_BITS(phy_all_ports_features_array, phy_gbit_all_ports_features);
	SET_BITS(phy_10_100_features_array, phy_gbit_all_ports_features);
	SET_BITS(phy_gbit_features_array, phy_gbit_all_ports_features);

	// Starts from the all-ports gigabit set built just above and adds the single 10000baseT mode;
	// moved earlier, it would copy an empty bitmap.
	linkmode_copy(phy_10gbit_features, phy_gbit_all_ports_features);
	SET_BITS(phy_10gbit_features_array, phy_10gbit_features);

	// This set holds the FEC bit alone, without ports, Autoneg or any other speed.
	linkmode_zero(phy_10gbit_fec_features);
	SET_BITS(phy_10gbit_fec_features_array, phy_10gbit_fec_features);

	linkmode_zero(phy_10gbit_full_features);
	SET_BITS(phy_all_ports_features_array, phy_10gbit_full_features);
	SET_BITS(phy_10gbit_full_features_array, phy_10gbit_full_features);

	linkmode_zero(phy_eee_cap1_features);
	SET_BITS(phy_eee_cap1_features_array, phy_eee_cap1_features);
}

/* The settings table. */

#define PHY_SETTING(s, d, b) {s, DUPLEX_##d, ETH_LINK_MODE_##b}

// Fastest first; within a speed in this order. The first row of a bitmap
// is its best mode: at 1000 "1000baseT/Full" beats "1000baseT/Half" and
// "1000baseX/Full", at 100 full beats half.
static constexpr struct phy_setting settings[] = {
	PHY_SETTING(800000, FULL, 800000baseCR8_Full),
	PHY_SETTING(800000, FULL, 800000baseKR8_Full),
	PHY_SETTING(800000, FULL, 800000baseDR8_Full),
	PHY_SETTING(800000, FULL, 800000baseDR8_2_Full),
	PHY_SETTING(800000, FULL, 800000baseSR8_Full),
	PHY_SETTING(800000, FULL, 800000baseVR8_Full),
	PHY_SETTING(400000, FULL, 400000baseCR8_Full),
	PHY_SETTING(400000, FULL, 400000baseKR8_Full),
	PHY_SETTING(400000, FULL, 400000baseLR8_ER8_FR8_Full),
	PHY_SETTING(400000, FULL, 400000baseDR8_Full),
	PHY_SETTING(400000, FULL, 400000baseSR8_Full),
	PHY_SETTING(400000, FULL, 400000baseCR4_Full),
	PHY_SETTING(400000, FULL, 400000baseKR4_Full),
	PHY_SETTING(400000, FULL, 400000baseLR4_ER4_FR4_Full),
	PHY_SETTING(400000, FULL, 400000baseDR4_Full),
	PHY_SETTING(400000, FULL, 400000baseSR4_Full),
	PHY_SETTING(200000, FULL, 200000baseCR4_Full),
	PHY_SETTING(200000, FULL, 200000baseKR4_Full),
	PHY_SETTING(200000, FULL, 200000baseLR4_ER4_FR4_Full),
	PHY_SETTING(200000, FULL, 200000baseDR4_Full),
	PHY_SETTING(200000, FULL, 200000baseSR4_Full),
	PHY_SETTING(200000, FULL, 200000baseCR2_Full),
	PHY_SETTING(200000, FULL, 200000baseKR2_Full),
	PHY_SETTING(200000, FULL, 200000baseLR2_ER2_FR2_Full),
	PHY_SETTING(200000, FULL, 200000baseDR2_Full),
	PHY_SETTING(200000, FULL, 200000baseSR2_Full),
	PHY_SETTING(100000, FULL, 100000baseCR4_Full),
	PHY_SETTING(100000, FULL, 100000baseKR4_Full),
	PHY_SETTING(100000, FULL, 100000baseLR4_ER4_Full),
	PHY_SETTING(100000, FULL, 100000baseSR4_Full),
	PHY_SETTING(100000, FULL, 100000baseCR2_Full),
	PHY_SETTING(100000, FULL, 100000baseKR2_Full),
	PHY_SETTING(100000, FULL, 100000baseLR2_ER2_FR2_Full),
	PHY_SETTING(100000, FULL, 100000baseDR2_Full),
	PHY_SETTING(100000, FULL, 100000baseSR2_Full),
	PHY_SETTING(100000, FULL, 100000baseCR_Full),
	PHY_SETTING(100000, FULL, 100000baseKR_Full),
	PHY_SETTING(100000, FULL, 100000baseLR_ER_FR_Full),
	PHY_SETTING(100000, FULL, 100000baseDR_Full),
	PHY_SETTING(100000, FULL, 100000baseSR_Full),
	PHY_SETTING(56000, FULL, 56000baseCR4_Full),
	PHY_SETTING(56000, FULL, 56000baseKR4_Full),
	PHY_SETTING(56000, FULL, 56000baseLR4_Full),
	PHY_SETTING(56000, FULL, 56000baseSR4_Full),
	PHY_SETTING(50000, FULL, 50000baseCR2_Full),
	PHY_SETTING(50000, FULL, 50000baseKR2_Full),
	PHY_SETTING(50000, FULL, 50000baseSR2_Full),
	PHY_SETTING(50000, FULL, 50000baseCR_Full),
	PHY_SETTING(50000, FULL, 50000baseKR_Full),
	PHY_SETTING(50000, FULL, 50000baseLR_ER_FR_Full),
	PHY_SETTING(50000, FULL, 50000baseDR_Full),
	PHY_SETTING(50000, FULL, 50000baseSR_Full),
	PHY_SETTING(40000, FULL, 40000baseCR4_Full),
	PHY_SETTING(40000, FULL, 40000baseKR4_Full),
	PHY_SETTING(40000, FULL, 40000baseLR4_Full),
	PHY_SETTING(40000, FULL, 40000baseSR4_Full),
	PHY_SETTING(25000, FULL, 25000baseCR_Full),
	PHY_SETTING(25000, FULL, 25000baseKR_Full),
	PHY_SETTING(25000, FULL, 25000baseSR_Full),
	PHY_SETTING(20000, FULL, 20000baseKR2_Full),
	PHY_SETTING(20000, FULL, 20000baseMLD2_Full),
	PHY_SETTING(10000, FULL, 10000baseCR_Full),
	PHY_SETTING(10000, FULL, 10000baseER_Full),
	PHY_SETTING(10000, FULL, 10000baseKR_Full),
	PHY_SETTING(10000, FULL, 10000baseKX4_Full),
	PHY_SETTING(10000, FULL, 10000baseLR_Full),
	PHY_SETTING(10000, FULL, 10000baseLRM_Full),
	PHY_SETTING(10000, FULL, 10000baseR_FEC),
	PHY_SETTING(10000, FULL, 10000baseSR_Full),
	PHY_SETTING(10000, FULL, 10000baseT_Full),
	PHY_SETTING(5000, FULL, 5000baseT_Full),
	PHY_SETTING(2500, FULL, 2500baseT_Full),
	PHY_SETTING(2500, FULL, 2500baseX_Full),
	PHY_SETTING(1000, FULL, 1000baseT_Full),
	PHY_SETTING(1000, HALF, 1000baseT_Half),
	PHY_SETTING(1000, FULL, 1000baseT1_Full),
	PHY_SETTING(1000, FULL, 1000baseX_Full),
	PHY_SETTING(1000, FULL, 1000baseKX_Full),
	PHY_SETTING(100, FULL, 100baseT_Full),
	PHY_SETTING(100, FULL, 100baseT1_Full),
	PHY_SETTING(100, HALF, 100baseT_Half),
	PHY_SETTING(100, HALF, 100baseFX_Half),
	PHY_SETTING(100, FULL, 100baseFX_Full),
	PHY_SETTING(10, FULL, 10baseT_Full),
	PHY_SETTING(10, HALF, 10baseT_Half),
	PHY_SETTING(10, FULL, 10baseT1L_Full),
	PHY_SETTING(10, FULL, 10baseT1S_Full),
	PHY_SETTING(10, HALF, 10baseT1S_Half),
	PHY_SETTING(10, HALF, 10baseT1S_P2MP_Half),
};
// A row added or removed changes this count, and it also shifts the row numbers pinned by the
// assertions below.
static_assert(ARRAY_SIZE(settings) == 89);

// Compares one row at compile time, so that a reordered table stops the build instead of silently
// changing which mode wins.
constexpr bool row_is(unsigned int row, int speed, u8 duplex, u8 bit)
{
	return settings[row].speed == speed && settings[row].duplex == duplex && settings[row].bit == bit;
}
static_assert(row_is(73, 1000, DUPLEX_FULL, ETH_LINK_MODE_1000baseT_Full));
static_assert(row_is(74, 1000, DUPLEX_HALF, ETH_LINK_MODE_1000baseT_Half));
static_assert(row_is(76, 1000, DUPLEX_FULL, ETH_LINK_MODE_1000baseX_Full));
static_assert(row_is(78, 100, DUPLEX_FULL, ETH_LINK_MODE_100baseT_Full));
static_assert(row_is(83, 10, DUPLEX_FULL, ETH_LINK_MODE_10baseT_Full));

// Checks that no row is faster than the one before it. Equal speeds pass, since the order within a
// speed is a matter of preference.
constexpr bool fastest_first()
{
	for (unsigned int i = 1; i < ARRAY_SIZE(settings); i++)
		if (settings[i].speed > settings[i - 1].speed)
			return false;
	return true;
}
// phy_lookup_setting and set_linkmode_max_speed both leave their loops early on the strength of
// this order; a fast row placed too low would be missed by them.
static_assert(fastest_first());

// The table itself is static, so code elsewhere walks it through this pointer and the count below.
const struct phy_setting *const phy_settings = settings;
const unsigned int phy_settings_count = ARRAY_SIZE(settings);

// Finds the row for a speed and duplex among the modes set in mask. With exact it is that pair or
// null. Otherwise the fallback is the first enabled row no faster than speed, then the slowest
// enabled row, and null only for a mask with no table mode. The result points into the static
// table and must not be freed.
const struct phy_setting *phy_lookup_setting(int speed, int duplex, const unsigned long *mask, bool exact)
{
	const struct phy_setting *match = nullptr, *last = nullptr;

	for (const struct phy_setting &p : settings) {
		if (!linkmode_test_bit(p.bit, mask))
			continue;
		// Remembers the latest enabled row. As rows run from fast to slow, after a full walk this
		// is the slowest one.
		last = &p;
		if (p.speed == speed && p.duplex == duplex)
			return &p;
		// For 1000/half with 1000baseT/Full and 100baseT/Full enabled, the first becomes match,
		// the walk goes on in case 1000/half follows, and it stops at 100, returning 1000/full.
		if (!exact) {
			if (!match && p.speed <= speed)
				match = &p;
			// Beyond this row every speed is lower than the one asked for, so neither an exact hit
			// nor a better fallback can follow.
			if (p.speed < speed)
				break;
		}
	}
	// Reached when every enabled mode is faster than the request: asking for 10 with only 1000 and
	// 100 enabled gives the 100 row.
	if (!match && !exact)
		match = last;
	return match;
}

// Duplex counts as well as speed: 1000/half is refused when the features hold 1000 in full duplex
// only.
bool phy_check_valid(int speed, int duplex, unsigned long *features)
{
	return phy_lookup_setting(speed, duplex, features, true) != nullptr;
}

// Clears the mode of every row faster than max_speed; the walk stops at
// the first row that is not.
static void set_linkmode_max_speed(u32 max_speed, unsigned long *addr)
{
	// With max_speed 1000 the rows from 800000 down to 2500 are cleared and the walk ends at row
	// 73. Ports, Autoneg and pause bits have no row here and stay set.
	for (const struct phy_setting &p : settings) {
		if ((u32)p.speed <= max_speed)
			break;
		linkmode_clear_bit(p.bit, addr);
	}
}

// Bits are only cleared from supported, so a later call with a higher limit does not bring modes
// back. The advertisement is then rebuilt from what is left.
void phy_set_max_speed(struct phy_device *phydev, u32 max_speed)
{
	set_linkmode_max_speed(max_speed, phydev->supported);
	phy_advertise_supported(phydev);
}

// Lowers the local advertisement to the slowest full-duplex speed both sides offer. The supported
// set is left alone, so the full advertisement can still be rebuilt from it.
int phy_advertise_slowest_common(struct phy_device *phydev)
{
	DECLARE_LINK_MODES(common);

	linkmode_and(common, phydev->lp_advertising, phydev->advertising);
	// Walks from the slow end. With 1000/full, 100/full and 10/half in common, 10/half is skipped
	// for its duplex and 100 becomes the limit; slower modes and 100/half stay advertised.
	for (int i = (int)ARRAY_SIZE(settings) - 1; i >= 0; i--) {
		if (settings[i].duplex == DUPLEX_FULL && linkmode_test_bit(settings[i].bit, common)) {
			set_linkmode_max_speed((u32)settings[i].speed, phydev->advertising);
			return 0;
		}
	}
	// Without a common full-duplex mode the advertisement has not been touched.
	return -EINVAL;
}

/* Texts. */

const char *phy_speed_to_str(int speed)
{
	switch (speed) {
	case 10:
		return "10Mbps";
	case 100:
		return "100Mbps";
	case 1000:
		return "1Gbps";
	case 2500:
		return "2.5Gbps";
	case 5000:
		return "5Gbps";
	case 10000:
		return "10Gbps";
	// This speed has a text although the settings table has no row for it, so a lookup there
	// cannot return it.
	case 14000:
		return "14Gbps";
	case 20000:
		return "20Gbps";
	case 25000:
		return "25Gbps";
	case 40000:
		return "40Gbps";
	case 50000:
		return "50Gbps";
	case 56000:
		return "56Gbps";
	case 100000:
		return "100Gbps";
	case 200000:
		return "200Gbps";
	case 400000:
		return "400Gbps";
	case 800000:
		return "800Gbps";
	case PHY_SPEED_UNKNOWN:
		return "Unknown";
	default:
		return "Unsupported (update phy-core.c)";
	}
}

const char *phy_duplex_to_str(unsigned int duplex)
{
	if (duplex == DUPLEX_HALF)
		return "Half";
	if (duplex == DUPLEX_FULL)
		return "Full";
	if (duplex == DUPLEX_UNKNOWN)
		return "Unknown";
	return "Unsupported (update phy-core.c)";
}

const char *phy_rate_matching_to_str(int rate_matching)
{
	switch (rate_matching) {
	case RATE_MATCH_NONE:
		return "none";
	case RATE_MATCH_PAUSE:
		return "pause";
	case RATE_MATCH_CRS:
		return "crs";
	case RATE_MATCH_OPEN_LOOP:
		return "open-loop";
	default:
		return "Unsupported (update phy-core.c)";
	}
}

// Tells how many ports share one link of this interface mode: 4 for the QSGMII kinds, 5 for
// PSGMII, 0 for no interface and 1 for the other valid modes.
int phy_interface_num_ports(enum phy_interface_t interface)
{
	switch (interface) {
	case PHY_INTERFACE_MODE_NA:
		return 0;
	case PHY_INTERFACE_MODE_QSGMII:
	case PHY_INTERFACE_MODE_QUSGMII:
		return 4;
	case PHY_INTERFACE_MODE_PSGMII:
		return 5;
	case PHY_INTERFACE_MODE_MAX:
		WARN_ONCE(1, "PHY_INTERFACE_MODE_MAX isn't a valid interface mode");
		return 0;
	default:
		// The unsigned cast turns a negative value into a huge one, so numbers below and above the
		// enum both give 0.
		return (unsigned int)interface < PHY_INTERFACE_MODE_MAX ? 1 : 0;
	}
}

// Asks the driver which rate matching it does on iface; without a driver or without the callback
// the answer is RATE_MATCH_NONE.
int phy_get_rate_matching(struct phy_device *phydev, enum phy_interface_t iface)
{
	int ret = RATE_MATCH_NONE;

	if (phydev->drv && phydev->drv->get_rate_matching) {
		// The callback runs with phydev->lock held, so neither the caller nor the driver's
		// callback may take that lock around or inside this call.
		mutex_lock(&phydev->lock);
		ret = phydev->drv->get_rate_matching(phydev, iface);
		mutex_unlock(&phydev->lock);
	}
	return ret;
}

/* Resolution. */

void phy_resolve_aneg_pause(struct phy_device *phydev)
{
	// Pause frames belong to full duplex. At half or unknown duplex the two fields keep their
	// earlier values, so readers must look at duplex too.
	if (phydev->duplex == DUPLEX_FULL) {
		phydev->pause = linkmode_test_bit(ETH_LINK_MODE_Pause, phydev->lp_advertising);
		phydev->asym_pause = linkmode_test_bit(ETH_LINK_MODE_Asym_Pause, phydev->lp_advertising);
	}
}

// The first row common to both advertisements sets speed and duplex;
// with none in common both stay as they were.
void phy_resolve_aneg_linkmode(struct phy_device *phydev)
{
	DECLARE_LINK_MODES(common);

	linkmode_and(common, phydev->lp_advertising, phydev->advertising);
	for (const struct phy_setting &p : settings) {
		if (linkmode_test_bit(p.bit, common)) {
			phydev->speed = p.speed;
			phydev->duplex = p.duplex;
			break;
		}
	}
	// Comes last because it tests the duplex that the loop has just set.
	phy_resolve_aneg_pause(phydev);
}

// Compares the speed in use with the best mode both sides advertise and flags a link that came up
// slower.
void phy_check_downshift(struct phy_device *phydev)
{
	DECLARE_LINK_MODES(common);

	// Cleared before the early return, so that a flag from an earlier link does not outlive it.
	phydev->downshifted_rate = 0;
	if (!phydev->autoneg || phydev->speed == PHY_SPEED_UNKNOWN)
		return;
	linkmode_and(common, phydev->lp_advertising, phydev->advertising);
	for (const struct phy_setting &p : settings) {
		if (!linkmode_test_bit(p.bit, common))
			continue;
		// Only the first common row, the fastest, is judged. With 1000 and 100 in common and an
		// actual speed of 100, 1000 > 100 warns and sets the flag; at 1000 nothing happens.
		if (p.speed > phydev->speed) {
			phydev_warn(phydev, "Downshift occurred from negotiated speed %s to actual speed %s, check cabling!\n",
				    phy_speed_to_str(p.speed), phy_speed_to_str(phydev->speed));
			phydev->downshifted_rate = 1;
		}
		return;
	}
}

/* Pause. */

void linkmode_set_pause(unsigned long *advertisement, bool tx, bool rx)
{
	// Encodes the wish in two bits, as Pause/Asym_Pause: both directions give 1/0, receive only
	// 1/1, transmit only 0/1, neither 0/0.
	linkmode_mod_bit(ETH_LINK_MODE_Pause, advertisement, rx);
	linkmode_mod_bit(ETH_LINK_MODE_Asym_Pause, advertisement, rx ^ tx);
}

// Decodes what both ends advertised into the directions to enable. The two results are as seen
// from the local side.
void linkmode_resolve_pause(const unsigned long *local_adv, const unsigned long *partner_adv, bool *tx_pause,
			    bool *rx_pause)
{
	DECLARE_LINK_MODES(m);

	linkmode_and(m, local_adv, partner_adv);
	// Pause on both sides enables both directions. If they share only Asym_Pause, at most one side
	// has Pause and that side receives: local 0/1 against partner 1/1 gives transmit on and
	// receive off.
	if (linkmode_test_bit(ETH_LINK_MODE_Pause, m)) {
		*tx_pause = true;
		*rx_pause = true;
	} else if (linkmode_test_bit(ETH_LINK_MODE_Asym_Pause, m)) {
		*tx_pause = linkmode_test_bit(ETH_LINK_MODE_Pause, partner_adv);
		*rx_pause = linkmode_test_bit(ETH_LINK_MODE_Pause, local_adv);
	} else {
		*tx_pause = false;
		*rx_pause = false;
	}
}

// At any duplex other than full both directions are off, whatever was advertised.
void phy_get_pause(struct phy_device *phydev, bool *tx_pause, bool *rx_pause)
{
	if (phydev->duplex != DUPLEX_FULL) {
		*tx_pause = false;
		*rx_pause = false;
		return;
	}
	linkmode_resolve_pause(phydev->advertising, phydev->lp_advertising, tx_pause, rx_pause);
}

// Copies the two bits as they are, clearing as well as setting, and leaves the other modes of dst
// alone.
static void phy_copy_pause_bits(unsigned long *dst, const unsigned long *src)
{
	linkmode_mod_bit(ETH_LINK_MODE_Pause, dst, linkmode_test_bit(ETH_LINK_MODE_Pause, src));
	linkmode_mod_bit(ETH_LINK_MODE_Asym_Pause, dst, linkmode_test_bit(ETH_LINK_MODE_Asym_Pause, src));
}

// Symmetric pause is offered only if both directions and autoneg are asked for. The whole
// advertisement is replaced by the supported set, so an earlier narrowing of it is lost.
void phy_set_sym_pause(struct phy_device *phydev, bool rx, bool tx, bool autoneg)
{
	linkmode_mod_bit(ETH_LINK_MODE_Pause, phydev->supported, rx && tx && autoneg);
	linkmode_copy(phydev->advertising, phydev->supported);
}

// Takes rx before tx, while linkmode_set_pause takes tx before rx; swapping them would advertise
// the wrong direction.
void phy_set_asym_pause(struct phy_device *phydev, bool rx, bool tx)
{
	DECLARE_LINK_MODES(oldadv);

	linkmode_copy(oldadv, phydev->advertising);
	linkmode_set_pause(phydev->advertising, tx, rx);
	// Negotiation is restarted only when the bits really changed and autoneg is on, so repeating a
	// setting does not drop the link.
	if (!linkmode_equal(oldadv, phydev->advertising) && phydev->autoneg)
		phy_start_aneg(phydev);
}

// Removes Asym_Pause from supported first, so the copy clears it from the advertisement too.
void phy_support_sym_pause(struct phy_device *phydev)
{
	linkmode_clear_bit(ETH_LINK_MODE_Asym_Pause, phydev->supported);
	phy_copy_pause_bits(phydev->advertising, phydev->supported);
}

void phy_support_asym_pause(struct phy_device *phydev) { phy_copy_pause_bits(phydev->advertising, phydev->supported); }

// Tells whether the requested directions fit the supported bits. Receive needs Pause and unequal
// directions need Asym_Pause, so with Asym_Pause alone transmit only passes, and with neither bit
// only both off passes.
bool phy_validate_pause(struct phy_device *phydev, struct ethtool_pauseparam *pp)
{
	if (!linkmode_test_bit(ETH_LINK_MODE_Pause, phydev->supported) && pp->rx_pause)
		return false;
	if (!linkmode_test_bit(ETH_LINK_MODE_Asym_Pause, phydev->supported) && pp->rx_pause != pp->tx_pause)
		return false;
	return true;
}

// Makes the advertisement equal to the supported modes but keeps its two pause bits, since these
// carry the user's choice and not an ability.
void phy_advertise_supported(struct phy_device *phydev)
{
	DECLARE_LINK_MODES(new_adv);

	linkmode_copy(new_adv, phydev->supported);
	phy_copy_pause_bits(new_adv, phydev->advertising);
	linkmode_copy(phydev->advertising, new_adv);
}

// The mode has to leave supported before the rebuild, or the copy would advertise it again.
void phy_remove_link_mode(struct phy_device *phydev, u32 link_mode)
{
	linkmode_clear_bit(link_mode, phydev->supported);
	phy_advertise_supported(phydev);
}

/* Device-tree limits. */

void of_set_phy_supported(struct phy_device *phydev)
{
	struct device_node *node = phydev->mdio.dev.of_node;
	u32 max_speed;

	// of_property_read_u32 returns 0 on success, so a missing node or property sets no limit. Only
	// supported is narrowed here; the advertisement is not rebuilt.
	if (node && !of_property_read_u32(node, "max-speed", &max_speed))
		set_linkmode_max_speed(max_speed, phydev->supported);
}

// Collects one EEE bit for each boolean property present on the node.
void of_set_phy_eee_broken(struct phy_device *phydev)
{
	static const struct {
		const char *name;
		u32 bit;
	} props[] = {
		{"eee-broken-100tx", EEE_100TX},   {"eee-broken-1000t", EEE_1000T},   {"eee-broken-10gt", EEE_10GT},
		{"eee-broken-1000kx", EEE_1000KX}, {"eee-broken-10gkx4", EEE_10GKX4}, {"eee-broken-10gkr", EEE_10GKR},
	};
	struct device_node *node = phydev->mdio.dev.of_node;
	u32 broken = 0;

	if (!node)
		return;
	for (const auto &p : props)
		if (of_property_read_bool(node, p.name))
			broken |= p.bit;
	// Overwrites the field, so a node without such properties resets it to 0, while a PHY without
	// a node keeps what it had.
	phydev->eee_broken_modes = broken;
}
