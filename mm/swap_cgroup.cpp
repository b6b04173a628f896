// The owner of every swap slot: one 16-bit memory-cgroup id per slot of
// each swap area, kept in zeroed pages of 2048 ids that exist while the
// area is on. Id 0 means no cgroup.
#include <zelvo/memcontrol.h>
#include <zelvo/swap.h>
#include <zelvo/mm.h>
#include <zelvo/gfp.h>
#include <zelvo/mutex.h>
#include <zelvo/spinlock.h>
#include <zelvo/vmalloc.h>
#include <zelvo/sched.h>
#include <zelvo/printk.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>

#define SWAP_CGROUP_IDS_PER_PAGE (PAGE_SIZE / sizeof(unsigned short))

struct swap_cgroup_map {
	struct page **map;
	unsigned long length;
	spinlock_t lock;
};

static struct swap_cgroup_map swap_cgroup_maps[MAX_SWAPFILES];
// Swap-on and swap-off of the maps.
static DEFINE_MUTEX(swap_cgroup_mutex);

unsigned long swap_cgroup_map_pages(int type) { return swap_cgroup_maps[type].length; }

static unsigned short *swap_cgroup_slot(struct swap_cgroup_map *ctrl, unsigned long offset)
{
	struct page *page = ctrl->map[offset / SWAP_CGROUP_IDS_PER_PAGE];
	return (unsigned short *)page_address(page) + offset % SWAP_CGROUP_IDS_PER_PAGE;
}

unsigned short swap_cgroup_record(swp_entry_t entry, unsigned short id, unsigned int nr)
{
	struct swap_cgroup_map *ctrl = &swap_cgroup_maps[swp_type(entry)];
	unsigned long offset = swp_offset(entry), end = offset + nr;
	unsigned long flags;

	// No map: the area came on before the controller did.
	if (!ctrl->map)
		return 0;
	spin_lock_irqsave(&ctrl->lock, flags);
	unsigned short *slot = swap_cgroup_slot(ctrl, offset);
	unsigned short old = *slot;
	for (;;) {
		*slot = id;
		if (++offset == end)
			break;
		// The next page of ids begins at every multiple of 2048.
		if (offset % SWAP_CGROUP_IDS_PER_PAGE)
			slot++;
		else
			slot = swap_cgroup_slot(ctrl, offset);
	}
	spin_unlock_irqrestore(&ctrl->lock, flags);
	return old;
}

unsigned short swap_cgroup_cmpxchg(swp_entry_t entry, unsigned short old, unsigned short new_id)
{
	struct swap_cgroup_map *ctrl = &swap_cgroup_maps[swp_type(entry)];
	unsigned short ret = 0;
	unsigned long flags;

	if (!ctrl->map)
		return 0;
	spin_lock_irqsave(&ctrl->lock, flags);
	unsigned short *slot = swap_cgroup_slot(ctrl, swp_offset(entry));
	if (*slot == old) {
		*slot = new_id;
		ret = old;
	}
	spin_unlock_irqrestore(&ctrl->lock, flags);
	return ret;
}

unsigned short swap_cgroup_lookup_id(swp_entry_t entry)
{
	struct swap_cgroup_map *ctrl = &swap_cgroup_maps[swp_type(entry)];
	if (!ctrl->map)
		return 0;
	return READ_ONCE(*swap_cgroup_slot(ctrl, swp_offset(entry)));
}

static void swap_cgroup_free_pages(struct page **map, unsigned long n)
{
	for (unsigned long i = 0; i < n; i++) {
		if (map[i])
			__free_page(map[i]);
		if (!((i + 1) % 32))
			cond_resched();
	}
}

int swap_cgroup_swapon(int type, unsigned long max_pages)
{
	struct swap_cgroup_map *ctrl = &swap_cgroup_maps[type];

	if (mem_cgroup_disabled())
		return 0;
	unsigned long length = DIV_ROUND_UP(max_pages, SWAP_CGROUP_IDS_PER_PAGE);
	struct page **map = (struct page **)vcalloc(length, sizeof(struct page *));
	if (!map)
		goto nomem;
	mutex_lock(&swap_cgroup_mutex);
	spin_lock_init(&ctrl->lock);
	ctrl->map = map;
	ctrl->length = length;
	for (unsigned long i = 0; i < length; i++) {
		map[i] = alloc_page(GFP_KERNEL | __GFP_ZERO);
		if (!map[i]) {
			swap_cgroup_free_pages(map, i);
			ctrl->map = nullptr;
			ctrl->length = 0;
			mutex_unlock(&swap_cgroup_mutex);
			vfree(map);
			goto nomem;
		}
		if (!((i + 1) % 32))
			cond_resched();
	}
	mutex_unlock(&swap_cgroup_mutex);
	return 0;
nomem:
	pr_info("couldn't allocate enough memory for swap_cgroup\n");
	pr_info("swap_cgroup can be disabled by swapaccount=0 boot option\n");
	return -ENOMEM;
}

void swap_cgroup_swapoff(int type)
{
	struct swap_cgroup_map *ctrl = &swap_cgroup_maps[type];

	if (mem_cgroup_disabled())
		return;
	mutex_lock(&swap_cgroup_mutex);
	struct page **map = ctrl->map;
	unsigned long length = ctrl->length;
	ctrl->map = nullptr;
	ctrl->length = 0;
	mutex_unlock(&swap_cgroup_mutex);
	if (map) {
		swap_cgroup_free_pages(map, length);
		vfree(map);
	}
}
