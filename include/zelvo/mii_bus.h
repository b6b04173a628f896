/*
 * MDIO buses (drivers/net/phy/mdio_bus.cpp): the management bus between
 * an Ethernet controller and up to 32 PHYs or other chips, its life
 * cycle, its scan, and the register accessors every transfer of the PHY
 * library goes through, serialised by the bus lock and counted per
 * address.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/device.h>
#include <zelvo/module.h>
#include <zelvo/mutex.h>
#include <zelvo/seqlock.h>

struct gpio_desc;
struct mdio_device;
struct module;
struct phy_device;
struct phy_package_shared;
struct device_node;

#define MII_BUS_ID_SIZE 61
#define PHY_MAX_ADDR 32
/* The lock class of the nested accessors. */
#define MDIO_MUTEX_NESTED 1
/* An interrupt line that does not exist: the PHY is polled. */
#define PHY_POLL (-1)
/* The controller learns link changes itself and says so. */
#define PHY_MAC_INTERRUPT (-2)

/*
 * Transfers at one address. The four counters are 64-bit on a 32-bit
 * processor, so writers (under the bus lock) bump the sequence counter
 * around an update and lock-free readers retry until they saw it even and
 * unchanged.
 */
struct mdio_bus_stats {
	u64 transfers;
	u64 transfer_errors;
	u64 writes;
	u64 reads;
	seqcount_t syncp;
};

enum mdiobus_state {
	MDIOBUS_ALLOCATED = 1,
	MDIOBUS_REGISTERED = 2,
	MDIOBUS_UNREGISTERED = 3,
	MDIOBUS_RELEASED = 4,
};

struct mii_bus {
	struct module *owner;
	const char *name;
	char id[MII_BUS_ID_SIZE];
	void *priv;
	/* Clause 22: both or neither. */
	int (*read)(struct mii_bus *bus, int addr, int regnum);
	int (*write)(struct mii_bus *bus, int addr, int regnum, u16 val);
	/* Clause 45: both or neither. */
	int (*read_c45)(struct mii_bus *bus, int addr, int devnum, int regnum);
	int (*write_c45)(struct mii_bus *bus, int addr, int devnum, int regnum, u16 val);
	/* Run once during registration, after the reset line was released. */
	int (*reset)(struct mii_bus *bus);
	struct mdio_bus_stats stats[PHY_MAX_ADDR];
	struct mutex mdio_lock;
	struct device *parent;
	enum mdiobus_state state;
	struct device dev;
	struct mdio_device *mdio_map[PHY_MAX_ADDR];
	/* Bit n set: address n is never scanned. */
	u32 phy_mask;
	/* Bit n set: the PHY at n has a broken turn-around; its read errors may be ignored. */
	u32 phy_ignore_ta_mask;
	int irq[PHY_MAX_ADDR];
	u32 reset_delay_us;
	/* 0 or negative: no wait after the release. */
	int reset_post_delay_us;
	struct gpio_desc *reset_gpiod;
	struct mutex shared_lock;
	struct phy_package_shared *shared[PHY_MAX_ADDR];
};

static inline struct mii_bus *to_mii_bus(struct device *dev) { return container_of(dev, struct mii_bus, dev); }

extern struct device_class mdio_bus_class;
extern const struct bus_type mdio_bus_type;

/* A zeroed bus with size bytes of private space at the bus size rounded up to 32, or null. */
struct mii_bus *mdiobus_alloc_size(size_t size);
static inline struct mii_bus *mdiobus_alloc(void) { return mdiobus_alloc_size(0); }
/*
 * Registers and scans the bus: 0 or a negative error. A failed
 * registration leaves the bus unregistered for mdiobus_free.
 */
int __mdiobus_register(struct mii_bus *bus, struct module *owner);
#define mdiobus_register(bus) __mdiobus_register(bus, THIS_MODULE)
void mdiobus_unregister(struct mii_bus *bus);
void mdiobus_free(struct mii_bus *bus);

/* By bus id, or by device-tree node: the bus with a reference on its device, or null. */
struct mii_bus *mdio_find_bus(const char *mdio_name);
struct mii_bus *of_mdio_find_bus(struct device_node *mdio_bus_np);

bool mdiobus_is_registered_device(struct mii_bus *bus, int addr);
/* The PHY at the address, or null (also for a plain MDIO device there). */
struct phy_device *mdiobus_get_phy(struct mii_bus *bus, int addr);
struct phy_device *phy_find_first(struct mii_bus *bus);
/* A device takes its address slot (-EBUSY when taken) and, for a PHY, its reset line. */
int mdiobus_register_device(struct mdio_device *mdiodev);
int mdiobus_unregister_device(struct mdio_device *mdiodev);
/* Reads the clause-22 identity at the address and registers the PHY: the PHY or an error pointer. */
struct phy_device *mdiobus_scan_c22(struct mii_bus *bus, int addr);

/*
 * Register access. An address above 31 is -ENXIO and counted nowhere; a
 * missing callback is -EOPNOTSUPP and counted as a failed transfer. The
 * double-underscore forms expect mdio_lock held; the others take it for
 * one transfer (the _nested forms for callers holding another bus's lock).
 */
int __mdiobus_read(struct mii_bus *bus, int addr, u32 regnum);
int __mdiobus_write(struct mii_bus *bus, int addr, u32 regnum, u16 val);
int __mdiobus_c45_read(struct mii_bus *bus, int addr, int devad, u32 regnum);
int __mdiobus_c45_write(struct mii_bus *bus, int addr, int devad, u32 regnum, u16 val);
int mdiobus_read(struct mii_bus *bus, int addr, u32 regnum);
int mdiobus_read_nested(struct mii_bus *bus, int addr, u32 regnum);
int mdiobus_write(struct mii_bus *bus, int addr, u32 regnum, u16 val);
int mdiobus_write_nested(struct mii_bus *bus, int addr, u32 regnum, u16 val);
int mdiobus_c45_read(struct mii_bus *bus, int addr, int devad, u32 regnum);
int mdiobus_c45_read_nested(struct mii_bus *bus, int addr, int devad, u32 regnum);
int mdiobus_c45_write(struct mii_bus *bus, int addr, int devad, u32 regnum, u16 val);
int mdiobus_c45_write_nested(struct mii_bus *bus, int addr, int devad, u32 regnum, u16 val);
/* Read, replace the mask's bits with set, write only when different: 1 changed, 0 not, or an error. */
int __mdiobus_modify_changed(struct mii_bus *bus, int addr, u32 regnum, u16 mask, u16 set);
int __mdiobus_modify(struct mii_bus *bus, int addr, u32 regnum, u16 mask, u16 set);
int mdiobus_modify(struct mii_bus *bus, int addr, u32 regnum, u16 mask, u16 set);
int mdiobus_modify_changed(struct mii_bus *bus, int addr, u32 regnum, u16 mask, u16 set);
int mdiobus_c45_modify(struct mii_bus *bus, int addr, int devad, u32 regnum, u16 mask, u16 set);
int mdiobus_c45_modify_changed(struct mii_bus *bus, int addr, int devad, u32 regnum, u16 mask, u16 set);

/*
 * The read-modify-write of every modify accessor over its own read and
 * write: the mask's bits replaced by set, written only when that changes
 * the value. 1 changed, 0 unchanged, or the access's error.
 */
template <typename Read, typename Write> static inline int mdio_modify_changed(Read &&read, Write &&write, u16 mask, u16 set)
{
	int newval, ret = read();

	if (ret < 0)
		return ret;
	newval = (ret & ~mask) | set;
	if (newval == ret)
		return 0;
	ret = write((u16)newval);
	return ret < 0 ? ret : 1;
}

/* The class and the bus type, at PHY-library start-up: 0 or the error, after which neither stays. */
int mdio_bus_init(void);
void mdio_bus_exit(void);
