/*
 * The calls the device core makes into the PHY library, through a table
 * the library registers, so the core does not link against it.
 */
#pragma once

#include <zelvo/rtnetlink.h>
#include <zelvo/errno.h>

struct phy_device;
struct kernel_hwtstamp_config;
struct netlink_ext_ack;

struct phylib_stubs {
	int (*hwtstamp_get)(struct phy_device *phydev, struct kernel_hwtstamp_config *config);
	int (*hwtstamp_set)(struct phy_device *phydev, struct kernel_hwtstamp_config *config,
			    struct netlink_ext_ack *extack);
};

/* Null until the PHY library registers. */
extern const struct phylib_stubs *phylib_stubs;

/* Both calls need RTNL; the report names this header's place as its users know it. */
static inline void phylib_stubs_assert_rtnl(int line)
{
	WARN_ONCE(!rtnl_is_locked(), "RTNL: assertion failed at %s (%d)\n", "include/zelvo/phylib_stubs", line);
}

static inline int phy_hwtstamp_get(struct phy_device *phydev, struct kernel_hwtstamp_config *config)
{
	phylib_stubs_assert_rtnl(30);
	if (!phylib_stubs)
		return -EOPNOTSUPP;
	return phylib_stubs->hwtstamp_get(phydev, config);
}

static inline int phy_hwtstamp_set(struct phy_device *phydev, struct kernel_hwtstamp_config *config,
				   struct netlink_ext_ack *extack)
{
	phylib_stubs_assert_rtnl(45);
	if (!phylib_stubs)
		return -EOPNOTSUPP;
	return phylib_stubs->hwtstamp_set(phydev, config, extack);
}
