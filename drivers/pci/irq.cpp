// Interrupts of PCI functions: the legacy line from the host bridge's
// hooks before a driver probes, and the requests drivers make.
#include "pci.h"
#include <zelvo/bug.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <stdarg.h>

void assign_legacy_irq(struct pci_dev *dev)
{
	struct pci_host_bridge *host = pci_find_host_bridge(dev->bus);
	u8 pin, slot = 0xff;
	int irq = 0;

	if (!host || !host->map_irq)
		return;
	pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
	// Pins beyond INTD are taken as INTA.
	if (pin > 4)
		pin = 1;
	if (pin) {
		if (host->swizzle_irq)
			slot = host->swizzle_irq(dev, &pin);
		irq = host->map_irq(dev, slot, pin);
		if (irq == -1)
			irq = 0;
	}
	dev->irq = (unsigned int)irq;
	pci_write_config_byte(dev, PCI_INTERRUPT_LINE, (u8)irq);
}

// Only the legacy interrupt is vector 0; there are no others yet.
static unsigned int irq_of_vector(struct pci_dev *dev, unsigned int nr)
{
	if (WARN_ON_ONCE(nr > 0))
		return (unsigned int)-EINVAL;
	return dev->irq;
}

int pci_request_irq(struct pci_dev *dev, unsigned int nr, irq_handler_t handler, irq_handler_t thread_fn,
		    void *dev_id, const char *fmt, ...)
{
	unsigned long irqflags = IRQREQ_SHARED;
	va_list ap;

	if (!handler)
		irqflags |= IRQREQ_ONESHOT;
	va_start(ap, fmt);
	char *devname = kvasprintf(GFP_KERNEL, fmt, ap);
	va_end(ap);
	if (!devname)
		return -ENOMEM;
	int ret = request_threaded_irq(irq_of_vector(dev, nr), handler, thread_fn, irqflags, devname, dev_id);
	if (ret)
		kfree(devname);
	return ret;
}

void pci_free_irq(struct pci_dev *dev, unsigned int nr, void *dev_id)
{
	kfree(free_irq(irq_of_vector(dev, nr), dev_id));
}
