// The boot loader's device tree, end to end: verification, the early scan
// (root cells, /chosen, memory, usable memory, reserved memory), flat-tree
// translation of every node, unflattening, and then over every node of the
// live tree the typed readers, path lookup, phandle lists, address
// translation, resources, DMA ranges and interrupt parsing.
//
// Invariants: a blob that fails verification expands to nothing; the
// command line ends inside its buffer; boot memory stays sorted and
// disjoint; every recorded region names a node of the blob; the live tree
// holds exactly the blob's nodes (those within the depth limit) in blob
// order, with every property's name and value inside the blob; every
// pointer a reader or translator hands back lies inside the property it
// came from; interrupt specifiers fit their 16 cells; nothing allocated
// is left behind.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz.h"
#include <zelvo/logic_pio.h>
#include "support/of_tree.h"

#include <libfdt.h>
#include <zelvo/init.h>
#include <zelvo/of.h>
#include <zelvo/of_address.h>
#include <zelvo/of_fdt.h>
#include <zelvo/of_irq.h>
#include <zelvo/of_reserved_mem.h>
#include <zelvo/ioport.h>
#include <zelvo/slab.h>

using oftree::Blob;

namespace {

// Bounds that keep one input's work near-linear in its size.
constexpr size_t MAX_BLOB = 256 * 1024;
constexpr int MAX_FLAT_NODES = 256;
constexpr int MAX_LIVE_NODES = 1024;
// The live tree skips nodes this deep and below.
constexpr int MAX_LIVE_DEPTH = 62;

struct Span {
	const uint8_t *start;
	size_t len;
	bool holds(const void *p, size_t n) const
	{
		const uint8_t *q = (const uint8_t *)p;
		return q >= start && n <= len && (size_t)(q - start) <= len - n;
	}
};

// Text that ends inside the span.
bool text_inside(const Span &s, const char *t)
{
	if (!s.holds(t, 0))
		return false;
	size_t room = s.len - (size_t)((const uint8_t *)t - s.start);
	return strnlen(t, room) < room;
}


void check_memblock(const struct memblock_ranges &r)
{
	fuzz_check(r.cnt <= r.max);
	for (unsigned long i = 1; i < r.cnt; i++) {
		const struct memblock_range &a = r.regions[i - 1], &b = r.regions[i];
		fuzz_check((u64)a.base + a.size <= b.base, "%s regions %lu and %lu overlap or are out of order",
			   r.name, i - 1, i);
	}
}

/* The early scan over the boot blob. */

const char *const candidate_a[] = {"zelvo,test-board", "fsl,p1020rdb", nullptr};
const char *const candidate_b[] = {"aerohive,br200-wp", nullptr};
const char *const *const candidates[] = {candidate_a, candidate_b};
size_t candidate_next;

const void *next_candidate(const char *const **compat)
{
	if (candidate_next >= ARRAY_SIZE(candidates))
		return nullptr;
	*compat = candidates[candidate_next];
	return &candidates[candidate_next++];
}

int flat_node(int node, const char *uname, int depth, void *data)
{
	int *count = (int *)data;
	if (++*count > MAX_FLAT_NODES)
		return 1;
	of_flat_dt_translate_address(node);
	fdt_early_is_compatible(node, "ns16550");
	int len;
	of_get_flat_dt_prop(node, "reg", &len);
	return 0;
}

void early_scan(const Span &blob)
{
	boot_cmdline[0] = 0;
	fdt_early_scan_nodes();
	fuzz_check(strnlen(boot_cmdline, COMMAND_LINE_SIZE) < COMMAND_LINE_SIZE);
	fuzz_check(boot_cmdline[0] != 0, "the command line falls back to the console");
	fuzz_check(!fdt_root_pair_cells() || of_cell_counts_valid(fdt_root_addr_cells, fdt_root_size_cells));

	early_init_fdt_scan_reserved_mem();
	fuzz_check(reserved_mem_count >= 0 && reserved_mem_count <= MAX_RESERVED_REGIONS);
	for (int i = 0; i < reserved_mem_count; i++) {
		const struct reserved_mem *r = &reserved_mem[i];
		fuzz_check(text_inside(blob, r->name), "region %d's name lies outside the blob", i);
		fuzz_check(fdt_get_name(fdt_boot_blob, r->node, nullptr) != nullptr, "region %d's node", i);
	}
	fdt_early_reserve_blob();
	check_memblock(memblock.memory);
	check_memblock(memblock.reserved);

	int count = 0;
	fdt_early_walk_nodes(flat_node, &count);
	const char *name = fdt_early_machine_name();
	fuzz_check(!name || text_inside(blob, name));
	candidate_next = 0;
	fdt_early_match_machine(nullptr, next_candidate);
}

/* The live tree against the blob it came from. */

struct FlatNode {
	int offset;
	const char *name;
	int depth;
};

std::vector<FlatNode> flat_nodes(const void *fdt)
{
	std::vector<FlatNode> v;
	int depth = 0;
	for (int off = 0; off >= 0 && depth >= 0; off = fdt_next_node(fdt, off, &depth))
		if (depth <= MAX_LIVE_DEPTH)
			v.push_back({off, fdt_get_name(fdt, off, nullptr), depth});
	return v;
}

void check_properties(const void *fdt, const Span &blob, int offset, const struct device_node *np)
{
	const struct property *pp = np->properties;
	bool has_name = false;
	int cur;

	fdt_for_each_property_offset(cur, fdt, offset) {
		const char *pname;
		int len;
		const void *val = fdt_getprop_by_offset(fdt, cur, &pname, &len);
		if (!val || !pname)
			continue;
		fuzz_check(pp, "%s: a blob property is missing", np->full_name);
		fuzz_check(pp->value == val && pp->length == len && pp->name == pname,
			   "%s: property %s differs from the blob's", np->full_name, pname);
		fuzz_check(len >= 0 && blob.holds(pp->value, (size_t)len), "%s: %s's value leaves the blob",
			   np->full_name, pname);
		fuzz_check(text_inside(blob, pp->name));
		has_name |= !strcmp(pname, "name");
		pp = pp->next;
	}
	if (!has_name) {
		// The name made from the node's own name, in the tree's memory.
		fuzz_check(pp && !strcmp(pp->name, "name"), "%s: no made name", np->full_name);
		fuzz_check(pp->length >= 1 && oftree::in_allocations(pp->value, (size_t)pp->length));
		fuzz_check(((const char *)pp->value)[pp->length - 1] == 0);
		pp = pp->next;
	}
	fuzz_check(!pp, "%s: a property the blob does not have", np->full_name);
}

void check_live_tree(const void *fdt, const Span &blob)
{
	std::vector<FlatNode> flat = flat_nodes(fdt);
	size_t i = 0;

	for (struct device_node *np = of_root; np; np = of_find_all_nodes(np), i++) {
		fuzz_check(i < flat.size(), "more live nodes than blob nodes");
		fuzz_check(flat[i].name && !strcmp(np->full_name, flat[i].name), "node %zu: %s, blob has %s", i,
			   np->full_name, flat[i].name ? flat[i].name : "(none)");
		fuzz_check(oftree::in_allocations(np->full_name, strlen(np->full_name) + 1));
		fuzz_check(np->name && (!strcmp(np->name, "<NULL>") || text_inside(blob, np->name) ||
					oftree::in_allocations(np->name, strlen(np->name) + 1)));
		int depth = 0;
		for (const struct device_node *p = np->parent; p; p = p->parent)
			depth++;
		fuzz_check(depth == flat[i].depth, "%s: depth %d, blob has %d", np->full_name, depth, flat[i].depth);
		check_properties(fdt, blob, flat[i].offset, np);
	}
	fuzz_check(i == flat.size(), "%zu live nodes for %zu blob nodes", i, flat.size());
}

/* Readers and translators over one live node. */

// A property value, as a span.
Span value_of(const struct device_node *np, const char *name)
{
	int len = 0;
	const void *v = of_get_property(np, name, &len);
	return {(const uint8_t *)v, v && len > 0 ? (size_t)len : 0};
}

void check_string(const Span &v, const char *s)
{
	fuzz_check(v.start && text_inside(v, s), "a string reader left its property");
}

void read_properties(struct device_node *np)
{
	for (struct property *pp = np->properties; pp; pp = pp->next) {
		const char *name = pp->name;
		Span v = value_of(np, name);
		u32 u32v, arr32[8];
		u64 u64v, arr64[4];
		u16 arr16[8];
		u8 arr8[8];
		const char *s, *strs[4];
		size_t len = v.len;

		for (u32 idx : {0u, 1u, (u32)(len / 4), (u32)(len / 4) - 1, 0x3fffffffu, 0x40000000u, 0xffffffffu}) {
			if (!of_property_read_u32_index(np, name, idx, &u32v))
				fuzz_check((u64)idx * 4 + 4 <= len, "u32 index %u of a %zu-byte value", idx, len);
			if (!of_property_read_u64_index(np, name, idx, &u64v))
				fuzz_check((u64)idx * 8 + 8 <= len, "u64 index %u of a %zu-byte value", idx, len);
		}
		of_property_read_u64(np, name, &u64v);
		int n = of_property_read_variable_u32_array(np, name, arr32, 1, ARRAY_SIZE(arr32));
		fuzz_check(n < 0 || (n >= 1 && n <= 8 && (size_t)n * 4 <= len));
		n = of_property_read_variable_u64_array(np, name, arr64, 1, ARRAY_SIZE(arr64));
		fuzz_check(n < 0 || (n >= 1 && n <= 4 && (size_t)n * 8 <= len));
		n = of_property_read_variable_u16_array(np, name, arr16, 2, ARRAY_SIZE(arr16));
		fuzz_check(n < 0 || (n >= 2 && n <= 8 && (size_t)n * 2 <= len));
		n = of_property_read_variable_u8_array(np, name, arr8, 0, ARRAY_SIZE(arr8));
		fuzz_check(n < 0 || ((size_t)n <= 8 && (size_t)n <= len));
		of_property_count_elems_of_size(np, name, 4);
		of_property_count_elems_of_size(np, name, 3);

		if (!of_property_read_string(np, name, &s))
			check_string(v, s);
		n = of_property_read_string_helper(np, name, strs, ARRAY_SIZE(strs), 1);
		for (int k = 0; k < n && k < (int)ARRAY_SIZE(strs); k++)
			check_string(v, strs[k]);
		of_property_count_strings(np, name);
		of_property_match_string(np, name, "okay");

		// The iterators walk this property itself (a name may repeat; the
		// readers above see only its first property).
		Span own = {(const uint8_t *)pp->value, pp->value && pp->length > 0 ? (size_t)pp->length : 0};
		int steps = 0;
		for (const __be32 *c = of_prop_next_u32(pp, nullptr, &u32v); c; c = of_prop_next_u32(pp, c, &u32v)) {
			fuzz_check(own.holds(c, 4), "a cell outside its property");
			fuzz_check(++steps <= (int)own.len / 4 + 1);
		}
		steps = 0;
		for (const char *t = of_prop_next_string(pp, nullptr); t; t = of_prop_next_string(pp, t)) {
			fuzz_check(own.holds(t, 1), "a string outside its property");
			fuzz_check(++steps <= (int)own.len + 1);
		}
	}
}

void check_address_entry(struct device_node *np, const __be32 *cells)
{
	if (!cells)
		return;
	Span reg = value_of(np, "reg"), assigned = value_of(np, "assigned-addresses");
	fuzz_check(reg.holds(cells, 4) || assigned.holds(cells, 4), "%s: an address outside its property",
		   np->full_name);
}

// A resource ends at most one byte before it starts (a size of 0).
void check_resource(const struct resource &r)
{
	fuzz_check((u64)r.end + 1 >= r.start, "resource %#x..%#x", (unsigned)r.start, (unsigned)r.end);
}

void translate(struct device_node *np)
{
	for (int i = 0; i < 4; i++) {
		u64 size, addr;
		unsigned int flags;
		struct resource r;

		check_address_entry(np, __of_get_address(np, i, -1, &size, &flags));
		check_address_entry(np, __of_get_address(np, -1, i, &size, &flags));
		of_property_read_reg(np, i, &addr, &size);
		if (!of_address_to_resource(np, i, &r))
			check_resource(r);
		if (!of_pci_address_to_resource(np, i, &r))
			check_resource(r);
	}

	struct of_pci_range_parser parser;
	struct of_pci_range range;
	for (int dma = 0; dma < 2; dma++) {
		int init = dma ? of_pci_dma_range_parser_init(&parser, np) : of_pci_range_parser_init(&parser, np);
		if (init)
			continue;
		Span v = value_of(np, dma ? "dma-ranges" : "ranges");
		int steps = 0;
		for_each_of_range(&parser, &range) {
			fuzz_check(++steps <= (int)(v.len / 4) + 1, "more ranges than cells");
			struct resource r;
			if (!of_pci_range_to_resource(&range, np, &r))
				check_resource(r);
		}
	}
	struct resource r;
	for (int i = 0; i < 2; i++)
		if (!of_range_to_resource(np, i, &r))
			check_resource(r);

	const struct of_dma_region *map = nullptr;
	if (!of_dma_get_range(np, &map)) {
		fuzz_check(map);
		size_t k = 0;
		while (map[k].cpu_start || map[k].dma_start || map[k].size || map[k].offset)
			k++;
		kfree(map);
	}
	of_dma_is_coherent(np);
}

void parse_interrupts(struct device_node *np)
{
	for (int i = 0; i < 4; i++) {
		struct of_phandle_args args = {};
		if (!of_irq_parse_one(np, i, &args)) {
			fuzz_check(args.np, "%s: a specifier without a controller", np->full_name);
			fuzz_check(args.args_count >= 0 && args.args_count <= MAX_PHANDLE_ARGS);
		}
	}
	of_irq_find_parent(np);
	for (int i = -1; i < 3; i++) {
		struct of_phandle_args args = {};
		if (!of_parse_phandle_with_args(np, "clocks", "#clock-cells", i, &args))
			fuzz_check(args.args_count >= 0 && args.args_count <= MAX_PHANDLE_ARGS);
		if (!of_parse_phandle_with_args_map(np, "gpios", "gpio", i, &args))
			fuzz_check(args.np && args.args_count >= 0 && args.args_count <= MAX_PHANDLE_ARGS);
		of_parse_phandle(np, "interrupt-parent", i);
	}
	of_count_phandle_with_args(np, "clocks", "#clock-cells");
	of_count_phandle_with_args(np, "interrupts-extended", "#interrupt-cells");

	struct device_node *target = nullptr;
	u32 id = 0;
	of_map_id(np, 0x205, "msi-map", "msi-map-mask", &target, &id);
	of_map_id(np, 0x205, "iommu-map", nullptr, nullptr, &id);
}

const struct of_device_id matches[] = {
	{"", "", "ns16550", nullptr},
	{"", "serial", "", nullptr},
	{"cpu", "", "", nullptr},
	{},
};

// The node's path from the root, when every name along it can be looked
// up: no separators in it, and no earlier sibling of the same name (the
// lookup takes the first).
bool lookup_path(const struct device_node *np, std::string *path)
{
	for (; np->parent; np = np->parent) {
		const char *n = np->full_name;
		if (!n[0] || strchr(n, '/') || strchr(n, ':'))
			return false;
		// Lookups compare base names (after a name's last '/'): an earlier
		// sibling with the same one is found first.
		for (const struct device_node *s = np->parent->child; s != np; s = s->sibling) {
			const char *slash = strrchr(s->full_name, '/');
			if (!strcmp(slash ? slash + 1 : s->full_name, n))
				return false;
		}
		*path = "/" + std::string(n) + *path;
	}
	if (path->empty())
		*path = "/";
	return true;
}

// I/O windows stay registered for good, as a booted tree does; this tree
// goes after the input, so the windows its "ranges" registered go with it.
void forget_io_ranges(void)
{
	struct device_node *np;
	for_each_of_allnodes(np) {
		struct logic_pio_hwaddr *range = find_io_range_by_fwnode(&np->fwnode);
		if (range) {
			list_del_rcu(&range->list);
			kfree(range);
		}
	}
}

void live_operations(void)
{
	int count = 0;
	for (struct device_node *np = of_root; np && count < MAX_LIVE_NODES; np = of_find_all_nodes(np), count++) {
		read_properties(np);
		translate(np);
		parse_interrupts(np);
		of_device_is_available(np);
		of_device_is_compatible(np, "fsl,mpic");
		of_match_node(matches, np);
		of_alias_get_id(np, "serial");
		of_reserved_mem_lookup(np);
		of_n_addr_cells(np);
		of_n_size_cells(np);
		std::string path;
		if (lookup_path(np, &path)) {
			struct device_node *found = of_find_node_by_path(path.c_str());
			std::string again;
			fuzz_check(found == np, "path %s found %s", path.c_str(),
				   found && lookup_path(found, &again) ? again.c_str() : "another node");
		}
	}
	unsigned int thread;
	of_get_cpu_node(0, &thread);
	of_alias_get_highest_id("serial");
	of_find_node_by_path("serial0:115200");
	of_find_node_opts_by_path("/chosen:opts", nullptr);
}

} // namespace

FUZZ_BOOT_KERNEL()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > MAX_BLOB)
		return 0;
	// The blob is all the boot loader hands over: its header's total size
	// is taken as the buffer's, which is never shorter than a header.
	std::vector<uint8_t> bytes(data, data + size);
	if (bytes.size() < sizeof(struct fdt_header))
		bytes.resize(sizeof(struct fdt_header));
	put_unaligned_be32((u32)bytes.size(), &bytes[4]);
	Blob blob = Blob::of(bytes);
	Span span = {(const uint8_t *)blob.data(), blob.len};

	fuzz::NoLeaks no_leaks;
	oftree::reset_early_scan();
	{
		oftree::MemblockSnapshot saved;
		if (!fdt_early_verify(blob.data(), 0x1000000)) {
			fuzz_check(of_fdt_check_header(blob.data()) != 0);
			struct device_node *root = nullptr;
			fuzz_check(!of_fdt_expand(blob.data(), nullptr, &root, oftree::tree_alloc, false) && !root);
			oftree::reset_tree();
			return 0;
		}
		early_scan(span);
	}

	oftree::unflatten_live(blob);
	if (of_root) {
		check_live_tree(blob.data(), span);
		live_operations();
		forget_io_ranges();
	}
	oftree::reset_tree();

	// The run-time expansion into a detached tree, in kernel memory.
	if (blob.len <= 64 * 1024) {
		struct device_node *nodes = nullptr;
		void *mem = of_fdt_unflatten_tree(blob.data(), nullptr, &nodes);
		fuzz_check(!mem || !nodes || of_node_check_flag(nodes, of_flag_detached));
		kfree(mem);
	}

	// The memory limit rewrites the blob: last, with nothing pointing into it.
	fdt_early_limit_memory(1);
	oftree::reset_early_scan();
	return 0;
}
