// Translating device-tree addresses: a node's "reg" cells are in its parent
// bus's notation; each bus's "ranges" maps them one level up, until the
// root gives a CPU physical address.
#define pr_fmt(fmt) "OF: " fmt

#include <zelvo/of_address.h>
#include <zelvo/err.h>
#include <zelvo/io.h>
#include <zelvo/logic_pio.h>
#include <zelvo/pci.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

// Walks through DMA parents are bounded: an "interconnects" loop must not
// hang the caller.
#define OF_DMA_WALK_MAX 64

// How one kind of bus writes its addresses. match looks at the bus node, count_cells at a child of
// it. map gives the offset of an address inside one "ranges" row, or OF_BAD_ADDR; translate then
// adds that offset to an address already written in the parent bus's cells. flag_cells counts the
// leading cells that hold flags instead of address bits.
struct of_addr_bus {
	const char *name;
	const char *addresses;
	bool (*match)(struct device_node *parent);
	void (*count_cells)(struct device_node *child, int *addrc, int *sizec);
	u64 (*map)(const __be32 *addr, const __be32 *range, int na, int ns, int pna);
	int (*translate)(__be32 *addr, u64 offset, int na);
	int flag_cells;
	unsigned int (*get_flags)(const __be32 *addr);
};

/* The default bus: plain address cells, memory space. */

static void of_bus_default_count_cells(struct device_node *dev, int *addrc, int *sizec)
{
	if (addrc)
		*addrc = of_n_addr_cells(dev);
	if (sizec)
		*sizec = of_n_size_cells(dev);
}

// The offset of da within [cp, cp + s), or OF_BAD_ADDR.
static u64 of_bus_window_offset(u64 cp, u64 s, u64 da)
{
	// Comparing the difference avoids forming cp + s, which could wrap at the top of 64 bits. With
	// cp 0x1000 and s 0x100, 0x1080 gives 0x80 and 0x1100 is outside; a size of 0 contains
	// nothing.
	if (da < cp || da - cp >= s)
		return OF_BAD_ADDR;
	return da - cp;
}

static u64 of_bus_default_map(const __be32 *addr, const __be32 *range, int na, int ns, int pna)
{
	// A row holds the child address (na cells), the parent address (pna) and the size (ns), so the
	// size starts at na + pna: cell 3 for na 1 and pna 2.
	u64 cp = of_read_number(range, na);
	u64 s = of_read_number(range + na + pna, ns);
	u64 da = of_read_number(addr, na);
	return of_bus_window_offset(cp, s, da);
}

static int of_bus_default_translate(__be32 *addr, u64 offset, int na)
{
	u64 a = of_read_number(addr, na);

	// The sum has 64 bits, so only the last two cells are written and any before them stay zero.
	// With two cells, 0xfffff000 + 0x1000 is stored as 1, 0; with a single cell the upper half is
	// dropped.
	memset(addr, 0, na * 4);
	a += offset;
	if (na > 1)
		addr[na - 2] = cpu_to_be32((u32)(a >> 32));
	addr[na - 1] = cpu_to_be32((u32)(a & 0xffffffffu));
	return 0;
}

static unsigned int of_bus_default_get_flags(const __be32 *addr) { return IORESOURCE_MEM; }

/* Three address cells whose first carries flags. */

static bool of_bus_default_flags_match(struct device_node *np)
{
	return of_bus_n_addr_cells(np) == 3;
}

static u64 of_bus_default_flags_map(const __be32 *addr, const __be32 *range, int na, int ns,
				    int pna)
{
	// The whole flags cell must be equal, not just a space bit; the two remaining cells are the
	// address proper.
	if (get_unaligned_be32(addr) != get_unaligned_be32(range))
		return OF_BAD_ADDR;
	u64 cp = of_read_number(range + 1, na - 1);
	u64 s = of_read_number(range + na + pna, ns);
	u64 da = of_read_number(addr + 1, na - 1);
	return of_bus_window_offset(cp, s, da);
}

static int of_bus_default_flags_translate(__be32 *addr, u64 offset, int na)
{
	// Skipping the first cell leaves the flags as they were copied from the "ranges" row.
	return of_bus_default_translate(addr + 1, offset, na - 1);
}

static unsigned int of_bus_default_flags_get_flags(const __be32 *addr)
{
	// Passed on undecoded: callers test the value for IORESOURCE_ bits, so the tree has to hold
	// them in this cell.
	return get_unaligned_be32(addr);
}

/* PCI: phys.hi carries the space code and the prefetchable bit. */

static unsigned int of_bus_pci_get_flags(const __be32 *addr)
{
	unsigned int flags = 0;
	u32 w = get_unaligned_be32(addr);

	// Code 0, configuration space, sets neither I/O nor memory, and __of_address_to_resource then
	// refuses the entry. A first cell of 0x42000000 gives memory plus prefetch.
	switch ((w >> 24) & 0x03) {
	case 0x01:
		flags |= IORESOURCE_IO;
		break;
	case 0x02:
		flags |= IORESOURCE_MEM;
		break;
	case 0x03:
		flags |= IORESOURCE_MEM | IORESOURCE_MEM_64;
		break;
	}
	if (w & 0x40000000)
		flags |= IORESOURCE_PREFETCH;
	return flags;
}

static bool of_bus_pci_match(struct device_node *np)
{
	static bool warned;

	if (of_node_is_type(np, "pci") || of_node_is_type(np, "pciex") ||
	    of_node_is_type(np, "vci") || of_node_is_type(np, "ht"))
		return true;
	if (of_node_name_eq(np, "pcie")) {
		if (!warned) {
			warned = true;
			pr_warn("%pOF: Missing device_type\n", np);
		}
		return true;
	}
	return false;
}

static void of_bus_pci_count_cells(struct device_node *np, int *addrc, int *sizec)
{
	if (addrc)
		*addrc = 3;
	if (sizec)
		*sizec = 2;
}

static u64 of_bus_pci_map(const __be32 *addr, const __be32 *range, int na, int ns, int pna)
{
	// Only the memory and I/O bits are compared below, so a 32-bit memory address may still lie in
	// a 64-bit or prefetchable window.
	unsigned int af = of_bus_pci_get_flags(addr);
	unsigned int rf = of_bus_pci_get_flags(range);

	// An I/O address never matches a memory window, nor the reverse.
	if ((af ^ rf) & (IORESOURCE_MEM | IORESOURCE_IO))
		return OF_BAD_ADDR;
	u64 cp = of_read_number(range + 1, na - 1);
	u64 s = of_read_number(range + na + pna, ns);
	u64 da = of_read_number(addr + 1, na - 1);
	return of_bus_window_offset(cp, s, da);
}

/* ISA: bit 0 of the first cell selects I/O space. */

static bool of_bus_isa_match(struct device_node *np) { return of_node_name_eq(np, "isa"); }

static void of_bus_isa_count_cells(struct device_node *child, int *addrc, int *sizec)
{
	if (addrc)
		*addrc = 2;
	if (sizec)
		*sizec = 1;
}

static u64 of_bus_isa_map(const __be32 *addr, const __be32 *range, int na, int ns, int pna)
{
	// The XOR leaves bit 0 set only when one side is I/O and the other memory; differences in the
	// other bits do not matter.
	if ((get_unaligned_be32(addr) ^ get_unaligned_be32(range)) & 1)
		return OF_BAD_ADDR;
	u64 cp = of_read_number(range + 1, na - 1);
	u64 s = of_read_number(range + na + pna, ns);
	u64 da = of_read_number(addr + 1, na - 1);
	return of_bus_window_offset(cp, s, da);
}

static unsigned int of_bus_isa_get_flags(const __be32 *addr)
{
	return (get_unaligned_be32(addr) & 1) ? IORESOURCE_IO : IORESOURCE_MEM;
}

// Tried in order; the last matches every parent.
static const struct of_addr_bus of_addr_busses[] = {
	{"pci", "assigned-addresses", of_bus_pci_match, of_bus_pci_count_cells, of_bus_pci_map,
	 of_bus_default_flags_translate, 1, of_bus_pci_get_flags},
	{"isa", "reg", of_bus_isa_match, of_bus_isa_count_cells, of_bus_isa_map,
	 of_bus_default_flags_translate, 1, of_bus_isa_get_flags},
	{"default-flags", "reg", of_bus_default_flags_match, of_bus_default_count_cells,
	 of_bus_default_flags_map, of_bus_default_flags_translate, 1, of_bus_default_flags_get_flags},
	{"default", "reg", nullptr, of_bus_default_count_cells, of_bus_default_map,
	 of_bus_default_translate, 0, of_bus_default_get_flags},
};

// The order of the table matters: a PCI bus has three address cells too and would pass the
// "default-flags" test, which hands out the first cell undecoded, if "pci" were not tried before
// it.
static const struct of_addr_bus *of_addr_match_bus(struct device_node *np)
{
	for (const struct of_addr_bus &bus : of_addr_busses)
		if (!bus.match || bus.match(np))
			return &bus;
	return &of_addr_busses[ARRAY_SIZE(of_addr_busses) - 1];
}

// The matching entry of the node's addresses, and its width in cells.
static const __be32 *of_get_address_entry(struct device_node *dev, int index, int bar_no,
					  u64 *size, unsigned int *flags, int *entry_cells)
{
	const __be32 *prop;
	int psize, onesize, i, na, ns;
	struct device_node *parent = of_get_parent(dev);
	const struct of_addr_bus *bus;

	if (!parent)
		return nullptr;
	bus = of_addr_match_bus(parent);
	// A BAR number means something only on a PCI bus.
	if (strcmp(bus->name, "pci") && bar_no >= 0)
		return nullptr;
	bus->count_cells(dev, &na, &ns);
	// Buses of unsized children ("#size-cells" = 0) still have addresses.
	if (!of_addr_cells_valid(na) || ns < 0 || ns > OF_MAX_ADDR_CELLS)
		return nullptr;

	prop = (const __be32 *)of_get_property(dev, bus->addresses, &psize);
	if (!prop)
		return nullptr;
	psize /= 4;
	onesize = na + ns;
	// psize counts the cells left, so a truncated last row is never read.
	for (i = 0; psize >= onesize; psize -= onesize, prop += onesize, i++) {
		u32 val = get_unaligned_be32(prop);
		// Callers select by index or by BAR and pass -1 for the other. The low byte of a PCI
		// entry's first cell is the register offset, and BARs lie 4 bytes apart from 0x10: BAR 1
		// looks for 0x14.
		if ((bar_no >= 0 && (val & 0xff) == (u32)(bar_no * 4 + PCI_BASE_ADDRESS_0)) ||
		    (index >= 0 && i == index)) {
			if (size)
				*size = of_read_number(prop + na, ns);
			if (flags)
				*flags = bus->get_flags(prop);
			*entry_cells = onesize;
			return prop;
		}
	}
	return nullptr;
}

const __be32 *__of_get_address(struct device_node *dev, int index, int bar_no, u64 *size,
			       unsigned int *flags)
{
	int cells;
	return of_get_address_entry(dev, index, bar_no, size, flags, &cells);
}

int of_property_read_reg(struct device_node *np, int idx, u64 *addr, u64 *size)
{
	int cells, ac = of_n_addr_cells(np);
	const __be32 *prop = of_get_address_entry(np, idx, -1, size, nullptr, &cells);

	// The bus may count its cells otherwise than the parent's property
	// says: the address read stays inside the entry found.
	if (!prop || !of_addr_cells_valid(ac) || ac > cells)
		return -EINVAL;
	*addr = of_read_number(prop, ac);
	return 0;
}

// An absent "ranges" cannot be crossed, except on the old Apple machines
// and the 1682m-sdc bridge, whose trees leave it out where it means 1:1.
static bool of_empty_ranges_quirk(struct device_node *np)
{
	// -1 means not asked yet. The machine does not change, so its answer is kept; the bridge test
	// depends on the node and is made on each call.
	static int quirk_state = -1;

	if (of_device_is_compatible(np, "1682m-sdc"))
		return true;
	if (quirk_state < 0)
		quirk_state = of_machine_is_compatible("Power Macintosh") ||
			      of_machine_is_compatible("MacRISC");
	return quirk_state;
}

// Moves addr up one level in place: it arrives in the notation of bus (na cells) and leaves in
// that of pbus (pna cells). Returns 0 on success and nonzero when the level cannot be crossed.
static int of_translate_one(struct device_node *parent, const struct of_addr_bus *bus,
			    const struct of_addr_bus *pbus, __be32 *addr, int na, int ns, int pna,
			    const char *rprop)
{
	const __be32 *ranges;
	int rlen, rone;
	u64 offset = OF_BAD_ADDR;

	ranges = (const __be32 *)of_get_property(parent, rprop, &rlen);
	// A missing "dma-ranges" falls through to the 1:1 case, while a missing "ranges" stops the
	// translation unless the quirk applies.
	if (!ranges && !of_empty_ranges_quirk(parent) && strcmp(rprop, "dma-ranges"))
		return 1;

	if (!ranges || rlen == 0) {
		// 1:1: the flags cells pass through unchanged.
		offset = of_read_number(addr, na);
		// offset already holds the whole address. The address cells are zeroed because translate
		// adds offset to what they contain, and would otherwise count the address twice.
		memset(addr + pbus->flag_cells, 0, (pna - pbus->flag_cells) * 4);
		goto finish;
	}

	rlen /= 4;
	rone = na + pna + ns;
	for (; rlen >= rone; rlen -= rone, ranges += rone) {
		offset = bus->map(addr, ranges, na, ns, pna);
		if (offset != OF_BAD_ADDR)
			break;
	}
	if (offset == OF_BAD_ADDR)
		return 1;
	// addr now holds the window's base on the parent bus, flags included. An offset of 0x80 into a
	// window based at 0xe0000000 becomes 0xe0000080 in the call below.
	memcpy(addr, ranges + na, 4 * pna);

finish:
	return pbus->translate(addr, offset, pna);
}

// get_parent and rprop decide whether this walks the tree with "ranges" or the DMA parents with
// "dma-ranges". A non-null *host on return means that the result is an address local to that I/O
// host, not a CPU address, and the caller must put the node.
static u64 __of_translate_address(struct device_node *dev,
				  struct device_node *(*get_parent)(const struct device_node *),
				  const __be32 *in_addr, const char *rprop,
				  struct device_node **host)
{
	struct device_node *parent;
	const struct of_addr_bus *bus, *pbus;
	__be32 addr[OF_MAX_ADDR_CELLS];
	int na, ns, pna, pns;
	u64 result = OF_BAD_ADDR;

	*host = nullptr;
	parent = get_parent(dev);
	if (!parent)
		return OF_BAD_ADDR;
	bus = of_addr_match_bus(parent);
	bus->count_cells(dev, &na, &ns);
	// The counts come from the tree; this test must precede the copy, as addr has room for only
	// OF_MAX_ADDR_CELLS cells.
	if (!of_cell_counts_valid(na, ns))
		return OF_BAD_ADDR;
	memcpy(addr, in_addr, na * 4);

	for (int level = 0;; level++) {
		struct logic_pio_hwaddr *iorange;

		// dev becomes the bus whose ranges are to be crossed. If it has no parent it is the root,
		// and addr is already a CPU address.
		dev = parent;
		parent = get_parent(dev);
		if (!parent) {
			result = of_read_number(addr, na);
			break;
		}
		// Bounded like the tree's depth: a DMA-parent loop ends here.
		if (level >= OF_DMA_WALK_MAX)
			break;

		// A logical I/O host ends the walk: its addresses are ports.
		iorange = find_io_range_by_fwnode(&dev->fwnode);
		if (iorange && iorange->flags != LOGIC_PIO_CPU_MMIO) {
			result = of_read_number(addr + 1, na - 1);
			*host = of_node_get(dev);
			break;
		}

		pbus = of_addr_match_bus(parent);
		// Counted with dev as the child, which gives the notation used one level up, the one that
		// the right-hand side of dev's ranges is written in.
		pbus->count_cells(dev, &pna, &pns);
		if (!of_cell_counts_valid(pna, pns)) {
			pr_err("Bad cell count for %pOF\n", dev);
			break;
		}
		// Breaking out here leaves result at OF_BAD_ADDR, which is how a failed level reaches the
		// caller.
		if (of_translate_one(dev, bus, pbus, addr, na, ns, pna, rprop))
			break;
		// The upper side of this level is the lower side of the next, so counts and bus must move
		// up together with addr.
		na = pna;
		ns = pns;
		bus = pbus;
	}
	return result;
}

u64 of_translate_address(struct device_node *dev, const __be32 *in_addr)
{
	struct device_node *host;
	u64 ret = __of_translate_address(dev, of_get_parent, in_addr, "ranges", &host);

	// With a host the value is a port-side address, which must not be passed off as memory;
	// of_translate_ioport is the caller that can use it.
	if (host) {
		of_node_put(host);
		return OF_BAD_ADDR;
	}
	return ret;
}

struct device_node *of_dma_parent_node(const struct device_node *np)
{
	struct of_phandle_args args;
	int ret, index;

	// An interconnect named "dma-mem" takes the place of the tree parent for DMA. Without the
	// name, or when its phandle does not parse, the ordinary parent is used.
	index = of_property_match_string(np, "interconnect-names", "dma-mem");
	if (index < 0)
		return of_get_parent(np);
	ret = of_parse_phandle_with_args(np, "interconnects", "#interconnect-cells", index, &args);
	if (ret < 0 || !args.np)
		return of_get_parent(np);
	return args.np;
}

u64 of_translate_dma_address(struct device_node *dev, const __be32 *in_addr)
{
	struct device_node *host;
	u64 ret = __of_translate_address(dev, of_dma_parent_node, in_addr, "dma-ranges", &host);

	if (host) {
		of_node_put(host);
		return OF_BAD_ADDR;
	}
	return ret;
}

const __be32 *of_translate_dma_region(struct device_node *dev, const __be32 *prop,
				      phys_addr_t *start, size_t *length)
{
	struct device_node *parent = of_dma_parent_node(dev);
	u64 address;
	int na, ns;

	if (!parent)
		return nullptr;
	// Taken from the DMA parent, the same node at which of_translate_dma_address starts, so both
	// read prop with the same cell layout. The pointer returned is just past this region, which
	// lets a caller step through a list.
	na = of_bus_n_addr_cells(parent);
	ns = of_bus_n_size_cells(parent);
	of_node_put(parent);
	if (!of_cell_counts_valid(na, ns))
		return nullptr;

	address = of_translate_dma_address(dev, prop);
	if (address == OF_BAD_ADDR)
		return nullptr;
	*start = (phys_addr_t)address;
	*length = (size_t)of_read_number(prop + na, ns);
	return prop + na + ns;
}

static u64 of_translate_ioport(struct device_node *dev, const __be32 *in_addr, u64 size)
{
	unsigned long port;
	struct device_node *host;
	u64 taddr = __of_translate_address(dev, of_get_parent, in_addr, "ranges", &host);

	if (host) {
		port = logic_pio_trans_hwaddr(&host->fwnode, taddr, size);
		of_node_put(host);
	} else {
		if (taddr == OF_BAD_ADDR)
			return OF_BAD_ADDR;
		// Refused before the cast to phys_addr_t, which could otherwise cut the upper half off and
		// hit a wrong port.
		if (upper_32_bits(taddr))
			return OF_BAD_ADDR;
		port = pci_address_to_pio((phys_addr_t)taddr);
	}
	// Both lookups above report failure as ~0UL; it is turned into OF_BAD_ADDR so that callers
	// have one value to test.
	if (port == ~0UL)
		return OF_BAD_ADDR;
	return port;
}

// Whether [start, start + size) ends inside the 32-bit resource space. The
// size has up to 64 bits: start + size - 1 must not wrap, in 64 bits either.
static bool of_resource_fits(u64 start, u64 size)
{
	// The room left is 2^32 - start, computed without adding to start. At 0xfffff000 a size of
	// 0x1000 just fits and 0x1001 does not. The first test must come first, as a larger start
	// would make the subtraction wrap.
	return start <= U32_MAX && size <= (u64)U32_MAX + 1 - start;
}

static int __of_address_to_resource(struct device_node *dev, int index, int bar_no,
				    struct resource *r)
{
	u64 taddr, size, end;
	const __be32 *addrp;
	unsigned int flags;
	const char *name = nullptr;

	addrp = __of_get_address(dev, index, bar_no, &size, &flags);
	if (!addrp)
		return -EINVAL;

	// Names go by index, so a lookup by BAR has none and falls back to the node's full name below.
	if (index >= 0)
		of_property_read_string_index(dev, "reg-names", index, &name);

	if (flags & IORESOURCE_MEM)
		taddr = of_translate_address(dev, addrp);
	else if (flags & IORESOURCE_IO)
		taddr = of_translate_ioport(dev, addrp, size);
	else
		return -EINVAL;

	if (taddr == OF_BAD_ADDR)
		return -EINVAL;
	// Until here a failure leaves r untouched; the overflow returns below leave it zeroed.
	memset(r, 0, sizeof(*r));
	if (!of_resource_fits(taddr, size))
		return -EOVERFLOW;
	// The end is inclusive: start 0x1000 with size 0x100 ends at 0x10ff.
	end = taddr + size - 1;
	// A size of 0 gives end = start - 1, which at start 0 leaves 32 bits.
	if (upper_32_bits(end))
		return -EOVERFLOW;
	r->start = (resource_size_t)taddr;
	r->end = (resource_size_t)end;
	r->flags = flags;
	r->name = name ? name : dev->full_name;
	return 0;
}

int of_address_to_resource(struct device_node *dev, int index, struct resource *r)
{
	return __of_address_to_resource(dev, index, -1, r);
}

int of_pci_address_to_resource(struct device_node *dev, int bar, struct resource *r)
{
	return __of_address_to_resource(dev, -1, bar, r);
}

/* Kernel mappings of a node's registers. */

void *of_iomap(struct device_node *np, int index)
{
	struct resource res;

	if (of_address_to_resource(np, index, &res))
		return nullptr;
	return ioremap(res.start, resource_size(&res));
}

void *of_io_request_and_map(struct device_node *np, int index, const char *name)
{
	struct resource res;
	void *mem;

	// Failures come back as ERR_PTR values, never as null, so callers need IS_ERR here, whereas
	// of_iomap returns null.
	if (of_address_to_resource(np, index, &res))
		return ERR_PTR(-EINVAL);
	if (!name)
		name = res.name;
	if (!request_mem_region(res.start, resource_size(&res), name))
		return ERR_PTR(-EBUSY);
	mem = ioremap(res.start, resource_size(&res));
	if (!mem) {
		// The claim made above has to be given back, or a later attempt would find the region
		// busy.
		release_mem_region(res.start, resource_size(&res));
		return ERR_PTR(-ENOMEM);
	}
	return mem;
}

/* Iterating "ranges" and "dma-ranges". */

static int parser_init(struct of_pci_range_parser *parser, struct device_node *node,
		       const char *name)
{
	int rlen;

	// na and ns describe the child side of this node's rows and are read from the node itself; pna
	// describes the side of the bus above, hence the other helper.
	parser->node = node;
	parser->pna = of_n_addr_cells(node);
	parser->na = of_bus_n_addr_cells(node);
	parser->ns = of_bus_n_size_cells(node);
	parser->dma = !strcmp(name, "dma-ranges");
	parser->bus = of_addr_match_bus(node);

	// Stored even when null: of_pci_range_parser_one tests it, so a parser whose init failed
	// yields no ranges.
	parser->range = (const __be32 *)of_get_property(node, name, &rlen);
	if (!parser->range)
		return -ENOENT;
	// Whole cells only; a negative length counts as 0, and stray bytes at the end are left out.
	parser->end = parser->range + (rlen > 0 ? rlen : 0) / sizeof(__be32);
	return 0;
}

int of_pci_range_parser_init(struct of_pci_range_parser *parser, struct device_node *node)
{
	return parser_init(parser, node, "ranges");
}

int of_pci_dma_range_parser_init(struct of_pci_range_parser *parser, struct device_node *node)
{
	return parser_init(parser, node, "dma-ranges");
}

static void of_range_entry(struct of_pci_range_parser *parser, const __be32 *entry,
			   struct of_pci_range *range)
{
	int na = parser->na, busflag_na = parser->bus->flag_cells;

	// The parent address starts after the na child cells and is in the notation of the bus above,
	// so its translation starts from node. cpu_addr may come out as OF_BAD_ADDR, and the row is
	// returned all the same: callers have to test it.
	range->flags = parser->bus->get_flags(entry);
	range->bus_addr = of_read_number(entry + busflag_na, na - busflag_na);
	if (parser->dma)
		range->cpu_addr = of_translate_dma_address(parser->node, entry + na);
	else
		range->cpu_addr = of_translate_address(parser->node, entry + na);
	range->size = of_read_number(entry + parser->pna + na, parser->ns);
}

struct of_pci_range *of_pci_range_parser_one(struct of_pci_range_parser *parser,
					     struct of_pci_range *range)
{
	int na = parser->na, ns = parser->ns, pna = parser->pna, np;

	if (!range || !parser->range)
		return nullptr;
	// The counts come from the tree: the row width is formed only from
	// counts that passed.
	if (!of_cell_counts_valid(na, ns) || !of_addr_cells_valid(pna) || na < parser->bus->flag_cells)
		return nullptr;
	np = pna + na + ns;
	// Compares the number of cells left, so no pointer beyond the end is formed. A partial last
	// row ends the iteration.
	if (parser->end - parser->range < np)
		return nullptr;

	of_range_entry(parser, parser->range, range);
	parser->range += np;

	// Contiguous entries with equal flags come out as one range.
	while (parser->end - parser->range >= np) {
		// Decoded without moving the parser, so a row that does not join on is still there for the
		// next call. Bus 0 at CPU 0x80000000 with size 0x1000, followed by bus 0x1000 at CPU
		// 0x80001000, comes out as one range.
		struct of_pci_range next;

		of_range_entry(parser, parser->range, &next);
		if (next.flags != range->flags)
			break;
		if (next.bus_addr != range->bus_addr + range->size ||
		    next.cpu_addr != range->cpu_addr + range->size)
			break;
		range->size += next.size;
		parser->range += np;
	}
	return range;
}

int of_pci_range_to_resource(struct of_pci_range *range, struct device_node *np,
			     struct resource *res)
{
	int err;

	res->flags = range->flags;
	res->parent = res->child = res->sibling = nullptr;
	res->name = np->full_name;

	if (res->flags & IORESOURCE_IO) {
		unsigned long port;

		// Windows beyond 32-bit CPU addresses get no ports.
		if (upper_32_bits(range->cpu_addr) || upper_32_bits(range->size)) {
			err = -EINVAL;
			goto invalid_range;
		}
		// The window has to be registered first, since pci_address_to_pio finds ports only in
		// registered windows.
		err = pci_add_io_range(&np->fwnode, (phys_addr_t)range->cpu_addr, (resource_size_t)range->size);
		if (err)
			goto invalid_range;
		port = pci_address_to_pio((phys_addr_t)range->cpu_addr);
		if (port == ~0UL) {
			err = -EINVAL;
			goto invalid_range;
		}
		res->start = port;
	} else {
		if (upper_32_bits(range->cpu_addr)) {
			err = -EINVAL;
			goto invalid_range;
		}
		res->start = (resource_size_t)range->cpu_addr;
	}
	// Checked before the size is cast to resource_size_t, where a 64-bit size could lose its upper
	// half and pass for a small one.
	if (!of_resource_fits(res->start, range->size)) {
		err = -EOVERFLOW;
		goto invalid_range;
	}
	res->end = res->start + (resource_size_t)range->size - 1;
	return 0;

// Both ends get the cast OF_BAD_ADDR, while the flags and name set at the top remain; callers go
// by the return value.
invalid_range:
	res->start = (resource_size_t)OF_BAD_ADDR;
	res->end = (resource_size_t)OF_BAD_ADDR;
	return err;
}

int of_range_to_resource(struct device_node *np, int index, struct resource *res)
{
	struct of_pci_range_parser parser;
	struct of_pci_range range;
	int ret, i = 0;

	ret = of_range_parser_init(&parser, np);
	if (ret)
		return ret;
	// index counts ranges as the parser yields them: two contiguous rows that were joined count as
	// one.
	for_each_of_range(&parser, &range)
		if (i++ == index)
			return of_pci_range_to_resource(&range, np, res);
	return -ENOENT;
}

/* DMA. */

static struct device_node *of_get_next_dma_parent(struct device_node *np)
{
	// The parent must be found before the reference to np, from which it is read, is dropped.
	struct device_node *parent = of_dma_parent_node(np);
	of_node_put(np);
	return parent;
}

// On success *map points to a zero-terminated array that the caller owns; on failure *map is not
// written.
int of_dma_get_range(struct device_node *np, const struct of_dma_region **map)
{
	struct device_node *node = of_node_get(np);
	const __be32 *ranges = nullptr;
	bool found_dma_ranges = false;
	struct of_pci_range_parser parser;
	struct of_pci_range range;
	struct of_dma_region *r;
	int len, num_ranges = 0, steps = 0;

	while (node && steps++ < OF_DMA_WALK_MAX) {
		ranges = (const __be32 *)of_get_property(node, "dma-ranges", &len);
		// An empty "dma-ranges": this level needs no translation.
		if (ranges && len > 0)
			break;
		// Past the starting node, every level must have the property.
		if (found_dma_ranges && !ranges)
			return -ENODEV;
		found_dma_ranges = true;
		node = of_get_next_dma_parent(node);
	}
	// Reached also when the walk ran out of parents or steps with only empty properties seen:
	// there is nothing to map, which is reported like a missing property.
	if (!node || !ranges || len <= 0)
		return -ENODEV;

	of_pci_dma_range_parser_init(&parser, node);
	// The first pass only counts, the second fills. Both must skip the same rows, or the array
	// would be too small.
	for_each_of_range(&parser, &range) {
		if (range.cpu_addr == OF_BAD_ADDR) {
			pr_err("translation of DMA address(%llx) to CPU address failed node(%pOF)\n",
			       range.bus_addr, node);
			continue;
		}
		num_ranges++;
	}
	if (!num_ranges)
		return -EINVAL;

	// The extra entry stays zeroed by kcalloc and marks the end: no count is returned.
	r = (struct of_dma_region *)kcalloc(num_ranges + 1, sizeof(*r), GFP_KERNEL);
	if (!r)
		return -ENOMEM;
	*map = r;

	of_pci_dma_range_parser_init(&parser, node);
	for_each_of_range(&parser, &range) {
		if (range.cpu_addr == OF_BAD_ADDR)
			continue;
		r->cpu_start = (phys_addr_t)range.cpu_addr;
		r->dma_start = (dma_addr_t)range.bus_addr;
		r->size = range.size;
		// The amount to add to a bus address to get the CPU address: CPU 0x80000000 for bus 0
		// gives 0x80000000. With the bus address above the CPU address it wraps, and adding it
		// wraps back.
		r->offset = range.cpu_addr - range.bus_addr;
		r++;
	}
	return 0;
}

bool of_dma_is_coherent(struct device_node *np)
{
	struct device_node *node = of_node_get(np);

	// The nearest node with either property decides, so a device can override its bus; on one node
	// "dma-coherent" is tested first.
	for (int steps = 0; node && steps < OF_DMA_WALK_MAX; steps++) {
		if (of_property_read_bool(node, "dma-coherent"))
			return true;
		if (of_property_read_bool(node, "dma-noncoherent"))
			return false;
		node = of_get_next_dma_parent(node);
	}
	// DMA is coherent unless the tree says otherwise.
	return true;
}
