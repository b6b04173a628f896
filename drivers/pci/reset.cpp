// Saved configuration state and resets: a function's header and chosen
// capability registers saved and written back (and kept as a blob a
// driver may hold), the reset methods tried in the order user space
// chose, the waits until a function answers again, and resets of a
// function, a slot or a whole bus.
#include "pci.h"

#include <zelvo/delay.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/log2.h>
#include <zelvo/printk.h>
#include <zelvo/rwsem.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>
#include <zelvo/timekeeping.h>

#define PCIE_RESET_READY_POLL_MS 60000

/* Save buffers. */

static struct pci_cap_save_buffer *pci_find_buffer(struct pci_dev *dev, u16 cap, bool extended)
{
	// The extended flag is part of the key because ordinary and extended capability IDs are
	// separate number spaces: the same number can name two different capabilities.
	for (struct pci_cap_save_buffer *b = dev->saved_cap_space; b; b = b->next)
		if (b->cap_extended == extended && b->cap_nr == cap)
			return b;
	return nullptr;
}

struct pci_cap_save_buffer *pci_find_save_buffer(struct pci_dev *dev, u16 cap) { return pci_find_buffer(dev, cap, false); }
struct pci_cap_save_buffer *pci_find_ext_save_buffer(struct pci_dev *dev, u16 cap) { return pci_find_buffer(dev, cap, true); }

static int pci_new_buffer(struct pci_dev *dev, u16 cap, bool extended, unsigned int size);

// An absent capability also gives 0, so success does not prove that a buffer exists; the save and
// restore code looks it up again and copes with null.
static int pci_add_buffer(struct pci_dev *dev, u16 cap, bool extended, unsigned int size)
{
	int pos = extended ? pci_find_ext_capability(dev, cap) : pci_find_capability(dev, cap);

	if (!pos)
		return 0;
	return pci_new_buffer(dev, cap, extended, size);
}

// A buffer for a capability the list does not reach (one a quirk found).
int pci_add_unlisted_cap_save_buffer(struct pci_dev *dev, u16 cap, unsigned int size)
{
	return pci_new_buffer(dev, cap, false, size);
}

static int pci_new_buffer(struct pci_dev *dev, u16 cap, bool extended, unsigned int size)
{
	// One zeroed allocation holds the header and the data bytes behind it, so a single kfree
	// releases both.
	struct pci_cap_save_buffer *b =
		(struct pci_cap_save_buffer *)kzalloc(sizeof(*b) + size, GFP_KERNEL);
	if (!b)
		return -ENOMEM;
	b->cap_nr = cap;
	b->cap_extended = extended;
	b->size = size;
	b->next = dev->saved_cap_space;
	dev->saved_cap_space = b;
	return 0;
}

int pci_add_cap_save_buffer(struct pci_dev *dev, u16 cap, unsigned int size) { return pci_add_buffer(dev, cap, false, size); }
int pci_add_ext_save_buffer(struct pci_dev *dev, u16 cap, unsigned int size) { return pci_add_buffer(dev, cap, true, size); }

#define PCI_EXP_SAVE_REGS 7

void pci_allocate_save_buffers(struct pci_dev *dev)
{
	// A failed allocation is reported but not returned. Later pci_save_state fails with -ENOMEM
	// for a missing PCI Express or PCI-X buffer, while a missing LTR buffer gives just a message.
	if (pci_add_cap_save_buffer(dev, PCI_CAP_ID_EXP, PCI_EXP_SAVE_REGS * sizeof(u16)))
		pci_err(dev, "unable to preallocate PCI Express save buffer\n");
	if (pci_add_cap_save_buffer(dev, PCI_CAP_ID_PCIX, sizeof(u16)))
		pci_err(dev, "unable to preallocate PCI-X save buffer\n");
	if (pci_add_ext_save_buffer(dev, PCI_EXT_CAP_ID_LTR, sizeof(u32)))
		pci_err(dev, "unable to allocate suspend buffer for LTR\n");
	pci_allocate_vc_save_buffers(dev);
}

void pci_free_save_buffers(struct pci_dev *dev)
{
	while (struct pci_cap_save_buffer *b = dev->saved_cap_space) {
		dev->saved_cap_space = b->next;
		kfree(b);
	}
}

/* Save and restore. */

// The registers of the PCI Express capability kept, in their restore order.
static const int pcie_saved_regs[PCI_EXP_SAVE_REGS] = {PCI_EXP_DEVCTL,	PCI_EXP_LNKCTL,	 PCI_EXP_SLTCTL, PCI_EXP_RTCTL,
							 PCI_EXP_DEVCTL2, PCI_EXP_LNKCTL2, PCI_EXP_SLTCTL2};

static int pci_save_pcie_state(struct pci_dev *dev)
{
	if (!pci_is_pcie(dev))
		return 0;
	struct pci_cap_save_buffer *b = pci_find_save_buffer(dev, PCI_CAP_ID_EXP);
	if (!b) {
		pci_err(dev, "buffer not found in %s\n", __func__);
		return -ENOMEM;
	}
	u16 *cap = (u16 *)b->data;
	for (int i = 0; i < PCI_EXP_SAVE_REGS; i++)
		pcie_capability_read_word(dev, pcie_saved_regs[i], &cap[i]);
	return 0;
}

static void pci_restore_pcie_state(struct pci_dev *dev)
{
	struct pci_cap_save_buffer *b = pci_find_save_buffer(dev, PCI_CAP_ID_EXP);

	if (!b)
		return;
	// LTR must be on above before the function's own Device Control 2 asks for it.
	pci_bridge_reenable_ltr(dev);
	const u16 *cap = (const u16 *)b->data;
	for (int i = 0; i < PCI_EXP_SAVE_REGS; i++)
		pcie_capability_write_word(dev, pcie_saved_regs[i], cap[i]);
}

static int pci_save_pcix_state(struct pci_dev *dev)
{
	int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);

	if (!pos)
		return 0;
	struct pci_cap_save_buffer *b = pci_find_save_buffer(dev, PCI_CAP_ID_PCIX);
	if (!b) {
		pci_err(dev, "buffer not found in %s\n", __func__);
		return -ENOMEM;
	}
	pci_read_config_word(dev, pos + PCI_X_CMD, (u16 *)b->data);
	return 0;
}

static void pci_restore_pcix_state(struct pci_dev *dev)
{
	int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	struct pci_cap_save_buffer *b = pci_find_save_buffer(dev, PCI_CAP_ID_PCIX);

	if (pos && b)
		pci_write_config_word(dev, pos + PCI_X_CMD, *(u16 *)b->data);
}

static void pci_save_ltr_state(struct pci_dev *dev)
{
	int ltr = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_LTR);

	if (!pci_is_pcie(dev) || !ltr)
		return;
	struct pci_cap_save_buffer *b = pci_find_ext_save_buffer(dev, PCI_EXT_CAP_ID_LTR);
	if (!b) {
		pci_err(dev, "no suspend buffer for LTR; ASPM issues possible after resume\n");
		return;
	}
	// One dword covers the maximum snoop latency and the no-snoop latency in the 16 bits after it,
	// hence the four-byte buffer.
	pci_read_config_dword(dev, ltr + PCI_LTR_MAX_SNOOP_LAT, (u32 *)b->data);
}

static void pci_restore_ltr_state(struct pci_dev *dev)
{
	int ltr = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_LTR);
	struct pci_cap_save_buffer *b = pci_find_ext_save_buffer(dev, PCI_EXT_CAP_ID_LTR);

	if (ltr && b)
		pci_write_config_dword(dev, ltr + PCI_LTR_MAX_SNOOP_LAT, *(u32 *)b->data);
}

// Each resizable BAR gets back the size its resource has.
static void pci_restore_rebar_state(struct pci_dev *dev)
{
	int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_REBAR);
	u32 ctrl;

	if (!pos)
		return;
	// The first control register tells how many BARs are resizable. The loop then steps 8 bytes,
	// one capability and one control dword per BAR.
	pci_read_config_dword(dev, pos + PCI_REBAR_CTRL, &ctrl);
	unsigned int nbars = (ctrl & PCI_REBAR_CTRL_NBAR_MASK) >> PCI_REBAR_CTRL_NBAR_SHIFT;
	for (unsigned int i = 0; i < nbars; i++, pos += 8) {
		pci_read_config_dword(dev, pos + PCI_REBAR_CTRL, &ctrl);
		struct resource *res = &dev->resource[ctrl & PCI_REBAR_CTRL_BAR_IDX];
		resource_size_t sz = resource_size(res);
		// The field is a power of two counted from 1 MB: 256 MB is 2^28, giving 28 - 20 = 8, and 1
		// MB gives 0. Other sizes round up first, and a result below 0 becomes 0. The sz > 1 test
		// keeps an empty resource away from the logarithm.
		int size = sz > 1 ? ilog2(roundup_pow_of_two((unsigned long)sz)) - 20 : 0;
		if (size < 0)
			size = 0;
		ctrl = (ctrl & ~PCI_REBAR_CTRL_BAR_SIZE) | (u32)size << PCI_REBAR_CTRL_BAR_SHIFT;
		pci_write_config_dword(dev, pos + PCI_REBAR_CTRL, ctrl);
	}
}

int pci_save_state(struct pci_dev *dev)
{
	for (int i = 0; i < 16; i++)
		pci_read_config_dword(dev, i * 4, &dev->saved_config_space[i]);
	// Set before the capability saves, so it stays set when one of them returns an error;
	// pci_restore_state will then still act on the header copy.
	dev->state_saved = 1;
	int ret = pci_save_pcie_state(dev);
	if (ret)
		return ret;
	ret = pci_save_pcix_state(dev);
	if (ret)
		return ret;
	pci_save_ltr_state(dev);
	pci_save_aer_state(dev);
	return pci_save_vc_state(dev);
}

// Writes a saved dword back when it differs (or always when forced),
// reading it back and trying again up to retry times, 1 ms apart.
static void pci_restore_config_dword(struct pci_dev *dev, int offset, u32 saved, int retry, bool force)
{
	u32 val;

	pci_read_config_dword(dev, offset, &val);
	if (!force && val == saved)
		return;
	for (;;) {
		pci_write_config_dword(dev, offset, saved);
		// With retry 0 there is one write and no check. With retry 10 there are up to 11 writes
		// and 10 ms of delay, and a value that does not stick goes unreported.
		if (retry-- <= 0)
			return;
		pci_read_config_dword(dev, offset, &val);
		if (val == saved)
			return;
		mdelay(1);
	}
}

static void pci_restore_config_space_range(struct pci_dev *dev, int start, int end, int retry, bool force)
{
	// Counting down matters for dwords 0 to 3: Command, in dword 1, is written after 3 and 2.
	for (int index = end; index >= start; index--)
		pci_restore_config_dword(dev, 4 * index, dev->saved_config_space[index], retry, force);
}

static void pci_restore_config_space(struct pci_dev *dev)
{
	if (dev->hdr_type == PCI_HEADER_TYPE_NORMAL) {
		// Bounds are dword indexes, both included: 4 to 9 below are offsets 0x10 to 0x27, the six
		// BARs, and that range gets ten retries.
		pci_restore_config_space_range(dev, 10, 15, 0, false);
		// The BARs are back before Command turns decoding on.
		pci_restore_config_space_range(dev, 4, 9, 10, false);
		pci_restore_config_space_range(dev, 0, 3, 0, false);
	} else if (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE) {
		pci_restore_config_space_range(dev, 12, 15, 0, false);
		// The windows' upper halves and I/O limits, written even when equal.
		pci_restore_config_space_range(dev, 9, 11, 0, true);
		pci_restore_config_space_range(dev, 0, 8, 0, false);
	} else {
		pci_restore_config_space_range(dev, 0, 15, 0, false);
	}
}

void pci_restore_state(struct pci_dev *dev)
{
	// Without a current save the copies may be stale, so nothing is written. The flag is cleared
	// at the end, which makes one save serve one restore.
	if (!dev->state_saved)
		return;
	// The latency limits go back before pci_restore_pcie_state, because Device Control 2, written
	// there, can turn LTR on.
	pci_restore_ltr_state(dev);
	pci_restore_pcie_state(dev);
	pci_restore_vc_state(dev);
	// BAR sizes go back before the header, since the size setting decides which address bits of a
	// BAR can be written.
	pci_restore_rebar_state(dev);
	pci_aer_clear_status(dev);
	pci_restore_aer_state(dev);
	pci_restore_config_space(dev);
	pci_restore_pcix_state(dev);
	pci_apply_acs(dev);
	dev->state_saved = 0;
}

/* Stored blobs. */

struct pci_saved_state *pci_store_saved_state(struct pci_dev *dev)
{
	// One header more than there are buffers is counted, for the terminator. Buffers of 14, 2 and
	// 4 bytes need four headers and 20 data bytes after the fixed part.
	size_t size = sizeof(struct pci_saved_state) + sizeof(struct pci_cap_saved_data);

	// Null can mean that nothing is saved or that memory ran out. A blob returned belongs to the
	// caller, who can hand it to pci_load_and_free_saved_state.
	if (!dev->state_saved)
		return nullptr;
	for (struct pci_cap_save_buffer *b = dev->saved_cap_space; b; b = b->next)
		size += sizeof(struct pci_cap_saved_data) + b->size;
	struct pci_saved_state *state = (struct pci_saved_state *)kzalloc(size, GFP_KERNEL);
	if (!state)
		return nullptr;
	memcpy(state->config_space, dev->saved_config_space, sizeof(state->config_space));
	// Buffers of 14 or 2 bytes leave the next header unaligned: copied, not pointed at.
	u8 *p = state->cap;
	for (struct pci_cap_save_buffer *b = dev->saved_cap_space; b; b = b->next) {
		struct pci_cap_saved_data cap = {};
		cap.cap_nr = b->cap_nr;
		cap.cap_extended = b->cap_extended;
		cap.size = b->size;
		memcpy(p, &cap, sizeof(cap));
		memcpy(p + sizeof(cap), b->data, b->size);
		p += sizeof(cap) + b->size;
	}
	// The zeroed header after the last one ends the list.
	return state;
}

int pci_load_saved_state(struct pci_dev *dev, struct pci_saved_state *state)
{
	// The flag drops first and rises again after the last buffer is copied. A blob refused halfway
	// is therefore not restored, although the header copy and some buffers are already
	// overwritten. A null state is accepted and leaves the function with nothing saved.
	dev->state_saved = 0;
	if (!state)
		return 0;
	memcpy(dev->saved_config_space, state->config_space, sizeof(state->config_space));
	const u8 *p = state->cap;
	for (;;) {
		struct pci_cap_saved_data cap;
		memcpy(&cap, p, sizeof(cap));
		if (!cap.size)
			break;
		struct pci_cap_save_buffer *b = pci_find_buffer(dev, cap.cap_nr, cap.cap_extended);
		// The sizes must be equal because cap.size bytes are copied into b->data; a blob that does
		// not fit this function's buffers ends here.
		if (!b || b->size != cap.size)
			return -EINVAL;
		memcpy(b->data, p + sizeof(cap), cap.size);
		p += sizeof(cap) + cap.size;
	}
	dev->state_saved = 1;
	return 0;
}

int pci_load_and_free_saved_state(struct pci_dev *dev, struct pci_saved_state **state)
{
	int ret = pci_load_saved_state(dev, *state);

	kfree(*state);
	*state = nullptr;
	return ret;
}

/* Waiting for a function to answer again. */

static bool pci_dev_is_disconnected(const struct pci_dev *dev) { return dev->error_state == pci_channel_io_perm_failure; }

// Sleeps double from 1 ms, so the time slept so far is delay - 1, the figure in the messages. The
// limit is tested between sleeps and can be overrun: with timeout 60000 the last sleep is 32768
// ms, and it gives up after 65535 ms.
int pci_wait_ready(struct pci_dev *dev, const char *reset_type, int timeout)
{
	struct pci_dev *bridge = pci_is_pcie(dev) ? pci_upstream_bridge(dev) : nullptr;
	bool retrain = bridge != nullptr;
	int delay = 1;

	for (;;) {
		u32 id;
		if (pci_dev_is_disconnected(dev))
			return -ENOTTY;
		// A read that gets no answer returns all ones. Command and Status share this dword, and a
		// working function does not show all their bits set.
		pci_read_config_dword(dev, PCI_COMMAND, &id);
		if (id != 0xffffffff) {
			if (delay > 1000)
				pci_info(dev, "ready %dms after %s\n", delay - 1, reset_type);
			return 0;
		}
		if (delay > timeout) {
			pci_warn(dev, "not ready %dms after %s; giving up\n", delay - 1, reset_type);
			return -ENOTTY;
		}
		if (delay > 1000) {
			// A link that failed to train may come up at a lower speed.
			if (retrain) {
				// One attempt per call. After a successful retrain the doubling starts over, so
				// the total wait can exceed timeout and the messages count from the retrain.
				retrain = false;
				if (pcie_retrain_failed_link(bridge) == 0) {
					delay = 1;
					continue;
				}
			}
			pci_info(dev, "not ready %dms after %s; waiting\n", delay - 1, reset_type);
		}
		msleep(delay);
		delay *= 2;
	}
}

// Returns 1 once the mask bits are clear and 0 on timeout, the reverse of the usual error codes.
// Sleeps of 100, 200 and 400 ms put the four reads at about 0, 100, 300 and 700 ms.
int pci_wait_for_pending(struct pci_dev *dev, int pos, u16 mask)
{
	for (int i = 0; i < 4; i++) {
		u16 status;
		if (i)
			msleep((1u << (i - 1)) * 100);
		pci_read_config_word(dev, pos, &status);
		if (!(status & mask))
			return 1;
	}
	return 0;
}

int pci_wait_for_pending_transaction(struct pci_dev *dev)
{
	if (!pci_is_pcie(dev))
		return 1;
	return pci_wait_for_pending(dev, dev->pcie_cap + PCI_EXP_DEVSTA, PCI_EXP_DEVSTA_TRPND);
}

static unsigned int pci_bus_max_d3cold_delay(const struct pci_bus *bus)
{
	unsigned int max = 0;
	struct pci_dev *pdev;

	// The longest delay counts because the whole bus shares one wait; an empty bus gives 0. The
	// caller holds pci_bus_sem during the walk.
	list_for_each_entry(pdev, &bus->devices, bus_list)
		max = max < pdev->d3cold_delay ? pdev->d3cold_delay : max;
	return max;
}

int pci_wait_secondary_bus(struct pci_dev *dev, const char *reset_type)
{
	if (pci_dev_is_disconnected(dev) || !pci_is_bridge(dev))
		return 0;
	down_read(&pci_bus_sem);
	if (!dev->subordinate || list_empty(&dev->subordinate->devices)) {
		up_read(&pci_bus_sem);
		return 0;
	}
	int delay = (int)pci_bus_max_d3cold_delay(dev->subordinate);
	// Zero means that no function there asks for a delay, and it also skips the check that the
	// child answers.
	if (!delay) {
		up_read(&pci_bus_sem);
		return 0;
	}
	// The reference keeps child from being freed once the semaphore is dropped, which happens
	// before the sleeps so that removals are not blocked by them. The exits below must put it.
	struct pci_dev *child = pci_dev_get(list_first_entry(&dev->subordinate->devices, struct pci_dev, bus_list));
	up_read(&pci_bus_sem);

	int ret = 0;
	if (!pci_is_pcie(dev)) {
		// A conventional bus: a second for the devices, then their own delay.
		msleep(1000 + delay);
	} else if (!pcie_downstream_port(dev)) {
		ret = 0;
	} else if (pcie_get_speed_cap(dev) <= PCIE_SPEED_5_0GT) {
		u16 status;
		// For ports up to 5 GT/s the delay runs without waiting for the link. A delay of 100
		// leaves the child 900 ms more, about one second in total. A child still silent then gets
		// the long wait just when the port reports its link active; otherwise it counts as lost.
		msleep(delay);
		if (!pci_wait_ready(child, reset_type, 1000 - delay))
			ret = 0;
		else if (!dev->link_active_reporting ||
			 (pcie_capability_read_word(dev, PCI_EXP_LNKSTA, &status), !(status & PCI_EXP_LNKSTA_DLLLA)))
			ret = -ENOTTY;
		else
			ret = pci_wait_ready(child, reset_type, PCIE_RESET_READY_POLL_MS - 1000);
	} else {
		if (!dev->link_active_reporting) {
			msleep(1000 + delay);
		} else {
			// Above 5 GT/s the delay counts from the link coming up, so the link is awaited first.
			// Both calls in the test return 0 on success: -ENOTTY follows when the link neither
			// came up nor could be retrained.
			msleep(20);
			if (pcie_wait_for_link_status(dev, PCI_EXP_LNKSTA_DLLLA, true) && pcie_retrain_failed_link(dev)) {
				pci_info(dev, "Data Link Layer Link Active not set in %d msec\n", delay);
				pci_dev_put(child);
				return -ENOTTY;
			}
			msleep(delay);
		}
		ret = pci_wait_ready(child, reset_type, PCIE_RESET_READY_POLL_MS - delay);
	}
	pci_dev_put(child);
	return ret;
}

/* Reset methods. */

// Firmware resets need a platform this system does not have.
static int pci_dev_acpi_reset(struct pci_dev *, bool) { return -ENOTTY; }

int pcie_flr(struct pci_dev *dev)
{
	// A timeout does not stop the reset, because a hung function may keep the bit set until it is
	// reset.
	if (!pci_wait_for_pending_transaction(dev))
		pci_err(dev, "timed out waiting for pending transaction; performing function level reset anyway\n");
	pcie_capability_clear_and_set_word_unlocked(dev, PCI_EXP_DEVCTL, 0, PCI_EXP_DEVCTL_BCR_FLR);
	if (dev->imm_ready)
		return 0;
	msleep(100);
	return pci_wait_ready(dev, "FLR", PCIE_RESET_READY_POLL_MS);
}

// The convention of the methods in the table: -ENOTTY means not available, so the next one may be
// tried. With probe set, 0 means usable and no reset is started.
int pcie_reset_flr(struct pci_dev *dev, bool probe)
{
	if ((dev->dev_flags & PCI_DEV_FLAGS_NO_FLR_RESET) || !(dev->devcap & PCI_EXP_DEVCAP_FLR))
		return -ENOTTY;
	return probe ? 0 : pcie_flr(dev);
}

static int pci_af_flr(struct pci_dev *dev, bool probe)
{
	int pos = pci_find_capability(dev, PCI_CAP_ID_AF);
	u8 cap;

	if (!pos || (dev->dev_flags & PCI_DEV_FLAGS_NO_FLR_RESET))
		return -ENOTTY;
	pci_read_config_byte(dev, pos + PCI_AF_CAP, &cap);
	if (!(cap & PCI_AF_CAP_TP) || !(cap & PCI_AF_CAP_FLR))
		return -ENOTTY;
	if (probe)
		return 0;
	// The AF control and status registers are adjacent bytes. The wait reads a word starting at
	// control, so the status bit sits 8 places higher.
	if (!pci_wait_for_pending(dev, pos + PCI_AF_CTRL, PCI_AF_STATUS_TP << 8))
		pci_err(dev, "timed out waiting for pending transaction; performing AF function level reset anyway\n");
	pci_write_config_byte(dev, pos + PCI_AF_CTRL, PCI_AF_CTRL_FLR);
	if (dev->imm_ready)
		return 0;
	msleep(100);
	return pci_wait_ready(dev, "AF_FLR", PCIE_RESET_READY_POLL_MS);
}

static int pci_pm_reset(struct pci_dev *dev, bool probe)
{
	u16 csr;

	if (!dev->pm_cap || (dev->dev_flags & PCI_DEV_FLAGS_NO_PM_RESET))
		return -ENOTTY;
	pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &csr);
	// With this bit set the function keeps its state on the way from D3hot to D0, so the round
	// trip would reset nothing.
	if (csr & PCI_PM_CTRL_NO_SOFT_RESET)
		return -ENOTTY;
	if (probe)
		return 0;
	// The trip must start in D0, where pci_dev_save_and_disable puts the function. Unlike -ENOTTY,
	// this error ends the search for a method.
	if (dev->current_state != PCI_D0)
		return -EINVAL;
	csr = (u16)((csr & ~PCI_PM_CTRL_STATE_MASK) | PCI_D3hot);
	pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, csr);
	// A state change needs its settling time before configuration space is touched again, so a
	// wait follows both writes.
	pci_wait_d3hot(dev);
	csr &= ~PCI_PM_CTRL_STATE_MASK;
	pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, csr);
	pci_wait_d3hot(dev);
	return pci_wait_ready(dev, "PM D3hot->D0", PCIE_RESET_READY_POLL_MS);
}

void pci_toggle_secondary_reset(struct pci_dev *dev)
{
	u16 ctrl;

	pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &ctrl);
	pci_write_config_word(dev, PCI_BRIDGE_CONTROL, ctrl | PCI_BRIDGE_CTL_BUS_RESET);
	msleep(2);
	pci_write_config_word(dev, PCI_BRIDGE_CONTROL, ctrl & ~PCI_BRIDGE_CTL_BUS_RESET);
}

int pci_bridge_secondary_bus_reset(struct pci_dev *dev)
{
	pcibios_reset_secondary_bus(dev);
	return pci_wait_secondary_bus(dev, "bus reset");
}

// Physical slots exist (slot.cpp), but no hot-plug controller here has a
// reset-slot operation, so a slot reset always answers -ENOTTY and the bus
// method goes on to the parent bridge.
static int pci_dev_reset_slot_function(struct pci_dev *, bool) { return -ENOTTY; }

static int pci_parent_bus_reset(struct pci_dev *dev, bool probe)
{
	struct pci_dev *pdev;

	// A root bus has no bridge above it to toggle, and resetting above a function that is itself a
	// bridge would take down the bus below it too.
	if (pci_is_root_bus(dev->bus) || dev->subordinate || !dev->bus->self ||
	    (dev->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET))
		return -ENOTTY;
	// The reset would reach every function on the bus.
	list_for_each_entry(pdev, &dev->bus->devices, bus_list)
		if (pdev != dev)
			return -ENOTTY;
	return probe ? 0 : pci_bridge_secondary_bus_reset(dev->bus->self);
}

static int pci_reset_bus_function(struct pci_dev *dev, bool probe)
{
	int rc = pci_dev_reset_slot_function(dev, probe);

	return rc != -ENOTTY ? rc : pci_parent_bus_reset(dev, probe);
}

struct pci_reset_fn_method {
	int (*reset_fn)(struct pci_dev *dev, bool probe);
	const char *name;
};

// reset_methods stores indexes into this table, and 0 ends that list, which is why entry 0 is
// empty. The order here is also the default order of preference, from the device's own method to
// the bus reset.
static const struct pci_reset_fn_method pci_reset_fn_methods[PCI_NUM_RESET_METHODS] = {
	{},
	{pci_dev_specific_reset, "device_specific"},
	{pci_dev_acpi_reset, "acpi"},
	{pcie_reset_flr, "flr"},
	{pci_af_flr, "af_flr"},
	{pci_pm_reset, "pm"},
	{pci_reset_bus_function, "bus"},
};

void pci_probe_reset_methods(struct pci_dev *dev)
{
	int n = 0;

	// One byte per table entry: as entry 0 is no method, a full list still leaves room for the
	// final 0.
	static_assert(sizeof(dev->reset_methods) == PCI_NUM_RESET_METHODS);
	for (int m = 1; m < PCI_NUM_RESET_METHODS; m++) {
		// An error other than -ENOTTY ends the probing, keeping the methods found so far.
		int rc = pci_reset_fn_methods[m].reset_fn(dev, true);
		if (!rc)
			dev->reset_methods[n++] = (u8)m;
		else if (rc != -ENOTTY)
			break;
	}
	dev->reset_methods[n] = 0;
}

bool pci_reset_supported(const struct pci_dev *dev) { return dev->reset_methods[0] != 0; }

// Callers save the state and take the locks first. A method that was tried and failed ends the
// search with its error; just -ENOTTY moves on to the next.
int __pci_reset_function_locked(struct pci_dev *dev)
{
	for (int i = 0; i < PCI_NUM_RESET_METHODS && dev->reset_methods[i]; i++) {
		int rc = pci_reset_fn_methods[dev->reset_methods[i]].reset_fn(dev, false);
		if (rc != -ENOTTY)
			return rc;
	}
	return -ENOTTY;
}

/* Locks. */

void pci_dev_lock(struct pci_dev *dev)
{
	// The device lock comes first, then configuration access; pci_dev_trylock keeps this order and
	// pci_dev_unlock reverses it.
	device_lock(&dev->dev);
	pci_cfg_access_lock(dev);
}

int pci_dev_trylock(struct pci_dev *dev)
{
	if (!device_trylock(&dev->dev))
		return 0;
	if (pci_cfg_access_trylock(dev))
		return 1;
	device_unlock(&dev->dev);
	return 0;
}

void pci_dev_unlock(struct pci_dev *dev)
{
	pci_cfg_access_unlock(dev);
	device_unlock(&dev->dev);
}

static void pci_bus_unlock(struct pci_bus *bus)
{
	struct pci_dev *dev;

	list_for_each_entry_reverse(dev, &bus->devices, bus_list) {
		// A bridge is not unlocked in this loop itself: the recursive call does it, as the self of
		// the bus below.
		if (dev->subordinate)
			pci_bus_unlock(dev->subordinate);
		else
			pci_dev_unlock(dev);
	}
	pci_dev_unlock(bus->self);
}

// The bridge, then each device, a bridge's bus below it whole; on the
// first that is busy, everything taken is given back in reverse.
static int pci_bus_trylock(struct pci_bus *bus)
{
	struct pci_dev *dev;

	if (!pci_dev_trylock(bus->self))
		return 0;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (dev->subordinate ? !pci_bus_trylock(dev->subordinate) : !pci_dev_trylock(dev))
			goto unlock;
	}
	return 1;
unlock:
	// Starts before dev, the entry that failed: it holds nothing, since a failed pci_bus_trylock
	// has already released its own part.
	for (struct list_head *l = dev->bus_list.prev; l != &bus->devices; l = l->prev) {
		struct pci_dev *d = list_entry(l, struct pci_dev, bus_list);
		if (d->subordinate)
			pci_bus_unlock(d->subordinate);
		else
			pci_dev_unlock(d);
	}
	pci_dev_unlock(bus->self);
	return 0;
}

/* Function resets. */

static void pci_dev_save_and_disable(struct pci_dev *dev)
{
	pci_set_power_state(dev, PCI_D0);
	pci_save_state(dev);
	// No decoding, no bus mastering, no interrupts while it resets.
	pci_write_config_word(dev, PCI_COMMAND, PCI_COMMAND_INTX_DISABLE);
}

static void pci_dev_restore(struct pci_dev *dev) { pci_restore_state(dev); }

// The caller holds the locks of pci_dev_lock. The restore runs even when the reset failed, since
// Command was cleared for it and the function would otherwise stay without decoding.
int pci_reset_function_locked(struct pci_dev *dev)
{
	if (!pci_reset_supported(dev))
		return -ENOTTY;
	pci_dev_save_and_disable(dev);
	int rc = __pci_reset_function_locked(dev);
	pci_dev_restore(dev);
	return rc;
}

int pci_reset_function(struct pci_dev *dev)
{
	if (!pci_reset_supported(dev))
		return -ENOTTY;
	pci_dev_lock(dev);
	int rc = pci_reset_function_locked(dev);
	pci_dev_unlock(dev);
	return rc;
}

int pci_try_reset_function(struct pci_dev *dev)
{
	if (!pci_reset_supported(dev))
		return -ENOTTY;
	if (!pci_dev_trylock(dev))
		return -EAGAIN;
	int rc = pci_reset_function_locked(dev);
	pci_dev_unlock(dev);
	return rc;
}

/* Bus resets. */

static bool pci_bus_resettable(struct pci_bus *bus)
{
	struct pci_dev *dev;

	// One flagged function anywhere below rules the reset out, because a bus reset passes down
	// through the bridges.
	if (bus->self && (bus->self->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET))
		return false;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		if ((dev->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET) ||
		    (dev->subordinate && !pci_bus_resettable(dev->subordinate)))
			return false;
	}
	return true;
}

int pci_probe_reset_bus(struct pci_bus *bus) { return bus->self && pci_bus_resettable(bus) ? 0 : -ENOTTY; }

// No hot-plug controller offers a reset-slot operation: no slot can be reset.
int pci_probe_reset_slot(struct pci_slot *) { return -ENOTTY; }

static void pci_bus_save_and_disable(struct pci_bus *bus)
{
	struct pci_dev *dev;

	list_for_each_entry(dev, &bus->devices, bus_list) {
		// Clearing a bridge's Command bits does not stop configuration cycles, which are routed by
		// bus number, so the functions below can still be saved after it.
		pci_dev_save_and_disable(dev);
		if (dev->subordinate)
			pci_bus_save_and_disable(dev->subordinate);
	}
}

static void pci_bus_restore(struct pci_bus *bus)
{
	struct pci_dev *dev;

	list_for_each_entry(dev, &bus->devices, bus_list) {
		// A bridge goes first: its bus numbers must be back before configuration cycles reach the
		// functions below. Those then get time to answer before their own restore.
		pci_dev_restore(dev);
		if (dev->subordinate) {
			pci_wait_secondary_bus(dev, "bus reset");
			pci_bus_restore(dev->subordinate);
		}
	}
}

static int __pci_reset_bus(struct pci_bus *bus)
{
	int rc = pci_probe_reset_bus(bus);

	if (rc)
		return rc;
	// The whole subtree is locked before a register is changed, so a busy device gives -EAGAIN
	// with the hardware untouched.
	if (!pci_bus_trylock(bus))
		return -EAGAIN;
	pci_bus_save_and_disable(bus);
	rc = pci_bridge_secondary_bus_reset(bus->self);
	pci_bus_restore(bus);
	pci_bus_unlock(bus);
	return rc;
}

int pci_reset_bus(struct pci_dev *pdev)
{
	// A slot can never be reset here (see above): reset the function's bus.
	return __pci_reset_bus(pdev->bus);
}

/* The "reset_method" file. */

static ssize_t reset_method_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	ssize_t len = 0;

	// Names come out in the order they are tried. With no methods len stays 0 and the newline is
	// left out too.
	for (int i = 0; i < PCI_NUM_RESET_METHODS && pdev->reset_methods[i]; i++)
		len += sysfs_emit_at(buf, (int)len, "%s%s", i ? " " : "", pci_reset_fn_methods[pdev->reset_methods[i]].name);
	if (len)
		len += sysfs_emit_at(buf, (int)len, "\n");
	return len;
}

// Returning 0 for an unknown name is unambiguous, because the search starts at 1 and entry 0 is
// not a method.
static int reset_method_lookup(const char *name)
{
	for (int m = 1; m < PCI_NUM_RESET_METHODS; m++)
		if (sysfs_streq(name, pci_reset_fn_methods[m].name))
			return m;
	return 0;
}

ssize_t reset_method_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	// The new list is built here and copied at the end, so a bad name leaves the current order as
	// it was. The zero fill supplies the terminator.
	u8 methods[PCI_NUM_RESET_METHODS] = {};
	int n = 0;

	if (sysfs_streq(buf, "")) {
		pdev->reset_methods[0] = 0;
		pci_warn(pdev, "All device reset methods disabled by user");
		return (ssize_t)count;
	}
	if (sysfs_streq(buf, "default")) {
		pci_probe_reset_methods(pdev);
		return (ssize_t)count;
	}
	char *options = kstrndup(buf, count, GFP_KERNEL);
	if (!options)
		return -ENOMEM;
	ssize_t ret = (ssize_t)count;
	for (char *p = options; p;) {
		// For "flr bus" the first round takes "flr" and leaves p at "bus"; the second finds no
		// space, sets p to null and ends the loop. Repeated spaces give empty names, which are
		// skipped.
		char *name = p, *sp = strchr(p, ' ');
		p = sp ? sp + 1 : nullptr;
		if (sp)
			*sp = 0;
		if (!*name)
			continue;
		name = strim(name);
		if (!*name)
			continue;
		int m = reset_method_lookup(name);
		if (!m) {
			pci_err(pdev, "Invalid reset method '%s'", name);
			ret = -EINVAL;
			goto out;
		}
		// Probing here keeps user space from choosing a method this function does not have.
		if (pci_reset_fn_methods[m].reset_fn(pdev, true)) {
			pci_err(pdev, "Unsupported reset method '%s'", name);
			ret = -EINVAL;
			goto out;
		}
		// The last slot must stay 0 to end the list. Repeated names are not filtered out, so a
		// long input can reach this limit.
		if (n == PCI_NUM_RESET_METHODS - 1) {
			pci_err(pdev, "Too many reset methods\n");
			ret = -EINVAL;
			goto out;
		}
		methods[n++] = (u8)m;
	}
	// Index 1 is device_specific: the warning appears when that method is available but was not
	// put first.
	if (!pci_reset_fn_methods[1].reset_fn(pdev, true) && methods[0] != 1)
		pci_warn(pdev, "Device-specific reset disabled/de-prioritized by user");
	memcpy(pdev->reset_methods, methods, sizeof(methods));
out:
	kfree(options);
	return ret;
}

static struct device_attribute dev_attr_reset_method = {
	.attr = {.name = "reset_method", .mode = 0644},
	.show = reset_method_show,
	.store = reset_method_store,
};

static struct attribute *pci_dev_reset_method_attrs[] = {&dev_attr_reset_method.attr, nullptr};

static umode_t pci_dev_reset_method_attr_is_visible(struct kobject *kobj, struct attribute *a, int)
{
	struct pci_dev *pdev = to_pci_dev(container_of(kobj, struct device, kobj));

	// Mode 0 hides the file for a function without a reset method.
	return pci_reset_supported(pdev) ? a->mode : 0;
}

const struct attribute_group pci_dev_reset_method_attr_group = {
	.name = nullptr,
	.is_visible = pci_dev_reset_method_attr_is_visible,
	.is_bin_visible = nullptr,
	.attrs = pci_dev_reset_method_attrs,
	.bin_attrs = nullptr,
};
