// PHY devices from discovery to a bound driver: reading the clause-22 or
// clause-45 identity, creating and registering the device with its
// driver-module request and the board fix-ups, matching drivers by
// identifier, probing (abilities, device-tree limits, EEE defaults,
// LEDs), removal, the lookups, and the library's start-up with the two
// generic drivers.
#include <zelvo/phy.h>
#include <zelvo/phylib_stubs.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/ethtool.h>
#include <zelvo/init.h>
#include <zelvo/kmod.h>
#include <zelvo/leds.h>
#include <zelvo/list.h>
#include <zelvo/module.h>
#include <zelvo/mutex.h>
#include <zelvo/netdevice.h>
#include <zelvo/of.h>
#include <zelvo/printk.h>
#include <zelvo/property.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/sfp.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>

/* Identity. */

// A low-29-bit field of all ones: nothing answered.
static bool phy_id_absent(u32 id) { return (id & 0x1fffffff) == 0x1fffffff; }

// Joins two 16-bit reads into one bitmap in which bit n stands for MMD n: a high word of 0xc000
// and a low word of 0x008a give 0xc000008a, so MMDs 1, 3, 7, 30 and 31. If the second read fails,
// the output already holds the high half, so a caller must not use it after an error.
static int get_phy_c45_devs_in_pkg(struct mii_bus *bus, int addr, int dev_addr, u32 *devices_in_package)
{
	int phy_reg = mdiobus_c45_read(bus, addr, dev_addr, MDIO_DEVS2);

	if (phy_reg < 0)
		return -EIO;
	*devices_in_package = (u32)phy_reg << 16;
	phy_reg = mdiobus_c45_read(bus, addr, dev_addr, MDIO_DEVS1);
	if (phy_reg < 0)
		return -EIO;
	*devices_in_package |= (u32)phy_reg;
	return 0;
}

// The vendor MMDs 30 and 31 count only when their status 2 says a device
// is there: 1 present, 0 not, or the read error.
static int mdio_c45_mmd_present(struct mii_bus *bus, int addr, int devad)
{
	int val = mdiobus_c45_read(bus, addr, devad, MDIO_STAT2);

	if (val < 0)
		return val;
	return (val & MDIO_STAT2_PRESENT_MASK) == MDIO_STAT2_PRESENT;
}

// Works in two passes: first it finds a believable package bitmap, then it reads the identifier of
// each MMD in that bitmap. Entries of device_ids for MMDs that are not read keep what the caller
// put there, which is why get_phy_device() fills them with all ones first. The two bitmaps are
// stored only once every read has succeeded, but device_ids is written on the way and may be half
// updated after an error.
static int get_phy_c45_ids(struct mii_bus *bus, int addr, struct phy_c45_device_ids *c45_ids)
{
	const int num_ids = MDIO_MMD_COUNT;
	// Zero means that no MMD has reported yet. The search goes on while the bitmap is zero or
	// reads as absent, so an MMD answering 0xffffffff does not end it, while one answering
	// 0x0000008a does.
	u32 devs_in_pkg = 0;
	int i, ret, phy_reg;

	// The first MMD that reports its package says which MMDs there are.
	for (i = 1; i < num_ids && (!devs_in_pkg || phy_id_absent(devs_in_pkg)); i++) {
		// The vendor MMDs are asked for their status before their package registers are used. One
		// that is not present is passed over, and only a failed read ends the search.
		if (i == MDIO_MMD_VEND1 || i == MDIO_MMD_VEND2) {
			ret = mdio_c45_mmd_present(bus, addr, i);
			if (ret < 0)
				return -EIO;
			if (!ret)
				continue;
		}
		if (get_phy_c45_devs_in_pkg(bus, addr, i, &devs_in_pkg))
			return -EIO;
	}
	if (phy_id_absent(devs_in_pkg)) {
		// Some PHYs answer only at MMD 0.
		if (get_phy_c45_devs_in_pkg(bus, addr, 0, &devs_in_pkg))
			return -EIO;
		if (phy_id_absent(devs_in_pkg))
			return -ENODEV;
	}

	for (i = 1; i < num_ids; i++) {
		if (!(devs_in_pkg & BIT(i)))
			continue;
		// A set bit in the package bitmap is not enough for the vendor MMDs, so they are checked
		// again here. One that turns out not to be present keeps its all-ones identifier and plays
		// no part in module loading or matching.
		if (i == MDIO_MMD_VEND1 || i == MDIO_MMD_VEND2) {
			ret = mdio_c45_mmd_present(bus, addr, i);
			if (ret < 0)
				return ret;
			if (!ret)
				continue;
		}
		phy_reg = mdiobus_c45_read(bus, addr, i, MDIO_DEVID1);
		if (phy_reg < 0)
			return -EIO;
		c45_ids->device_ids[i] = (u32)phy_reg << 16;
		phy_reg = mdiobus_c45_read(bus, addr, i, MDIO_DEVID2);
		if (phy_reg < 0)
			return -EIO;
		c45_ids->device_ids[i] |= (u32)phy_reg;
	}
	c45_ids->devices_in_package = devs_in_pkg;
	// Bit 0 says clause-22 registers are there: no MMD.
	c45_ids->mmds_present = devs_in_pkg & ~BIT(0);
	return 0;
}

// Sorts read failures into two kinds: -EIO and -ENODEV from the bus mean that no PHY is at this
// address and become -ENODEV, while another error, such as -ETIMEDOUT, becomes -EIO. An identifier
// of all ones is also -ENODEV. An identifier of 0 is returned as a success, because
// get_phy_device() uses it as the sign to try clause 45.
static int get_phy_c22_id(struct mii_bus *bus, int addr, u32 *phy_id)
{
	int phy_reg = mdiobus_read(bus, addr, MII_PHYSID1);

	if (phy_reg < 0)
		return phy_reg == -EIO || phy_reg == -ENODEV ? -ENODEV : -EIO;
	*phy_id = (u32)phy_reg << 16;
	phy_reg = mdiobus_read(bus, addr, MII_PHYSID2);
	if (phy_reg < 0)
		return phy_reg == -EIO || phy_reg == -ENODEV ? -ENODEV : -EIO;
	*phy_id |= (u32)phy_reg;
	if (phy_id_absent(*phy_id))
		return -ENODEV;
	return 0;
}

// Returns a created but unregistered device, or an error pointer and never null. The caller still
// has to pass it to phy_device_register(), and to drop it with phy_device_free() if that fails.
struct phy_device *get_phy_device(struct mii_bus *bus, int addr, bool is_c45)
{
	struct phy_c45_device_ids c45_ids;
	u32 phy_id = 0;
	int r;

	// All ones marks an MMD without an identity. phy_device_create() and phy_bus_match() both skip
	// that value, so an entry left at 0 would instead be taken for a real identifier.
	c45_ids.devices_in_package = 0;
	c45_ids.mmds_present = 0;
	for (u32 &id : c45_ids.device_ids)
		id = 0xffffffff;

	if (is_c45) {
		r = get_phy_c45_ids(bus, addr, &c45_ids);
	} else {
		r = get_phy_c22_id(bus, addr, &phy_id);
		// An identifier of 0 may be a clause-45 PHY that also answers clause 22.
		if (!r && !phy_id && bus->read_c45 && !get_phy_c45_ids(bus, addr, &c45_ids))
			is_c45 = true;
	}
	if (r)
		return (struct phy_device *)ERR_PTR(r);
	return phy_device_create(bus, addr, phy_id, is_c45, &c45_ids);
}

// Reads the identifiers again into the live device. Nothing is reset to all ones beforehand, so an
// MMD that is no longer reported keeps its earlier identifier.
int phy_get_c45_ids(struct phy_device *phydev)
{
	return get_phy_c45_ids(phydev->mdio.bus, phydev->mdio.addr, &phydev->c45_ids);
}

/* Sysfs. */

static ssize_t phy_id_show(struct device *dev, struct device_attribute *, char *buf)
{
	// A PHY that get_phy_device() found through clause 45 shows 0x00000000 here, since its
	// identities are kept per MMD in c45_ids and phy_id stays 0.
	return sysfs_emit(buf, "0x%.8lx\n", (unsigned long)to_phy_device(dev)->phy_id);
}

static ssize_t phy_interface_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct phy_device *phydev = to_phy_device(dev);

	return sysfs_emit(buf, "%s\n", phydev->is_internal ? "internal" : phy_modes(phydev->interface));
}

static ssize_t phy_has_fixups_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%d\n", (int)to_phy_device(dev)->has_fixups);
}

static ssize_t phy_dev_flags_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "0x%08x\n", to_phy_device(dev)->dev_flags);
}

static struct device_attribute dev_attr_phy_id = __ATTR_RO(phy_id);
static struct device_attribute dev_attr_phy_interface = __ATTR_RO(phy_interface);
static struct device_attribute dev_attr_phy_has_fixups = __ATTR_RO(phy_has_fixups);
static struct device_attribute dev_attr_phy_dev_flags = __ATTR_RO(phy_dev_flags);

static struct attribute *phy_dev_attrs[] = {
	&dev_attr_phy_id.attr,
	&dev_attr_phy_interface.attr,
	&dev_attr_phy_has_fixups.attr,
	&dev_attr_phy_dev_flags.attr,
	nullptr,
};
static const struct attribute_group phy_dev_group = {.attrs = phy_dev_attrs};
// Hung on the device type below, so the attributes come and go with device_add() and device_del()
// and need no code of their own in the registration path.
static const struct attribute_group *phy_dev_groups[] = {&phy_dev_group, nullptr};

/* Creation and registration. */

static void phy_device_release(struct device *dev)
{
	// Runs when the last reference is dropped. The device owns one reference to its firmware node,
	// given back here, and this is the one place in this code where the memory is freed.
	fwnode_handle_put(dev->fwnode);
	kfree(to_phy_device(dev));
}

static const struct device_type mdio_bus_phy_type = {
	.name = "PHY",
	.groups = phy_dev_groups,
	.release = phy_device_release,
};

// This and the next function let code that holds just the embedded mdio_device free or remove the
// whole PHY: container_of() steps back from the member to the structure around it.
static void phy_mdio_device_free(struct mdio_device *mdiodev)
{
	phy_device_free(container_of(mdiodev, struct phy_device, mdio));
}

static void phy_mdio_device_remove(struct mdio_device *mdiodev)
{
	phy_device_remove(container_of(mdiodev, struct phy_device, mdio));
}

static int phy_bus_match(struct device *dev, const struct device_driver *drv);

// Asks for the driver module of one identifier: "mdio:" and the 32 bits,
// most significant first. A module that does not exist is no error.
static int phy_request_driver_module(struct phy_device *dev, u32 phy_id)
{
	// sizeof("mdio:") is 6 with its terminator, so the buffer has 38 bytes: 5 for the prefix, 32
	// for the digits and the last, index 37, for the terminator. Identifier 0x80000001 becomes
	// "mdio:1", thirty zeros and a final "1".
	char alias[sizeof("mdio:") + 32];
	int ret;

	memcpy(alias, "mdio:", 5);
	for (int i = 0; i < 32; i++)
		alias[5 + i] = phy_id & BIT(31 - i) ? '1' : '0';
	alias[37] = '\0';
	ret = request_module("%s", alias);
	if (ret < 0 && ret != -ENOENT) {
		phydev_err(dev, "error %d loading PHY driver module for ID 0x%08lx\n", ret, (unsigned long)phy_id);
		return ret;
	}
	return 0;
}

// Builds the device and asks for its driver modules, but leaves it off the bus. The caller gets
// the initial reference. The address indexes bus->irq without a check, so it must lie within that
// array.
struct phy_device *phy_device_create(struct mii_bus *bus, int addr, u32 phy_id, bool is_c45,
				     struct phy_c45_device_ids *c45_ids)
{
	// The memory is zeroed, so a field not set below starts as 0 or null, among them drv,
	// attached_dev and has_fixups.
	struct phy_device *dev = (struct phy_device *)kzalloc(sizeof(*dev), GFP_KERNEL);
	struct mdio_device *mdiodev;
	int ret = 0;

	if (!dev)
		return (struct phy_device *)ERR_PTR(-ENOMEM);

	mdiodev = &dev->mdio;
	mdiodev->dev.parent = &bus->dev;
	mdiodev->dev.bus = &mdio_bus_type;
	mdiodev->dev.type = &mdio_bus_phy_type;
	mdiodev->bus = bus;
	mdiodev->bus_match = phy_bus_match;
	mdiodev->addr = addr;
	mdiodev->flags = MDIO_DEVICE_FLAG_PHY;
	mdiodev->device_free = phy_mdio_device_free;
	mdiodev->device_remove = phy_mdio_device_remove;

	dev->speed = PHY_SPEED_UNKNOWN;
	dev->duplex = DUPLEX_UNKNOWN;
	dev->pause = 0;
	dev->asym_pause = 0;
	dev->link = 0;
	dev->port = PORT_TP;
	dev->interface = PHY_INTERFACE_MODE_GMII;
	dev->autoneg = 1;
	dev->pma_extable = -ENODATA;
	dev->is_c45 = is_c45;
	dev->phy_id = phy_id;
	if (c45_ids)
		dev->c45_ids = *c45_ids;
	dev->irq = bus->irq[addr];
	dev->state = PHY_DOWN;
	INIT_LIST_HEAD(&dev->leds);
	mutex_init(&dev->lock);
	INIT_DELAYED_WORK(&dev->state_queue, phy_state_machine);

	// From here on the structure is reference counted, so the error paths must use put_device(),
	// which ends in phy_device_release(), and no longer a plain kfree().
	device_initialize(&mdiodev->dev);
	// The name has to be set before the module requests, whose error message prints it.
	// phy_needs_fixup() later compares the same name with a fix-up's bus_id.
	if (dev_set_name(&mdiodev->dev, PHY_ID_FMT, bus->id, addr)) {
		put_device(&mdiodev->dev);
		return (struct phy_device *)ERR_PTR(-ENOMEM);
	}

	// One module request per MMD identity, else the clause-22 one.
	if (is_c45 && c45_ids) {
		// Starts at 1 because MMD 0 is never given an identifier. Each identity gets its own
		// request, since phy_bus_match() accepts a driver that fits just one of them. A missing
		// module counts as success, so the loop stops early only on a real failure.
		for (int i = 1; i < MDIO_MMD_COUNT; i++) {
			if (c45_ids->device_ids[i] == 0xffffffff)
				continue;
			ret = phy_request_driver_module(dev, c45_ids->device_ids[i]);
			if (ret)
				break;
		}
	} else {
		ret = phy_request_driver_module(dev, phy_id);
	}
	if (ret) {
		put_device(&mdiodev->dev);
		return (struct phy_device *)ERR_PTR(ret);
	}
	return dev;
}

// The order matters: the reset line is released before the fix-ups so that they can reach the
// registers, and the fix-ups run before device_add(), which may bind a driver and call phy_probe()
// at once.
int phy_device_register(struct phy_device *phydev)
{
	int err = mdiobus_register_device(&phydev->mdio);

	if (err)
		return err;
	phy_device_reset(phydev, 0);
	err = phy_run_fixups(phydev);
	if (err) {
		phydev_err(phydev, "failed to initialize\n");
		goto out;
	}
	err = device_add(&phydev->mdio.dev);
	if (err) {
		phydev_err(phydev, "failed to add\n");
		goto out;
	}
	return 0;
// Puts the PHY back in reset and takes it off the bus, but does not free it. The caller's
// reference stays valid and must still be dropped.
out:
	phy_device_reset(phydev, 1);
	mdiobus_unregister_device(&phydev->mdio);
	return err;
}

// Undoes phy_device_register() in reverse. device_del() comes first because it unbinds the driver,
// and phy_remove() has to run while the device is still on its bus. The memory lives on until
// phy_device_free().
void phy_device_remove(struct phy_device *phydev)
{
	device_del(&phydev->mdio.dev);
	phy_device_reset(phydev, 1);
	mdiobus_unregister_device(&phydev->mdio);
}

void phy_device_free(struct phy_device *phydev) { put_device(&phydev->mdio.dev); }

/* Fix-ups. */

static LIST_HEAD(phy_fixup_list);
// Guards phy_fixup_list and is held while the fix-ups run.
static DEFINE_MUTEX(phy_fixup_lock);

// Copies the name, cut to the size of bus_id if it is longer, so the caller's string need not
// outlive the call. Entries go to the tail and therefore run in the order of registration. Adding
// one does not run it: a PHY that is already registered is not touched.
int phy_register_fixup(const char *bus_id, u32 phy_uid, u32 phy_uid_mask, int (*run)(struct phy_device *))
{
	struct phy_fixup *fixup = (struct phy_fixup *)kzalloc(sizeof(*fixup), GFP_KERNEL);

	if (!fixup)
		return -ENOMEM;
	strscpy(fixup->bus_id, bus_id, sizeof(fixup->bus_id));
	fixup->phy_uid = phy_uid;
	fixup->phy_uid_mask = phy_uid_mask;
	fixup->run = run;
	mutex_lock(&phy_fixup_lock);
	list_add_tail(&fixup->list, &phy_fixup_list);
	mutex_unlock(&phy_fixup_lock);
	return 0;
}

int phy_register_fixup_for_uid(u32 phy_uid, u32 phy_uid_mask, int (*run)(struct phy_device *))
{
	return phy_register_fixup(PHY_ANY_ID, phy_uid, phy_uid_mask, run);
}

int phy_register_fixup_for_id(const char *bus_id, int (*run)(struct phy_device *))
{
	return phy_register_fixup(bus_id, PHY_ANY_UID, 0xffffffff, run);
}

// Removes the first entry whose name is equal and whose identifier agrees under the mask given
// here; the stored mask and the callback are not compared. If the same fix-up was registered
// twice, it takes two calls to remove both. Returns -ENODEV when nothing fits.
int phy_unregister_fixup(const char *bus_id, u32 phy_uid, u32 phy_uid_mask)
{
	struct phy_fixup *fixup;
	int ret = -ENODEV;

	mutex_lock(&phy_fixup_lock);
	list_for_each_entry(fixup, &phy_fixup_list, list) {
		if (!strcmp(fixup->bus_id, bus_id) && phy_id_compare(fixup->phy_uid, phy_uid, phy_uid_mask)) {
			// Freeing the entry inside the plain iterator works only because the loop is left
			// right after; going on would read the next pointer from freed memory.
			list_del(&fixup->list);
			kfree(fixup);
			ret = 0;
			break;
		}
	}
	mutex_unlock(&phy_fixup_lock);
	return ret;
}

int phy_unregister_fixup_for_uid(u32 phy_uid, u32 phy_uid_mask)
{
	return phy_unregister_fixup(PHY_ANY_ID, phy_uid, phy_uid_mask);
}

int phy_unregister_fixup_for_id(const char *bus_id) { return phy_unregister_fixup(bus_id, PHY_ANY_UID, 0xffffffff); }

// Name and identifier must both fit, and either can be a wildcard. With phy_uid 0x12345670 and
// mask 0xfffffff0, a PHY with phy_id 0x12345672 fits because the low four bits are ignored.
static bool phy_needs_fixup(struct phy_device *phydev, struct phy_fixup *fixup)
{
	if (strcmp(fixup->bus_id, phydev_name(phydev)) && strcmp(fixup->bus_id, PHY_ANY_ID))
		return false;
	return fixup->phy_uid == PHY_ANY_UID || phy_id_compare(phydev->phy_id, fixup->phy_uid, fixup->phy_uid_mask);
}

// Runs the matching fix-ups in list order and stops at the first negative result, which makes
// phy_device_register() fail. A callback must not register or unregister fix-ups, since the lock
// is already held and would deadlock.
int phy_run_fixups(struct phy_device *phydev)
{
	struct phy_fixup *fixup;

	mutex_lock(&phy_fixup_lock);
	list_for_each_entry(fixup, &phy_fixup_list, list) {
		if (!phy_needs_fixup(phydev, fixup))
			continue;
		int err = fixup->run(phydev);

		if (err < 0) {
			mutex_unlock(&phy_fixup_lock);
			return err;
		}
		phydev->has_fixups = true;
	}
	mutex_unlock(&phy_fixup_lock);
	return 0;
}

/* Matching. */

static int phy_bus_match(struct device *dev, const struct device_driver *drv)
{
	struct phy_device *phydev = to_phy_device(dev);
	const struct phy_driver *phydrv = to_phy_driver(drv);

	// PHY drivers share mdio_bus_type with drivers for other MDIO devices. phy_driver_register()
	// sets this flag, so a driver without it is turned away before its PHY fields are looked at.
	if (!(phydrv->mdiodrv.flags & MDIO_DEVICE_IS_PHY))
		return 0;
	// A driver's own match function decides alone; its identifier and mask are then not consulted.
	if (phydrv->match_phy_device)
		return phydrv->match_phy_device(phydev);
	if (phydev->is_c45) {
		// One fitting MMD is enough. The all-ones entries are skipped, since a driver whose
		// identifier is all ones, like the generic ones, would otherwise match every absent MMD.
		for (int i = 1; i < MDIO_MMD_COUNT; i++) {
			u32 id = phydev->c45_ids.device_ids[i];

			if (id != 0xffffffff && phy_id_compare(id, phydrv->phy_id, phydrv->phy_id_mask))
				return 1;
		}
		return 0;
	}
	return phy_id_compare(phydev->phy_id, phydrv->phy_id, phydrv->phy_id_mask);
}

/* LEDs. */

static struct phy_led *to_phy_led(struct led_classdev *led_cdev)
{
	return container_of(led_cdev, struct phy_led, led_cdev);
}

// Calls the driver for the LED's index under the PHY's lock.
template <typename Op> static int phy_led_call(struct led_classdev *led_cdev, Op &&op)
{
	struct phy_led *phyled = to_phy_led(led_cdev);
	struct phy_device *phydev = phyled->phydev;
	int err;

	mutex_lock(&phydev->lock);
	err = op(phydev, phydev->drv, phyled->index);
	mutex_unlock(&phydev->lock);
	return err;
}

// This and the wrappers below call the driver's operation without a null check, because
// of_phy_led() installs each of them only when the operation it needs exists.
static int phy_led_set_brightness(struct led_classdev *led_cdev, u32 value)
{
	return phy_led_call(led_cdev, [&](struct phy_device *phydev, const struct phy_driver *drv, u8 index) {
		return drv->led_brightness_set(phydev, index, value);
	});
}

static int phy_led_blink_set(struct led_classdev *led_cdev, unsigned long *delay_on, unsigned long *delay_off)
{
	return phy_led_call(led_cdev, [&](struct phy_device *phydev, const struct phy_driver *drv, u8 index) {
		return drv->led_blink_set(phydev, index, delay_on, delay_off);
	});
}

static int phy_led_hw_mode_supported(struct led_classdev *led_cdev, unsigned long rules)
{
	return phy_led_call(led_cdev, [&](struct phy_device *phydev, const struct phy_driver *drv, u8 index) {
		return drv->led_hw_is_supported(phydev, index, rules);
	});
}

static int phy_led_hw_mode_set(struct led_classdev *led_cdev, unsigned long rules)
{
	return phy_led_call(led_cdev, [&](struct phy_device *phydev, const struct phy_driver *drv, u8 index) {
		return drv->led_hw_control_set(phydev, index, rules);
	});
}

static int phy_led_hw_mode_get(struct led_classdev *led_cdev, unsigned long *rules)
{
	return phy_led_call(led_cdev, [&](struct phy_device *phydev, const struct phy_driver *drv, u8 index) {
		return drv->led_hw_control_get(phydev, index, rules);
	});
}

// The hardware trigger follows the network device the PHY serves.
static struct device *phy_led_hw_mode_device(struct led_classdev *led_cdev)
{
	// Null until a network device is attached, so a caller has to cope with having no device.
	struct phy_device *phydev = to_phy_led(led_cdev)->phydev;

	return phydev->attached_dev ? &phydev->attached_dev->dev : nullptr;
}

// Unregisters and forgets every LED; their memory is the driver's managed
// memory, released when it detaches.
static void phy_leds_unregister(struct phy_device *phydev)
{
	struct phy_led *phyled, *tmp;

	list_for_each_entry_safe(phyled, tmp, &phydev->leds, list) {
		led_classdev_unregister(&phyled->led_cdev);
		list_del(&phyled->list);
	}
}

// Sets up one LED from its device-tree node. phydev->drv must already be set, because the driver's
// operations decide which callbacks the LED gets. The early returns free nothing: the memory is
// managed and goes when the failed probe is undone.
static int of_phy_led(struct phy_device *phydev, struct device_node *led)
{
	struct device *dev = &phydev->mdio.dev;
	struct led_naming_data init_data = {};
	struct led_classdev *cdev;
	unsigned long modes = 0;
	struct phy_led *phyled;
	u32 index;
	int err;

	phyled = (struct phy_led *)devm_kzalloc(dev, sizeof(*phyled), GFP_KERNEL);
	if (!phyled)
		return -ENOMEM;
	cdev = &phyled->led_cdev;
	phyled->phydev = phydev;

	err = of_property_read_u32(led, "reg", &index);
	if (err)
		return err;
	// The index is kept in a u8, so 256 is refused here rather than being cut down to 0.
	if (index > 0xff)
		return -EINVAL;
	phyled->index = (u8)index;

	if (of_property_read_bool(led, "active-high"))
		modes |= BIT(PHY_LED_ACTIVE_HIGH);
	if (of_property_read_bool(led, "active-low"))
		modes |= BIT(PHY_LED_ACTIVE_LOW);
	if (of_property_read_bool(led, "inactive-high-impedance"))
		modes |= BIT(PHY_LED_INACTIVE_HIGH_IMPEDANCE);
	// The two polarities exclude each other, but either may be joined with the high-impedance
	// setting.
	if (WARN_ON((modes & BIT(PHY_LED_ACTIVE_LOW)) && (modes & BIT(PHY_LED_ACTIVE_HIGH))))
		return -EINVAL;
	if (modes) {
		// A polarity that is asked for but cannot be set is an error, while a node with none of
		// the three properties leaves the polarity alone.
		if (!phydev->drv->led_polarity_set)
			return -EINVAL;
		err = phydev->drv->led_polarity_set(phydev, (int)index, modes);
		if (err)
			return err;
	}

	if (phydev->drv->led_brightness_set)
		cdev->set_brightness_sleeping = phy_led_set_brightness;
	if (phydev->drv->led_blink_set)
		cdev->set_blink = phy_led_blink_set;
	// Hardware control is offered only with all three operations, because the LED needs to test,
	// set and read back a mode.
	if (phydev->drv->led_hw_is_supported && phydev->drv->led_hw_control_set &&
	    phydev->drv->led_hw_control_get) {
		cdev->hw_mode_supported = phy_led_hw_mode_supported;
		cdev->hw_mode_set = phy_led_hw_mode_set;
		cdev->hw_mode_get = phy_led_hw_mode_get;
		cdev->hw_trigger_name = "netdev";
		cdev->hw_mode_device = phy_led_hw_mode_device;
	}
	// The LED is either on or off, with no steps between.
	cdev->max_brightness = 1;

	init_data.fw_node = of_fwnode_handle(led);
	init_data.device_part = dev_name(dev);
	init_data.device_part_required = true;
	err = devm_led_classdev_register_ext(dev, cdev, &init_data);
	if (err)
		return err;
	list_add(&phyled->list, &phydev->leds);
	return 0;
}

static int of_phy_leds(struct phy_device *phydev)
{
	struct device_node *node = phydev->mdio.dev.of_node;
	struct device_node *leds, *led;
	int err = 0;

	// Having no node or no "leds" child is normal and counts as success.
	if (!node)
		return 0;
	leds = of_get_child_by_name(node, "leds");
	if (!leds)
		return 0;
	for_each_available_child_of_node(leds, led) {
		err = of_phy_led(phydev, led);
		if (err) {
			// The iterator holds a reference to the current child and drops it on moving on.
			// Leaving the loop early skips that step, so the reference is given back by hand.
			of_node_put(led);
			phy_leds_unregister(phydev);
			break;
		}
	}
	of_node_put(leds);
	return err;
}

/* Probe and remove. */

static int phy_probe(struct device *dev)
{
	struct phy_device *phydev = to_phy_device(dev);
	const struct phy_driver *phydrv = to_phy_driver(phydev->mdio.dev.driver);
	int err = 0;

	// Set before anything else because later steps, such as of_phy_led(), reach the driver through
	// it.
	phydev->drv = phydrv;
	// Without both interrupt operations the PHY is polled.
	if (!phy_drv_supports_irq(phydrv) && phy_interrupt_is_valid(phydev))
		phydev->irq = PHY_POLL;
	if (phydrv->flags & PHY_IS_INTERNAL)
		phydev->is_internal = true;

	phy_device_reset(phydev, 0);
	if (phydrv->probe) {
		err = phydrv->probe(phydev);
		if (err)
			goto out;
	}
	phy_interrupts_off(phydev);

	// The first source that exists wins: the driver's fixed list, its own function, then the
	// generic reading for the clause in use. phy_driver_register() refuses a driver with both
	// features and get_features, so the first two never compete.
	if (phydrv->features) {
		linkmode_copy(phydev->supported, phydrv->features);
		err = genphy_c45_read_eee_abilities(phydev);
	} else if (phydrv->get_features) {
		err = phydrv->get_features(phydev);
	} else if (phydev->is_c45) {
		err = genphy_c45_pma_read_abilities(phydev);
	} else {
		err = genphy_read_abilities(phydev);
	}
	if (err)
		goto out;

	// phy_device_create() starts with autoneg at 1, and this turns it off for a PHY that cannot
	// negotiate.
	if (!linkmode_test_bit(ETH_LINK_MODE_Autoneg, phydev->supported))
		phydev->autoneg = 0;
	if (linkmode_test_bit(ETH_LINK_MODE_1000baseT_Half, phydev->supported) ||
	    linkmode_test_bit(ETH_LINK_MODE_1000baseT_Full, phydev->supported))
		phydev->is_gigabit_capable = 1;

	// The device-tree limits have to be applied to the supported modes before the advertisement is
	// derived from them, or excluded modes would be advertised.
	of_set_phy_supported(phydev);
	phy_advertise_supported(phydev);

	err = genphy_c45_eee_adv_read(phydev, phydev->advertising_eee);
	// Without EEE abilities there may be no MMD registers to read (fixed links).
	if (err && linkmode_empty(phydev->supported_eee))
		err = 0;
	if (err)
		goto out;
	// Judged by what the PHY advertised when read, before the list is cut down to the supported
	// modes. If the two share nothing, eee_enabled is still true while the list ends up empty.
	phydev->eee_enabled = !linkmode_empty(phydev->advertising_eee);
	if (phydev->eee_enabled)
		linkmode_and(phydev->advertising_eee, phydev->supported_eee, phydev->advertising_eee);
	of_set_phy_eee_broken(phydev);

	// Pause is the MAC's business: offer both unless the PHY said otherwise.
	if (!linkmode_test_bit(ETH_LINK_MODE_Pause, phydev->supported) &&
	    !linkmode_test_bit(ETH_LINK_MODE_Asym_Pause, phydev->supported)) {
		linkmode_set_bit(ETH_LINK_MODE_Pause, phydev->supported);
		linkmode_set_bit(ETH_LINK_MODE_Asym_Pause, phydev->supported);
	}

	phydev->state = PHY_READY;
	if (!phy_driver_is_generic(phydev))
		err = of_phy_leds(phydev);
// Success passes through here too, so the undoing depends on err and not on how this point was
// reached.
out:
	if (err) {
		phy_device_reset(phydev, 1);
		// The driver did not bind.
		phydev->drv = nullptr;
	}
	return err;
}

static void phy_remove(struct device *dev)
{
	struct phy_device *phydev = to_phy_device(dev);

	// Stops the state machine first and waits for a running pass to end, since the steps below
	// take away the LEDs, the SFP bus and the driver it could still be using.
	cancel_delayed_work_sync(&phydev->state_queue);
	if (!phy_driver_is_generic(phydev))
		phy_leds_unregister(phydev);
	phydev->state = PHY_DOWN;
	sfp_bus_del_upstream(phydev->sfp_bus);
	phydev->sfp_bus = nullptr;
	// The driver's own removal comes before the reset is asserted, so that it can still talk to
	// the PHY. drv is cleared last.
	if (phydev->drv && phydev->drv->remove)
		phydev->drv->remove(phydev);
	phy_device_reset(phydev, 1);
	phydev->drv = nullptr;
}

/* Drivers. */

int phy_driver_register(struct phy_driver *new_driver, struct module *owner)
{
	int retval;

	if (WARN_ON(new_driver->features && new_driver->get_features)) {
		pr_err("libphy: %s: features and get_features must not both be set\n", new_driver->name);
		return -EINVAL;
	}
	// PHYs are matched by identifier.
	if (WARN(new_driver->mdiodrv.driver.of_match_table, "%s: driver must not provide a DT match table\n",
		 new_driver->name))
		return -EINVAL;

	new_driver->mdiodrv.flags |= MDIO_DEVICE_IS_PHY;
	new_driver->mdiodrv.driver.name = new_driver->name;
	new_driver->mdiodrv.driver.bus = &mdio_bus_type;
	new_driver->mdiodrv.driver.probe = phy_probe;
	new_driver->mdiodrv.driver.remove = phy_remove;
	new_driver->mdiodrv.driver.owner = owner;
	new_driver->mdiodrv.driver.probe_type = PROBE_SYNC_FORCED;

	retval = driver_register(&new_driver->mdiodrv.driver);
	if (retval) {
		pr_err("libphy: %s: Error %d in registering driver\n", new_driver->name, retval);
		return retval;
	}
	return 0;
}

int phy_drivers_register(struct phy_driver *new_driver, int n, struct module *owner)
{
	int ret = 0;

	for (int i = 0; i < n; i++) {
		ret = phy_driver_register(new_driver + i, owner);
		if (ret) {
			// Unregisters only the ones that succeeded, last first: if entry 2 fails, entries 1
			// and 0 are taken out and entry 2 is left alone.
			while (i-- > 0)
				phy_driver_unregister(new_driver + i);
			break;
		}
	}
	return ret;
}

void phy_driver_unregister(struct phy_driver *drv) { driver_unregister(&drv->mdiodrv.driver); }

void phy_drivers_unregister(struct phy_driver *drv, int n)
{
	for (int i = 0; i < n; i++)
		phy_driver_unregister(drv + i);
}

// All ones with a full mask fits no PHY found by get_phy_device(): absent clause-22 identifiers
// are refused there and phy_bus_match() skips absent MMDs. Normal matching therefore does not
// choose this driver or the next one. It names no feature source, so phy_probe() falls back on the
// generic reading.
struct phy_driver genphy_c45_driver = {
	.phy_id = 0xffffffff,
	.name = "Generic Clause 45 PHY",
	.phy_id_mask = 0xffffffff,
	.read_status = genphy_c45_read_status,
};

struct phy_driver genphy_driver = {
	.phy_id = 0xffffffff,
	.name = "Generic PHY",
	.phy_id_mask = 0xffffffff,
	.get_features = genphy_read_abilities,
	.suspend = genphy_suspend,
	.resume = genphy_resume,
	.set_loopback = genphy_loopback,
};

bool phy_driver_is_genphy(struct phy_device *phydev)
{
	return phydev->mdio.dev.driver == &genphy_driver.mdiodrv.driver;
}

// Despite the 10g in the name, this tests for the generic clause-45 driver, whatever the speed.
bool phy_driver_is_genphy_10g(struct phy_device *phydev)
{
	return phydev->mdio.dev.driver == &genphy_c45_driver.mdiodrv.driver;
}

/* Lookups. */

struct mdio_device *fwnode_mdio_find_device(struct fwnode_handle *fwnode)
{
	struct device *d;

	if (!fwnode)
		return nullptr;
	d = bus_find_device(&mdio_bus_type, nullptr, fwnode, device_match_fwnode);
	return d ? to_mdio_device(d) : nullptr;
}

struct phy_device *fwnode_phy_find_device(struct fwnode_handle *phy_fwnode)
{
	struct mdio_device *mdiodev = fwnode_mdio_find_device(phy_fwnode);

	if (!mdiodev)
		return nullptr;
	if (mdiodev->flags & MDIO_DEVICE_FLAG_PHY)
		return container_of(mdiodev, struct phy_device, mdio);
	// The node belongs to an MDIO device that is not a PHY, so the reference taken by the lookup
	// is dropped here. When a PHY is returned, that reference passes to the caller.
	put_device(&mdiodev->dev);
	return nullptr;
}

struct phy_device *device_phy_find_device(struct device *dev) { return fwnode_phy_find_device(__dev_fwnode(dev)); }

// Returns an error pointer, not null, when none of the three names is there, and the error is that
// of the last lookup. A node that is found carries a reference for the caller to release.
struct fwnode_handle *fwnode_get_phy_node(const struct fwnode_handle *fwnode)
{
	struct fwnode_handle *phy_node;

	// The binding's name, then the two older ones.
	phy_node = fwnode_find_reference(fwnode, "phy-handle", 0);
	if (!IS_ERR(phy_node))
		return phy_node;
	phy_node = fwnode_find_reference(fwnode, "phy", 0);
	if (!IS_ERR(phy_node))
		return phy_node;
	return fwnode_find_reference(fwnode, "phy-device", 0);
}

/* Start-up. */

static void phy_hooks_install(bool on)
{
	// Both pointers change under one hold of the RTNL lock, so code that holds it sees them both
	// set or both cleared.
	rtnl_lock();
	ethtool_set_ethtool_phy_ops(on ? &phy_ethtool_phy_ops : nullptr);
	phylib_stubs = on ? &phy_timestamp_stubs : nullptr;
	rtnl_unlock();
}

// The bus has to exist before a driver can register on it, and the feature tables are filled
// before the first driver that may probe. On failure the labels undo the steps that were
// completed, in reverse order.
int phy_init(void)
{
	int rc;

	phy_hooks_install(true);
	rc = mdio_bus_init();
	if (rc)
		goto err_hooks;
	phy_features_init();
	rc = phy_driver_register(&genphy_c45_driver, THIS_MODULE);
	if (rc)
		goto err_mdio_bus;
	rc = phy_driver_register(&genphy_driver, THIS_MODULE);
	if (rc)
		goto err_c45;
	return 0;

err_c45:
	phy_driver_unregister(&genphy_c45_driver);
err_mdio_bus:
	mdio_bus_exit();
err_hooks:
	phy_hooks_install(false);
	return rc;
}
// Early in its level: MDIO bus drivers and the fixed bus register buses of its class.
device_initcall_at(phy_init, 020);
