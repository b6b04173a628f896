// Memory controllers: a grid of up to three layers of DIMMs, registered in
// one list sorted by controller number, and the one error report every
// memory error goes through (location, labels, counters, the log line,
// software scrubbing and the panic on uncorrected errors).
#include <zelvo/bug.h>
#include <zelvo/device.h>
#include <zelvo/edac.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/kstrtox.h>
#include <zelvo/list.h>
#include <zelvo/mm.h>
#include <zelvo/moduleparam.h>
#include <zelvo/mutex.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <arch/atomic.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "edac_core."

// The three switches are writable at run time and read afresh for each report, so a change takes
// effect with the next error. Turning a log switch off silences only the log line: counting,
// scrubbing and the panic go on.
int edac_mc_log_ue = 1;
int edac_mc_log_ce = 1;
int edac_mc_panic_on_ue;
// Milliseconds; the setter refuses less than 1000. The poll work reads it each time it rearms
// itself.
unsigned int edac_mc_poll_msec = 1000;

module_param(edac_mc_panic_on_ue, int, 0644);
module_param(edac_mc_log_ue, int, 0644);
module_param(edac_mc_log_ce, int, 0644);

// Indexed by a layer's type, so the order of the names must follow the values of the layer type
// enum.
const char *const edac_layer_name[5] = {"branch", "channel", "slot", "csrow", "memory"};

// Guards changes to the list, to the owner and to the op_state of listed controllers. It is held
// while a poll runs edac_check, so that callback must not call anything here that takes it, such
// as edac_mc_find().
static DEFINE_MUTEX(mem_ctls_mutex);
static LIST_HEAD(mc_devices);
// The module that registered the first listed controller: EDAC belongs to
// it until its controllers are gone.
static const char *edac_mc_owner;

static void edac_mc_reset_delay_period(unsigned long value);

static int edac_set_poll_msec(const char *val, const struct kernel_param *kp)
{
	unsigned long l;

	if (!val)
		return -EINVAL;
	// Base 0 lets the prefix choose the base: "2000" and "0x7d0" both give 2000.
	int ret = kstrtoul(val, 0, &l);
	if (ret)
		return ret;
	if (l < 1000)
		return -EINVAL;
	*(unsigned int *)kp->arg = (unsigned int)l;
	// Comes after the store: a poll that rearms itself meanwhile already reads the new period, and
	// polls still pending are moved here.
	edac_mc_reset_delay_period(l);
	return 0;
}

static const struct kernel_param_ops edac_poll_msec_ops = {
	.set = edac_set_poll_msec,
	.get = param_get_uint,
};
module_param_cb(edac_mc_poll_msec, &edac_poll_msec_ops, &edac_mc_poll_msec, 0644);

// Runs when the last reference to the embedded device is dropped, and also has to free a
// controller whose construction stopped halfway. It relies on the pointer arrays being zeroed when
// allocated and on the counts being set before the arrays are filled. The rows and their rank
// cells are freed here, but a cell's dimm pointer is only borrowed from the dimms array.
static void mci_release(struct device *dev)
{
	struct mem_ctl_info *mci = container_of(dev, struct mem_ctl_info, dev);

	if (mci->dimms) {
		for (unsigned int i = 0; i < mci->tot_dimms; i++)
			kfree(mci->dimms[i]);
		kfree(mci->dimms);
	}
	if (mci->csrows) {
		for (unsigned int row = 0; row < mci->nr_csrows; row++) {
			struct csrow_info *csr = mci->csrows[row];
			// Filling stops at the first failed allocation, so that slot and all later ones are
			// still null.
			if (!csr)
				continue;
			if (csr->channels) {
				for (unsigned int ch = 0; ch < mci->num_cschannel; ch++)
					kfree(csr->channels[ch]);
				kfree(csr->channels);
			}
			kfree(csr);
		}
		kfree(mci->csrows);
	}
	kfree(mci->pvt_info);
	kfree(mci->layers);
	kfree(mci);
}

// Builds the row and channel view of the same memory, with the DIMM pointers left null for
// edac_mc_alloc_dimms(). On failure nothing is undone here: the caller drops the device reference
// and mci_release() frees what exists.
static int edac_mc_alloc_csrows(struct mem_ctl_info *mci)
{
	mci->csrows = (struct csrow_info **)kcalloc(mci->nr_csrows, sizeof(*mci->csrows), GFP_KERNEL);
	if (!mci->csrows)
		return -ENOMEM;
	for (unsigned int row = 0; row < mci->nr_csrows; row++) {
		struct csrow_info *csr = (struct csrow_info *)kzalloc(sizeof(*csr), GFP_KERNEL);
		if (!csr)
			return -ENOMEM;
		// Stored before the channels are allocated, so that a failure further down still leaves
		// the row reachable for mci_release().
		mci->csrows[row] = csr;
		csr->csrow_idx = (int)row;
		csr->mci = mci;
		csr->nr_channels = mci->num_cschannel;
		csr->channels = (struct rank_info **)kcalloc(csr->nr_channels, sizeof(*csr->channels), GFP_KERNEL);
		if (!csr->channels)
			return -ENOMEM;
		for (unsigned int ch = 0; ch < mci->num_cschannel; ch++) {
			struct rank_info *chan = (struct rank_info *)kzalloc(sizeof(*chan), GFP_KERNEL);
			if (!chan)
				return -ENOMEM;
			csr->channels[ch] = chan;
			chan->chan_idx = (int)ch;
			chan->csrow = csr;
		}
	}
	return 0;
}

// Creates one DIMM for each cell of the layer grid and ties it to its row and channel cell. The
// rows must exist already. As with the rows, a failure leaves the cleanup to mci_release().
static int edac_mc_alloc_dimms(struct mem_ctl_info *mci)
{
	unsigned int pos[EDAC_MAX_LAYERS] = {};
	unsigned int row = 0, chn = 0;

	mci->dimms = (struct dimm_info **)kcalloc(mci->tot_dimms, sizeof(*mci->dimms), GFP_KERNEL);
	if (!mci->dimms)
		return -ENOMEM;

	for (unsigned int idx = 0; idx < mci->tot_dimms; idx++) {
		struct dimm_info *dimm = (struct dimm_info *)kzalloc(sizeof(*dimm), GFP_KERNEL);
		if (!dimm)
			return -ENOMEM;
		mci->dimms[idx] = dimm;
		dimm->mci = mci;
		dimm->idx = idx;

		size_t len = sizeof(dimm->label);
		char *p = dimm->label;
		// "mc#" and a number always fit; the layers are cut as needed.
		int n = snprintf(p, len, "mc#%u", (unsigned int)mci->mc_idx);
		p += n;
		len -= (size_t)n;
		for (unsigned int layer = 0; layer < mci->n_layers; layer++) {
			// The parts are joined without a separator, as in "mc#0csrow#2channel#0". snprintf()
			// returns the length it wanted, so a result of len or more means the text was cut; it
			// is still terminated and the loop ends there.
			n = snprintf(p, len, "%s#%u", edac_layer_name[mci->layers[layer].type], pos[layer]);
			if (n >= (int)len)
				break;
			p += n;
			len -= (size_t)n;
		}
		// A loop of its own, because the label loop may stop early and the location must be
		// complete: error reports are matched against it.
		for (unsigned int layer = 0; layer < mci->n_layers; layer++)
			dimm->location[layer] = pos[layer];

		struct rank_info *chan = mci->csrows[row]->channels[chn];
		chan->dimm = dimm;
		dimm->csrow = row;
		dimm->cschannel = chn;

		// The legacy cell walks rows first when the first layer counts
		// rows, channels first otherwise.
		if (mci->layers[0].is_virt_csrow) {
			// With 4 rows of 2 channels the channel moves fastest here, so DIMM 3 lands in row 1,
			// channel 1. In the other branch the row moves fastest, and DIMM 4 is the first one of
			// channel 1.
			if (++chn == mci->num_cschannel) {
				chn = 0;
				row++;
			}
		} else {
			if (++row == mci->nr_csrows) {
				row = 0;
				chn++;
			}
		}

		// Counts like an odometer with the last layer fastest: sizes 4 and 2 give (0,0), (0,1),
		// (1,0) and so on. edac_inc_error() computes a DIMM's index from its position on the
		// strength of this order, so the two must change together.
		for (int layer = (int)mci->n_layers - 1; layer >= 0; layer--) {
			if (++pos[layer] < mci->layers[layer].size)
				break;
			pos[layer] = 0;
		}
	}
	return 0;
}

// Returns an unregistered controller holding one reference, which edac_mc_free() drops, or null on
// failure. The layers are copied, so the caller's array may live on its stack; sz_pvt bytes of
// zeroed private data hang off pvt_info, which stays null when sz_pvt is 0.
struct mem_ctl_info *edac_mc_alloc(unsigned int mc_num, unsigned int n_layers, struct edac_mc_layer *layers,
				   unsigned int sz_pvt)
{
	unsigned int tot_dimms = 1, tot_csrows = 1, tot_channels = 1;
	bool csbased = false;

	if (WARN_ON(n_layers > EDAC_MAX_LAYERS || n_layers == 0))
		return nullptr;

	// Each layer multiplies either the rows or the channels, so rows times channels equals the
	// number of DIMMs. A chip-select layer of 4 marked is_virt_csrow and a channel layer of 1 give
	// 4 rows, 1 channel and 4 DIMMs.
	for (unsigned int i = 0; i < n_layers; i++) {
		tot_dimms *= layers[i].size;
		if (layers[i].is_virt_csrow)
			tot_csrows *= layers[i].size;
		else
			tot_channels *= layers[i].size;
		if (layers[i].type == EDAC_MC_LAYER_CHIP_SELECT)
			csbased = true;
	}

	struct mem_ctl_info *mci = (struct mem_ctl_info *)kzalloc(sizeof(*mci), GFP_KERNEL);
	if (!mci)
		return nullptr;
	mci->layers = (struct edac_mc_layer *)kcalloc(n_layers, sizeof(*layers), GFP_KERNEL);
	if (!mci->layers)
		goto error;
	if (sz_pvt) {
		mci->pvt_info = kzalloc(sz_pvt, GFP_KERNEL);
		if (!mci->pvt_info)
			goto error;
	}

	// From device_initialize() on, the structure is reference counted and must be given up with
	// put_device(). The failures before this point free the pieces directly.
	mci->dev.release = mci_release;
	device_initialize(&mci->dev);

	// The counts have to be in place before the arrays are built, since both the builders and
	// mci_release() loop over them.
	mci->mc_idx = (int)mc_num;
	mci->tot_dimms = tot_dimms;
	mci->n_layers = n_layers;
	memcpy(mci->layers, layers, sizeof(*layers) * n_layers);
	mci->nr_csrows = tot_csrows;
	mci->num_cschannel = tot_channels;
	mci->csbased = csbased;

	if (edac_mc_alloc_csrows(mci) || edac_mc_alloc_dimms(mci)) {
		put_device(&mci->dev);
		return nullptr;
	}
	mci->op_state = OP_ALLOC;
	return mci;

error:
	kfree(mci->pvt_info);
	kfree(mci->layers);
	kfree(mci);
	return nullptr;
}

// Drops the reference from edac_mc_alloc(); the memory goes once nobody else holds one. A
// registered controller must go through edac_mc_del_mc() first, or the list would still point to
// it.
void edac_mc_free(struct mem_ctl_info *mci) { put_device(&mci->dev); }

bool edac_has_mcs(void)
{
	mutex_lock(&mem_ctls_mutex);
	bool ret = !list_empty(&mc_devices);
	mutex_unlock(&mem_ctls_mutex);
	return ret;
}

// The caller holds mem_ctls_mutex.
static struct mem_ctl_info *__find_mci_by_dev(struct device *dev)
{
	struct mem_ctl_info *mci;

	list_for_each_entry(mci, &mc_devices, link)
		if (mci->pdev == dev)
			return mci;
	return nullptr;
}

// No reference is taken for the caller: the mutex protects only the search, so the caller must
// know by other means that the controller stays registered while it uses the result.
struct mem_ctl_info *find_mci_by_dev(struct device *dev)
{
	mutex_lock(&mem_ctls_mutex);
	struct mem_ctl_info *ret = __find_mci_by_dev(dev);
	mutex_unlock(&mem_ctls_mutex);
	return ret;
}

struct mem_ctl_info *edac_mc_find(int idx)
{
	struct mem_ctl_info *mci, *ret = nullptr;

	mutex_lock(&mem_ctls_mutex);
	list_for_each_entry(mci, &mc_devices, link)
		if (mci->mc_idx == idx) {
			ret = mci;
			break;
		}
	mutex_unlock(&mem_ctls_mutex);
	return ret;
}

const char *edac_get_owner(void) { return edac_mc_owner; }

// One poll of one controller, which then queues the next one itself. The state is checked under
// the mutex that edac_mc_del_mc() holds when it sets OP_OFFLINE, so once a controller is offline
// its edac_check is not called from here again.
static void edac_mc_workq_function(struct work_struct *work_req)
{
	struct delayed_work *d_work = to_delayed_work(work_req);
	struct mem_ctl_info *mci = container_of(d_work, struct mem_ctl_info, work);

	mutex_lock(&mem_ctls_mutex);
	// Returning without queueing is what ends the chain of polls.
	if (mci->op_state != OP_RUNNING_POLL) {
		mutex_unlock(&mem_ctls_mutex);
		return;
	}
	if (edac_op_state == EDAC_OPSTATE_POLL)
		mci->edac_check(mci);
	mutex_unlock(&mem_ctls_mutex);

	edac_queue_work(&mci->work, msecs_to_jiffies(edac_mc_poll_msec));
}

// A new period moves the pending poll of every polled controller.
static void edac_mc_reset_delay_period(unsigned long value)
{
	struct mem_ctl_info *mci;

	mutex_lock(&mem_ctls_mutex);
	list_for_each_entry(mci, &mc_devices, link)
		if (mci->op_state == OP_RUNNING_POLL)
			edac_mod_work(&mci->work, msecs_to_jiffies((unsigned int)value));
	mutex_unlock(&mem_ctls_mutex);
}

// Keeps the list sorted by mc_idx and free of duplicate devices and numbers. The caller holds
// mem_ctls_mutex.
static int add_mc_to_global_list(struct mem_ctl_info *mci)
{
	struct mem_ctl_info *p = __find_mci_by_dev(mci->pdev);
	if (p) {
		printk(KERN_WARNING "EDAC MC: %s (%s) %s %s already assigned %d\n", dev_name(p->pdev),
		       mci->dev_name, p->mod_name, p->ctl_name, p->mc_idx);
		return -EINVAL;
	}

	// Adding at the tail of an entry's link puts the new one right before it: 1 added to the list
	// 0, 2 goes before 2. If no larger number exists, insert_before is still the list head, and
	// the new one goes last.
	struct list_head *insert_before = &mc_devices;
	list_for_each_entry(p, &mc_devices, link) {
		if (p->mc_idx >= mci->mc_idx) {
			if (p->mc_idx == mci->mc_idx) {
				printk(KERN_WARNING "EDAC MC: bug in low-level driver: attempt to assign\n"
						    "    duplicate mc_idx %d in %s()\n",
				       p->mc_idx, "add_mc_to_global_list");
				return -EINVAL;
			}
			insert_before = &p->link;
			break;
		}
	}
	list_add_tail_rcu(&mci->link, insert_before);
	return 0;
}

// Returns nonzero when the list has become empty, which edac_mc_del_mc() takes as the signal to
// give up ownership.
static int del_mc_from_global_list(struct mem_ctl_info *mci)
{
	list_del_rcu(&mci->link);
	// Lockless readers may still walk past it.
	synchronize_rcu();
	// Only after the grace period: a reader still standing on this entry needs its next pointer to
	// get back to the list, and would circle on the entry if it pointed to itself.
	INIT_LIST_HEAD(&mci->link);
	return list_empty(&mc_devices);
}

// Puts an allocated controller into service: list, sysfs device, then polling if the driver has
// set edac_check. pdev, mod_name, the other names and edac_check must therefore be filled in
// beforehand. On failure the controller is off the list again and still belongs to the caller.
int edac_mc_add_mc_with_groups(struct mem_ctl_info *mci, const struct attribute_group **groups)
{
	int ret = -EINVAL;

	mutex_lock(&mem_ctls_mutex);
	// The owner is compared by pointer, not by text, so all controllers of one module have to pass
	// the same mod_name string.
	if (edac_mc_owner && edac_mc_owner != mci->mod_name) {
		ret = -EPERM;
		goto fail0;
	}
	if (add_mc_to_global_list(mci))
		goto fail0;

	mci->start_time = jiffies;
	mci->bus = edac_get_sysfs_subsys();

	if (edac_create_sysfs_mci_device(mci, groups)) {
		printk(KERN_WARNING "EDAC MC%d: failed to create sysfs device\n", mci->mc_idx);
		goto fail1;
	}

	// The presence of edac_check alone decides between polling and interrupts. A poll that fires
	// at once waits for the mutex, so it cannot run before registration is complete.
	if (mci->edac_check) {
		mci->op_state = OP_RUNNING_POLL;
		INIT_DELAYED_WORK(&mci->work, edac_mc_workq_function);
		mci->work.timer.flags |= TIMER_IRQSAFE;
		edac_queue_work(&mci->work, msecs_to_jiffies(edac_mc_poll_msec));
	} else {
		mci->op_state = OP_RUNNING_INTERRUPT;
	}

	printk(KERN_INFO "EDAC MC%d: Giving out device to module %s controller %s: DEV %s (%s)\n", mci->mc_idx,
	       mci->mod_name, mci->ctl_name, mci->dev_name, edac_op_state_name(mci->op_state));
	edac_mc_owner = mci->mod_name;
	mutex_unlock(&mem_ctls_mutex);
	return 0;

fail1:
	del_mc_from_global_list(mci);
fail0:
	mutex_unlock(&mem_ctls_mutex);
	return ret;
}

// Takes the controller of this device out of service and returns it, or null if none is
// registered. The memory is not freed: the caller still has to call edac_mc_free().
struct mem_ctl_info *edac_mc_del_mc(struct device *dev)
{
	mutex_lock(&mem_ctls_mutex);
	struct mem_ctl_info *mci = __find_mci_by_dev(dev);
	if (!mci) {
		mutex_unlock(&mem_ctls_mutex);
		return nullptr;
	}
	// Offline before the poll stops: a poll that starts now does nothing.
	mci->op_state = OP_OFFLINE;
	if (del_mc_from_global_list(mci))
		edac_mc_owner = nullptr;
	mutex_unlock(&mem_ctls_mutex);

	// Done without the mutex, because a poll already under way may be waiting for it; waiting for
	// that poll with the mutex held would deadlock.
	if (mci->edac_check)
		edac_stop_work(&mci->work);

	edac_remove_sysfs_mci_device(mci);

	printk(KERN_INFO "EDAC MC: Removed device %d for %s %s: DEV %s\n", mci->mc_idx, mci->mod_name, mci->ctl_name,
	       mci->dev_name);
	return mci;
}

// Needs a DIMM in each channel cell, which edac_mc_alloc_dimms() provides as its grid covers each
// one.
static u32 csrow_pages(struct csrow_info *csrow)
{
	u32 n = 0;
	for (u32 ch = 0; ch < csrow->nr_channels; ch++)
		n += csrow->channels[ch]->dimm->nr_pages;
	return n;
}

int edac_mc_find_csrow_by_page(struct mem_ctl_info *mci, unsigned long page)
{
	for (unsigned int i = 0; i < mci->nr_csrows; i++) {
		struct csrow_info *csrow = mci->csrows[i];
		// A row without memory may have both bounds at 0 and would otherwise claim page 0.
		if (!csrow_pages(csrow))
			continue;
		// The mask narrows the match within the bounds; with a page_mask of 0 both sides are 0 and
		// the bounds alone decide. The first matching row wins.
		if (csrow->first_page <= page && page <= csrow->last_page &&
		    (page & csrow->page_mask) == (csrow->first_page & csrow->page_mask))
			return (int)i;
	}
	printk(KERN_ERR "EDAC MC%d: could not look up page error address %lx\n", mci->mc_idx, page);
	return -1;
}

// Rewrites the corrected words so that the controller stores them again
// with fresh check bits.
static void edac_mc_scrub_block(unsigned long page, unsigned long offset, u32 size)
{
	// The offset test also keeps the subtraction below from wrapping. With 4096-byte pages, offset
	// 4092 and size 8, only 4 bytes are rewritten.
	if (!pfn_valid(page) || offset >= PAGE_SIZE)
		return;
	// A reported grain never takes the rewrite past the page it names,
	// which may be the last one of memory.
	if (size > PAGE_SIZE - offset)
		size = (u32)(PAGE_SIZE - offset);
	char *virt_addr = (char *)page_address(pfn_to_page(page));
	arch_atomic_scrub(virt_addr + offset, size);
}

// Counts the report at the controller and at its DIMM, or as an error no
// DIMM can be named for.
static void edac_inc_error(struct edac_raw_error_desc *e)
{
	struct mem_ctl_info *mci = container_of(e, struct mem_ctl_info, error_desc);
	int pos[EDAC_MAX_LAYERS] = {e->top_layer, e->mid_layer, e->low_layer};
	bool corrected = e->type == HW_EVENT_ERR_CORRECTED;
	u16 count = e->error_count;
	struct dimm_info *dimm = nullptr;

	if (corrected)
		mci->ce_mc += count;
	else
		mci->ue_mc += count;

	// The DIMM only when every layer's position is known.
	if (pos[0] >= 0 && (mci->n_layers < 2 || pos[1] >= 0) && (mci->n_layers < 3 || pos[2] >= 0)) {
		// The same numbering as in edac_mc_alloc_dimms(): in a 2 by 2 by 2 grid, position (1,0,1)
		// gives 1, then 1*2+0 = 2, then 2*2+1 = 5.
		int index = pos[0];
		for (unsigned int i = 1; i < mci->n_layers; i++)
			index = index * (int)mci->layers[i].size + pos[i];
		if (index >= 0 && (unsigned int)index < mci->tot_dimms) {
			dimm = mci->dimms[index];
			if (WARN_ON(dimm->idx != (unsigned int)index))
				dimm = nullptr;
		}
	}

	if (dimm) {
		if (corrected)
			dimm->ce_count += count;
		else
			dimm->ue_count += count;
	} else if (corrected) {
		mci->ce_noinfo_count += count;
	} else {
		mci->ue_noinfo_count += count;
	}
}

// Logs and counts a filled-in report, then scrubs or panics. The controller is found through
// container_of(), so e must be the error_desc embedded in a mem_ctl_info and never a separate
// copy.
void edac_raw_mc_handle_error(struct edac_raw_error_desc *e)
{
	struct mem_ctl_info *mci = container_of(e, struct mem_ctl_info, error_desc);

	// The grain stays 0 when no DIMM matched the reported position; 1 byte is then assumed.
	if (WARN_ON(!e->grain))
		e->grain = 1;

	if (e->type == HW_EVENT_ERR_CORRECTED) {
		if (edac_mc_log_ce)
			printk(KERN_WARNING
			       "EDAC MC%d: %d CE %s%son %s (%s page:0x%lx offset:0x%lx grain:%ld syndrome:0x%lx%s%s)\n",
			       mci->mc_idx, e->error_count, e->msg, *e->msg ? " " : "", e->label, e->location,
			       e->page_frame_number, e->offset_in_page, e->grain, e->syndrome,
			       *e->other_detail ? " - " : "", e->other_detail);
		edac_inc_error(e);
		if (mci->scrub_mode == SCRUB_SW_SRC) {
			// A driver whose controller numbers pages differently from the CPU supplies
			// ctl_page_to_phys; without it the reported page is scrubbed as it is.
			unsigned long remapped_page =
				mci->ctl_page_to_phys ? mci->ctl_page_to_phys(mci, e->page_frame_number)
						      : e->page_frame_number;
			edac_mc_scrub_block(remapped_page, e->offset_in_page, (u32)e->grain);
		}
	} else {
		if (edac_mc_log_ue)
			printk(KERN_WARNING "EDAC MC%d: %d UE %s%son %s (%s page:0x%lx offset:0x%lx grain:%ld%s%s)\n",
			       mci->mc_idx, e->error_count, e->msg, *e->msg ? " " : "", e->label, e->location,
			       e->page_frame_number, e->offset_in_page, e->grain, *e->other_detail ? " - " : "",
			       e->other_detail);
		// Logging and counting come before the panic, which does not return.
		edac_inc_error(e);
		if (edac_mc_panic_on_ue)
			panic("UE %s%son %s (%s page:0x%lx offset:0x%lx grain:%ld%s%s)\n", e->msg,
			      *e->msg ? " " : "", e->label, e->location, e->page_frame_number, e->offset_in_page,
			      e->grain, *e->other_detail ? " - " : "", e->other_detail);
	}
}

// Entry point for drivers. A negative layer position means unknown and matches any DIMM on that
// layer; msg and other_detail may be null. It finds the DIMMs that fit, builds label and location,
// and passes the result to edac_raw_mc_handle_error().
void edac_mc_handle_error(enum hw_event_mc_err_type type, struct mem_ctl_info *mci, u16 error_count,
			  unsigned long page_frame_number, unsigned long offset_in_page, unsigned long syndrome,
			  int top_layer, int mid_layer, int low_layer, const char *msg, const char *other_detail)
{
	struct edac_raw_error_desc *e = &mci->error_desc;
	int pos[EDAC_MAX_LAYERS] = {top_layer, mid_layer, low_layer};
	int row = -1, chan = -1;
	bool any_memory = true;

	// The controller has a single descriptor, and each report overwrites the one before.
	memset(e, 0, sizeof(*e));
	e->error_count = error_count;
	e->type = type;
	e->top_layer = top_layer;
	e->mid_layer = mid_layer;
	e->low_layer = low_layer;
	e->page_frame_number = page_frame_number;
	e->offset_in_page = offset_in_page;
	e->syndrome = syndrome;
	e->msg = msg ? msg : "";
	e->other_detail = other_detail ? other_detail : "";

	for (unsigned int i = 0; i < mci->n_layers; i++) {
		if (pos[i] >= (int)mci->layers[i].size) {
			printk(KERN_ERR "EDAC MC%d: INTERNAL ERROR: %s value is out of range (%d >= %d)\n",
			       mci->mc_idx, edac_layer_name[mci->layers[i].type], pos[i],
			       (int)mci->layers[i].size);
			// Nowhere in the grid: neither any memory nor a location.
			pos[i] = -1;
		}
		if (pos[i] >= 0)
			any_memory = false;
	}

	int n_labels = 0;
	char *p = e->label;
	const char *sep = "";
	*p = '\0';
	for (unsigned int i = 0; i < mci->tot_dimms; i++) {
		struct dimm_info *dimm = mci->dimms[i];

		// Compares the caller's values and not pos[], where an out-of-range position has become
		// -1. That -1 would match each DIMM, while the original value matches none.
		if (top_layer >= 0 && top_layer != (int)dimm->location[0])
			continue;
		if (mid_layer >= 0 && mid_layer != (int)dimm->location[1])
			continue;
		if (low_layer >= 0 && low_layer != (int)dimm->location[2])
			continue;

		// Taken before the test for pages, so an empty slot's grain counts too. The coarsest grain
		// among the candidates is reported.
		if ((long)dimm->grain > e->grain)
			e->grain = dimm->grain;
		if (!dimm->nr_pages)
			continue;

		n_labels++;
		if (n_labels > EDAC_MAX_LABELS) {
			// Too many to be of use: none at all.
			p = e->label;
			*p = '\0';
		} else {
			size_t left = sizeof(e->label) - (size_t)(p - e->label);
			int n = snprintf(p, left, "%s%s", sep, dimm->label);
			// On truncation snprintf() returns more than it wrote. With 10 bytes left and a result
			// of 14, p moves by 9, onto the terminating null, so the next round still has 1 byte
			// and left never wraps.
			p += n < (int)left ? n : (int)left - 1;
			sep = " or ";
		}

		// -1 means no DIMM seen yet and -2 that the candidates lie in different rows; the same
		// goes for chan. Only a value that stays at 0 or above names a single row or channel to
		// charge below.
		if (row == -1)
			row = (int)dimm->csrow;
		else if (row >= 0 && row != (int)dimm->csrow)
			row = -2;
		if (chan == -1)
			chan = (int)dimm->cschannel;
		else if (chan >= 0 && chan != (int)dimm->cschannel)
			chan = -2;
	}

	// The label is empty here if no populated DIMM matched or if there were more than
	// EDAC_MAX_LABELS of them.
	if (any_memory)
		strscpy(e->label, "any memory", sizeof(e->label));
	else if (!*e->label)
		strscpy(e->label, "unknown memory", sizeof(e->label));

	if (type == HW_EVENT_ERR_CORRECTED) {
		if (row >= 0) {
			mci->csrows[row]->ce_count += error_count;
			if (chan >= 0)
				mci->csrows[row]->channels[chan]->ce_count += error_count;
		}
	} else if (row >= 0) {
		mci->csrows[row]->ue_count += error_count;
	}

	p = e->location;
	sep = "";
	for (unsigned int i = 0; i < mci->n_layers; i++) {
		// Unknown layers are left out, so a known row with an unknown channel prints only the row.
		if (pos[i] < 0)
			continue;
		size_t left = sizeof(e->location) - (size_t)(p - e->location);
		int n = snprintf(p, left, "%s%s:%d", sep, edac_layer_name[mci->layers[i].type], pos[i]);
		p += n < (int)left ? n : (int)left - 1;
		sep = " ";
	}

	edac_raw_mc_handle_error(e);
}
