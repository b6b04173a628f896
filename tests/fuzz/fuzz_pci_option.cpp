// The "pci=" option from the command line: comma-separated items, each a
// keyword, a keyword prefix with a value, or unknown.
//
// Invariants: the walk ends; the settings it writes stay in their ranges
// (the hot-plug bus budget at most 255, the payload policy one of its
// five, the reallocation mode one of its three); the text is only split,
// never written past its end; everything is put back after each input.
#include "fuzz.h"

#include "../../drivers/pci/pci.h"

namespace {

struct saved_settings {
	bool early_dump = pci_early_dump;
	unsigned int bus_size = pci_hotplug_bus_size;
	enum pcie_bus_config_types bus_config = pcie_bus_config;
	enum pci_realloc_mode realloc = pci_realloc_enable;
	int flags = pci_flags, domains = pci_domains_supported;
	bool ari = pci_ari_disabled;
	resource_size_t sizes[5] = {pci_cardbus_io_size, pci_cardbus_mem_size, pci_hotplug_io_size,
				    pci_hotplug_mmio_size, pci_hotplug_mmio_pref_size};
	~saved_settings()
	{
		pci_early_dump = early_dump;
		pci_hotplug_bus_size = bus_size;
		pcie_bus_config = bus_config;
		pci_realloc_enable = realloc;
		pci_flags = flags;
		pci_domains_supported = domains;
		pci_ari_disabled = ari;
		pci_cardbus_io_size = sizes[0];
		pci_cardbus_mem_size = sizes[1];
		pci_hotplug_io_size = sizes[2];
		pci_hotplug_mmio_size = sizes[3];
		pci_hotplug_mmio_pref_size = sizes[4];
	}
};

} // namespace

FUZZ_BOOT_KERNEL()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	saved_settings saved;
	fuzz::Input in(data, size);
	fuzz::Text text(in.rest());

	pci_setup(text.str());
	fuzz_check(pci_hotplug_bus_size <= 255, "bus budget %u", pci_hotplug_bus_size);
	fuzz_check(pcie_bus_config >= PCIE_BUS_TUNE_OFF && pcie_bus_config <= PCIE_BUS_PEER2PEER);
	fuzz_check(pci_realloc_enable >= pci_realloc_user_disabled && pci_realloc_enable <= pci_realloc_user_enabled);
	fuzz_check(text.buf[text.len] == 0);
	return 0;
}
