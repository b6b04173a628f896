// PCI error reporting: controllers of PCI host bridges count parity and
// other bus errors, and a scan of every PCI device's status words finds
// (and clears) parity and system errors. Counters and switches are under
// /sys/devices/system/edac/pci.
#include <zelvo/device.h>
#include <zelvo/edac.h>
#include <zelvo/errno.h>
#include <zelvo/irqflags.h>
#include <zelvo/jiffies.h>
#include <zelvo/kobject.h>
#include <zelvo/list.h>
#include <zelvo/moduleparam.h>
#include <zelvo/mutex.h>
#include <zelvo/panic.h>
#include <zelvo/parse_integer.h>
#include <zelvo/pci.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>

#undef MODULE_PARAM_PREFIX
// Gives the switches below names such as edac_core.check_pci_errors whatever the module is called.
// It must stand before the module_param lines, which pick the prefix up.
#define MODULE_PARAM_PREFIX "edac_core."

#define EDAC_PCI_POLL_MSEC 1000

// Off by default. It gates the scan of all devices as well as the polled edac_check of the
// controllers, so with 0 no status word is read or cleared by either.
int check_pci_errors;
int edac_pci_panic_on_pe;
int edac_pci_log_pe = 1;
int edac_pci_log_npe = 1;
// Counts error bits, not devices or scans: one status word of 0x8100 holds both parity bits and
// adds 2.
atomic_t pci_parity_count = ATOMIC_INIT(0);
atomic_t pci_nonparity_count = ATOMIC_INIT(0);

module_param(check_pci_errors, int, 0644);
module_param(edac_pci_panic_on_pe, int, 0644);

// Guards edac_pci_list and the op_state changes of listed controllers. The poll work holds it
// while it runs edac_check, so a check must not add or delete a controller.
static DEFINE_MUTEX(edac_pci_ctls_mutex);
static LIST_HEAD(edac_pci_list);
static atomic_t pci_indexes = ATOMIC_INIT(0);
// Numbers the generic controllers. It runs apart from pci_indexes, but both kinds of number end up
// as pci_idx, and the list refuses a number it already holds.
static int edac_pci_idx;

/* Parity scan. */

#define PCI_STATUS_DETECTED_PARITY 0x8000
#define PCI_STATUS_SIG_SYSTEM_ERROR 0x4000
#define PCI_STATUS_PARITY 0x0100
#define PCI_SEC_STATUS 0x1e

// Reads a status word and clears the error bits it holds; 0 for a device
// that no longer answers.
static u16 get_pci_parity_status(struct pci_dev *dev, int secondary)
{
	// A bridge has a second status word, at 0x1e, for the bus behind it; its ordinary one covers
	// the side facing the host.
	int where = secondary ? PCI_SEC_STATUS : PCI_STATUS;
	u16 status;

	pci_read_config_word(dev, where, &status);
	// All ones is also what a read gives when no device answers. The vendor and device id at
	// offset 0 settles it, since a present device cannot have all ones there.
	if (status == 0xffff) {
		u32 sanity;
		pci_read_config_dword(dev, 0, &sanity);
		if (sanity == 0xffffffff)
			return 0;
	}
	// These bits are cleared by writing 1 to them. A status of 0x8110 is masked to 0x8100, and
	// writing that back clears the two parity bits; the rest of the word is written as 0, which
	// clears nothing.
	status &= PCI_STATUS_DETECTED_PARITY | PCI_STATUS_SIG_SYSTEM_ERROR | PCI_STATUS_PARITY;
	if (status)
		pci_write_config_word(dev, where, status);
	return status;
}

// Runs the same read-and-clear as the test but drops the result, so old errors vanish without
// being logged or counted.
static void edac_pci_dev_parity_clear(struct pci_dev *dev)
{
	u8 header_type;

	get_pci_parity_status(dev, 0);
	pci_read_config_byte(dev, PCI_HEADER_TYPE, &header_type);
	// Bit 7 of the header type marks a device with several functions and is masked off: 0x81 is
	// still a bridge, type 1.
	if ((header_type & 0x7f) == PCI_HEADER_TYPE_BRIDGE)
		get_pci_parity_status(dev, 1);
}

// Tests the bits one by one, so a word may give several messages: 0xc100 logs three lines, adding
// 1 to the non-parity count and 2 to the parity count.
static void report_status(struct pci_dev *dev, u16 status, const char *what)
{
	if (status & PCI_STATUS_SIG_SYSTEM_ERROR) {
		printk(KERN_CRIT "EDAC PCI: %sSignaled System Error on %s\n", what, pci_name(dev));
		atomic_inc(&pci_nonparity_count);
	}
	if (status & PCI_STATUS_PARITY) {
		printk(KERN_CRIT "EDAC PCI: %sMaster Data Parity Error on %s\n", what, pci_name(dev));
		atomic_inc(&pci_parity_count);
	}
	if (status & PCI_STATUS_DETECTED_PARITY) {
		printk(KERN_CRIT "EDAC PCI: %sDetected Parity Error on %s\n", what, pci_name(dev));
		atomic_inc(&pci_parity_count);
	}
}

// Scans one device, and for a bridge also its second status word. Messages are printed after
// interrupts are back on, to keep the time with interrupts off short.
static void edac_pci_dev_parity_test(struct pci_dev *dev)
{
	unsigned long flags;
	u16 status;
	u8 header_type;

	// The status and the header type are read together, undisturbed.
	local_irq_save(flags);
	status = get_pci_parity_status(dev, 0);
	pci_read_config_byte(dev, PCI_HEADER_TYPE, &header_type);
	local_irq_restore(flags);

	// Devices marked with broken_parity_status are not reported, yet their bits have been cleared
	// by the read above.
	if (status && !dev->broken_parity_status)
		report_status(dev, status, "");

	// status is reused for the secondary side here, so the primary result has to be reported
	// before this point.
	if ((header_type & 0x7f) == PCI_HEADER_TYPE_BRIDGE) {
		local_irq_save(flags);
		status = get_pci_parity_status(dev, 1);
		local_irq_restore(flags);
		if (status && !dev->broken_parity_status)
			report_status(dev, status, "Bridge ");
	}
}

// pci_get_device drops the reference on the device passed in and takes one on the device it
// returns. Running until null leaves no reference held; leaving the loop early would need a
// pci_dev_put.
static void edac_pci_dev_parity_iterator(void (*fn)(struct pci_dev *dev))
{
	struct pci_dev *dev = nullptr;

	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr)
		fn(dev);
}

void edac_pci_do_parity_check(void)
{
	if (!check_pci_errors)
		return;
	// The count never goes back to 0, so new errors show as a difference: 5 before and 7 after
	// means two parity bits were found and, with the switch on, a panic.
	int before_count = atomic_read(&pci_parity_count);
	edac_pci_dev_parity_iterator(edac_pci_dev_parity_test);
	// Only new parity errors panic: system errors alone never do.
	if (edac_pci_panic_on_pe && atomic_read(&pci_parity_count) != before_count)
		panic("EDAC: PCI Parity Error");
}

void edac_pci_clear_parity_errors(void) { edac_pci_dev_parity_iterator(edac_pci_dev_parity_clear); }

// For controller drivers that have seen a parity error themselves. The controller's own counter
// and the global ones are separate; the scan that follows looks for the device at fault and can
// panic.
void edac_pci_handle_pe(struct edac_pci_ctl_info *pci, const char *msg)
{
	// Counted even when logging is off.
	atomic_inc(&pci->counters.pe_count);
	if (edac_pci_log_pe)
		printk(KERN_WARNING "EDAC PCI%d: Parity Error ctl: %s %d: %s\n", pci->pci_idx, pci->ctl_name,
		       pci->pci_idx, msg);
	edac_pci_do_parity_check();
}

// Like the parity form, it ends in a full scan, so a non-parity event can also lead to a panic if
// that scan finds parity bits.
void edac_pci_handle_npe(struct edac_pci_ctl_info *pci, const char *msg)
{
	atomic_inc(&pci->counters.npe_count);
	if (edac_pci_log_npe)
		printk(KERN_WARNING "EDAC PCI%d: Non-Parity Error ctl: %s %d: %s\n", pci->pci_idx, pci->ctl_name,
		       pci->pci_idx, msg);
	edac_pci_do_parity_check();
}

/* Sysfs: the common "pci" directory and one directory per controller. */

static struct kobject *edac_pci_top_main_kobj;
// The number of controllers that use the common directory, which exists while this is above 0.
static atomic_t edac_pci_sysfs_refcount = ATOMIC_INIT(0);

// attr is embedded so that container_of can lead from the attribute sysfs passes in back to value,
// which must point to an int.
struct edac_pci_dev_attribute {
	struct attribute attr;
	void *value;
};

static ssize_t edac_pci_int_show(void *ptr, char *buffer) { return sysfs_emit(buffer, "%d\n", *(int *)ptr); }

// Base 0 takes the usual prefixes: "0x10" stores 16 and "010" stores 8. For "-1" nothing is
// stored, but the full count is still returned, so the writer sees success.
static ssize_t edac_pci_int_store(void *ptr, const char *buffer, size_t count)
{
	// Texts not starting with a digit change nothing.
	if (buffer[0] >= '0' && buffer[0] <= '9')
		*(int *)ptr = (int)simple_strtol(buffer, nullptr, 0);
	return (ssize_t)count;
}

static ssize_t edac_pci_dev_show(struct kobject *kobj, struct attribute *attr, char *buffer)
{
	struct edac_pci_dev_attribute *a = container_of(attr, struct edac_pci_dev_attribute, attr);
	return edac_pci_int_show(a->value, buffer);
}

static ssize_t edac_pci_dev_store(struct kobject *kobj, struct attribute *attr, const char *buffer, size_t count)
{
	struct edac_pci_dev_attribute *a = container_of(attr, struct edac_pci_dev_attribute, attr);
	// The two counters have mode 0444, so a write that gets this far for them ends with -EIO.
	if (!(a->attr.mode & 0200))
		return -EIO;
	return edac_pci_int_store(a->value, buffer, count);
}

static const struct sysfs_ops edac_pci_sysfs_ops = {.show = edac_pci_dev_show, .store = edac_pci_dev_store};

// _name becomes both the file name and the end of the variable's name, which edac_pci_attrs refers
// to.
#define EDAC_PCI_ATTR(_name, _mode, _var) static struct edac_pci_dev_attribute edac_pci_attr_##_name = {{#_name, _mode}, _var}

EDAC_PCI_ATTR(check_pci_errors, 0644, &check_pci_errors);
EDAC_PCI_ATTR(edac_pci_log_pe, 0644, &edac_pci_log_pe);
EDAC_PCI_ATTR(edac_pci_log_npe, 0644, &edac_pci_log_npe);
EDAC_PCI_ATTR(edac_pci_panic_on_pe, 0644, &edac_pci_panic_on_pe);
// The plain int inside the atomic is handed over, so the counters share the show function of the
// switches.
EDAC_PCI_ATTR(pci_parity_count, 0444, &pci_parity_count.counter);
EDAC_PCI_ATTR(pci_nonparity_count, 0444, &pci_nonparity_count.counter);

static struct attribute *edac_pci_attrs[] = {
	&edac_pci_attr_check_pci_errors.attr,	 &edac_pci_attr_edac_pci_log_pe.attr,
	&edac_pci_attr_edac_pci_log_npe.attr,	 &edac_pci_attr_edac_pci_panic_on_pe.attr,
	&edac_pci_attr_pci_parity_count.attr,	 &edac_pci_attr_pci_nonparity_count.attr,
	nullptr,
};
static const struct attribute_group edac_pci_group = {.attrs = edac_pci_attrs};
static const struct attribute_group *edac_pci_groups[] = {&edac_pci_group, nullptr};

// Runs at the last kobject_put. The object comes from kzalloc and must not be freed in any other
// way once it is initialised.
static void edac_pci_release_main_kobj(struct kobject *kobj) { kfree(kobj); }

static const struct kobj_type ktype_edac_pci_main_kobj = {
	.release = edac_pci_release_main_kobj,
	.sysfs_ops = &edac_pci_sysfs_ops,
	.default_groups = edac_pci_groups,
};

// On success the caller owns one count and must give it back with edac_pci_main_kobj_teardown; on
// failure the count has already been returned.
static int edac_pci_main_kobj_setup(void)
{
	// Only the first controller makes the directory.
	if (atomic_inc_return(&edac_pci_sysfs_refcount) != 1)
		return 0;

	int err = -ENODEV;
	const struct bus_type *edac_subsys = edac_get_sysfs_subsys();
	// Takes a reference on the root device. It is needed just until the new directory is added,
	// since a child then holds its parent, so both ways on from here put it.
	struct device *dev_root = bus_get_dev_root(edac_subsys);
	if (!dev_root)
		goto decrement_count_fail;

	edac_pci_top_main_kobj = (struct kobject *)kzalloc(sizeof(struct kobject), GFP_KERNEL);
	if (!edac_pci_top_main_kobj) {
		err = -ENOMEM;
		put_device(dev_root);
		goto decrement_count_fail;
	}
	err = kobject_init_and_add(edac_pci_top_main_kobj, &ktype_edac_pci_main_kobj, &dev_root->kobj, "pci");
	put_device(dev_root);
	if (err) {
		// Once kobject_init_and_add has run, even a failed object must be put and not freed
		// directly: the put frees its name and calls the release function.
		kobject_put(edac_pci_top_main_kobj);
		edac_pci_top_main_kobj = nullptr;
		goto decrement_count_fail;
	}
	kobject_uevent(edac_pci_top_main_kobj, KOBJ_ADD);
	return 0;

decrement_count_fail:
	// Brings the count back, so that the next controller is again the first and retries making the
	// directory.
	atomic_dec(&edac_pci_sysfs_refcount);
	return err;
}

static void edac_pci_main_kobj_teardown(void)
{
	// The last controller takes the directory away.
	if (atomic_dec_return(&edac_pci_sysfs_refcount) == 0) {
		kobject_put(edac_pci_top_main_kobj);
		edac_pci_top_main_kobj = nullptr;
	}
}

#define to_instance(k) container_of(k, struct edac_pci_ctl_info, kobj)

// npe picks the counter, which lets the two files share one show function.
struct instance_attribute {
	struct attribute attr;
	bool npe;
};

static ssize_t edac_pci_instance_show(struct kobject *kobj, struct attribute *attr, char *buffer)
{
	struct edac_pci_ctl_info *pci = to_instance(kobj);
	struct instance_attribute *a = container_of(attr, struct instance_attribute, attr);
	return sysfs_emit(buffer, "%u\n",
			  (unsigned int)atomic_read(a->npe ? &pci->counters.npe_count : &pci->counters.pe_count));
}

static ssize_t edac_pci_instance_store(struct kobject *kobj, struct attribute *attr, const char *buffer,
				       size_t count)
{
	return -EIO;
}

static const struct sysfs_ops pci_instance_ops = {.show = edac_pci_instance_show, .store = edac_pci_instance_store};

static struct instance_attribute attr_pe_count = {{"pe_count", 0444}, false};
static struct instance_attribute attr_npe_count = {{"npe_count", 0444}, true};
static struct attribute *pci_instance_attrs[] = {&attr_pe_count.attr, &attr_npe_count.attr, nullptr};
static const struct attribute_group pci_instance_group = {.attrs = pci_instance_attrs};
static const struct attribute_group *pci_instance_groups[] = {&pci_instance_group, nullptr};

// The controller's directory holds its parent "pci" until it is deleted;
// its release frees the controller.
static void edac_pci_instance_release(struct kobject *kobj)
{
	// The private data goes first, because its pointer lies inside the controller.
	struct edac_pci_ctl_info *pci = to_instance(kobj);
	kfree(pci->pvt_info);
	kfree(pci);
}

static const struct kobj_type ktype_pci_instance = {
	.release = edac_pci_instance_release,
	.sysfs_ops = &pci_instance_ops,
	.default_groups = pci_instance_groups,
};

// Makes the common directory, then the controller's own, then the "device" link, and undoes them
// on failure. The controller's kobject stays initialised even then, so the caller must still free
// it through edac_pci_free_ctl_info.
int edac_pci_create_sysfs(struct edac_pci_ctl_info *pci)
{
	int err = edac_pci_main_kobj_setup();
	if (err)
		return err;

	kobject_init(&pci->kobj, &ktype_pci_instance);
	err = kobject_add(&pci->kobj, edac_pci_top_main_kobj, "pci%d", pci->pci_idx);
	if (err)
		goto unregister_cleanup;
	kobject_uevent(&pci->kobj, KOBJ_ADD);

	err = sysfs_create_link(&pci->kobj, &pci->dev->kobj, "device");
	if (err) {
		// Takes the directory away but keeps the first reference, so pci stays valid for the
		// caller.
		kobject_del(&pci->kobj);
		goto unregister_cleanup;
	}
	return 0;

unregister_cleanup:
	edac_pci_main_kobj_teardown();
	return err;
}

// Undoes edac_pci_create_sysfs in reverse order. The controller's memory stays until the final
// kobject_put.
void edac_pci_remove_sysfs(struct edac_pci_ctl_info *pci)
{
	sysfs_remove_link(&pci->kobj, "device");
	kobject_del(&pci->kobj);
	edac_pci_main_kobj_teardown();
}

/* Controllers. */

struct edac_pci_ctl_info *edac_pci_alloc_ctl_info(unsigned int sz_pvt, const char *edac_pci_name)
{
	// Zeroed memory matters: edac_pci_free_ctl_info reads the kobject's state bits to learn
	// whether a directory was ever made.
	struct edac_pci_ctl_info *pci = (struct edac_pci_ctl_info *)kzalloc(sizeof(*pci), GFP_KERNEL);
	if (!pci)
		return nullptr;
	if (sz_pvt) {
		pci->pvt_info = kzalloc(sz_pvt, GFP_KERNEL);
		if (!pci->pvt_info) {
			kfree(pci);
			return nullptr;
		}
	}
	pci->op_state = OP_ALLOC;
	snprintf(pci->name, sizeof(pci->name), "%s", edac_pci_name);
	return pci;
}

void edac_pci_free_ctl_info(struct edac_pci_ctl_info *pci)
{
	// This bit is clear after kobject_del, so a controller whose sysfs set-up failed is not torn
	// down twice.
	if (pci->kobj.state_in_sysfs)
		edac_pci_remove_sysfs(pci);
	// Once its directory was made, the directory's last reference frees it.
	if (pci->kobj.state_initialized) {
		// The release function may already have freed pci on return, so nothing may touch it after
		// this.
		kobject_put(&pci->kobj);
		return;
	}
	kfree(pci->pvt_info);
	kfree(pci);
}

// The caller must hold edac_pci_ctls_mutex.
static struct edac_pci_ctl_info *find_edac_pci_by_dev(struct device *dev)
{
	struct edac_pci_ctl_info *pci;

	list_for_each_entry(pci, &edac_pci_list, link)
		if (pci->dev == dev)
			return pci;
	return nullptr;
}

// Returns 1 and leaves the list alone if the device or the index is already there. The caller must
// hold edac_pci_ctls_mutex.
static int add_edac_pci_to_global_list(struct edac_pci_ctl_info *pci)
{
	struct edac_pci_ctl_info *rover = find_edac_pci_by_dev(pci->dev);
	if (rover) {
		printk(KERN_WARNING "EDAC PCI: %s (%s) %s %s already assigned %d\n", dev_name(rover->dev),
		       rover->dev_name, rover->mod_name, rover->ctl_name, rover->pci_idx);
		return 1;
	}

	struct list_head *insert_before = &edac_pci_list;
	// Keeps the list in rising order of index. With 0, 2, 5 on it, a new 3 stops at 5 and goes
	// before it; a new 7 finds no stop and goes before the head, which is the end.
	list_for_each_entry(rover, &edac_pci_list, link) {
		if (rover->pci_idx >= pci->pci_idx) {
			if (rover->pci_idx == pci->pci_idx) {
				printk(KERN_WARNING "EDAC PCI: but in low-level driver: attempt to assign\n"
						    "\tduplicate pci_idx %d in %s()\n",
				       rover->pci_idx, "add_edac_pci_to_global_list");
				return 1;
			}
			insert_before = &rover->link;
			break;
		}
	}
	list_add_tail_rcu(&pci->link, insert_before);
	return 0;
}

static void del_edac_pci_from_global_list(struct edac_pci_ctl_info *pci)
{
	list_del_rcu(&pci->link);
	// Lockless readers may still walk past it.
	synchronize_rcu();
	// Has to wait for the grace period: a reader still standing on this entry would otherwise
	// follow a link back to itself and never reach the head.
	INIT_LIST_HEAD(&pci->link);
}

static void edac_pci_workq_function(struct work_struct *work_req)
{
	struct delayed_work *d_work = to_delayed_work(work_req);
	struct edac_pci_ctl_info *pci = container_of(d_work, struct edac_pci_ctl_info, work);

	mutex_lock(&edac_pci_ctls_mutex);
	// A controller taken offline is not queued again, which is how the polling ends.
	if (pci->op_state != OP_RUNNING_POLL) {
		mutex_unlock(&edac_pci_ctls_mutex);
		return;
	}
	// With the switch off the check is skipped but the work is still queued again, so turning the
	// switch on later takes effect at a following poll.
	if (check_pci_errors)
		pci->edac_check(pci);
	edac_queue_work(&pci->work, edac_poll_delay(EDAC_PCI_POLL_MSEC, msecs_to_jiffies(EDAC_PCI_POLL_MSEC)));
	mutex_unlock(&edac_pci_ctls_mutex);
}

// Hands out 0, 1, 2 and so on; a number is not reused.
int edac_pci_alloc_index(void) { return atomic_inc_return(&pci_indexes) - 1; }

// Returns 0, or 1 on failure rather than an error code. On failure the controller is off the list
// again but still belongs to the caller, who must free it.
int edac_pci_add_device(struct edac_pci_ctl_info *pci, int edac_idx)
{
	pci->pci_idx = edac_idx;
	pci->start_time = jiffies;

	mutex_lock(&edac_pci_ctls_mutex);
	if (add_edac_pci_to_global_list(pci))
		goto fail0;

	if (edac_pci_create_sysfs(pci)) {
		printk(KERN_WARNING "EDAC PCI%d: failed to create sysfs pci\n", pci->pci_idx);
		goto fail1;
	}

	// Having a check function is what selects polling; without one the driver is expected to
	// report through the handle functions.
	if (pci->edac_check) {
		pci->op_state = OP_RUNNING_POLL;
		INIT_DELAYED_WORK(&pci->work, edac_pci_workq_function);
		pci->work.timer.flags |= TIMER_IRQSAFE;
		edac_queue_work(&pci->work, msecs_to_jiffies(EDAC_PCI_POLL_MSEC));
	} else {
		pci->op_state = OP_RUNNING_INTERRUPT;
	}

	printk(KERN_INFO "EDAC PCI%d: Giving out device to module %s controller %s: DEV %s (%s)\n", pci->pci_idx,
	       pci->mod_name, pci->ctl_name, pci->dev_name, edac_op_state_name(pci->op_state));
	mutex_unlock(&edac_pci_ctls_mutex);
	return 0;

fail1:
	del_edac_pci_from_global_list(pci);
fail0:
	mutex_unlock(&edac_pci_ctls_mutex);
	return 1;
}

// Gives the controller back to the caller, who still has to free it; null if the device has none.
// The sysfs directory stays until that free.
struct edac_pci_ctl_info *edac_pci_del_device(struct device *dev)
{
	mutex_lock(&edac_pci_ctls_mutex);
	struct edac_pci_ctl_info *pci = find_edac_pci_by_dev(dev);
	if (!pci) {
		mutex_unlock(&edac_pci_ctls_mutex);
		return nullptr;
	}
	pci->op_state = OP_OFFLINE;
	del_edac_pci_from_global_list(pci);
	mutex_unlock(&edac_pci_ctls_mutex);

	// Done after the mutex is dropped: the poll work takes the same mutex, so waiting for it while
	// holding the mutex would deadlock.
	if (pci->edac_check)
		edac_stop_work(&pci->work);

	printk(KERN_INFO "EDAC PCI: Removed device %d for %s %s: DEV %s\n", pci->pci_idx, pci->mod_name,
	       pci->ctl_name, pci->dev_name);
	return pci;
}

static void edac_pci_generic_check(struct edac_pci_ctl_info *pci) { edac_pci_do_parity_check(); }

// Builds and adds a controller whose check is simply the scan of all devices. Its private data is
// one int, the index.
struct edac_pci_ctl_info *edac_pci_create_generic_ctl(struct device *dev, const char *mod_name)
{
	struct edac_pci_ctl_info *pci = edac_pci_alloc_ctl_info(sizeof(int), "EDAC PCI controller");
	if (!pci)
		return nullptr;
	int *pdata = (int *)pci->pvt_info;
	pci->dev = dev;
	dev_set_drvdata(pci->dev, pci);
	pci->dev_name = dev_name(dev);
	pci->mod_name = mod_name;
	pci->ctl_name = "EDAC PCI controller";
	// In other modes edac_check stays null, and the controller is added as interrupt driven with
	// no polling.
	if (edac_op_state == EDAC_OPSTATE_POLL)
		pci->edac_check = edac_pci_generic_check;
	*pdata = edac_pci_idx++;
	// If adding fails, the index is used up all the same and the next controller gets the
	// following one.
	if (edac_pci_add_device(pci, *pdata) > 0) {
		edac_pci_free_ctl_info(pci);
		return nullptr;
	}
	return pci;
}

// The delete must come first, so that neither the list nor the poll work still refers to the
// memory being freed.
void edac_pci_release_generic_ctl(struct edac_pci_ctl_info *pci)
{
	edac_pci_del_device(pci->dev);
	edac_pci_free_ctl_info(pci);
}
