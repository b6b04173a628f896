// The MTD device table: registration of masters and their devices with
// numbers, device objects, nvmem providers and notified users; counted
// references; the choice of the root device; the sysfs attributes,
// /proc/mtd and the debugfs switch; start-up.
#include <zelvo/mtd/mtd.h>
#include <zelvo/mtd/partitions.h>
#include <zelvo/mtd/blktrans.h>
#include <zelvo/nvmem-provider.h>
#include <zelvo/backing-dev.h>
#include <zelvo/debugfs.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/sysfs.h>
#include <zelvo/kstrtox.h>
#include <zelvo/kdev_t.h>
#include <zelvo/idr.h>
#include <zelvo/of.h>
#include <zelvo/random.h>
#include <zelvo/reboot.h>
#include <zelvo/module_ref.h>
#include <zelvo/init.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/log2.h>
#include <zelvo/minmax.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>

#include "mtdcore.h"

// Publishes flash devices under numbers and keeps a device's object until its last reference goes.
// A driver hands its master to mtd_device_parse_register, which sets up OTP providers and then
// adds partitions or the master itself; add_mtd_device gives a device its number, object and nodes
// and tells the users. Removal runs backwards: del_mtd_device tells the users and drops the first
// reference, and mtd_last_reference dismantles the object, ending in mtd_release. The number
// table, user list and counts change under mtd_table_mutex, which callers of the double-underscore
// helpers hold. mtd_core_start comes first, as it registers the class.
DEFINE_IDR(mtd_idr);
DEFINE_MUTEX(mtd_table_mutex);
// Users to tell of devices, newest first; under mtd_table_mutex.
static LIST_HEAD(mtd_users);

struct device_class mtd_class = DEVICE_CLASS_INIT(mtd_class, "mtd");
struct backing_dev_info *mtd_backing_dev;
bool mtd_expert_analysis_mode;
static struct dentry *mtd_debugfs_root;
static struct proc_dir_entry *mtd_proc_entry;

// Each device takes two minors, the even one for mtdN and the odd one after it for mtdNro. Number
// 3 gets minors 6 and 7.
static dev_t mtd_devt(int index) { return MKDEV(MTD_CHAR_MAJOR, (unsigned int)index * 2); }

// Returns the device with the lowest number at or above i, or null when there is none, so gaps
// left by removed devices are stepped over. The table has to stay unchanged meanwhile, hence the
// mutex around the loops that use it.
struct mtd_info *__mtd_next_device(int i) { return (struct mtd_info *)idr_get_next(&mtd_idr, &i); }

// ---- Sysfs attributes ----

static struct mtd_info *dev_to_mtd(struct device *dev) { return (struct mtd_info *)dev_get_drvdata(dev); }

// Indexed by the numeric type, so the order of the names is fixed: type 4 prints "nand" and type 8
// "mlc-nand".
static const char *const mtd_type_names[] = {"absent", "ram", "rom", "nor", "nand", "unknown", "dataflash", "ubi",
					      "mlc-nand"};

static ssize_t mtd_type_show(struct device *dev, struct device_attribute *, char *buf)
{
	u8 type = dev_to_mtd(dev)->type;

	// A type beyond the table prints "unknown" and does not read past its end.
	return sysfs_emit(buf, "%s\n", type < ARRAY_SIZE(mtd_type_names) ? mtd_type_names[type] : "unknown");
}

static ssize_t mtd_flags_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "0x%lx\n", (unsigned long)dev_to_mtd(dev)->flags);
}

static ssize_t mtd_size_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%llu\n", (unsigned long long)dev_to_mtd(dev)->size);
}

static ssize_t mtd_erasesize_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%lu\n", (unsigned long)dev_to_mtd(dev)->erasesize);
}

static ssize_t mtd_erasesize_minor_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%lu\n", (unsigned long)dev_to_mtd(dev)->erasesize_minor);
}

static ssize_t mtd_writesize_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%lu\n", (unsigned long)dev_to_mtd(dev)->writesize);
}

static ssize_t mtd_subpagesize_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct mtd_info *mtd = dev_to_mtd(dev);

	// The shift counts how often the page is halved: a 2048-byte page with a shift of 2 has
	// subpages of 512 bytes.
	return sysfs_emit(buf, "%u\n", mtd->writesize >> mtd->subpage_sft);
}

static ssize_t mtd_oobsize_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%lu\n", (unsigned long)dev_to_mtd(dev)->oobsize);
}

static ssize_t mtd_oobavail_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%u\n", dev_to_mtd(dev)->oobavail);
}

static ssize_t mtd_numeraseregions_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%u\n", (unsigned int)dev_to_mtd(dev)->numeraseregions);
}

static ssize_t mtd_name_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%s\n", dev_to_mtd(dev)->name);
}

static ssize_t mtd_ecc_strength_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%u\n", dev_to_mtd(dev)->ecc_strength);
}

static ssize_t mtd_ecc_step_size_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%u\n", dev_to_mtd(dev)->ecc_step_size);
}

static ssize_t mtd_corrected_bits_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%u\n", dev_to_mtd(dev)->ecc_stats.corrected);
}

static ssize_t mtd_ecc_failures_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%u\n", dev_to_mtd(dev)->ecc_stats.failed);
}

static ssize_t mtd_bad_blocks_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%u\n", dev_to_mtd(dev)->ecc_stats.badblocks);
}

static ssize_t mtd_bbt_blocks_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%u\n", dev_to_mtd(dev)->ecc_stats.bbtblocks);
}

static ssize_t mtd_bitflip_threshold_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%u\n", dev_to_mtd(dev)->bitflip_threshold);
}

// No range check: the next read compares against whatever was written.
static ssize_t mtd_bitflip_threshold_store(struct device *dev, struct device_attribute *, const char *buf,
					   size_t count)
{
	unsigned int threshold;
	// Base 0 takes the base from the prefix, so "16" and "0x10" both store 16. Text that is no
	// number leaves the old threshold in place.
	int err = kstrtouint(buf, 0, &threshold);

	if (err)
		return err;
	dev_to_mtd(dev)->bitflip_threshold = threshold;
	// Reporting the full count tells the writer that all of its input was consumed.
	return (ssize_t)count;
}

static struct device_attribute mtd_attr_type = __ATTR(type, 0444, mtd_type_show, nullptr);
static struct device_attribute mtd_attr_flags = __ATTR(flags, 0444, mtd_flags_show, nullptr);
static struct device_attribute mtd_attr_size = __ATTR(size, 0444, mtd_size_show, nullptr);
static struct device_attribute mtd_attr_erasesize = __ATTR(erasesize, 0444, mtd_erasesize_show, nullptr);
static struct device_attribute mtd_attr_erasesize_minor =
	__ATTR(erasesize_minor, 0444, mtd_erasesize_minor_show, nullptr);
static struct device_attribute mtd_attr_writesize = __ATTR(writesize, 0444, mtd_writesize_show, nullptr);
static struct device_attribute mtd_attr_subpagesize = __ATTR(subpagesize, 0444, mtd_subpagesize_show, nullptr);
static struct device_attribute mtd_attr_oobsize = __ATTR(oobsize, 0444, mtd_oobsize_show, nullptr);
static struct device_attribute mtd_attr_oobavail = __ATTR(oobavail, 0444, mtd_oobavail_show, nullptr);
static struct device_attribute mtd_attr_numeraseregions =
	__ATTR(numeraseregions, 0444, mtd_numeraseregions_show, nullptr);
static struct device_attribute mtd_attr_name = __ATTR(name, 0444, mtd_name_show, nullptr);
static struct device_attribute mtd_attr_ecc_strength = __ATTR(ecc_strength, 0444, mtd_ecc_strength_show, nullptr);
static struct device_attribute mtd_attr_ecc_step_size =
	__ATTR(ecc_step_size, 0444, mtd_ecc_step_size_show, nullptr);
static struct device_attribute mtd_attr_corrected_bits =
	__ATTR(corrected_bits, 0444, mtd_corrected_bits_show, nullptr);
static struct device_attribute mtd_attr_ecc_failures = __ATTR(ecc_failures, 0444, mtd_ecc_failures_show, nullptr);
static struct device_attribute mtd_attr_bad_blocks = __ATTR(bad_blocks, 0444, mtd_bad_blocks_show, nullptr);
static struct device_attribute mtd_attr_bbt_blocks = __ATTR(bbt_blocks, 0444, mtd_bbt_blocks_show, nullptr);
static struct device_attribute mtd_attr_bitflip_threshold =
	__ATTR(bitflip_threshold, 0644, mtd_bitflip_threshold_show, mtd_bitflip_threshold_store);

// The attributes appear in this order and end at the null entry. An attribute left out here gets
// no file, even if it is defined above.
static struct attribute *mtd_attrs[] = {
	&mtd_attr_type.attr,
	&mtd_attr_flags.attr,
	&mtd_attr_size.attr,
	&mtd_attr_erasesize.attr,
	&mtd_attr_erasesize_minor.attr,
	&mtd_attr_writesize.attr,
	&mtd_attr_subpagesize.attr,
	&mtd_attr_oobsize.attr,
	&mtd_attr_oobavail.attr,
	&mtd_attr_numeraseregions.attr,
	&mtd_attr_name.attr,
	&mtd_attr_ecc_strength.attr,
	&mtd_attr_ecc_step_size.attr,
	&mtd_attr_corrected_bits.attr,
	&mtd_attr_ecc_failures.attr,
	&mtd_attr_bad_blocks.attr,
	&mtd_attr_bbt_blocks.attr,
	&mtd_attr_bitflip_threshold.attr,
	nullptr,
};

static const struct attribute_group mtd_group = {.attrs = mtd_attrs};
// The groups hang on the device type, not on the class. The mtdNro objects belong to the same
// class but carry no mtd_info, so the show functions, which follow that pointer, must not be
// attached to them.
static const struct attribute_group *mtd_groups[] = {&mtd_group, nullptr};

// ---- Device objects and their release ----

// The device model lets the object go: its number, a partition's record
// and the read-only node go with it.
static void mtd_release(struct device *dev)
{
	struct mtd_info *mtd = dev_to_mtd(dev);
	// Computed at the start, because mtd_part_free below frees the record that holds the index.
	dev_t ro = mtd_devt(mtd->index) + 1;

	// The number becomes free for reuse only now, when the object is really gone, and not already
	// when the device is removed.
	idr_remove(&mtd_idr, (unsigned long)mtd->index);
	if (mtd->parent)
		mtd_part_free(mtd);
	device_destroy(&mtd_class, ro);
}

static const struct device_type mtd_devtype = {
	.name = "mtd",
	.groups = mtd_groups,
	.release = mtd_release,
};

// The release of a device object whose registration failed: the caller
// frees the number and owns the record.
static void mtd_release_unregistered(struct device *) {}

// Undoes steps 8 to 10 of adding when a later step fails: the object goes
// without the release of a registered device, and a master's record is
// as its driver filled it, ready for another attempt.
static void mtd_drop_device_object(struct mtd_info *mtd, bool registered)
{
	// Saved first, because clearing the object below would also wipe what the driver had put there
	// before registration.
	struct device *parent = mtd->dev.parent;
	struct device_node *np = mtd->dev.of_node;

	// Must be replaced before the reference is dropped. With mtd_release in place, dropping it
	// would free a partition's record, which the caller still owns after a failed add.
	mtd->dev.release = mtd_release_unregistered;
	// After a failed device_register the driver model still holds a reference that put_device has
	// to drop. A registered object has to be taken out of sysfs as well.
	if (registered)
		device_unregister(&mtd->dev);
	else
		put_device(&mtd->dev);
	idr_remove(&mtd_idr, (unsigned long)mtd->index);
	if (!mtd->parent) {
		// Clearing the object also clears dev.type, which add_mtd_device reads as "already
		// registered".
		memset(&mtd->dev, 0, sizeof(mtd->dev));
		mtd->dev.parent = parent;
		mtd->dev.of_node = np;
	}
}

// The last reference is gone.
static void mtd_last_reference(struct kref *kref)
{
	struct mtd_info *mtd = container_of(kref, struct mtd_info, refcnt);
	// Read before device_unregister, which may free a partition's record through mtd_release.
	bool partition = mtd->parent != nullptr;

	// The debugfs directory and the nvmem provider refer to the device, so they go before the
	// object itself.
	debugfs_remove(mtd->dbg_dir);
	mtd->dbg_dir = nullptr;
	nvmem_unregister(mtd->nvmem);
	mtd->nvmem = nullptr;
	device_unregister(&mtd->dev);
	// A partition's record went with its object; a master's object is
	// cleared so that its driver can register the record again.
	if (!partition)
		memset(&mtd->dev, 0, sizeof(mtd->dev));
}

// ---- NVMEM providers ----

static int mtd_nvmem_contents_read(void *priv, unsigned int offset, void *val, size_t bytes)
{
	struct mtd_info *mtd = (struct mtd_info *)priv;
	size_t retlen;
	int err = mtd_read(mtd, offset, bytes, &retlen, (u8 *)val);

	// -EUCLEAN means the bytes were corrected and are good, so for an nvmem reader it counts as
	// success. A short read is an error, because nvmem expects all the bytes or none.
	if (err && err != -EUCLEAN)
		return err;
	return retlen == bytes ? 0 : -EIO;
}

static bool mtd_node_holds_environment(const struct device_node *np)
{
	return of_device_is_compatible(np, "u-boot,env") || of_device_is_compatible(np, "u-boot,env-redundant-bool") ||
	       of_device_is_compatible(np, "u-boot,env-redundant-count") || of_device_is_compatible(np, "brcm,env");
}

static int mtd_contents_provider_add(struct mtd_info *mtd)
{
	struct device_node *np = mtd->dev.of_node;
	struct nvmem_provider_config config = {};

	// Environment stores have nvmem drivers of their own.
	if (np && mtd_node_holds_environment(np))
		return 0;
	config.dev = &mtd->dev;
	config.name = dev_name(&mtd->dev);
	// The provider takes the device's name unchanged, which is already unique through its number.
	config.id = NVMEM_ID_NONE;
	config.add_legacy_of_cells = np && of_device_is_compatible(np, "nvmem-cells");
	config.read_op = mtd_nvmem_contents_read;
	config.size = (u32)mtd->size;
	// Reads may start at any byte and have any length.
	config.word_size = 1;
	config.stride = 1;
	config.read_only = true;
	config.root_only = true;
	config.ignore_wp = true;
	config.priv = mtd;
	struct nvmem_device *nvmem = nvmem_register(&config);
	if (!IS_ERR(nvmem)) {
		mtd->nvmem = nvmem;
		return 0;
	}
	// Without an nvmem layer the device works all the same, just without a provider. Other errors
	// make add_mtd_device undo the registration.
	if (PTR_ERR(nvmem) == -EOPNOTSUPP)
		return 0;
	return dev_err_probe(&mtd->dev, (int)PTR_ERR(nvmem), "Failed to register NVMEM device\n");
}

// The bytes of the OTP regions the slot lists (whole records only), 0 for
// none, or a negative error.
static int mtd_otp_size(struct mtd_info *mtd, bool user)
{
	// One 4096-byte buffer bounds how many region records can be listed. Its size is the limit
	// passed to the driver and also caps retlen in the loop.
	struct otp_info *info = (struct otp_info *)kmalloc(4096, GFP_KERNEL);
	size_t retlen = 0;
	int size = 0;

	if (!info)
		return -ENOMEM;
	int err = user ? mtd_get_user_prot_info(mtd, 4096, &retlen, info)
		       : mtd_get_fact_prot_info(mtd, 4096, &retlen, info);
	if (!err) {
		// Adds up the lengths of the regions: two of 64 bytes give 128. The division drops a
		// partial record at the end.
		for (size_t i = 0; i < min_t(size_t, retlen, 4096) / sizeof(*info); i++)
			size += (int)info[i].length;
	}
	kfree(info);
	// -ENODATA says that there is no OTP area, which is the same as a size of 0 and no reason to
	// fail registration.
	if (err)
		return err == -ENODATA ? 0 : err;
	return size;
}

static int mtd_nvmem_user_otp_read(void *priv, unsigned int offset, void *val, size_t bytes)
{
	size_t retlen;
	int err = mtd_read_user_prot_reg((struct mtd_info *)priv, offset, bytes, &retlen, (u8 *)val);

	if (err)
		return err;
	return retlen == bytes ? 0 : -EIO;
}

static int mtd_nvmem_factory_otp_read(void *priv, unsigned int offset, void *val, size_t bytes)
{
	size_t retlen;
	int err = mtd_read_fact_prot_reg((struct mtd_info *)priv, offset, bytes, &retlen, (u8 *)val);

	if (err)
		return err;
	return retlen == bytes ? 0 : -EIO;
}

// The provider, none when there is no nvmem layer, or an error pointer.
static struct nvmem_device *mtd_otp_provider(struct mtd_info *mtd, const char *compatible, int size,
					     nvmem_op_t read_op)
{
	struct nvmem_provider_config config = {};

	// The parent is used because this runs before the MTD device's own object has been registered.
	config.dev = mtd->dev.parent;
	config.name = compatible;
	// Several flash chips can each have a "user-otp" area, so the nvmem layer adds a number to
	// keep the names distinct.
	config.id = NVMEM_ID_AUTO;
	config.kind = NVMEM_KIND_OTP;
	config.root_only = true;
	config.ignore_wp = true;
	config.add_legacy_of_cells = !mtd_type_nand(mtd);
	config.of_node = mtd->dev.of_node ? of_get_compatible_child(mtd->dev.of_node, compatible) : nullptr;
	config.size = (u32)size;
	config.read_op = read_op;
	config.priv = mtd;
	struct nvmem_device *nvmem = nvmem_register(&config);
	// Turns the lack of an nvmem layer into null, so callers need to tell only real failures apart
	// with IS_ERR.
	if (IS_ERR(nvmem) && PTR_ERR(nvmem) == -EOPNOTSUPP)
		return nullptr;
	return nvmem;
}

// Registration's step 2: the user and factory OTP areas as providers; the
// factory bytes also seed the entropy pool.
static int mtd_otp_providers_add(struct mtd_info *mtd)
{
	struct nvmem_device *nvmem;
	int size, err;

	// Both callbacks are needed: one finds the size, the other reads the bytes. A driver with
	// neither is skipped without error.
	if (mtd->get_user_prot_info && mtd->read_user_prot_reg) {
		size = mtd_otp_size(mtd, true);
		if (size < 0) {
			err = size;
			goto fail;
		}
		if (size > 0) {
			nvmem = mtd_otp_provider(mtd, "user-otp", size, mtd_nvmem_user_otp_read);
			if (IS_ERR(nvmem)) {
				err = (int)PTR_ERR(nvmem);
				goto fail;
			}
			mtd->otp_user_nvmem = nvmem;
		}
	}
	if (mtd->get_fact_prot_info && mtd->read_fact_prot_reg) {
		size = mtd_otp_size(mtd, false);
		if (size < 0) {
			err = size;
			goto fail;
		}
		if (size > 0) {
			void *otp = kmalloc((size_t)size, GFP_KERNEL);
			if (!otp) {
				err = -ENOMEM;
				goto fail;
			}
			// Reads the whole area once before offering it, so an unreadable factory area fails
			// the registration.
			err = mtd_nvmem_factory_otp_read(mtd, 0, otp, (size_t)size);
			// Factory bytes such as serial numbers differ between units, which helps to tell their
			// random pools apart. They are mixed in without being credited as entropy.
			if (!err)
				add_device_randomness(otp, (size_t)size);
			kfree(otp);
			if (err)
				goto fail;
			nvmem = mtd_otp_provider(mtd, "factory-otp", size, mtd_nvmem_factory_otp_read);
			if (IS_ERR(nvmem)) {
				err = (int)PTR_ERR(nvmem);
				goto fail;
			}
			mtd->otp_factory_nvmem = nvmem;
		}
	}
	return 0;
fail:
	// The factory provider is registered last, so a failure can leave just the user provider to
	// undo.
	nvmem_unregister(mtd->otp_user_nvmem);
	mtd->otp_user_nvmem = nullptr;
	return dev_err_probe(mtd->dev.parent, err, "Failed to register OTP NVMEM device\n");
}

static void mtd_otp_providers_remove(struct mtd_info *mtd)
{
	nvmem_unregister(mtd->otp_user_nvmem);
	mtd->otp_user_nvmem = nullptr;
	nvmem_unregister(mtd->otp_factory_nvmem);
	mtd->otp_factory_nvmem = nullptr;
}

// ---- Adding and removing devices ----

// A partition without a node of its own takes the "partition-" child of
// its parent's node (of the "partitions" child, below a master) whose
// label, or else whose name after the prefix, is the partition's name.
static void mtd_find_partition_node(struct mtd_info *mtd)
{
	static const char prefix[] = "partition-";
	struct mtd_info *parent = mtd->parent;
	struct device_node *dn, *child;

	// A node set by the creator of the partition is kept. Without a parent node or a name there is
	// nothing to search or to compare.
	if (mtd->dev.of_node || !parent || !parent->dev.of_node || !mtd->name)
		return;
	// A master's partitions sit one level down, in its "partitions" child, while those of a
	// partition are direct children of its own node.
	dn = parent->parent ? parent->dev.of_node : of_get_child_by_name(parent->dev.of_node, "partitions");
	if (!dn)
		return;
	for_each_child_of_node(dn, child) {
		const char *label;

		if (!of_node_name_prefix(child, prefix))
			continue;
		// A readable label decides. Without one the text behind the prefix is used: a node named
		// "partition-boot" matches a partition called "boot".
		if (of_property_read_string(child, "label", &label))
			label = child->name + sizeof(prefix) - 1;
		if (!strcmp(label, mtd->name)) {
			mtd->dev.of_node = child;
			break;
		}
	}
}

// Adds one device, master or partition. The checks up front change nothing, and from the
// allocation of the number on each failure undoes the steps before it in reverse. On failure the
// record still belongs to the caller.
int add_mtd_device(struct mtd_info *mtd)
{
	struct mtd_info *master = mtd_master_of(mtd);
	struct device_node *np;
	struct mtd_notifier *user;
	int i, err;

	// dev.type is set on the way to registration and cleared when it fails or when a master is
	// removed, so a value here means the record is in use.
	if (WARN_ONCE(mtd->dev.type, "MTD already registered\n"))
		return -EEXIST;
	// The write size is a divisor, for example in mtd_kmalloc_up_to, so zero cannot be tolerated.
	BUG_ON(mtd->writesize == 0);
	// A device offers either the plain or the OOB form of reading and of writing. With both set it
	// would be ambiguous which of them to call.
	if (WARN_ON((mtd->write && mtd->write_oob) || (mtd->read && mtd->read_oob)))
		return -EINVAL;
	if (WARN_ON(!(mtd->flags & MTD_FLAG_NO_ERASE) && (!mtd->erasesize || !master->erase)))
		return -EINVAL;
	// SLC emulation walks the pages of an MLC master's pairing scheme,
	// which a vector write would bypass.
	if ((mtd->flags & MTD_FLAG_SLC_EMULATION) &&
	    (!mtd->parent || master->type != MTD_TYPE_MLC_NAND || !master->pairing || master->writev))
		return -EINVAL;

	mutex_lock(&mtd_table_mutex);
	np = mtd->dev.of_node;
	// An alias pins the number: alias 2 searches the range from 2 up to but not including 3.
	// Otherwise the lowest free number is taken, as an end of 0 sets no upper limit.
	int alias = np ? of_alias_get_id(np, "mtd") : -ENODEV;
	// An alias names exactly one number: taken, the device gets none.
	if (alias >= 0)
		i = idr_alloc(&mtd_idr, mtd, alias, alias + 1, GFP_KERNEL);
	else
		i = idr_alloc(&mtd_idr, mtd, 0, 0, GFP_KERNEL);
	if (i < 0) {
		err = i;
		goto fail_locked;
	}
	mtd->index = i;
	// This first reference belongs to the registration itself, and del_mtd_device gives it back.
	kref_init(&mtd->refcnt);
	// A driver that sets no threshold gets bitflips reported when the full correction strength is
	// reached.
	if (!mtd->bitflip_threshold)
		mtd->bitflip_threshold = mtd->ecc_strength;
	if (mtd->flags & MTD_FLAG_SLC_EMULATION) {
		// Counted with the master's erase size before the device's own shrinks. A 4 MiB partition
		// of 512 KiB blocks has 8 blocks, and with two pairing groups it becomes 8 blocks of 256
		// KiB, 2 MiB in all.
		u64 blocks = mtd->size / master->erasesize;

		mtd->erasesize /= (u32)mtd_pairing_groups(master);
		mtd->size = blocks * mtd->erasesize;
	}
	// A shift and a mask replace division where they can: an erase size of 0x20000 gives shift 17
	// and mask 0x1ffff. Other sizes, zero included, get 0 for both, which tells users to divide.
	if (is_power_of_2(mtd->erasesize)) {
		mtd->erasesize_shift = (u32)(__builtin_ffs((int)mtd->erasesize) - 1);
		mtd->erasesize_mask = (1u << mtd->erasesize_shift) - 1;
	} else {
		mtd->erasesize_shift = mtd->erasesize_mask = 0;
	}
	if (is_power_of_2(mtd->writesize)) {
		mtd->writesize_shift = (u32)(__builtin_ffs((int)mtd->writesize) - 1);
		mtd->writesize_mask = (1u << mtd->writesize_shift) - 1;
	} else {
		mtd->writesize_shift = mtd->writesize_mask = 0;
	}
	if ((mtd->flags & MTD_FLAG_WRITEABLE) && (mtd->flags & MTD_FLAG_POWERUP_LOCK)) {
		// Some chips power up with all blocks locked. A failure is only logged, since the device
		// can still be read, and a driver without unlock support is not worth a warning.
		err = mtd_unlock(mtd, 0, mtd->size);
		if (err && err != -EOPNOTSUPP)
			pr_warn("%s: unlock failed, writes may not work\n", mtd->name);
	}

	mtd->dev.type = &mtd_devtype;
	mtd->dev.dev_class = &mtd_class;
	mtd->dev.devt = mtd_devt(i);
	err = dev_set_name(&mtd->dev, "mtd%d", i);
	if (err) {
		// Taken back so that a later attempt is not refused as already registered.
		mtd->dev.type = nullptr;
		mtd->dev.dev_class = nullptr;
		idr_remove(&mtd_idr, (unsigned long)i);
		goto fail_locked;
	}
	// Set before device_register, because the sysfs files can be read as soon as the object is
	// registered, and they find the device through this pointer.
	dev_set_drvdata(&mtd->dev, mtd);
	mtd_find_partition_node(mtd);
	// Read again, since the search may just have given a partition its node, and the choice of the
	// root device below depends on it.
	np = mtd->dev.of_node;
	err = device_register(&mtd->dev);
	if (err) {
		mtd_drop_device_object(mtd, false);
		goto fail_locked;
	}
	err = mtd_contents_provider_add(mtd);
	if (err) {
		mtd_drop_device_object(mtd, true);
		goto fail_locked;
	}
	// Debugfs is a convenience: when its root is absent the device simply gets no directory.
	if (!IS_ERR_OR_NULL(mtd_debugfs_root))
		mtd->dbg_dir = debugfs_create_dir(dev_name(&mtd->dev), mtd_debugfs_root);
	device_create(&mtd_class, mtd->dev.parent, mtd_devt(i) + 1, nullptr, "mtd%dro", i);
	// The callbacks run with mtd_table_mutex held, so they must not call functions that take it,
	// such as get_mtd_device. Holding it also means that a user registering at this moment hears
	// of the device exactly once.
	list_for_each_entry(user, &mtd_users, list)
		user->add(mtd);
	mutex_unlock(&mtd_table_mutex);

	// A node marked as the root wins over an earlier choice; the name
	// "rootfs" only makes the first.
	if (of_property_read_bool(np, "zelvo,rootfs") ||
	    (mtd->name && !strcmp(mtd->name, "rootfs") && !root_dev_number)) {
		pr_info("mtd: setting mtd%d (%s) as root device\n", mtd->index, mtd->name);
		// The root is named by its block device, whose minor is the plain number, not the doubled
		// one of the character devices.
		root_dev_number = MKDEV(MTD_BLOCK_MAJOR, (unsigned int)mtd->index);
	}
	return 0;

fail_locked:
	mutex_unlock(&mtd_table_mutex);
	return err;
}

int del_mtd_device(struct mtd_info *mtd)
{
	struct mtd_notifier *user;
	int err = 0;

	mutex_lock(&mtd_table_mutex);
	// Compares the entry with the record itself. One that was never added has index 0 if it was
	// zeroed, and that number may belong to another device.
	if (idr_find(&mtd_idr, (unsigned long)mtd->index) != mtd) {
		err = -ENODEV;
	} else {
		list_for_each_entry(user, &mtd_users, list)
			user->remove(mtd);
		// If nobody else holds a partition, it goes here and its record must not be touched
		// afterwards. Otherwise it lives on until the last __put_mtd_device.
		kref_put(&mtd->refcnt, mtd_last_reference);
	}
	mutex_unlock(&mtd_table_mutex);
	return err;
}

// ---- Masters ----

static int mtd_reboot_notify(struct notifier_block *nb, unsigned long, void *)
{
	struct mtd_info *mtd = container_of(nb, struct mtd_info, reboot_notifier);

	mtd->reboot(mtd);
	// Lets the other reboot notifiers run. The reboot callback needs no test here, since the
	// notifier is hooked up just for masters that have one.
	return NOTIFY_DONE;
}

// Entry point for drivers. The partitions come from the parsers if they find any, else from the
// parts given, and without either the master itself is added. On failure the OTP providers are
// removed, and so is the master if it got registered.
int mtd_device_parse_register(struct mtd_info *mtd, const char *const *types,
			      struct mtd_part_parser_data *parser_data, const struct mtd_partition *parts,
			      int nr_parts)
{
	int err;

	// Fills in an owner and a name from the parent device where the driver gave none. The owner is
	// the module that __get_mtd_device later pins.
	if (mtd->dev.parent) {
		if (!mtd->owner && mtd->dev.parent->driver)
			mtd->owner = mtd->dev.parent->driver->owner;
		if (!mtd->name)
			mtd->name = dev_name(mtd->dev.parent);
	}
	INIT_LIST_HEAD(&mtd->partitions);
	mutex_init(&mtd->master.partitions_lock);
	mutex_init(&mtd->master.chrdev_lock);

	err = mtd_otp_providers_add(mtd);
	if (err)
		goto out;

	// The master registers either whole or as its partitions, never both.
	err = parse_mtd_partitions(mtd, types, parser_data);
	// The parser needs something that is not ready yet, so the driver should be probed again.
	// Falling back to the given partitions here would fix the wrong layout.
	if (err == -EPROBE_DEFER)
		goto out;
	// A positive result is the number of partitions found: 3 means success and the given parts are
	// ignored. Zero, or an error other than deferral, leads to the next choices.
	if (err > 0)
		err = 0;
	else if (nr_parts)
		err = add_mtd_partitions(mtd, parts, nr_parts);
	else if (!device_is_registered(&mtd->dev))
		err = add_mtd_device(mtd);
	else
		err = 0;
	if (err)
		goto out;

	WARN_ONCE(mtd->reboot && mtd->reboot_notifier.notifier_call, "MTD already registered\n");
	// The callback pointer doubles as a mark that the notifier is on the list, and registering the
	// same one twice would corrupt that list.
	if (mtd->reboot && !mtd->reboot_notifier.notifier_call) {
		mtd->reboot_notifier.notifier_call = mtd_reboot_notify;
		register_reboot_notifier(&mtd->reboot_notifier);
	}
	// The block devices of the new devices appear once all of them are there.
	mtd_blktrans_add_pending_disks();
out:
	if (err) {
		mtd_otp_providers_remove(mtd);
		// Partitions may have failed after the master was registered, so its state is asked for
		// instead of assumed.
		if (device_is_registered(&mtd->dev))
			del_mtd_device(mtd);
	}
	return err;
}

int mtd_device_unregister(struct mtd_info *master)
{
	if (master->reboot) {
		unregister_reboot_notifier(&master->reboot_notifier);
		// Clears the mark that mtd_device_parse_register tests, so the same record can be
		// registered again.
		memset(&master->reboot_notifier, 0, sizeof(master->reboot_notifier));
	}
	mtd_otp_providers_remove(master);
	// The partitions go before their master. If one cannot be removed, the master stays registered
	// and the error is returned.
	int err = del_mtd_partitions(master);
	if (err)
		return err;
	if (!device_is_registered(&master->dev))
		return 0;
	return del_mtd_device(master);
}

// ---- References ----

int __get_mtd_device(struct mtd_info *mtd)
{
	// Needs mtd_table_mutex held. The driver is asked first, then its module is pinned, then each
	// partition from this one up to the master is counted. The master has no count taken here, as
	// the module reference stands for it.
	struct mtd_info *master = mtd_master_of(mtd);

	if (master->get_device) {
		int err = master->get_device(mtd);
		if (err)
			return err;
	}
	if (!try_module_get(master->owner)) {
		// Gives back what get_device took, so a failed call leaves nothing held.
		if (master->put_device)
			master->put_device(master);
		return -ENODEV;
	}
	for (; mtd != master; mtd = mtd->parent)
		kref_get(&mtd->refcnt);
	return 0;
}

static struct mtd_info *mtd_take(struct mtd_info *mtd)
{
	// Lets the lookups pass on their result unchecked: nothing found becomes -ENODEV.
	if (!mtd)
		return (struct mtd_info *)ERR_PTR(-ENODEV);
	int err = __get_mtd_device(mtd);
	return err ? (struct mtd_info *)ERR_PTR(err) : mtd;
}

struct mtd_info *get_mtd_device(struct mtd_info *mtd, int num)
{
	struct mtd_info *found = nullptr, *other;

	mutex_lock(&mtd_table_mutex);
	// With -1 the record is looked up by address and is not dereferenced until it has been found
	// in the table, so a stale pointer is harmless. With a number, a non-null mtd must be the
	// device of that number, and a null one accepts whatever is there.
	if (num == -1) {
		for_each_registered_mtd(other) {
			if (other == mtd) {
				found = mtd;
				break;
			}
		}
	} else if (num >= 0) {
		found = (struct mtd_info *)idr_find(&mtd_idr, (unsigned long)num);
		if (mtd && mtd != found)
			found = nullptr;
	}
	// Taken while the mutex is still held. After releasing it, the device found could be removed
	// before its reference exists.
	found = mtd_take(found);
	mutex_unlock(&mtd_table_mutex);
	return found;
}

struct mtd_info *get_mtd_device_nm(const char *name)
{
	struct mtd_info *found = nullptr, *other;

	mutex_lock(&mtd_table_mutex);
	for_each_registered_mtd(other) {
		if (other->name && !strcmp(name, other->name)) {
			found = other;
			break;
		}
	}
	found = mtd_take(found);
	mutex_unlock(&mtd_table_mutex);
	return found;
}

// Unlike the other lookups, a miss gives -EPROBE_DEFER instead of -ENODEV, so a driver that
// depends on the flash is tried again later.
struct mtd_info *of_get_mtd_device_by_node(struct device_node *np)
{
	struct mtd_info *found = nullptr, *other;

	mutex_lock(&mtd_table_mutex);
	for_each_registered_mtd(other) {
		if (other->dev.of_node == np) {
			found = other;
			break;
		}
	}
	// The device of that node may still be on its way.
	found = found ? mtd_take(found) : (struct mtd_info *)ERR_PTR(-EPROBE_DEFER);
	mutex_unlock(&mtd_table_mutex);
	return found;
}

void __put_mtd_device(struct mtd_info *mtd)
{
	// Found before the loop, while the chain of parents is still intact. The references go in the
	// order of that chain, from the partition upwards.
	struct mtd_info *master = mtd_master_of(mtd);

	while (mtd != master) {
		// The last reference frees a partition: its parent is read first.
		struct mtd_info *parent = mtd->parent;

		kref_put(&mtd->refcnt, mtd_last_reference);
		mtd = parent;
	}
	// The owner is read here, and put_device comes last, so nothing in this function touches the
	// master after its driver has let it go.
	module_put(master->owner);
	if (master->put_device)
		master->put_device(master);
}

void put_mtd_device(struct mtd_info *mtd)
{
	mutex_lock(&mtd_table_mutex);
	__put_mtd_device(mtd);
	mutex_unlock(&mtd_table_mutex);
}

// ---- Users ----

int register_mtd_user(struct mtd_notifier *new_user)
{
	struct mtd_info *mtd;

	mutex_lock(&mtd_table_mutex);
	// Joining the list and hearing of the existing devices happen under one hold of the mutex, so
	// no device can be missed or announced twice in between.
	list_add(&new_user->list, &mtd_users);
	for_each_registered_mtd(mtd)
		new_user->add(mtd);
	mutex_unlock(&mtd_table_mutex);
	return 0;
}

int unregister_mtd_user(struct mtd_notifier *old_user)
{
	struct mtd_info *mtd;

	mutex_lock(&mtd_table_mutex);
	// The user is told to drop each device as if it were being removed, so it can release what its
	// add callback set up.
	for_each_registered_mtd(mtd)
		old_user->remove(mtd);
	list_del(&old_user->list);
	mutex_unlock(&mtd_table_mutex);
	return 0;
}

// ---- Buffers ----

// Large buffers are worth having but not at any price: big tries give up
// quietly and the size halves, down to a write unit or a page.
void *mtd_kmalloc_up_to(const struct mtd_info *mtd, size_t *size)
{
	const gfp_t quiet = __GFP_DIRECT_RECLAIM | __GFP_NORETRY | __GFP_NOWARN;
	// Below this size there is no use in trying smaller buffers: at least one write unit must fit,
	// and a page is easy to get.
	size_t floor = max_t(size_t, mtd->writesize, 4096);

	if (*size > 8u << 20)
		*size = 8u << 20;
	// With a write size of 2048, a request for 9000 tries 9000, then 6144 (4500 rounded up to
	// whole write units), and then reaches the floor at 4096. The size obtained is left in *size,
	// so callers must use that and not what they asked for.
	while (*size > floor) {
		void *buf = kmalloc(*size, quiet);
		if (buf)
			return buf;
		*size >>= 1;
		*size = (*size + mtd->writesize - 1) / mtd->writesize * mtd->writesize;
	}
	// The last try may wait and reclaim memory as usual. It can still return null.
	return kmalloc(*size, GFP_KERNEL);
}

// ---- /proc/mtd ----

static int mtd_proc_show(struct seq_file *m, void *)
{
	struct mtd_info *mtd;

	seq_puts(m, "dev:    size   erasesize  name\n");
	// Keeps the devices and their names alive while they are printed. Sizes are in hexadecimal, so
	// 16 MiB shows as 01000000.
	mutex_lock(&mtd_table_mutex);
	for_each_registered_mtd(mtd)
		seq_printf(m, "mtd%d: %8.8llx %8.8x \"%s\"\n", mtd->index, (unsigned long long)mtd->size,
			   mtd->erasesize, mtd->name);
	mutex_unlock(&mtd_table_mutex);
	return 0;
}

// ---- Start-up ----

static struct backing_dev_info *mtd_backing_dev_create(const char *name)
{
	struct backing_dev_info *bdi = bdi_alloc(NUMA_NO_NODE);

	if (!bdi)
		return (struct backing_dev_info *)ERR_PTR(-ENOMEM);
	// File systems on flash read exactly what they ask for.
	bdi->ra_pages = 0;
	bdi->io_pages = 0;
	// The name is cut to 28 characters before the suffix, and "mtd" becomes "mtd-0".
	int err = bdi_register(bdi, "%.28s-0", name);
	if (err) {
		bdi_put(bdi);
		return (struct backing_dev_info *)ERR_PTR(err);
	}
	return bdi;
}

int mtd_core_start(void)
{
	// Each later step depends on the class or is undone together with it, so a failure jumps to
	// the label that unwinds just what has been set up.
	int err = class_register(&mtd_class);

	if (err)
		goto fail;
	mtd_backing_dev = mtd_backing_dev_create("mtd");
	if (IS_ERR(mtd_backing_dev)) {
		err = (int)PTR_ERR(mtd_backing_dev);
		// Leaves null instead of an error pointer in the global, so other code need not know both
		// forms.
		mtd_backing_dev = nullptr;
		goto fail_class;
	}
	// A missing /proc entry is not treated as an error. The unwinding tests for it before removing
	// it.
	mtd_proc_entry = proc_create_single("mtd", 0, nullptr, mtd_proc_show);
	err = mtd_chardev_register();
	if (err) {
		pr_err("Can't allocate major number %d for MTD\n", MTD_CHAR_MAJOR);
		goto fail_bdi;
	}
	// Comes after the last step that can fail, so it needs no unwinding. add_mtd_device checks
	// this pointer and copes without debugfs.
	mtd_debugfs_root = debugfs_create_dir("mtd", nullptr);
	if (!IS_ERR_OR_NULL(mtd_debugfs_root))
		debugfs_create_bool("expert_analysis_mode", 0600, mtd_debugfs_root, &mtd_expert_analysis_mode);
	return 0;

fail_bdi:
	if (mtd_proc_entry)
		remove_proc_entry("mtd", nullptr);
	mtd_proc_entry = nullptr;
	bdi_unregister(mtd_backing_dev);
	bdi_put(mtd_backing_dev);
	mtd_backing_dev = nullptr;
fail_class:
	class_unregister(&mtd_class);
fail:
	pr_err("Error registering mtd class or bdi: %d\n", err);
	return err;
}
// Placed so that the partition parsers of this level register after it.
device_initcall_at(mtd_core_start, 030);
