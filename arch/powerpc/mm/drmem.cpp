// Dynamic-reconfiguration memory: firmware of the IBM kind describes memory
// as logical memory blocks under "/ibm,dynamic-reconfiguration-memory".
// The table of blocks is read once, late in start-up, for later users;
// boards of this system normally have no such node.
#include <zelvo/kernel.h>
#include <zelvo/init.h>
#include <zelvo/of.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <arch/drmem.h>

struct drmem_lmb_info drmem_info;

// Cells a version-1 block takes: base, DRC index, reserved, associativity, flags.
#define V1_CELLS(a) ((a) + 4)
// Cells of a version-2 set: count, base, first DRC index, associativity, flags.
#define V2_CELLS(a) ((a) + 4)

static u32 cell_at(const __be32 *p) { return be32_to_cpu(*p); }

static struct drmem_lmb *drmem_table_alloc(unsigned long n)
{
	if (!n || n > ~0UL / sizeof(struct drmem_lmb))
		return nullptr;
	return (struct drmem_lmb *)kcalloc(n, sizeof(struct drmem_lmb), GFP_KERNEL);
}

// Version 1: a count, then one record per block. Records the property does
// not hold are not read.
static void drmem_read_v1(const __be32 *p, int len, int a)
{
	unsigned long cells = (unsigned long)len / 4;
	unsigned long n = cell_at(p);

	n = min(n, (cells - 1) / V1_CELLS(a));
	struct drmem_lmb *lmbs = drmem_table_alloc(n);
	if (!lmbs)
		return;
	p++;
	for (unsigned long i = 0; i < n; i++, p += V1_CELLS(a)) {
		lmbs[i].base_addr = of_read_number(p, a);
		lmbs[i].drc_index = cell_at(p + a);
		lmbs[i].aa_index = cell_at(p + a + 2);
		lmbs[i].flags = cell_at(p + a + 3);
		if (!(i % 256))
			cond_resched();
	}
	drmem_info.lmbs = lmbs;
	drmem_info.n_lmbs = n;
}

// Version 2: sets of consecutive blocks sharing their attributes.
static void drmem_read_v2(const __be32 *p, int len, int a)
{
	unsigned long sets = min((unsigned long)cell_at(p), ((unsigned long)len / 4 - 1) / V2_CELLS(a));
	unsigned long n = 0;

	for (unsigned long s = 0; s < sets; s++) {
		unsigned long blocks = cell_at(p + 1 + s * V2_CELLS(a));

		if (blocks > ~0UL - n)
			return;
		n += blocks;
	}
	struct drmem_lmb *lmbs = drmem_table_alloc(n);
	if (!lmbs)
		return;
	unsigned long i = 0;
	for (unsigned long s = 0; s < sets; s++) {
		const __be32 *set = p + 1 + s * V2_CELLS(a);
		unsigned long blocks = cell_at(set);
		u64 base = of_read_number(set + 1, a);
		u32 drc = cell_at(set + 1 + a);

		for (unsigned long j = 0; j < blocks; j++, i++) {
			lmbs[i].base_addr = base + j * drmem_info.lmb_size;
			lmbs[i].drc_index = drc + j;
			lmbs[i].aa_index = cell_at(set + 2 + a);
			lmbs[i].flags = cell_at(set + 3 + a);
			if (!(i % 256))
				cond_resched();
		}
	}
	drmem_info.lmbs = lmbs;
	drmem_info.n_lmbs = n;
}

int drmem_init(void)
{
	struct device_node *np = of_find_node_by_path("/ibm,dynamic-reconfiguration-memory");
	const __be32 *prop;
	int len;

	if (!np) {
		pr_info("drmem: No dynamic reconfiguration memory found\n");
		return 0;
	}
	int a = of_n_addr_cells(np), s = of_n_size_cells(np);

	// The counts come from the tree: every length and record width below
	// is formed from them, so only sound ones are used.
	if (!of_cell_counts_valid(a, s)) {
		of_node_put(np);
		return 0;
	}
	if (!drmem_info.lmb_size) {
		prop = (const __be32 *)of_get_property(np, "ibm,lmb-size", &len);
		if (!prop || len < s * 4) {
			pr_info("drmem: Could not determine LMB size\n");
			of_node_put(np);
			return 0;
		}
		drmem_info.lmb_size = of_read_number(prop, s);
	}

	prop = (const __be32 *)of_get_property(np, "ibm,dynamic-memory", &len);
	if (prop && len >= 4) {
		drmem_read_v1(prop, len, a);
	} else {
		prop = (const __be32 *)of_get_property(np, "ibm,dynamic-memory-v2", &len);
		if (prop && len >= 4)
			drmem_read_v2(prop, len, a);
	}
	of_node_put(np);
	return 0;
}
late_initcall(drmem_init);
