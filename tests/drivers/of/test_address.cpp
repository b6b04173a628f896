// Address translation through nested "ranges", PCI three-cell addresses,
// resources, range iteration and DMA windows.
#include "of_test.h"

#include <zelvo/of_address.h>
#include <zelvo/slab.h>
#include <zelvo/err.h>
#include <zelvo/io.h>
#include <zelvo/ioport.h>

// The host's ioremap: mappings to refuse, and mappings not yet removed.
extern unsigned int host_ioremap_fail_count;
extern long host_ioremap_live;

using namespace oftest;

namespace {

class OfAddress : public ::testing::Test {
protected:
	Blob blob = load(DTB_ADDRESS);
	void SetUp() override
	{
		ktest_boot();
		log_capture();
		ASSERT_NE(unflatten_live(blob), nullptr);
	}
	void TearDown() override { reset_tree(); }
	static struct device_node *path(const char *p)
	{
		struct device_node *np = of_find_node_by_path(p);
		EXPECT_NE(np, nullptr) << p;
		return np;
	}
	static u64 translate(const char *p, int index = 0)
	{
		struct device_node *np = path(p);
		const __be32 *addr = np ? of_get_address(np, index, nullptr, nullptr) : nullptr;
		return addr ? of_translate_address(np, addr) : 0xbad;
	}
};

TEST_F(OfAddress, nested_ranges)
{
	struct {
		const char *path;
		int index;
		u64 want;
	} cases[] = {
		{"/soc@ffe00000/uart@4500", 0, 0xffe04500},
		{"/soc@ffe00000/uart@4500", 1, 0xffe04600},
		// The very end of the window is outside it.
		{"/soc@ffe00000/edge@100000", 0, OF_BAD_ADDR},
		{"/soc@ffe00000/localbus@5000/flash@0,0", 0, 0xffe80100},
		{"/soc@ffe00000/localbus@5000/cpld@1,10", 0, 0xffe20010},
		{"/soc@ffe00000/localbus@5000/nowhere@2,0", 0, OF_BAD_ADDR},
		{"/soc@ffe00000/onetoone/dev@9000", 0, 0xffe09000},
		// A bus without "ranges" cannot be crossed.
		{"/soc@ffe00000/closed/dev@1", 0, OF_BAD_ADDR},
		// The flags cell passes through the 1:1 level and selects the row.
		{"/flags-bus/inner/dev@0", 0, 0xf0003000},
		{"/flags-bus/inner/other@0", 0, OF_BAD_ADDR},
		{"/pci@e0008000/dev@11,0", 0, 0xc0100000},
		{"/pci@e0008000/wide@12,0", 0, 0x40000000},
	};
	for (auto &c : cases)
		EXPECT_EQ(translate(c.path, c.index), c.want) << c.path << " " << c.index;
	EXPECT_FALSE(log_has("Bad cell count"));

	// The board tree: serial and PCI windows as the platform sees them.
	Blob board = load(DTB_QEMU);
	unflatten_live(board);
	EXPECT_EQ(translate("/soc@e0000000/serial@4500"), 0xe0004500u);
	EXPECT_EQ(translate("/soc@e0000000/pic@40000"), 0xe0040000u);
	EXPECT_EQ(translate("/pci@e0008000"), 0xe0008000u);
}

TEST_F(OfAddress, raw_reg_entries)
{
	u64 addr = 0, size = 0;
	unsigned int flags = 0;
	EXPECT_EQ(of_property_read_reg(path("/soc@ffe00000/uart@4500"), 1, &addr, &size), 0);
	EXPECT_EQ(addr, 0x4600u);
	EXPECT_EQ(size, 0x100u);
	EXPECT_EQ(of_property_read_reg(path("/soc@ffe00000/uart@4500"), 2, &addr, &size), -EINVAL);
	EXPECT_EQ(of_property_read_reg(path("/soc@ffe00000/localbus@5000/cpld@1,10"), 0, &addr, &size), 0);
	EXPECT_EQ(addr, 0x100000010ull);

	struct device_node *dev = path("/pci@e0008000/dev@11,0");
	const __be32 *cells = __of_get_address(dev, -1, 1, &size, &flags);
	ASSERT_NE(cells, nullptr);
	EXPECT_EQ(size, 0x100u);
	EXPECT_EQ(flags, (unsigned)IORESOURCE_IO);
	EXPECT_EQ(__of_get_address(dev, -1, 3, &size, &flags), nullptr);
	// A BAR number means nothing off a PCI bus.
	EXPECT_EQ(__of_get_address(path("/soc@ffe00000/uart@4500"), -1, 0, &size, &flags), nullptr);
	EXPECT_EQ(__of_get_address(of_root, 0, -1, &size, &flags), nullptr);
	__of_get_address(path("/pci@e0008000/wide@12,0"), 0, -1, &size, &flags);
	EXPECT_EQ(flags, (unsigned)(IORESOURCE_MEM | IORESOURCE_MEM_64));

	// A PCI bus counts 3 + 2 cells per entry whatever its "#address-cells"
	// says: an address wider than the entry is not read past it.
	Blob odd = edit(blob, [](void *fdt) {
		int bus = fdt_add_subnode(fdt, 0, "pci-odd");
		fdt_setprop_string(fdt, bus, "device_type", "pci");
		fdt_setprop_u32(fdt, bus, "#address-cells", 8);
		fdt_setprop_u32(fdt, bus, "#size-cells", 2);
		u32 entry[5] = {__builtin_bswap32(0x82000010), 0, __builtin_bswap32(0x1000), 0,
				__builtin_bswap32(0x100)};
		fdt_setprop(fdt, fdt_add_subnode(fdt, bus, "dev"), "assigned-addresses", entry, sizeof(entry));
	});
	ASSERT_NE(unflatten_live(odd), nullptr);
	EXPECT_NE(__of_get_address(path("/pci-odd/dev"), 0, -1, &size, &flags), nullptr);
	EXPECT_EQ(of_property_read_reg(path("/pci-odd/dev"), 0, &addr, &size), -EINVAL);
}

TEST_F(OfAddress, resources)
{
	struct resource r;
	ASSERT_EQ(of_address_to_resource(path("/soc@ffe00000/uart@4500"), 1, &r), 0);
	EXPECT_EQ(r.start, 0xffe04600u);
	EXPECT_EQ(r.end, 0xffe046ffu);
	EXPECT_EQ(r.flags, (unsigned)IORESOURCE_MEM);
	EXPECT_STREQ(r.name, "second");

	// Size 0: end one below start.
	ASSERT_EQ(of_address_to_resource(path("/soc@ffe00000/empty@1000"), 0, &r), 0);
	EXPECT_EQ(r.start, 0xffe01000u);
	EXPECT_EQ(r.end, 0xffe00fffu);
	EXPECT_STREQ(r.name, "empty@1000");
	EXPECT_EQ(of_address_to_resource(path("/soc@ffe00000/edge@100000"), 0, &r), -EINVAL);
	EXPECT_EQ(of_address_to_resource(path("/soc@ffe00000/uart@4500"), 2, &r), -EINVAL);

	ASSERT_EQ(of_pci_address_to_resource(path("/pci@e0008000/dev@11,0"), 0, &r), 0);
	EXPECT_EQ(r.start, 0xc0100000u);
	EXPECT_EQ(r.end, 0xc0100fffu);
	// An I/O BAR has no port until the bridge's I/O window is known.
	EXPECT_EQ(of_address_to_resource(path("/pci@e0008000/dev@11,0"), 1, &r), -EINVAL);
	struct resource io;
	ASSERT_EQ(of_range_to_resource(path("/pci@e0008000"), 1, &io), 0);
	EXPECT_EQ(io.flags, (unsigned)IORESOURCE_IO);
	EXPECT_EQ(io.end - io.start, 0xffffu);
	ASSERT_EQ(of_address_to_resource(path("/pci@e0008000/dev@11,0"), 1, &r), 0);
	EXPECT_EQ(r.flags, (unsigned)IORESOURCE_IO);
	EXPECT_EQ(r.start, io.start + 0x1000);
	EXPECT_EQ(r.end, io.start + 0x10ff);
	// An I/O address never matches a memory window, numbers or not.
	EXPECT_EQ(of_address_to_resource(path("/pci@e0008000/dev@11,0"), 2, &r), -EINVAL);

	// A "pcie" bus without device_type is still PCI, with one warning.
	ASSERT_EQ(of_address_to_resource(path("/pcie@0/dev@0"), 0, &r), 0);
	EXPECT_EQ(r.start, 0xa0000000u);
	of_address_to_resource(path("/pcie@0/dev@0"), 0, &r);
	EXPECT_EQ(log_count("OF: " + node_text(path("/pcie@0")) + ": Missing device_type\n"), 1u);

	// Above 4 GiB: too wide for this system's resources.
	Blob wide = edit(blob, [](void *fdt) {
		fdt_setprop_u32(fdt, 0, "#address-cells", 2);
		int n = fdt_add_subnode(fdt, 0, "high@100000000");
		u32 reg[3] = {__builtin_bswap32(1), 0, __builtin_bswap32(0x1000)};
		fdt_setprop(fdt, n, "reg", reg, sizeof(reg));
	});
	unflatten_live(wide);
	EXPECT_EQ(translate("/high@100000000"), 0x100000000ull);
	EXPECT_EQ(of_address_to_resource(path("/high@100000000"), 0, &r), -EOVERFLOW);

	// Sizes of two cells so large that start + size - 1 wraps 64 bits (and
	// would end below the start) or ends past 4 GiB: refused, as a range too.
	for (u64 size : {0xfffffffffffff800ull, 0x100000000ull, 0x0fffff001ull}) {
		Blob huge = edit(blob, [&](void *fdt) {
			int bus = fdt_add_subnode(fdt, 0, "bus");
			fdt_setprop_u32(fdt, bus, "#address-cells", 1);
			fdt_setprop_u32(fdt, bus, "#size-cells", 2);
			u32 window[4] = {__builtin_bswap32(0x1000), __builtin_bswap32(0x1000),
					 __builtin_bswap32((u32)(size >> 32)), __builtin_bswap32((u32)size)};
			fdt_setprop(fdt, bus, "ranges", window, sizeof(window));
			u32 reg[3] = {__builtin_bswap32(0x1000), __builtin_bswap32((u32)(size >> 32)),
				      __builtin_bswap32((u32)size)};
			fdt_setprop(fdt, fdt_add_subnode(fdt, bus, "dev@1000"), "reg", reg, sizeof(reg));
		});
		unflatten_live(huge);
		EXPECT_EQ(of_address_to_resource(path("/bus/dev@1000"), 0, &r), -EOVERFLOW) << std::hex << size;
		EXPECT_EQ(of_range_to_resource(path("/bus"), 0, &r), -EOVERFLOW) << std::hex << size;
	}
	// The largest that fits ends at the top of the space.
	Blob top = edit(blob, [](void *fdt) {
		u32 reg[2] = {__builtin_bswap32(0xfffff000), __builtin_bswap32(0x1000)};
		fdt_setprop(fdt, fdt_add_subnode(fdt, 0, "top@fffff000"), "reg", reg, sizeof(reg));
	});
	unflatten_live(top);
	ASSERT_EQ(of_address_to_resource(path("/top@fffff000"), 0, &r), 0);
	EXPECT_EQ(r.end, 0xffffffffu);
}

// The busy regions directly below parent, "start-end name".
std::vector<std::string> regions(const struct resource *parent)
{
	std::vector<std::string> v;
	for (const struct resource *r = parent->child; r; r = r->sibling) {
		char buf[96];
		snprintf(buf, sizeof(buf), "%08x-%08x %s%s", r->start, r->end, r->name,
			 (r->flags & IORESOURCE_BUSY) ? "" : " (free)");
		v.push_back(buf);
	}
	return v;
}

TEST_F(OfAddress, iomap_maps_and_claims_the_node_registers)
{
	struct device_node *uart = path("/soc@ffe00000/uart@4500");
	long live = host_ioremap_live;

	// A plain mapping claims nothing.
	void *m = of_iomap(uart, 1);
	EXPECT_EQ(m, (void *)0xffe04600);
	EXPECT_EQ(of_iomap(uart, 2), nullptr);
	EXPECT_EQ(of_iomap(path("/soc@ffe00000/empty@1000"), 0), nullptr);
	iounmap(m);
	EXPECT_EQ(iomem_resource.child, nullptr);

	// The SoC's window is registered unclaimed: regions are claimed inside it.
	struct resource soc = {};
	soc.start = 0xffe00000;
	soc.end = 0xffefffff;
	soc.name = "soc";
	soc.flags = IORESOURCE_MEM;
	ASSERT_EQ(request_resource(&iomem_resource, &soc), 0);

	void *first = of_io_request_and_map(uart, 0, nullptr);
	EXPECT_EQ(first, (void *)0xffe04500);
	void *second = of_io_request_and_map(uart, 1, "uart-b");
	EXPECT_EQ(second, (void *)0xffe04600);
	EXPECT_EQ(regions(&soc), (std::vector<std::string>{"ffe04500-ffe045ff first", "ffe04600-ffe046ff uart-b"}));
	EXPECT_EQ(soc.child->parent, &soc);
	EXPECT_EQ(soc.child->flags, (unsigned long)(IORESOURCE_MEM | IORESOURCE_BUSY));

	// A region that is taken, one that does not exist, one that cannot be mapped.
	EXPECT_EQ(of_io_request_and_map(uart, 0, "again"), ERR_PTR(-EBUSY));
	EXPECT_EQ(of_io_request_and_map(uart, 2, nullptr), ERR_PTR(-EINVAL));
	iounmap(second);
	release_mem_region(0xffe04600, 0x100);
	host_ioremap_fail_count = 1;
	EXPECT_EQ(of_io_request_and_map(uart, 1, nullptr), ERR_PTR(-ENOMEM));
	EXPECT_EQ(host_ioremap_fail_count, 0u);
	EXPECT_EQ(regions(&soc), (std::vector<std::string>{"ffe04500-ffe045ff first"}));

	// Releasing only part of a claimed region frees nothing and says so.
	log_capture();
	release_mem_region(0xffe04500, 0x10);
	EXPECT_TRUE(log_has("resource: Trying to free nonexistent resource <" + pa_text(0xffe04500) + "-" +
			    pa_text(0xffe0450f) + ">\n"))
		<< log_text();
	EXPECT_EQ(regions(&soc).size(), 1u);

	iounmap(first);
	release_mem_region(0xffe04500, 0x100);
	EXPECT_EQ(soc.child, nullptr);
	EXPECT_EQ(release_resource(&soc), 0);
	EXPECT_EQ(iomem_resource.child, nullptr);
	EXPECT_EQ(host_ioremap_live, live);
}

TEST_F(OfAddress, range_iteration_merges_contiguous_entries)
{
	struct of_pci_range_parser parser;
	struct of_pci_range range;
	std::vector<std::tuple<u64, u64, u64, u32>> got;
	ASSERT_EQ(of_pci_range_parser_init(&parser, path("/pci@e0008000")), 0);
	for_each_of_pci_range(&parser, &range)
		got.push_back({range.pci_addr, range.cpu_addr, range.size, range.flags});
	ASSERT_EQ(got.size(), 3u);
	EXPECT_EQ(got[0], std::make_tuple(0xc0000000ull, 0xc0000000ull, 0x20000000ull, (u32)IORESOURCE_MEM));
	EXPECT_EQ(got[1], std::make_tuple(0x0ull, 0xe1000000ull, 0x10000ull, (u32)IORESOURCE_IO));
	EXPECT_EQ(got[2], std::make_tuple(0x100000000ull, 0x40000000ull, 0x10000000ull,
					  (u32)(IORESOURCE_MEM | IORESOURCE_PREFETCH)));
	EXPECT_EQ(of_pci_range_parser_init(&parser, path("/soc@ffe00000/uart@4500")), -ENOENT);

	struct resource r;
	ASSERT_EQ(of_range_to_resource(path("/pci@e0008000"), 0, &r), 0);
	EXPECT_EQ(r.start, 0xc0000000u);
	EXPECT_EQ(r.end, 0xdfffffffu);
	EXPECT_STREQ(r.name, "pci@e0008000");
	EXPECT_EQ(of_range_to_resource(path("/pci@e0008000"), 3, &r), -ENOENT);
	EXPECT_EQ(of_range_to_resource(path("/soc@ffe00000/closed"), 0, &r), -ENOENT);
}

// A bus's row width comes from three counts of the tree (its parent's
// "#address-cells", its own "#address-cells" and "#size-cells"): each is
// taken from 1 to 4 cells, and one out of range, huge ones too, ends the
// iteration before any width is formed from it.
TEST_F(OfAddress, range_parser_takes_only_sound_cell_counts)
{
	struct {
		u32 pna, na, ns;
		bool takes;
	} cases[] = {
		{1, 4, 4, true}, {4, 1, 1, true},
		{1, 5, 1, false}, {1, 1, 5, false}, {5, 1, 1, false},
		{1, 0, 1, false}, {1, 1, 0, false}, {0, 1, 1, false},
		{1, 0x7fffffff, 1, false}, {1, 1, 0x7fffffff, false}, {0x7fffffff, 1, 1, false},
	};
	for (auto &c : cases) {
		Blob b = edit(blob, [&](void *fdt) {
			int outer = fdt_add_subnode(fdt, 0, "outer");
			fdt_setprop_u32(fdt, outer, "#address-cells", c.pna);
			fdt_setprop_u32(fdt, outer, "#size-cells", 1);
			fdt_setprop(fdt, outer, "ranges", nullptr, 0);
			int bus = fdt_add_subnode(fdt, outer, "bus");
			fdt_setprop_u32(fdt, bus, "#address-cells", c.na);
			fdt_setprop_u32(fdt, bus, "#size-cells", c.ns);
			// One row (bus address, parent address, size: each ending in
			// its value) when the counts are sound, else 12 cells.
			std::vector<u32> row(c.takes ? c.na + c.pna + c.ns : 12, 0);
			if (c.takes) {
				row[c.na - 1] = __builtin_bswap32(0x1000);
				row[c.na + c.pna - 1] = __builtin_bswap32(0x2000);
				row.back() = __builtin_bswap32(0x100);
			}
			fdt_setprop(fdt, bus, "ranges", row.data(), (int)(row.size() * 4));
		});
		ASSERT_NE(unflatten_live(b), nullptr);
		struct device_node *bus = path("/outer/bus");
		struct of_pci_range_parser parser;
		struct of_pci_range range;
		struct resource r;
		SCOPED_TRACE(testing::Message() << c.pna << " " << c.na << " " << c.ns);
		ASSERT_EQ(of_pci_range_parser_init(&parser, bus), 0);
		if (!c.takes) {
			EXPECT_EQ(of_pci_range_parser_one(&parser, &range), nullptr);
			EXPECT_EQ(of_range_to_resource(bus, 0, &r), -ENOENT);
			continue;
		}
		ASSERT_EQ(of_pci_range_parser_one(&parser, &range), &range);
		EXPECT_EQ(range.bus_addr, 0x1000u);
		EXPECT_EQ(range.cpu_addr, 0x2000u);
		EXPECT_EQ(range.size, 0x100u);
		EXPECT_EQ(of_pci_range_parser_one(&parser, &range), nullptr);
	}
}

TEST_F(OfAddress, dma_windows_and_coherence)
{
	const struct of_dma_region *map = nullptr;
	ASSERT_EQ(of_dma_get_range(path("/soc@ffe00000/dma-master@8000"), &map), 0);
	ASSERT_NE(map, nullptr);
	EXPECT_EQ(map[0].cpu_start, 0u);
	EXPECT_EQ(map[0].dma_start, 0x80000000u);
	EXPECT_EQ(map[0].size, 0x10000000u);
	EXPECT_EQ(map[0].cpu_start + map[0].offset + map[0].dma_start, 0u);
	EXPECT_EQ(map[1].size, 0u);
	kfree(map);

	// One entry fails to translate: a table of one, one message.
	ASSERT_EQ(of_dma_get_range(path("/soc@ffe00000/dmabus/master@0"), &map), 0);
	EXPECT_EQ(map[0].dma_start, 0u);
	EXPECT_EQ(map[0].size, 0x1000u);
	EXPECT_EQ(map[1].size, 0u);
	kfree(map);
	EXPECT_EQ(log_count("OF: translation of DMA address(1000) to CPU address failed node(" +
			    node_text(path("/soc@ffe00000/dmabus")) + ")\n"),
		  1u);

	EXPECT_EQ(of_dma_get_range(path("/soc@ffe00000/onetoone/dev@9000"), &map), -ENODEV);

	u64 dma = 0;
	__be32 cell = __builtin_bswap32(0x80001000);
	dma = of_translate_dma_address(path("/soc@ffe00000/dma-master@8000"), &cell);
	EXPECT_EQ(dma, 0x1000u);

	EXPECT_FALSE(of_dma_is_coherent(path("/soc@ffe00000/dma-master@8000")));
	EXPECT_TRUE(of_dma_is_coherent(path("/soc@ffe00000/uart@4500")));
	EXPECT_TRUE(of_dma_is_coherent(path("/pci@e0008000/dev@11,0")));
	EXPECT_EQ(of_dma_parent_node(path("/soc@ffe00000/uart@4500")), path("/soc@ffe00000"));
}

} // namespace
