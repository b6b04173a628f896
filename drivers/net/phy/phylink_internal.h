/*
 * What the two halves of the link manager share (phylink.cpp: the
 * instance, validation and resolution; phylink_inband.cpp: the firmware
 * parse, fixed links and in-band state).
 */
#pragma once

#include <zelvo/phylink.h>
#include <zelvo/printk.h>

struct fwnode_handle;
struct sfp_upstream_table;

/* Every message of an instance: on the net device, on the plain device, or nowhere. */
void phylink_printk(const char *level, const struct phylink *pl, const char *fmt, ...) __printf(3, 4);
#define phylink_err(pl, fmt, ...) phylink_printk(KERN_ERR, pl, fmt, ##__VA_ARGS__)
#define phylink_warn(pl, fmt, ...) phylink_printk(KERN_WARNING, pl, fmt, ##__VA_ARGS__)
#define phylink_info(pl, fmt, ...) phylink_printk(KERN_INFO, pl, fmt, ##__VA_ARGS__)

/* 0, or -EINVAL when nothing of supported survives (interface 0: any of the MAC's interfaces). */
int phylink_validate_state(struct phylink *pl, unsigned long *supported, struct phylink_state *state);
/* Validation over every interface of ifaces, with phy's rate matching for each when given. */
int phylink_validate_interfaces(struct phylink *pl, struct phy_device *phy, unsigned long *supported,
				struct phylink_state *state, const unsigned long *ifaces);
/* Queues the resolve work unless something holds the link off. */
void phylink_kick_resolve(struct phylink *pl);
/* Sets a hold-off bit and waits for the resolve that takes the link down; clears one and kicks. */
void phylink_disable_and_sync(struct phylink *pl, unsigned int bit);
void phylink_enable_and_kick(struct phylink *pl, unsigned int bit);

/* "phy", "fixed", "inband" or "unknown". */
const char *phylink_mode_name(unsigned int mode);
/* The PCS negotiation-mode word, and what pcs_config and pcs_up get as their mode. */
unsigned int phylink_pcs_negotiation_mode(unsigned int mode, enum phy_interface_t interface,
					  const unsigned long *advertising);
unsigned int phylink_pcs_mode_arg(const struct phylink *pl);
void phylink_restart_pcs_an(struct phylink *pl);
/* The major reconfiguration, the first configuration after start, and the down report; state_mutex held. */
void phylink_reconfigure(struct phylink *pl, bool restart, const struct phylink_state *state);
int phylink_initial_config(struct phylink *pl, bool force_restart);
void phylink_report_link_down(struct phylink *pl);

/* The interface modes an SFP module may run, most preferred first, and their set (filled at start-up). */
#define PHYLINK_SFP_IFACES 8
extern const enum phy_interface_t phylink_sfp_iface_order[PHYLINK_SFP_IFACES];
extern DECLARE_PHY_INTERFACE_MASK(phylink_sfp_iface_mask);

/* What the link manager offers an SFP bus as its upstream. */
extern const struct sfp_upstream_table phylink_sfp_upstream;

/* The management mode, then a fixed link's parameters: 0 or the error that fails creation. */
int phylink_parse_fwnode(struct phylink *pl, const struct fwnode_handle *fwnode);
void phylink_fixed_link_state(struct phylink *pl, struct phylink_state *state);
void phylink_pcs_link_state(struct phylink *pl, struct phylink_state *state);
void phylink_resolve_pause_from_an(struct phylink_state *state);
/* At start: the link GPIO's interrupt, or the poll timer. */
void phylink_fixed_link_arm(struct phylink *pl);
void phylink_poll_timer(struct timer_list *t);
