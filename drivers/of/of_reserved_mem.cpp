// Regions of "/reserved-memory": the early scan records every child; this
// places the dynamic ones, reports overlaps, runs each region's set-up and
// prints one line per region.
#define pr_fmt(fmt) "OF: reserved mem: " fmt

#include <libfdt.h>

#include <zelvo/of.h>
#include <zelvo/of_fdt.h>
#include <zelvo/of_reserved_mem.h>
#include <zelvo/device.h>
#include <zelvo/dma-coherent.h>
#include <zelvo/list.h>
#include <zelvo/memblock.h>
#include <zelvo/mutex.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/sizes.h>
#include <zelvo/sort.h>
#include <zelvo/string.h>

// Alignment of a dynamic region that names none: a cache line.
#define RESERVED_MEM_DEFAULT_ALIGN 32

struct reserved_mem reserved_mem[MAX_RESERVED_REGIONS];
int reserved_mem_count;

struct of_rmem_setup {
	const char *compatible;
	reservedmem_of_init_fn init;
};

// Set-up functions by "compatible".
static const struct of_rmem_setup of_rmem_setup_table[] = {
	{"shared-dma-pool", dma_rmem_setup},
	{nullptr, nullptr},
};

void of_rmem_save_node(int node, const char *uname, phys_addr_t base, phys_addr_t size)
{
	struct reserved_mem *rmem;

	if (reserved_mem_count == (int)ARRAY_SIZE(reserved_mem)) {
		pr_err("not enough space for all defined regions.\n");
		return;
	}
	rmem = &reserved_mem[reserved_mem_count];
	rmem->name = uname;
	rmem->node = node;
	rmem->base = base;
	rmem->size = size;
	reserved_mem_count++;
}

static int of_rmem_alloc_block(phys_addr_t size, phys_addr_t align, phys_addr_t start,
			       phys_addr_t end, bool nomap, phys_addr_t *res_base)
{
	phys_addr_t base;
	int err = 0;

	if (!align)
		align = RESERVED_MEM_DEFAULT_ALIGN;
	if (!end)
		end = MEMBLOCK_ALLOC_ANYWHERE;
	base = memblock_phys_alloc_range(size, align, start, end);
	if (!base)
		return -ENOMEM;
	if (nomap) {
		err = memblock_mark_no_map(base, size);
		if (err) {
			memblock_phys_free(base, size);
			return err;
		}
	}
	*res_base = base;
	return 0;
}

// Inside [start, end): an allocation that starts at the end of an already
// placed region grows upwards from it, one that ends at a placed region
// grows downwards, so that neighbouring regions stay together.
static int of_rmem_alloc_in_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
				  phys_addr_t end, bool nomap, phys_addr_t *res_base)
{
	bool prev_bottom_up = memblock.bottom_up;
	bool bottom_up = false, top_down = false;
	int ret;

	for (int i = 0; i < reserved_mem_count; i++) {
		const struct reserved_mem *rmem = &reserved_mem[i];
		u64 rend = (u64)rmem->base + rmem->size;

		if (!rmem->size)
			continue;
		if (start >= rmem->base && start <= rend)
			bottom_up = true;
		if (end >= rmem->base && end <= rend)
			top_down = true;
	}

	if (bottom_up != top_down)
		memblock_set_bottom_up(bottom_up);
	ret = of_rmem_alloc_block(size, align, start, end, nomap, res_base);
	if (bottom_up != top_down)
		memblock_set_bottom_up(prev_bottom_up);
	return ret;
}

static int of_rmem_alloc_size(int node, const char *uname, phys_addr_t *res_base,
			      phys_addr_t *res_size)
{
	const void *blob = fdt_boot_blob;
	u32 ac = fdt_root_addr_cells, sc = fdt_root_size_cells;
	// Unusable root counts size no property (the lengths below would wrap).
	int t_len = (int)(fdt_root_pair_cells() * sizeof(__be32));
	phys_addr_t base = 0, align = 0, size;
	const __be32 *prop;
	bool nomap;
	int len, ret;

	prop = (const __be32 *)fdt_getprop(blob, node, "size", &len);
	if (!prop)
		return -EINVAL;
	if (!t_len || len != (int)(sc * sizeof(__be32))) {
		pr_err("invalid size property in '%s' node.\n", uname);
		return -EINVAL;
	}
	size = (phys_addr_t)fdt_read_cells(sc, &prop);

	prop = (const __be32 *)fdt_getprop(blob, node, "alignment", &len);
	if (prop) {
		if (len != (int)(ac * sizeof(__be32))) {
			pr_err("invalid alignment property in '%s' node.\n", uname);
			return -EINVAL;
		}
		align = (phys_addr_t)fdt_read_cells(ac, &prop);
	}

	nomap = fdt_getprop(blob, node, "no-map", nullptr) != nullptr;

	prop = (const __be32 *)fdt_getprop(blob, node, "alloc-ranges", &len);
	if (prop) {
		if (len % t_len != 0) {
			pr_err("invalid alloc-ranges property in '%s', skipping node.\n", uname);
			return -EINVAL;
		}
		while (len > 0) {
			phys_addr_t start = (phys_addr_t)fdt_read_cells(ac, &prop);
			phys_addr_t end = start + (phys_addr_t)fdt_read_cells(sc, &prop);

			ret = of_rmem_alloc_in_range(size, align, start, end, nomap, &base);
			if (ret == 0)
				break;
			len -= t_len;
		}
	} else {
		of_rmem_alloc_block(size, align, 0, 0, nomap, &base);
	}

	if (base == 0) {
		pr_err("failed to allocate memory for node '%s': size %lu MiB\n", uname,
		       (unsigned long)(size / SZ_1M));
		return -ENOMEM;
	}
	*res_base = base;
	*res_size = size;
	return 0;
}

static int of_rmem_setup_node(struct reserved_mem *rmem)
{
	int ret = -ENOENT;

	for (const struct of_rmem_setup *s = of_rmem_setup_table; s->compatible; s++) {
		if (!fdt_early_is_compatible(rmem->node, s->compatible))
			continue;
		ret = s->init(rmem);
		if (ret == 0) {
			pr_info("initialized node %s, compatible id %s\n", rmem->name, s->compatible);
			break;
		}
	}
	return ret;
}

static int of_rmem_cmp(const void *a, const void *b)
{
	const struct reserved_mem *ra = (const struct reserved_mem *)a;
	const struct reserved_mem *rb = (const struct reserved_mem *)b;

	if (ra->base != rb->base)
		return ra->base < rb->base ? -1 : 1;
	// A region not placed yet (size 0) sorts before one at the same base.
	if (ra->size != rb->size)
		return ra->size < rb->size ? -1 : 1;
	if (ra->node != rb->node)
		return ra->node < rb->node ? -1 : 1;
	return 0;
}

static void of_rmem_check_for_overlap(void)
{
	if (reserved_mem_count < 2)
		return;
	sort(reserved_mem, reserved_mem_count, sizeof(reserved_mem[0]), of_rmem_cmp, nullptr);
	for (int i = 0; i < reserved_mem_count - 1; i++) {
		const struct reserved_mem *this_rm = &reserved_mem[i];
		const struct reserved_mem *next = &reserved_mem[i + 1];

		if ((u64)this_rm->base + this_rm->size > next->base) {
			phys_addr_t this_end = this_rm->base + this_rm->size;
			phys_addr_t next_end = next->base + next->size;

			pr_err("OVERLAP DETECTED!\n%s (%pa--%pa) overlaps with %s (%pa--%pa)\n",
			       this_rm->name, &this_rm->base, &this_end, next->name, &next->base,
			       &next_end);
		}
	}
}

void of_rmem_init_regions(void)
{
	const void *blob = fdt_boot_blob;

	of_rmem_check_for_overlap();

	for (int i = 0; i < reserved_mem_count; i++) {
		struct reserved_mem *rmem = &reserved_mem[i];
		int node = rmem->node;
		const __be32 *prop;
		bool nomap;
		int len, err = 0;

		nomap = fdt_getprop(blob, node, "no-map", nullptr) != nullptr;
		prop = (const __be32 *)fdt_getprop(blob, node, "phandle", &len);
		if (!prop)
			prop = (const __be32 *)fdt_getprop(blob, node, "zelvo,phandle", &len);
		if (prop)
			rmem->phandle = (u32)of_read_number(prop, len / 4);

		if (rmem->size == 0)
			err = of_rmem_alloc_size(node, rmem->name, &rmem->base, &rmem->size);
		if (err)
			continue;

		err = of_rmem_setup_node(rmem);
		if (err != 0 && err != -ENOENT) {
			pr_info("node %s compatible matching fail\n", rmem->name);
			if (nomap)
				memblock_clear_no_map(rmem->base, rmem->size);
			else
				memblock_phys_free(rmem->base, rmem->size);
		} else {
			phys_addr_t end = rmem->base + rmem->size - 1;
			bool reusable = fdt_getprop(blob, node, "reusable", nullptr) != nullptr;

			pr_info("%pa..%pa (%lu KiB) %s %s %s\n", &rmem->base, &end,
				(unsigned long)(rmem->size / SZ_1K), nomap ? "nomap" : "map",
				reusable ? "reusable" : "non-reusable",
				rmem->name ? rmem->name : "unknown");
		}
	}
}

struct reserved_mem *of_reserved_mem_lookup(struct device_node *np)
{
	const char *name;

	if (!np || !np->full_name)
		return nullptr;
	name = of_basename(np->full_name);
	for (int i = 0; i < reserved_mem_count; i++)
		if (reserved_mem[i].name && !strcmp(reserved_mem[i].name, name))
			return &reserved_mem[i];
	return nullptr;
}

/* Drivers' use of regions named by their "memory-region". */

struct of_rmem_assignment {
	struct device *dev;
	struct reserved_mem *rmem;
	struct list_head list;
};

static LIST_HEAD(of_rmem_assigned_device_list);
static DEFINE_MUTEX(of_rmem_assigned_device_mutex);

int of_reserved_mem_device_init_by_idx(struct device *dev, struct device_node *np, int idx)
{
	struct of_rmem_assignment *rd;
	struct device_node *target;
	struct reserved_mem *rmem = nullptr;
	int ret;

	if (!np || !dev)
		return -EINVAL;

	target = of_parse_phandle(np, "memory-region", idx);
	if (!target)
		return -ENODEV;
	if (!of_device_is_available(target)) {
		of_node_put(target);
		return 0;
	}
	if (target->phandle) {
		for (int i = 0; i < reserved_mem_count; i++) {
			if (reserved_mem[i].phandle == target->phandle) {
				rmem = &reserved_mem[i];
				break;
			}
		}
	}
	of_node_put(target);

	if (!rmem || !rmem->ops || !rmem->ops->device_init)
		return -EINVAL;

	rd = (struct of_rmem_assignment *)kmalloc(sizeof(*rd), GFP_KERNEL);
	if (!rd)
		return -ENOMEM;

	ret = rmem->ops->device_init(rmem, dev);
	if (ret) {
		kfree(rd);
		return ret;
	}
	rd->dev = dev;
	rd->rmem = rmem;
	mutex_lock(&of_rmem_assigned_device_mutex);
	list_add(&rd->list, &of_rmem_assigned_device_list);
	mutex_unlock(&of_rmem_assigned_device_mutex);

	dev_info(dev, "assigned reserved memory node %s\n", rmem->name);
	return 0;
}

int of_reserved_mem_device_init_by_name(struct device *dev, struct device_node *np,
					const char *name)
{
	int idx = of_property_match_string(np, "memory-region-names", name);

	// A name that is not listed resolves no phandle.
	if (idx < 0)
		return -ENODEV;
	return of_reserved_mem_device_init_by_idx(dev, np, idx);
}

void of_reserved_mem_device_release(struct device *dev)
{
	struct of_rmem_assignment *rd, *tmp;
	LIST_HEAD(release_list);

	mutex_lock(&of_rmem_assigned_device_mutex);
	list_for_each_entry_safe(rd, tmp, &of_rmem_assigned_device_list, list) {
		if (rd->dev == dev)
			list_move_tail(&rd->list, &release_list);
	}
	mutex_unlock(&of_rmem_assigned_device_mutex);

	list_for_each_entry_safe(rd, tmp, &release_list, list) {
		if (rd->rmem && rd->rmem->ops && rd->rmem->ops->device_release)
			rd->rmem->ops->device_release(rd->rmem, dev);
		kfree(rd);
	}
}
