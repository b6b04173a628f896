// Generic EDAC devices: error reporters for hardware other than main
// memory, made of instances holding blocks, each with its own corrected
// and uncorrected counters and its own directory under
// /sys/devices/system/edac.
#include <zelvo/device.h>
#include <zelvo/edac.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/kobject.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/panic.h>
#include <zelvo/parse_integer.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>

// Keeps a table of non-memory error reporters, shows each in sysfs and polls those that supply a
// check routine. A driver allocates a record, which also creates its directory, fills in fields
// such as dev and edac_check, and then adds it; deletion reverses the add, and a separate free
// drops the last step's reference. The mutex covers list changes, the add path and every poll
// check, while the list is written with RCU primitives so that it can also be walked without the
// lock. Reports name an instance and a block by index and raise three counters: block, instance
// and device. Memory lifetime hangs on the device's kobject, on which every instance and block
// directory holds a reference.
static DEFINE_MUTEX(device_ctls_mutex);
static LIST_HEAD(edac_device_list);
// Counts indexes handed out; the next device gets the current value.
static atomic_t device_indexes = ATOMIC_INIT(0);

// The atomic increment returns the new value, so subtracting 1 gives the old one: the first caller
// gets 0, the second 1. Concurrent callers cannot receive the same number, and an index is not
// given back when its device goes away.
int edac_device_alloc_index(void) { return atomic_inc_return(&device_indexes) - 1; }

/* The device's directory and its files. */

#define to_ctl_info(k) container_of(k, struct edac_device_ctl_info, kobj)
// Works for a driver's own files as well as the control files here, because both are struct
// edac_dev_sysfs_attribute. Any other attribute type placed in the device's directory would make
// this compute a wrong address.
#define to_ctl_info_attr(a) container_of(a, struct edac_dev_sysfs_attribute, attr)

// Sysfs calls this for each file in the device's directory; it recovers the file's descriptor and
// the device record from the embedded members and hands over to the descriptor's own routine. A
// file without a show routine reads as -EIO.
static ssize_t edac_dev_ctl_info_show(struct kobject *kobj, struct attribute *attr, char *buffer)
{
	struct edac_dev_sysfs_attribute *a = to_ctl_info_attr(attr);
	if (a->show)
		return a->show(to_ctl_info(kobj), buffer);
	return -EIO;
}

// Mirrors the show path; a file with no store routine refuses the write with -EIO.
static ssize_t edac_dev_ctl_info_store(struct kobject *kobj, struct attribute *attr, const char *buffer,
				       size_t count)
{
	struct edac_dev_sysfs_attribute *a = to_ctl_info_attr(attr);
	if (a->store)
		return a->store(to_ctl_info(kobj), buffer, count);
	return -EIO;
}

static const struct sysfs_ops device_ctl_info_ops = {
	.show = edac_dev_ctl_info_show,
	.store = edac_dev_ctl_info_store,
};

static ssize_t edac_device_ctl_log_ue_show(struct edac_device_ctl_info *ctl_info, char *data)
{
	return sysfs_emit(data, "%u\n", ctl_info->log_ue);
}
// Base 0 accepts decimal, octal and 0x forms, and the result is folded to 0 or 1: "5" stores 1,
// while text that does not begin with a number parses as 0 and stores 0. Returning count reports
// the whole write as consumed, so the writer does not retry the rest.
static ssize_t edac_device_ctl_log_ue_store(struct edac_device_ctl_info *ctl_info, const char *data, size_t count)
{
	ctl_info->log_ue = simple_strtoul(data, nullptr, 0) != 0;
	return (ssize_t)count;
}
static ssize_t edac_device_ctl_log_ce_show(struct edac_device_ctl_info *ctl_info, char *data)
{
	return sysfs_emit(data, "%u\n", ctl_info->log_ce);
}
// Turns only the log lines on or off; the corrected counters keep rising either way.
static ssize_t edac_device_ctl_log_ce_store(struct edac_device_ctl_info *ctl_info, const char *data, size_t count)
{
	ctl_info->log_ce = simple_strtoul(data, nullptr, 0) != 0;
	return (ssize_t)count;
}
static ssize_t edac_device_ctl_panic_on_ue_show(struct edac_device_ctl_info *ctl_info, char *data)
{
	return sysfs_emit(data, "%u\n", ctl_info->panic_on_ue);
}
// Takes effect from the next uncorrected report, since the flag is read on each one.
static ssize_t edac_device_ctl_panic_on_ue_store(struct edac_device_ctl_info *ctl_info, const char *data,
						 size_t count)
{
	ctl_info->panic_on_ue = simple_strtoul(data, nullptr, 0) != 0;
	return (ssize_t)count;
}
static ssize_t edac_device_ctl_poll_msec_show(struct edac_device_ctl_info *ctl_info, char *data)
{
	return sysfs_emit(data, "%u\n", ctl_info->poll_msec);
}

// Declared early because the poll_msec store needs it, while the polling code it belongs to comes
// further down.
static void edac_device_reset_delay_period(struct edac_device_ctl_info *edac_dev, unsigned long msec);

static ssize_t edac_device_ctl_poll_msec_store(struct edac_device_ctl_info *ctl_info, const char *data,
					       size_t count)
{
	// 0 is allowed: the device is then checked on every pass.
	edac_device_reset_delay_period(ctl_info, simple_strtoul(data, nullptr, 0));
	return (ssize_t)count;
}

// Builds the descriptor of one control file, readable by everybody and writable by its owner. The
// stringified name becomes the file name, so CTL_INFO_ATTR(log_ue, ...) defines
// attr_ctl_info_log_ue for a file called "log_ue".
#define CTL_INFO_ATTR(_name, _show, _store) \
	static struct edac_dev_sysfs_attribute attr_ctl_info_##_name = {{#_name, 0644}, _show, _store}

CTL_INFO_ATTR(panic_on_ue, edac_device_ctl_panic_on_ue_show, edac_device_ctl_panic_on_ue_store);
CTL_INFO_ATTR(log_ue, edac_device_ctl_log_ue_show, edac_device_ctl_log_ue_store);
CTL_INFO_ATTR(log_ce, edac_device_ctl_log_ce_show, edac_device_ctl_log_ce_store);
CTL_INFO_ATTR(poll_msec, edac_device_ctl_poll_msec_show, edac_device_ctl_poll_msec_store);

// Both creation and removal walk this table, so a control file added here is handled on both
// paths.
static struct edac_dev_sysfs_attribute *device_ctrl_attr[] = {
	&attr_ctl_info_log_ue,
	&attr_ctl_info_log_ce,
	&attr_ctl_info_panic_on_ue,
	&attr_ctl_info_poll_msec,
};

// The last reference to the device's directory frees the whole record.
static void edac_device_ctrl_master_release(struct kobject *kobj)
{
	// The kobject is embedded in the record, so the record itself must be freed last, after the
	// arrays that its pointers lead to. Arrays that were not allocated are null, which kfree
	// ignores.
	struct edac_device_ctl_info *edac_dev = to_ctl_info(kobj);

	kfree(edac_dev->pvt_info);
	kfree(edac_dev->attribs);
	kfree(edac_dev->blocks);
	kfree(edac_dev->instances);
	kfree(edac_dev);
}

static const struct kobj_type ktype_device_ctrl = {
	.release = edac_device_ctrl_master_release,
	.sysfs_ops = &device_ctl_info_ops,
};

// Called from allocation, not from the add step, so the directory exists before the device is
// registered. The two kinds of failure differ for the caller: without a bus root the kobject is
// still uninitialised, while after a failed kobject_add it is initialised and must be dropped with
// kobject_put.
int edac_device_register_sysfs_main_kobj(struct edac_device_ctl_info *edac_dev)
{
	edac_dev->edac_subsys = edac_get_sysfs_subsys();

	struct device *dev_root = bus_get_dev_root(edac_dev->edac_subsys);
	if (!dev_root)
		return -ENODEV;

	kobject_init(&edac_dev->kobj, &ktype_device_ctrl);
	int err = kobject_add(&edac_dev->kobj, &dev_root->kobj, "%s", edac_dev->name);
	// bus_get_dev_root took a reference on the root device. A successful kobject_add holds its own
	// reference on the parent, so this one can go whether or not the add worked.
	put_device(dev_root);
	if (err)
		return err;
	kobject_uevent(&edac_dev->kobj, KOBJ_ADD);
	return 0;
}

// Drops the reference that kobject_init created. The record is freed now only if no instance or
// block still holds the directory; otherwise the last of their releases frees it.
void edac_device_unregister_sysfs_main_kobj(struct edac_device_ctl_info *edac_dev)
{
	kobject_put(&edac_dev->kobj);
}

/* Instances and blocks. */

#define to_instance(k) container_of(k, struct edac_device_instance, kobj)
#define to_block(k) container_of(k, struct edac_device_block, kobj)

// Counter files of an instance or a block: which counter.
struct counter_attribute {
	struct attribute attr;
	bool ue;
};

// One routine serves both files: the descriptor's ue flag picks the counter. An instance directory
// has no files but these two, so the container_of on the attribute holds.
static ssize_t instance_show(struct kobject *kobj, struct attribute *attr, char *buffer)
{
	struct counter_attribute *a = container_of(attr, struct counter_attribute, attr);
	struct edac_device_instance *instance = to_instance(kobj);
	return sysfs_emit(buffer, "%u\n", a->ue ? instance->counters.ue_count : instance->counters.ce_count);
}

// The counter files have mode 0444, and a write that still gets this far is refused.
static ssize_t instance_store(struct kobject *kobj, struct attribute *attr, const char *buffer, size_t count)
{
	return -EIO;
}

static const struct sysfs_ops device_instance_ops = {.show = instance_show, .store = instance_store};

static struct counter_attribute attr_ce_count = {{"ce_count", 0444}, false};
static struct counter_attribute attr_ue_count = {{"ue_count", 0444}, true};
// The counter descriptors are shared by all instances and blocks; which object is meant comes from
// the kobject, not from the attribute. The null entry ends the list.
static struct attribute *counter_attrs[] = {&attr_ce_count.attr, &attr_ue_count.attr, nullptr};
static const struct attribute_group counter_group = {.attrs = counter_attrs};
static const struct attribute_group *counter_groups[] = {&counter_group, nullptr};

// Each instance and block holds a reference on the device's directory.
static void edac_device_ctrl_instance_release(struct kobject *kobj)
{
	kobject_put(&to_instance(kobj)->ctl->kobj);
}

// The default group makes kobject_add create ce_count and ue_count together with the directory, so
// no separate calls are needed for them.
static const struct kobj_type ktype_instance_ctrl = {
	.release = edac_device_ctrl_instance_release,
	.sysfs_ops = &device_instance_ops,
	.default_groups = counter_groups,
};

// A block directory mixes two descriptor types, so the shared counter files are told apart by
// address first. Only then may the attribute be treated as a driver's block attribute; doing this
// for a counter file would read a show pointer from unrelated memory.
static ssize_t block_show(struct kobject *kobj, struct attribute *attr, char *buffer)
{
	struct edac_device_block *block = to_block(kobj);

	if (attr == &attr_ce_count.attr)
		return sysfs_emit(buffer, "%u\n", block->counters.ce_count);
	if (attr == &attr_ue_count.attr)
		return sysfs_emit(buffer, "%u\n", block->counters.ue_count);
	struct edac_dev_sysfs_block_attribute *a = container_of(attr, struct edac_dev_sysfs_block_attribute, attr);
	if (a->show)
		return a->show(kobj, attr, buffer);
	return -EIO;
}

// Keeps the same order of tests as block_show, for the same reason: the counter files have no
// store pointer to look up.
static ssize_t block_store(struct kobject *kobj, struct attribute *attr, const char *buffer, size_t count)
{
	if (attr == &attr_ce_count.attr || attr == &attr_ue_count.attr)
		return -EIO;
	struct edac_dev_sysfs_block_attribute *a = container_of(attr, struct edac_dev_sysfs_block_attribute, attr);
	if (a->store)
		return a->store(kobj, attr, buffer, count);
	return -EIO;
}

static const struct sysfs_ops device_block_ops = {.show = block_show, .store = block_store};

// Reaches the device through block->instance->ctl, links set during allocation. They stay valid
// here because the device's memory cannot go before this reference is dropped.
static void edac_device_ctrl_block_release(struct kobject *kobj)
{
	kobject_put(&to_block(kobj)->instance->ctl->kobj);
}

static const struct kobj_type ktype_block_ctrl = {
	.release = edac_device_ctrl_block_release,
	.sysfs_ops = &device_block_ops,
	.default_groups = counter_groups,
};

// Makes the block's directory under its instance, then adds the driver's files to it. On failure
// it cleans up after itself, so the caller must undo only the blocks created earlier.
static int edac_device_create_block(struct edac_device_ctl_info *edac_dev, struct edac_device_instance *instance,
				    struct edac_device_block *block)
{
	// The block's release drops this.
	kobject_get(&edac_dev->kobj);
	// From this point the kobject must be disposed of with kobject_put, even if adding it fails,
	// so that its release routine runs.
	kobject_init(&block->kobj, &ktype_block_ctrl);
	int err = kobject_add(&block->kobj, &instance->kobj, "%s", block->name);
	if (err) {
		// The release drops the reference taken above.
		kobject_put(&block->kobj);
		return err;
	}

	for (int i = 0; i < block->nr_attribs; i++) {
		err = sysfs_create_file(&block->kobj, &block->block_attributes[i].attr);
		if (err)
			goto err_on_attrib;
	}
	// Announced only after all files exist, so a listener woken by the event finds the directory
	// complete.
	kobject_uevent(&block->kobj, KOBJ_ADD);
	return 0;

err_on_attrib:
	// Dropping the only reference removes the directory along with any files already made in it,
	// so the loop needs no unwinding of its own.
	kobject_put(&block->kobj);
	return err;
}

// Removes the driver's files, then drops the block's initial reference; the two counter files go
// with the directory.
static void edac_device_delete_block(struct edac_device_block *block)
{
	for (int i = 0; i < block->nr_attribs; i++)
		sysfs_remove_file(&block->kobj, &block->block_attributes[i].attr);
	kobject_put(&block->kobj);
}

// Creates the instance directory before its blocks, which need it as their parent. Either the
// instance and all its blocks exist on return, or nothing of it is left.
static int edac_device_create_instance(struct edac_device_ctl_info *edac_dev, int idx)
{
	struct edac_device_instance *instance = &edac_dev->instances[idx];
	u32 i, j;

	// The instance's release drops this.
	kobject_get(&edac_dev->kobj);
	kobject_init(&instance->kobj, &ktype_instance_ctrl);
	int err = kobject_add(&instance->kobj, &edac_dev->kobj, "%s", instance->name);
	if (err) {
		kobject_put(&instance->kobj);
		return err;
	}

	for (i = 0; i < instance->nr_blocks; i++) {
		err = edac_device_create_block(edac_dev, instance, &instance->blocks[i]);
		if (err) {
			// Block i has already undone itself, so only the earlier ones are deleted: if block 2
			// fails, blocks 0 and 1 go, and then the instance.
			for (j = 0; j < i; j++)
				edac_device_delete_block(&instance->blocks[j]);
			kobject_put(&instance->kobj);
			return err;
		}
	}
	kobject_uevent(&instance->kobj, KOBJ_ADD);
	return 0;
}

// Blocks go first because each one's directory lies inside the instance's and holds a reference on
// it.
static void edac_device_delete_instance(struct edac_device_ctl_info *edac_dev, int idx)
{
	struct edac_device_instance *instance = &edac_dev->instances[idx];

	for (u32 i = 0; i < instance->nr_blocks; i++)
		edac_device_delete_block(&instance->blocks[i]);
	kobject_put(&instance->kobj);
}

static int edac_device_create_instances(struct edac_device_ctl_info *edac_dev)
{
	for (u32 i = 0; i < edac_dev->nr_instances; i++) {
		int err = edac_device_create_instance(edac_dev, (int)i);
		if (err) {
			// The test reads i before lowering it, so a failure at instance 2 deletes 1 and then
			// 0. The loop ends on the test with i at 0, and the unsigned wraparound that follows
			// is not used as an index.
			while (i-- > 0)
				edac_device_delete_instance(edac_dev, (int)i);
			return err;
		}
	}
	return 0;
}

static void edac_device_delete_instances(struct edac_device_ctl_info *edac_dev)
{
	for (u32 i = 0; i < edac_dev->nr_instances; i++)
		edac_device_delete_instance(edac_dev, (int)i);
}

// n_driver is the number of driver files that were really created. The control files are removed
// as a full set, even when their creation stopped part way.
static void edac_device_remove_main_files(struct edac_device_ctl_info *edac_dev, int n_driver)
{
	for (int i = 0; i < n_driver; i++)
		sysfs_remove_file(&edac_dev->kobj, &edac_dev->sysfs_attributes[i].attr);
	for (auto *a : device_ctrl_attr)
		sysfs_remove_file(&edac_dev->kobj, &a->attr);
}

// Fills the directory made at allocation: driver files, control files, the link to the hardware
// device, then the instances. Each failure label undoes what came before it. The dev pointer must
// be set by now, since the link goes to its kobject.
int edac_device_create_sysfs(struct edac_device_ctl_info *edac_dev)
{
	struct kobject *edac_kobj = &edac_dev->kobj;
	int n_driver = 0, err;

	// The driver's files first, in its order.
	if (edac_dev->sysfs_attributes) {
		// The driver's array ends with an entry whose name is null. After a failure n_driver holds
		// the count of files made: if the third one fails it is 2, and entries 0 and 1 are
		// removed.
		for (; edac_dev->sysfs_attributes[n_driver].attr.name; n_driver++) {
			err = sysfs_create_file(edac_kobj, &edac_dev->sysfs_attributes[n_driver].attr);
			if (err)
				goto err_files;
		}
	}
	for (auto *a : device_ctrl_attr) {
		err = sysfs_create_file(edac_kobj, &a->attr);
		if (err)
			goto err_files;
	}

	err = sysfs_create_link(edac_kobj, &edac_dev->dev->kobj, "device");
	if (err)
		goto err_files;

	err = edac_device_create_instances(edac_dev);
	if (err)
		goto err_link;
	return 0;

err_link:
	sysfs_remove_link(&edac_dev->kobj, "device");
err_files:
	edac_device_remove_main_files(edac_dev, n_driver);
	return err;
}

// Counts the driver's files again from the null-named end entry, so the array must still be in
// place and unchanged since the add. The device's own directory stays until
// edac_device_free_ctl_info.
void edac_device_remove_sysfs(struct edac_device_ctl_info *edac_dev)
{
	int n_driver = 0;

	if (edac_dev->sysfs_attributes)
		while (edac_dev->sysfs_attributes[n_driver].attr.name)
			n_driver++;
	edac_device_remove_main_files(edac_dev, n_driver);
	sysfs_remove_link(&edac_dev->kobj, "device");
	edac_device_delete_instances(edac_dev);
}

/* Allocation, registration and reports. */

struct edac_device_ctl_info *edac_device_alloc_ctl_info(unsigned int pvt_sz, const char *dev_name,
							unsigned int nr_instances, const char *blk_name,
							unsigned int nr_blocks, unsigned int off_val,
							struct edac_dev_sysfs_block_attribute *attrib_templates,
							unsigned int nr_attrib, int device_index)
{
	// Zeroed memory matters here: the error path frees every pointer whether set or not,
	// panic_on_ue starts off, and a poll_msec left at 0 later selects the default interval.
	struct edac_device_ctl_info *dev_ctl = (struct edac_device_ctl_info *)kzalloc(sizeof(*dev_ctl), GFP_KERNEL);
	if (!dev_ctl)
		return nullptr;

	struct edac_device_instance *dev_inst =
		(struct edac_device_instance *)kcalloc(nr_instances, sizeof(*dev_inst), GFP_KERNEL);
	if (!dev_inst)
		goto free;
	dev_ctl->instances = dev_inst;

	{
		// All blocks of all instances share one array, so a single kfree releases them. The cast
		// widens the product before multiplying, as it does for the attribute array below.
		struct edac_device_block *dev_blk = (struct edac_device_block *)kcalloc(
			(size_t)nr_instances * nr_blocks, sizeof(*dev_blk), GFP_KERNEL);
		if (!dev_blk)
			goto free;
		dev_ctl->blocks = dev_blk;

		struct edac_dev_sysfs_block_attribute *dev_attrib = nullptr;
		if (nr_attrib) {
			dev_attrib = (struct edac_dev_sysfs_block_attribute *)kcalloc(
				(size_t)nr_attrib * nr_instances * nr_blocks, sizeof(*dev_attrib), GFP_KERNEL);
			if (!dev_attrib)
				goto free;
			dev_ctl->attribs = dev_attrib;
		}
		if (pvt_sz) {
			dev_ctl->pvt_info = kzalloc(pvt_sz, GFP_KERNEL);
			if (!dev_ctl->pvt_info)
				goto free;
		}

		dev_ctl->dev_idx = device_index;
		dev_ctl->nr_instances = nr_instances;
		dev_ctl->log_ce = 1;
		dev_ctl->log_ue = 1;
		snprintf(dev_ctl->name, sizeof(dev_ctl->name), "%s", dev_name);

		// Cuts the shared arrays into slices. With 2 blocks per instance, instance 1 starts at
		// dev_blk[2]. Names come from the prefix and the number: "cpu" gives "cpu0", "cpu1".
		for (unsigned int instance = 0; instance < nr_instances; instance++) {
			struct edac_device_instance *inst = &dev_inst[instance];
			inst->ctl = dev_ctl;
			inst->nr_blocks = nr_blocks;
			struct edac_device_block *blk_p = &dev_blk[instance * nr_blocks];
			inst->blocks = blk_p;
			snprintf(inst->name, sizeof(inst->name), "%s%u", dev_name, instance);

			for (unsigned int block = 0; block < nr_blocks; block++) {
				struct edac_device_block *blk = &blk_p[block];
				blk->instance = inst;
				// off_val shifts only the visible number, not the array index: with blk_name "L",
				// off_val 1 and 2 blocks, the names are "L1" and "L2", but reports still use block
				// numbers 0 and 1.
				snprintf(blk->name, sizeof(blk->name), "%s%d", blk_name, (int)(block + off_val));
				if (!attrib_templates)
					continue;
				blk->nr_attribs = (int)nr_attrib;
				// Each block gets its own run of nr_attrib entries. With 2 blocks per instance and
				// 3 attributes, instance 1 block 1 starts at (1 * 2 + 1) * 3 = 9 and owns entries
				// 9 to 11.
				struct edac_dev_sysfs_block_attribute *attrib_p =
					&dev_attrib[(size_t)(instance * nr_blocks + block) * nr_attrib];
				blk->block_attributes = attrib_p;
				// The templates are copied per block rather than shared, so that each copy can
				// carry a pointer to its own block and a driver's routine can find it from the
				// attribute alone.
				for (unsigned int attr = 0; attr < nr_attrib; attr++) {
					attrib_p[attr].attr = attrib_templates[attr].attr;
					attrib_p[attr].show = attrib_templates[attr].show;
					attrib_p[attr].store = attrib_templates[attr].store;
					attrib_p[attr].block = blk;
				}
			}
		}
	}

	dev_ctl->op_state = OP_ALLOC;

	// From here on the directory's release frees everything.
	if (edac_device_register_sysfs_main_kobj(dev_ctl)) {
		// An initialised kobject means that kobject_add failed, and the put frees everything
		// through the release routine; falling through to the label as well would free it twice.
		// Otherwise the release cannot run yet, and the memory is freed by hand.
		if (dev_ctl->kobj.state_initialized) {
			kobject_put(&dev_ctl->kobj);
			return nullptr;
		}
		goto free;
	}
	return dev_ctl;

free:
	kfree(dev_ctl->pvt_info);
	kfree(dev_ctl->attribs);
	kfree(dev_ctl->blocks);
	kfree(dev_ctl->instances);
	kfree(dev_ctl);
	return nullptr;
}

// Call this after edac_device_del_device if the device was added, since it neither unlinks the
// record nor stops its poll.
void edac_device_free_ctl_info(struct edac_device_ctl_info *ctl_info)
{
	edac_device_unregister_sysfs_main_kobj(ctl_info);
}

// Compares device pointers, not names. Both paths to it hold device_ctls_mutex, which keeps the
// list still during the walk.
static struct edac_device_ctl_info *find_edac_device_by_dev(struct device *dev)
{
	struct edac_device_ctl_info *edac_dev;

	list_for_each_entry(edac_dev, &edac_device_list, link)
		if (edac_dev->dev == dev)
			return edac_dev;
	return nullptr;
}

// Refuses a second record for the same device or the same index, and otherwise keeps the list in
// rising dev_idx order. Returns 1 on refusal, with the list unchanged.
static int add_edac_dev_to_global_list(struct edac_device_ctl_info *edac_dev)
{
	struct edac_device_ctl_info *rover = find_edac_device_by_dev(edac_dev->dev);
	if (rover) {
		printk(KERN_WARNING "EDAC MC: %s (%s) %s %s already assigned %d\n", dev_name(rover->dev),
		       rover->dev_name, rover->mod_name, rover->ctl_name, rover->dev_idx);
		return 1;
	}

	// The list head is the default place, and adding before the head means at the end. With
	// indexes 0, 2, 5 in the list, 3 stops at 5 and goes in front of it, while 7 finds no larger
	// entry and goes last.
	struct list_head *insert_before = &edac_device_list;
	list_for_each_entry(rover, &edac_device_list, link) {
		if (rover->dev_idx >= edac_dev->dev_idx) {
			if (rover->dev_idx == edac_dev->dev_idx) {
				printk(KERN_WARNING "EDAC MC: bug in low-level driver: attempt to assign\n"
						    "    duplicate dev_idx %d in %s()\n",
				       rover->dev_idx, "add_edac_dev_to_global_list");
				return 1;
			}
			insert_before = &rover->link;
			break;
		}
	}
	list_add_tail_rcu(&edac_dev->link, insert_before);
	return 0;
}

static void del_edac_device_from_global_list(struct edac_device_ctl_info *edac_device)
{
	list_del_rcu(&edac_device->link);
	// Lockless readers may still walk past it.
	synchronize_rcu();
	// Only after the grace period may the links be reset: a reader still standing on this entry
	// needs its old next pointer to go on.
	INIT_LIST_HEAD(&edac_device->link);
}

// One poll pass, which then queues the next. Holding the mutex keeps the check from overlapping an
// add or a deletion, so edac_check must not call back into those functions.
static void edac_device_workq_function(struct work_struct *work_req)
{
	struct delayed_work *d_work = to_delayed_work(work_req);
	struct edac_device_ctl_info *edac_dev = container_of(d_work, struct edac_device_ctl_info, work);

	mutex_lock(&device_ctls_mutex);
	if (edac_dev->op_state == OP_OFFLINE) {
		mutex_unlock(&device_ctls_mutex);
		// Leaving without queueing again is what ends the chain of polls once the device is
		// offline.
		return;
	}
	if (edac_dev->op_state == OP_RUNNING_POLL && edac_dev->edac_check)
		edac_dev->edac_check(edac_dev);
	mutex_unlock(&device_ctls_mutex);

	// The delay is read afresh on each pass, so a new interval written to poll_msec also holds for
	// later polls. The wait counts from the end of the check, not from its start.
	edac_queue_work(&edac_dev->work, edac_poll_delay(edac_dev->poll_msec, edac_dev->delay));
}

static void edac_device_workq_setup(struct edac_device_ctl_info *edac_dev, unsigned int msec)
{
	edac_dev->poll_msec = msec;
	edac_dev->delay = msecs_to_jiffies(msec);
	// The work item must be initialised before it is first queued. This happens only for devices
	// with a check routine, so the others have no usable work item.
	INIT_DELAYED_WORK(&edac_dev->work, edac_device_workq_function);
	edac_dev->work.timer.flags |= TIMER_IRQSAFE;
	edac_queue_work(&edac_dev->work, edac_poll_delay(msec, edac_dev->delay));
}

static void edac_device_reset_delay_period(struct edac_device_ctl_info *edac_dev, unsigned long msec)
{
	edac_dev->poll_msec = (unsigned int)msec;
	edac_dev->delay = msecs_to_jiffies((unsigned int)msec);
	// The state test protects the work item: the poll_msec file also exists for interrupt-driven
	// devices, and appears before polling is set up, when the work is not initialised. In those
	// cases only the numbers are stored. For a polling device the pending wait is replaced at
	// once.
	if (edac_dev->op_state == OP_RUNNING_POLL)
		edac_mod_work(&edac_dev->work, edac_poll_delay(edac_dev->poll_msec, edac_dev->delay));
}

// Registers a record whose dev, names and optional edac_check the driver has filled in. Returns 0
// on success and 1, not an error code, on failure, when the record is unlinked again but still
// belongs to the caller.
int edac_device_add_device(struct edac_device_ctl_info *edac_dev)
{
	mutex_lock(&device_ctls_mutex);
	if (add_edac_dev_to_global_list(edac_dev))
		goto fail0;

	edac_dev->start_time = jiffies;

	if (edac_device_create_sysfs(edac_dev)) {
		printk(KERN_WARNING "EDAC DEVICE%d: failed to create sysfs device\n", edac_dev->dev_idx);
		goto fail1;
	}

	// The presence of a check routine decides the mode. The state is set before the first poll is
	// queued, and that poll waits on the mutex until registration is finished. An interval of 0
	// becomes 1000 ms here.
	if (edac_dev->edac_check) {
		edac_dev->op_state = OP_RUNNING_POLL;
		edac_device_workq_setup(edac_dev, edac_dev->poll_msec ? edac_dev->poll_msec : 1000);
	} else {
		edac_dev->op_state = OP_RUNNING_INTERRUPT;
	}

	printk(KERN_INFO "EDAC DEVICE%d: Giving out device to module %s controller %s: DEV %s (%s)\n",
	       edac_dev->dev_idx, edac_dev->mod_name, edac_dev->ctl_name, edac_dev->dev_name,
	       edac_op_state_name(edac_dev->op_state));
	mutex_unlock(&device_ctls_mutex);
	return 0;

fail1:
	del_edac_device_from_global_list(edac_dev);
fail0:
	mutex_unlock(&device_ctls_mutex);
	return 1;
}

// Takes the device out of service and returns its record, or null if none is registered for dev.
// The record is not freed: its private data stays readable until the caller passes it to
// edac_device_free_ctl_info.
struct edac_device_ctl_info *edac_device_del_device(struct device *dev)
{
	mutex_lock(&device_ctls_mutex);
	struct edac_device_ctl_info *edac_dev = find_edac_device_by_dev(dev);
	if (!edac_dev) {
		mutex_unlock(&device_ctls_mutex);
		return nullptr;
	}
	// Offline before the poll stops: a poll that starts now does nothing.
	edac_dev->op_state = OP_OFFLINE;
	del_edac_device_from_global_list(edac_dev);
	mutex_unlock(&device_ctls_mutex);

	// Stopping waits for a poll that is already running, and that poll takes device_ctls_mutex.
	// Doing this before the unlock above could therefore deadlock.
	if (edac_dev->edac_check) {
		edac_dev->op_state = OP_OFFLINE;
		edac_stop_work(&edac_dev->work);
	}

	// Comes after the poll has been stopped, so that a check does not run while the directories
	// are being taken down.
	edac_device_remove_sysfs(edac_dev);

	printk(KERN_INFO "EDAC MC: Removed device %d for %s %s: DEV %s\n", edac_dev->dev_idx, edac_dev->mod_name,
	       edac_dev->ctl_name, edac_dev->dev_name);
	return edac_dev;
}

// The block the report names, or null after the out-of-range line.
static struct edac_device_block *report_block(struct edac_device_ctl_info *edac_dev, int inst_nr, int block_nr)
{
	if (inst_nr < 0 || (u32)inst_nr >= edac_dev->nr_instances) {
		printk(KERN_ERR "EDAC DEVICE%d: INTERNAL ERROR: 'instance' out of range (%d >= %d)\n",
		       edac_dev->dev_idx, inst_nr, (int)edac_dev->nr_instances);
		return nullptr;
	}
	struct edac_device_instance *instance = &edac_dev->instances[inst_nr];
	// The limit is that of the chosen instance, so the instance number has to be proved good
	// first. With 4 blocks, 0 to 3 pass and 4 is refused.
	if (block_nr < 0 || (u32)block_nr >= instance->nr_blocks) {
		printk(KERN_ERR "EDAC DEVICE%d: INTERNAL ERROR: instance %d 'block' out of range (%d >= %d)\n",
		       edac_dev->dev_idx, inst_nr, block_nr, (int)instance->nr_blocks);
		return nullptr;
	}
	return &instance->blocks[block_nr];
}

// Adds count corrected errors at once. A zero count or an index out of range leaves all counters
// untouched, so the three levels rise together or not at all.
void edac_device_handle_ce_count(struct edac_device_ctl_info *edac_dev, unsigned int count, int inst_nr,
				 int block_nr, const char *msg)
{
	if (!count)
		return;
	struct edac_device_block *block = report_block(edac_dev, inst_nr, block_nr);
	if (!block)
		return;
	struct edac_device_instance *instance = block->instance;

	// Three errors on one block add 3 to the block, its instance and the device, so an instance's
	// figure also covers its other blocks.
	block->counters.ce_count += count;
	instance->counters.ce_count += count;
	edac_dev->counters.ce_count += count;

	if (edac_dev->log_ce)
		printk(KERN_WARNING "EDAC DEVICE%d: CE: %s instance: %s block: %s count: %d '%s'\n", edac_dev->dev_idx,
		       edac_dev->ctl_name, instance->name, block->name, (int)count, msg);
}

// Follows the corrected path with the uncorrected counters, and may end in a panic.
void edac_device_handle_ue_count(struct edac_device_ctl_info *edac_dev, unsigned int count, int inst_nr,
				 int block_nr, const char *msg)
{
	if (!count)
		return;
	struct edac_device_block *block = report_block(edac_dev, inst_nr, block_nr);
	if (!block)
		return;
	struct edac_device_instance *instance = block->instance;

	block->counters.ue_count += count;
	instance->counters.ue_count += count;
	edac_dev->counters.ue_count += count;

	if (edac_dev->log_ue)
		printk(KERN_EMERG "EDAC DEVICE%d: UE: %s instance: %s block: %s count: %d '%s'\n", edac_dev->dev_idx,
		       edac_dev->ctl_name, instance->name, block->name, (int)count, msg);
	// Tested apart from log_ue, so switching the log line off does not prevent the panic. The
	// counters and the log line come first because panic does not return.
	if (edac_dev->panic_on_ue)
		panic("EDAC %s: UE instance: %s block %s count: %d '%s'\n", edac_dev->ctl_name, instance->name,
		      block->name, (int)count, msg);
}
