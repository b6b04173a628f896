/*
 * What the two halves of the link manager share (phylink.cpp: the
 * instance, validation and resolution; phylink_inband.cpp: the firmware
 * parse, fixed links and in-band state).
 */
#pragma once

#include <zelvo/phylink.h>
#include <zelvo/printk.h>

struct fwnode_handle;

/* Every message of an instance: on the net device, on the plain device, or nowhere. */
void phylink_printk(const char *level, const struct phylink *pl, const char *fmt, ...) __printf(3, 4);
#define phylink_err(pl, fmt, ...) phylink_printk(KERN_ERR, pl, fmt, ##__VA_ARGS__)
#define phylink_warn(pl, fmt, ...) phylink_printk(KERN_WARNING, pl, fmt, ##__VA_ARGS__)
#define phylink_info(pl, fmt, ...) phylink_printk(KERN_INFO, pl, fmt, ##__VA_ARGS__)

/* 0, or -EINVAL when nothing of supported survives (interface 0: any of the MAC's interfaces). */
int phylink_validate_state(struct phylink *pl, unsigned long *supported, struct phylink_state *state);
/* Queues the resolve work unless something holds the link off. */
void phylink_kick_resolve(struct phylink *pl);

/* The management mode, then a fixed link's parameters: 0 or the error that fails creation. */
int phylink_parse_fwnode(struct phylink *pl, const struct fwnode_handle *fwnode);
void phylink_fixed_link_state(struct phylink *pl, struct phylink_state *state);
void phylink_pcs_link_state(struct phylink *pl, struct phylink_state *state);
void phylink_resolve_pause_from_an(struct phylink_state *state);
/* At start: the link GPIO's interrupt, or the poll timer. */
void phylink_fixed_link_arm(struct phylink *pl);
void phylink_poll_timer(struct timer_list *t);
