/*
 * Fixed links (drivers/net/phy/fixed_phy.cpp, drivers/net/phy/swphy.cpp):
 * pseudo PHYs on the emulated MDIO bus "fixed-0" for a MAC wired to a
 * switch port or another MAC, answering clause-22 reads from a register
 * file built from a fixed status, with the link optionally taken from a
 * GPIO or a driver's callback.
 */
#pragma once

#include <zelvo/types.h>

struct device_node;
struct gpio_desc;
struct net_device;
struct phy_device;

/* What a fixed link reports. */
struct fixed_phy_status {
	int link;
	int speed;
	int duplex;
	int pause;
	int asym_pause;
};
static_assert(sizeof(struct fixed_phy_status) == 5 * 4);

/* 0, or -EINVAL ("swphy: unknown speed") for a link up at another speed than 10, 100 or 1000. */
int swphy_validate_state(const struct fixed_phy_status *state);
/* The emulated clause-22 register reg: its value, or -1 for registers it refuses. */
int swphy_read_reg(int reg, const struct fixed_phy_status *state);

/* A record at addr of the fixed bus, without a PHY device; the interrupt unless PHY_POLL. */
int fixed_phy_add(unsigned int irq, int phy_addr, const struct fixed_phy_status *status);
/* A PHY at the lowest free address, registered: the PHY or an error pointer (-EPROBE_DEFER before the bus). */
struct phy_device *fixed_phy_register(unsigned int irq, const struct fixed_phy_status *status, struct device_node *np);
struct phy_device *fixed_phy_register_with_gpiod(unsigned int irq, const struct fixed_phy_status *status,
						 struct gpio_desc *gpiod);
/* Removes the PHY device and its record; the caller frees the device. */
void fixed_phy_unregister(struct phy_device *phydev);
/* A callback run before every read, with the attached device and the status to update. */
int fixed_phy_set_link_update(struct phy_device *phydev, int (*link_update)(struct net_device *, struct fixed_phy_status *));
/* Forces the link of the device's fixed PHY down (carrier false) or lets it follow its status. */
int fixed_phy_change_carrier(struct net_device *dev, bool new_carrier);
