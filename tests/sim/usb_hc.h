// Register models of PCI USB host controllers (UHCI, OHCI, EHCI, xHCI) as
// boot firmware may leave them: running, interrupts on, and owned through
// the legacy-support semaphore, which the firmware gives up a chosen time
// after the OS asks (or never). Beside them the AMD chipset parts the USB
// workarounds reach: the SMBus function, a north bridge's index/data pair
// and the power-management ports 0xCD6/0xCD7 with the A-Link registers.
//
// The controllers' PCI functions live in a pci_bus_model; configuration
// reads go through usb_hc_bus::ops, which lets the models follow the test
// clock before the bus model answers. Port registers are reached at
// isa_io_base, which usb_hc_ports sets while it exists.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "sim/pci_bar.h"
#include "sim/pci_bus.h"

struct pci_ops;

constexpr unsigned long long usb_hc_never = ~0ull;

struct usb_hc_model {
	enum class kind { uhci, ohci, ehci, xhci };
	kind k;
	unsigned int bus = 0, devfn = 0;
	// The firmware releases its semaphore this long after the OS asks.
	unsigned long long release_ns = 0;
	unsigned long long asked_ns = usb_hc_never;
	// Clearing Run/Stop halts the controller after halt_ns (never: it keeps running).
	unsigned long long halt_ns = 0;
	unsigned long long stopped_ns = usb_hc_never;
	// xHCI: Controller Not Ready until the clock reaches this.
	unsigned long long cnr_until_ns = 0;
	// UHCI: the reset bit stays set after a reset.
	bool reset_sticks = false;
	// Resets of the controller (UHCI HCRESET, OHCI HCR).
	unsigned int resets = 0;
	// OHCI: the reset bit stays set after a reset.
	bool hcr_sticks = false;
	// OHCI: reads of HcCommandStatus since the first reset.
	unsigned int status_reads_after_reset = 0;
	// Reads of the legacy-support register (EHCI: configuration dword; xHCI: memory).
	unsigned int legacy_reads = 0;
	// OHCI: the interrupts enabled (HcInterruptEnable/Disable read it).
	uint32_t intr_enabled = 0;
	// Memory registers (OHCI, EHCI, xHCI), at the BAR's CPU address.
	std::unique_ptr<pci_bar_model> bar;
	// UHCI port registers by offset: USBCMD 0, USBSTS 2, USBINTR 4.
	uint16_t port_regs[16] = {};
	unsigned long io_base = 0;

	bool released(unsigned long long now) const
	{
		return asked_ns != usb_hc_never && release_ns != usb_hc_never && now >= asked_ns + release_ns;
	}
	bool halted(unsigned long long now) const
	{
		return stopped_ns != usb_hc_never && halt_ns != usb_hc_never && now >= stopped_ns + halt_ns;
	}
};

// Register offsets of the models.
namespace usb_hc_layout {
constexpr unsigned int caplength = 0x20;
constexpr unsigned int ehci_legacy = 0x68;	// configuration space
constexpr unsigned int xhci_legacy = 0x500;	// memory
}

struct usb_hc_bus {
	pci_bus_model &model;
	std::vector<std::unique_ptr<usb_hc_model>> hcs;
	// North bridge index/data registers, by index.
	std::map<uint32_t, uint32_t> nb_regs;
	unsigned int nb_bus = 0, nb_devfn = ~0u;

	explicit usb_hc_bus(pci_bus_model &m);
	~usb_hc_bus();

	// A controller at devfn of bus 0 with BAR 0 (bar_len bytes, a power of
	// two) at bus address bar_bus (CPU bar_cpu), left running with
	// interrupts on and owned by firmware. Registers past a short BAR are
	// left out.
	usb_hc_model &add_ehci(unsigned int devfn, uint32_t bar_bus, unsigned long bar_cpu, uint16_t vendor = 0x8086,
			       uint16_t device = 0x24cd, unsigned long bar_len = 0x1000);
	usb_hc_model &add_xhci(unsigned int devfn, uint32_t bar_bus, unsigned long bar_cpu, uint16_t vendor = 0x1b36,
			       uint16_t device = 0x000d, unsigned long bar_len = 0x2000);
	usb_hc_model &add_ohci(unsigned int devfn, uint32_t bar_bus, unsigned long bar_cpu, uint16_t vendor = 0x106b,
			       uint16_t device = 0x003f);
	// UHCI's registers at port io_base (an I/O BAR of 32 ports).
	usb_hc_model &add_uhci(unsigned int devfn, unsigned long io_base, uint16_t vendor = 0x8086,
			       uint16_t device = 0x7020);
	// An AMD SMBus function (vendor:device, revision) and a north bridge with index/data at 0xE0/0xE4.
	pci_function_model &add_amd_smbus(unsigned int devfn, uint16_t vendor, uint16_t device, uint8_t rev);
	pci_function_model &add_amd_nb(unsigned int devfn, uint16_t device);

	usb_hc_model *at(unsigned int bus, unsigned int devfn);
	void tick(unsigned int bus, unsigned int devfn);

	static pci_ops ops;
	static usb_hc_bus *active;
};

// The processor's port space while it exists: isa_io_base points at a
// model that holds the UHCI registers, the power-management index/data
// ports 0xCD6/0xCD7 and the A-Link index/data registers found through them.
struct usb_hc_ports {
	host_mmio_model mmio{};
	unsigned long saved_io_base;
	usb_hc_bus &hcs;
	uint8_t pm_index = 0;
	std::map<uint8_t, uint8_t> pm;
	uint32_t alink_index = 0;
	// Where the A-Link registers are when not found through 0xE0/0xE1 (0: there).
	uint16_t alink_port = 0;
	std::map<uint32_t, uint32_t> alink;
	// Every port access, in order: (port, width, value, write).
	struct access {
		unsigned long port;
		int width;
		uint32_t value;
		bool write;
	};
	std::vector<access> log;

	usb_hc_ports(usb_hc_bus &b, unsigned long cpu_base);
	~usb_hc_ports();
	uint16_t alink_base() const
	{
		if (alink_port)
			return alink_port;
		return (uint16_t)((pm.count(0xe1) ? pm.at(0xe1) << 8 : 0) | (pm.count(0xe0) ? pm.at(0xe0) : 0));
	}
};
