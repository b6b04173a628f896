/*
 * Attaching MTD devices as UBI devices and detaching them, the table of
 * attached devices with its lookups, the volume events, the device
 * attributes, and UBI's start-up: the class, the control node, the
 * "ubi.mtd" parameter and the attaches at boot. A slot is filled only at
 * the end of a successful attach and cleared at detach.
 */
#include "ubi.h"

#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/kdev_t.h>
#include <zelvo/kstrtox.h>
#include <zelvo/kthread.h>
#include <zelvo/miscdevice.h>
#include <zelvo/moduleparam.h>
#include <zelvo/of.h>
#include <zelvo/parse_integer.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>
#include <zelvo/vmalloc.h>
#include <zelvo/mtd/partitions.h>
#include <zelvo/mtd/super.h>

// A slot's index is the device's number, and an empty slot is null. Lookups go through it under
// ubi_devices_lock and pass over a device marked dead, so during a detach a slot can be filled and
// still yield nothing.
struct ubi_device *ubi_devices[UBI_MAX_DEVICES];
DEFINE_SPINLOCK(ubi_devices_lock);
// Held by the callers below around ubi_attach_mtd_dev(), which picks a free slot at its start and
// fills it only at its end; without it two attaches could settle on the same slot.
DEFINE_MUTEX(ubi_devices_mutex);
BLOCKING_NOTIFIER_HEAD(ubi_notifiers);
struct kmem_cache *ubi_wl_entry_slab;

/* ---- The "ubi.mtd" table ---- */

#define UBI_MTD_PARAM_FIELDS 5
/* The largest VID header offset the parameter takes, before a suffix. */
#define UBI_BYTES_COUNT_MAX 2147483646ULL

// Only the first mtd_devs entries count. The parser writes into the entry at mtd_devs and raises
// the count last, so a refused parameter leaves a half-filled entry that the next one overwrites.
struct mtd_dev_param mtd_dev_param[UBI_MAX_DEVICES];
int mtd_devs;

void ubi_mtd_params_reset(void)
{
	memset(mtd_dev_param, 0, sizeof(mtd_dev_param));
	mtd_devs = 0;
}

/*
 * A byte count with an optional K, M or G suffix. The product is taken in
 * 64 bits: a 32-bit one wraps ("2,4G" would come out 0, the default).
 */
static int bytes_str_to_int(const char *str)
{
	char *endp;
	// Base 0 takes decimal, 0x-prefixed hexadecimal and 0-prefixed octal alike.
	unsigned long long result = simple_strtoull(str, &endp, 0);

	// endp == str means that no digit was found. The bound keeps the largest product, just under
	// 2^31 times 2^30, well inside 64 bits, so the check after the switch sees the true value.
	if (endp == str || result > UBI_BYTES_COUNT_MAX)
		goto bad;
	switch (*endp) {
	// Each suffix falls into the smaller ones, one factor of 1024 per step: "1M" enters at M,
	// passes K and gives 1048576.
	case 'G':
		result *= 1024;
		fallthrough;
	case 'M':
		result *= 1024;
		fallthrough;
	case 'K':
		result *= 1024;
		break;
	case '\0':
		break;
	default:
		goto bad;
	}
	// The result must fit an int, since negative values are the error returns: "1G" passes as
	// 1073741824, "2G" is 2147483648 and is refused.
	if (result > 2147483647ULL)
		goto bad;
	return (int)result;
bad:
	pr_err("UBI error: incorrect bytes count: \"%s\"\n", str);
	return -EINVAL;
}

// Takes "name[,vid_hdr_offs[,max_beb_per1024[,ubi_num[,enable_fm]]]]" and queues one entry for
// ubi_init_attach(); nothing is attached here. Fields are positional, and one in the middle can't
// be left blank, as an empty string fails the number parsers; 0 asks for the default offset or
// bad-block allowance.
int ubi_mtd_param_parse(const char *val, const struct kernel_param *kp)
{
	(void)kp;
	char buf[UBI_MTD_PARAM_LEN + 1];
	char *tokens[UBI_MTD_PARAM_FIELDS] = {};
	char *pbuf = buf;

	if (!val)
		return -EINVAL;
	// Has to come before anything is stored, because the entry written below is the one at index
	// mtd_devs.
	if (mtd_devs == UBI_MAX_DEVICES) {
		pr_err("UBI error: too many parameters, max. is %d\n", UBI_MAX_DEVICES);
		return -EINVAL;
	}
	// Looks at one byte more than is allowed: reaching that count means no terminator was found in
	// range. Past this check len is at most UBI_MTD_PARAM_LEN, so the copy of len + 1 bytes,
	// terminator included, fits buf.
	size_t len = strnlen(val, UBI_MTD_PARAM_LEN + 1);
	if (len == UBI_MTD_PARAM_LEN + 1) {
		pr_err("UBI error: parameter \"%s\" is too long, max. is %d\n", val, UBI_MTD_PARAM_LEN + 1);
		return -EINVAL;
	}
	if (len == 0) {
		pr_warn("UBI warning: empty 'mtd=' parameter - ignored\n");
		return 0;
	}
	memcpy(buf, val, len + 1);
	// A newline at the end of the value would otherwise become part of the last field.
	if (buf[len - 1] == '\n')
		buf[len - 1] = '\0';
	/* Split at commas; what follows the last field's comma is left in pbuf. */
	for (int i = 0; i < UBI_MTD_PARAM_FIELDS && pbuf; i++) {
		// "a,b" gives tokens "a" and "b" and ends with pbuf null. With a fifth comma pbuf still
		// points past it when the loop stops, which is how surplus fields are noticed.
		char *comma = strchr(pbuf, ',');
		tokens[i] = pbuf;
		pbuf = comma;
		if (comma)
			*pbuf++ = '\0';
	}
	if (pbuf) {
		pr_err("UBI error: too many arguments at \"%s\"\n", val);
		return -EINVAL;
	}

	struct mtd_dev_param *p = &mtd_dev_param[mtd_devs];
	strscpy(p->name, tokens[0], sizeof(p->name));
	p->vid_hdr_offs = 0;
	if (tokens[1]) {
		int offs = bytes_str_to_int(tokens[1]);
		if (offs < 0)
			return offs;
		p->vid_hdr_offs = offs;
	}
	// Zero stays as it is here; the attach turns it into UBI_BEB_LIMIT_DEFAULT and also does the
	// range check.
	p->max_beb_per1024 = 0;
	if (tokens[2] && kstrtoint(tokens[2], 10, &p->max_beb_per1024)) {
		pr_err("UBI error: bad value for max_beb_per1024 parameter: %s\n", tokens[2]);
		return -EINVAL;
	}
	// Without a fourth field the attach picks the first free number. Only values below
	// UBI_DEV_NUM_AUTO are refused here; the upper limit is checked at attach.
	p->ubi_num = UBI_DEV_NUM_AUTO;
	if (tokens[3] && (kstrtoint(tokens[3], 10, &p->ubi_num) || p->ubi_num < UBI_DEV_NUM_AUTO)) {
		pr_err("UBI error: bad value for ubi_num parameter: %s\n", tokens[3]);
		return -EINVAL;
	}
	p->enable_fm = 0;
	if (tokens[4] && kstrtoint(tokens[4], 10, &p->enable_fm)) {
		pr_err("UBI error: bad value for enable_fm parameter: %s\n", tokens[4]);
		return -EINVAL;
	}
	// Counted only once every field has passed, which is what makes the entry visible to
	// ubi_init_attach().
	mtd_devs++;
	return 0;
}

static const struct kernel_param_ops ubi_mtd_param_ops = {.flags = 0, .set = ubi_mtd_param_parse, .get = nullptr,
							  .free = nullptr};
#undef MODULE_PARAM_PREFIX
// Fixes the prefix so that the parameter is called "ubi.mtd", whatever the name of this source
// file.
#define MODULE_PARAM_PREFIX "ubi."
module_param_cb(mtd, &ubi_mtd_param_ops, nullptr, 0400);

/* ---- The device table ---- */

struct ubi_device *ubi_get_device(int ubi_num)
{
	struct ubi_device *ubi;

	// The index is not range-checked, so callers must pass 0 to UBI_MAX_DEVICES - 1, as the loop
	// in ubi_enumerate_volumes() and the check in ubi_detach_mtd_dev() ensure.
	spin_lock(&ubi_devices_lock);
	ubi = ubi_devices[ubi_num];
	// Detach sets dead under this same lock, so from then on no new user can get in.
	if (ubi && ubi->dead)
		ubi = nullptr;
	if (ubi) {
		ubi_assert_check(ubi->ref_count >= 0);
		// Two counts are taken together: ref_count records users and makes a detach answer -EBUSY,
		// while the reference on dev keeps the record's memory. ubi_put_device() gives both back.
		ubi->ref_count += 1;
		get_device(&ubi->dev);
	}
	spin_unlock(&ubi_devices_lock);
	return ubi;
}

void ubi_put_device(struct ubi_device *ubi)
{
	spin_lock(&ubi_devices_lock);
	// The record is still valid here even if a forced detach has run meanwhile, because this
	// caller's reference on dev is dropped only afterwards.
	ubi->ref_count -= 1;
	spin_unlock(&ubi_devices_lock);
	/* The last reference may free the record: not under the spin lock. */
	put_device(&ubi->dev);
}

// The device node and its volume nodes get their numbers from one region and share a major, so the
// major of any of them leads to the device. A device found is returned with both counts raised,
// and must go back through ubi_put_device().
struct ubi_device *ubi_get_by_major(int major)
{
	struct ubi_device *found = nullptr;

	spin_lock(&ubi_devices_lock);
	for (int i = 0; i < UBI_MAX_DEVICES; i++) {
		struct ubi_device *ubi = ubi_devices[i];
		if (ubi && !ubi->dead && (int)MAJOR(ubi->cdev.dev) == major) {
			ubi_assert_check(ubi->ref_count >= 0);
			ubi->ref_count += 1;
			get_device(&ubi->dev);
			found = ubi;
			break;
		}
	}
	spin_unlock(&ubi_devices_lock);
	return found;
}

// Like ubi_get_by_major(), but it takes no reference: once the lock is dropped the number may
// belong to a device that is going away.
int ubi_major2num(int major)
{
	int ubi_num = -ENODEV;

	spin_lock(&ubi_devices_lock);
	for (int i = 0; i < UBI_MAX_DEVICES; i++) {
		struct ubi_device *ubi = ubi_devices[i];
		if (ubi && !ubi->dead && (int)MAJOR(ubi->cdev.dev) == major) {
			ubi_num = ubi->ubi_num;
			break;
		}
	}
	spin_unlock(&ubi_devices_lock);
	return ubi_num;
}

// Frees volume records from slot `from` up to and including vtbl_slots, the slot just past the
// user volumes. Detach starts at vtbl_slots to free that one alone; a failed attach starts at 0.
// Volumes marked dead are passed over.
void ubi_free_volumes_from(struct ubi_device *ubi, int from)
{
	for (int i = from; i <= ubi->vtbl_slots; i++) {
		struct ubi_volume *vol = ubi->volumes[i];
		if (!vol || vol->dead)
			continue;
		// The table is reached through vol, so it has to go before the record does.
		eba_table_replace(vol, nullptr);
		kfree(vol);
		ubi->volumes[i] = nullptr;
	}
}

void ubi_free_all_volumes(struct ubi_device *ubi) { ubi_free_volumes_from(ubi, 0); }

/* ---- Volume events ---- */

void ubi_volume_notify(struct ubi_device *ubi, struct ubi_volume *vol, int ntype)
{
	// The notification lives on this stack frame: a listener must copy what it wants to keep
	// before it returns.
	struct ubi_notification nt;

	ubi_do_get_device_info(ubi, &nt.di);
	ubi_do_get_volume_info(ubi, vol, &nt.vi);
	blocking_notifier_call_chain(&ubi_notifiers, (unsigned long)ntype, &nt);
}

// With nb set only that listener is called, otherwise the whole chain. The result is the number of
// volumes announced; what a listener returns is not looked at. The loop stops before slot
// vtbl_slots, so the volume behind the user slots is never announced.
int ubi_notify_all(struct ubi_device *ubi, int ntype, struct notifier_block *nb)
{
	struct ubi_notification nt;
	int count = 0;

	// Filled once and shared by all the calls below; only the volume half of nt changes from one
	// volume to the next.
	ubi_do_get_device_info(ubi, &nt.di);
	mutex_lock(&ubi->device_mutex);
	for (int i = 0; i < ubi->vtbl_slots; i++) {
		/* device_mutex keeps the slots still: no volume comes or goes meanwhile. */
		if (!ubi->volumes[i])
			continue;
		ubi_do_get_volume_info(ubi, ubi->volumes[i], &nt.vi);
		if (nb)
			nb->notifier_call(nb, (unsigned long)ntype, &nt);
		else
			blocking_notifier_call_chain(&ubi_notifiers, (unsigned long)ntype, &nt);
		count++;
	}
	mutex_unlock(&ubi->device_mutex);
	return count;
}

// Replays an "added" event for every volume already present, so that a listener arriving late can
// catch up. A reference is held on each device while its volumes are walked, and dropped before
// the next.
int ubi_enumerate_volumes(struct notifier_block *nb)
{
	int count = 0;

	for (int i = 0; i < UBI_MAX_DEVICES; i++) {
		struct ubi_device *ubi = ubi_get_device(i);
		if (!ubi)
			continue;
		count += ubi_notify_all(ubi, UBI_VOLUME_ADDED, nb);
		ubi_put_device(ubi);
	}
	return count;
}

/* ---- Sysfs ---- */

static ssize_t ubi_version_show(const struct device_class *, const struct class_attr *, char *buf)
{
	return sysfs_emit(buf, "%d\n", UBI_VERSION);
}

static struct class_attr ubi_class_attr_version = {{"version", 0444}, ubi_version_show, nullptr};
static struct attribute *ubi_class_attrs[] = {&ubi_class_attr_version.attr, nullptr};
static const struct attribute_group ubi_class_group = {.attrs = ubi_class_attrs};
static const struct attribute_group *ubi_class_groups[] = {&ubi_class_group, nullptr};

struct device_class ubi_class = {.name = "ubi", .class_groups = ubi_class_groups};

// Declared ahead because the attributes name this function, while its body compares against their
// addresses.
static ssize_t ubi_dev_attribute_show(struct device *dev, struct device_attribute *attr, char *buf);

static struct device_attribute dev_eraseblock_size = __ATTR(eraseblock_size, 0444, ubi_dev_attribute_show, nullptr);
static struct device_attribute dev_avail_eraseblocks =
	__ATTR(avail_eraseblocks, 0444, ubi_dev_attribute_show, nullptr);
static struct device_attribute dev_total_eraseblocks =
	__ATTR(total_eraseblocks, 0444, ubi_dev_attribute_show, nullptr);
static struct device_attribute dev_volumes_count = __ATTR(volumes_count, 0444, ubi_dev_attribute_show, nullptr);
static struct device_attribute dev_max_ec = __ATTR(max_ec, 0444, ubi_dev_attribute_show, nullptr);
static struct device_attribute dev_reserved_for_bad = __ATTR(reserved_for_bad, 0444, ubi_dev_attribute_show, nullptr);
static struct device_attribute dev_bad_peb_count = __ATTR(bad_peb_count, 0444, ubi_dev_attribute_show, nullptr);
static struct device_attribute dev_max_vol_count = __ATTR(max_vol_count, 0444, ubi_dev_attribute_show, nullptr);
static struct device_attribute dev_min_io_size = __ATTR(min_io_size, 0444, ubi_dev_attribute_show, nullptr);
static struct device_attribute dev_bgt_enabled = __ATTR(bgt_enabled, 0444, ubi_dev_attribute_show, nullptr);
static struct device_attribute dev_mtd_num = __ATTR(mtd_num, 0444, ubi_dev_attribute_show, nullptr);
static struct device_attribute dev_ro_mode = __ATTR(ro_mode, 0444, ubi_dev_attribute_show, nullptr);

static ssize_t ubi_dev_attribute_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	// dev is embedded in the record, so the record is found by address arithmetic and no table
	// lookup is needed.
	struct ubi_device *ubi = container_of(dev, struct ubi_device, dev);
	// One function serves all attributes and tells them apart by address. volumes_count leaves out
	// the internal volumes, which vol_count includes.
	int value;

	if (attr == &dev_eraseblock_size)
		value = ubi->leb_size;
	else if (attr == &dev_avail_eraseblocks)
		value = ubi->avail_pebs;
	else if (attr == &dev_total_eraseblocks)
		value = ubi->good_peb_count;
	else if (attr == &dev_volumes_count)
		value = ubi->vol_count - UBI_INT_VOL_COUNT;
	else if (attr == &dev_max_ec)
		value = ubi->max_ec;
	else if (attr == &dev_reserved_for_bad)
		value = ubi->beb_rsvd_pebs;
	else if (attr == &dev_bad_peb_count)
		value = ubi->bad_peb_count;
	else if (attr == &dev_max_vol_count)
		value = ubi->vtbl_slots;
	else if (attr == &dev_min_io_size)
		value = ubi->min_io_size;
	else if (attr == &dev_bgt_enabled)
		value = ubi->thread_enabled;
	else if (attr == &dev_mtd_num)
		value = ubi->mtd->index;
	else if (attr == &dev_ro_mode)
		value = ubi->ro_mode;
	else
		return -EINVAL;
	return sysfs_emit(buf, "%d\n", value);
}

// A new attribute needs its declaration, a branch in ubi_dev_attribute_show() and an entry here;
// without the branch, reading it gives -EINVAL.
static struct attribute *ubi_dev_attrs[] = {
	&dev_eraseblock_size.attr,
	&dev_avail_eraseblocks.attr,
	&dev_total_eraseblocks.attr,
	&dev_volumes_count.attr,
	&dev_max_ec.attr,
	&dev_reserved_for_bad.attr,
	&dev_bad_peb_count.attr,
	&dev_max_vol_count.attr,
	&dev_min_io_size.attr,
	&dev_bgt_enabled.attr,
	&dev_mtd_num.attr,
	&dev_ro_mode.attr,
	nullptr,
};
static const struct attribute_group ubi_dev_group = {.attrs = ubi_dev_attrs};
static const struct attribute_group *ubi_dev_groups[] = {&ubi_dev_group, nullptr};

// Runs when the last reference on dev is dropped and is where the record's memory goes. Nobody may
// touch ubi after putting their own last reference.
static void ubi_dev_release(struct device *dev)
{
	kfree(container_of(dev, struct ubi_device, dev));
}

/* ---- Character devices (their operations are cdev.cpp's) ---- */

static struct miscdevice ubi_ctrl_cdev = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "ubi_ctrl",
	.fops = &ubi_ctrl_cdev_operations,
};

/* The device node, then one node per user volume; undone whole on failure. */
static int uif_init(struct ubi_device *ubi)
{
	dev_t dev;
	int i, err;

	sprintf(ubi->ubi_name, UBI_NAME_STR "%d", ubi->ubi_num);
	// One minor for the device node and one for each volume slot: 128 slots ask for 129 minors.
	// The two unregister calls must pass the same count.
	err = alloc_chrdev_region(&dev, 0, (unsigned int)ubi->vtbl_slots + 1, ubi->ubi_name);
	if (err) {
		ubi_err(ubi, "cannot register UBI character devices");
		return err;
	}
	// cdev_device_add() takes the number from dev.devt, so it has to be set first.
	ubi->dev.devt = dev;
	ubi_assert_check(MINOR(dev) == 0);
	cdev_init(&ubi->cdev, &ubi_cdev_operations);
	ubi->cdev.owner = nullptr;
	dev_set_name(&ubi->dev, UBI_NAME_STR "%d", ubi->ubi_num);
	err = cdev_device_add(&ubi->cdev, &ubi->dev);
	if (err)
		goto out_unreg;

	// The volumes were found by the scan and already sit in their slots; this only gives them
	// their nodes.
	for (i = 0; i < ubi->vtbl_slots; i++) {
		if (!ubi->volumes[i])
			continue;
		err = ubi_add_volume(ubi, ubi->volumes[i]);
		if (err) {
			ubi_err(ubi, "cannot add volume %d", i);
			// The slot is emptied so that attach_undo_scan(), which walks the slots after this
			// failure, does not come across the volume again.
			ubi->volumes[i] = nullptr;
			goto out_volumes;
		}
	}
	return 0;

out_volumes:
	// i is the volume that failed, so the walk back starts one below it and covers just those
	// added before.
	while (--i >= 0)
		if (ubi->volumes[i])
			ubi_free_volume(ubi, ubi->volumes[i]);
	cdev_device_del(&ubi->cdev, &ubi->dev);
out_unreg:
	unregister_chrdev_region(dev, (unsigned int)ubi->vtbl_slots + 1);
	ubi_err(ubi, "cannot initialize UBI %s, error %d", ubi->ubi_name, err);
	return err;
}

static void uif_close(struct ubi_device *ubi)
{
	// Volumes go first, then the device node they belong to, then the numbers: the reverse of
	// uif_init(). The caller still holds a reference on dev, so ubi->cdev.dev can be read after
	// the removal.
	for (int i = 0; i < ubi->vtbl_slots; i++)
		if (ubi->volumes[i])
			ubi_free_volume(ubi, ubi->volumes[i]);
	cdev_device_del(&ubi->cdev, &ubi->dev);
	unregister_chrdev_region(ubi->cdev.dev, (unsigned int)ubi->vtbl_slots + 1);
}

/* ---- Attaching ---- */

u64 ubi_mtd_div_by_eb(u64 sz, u32 erasesize, u32 erasesize_shift)
{
	// MTD leaves the shift at 0 when the erase size is not a power of two, hence the division. 1
	// MiB with a shift of 17 gives 8 blocks. The erase size can't be 0, as the attach refuses such
	// devices.
	if (erasesize_shift)
		return sz >> erasesize_shift;
	return sz / erasesize;
}

/* The allowance's share of the whole chip, rounded up: a partition answers for the chip's bad blocks. */
static int get_bad_peb_limit(const struct ubi_device *ubi, int max_beb_per1024)
{
	u64 device_pebs = ubi_mtd_div_by_eb(mtd_get_device_size(ubi->mtd), ubi->mtd->erasesize,
					    ubi->mtd->erasesize_shift);
	// Quotient and remainder are multiplied apart to keep the products small. With an allowance of
	// 20 per 1024, 4096 blocks give 4 * 20 = 80. The allowance also serves as a divisor below, and
	// is never 0 because the attach has put the default in its place.
	u64 limit = device_pebs / 1024 * (u64)max_beb_per1024 + device_pebs % 1024 * (u64)max_beb_per1024 / 1024;

	// Converts the limit back to blocks to see whether the division lost something: 1000 blocks at
	// 20 give 20000 / 1024 = 19, which covers only 972 blocks, so the limit becomes 20.
	if (limit / (u64)max_beb_per1024 * 1024 + limit % (u64)max_beb_per1024 * 1024 / (u64)max_beb_per1024 <
	    device_pebs)
		limit++;
	return (int)limit;
}

static int io_init(struct ubi_device *ubi, int max_beb_per1024)
{
	struct mtd_info *mtd = ubi->mtd;

	// A single peb_size is used for the whole device, which regions with different erase sizes
	// would contradict.
	if (mtd->numeraseregions) {
		ubi_err(ubi, "multiple regions, not implemented");
		return -EINVAL;
	}
	if (ubi->vid_hdr_offset < 0)
		return -EINVAL;

	ubi->peb_size = (int)mtd->erasesize;
	ubi->peb_count = (int)ubi_mtd_div_by_eb(mtd->size, mtd->erasesize, mtd->erasesize_shift);
	ubi->flash_size = (long long)mtd->size;

	// Asked of the master, as the capability belongs to the chip. Without it bad_allowed and
	// bad_peb_limit keep the zeroes from kzalloc().
	if (mtd_master_of(mtd)->block_isbad) {
		ubi->bad_allowed = 1;
		ubi->bad_peb_limit = get_bad_peb_limit(ubi, max_beb_per1024);
	}
	if (mtd->type == MTD_TYPE_NOR)
		ubi->nor_flash = 1;

	ubi->min_io_size = (int)mtd->writesize;
	// Headers may be written in sub-pages: a 2048-byte page with a subpage_sft of 2 gives 512.
	ubi->hdrs_min_io_size = (int)(mtd->writesize >> mtd->subpage_sft);
	// A power of two shares no bit with the number below it: 2048 & 2047 is 0. The alignment masks
	// further down work only for such sizes.
	if (ubi->min_io_size <= 0 || (ubi->min_io_size & (ubi->min_io_size - 1))) {
		ubi_err(ubi, "min. I/O unit (%d) is not power of 2", ubi->min_io_size);
		return -EINVAL;
	}
	ubi_assert_check(ubi->hdrs_min_io_size > 0);
	ubi_assert_check(ubi->hdrs_min_io_size <= ubi->min_io_size);
	ubi_assert_check(ubi->hdrs_min_io_size > 0 && ubi->min_io_size % ubi->hdrs_min_io_size == 0);

	ubi->max_write_size = (int)mtd->writebufsize;
	if (ubi->max_write_size < ubi->min_io_size || ubi->max_write_size <= 0 ||
	    (ubi->max_write_size & (ubi->max_write_size - 1)) || ubi->max_write_size % ubi->min_io_size) {
		ubi_err(ubi, "bad write buffer size %d for %d min. I/O unit", ubi->max_write_size, ubi->min_io_size);
		return -EINVAL;
	}
	if (ubi->hdrs_min_io_size <= 0)
		return -EINVAL;

	// Sizes rounded up to whole header units: with 512-byte units, a header of up to 512 bytes
	// takes 512.
	ubi->ec_hdr_alsize = ALIGN(UBI_EC_HDR_SIZE, ubi->hdrs_min_io_size);
	ubi->vid_hdr_alsize = ALIGN(UBI_VID_HDR_SIZE, ubi->hdrs_min_io_size);
	// Zero means that the caller has no wish: the VID header goes into the first header unit after
	// the EC header.
	if (ubi->vid_hdr_offset == 0) {
		ubi->vid_hdr_offset = ubi->vid_hdr_aloffset = ubi->ec_hdr_alsize;
		ubi->vid_hdr_shift = 0;
	} else {
		// A given offset need not be aligned. With 512-byte units, 516 splits into an aligned
		// offset of 512 and a shift of 4, the header's place inside that unit.
		ubi->vid_hdr_aloffset = ubi->vid_hdr_offset & ~(ubi->hdrs_min_io_size - 1);
		ubi->vid_hdr_shift = ubi->vid_hdr_offset - ubi->vid_hdr_aloffset;
	}
	// The shifted header must still end within its aligned size, or it would run past the area set
	// aside for it.
	if (ubi->vid_hdr_alsize < ubi->vid_hdr_shift + UBI_VID_HDR_SIZE) {
		ubi_err(ubi,
			"Invalid VID header offset %d, VID header shift(%d) + VID header size(%zu) > VID header aligned size(%d).",
			ubi->vid_hdr_offset, ubi->vid_hdr_shift, (size_t)UBI_VID_HDR_SIZE, ubi->vid_hdr_alsize);
		return -EINVAL;
	}
	// Data starts at the first full I/O unit behind the VID header: with 2048-byte units and the
	// header at 2048, that is 4096 as long as the header fits in one unit.
	ubi->leb_start = ALIGN(ubi->vid_hdr_offset + UBI_VID_HDR_SIZE, ubi->min_io_size);
	if (ubi->vid_hdr_shift % 4) {
		ubi_err(ubi, "unaligned VID header shift %d", ubi->vid_hdr_shift);
		return -EINVAL;
	}
	if (ubi->vid_hdr_offset < UBI_EC_HDR_SIZE ||
	    (unsigned int)ubi->leb_start < (unsigned int)ubi->vid_hdr_offset + UBI_VID_HDR_SIZE ||
	    (unsigned int)ubi->leb_start > (unsigned int)ubi->peb_size - UBI_VID_HDR_SIZE ||
	    ubi->leb_start & (ubi->min_io_size - 1)) {
		ubi_err(ubi, "bad VID header (%d) or data offsets (%d)", ubi->vid_hdr_offset, ubi->leb_start);
		return -EINVAL;
	}
	// A tenth of the blocks, but at least 16: 100 blocks would give 10 and get 16, and from 160 on
	// the division itself reaches 16.
	ubi->max_erroneous = ubi->peb_count / 10;
	if (ubi->peb_count <= 159)
		ubi->max_erroneous = 16;
	// Can happen only with an offset chosen by the caller, as the default one starts a unit of its
	// own. The two headers could then not be written separately.
	if (ubi->vid_hdr_offset + UBI_VID_HDR_SIZE <= ubi->hdrs_min_io_size) {
		ubi_warn(ubi, "EC and VID headers are in the same minimal I/O unit, switch to read-only mode");
		ubi->ro_mode = 1;
	}
	// What remains of a block behind the headers: 131072 bytes with data at 4096 leave 126976.
	ubi->leb_size = ubi->peb_size - ubi->leb_start;
	if (!(mtd->flags & MTD_FLAG_WRITEABLE)) {
		ubi_msg(ubi, "MTD device %d is write-protected, attach in read-only mode", mtd->index);
		ubi->ro_mode = 1;
	}
	return 0;
}

static int ubi_autoresize(struct ubi_device *ubi, int vol_id)
{
	struct ubi_volume_desc desc;
	struct ubi_volume *vol = ubi->volumes[vol_id];
	int err, old_reserved_pebs = vol->reserved_pebs;

	// Counts as success, so a read-only device still attaches, with its flag left in place for a
	// later writable attach.
	if (ubi->ro_mode) {
		ubi_warn(ubi, "skip auto-resize because of R/O mode");
		return 0;
	}
	// Cleared in memory first, so that the copy written below no longer carries it.
	ubi->vtbl[vol_id].flags &= (u8)~UBI_VTBL_AUTORESIZE_FLG;
	if (ubi->avail_pebs == 0) {
		struct ubi_vtbl_record vtbl_rec;

		/* Nothing to grow by: only the flag goes from the record. */
		vtbl_rec = ubi->vtbl[vol_id];
		err = ubi_change_vtbl_record(ubi, vol_id, &vtbl_rec);
		if (err)
			ubi_err(ubi, "cannot clean auto-resize flag for volume %d", vol_id);
	} else {
		// A descriptor made by hand on the stack, since the device is not in the table yet and
		// can't be opened through a lookup.
		desc.vol = vol;
		desc.mode = UBI_READWRITE;
		// The volume gets everything that is free: 100 reserved and 50 available make 150.
		err = ubi_resize_volume(&desc, old_reserved_pebs + ubi->avail_pebs);
		if (err)
			ubi_err(ubi, "cannot auto-resize volume %d", vol_id);
	}
	if (err)
		return err;
	ubi_msg(ubi, "volume %d (\"%s\") re-sized from %d to %d LEBs", vol_id, vol->name, old_reserved_pebs,
		vol->reserved_pebs);
	return 0;
}

/* What the attach scan built, given back. */
static void attach_undo_scan(struct ubi_device *ubi)
{
	wl_close(ubi);
	ubi_free_all_volumes(ubi);
	vfree(ubi->vtbl);
	// Left null so that nothing holds a stale pointer. peb_buf is not this function's business; it
	// goes at out_free.
	ubi->vtbl = nullptr;
}

void ubi_device_init(struct ubi_device *ubi, struct mtd_info *mtd, int ubi_num, int vid_hdr_offset)
{
	// From here on the record is reference-counted: a failure must end in put_device(), which
	// reaches ubi_dev_release(), and not in a plain kfree().
	device_initialize(&ubi->dev);
	ubi->dev.release = ubi_dev_release;
	ubi->dev.dev_class = &ubi_class;
	ubi->dev.groups = ubi_dev_groups;
	ubi->dev.parent = &mtd->dev;
	ubi->mtd = mtd;
	ubi->ubi_num = ubi_num;
	ubi->vid_hdr_offset = vid_hdr_offset;
	// -1 stands for "no volume to auto-resize", since 0 is a valid volume number; the attach tests
	// for it after the scan.
	ubi->autoresize_vol_id = -1;
	ubi->fm_disabled = 1;
	mutex_init(&ubi->buf_mutex);
	mutex_init(&ubi->ckvol_mutex);
	mutex_init(&ubi->device_mutex);
	spin_lock_init(&ubi->volumes_lock);
	spin_lock_init(&ubi->wl_guard);
	spin_lock_init(&ubi->ltree_lock);
	mutex_init(&ubi->alc_mutex);
	init_rwsem(&ubi->fm_protect);
	init_rwsem(&ubi->fm_eba_sem);
}

// The caller holds ubi_devices_mutex and a reference on mtd. On success the new device keeps that
// reference until detach puts it; on a negative return it is still the caller's to put. The result
// is the device number, which may be 0, so failure is to be tested with < 0.
int ubi_attach_mtd_dev(struct mtd_info *mtd, int ubi_num, int vid_hdr_offset, int max_beb_per1024,
		       bool disable_fm)
{
	struct ubi_device *ubi;
	int i, err;

	// The cast turns a negative allowance into a huge one, so one comparison covers both ends.
	if ((unsigned int)max_beb_per1024 > UBI_BEB_LIMIT_MAX)
		return -EINVAL;
	if (!max_beb_per1024)
		max_beb_per1024 = UBI_BEB_LIMIT_DEFAULT;

	for (i = 0; i < UBI_MAX_DEVICES; i++) {
		ubi = ubi_devices[i];
		if (ubi && mtd->index == ubi->mtd->index) {
			pr_err("ubi: mtd%d is already attached to ubi%d\n", mtd->index, i);
			return -EEXIST;
		}
	}
	if (mtd->type == MTD_TYPE_UBI) {
		pr_err("ubi: refuse attaching mtd%d - it is already emulated on top of UBI\n", mtd->index);
		return -EINVAL;
	}
	if (mtd->type == MTD_TYPE_MLC_NAND && !(mtd->flags & MTD_FLAG_SLC_EMULATION)) {
		pr_err("ubi: refuse attaching mtd%d - MLC NAND is not supported\n", mtd->index);
		return -EINVAL;
	}
	// Later steps divide by the erase size.
	if (mtd->erasesize == 0) {
		pr_err("ubi: refuse attaching mtd%d - zero erasesize flash is not supported\n", mtd->index);
		return -EINVAL;
	}

	// Takes the lowest free number: with slots 0 and 1 filled, 2 is chosen.
	if (ubi_num == UBI_DEV_NUM_AUTO) {
		for (ubi_num = 0; ubi_num < UBI_MAX_DEVICES; ubi_num++)
			if (!ubi_devices[ubi_num])
				break;
		if (ubi_num == UBI_MAX_DEVICES) {
			pr_err("ubi: only %d UBI devices may be created\n", UBI_MAX_DEVICES);
			return -ENFILE;
		}
	} else {
		if ((unsigned int)ubi_num >= UBI_MAX_DEVICES)
			return -EINVAL;
		if (ubi_devices[ubi_num]) {
			pr_err("ubi: ubi%i already exists\n", ubi_num);
			return -EEXIST;
		}
	}

	ubi = (struct ubi_device *)kzalloc(sizeof(*ubi), GFP_KERNEL);
	if (!ubi)
		return -ENOMEM;
	ubi_device_init(ubi, mtd, ubi_num, vid_hdr_offset);

	ubi_msg(ubi, "attaching mtd%d", mtd->index);

	err = io_init(ubi, max_beb_per1024);
	if (err)
		goto out_free;
	err = -ENOMEM;
	// Has to follow io_init(), which sets peb_size.
	ubi->peb_buf = vmalloc((unsigned long)ubi->peb_size);
	if (!ubi->peb_buf)
		goto out_free;

	err = ubi_attach_scan(ubi, disable_fm);
	if (err) {
		ubi_err(ubi, "failed to attach mtd%d, error %d", mtd->index, err);
		goto out_free;
	}
	// Done before uif_init(), so the volume has its final size by the time its node appears.
	if (ubi->autoresize_vol_id != -1) {
		err = ubi_autoresize(ubi, ubi->autoresize_vol_id);
		if (err)
			goto out_detach;
	}
	// On failure uif_init() has already undone its own work, so the jump goes to out_detach and
	// passes over uif_close().
	err = uif_init(ubi);
	if (err)
		goto out_detach;
	err = dbgfs_dev_create(ubi);
	if (err)
		goto out_uif;
	// The thread is created stopped and does not run until it is woken below. As this is the last
	// step that can fail, the error path never has a thread to stop.
	ubi->bgt_thread = kthread_create(ubi_bg_thread, ubi, "%s", ubi->bgt_name);
	if (IS_ERR(ubi->bgt_thread)) {
		err = (int)PTR_ERR(ubi->bgt_thread);
		ubi->bgt_thread = nullptr;
		ubi_err(ubi, "cannot spawn \"%s\", error %d", ubi->bgt_name, err);
		goto out_debugfs;
	}

	ubi_msg(ubi, "attached mtd%d (name \"%s\", size %llu MiB)", mtd->index, mtd->name,
		(unsigned long long)ubi->flash_size >> 20);
	ubi_msg(ubi, "PEB size: %d bytes (%d KiB), LEB size: %d bytes", ubi->peb_size, ubi->peb_size >> 10,
		ubi->leb_size);
	ubi_msg(ubi, "min./max. I/O unit sizes: %d/%d, sub-page size %d", ubi->min_io_size, ubi->max_write_size,
		ubi->hdrs_min_io_size);
	ubi_msg(ubi, "VID header offset: %d (aligned %d), data offset: %d", ubi->vid_hdr_offset,
		ubi->vid_hdr_aloffset, ubi->leb_start);
	ubi_msg(ubi, "good PEBs: %d, bad PEBs: %d, corrupted PEBs: %d", ubi->good_peb_count, ubi->bad_peb_count,
		ubi->corr_peb_count);
	ubi_msg(ubi, "user volume: %d, internal volumes: %d, max. volumes count: %d",
		ubi->vol_count - UBI_INT_VOL_COUNT, UBI_INT_VOL_COUNT, ubi->vtbl_slots);
	ubi_msg(ubi, "max/mean erase counter: %d/%d, WL threshold: %d, image sequence number: %u", ubi->max_ec,
		ubi->mean_ec, UBI_WL_THRESHOLD, ubi->image_seq);
	ubi_msg(ubi, "available PEBs: %d, total reserved PEBs: %d, PEBs reserved for bad PEB handling: %d",
		ubi->avail_pebs, ubi->rsvd_pebs, ubi->beb_rsvd_pebs);

	// Set before the wake-up, so the thread finds itself enabled the first time it runs.
	ubi->thread_enabled = 1;
	wake_up_process(ubi->bgt_thread);

	// Comes before the event, so that a listener can already look the device up by its number.
	ubi_devices[ubi_num] = ubi;
	ubi_notify_all(ubi, UBI_VOLUME_ADDED, nullptr);
	return ubi_num;

// Each label undoes one step and falls into the next, in the reverse order of the set-up; a new
// step needs its label at the matching place.
out_debugfs:
	dbgfs_dev_remove(ubi);
out_uif:
	uif_close(ubi);
out_detach:
	attach_undo_scan(ubi);
out_free:
	vfree(ubi->peb_buf);
	ubi->peb_buf = nullptr;
	put_device(&ubi->dev);
	return err;
}

int ubi_detach_mtd_dev(int ubi_num, int anyway)
{
	struct ubi_device *ubi;

	if ((unsigned int)ubi_num >= UBI_MAX_DEVICES)
		return -EINVAL;
	// This reference keeps the record in place while its state is examined.
	ubi = ubi_get_device(ubi_num);
	if (!ubi)
		return -EINVAL;

	spin_lock(&ubi_devices_lock);
	// Takes back the count that ubi_get_device() just added, leaving only other users: with one
	// volume open it goes 1, 2, 1 and the detach is refused. The reference on dev is kept for now.
	ubi->ref_count -= 1;
	if (ubi->ref_count) {
		if (!anyway) {
			spin_unlock(&ubi_devices_lock);
			// Only dev is put, as the count has been lowered already; ubi_put_device() would lower
			// it twice.
			put_device(&ubi->dev);
			return -EBUSY;
		}
		ubi_err(ubi, "%s reference count %d, destroy anyway", ubi->ubi_name, ubi->ref_count);
	}
	// Set in the same locked section that tested the count, so nobody can take a reference between
	// the two.
	ubi->dead = true;
	spin_unlock(&ubi_devices_lock);

	// Sent while the slot is still filled and everything still works, ahead of the removal event
	// further down.
	ubi_notify_all(ubi, UBI_VOLUME_SHUTDOWN, nullptr);

	spin_lock(&ubi_devices_lock);
	ubi_devices[ubi_num] = nullptr;
	spin_unlock(&ubi_devices_lock);
	// Returns the reference from ubi_get_device(). The one from device_initialize() still holds
	// the record through the teardown below.
	put_device(&ubi->dev);

	ubi_assert_check(ubi_num == ubi->ubi_num);
	// The volumes must still exist here, as the event carries their description.
	ubi_notify_all(ubi, UBI_VOLUME_REMOVED, nullptr);
	ubi_msg(ubi, "detaching mtd%d", ubi->mtd->index);

	// Stopped before the structures it might be working on are torn down.
	if (ubi->bgt_thread)
		kthread_stop(ubi->bgt_thread);

	dbgfs_dev_remove(ubi);
	uif_close(ubi);
	wl_close(ubi);
	// uif_close() has dealt with the user volumes; only the slot behind them is left.
	ubi_free_volumes_from(ubi, ubi->vtbl_slots);
	vfree(ubi->vtbl);
	ubi->vtbl = nullptr;
	vfree(ubi->peb_buf);
	ubi->peb_buf = nullptr;
	ubi_msg(ubi, "mtd%d is detached", ubi->mtd->index);
	// Ends the hold on the MTD device taken before the attach, after the last message that reads
	// its index.
	put_mtd_device(ubi->mtd);
	// The last of the detach's own references, and so the last use of ubi.
	put_device(&ubi->dev);
	return 0;
}

/* ---- Start-up ---- */

static bool mtd_is_ubi_partition(const struct mtd_info *mtd)
{
	// Used in opposite ways: ubi_mtd_add_notify() attaches only such partitions, while
	// ubi_auto_attach() leaves them alone.
	return mtd->dev.of_node && of_device_is_compatible(mtd->dev.of_node, "zelvo,ubi") > 0;
}

static void ubi_mtd_add_notify(struct mtd_info *mtd)
{
	if (!mtd_is_ubi_partition(mtd))
		return;
	// MTD runs its notifiers with its own table lock held, which is why the double-underscore
	// forms of get and put are used here.
	if (__get_mtd_device(mtd))
		return;
	mutex_lock(&ubi_devices_mutex);
	if (ubi_attach_mtd_dev(mtd, UBI_DEV_NUM_AUTO, 0, 0, false) < 0)
		__put_mtd_device(mtd);
	mutex_unlock(&ubi_devices_mutex);
}

static void ubi_mtd_remove_notify(struct mtd_info *) {}

static struct mtd_notifier ubi_mtd_notifier = {.add = ubi_mtd_add_notify, .remove = ubi_mtd_remove_notify,
					       .list = {}};

int __init ubi_init(void)
{
	// Comes first, because ubi_device_init() points each device at this class.
	int err = class_register(&ubi_class);

	if (err)
		return err;
	err = misc_register(&ubi_ctrl_cdev);
	if (err) {
		pr_err("UBI error: cannot register device\n");
		goto out_class;
	}
	ubi_wl_entry_slab = kmem_cache_create("ubi_wl_entry_slab", sizeof(struct ubi_wl_entry), 0, 0, nullptr);
	if (!ubi_wl_entry_slab) {
		err = -ENOMEM;
		goto out_dev_unreg;
	}
	err = dbgfs_root_create();
	if (err)
		goto out_slab;
	// A failure is only logged: UBI goes on without the block layer, and the start-up still
	// returns 0.
	err = ubiblock_init();
	if (err)
		pr_err("UBI error: block: cannot initialize, error %d\n", err);
	// Registered last: MTD calls the add hook at once for devices it already has, so an attach can
	// start inside this call and needs all of the above.
	register_mtd_user(&ubi_mtd_notifier);
	return 0;

out_slab:
	kmem_cache_destroy(ubi_wl_entry_slab);
	ubi_wl_entry_slab = nullptr;
out_dev_unreg:
	misc_deregister(&ubi_ctrl_cdev);
out_class:
	class_unregister(&ubi_class);
	pr_err("UBI error: cannot initialize UBI, error %d\n", err);
	return err;
}
device_initcall(ubi_init);

/* The partition "ubi", else "data", when it begins with an EC header and no tree node claims it. */
static void ubi_auto_attach(void)
{
	struct mtd_info *mtd = get_mtd_device_nm("ubi");
	u8 magic[4];
	size_t len = 0;
	loff_t offset = 0;
	int err;

	if (IS_ERR(mtd))
		mtd = get_mtd_device_nm("data");
	if (IS_ERR(mtd))
		return;
	if (mtd_is_ubi_partition(mtd))
		goto out_put;
	if (mtd_master_of(mtd)->block_isbad) {
		// Finds the first good block, where the header is looked for: with 128 KiB blocks and the
		// first two bad, offset ends at 262144.
		while (offset < (loff_t)mtd->size && mtd_block_isbad(mtd, offset))
			offset += mtd->erasesize;
		if (offset >= (loff_t)mtd->size) {
			pr_err("UBI error: Failed to find a non-bad block on mtd%d\n", mtd->index);
			goto out_put;
		}
	}
	err = mtd_read(mtd, offset, sizeof(magic), &len, magic);
	// -EUCLEAN means that bit flips were corrected, so the data read is good.
	if ((err && err != -EUCLEAN) || len != sizeof(magic)) {
		pr_err("UBI error: unable to read from mtd%d\n", mtd->index);
		goto out_put;
	}
	// Without this check a partition that merely has the right name, but holds something else,
	// would be attached.
	if (memcmp(magic, "UBI#", 4)) {
		pr_err("UBI error: no valid UBI magic found inside mtd%d\n", mtd->index);
		goto out_put;
	}
	if (mtd->type != MTD_TYPE_NOR && mtd->type != MTD_TYPE_NAND && mtd->type != MTD_TYPE_DATAFLASH &&
	    mtd->type != MTD_TYPE_MLC_NAND)
		goto out_put;

	mutex_lock(&ubi_devices_mutex);
	pr_notice("UBI: auto-attach mtd%d\n", mtd->index);
	err = ubi_attach_mtd_dev(mtd, UBI_DEV_NUM_AUTO, 0, 0, false);
	mutex_unlock(&ubi_devices_mutex);
	if (err < 0) {
		pr_err("UBI error: cannot attach mtd%d\n", mtd->index);
		goto out_put;
	}
	// Leaves without a put: the attached device now owns the reference.
	return;
out_put:
	put_mtd_device(mtd);
}

int __init ubi_init_attach(void)
{
	// Entries are independent of each other: one that can't be opened or attached is logged and
	// the loop goes on.
	for (int i = 0; i < mtd_devs; i++) {
		struct mtd_dev_param *p = &mtd_dev_param[i];
		struct mtd_info *mtd;
		int err;

		cond_resched();
		mtd = open_mtd_device(p->name);
		if (IS_ERR(mtd)) {
			pr_err("UBI error: cannot open mtd %s, error %d\n", p->name, (int)PTR_ERR(mtd));
			continue;
		}
		mutex_lock(&ubi_devices_mutex);
		// The parameter says "enable" while the attach takes "disable", hence the comparison with
		// 0.
		err = ubi_attach_mtd_dev(mtd, p->ubi_num, p->vid_hdr_offs, p->max_beb_per1024, p->enable_fm == 0);
		mutex_unlock(&ubi_devices_mutex);
		if (err < 0) {
			pr_err("UBI error: cannot attach mtd%d\n", mtd->index);
			put_mtd_device(mtd);
		}
	}
	// Depends on what was asked for, not on what worked: if "ubi.mtd" was given and each attach
	// failed, the named partitions are still not tried.
	if (!mtd_devs)
		ubi_auto_attach();
	return 0;
}
// Runs at a later level than ubi_init(), so the class, the slab and the drivers started by
// device_initcall() are there before the attaches.
late_initcall(ubi_init_attach);
