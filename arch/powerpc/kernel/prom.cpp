// The early device-tree scan of start-up: the facts the rest of start-up
// needs from the boot loader's tree (command line, RAM disk, memory,
// reserved regions, the boot processor and the hardware description), read
// before memory management exists.
#include <libfdt.h>

#include <zelvo/bug.h>
#include <zelvo/init.h>
#include <zelvo/initrd.h>
#include <zelvo/jump_label.h>
#include <zelvo/byteorder.h>
#include <zelvo/kernel.h>
#include <zelvo/memblock.h>
#include <zelvo/of.h>
#include <zelvo/of_fdt.h>
#include <zelvo/panic.h>
#include <zelvo/pfn.h>
#include <zelvo/printk.h>
#include <zelvo/seq_buf.h>
#include <zelvo/string.h>
#include <zelvo/unaligned.h>
#include <arch/cputable.h>
#include <arch/layout.h>
#include <arch/machdep.h>
#include <arch/reg.h>
#include <arch/setup.h>

#define PROM_PAGE_SIZE 4096UL

// A text property of the flattened tree, when it is terminated within itself.
static const char *prom_text(int node, const char *name)
{
	int len;
	const char *s = (const char *)of_get_flat_dt_prop(node, name, &len);

	return s && len > 0 && strnlen(s, (size_t)len) < (size_t)len ? s : nullptr;
}

static void prom_read_memory_limit(void)
{
	int len;
	const void *prop = of_get_flat_dt_prop(of_get_flat_dt_root(), "zelvo,memory-limit", &len);

	if (prop && len >= 4)
		mem_limit_bytes = get_unaligned_be32(prop);
}

// Root "reserved-ranges": (address, size) pairs of two cells each.
static void prom_reserve_ranges(void)
{
	int len;
	const __be32 *prop = (const __be32 *)of_get_flat_dt_prop(of_get_flat_dt_root(),
								  "reserved-ranges", &len);

	for (; prop && len >= 16; len -= 16) {
		u64 base = fdt_read_cells(2, &prop);
		u64 size = fdt_read_cells(2, &prop);
		if (size)
			memblock_reserve((phys_addr_t)base, (phys_addr_t)size);
	}
}

// Old boot loaders wrote the reservation map as 32-bit (base, size) pairs;
// such a map shows itself by a first 64-bit base above 4 GiB.
static void prom_reserve_map_32(void *blob)
{
	u32 start = fdt_off_mem_rsvmap(blob), end = fdt_totalsize(blob);

	if (fdt_off_dt_struct(blob) > start)
		end = min(end, fdt_off_dt_struct(blob));
	if (end < start + 8 || !get_unaligned_be32((const u8 *)blob + start))
		return;
	for (u32 off = start; off + 8 <= end; off += 8) {
		const u8 *p = (const u8 *)blob + off;
		u32 base = get_unaligned_be32(p), size = get_unaligned_be32(p + 4);

		if (!size)
			break;
		memblock_reserve(base, size);
	}
}

/* The boot processor's node. */

struct ibm_feature {
	unsigned long cpu_features;
	u32 mmu_features;
	u32 cpu_user_ftrs;
	u32 cpu_user_ftrs2;
	unsigned char pabyte;
	unsigned char pabit;
	unsigned char invert;
};

static const struct ibm_feature ibm_pa_features[] = {
	{0, 0, 0x04000000, 0, 0, 0, 0}, // has an MMU
	{0, 0, 0x08000000, 0, 0, 1, 0}, // has a floating-point unit
	{0, 0, 0, 0, 0, 3, 0},
	{0x00000100, 0, 0, 0, 0, 6, 0},
	{0, 0x20000000, 0, 0, 1, 2, 0},
	{0, 0, 0x00000002, 0, 5, 0, 0}, // true little-endian
	{0, 0, 0, 0, 22, 0, 0},
	{0, 0, 0, 0, 64, 0, 0},
	{0, 0, 0, 0, 68, 5, 0},
};

static const struct ibm_feature ibm_pi_features[] = {
	{0, 0x80000000, 0, 0, 0, 3, 0},
};

// The property is a list of sub-vectors {length, type, length bytes}; the
// features are in the first one of type 0.
static void prom_scan_features(int node, const char *name, const struct ibm_feature *fp, unsigned int count)
{
	int tablelen;
	const unsigned char *p = (const unsigned char *)of_get_flat_dt_prop(node, name, &tablelen);
	unsigned long vec_len = 0;

	if (!p)
		return;
	while (tablelen >= 3) {
		unsigned long l = p[0];

		if (l + 2 > (unsigned long)tablelen)
			return;
		if (p[1] == 0) {
			vec_len = l;
			p += 2;
			break;
		}
		tablelen -= (int)l + 2;
		p += l + 2;
	}
	if (tablelen < 3)
		return;

	for (unsigned int i = 0; i < count; i++, fp++) {
		if (fp->pabyte >= vec_len)
			continue;
		bool bit = (p[fp->pabyte] >> (7 - fp->pabit)) & 1;

		if (bit ^ fp->invert) {
			cur_cpu_spec->cpu_features |= fp->cpu_features;
			cur_cpu_spec->cpu_user_features |= fp->cpu_user_ftrs;
			cur_cpu_spec->cpu_user_features2 |= fp->cpu_user_ftrs2;
			cur_cpu_spec->mmu_features |= fp->mmu_features;
		} else {
			cur_cpu_spec->cpu_features &= ~fp->cpu_features;
			cur_cpu_spec->cpu_user_features &= ~fp->cpu_user_ftrs;
			cur_cpu_spec->cpu_user_features2 &= ~fp->cpu_user_ftrs2;
			cur_cpu_spec->mmu_features &= ~fp->mmu_features;
		}
	}
}

static int cpu_node_scan(int node, const char *uname, int depth, void *data)
{
	const char *type = prom_text(node, "device_type");
	const __be32 *intserv;
	int len, nthreads, i;

	if (!type || strcmp(type, "cpu") != 0)
		return 0;

	intserv = (const __be32 *)of_get_flat_dt_prop(node, "ibm,ppc-interrupt-server#s", &len);
	if (!intserv)
		intserv = (const __be32 *)of_get_flat_dt_prop(node, "reg", &len);
	if (!intserv)
		return 0;
	nthreads = len / 4;
	for (i = 0; i < nthreads; i++)
		if (be32_to_cpu(*(intserv + i)) == boot_cpu_hwid)
			break;
	if (i >= nthreads)
		return 0;

	boot_cpuid = 0;
	boot_cpuid_phys = (int)boot_cpu_hwid;
	if (nthreads != 1) {
		// Threads would need more processors than this system has.
		WARN_ON(nthreads % 2 == 0);
		pr_warn("nr_cpu_ids was not a multiple of threads_per_core, adjusted to %d\n", 1);
	}

	// A logical processor version selects the table row for it.
	u32 logical_pvr = 0;
	const void *prop = of_get_flat_dt_prop(node, "cpu-version", &len);
	if (prop && len >= 4 && (get_unaligned_be32(prop) & 0xff000000) == 0x0f000000) {
		logical_pvr = get_unaligned_be32(prop);
		identify_cpu_spec(0, logical_pvr);
	}

	prom_scan_features(node, "ibm,pa-features", ibm_pa_features, ARRAY_SIZE(ibm_pa_features));
	prom_scan_features(node, "ibm,pi-features", ibm_pi_features, ARRAY_SIZE(ibm_pi_features));

	seq_buf_printf(&hw_description, "%s 0x%04lx ", cur_cpu_spec->cpu_name, (unsigned long)mfspr(SPRN_PVR));
	if (logical_pvr)
		seq_buf_printf(&hw_description, "0x%04x ", logical_pvr);
	return 1;
}

// Where the tree lies is unsafe when memory trimming or the RAM disk could
// overwrite it: it then moves to boot memory of its own.
static void prom_move_device_tree(void)
{
	phys_addr_t start = fdt_boot_blob_phys;
	u32 size = fdt_totalsize(fdt_boot_blob);
	u64 end = (u64)start + size;
	bool move = false;

	if (mem_limit_bytes && !(mem_limit_bytes >> 32) && end > mem_limit_bytes)
		move = true;
	if (!memblock_addr_is_memory((phys_addr_t)(end - 1)))
		move = true;
	if (initrd_virt_start && initrd_virt_end > initrd_virt_start) {
		u64 rd_start = ALIGN_DOWN(initrd_virt_start, PROM_PAGE_SIZE) - KERNELBASE;
		u64 rd_end = ALIGN(initrd_virt_end, PROM_PAGE_SIZE) - KERNELBASE;

		if (start < rd_end && end > rd_start)
			move = true;
	}
	if (!move)
		return;

	void *p = memblock_alloc_raw(size, PROM_PAGE_SIZE);
	if (!p)
		panic("Failed to allocate %lu bytes to move device tree\n", (unsigned long)size);
	memcpy(p, fdt_boot_blob, size);
	fdt_early_verify(p, __pa(p));
	initial_fdt = p;
}

extern char __bss_stop[];

void early_devtree_scan(void *params)
{
	if (!fdt_early_verify(params, (phys_addr_t)((unsigned long)params - KERNELBASE)))
		panic("BUG: Failed verifying flat device tree, bad version?");
	initial_fdt = params;
	boot_cpu_hwid = fdt_boot_cpuid_phys(params);

	const char *model = prom_text(of_get_flat_dt_root(), "model");
	if (model)
		seq_buf_printf(&hw_description, "%s ", model);

	// "/chosen" is found by path; the limit is then read at the root.
	early_init_dt_scan_chosen(boot_cmdline);
	prom_read_memory_limit();

	fdt_early_scan_root();
	early_init_dt_scan_memory();

	// The early switches, among them "mem", before the memory limit applies.
	static_key_initialized = true;
	parse_early_switches();

	if (mem_limit_bytes && !(mem_limit_bytes >> 32))
		first_block_size = min(first_block_size, mem_limit_bytes);
	initial_memory_limit_set(memstart_addr, (unsigned long)min(first_block_size, (u64)~0UL));

	// The image, from physical 0 to the end of its zero-initialised data.
	memblock_reserve(0, (phys_addr_t)((unsigned long)__bss_stop - KERNELBASE));

	fdt_early_reserve_blob();
	early_init_fdt_scan_reserved_mem();
	prom_reserve_ranges();
	if (initrd_virt_start && initrd_virt_end > initrd_virt_start) {
		unsigned long start = ALIGN_DOWN(initrd_virt_start, PROM_PAGE_SIZE);
		unsigned long end = ALIGN(initrd_virt_end, PROM_PAGE_SIZE);
		memblock_reserve((phys_addr_t)(start - KERNELBASE), (phys_addr_t)(end - start));
	}
	prom_reserve_map_32(params);

	u64 limit = mem_limit_bytes ? mem_limit_bytes : memblock_memory_total();
	limit = ALIGN(limit, (u64)PROM_PAGE_SIZE);
	if (!(limit >> 32))
		memblock_limit_memory((phys_addr_t)limit);
	memblock_enable_resize();
	memblock_print_arrays();

	prom_move_device_tree();

	fdt_early_walk_nodes(cpu_node_scan, nullptr);
	if (boot_cpuid < 0) {
		pr_err("Failed to identify boot CPU !\n");
		BUG();
	}
}
