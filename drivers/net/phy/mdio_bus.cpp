// MDIO buses: allocation, registration with the bus reset and the scan of
// every address, the bus class and bus type with their statistics files,
// and the register accessors every transfer of the PHY library takes,
// serialised by the bus lock and counted per address.
#include <zelvo/mii_bus.h>
#include <zelvo/mdio.h>
#include <zelvo/phy.h>
#include <zelvo/bug.h>
#include <zelvo/delay.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/gpio/consumer.h>
#include <zelvo/kernel.h>
#include <zelvo/of.h>
#include <zelvo/of_device.h>
#include <zelvo/of_mdio.h>
#include <zelvo/printk.h>
#include <zelvo/property.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>
#include <zelvo/timekeeping.h>

void mdio_wait_us(unsigned long us)
{
	if (!us)
		return;
	if (us <= 10)
		udelay(us);
	else if (us <= 20000)
		usleep_range(us, 2 * us);
	else
		msleep(DIV_ROUND_UP(us, 1000));
}

// The private area starts on a 32-byte boundary after the bus record.
#define MII_BUS_PRIV_OFFSET round_up(sizeof(struct mii_bus), (size_t)32)

struct mii_bus *mdiobus_alloc_size(size_t size)
{
	struct mii_bus *bus;
	size_t alloc_size = MII_BUS_PRIV_OFFSET;

	if (size) {
		if (size > (size_t)-1 - alloc_size)
			return nullptr;
		alloc_size += size;
	}
	bus = (struct mii_bus *)kzalloc(alloc_size, GFP_KERNEL);
	if (!bus)
		return nullptr;
	if (size)
		bus->priv = (char *)bus + MII_BUS_PRIV_OFFSET;
	bus->state = MDIOBUS_ALLOCATED;
	for (int i = 0; i < PHY_MAX_ADDR; i++) {
		bus->irq[i] = PHY_POLL;
		seqcount_init(&bus->stats[i].syncp);
	}
	return bus;
}

// The class device's release: the last reference of a registered bus.
static void mdiobus_release(struct device *d)
{
	struct mii_bus *bus = to_mii_bus(d);

	WARN(bus->state != MDIOBUS_RELEASED && bus->state != MDIOBUS_ALLOCATED,
	     "%s: not in RELEASED or ALLOCATED state\n", bus->id);
	kfree(bus);
}

/* Statistics files. */

// One counter: of one address, or (address -1) summed over the bus.
struct mdio_stat_attr {
	struct device_attribute attr;
	int address;
	unsigned int field;
};

static u64 mdio_stat_read(struct mdio_bus_stats *s, unsigned int field)
{
	unsigned int start;
	u64 val;

	do {
		start = read_seqcount_begin(&s->syncp);
		val = *(const u64 *)((const char *)s + field);
	} while (read_seqcount_retry(&s->syncp, start));
	return val;
}

static ssize_t mdio_bus_stat_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct mdio_stat_attr *sa = container_of(attr, struct mdio_stat_attr, attr);
	struct mii_bus *bus = to_mii_bus(dev);
	u64 val = 0;

	if (sa->address >= 0)
		val = mdio_stat_read(&bus->stats[sa->address], sa->field);
	else
		for (int i = 0; i < PHY_MAX_ADDR; i++)
			val += mdio_stat_read(&bus->stats[i], sa->field);
	return sysfs_emit(buf, "%llu\n", (unsigned long long)val);
}

static ssize_t mdio_device_stat_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct mdio_stat_attr *sa = container_of(attr, struct mdio_stat_attr, attr);
	struct mdio_device *mdiodev = to_mdio_device(dev);

	return sysfs_emit(buf, "%llu\n",
			  (unsigned long long)mdio_stat_read(&mdiodev->bus->stats[mdiodev->addr], sa->field));
}

#define MDIO_STAT(file, fld, addr, show) \
	{{{file, 0444}, show, nullptr}, addr, (unsigned int)offsetof(struct mdio_bus_stats, fld)}
#define MDIO_BUS_STAT(file, fld, addr) MDIO_STAT(file, fld, addr, mdio_bus_stat_show)
#define MDIO_BUS_STATS_AT(a)                                                                                  \
	MDIO_BUS_STAT("transfers_" #a, transfers, a), MDIO_BUS_STAT("errors_" #a, transfer_errors, a),         \
		MDIO_BUS_STAT("writes_" #a, writes, a), MDIO_BUS_STAT("reads_" #a, reads, a)

static struct mdio_stat_attr mdio_bus_stat_attrs[] = {
	MDIO_BUS_STAT("transfers", transfers, -1), MDIO_BUS_STAT("errors", transfer_errors, -1),
	MDIO_BUS_STAT("writes", writes, -1),	   MDIO_BUS_STAT("reads", reads, -1),
	MDIO_BUS_STATS_AT(0),  MDIO_BUS_STATS_AT(1),  MDIO_BUS_STATS_AT(2),  MDIO_BUS_STATS_AT(3),
	MDIO_BUS_STATS_AT(4),  MDIO_BUS_STATS_AT(5),  MDIO_BUS_STATS_AT(6),  MDIO_BUS_STATS_AT(7),
	MDIO_BUS_STATS_AT(8),  MDIO_BUS_STATS_AT(9),  MDIO_BUS_STATS_AT(10), MDIO_BUS_STATS_AT(11),
	MDIO_BUS_STATS_AT(12), MDIO_BUS_STATS_AT(13), MDIO_BUS_STATS_AT(14), MDIO_BUS_STATS_AT(15),
	MDIO_BUS_STATS_AT(16), MDIO_BUS_STATS_AT(17), MDIO_BUS_STATS_AT(18), MDIO_BUS_STATS_AT(19),
	MDIO_BUS_STATS_AT(20), MDIO_BUS_STATS_AT(21), MDIO_BUS_STATS_AT(22), MDIO_BUS_STATS_AT(23),
	MDIO_BUS_STATS_AT(24), MDIO_BUS_STATS_AT(25), MDIO_BUS_STATS_AT(26), MDIO_BUS_STATS_AT(27),
	MDIO_BUS_STATS_AT(28), MDIO_BUS_STATS_AT(29), MDIO_BUS_STATS_AT(30), MDIO_BUS_STATS_AT(31),
};
static_assert(ARRAY_SIZE(mdio_bus_stat_attrs) == 4 + 4 * PHY_MAX_ADDR);

static struct mdio_stat_attr mdio_device_stat_attrs[] = {
	MDIO_STAT("transfers", transfers, 0, mdio_device_stat_show),
	MDIO_STAT("errors", transfer_errors, 0, mdio_device_stat_show),
	MDIO_STAT("writes", writes, 0, mdio_device_stat_show),
	MDIO_STAT("reads", reads, 0, mdio_device_stat_show),
};

// Filled from the records above at start-up.
static struct attribute *mdio_bus_statistics_attrs[ARRAY_SIZE(mdio_bus_stat_attrs) + 1];
static struct attribute *mdio_device_statistics_attrs[ARRAY_SIZE(mdio_device_stat_attrs) + 1];

static const struct attribute_group mdio_bus_statistics_group = {.name = "statistics",
								 .attrs = mdio_bus_statistics_attrs};
static const struct attribute_group *mdio_bus_groups[] = {&mdio_bus_statistics_group, nullptr};
static const struct attribute_group mdio_device_statistics_group = {.name = "statistics",
								    .attrs = mdio_device_statistics_attrs};
static const struct attribute_group *mdio_bus_dev_groups[] = {&mdio_device_statistics_group, nullptr};

struct device_class mdio_bus_class = {
	.name = "mdio_bus",
	.dev_groups = mdio_bus_groups,
	.dev_release = mdiobus_release,
};

/* The bus type: devices of both kinds meet their drivers. */

// A driver and a device must agree on being PHY ones; then a device-tree
// compatible decides, else the device's own match.
static int mdio_bus_match(struct device *dev, const struct device_driver *drv)
{
	const struct mdio_driver_common *mdiodrv = to_mdio_common_driver(drv);
	struct mdio_device *mdio = to_mdio_device(dev);

	if (!(mdiodrv->flags & MDIO_DEVICE_IS_PHY) != !(mdio->flags & MDIO_DEVICE_FLAG_PHY))
		return 0;
	if (dev->of_node && drv->of_match_table && of_match_node(drv->of_match_table, dev->of_node))
		return 1;
	if (mdio->bus_match)
		return mdio->bus_match(dev, drv);
	return 0;
}

static int mdio_uevent(const struct device *dev, struct kobj_uevent_env *env)
{
	int rc = of_device_uevent_modalias(dev, env);

	return rc == -ENODEV ? 0 : rc;
}

const struct bus_type mdio_bus_type = {
	.name = "mdio_bus",
	.dev_groups = mdio_bus_dev_groups,
	.match = mdio_bus_match,
	.uevent = mdio_uevent,
};

int mdio_bus_init(void)
{
	int ret;

	for (unsigned int i = 0; i < ARRAY_SIZE(mdio_bus_stat_attrs); i++)
		mdio_bus_statistics_attrs[i] = &mdio_bus_stat_attrs[i].attr.attr;
	for (unsigned int i = 0; i < ARRAY_SIZE(mdio_device_stat_attrs); i++)
		mdio_device_statistics_attrs[i] = &mdio_device_stat_attrs[i].attr.attr;
	ret = class_register(&mdio_bus_class);
	if (ret)
		return ret;
	ret = bus_register(&mdio_bus_type);
	if (ret)
		class_unregister(&mdio_bus_class);
	return ret;
}

void mdio_bus_exit(void)
{
	class_unregister(&mdio_bus_class);
	bus_unregister(&mdio_bus_type);
}

/* Lookups and slots. */

struct mii_bus *mdio_find_bus(const char *mdio_name)
{
	struct device *d = class_find_device(&mdio_bus_class, nullptr, mdio_name, device_match_name);

	return d ? to_mii_bus(d) : nullptr;
}

struct mii_bus *of_mdio_find_bus(struct device_node *mdio_bus_np)
{
	struct device *d;

	if (!mdio_bus_np)
		return nullptr;
	d = class_find_device(&mdio_bus_class, nullptr, mdio_bus_np, device_match_of_node);
	return d ? to_mii_bus(d) : nullptr;
}

// One warning per boot, whichever lookup met the bad address first.
static bool mdio_addr_valid(int addr)
{
	return !WARN_ONCE((unsigned int)addr >= PHY_MAX_ADDR, "addr %d out of range\n", addr);
}

bool mdiobus_is_registered_device(struct mii_bus *bus, int addr)
{
	return mdio_addr_valid(addr) && bus->mdio_map[addr];
}

struct phy_device *mdiobus_get_phy(struct mii_bus *bus, int addr)
{
	struct mdio_device *mdiodev;

	if (!mdio_addr_valid(addr))
		return nullptr;
	mdiodev = bus->mdio_map[addr];
	if (!mdiodev || !(mdiodev->flags & MDIO_DEVICE_FLAG_PHY))
		return nullptr;
	return container_of(mdiodev, struct phy_device, mdio);
}

struct phy_device *phy_find_first(struct mii_bus *bus)
{
	for (int addr = 0; addr < PHY_MAX_ADDR; addr++) {
		struct phy_device *phydev = mdiobus_get_phy(bus, addr);

		if (phydev)
			return phydev;
	}
	return nullptr;
}

int mdiobus_register_device(struct mdio_device *mdiodev)
{
	struct mii_bus *bus = mdiodev->bus;

	if (bus->mdio_map[mdiodev->addr])
		return -EBUSY;
	if (mdiodev->flags & MDIO_DEVICE_FLAG_PHY) {
		struct gpio_desc *gpiod = gpiod_get_optional(&mdiodev->dev, "reset", GPIOD_DRIVE_LOW);

		if (IS_ERR(gpiod))
			return (int)PTR_ERR(gpiod);
		if (gpiod) {
			int err = gpiod_set_consumer_name(gpiod, "PHY reset");

			if (err) {
				gpiod_put(gpiod);
				return err;
			}
		}
		mdiodev->reset_gpio = gpiod;
		mdiodev->reset_ctrl = nullptr;
		mdio_device_reset(mdiodev, 1);
	}
	bus->mdio_map[mdiodev->addr] = mdiodev;
	return 0;
}

int mdiobus_unregister_device(struct mdio_device *mdiodev)
{
	if (mdiodev->bus->mdio_map[mdiodev->addr] != mdiodev)
		return -EINVAL;
	if (mdiodev->reset_gpio) {
		gpiod_put(mdiodev->reset_gpio);
		mdiodev->reset_gpio = nullptr;
	}
	mdiodev->bus->mdio_map[mdiodev->addr] = nullptr;
	return 0;
}

/* Registration and the scan. */

// Finds, among the available children of np (and inside package nodes),
// the one whose "reg" is the PHY's address, and gives it to the PHY.
static bool of_mdiobus_find_phy_node(struct mii_bus *bus, struct device_node *np, struct phy_device *phydev)
{
	struct device_node *child;

	for_each_available_child_of_node(np, child) {
		int addr;

		if (of_node_name_eq(child, "ethernet-phy-package")) {
			// A package without its base address ends the walk.
			if (!of_find_property(child, "reg", nullptr)) {
				of_node_put(child);
				return false;
			}
			if (of_mdiobus_find_phy_node(bus, child, phydev)) {
				of_node_put(child);
				return true;
			}
			continue;
		}
		addr = of_mdio_parse_addr(&bus->dev, child);
		if (addr < 0)
			continue;
		if (addr == phydev->mdio.addr) {
			device_set_node(&phydev->mdio.dev, fwnode_handle_get(of_fwnode_handle(child)));
			of_node_put(child);
			return true;
		}
	}
	return false;
}

static struct phy_device *mdiobus_scan(struct mii_bus *bus, int addr, bool c45)
{
	struct phy_device *phydev = get_phy_device(bus, addr, c45);
	int err;

	if (IS_ERR(phydev))
		return phydev;
	if (!phydev->mdio.dev.of_node && bus->dev.of_node)
		of_mdiobus_find_phy_node(bus, bus->dev.of_node, phydev);
	err = phy_device_register(phydev);
	if (err) {
		phy_device_free(phydev);
		return (struct phy_device *)ERR_PTR(-ENODEV);
	}
	return phydev;
}

struct phy_device *mdiobus_scan_c22(struct mii_bus *bus, int addr) { return mdiobus_scan(bus, addr, false); }

// A PHY of this family answers clause-45 frames badly: its presence
// keeps the whole clause-45 scan off.
static bool mdiobus_c45_scan_unsafe(struct mii_bus *bus)
{
	for (int i = 0; i < PHY_MAX_ADDR; i++) {
		struct phy_device *phydev = mdiobus_get_phy(bus, i);

		if (phydev && (phydev->phy_id & 0xfffffc00) == 0x00221400)
			return true;
	}
	return false;
}

static int mdiobus_scan_bus(struct mii_bus *bus, bool c45)
{
	for (int i = 0; i < PHY_MAX_ADDR; i++) {
		struct phy_device *phydev;

		if (bus->phy_mask & BIT(i))
			continue;
		if (c45 && mdiobus_is_registered_device(bus, i))
			continue;
		phydev = mdiobus_scan(bus, i, c45);
		if (IS_ERR(phydev) && PTR_ERR(phydev) != -ENODEV)
			return (int)PTR_ERR(phydev);
	}
	return 0;
}

// The board-information callback: a plain MDIO device at the record's address.
static int mdiobus_create_device(struct mii_bus *bus, struct mdio_board_info *bi)
{
	struct mdio_device *mdiodev = mdio_device_create(bus, bi->mdio_addr);
	int ret;

	if (IS_ERR(mdiodev))
		return -ENODEV;
	strscpy(mdiodev->modalias, bi->modalias, sizeof(mdiodev->modalias));
	mdiodev->bus_match = mdio_device_bus_match;
	mdiodev->dev.platform_data = (void *)bi->platform_data;
	ret = mdio_device_register(mdiodev);
	if (ret)
		mdio_device_free(mdiodev);
	return ret;
}

// Removes every device on the bus, holds the bus in reset and takes the
// bus device out of the system; its reference stays for mdiobus_free.
static void mdiobus_take_down(struct mii_bus *bus)
{
	for (int i = 0; i < PHY_MAX_ADDR; i++) {
		struct mdio_device *mdiodev = bus->mdio_map[i];

		if (!mdiodev)
			continue;
		mdiodev->device_remove(mdiodev);
		mdiodev->device_free(mdiodev);
	}
	if (bus->reset_gpiod)
		gpiod_set_value_cansleep(bus->reset_gpiod, 1);
	device_del(&bus->dev);
	// The line was the bus device's managed resource.
	bus->reset_gpiod = nullptr;
}

int __mdiobus_register(struct mii_bus *bus, struct module *owner)
{
	struct gpio_desc *gpiod;
	int err;

	if (!bus || !bus->name)
		return -EINVAL;
	if (!bus->read != !bus->write)
		return -EINVAL;
	if (!bus->read_c45 != !bus->write_c45)
		return -EINVAL;
	if (!bus->read && !bus->read_c45)
		return -EINVAL;

	// Its children must be bound when the controller is added.
	if (bus->parent && bus->parent->of_node)
		bus->parent->of_node->fwnode.flags |= FWNODE_FLAG_NEEDS_CHILD_BOUND_ON_ADD;

	if (WARN(bus->state != MDIOBUS_ALLOCATED && bus->state != MDIOBUS_UNREGISTERED,
		 "%s: not in ALLOCATED or UNREGISTERED state\n", bus->id))
		return -EINVAL;

	bus->owner = owner;
	bus->dev.parent = bus->parent;
	bus->dev.dev_class = &mdio_bus_class;
	bus->dev.groups = nullptr;
	dev_set_name(&bus->dev, "%s", bus->id);

	// From here a failed registration is undone by mdiobus_free.
	bus->state = MDIOBUS_UNREGISTERED;
	err = device_register(&bus->dev);
	if (err) {
		pr_err("libphy: mii_bus %s failed to register\n", bus->id);
		return -EINVAL;
	}

	mutex_init(&bus->mdio_lock);
	mutex_init(&bus->shared_lock);

	// Held in reset from the request on.
	gpiod = devm_gpiod_get_optional(&bus->dev, "reset", GPIOD_DRIVE_HIGH);
	if (IS_ERR(gpiod)) {
		err = dev_err_probe(&bus->dev, (int)PTR_ERR(gpiod), "mii_bus %s couldn't get reset GPIO\n", bus->id);
		device_del(&bus->dev);
		return err;
	}
	if (gpiod) {
		bus->reset_gpiod = gpiod;
		mdio_wait_us(bus->reset_delay_us);
		gpiod_set_value_cansleep(gpiod, 0);
		if (bus->reset_post_delay_us > 0)
			mdio_wait_us((unsigned long)bus->reset_post_delay_us);
	}

	if (bus->reset) {
		err = bus->reset(bus);
		if (err)
			goto error;
	}
	if (bus->read) {
		err = mdiobus_scan_bus(bus, false);
		if (err)
			goto error;
	}
	if (bus->read_c45 && !mdiobus_c45_scan_unsafe(bus)) {
		err = mdiobus_scan_bus(bus, true);
		if (err)
			goto error;
	}

	mdiobus_setup_mdiodev_from_board_info(bus, mdiobus_create_device);
	bus->state = MDIOBUS_REGISTERED;
	return 0;

error:
	mdiobus_take_down(bus);
	return err;
}

void mdiobus_unregister(struct mii_bus *bus)
{
	if (WARN_ON_ONCE(bus->state != MDIOBUS_REGISTERED))
		return;
	bus->state = MDIOBUS_UNREGISTERED;
	mdiobus_take_down(bus);
}

void mdiobus_free(struct mii_bus *bus)
{
	// Never registered: there is no device to let go of.
	if (bus->state == MDIOBUS_ALLOCATED) {
		kfree(bus);
		return;
	}
	if (WARN(bus->state != MDIOBUS_UNREGISTERED, "%s: not in UNREGISTERED state\n", bus->id))
		return;
	bus->state = MDIOBUS_RELEASED;
	put_device(&bus->dev);
}

/* Register access. */

static void mdiobus_stats_acct(struct mdio_bus_stats *stats, bool op_read, int ret)
{
	write_seqcount_begin(&stats->syncp);
	stats->transfers++;
	if (ret < 0)
		stats->transfer_errors++;
	else if (op_read)
		stats->reads++;
	else
		stats->writes++;
	write_seqcount_end(&stats->syncp);
}

int __mdiobus_read(struct mii_bus *bus, int addr, u32 regnum)
{
	int retval;

	lockdep_assert_held_mutex(&bus->mdio_lock);
	if ((unsigned int)addr >= PHY_MAX_ADDR)
		return -ENXIO;
	retval = bus->read ? bus->read(bus, addr, (int)regnum) : -EOPNOTSUPP;
	mdiobus_stats_acct(&bus->stats[addr], true, retval);
	return retval;
}

int __mdiobus_write(struct mii_bus *bus, int addr, u32 regnum, u16 val)
{
	int err;

	lockdep_assert_held_mutex(&bus->mdio_lock);
	if ((unsigned int)addr >= PHY_MAX_ADDR)
		return -ENXIO;
	err = bus->write ? bus->write(bus, addr, (int)regnum, val) : -EOPNOTSUPP;
	mdiobus_stats_acct(&bus->stats[addr], false, err);
	return err;
}

int __mdiobus_c45_read(struct mii_bus *bus, int addr, int devad, u32 regnum)
{
	int retval;

	lockdep_assert_held_mutex(&bus->mdio_lock);
	if ((unsigned int)addr >= PHY_MAX_ADDR)
		return -ENXIO;
	retval = bus->read_c45 ? bus->read_c45(bus, addr, devad, (int)regnum) : -EOPNOTSUPP;
	mdiobus_stats_acct(&bus->stats[addr], true, retval);
	return retval;
}

int __mdiobus_c45_write(struct mii_bus *bus, int addr, int devad, u32 regnum, u16 val)
{
	int err;

	lockdep_assert_held_mutex(&bus->mdio_lock);
	if ((unsigned int)addr >= PHY_MAX_ADDR)
		return -ENXIO;
	err = bus->write_c45 ? bus->write_c45(bus, addr, devad, (int)regnum, val) : -EOPNOTSUPP;
	mdiobus_stats_acct(&bus->stats[addr], false, err);
	return err;
}

int __mdiobus_modify_changed(struct mii_bus *bus, int addr, u32 regnum, u16 mask, u16 set)
{
	return mdio_modify_changed([&] { return __mdiobus_read(bus, addr, regnum); },
				   [&](u16 val) { return __mdiobus_write(bus, addr, regnum, val); }, mask, set);
}

static int __mdiobus_c45_modify_changed(struct mii_bus *bus, int addr, int devad, u32 regnum, u16 mask,
					u16 set)
{
	return mdio_modify_changed([&] { return __mdiobus_c45_read(bus, addr, devad, regnum); },
				   [&](u16 val) { return __mdiobus_c45_write(bus, addr, devad, regnum, val); }, mask, set);
}

int __mdiobus_modify(struct mii_bus *bus, int addr, u32 regnum, u16 mask, u16 set)
{
	int err = __mdiobus_modify_changed(bus, addr, regnum, mask, set);

	return err < 0 ? err : 0;
}

// One transfer (or read-modify-write) under the bus lock; a nested hold is
// one taken while the caller holds another bus's lock.
template <typename Op> static int mdiobus_locked(struct mii_bus *bus, bool nested, Op &&op)
{
	int ret;

	if (nested)
		mutex_lock_nested(&bus->mdio_lock, MDIO_MUTEX_NESTED);
	else
		mutex_lock(&bus->mdio_lock);
	ret = op();
	mutex_unlock(&bus->mdio_lock);
	return ret;
}

int mdiobus_read(struct mii_bus *bus, int addr, u32 regnum)
{
	return mdiobus_locked(bus, false, [&] { return __mdiobus_read(bus, addr, regnum); });
}

int mdiobus_read_nested(struct mii_bus *bus, int addr, u32 regnum)
{
	return mdiobus_locked(bus, true, [&] { return __mdiobus_read(bus, addr, regnum); });
}

int mdiobus_write(struct mii_bus *bus, int addr, u32 regnum, u16 val)
{
	return mdiobus_locked(bus, false, [&] { return __mdiobus_write(bus, addr, regnum, val); });
}

int mdiobus_write_nested(struct mii_bus *bus, int addr, u32 regnum, u16 val)
{
	return mdiobus_locked(bus, true, [&] { return __mdiobus_write(bus, addr, regnum, val); });
}

int mdiobus_c45_read(struct mii_bus *bus, int addr, int devad, u32 regnum)
{
	return mdiobus_locked(bus, false, [&] { return __mdiobus_c45_read(bus, addr, devad, regnum); });
}

int mdiobus_c45_read_nested(struct mii_bus *bus, int addr, int devad, u32 regnum)
{
	return mdiobus_locked(bus, true, [&] { return __mdiobus_c45_read(bus, addr, devad, regnum); });
}

int mdiobus_c45_write(struct mii_bus *bus, int addr, int devad, u32 regnum, u16 val)
{
	return mdiobus_locked(bus, false, [&] { return __mdiobus_c45_write(bus, addr, devad, regnum, val); });
}

int mdiobus_c45_write_nested(struct mii_bus *bus, int addr, int devad, u32 regnum, u16 val)
{
	return mdiobus_locked(bus, true, [&] { return __mdiobus_c45_write(bus, addr, devad, regnum, val); });
}

int mdiobus_modify(struct mii_bus *bus, int addr, u32 regnum, u16 mask, u16 set)
{
	return mdiobus_locked(bus, false, [&] { return __mdiobus_modify(bus, addr, regnum, mask, set); });
}

int mdiobus_modify_changed(struct mii_bus *bus, int addr, u32 regnum, u16 mask, u16 set)
{
	return mdiobus_locked(bus, false, [&] { return __mdiobus_modify_changed(bus, addr, regnum, mask, set); });
}

int mdiobus_c45_modify(struct mii_bus *bus, int addr, int devad, u32 regnum, u16 mask, u16 set)
{
	int err = mdiobus_c45_modify_changed(bus, addr, devad, regnum, mask, set);

	return err < 0 ? err : 0;
}

int mdiobus_c45_modify_changed(struct mii_bus *bus, int addr, int devad, u32 regnum, u16 mask, u16 set)
{
	return mdiobus_locked(bus, false,
			      [&] { return __mdiobus_c45_modify_changed(bus, addr, devad, regnum, mask, set); });
}
