// Expanding a flattened device tree into device_node and property records,
// all in one block sized by a dry run. Property values stay in the blob.
#define pr_fmt(fmt) "OF: fdt: " fmt

#include <libfdt.h>

#include <zelvo/of.h>
#include <zelvo/of_fdt.h>
#include <zelvo/bug.h>
#include <zelvo/crc32.h>
#include <zelvo/init.h>
#include <zelvo/kobject.h>
#include <zelvo/sysfs.h>
#include <zelvo/memblock.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "of_private.h"

int of_fdt_check_header(const void *blob)
{
	int rc = fdt_check_header(blob);

	if (rc)
		return rc;
	// The format aligns the structure block to 4 bytes and the reserve map
	// to 8; blocks placed elsewhere would be read unaligned.
	if (fdt_off_dt_struct(blob) % 4 || fdt_off_mem_rsvmap(blob) % 8)
		return -FDT_ERR_ALIGNMENT;
	return 0;
}

bool of_fdt_is_available(const void *blob, int node)
{
	int statlen;
	const char *status = (const char *)fdt_getprop(blob, node, "status", &statlen);

	if (!status)
		return true;
	return of_text_eq(status, statlen, "okay") || of_text_eq(status, statlen, "ok");
}

int of_fdt_compatible_score(const void *blob, int node, const char *compat)
{
	int cplen, score = 0;
	const char *cp = (const char *)fdt_getprop(blob, node, "compatible", &cplen);

	if (!cp)
		return 0;
	while (cplen > 0) {
		int l;
		score++;
		if (of_text_caseeq(cp, cplen, compat))
			return score;
		l = (int)strnlen(cp, cplen) + 1;
		cp += l;
		cplen -= l;
	}
	return 0;
}

// Carves the next record out of the block; in the dry run mem counts from 0
// and nothing is written.
static void *unflatten_dt_alloc(unsigned long *mem, unsigned long size, unsigned long align)
{
	unsigned long res;

	*mem = ALIGN(*mem, align);
	res = *mem;
	*mem += size;
	return (void *)res;
}

static void populate_properties(const void *blob, int offset, unsigned long *mem,
				struct device_node *np, const char *nodename, bool dryrun)
{
	struct property *pp, **pprop = nullptr;
	int cur;
	bool has_name = false;

	if (!dryrun)
		pprop = &np->properties;
	for (cur = fdt_first_property_offset(blob, offset); cur >= 0;
	     cur = fdt_next_property_offset(blob, cur)) {
		const __be32 *val;
		const char *pname;
		int sz;

		val = (const __be32 *)fdt_getprop_by_offset(blob, cur, &pname, &sz);
		if (!val) {
			pr_warn("Cannot locate property at 0x%x\n", cur);
			continue;
		}
		if (!pname) {
			pr_warn("Cannot find property name at 0x%x\n", cur);
			continue;
		}
		if (!strcmp(pname, "name"))
			has_name = true;

		pp = (struct property *)unflatten_dt_alloc(mem, sizeof(struct property), 4);
		if (dryrun)
			continue;

		// The first "phandle" or "zelvo,phandle" wins; "ibm,phandle"
		// always does. A value shorter than a cell names no handle.
		if (sz >= 4) {
			if (!strcmp(pname, "phandle") || !strcmp(pname, "zelvo,phandle")) {
				if (!np->phandle)
					np->phandle = get_unaligned_be32(val);
			}
			if (!strcmp(pname, "ibm,phandle"))
				np->phandle = get_unaligned_be32(val);
		}
		pp->name = (char *)pname;
		pp->length = sz;
		pp->value = (void *)val;
		*pprop = pp;
		pprop = &pp->next;
	}

	// Without a "name" property one is made from the node's own name, up
	// to its unit address.
	if (!has_name) {
		const char *p = nodename, *ps = p, *pa = nullptr;
		int len;

		while (*p) {
			if (*p == '@')
				pa = p;
			else if (*p == '/')
				ps = p + 1;
			p++;
		}
		if (pa < ps)
			pa = p;
		len = (int)(pa - ps) + 1;
		pp = (struct property *)unflatten_dt_alloc(mem, sizeof(struct property) + len, 4);
		if (!dryrun) {
			pp->name = (char *)"name";
			pp->length = len;
			pp->value = pp + 1;
			*pprop = pp;
			memcpy(pp->value, ps, len - 1);
			((char *)pp->value)[len - 1] = 0;
		}
	}
}

static int populate_node(const void *blob, int offset, unsigned long *mem, struct device_node *dad,
			 struct device_node **pnp, bool dryrun)
{
	struct device_node *np;
	const char *pathp;
	int len;

	pathp = fdt_get_name(blob, offset, &len);
	if (!pathp) {
		*pnp = nullptr;
		return len < 0 ? len : -FDT_ERR_BADSTRUCTURE;
	}
	len++;

	np = (struct device_node *)unflatten_dt_alloc(mem, sizeof(struct device_node) + len, 4);
	if (!dryrun) {
		char *fn = (char *)(np + 1);
		memcpy(fn, pathp, len);
		fn[len - 1] = 0;
		np->full_name = fn;
		fwnode_init(&np->fwnode, &of_fwnode_ops);
		if (dad) {
			np->parent = dad;
			np->sibling = dad->child;
			dad->child = np;
		}
	}

	populate_properties(blob, offset, mem, np, pathp, dryrun);
	if (!dryrun) {
		int nlen;
		const char *name = (const char *)__of_get_property(np, "name", &nlen);
		np->name = (name && nlen > 0 && memchr(name, 0, nlen)) ? name : "<NULL>";
	}
	*pnp = np;
	return 0;
}

// Children were pushed at the head of their parent's list; put them back
// in blob order.
static void reverse_nodes(struct device_node *parent)
{
	struct device_node *child, *next;

	for (child = parent->child; child; child = child->sibling)
		reverse_nodes(child);

	child = parent->child;
	parent->child = nullptr;
	while (child) {
		next = child->sibling;
		child->sibling = parent->child;
		parent->child = child;
		child = next;
	}
}

#define FDT_MAX_DEPTH 64

static int unflatten_dt_nodes(const void *blob, void *mem, struct device_node *dad,
			      struct device_node **nodepp)
{
	struct device_node *root;
	int offset = 0, depth = 0, initial_depth = 0;
	struct device_node *nps[FDT_MAX_DEPTH];
	unsigned long base = (unsigned long)mem, cur = base;
	bool dryrun = !mem;

	if (nodepp)
		*nodepp = nullptr;

	// With a parent, the blob's top-level nodes become its children.
	if (dad)
		depth = initial_depth = 1;

	root = dad;
	nps[depth] = dad;

	for (offset = 0; offset >= 0 && depth >= initial_depth;
	     offset = fdt_next_node(blob, offset, &depth)) {
		if (WARN_ON_ONCE(depth >= FDT_MAX_DEPTH - 1))
			continue;
		int rc = populate_node(blob, offset, &cur, nps[depth], &nps[depth + 1], dryrun);
		if (rc)
			return -EINVAL;
		if (!dryrun && nodepp && !*nodepp)
			*nodepp = nps[depth + 1];
		if (!dryrun && !root)
			root = nps[depth + 1];
	}

	if (offset < 0 && offset != -FDT_ERR_NOTFOUND) {
		pr_err("Error %d processing FDT\n", offset);
		return -EINVAL;
	}

	if (!dryrun && root)
		reverse_nodes(root);
	return (int)(cur - base);
}

void *of_fdt_expand(const void *blob, struct device_node *dad, struct device_node **mynodes,
		    void *(*dt_alloc)(u64 size, u64 align), bool detached)
{
	int size;
	void *mem;
	int ret;

	if (mynodes)
		*mynodes = nullptr;
	if (!blob)
		return nullptr;

	if (of_fdt_check_header(blob)) {
		pr_err("Invalid device tree blob header\n");
		return nullptr;
	}

	size = unflatten_dt_nodes(blob, nullptr, dad, nullptr);
	if (size <= 0)
		return nullptr;

	size = ALIGN(size, 4);
	mem = dt_alloc(size + 4, 4);
	if (!mem)
		return nullptr;
	memset(mem, 0, size);
	put_unaligned_be32(0xdeadbeef, (u8 *)mem + size);

	ret = unflatten_dt_nodes(blob, mem, dad, mynodes);

	if (get_unaligned_be32((u8 *)mem + size) != 0xdeadbeef)
		pr_warn("End of tree marker overwritten: %08x\n", get_unaligned_be32((u8 *)mem + size));

	if (ret <= 0)
		return nullptr;

	if (detached && mynodes && *mynodes)
		of_node_set_flag(*mynodes, of_flag_detached);
	return mem;
}

static void *kernel_tree_alloc(u64 size, u64 align)
{
	return kzalloc((size_t)size, GFP_KERNEL);
}

static DEFINE_MUTEX(of_fdt_unflatten_mutex);

void *of_fdt_unflatten_tree(const void *blob, struct device_node *dad,
			    struct device_node **mynodes)
{
	void *mem;

	mutex_lock(&of_fdt_unflatten_mutex);
	mem = of_fdt_expand(blob, dad, mynodes, &kernel_tree_alloc, true);
	mutex_unlock(&of_fdt_unflatten_mutex);
	return mem;
}

void *early_init_dt_alloc_memory_arch(u64 size, u64 align)
{
	void *ptr = memblock_alloc((phys_addr_t)size, (phys_addr_t)align);

	if (!ptr)
		panic("%s: Failed to allocate %llu bytes align=0x%llx\n",
		      "early_init_dt_alloc_memory_arch", size, align);
	return ptr;
}

void of_unflatten_boot_tree(void)
{
	of_fdt_expand(fdt_boot_blob, nullptr, &of_root, early_init_dt_alloc_memory_arch, false);
	of_scan_aliases(early_init_dt_alloc_memory_arch);
}

void of_unflatten_boot_tree_copy(void)
{
	if (!fdt_boot_blob) {
		pr_warn("No valid device tree found, continuing without\n");
		return;
	}
	u32 size = fdt_totalsize(fdt_boot_blob);
	void *dt = memblock_alloc(size, 64);
	if (dt) {
		memcpy(dt, fdt_boot_blob, size);
		fdt_boot_blob = dt;
	}
	of_unflatten_boot_tree();
}

/* /sys/firmware/fdt: the blob the boot loader handed over. */

static ssize_t of_fdt_raw_read(struct file *filp, struct kobject *kobj, struct bin_attribute *bin_attr, char *buf,
			       loff_t off, size_t count)
{
	size_t total = fdt_totalsize(fdt_boot_blob);

	if (off < 0 || (u64)off >= total)
		return 0;
	if (count > total - (size_t)off)
		count = total - (size_t)off;
	memcpy(buf, (const char *)fdt_boot_blob + off, count);
	return (ssize_t)count;
}

static struct bin_attribute of_fdt_raw_attr = {
	.attr = {.name = "fdt", .mode = 0400},
	.read = of_fdt_raw_read,
};

// Only a blob still as the early scan left it is offered: any later change
// would show user space a tree the kernel did not start from.
int of_fdt_raw_file_init(void)
{
	if (!fdt_boot_blob)
		return 0;
	if (crc32_be(0xffffffff, fdt_boot_blob, fdt_totalsize(fdt_boot_blob)) != fdt_boot_blob_crc) {
		pr_warn("not creating '/sys/firmware/fdt': CRC check failed\n");
		return 0;
	}
	of_fdt_raw_attr.size = fdt_totalsize(fdt_boot_blob);
	return sysfs_create_bin_file(firmware_kobj, &of_fdt_raw_attr);
}
late_initcall(of_fdt_raw_file_init);
