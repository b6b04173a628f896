// Mappings of PCI BARs: a memory BAR's length from the offset, cut to the
// maximum, an I/O BAR as ports, and no write combining for ports.
#include "ktest.h"

#include <zelvo/io.h>
#include <zelvo/pci.h>

extern long host_ioremap_live;
extern unsigned long host_ioremap_last_size;
extern bool host_ioremap_last_wc;

namespace {

TEST(pci_iomap, lengths_offsets_and_kinds)
{
	static struct pci_dev dev;
	dev.resource[0] = {0xc0000000, 0xc0000fff, "bar0", IORESOURCE_MEM};
	dev.resource[1] = {0x1000, 0x10ff, "bar1", IORESOURCE_IO};
	dev.resource[2] = {0, 0, "bar2", IORESOURCE_MEM};
	long live = host_ioremap_live;

	struct {
		int bar;
		unsigned long offset, max;
		bool mapped;
		unsigned long size;
	} cases[] = {
		{0, 0, 0, true, 0x1000},     {0, 0, 256, true, 256},	 {0, 0, 0x2000, true, 0x1000},
		{0, 4095, 0, true, 1},	     {0, 4096, 0, false, 0},	 {2, 0, 0, false, 0},
		{6, 0, 0, false, 0},	     {-1, 0, 0, false, 0},
	};
	for (auto &c : cases) {
		host_ioremap_last_size = 0;
		void *p = pci_iomap_range(&dev, c.bar, c.offset, c.max);
		EXPECT_EQ(p != nullptr, c.mapped) << c.bar << " " << c.offset << " " << c.max;
		if (!p)
			continue;
		EXPECT_EQ(p, (void *)(unsigned long)(0xc0000000 + c.offset));
		EXPECT_EQ(host_ioremap_last_size, c.size) << c.offset << " " << c.max;
		EXPECT_FALSE(host_ioremap_last_wc);
		pci_iounmap(&dev, p);
	}
	EXPECT_EQ(host_ioremap_live, live);

	// Ports are reached through the port window; nothing to unmap.
	void *port = pci_iomap(&dev, 1, 0x10);
	EXPECT_EQ(port, (void *)(isa_io_base + 0x1000));
	pci_iounmap(&dev, port);
	EXPECT_EQ(host_ioremap_live, live);

	EXPECT_EQ(pci_iomap_wc(&dev, 1, 0), nullptr) << "no write combining for ports";
	void *wc = pci_iomap_wc(&dev, 0, 0);
	ASSERT_NE(wc, nullptr);
	EXPECT_TRUE(host_ioremap_last_wc);
	pci_iounmap(&dev, wc);
	EXPECT_EQ(pci_iomap_wc_range(&dev, 0, 4096, 0), nullptr);
	EXPECT_EQ(host_ioremap_live, live);
}

} // namespace
