/*
 * Taking PCI USB host controllers over from boot firmware, and the
 * chipset workarounds USB host drivers call: AMD south bridges (PLL,
 * prefetch, remote wake-up, port-disable table), ASMedia flow control and
 * Intel port routing.
 */
#pragma once

#include <zelvo/types.h>

struct pci_dev;
struct device;

/* Programming interfaces of the USB host-controller class. */
#define PCI_CLASS_SERIAL_USB_UHCI 0x0c0300
#define PCI_CLASS_SERIAL_USB_OHCI 0x0c0310
#define PCI_CLASS_SERIAL_USB_EHCI 0x0c0320
#define PCI_CLASS_SERIAL_USB_XHCI 0x0c0330

/* South-bridge generations the AMD workarounds tell apart. */
enum amd_chipset_gen {
	AMD_SB_GEN_NONE = 0,
	AMD_SB_GEN_1 = 1,
	AMD_SB_GEN_2 = 2,
	AMD_SB_GEN_3 = 3,
	AMD_SB_GEN_4 = 4,
	AMD_SB_GEN_5 = 5,
	AMD_SB_GEN_6 = 6,
	AMD_SB_GEN_7 = 7,
	AMD_SB_GEN_UNKNOWN = 8,
};

/* The one AMD chipset record, found by the first caller that asks. */
struct amd_chipset_info {
	struct pci_dev *nb_dev;
	int nb_type;
	enum amd_chipset_gen sb_gen;
	u8 sb_rev;
	int isoc_reqs;
	int probe_count;
	bool need_pll_quirk;
	/* The south bridge's SMBus function, kept while the PLL workaround needs it. */
	struct pci_dev *smbus_dev;
};
/* Guarded by a lock of its own, taken with interrupts off. */
extern struct amd_chipset_info amd_chipset;

/* The final-pass fix-up of every USB host controller. */
void usb_host_handoff_fixup(struct pci_dev *pdev);

void uhci_reset_hc(struct pci_dev *pdev, unsigned long base);
int uhci_check_and_reset_hc(struct pci_dev *pdev, unsigned long base);

void usb_enable_intel_xhci_ports(struct pci_dev *xhci_pdev);
void usb_disable_xhci_ports(struct pci_dev *xhci_pdev);

int usb_hcd_amd_remote_wakeup_quirk(struct pci_dev *pdev);
int usb_amd_hang_symptom_quirk(struct pci_dev *pdev);
int usb_amd_prefetch_quirk(struct pci_dev *pdev);
bool usb_amd_quirk_pll_check(struct pci_dev *pdev);
void usb_amd_quirk_pll_disable(void);
void usb_amd_quirk_pll_enable(void);
void usb_amd_dev_put(void);
void sb800_prefetch(struct device *dev, int on);
bool usb_amd_pt_check_port(struct device *device, int port);
void usb_asmedia_modifyflowcontrol(struct pci_dev *pdev);
