// A PCI board's port set up from one of the function's BARs.
#include "ktest.h"
#include "support/kboot.h"

#include <zelvo/pci.h>
#include <zelvo/serial_8250.h>
#include <zelvo/ioport.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>

namespace {

TEST(Serial8250Pci, ports_from_memory_and_io_bars)
{
	ktest_boot();
	static struct pci_dev pdev;
	device_initialize(&pdev.dev);
	pdev.resource[0] = {0xc0000000, 0xc0000fff, "bar0", IORESOURCE_MEM};
	pdev.resource[1] = {0x1000, 0x101f, "bar1", IORESOURCE_IO};

	struct uart_8250_port mem = {}, io = {}, again = {}, bad = {};
	ASSERT_EQ(serial8250_pci_setup_port(&pdev, &mem, 0, 0x200, 2), 0);
	EXPECT_EQ(mem.port.iotype, UPIO_MEM);
	EXPECT_EQ(mem.port.iobase, 0u);
	EXPECT_EQ(mem.port.mapbase, 0xc0000200u);
	ASSERT_NE(pcim_iomap_table(&pdev)[0], nullptr);
	EXPECT_EQ(mem.port.membase, (unsigned char *)pcim_iomap_table(&pdev)[0] + 0x200);
	EXPECT_EQ(mem.port.regshift, 2);

	// A second port on the same BAR finds the mapping made for the first.
	ASSERT_EQ(serial8250_pci_setup_port(&pdev, &again, 0, 0x208, 2), 0);
	EXPECT_EQ(again.port.membase, mem.port.membase + 8);

	ASSERT_EQ(serial8250_pci_setup_port(&pdev, &io, 1, 8, 3), 0);
	EXPECT_EQ(io.port.iotype, UPIO_PORT);
	EXPECT_EQ(io.port.iobase, 0x1008u);
	EXPECT_EQ(io.port.mapbase, 0u);
	EXPECT_EQ(io.port.membase, nullptr);
	EXPECT_EQ(io.port.regshift, 0) << "port I/O is byte-spaced";

	EXPECT_EQ(serial8250_pci_setup_port(&pdev, &bad, 6, 0, 0), -EINVAL);
	devres_release_everything(&pdev.dev);
}

} // namespace
