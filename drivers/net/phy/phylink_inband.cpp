// How a link manager without a PHY learns its link: the firmware node's
// fixed link or in-band mode, the fixed link's state with its GPIO
// interrupt and poll timer, and the in-band words a PCS receives, with the
// clause-22 and clause-45 register helpers PCS drivers build on.
#include "phylink_internal.h"

#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/gpio/consumer.h>
#include <zelvo/interrupt.h>
#include <zelvo/irq.h>
#include <zelvo/jiffies.h>
#include <zelvo/mdio.h>
#include <zelvo/mii_bus.h>
#include <zelvo/property.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>
#include <uapi/mdio.h>
#include <uapi/mii.h>

namespace {

// In-band word bits.
constexpr u16 BASEX_FULL = 0x0020, BASEX_PAUSE = 0x0080, BASEX_ASYM = 0x0100, BASEX_ACK = 0x4000;
constexpr u16 SGMII_LINK = 0x8000, SGMII_FULL = 0x1000, SGMII_SPEED = 0x0C00;
constexpr u16 USX_SPEED = 0x0E00, USX_FULL = 0x1000;

// The link-mode groups an in-band interface supports.
constexpr u8 inband_gigabit[] = {ETH_LINK_MODE_10baseT_Half,  ETH_LINK_MODE_10baseT_Full,
				 ETH_LINK_MODE_100baseT_Half, ETH_LINK_MODE_100baseT_Full,
				 ETH_LINK_MODE_1000baseT_Half, ETH_LINK_MODE_1000baseT_Full};
constexpr u8 inband_1000x[] = {ETH_LINK_MODE_1000baseX_Full};
constexpr u8 inband_2500x[] = {ETH_LINK_MODE_2500baseX_Full};
constexpr u8 inband_5g[] = {ETH_LINK_MODE_5000baseT_Full};
constexpr u8 inband_10g[] = {
	ETH_LINK_MODE_10baseT_Half,	  ETH_LINK_MODE_10baseT_Full,	    ETH_LINK_MODE_100baseT_Half,
	ETH_LINK_MODE_100baseT_Full,	  ETH_LINK_MODE_1000baseT_Half,	    ETH_LINK_MODE_1000baseT_Full,
	ETH_LINK_MODE_1000baseX_Full,	  ETH_LINK_MODE_1000baseKX_Full,    ETH_LINK_MODE_2500baseT_Full,
	ETH_LINK_MODE_2500baseX_Full,	  ETH_LINK_MODE_5000baseT_Full,	    ETH_LINK_MODE_10000baseT_Full,
	ETH_LINK_MODE_10000baseKR_Full,	  ETH_LINK_MODE_10000baseKX4_Full,  ETH_LINK_MODE_10000baseCR_Full,
	ETH_LINK_MODE_10000baseSR_Full,	  ETH_LINK_MODE_10000baseLR_Full,   ETH_LINK_MODE_10000baseLRM_Full,
	ETH_LINK_MODE_10000baseER_Full,
};
constexpr u8 inband_25g[] = {ETH_LINK_MODE_25000baseCR_Full, ETH_LINK_MODE_25000baseKR_Full,
			     ETH_LINK_MODE_25000baseSR_Full};
constexpr u8 inband_xlgmii[] = {
	ETH_LINK_MODE_25000baseCR_Full,		  ETH_LINK_MODE_25000baseKR_Full,
	ETH_LINK_MODE_25000baseSR_Full,		  ETH_LINK_MODE_40000baseKR4_Full,
	ETH_LINK_MODE_40000baseCR4_Full,	  ETH_LINK_MODE_40000baseSR4_Full,
	ETH_LINK_MODE_40000baseLR4_Full,	  ETH_LINK_MODE_50000baseCR2_Full,
	ETH_LINK_MODE_50000baseKR2_Full,	  ETH_LINK_MODE_50000baseSR2_Full,
	ETH_LINK_MODE_50000baseKR_Full,		  ETH_LINK_MODE_50000baseSR_Full,
	ETH_LINK_MODE_50000baseCR_Full,		  ETH_LINK_MODE_50000baseLR_ER_FR_Full,
	ETH_LINK_MODE_50000baseDR_Full,		  ETH_LINK_MODE_100000baseKR4_Full,
	ETH_LINK_MODE_100000baseSR4_Full,	  ETH_LINK_MODE_100000baseCR4_Full,
	ETH_LINK_MODE_100000baseLR4_ER4_Full,	  ETH_LINK_MODE_100000baseKR2_Full,
	ETH_LINK_MODE_100000baseSR2_Full,	  ETH_LINK_MODE_100000baseCR2_Full,
	ETH_LINK_MODE_100000baseLR2_ER2_FR2_Full, ETH_LINK_MODE_100000baseDR2_Full,
};

enum : u8 {
	G_GIGABIT = 1 << 0,
	G_1000X = 1 << 1,
	G_2500X = 1 << 2,
	G_5G = 1 << 3,
	G_10G = 1 << 4,
	G_25G = 1 << 5,
	G_XLGMII = 1 << 6,
};

struct inband_group {
	u8 group;
	const u8 *modes;
	unsigned int count;
};
constexpr inband_group inband_groups[] = {
	{G_GIGABIT, inband_gigabit, sizeof(inband_gigabit)}, {G_1000X, inband_1000x, sizeof(inband_1000x)},
	{G_2500X, inband_2500x, sizeof(inband_2500x)},	     {G_5G, inband_5g, sizeof(inband_5g)},
	{G_10G, inband_10g, sizeof(inband_10g)},	     {G_25G, inband_25g, sizeof(inband_25g)},
	{G_XLGMII, inband_xlgmii, sizeof(inband_xlgmii)},
};

// The groups of link modes each interface supports in in-band mode; 0: in-band not possible.
constexpr u8 phylink_inband_modes[PHY_INTERFACE_MODE_MAX] = {
	[PHY_INTERFACE_MODE_NA] = 0,
	[PHY_INTERFACE_MODE_INTERNAL] = 0,
	[PHY_INTERFACE_MODE_MII] = 0,
	[PHY_INTERFACE_MODE_GMII] = 0,
	[PHY_INTERFACE_MODE_SGMII] = G_GIGABIT,
	[PHY_INTERFACE_MODE_TBI] = 0,
	[PHY_INTERFACE_MODE_REVMII] = 0,
	[PHY_INTERFACE_MODE_RMII] = 0,
	[PHY_INTERFACE_MODE_REVRMII] = 0,
	[PHY_INTERFACE_MODE_RGMII] = G_GIGABIT,
	[PHY_INTERFACE_MODE_RGMII_ID] = G_GIGABIT,
	[PHY_INTERFACE_MODE_RGMII_RXID] = G_GIGABIT,
	[PHY_INTERFACE_MODE_RGMII_TXID] = G_GIGABIT,
	[PHY_INTERFACE_MODE_RTBI] = G_GIGABIT,
	[PHY_INTERFACE_MODE_SMII] = 0,
	[PHY_INTERFACE_MODE_XGMII] = 0,
	[PHY_INTERFACE_MODE_XLGMII] = G_XLGMII,
	[PHY_INTERFACE_MODE_MOCA] = 0,
	[PHY_INTERFACE_MODE_PSGMII] = G_GIGABIT,
	[PHY_INTERFACE_MODE_QSGMII] = G_GIGABIT,
	[PHY_INTERFACE_MODE_TRGMII] = 0,
	[PHY_INTERFACE_MODE_100BASEX] = 0,
	[PHY_INTERFACE_MODE_1000BASEX] = G_1000X,
	[PHY_INTERFACE_MODE_2500BASEX] = G_2500X,
	[PHY_INTERFACE_MODE_5GBASER] = G_5G,
	[PHY_INTERFACE_MODE_RXAUI] = 0,
	[PHY_INTERFACE_MODE_XAUI] = 0,
	[PHY_INTERFACE_MODE_10GBASER] = G_10G,
	[PHY_INTERFACE_MODE_25GBASER] = G_25G | G_10G,
	[PHY_INTERFACE_MODE_USXGMII] = G_10G,
	[PHY_INTERFACE_MODE_10GKR] = G_10G,
	[PHY_INTERFACE_MODE_QUSGMII] = G_GIGABIT,
	[PHY_INTERFACE_MODE_1000BASEKX] = 0,
};
static_assert(sizeof(phylink_inband_modes) == PHY_INTERFACE_MODE_MAX);

struct c73_row {
	u8 mode;
	int speed;
};
constexpr c73_row phylink_c73_priority_table[] = {
	{ETH_LINK_MODE_100000baseCR4_Full, 100000}, {ETH_LINK_MODE_100000baseKR4_Full, 100000},
	{ETH_LINK_MODE_40000baseCR4_Full, 40000},   {ETH_LINK_MODE_40000baseKR4_Full, 40000},
	{ETH_LINK_MODE_10000baseKR_Full, 10000},    {ETH_LINK_MODE_10000baseKX4_Full, 10000},
	{ETH_LINK_MODE_2500baseX_Full, 2500},	    {ETH_LINK_MODE_1000baseKX_Full, 1000},
};
static_assert(sizeof(phylink_c73_priority_table) / sizeof(phylink_c73_priority_table[0]) == 8);

} // namespace

static bool phylink_managed_inband(const struct fwnode_handle *fwnode)
{
	const char *managed;

	return fwnode && !fwnode_property_read_string(fwnode, "managed", &managed) &&
	       !strcmp(managed, "in-band-status");
}

static int phylink_parse_mode(struct phylink *pl, const struct fwnode_handle *fwnode)
{
	if (fwnode) {
		struct fwnode_handle *child = fwnode_get_named_child_node(fwnode, "fixed-link");

		if (child || fwnode_property_present(fwnode, "fixed-link"))
			pl->cfg_mode = PHYLINK_MODE_FIXED;
		fwnode_handle_put(child);
	}
	if (!phylink_managed_inband(fwnode) && !pl->config->force_inband)
		return 0;

	if (pl->cfg_mode == PHYLINK_MODE_FIXED) {
		phylink_err(pl, "can't use both fixed-link and in-band-status\n");
		return -EINVAL;
	}
	enum phy_interface_t interface = pl->cfg_state.interface;
	u8 groups = (unsigned int)interface < PHY_INTERFACE_MODE_MAX ? phylink_inband_modes[interface] : 0;
	if (!groups) {
		phylink_err(pl, "incorrect link mode %s for in-band status\n", phy_modes(interface));
		return -EINVAL;
	}
	static const u8 base[] = {ETH_LINK_MODE_Autoneg, ETH_LINK_MODE_MII, ETH_LINK_MODE_Pause,
				  ETH_LINK_MODE_Asym_Pause};

	linkmode_zero(pl->supported);
	for (u8 m : base)
		linkmode_set_bit(m, pl->supported);
	for (const inband_group &g : inband_groups)
		if (groups & g.group)
			for (unsigned int i = 0; i < g.count; i++)
				linkmode_set_bit(g.modes[i], pl->supported);

	pl->cfg_mode = PHYLINK_MODE_INBAND;
	linkmode_copy(pl->cfg_state.advertising, pl->supported);
	if (phylink_validate_state(pl, pl->supported, &pl->cfg_state)) {
		phylink_err(pl, "failed to validate link configuration for in-band status\n");
		return -EINVAL;
	}
	return 0;
}

static int phylink_parse_fixed_link(struct phylink *pl, const struct fwnode_handle *fwnode)
{
	struct phylink_state *cfg = &pl->cfg_state;
	struct fwnode_handle *child = fwnode_get_named_child_node(fwnode, "fixed-link");

	if (child) {
		u32 speed;
		int ret = fwnode_property_read_u32(child, "speed", &speed);

		if (!ret)
			cfg->speed = (int)speed;
		cfg->duplex = fwnode_property_present(child, "full-duplex") ? DUPLEX_FULL : DUPLEX_HALF;
		if (fwnode_property_present(child, "pause"))
			linkmode_set_bit(ETH_LINK_MODE_Pause, cfg->partner_adv);
		if (fwnode_property_present(child, "asym-pause"))
			linkmode_set_bit(ETH_LINK_MODE_Asym_Pause, cfg->partner_adv);
		if (!ret) {
			struct gpio_desc *desc = fwnode_gpiod_get_index(child, "link", 0, GPIOD_INPUT, "?");

			if (!IS_ERR(desc))
				pl->fixed_gpio = desc;
			else if (PTR_ERR(desc) == -EPROBE_DEFER)
				ret = -EPROBE_DEFER;
		}
		fwnode_handle_put(child);
		if (ret)
			return ret;
	} else {
		u32 prop[5];

		if (fwnode_property_count_u32(fwnode, "fixed-link") != 5) {
			phylink_err(pl, "broken fixed-link?\n");
			return -EINVAL;
		}
		if (!fwnode_property_read_u32_array(fwnode, "fixed-link", prop, 5)) {
			cfg->duplex = prop[1] ? DUPLEX_FULL : DUPLEX_HALF;
			cfg->speed = (int)prop[2];
			if (prop[3])
				linkmode_set_bit(ETH_LINK_MODE_Pause, cfg->partner_adv);
			if (prop[4])
				linkmode_set_bit(ETH_LINK_MODE_Asym_Pause, cfg->partner_adv);
		}
	}

	if (cfg->speed > 1000 && cfg->duplex != DUPLEX_FULL)
		phylink_warn(pl, "fixed link specifies half duplex for %dMbps link?\n", cfg->speed);

	linkmode_fill(pl->supported);
	linkmode_copy(cfg->advertising, pl->supported);
	(void)phylink_validate_state(pl, pl->supported, cfg);
	bool pause = linkmode_test_bit(ETH_LINK_MODE_Pause, pl->supported);
	bool asym = linkmode_test_bit(ETH_LINK_MODE_Asym_Pause, pl->supported);
	bool autoneg = linkmode_test_bit(ETH_LINK_MODE_Autoneg, pl->supported);
	const struct phy_setting *s = phy_lookup_setting(cfg->speed, cfg->duplex, pl->supported, true);

	linkmode_zero(pl->supported);
	linkmode_set_bit(ETH_LINK_MODE_MII, pl->supported);
	linkmode_mod_bit(ETH_LINK_MODE_Pause, pl->supported, pause);
	linkmode_mod_bit(ETH_LINK_MODE_Asym_Pause, pl->supported, asym);
	linkmode_mod_bit(ETH_LINK_MODE_Autoneg, pl->supported, autoneg);
	if (s) {
		linkmode_set_bit(s->bit, pl->supported);
		linkmode_set_bit(s->bit, cfg->partner_adv);
	} else {
		phylink_warn(pl, "fixed link %s duplex %dMbps not recognised\n",
			     cfg->duplex == DUPLEX_FULL ? "full" : "half", cfg->speed);
	}
	linkmode_and(cfg->advertising, cfg->advertising, pl->supported);
	cfg->link = 1;
	cfg->neg_done = 1;
	return 0;
}

int phylink_parse_fwnode(struct phylink *pl, const struct fwnode_handle *fwnode)
{
	int ret = phylink_parse_mode(pl, fwnode);

	if (ret < 0)
		return ret;
	if (pl->cfg_mode == PHYLINK_MODE_FIXED)
		return phylink_parse_fixed_link(pl, fwnode);
	return 0;
}

void phylink_resolve_pause_from_an(struct phylink_state *state)
{
	bool tx, rx;

	if (state->duplex != DUPLEX_FULL)
		return;
	linkmode_resolve_pause(state->advertising, state->partner_adv, &tx, &rx);
	if (tx)
		state->pause |= PAUSE_TX;
	if (rx)
		state->pause |= PAUSE_RX;
}

void phylink_fixed_link_state(struct phylink *pl, struct phylink_state *state)
{
	*state = pl->cfg_state;
	if (pl->config->fixed_state_cb)
		pl->config->fixed_state_cb(pl->config, state);
	else if (pl->fixed_gpio)
		state->link = gpiod_get_value_cansleep(pl->fixed_gpio) > 0;
	state->pause = 0;
	phylink_resolve_pause_from_an(state);
}

void phylink_pcs_link_state(struct phylink *pl, struct phylink_state *state)
{
	const struct phylink_state *cfg = &pl->cfg_state;

	linkmode_copy(state->advertising, cfg->advertising);
	linkmode_zero(state->partner_adv);
	state->interface = cfg->interface;
	state->rate_match = cfg->rate_match;
	if (linkmode_test_bit(ETH_LINK_MODE_Autoneg, state->advertising)) {
		state->speed = PHY_SPEED_UNKNOWN;
		state->duplex = DUPLEX_UNKNOWN;
		state->pause = 0;
	} else {
		state->speed = cfg->speed;
		state->duplex = cfg->duplex;
		state->pause = cfg->pause;
	}
	state->neg_done = 0;
	state->link = 1;
	// Without a PCS that reads its state there is nothing to say the link is up.
	if (pl->pcs && pl->pcs->ops->pcs_read_state)
		pl->pcs->ops->pcs_read_state(pl->pcs, state);
	else
		state->link = 0;
}

static irqreturn_t phylink_link_gpio_irq(int, void *cookie)
{
	phylink_kick_resolve((struct phylink *)cookie);
	return IRQ_RET_HANDLED;
}

void phylink_poll_timer(struct timer_list *t)
{
	struct phylink *pl = from_timer(pl, t, poll_timer);

	mod_timer(t, jiffies + HZ);
	phylink_kick_resolve(pl);
}

void phylink_fixed_link_arm(struct phylink *pl)
{
	bool poll = false;

	if (pl->cfg_mode != PHYLINK_MODE_FIXED)
		return;
	if (pl->fixed_gpio) {
		int irq = gpiod_to_irq(pl->fixed_gpio);

		if (irq > 0 &&
		    !request_irq(irq, phylink_link_gpio_irq, IRQ_TYPE_EDGE_BOTH, "netdev link", pl))
			pl->fixed_irq = irq;
		else
			poll = true;
	}
	if (poll || pl->config->poll_fixed)
		mod_timer(&pl->poll_timer, jiffies + HZ);
}

int phylink_mii_c22_pcs_encode_advertisement(enum phy_interface_t interface, const unsigned long *advertising)
{
	u16 adv;

	switch (interface) {
	case PHY_INTERFACE_MODE_1000BASEX:
	case PHY_INTERFACE_MODE_2500BASEX:
		adv = BASEX_FULL;
		if (linkmode_test_bit(ETH_LINK_MODE_Pause, advertising))
			adv |= BASEX_PAUSE;
		if (linkmode_test_bit(ETH_LINK_MODE_Asym_Pause, advertising))
			adv |= BASEX_ASYM;
		return adv;
	case PHY_INTERFACE_MODE_SGMII:
	case PHY_INTERFACE_MODE_QSGMII:
		return 0x0001;
	default:
		return -EINVAL;
	}
}

int phylink_mii_c22_pcs_config(struct mdio_device *pcs, enum phy_interface_t interface,
			       const unsigned long *advertising, unsigned int neg_mode)
{
	int adv = phylink_mii_c22_pcs_encode_advertisement(interface, advertising);
	int changed = 0, ret;

	if (adv >= 0) {
		ret = mdiobus_modify_changed(pcs->bus, pcs->addr, MII_ADVERTISE, 0xffff, (u16)adv);
		if (ret < 0)
			return ret;
		changed = ret;
	}
	ret = mdiobus_modify(pcs->bus, pcs->addr, MII_BMCR, BMCR_AN_ENABLE | BMCR_ISOLATE,
			     neg_mode == NEG_INBAND_AN_ON ? BMCR_AN_ENABLE : 0);
	if (ret < 0)
		return ret;
	return changed;
}

void phylink_mii_c22_pcs_an_restart(struct mdio_device *pcs)
{
	int val = mdiobus_read(pcs->bus, pcs->addr, MII_BMCR);

	if (val >= 0)
		mdiobus_write(pcs->bus, pcs->addr, MII_BMCR, (u16)(val | BMCR_AN_RESTART));
}

void phylink_mii_c22_pcs_get_state(struct mdio_device *pcs, struct phylink_state *state)
{
	int bmsr = mdiobus_read(pcs->bus, pcs->addr, MII_BMSR);
	int lpa = mdiobus_read(pcs->bus, pcs->addr, MII_LPA);

	if (bmsr < 0 || lpa < 0) {
		state->link = 0;
		return;
	}
	phylink_mii_c22_pcs_decode_state(state, (u16)bmsr, (u16)lpa);
}

static void phylink_decode_1000basex_word(struct phylink_state *state, u16 word, int speed)
{
	int full = speed == 2500 ? ETH_LINK_MODE_2500baseX_Full : ETH_LINK_MODE_1000baseX_Full;

	linkmode_mod_bit(ETH_LINK_MODE_Autoneg, state->partner_adv, word & BASEX_ACK);
	linkmode_mod_bit(ETH_LINK_MODE_Pause, state->partner_adv, word & BASEX_PAUSE);
	linkmode_mod_bit(ETH_LINK_MODE_Asym_Pause, state->partner_adv, word & BASEX_ASYM);
	linkmode_mod_bit(full, state->partner_adv, word & BASEX_FULL);
	if (linkmode_test_bit(full, state->advertising) && linkmode_test_bit(full, state->partner_adv)) {
		state->speed = speed;
		state->duplex = DUPLEX_FULL;
	} else {
		state->link = 0;
	}
	phylink_resolve_pause_from_an(state);
}

static void phylink_decode_sgmii_word(struct phylink_state *state, u16 word)
{
	static const int speeds[4] = {10, 100, 1000, -1};

	if (!(word & SGMII_LINK) || speeds[(word & SGMII_SPEED) >> 10] < 0) {
		state->link = 0;
		return;
	}
	state->speed = speeds[(word & SGMII_SPEED) >> 10];
	state->duplex = word & SGMII_FULL ? DUPLEX_FULL : DUPLEX_HALF;
}

// The QUSGMII and USXGMII words: speed from 0x0E00 (QUSGMII knows only
// 10, 100 and 1000), duplex from 0x1000; an invalid speed leaves duplex alone.
static void phylink_decode_usx_word(struct phylink_state *state, u16 word, bool qusgmii)
{
	static const int speeds[8] = {10, 100, 1000, 10000, 2500, 5000, -1, -1};
	int code = (word & USX_SPEED) >> 9;

	if (speeds[code] < 0 || (qusgmii && code > 2)) {
		state->link = 0;
		return;
	}
	state->speed = speeds[code];
	state->duplex = word & USX_FULL ? DUPLEX_FULL : DUPLEX_HALF;
}

void phylink_decode_usxgmii_word(struct phylink_state *state, u16 word)
{
	phylink_decode_usx_word(state, word, false);
}

void phylink_mii_c22_pcs_decode_state(struct phylink_state *state, u16 status, u16 partner)
{
	state->link = !!(status & BMSR_LINK);
	state->neg_done = !!(status & BMSR_AN_DONE);
	// Without negotiation the partner word means nothing.
	if (!state->link || !linkmode_test_bit(ETH_LINK_MODE_Autoneg, state->advertising))
		return;

	switch (state->interface) {
	case PHY_INTERFACE_MODE_1000BASEX:
		phylink_decode_1000basex_word(state, partner, 1000);
		break;
	case PHY_INTERFACE_MODE_2500BASEX:
		phylink_decode_1000basex_word(state, partner, 2500);
		break;
	case PHY_INTERFACE_MODE_SGMII:
	case PHY_INTERFACE_MODE_QSGMII:
		phylink_decode_sgmii_word(state, partner);
		break;
	case PHY_INTERFACE_MODE_QUSGMII:
		phylink_decode_usx_word(state, partner, true);
		break;
	default:
		state->link = 0;
		break;
	}
}

void phylink_mii_c45_pcs_get_state(struct mdio_device *pcs, struct phylink_state *state)
{
	int stat1 = mdiobus_c45_read(pcs->bus, pcs->addr, MDIO_MMD_PCS, MDIO_STAT1);

	if (stat1 < 0) {
		state->link = 0;
		return;
	}
	state->link = !!(stat1 & 0x0004);
	if (state->link && state->interface == PHY_INTERFACE_MODE_10GBASER) {
		state->speed = 10000;
		state->duplex = DUPLEX_FULL;
	}
}

void phylink_resolve_c73(struct phylink_state *state)
{
	for (const c73_row &row : phylink_c73_priority_table) {
		if (linkmode_test_bit(row.mode, state->advertising) && linkmode_test_bit(row.mode, state->partner_adv)) {
			state->speed = row.speed;
			state->duplex = DUPLEX_FULL;
			phylink_resolve_pause_from_an(state);
			return;
		}
	}
	state->link = 0;
	phylink_resolve_pause_from_an(state);
}
