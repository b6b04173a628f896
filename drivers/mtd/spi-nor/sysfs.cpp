/*
 * The "spi-nor" attribute group on a chip's SPI device: who made it,
 * which part it is, its ID bytes and the raw SFDP copy. The group
 * belongs to the driver record, so the files come with the binding.
 */
#include <zelvo/mtd/spi-nor.h>
#include <zelvo/spi/spi.h>
#include <zelvo/sysfs.h>
#include <zelvo/device.h>
#include <zelvo/string.h>

// Publishes facts from a chip's driver record as read-only sysfs files, some formatted as text and
// one copied out as raw bytes. The record is reached in two steps, from the SPI device to its
// spi_mem and from there to the spi_nor, and a missing spi_mem gives null. The visibility
// callbacks test the pointers first and hide a file whose data is absent; the show and read
// callbacks count on that and use the record directly.
static struct spi_nor *spi_nor_of_dev(struct device *dev)
{
	struct spi_mem *mem = (struct spi_mem *)spi_get_drvdata(to_spi_device(dev));

	return mem ? (struct spi_nor *)spi_mem_get_drvdata(mem) : nullptr;
}

static ssize_t manufacturer_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	return sysfs_emit(buf, "%s\n", spi_nor_of_dev(dev)->manufacturer->name);
}

static ssize_t partname_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	return sysfs_emit(buf, "%s\n", spi_nor_of_dev(dev)->part->name);
}

// The part row's ID wins when it has a length. Otherwise nor->id is printed at the full
// SPI_NOR_MAX_ID_LEN.
static ssize_t jedec_id_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct spi_nor *nor = spi_nor_of_dev(dev);
	const u8 *id = nor->part->id_len ? nor->part->id : nor->id;
	int len = nor->part->id_len ? nor->part->id_len : SPI_NOR_MAX_ID_LEN;

	(void)attr;
	// %*phN prints len bytes as hex with no separators, so the bytes ef 40 18 come out as ef4018.
	return sysfs_emit(buf, "%*phN\n", len, id);
}

static struct device_attribute dev_attr_manufacturer = __ATTR_RO(manufacturer);
static struct device_attribute dev_attr_partname = __ATTR_RO(partname);
static struct device_attribute dev_attr_jedec_id = __ATTR_RO(jedec_id);

static struct attribute *spi_nor_sysfs_entries[] = {
	&dev_attr_manufacturer.attr,
	&dev_attr_partname.attr,
	&dev_attr_jedec_id.attr,
	nullptr,
};

static ssize_t sfdp_read(struct file *file, struct kobject *kobj, struct bin_attribute *attr, char *buf, loff_t off,
			 size_t count)
{
	struct spi_nor *nor = spi_nor_of_dev(kobj_to_dev(kobj));
	struct sfdp *sfdp = nor->sfdp;
	size_t size = (size_t)sfdp->num_dwords * sizeof(*sfdp->dwords);

	(void)file;
	(void)attr;
	// At or past the end the answer is 0, which a reader takes as end of file.
	if (off < 0 || (size_t)off >= size)
		return 0;
	// Cuts the last read short: with 256 bytes of table, offset 250 and count 16, 6 bytes are
	// copied.
	if (count > size - (size_t)off)
		count = size - (size_t)off;
	memcpy(buf, (const u8 *)sfdp->dwords + off, count);
	return (ssize_t)count;
}

// The static size stays 0, so the end of the data comes from sfdp_read, which works it out from
// num_dwords.
static struct bin_attribute bin_attr_sfdp = {
	.attr = {"sfdp", 0444},
	.size = 0,
	.private_ = nullptr,
	.f_mapping = nullptr,
	.read = sfdp_read,
	.write = nullptr,
	.mmap = nullptr,
};

static struct bin_attribute *spi_nor_sysfs_bin_entries[] = {&bin_attr_sfdp, nullptr};

static umode_t spi_nor_sysfs_is_visible(struct kobject *kobj, struct attribute *attr, int n)
{
	struct spi_nor *nor = spi_nor_of_dev(kobj_to_dev(kobj));

	(void)n;
	if (!nor)
		return 0;
	if (attr == &dev_attr_manufacturer.attr && !nor->manufacturer)
		return 0;
	if (attr == &dev_attr_jedec_id.attr && !nor->part->id_len && !nor->id)
		return 0;
	return 0444;
}

static umode_t spi_nor_sysfs_is_bin_visible(struct kobject *kobj, struct bin_attribute *attr, int n)
{
	struct spi_nor *nor = spi_nor_of_dev(kobj_to_dev(kobj));

	(void)n;
	if (!nor || (attr == &bin_attr_sfdp && !nor->sfdp))
		return 0;
	return 0444;
}

static const struct attribute_group spi_nor_sysfs_group = {
	.name = "spi-nor",
	.is_visible = spi_nor_sysfs_is_visible,
	.is_bin_visible = spi_nor_sysfs_is_bin_visible,
	.attrs = spi_nor_sysfs_entries,
	.bin_attrs = spi_nor_sysfs_bin_entries,
};

const struct attribute_group *spi_nor_sysfs_groups[] = {&spi_nor_sysfs_group, nullptr};
