// Configuration-space access: the bus and device accessors serialised by
// one lock (the host bridges' address/data pairs need it), the accessors
// user space causes, which wait while a reset blocks the device, the
// PCI Express capability registers by their offset inside the capability,
// and generic memory-mapped operations for host bridges.
#include "pci.h"

#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/io.h>
#include <zelvo/irqflags.h>
#include <zelvo/printk.h>
#include <zelvo/spinlock.h>
#include <zelvo/wait.h>

// Taken with interrupts off: accessors run in any context, and a bus's
// operations and every device's blocked flag change only under it.
DEFINE_RAW_SPINLOCK(pci_config_lock);
// Holds the callers of pci_cfg_access_lock and of the pci_user accessors that found
// block_cfg_access set. The queue is shared by all devices, so pci_cfg_access_unlock wakes every
// waiter and each tests the flag of its own device again.
DECLARE_WAIT_QUEUE_HEAD(pci_cfg_wait_queue);

// The value a read of this width yields when nothing answers: 0xff for size 1, 0xffff for size 2.
// Size 4 is handled apart because shifting a 32-bit value by 32 is undefined. The readers also use
// it as a mask, so bits above the width that a bridge leaves in its result never reach the caller.
static u32 pci_all_ones(int size) { return size == 4 ? ~0u : (1u << (8 * size)) - 1; }

// Misaligned accesses never reach the bridge, and leave the caller's
// variable as it was.
static int pci_bus_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	unsigned long flags;
	u32 data = 0;

	// The size is a power of two, so size - 1 masks the low address bits: a word at 0x05 gives
	// 0x05 & 1 = 1 and is refused, a dword at 0x08 gives 0 and goes on.
	if (where & (size - 1))
		return PCIBIOS_BAD_REGISTER_NUMBER;
	raw_spin_lock_irqsave(&pci_config_lock, flags);
	// The operations pointer is fetched with the lock held, so a swap by pci_bus_set_ops falls
	// wholly before or wholly after this access.
	int res = bus->ops->read(bus, devfn, where, size, &data);
	raw_spin_unlock_irqrestore(&pci_config_lock, flags);
	// A failed read gives all ones, as a master abort does on the bus.
	*val = res ? pci_all_ones(size) : data & pci_all_ones(size);
	return res;
}

// Follows the alignment and locking rules of pci_bus_read. The value reaches the bridge operation
// unmasked; the byte and word wrappers bound it through their u8 and u16 parameters.
static int pci_bus_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	unsigned long flags;

	if (where & (size - 1))
		return PCIBIOS_BAD_REGISTER_NUMBER;
	raw_spin_lock_irqsave(&pci_config_lock, flags);
	int res = bus->ops->write(bus, devfn, where, size, val);
	raw_spin_unlock_irqrestore(&pci_config_lock, flags);
	return res;
}

int pci_bus_read_config_byte(struct pci_bus *bus, unsigned int devfn, int where, u8 *val)
{
	// May stay without an initial value: size 1 makes the alignment mask 0, so pci_bus_read always
	// gets as far as filling it.
	u32 v;
	int res = pci_bus_read(bus, devfn, where, 1, &v);
	*val = (u8)v;
	return res;
}

int pci_bus_read_config_word(struct pci_bus *bus, unsigned int devfn, int where, u16 *val)
{
	u32 v;
	// Has to be tested here too: pci_bus_read would refuse the offset and leave v unset, and the
	// copy below would then hand an indeterminate value to the caller.
	if (where & 1)
		return PCIBIOS_BAD_REGISTER_NUMBER;
	int res = pci_bus_read(bus, devfn, where, 2, &v);
	*val = (u16)v;
	return res;
}

int pci_bus_read_config_dword(struct pci_bus *bus, unsigned int devfn, int where, u32 *val)
{
	u32 v;
	if (where & 3)
		return PCIBIOS_BAD_REGISTER_NUMBER;
	int res = pci_bus_read(bus, devfn, where, 4, &v);
	*val = v;
	return res;
}

int pci_bus_write_config_byte(struct pci_bus *bus, unsigned int devfn, int where, u8 val)
{
	return pci_bus_write(bus, devfn, where, 1, val);
}

int pci_bus_write_config_word(struct pci_bus *bus, unsigned int devfn, int where, u16 val)
{
	return pci_bus_write(bus, devfn, where, 2, val);
}

int pci_bus_write_config_dword(struct pci_bus *bus, unsigned int devfn, int where, u32 val)
{
	return pci_bus_write(bus, devfn, where, 4, val);
}

/* Device accessors: a disconnected device answers nothing. */

static bool pci_dev_is_disconnected(const struct pci_dev *dev)
{
	// Only the permanent failure state counts. In the other error states the device is still
	// accessed.
	return dev->error_state == pci_channel_io_perm_failure;
}

int pci_read_config_byte(const struct pci_dev *dev, int where, u8 *val)
{
	// Gives the same all-ones value as a failed bus read, so callers that look only at the data
	// see one pattern for both, and neither the lock nor the bridge is touched.
	if (pci_dev_is_disconnected(dev)) {
		*val = 0xff;
		return PCIBIOS_DEVICE_NOT_FOUND;
	}
	return pci_bus_read_config_byte(dev->bus, dev->devfn, where, val);
}

int pci_read_config_word(const struct pci_dev *dev, int where, u16 *val)
{
	if (pci_dev_is_disconnected(dev)) {
		*val = 0xffff;
		return PCIBIOS_DEVICE_NOT_FOUND;
	}
	return pci_bus_read_config_word(dev->bus, dev->devfn, where, val);
}

int pci_read_config_dword(const struct pci_dev *dev, int where, u32 *val)
{
	if (pci_dev_is_disconnected(dev)) {
		*val = ~0u;
		return PCIBIOS_DEVICE_NOT_FOUND;
	}
	return pci_bus_read_config_dword(dev->bus, dev->devfn, where, val);
}

int pci_write_config_byte(const struct pci_dev *dev, int where, u8 val)
{
	// Nothing is sent to the bridge; the return code is the sole sign that the write was dropped.
	if (pci_dev_is_disconnected(dev))
		return PCIBIOS_DEVICE_NOT_FOUND;
	return pci_bus_write_config_byte(dev->bus, dev->devfn, where, val);
}

int pci_write_config_word(const struct pci_dev *dev, int where, u16 val)
{
	if (pci_dev_is_disconnected(dev))
		return PCIBIOS_DEVICE_NOT_FOUND;
	return pci_bus_write_config_word(dev->bus, dev->devfn, where, val);
}

int pci_write_config_dword(const struct pci_dev *dev, int where, u32 val)
{
	if (pci_dev_is_disconnected(dev))
		return PCIBIOS_DEVICE_NOT_FOUND;
	return pci_bus_write_config_dword(dev->bus, dev->devfn, where, val);
}

// Swaps the operations of a bus and returns the former ones, so that the caller can put them back
// later. The accessors here run the bridge operation with the lock held, so once this returns none
// of them is still inside the old operations.
struct pci_ops *pci_bus_set_ops(struct pci_bus *bus, struct pci_ops *ops)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&pci_config_lock, flags);
	struct pci_ops *old = bus->ops;
	bus->ops = ops;
	raw_spin_unlock_irqrestore(&pci_config_lock, flags);
	return old;
}

int pcibios_err_to_errno(int err)
{
	// Bridge operations may return either a positive PCIBIOS code or a negative errno. Zero and
	// negative values are left alone, which also makes a second conversion harmless; a positive
	// code not listed below becomes -ERANGE.
	if (err <= PCIBIOS_SUCCESSFUL)
		return err; // negative values pass through
	switch (err) {
	case PCIBIOS_FUNC_NOT_SUPPORTED:
		return -ENOENT;
	case PCIBIOS_BAD_VENDOR_ID:
		return -ENOTTY;
	case PCIBIOS_DEVICE_NOT_FOUND:
		return -ENODEV;
	case PCIBIOS_BAD_REGISTER_NUMBER:
		return -EFAULT;
	case PCIBIOS_SET_FAILED:
		return -EIO;
	case PCIBIOS_BUFFER_TOO_SMALL:
		return -ENOSPC;
	}
	return -ERANGE;
}

/* Blocking user accesses while a reset runs. */

// Called and returns with pci_config_lock held and interrupts off.
static void pci_wait_cfg_unblocked(struct pci_dev *dev)
{
	do {
		// The lock must be dropped for the sleep, as whoever clears the flag needs it. This unlock
		// turns interrupts on whatever their state was before, so callers must have taken the lock
		// from a context with interrupts enabled that may sleep.
		raw_spin_unlock_irq(&pci_config_lock);
		wait_event(pci_cfg_wait_queue, !dev->block_cfg_access);
		// Between the wake-up and this point another task may have blocked the device again. Only
		// the test made under the lock counts, hence the loop.
		raw_spin_lock_irq(&pci_config_lock);
	} while (dev->block_cfg_access);
}

// Claims the device's block flag, sleeping until a former holder gives it up. The spinlock covers
// only the change of the flag, not the whole time the device stays blocked. The flag holds back
// the pci_user accessors alone; pci_read_config_* and pci_write_config_* do not look at it, so the
// holder can still reach the device. It does not nest: a second call by the holder would wait for
// itself.
void pci_cfg_access_lock(struct pci_dev *dev)
{
	might_sleep();
	raw_spin_lock_irq(&pci_config_lock);
	if (dev->block_cfg_access)
		pci_wait_cfg_unblocked(dev);
	dev->block_cfg_access = 1;
	raw_spin_unlock_irq(&pci_config_lock);
}

// Does not sleep and preserves the interrupt state, unlike pci_cfg_access_lock. A true result must
// be paired with pci_cfg_access_unlock; on false the flag belongs to someone else and must be left
// alone.
bool pci_cfg_access_trylock(struct pci_dev *dev)
{
	unsigned long flags;
	bool locked = true;

	raw_spin_lock_irqsave(&pci_config_lock, flags);
	if (dev->block_cfg_access)
		locked = false;
	else
		dev->block_cfg_access = 1;
	raw_spin_unlock_irqrestore(&pci_config_lock, flags);
	return locked;
}

void pci_cfg_access_unlock(struct pci_dev *dev)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&pci_config_lock, flags);
	// Reports an unlock that has no matching lock; the flag is cleared and the waiters are woken
	// all the same.
	WARN_ON(!dev->block_cfg_access);
	dev->block_cfg_access = 0;
	raw_spin_unlock_irqrestore(&pci_config_lock, flags);
	// The waiters need the lock to test the flag again, so they are woken after it is released.
	// The flag is already clear by then, so a task just about to sleep finds its wait condition
	// true.
	wake_up_all(&pci_cfg_wait_queue);
}

// Calls the bridge operation itself instead of pci_bus_read, because the flag test and the access
// must share one hold of the lock; otherwise the device could become blocked between the two. It
// may sleep, and it returns errnos rather than PCIBIOS codes.
static int pci_user_read(struct pci_dev *dev, int where, int size, u32 *val)
{
	u32 data = 0;

	if (where & (size - 1))
		return -EINVAL;
	raw_spin_lock_irq(&pci_config_lock);
	if (unlikely(dev->block_cfg_access))
		pci_wait_cfg_unblocked(dev);
	int ret = dev->bus->ops->read(dev->bus, dev->devfn, where, size, &data);
	raw_spin_unlock_irq(&pci_config_lock);
	*val = ret ? pci_all_ones(size) : data & pci_all_ones(size);
	return pcibios_err_to_errno(ret);
}

// A write that meets a blocked device is delayed until the block ends, not dropped, and then goes
// out under the same hold of the lock that saw the flag clear.
static int pci_user_write(struct pci_dev *dev, int where, int size, u32 val)
{
	if (where & (size - 1))
		return -EINVAL;
	raw_spin_lock_irq(&pci_config_lock);
	if (unlikely(dev->block_cfg_access))
		pci_wait_cfg_unblocked(dev);
	int ret = dev->bus->ops->write(dev->bus, dev->devfn, where, size, val);
	raw_spin_unlock_irq(&pci_config_lock);
	return pcibios_err_to_errno(ret);
}

int pci_user_read_config_byte(struct pci_dev *dev, int where, u8 *val)
{
	u32 v;
	int ret = pci_user_read(dev, where, 1, &v);
	*val = (u8)v;
	return ret;
}

int pci_user_read_config_word(struct pci_dev *dev, int where, u16 *val)
{
	u32 v;
	// Refused before the call, since pci_user_read leaves v unset for a misaligned offset.
	if (where & 1)
		return -EINVAL;
	int ret = pci_user_read(dev, where, 2, &v);
	*val = (u16)v;
	return ret;
}

int pci_user_read_config_dword(struct pci_dev *dev, int where, u32 *val)
{
	u32 v;
	if (where & 3)
		return -EINVAL;
	int ret = pci_user_read(dev, where, 4, &v);
	*val = v;
	return ret;
}

int pci_user_write_config_byte(struct pci_dev *dev, int where, u8 val) { return pci_user_write(dev, where, 1, val); }
int pci_user_write_config_word(struct pci_dev *dev, int where, u16 val) { return pci_user_write(dev, where, 2, val); }
int pci_user_write_config_dword(struct pci_dev *dev, int where, u32 val) { return pci_user_write(dev, where, 4, val); }

/* Generic memory-mapped operations for host bridges with a map_bus. */

int pci_generic_config_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	// The bridge's map_bus turns bus, function and offset into a mapped address; null means that
	// nothing can be reached there.
	void *addr = bus->ops->map_bus(bus, devfn, where);

	if (!addr)
		return PCIBIOS_DEVICE_NOT_FOUND;
	// Each size uses an access of its own width, so neighbouring registers are not touched.
	// Configuration space is little-endian, hence the le accessors for the two wider sizes.
	if (size == 1)
		*val = in_8((volatile u8 *)addr);
	else if (size == 2)
		*val = in_le16((volatile u16 *)addr);
	else
		*val = in_le32((volatile u32 *)addr);
	return PCIBIOS_SUCCESSFUL;
}

int pci_generic_config_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	void *addr = bus->ops->map_bus(bus, devfn, where);

	if (!addr)
		return PCIBIOS_DEVICE_NOT_FOUND;
	if (size == 1)
		out_8((volatile u8 *)addr, (u8)val);
	else if (size == 2)
		out_le16((volatile u16 *)addr, (u16)val);
	else
		out_le32((volatile u32 *)addr, val);
	return PCIBIOS_SUCCESSFUL;
}

// For controllers that can read only whole dwords: reads the dword that contains the register and
// cuts the wanted part out.
int pci_generic_config_read32(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	void *addr = bus->ops->map_bus(bus, devfn, where & ~0x3);

	if (!addr)
		return PCIBIOS_DEVICE_NOT_FOUND;
	u32 v = in_le32((volatile u32 *)addr);
	// A word at 0x06 is read as the dword at 0x04; 0x06 & 3 = 2 gives a shift of 16 and the mask
	// is 0xffff. Aligned offsets, which the accessors insist on, keep the wanted part within one
	// dword.
	if (size <= 2)
		v = (v >> (8 * (where & 3))) & ((1u << (8 * size)) - 1);
	*val = v;
	return PCIBIOS_SUCCESSFUL;
}

// A controller that only writes whole dwords turns a narrow write into a
// read-modify-write, which writes back latched write-1-to-clear bits of
// the neighbouring bytes: say so once per bus.
int pci_generic_config_write32(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	void *addr = bus->ops->map_bus(bus, devfn, where & ~0x3);

	if (!addr)
		return PCIBIOS_DEVICE_NOT_FOUND;
	// A whole dword has no neighbouring bytes to preserve, so it needs neither the read nor the
	// warning.
	if (size == 4) {
		out_le32((volatile u32 *)addr, val);
		return PCIBIOS_SUCCESSFUL;
	}
	if (!bus->unsafe_warn) {
		dev_warn(&bus->dev, "%d-byte config write to %04x:%02x:%02x.%d offset %#x may corrupt adjacent RW1C bits\n",
			 size, pci_domain_nr(bus), bus->number, PCI_SLOT(devfn), PCI_FUNC(devfn), where);
		bus->unsafe_warn = 1;
	}
	// For a byte at 0x3d, 0x3d & 3 = 1 shifts 0xff by 8, so the mask is 0xffff00ff; a value of
	// 0x0b is then merged in as 0x0b00. The value is not masked, so it must fit the size, or it
	// would spill into the bytes next to it.
	u32 mask = ~(((1u << (size * 8)) - 1) << ((where & 0x3) * 8));
	u32 tmp = in_le32((volatile u32 *)addr) & mask;
	tmp |= val << ((where & 0x3) * 8);
	out_le32((volatile u32 *)addr, tmp);
	return PCIBIOS_SUCCESSFUL;
}

/* The PCI Express capability. */

bool pcie_cap_has_lnkctl(const struct pci_dev *dev)
{
	int type = pci_pcie_type(dev);

	// Left out are the endpoints and event collectors integrated in the root complex, which have
	// no link of their own.
	return type == PCI_EXP_TYPE_ENDPOINT || type == PCI_EXP_TYPE_LEG_END || type == PCI_EXP_TYPE_ROOT_PORT ||
	       type == PCI_EXP_TYPE_UPSTREAM || type == PCI_EXP_TYPE_DOWNSTREAM || type == PCI_EXP_TYPE_PCI_BRIDGE ||
	       type == PCI_EXP_TYPE_PCIE_BRIDGE;
}

// The second group of link registers came with version 2 of the capability, so having a link is
// not enough.
bool pcie_cap_has_lnkctl2(const struct pci_dev *dev) { return pcie_cap_has_lnkctl(dev) && pcie_cap_version(dev) > 1; }

bool pcie_downstream_port(const struct pci_dev *dev)
{
	int type = pci_pcie_type(dev);

	// The types whose link leads away from the root. The PCI-to-PCI Express bridge belongs here
	// because its express link is on the secondary side.
	return type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_DOWNSTREAM || type == PCI_EXP_TYPE_PCIE_BRIDGE;
}

static bool pcie_cap_has_sltctl(const struct pci_dev *dev)
{
	// The slot registers mean something only if the port also announces a slot in its flags
	// register.
	return pcie_downstream_port(dev) && (dev->pcie_flags_reg & PCI_EXP_FLAGS_SLOT);
}

bool pcie_cap_has_rtctl(const struct pci_dev *dev)
{
	int type = pci_pcie_type(dev);

	return type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_RC_EC;
}

// Decides whether a capability register exists on this device, from its type, its capability
// version and its slot flag. An offset not listed counts as absent, so a register added to the
// capability must be added here before the accessors below will touch it.
static bool pcie_cap_reg_implemented(const struct pci_dev *dev, int pos)
{
	if (!pci_is_pcie(dev))
		return false;
	switch (pos) {
	case PCI_EXP_FLAGS:
	case PCI_EXP_DEVCAP:
	case PCI_EXP_DEVCTL:
	case PCI_EXP_DEVSTA:
		return true;
	case PCI_EXP_LNKCAP:
	case PCI_EXP_LNKCTL:
	case PCI_EXP_LNKSTA:
		return pcie_cap_has_lnkctl(dev);
	case PCI_EXP_SLTCAP:
	case PCI_EXP_SLTCTL:
	case PCI_EXP_SLTSTA:
		return pcie_cap_has_sltctl(dev);
	case PCI_EXP_RTCTL:
	case PCI_EXP_RTCAP:
	case PCI_EXP_RTSTA:
		return pcie_cap_has_rtctl(dev);
	case PCI_EXP_DEVCAP2:
	case PCI_EXP_DEVCTL2:
		// A version 1 capability may end before these registers, and their offsets could then fall
		// into some other structure.
		return pcie_cap_version(dev) > 1;
	case PCI_EXP_LNKCAP2:
	case PCI_EXP_LNKCTL2:
	case PCI_EXP_LNKSTA2:
		return pcie_cap_has_lnkctl2(dev);
	default:
		return false;
	}
}

// A failed read is no value at all: 0, not all ones.
static int pci_read_config_word_u32(struct pci_dev *dev, int where, u32 *val)
{
	u16 w;
	int ret = pci_read_config_word(dev, where, &w);
	*val = w;
	return ret;
}

// Reads a register at an offset counted from the start of the capability. A misaligned offset
// gives an error, an implemented register is read from the device, and one that the device lacks
// gives success with the value 0, so callers need not check type or version first.
static int pcie_capability_read(struct pci_dev *dev, int pos, int size, u32 *val)
{
	*val = 0;
	if (pos & (size - 1))
		return PCIBIOS_BAD_REGISTER_NUMBER;
	if (pcie_cap_reg_implemented(dev, pos)) {
		int ret = size == 2 ? pci_read_config_word_u32(dev, pci_pcie_cap(dev) + pos, val)
				    : pci_read_config_dword(dev, pci_pcie_cap(dev) + pos, val);
		// The device accessors store all ones on failure, which would look like a register with
		// every bit set.
		if (ret)
			*val = 0;
		return ret;
	}
	// A port without a slot always has its device present.
	if (size == 2 && pci_is_pcie(dev) && pcie_downstream_port(dev) && pos == PCI_EXP_SLTSTA)
		*val = PCI_EXP_SLTSTA_PDS;
	return 0;
}

int pcie_capability_read_word(struct pci_dev *dev, int pos, u16 *val)
{
	u32 v;
	int ret = pcie_capability_read(dev, pos, 2, &v);
	*val = (u16)v;
	return ret;
}

int pcie_capability_read_dword(struct pci_dev *dev, int pos, u32 *val) { return pcie_capability_read(dev, pos, 4, val); }

// A register the device lacks takes no write.
static int pcie_capability_write(struct pci_dev *dev, int pos, int size, u32 val)
{
	if (pos & (size - 1))
		return PCIBIOS_BAD_REGISTER_NUMBER;
	if (!pcie_cap_reg_implemented(dev, pos))
		return 0;
	return size == 2 ? pci_write_config_word(dev, pci_pcie_cap(dev) + pos, (u16)val)
			 : pci_write_config_dword(dev, pci_pcie_cap(dev) + pos, val);
}

int pcie_capability_write_word(struct pci_dev *dev, int pos, u16 val) { return pcie_capability_write(dev, pos, 2, val); }
int pcie_capability_write_dword(struct pci_dev *dev, int pos, u32 val) { return pcie_capability_write(dev, pos, 4, val); }

// Clears first and sets afterwards, so a bit named in both masks ends up set: 0x0043 with clear
// 0x0003 and set 0x0001 gives 0x0041. The caller must keep others from changing the register
// between the read and the write. On a register that the device lacks, the read gives 0, the write
// is dropped and the result is 0.
int pcie_capability_clear_and_set_word_unlocked(struct pci_dev *dev, int pos, u16 clear, u16 set)
{
	u16 val;
	int ret = pcie_capability_read_word(dev, pos, &val);

	if (ret)
		return ret;
	return pcie_capability_write_word(dev, pos, (u16)((val & ~clear) | set));
}

// Link Control and Root Control are changed by several components: their
// read-modify-writes must not interleave.
int pcie_capability_clear_and_set_word_locked(struct pci_dev *dev, int pos, u16 clear, u16 set)
{
	unsigned long flags;

	local_irq_save(flags);
	int ret = pcie_capability_clear_and_set_word_unlocked(dev, pos, clear, set);
	local_irq_restore(flags);
	return ret;
}

int pcie_capability_clear_and_set_dword(struct pci_dev *dev, int pos, u32 clear, u32 set)
{
	u32 val;
	int ret = pcie_capability_read_dword(dev, pos, &val);

	// A failed read has left 0 in val; writing back something built from that would wipe the bits
	// the caller wanted to keep.
	if (ret)
		return ret;
	return pcie_capability_write_dword(dev, pos, (val & ~clear) | set);
}

static int pci_absent_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	*val = ~0u;
	return PCIBIOS_DEVICE_NOT_FOUND;
}

static int pci_absent_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	return PCIBIOS_DEVICE_NOT_FOUND;
}

// Operations that touch no hardware. A bus that is given them through pci_bus_set_ops can still be
// used with the accessors, which call through the pointer without testing it. They have no
// map_bus, so the generic memory-mapped operations cannot serve such a bus.
struct pci_ops pci_absent_ops = {.read = pci_absent_read, .write = pci_absent_write};
