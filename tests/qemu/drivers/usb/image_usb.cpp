// Test image: USB support services on the board. Before the final PCI
// pass the image plays the boot firmware and leaves every USB host
// controller QEMU gives the board running with its interrupts on; after
// start-up it reads each one back and prints whether the hand-off halted
// and silenced it, and how often the final pass saw it. A test connector
// driver registers the port node's cables (USB, USB-HOST); its platform
// device's "attach" file plugs a charger in ("SDP") or out ("none"). A
// test PHY driver on the PHY node listens to the port's VBUS and reports
// the detected charger. A kernel thread runs the usr/ program that reads
// /sys/class/extcon, attaches through the file and waits for the PHY's
// charger uevent.
#include <zelvo/device.h>
#include <zelvo/extcon.h>
#include <zelvo/init.h>
#include <zelvo/io.h>
#include <zelvo/of.h>
#include <zelvo/of_platform.h>
#include <zelvo/pci.h>
#include <zelvo/platform_device.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/usb/phy.h>
#include <arch/io.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(extcon_usb);

// ---- Host controllers ----

#define MAX_HCS 8
static struct {
	struct pci_dev *dev;
	unsigned int final_calls;
} hcs[MAX_HCS];

static const char *hc_kind(struct pci_dev *pdev)
{
	switch (pdev->class_code & 0xff) {
	case 0x00:
		return "uhci";
	case 0x10:
		return "ohci";
	case 0x20:
		return "ehci";
	case 0x30:
		return "xhci";
	default:
		return nullptr;
	}
}

static u32 rd32(void *base, unsigned int off) { return in_le32((volatile u32 *)((u8 *)base + off)); }
static void wr32(void *base, unsigned int off, u32 v) { out_le32((volatile u32 *)((u8 *)base + off), v); }
static u16 port16(unsigned long port) { return in_le16((volatile u16 *)(isa_io_base + port)); }
static void port16_set(unsigned long port, u16 v) { out_le16((volatile u16 *)(isa_io_base + port), v); }

static unsigned long uhci_ports(struct pci_dev *pdev)
{
	for (int i = 0; i < PCI_STD_NUM_BARS; i++)
		if (pci_resource_flags(pdev, i) & IORESOURCE_IO)
			return pci_resource_start(pdev, i);
	return 0;
}

// What boot firmware may leave behind: the controller running, interrupts on.
static int usb_image_play_firmware(void)
{
	struct pci_dev *pdev = nullptr;

	while ((pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pdev))) {
		const char *kind = hc_kind(pdev);
		void *base = nullptr;

		if ((pdev->class_code >> 8) != PCI_CLASS_SERIAL_USB || !kind || pci_enable_device(pdev))
			continue;
		pci_set_master(pdev);
		if (strcmp(kind, "uhci")) {
			base = ioremap(pci_resource_start(pdev, 0), pci_resource_len(pdev, 0));
			if (!base)
				continue;
		}
		if (!strcmp(kind, "uhci")) {
			unsigned long io = uhci_ports(pdev);

			port16_set(io + 4, 0x000f);
			port16_set(io + 0, 0x0041);
			pr_info("usb: firmware left uhci running: cmd %04x intr %04x\n", port16(io), port16(io + 4));
		} else if (!strcmp(kind, "ohci")) {
			wr32(base, 0x10, 0x8000007f);
			wr32(base, 0x04, 0x80);
			pr_info("usb: firmware left ohci running: control %08x intr %08x\n", rd32(base, 0x04),
				rd32(base, 0x10));
		} else {
			void *op = (u8 *)base + in_8((volatile u8 *)base);
			bool ehci = !strcmp(kind, "ehci");

			wr32(op, ehci ? 0x08 : 0x00, ehci ? 0x3f : 0x4);
			wr32(op, 0x00, rd32(op, 0x00) | 1);
			pr_info("usb: firmware left %s running: cmd %08x sts %08x\n", kind, rd32(op, 0), rd32(op, 4));
		}
		if (base)
			iounmap(base);
	}
	return 0;
}
subsys_initcall_sync(usb_image_play_firmware);

// Counts the final pass's visits to each controller.
static void usb_image_count_final(struct pci_dev *pdev)
{
	for (auto &h : hcs) {
		if (!h.dev || h.dev == pdev) {
			h.dev = pdev;
			h.final_calls++;
			return;
		}
	}
}
DECLARE_PCI_FIXUP_CLASS_FINAL(PCI_ANY_ID, PCI_ANY_ID, PCI_CLASS_SERIAL_USB, 8, usb_image_count_final);

static void usb_image_check(struct pci_dev *pdev, unsigned int calls)
{
	const char *kind = hc_kind(pdev);
	bool quiet = false;
	void *base = nullptr;

	if (!kind || pci_enable_device(pdev))
		return;
	if (strcmp(kind, "uhci")) {
		base = ioremap(pci_resource_start(pdev, 0), pci_resource_len(pdev, 0));
		if (!base)
			return;
	}
	if (!strcmp(kind, "uhci")) {
		unsigned long io = uhci_ports(pdev);
		u16 cmd = port16(io), intr = port16(io + 4);

		quiet = !(cmd & 1) && !intr;
		pr_info("usb: %s %s (cmd %04x intr %04x), final pass %u\n", kind, quiet ? "stopped" : "RUNNING", cmd,
			intr, calls);
	} else if (!strcmp(kind, "ohci")) {
		u32 control = rd32(base, 0x04), intr = rd32(base, 0x10);

		// A reset leaves the controller suspended with only the master enable on: no source can interrupt.
		quiet = (control & 0xc0) != 0x80 && !(intr & 0x7fffffff);
		pr_info("usb: %s %s (control %08x intr %08x), final pass %u\n", kind, quiet ? "reset" : "RUNNING",
			control, intr, calls);
	} else {
		void *op = (u8 *)base + in_8((volatile u8 *)base);
		bool ehci = !strcmp(kind, "ehci");
		u32 cmd = rd32(op, 0), sts = rd32(op, 4);

		if (ehci)
			quiet = (sts & 0x1000) && !(cmd & 1) && !rd32(op, 0x08);
		else
			quiet = (sts & 1) && !(cmd & 0x40d);
		pr_info("usb: %s %s (cmd %08x sts %08x), final pass %u\n", kind, quiet ? "halted" : "RUNNING", cmd, sts,
			calls);
	}
	if (base)
		iounmap(base);
	pci_disable_device(pdev);
}

// ---- Connector and PHY ----

static enum usb_phy_charger_kind usb_image_plugged = USB_PHY_CHARGER_UNKNOWN;
static const unsigned int usb_image_cables[] = {EXTCON_CABLE_USB, EXTCON_CABLE_USB_HOST, EXTCON_CABLE_NONE};

// "SDP" plugs a standard downstream port in, "none" takes it out.
static ssize_t attach_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	struct extcon_dev *edev = (struct extcon_dev *)dev_get_drvdata(dev);
	bool in = !strncmp(buf, "SDP", 3);

	if (!in && strncmp(buf, "none", 4))
		return -EINVAL;
	usb_image_plugged = in ? USB_PHY_CHARGER_SDP : USB_PHY_CHARGER_UNKNOWN;
	int err = extcon_set_state_sync(edev, EXTCON_CABLE_USB, in);
	return err ? err : (ssize_t)count;
}
static struct device_attribute dev_attr_attach = __ATTR(attach, 0200, nullptr, attach_store);

static int usb_image_port_probe(struct platform_device *pdev)
{
	struct extcon_dev *edev = devm_extcon_dev_allocate(&pdev->dev, usb_image_cables);
	int err;

	if (IS_ERR(edev))
		return (int)PTR_ERR(edev);
	err = devm_extcon_dev_register(&pdev->dev, edev);
	if (!err) {
		platform_set_drvdata(pdev, edev);
		err = device_create_file(&pdev->dev, &dev_attr_attach);
	}
	pr_info("test usb: connector %s (%d)\n", err ? "-" : dev_name(&edev->dev), err);
	return err;
}

static const struct of_device_id usb_image_port_match[] = {{.compatible = "zelvo,test-usb-port"}, {}};
static struct platform_driver usb_image_port_driver = {
	.probe = usb_image_port_probe,
	.driver = {.name = "image-usb-port", .of_match_table = usb_image_port_match},
};

static enum usb_phy_charger_kind usb_image_detect(struct usb_phy *) { return usb_image_plugged; }

static int usb_image_vbus(struct notifier_block *nb, unsigned long state, void *)
{
	struct usb_phy *phy = container_of(nb, struct usb_phy, vbus_nb);

	usb_phy_set_charger_state(phy, state ? USB_PHY_CHARGER_PRESENT : USB_PHY_CHARGER_ABSENT);
	return NOTIFY_OK;
}

static int usb_image_phy_probe(struct platform_device *pdev)
{
	auto *phy = (struct usb_phy *)devm_kzalloc(&pdev->dev, sizeof(struct usb_phy), GFP_KERNEL);
	int err;

	if (!phy)
		return -ENOMEM;
	phy->dev = &pdev->dev;
	phy->label = "test-usb-phy";
	phy->charger_detect = usb_image_detect;
	phy->vbus_nb.notifier_call = usb_image_vbus;
	err = usb_add_phy_dev(phy);
	pr_info("test usb: phy %s (%d)\n", dev_name(&pdev->dev), err);
	return err;
}

static const struct of_device_id usb_image_phy_match[] = {{.compatible = "zelvo,test-usb-phy"}, {}};
static struct platform_driver usb_image_phy_driver = {
	.probe = usb_image_phy_probe,
	.driver = {.name = "image-usb-phy", .of_match_table = usb_image_phy_match},
};

static int usb_image_run(void)
{
	static const char *const argv[] = {"/bin/extcon_usb", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"extcon_usb", IMAGE_USER_PROG_BYTES(extcon_usb), argv, envp};
	pid_t pid;
	int status = -1;
	int err = image_user_prog_run(&prog, &pid, &status);

	pr_info("test usb: extcon_usb %d, status %d\n", err, status);
	pr_info("test usb: %s\n", !err && status == 0 ? "PASSED" : "FAILED");
	return 0;
}

static int usb_image_start(void)
{
	struct device_node *port = of_find_compatible_node(nullptr, nullptr, "zelvo,test-usb-port");
	struct device_node *phy = of_find_compatible_node(nullptr, nullptr, "zelvo,test-usb-phy");
	unsigned int n = 0;

	for (auto &h : hcs) {
		if (!h.dev)
			continue;
		usb_image_check(h.dev, h.final_calls);
		n++;
	}
	pr_info("usb: %u host controllers\n", n);

	if (!port || !phy || platform_driver_register(&usb_image_port_driver) ||
	    platform_driver_register(&usb_image_phy_driver) || !of_platform_device_create(port, nullptr, nullptr) ||
	    !of_platform_device_create(phy, nullptr, nullptr)) {
		pr_info("test usb: no test port\n");
		return 0;
	}
	image_run_in_thread("usb-test", usb_image_run);
	return 0;
}
late_initcall(usb_image_start);
