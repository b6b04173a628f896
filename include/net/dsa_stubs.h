/*
 * The calls the device core makes into the switch layer, through a table
 * the switch layer registers.
 */
#pragma once

#include <zelvo/rtnetlink.h>
#include <zelvo/errno.h>

struct net_device;
struct kernel_hwtstamp_config;
struct netlink_ext_ack;

struct dsa_stubs {
	int (*conduit_hwtstamp_validate)(struct net_device *dev, const struct kernel_hwtstamp_config *config,
					 struct netlink_ext_ack *extack);
};

/* Null until the switch layer registers. */
extern const struct dsa_stubs *dsa_stubs;

/* Whether a conduit may take this time-stamping request; 0 without a switch layer. */
static inline int dsa_conduit_hwtstamp_validate(struct net_device *dev, const struct kernel_hwtstamp_config *config,
						struct netlink_ext_ack *extack)
{
	WARN_ONCE(!rtnl_is_locked(), "RTNL: assertion failed at %s (%d)\n", "include/net/dsa_stubs", 34);
	if (!dsa_stubs)
		return 0;
	return dsa_stubs->conduit_hwtstamp_validate(dev, config, extack);
}
