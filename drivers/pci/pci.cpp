// PCI I/O windows: each host bridge's I/O range in the CPU's address space
// gets consecutive port numbers, in the order the windows are registered.
#include <zelvo/pci.h>
#include <zelvo/kernel.h>
#include <zelvo/init.h>

#define PCI_IO_WINDOWS_MAX 8
// I/O port numbers are 32-bit values and ports start at 0.
#define PCI_IO_SPACE_LIMIT 0xffffffffULL

struct pci_io_window {
	struct fwnode_handle *fwnode;
	u64 addr;
	u64 size;
	u64 port;
};

static struct pci_io_window pci_io_windows[PCI_IO_WINDOWS_MAX];
static unsigned int pci_io_window_count;

int pci_add_io_window(struct fwnode_handle *fwnode, u64 addr, u64 size)
{
	u64 next_port = 0;

	if (!size)
		return -EINVAL;
	for (unsigned int i = 0; i < pci_io_window_count; i++) {
		struct pci_io_window *w = &pci_io_windows[i];
		// The same window registered again (a second parse) is accepted.
		if (w->fwnode == fwnode && w->addr == addr && w->size == size)
			return 0;
		if (addr < w->addr + w->size && w->addr < addr + size)
			return -EFAULT;
		next_port = w->port + w->size;
	}
	if (pci_io_window_count == PCI_IO_WINDOWS_MAX)
		return -ENOSPC;
	if (next_port + size - 1 > PCI_IO_SPACE_LIMIT)
		return -E2BIG;
	pci_io_windows[pci_io_window_count++] = {fwnode, addr, size, next_port};
	return 0;
}

unsigned long pci_io_window_pio(phys_addr_t addr)
{
	for (unsigned int i = 0; i < pci_io_window_count; i++) {
		const struct pci_io_window *w = &pci_io_windows[i];
		if (addr >= w->addr && addr - w->addr < w->size)
			return (unsigned long)(w->port + (addr - w->addr));
	}
	return ~0UL;
}

// The options of the "pci" switch, for the PCI core.
const char *pci_switch_text;

static int pci_switch_text_setup(char *str)
{
	pci_switch_text = str;
	return 0;
}
boot_switch(pci, pci_switch_text_setup);

// Port power management of "pcie_port_pm=".
const char *pcie_port_pm_text;

static int pcie_port_pm_text_setup(char *str)
{
	pcie_port_pm_text = str;
	return 1;
}
boot_switch(pcie_port_pm, pcie_port_pm_text_setup);

// The port services of "pcie_ports=".
const char *pcie_ports_text;

static int pcie_ports_text_setup(char *str)
{
	pcie_ports_text = str;
	return 1;
}
boot_switch(pcie_ports, pcie_ports_text_setup);

// The link power policy of "pcie_aspm=".
const char *pcie_aspm_text;

static int pcie_aspm_text_setup(char *str)
{
	pcie_aspm_text = str;
	return 1;
}
boot_switch(pcie_aspm, pcie_aspm_text_setup);

// An architecture that maps its host bridges' I/O windows itself answers first.
__weak unsigned long pci_address_to_pio(phys_addr_t addr) { return pci_io_window_pio(addr); }
