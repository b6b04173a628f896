// The start-up scan of the boot loader's flattened tree: it runs once on the
// start-up thread, before memory management and the live tree exist.
#define pr_fmt(fmt) "OF: fdt: " fmt

#include <libfdt.h>

#include <zelvo/of.h>
#include <zelvo/of_fdt.h>
#include <zelvo/of_reserved_mem.h>
#include <zelvo/crc32.h>
#include <zelvo/init.h>
#include <zelvo/initrd.h>
#include <zelvo/kernel.h>
#include <zelvo/memblock.h>
#include <zelvo/printk.h>
#include <zelvo/random.h>
#include <zelvo/serial_core.h>
#include <zelvo/sizes.h>
#include <zelvo/string.h>
#include <arch/layout.h>

#include "of_private.h"

// Checks the boot loader's tree, then pulls from it what start-up needs before the live tree
// exists: cell widths, command line, initial RAM disk, memory ranges, reservations, console and
// machine match. fdt_early_verify() has to accept a blob first, since the scans work on the
// pointer it stores. The root scan then fixes the cell widths with which memory and reservation
// tuples are decoded, and the /chosen scan leaves its node offset for the usable-memory limit.
// Results go into the memory block map, the initrd variables and the caller's command line. Code
// that edits the blob also refreshes its checksum.
void *fdt_boot_blob;
phys_addr_t fdt_boot_blob_phys;
// Covers the whole fdt_totalsize() of the blob, so a change to any byte of it makes this value
// stale until fdt_early_update_crc() runs again.
u32 fdt_boot_blob_crc;
u32 fdt_root_addr_cells = 1;
u32 fdt_root_size_cells = 1;
// Negative until early_init_dt_scan_chosen() finds the node; fdt_early_usable_memory() takes a
// negative value as "no /chosen" and does nothing.
int fdt_chosen_offset = -FDT_ERR_NOTFOUND;

static void fdt_early_update_crc(void)
{
	fdt_boot_blob_crc = crc32_be(0xffffffff, fdt_boot_blob, fdt_totalsize(fdt_boot_blob));
}

// The globals are set only after the header check passes, so a refused blob leaves them as they
// were. Both addresses are needed: the scans read through the virtual one, while
// fdt_early_reserve_blob() reserves the physical one.
bool fdt_early_verify(void *blob, phys_addr_t phys)
{
	if (!blob || of_fdt_check_header(blob))
		return false;
	fdt_boot_blob = blob;
	fdt_boot_blob_phys = phys;
	fdt_early_update_crc();
	return true;
}

// A one-cell property of the blob, when it holds at least one cell.
static bool fdt_early_read_u32(int node, const char *name, u32 *out)
{
	int len;
	const void *prop = fdt_getprop(fdt_boot_blob, node, name, &len);

	// On failure *out is left alone. Callers rely on this by storing a default first and ignoring
	// the result. A longer property is accepted and only its first cell is used.
	if (!prop || len < 4)
		return false;
	*out = get_unaligned_be32(prop);
	return true;
}

// Returns -ENODEV only when there is no blob or no root node. Unusable cell counts still give 0,
// so that scans which do not need the widths, such as /chosen, can go on.
int fdt_early_scan_root(void)
{
	int node;

	if (!fdt_boot_blob)
		return -ENODEV;
	node = fdt_path_offset(fdt_boot_blob, "/");
	if (node < 0)
		return -ENODEV;
	// The defaults go in before the reads, because a read that finds no property leaves the
	// variable untouched.
	fdt_root_size_cells = 1;
	fdt_root_addr_cells = 1;
	fdt_early_read_u32(node, "#size-cells", &fdt_root_size_cells);
	fdt_early_read_u32(node, "#address-cells", &fdt_root_addr_cells);
	// Kept as read; every scan that needs the root's widths refuses them.
	if (!of_cell_counts_valid(fdt_root_addr_cells, fdt_root_size_cells))
		pr_err("Bad cell count for %s\n", "/");
	return 0;
}

// Reads n cells as one big-endian number and moves the caller's cursor past them, so an address
// read followed by a size read consumes one tuple. With two cells each, <0 0x80000000 0
// 0x40000000> gives 0x80000000, then 0x40000000, and the cursor ends four cells on. There is no
// bounds check here: the caller must know that n cells remain.
u64 fdt_read_cells(int n, const __be32 **cellp)
{
	const __be32 *p = *cellp;

	*cellp = p + n;
	return of_read_number(p, n);
}

// Width in cells of one (address, size) pair at the root, 0 when the root's
// cell counts are unusable.
u32 fdt_root_pair_cells(void)
{
	if (!of_cell_counts_valid(fdt_root_addr_cells, fdt_root_size_cells))
		return 0;
	return fdt_root_addr_cells + fdt_root_size_cells;
}

/* /chosen: initial RAM disk, seed and command line. */

static void fdt_early_check_for_initrd(int node)
{
	const __be32 *prop;
	int len;
	u64 start, end;

	prop = (const __be32 *)fdt_getprop(fdt_boot_blob, node, "zelvo,initrd-start", &len);
	if (!prop)
		return;
	start = of_read_number(prop, len / 4);

	prop = (const __be32 *)fdt_getprop(fdt_boot_blob, node, "zelvo,initrd-end", &len);
	if (!prop)
		return;
	end = of_read_number(prop, len / 4);
	if (start > end)
		return;

	// The tree gives physical addresses; adding KERNELBASE turns them into the kernel's virtual
	// ones. The size is end - start, so the end address is exclusive.
	initrd_virt_start = (unsigned long)start + KERNELBASE;
	initrd_virt_end = (unsigned long)end + KERNELBASE;
	initrd_below_start_ok = 1;
	initrd_phys_start = (phys_addr_t)start;
	initrd_phys_size = (unsigned long)(end - start);
}

// The seed must be handed over before the property is overwritten, because the pointer refers to
// the blob's own bytes. Overwriting with no-operation tags moves nothing, so node offsets taken
// earlier, including the caller's, stay valid.
static void fdt_early_check_for_rng_seed(int node)
{
	int len;
	const void *seed = fdt_getprop(fdt_boot_blob, node, "rng-seed", &len);

	if (!seed || len <= 0)
		return;
	// The boot loader's seed goes to the random generator's input.
	random_add_bootloader_seed(seed, len);
	// Never readable again: the property becomes no-operation tags.
	fdt_nop_property(fdt_boot_blob, node, "rng-seed");
	// The overwrite changed bytes that the checksum covers.
	fdt_early_update_crc();
}

// Bounded text operations: the source is a blob value that need not be
// terminated, and is never read beyond size - 1 bytes.
static void fdt_copy_text(char *dst, const char *src, size_t size)
{
	size_t i = 0;

	if (!size)
		return;
	for (; i + 1 < size && src[i]; i++)
		dst[i] = src[i];
	dst[i] = 0;
}

// The size is that of the whole destination, not of the added text. A destination with no
// terminator within it is left alone. No separator is inserted, so the appended text must bring
// its own space.
static void fdt_append_text(char *dst, const char *src, size_t size)
{
	size_t dlen = strnlen(dst, size);

	if (dlen >= size)
		return;
	fdt_copy_text(dst + dlen, src, size - dlen);
}

// The buffer must hold COMMAND_LINE_SIZE bytes and be terminated on entry, as its old text
// survives when "bootargs" is absent. The order of the steps sets precedence: "bootargs" replaces
// the text, "bootargs-append" extends it, and "bootargs-override" replaces the lot. The console
// default applies only if the line is still empty, also when there is no blob or no /chosen. The
// result is 0 in every case.
int early_init_dt_scan_chosen(char *cmdline)
{
	int l, node;
	const char *p;

	if (!fdt_boot_blob)
		goto fallback;
	node = fdt_path_offset(fdt_boot_blob, "/chosen");
	if (node < 0)
		node = fdt_path_offset(fdt_boot_blob, "/chosen@0");
	if (node < 0)
		goto fallback;

	fdt_chosen_offset = node;
	fdt_early_check_for_initrd(node);
	fdt_early_check_for_rng_seed(node);

	p = (const char *)fdt_getprop(fdt_boot_blob, node, "bootargs", &l);
	if (p && l > 0)
		fdt_copy_text(cmdline, p, min(l, COMMAND_LINE_SIZE));

	// The limit is the old length plus the property's length, which normally counts its
	// terminator. With "a=1" in the buffer and " b" (length 3) to add, it is 6: three old
	// characters, two new ones and the terminator.
	p = (const char *)fdt_getprop(fdt_boot_blob, node, "bootargs-append", &l);
	if (p && l > 0)
		fdt_append_text(cmdline, p, min_t(size_t, l + strnlen(cmdline, COMMAND_LINE_SIZE),
						  COMMAND_LINE_SIZE));

	p = (const char *)fdt_getprop(fdt_boot_blob, node, "bootargs-override", &l);
	if (p && l > 0)
		fdt_copy_text(cmdline, p, min(l, COMMAND_LINE_SIZE));

fallback:
	if (!cmdline[0])
		fdt_copy_text(cmdline, "console=ttyS0,115200", COMMAND_LINE_SIZE);
	return 0;
}

/* Memory. */

bool early_init_dt_scan_memory(void)
{
	const void *blob = fdt_boot_blob;
	u32 pair = fdt_root_pair_cells();
	bool found = false;
	int node;

	if (!blob || !pair)
		return false;
	fdt_for_each_subnode(node, blob, 0) {
		const char *type;
		const __be32 *reg, *endp;
		bool hotpluggable;
		int l;

		type = (const char *)fdt_getprop(blob, node, "device_type", &l);
		if (!type || !of_text_eq(type, l, "memory"))
			continue;
		if (!of_fdt_is_available(blob, node))
			continue;

		// When present, this property replaces "reg" altogether, so the node's full range is then
		// not added.
		reg = (const __be32 *)fdt_getprop(blob, node, "zelvo,usable-memory", &l);
		if (!reg)
			reg = (const __be32 *)fdt_getprop(blob, node, "reg", &l);
		if (!reg)
			continue;

		// The division drops a trailing partial cell, and the loop below stops when less than a
		// full tuple is left, so a ragged property loses only its tail.
		endp = reg + (l / sizeof(__be32));
		hotpluggable = fdt_getprop(blob, node, "hotpluggable", nullptr) != nullptr;

		while ((u32)(endp - reg) >= pair) {
			u64 base = fdt_read_cells(fdt_root_addr_cells, &reg);
			u64 size = fdt_read_cells(fdt_root_size_cells, &reg);

			// Both reads have already moved the cursor, so skipping an empty tuple still makes
			// progress.
			if (size == 0)
				continue;
			platform_add_memory_range(base, size);
			found = true;
			if (!hotpluggable)
				continue;
			if (memblock_mark_hot_pluggable((phys_addr_t)base, (phys_addr_t)size))
				pr_warn("failed to mark hotplug range 0x%llx - 0x%llx\n", base, base + size);
		}
	}
	return found;
}

#define FDT_MAX_USABLE_RANGES 2

// Restricts the memory map to the ranges listed in /chosen. It must run after the /chosen scan,
// which supplies the offset, and after the memory scan, which fills the map being capped.
void fdt_early_usable_memory(void)
{
	struct {
		u64 base, size;
	} rgn[FDT_MAX_USABLE_RANGES] = {};
	u32 pair = fdt_root_pair_cells();
	const __be32 *prop;
	int i, len;

	if (!fdt_boot_blob || fdt_chosen_offset < 0 || !pair)
		return;
	prop = (const __be32 *)fdt_getprop(fdt_boot_blob, fdt_chosen_offset,
					   "zelvo,usable-memory-range", &len);
	// The length must be a whole number of tuples or the property is ignored. With two cells each
	// for address and size, a tuple is 16 bytes, so 32 bytes give two ranges and 40 are refused.
	if (!prop || len % (pair * 4))
		return;

	for (i = 0; i < FDT_MAX_USABLE_RANGES && len >= (int)(pair * 4); i++) {
		rgn[i].base = fdt_read_cells(fdt_root_addr_cells, &prop);
		rgn[i].size = fdt_read_cells(fdt_root_size_cells, &prop);
		len -= pair * 4;
	}

	// The cap comes first because it cuts the map down to the first range; a second range added
	// earlier would be cut away again. Unfilled entries are zero, which ends the loop below.
	memblock_cap_memory_range((phys_addr_t)rgn[0].base, (phys_addr_t)rgn[0].size);
	for (i = 1; i < FDT_MAX_USABLE_RANGES && rgn[i].size; i++)
		memblock_add((phys_addr_t)rgn[i].base, (phys_addr_t)rgn[i].size);
}

/* Reserved regions. */

static bool fdt_early_overlaps_memory(phys_addr_t base, phys_addr_t size)
{
	u64 end = (u64)base + size;

	for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
		const struct memblock_range *r = &memblock.memory.regions[i];
		if ((u64)r->base < end && base < (u64)r->base + r->size)
			return true;
	}
	return false;
}

static int fdt_early_reserve_range(phys_addr_t base, phys_addr_t size, bool nomap)
{
	if (nomap) {
		// A range the kernel already uses cannot be taken out of the map.
		if (fdt_early_overlaps_memory(base, size) && memblock_range_is_reserved(base, size))
			return -EBUSY;
		return memblock_mark_no_map(base, size);
	}
	return memblock_reserve(base, size);
}

// Returns -ENOENT only when "reg" is missing, which the caller uses to recognise regions given by
// size alone. A range that cannot be reserved is reported and the loop goes on with the next one.
static int fdt_early_reserve_reg(int node, const char *uname)
{
	u32 pair = fdt_root_pair_cells();
	int t_len = (int)(pair * sizeof(__be32));
	const __be32 *prop;
	bool nomap, first = true;
	int len;

	prop = (const __be32 *)fdt_getprop(fdt_boot_blob, node, "reg", &len);
	if (!prop)
		return -ENOENT;

	// A zero tuple length means unusable root cell counts; testing it first also keeps the modulo
	// from dividing by zero.
	if (!t_len || (len && len % t_len != 0)) {
		pr_err("Reserved memory: invalid reg property in '%s', skipping node.\n", uname);
		return -EINVAL;
	}

	nomap = fdt_getprop(fdt_boot_blob, node, "no-map", nullptr) != nullptr;

	while (len >= t_len) {
		phys_addr_t base = (phys_addr_t)fdt_read_cells(fdt_root_addr_cells, &prop);
		phys_addr_t size = (phys_addr_t)fdt_read_cells(fdt_root_size_cells, &prop);

		if (!size || fdt_early_reserve_range(base, size, nomap) != 0)
			pr_err("Reserved memory: failed to reserve memory for node '%s': base %pa, size %lu MiB\n",
			       uname, &base, (unsigned long)(size / SZ_1M));
		len -= t_len;
		// One record is kept per node, holding its first range; later ranges are reserved but not
		// recorded.
		if (first) {
			of_rmem_save_node(node, uname, base, size);
			first = false;
		}
	}
	return 0;
}

// "/reserved-memory" must use the root's cell widths and have "ranges".
static bool fdt_early_reserved_mem_root_ok(int node)
{
	u32 cells;

	if (!fdt_root_pair_cells())
		return false;

	// Both width properties must be present here, with no default, because the children's "reg" is
	// decoded with the root's widths.
	if (!fdt_early_read_u32(node, "#size-cells", &cells) || cells != fdt_root_size_cells)
		return false;
	if (!fdt_early_read_u32(node, "#address-cells", &cells) || cells != fdt_root_addr_cells)
		return false;
	return fdt_getprop(fdt_boot_blob, node, "ranges", nullptr) != nullptr;
}

static void fdt_early_scan_reserved_mem_node(void)
{
	int node, child;

	node = fdt_path_offset(fdt_boot_blob, "/reserved-memory");
	if (node < 0)
		return;
	if (!fdt_early_reserved_mem_root_ok(node)) {
		pr_err("Reserved memory: unsupported node format, ignoring\n");
		return;
	}

	fdt_for_each_subnode(child, fdt_boot_blob, node) {
		const char *uname;
		int err;

		if (!of_fdt_is_available(fdt_boot_blob, child))
			continue;
		uname = fdt_get_name(fdt_boot_blob, child, nullptr);
		if (!uname)
			continue;
		err = fdt_early_reserve_reg(child, uname);
		// A region given by size alone is placed later.
		if (err == -ENOENT && fdt_getprop(fdt_boot_blob, child, "size", nullptr))
			of_rmem_save_node(child, uname, 0, 0);
	}
}

// The fixed ranges from /reserved-memory and then from the blob's reservation map are claimed
// before of_rmem_init_regions() runs on the saved records. An entry of size zero ends the
// reservation map, as does a read error.
void early_init_fdt_scan_reserved_mem(void)
{
	if (!fdt_boot_blob)
		return;

	fdt_early_scan_reserved_mem_node();

	for (int n = 0;; n++) {
		u64 base, size;

		if (fdt_get_mem_rsv(fdt_boot_blob, n, &base, &size) < 0 || !size)
			break;
		memblock_reserve((phys_addr_t)base, (phys_addr_t)size);
	}

	of_rmem_init_regions();
}

void fdt_early_reserve_blob(void)
{
	if (!fdt_boot_blob)
		return;
	memblock_reserve(fdt_boot_blob_phys, fdt_totalsize(fdt_boot_blob));
}

// The order matters: the root scan sets the widths, /chosen sets the offset used by the last step,
// and that last step trims the map the memory scan has filled. If the root scan fails, none of the
// others runs.
void fdt_early_scan_nodes(void)
{
	// Everything after the root scan reads its cell widths.
	if (fdt_early_scan_root())
		return;
	early_init_dt_scan_chosen(boot_cmdline);
	early_init_dt_scan_memory();
	fdt_early_usable_memory();
}

// True means that the header was accepted, not that the scans found anything.
bool fdt_early_scan(void *blob, phys_addr_t phys)
{
	if (!fdt_early_verify(blob, phys))
		return false;
	fdt_early_scan_nodes();
	return true;
}

/* The early console named by /chosen's "stdout-path". */

int fdt_early_stdout_console(void)
{
	const void *fdt = fdt_boot_blob;
	const char *p, *q, *options = nullptr;
	int offset, l;

	if (!fdt)
		return -ENOENT;
	offset = fdt_path_offset(fdt, "/chosen");
	if (offset < 0)
		offset = fdt_path_offset(fdt, "/chosen@0");
	if (offset < 0)
		return -ENOENT;

	p = (const char *)fdt_getprop(fdt, offset, "stdout-path", &l);
	if (!p)
		p = (const char *)fdt_getprop(fdt, offset, "zelvo,stdout-path", &l);
	// An unterminated path is no path: its options would run past it.
	if (!p || l <= 0 || strnlen(p, (size_t)l) >= (size_t)l)
		return -ENOENT;

	// Text after the colon is passed on as options and l is cut to the path alone:
	// "serial0:115200n8" gives l = 7 and options "115200n8".
	q = strchr(p, ':');
	if (q) {
		options = q + 1;
		l = (int)(q - p);
	} else {
		l = (int)strlen(p);
	}

	offset = fdt_path_offset_namelen(fdt, p, l);
	if (offset < 0) {
		pr_warn("earlycon: stdout-path %.*s not found\n", l, p);
		return 0;
	}

	for (const struct earlycon_id *match = earlycon_table; match->name[0]; match++) {
		int ret;

		if (!match->compatible[0])
			continue;
		// Zero means compatible, so a non-zero result skips the entry. If setup fails with
		// anything but -EALREADY, the search moves on to the next entry.
		if (fdt_node_check_compatible(fdt, offset, match->compatible))
			continue;
		ret = of_setup_earlycon(match, offset, options);
		if (!ret || ret == -EALREADY)
			return 0;
	}
	return -ENODEV;
}

/* Early consoles' addresses. */

// The parent's cell counts, the root's where it has none.
static void fdt_early_bus_cells(int parent, u32 *na, u32 *ns)
{
	*na = fdt_root_addr_cells;
	*ns = fdt_root_size_cells;
	fdt_early_read_u32(parent, "#address-cells", na);
	fdt_early_read_u32(parent, "#size-cells", ns);
}

// Starts with the node's first "reg" address and converts it through the "ranges" of each bus up
// to the root. All failures return ~0, among them a bus without "ranges" and an address that no
// row covers.
u64 of_flat_dt_translate_address(int node)
{
	const void *blob = fdt_boot_blob;
	__be32 addr[OF_MAX_ADDR_CELLS];
	const __be32 *reg, *ranges;
	int len, rlen, parent, bus;
	u32 na, ns, pna, pns;

	if (!blob)
		return ~0ULL;
	reg = (const __be32 *)fdt_getprop(blob, node, "reg", &len);
	if (!reg) {
		pr_err("warning: device tree node '%s' has no address.\n",
		       fdt_get_name(blob, node, nullptr));
		return ~0ULL;
	}

	bus = fdt_parent_offset(blob, node);
	if (bus < 0)
		return ~0ULL;
	fdt_early_bus_cells(bus, &na, &ns);
	if (!of_cell_counts_valid(na, ns)) {
		pr_err("Bad cell count for %s\n", fdt_get_name(blob, node, nullptr));
		return ~0ULL;
	}
	if (len < (int)(na * 4))
		return ~0ULL;
	memcpy(addr, reg, na * 4);

	for (;;) {
		u64 offset = ~0ULL;

		// The root has no parent, so reaching it ends the walk with addr already in root terms.
		parent = fdt_parent_offset(blob, bus);
		if (parent < 0)
			break;

		fdt_early_bus_cells(parent, &pna, &pns);
		if (!of_cell_counts_valid(pna, pns)) {
			pr_err("Bad cell count for %s\n", fdt_get_name(blob, bus, nullptr));
			return ~0ULL;
		}

		ranges = (const __be32 *)fdt_getprop(blob, bus, "ranges", &rlen);
		if (!ranges)
			return ~0ULL;
		// An empty "ranges" maps addresses one to one: the whole address becomes the offset and
		// the parent base is zero.
		if (rlen == 0) {
			offset = of_read_number(addr, na);
			memset(addr, 0, pna * 4);
		} else {
			// A row holds child address, parent address and size. For a row <0x0 0xfe000000
			// 0x1000>, child address 0x100 gives offset 0x100, and adding the parent base yields
			// 0xfe000100.
			u32 rone = na + pna + ns;
			u64 da = of_read_number(addr, na);
			int rows = rlen / (int)(rone * 4);

			for (; rows > 0; rows--, ranges += rone) {
				u64 cp = of_read_number(ranges, na);
				u64 s = of_read_number(ranges + na + pna, ns);
				// Comparing da - cp with the size, not da with cp + s, avoids overflow for a
				// window that reaches the top of the address space.
				if (da >= cp && da - cp < s) {
					offset = da - cp;
					break;
				}
			}
			if (offset == ~0ULL)
				return ~0ULL;
			memcpy(addr, ranges + na, pna * 4);
		}

		u64 a = of_read_number(addr, pna) + offset;
		// The sum is written back as big-endian cells in the parent's width, low word last, since
		// the next level reads addr again with those cell counts.
		memset(addr, 0, pna * 4);
		if (pna > 1)
			addr[pna - 2] = cpu_to_be32((u32)(a >> 32));
		addr[pna - 1] = cpu_to_be32((u32)a);

		na = pna;
		ns = pns;
		bus = parent;
	}
	return of_read_number(addr, na);
}

/* Thin wrappers on the boot blob. */

int fdt_early_walk_nodes(int (*it)(int node, const char *uname, int depth, void *data), void *data)
{
	const void *blob = fdt_boot_blob;
	int offset, depth = -1, rc = 0;

	if (!blob)
		return 0;
	for (offset = fdt_next_node(blob, -1, &depth); offset >= 0 && depth >= 0 && !rc;
	     offset = fdt_next_node(blob, offset, &depth)) {
		const char *pathp = fdt_get_name(blob, offset, nullptr);
		rc = it(offset, pathp, depth, data);
	}
	return rc;
}

// Visits direct children only; as in the full walk, the callback's first non-zero result ends it
// and is returned.
int fdt_early_walk_subnodes(int parent, int (*it)(int node, const char *uname, void *data),
			    void *data)
{
	const void *blob = fdt_boot_blob;
	int node;

	if (!blob)
		return 0;
	fdt_for_each_subnode(node, blob, parent) {
		const char *pathp = fdt_get_name(blob, node, nullptr);
		int rc = it(node, pathp, data);
		if (rc)
			return rc;
	}
	return 0;
}

int of_get_flat_dt_subnode_by_name(int node, const char *uname)
{
	return fdt_subnode_offset(fdt_boot_blob, node, uname);
}

int of_get_flat_dt_root(void) { return 0; }

const void *of_get_flat_dt_prop(int node, const char *name, int *size)
{
	return fdt_getprop(fdt_boot_blob, node, name, size);
}

u32 of_get_flat_dt_phandle(int node)
{
	return fdt_get_phandle(fdt_boot_blob, node);
}

int fdt_early_is_compatible(int node, const char *compat)
{
	return of_fdt_compatible_score(fdt_boot_blob, node, compat);
}

static const char *fdt_early_root_text(const char *name)
{
	int len;
	const char *s = (const char *)fdt_getprop(fdt_boot_blob, 0, name, &len);
	// Text is handed out only if a terminator lies within the property, so callers can treat it as
	// an ordinary string.
	return (s && len > 0 && memchr(s, 0, len)) ? s : nullptr;
}

const char *fdt_early_machine_name(void)
{
	const char *name = fdt_early_root_text("model");
	if (!name)
		name = fdt_early_root_text("compatible");
	return name;
}

// Best (lowest positive) score of any of the candidate's strings.
static int fdt_early_match_list(int node, const char *const *compat)
{
	int score = 0;

	if (!compat)
		return 0;
	for (; *compat; compat++) {
		int tmp = of_fdt_compatible_score(fdt_boot_blob, node, *compat);
		// Zero means no match and must not count as the lowest score, hence the separate test.
		if (tmp && (score == 0 || tmp < score))
			score = tmp;
	}
	return score;
}

// Calls get_next_compat() until it returns null; each call supplies a candidate's data and its
// list of strings. The lowest positive score wins, and the strict comparison keeps the earlier of
// two equals: scores 3, 1, 1 select the second candidate. Without any match, default_match is
// returned if there is one.
const void *fdt_early_match_machine(const void *default_match,
				    const void *(*get_next_compat)(const char *const **))
{
	const void *data = nullptr;
	const void *best_data = default_match;
	const char *const *compat;
	int best_score = INT_MAX;

	if (!fdt_boot_blob)
		return nullptr;
	while ((data = get_next_compat(&compat))) {
		int score = fdt_early_match_list(0, compat);
		if (score > 0 && score < best_score) {
			best_data = data;
			best_score = score;
		}
	}
	if (!best_data) {
		int size;
		const char *prop = (const char *)fdt_getprop(fdt_boot_blob, 0, "compatible", &size);

		pr_err("\n unrecognized device tree list:\n[ ");
		// The property is a run of terminated strings, so each step skips the text and its
		// terminator. An unterminated last string takes l = size, which drives size to -1 and ends
		// the loop.
		while (prop && size > 0) {
			int l = (int)strnlen(prop, size);
			printk(KERN_CONT "'%.*s' ", l, prop);
			size -= l + 1;
			prop += l + 1;
		}
		printk(KERN_CONT "]\n\n");
		return nullptr;
	}
	pr_info("Machine model: %s\n", fdt_early_machine_name());
	return best_data;
}

// Keeps at most limit address and size tuples in the memory node's "reg". With a 16-byte tuple and
// a limit of 2, a 64-byte property shrinks to 32 bytes. It edits the blob, so it affects only
// memory scans that run after it.
void fdt_early_limit_memory(int limit)
{
	int memory, len;
	u32 cell_size = sizeof(u32) * fdt_root_pair_cells();

	if (!fdt_boot_blob || limit < 0 || !cell_size)
		return;
	memory = fdt_path_offset(fdt_boot_blob, "/memory");
	if (memory <= 0)
		return;
	if (!fdt_getprop(fdt_boot_blob, memory, "reg", &len))
		return;
	if ((u64)len > (u64)limit * cell_size) {
		void *data;
		// Shrinking keeps the leading tuples where they are.
		if (fdt_setprop_placeholder(fdt_boot_blob, memory, "reg", (int)(limit * cell_size),
					    &data) == 0)
			fdt_early_update_crc();
	}
}
