// PCI boards' 8250 ports: where a port's registers are, from one BAR of
// the function. No PCI serial driver is built here; this is what one uses.
#include <zelvo/pci.h>
#include <zelvo/serial_8250.h>
#include <zelvo/ioport.h>
#include <zelvo/errno.h>
#include <zelvo/module.h>

int serial8250_pci_setup_port(struct pci_dev *dev, struct uart_8250_port *port, u8 bar, unsigned int offset,
			      int regshift)
{
	if (bar >= PCI_STD_NUM_BARS)
		return -EINVAL;
	if (pci_resource_flags(dev, bar) & IORESOURCE_MEM) {
		// A BAR mapped already is found in the table.
		void *mapped = pcim_iomap(dev, bar, 0);
		void **table = pcim_iomap_table(dev);

		if (!mapped && !(table && table[bar]))
			return -ENOMEM;
		port->port.iotype = UPIO_MEM;
		port->port.iobase = 0;
		port->port.mapbase = pci_resource_start(dev, bar) + offset;
		port->port.membase = (unsigned char *)table[bar] + offset;
		port->port.regshift = (u8)regshift;
	} else {
		port->port.iotype = UPIO_PORT;
		port->port.iobase = pci_resource_start(dev, bar) + offset;
		port->port.mapbase = 0;
		port->port.membase = nullptr;
		port->port.regshift = 0;
	}
	return 0;
}
EXPORT_SYMBOL_NS(serial8250_pci_setup_port, SERIAL_8250_PCI);
