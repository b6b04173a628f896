// Logical port I/O: host bridges register the ranges of their I/O
// windows, each gets the next free stretch of port numbers, and ports
// translate back to hardware addresses. Lookups walk the list without the
// lock: ranges are only ever appended, fully set up before they are seen.
#include <zelvo/logic_pio.h>
#include <zelvo/errno.h>
#include <zelvo/mutex.h>
#include <zelvo/printk.h>
#include <zelvo/rculist.h>

// Port numbers are 32-bit.
#define LOGIC_PIO_SPACE_END 0x100000000ULL

static LIST_HEAD(io_range_list);
static DEFINE_MUTEX(io_range_mutex);

int logic_pio_register_range(struct logic_pio_hwaddr *new_range)
{
	struct logic_pio_hwaddr *range;
	u64 mmio_end = 0;
	int ret = 0;

	if (!new_range || !new_range->fwnode || !new_range->size ||
	    (new_range->flags == LOGIC_PIO_INDIRECT && !new_range->ops))
		return -EINVAL;

	u64 start = new_range->hw_start, end = new_range->hw_start + new_range->size;
	mutex_lock(&io_range_mutex);
	list_for_each_entry(range, &io_range_list, list) {
		if (range->fwnode == new_range->fwnode) {
			ret = -EEXIST;
			goto out;
		}
		if (range->flags == LOGIC_PIO_CPU_MMIO && new_range->flags == LOGIC_PIO_CPU_MMIO) {
			if (start < range->hw_start + range->size && end >= range->hw_start) {
				ret = -EFAULT;
				goto out;
			}
			mmio_end = range->io_start + range->size;
		}
	}
	if (new_range->flags == LOGIC_PIO_CPU_MMIO) {
		// The ranges' ports must stay inside the 32-bit port space.
		if (mmio_end + new_range->size > LOGIC_PIO_SPACE_END) {
			ret = -ENOSPC;
			goto out;
		}
		new_range->io_start = mmio_end;
	} else if (new_range->flags == LOGIC_PIO_INDIRECT) {
		// Memory-mapped ranges may take the whole port space: none is
		// kept for indirect hosts, and no board here has one.
		ret = -ENOSPC;
		goto out;
	} else {
		ret = -EINVAL;
		goto out;
	}
	list_add_tail_rcu(&new_range->list, &io_range_list);
out:
	mutex_unlock(&io_range_mutex);
	return ret;
}

struct logic_pio_hwaddr *find_io_range_by_fwnode(const struct fwnode_handle *fwnode)
{
	struct logic_pio_hwaddr *range;

	list_for_each_entry_rcu(range, &io_range_list, list) {
		if (range->fwnode == fwnode)
			return range;
	}
	return nullptr;
}

unsigned long logic_pio_trans_hwaddr(const struct fwnode_handle *fwnode, u64 addr, u64 size)
{
	struct logic_pio_hwaddr *range = find_io_range_by_fwnode(fwnode);

	if (!range || range->flags == LOGIC_PIO_CPU_MMIO) {
		pr_err("LOGIC PIO: IO range not found or invalid\n");
		return ~0UL;
	}
	if (range->size < size) {
		// Sizes are 32-bit addresses' differences here; %pa prints those.
		phys_addr_t want = (phys_addr_t)size, have = (phys_addr_t)range->size;
		pr_err("LOGIC PIO: resource size %pa cannot fit in IO range size %pa\n", &want, &have);
		return ~0UL;
	}
	return (unsigned long)(addr - range->hw_start + range->io_start);
}

u64 logic_pio_to_hwaddr(unsigned long pio)
{
	struct logic_pio_hwaddr *range;

	list_for_each_entry_rcu(range, &io_range_list, list) {
		if (pio >= range->io_start && pio < range->io_start + range->size)
			return range->hw_start + pio - range->io_start;
	}
	pr_err("LOGIC PIO: PIO entry token 0x%lx invalid\n", pio);
	return ~0ULL;
}

unsigned long logic_pio_cpu_port(u64 addr)
{
	struct logic_pio_hwaddr *range;

	list_for_each_entry_rcu(range, &io_range_list, list) {
		if (range->flags == LOGIC_PIO_CPU_MMIO && addr >= range->hw_start && addr < range->hw_start + range->size)
			return (unsigned long)(addr - range->hw_start + range->io_start);
	}
	return ~0UL;
}
