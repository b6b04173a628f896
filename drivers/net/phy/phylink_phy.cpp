// The link manager with PHYs and SFP modules: connecting the PHY the
// firmware names, the MAC hands over or a module carries, taking its link
// reports, reconfiguring for a plugged module, and the ethtool and MII
// register entry points a MAC driver forwards, answered by the PHY when
// there is one and from the fixed-link or PCS state when there is not.
#include "phylink_internal.h"
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/ethtool.h>
#include <zelvo/linkmode.h>
#include <zelvo/mii_bus.h>
#include <zelvo/netdevice.h>
#include <zelvo/of.h>
#include <zelvo/phy_fixed.h>
#include <zelvo/property.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/sfp.h>
#include <zelvo/slab.h>
#include <uapi/mii.h>
#include <uapi/mdio.h>
#include <uapi/sockios.h>

// The check only warns, once per call site, and the code after it still runs when RTNL is not
// held. As a macro it makes __LINE__ name the caller's line.
#define PHYLINK_ASSERT_RTNL() \
	WARN_ONCE(!rtnl_is_locked(), "RTNL: assertion failed at %s (%d)\n", "drivers/net/phy/phylink", __LINE__)

namespace {

// The clause-45 identifier (under its mask) of module PHYs that report the
// link themselves, with no in-band status from the module.
constexpr u32 phylink_phy_only_module_id = 0xae025150;
// The low four bits are left out of the comparison, so 0xae025150 and 0xae02515f both match while
// 0xae025160 does not.
constexpr u32 phylink_phy_only_module_mask = 0xfffffff0;

// The MII request lies inside the ifreq itself, so what phylink_mii_ioctl stores in phy_id and
// val_out lands in the caller's ifreq without a copy back.
struct mii_ioctl_data *phylink_mii_data(struct ifreq *ifr) { return (struct mii_ioctl_data *)&ifr->ifr_ifindex; }

// Fixed links, and in-band 1000base-x/2500base-x, decide the link alone.
bool phylink_needs_no_phy(const struct phylink *pl)
{
	// Tests the configured mode and the firmware's interface, which phylink_apply_sfp_config
	// leaves alone, so a plugged module that switches cur_mode does not change the answer.
	return pl->cfg_mode == PHYLINK_MODE_FIXED ||
	       (pl->cfg_mode == PHYLINK_MODE_INBAND && (pl->fw_interface == PHY_INTERFACE_MODE_1000BASEX ||
							 pl->fw_interface == PHY_INTERFACE_MODE_2500BASEX));
}

// Searches the preference list. The result decides whether phylink_fwnode_phy_connect replaces the
// PHY's host_interfaces or adds to them.
bool phylink_is_sfp_iface(enum phy_interface_t interface)
{
	for (enum phy_interface_t i : phylink_sfp_iface_order)
		if (i == interface)
			return true;
	return false;
}

// Builds the trial state that validation then narrows. Speed and duplex are unknown because there
// is no link yet, pause is left to negotiation, and the zeroed interface stands for none until the
// caller has chosen one.
void phylink_working_state(struct phylink_state *state, const unsigned long *advertising)
{
	*state = {};
	linkmode_copy(state->advertising, advertising);
	state->speed = PHY_SPEED_UNKNOWN;
	state->duplex = DUPLEX_UNKNOWN;
	state->pause = PAUSE_AN;
}

} // namespace

// False means that phylink_fwnode_phy_connect returns 0 without looking for a PHY, since both use
// the same test.
bool phylink_expects_phy(struct phylink *pl) { return !phylink_needs_no_phy(pl); }

// Guards the two paths that hand over a PHY device directly, from the MAC and from a module. It
// attaches the PHY to the net device but leaves pl->phydev unset; phylink_adopt_phy sets that once
// validation has passed.
static int phylink_attach_phy_device(struct phylink *pl, struct phy_device *phy, enum phy_interface_t interface)
{
	// An SFP bus lifts the ban for in-band 1000base-x and 2500base-x, because a module can carry a
	// PHY of its own behind such a link. A fixed link has no such exception.
	if (pl->cfg_mode == PHYLINK_MODE_FIXED ||
	    (pl->cfg_mode == PHYLINK_MODE_INBAND && !pl->sfp_bus &&
	     (interface == PHY_INTERFACE_MODE_1000BASEX || interface == PHY_INTERFACE_MODE_2500BASEX))) {
		WARN_ONCE(1, "phylink: %s link mode takes no PHY\n", phylink_mode_name(pl->cfg_mode));
		return -EINVAL;
	}
	// An instance holds one PHY. A second one would overwrite the pointer phylink_disconnect_phy
	// needs to release the first.
	if (pl->phydev)
		return -EBUSY;
	return phy_attach_direct(pl->netdev, phy, 0, interface);
}

// Stores the PHY's report in phy_report and leaves acting on it to the resolve work, so the MAC is
// not reconfigured from the PHY's callback.
static void phylink_phy_link_change(struct phy_device *phy, bool up)
{
	struct phylink *pl = phy->phylink;
	bool tx = false, rx = false;

	phy_get_pause(phy, &tx, &rx);
	// All fields change under one hold of the mutex, so a reader that holds it sees values from a
	// single report and not a new speed with an old duplex.
	mutex_lock(&pl->state_mutex);
	pl->phy_report.speed = phy->speed;
	pl->phy_report.duplex = phy->duplex;
	pl->phy_report.pause = (tx ? PAUSE_TX : 0) | (rx ? PAUSE_RX : 0);
	pl->phy_report.rate_match = phy->rate_matching;
	pl->phy_report.interface = phy->interface;
	pl->phy_report.link = up;
	mutex_unlock(&pl->state_mutex);
	// While a hold-off bit is set this queues nothing, but the report stays stored for the resolve
	// that phylink_enable_and_kick asks for later.
	phylink_kick_resolve(pl);
}

// Works in two stages: it validates on the local copies supported and config, then publishes the
// result in pl and phy. A validation error returns before this function has stored anything in pl,
// and phylink_adopt_or_detach then releases the PHY.
static int phylink_adopt_phy(struct phylink *pl, struct phy_device *phy, enum phy_interface_t interface)
{
	struct phylink_state config;
	DECLARE_LINK_MODES(supported);
	int ret;

	phy_support_asym_pause(phy);
	config = {};
	linkmode_copy(config.advertising, phy->advertising);
	config.interface = interface;
	linkmode_copy(supported, phy->supported);

	// A PHY that lists its possible interfaces is validated over those the MAC shares with it.
	// With an empty list there is just the given interface to go by, and the other branch decides
	// how strictly to take it.
	if (!bitmap_empty(phy->possible_interfaces, PHY_INTERFACE_MODE_MAX)) {
		DECLARE_PHY_INTERFACE_MASK(ifaces);

		__bitmap_and(ifaces, phy->possible_interfaces, pl->config->iface_set, PHY_INTERFACE_MODE_MAX);
		if (bitmap_empty(ifaces, PHY_INTERFACE_MODE_MAX)) {
			phylink_err(pl, "PHY has no common interfaces\n");
			return -EINVAL;
		}
		// A module's PHY must also keep to the modes an SFP module may run, so an interface that
		// both MAC and PHY know can still drop out here.
		if (phy->is_on_sfp_module) {
			__bitmap_and(ifaces, ifaces, phylink_sfp_iface_mask, PHY_INTERFACE_MODE_MAX);
			if (bitmap_empty(ifaces, PHY_INTERFACE_MODE_MAX)) {
				phylink_err(pl, "SFP PHY's possible interfaces becomes empty\n");
				return -EINVAL;
			}
		}
		ret = phylink_validate_interfaces(pl, phy, supported, &config, ifaces);
	} else {
		// Rate matching has to be known before the test below: a PHY that adapts rates can keep
		// one host interface at different media speeds, so the given interface then stays in
		// force.
		config.rate_match = phy_get_rate_matching(phy, interface);
		// A clause-45 PHY may switch its host side with the media speed:
		// any of the MAC's interfaces will do, except on the lanes that don't.
		if (phy->is_c45 && config.rate_match == RATE_MATCH_NONE && interface != PHY_INTERFACE_MODE_RXAUI &&
		    interface != PHY_INTERFACE_MODE_XAUI && interface != PHY_INTERFACE_MODE_USXGMII)
			config.interface = PHY_INTERFACE_MODE_NA;
		ret = phylink_validate_state(pl, supported, &config);
	}
	if (ret) {
		phylink_warn(pl, "validation of %s with support %*pb and advertisement %*pb failed: %pe\n",
			     phy_modes(config.interface), (int)LINK_MODE_NBITS, supported, (int)LINK_MODE_NBITS,
			     config.advertising, ERR_PTR(ret));
		return ret;
	}

	// The callback reads phy->phylink, so the back pointer is set before the callback is
	// installed.
	phy->phylink = pl;
	phy->phy_link_change = phylink_phy_link_change;

	// The string belongs to this function and may be null; the message then shows a question mark,
	// and kfree accepts null.
	char *irq = phy_attached_info_irq(phy);
	phylink_info(pl, "PHY [%s] driver [%s] (irq=%s)\n", dev_name(&phy->mdio.dev),
		     phy->drv ? phy->drv->name : "unbound", irq ? irq : "?");
	kfree(irq);

	// The lock order is phy->lock, then state_mutex, the same as in phylink_disconnect_phy. Taking
	// them the other way round elsewhere could deadlock.
	mutex_lock(&phy->lock);
	mutex_lock(&pl->state_mutex);
	pl->phydev = phy;
	// Speed, duplex, pause and rate matching left by an earlier PHY are cleared until this one
	// reports through phylink_phy_link_change.
	pl->phy_report.interface = interface;
	pl->phy_report.pause = 0;
	pl->phy_report.speed = PHY_SPEED_UNKNOWN;
	pl->phy_report.duplex = DUPLEX_UNKNOWN;
	pl->phy_report.rate_match = RATE_MATCH_NONE;
	linkmode_copy(pl->supported, supported);
	// The port and the PHY get the same validated advertisement, so the PHY does not go on
	// offering a mode that validation took out.
	linkmode_copy(pl->cfg_state.advertising, config.advertising);
	linkmode_copy(phy->advertising, config.advertising);
	mutex_unlock(&pl->state_mutex);
	mutex_unlock(&phy->lock);

	// The interrupt comes last because it can lead to a link change at once, which needs the
	// callback and pl->phydev in place.
	if (phy_interrupt_is_valid(phy))
		phy_request_interrupt(phy);
	// Tells the PHY library that the MAC driver suspends and resumes this PHY, so the library
	// keeps out of it.
	if (pl->config->mac_owns_phy_pm)
		phy->mac_managed_pm = 1;
	return 0;
}

// Without an interface from the MAC, the PHY's own becomes the port's.
static void phylink_take_phy_interface(struct phylink *pl, struct phy_device *phy)
{
	// Both fields have to move together: the attach uses fw_interface, while
	// phylink_adopt_or_detach validates cfg_state.interface. An interface that is already known is
	// kept.
	if (pl->fw_interface == PHY_INTERFACE_MODE_NA) {
		pl->fw_interface = phy->interface;
		pl->cfg_state.interface = phy->interface;
	}
}

// Adopts an attached PHY; one that cannot be adopted is let go again.
static int phylink_adopt_or_detach(struct phylink *pl, struct phy_device *phy)
{
	int ret = phylink_adopt_phy(pl, phy, pl->cfg_state.interface);

	// The caller attached the PHY but pl->phydev is still null after a failure, so
	// phylink_disconnect_phy could not release it later; it has to be detached here.
	if (ret)
		phy_detach(phy);
	return ret;
}

// The interface is settled first, because both the mode check and the attach depend on
// fw_interface. On an error the PHY is not left attached by this call.
int phylink_connect_phy(struct phylink *pl, struct phy_device *phy)
{
	int ret;

	phylink_take_phy_interface(pl, phy);
	ret = phylink_attach_phy_device(pl, phy, pl->fw_interface);
	return ret < 0 ? ret : phylink_adopt_or_detach(pl, phy);
}

// A return of 0 does not prove that a PHY is attached: a link that needs none succeeds, and so
// does an in-band link whose node names none. In PHY mode a missing node is -ENODEV.
int phylink_fwnode_phy_connect(struct phylink *pl, const struct fwnode_handle *fwnode, u32 flags)
{
	struct fwnode_handle *phy_node;
	struct phy_device *phy;
	int ret;

	if (phylink_needs_no_phy(pl))
		return 0;
	phy_node = fwnode_get_phy_node(fwnode);
	if (IS_ERR_OR_NULL(phy_node))
		return pl->cfg_mode == PHYLINK_MODE_PHY ? -ENODEV : 0;
	phy = fwnode_phy_find_device(phy_node);
	// The node serves just for the lookup, so its reference is dropped before the result is tested
	// and both outcomes release it.
	fwnode_handle_put(phy_node);
	// A node that names a PHY whose device cannot be found is an error for in-band links too,
	// unlike a node that names no PHY.
	if (!phy)
		return -ENODEV;

	phylink_take_phy_interface(pl, phy);
	// What the PHY may run towards the MAC: an SFP-style host side is
	// whatever the MAC takes of those modes; others gain them.
	if (phylink_is_sfp_iface(pl->fw_interface)) {
		__bitmap_and(phy->host_interfaces, phylink_sfp_iface_mask, pl->config->iface_set, PHY_INTERFACE_MODE_MAX);
	} else {
		DECLARE_PHY_INTERFACE_MASK(extra);

		__bitmap_and(extra, phylink_sfp_iface_mask, pl->config->iface_set, PHY_INTERFACE_MODE_MAX);
		__bitmap_or(phy->host_interfaces, phy->host_interfaces, extra, PHY_INTERFACE_MODE_MAX);
	}

	ret = phy_attach_direct(pl->netdev, phy, flags, pl->fw_interface);
	// Drops the reference from the lookup whether or not the attach worked; an attached PHY is
	// held by the reference the attach took.
	put_device(&phy->mdio.dev);
	return ret ? ret : phylink_adopt_or_detach(pl, phy);
}

// A null dn is passed on as a null fwnode. That does no harm for a link that needs no PHY, which
// returns 0 before the node is looked at.
int phylink_of_phy_connect(struct phylink *pl, struct device_node *dn, u32 flags)
{
	return phylink_fwnode_phy_connect(pl, dn ? of_fwnode_handle(dn) : nullptr, flags);
}

// Releases the PHY in a fixed order: clear the pointer, wait for the resolve work, then
// disconnect. With no PHY attached it does nothing, so it can be called twice.
void phylink_disconnect_phy(struct phylink *pl)
{
	struct phy_device *phy;

	PHYLINK_ASSERT_RTNL();
	phy = pl->phydev;
	if (!phy)
		return;
	mutex_lock(&phy->lock);
	mutex_lock(&pl->state_mutex);
	// Cleared under both locks, so code that holds either one sees phydev stay the same. The flush
	// comes after the unlocks, since waiting under a lock the work wants would never end.
	pl->phydev = nullptr;
	mutex_unlock(&pl->state_mutex);
	mutex_unlock(&phy->lock);
	// A resolve already running may still report with the PHY.
	flush_work(&pl->resolve_work);
	phy_disconnect(phy);
}

// Changed masks, mode or interface reconfigure a running port.
static void phylink_apply_sfp_config(struct phylink *pl, u8 mode, const unsigned long *supported,
				     const struct phylink_state *state)
{
	bool changed = false;

	// Each setting is compared before it is copied, so plugging in a module that leads to the same
	// settings leaves changed false and does not disturb a running link.
	if (!linkmode_equal(pl->supported, supported)) {
		linkmode_copy(pl->supported, supported);
		changed = true;
	}
	if (!linkmode_equal(pl->cfg_state.advertising, state->advertising)) {
		linkmode_copy(pl->cfg_state.advertising, state->advertising);
		changed = true;
	}
	if (pl->cur_mode != mode || pl->cfg_state.interface != state->interface) {
		pl->cur_mode = mode;
		pl->cfg_state.interface = state->interface;
		changed = true;
		phylink_info(pl, "switched to %s/%s link mode\n", phylink_mode_name(mode), phy_modes(state->interface));
	}
	// A stopped port just keeps the stored settings; its first configuration is done after start.
	if (changed && !test_bit(PHYLINK_OFF_STOPPED, &pl->disable_bits)) {
		mutex_lock(&pl->state_mutex);
		(void)phylink_initial_config(pl, false);
		mutex_unlock(&pl->state_mutex);
	}
}

// Sets the port up for a module that runs without a PHY: intersect the interfaces, narrow the
// modes over all of them, pick one interface, validate again for that one, and switch the port to
// in-band.
static int phylink_configure_optical_module(struct phylink *pl)
{
	DECLARE_PHY_INTERFACE_MASK(ifaces);
	DECLARE_LINK_MODES(support);
	struct phylink_state config;
	enum phy_interface_t interface = PHY_INTERFACE_MODE_NA;
	int ret;

	__bitmap_and(ifaces, pl->config->iface_set, pl->module_ifaces, PHY_INTERFACE_MODE_MAX);
	if (bitmap_empty(ifaces, PHY_INTERFACE_MODE_MAX)) {
		phylink_err(pl, "unsupported SFP module: no common interface modes\n");
		return -EINVAL;
	}
	phylink_working_state(&config, pl->module_modes);
	// Keeps the modes as the module gave them for the failure message, because the validation
	// below works on module_modes in place.
	linkmode_copy(support, pl->module_modes);

	ret = phylink_validate_interfaces(pl, nullptr, pl->module_modes, &config, ifaces);
	if (ret) {
		phylink_err(pl, "unsupported SFP module: validation with support %*pb failed\n", (int)LINK_MODE_NBITS,
			    support);
		return ret;
	}
	// The second validation gets this scratch copy. It may shrink to what the chosen interface
	// carries, while module_modes keeps the modes of the other shared interfaces, which
	// phylink_ethtool_ksettings_set can still switch to.
	linkmode_copy(support, pl->module_modes);
	// The list runs from most preferred, so the first hit wins. No hit is possible even with a
	// non-empty set, when the shared interfaces are not in the list.
	for (enum phy_interface_t i : phylink_sfp_iface_order)
		if (test_bit(i, ifaces)) {
			interface = i;
			break;
		}
	if (interface == PHY_INTERFACE_MODE_NA) {
		phylink_err(pl, "failed to select SFP interface\n");
		return -EINVAL;
	}
	config.interface = interface;
	ret = phylink_validate_state(pl, support, &config);
	if (ret) {
		phylink_err(pl, "validation with support %*pb failed: %pe\n", (int)LINK_MODE_NBITS, support,
			    ERR_PTR(ret));
		return ret;
	}
	// Stored after the last check, so a rejected module does not change the port type that ethtool
	// shows.
	pl->port_kind = pl->module_port;
	phylink_apply_sfp_config(pl, PHYLINK_MODE_INBAND, pl->module_modes, &config);
	return 0;
}

// Sets the port up for a PHY found in a module. The port is switched to the chosen mode and
// interface before the attach, because the attach and the adoption both read cfg_state.interface.
static int phylink_on_sfp_connect_phy(struct phylink *pl, struct phy_device *phy)
{
	DECLARE_LINK_MODES(support);
	DECLARE_LINK_MODES(s);
	struct phylink_state config;
	enum phy_interface_t interface;
	u8 mode;
	int ret;

	phy_support_asym_pause(phy);
	// A clause-45 PHY whose identifier in MMD 1 matches runs in PHY mode, where its own reports
	// decide the link; other module PHYs run in-band.
	mode = phy->is_c45 && phy_id_compare(phy->c45_ids.device_ids[1], phylink_phy_only_module_id,
					     phylink_phy_only_module_mask)
		       ? PHYLINK_MODE_PHY
		       : PHYLINK_MODE_INBAND;
	// Filled in before the attach, so the set is in place when the PHY is brought up.
	__bitmap_and(phy->host_interfaces, phylink_sfp_iface_mask, pl->config->iface_set, PHY_INTERFACE_MODE_MAX);

	linkmode_copy(support, phy->supported);
	phylink_working_state(&config, phy->advertising);
	ret = phylink_validate_interfaces(pl, nullptr, support, &config, pl->config->iface_set);
	if (ret) {
		phylink_err(pl, "validation with support %*pb failed: %pe\n", (int)LINK_MODE_NBITS, support,
			    ERR_PTR(ret));
		return ret;
	}
	interface = sfp_select_interface(pl->sfp_bus, config.advertising);
	if (interface == PHY_INTERFACE_MODE_NA) {
		phylink_err(pl, "selection of interface failed, advertisement %*pb\n", (int)LINK_MODE_NBITS,
			    config.advertising);
		return -EINVAL;
	}
	config.interface = interface;
	// Validation for the single chosen interface narrows the copy s, so support still holds the
	// wider result that is applied to the port below.
	linkmode_copy(s, support);
	ret = phylink_validate_state(pl, s, &config);
	if (ret) {
		phylink_err(pl, "validation of %s/%s with support %*pb failed: %pe\n", phylink_mode_name(mode),
			    phy_modes(interface), (int)LINK_MODE_NBITS, support, ERR_PTR(ret));
		return ret;
	}
	pl->port_kind = pl->module_port;
	phylink_apply_sfp_config(pl, mode, support, &config);

	ret = phylink_attach_phy_device(pl, phy, pl->cfg_state.interface);
	return ret < 0 ? ret : phylink_adopt_or_detach(pl, phy);
}

namespace {

struct phylink *sfp_pl(void *upstream) { return (struct phylink *)upstream; }

void phylink_sfp_attach(void *upstream, struct sfp_bus *bus)
{
	struct phylink *pl = sfp_pl(upstream);

	// An instance on a plain device has no net device to hold the bus pointer.
	if (pl->netdev)
		pl->netdev->sfp_bus = bus;
}

void phylink_sfp_detach(void *upstream, struct sfp_bus *)
{
	struct phylink *pl = sfp_pl(upstream);

	if (pl->netdev)
		pl->netdev->sfp_bus = nullptr;
}

// Reads what the module can do into pl. A module that cannot have a PHY is configured at once, and
// its error is returned to the bus; the others wait.
int phylink_sfp_module_insert(void *upstream, const struct sfp_eeprom_id *id)
{
	struct phylink *pl = sfp_pl(upstream);

	ASSERT_RTNL();
	// The masks still hold the previous module's modes, so they are emptied before the parse.
	linkmode_zero(pl->module_modes);
	bitmap_zero(pl->module_ifaces, PHY_INTERFACE_MODE_MAX);
	sfp_parse_support(pl->sfp_bus, id, pl->module_modes, pl->module_ifaces);
	// Parsed after the support call because it is handed the module_modes that call filled.
	pl->module_port = (u8)sfp_parse_port(pl->sfp_bus, id, pl->module_modes);
	pl->module_may_have_phy = sfp_may_have_phy(pl->sfp_bus, id);
	// A copper module's PHY shows up later, through connect PHY or start.
	if (pl->module_may_have_phy)
		return 0;
	return phylink_configure_optical_module(pl);
}

// Covers three cases: an adopted PHY is started, a missing PHY that was thought possible leads to
// the optical setup, and a module that could have none was already configured at insertion.
int phylink_sfp_module_start(void *upstream)
{
	struct phylink *pl = sfp_pl(upstream);

	if (pl->phydev) {
		phy_start(pl->phydev);
		return 0;
	}
	// A PHY was expected and none came: run the module as an optical one.
	if (pl->module_may_have_phy)
		return phylink_configure_optical_module(pl);
	return 0;
}

// Stops the PHY without letting it go; pl->phydev stays set until phylink_sfp_disconnect_phy runs.
void phylink_sfp_module_stop(void *upstream)
{
	struct phylink *pl = sfp_pl(upstream);

	if (pl->phydev)
		phy_stop(pl->phydev);
}

// Returns after the resolve has taken the link down, whereas phylink_sfp_link_up merely clears the
// bit and queues a resolve.
void phylink_sfp_link_down(void *upstream)
{
	ASSERT_RTNL();
	phylink_disable_and_sync(sfp_pl(upstream), PHYLINK_OFF_SFP_LINK);
}

void phylink_sfp_link_up(void *upstream)
{
	ASSERT_RTNL();
	phylink_enable_and_kick(sfp_pl(upstream), PHYLINK_OFF_SFP_LINK);
}

int phylink_sfp_connect_phy(void *upstream, struct phy_device *phy)
{
	return phylink_on_sfp_connect_phy(sfp_pl(upstream), phy);
}

void phylink_sfp_disconnect_phy(void *upstream) { phylink_disconnect_phy(sfp_pl(upstream)); }

} // namespace

// Removal needs no step of its own here: a module's PHY leaves through disconnect_phy, and the
// next insertion empties the module masks.
const struct sfp_upstream_table phylink_sfp_upstream = {
	.attach = phylink_sfp_attach,
	.detach = phylink_sfp_detach,
	.module_insert = phylink_sfp_module_insert,
	.module_remove = nullptr,
	.module_start = phylink_sfp_module_start,
	.module_stop = phylink_sfp_module_stop,
	.link_down = phylink_sfp_link_down,
	.link_up = phylink_sfp_link_up,
	.connect_phy = phylink_sfp_connect_phy,
	.disconnect_phy = phylink_sfp_disconnect_phy,
};

// The state of a link no PHY decides: the fixed link's or the PCS's.
static void phylink_read_link_state(struct phylink *pl, struct phylink_state *state)
{
	// The mutex is taken here, so a caller must not hold it already. It covers both the choice by
	// cur_mode and the read.
	mutex_lock(&pl->state_mutex);
	if (pl->cur_mode == PHYLINK_MODE_FIXED)
		phylink_fixed_link_state(pl, state);
	else
		phylink_pcs_link_state(pl, state);
	mutex_unlock(&pl->state_mutex);
}

// Keeps the port-type bits already in kset and takes the other advertised modes from state. With
// TP and 100baseT in kset and 1000baseT in state, the result is TP and 1000baseT.
static void phylink_fill_ksettings(struct ethtool_link_ksettings *kset, const struct phylink_state *state)
{
	DECLARE_LINK_MODES(port) = {};

	phylink_set_port_modes(port);
	linkmode_and(kset->link_modes.advertising, kset->link_modes.advertising, port);
	linkmode_or(kset->link_modes.advertising, kset->link_modes.advertising, state->advertising);
	linkmode_copy(kset->link_modes.lp_advertising, state->partner_adv);
	// With rate matching the link state describes the host side, not the medium, so the speed and
	// duplex already in kset stay.
	if (!kset->base.rate_matching) {
		kset->base.speed = (u32)state->speed;
		kset->base.duplex = (u8)state->duplex;
	}
	kset->base.autoneg = linkmode_test_bit(ETH_LINK_MODE_Autoneg, state->advertising) ? AUTONEG_ENABLE
											     : AUTONEG_DISABLE;
}

// Starts from the PHY's answer, or the stored port type without one, and lays the link state over
// it for fixed links and for in-band links without a PHY. The supported modes come from pl in both
// cases, so they show what validation left and not all the PHY can do.
int phylink_ethtool_ksettings_get(struct phylink *pl, struct ethtool_link_ksettings *kset)
{
	struct phylink_state state;

	PHYLINK_ASSERT_RTNL();
	if (pl->phydev)
		phy_ethtool_ksettings_get(pl->phydev, kset);
	else
		kset->base.port = pl->port_kind;
	linkmode_copy(kset->link_modes.supported, pl->supported);

	if (pl->cur_mode == PHYLINK_MODE_FIXED || (pl->cur_mode == PHYLINK_MODE_INBAND && !pl->phydev)) {
		phylink_read_link_state(pl, &state);
		phylink_fill_ksettings(kset, &state);
	}
	return 0;
}

// The advertisement the PCS sends, redone for the configured state; state_mutex held.
static int phylink_update_inband_advert(struct phylink *pl)
{
	int ret;

	if (test_bit(PHYLINK_OFF_STOPPED, &pl->disable_bits))
		return 0;
	// The negotiation word is renewed even when there is no PCS to program, so it keeps matching
	// the configured advertisement.
	pl->neg_word =
		phylink_pcs_negotiation_mode(pl->cur_mode, pl->cfg_state.interface, pl->cfg_state.advertising);
	if (!pl->pcs || !pl->pcs->ops->pcs_config)
		return 0;
	// A negative result is a failure, a positive one means the advertisement changed and the
	// partner has to see it through a new negotiation, and 0 needs nothing more.
	ret = pl->pcs->ops->pcs_config(pl->pcs, phylink_pcs_mode_arg(pl), pl->cfg_state.interface,
				       pl->cfg_state.advertising, !!(pl->cfg_state.pause & PAUSE_AN));
	if (ret < 0)
		return ret;
	if (ret > 0)
		phylink_restart_pcs_an(pl);
	return 0;
}

// With a PHY the request is masked and passed on. Otherwise a copy of cfg_state is changed and
// validated, and it is committed under state_mutex at the end, so a rejected request leaves the
// configuration as it was.
int phylink_ethtool_ksettings_set(struct phylink *pl, const struct ethtool_link_ksettings *kset)
{
	struct phylink_state config;
	const struct phy_setting *s;
	DECLARE_LINK_MODES(support);

	PHYLINK_ASSERT_RTNL();
	if (pl->phydev) {
		struct ethtool_link_ksettings phy_kset = *kset;

		linkmode_and(phy_kset.link_modes.advertising, phy_kset.link_modes.advertising, pl->supported);
		return phy_ethtool_ksettings_set(pl->phydev, &phy_kset);
	}

	config = pl->cfg_state;
	linkmode_and(config.advertising, kset->link_modes.advertising, pl->supported);

	switch (kset->base.autoneg) {
	case AUTONEG_DISABLE:
		// The lookup is not exact, so the code below stores the speed and duplex of the setting
		// found and not those requested. No setting at all is -EINVAL.
		s = phy_lookup_setting((int)kset->base.speed, kset->base.duplex, pl->supported, false);
		if (!s)
			return -EINVAL;
		// A fixed link takes its own speed and duplex, and nothing else:
		// the lookup's nearest setting would turn another request into
		// the fixed one and report it done.
		if (pl->cur_mode == PHYLINK_MODE_FIXED) {
			// On a link fixed at 1000 full, a request for 2500 full may find the 1000 full
			// setting. The tests on s then pass, and the tests on the raw request turn it down.
			if (s->speed != pl->cfg_state.speed || s->duplex != pl->cfg_state.duplex ||
			    (int)kset->base.speed != pl->cfg_state.speed || kset->base.duplex != pl->cfg_state.duplex)
				return -EINVAL;
			return 0;
		}
		config.speed = s->speed;
		config.duplex = s->duplex;
		break;
	case AUTONEG_ENABLE:
		if (pl->cur_mode == PHYLINK_MODE_FIXED) {
			// The requested modes were already masked with pl->supported, so unsupported bits in
			// the request do not make the comparison fail.
			if (!linkmode_equal(config.advertising, pl->cfg_state.advertising))
				return -EINVAL;
			return 0;
		}
		config.speed = PHY_SPEED_UNKNOWN;
		config.duplex = DUPLEX_UNKNOWN;
		break;
	default:
		return -EINVAL;
	}
	// The Autoneg bit follows base.autoneg whatever the caller's mask held, because the checks
	// below and phylink_fill_ksettings read the bit.
	if (kset->base.autoneg == AUTONEG_ENABLE)
		linkmode_set_bit(ETH_LINK_MODE_Autoneg, config.advertising);
	else
		linkmode_clear_bit(ETH_LINK_MODE_Autoneg, config.advertising);

	linkmode_copy(support, pl->supported);
	if (pl->sfp_bus) {
		// On an SFP port the interface follows the advertisement, so a change of advertised speeds
		// can move the port to another interface; the commit below handles that.
		config.interface = sfp_select_interface(pl->sfp_bus, config.advertising);
		if (config.interface == PHY_INTERFACE_MODE_NA) {
			phylink_err(pl, "selection of interface failed, advertisement %*pb\n", (int)LINK_MODE_NBITS,
				    config.advertising);
			return -EINVAL;
		}
		if (phylink_validate_state(pl, support, &config)) {
			phylink_err(pl, "validation of %s/%s with support %*pb failed\n", phylink_mode_name(pl->cur_mode),
				    phy_modes(config.interface), (int)LINK_MODE_NBITS, pl->supported);
			return -EINVAL;
		}
	} else if (phylink_validate_state(pl, support, &config)) {
		return -EINVAL;
	}

	if (linkmode_test_bit(ETH_LINK_MODE_Autoneg, config.advertising)) {
		DECLARE_LINK_MODES(speeds);
		DECLARE_LINK_MODES(port) = {};

		// Autonegotiation needs at least one speed to offer.
		phylink_set_port_modes(port);
		// Port types, Autoneg and the pause bits are not speeds. An advertisement of just TP,
		// Autoneg and Pause ends up empty and is refused; with 1000baseT added, one bit remains
		// and it passes.
		linkmode_andnot(speeds, config.advertising, port);
		linkmode_clear_bit(ETH_LINK_MODE_Autoneg, speeds);
		linkmode_clear_bit(ETH_LINK_MODE_Pause, speeds);
		linkmode_clear_bit(ETH_LINK_MODE_Asym_Pause, speeds);
		if (linkmode_empty(speeds))
			return -EINVAL;
	}

	mutex_lock(&pl->state_mutex);
	pl->cfg_state.speed = config.speed;
	pl->cfg_state.duplex = config.duplex;
	// A link that is up is reported down before the interface changes under it, and old_link_up is
	// cleared so that the same loss is not reported again.
	if (pl->cfg_state.interface != config.interface) {
		if (pl->old_link_up) {
			phylink_report_link_down(pl);
			pl->old_link_up = 0;
		}
		// The new state is passed as an argument, since cfg_state still holds the old interface
		// and advertisement at this point.
		if (!test_bit(PHYLINK_OFF_STOPPED, &pl->disable_bits))
			phylink_reconfigure(pl, false, &config);
		pl->cfg_state.interface = config.interface;
		linkmode_copy(pl->cfg_state.advertising, config.advertising);
	} else if (!linkmode_equal(pl->cfg_state.advertising, config.advertising)) {
		linkmode_copy(pl->cfg_state.advertising, config.advertising);
		(void)phylink_update_inband_advert(pl);
	}
	mutex_unlock(&pl->state_mutex);
	return 0;
}

// The PCS negotiation is restarted even when the PHY's restart fails; the PHY's error is what the
// caller gets.
int phylink_ethtool_nway_reset(struct phylink *pl)
{
	int ret = 0;

	PHYLINK_ASSERT_RTNL();
	if (pl->phydev)
		ret = phy_restart_aneg(pl->phydev);
	phylink_restart_pcs_an(pl);
	return ret;
}

// Reports the configured pause settings, not what negotiation with the partner led to.
void phylink_ethtool_get_pauseparam(struct phylink *pl, struct ethtool_pauseparam *pause)
{
	PHYLINK_ASSERT_RTNL();
	pause->autoneg = !!(pl->cfg_state.pause & PAUSE_AN);
	pause->rx_pause = !!(pl->cfg_state.pause & PAUSE_RX);
	pause->tx_pause = !!(pl->cfg_state.pause & PAUSE_TX);
}

int phylink_ethtool_set_pauseparam(struct phylink *pl, struct ethtool_pauseparam *pause)
{
	struct phylink_state *config = &pl->cfg_state;
	bool manual;
	int word;

	PHYLINK_ASSERT_RTNL();
	if (pl->cur_mode == PHYLINK_MODE_FIXED)
		return -EOPNOTSUPP;
	if (!linkmode_test_bit(ETH_LINK_MODE_Pause, pl->supported) &&
	    !linkmode_test_bit(ETH_LINK_MODE_Asym_Pause, pl->supported))
		return -EOPNOTSUPP;
	// The negations reduce the values to 0 or 1, so an rx_pause of 2 and a tx_pause of 1 count as
	// equal. Without Asym_Pause the two directions cannot differ.
	if (!linkmode_test_bit(ETH_LINK_MODE_Asym_Pause, pl->supported) && !pause->rx_pause != !pause->tx_pause)
		return -EINVAL;

	word = (pause->autoneg ? PAUSE_AN : 0) | (pause->rx_pause ? PAUSE_RX : 0) | (pause->tx_pause ? PAUSE_TX : 0);
	mutex_lock(&pl->state_mutex);
	linkmode_set_pause(config->advertising, pause->tx_pause, pause->rx_pause);
	// Must run before config->pause is overwritten. Going from PAUSE_AN to PAUSE_RX and PAUSE_TX
	// flips the PAUSE_AN bit and counts as manual; adding PAUSE_TX while autoneg stays on does
	// not, since the new advertisement carries that change.
	manual = ((config->pause ^ word) & PAUSE_AN) ||
		 (!pause->autoneg && ((config->pause ^ word) & (PAUSE_RX | PAUSE_TX)));
	config->pause = word;
	if (!pl->phydev)
		(void)phylink_update_inband_advert(pl);
	mutex_unlock(&pl->state_mutex);

	// Called after the unlock because the PHY library may take phy->lock, which comes before
	// state_mutex in the lock order.
	if (pl->phydev)
		phy_set_asym_pause(pl->phydev, pause->rx_pause, pause->tx_pause);
	// The MAC's pause settings change without the link moving: resolve again.
	if (manual) {
		pl->mac_drop_seen = true;
		phylink_kick_resolve(pl);
	}
	return 0;
}

void phylink_ethtool_get_wol(struct phylink *pl, struct ethtool_wolinfo *wol)
{
	PHYLINK_ASSERT_RTNL();
	// Zeroed first, so a port without a PHY reports no wake-up support and not what the caller's
	// buffer held.
	wol->supported = 0;
	wol->wolopts = 0;
	if (pl->phydev)
		phy_ethtool_get_wol(pl->phydev, wol);
}

int phylink_ethtool_set_wol(struct phylink *pl, struct ethtool_wolinfo *wol)
{
	PHYLINK_ASSERT_RTNL();
	return pl->phydev ? phy_ethtool_set_wol(pl->phydev, wol) : -EOPNOTSUPP;
}

int phylink_init_eee(struct phylink *pl, bool clk_stop_enable)
{
	return pl->phydev ? phy_init_eee(pl->phydev, clk_stop_enable) : -EOPNOTSUPP;
}

int phylink_get_eee_err(struct phylink *pl)
{
	PHYLINK_ASSERT_RTNL();
	// Without a PHY the count is 0 and not an error, unlike the other EEE calls.
	return pl->phydev ? phy_get_eee_err(pl->phydev) : 0;
}

int phylink_ethtool_get_eee(struct phylink *pl, struct ethtool_eee *eee)
{
	PHYLINK_ASSERT_RTNL();
	return pl->phydev ? phy_ethtool_get_eee(pl->phydev, eee) : -EOPNOTSUPP;
}

int phylink_ethtool_set_eee(struct phylink *pl, struct ethtool_eee *eee)
{
	PHYLINK_ASSERT_RTNL();
	return pl->phydev ? phy_ethtool_set_eee(pl->phydev, eee) : -EOPNOTSUPP;
}

int phylink_speed_down(struct phylink *pl, bool sync)
{
	PHYLINK_ASSERT_RTNL();
	// A port with an SFP bus or without a PHY is left at its speed, and that counts as success.
	return !pl->sfp_bus && pl->phydev ? phy_speed_down(pl->phydev, sync) : 0;
}

int phylink_speed_up(struct phylink *pl)
{
	PHYLINK_ASSERT_RTNL();
	return !pl->sfp_bus && pl->phydev ? phy_speed_up(pl->phydev) : 0;
}

// Turns a link state into MII register values through the software PHY. The pause bits come from
// partner_adv, as they describe what the link partner offers.
int phylink_emulated_mii_read(int reg, const struct phylink_state *state)
{
	struct fixed_phy_status fs = {};
	int val;

	fs.link = state->link;
	fs.speed = state->speed;
	fs.duplex = state->duplex;
	fs.pause = linkmode_test_bit(ETH_LINK_MODE_Pause, state->partner_adv);
	fs.asym_pause = linkmode_test_bit(ETH_LINK_MODE_Asym_Pause, state->partner_adv);
	val = swphy_read_reg(reg, &fs);
	// A register past the file's end reads as absent.
	if (val < 0)
		return 0xffff;
	// The software PHY knows nothing of how far negotiation has come, so the done bit is cleared
	// here until the state says it is finished.
	if (reg == MII_BMSR && !state->neg_done)
		val &= ~BMSR_AN_DONE;
	// The result stays within 0 to 0xffff, so phylink_mii_ioctl does not take it for an error.
	return val & 0xffff;
}

// The register of a clause-45 PHY that a plain MII request stands for:
// the identification registers of its lowest MMD, autonegotiation's
// advertisement and partner words for 4 and 5.
static int phylink_c45_map(struct phy_device *phy, u16 reg, int *devad, u16 *regnum)
{
	// MMD 0 is dropped as it is no real device. With mmds_present at 0x1a the lowest bit set is 1,
	// so a read of register 2 goes to register 2 of MMD 1. An empty mask is refused first, since
	// counting the trailing zeros of 0 is undefined.
	u32 mmds = phy->c45_ids.mmds_present & ~1u;

	if (reg <= MII_PHYSID2) {
		if (!mmds)
			return -EINVAL;
		*devad = __builtin_ctz(mmds);
		*regnum = reg;
		return 0;
	}
	if (reg == MII_ADVERTISE || reg == MII_LPA) {
		if (!(phy->c45_ids.mmds_present & (1u << MDIO_MMD_AN)))
			return -EINVAL;
		*devad = MDIO_MMD_AN;
		*regnum = reg == MII_ADVERTISE ? 16 : 19;
		return 0;
	}
	return -EINVAL;
}

// A read (write < 0) or a write of the PHY's registers for an MII request.
static int phylink_phy_access(struct phylink *pl, u16 phy_id, u16 reg, int write)
{
	// The caller must have checked that there is a PHY. An id in clause-45 form names its own port
	// and MMD, a plain id on a clause-45 PHY goes through phylink_c45_map, and otherwise devad
	// stays -1 for a clause-22 access.
	struct phy_device *phy = pl->phydev;
	struct mii_bus *bus = phy->mdio.bus;
	int addr = phy_id, devad = -1;
	u16 regnum = reg;

	if ((phy_id & MII_PHY_ID_C45_MASK) == MII_PHY_ID_C45) {
		addr = MII_PHY_ID_PRTAD(phy_id);
		devad = MII_PHY_ID_DEVAD(phy_id);
	} else if (phy->is_c45) {
		int ret = phylink_c45_map(phy, reg, &devad, &regnum);

		if (ret)
			return ret;
	}
	// A register value lies between 0 and 0xffff, which leaves negative numbers free to mean a
	// read.
	if (devad < 0)
		return write < 0 ? mdiobus_read(bus, addr, regnum) : mdiobus_write(bus, addr, regnum, (u16)write);
	return write < 0 ? mdiobus_c45_read(bus, addr, devad, regnum)
			 : mdiobus_c45_write(bus, addr, devad, regnum, (u16)write);
}

// Without a PHY: the emulated registers of a fixed or in-band link at id 0.
static int phylink_mii_read(struct phylink *pl, u16 phy_id, u16 reg)
{
	struct phylink_state state;

	if (pl->cur_mode == PHYLINK_MODE_PHY)
		return -EOPNOTSUPP;
	// An MDIO bus reads all ones where no device answers, so a tool that scans the addresses finds
	// just the emulated PHY at 0.
	if (phy_id != 0)
		return 0xffff;
	phylink_read_link_state(pl, &state);
	return phylink_emulated_mii_read(reg, &state);
}

// Answers from the PHY when there is one, otherwise from the emulated registers. Asking for the
// PHY's address also reads the requested register, because that case falls through into the read.
int phylink_mii_ioctl(struct phylink *pl, struct ifreq *ifr, int cmd)
{
	struct mii_ioctl_data *mii = phylink_mii_data(ifr);
	int ret;

	PHYLINK_ASSERT_RTNL();
	if (pl->phydev) {
		switch (cmd) {
		case SIOCGMIIPHY:
			mii->phy_id = (u16)pl->phydev->mdio.addr;
			fallthrough;
		case SIOCGMIIREG:
			ret = phylink_phy_access(pl, mii->phy_id, mii->reg_num, -1);
			if (ret < 0)
				return ret;
			mii->val_out = (u16)ret;
			return 0;
		case SIOCSMIIREG:
			return phylink_phy_access(pl, mii->phy_id, mii->reg_num, mii->val_in);
		default:
			return phy_mii_ioctl(pl->phydev, ifr, cmd);
		}
	}
	switch (cmd) {
	case SIOCGMIIPHY:
		mii->phy_id = 0;
		fallthrough;
	case SIOCGMIIREG:
		ret = phylink_mii_read(pl, mii->phy_id, mii->reg_num);
		if (ret < 0)
			return ret;
		mii->val_out = (u16)ret;
		return 0;
	case SIOCSMIIREG:
		// Writes to the emulated registers are accepted and dropped; in PHY mode without a PHY
		// nothing is emulated, so they are refused.
		return pl->cur_mode == PHYLINK_MODE_PHY ? -EOPNOTSUPP : 0;
	default:
		return -EOPNOTSUPP;
	}
}
