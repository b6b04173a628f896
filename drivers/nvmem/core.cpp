// Non-volatile memories: providers on the "nvmem" bus with raw access
// around keep-out ranges and a write-protect line, device lookups, and the
// named cells consumers read and write.
#include "internals.h"

#include <zelvo/bitops.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/gpio/consumer.h>
#include <zelvo/idr.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/kstrtox.h>
#include <zelvo/module.h>
#include <zelvo/module_ref.h>
#include <zelvo/mutex.h>
#include <zelvo/notifier.h>
#include <zelvo/of.h>
#include <zelvo/printk.h>
#include <zelvo/property.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>

// Registers memory devices and gives other drivers access to them, raw or through named cells.
// nvmem_register builds the device, collects its cells from the config, board tables, devicetree
// and layouts, and announces it to notifiers. A consumer lookup takes a device reference, a module
// pin and a registration reference, so teardown waits for the last of the provider and its
// consumers. A cell read goes through nvmem_raw_read to the provider's callback, then through bit
// shifting and the cell's post_read; a cell write merges a bit field with the stored bits first.
static DEFINE_IDA(nvmem_ids);
// Guards the cells lists of the devices. It is taken while nvmem_tables_lock or nvmem_lookups_lock
// is held, so code holding it must not take either of those.
DEFINE_MUTEX(nvmem_cells_lock);
// The callbacks of a blocking chain may sleep, so events are sent from sleepable context.
static BLOCKING_NOTIFIER_HEAD(nvmem_events);

static DEFINE_MUTEX(nvmem_tables_lock);
static LIST_HEAD(nvmem_table_list);
static DEFINE_MUTEX(nvmem_lookups_lock);
static LIST_HEAD(nvmem_lookups);

const struct bus_type nvmem_bus_type = {.name = "nvmem"};

static const char *const nvmem_kind_names[] = {
	[NVMEM_KIND_UNKNOWN] = "Unknown", [NVMEM_KIND_EEPROM] = "EEPROM",
	[NVMEM_KIND_OTP] = "OTP",	  [NVMEM_KIND_BATTERY_BACKED] = "Battery backed",
	[NVMEM_KIND_FRAM] = "FRAM",
};

// ---- Raw access ----

static int __nvmem_reg_read(struct nvmem_device *nvmem, unsigned int offset, void *val, size_t bytes)
{
	if (nvmem->read_op)
		return nvmem->read_op(nvmem->priv, offset, val, bytes);
	return -EINVAL;
}

// Every write lowers the protection line first and raises it after, also
// when the write fails.
static int __nvmem_reg_write(struct nvmem_device *nvmem, unsigned int offset, void *val, size_t bytes)
{
	int ret;

	// Refused before the protection line is touched, so a device without a write callback is not
	// unprotected even briefly.
	if (!nvmem->write_op)
		return -EINVAL;
	// The cansleep form allows GPIOs behind slow buses, so writes must not come from atomic
	// context.
	gpiod_set_value_cansleep(nvmem->wp_gpio, 0);
	ret = nvmem->write_op(nvmem->priv, offset, val, bytes);
	gpiod_set_value_cansleep(nvmem->wp_gpio, 1);
	return ret;
}

// Splits a request at the keep-out ranges and passes just the parts between them to the provider.
// With a range of 4 to 8, a read of 8 bytes at offset 2 fetches bytes 2 and 3, fills four bytes,
// then fetches 8 and 9. It relies on the ranges being sorted and disjoint, which
// nvmem_validate_keepouts checks at registration.
static int nvmem_access_with_keepouts(struct nvmem_device *nvmem, unsigned int offset, void *val, size_t bytes,
				      bool write)
{
	unsigned int end = offset + (unsigned int)bytes;
	unsigned int kend, ksize;
	const struct nvmem_keepout_range *keepout = nvmem->keepouts;
	const struct nvmem_keepout_range *keepoutend = keepout + nvmem->keepout_count;
	u8 *buf = (u8 *)val;
	int rc;

	// Ranges wholly before the request play no part.
	while (keepout < keepoutend && keepout->end <= offset)
		keepout++;

	while (offset < end && keepout < keepoutend) {
		if (offset < keepout->start) {
			kend = min(end, keepout->start);
			ksize = kend - offset;
			rc = write ? __nvmem_reg_write(nvmem, offset, buf, ksize)
				   : __nvmem_reg_read(nvmem, offset, buf, ksize);
			// Pieces before the failing one have already been transferred; a failed write is not
			// rolled back.
			if (rc)
				return rc;
			buf += ksize;
			offset += ksize;
		}
		// The part of the range inside the request: filled on reads, skipped on writes.
		kend = min(end, keepout->end);
		// Zero when the request ended before the range: for bytes 0 to 2 and a range of 4 to 8,
		// offset and kend are both 2 here.
		ksize = kend - offset;
		if (!write)
			memset(buf, keepout->fill, ksize);
		buf += ksize;
		offset += ksize;
		keepout++;
	}
	// What remains lies behind the last range that matters, so one plain access finishes it.
	if (offset < end) {
		ksize = end - offset;
		return write ? __nvmem_reg_write(nvmem, offset, buf, ksize)
			     : __nvmem_reg_read(nvmem, offset, buf, ksize);
	}
	// Reached when the request ended at or inside a range. A request wholly within one succeeds
	// without calling the provider: a read returns the fill byte, a write discards the data.
	return 0;
}

int nvmem_raw_read(struct nvmem_device *nvmem, unsigned int offset, void *val, size_t bytes)
{
	if (!nvmem->keepout_count)
		return __nvmem_reg_read(nvmem, offset, val, bytes);
	return nvmem_access_with_keepouts(nvmem, offset, val, bytes, false);
}

int nvmem_raw_write(struct nvmem_device *nvmem, unsigned int offset, void *val, size_t bytes)
{
	if (!nvmem->keepout_count)
		return __nvmem_reg_write(nvmem, offset, val, bytes);
	return nvmem_access_with_keepouts(nvmem, offset, val, bytes, true);
}

// Returns the byte count on success, where nvmem_raw_read returns 0; nvmem_device_write does the
// same.
int nvmem_device_read(struct nvmem_device *nvmem, unsigned int offset, size_t bytes, void *buf)
{
	if (!nvmem)
		return -EINVAL;
	int rc = nvmem_raw_read(nvmem, offset, buf, bytes);
	return rc ? rc : (int)bytes;
}

int nvmem_device_write(struct nvmem_device *nvmem, unsigned int offset, size_t bytes, void *buf)
{
	if (!nvmem)
		return -EINVAL;
	int rc = nvmem_raw_write(nvmem, offset, buf, bytes);
	return rc ? rc : (int)bytes;
}

const char *nvmem_dev_name(struct nvmem_device *nvmem) { return dev_name(&nvmem->dev); }

size_t nvmem_dev_size(struct nvmem_device *nvmem) { return nvmem->size; }

// ---- Sysfs ----

static ssize_t type_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct nvmem_device *nvmem = to_nvmem_device(dev);
	// Read as a number: the kind indexes the table.
	u32 kind;

	memcpy(&kind, &nvmem->kind, sizeof(kind));
	if (kind >= ARRAY_SIZE(nvmem_kind_names))
		kind = NVMEM_KIND_UNKNOWN;
	return sysfs_emit(buf, "%s\n", nvmem_kind_names[kind]);
}

static ssize_t force_ro_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%d\n", to_nvmem_device(dev)->read_only);
}

// Switches read_only at run time, which affects file writes and cell writes alike from the next
// call on.
static ssize_t force_ro_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct nvmem_device *nvmem = to_nvmem_device(dev);
	int ret = kstrtobool(buf, &nvmem->read_only);

	return ret ? ret : (ssize_t)count;
}

static struct device_attribute dev_attr_type = __ATTR_RO(type);
static struct device_attribute dev_attr_force_ro = __ATTR_RW(force_ro);

static struct attribute *nvmem_attrs[] = {&dev_attr_force_ro.attr, &dev_attr_type.attr, nullptr};

static umode_t nvmem_attr_is_visible(struct kobject *kobj, struct attribute *attr, int)
{
	struct nvmem_device *nvmem = to_nvmem_device(kobj_to_dev(kobj));

	// Without a write callback there is nothing to unlock, so the switch is hidden.
	if (attr == &dev_attr_force_ro.attr && !nvmem->write_op)
		return 0;
	return attr->mode;
}

// The device of an "nvmem" or compatibility file: the attribute's own
// pointer, or the file's directory.
static struct nvmem_device *nvmem_of_file(struct kobject *kobj, struct bin_attribute *attr)
{
	// The compatibility file sets this pointer because it sits in another device's directory,
	// whose kobject must not be converted to an nvmem device.
	if (attr->private_)
		return (struct nvmem_device *)attr->private_;
	return to_nvmem_device(kobj_to_dev(kobj));
}

// Whole words at a stride-aligned offset, within the device.
static ssize_t nvmem_file_span(struct nvmem_device *nvmem, loff_t pos, size_t *count)
{
	// Returns 0 at or past the end, a negative error, or 1 with the count trimmed. The end is
	// tested before alignment, so reading on from the end gives end of file and not an error.
	if (pos >= nvmem->size)
		return 0;
	// The subtraction cannot go negative, since pos is below the size here.
	if (*count > nvmem->size - pos)
		*count = (size_t)(nvmem->size - pos);
	if (pos % nvmem->stride)
		return -EINVAL;
	// Tested after trimming to the device's end. With 4-byte words, a count of 7 becomes 4, while
	// 2 bytes left at the end are an error.
	if (*count < (size_t)nvmem->word_size)
		return -EINVAL;
	*count = *count / nvmem->word_size * nvmem->word_size;
	return 1;
}

static ssize_t bin_attr_nvmem_read(struct file *, struct kobject *kobj, struct bin_attribute *attr, char *buf,
				   loff_t pos, size_t count)
{
	struct nvmem_device *nvmem = nvmem_of_file(kobj, attr);
	ssize_t span = nvmem_file_span(nvmem, pos, &count);

	if (span <= 0)
		return span;
	if (!nvmem->read_op)
		return -EPERM;
	int rc = nvmem_raw_read(nvmem, (unsigned int)pos, buf, count);
	return rc ? rc : (ssize_t)count;
}

static ssize_t bin_attr_nvmem_write(struct file *, struct kobject *kobj, struct bin_attribute *attr, char *buf,
				    loff_t pos, size_t count)
{
	struct nvmem_device *nvmem = nvmem_of_file(kobj, attr);
	ssize_t span = nvmem_file_span(nvmem, pos, &count);

	if (span <= 0)
		return span;
	// Checked at each write and not just through the file mode, so a change of force_ro takes
	// effect at once.
	if (!nvmem->write_op || nvmem->read_only)
		return -EPERM;
	int rc = nvmem_raw_write(nvmem, (unsigned int)pos, buf, count);
	return rc ? rc : (ssize_t)count;
}

// Bits are granted first and then withdrawn for missing callbacks. A writable device not limited
// to root gets 0644; the same device without a read callback ends at 0200. The mode is fixed when
// the file is set up, and force_ro does not alter it.
static umode_t nvmem_bin_attr_get_umode(struct nvmem_device *nvmem)
{
	umode_t mode = 0400;

	if (!nvmem->root_only)
		mode |= 0044;
	if (!nvmem->read_only)
		mode |= 0200;
	if (!nvmem->write_op)
		mode &= ~0200;
	if (!nvmem->read_op)
		mode &= ~0444;
	return mode;
}

static void nvmem_fill_bin_file(struct nvmem_device *nvmem, struct bin_attribute *file, const char *name)
{
	file->attr.name = name;
	file->attr.mode = nvmem_bin_attr_get_umode(nvmem);
	file->size = nvmem->size;
	file->read = bin_attr_nvmem_read;
	file->write = bin_attr_nvmem_write;
}

// The device's files: "force_ro", "type" and its own "nvmem".
static void nvmem_setup_groups(struct nvmem_device *nvmem)
{
	// Has to run before device_add, which creates the files from dev.groups.
	nvmem_fill_bin_file(nvmem, &nvmem->nvmem_file, "nvmem");
	nvmem->nvmem_bin_attrs[0] = &nvmem->nvmem_file;
	nvmem->nvmem_group.attrs = nvmem_attrs;
	nvmem->nvmem_group.is_visible = nvmem_attr_is_visible;
	nvmem->nvmem_group.bin_attrs = nvmem->nvmem_bin_attrs;
	nvmem->nvmem_groups[0] = &nvmem->nvmem_group;
	nvmem->dev.groups = nvmem->nvmem_groups;
}

// Creates a second file with the same contents in the directory of the config's compat_parent, for
// users that expect it there.
static int nvmem_sysfs_setup_compat(struct nvmem_device *nvmem, const struct nvmem_provider_config *config)
{
	if (!config->compat_parent)
		return -EINVAL;
	nvmem_fill_bin_file(nvmem, &nvmem->compat_file, nvmem->kind == NVMEM_KIND_FRAM ? "fram" : "eeprom");
	nvmem->compat_file.private_ = nvmem;
	int rval = device_create_bin_file(config->compat_parent, &nvmem->compat_file);
	if (rval) {
		dev_err(&nvmem->dev, "Failed to create eeprom binary file %d\n", rval);
		return rval;
	}
	// Parent and flag are set after the file exists, so nvmem_sysfs_remove_compat leaves alone a
	// file that was not created.
	nvmem->compat_parent = config->compat_parent;
	nvmem->flags |= NVMEM_FLAG_COMPAT;
	return 0;
}

static void nvmem_sysfs_remove_compat(struct nvmem_device *nvmem)
{
	if (nvmem->flags & NVMEM_FLAG_COMPAT)
		device_remove_bin_file(nvmem->compat_parent, &nvmem->compat_file);
	// Clearing the flag makes a second call harmless.
	nvmem->flags &= ~NVMEM_FLAG_COMPAT;
}

// A cell file: the cell as a consumer reads it.
static ssize_t nvmem_cell_attr_read(struct file *, struct kobject *, struct bin_attribute *attr, char *buf, loff_t pos,
				    size_t count)
{
	struct nvmem_cell_record *record = (struct nvmem_cell_record *)attr->private_;
	// A handle on the stack, with the cell's own name as consumer id and index 0. It holds no
	// references and must not be passed to nvmem_cell_put.
	struct nvmem_cell cell = {record, record->name, 0};
	size_t cell_sz;
	void *content = nvmem_cell_read(&cell, &cell_sz);

	if (IS_ERR(content))
		return PTR_ERR(content);
	// The whole cell is read each time and the requested window copied out. For a 6-byte cell,
	// position 4 and count 10 give 2 bytes; a position at or past the end gives 0.
	size_t read_len = pos >= (loff_t)cell_sz ? 0 : min_t(size_t, cell_sz - (size_t)pos, count);
	if (read_len)
		memcpy(buf, (u8 *)content + pos, read_len);
	kfree(content);
	return (ssize_t)read_len;
}

int nvmem_sysfs_add_cells(struct nvmem_device *nvmem)
{
	struct nvmem_cell_record *entry;
	struct bin_attribute **pattrs, *attrs;
	unsigned int ncells = 0, i = 0;
	int ret = 0;

	mutex_lock(&nvmem_cells_lock);
	// Having no cells, or having published them before, is success.
	if (list_empty(&nvmem->cells) || nvmem->cells_in_sysfs)
		goto unlock;
	// The lock is held from counting to filling, so the list cannot outgrow the arrays.
	list_for_each_entry(entry, &nvmem->cells, link) ncells++;
	// The extra zeroed entry ends the list for sysfs. The error paths below free nothing because
	// these allocations belong to the device and go with it.
	pattrs = (struct bin_attribute **)devm_kcalloc(&nvmem->dev, ncells + 1, sizeof(*pattrs), GFP_KERNEL);
	attrs = (struct bin_attribute *)devm_kcalloc(&nvmem->dev, ncells, sizeof(*attrs), GFP_KERNEL);
	if (!pattrs || !attrs) {
		ret = -ENOMEM;
		goto unlock;
	}
	list_for_each_entry(entry, &nvmem->cells, link)
	{
		attrs[i].attr.name = devm_kasprintf(&nvmem->dev, GFP_KERNEL, "%s@%x", entry->name, entry->offset);
		if (!attrs[i].attr.name) {
			ret = -ENOMEM;
			goto unlock;
		}
		attrs[i].attr.mode = 0444;
		attrs[i].size = entry->bytes;
		attrs[i].read = nvmem_cell_attr_read;
		attrs[i].private_ = entry;
		pattrs[i] = &attrs[i];
		i++;
	}
	nvmem->cells_group.name = "cells";
	nvmem->cells_group.bin_attrs = pattrs;
	ret = sysfs_create_group(&nvmem->dev.kobj, &nvmem->cells_group);
	if (!ret)
		nvmem->cells_in_sysfs = true;
unlock:
	mutex_unlock(&nvmem_cells_lock);
	return ret;
}

// ---- Cells ----

// The next multiple of a word (the word need not be a power of two).
static u32 nvmem_round_up(u32 len, int word_size) { return DIV_ROUND_UP(len, (u32)word_size) * (u32)word_size; }

// Fills a record from a spec and checks its layout. The name is borrowed from the spec here;
// nvmem_add_one_cell replaces it with a copy before the record is listed.
static int nvmem_cell_record_from_spec(struct nvmem_device *nvmem, const struct nvmem_cell_spec *info,
				       struct nvmem_cell_record *cell)
{
	cell->nvmem = nvmem;
	cell->offset = info->offset;
	// raw_len is what is read from the device, bytes what the consumer gets; without a raw length
	// they start out equal.
	cell->raw_len = info->raw_len ? info->raw_len : info->bytes;
	cell->bytes = info->bytes;
	cell->name = info->name;
	cell->post_read = info->post_read;
	cell->post_read_priv = info->post_read_priv;
	cell->bit_offset = info->bit_offset;
	cell->nbits = info->nbits;
	cell->np = info->np;

	if (cell->nbits) {
		// The field's byte count is 32-bit: a bit count that wraps it would
		// leave fewer bytes than the extraction walks, before the buffer.
		if ((u64)cell->nbits + cell->bit_offset + BITS_PER_BYTE - 1 > U32_MAX) {
			dev_err(&nvmem->dev, "cell %s bit field of %u bits at bit %u does not fit\n",
				cell->name ? cell->name : "<unknown>", cell->nbits, cell->bit_offset);
			return -EINVAL;
		}
		// Both sizes follow from the bits and override the spec's. A 4-bit field at bit 6 spans 10
		// bits, hence 2 bytes, and with 4-byte words raw_len becomes 4.
		cell->bytes = DIV_ROUND_UP(cell->nbits + cell->bit_offset, BITS_PER_BYTE);
		cell->raw_len = nvmem_round_up(cell->bytes, nvmem->word_size);
	}
	if (cell->offset % nvmem->stride) {
		dev_err(&nvmem->dev, "cell %s unaligned to nvmem stride %d\n", cell->name ? cell->name : "<unknown>",
			nvmem->stride);
		return -EINVAL;
	}
	if (cell->raw_len % nvmem->word_size) {
		dev_err(&nvmem->dev, "cell %s raw len %zd unaligned to nvmem word size %d\n",
			cell->name ? cell->name : "<unknown>", (ssize_t)cell->raw_len, nvmem->word_size);
		// An explicit raw length must fit the word size. One taken over from bytes is rounded up
		// instead: 6 bytes with 4-byte words read 8 and still report 6.
		if (info->raw_len)
			return -EINVAL;
		cell->raw_len = nvmem_round_up(cell->raw_len, nvmem->word_size);
	}
	return 0;
}

static void nvmem_cell_record_drop(struct nvmem_cell_record *cell)
{
	// Sent while the cell is still listed and intact, and before the lock is taken, so a callback
	// may look up cells itself.
	blocking_notifier_call_chain(&nvmem_events, NVMEM_EVT_CELL_REMOVE, cell);
	mutex_lock(&nvmem_cells_lock);
	list_del(&cell->link);
	mutex_unlock(&nvmem_cells_lock);
	kfree_const(cell->name);
	kfree(cell);
}

void nvmem_device_remove_all_cells(struct nvmem_device *nvmem)
{
	struct nvmem_cell_record *cell, *p;

	// The safe iterator is needed because each step frees the entry it stands on.
	list_for_each_entry_safe(cell, p, &nvmem->cells, link) nvmem_cell_record_drop(cell);
}

int nvmem_add_one_cell(struct nvmem_device *nvmem, const struct nvmem_cell_spec *info)
{
	struct nvmem_cell_record *cell = (struct nvmem_cell_record *)kzalloc(sizeof(*cell), GFP_KERNEL);
	int rval;

	if (!cell)
		return -ENOMEM;
	rval = nvmem_cell_record_from_spec(nvmem, info, cell);
	if (rval) {
		kfree(cell);
		return rval;
	}
	cell->name = info->name ? kstrdup_const(info->name, GFP_KERNEL) : nullptr;
	// A cell without a name is allowed; just a failed copy of an existing name is an error.
	if (info->name && !cell->name) {
		kfree(cell);
		return -ENOMEM;
	}
	mutex_lock(&nvmem_cells_lock);
	list_add_tail(&cell->link, &nvmem->cells);
	mutex_unlock(&nvmem_cells_lock);
	// Sent after unlocking, since a callback that takes nvmem_cells_lock would otherwise deadlock.
	blocking_notifier_call_chain(&nvmem_events, NVMEM_EVT_CELL_ADD, cell);
	return 0;
}

// Stops at the first failure and leaves the cells added so far on the list; nvmem_register removes
// them in its error path.
static int nvmem_add_cells(struct nvmem_device *nvmem, const struct nvmem_cell_spec *info, int ncells)
{
	for (int i = 0; i < ncells; i++) {
		int rval = nvmem_add_one_cell(nvmem, &info[i]);
		if (rval)
			return rval;
	}
	return 0;
}

static int nvmem_add_cells_from_table(struct nvmem_device *nvmem)
{
	struct nvmem_cell_spec_table *table;
	int rval = 0;

	// Held while the cells are added, which also runs the notifiers, so a cell-add callback must
	// not add or remove cell tables.
	mutex_lock(&nvmem_tables_lock);
	list_for_each_entry(table, &nvmem_table_list, link)
	{
		// Tables are matched by device name, so the device must have been named before this is
		// called.
		if (strcmp(nvmem_dev_name(nvmem), table->nvmem_name))
			continue;
		for (u32 i = 0; i < table->ncells && !rval; i++)
			rval = nvmem_add_one_cell(nvmem, &table->cells[i]);
		if (rval)
			break;
	}
	mutex_unlock(&nvmem_tables_lock);
	return rval;
}

// The table is linked in place and must stay valid until nvmem_del_cell_table. It applies to
// devices registered afterwards, because tables are read during nvmem_register.
void nvmem_add_cell_table(struct nvmem_cell_spec_table *table)
{
	mutex_lock(&nvmem_tables_lock);
	list_add_tail(&table->link, &nvmem_table_list);
	mutex_unlock(&nvmem_tables_lock);
}

// Cells already made from the table remain on their devices, with names of their own.
void nvmem_del_cell_table(struct nvmem_cell_spec_table *table)
{
	mutex_lock(&nvmem_tables_lock);
	list_del(&table->link);
	mutex_unlock(&nvmem_tables_lock);
}

// The entries are linked in place too and must outlive their stay on the list. They are searched
// at each nvmem_cell_get, so adding them after the provider has registered works.
void nvmem_add_cell_lookups(struct nvmem_cell_lookup_entry *entries, size_t nentries)
{
	mutex_lock(&nvmem_lookups_lock);
	for (size_t i = 0; i < nentries; i++)
		list_add_tail(&entries[i].link, &nvmem_lookups);
	mutex_unlock(&nvmem_lookups_lock);
}

void nvmem_del_cell_lookups(struct nvmem_cell_lookup_entry *entries, size_t nentries)
{
	mutex_lock(&nvmem_lookups_lock);
	for (size_t i = 0; i < nentries; i++)
		list_del(&entries[i].link);
	mutex_unlock(&nvmem_lookups_lock);
}

// ---- Providers ----

static int nvmem_validate_keepouts(struct nvmem_device *nvmem)
{
	// The end of the previous range, 0 at first. With 4-byte words, ranges 4 to 8 and 10 to 14
	// fail because the gap between them has just 2 bytes; a range starting exactly at the previous
	// end is accepted.
	unsigned int cur = 0;
	const struct nvmem_keepout_range *keepout = nvmem->keepouts;
	const struct nvmem_keepout_range *keepoutend = keepout + nvmem->keepout_count;

	while (keepout < keepoutend) {
		if (keepout->start < cur) {
			dev_err(&nvmem->dev, "Keepout regions aren't sorted or overlap.\n");
			return -ERANGE;
		}
		if (keepout->end < keepout->start) {
			dev_err(&nvmem->dev, "Invalid keepout region.\n");
			return -EINVAL;
		}
		// Words must not straddle a range's edge.
		if (keepout->end - keepout->start < (unsigned int)nvmem->word_size ||
		    (keepout->start != cur && keepout->start - cur < (unsigned int)nvmem->word_size)) {
			dev_err(&nvmem->dev, "Keepout regions violate word_size constraints.\n");
			return -ERANGE;
		}
		if (keepout->start % nvmem->stride || keepout->end % nvmem->stride) {
			dev_err(&nvmem->dev, "Keepout regions violate stride.\n");
			return -EINVAL;
		}
		cur = keepout->end;
		keepout++;
	}
	return 0;
}

// Runs when the last device reference is dropped, which may be later than unregistering. The id is
// returned here, so it cannot be reused while the structure lives.
static void nvmem_dev_release(struct device *dev)
{
	struct nvmem_device *nvmem = to_nvmem_device(dev);

	ida_free(&nvmem_ids, nvmem->id);
	gpiod_put(nvmem->wp_gpio);
	kfree(nvmem);
}

static const struct device_type nvmem_provider_type = {
	.name = "nvmem",
	.groups = nullptr,
	.uevent = nullptr,
	.devnode = nullptr,
	.release = nvmem_dev_release,
};

// Returns the device or an error pointer, not null. The order of the steps matters: naming
// precedes the table cells, cells and file groups precede device_add, and the notifiers hear of
// the device last.
struct nvmem_device *nvmem_register(const struct nvmem_provider_config *config)
{
	struct nvmem_device *nvmem;
	int rval;

	// A system started without the nvmem bus has no nvmem layer: its
	// providers (flash OTP areas) go on without one, whatever they ask.
	if (!bus_is_registered(&nvmem_bus_type))
		return (struct nvmem_device *)ERR_PTR(-EOPNOTSUPP);
	if (!config->dev)
		return (struct nvmem_device *)ERR_PTR(-EINVAL);
	if (!config->read_op && !config->write_op)
		return (struct nvmem_device *)ERR_PTR(-EINVAL);

	nvmem = (struct nvmem_device *)kzalloc(sizeof(*nvmem), GFP_KERNEL);
	if (!nvmem)
		return (struct nvmem_device *)ERR_PTR(-ENOMEM);
	rval = ida_alloc(&nvmem_ids, GFP_KERNEL);
	if (rval < 0) {
		// Plain kfree is right up to this point; after device_initialize the structure must go
		// through put_device, which ends in nvmem_dev_release.
		kfree(nvmem);
		return (struct nvmem_device *)ERR_PTR(rval);
	}
	nvmem->id = rval;
	// The type carries the release callback, so it must be in place before put_device can run.
	nvmem->dev.type = &nvmem_provider_type;
	nvmem->dev.bus = &nvmem_bus_type;
	nvmem->dev.parent = config->dev;
	device_initialize(&nvmem->dev);

	if (!config->ignore_wp) {
		nvmem->wp_gpio = gpiod_get_optional(config->dev, "wp", GPIOD_DRIVE_HIGH);
		if (IS_ERR(nvmem->wp_gpio)) {
			rval = (int)PTR_ERR(nvmem->wp_gpio);
			// The release callback passes this field to gpiod_put, which must not be handed an
			// error pointer.
			nvmem->wp_gpio = nullptr;
			goto err_put_device;
		}
	}

	kref_init(&nvmem->refs);
	// Must precede the first jump to err_remove_cells, which walks this list.
	INIT_LIST_HEAD(&nvmem->cells);
	nvmem->fixup_cell = config->fixup_cell;
	nvmem->owner = config->owner;
	// When the config names no owner, the module of the parent's driver is the one pinned for
	// consumers.
	if (!nvmem->owner && config->dev->driver)
		nvmem->owner = config->dev->driver->owner;
	// Zero means unspecified and becomes 1 here and for the word size below, because both are used
	// as divisors.
	nvmem->stride = config->stride ? config->stride : 1;
	nvmem->word_size = config->word_size ? config->word_size : 1;
	nvmem->size = config->size;
	nvmem->root_only = config->root_only;
	nvmem->priv = config->priv;
	nvmem->kind = config->kind;
	nvmem->read_op = config->read_op;
	nvmem->write_op = config->write_op;
	nvmem->keepouts = config->keepouts;
	nvmem->keepout_count = config->keepout_count;
	nvmem->dev.of_node = config->of_node ? config->of_node : config->dev->of_node;

	// NVMEM_ID_NONE takes the name as it stands, so the provider has to keep it unique on the bus.
	// Otherwise a number follows: name "rom" with id 3 gives "rom3", and without a name the
	// allocated id gives, say, "nvmem0".
	switch (config->id) {
	case NVMEM_ID_NONE:
		rval = dev_set_name(&nvmem->dev, "%s", config->name);
		break;
	case NVMEM_ID_AUTO:
		rval = config->name ? dev_set_name(&nvmem->dev, "%s%d", config->name, nvmem->id)
				    : dev_set_name(&nvmem->dev, "nvmem%d", nvmem->id);
		break;
	default:
		rval = config->name ? dev_set_name(&nvmem->dev, "%s%d", config->name, config->id)
				    : dev_set_name(&nvmem->dev, "nvmem%d", nvmem->id);
		break;
	}
	if (rval)
		goto err_put_device;

	// Settled before any file is set up, because the file modes depend on it. A device without a
	// write callback starts out read-only.
	nvmem->read_only = device_property_present(config->dev, "read-only") || config->read_only || !nvmem->write_op;

	if (nvmem->keepout_count) {
		rval = nvmem_validate_keepouts(nvmem);
		if (rval)
			goto err_put_device;
	}
	if (config->compat) {
		rval = nvmem_sysfs_setup_compat(nvmem, config);
		if (rval)
			goto err_put_device;
	}

	rval = nvmem_add_cells(nvmem, config->cells, config->ncells);
	if (rval)
		goto err_remove_cells;
	rval = nvmem_add_cells_from_table(nvmem);
	if (rval)
		goto err_remove_cells;
	if (config->add_legacy_of_cells) {
		rval = nvmem_cells_from_dt(nvmem, nvmem->dev.of_node);
		if (rval)
			goto err_remove_cells;
	}
	rval = nvmem_add_cells_from_fixed_layout(nvmem);
	if (rval)
		goto err_remove_cells;

	nvmem_setup_groups(nvmem);
	rval = device_add(&nvmem->dev);
	if (rval)
		goto err_remove_cells;
	// May contribute further cells, so it comes before the cells are published in sysfs.
	rval = nvmem_layout_populate(nvmem);
	if (rval)
		goto err_remove_dev;
	rval = nvmem_sysfs_add_cells(nvmem);
	if (rval)
		goto err_destroy_layout;

	blocking_notifier_call_chain(&nvmem_events, NVMEM_EVT_ADD, nvmem);
	return nvmem;

// The labels fall through and undo the steps in reverse order; each failure enters at the last
// step that had completed.
err_destroy_layout:
	nvmem_layout_destroy(nvmem);
err_remove_dev:
	device_del(&nvmem->dev);
err_remove_cells:
	nvmem_device_remove_all_cells(nvmem);
	nvmem_sysfs_remove_compat(nvmem);
err_put_device:
	// May free the structure, which is why the error code is kept in rval.
	put_device(&nvmem->dev);
	return (struct nvmem_device *)ERR_PTR(rval);
}

static void nvmem_device_release(struct kref *kref)
{
	struct nvmem_device *nvmem = container_of(kref, struct nvmem_device, refs);

	// Listeners are told first, while the device and its cells are still complete.
	blocking_notifier_call_chain(&nvmem_events, NVMEM_EVT_REMOVE, nvmem);
	nvmem_sysfs_remove_compat(nvmem);
	nvmem_device_remove_all_cells(nvmem);
	nvmem_layout_destroy(nvmem);
	// Drops the reference from device_initialize; the memory itself goes when no one else holds
	// the device.
	device_unregister(&nvmem->dev);
}

// Gives up the provider's own reference. If consumers still hold the device, it stays registered
// until the last of them puts it.
void nvmem_unregister(struct nvmem_device *nvmem)
{
	if (nvmem)
		kref_put(&nvmem->refs, nvmem_device_release);
}

static void devm_nvmem_unregister(void *nvmem) { nvmem_unregister((struct nvmem_device *)nvmem); }

struct nvmem_device *devm_nvmem_register(struct device *dev, const struct nvmem_provider_config *config)
{
	struct nvmem_device *nvmem = nvmem_register(config);

	if (IS_ERR(nvmem))
		return nvmem;
	// On failure this helper has already run the unregister action, so there is nothing left to
	// undo.
	int ret = devm_add_action_or_reset(dev, devm_nvmem_unregister, nvmem);
	if (ret)
		return (struct nvmem_device *)ERR_PTR(ret);
	return nvmem;
}

// ---- Device lookups ----

// The device the match function accepts, with a device reference, its
// module pinned and one more registration reference.
static struct nvmem_device *__nvmem_device_get(const void *data, int (*match)(struct device *dev, const void *data))
{
	struct nvmem_device *nvmem = nullptr;
	struct device *dev;

	mutex_lock(&nvmem_cells_lock);
	// Returns the device with a reference held, which the failure path below and
	// __nvmem_device_put give back.
	dev = bus_find_device(&nvmem_bus_type, nullptr, data, match);
	if (dev)
		nvmem = to_nvmem_device(dev);
	mutex_unlock(&nvmem_cells_lock);
	// A missing provider may still appear, so callers are asked to probe again and not told that
	// it does not exist.
	if (!nvmem)
		return (struct nvmem_device *)ERR_PTR(-EPROBE_DEFER);

	if (!try_module_get(nvmem->owner)) {
		dev_err(&nvmem->dev, "could not increase module refcount for cell %s\n", nvmem_dev_name(nvmem));
		put_device(&nvmem->dev);
		return (struct nvmem_device *)ERR_PTR(-EINVAL);
	}
	kref_get(&nvmem->refs);
	return nvmem;
}

static void __nvmem_device_put(struct nvmem_device *nvmem)
{
	// The registration reference goes last: it keeps the structure alive while the owner is read,
	// and dropping it can tear the device down.
	put_device(&nvmem->dev);
	module_put(nvmem->owner);
	kref_put(&nvmem->refs, nvmem_device_release);
}

struct nvmem_device *of_nvmem_device_get(struct device_node *np, const char *id)
{
	struct device_node *nvmem_np;
	int index = 0;

	// Without an id the first phandle is used; an id that is not listed gives a negative index and
	// ends in -ENOENT.
	if (id)
		index = of_property_match_string(np, "nvmem-names", id);
	nvmem_np = index < 0 ? nullptr : of_parse_phandle(np, "nvmem", index);
	if (!nvmem_np)
		return (struct nvmem_device *)ERR_PTR(-ENOENT);
	return __nvmem_device_get(nvmem_np, device_match_of_node);
}

struct nvmem_device *nvmem_device_get(struct device *dev, const char *dev_name)
{
	if (dev->of_node) {
		struct nvmem_device *nvmem = of_nvmem_device_get(dev->of_node, dev_name);
		// A deferral is final too: the tree names a provider that is not there yet, and a search
		// by name would hide that. Other errors fall through to the name search.
		if (!IS_ERR(nvmem) || PTR_ERR(nvmem) == -EPROBE_DEFER)
			return nvmem;
	}
	return __nvmem_device_get(dev_name, device_match_name);
}

struct nvmem_device *nvmem_device_find(void *data, int (*match)(struct device *dev, const void *data))
{
	return __nvmem_device_get(data, match);
}

void nvmem_device_put(struct nvmem_device *nvmem) { __nvmem_device_put(nvmem); }

static void devm_nvmem_device_release(struct device *, void *res) { nvmem_device_put(*(struct nvmem_device **)res); }

static int devm_nvmem_device_match(struct device *, void *res, void *data)
{
	return *(struct nvmem_device **)res == data;
}

// A device or cell got for dev and recorded on it, to be put when dev goes.
template <typename T>
static T *nvmem_devm_get(struct device *dev, const char *id, T *(*get)(struct device *, const char *),
			 dr_release_t release, const char *release_name)
{
	// Allocated before the lookup, so that nothing can fail once the references are held.
	T **ptr = (T **)__devres_alloc_node(release, sizeof(T *), GFP_KERNEL, -1, release_name);

	if (!ptr)
		return (T *)ERR_PTR(-ENOMEM);
	T *got = get(dev, id);
	if (IS_ERR(got)) {
		devres_free(ptr);
		return got;
	}
	*ptr = got;
	// From here the release callback puts the device or cell when dev goes away.
	devres_add(dev, ptr);
	return got;
}

struct nvmem_device *devm_nvmem_device_get(struct device *dev, const char *id)
{
	return nvmem_devm_get(dev, id, nvmem_device_get, devm_nvmem_device_release, "devm_nvmem_device_release");
}

void devm_nvmem_device_put(struct device *dev, struct nvmem_device *nvmem)
{
	// Runs the release callback for the matching record; a nonzero result means that dev had no
	// such record.
	int ret = devres_release(dev, devm_nvmem_device_release, devm_nvmem_device_match, nvmem);

	WARN_ON(ret);
}

int nvmem_register_notifier(struct notifier_block *nb) { return blocking_notifier_chain_register(&nvmem_events, nb); }

int nvmem_unregister_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&nvmem_events, nb);
}

// ---- Cell handles ----

static struct nvmem_cell *nvmem_create_cell(struct nvmem_cell_record *record, const char *id, int index)
{
	// Takes no references: the caller has already acquired them for the handle and must drop them
	// itself if this fails.
	struct nvmem_cell *cell = (struct nvmem_cell *)kzalloc(sizeof(*cell), GFP_KERNEL);

	if (!cell)
		return (struct nvmem_cell *)ERR_PTR(-ENOMEM);
	if (id) {
		cell->con_id = kstrdup_const(id, GFP_KERNEL);
		if (!cell->con_id) {
			kfree(cell);
			return (struct nvmem_cell *)ERR_PTR(-ENOMEM);
		}
	}
	cell->record = record;
	cell->index = index;
	return cell;
}

// The layout driver's module, pinned while a handle on one of its cells lives.
static bool nvmem_layout_module_get(struct nvmem_device *nvmem)
{
	// A device without a layout needs no pin and counts as success. A layout with no driver bound
	// fails, which of_nvmem_cell_get reports as a deferral.
	if (!nvmem->layout)
		return true;
	struct device_driver *drv = nvmem->layout->dev.driver;
	return drv && try_module_get(drv->owner);
}

static void nvmem_layout_module_put(struct nvmem_device *nvmem)
{
	if (nvmem->layout && nvmem->layout->dev.driver)
		module_put(nvmem->layout->dev.driver->owner);
}

// The record is returned without a reference. It stays valid after unlocking because the callers
// hold the device, which keeps nvmem_device_release from dropping its cells.
static struct nvmem_cell_record *nvmem_find_cell_record_by_node(struct nvmem_device *nvmem, struct device_node *np)
{
	struct nvmem_cell_record *iter, *cell = nullptr;

	mutex_lock(&nvmem_cells_lock);
	list_for_each_entry(iter, &nvmem->cells, link)
	{
		if (np == iter->np) {
			cell = iter;
			break;
		}
	}
	mutex_unlock(&nvmem_cells_lock);
	return cell;
}

static struct nvmem_cell_record *nvmem_find_cell_record_by_name(struct nvmem_device *nvmem, const char *name)
{
	struct nvmem_cell_record *iter, *cell = nullptr;

	mutex_lock(&nvmem_cells_lock);
	list_for_each_entry(iter, &nvmem->cells, link)
	{
		// Unnamed cells are skipped, as strcmp needs a string; among equal names the one added
		// first wins.
		if (iter->name && !strcmp(name, iter->name)) {
			cell = iter;
			break;
		}
	}
	mutex_unlock(&nvmem_cells_lock);
	return cell;
}

struct nvmem_cell *of_nvmem_cell_get(struct device_node *np, const char *id)
{
	struct device_node *cell_np, *nvmem_np;
	struct nvmem_device *nvmem;
	struct nvmem_cell_record *record;
	struct nvmem_cell *cell;
	struct of_phandle_args cell_spec;
	int index = 0, cell_index = 0, ret;

	// A name not listed makes the lookup below fail.
	if (id)
		index = of_property_match_string(np, "nvmem-cell-names", id);
	// A target without "#nvmem-cell-cells" takes no argument.
	ret = index < 0 ? index
			: __of_parse_phandle_with_args(np, "nvmem-cells", "#nvmem-cell-cells", 0, index, &cell_spec);
	// Whatever went wrong in the tree is reported as -ENOENT, so nvmem_cell_get goes on to the
	// board lookups.
	if (ret)
		return (struct nvmem_cell *)ERR_PTR(-ENOENT);
	// At most one argument is understood, the index handed to the cell's post_read.
	if (cell_spec.args_count > 1)
		return (struct nvmem_cell *)ERR_PTR(-EINVAL);
	cell_np = cell_spec.np;
	if (cell_spec.args_count)
		cell_index = (int)cell_spec.args[0];

	// The provider is the cell node's parent, or its grandparent when the cells sit in an
	// "nvmem-layout" container.
	nvmem_np = cell_np->parent;
	if (nvmem_np && of_node_name_eq(nvmem_np, "nvmem-layout"))
		nvmem_np = nvmem_np->parent;
	if (!nvmem_np)
		return (struct nvmem_cell *)ERR_PTR(-EINVAL);

	nvmem = __nvmem_device_get(nvmem_np, device_match_of_node);
	if (IS_ERR(nvmem))
		return (struct nvmem_cell *)nvmem;

	if (!nvmem_layout_module_get(nvmem)) {
		// The layout pin was not obtained, so just the device is put back.
		__nvmem_device_put(nvmem);
		return (struct nvmem_cell *)ERR_PTR(-EPROBE_DEFER);
	}

	record = nvmem_find_cell_record_by_node(nvmem, cell_np);
	if (!record) {
		// A layout driver may add it when it binds.
		bool layout = nvmem->layout != nullptr;
		// The layout was noted beforehand because these puts may release the device it is read
		// from.
		nvmem_layout_module_put(nvmem);
		__nvmem_device_put(nvmem);
		return (struct nvmem_cell *)ERR_PTR(layout ? -EPROBE_DEFER : -ENOENT);
	}

	// On success the handle takes over the device reference and the layout pin, and nvmem_cell_put
	// returns them.
	cell = nvmem_create_cell(record, id, cell_index);
	if (IS_ERR(cell)) {
		nvmem_layout_module_put(nvmem);
		__nvmem_device_put(nvmem);
	}
	return cell;
}

static struct nvmem_cell *nvmem_cell_get_from_lookup(struct device *dev, const char *con_id)
{
	struct nvmem_cell *cell = (struct nvmem_cell *)ERR_PTR(-ENOENT);
	struct nvmem_cell_lookup_entry *lookup;
	const char *dev_id = dev_name(dev);

	mutex_lock(&nvmem_lookups_lock);
	list_for_each_entry(lookup, &nvmem_lookups, link)
	{
		// Both the consumer's device name and its connection name must match, and the first such
		// entry decides, even when its provider or cell is missing.
		if (strcmp(lookup->device_name, dev_id) || strcmp(lookup->connection_name, con_id))
			continue;
		struct nvmem_device *nvmem = __nvmem_device_get(lookup->provider_name, device_match_name);
		if (IS_ERR(nvmem)) {
			cell = (struct nvmem_cell *)nvmem;
			break;
		}
		struct nvmem_cell_record *record = nvmem_find_cell_record_by_name(nvmem, lookup->cell_name);
		if (!record) {
			__nvmem_device_put(nvmem);
			cell = (struct nvmem_cell *)ERR_PTR(-ENOENT);
		} else {
			cell = nvmem_create_cell(record, con_id, 0);
			if (IS_ERR(cell))
				__nvmem_device_put(nvmem);
		}
		break;
	}
	mutex_unlock(&nvmem_lookups_lock);
	return cell;
}

struct nvmem_cell *nvmem_cell_get(struct device *dev, const char *id)
{
	if (dev && dev->of_node) {
		struct nvmem_cell *cell = of_nvmem_cell_get(dev->of_node, id);
		// Just success or a deferral settles the request; after another error the board lookups
		// get a try.
		if (!IS_ERR(cell) || PTR_ERR(cell) == -EPROBE_DEFER)
			return cell;
	}
	// Without a name and a device no board lookup can match.
	if (!id || !dev)
		return (struct nvmem_cell *)ERR_PTR(-EINVAL);
	return nvmem_cell_get_from_lookup(dev, id);
}

void nvmem_cell_put(struct nvmem_cell *cell)
{
	// Fetched before the handle is freed. The record belongs to the device and is not freed here.
	struct nvmem_device *nvmem = cell->record->nvmem;

	kfree_const(cell->con_id);
	kfree(cell);
	// Comes before the device is put, since it reads the layout through the device.
	nvmem_layout_module_put(nvmem);
	__nvmem_device_put(nvmem);
}

static void devm_nvmem_cell_release(struct device *, void *res) { nvmem_cell_put(*(struct nvmem_cell **)res); }

static int devm_nvmem_cell_match(struct device *, void *res, void *data)
{
	struct nvmem_cell **c = (struct nvmem_cell **)res;

	if (WARN_ON(!c || !*c))
		return 0;
	return *c == data;
}

struct nvmem_cell *devm_nvmem_cell_get(struct device *dev, const char *id)
{
	return nvmem_devm_get(dev, id, nvmem_cell_get, devm_nvmem_cell_release, "devm_nvmem_cell_release");
}

void devm_nvmem_cell_put(struct device *dev, struct nvmem_cell *cell)
{
	int ret = devres_release(dev, devm_nvmem_cell_release, devm_nvmem_cell_match, cell);

	WARN_ON(ret);
}

// ---- Cell reads and writes ----

// Shifts a bit field down to bit 0 of byte 0, clearing what lies above it.
static void nvmem_shift_read_buffer_in_place(struct nvmem_cell_record *cell, void *buf)
{
	u8 *p, *b;
	int i, extra, bit_offset = (int)cell->bit_offset;

	// For a 4-bit field at bit 6, stored bytes 0xBF 0xFE become 0x0A 0x00: 0xBF shifted down gives
	// 0x02, the low bits of 0xFE moved up by 2 make it 0xFA, the second byte is cleared, and the
	// 4-bit mask leaves 0x0A.
	p = b = (u8 *)buf;
	if (bit_offset) {
		*b++ >>= bit_offset;
		// Each byte first hands its low bits to the one before it and is then shifted itself; the
		// other order would lose those bits.
		for (i = 1; i < (int)cell->bytes; i++) {
			*p |= (u8)(*b << (BITS_PER_BYTE - bit_offset));
			p = b;
			*b++ >>= bit_offset;
		}
	} else {
		// Nothing to shift, so p goes to the last byte, where the loop above would also have left
		// it.
		p += cell->bytes - 1;
	}
	// Bytes the field touched just because of its offset hold no value bits after the shift. The
	// loop clears them from the top and leaves p on the value's highest byte.
	extra = (int)cell->bytes - (int)DIV_ROUND_UP(cell->nbits, BITS_PER_BYTE);
	while (--extra >= 0)
		*p-- = 0;
	// A width that is a multiple of 8 fills its top byte and needs no mask.
	if (cell->nbits % BITS_PER_BYTE)
		*p &= (u8)GENMASK((cell->nbits % BITS_PER_BYTE) - 1, 0);
}

static int __nvmem_cell_read(struct nvmem_device *nvmem, struct nvmem_cell_record *cell, void *buf, size_t *len,
			     const char *id, int index)
{
	// Reads raw_len bytes, so buf must have room for them even though bytes is the length
	// reported.
	int rc = nvmem_raw_read(nvmem, cell->offset, buf, cell->raw_len);

	if (rc)
		return rc;
	if (cell->bit_offset || cell->nbits)
		nvmem_shift_read_buffer_in_place(cell, buf);
	if (cell->post_read) {
		// Sees the data after the bit shift, with the full raw length and the consumer's id and
		// index.
		rc = cell->post_read(cell->post_read_priv, id, index, cell->offset, buf, cell->raw_len);
		if (rc)
			return rc;
	}
	if (len)
		*len = cell->bytes;
	return 0;
}

// Returns a buffer the caller must kfree, or an error pointer. The length may be omitted by
// passing null.
void *nvmem_cell_read(struct nvmem_cell *cell, size_t *len)
{
	struct nvmem_cell_record *record = cell->record;
	struct nvmem_device *nvmem = record->nvmem;

	if (!nvmem)
		return ERR_PTR(-EINVAL);
	// Sized for the larger of the two lengths, because the device read fills raw_len while the
	// consumer is told bytes. Zeroing covers what the read does not reach.
	u8 *buf = (u8 *)kzalloc(max_t(size_t, record->bytes, record->raw_len), GFP_KERNEL);
	if (!buf)
		return ERR_PTR(-ENOMEM);
	int rc = __nvmem_cell_read(nvmem, record, buf, len, cell->con_id, cell->index);
	if (rc) {
		kfree(buf);
		return ERR_PTR(rc);
	}
	return buf;
}

// The bytes to write for a bit field: the caller's value shifted into
// place, merged with the stored bits around it.
static u8 *nvmem_cell_prepare_write_buffer(struct nvmem_cell_record *cell, const u8 *_buf, size_t len)
{
	struct nvmem_device *nvmem = cell->nvmem;
	int i, rc, nbits, bit_offset = (int)cell->bit_offset;
	u8 v, *p, *buf, *b, pbyte, pbits;

	nbits = (int)cell->nbits;
	buf = (u8 *)kzalloc(cell->bytes, GFP_KERNEL);
	if (!buf)
		return (u8 *)ERR_PTR(-ENOMEM);
	// Fits because __nvmem_cell_entry_write accepts no length above cell->bytes; a shorter value
	// leaves zeros behind it.
	memcpy(buf, _buf, len);
	p = b = buf;

	if (bit_offset) {
		// Value 0x0A for a 4-bit field at bit 6, over stored bytes 0x3F 0xFC, gives 0x80 merged
		// with 0x3F, so 0xBF. The 0x02 pushed out of the first byte goes into the second, where
		// the stored 0xFC above the field makes it 0xFE.
		pbyte = *b;
		*b = (u8)(*b << bit_offset);
		// The stored byte supplies the bits below the field, which the write would otherwise
		// clear.
		rc = nvmem_raw_read(nvmem, cell->offset, &v, 1);
		if (rc)
			goto err;
		*b++ |= (u8)(GENMASK(bit_offset - 1, 0) & v);
		for (i = 1; i < (int)cell->bytes; i++) {
			// The bits pushed out of the previous byte as the caller gave it.
			pbits = (u8)(pbyte >> (BITS_PER_BYTE - bit_offset));
			// Saved before shifting, since the next round needs this byte's top bits.
			pbyte = *b;
			p = b;
			*b = (u8)(*b << bit_offset);
			*b++ |= pbits;
		}
	} else {
		p = buf + cell->bytes - 1;
	}

	// The stored bits above the field keep their values.
	if ((nbits + bit_offset) % BITS_PER_BYTE) {
		// Needed when the field ends inside a byte; for the 4-bit field at bit 6, bits 2 to 7 of
		// the second byte are preserved.
		rc = nvmem_raw_read(nvmem, cell->offset + cell->bytes - 1, &v, 1);
		if (rc)
			goto err;
		*p |= (u8)(GENMASK(7, (nbits + bit_offset) % BITS_PER_BYTE) & v);
	}
	return buf;
err:
	kfree(buf);
	return (u8 *)ERR_PTR(rc);
}

static int __nvmem_cell_entry_write(struct nvmem_cell_record *cell, const void *buf, size_t len)
{
	struct nvmem_device *nvmem = cell->nvmem;
	bool bit_field = cell->bit_offset || cell->nbits;
	u8 *data;
	int rc;

	// Without a bit offset the length must equal the cell's exactly; fields with an offset are
	// checked further down.
	if (!nvmem || nvmem->read_only || (cell->bit_offset == 0 && len != cell->bytes))
		return -EINVAL;
	// Post-processed cells hold what their reader derives: not writable.
	if (cell->post_read)
		return -EINVAL;
	if (bit_field) {
		// Accepts the value's own size or the size of the bytes it spans: 1 or 2 for a 4-bit field
		// at bit 6.
		if (len != DIV_ROUND_UP(cell->nbits, BITS_PER_BYTE) && len != cell->bytes)
			return -EINVAL;
		data = nvmem_cell_prepare_write_buffer(cell, (const u8 *)buf, len);
		if (IS_ERR(data))
			return (int)PTR_ERR(data);
	} else {
		// Plain cells are written straight from the caller's buffer, which is why the kfree below
		// is limited to bit fields.
		data = (u8 *)buf;
	}
	rc = nvmem_raw_write(nvmem, cell->offset, data, cell->bytes);
	if (bit_field)
		kfree(data);
	// Reports the length the caller passed, which for a bit field can be less than the bytes
	// written.
	return rc ? rc : (int)len;
}

int nvmem_cell_write(struct nvmem_cell *cell, void *buf, size_t len)
{
	return __nvmem_cell_entry_write(cell->record, buf, len);
}

static int nvmem_cell_read_common(struct device *dev, const char *cell_id, void *val, size_t count)
{
	struct nvmem_cell *cell = nvmem_cell_get(dev, cell_id);
	size_t len;

	if (IS_ERR(cell))
		return (int)PTR_ERR(cell);
	void *buf = nvmem_cell_read(cell, &len);
	if (IS_ERR(buf)) {
		nvmem_cell_put(cell);
		return (int)PTR_ERR(buf);
	}
	// The size must match exactly, so a 2-byte cell cannot be read as u32 here; the
	// variable-length readers below accept shorter cells.
	if (len != count) {
		kfree(buf);
		nvmem_cell_put(cell);
		return -EINVAL;
	}
	memcpy(val, buf, count);
	kfree(buf);
	nvmem_cell_put(cell);
	return 0;
}

int nvmem_cell_read_u8(struct device *dev, const char *cell_id, u8 *val)
{
	return nvmem_cell_read_common(dev, cell_id, val, sizeof(*val));
}
int nvmem_cell_read_u16(struct device *dev, const char *cell_id, u16 *val)
{
	return nvmem_cell_read_common(dev, cell_id, val, sizeof(*val));
}
int nvmem_cell_read_u32(struct device *dev, const char *cell_id, u32 *val)
{
	return nvmem_cell_read_common(dev, cell_id, val, sizeof(*val));
}
int nvmem_cell_read_u64(struct device *dev, const char *cell_id, u64 *val)
{
	return nvmem_cell_read_common(dev, cell_id, val, sizeof(*val));
}

// The cell's bytes and their count (a bit field counts its value's bytes),
// at most max_len of them.
static u8 *nvmem_cell_read_variable_common(struct device *dev, const char *cell_id, size_t max_len, size_t *len)
{
	struct nvmem_cell *cell = nvmem_cell_get(dev, cell_id);
	int nbits;

	if (IS_ERR(cell))
		return (u8 *)cell;
	// Taken now because the handle is put before the width is used.
	nbits = (int)cell->record->nbits;
	u8 *buf = (u8 *)nvmem_cell_read(cell, len);
	// The buffer is a separate allocation and survives the put.
	nvmem_cell_put(cell);
	if (IS_ERR(buf))
		return buf;
	// nvmem_cell_read reports the bytes spanned; a 4-bit field at bit 6 counts 2 there and 1 here.
	if (nbits)
		*len = DIV_ROUND_UP(nbits, 8);
	if (*len > max_len) {
		kfree(buf);
		return (u8 *)ERR_PTR(-ERANGE);
	}
	return buf;
}

// Assembles the value byte by byte with the first byte lowest, whatever the host's byte order:
// 0x34 0x12 gives 0x1234. Missing high bytes read as zero.
int nvmem_cell_read_variable_le_u32(struct device *dev, const char *cell_id, u32 *val)
{
	size_t len;
	u8 *buf = nvmem_cell_read_variable_common(dev, cell_id, sizeof(*val), &len);

	if (IS_ERR(buf))
		return (int)PTR_ERR(buf);
	*val = 0;
	for (size_t i = 0; i < len; i++)
		*val |= (u32)buf[i] << (8 * i);
	kfree(buf);
	return 0;
}

int nvmem_cell_read_variable_le_u64(struct device *dev, const char *cell_id, u64 *val)
{
	size_t len;
	u8 *buf = nvmem_cell_read_variable_common(dev, cell_id, sizeof(*val), &len);

	if (IS_ERR(buf))
		return (int)PTR_ERR(buf);
	*val = 0;
	// The cast must be 64 bits wide, as shifts reach 56 for the eighth byte.
	for (size_t i = 0; i < len; i++)
		*val |= (u64)buf[i] << (8 * i);
	kfree(buf);
	return 0;
}

// Reads a cell described on the spot, through a record on the stack that is not listed on the
// device. The buffer needs room for the raw length, which rounding to the word size can make
// larger than info->bytes.
ssize_t nvmem_device_cell_read(struct nvmem_device *nvmem, const struct nvmem_cell_spec *info, void *buf)
{
	struct nvmem_cell_record cell = {};
	size_t len;
	int rc;

	if (!nvmem)
		return -EINVAL;
	rc = nvmem_cell_record_from_spec(nvmem, info, &cell);
	if (rc)
		return rc;
	rc = __nvmem_cell_read(nvmem, &cell, buf, &len, nullptr, 0);
	return rc ? rc : (ssize_t)len;
}

int nvmem_device_cell_write(struct nvmem_device *nvmem, const struct nvmem_cell_spec *info, void *buf)
{
	struct nvmem_cell_record cell = {};
	int rc;

	if (!nvmem)
		return -EINVAL;
	rc = nvmem_cell_record_from_spec(nvmem, info, &cell);
	if (rc)
		return rc;
	// The length comes from the record, so buf must supply that many bytes; for a bit field this
	// means the bytes it spans, not just those of its value.
	return __nvmem_cell_entry_write(&cell, buf, cell.bytes);
}

// ---- Start-up ----

int nvmem_init(void)
{
	int ret = bus_register(&nvmem_bus_type);

	if (ret)
		return ret;
	ret = nvmem_layout_bus_register();
	if (ret) {
		// Undone so that bus_is_registered turns false again and nvmem_register refuses providers,
		// which would have no layout bus to rely on.
		bus_unregister(&nvmem_bus_type);
		return ret;
	}
	return 0;
}
// Runs ahead of the ordinary device initcalls, so drivers that register memories from those find
// the bus in place.
subsys_initcall(nvmem_init);
