// The sysfs view of memory controllers: /sys/devices/system/edac/mc holds
// one directory per controller, one per populated DIMM (or rank) and one
// per populated legacy chip-select row, with sizes, types, counters and
// the DIMM labels a board's owner sets.
#include <zelvo/device.h>
#include <zelvo/edac.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/kstrtox.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>

// Presents memory controllers as driver-core devices whose files read counters and geometry
// straight from the EDAC records. edac_mc_sysfs_init has to run first, because it creates the "mc"
// root that controllers take as their parent. Adding a controller registers its own device, then
// its DIMMs, then its rows; removal takes down rows, DIMMs and controller in that order. Rows and
// DIMMs without pages are passed over on both paths. The show and store functions get back from
// the embedded device to its record with container_of.
constexpr const char *const edac_mem_types[MEM_TYPE_COUNT] = {
	"Empty",
	"Reserved",
	"Unknown",
	"FPM",
	"EDO",
	"BEDO",
	"Unbuffered-SDR",
	"Registered-SDR",
	"Unbuffered-DDR",
	"Registered-DDR",
	"RMBS",
	"Unbuffered-DDR2",
	"FullyBuffered-DDR2",
	"Registered-DDR2",
	"XDR",
	"Unbuffered-DDR3",
	"Registered-DDR3",
	"Load-Reduced-DDR3-RAM",
	"Low-Power-DDR3-RAM",
	"Unbuffered-DDR4",
	"Registered-DDR4",
	"Load-Reduced-DDR4-RAM",
	"Low-Power-DDR4-RAM",
	"Unbuffered-DDR5",
	"Registered-DDR5",
	"Load-Reduced-DDR5-RAM",
	"Non-volatile-RAM",
	"Wide-IO-2",
	"High-bandwidth-memory-Gen2",
};

// The position of a name is the enum value it stands for, so the order must follow the enum. The
// size in brackets refuses a longer list at compile time, but a shorter one would leave null
// pointers at the end for table_name to hand out.
constexpr const char *const edac_dev_types[DEV_TYPE_COUNT] = {"Unknown", "x1", "x2", "x4", "x8", "x16", "x32", "x64"};

constexpr const char *const edac_modes[EDAC_TYPE_COUNT] = {"Unknown", "None", "Reserved", "PARITY", "EC",
							 "SECDED", "S2ECD2ED", "S4ECD4ED", "S8ECD8ED", "S16ECD16ED"};

// Values past the end fall back to "Unknown". In edac_dev_types, i = 3 gives "x4" and i =
// DEV_TYPE_COUNT gives the fallback; a negative enum value turns into a huge unsigned number and
// ends there too.
static const char *table_name(const char *const *table, unsigned int n, unsigned int i)
{
	return i < n ? table[i] : "Unknown";
}

// Null until edac_mc_sysfs_init succeeds and again after edac_mc_sysfs_exit.
static struct device *mci_pdev;

struct device *edac_mc_root_device(void) { return mci_pdev; }

// Sums the pages of the DIMMs behind the row's channels. Zero means an unpopulated row. Creation,
// rollback and deletion share this test, so the page counts must not drop to zero while the row's
// device is registered, or deletion would pass it over.
static u32 csrow_nr_pages(struct csrow_info *csrow)
{
	u32 n = 0;
	for (u32 ch = 0; ch < csrow->nr_channels; ch++)
		n += csrow->channels[ch]->dimm->nr_pages;
	return n;
}

// Labels: one NUL or newline at the end is not part of the label.
static ssize_t store_label(char *label, const char *data, size_t count)
{
	size_t copy_count = count;

	// Must precede the look at data[count - 1], which for a count of 0 would read before the
	// buffer.
	if (count == 0)
		return -EINVAL;
	if (data[count - 1] == '\0' || data[count - 1] == '\n')
		copy_count -= 1;
	// The limits apply after the trim. A lone newline has count 1 but copy_count 0 and is refused,
	// so a label cannot be blanked this way, while a label of EDAC_MC_LABEL_LEN characters plus a
	// newline is still accepted.
	if (copy_count == 0 || copy_count > EDAC_MC_LABEL_LEN)
		return -EINVAL;
	// The longest accepted text puts its NUL at index EDAC_MC_LABEL_LEN, so the label array needs
	// one byte more than that constant.
	memcpy(label, data, copy_count);
	label[copy_count] = '\0';
	// Reports the trimmed byte as consumed too. For "DIMM_A1" and a newline, 7 bytes are stored
	// and 8 returned; returning 7 would make the writer send the newline again by itself.
	return (ssize_t)count;
}

static ssize_t show_label(const char *label, char *data)
{
	// An unset label reads as an empty file rather than a blank line.
	if (!label[0])
		return 0;
	// The bound leaves room for the longest label, the newline and the NUL.
	return snprintf(data, EDAC_MC_LABEL_LEN + 2, "%s\n", label);
}

/* Rows. */

static struct csrow_info *to_csrow(struct device *dev) { return container_of(dev, struct csrow_info, dev); }

static ssize_t csrow_ue_count_show(struct device *dev, struct device_attribute *attr, char *data)
{
	return sysfs_emit(data, "%u\n", to_csrow(dev)->ue_count);
}
static ssize_t csrow_ce_count_show(struct device *dev, struct device_attribute *attr, char *data)
{
	return sysfs_emit(data, "%u\n", to_csrow(dev)->ce_count);
}
// Size in MiB: with 4 KiB pages, 256 pages make one MiB, so 262144 pages read as 1024. A remainder
// is dropped.
static ssize_t csrow_size_show(struct device *dev, struct device_attribute *attr, char *data)
{
	return sysfs_emit(data, "%u\n", csrow_nr_pages(to_csrow(dev)) / 256);
}
// The DIMM on channel 0 answers for the whole row, here and in the two functions below, so a row
// of mixed DIMMs shows the first one's properties. A registered row has pages and therefore at
// least one channel.
static ssize_t csrow_mem_type_show(struct device *dev, struct device_attribute *attr, char *data)
{
	struct csrow_info *csrow = to_csrow(dev);
	return sysfs_emit(data, "%s\n", table_name(edac_mem_types, MEM_TYPE_COUNT, csrow->channels[0]->dimm->mtype));
}
static ssize_t csrow_dev_type_show(struct device *dev, struct device_attribute *attr, char *data)
{
	struct csrow_info *csrow = to_csrow(dev);
	return sysfs_emit(data, "%s\n", table_name(edac_dev_types, DEV_TYPE_COUNT, csrow->channels[0]->dimm->dtype));
}
static ssize_t csrow_edac_mode_show(struct device *dev, struct device_attribute *attr, char *data)
{
	struct csrow_info *csrow = to_csrow(dev);
	return sysfs_emit(data, "%s\n", table_name(edac_modes, EDAC_TYPE_COUNT, csrow->channels[0]->dimm->edac_mode));
}

// The file name is the first argument of __ATTR, not the variable's name. The "legacy" keeps these
// variables apart from the controller's dev_attr_size_mb, dev_attr_ue_count and dev_attr_ce_count,
// whose files have the same names one directory up.
static struct device_attribute dev_attr_legacy_dev_type = __ATTR(dev_type, 0444, csrow_dev_type_show, nullptr);
static struct device_attribute dev_attr_legacy_mem_type = __ATTR(mem_type, 0444, csrow_mem_type_show, nullptr);
static struct device_attribute dev_attr_legacy_edac_mode = __ATTR(edac_mode, 0444, csrow_edac_mode_show, nullptr);
static struct device_attribute dev_attr_legacy_size_mb = __ATTR(size_mb, 0444, csrow_size_show, nullptr);
static struct device_attribute dev_attr_legacy_ue_count = __ATTR(ue_count, 0444, csrow_ue_count_show, nullptr);
static struct device_attribute dev_attr_legacy_ce_count = __ATTR(ce_count, 0444, csrow_ce_count_show, nullptr);

static struct attribute *csrow_attrs[] = {
	&dev_attr_legacy_dev_type.attr, &dev_attr_legacy_mem_type.attr, &dev_attr_legacy_edac_mode.attr,
	&dev_attr_legacy_size_mb.attr,	&dev_attr_legacy_ue_count.attr, &dev_attr_legacy_ce_count.attr,
	nullptr,
};
static const struct attribute_group csrow_attr_grp = {.attrs = csrow_attrs};

// A channel file: its attribute and the channel it stands for.
struct dev_ch_attribute {
	struct device_attribute attr;
	unsigned int channel;
};
// sysfs hands back the pointer to the inner device_attribute; stepping out to the enclosing struct
// finds the channel, so one function can serve the same file of different channels.
#define to_channel(a) (container_of(a, struct dev_ch_attribute, attr)->channel)

// The channel is not range-checked here, because csrow_dev_is_visible creates no files for
// channels the row lacks.
static ssize_t channel_dimm_label_show(struct device *dev, struct device_attribute *mattr, char *data)
{
	struct csrow_info *csrow = to_csrow(dev);
	unsigned int chan = to_channel(mattr);
	return show_label(csrow->channels[chan]->dimm->label, data);
}
// The label is stored in the DIMM, so a write here also changes what dimm_label shows in that
// DIMM's own directory, and the reverse.
static ssize_t channel_dimm_label_store(struct device *dev, struct device_attribute *mattr, const char *data,
					size_t count)
{
	struct csrow_info *csrow = to_csrow(dev);
	unsigned int chan = to_channel(mattr);
	return store_label(csrow->channels[chan]->dimm->label, data, count);
}
// Shows the channel's own counter, a separate field from the DIMM's ce_count.
static ssize_t channel_ce_count_show(struct device *dev, struct device_attribute *mattr, char *data)
{
	struct csrow_info *csrow = to_csrow(dev);
	unsigned int chan = to_channel(mattr);
	return sysfs_emit(data, "%u\n", csrow->channels[chan]->ce_count);
}

// CH_LABEL(3) defines the files ch3_dimm_label and ch3_ce_count, both carrying channel 3. A
// further channel needs a line here and an entry in csrow_dev_attrs.
#define CH_LABEL(n)                                                                                    \
	static struct dev_ch_attribute dev_attr_legacy_ch##n##_dimm_label = {                          \
		__ATTR(ch##n##_dimm_label, 0644, channel_dimm_label_show, channel_dimm_label_store), n}; \
	static struct dev_ch_attribute dev_attr_legacy_ch##n##_ce_count = {                            \
		__ATTR(ch##n##_ce_count, 0444, channel_ce_count_show, nullptr), n};
CH_LABEL(0)
CH_LABEL(1)
CH_LABEL(2)
CH_LABEL(3)
CH_LABEL(4)
CH_LABEL(5)
CH_LABEL(6)
CH_LABEL(7)
CH_LABEL(8)
CH_LABEL(9)
CH_LABEL(10)
CH_LABEL(11)
#undef CH_LABEL

#define CH_ATTRS(n) &dev_attr_legacy_ch##n##_dimm_label.attr.attr, &dev_attr_legacy_ch##n##_ce_count.attr.attr
static struct attribute *csrow_dev_attrs[] = {
	CH_ATTRS(0), CH_ATTRS(1), CH_ATTRS(2), CH_ATTRS(3), CH_ATTRS(4),  CH_ATTRS(5),
	CH_ATTRS(6), CH_ATTRS(7), CH_ATTRS(8), CH_ATTRS(9), CH_ATTRS(10), CH_ATTRS(11),
	nullptr,
};
#undef CH_ATTRS

// Files of a channel only where the row has that channel and its DIMM has pages.
static umode_t csrow_dev_is_visible(struct kobject *kobj, struct attribute *attr, int idx)
{
	struct csrow_info *csrow = to_csrow(kobj_to_dev(kobj));
	// csrow_dev_attrs holds two files per channel in channel order, so half the index is the
	// channel: 6 and 7 are the label and count of channel 3. Reordering that array or adding a
	// third file per channel breaks this.
	unsigned int chan = (unsigned int)idx / 2;

	// Has to come before the next test, which follows channels[chan].
	if (chan >= csrow->nr_channels)
		return 0;
	if (!csrow->channels[chan]->dimm->nr_pages)
		return 0;
	return attr->mode;
}

// The index given to is_visible starts at zero within its own group, so the entries of
// csrow_attr_grp do not shift the channel arithmetic.
static const struct attribute_group csrow_dev_grp = {.is_visible = csrow_dev_is_visible, .attrs = csrow_dev_attrs};
static const struct attribute_group *csrow_attr_groups[] = {&csrow_attr_grp, &csrow_dev_grp, nullptr};

// The driver core warns when a device without a release function goes away, so an empty one is
// still needed.
static void csrow_release(struct device *dev)
{
	// The row belongs to its controller, which frees it.
}

static const struct device_type csrow_attr_type = {.groups = csrow_attr_groups, .release = csrow_release};

// After an error the caller owes a put_device, since device_initialize has already taken a
// reference by then.
static int edac_create_csrow_object(struct mem_ctl_info *mci, struct csrow_info *csrow, int index)
{
	// Fresh each time: a failed or removed registration leaves its state.
	memset(&csrow->dev, 0, sizeof(csrow->dev));
	csrow->dev.type = &csrow_attr_type;
	csrow->dev.groups = nullptr;
	// Off the bus: every controller has a "csrow0", and the bus's device
	// list is one directory of names.
	csrow->dev.parent = &mci->dev;
	// Has to follow the memset, which would wipe the reference count and lists set up here.
	device_initialize(&csrow->dev);
	csrow->mci = mci;
	// The number is the row's position in mci->csrows, so gaps are normal: with row 1 empty,
	// csrow0 and csrow2 appear.
	dev_set_name(&csrow->dev, "csrow%d", index);
	return device_add(&csrow->dev);
}

static int edac_create_csrow_objects(struct mem_ctl_info *mci)
{
	// Signed, because the rollback counts i down to -1.
	int i, err;

	for (i = 0; i < (int)mci->nr_csrows; i++) {
		struct csrow_info *csrow = mci->csrows[i];
		if (!csrow_nr_pages(csrow))
			continue;
		err = edac_create_csrow_object(mci, csrow, i);
		if (err < 0) {
			// Gives back the reference of the row that failed; the rollback starts one below it.
			put_device(&csrow->dev);
			goto error;
		}
	}
	return 0;

error:
	// If row 3 fails, rows 2, 1 and 0 are unregistered, again skipping those without pages since
	// they never got a device.
	for (--i; i >= 0; i--) {
		struct csrow_info *csrow = mci->csrows[i];
		if (!csrow_nr_pages(csrow))
			continue;
		device_unregister(&mci->csrows[i]->dev);
	}
	return err;
}

static void edac_delete_csrow_objects(struct mem_ctl_info *mci)
{
	for (unsigned int i = 0; i < mci->nr_csrows; i++) {
		struct csrow_info *csrow = mci->csrows[i];
		// The registration test skips rows that failed or were already rolled back, so this also
		// works after a partial creation.
		if (csrow_nr_pages(csrow) && device_is_registered(&csrow->dev))
			device_unregister(&csrow->dev);
	}
}

/* DIMMs and ranks. */

static struct dimm_info *to_dimm(struct device *dev) { return container_of(dev, struct dimm_info, dev); }

// Prints a name and a position for each layer on one line: layers called csrow and channel with
// location 2 and 1 would read "csrow 2 channel 1".
static ssize_t dimmdev_location_show(struct device *dev, struct device_attribute *mattr, char *data)
{
	struct dimm_info *dimm = to_dimm(dev);
	struct mem_ctl_info *mci = dimm->mci;
	size_t len = PAGE_SIZE;
	char *p = data;

	for (unsigned int i = 0; i < mci->n_layers; i++) {
		// scnprintf returns the characters really stored, without the NUL, so p stays inside the
		// page even when the text is cut short.
		int n = scnprintf(p, len, "%s %d ", edac_layer_name[mci->layers[i].type], (int)dimm->location[i]);
		p += n;
		len -= (size_t)n;
		if (!len)
			break;
	}
	p += scnprintf(p, len, "\n");
	return p - data;
}
static ssize_t dimmdev_label_show(struct device *dev, struct device_attribute *mattr, char *data)
{
	return show_label(to_dimm(dev)->label, data);
}
static ssize_t dimmdev_label_store(struct device *dev, struct device_attribute *mattr, const char *data,
				   size_t count)
{
	return store_label(to_dimm(dev)->label, data, count);
}
// Same page-to-MiB conversion as for rows, but for one DIMM: 131072 pages read as 512.
static ssize_t dimmdev_size_show(struct device *dev, struct device_attribute *mattr, char *data)
{
	return sysfs_emit(data, "%u\n", to_dimm(dev)->nr_pages / 256);
}
static ssize_t dimmdev_mem_type_show(struct device *dev, struct device_attribute *mattr, char *data)
{
	return sysfs_emit(data, "%s\n", table_name(edac_mem_types, MEM_TYPE_COUNT, to_dimm(dev)->mtype));
}
static ssize_t dimmdev_dev_type_show(struct device *dev, struct device_attribute *mattr, char *data)
{
	return sysfs_emit(data, "%s\n", table_name(edac_dev_types, DEV_TYPE_COUNT, to_dimm(dev)->dtype));
}
static ssize_t dimmdev_edac_mode_show(struct device *dev, struct device_attribute *mattr, char *data)
{
	return sysfs_emit(data, "%s\n", table_name(edac_modes, EDAC_TYPE_COUNT, to_dimm(dev)->edac_mode));
}
static ssize_t dimmdev_ce_count_show(struct device *dev, struct device_attribute *mattr, char *data)
{
	return sysfs_emit(data, "%u\n", to_dimm(dev)->ce_count);
}
static ssize_t dimmdev_ue_count_show(struct device *dev, struct device_attribute *mattr, char *data)
{
	return sysfs_emit(data, "%u\n", to_dimm(dev)->ue_count);
}

static struct device_attribute dev_attr_dimm_label = __ATTR(dimm_label, 0644, dimmdev_label_show, dimmdev_label_store);
static struct device_attribute dev_attr_dimm_location = __ATTR(dimm_location, 0444, dimmdev_location_show, nullptr);
static struct device_attribute dev_attr_size = __ATTR(size, 0444, dimmdev_size_show, nullptr);
static struct device_attribute dev_attr_dimm_mem_type = __ATTR(dimm_mem_type, 0444, dimmdev_mem_type_show, nullptr);
static struct device_attribute dev_attr_dimm_dev_type = __ATTR(dimm_dev_type, 0444, dimmdev_dev_type_show, nullptr);
static struct device_attribute dev_attr_dimm_edac_mode = __ATTR(dimm_edac_mode, 0444, dimmdev_edac_mode_show, nullptr);
static struct device_attribute dev_attr_dimm_ce_count = __ATTR(dimm_ce_count, 0444, dimmdev_ce_count_show, nullptr);
static struct device_attribute dev_attr_dimm_ue_count = __ATTR(dimm_ue_count, 0444, dimmdev_ue_count_show, nullptr);

static struct attribute *dimm_attrs[] = {
	&dev_attr_dimm_label.attr,     &dev_attr_dimm_location.attr,  &dev_attr_size.attr,
	&dev_attr_dimm_mem_type.attr,  &dev_attr_dimm_dev_type.attr,  &dev_attr_dimm_edac_mode.attr,
	&dev_attr_dimm_ce_count.attr,  &dev_attr_dimm_ue_count.attr,  nullptr,
};
static const struct attribute_group dimm_attr_grp = {.attrs = dimm_attrs};
static const struct attribute_group *dimm_attr_groups[] = {&dimm_attr_grp, nullptr};

static void dimm_release(struct device *dev)
{
	// The DIMM belongs to its controller, which frees it.
}

static const struct device_type dimm_attr_type = {.groups = dimm_attr_groups, .release = dimm_release};

// Same contract as edac_create_csrow_object: on error the caller drops the reference.
static int edac_create_dimm_object(struct mem_ctl_info *mci, struct dimm_info *dimm)
{
	// Fresh each time: a failed or removed registration leaves its state.
	memset(&dimm->dev, 0, sizeof(dimm->dev));
	dimm->dev.type = &dimm_attr_type;
	// The driver core prefers a device's own release to the one in its type; here both are the
	// same function.
	dimm->dev.release = dimm_release;
	// Off the bus, as the rows are.
	dimm->dev.parent = &mci->dev;
	device_initialize(&dimm->dev);
	// Only the prefix depends on csbased: idx 3 becomes rank3 or dimm3.
	if (mci->csbased)
		dev_set_name(&dimm->dev, "rank%u", dimm->idx);
	else
		dev_set_name(&dimm->dev, "dimm%u", dimm->idx);
	return device_add(&dimm->dev);
}

/* The controller. */

static ssize_t mci_reset_counters_store(struct device *dev, struct device_attribute *mattr, const char *data,
					size_t count)
{
	struct mem_ctl_info *mci = to_mci(dev);

	// Any write resets; the text itself is not looked at. Controller, row, channel and DIMM keep
	// separate counters, so each level has to be cleared or the files would disagree afterwards.
	mci->ue_mc = 0;
	mci->ce_mc = 0;
	mci->ue_noinfo_count = 0;
	mci->ce_noinfo_count = 0;
	for (unsigned int row = 0; row < mci->nr_csrows; row++) {
		struct csrow_info *ri = mci->csrows[row];
		ri->ue_count = 0;
		ri->ce_count = 0;
		for (unsigned int chan = 0; chan < ri->nr_channels; chan++)
			ri->channels[chan]->ce_count = 0;
	}
	for (unsigned int i = 0; i < mci->tot_dimms; i++) {
		mci->dimms[i]->ue_count = 0;
		mci->dimms[i]->ce_count = 0;
	}
	// Restarts seconds_since_reset, so that the counts can be related to the time in which they
	// built up.
	mci->start_time = jiffies;
	return (ssize_t)count;
}

static ssize_t mci_sdram_scrub_rate_store(struct device *dev, struct device_attribute *mattr, const char *data,
					  size_t count)
{
	struct mem_ctl_info *mci = to_mci(dev);
	unsigned long bandwidth = 0;

	// Takes a decimal number with an optional trailing newline; other trailing text is refused.
	if (kstrtoul(data, 10, &bandwidth) < 0)
		return -EINVAL;
	// The pointer is not tested because mci_attr_is_visible grants the write bit only when the
	// driver has this operation.
	int new_bw = mci->set_sdram_scrub_rate(mci, (u32)bandwidth);
	// Only a negative result is a failure, and the writer sees it as -EINVAL whatever the driver
	// returned.
	if (new_bw < 0) {
		printk(KERN_WARNING "EDAC MC: Error setting scrub rate to: %lu\n", bandwidth);
		return -EINVAL;
	}
	return (ssize_t)count;
}

static ssize_t mci_sdram_scrub_rate_show(struct device *dev, struct device_attribute *mattr, char *data)
{
	struct mem_ctl_info *mci = to_mci(dev);
	int bandwidth = mci->get_sdram_scrub_rate(mci);

	// Unlike the store, this passes the driver's own error code to the reader.
	if (bandwidth < 0) {
		printk(KERN_DEBUG "EDAC MC: Error reading scrub rate\n");
		return bandwidth;
	}
	return sysfs_emit(data, "%d\n", bandwidth);
}

static ssize_t mci_ue_count_show(struct device *dev, struct device_attribute *mattr, char *data)
{
	return sysfs_emit(data, "%u\n", to_mci(dev)->ue_mc);
}
static ssize_t mci_ce_count_show(struct device *dev, struct device_attribute *mattr, char *data)
{
	return sysfs_emit(data, "%u\n", to_mci(dev)->ce_mc);
}
static ssize_t mci_ce_noinfo_show(struct device *dev, struct device_attribute *mattr, char *data)
{
	return sysfs_emit(data, "%u\n", to_mci(dev)->ce_noinfo_count);
}
static ssize_t mci_ue_noinfo_show(struct device *dev, struct device_attribute *mattr, char *data)
{
	return sysfs_emit(data, "%u\n", to_mci(dev)->ue_noinfo_count);
}
static ssize_t mci_seconds_show(struct device *dev, struct device_attribute *mattr, char *data)
{
	// Unsigned subtraction stays right when jiffies wraps. With HZ at 250, 1000 ticks read as 4
	// seconds.
	return sysfs_emit(data, "%ld\n", (long)((jiffies - to_mci(dev)->start_time) / HZ));
}
static ssize_t mci_ctl_name_show(struct device *dev, struct device_attribute *mattr, char *data)
{
	return sysfs_emit(data, "%s\n", to_mci(dev)->ctl_name);
}
static ssize_t mci_size_mb_show(struct device *dev, struct device_attribute *mattr, char *data)
{
	struct mem_ctl_info *mci = to_mci(dev);
	// Rows are added up in pages and divided once, so remainders are not lost row by row: two rows
	// of 128 pages give 1, not 0.
	u32 total_pages = 0;

	for (unsigned int csrow_idx = 0; csrow_idx < mci->nr_csrows; csrow_idx++)
		total_pages += csrow_nr_pages(mci->csrows[csrow_idx]);
	return sysfs_emit(data, "%u\n", total_pages / 256);
}
static ssize_t mci_max_location_show(struct device *dev, struct device_attribute *mattr, char *data)
{
	struct mem_ctl_info *mci = to_mci(dev);
	size_t len = PAGE_SIZE;
	char *p = data;

	for (unsigned int i = 0; i < mci->n_layers; i++) {
		// Shows the highest position, not the number of positions: a layer of size 4 reads 3. The
		// format matches dimm_location, so the two can be compared.
		int n = scnprintf(p, len, "%s %d ", edac_layer_name[mci->layers[i].type], (int)mci->layers[i].size - 1);
		p += n;
		len -= (size_t)n;
		if (!len)
			break;
	}
	p += scnprintf(p, len, "\n");
	return p - data;
}

static struct device_attribute dev_attr_reset_counters = __ATTR(reset_counters, 0200, nullptr, mci_reset_counters_store);
static struct device_attribute dev_attr_mc_name = __ATTR(mc_name, 0444, mci_ctl_name_show, nullptr);
static struct device_attribute dev_attr_size_mb = __ATTR(size_mb, 0444, mci_size_mb_show, nullptr);
static struct device_attribute dev_attr_seconds_since_reset = __ATTR(seconds_since_reset, 0444, mci_seconds_show, nullptr);
static struct device_attribute dev_attr_ue_noinfo_count = __ATTR(ue_noinfo_count, 0444, mci_ue_noinfo_show, nullptr);
static struct device_attribute dev_attr_ce_noinfo_count = __ATTR(ce_noinfo_count, 0444, mci_ce_noinfo_show, nullptr);
static struct device_attribute dev_attr_ue_count = __ATTR(ue_count, 0444, mci_ue_count_show, nullptr);
static struct device_attribute dev_attr_ce_count = __ATTR(ce_count, 0444, mci_ce_count_show, nullptr);
static struct device_attribute dev_attr_max_location = __ATTR(max_location, 0444, mci_max_location_show, nullptr);
// The mode 0 never reaches sysfs as such; mci_attr_is_visible works out the real one.
static struct device_attribute dev_attr_sdram_scrub_rate = __ATTR(sdram_scrub_rate, 0, mci_sdram_scrub_rate_show,
								  mci_sdram_scrub_rate_store);

static struct attribute *mci_attrs[] = {
	&dev_attr_reset_counters.attr,	  &dev_attr_mc_name.attr,	  &dev_attr_size_mb.attr,
	&dev_attr_seconds_since_reset.attr, &dev_attr_ue_noinfo_count.attr, &dev_attr_ce_noinfo_count.attr,
	&dev_attr_ue_count.attr,	  &dev_attr_ce_count.attr,	  &dev_attr_max_location.attr,
	&dev_attr_sdram_scrub_rate.attr,    nullptr,
};

// The scrub rate by the operations the driver has: none, no file.
static umode_t mci_attr_is_visible(struct kobject *kobj, struct attribute *attr, int idx)
{
	struct mem_ctl_info *mci = to_mci(kobj_to_dev(kobj));
	umode_t mode = 0;

	if (attr != &dev_attr_sdram_scrub_rate.attr)
		return attr->mode;
	// Both operations give 0644, reading alone 0444 and writing alone 0200; a result of 0 leaves
	// the file out.
	if (mci->get_sdram_scrub_rate)
		mode |= 0444;
	if (mci->set_sdram_scrub_rate)
		mode |= 0200;
	return mode;
}

static const struct attribute_group mci_attr_grp = {.is_visible = mci_attr_is_visible, .attrs = mci_attrs};
static const struct attribute_group *mci_attr_groups[] = {&mci_attr_grp, nullptr};

static const struct device_type mci_attr_type = {.groups = mci_attr_groups};

// Expects mci->dev to have been through device_initialize, since only device_add is called here.
// The groups are the caller's extra files, shown beside those of mci_attr_type. On failure the
// devices are taken down again, but mci itself remains the caller's to free.
int edac_create_sysfs_mci_device(struct mem_ctl_info *mci, const struct attribute_group **groups)
{
	int i, err;

	mci->dev.type = &mci_attr_type;
	mci->dev.groups = groups;
	mci->dev.parent = mci_pdev;
	mci->dev.bus = mci->bus;
	dev_set_name(&mci->dev, "mc%d", mci->mc_idx);
	// Comes before the children, whose directories are created inside this one.
	err = device_add(&mci->dev);
	if (err < 0)
		return err;

	for (i = 0; i < (int)mci->tot_dimms; i++) {
		struct dimm_info *dimm = mci->dimms[i];
		if (!dimm->nr_pages)
			continue;
		err = edac_create_dimm_object(mci, dimm);
		if (err) {
			// Returns the reference from device_initialize. The DIMM is then unregistered, so the
			// cleanup below passes over it.
			put_device(&dimm->dev);
			goto fail;
		}
	}

	err = edac_create_csrow_objects(mci);
	if (err < 0)
		goto fail;
	return 0;

// The removal checks each device for registration, so it copes with a half-built controller,
// including rows that edac_create_csrow_objects has already rolled back.
fail:
	edac_remove_sysfs_mci_device(mci);
	return err;
}

void edac_remove_sysfs_mci_device(struct mem_ctl_info *mci)
{
	// A second removal, or one for a controller that was never added, ends here.
	if (!device_is_registered(&mci->dev))
		return;
	// Children go first, as their directories lie inside the controller's.
	edac_delete_csrow_objects(mci);
	for (unsigned int i = 0; i < mci->tot_dimms; i++) {
		struct dimm_info *dimm = mci->dimms[i];
		if (!dimm->nr_pages || !device_is_registered(&dimm->dev))
			continue;
		device_unregister(&dimm->dev);
	}
	// The controller's reference stays with its driver, which frees it.
	device_del(&mci->dev);
}

// The root is a separate allocation, so its last reference frees it, unlike the rows and DIMMs.
static void mc_attr_release(struct device *dev) { kfree(dev); }

int edac_mc_sysfs_init(void)
{
	mci_pdev = (struct device *)kzalloc(sizeof(*mci_pdev), GFP_KERNEL);
	if (!mci_pdev)
		return -ENOMEM;
	mci_pdev->bus = edac_get_sysfs_subsys();
	mci_pdev->release = mc_attr_release;
	// From here the memory is reference counted: the error path below must use put_device, which
	// ends in mc_attr_release, and not kfree.
	device_initialize(mci_pdev);
	dev_set_name(mci_pdev, "mc");
	int err = device_add(mci_pdev);
	if (err < 0) {
		put_device(mci_pdev);
		// The put may already have freed the device; clearing the pointer keeps
		// edac_mc_root_device from handing it out.
		mci_pdev = nullptr;
		return err;
	}
	return 0;
}

// Call after a successful init and once the controllers are removed, since they are children of
// this device.
void edac_mc_sysfs_exit(void)
{
	device_unregister(mci_pdev);
	mci_pdev = nullptr;
}
