/*
 * Network PHYs (drivers/net/phy/): so far only what the device core asks
 * of one: its time-stamping unit, its lock and driver, and the internal
 * loopback the self-tests switch.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/mutex.h>

struct phy_device;
struct kernel_hwtstamp_config;
struct netlink_ext_ack;

/* A time-stamping unit beside the PHY; hwtstamp set means it stamps. */
struct mii_timestamper {
	int (*hwtstamp)(struct mii_timestamper *mii_ts, struct kernel_hwtstamp_config *kernel_config,
			struct netlink_ext_ack *extack);
};

struct phy_driver {
	/* Null: the generic loopback is used. */
	int (*set_loopback)(struct phy_device *phydev, bool enable);
};

struct phy_device {
	struct mutex lock;
	const struct phy_driver *drv;
	struct mii_timestamper *mii_ts;
	bool loopback_enabled;
};

static inline bool phy_has_hwtstamp(const struct phy_device *phydev)
{
	return phydev && phydev->mii_ts && phydev->mii_ts->hwtstamp;
}

/* Switches the PHY's internal loopback: 0, -5 without a driver, -16 or -22 for no change, or the driver's error. */
int phy_loopback(struct phy_device *phydev, bool enable);
