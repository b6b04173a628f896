// Taking USB host controllers over from boot firmware before their drivers
// bind: firmware may still own a controller through its legacy-support
// semaphore and leave it running with interrupts and SMIs on. The final
// fix-up of every USB host controller asks for ownership, stops the
// controller and silences it. Beside it, the chipset workarounds USB host
// drivers call. Controller registers are little-endian.
#include <zelvo/usb/handoff.h>
#include <zelvo/delay.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/io.h>
#include <zelvo/ioport.h>
#include <zelvo/module.h>
#include <zelvo/of.h>
#include <zelvo/pci.h>
#include <zelvo/printk.h>
#include <zelvo/spinlock.h>
#include <zelvo/timekeeping.h>
#include <arch/barrier.h>
#include <arch/io.h>

// ---- Register access ----

static u32 hc_readl(void *base, unsigned long off) { return in_le32((volatile u32 *)((u8 *)base + off)); }
static void hc_writel(u32 v, void *base, unsigned long off) { out_le32((volatile u32 *)((u8 *)base + off), v); }
static u8 hc_readb(void *base, unsigned long off) { return in_8((volatile u8 *)base + off); }

// Processor I/O ports, reached through the window at isa_io_base; a read
// that nothing answers gives all ones.
static volatile u8 *port_addr(unsigned long port) { return (volatile u8 *)(isa_io_base + port); }
static u16 port_inw(unsigned long port) { return pio_in_le16((volatile u16 *)port_addr(port)); }
static void port_outw(u16 v, unsigned long port) { out_le16((volatile u16 *)port_addr(port), v); }
static u32 port_inl(unsigned long port) { return pio_in_le32((volatile u32 *)port_addr(port)); }
static void port_outl(u32 v, unsigned long port) { out_le32((volatile u32 *)port_addr(port), v); }
// The chipset's index/data pair wants a pause after each access.
static u8 port_inb_p(unsigned long port)
{
	u8 v = pio_in_8(port_addr(port));

	udelay(1);
	return v;
}
static void port_outb_p(u8 v, unsigned long port)
{
	out_8(port_addr(port), v);
	udelay(1);
}

// Polls a register every delay_us until (value & mask) == done, for at most wait_us.
static int hc_handshake(void *reg, u32 mask, u32 done, int wait_us, int delay_us)
{
	// The register is read before the budget is tested, so one last read follows the final delay.
	// With 32000 and 125 that is up to 256 delays and 257 reads. Just the delays are counted, so
	// the real wait runs somewhat longer.
	for (;;) {
		if ((in_le32((volatile u32 *)reg) & mask) == done)
			return 0;
		if (wait_us <= 0)
			return -ETIMEDOUT;
		udelay(delay_us);
		wait_us -= delay_us;
	}
}

// ---- UHCI ----

#define UHCI_USBLEGSUP 0xc0
// Shares no bit with UHCI_USBLEGSUP_ANY_SET, so writing it as a whole word also zeroes every bit
// that uhci_check_and_reset_hc takes as a sign of firmware use.
#define UHCI_USBLEGSUP_RWC 0x8f00
#define UHCI_USBLEGSUP_ANY_SET 0x20bf
#define UHCI_USBCMD 0
#define UHCI_USBINTR 4
#define UHCI_USBCMD_RUN 0x0001
#define UHCI_USBCMD_HCRESET 0x0002
#define UHCI_USBCMD_EGSM 0x0008
#define UHCI_USBCMD_CONFIGURE 0x0040
#define UHCI_USBINTR_RESUME 0x0002

void uhci_reset_hc(struct pci_dev *pdev, unsigned long base)
{
	// Clears the status bits firmware left and stops routing legacy
	// keyboard and mouse traffic through SMIs.
	pci_write_config_word(pdev, UHCI_USBLEGSUP, UHCI_USBLEGSUP_RWC);
	// The reset bit clears itself once the controller is done. The barrier keeps the write ahead
	// of the delay, so the 5 us count from the reset and not from some earlier moment.
	port_outw(UHCI_USBCMD_HCRESET, base + UHCI_USBCMD);
	mb();
	udelay(5);
	if (port_inw(base + UHCI_USBCMD) & UHCI_USBCMD_HCRESET)
		dev_warn(&pdev->dev, "HCRESET not completed yet!\n");
	// Done even when the reset bit is still set: whatever the reset achieved, interrupt enables
	// and the run bit are written to zero.
	port_outw(0, base + UHCI_USBINTR);
	port_outw(0, base + UHCI_USBCMD);
}
EXPORT_SYMBOL_GPL(uhci_reset_hc);

// Returns 1 when the controller was reset and 0 when it was left as found. It is left alone if the
// legacy bits are clear, it is stopped, configured and in global suspend, and no interrupt but
// resume is enabled. A command of 0x0048 with interrupts 0x0002 stays; 0x0049 has the run bit and
// is reset.
int uhci_check_and_reset_hc(struct pci_dev *pdev, unsigned long base)
{
	u16 legsup, cmd, intr;

	pci_read_config_word(pdev, UHCI_USBLEGSUP, &legsup);
	if (legsup & UHCI_USBLEGSUP_ANY_SET)
		goto reset;
	cmd = port_inw(base + UHCI_USBCMD);
	if ((cmd & UHCI_USBCMD_RUN) || !(cmd & UHCI_USBCMD_CONFIGURE) || !(cmd & UHCI_USBCMD_EGSM))
		goto reset;
	intr = port_inw(base + UHCI_USBINTR);
	if (intr & ~UHCI_USBINTR_RESUME)
		goto reset;
	return 0;
reset:
	uhci_reset_hc(pdev, base);
	return 1;
}
EXPORT_SYMBOL_GPL(uhci_check_and_reset_hc);

static void handoff_uhci(struct pci_dev *pdev)
{
	unsigned long base = 0;
	u16 cmd;

	pci_read_config_word(pdev, PCI_COMMAND, &cmd);
	// With I/O decoding off the controller does not answer at its ports, so there is nothing to
	// reach.
	if (!(cmd & PCI_COMMAND_IO))
		return;
	// The first I/O BAR is taken whatever its number. A start of 0 counts as unassigned and skips
	// the controller.
	for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
		if (pci_resource_flags(pdev, i) & IORESOURCE_IO) {
			base = pci_resource_start(pdev, i);
			break;
		}
	}
	if (base)
		uhci_check_and_reset_hc(pdev, base);
}

// Maps BAR 0 when it has a start and memory decoding is on.
static void *map_bar0(struct pci_dev *pdev, unsigned long len)
{
	u16 cmd;

	pci_read_config_word(pdev, PCI_COMMAND, &cmd);
	if (!pci_resource_start(pdev, 0) || !(cmd & PCI_COMMAND_MEMORY))
		return nullptr;
	// A failed mapping looks the same to callers as a BAR that is switched off: null, and nothing
	// to unmap. Otherwise the caller owns the mapping and must iounmap it.
	return ioremap(pci_resource_start(pdev, 0), len);
}

// ---- OHCI ----

#define OHCI_CONTROL 0x04
#define OHCI_CMDSTATUS 0x08
#define OHCI_INTRENABLE 0x10
#define OHCI_INTRDISABLE 0x14
#define OHCI_FMINTERVAL 0x34
#define OHCI_HCR 0x01
#define OHCI_OCR 0x08
#define OHCI_CTRL_IR 0x100
#define OHCI_CTRL_RWC 0x200
#define OHCI_INTR_OC 0x40000000

static void handoff_ohci(struct pci_dev *pdev)
{
	// This controller loses its frame settings when the interval register is touched.
	bool keep_fminterval = pdev->vendor == 0x10b9 && pdev->device == 0x5237;
	u32 control, fminterval = 0;
	void *base = map_bar0(pdev, pci_resource_len(pdev, 0));
	int cnt;

	if (!base)
		return;
	// This snapshot from before the hand-off also supplies the remote-wakeup bit written back
	// further down.
	control = hc_readl(base, OHCI_CONTROL);
	if (control & OHCI_CTRL_IR) {
		int wait_ms = 500;

		// The interrupt routing bit means firmware gets this controller's interrupts as SMIs. The
		// ownership-change interrupt must be enabled before the request is raised, since it is
		// what tells the firmware's handler to let go.
		hc_writel(OHCI_INTR_OC, base, OHCI_INTRENABLE);
		hc_writel(OHCI_OCR, base, OHCI_CMDSTATUS);
		// At most 50 sleeps of 10 ms. Running out of time just logs: the control write below
		// clears the routing bit anyway.
		while (wait_ms > 0 && (hc_readl(base, OHCI_CONTROL) & OHCI_CTRL_IR)) {
			wait_ms -= 10;
			msleep(10);
		}
		if (hc_readl(base, OHCI_CONTROL) & OHCI_CTRL_IR)
			dev_warn(&pdev->dev, "OHCI: BIOS handoff failed (BIOS bug?) %08x\n",
				 hc_readl(base, OHCI_CONTROL));
	}

	// Comes after the hand-off because firmware needs its interrupt to answer the request.
	hc_writel(0xffffffff, base, OHCI_INTRDISABLE);
	// Keep only remote-wakeup-connected; the functional state becomes reset.
	hc_writel(control & OHCI_CTRL_RWC, base, OHCI_CONTROL);
	// Reading back pushes the posted write out to the controller before the reset is issued.
	hc_readl(base, OHCI_CONTROL);

	// The software reset puts the frame interval back to its default, losing firmware's tuned
	// value, so it is saved here and restored afterwards.
	if (!keep_fminterval)
		fminterval = hc_readl(base, OHCI_FMINTERVAL);
	hc_writel(OHCI_HCR, base, OHCI_CMDSTATUS);
	// The reset bit clears itself when the reset ends. The wait is bounded at 30 us, and the code
	// goes on either way.
	for (cnt = 30; cnt > 0; cnt--) {
		if (!(hc_readl(base, OHCI_CMDSTATUS) & OHCI_HCR))
			break;
		udelay(1);
	}
	if (!keep_fminterval)
		hc_writel(fminterval, base, OHCI_FMINTERVAL);
	iounmap(base);
}

// ---- EHCI ----

#define EHCI_HCC_PARAMS 0x08
#define EHCI_USBCMD 0x00
#define EHCI_USBSTS 0x04
#define EHCI_USBINTR 0x08
#define EHCI_CONFIGFLAG 0x40
#define EHCI_USBCMD_RUN 0x1
#define EHCI_USBSTS_HALTED 0x1000
#define EHCI_USBSTS_ALL 0x3f
#define EHCI_USBLEGSUP_BIOS 0x10000
#define EHCI_CAP_LEGACY 1
#define EHCI_CAP_WALK_MAX 63
#define EHCI_CAP_MIN_OFFSET 0x40

static void ehci_bios_handoff(struct pci_dev *pdev, void *op, int offset, u32 cap)
{
	bool tried = false;

	// In this dword bit 16 is firmware's semaphore and bit 24 the OS one. They sit in separate
	// bytes, offset + 2 and offset + 3, so byte writes change one without disturbing the other.
	if (cap & EHCI_USBLEGSUP_BIOS) {
		int wait_ms = 1000;

		tried = true;
		// The OS semaphore: firmware should answer by dropping its own.
		pci_write_config_byte(pdev, offset + 3, 1);
		// Up to 100 reads, 10 ms apart, refreshing cap until firmware's bit drops.
		while ((cap & EHCI_USBLEGSUP_BIOS) && wait_ms > 0) {
			msleep(10);
			wait_ms -= 10;
			pci_read_config_dword(pdev, offset, &cap);
		}
		if (cap & EHCI_USBLEGSUP_BIOS) {
			dev_warn(&pdev->dev, "EHCI: BIOS handoff failed (BIOS bug?) %08x\n", cap);
			// Firmware did not answer within the second, so its semaphore is cleared by force and
			// the hand-off carries on.
			pci_write_config_byte(pdev, offset + 2, 0);
		}
	}
	// No legacy SMIs, whoever owns it now.
	pci_write_config_dword(pdev, offset + 4, 0);
	// Firmware that owned it may have routed the ports to itself.
	if (tried && op)
		hc_writel(0, op, EHCI_CONFIGFLAG);
}

static void handoff_ehci(struct pci_dev *pdev)
{
	unsigned long len = pci_resource_len(pdev, 0);
	void *base = map_bar0(pdev, len), *op;
	unsigned int caplength;
	int offset, count;

	if (!base)
		return;
	// The first byte of the BAR is the length of the capability registers, and so the distance to
	// the operational ones. With 0x20, the highest register written here ends at 0x20 + 0x40 + 4 =
	// 0x64, the smallest BAR length that passes the check below.
	caplength = hc_readb(base, 0);
	op = (u8 *)base + caplength;
	// A CAPLENGTH that puts the operational registers past the BAR would
	// have us write whatever lies beyond: only the ownership is taken then.
	if (caplength + EHCI_CONFIGFLAG + 4 > len) {
		dev_warn(&pdev->dev, "EHCI: operational registers past the end of BAR 0\n");
		op = nullptr;
	}
	// Bits 8 to 15 point to the first extended capability. The offset is into PCI configuration
	// space, not into the BAR, and 0 means there is none.
	offset = (hc_readl(base, EHCI_HCC_PARAMS) >> 8) & 0xff;
	// This controller's pointer leads nowhere useful.
	if (pdev->vendor == 0x0014 && pdev->device == 0x7a14)
		offset = 0;

	// Between 0x40 and 0xff there are just 48 dword slots, so a chain that does not repeat ends
	// well before 63 steps. A chain that loops is cut off by the count.
	for (count = 0; offset && count < EHCI_CAP_WALK_MAX; count++) {
		u32 cap;

		// Capabilities follow the standard header; a pointer into the
		// header (whose registers the hand-off would overwrite) or off the
		// dword grid (which configuration access refuses) ends the chain.
		if (offset < EHCI_CAP_MIN_OFFSET || pci_read_config_dword(pdev, offset, &cap)) {
			// Zeroing the offset marks the chain as ended, which keeps the loop message after the
			// walk from being printed.
			offset = 0;
			break;
		}
		switch (cap & 0xff) {
		case EHCI_CAP_LEGACY:
			ehci_bios_handoff(pdev, op, offset, cap);
			break;
		case 0:
			dev_warn(&pdev->dev, "EHCI: unrecognized capability %02x\n", 0);
			// The continue belongs to the for loop: it skips the next-pointer step, and the zero
			// offset then ends the walk.
			offset = 0;
			continue;
		default:
			dev_warn(&pdev->dev, "EHCI: unrecognized capability %02x\n", cap & 0xff);
			break;
		}
		// The link comes from the dword as read before the hand-off, since ehci_bios_handoff works
		// on its own copy of cap.
		offset = (cap >> 8) & 0xff;
	}
	// Still non-zero only when the count ran out.
	if (offset)
		_dev_printk(KERN_DEBUG, &pdev->dev, "EHCI: capability loop?\n");

	if (!op)
		goto unmap;
	// A controller that is already halted needs no stop, just the silencing below.
	if (!(hc_readl(op, EHCI_USBSTS) & EHCI_USBSTS_HALTED)) {
		hc_writel(hc_readl(op, EHCI_USBCMD) & ~EHCI_USBCMD_RUN, op, EHCI_USBCMD);
		// A controller may take 16 microframes of 125 us to halt, which is 2 ms, and 20 rounds of
		// 100 us cover that. All ones means it no longer answers, so waiting on is pointless.
		for (int i = 0; i < 20; i++) {
			u32 sts;

			hc_writel(EHCI_USBSTS_ALL, op, EHCI_USBSTS);
			udelay(100);
			sts = hc_readl(op, EHCI_USBSTS);
			if (sts == ~0u || (sts & EHCI_USBSTS_HALTED))
				break;
		}
	}
	hc_writel(0, op, EHCI_USBINTR);
	// Status bits are cleared by writing ones. This comes after the interrupt enables are off, so
	// no old event is left pending for the driver.
	hc_writel(EHCI_USBSTS_ALL, op, EHCI_USBSTS);
unmap:
	iounmap(base);
}

// ---- xHCI ----

#define XHCI_HCC_PARAMS1 0x10
#define XHCI_EXT_CAPS_LEGACY 1
#define XHCI_HC_BIOS_OWNED 0x10000
#define XHCI_HC_OS_OWNED 0x1000000
#define XHCI_LEGACY_CONTROL_OFFSET 4
// A mask of the bits to keep, despite the name: it is ANDed with the control dword, and the bits
// missing from it, the SMI enables among them, become zero.
#define XHCI_LEGACY_DISABLE_SMI 0x000e1fee
// Event bits that are cleared by writing ones, so they are ORed into the value.
#define XHCI_LEGACY_SMI_EVENTS 0xe0000000
#define XHCI_USBCMD 0x00
#define XHCI_USBSTS 0x04
#define XHCI_STS_CNR 0x800
#define XHCI_STS_HALT 0x1
// Bits 0, 2, 3 and 10: run, and the interrupt enables in the command register. Clearing them in
// one write stops and silences the controller together.
#define XHCI_CMD_STOP_BITS 0x40d
#define XHCI_HALT_WAIT_US 32000

// The offset of the legacy-support capability, 0 when there is none. A
// pointer past the BAR ends the walk there: the caller refuses it.
static unsigned long xhci_find_legacy_cap(void *base, unsigned long len)
{
	unsigned long offset;
	u32 hcc;

	// A BAR too short to hold HCCPARAMS1 has no capabilities to walk.
	if (len < XHCI_HCC_PARAMS1 + 4)
		return 0;
	// All ones is what a controller that has dropped off the bus returns, so it is not taken for a
	// pointer.
	hcc = hc_readl(base, XHCI_HCC_PARAMS1);
	if (hcc == ~0u)
		return 0;
	// The upper half counts dwords from the start of the BAR: 0x0200 there gives byte offset
	// 0x800.
	offset = (unsigned long)(hcc >> 16) << 2;
	if (!offset)
		return 0;
	// Needs no step limit. Links are relative and at least 4 bytes forward, so the offset grows
	// each round until the list ends or the BAR does.
	for (;;) {
		u32 val;

		if (offset + 4 > len)
			return offset;
		val = hc_readl(base, offset);
		if (val == ~0u)
			return 0;
		if ((val & 0xff) == XHCI_EXT_CAPS_LEGACY)
			return offset;
		// A link of 4 found at 0x800 leads to 0x800 + 16 = 0x810.
		unsigned long next = ((val >> 8) & 0xff) << 2;
		if (!next)
			return 0;
		offset += next;
	}
}

static void handoff_xhci(struct pci_dev *pdev)
{
	unsigned long len = pci_resource_len(pdev, 0), off;
	unsigned int caplength;
	void *base, *op;
	u32 val;

	if (!len)
		return;
	base = map_bar0(pdev, len);
	if (!base)
		return;
	off = xhci_find_legacy_cap(base, len);
	if (off) {
		// The walk left the BAR, so the list cannot be believed. The controller is given up
		// altogether, without trying to stop it.
		if (off + 4 > len) {
			dev_warn(&pdev->dev, "xHCI controller failing to respond");
			goto unmap;
		}
		val = hc_readl(base, off);
		// These hang when asked politely; take them without asking.
		if ((pdev->vendor == 0x104c && pdev->device == 0x8241) ||
		    (pdev->vendor == 0x1912 && pdev->device == 0x0014)) {
			// Sets the OS bit and drops firmware's in a single write, with no wait for an answer.
			hc_writel((val | XHCI_HC_OS_OWNED) & ~XHCI_HC_BIOS_OWNED, base, off);
		} else if (val & XHCI_HC_BIOS_OWNED) {
			hc_writel(val | XHCI_HC_OS_OWNED, base, off);
			// Waits up to a second for firmware to drop its bit. On failure the bit is cleared by
			// force and the hand-off goes on.
			if (hc_handshake((u8 *)base + off, XHCI_HC_BIOS_OWNED, 0, 1000000, 10)) {
				dev_warn(&pdev->dev, "xHCI BIOS handoff failed (BIOS bug ?) %08x\n", val);
				hc_writel(val & ~XHCI_HC_BIOS_OWNED, base, off);
			}
		}
		// The SMI control dword follows the ownership dword and needs its own bounds check, as the
		// earlier one covered just the first 4 bytes. It is rewritten whether or not firmware
		// claimed ownership.
		if (off + XHCI_LEGACY_CONTROL_OFFSET + 4 <= len) {
			val = hc_readl(base, off + XHCI_LEGACY_CONTROL_OFFSET);
			val = (val & XHCI_LEGACY_DISABLE_SMI) | XHCI_LEGACY_SMI_EVENTS;
			hc_writel(val, base, off + XHCI_LEGACY_CONTROL_OFFSET);
		}
	}

	if (pdev->vendor == 0x8086)
		usb_enable_intel_xhci_ports(pdev);

	caplength = hc_readb(base, 0);
	op = (u8 *)base + caplength;
	// Operational registers past the BAR are not the controller's to stop.
	if (caplength + XHCI_USBSTS + 4 > len) {
		dev_warn(&pdev->dev, "xHCI operational registers past the end of BAR 0\n");
		goto unmap;
	}
	// While controller-not-ready is set, the command register must not be written, so this wait
	// comes before the stop. After 5 seconds it logs and tries regardless.
	if (hc_handshake((u8 *)op + XHCI_USBSTS, XHCI_STS_CNR, 0, 5000000, 10))
		dev_warn(&pdev->dev, "xHCI HW not ready after 5 sec (HC bug?) status = 0x%x\n",
			 hc_readl(op, XHCI_USBSTS));
	hc_writel(hc_readl(op, XHCI_USBCMD) & ~XHCI_CMD_STOP_BITS, op, XHCI_USBCMD);
	// The run bit only asks for a stop; the halted bit shows that it happened. A timeout is logged
	// and nothing more.
	if (hc_handshake((u8 *)op + XHCI_USBSTS, XHCI_STS_HALT, XHCI_STS_HALT, XHCI_HALT_WAIT_US, 125))
		dev_warn(&pdev->dev, "xHCI HW did not halt within %d usec status = 0x%x\n", XHCI_HALT_WAIT_US,
			 hc_readl(op, XHCI_USBSTS));
// Every exit after a successful mapping passes here, so the mapping is not leaked.
unmap:
	iounmap(base);
}

#define USB_INTEL_XUSB2PR 0xd0
#define USB_INTEL_USB2PRM 0xd4
#define USB_INTEL_USB3_PSSEN 0xd8
#define USB_INTEL_USB3PRM 0xdc

void usb_enable_intel_xhci_ports(struct pci_dev *xhci_pdev)
{
	struct pci_dev *companion = nullptr;
	bool intel_ehci = false;
	u32 ports;

	// This laptop's firmware routes the ports itself and breaks if we do.
	if (xhci_pdev->subsystem_vendor == 0x104d && xhci_pdev->subsystem_device == 0x90a8)
		return;
	// Each call drops the reference on the device passed in and returns the next one with a new
	// reference. Leaving early therefore needs an explicit put, while running to the end leaves
	// nothing held.
	while ((companion = pci_get_class(PCI_CLASS_SERIAL_USB_EHCI, companion))) {
		if (companion->vendor == 0x8086) {
			intel_ehci = true;
			pci_dev_put(companion);
			break;
		}
	}
	// Ports are switched over just when an EHCI controller of the same vendor exists, as that is
	// what they would be taken from.
	if (!intel_ehci)
		return;
	// The two PRM registers say which ports may be switched, and their contents are copied
	// unchanged. SuperSpeed is enabled first, then the USB 2.0 lines are routed to xHCI.
	pci_read_config_dword(xhci_pdev, USB_INTEL_USB3PRM, &ports);
	pci_write_config_dword(xhci_pdev, USB_INTEL_USB3_PSSEN, ports);
	pci_read_config_dword(xhci_pdev, USB_INTEL_USB3_PSSEN, &ports);
	pci_read_config_dword(xhci_pdev, USB_INTEL_USB2PRM, &ports);
	pci_write_config_dword(xhci_pdev, USB_INTEL_XUSB2PR, ports);
	pci_read_config_dword(xhci_pdev, USB_INTEL_XUSB2PR, &ports);
}
EXPORT_SYMBOL_GPL(usb_enable_intel_xhci_ports);

void usb_disable_xhci_ports(struct pci_dev *xhci_pdev)
{
	// The reverse of usb_enable_intel_xhci_ports: zero in both registers turns SuperSpeed off and
	// routes no USB 2.0 port to xHCI. It does not look for an EHCI controller first.
	pci_write_config_dword(xhci_pdev, USB_INTEL_USB3_PSSEN, 0x0);
	pci_write_config_dword(xhci_pdev, USB_INTEL_XUSB2PR, 0x0);
}
EXPORT_SYMBOL_GPL(usb_disable_xhci_ports);

// ---- The fix-up ----

void usb_host_handoff_fixup(struct pci_dev *pdev)
{
	// The low byte of the class code is the programming interface: 0x00 UHCI, 0x10 OHCI, 0x20
	// EHCI, 0x30 xHCI.
	unsigned int interface = pdev->class_code & 0xff;

	// This bridge's controllers are not ours to touch.
	if (pdev->vendor == 0x184e)
		return;
	// Behind this root complex the controller's firmware is loaded later by the host.
	if (pdev->vendor == 0x1106 && pdev->device == 0x3483) {
		struct device_node *np = pdev->bus ? pdev->bus->dev.of_node : nullptr;

		if (np && np->parent && of_device_is_compatible(np->parent, "brcm,bcm2711-pcie"))
			return;
	}
	// Other interfaces, such as a USB device controller, leave before the enable and so stay
	// untouched.
	if (interface != 0x00 && interface != 0x10 && interface != 0x20 && interface != 0x30)
		return;
	// The hand-offs reach registers through the BARs and skip a controller whose decoding is off,
	// so the device has to be enabled first.
	if (pci_enable_device(pdev) < 0) {
		dev_warn(&pdev->dev, "Can't enable PCI device, BIOS handoff failed.\n");
		return;
	}
	switch (interface) {
	case 0x00:
		handoff_uhci(pdev);
		break;
	case 0x10:
		handoff_ohci(pdev);
		break;
	case 0x20:
		handoff_ehci(pdev);
		break;
	default:
		handoff_xhci(pdev);
		break;
	}
	// Balances the enable above, leaving it to the driver to enable the device for itself when it
	// binds.
	pci_disable_device(pdev);
}
// The shift of 8 drops the interface byte from the match, so one entry catches every USB function
// and the fix-up sorts them itself.
DECLARE_PCI_FIXUP_CLASS_FINAL(PCI_ANY_ID, PCI_ANY_ID, PCI_CLASS_SERIAL_USB, 8, usb_host_handoff_fixup);

// ---- AMD chipsets ----

struct amd_chipset_info amd_chipset;
// Guards amd_chipset and the index/data port pairs used by the PLL code. The quirk tests read the
// chipset fields without it: their own probe has just raised probe_count, so the fields stay put
// until the matching usb_amd_dev_put.
static DEFINE_SPINLOCK(amd_lock);

// The south bridge's generation from its SMBus function; false when there is none.
static bool amd_find_south_bridge(struct amd_chipset_info *info)
{
	struct pci_dev *dev;
	u8 rev;

	// On success info owns a reference to the SMBus function. A known function with a revision
	// outside the ranges still succeeds, as unknown: for the first device 0x3a gives generation 2,
	// while 0x25 gives unknown.
	info->sb_gen = AMD_SB_GEN_NONE;
	dev = pci_get_device(0x1002, 0x4385, nullptr);
	if (dev) {
		rev = dev->revision;
		if (rev >= 0x10 && rev <= 0x1f)
			info->sb_gen = AMD_SB_GEN_1;
		else if (rev >= 0x30 && rev <= 0x3f)
			info->sb_gen = AMD_SB_GEN_2;
		else if (rev >= 0x40 && rev <= 0x4f)
			info->sb_gen = AMD_SB_GEN_3;
		else
			info->sb_gen = AMD_SB_GEN_UNKNOWN;
	} else {
		dev = pci_get_device(0x1022, 0x780b, nullptr);
		if (dev) {
			rev = dev->revision;
			if (rev >= 0x11 && rev <= 0x14)
				info->sb_gen = AMD_SB_GEN_4;
			else if (rev >= 0x15 && rev <= 0x18)
				info->sb_gen = AMD_SB_GEN_5;
			else if (rev >= 0x39 && rev <= 0x3a)
				info->sb_gen = AMD_SB_GEN_6;
			else
				info->sb_gen = AMD_SB_GEN_UNKNOWN;
		} else {
			dev = pci_get_device(0x1022, 0x145c, nullptr);
			if (!dev)
				return false;
			rev = dev->revision;
			info->sb_gen = AMD_SB_GEN_7;
		}
	}
	info->smbus_dev = dev;
	info->sb_rev = rev;
	return true;
}

// Finds the chipset once; every later caller only counts itself in.
static void usb_amd_find_chipset_info(void)
{
	struct amd_chipset_info info = {};
	unsigned long flags;

	spin_lock_irqsave(&amd_lock, flags);
	if (amd_chipset.probe_count > 0) {
		amd_chipset.probe_count++;
		spin_unlock_irqrestore(&amd_lock, flags);
		return;
	}
	// The search runs unlocked on a local copy, so two first callers may both search. The second
	// look at probe_count decides whose result is kept.
	spin_unlock_irqrestore(&amd_lock, flags);

	if (amd_find_south_bridge(&info)) {
		switch (info.sb_gen) {
		case AMD_SB_GEN_2:
			// Within generation 2, revision 0x3b still needs the fix and 0x3c does not.
			info.need_pll_quirk = info.sb_rev <= 0x3b;
			break;
		case AMD_SB_GEN_3:
		case AMD_SB_GEN_4:
		case AMD_SB_GEN_5:
			info.need_pll_quirk = true;
			break;
		default:
			info.need_pll_quirk = false;
			break;
		}
		// Just the PLL code uses the SMBus device, so without the quirk its reference is dropped
		// at once. Generation and revision stay for the other tests.
		if (!info.need_pll_quirk) {
			pci_dev_put(info.smbus_dev);
			info.smbus_dev = nullptr;
		} else {
			// Tried in this order, and the first match wins. If none is present nb_type stays 0
			// and the PLL code changes the south bridge alone.
			info.nb_dev = pci_get_device(0x1022, 0x9601, nullptr);
			if (info.nb_dev) {
				info.nb_type = 1;
			} else {
				info.nb_dev = pci_get_device(0x1022, 0x1510, nullptr);
				if (info.nb_dev) {
					info.nb_type = 2;
				} else {
					info.nb_dev = pci_get_device(0x1022, 0x9600, nullptr);
					if (info.nb_dev)
						info.nb_type = 3;
				}
			}
			printk(KERN_DEBUG "QUIRK: Enable AMD PLL fix\n");
		}
	}

	spin_lock_irqsave(&amd_lock, flags);
	if (amd_chipset.probe_count > 0) {
		// Someone else committed while we looked: theirs stands.
		amd_chipset.probe_count++;
		spin_unlock_irqrestore(&amd_lock, flags);
		// The losing search gives back the references it took; the committed copy holds its own.
		pci_dev_put(info.nb_dev);
		pci_dev_put(info.smbus_dev);
		return;
	}
	// Set even when no south bridge was found, so a negative result is remembered too and later
	// callers do not search again.
	info.probe_count = 1;
	amd_chipset = info;
	spin_unlock_irqrestore(&amd_lock, flags);
}

int usb_hcd_amd_remote_wakeup_quirk(struct pci_dev *pdev)
{
	// Each call counts as a probe, here and in the other quirk tests, so each must be balanced by
	// one usb_amd_dev_put.
	usb_amd_find_chipset_info();
	return amd_chipset.sb_gen == AMD_SB_GEN_6 || amd_chipset.sb_gen == AMD_SB_GEN_7;
}
EXPORT_SYMBOL_GPL(usb_hcd_amd_remote_wakeup_quirk);

int usb_amd_hang_symptom_quirk(struct pci_dev *pdev)
{
	usb_amd_find_chipset_info();
	return amd_chipset.sb_gen == AMD_SB_GEN_1 ||
	       (amd_chipset.sb_gen == AMD_SB_GEN_2 && (amd_chipset.sb_rev == 0x3a || amd_chipset.sb_rev == 0x3b));
}
EXPORT_SYMBOL_GPL(usb_amd_hang_symptom_quirk);

int usb_amd_prefetch_quirk(struct pci_dev *pdev)
{
	usb_amd_find_chipset_info();
	return amd_chipset.sb_gen == AMD_SB_GEN_3;
}
EXPORT_SYMBOL_GPL(usb_amd_prefetch_quirk);

bool usb_amd_quirk_pll_check(struct pci_dev *pdev)
{
	usb_amd_find_chipset_info();
	// When true, the committed info also holds the SMBus device that usb_amd_quirk_pll may need.
	return amd_chipset.need_pll_quirk;
}
EXPORT_SYMBOL_GPL(usb_amd_quirk_pll_check);

#define AMD_PM_INDEX_PORT 0xcd6
#define AMD_PM_DATA_PORT 0xcd7
#define AMD_NB_INDEX 0xe0
#define AMD_NB_DATA 0xe4

static void amd_nb_write_index(struct pci_dev *nb, u32 index) { pci_write_config_dword(nb, AMD_NB_INDEX, index); }

// Turns the PLL's power saving off for the first isochronous user and
// back on after the last one.
static void usb_amd_quirk_pll(bool disable)
{
	unsigned long flags;
	u32 addr, val;

	spin_lock_irqsave(&amd_lock, flags);
	if (disable) {
		// Hardware is touched just on the 0 to 1 and 1 to 0 steps. For disable, disable, enable,
		// enable the count goes 1, 2, 1, 0, and the first and last calls alone reach the
		// registers.
		if (++amd_chipset.isoc_reqs > 1)
			goto out;
	} else {
		// An enable without its disable has nothing to undo.
		if (amd_chipset.isoc_reqs == 0 || --amd_chipset.isoc_reqs > 0)
			goto out;
	}

	if (amd_chipset.sb_gen == AMD_SB_GEN_3 || amd_chipset.sb_gen == AMD_SB_GEN_4 ||
	    amd_chipset.sb_gen == AMD_SB_GEN_5) {
		u32 low, high;

		// The address of the register pair is itself read a byte at a time: a high byte of 0x08
		// and a low byte of 0x10 give 0x0810. Selecting and reading must not be interleaved with
		// another user of these ports, hence the lock.
		port_outb_p(0xe0, AMD_PM_INDEX_PORT);
		low = port_inb_p(AMD_PM_DATA_PORT);
		port_outb_p(0xe1, AMD_PM_INDEX_PORT);
		high = port_inb_p(AMD_PM_DATA_PORT);
		addr = high << 8 | low;
	} else if (amd_chipset.sb_gen == AMD_SB_GEN_2 && amd_chipset.sb_rev <= 0x3b) {
		pci_read_config_dword(amd_chipset.smbus_dev, 0xf0, &addr);
	} else {
		goto out;
	}
	// addr selects a register and addr + 4 carries its data. The first pair of writes stores 0x40
	// in register 0x30; then register 0x34 is selected and modified in place.
	port_outl(0x30, addr);
	port_outl(0x40, addr + 4);
	port_outl(0x34, addr);
	val = port_inl(addr + 4);
	// The two directions mirror each other: a value of 0x008 becomes 0x210 on disable and 0x008
	// again on enable.
	if (disable)
		val = (val & ~0x08u) | 0x210;
	else
		val = (val | 0x08) & ~0x210u;
	port_outl(val, addr + 4);

	if (amd_chipset.nb_type == 1 || amd_chipset.nb_type == 3) {
		struct pci_dev *nb = amd_chipset.nb_dev;

		// The index write selects what the data register shows, so it must come before each
		// read-modify-write.
		amd_nb_write_index(nb, 0x10040);
		pci_read_config_dword(nb, AMD_NB_DATA, &val);
		// 0x1219 is 0x210 and 0x1009 together: both settings are wiped before one is put in, so no
		// bit of the opposite state survives.
		val &= ~0x1219u;
		val |= disable ? 0x210 : 0x1009;
		pci_write_config_dword(nb, AMD_NB_DATA, val);

		amd_nb_write_index(nb, 0x10002);
		pci_read_config_dword(nb, AMD_NB_DATA, &val);
		if (disable)
			val &= ~0x100u;
		else
			val |= 0x100;
		pci_write_config_dword(nb, AMD_NB_DATA, val);
	} else if (amd_chipset.nb_type == 2) {
		// This type has two registers with the same layout, and bits 7 to 12 of both are cleared
		// or set as a block.
		static const u32 indexes[] = {0x01100012, 0x01100013};

		for (u32 index : indexes) {
			amd_nb_write_index(amd_chipset.nb_dev, index);
			pci_read_config_dword(amd_chipset.nb_dev, AMD_NB_DATA, &val);
			if (disable)
				val &= ~0x1f80u;
			else
				val |= 0x1f80;
			pci_write_config_dword(amd_chipset.nb_dev, AMD_NB_DATA, val);
		}
	}
out:
	spin_unlock_irqrestore(&amd_lock, flags);
}

// Must be paired with usb_amd_quirk_pll_enable, as the calls are counted. The lock saves the
// interrupt state, so callers may have interrupts off.
void usb_amd_quirk_pll_disable(void) { usb_amd_quirk_pll(true); }
EXPORT_SYMBOL_GPL(usb_amd_quirk_pll_disable);

void usb_amd_quirk_pll_enable(void) { usb_amd_quirk_pll(false); }
EXPORT_SYMBOL_GPL(usb_amd_quirk_pll_enable);

void usb_amd_dev_put(void)
{
	struct pci_dev *nb, *smbus;
	unsigned long flags;

	spin_lock_irqsave(&amd_lock, flags);
	// A put without a probe has nothing to release.
	if (amd_chipset.probe_count == 0 || --amd_chipset.probe_count > 0) {
		spin_unlock_irqrestore(&amd_lock, flags);
		return;
	}
	// The pointers are copied out and the whole structure zeroed under the lock, so a new probe
	// sees either the old state or none. The references are dropped after unlocking, and the next
	// probe searches afresh.
	nb = amd_chipset.nb_dev;
	smbus = amd_chipset.smbus_dev;
	amd_chipset = {};
	spin_unlock_irqrestore(&amd_lock, flags);
	pci_dev_put(nb);
	pci_dev_put(smbus);
}
EXPORT_SYMBOL_GPL(usb_amd_dev_put);

void sb800_prefetch(struct device *dev, int on)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	u16 misc;

	// Bits 8 and 9 are switched together; the rest of the word is written back as read.
	pci_read_config_word(pdev, 0x50, &misc);
	if (on)
		pci_write_config_word(pdev, 0x50, misc | 0x0300);
	else
		pci_write_config_word(pdev, 0x50, misc & ~0x0300);
}
EXPORT_SYMBOL_GPL(sb800_prefetch);

#define AMD_PT_INDEX 0xe8
#define AMD_PT_DATA 0xe4

bool usb_amd_pt_check_port(struct device *device, int port)
{
	static const u8 signature[] = {0x78, 0x56, 0x34, 0x12};
	struct pci_dev *pdev = to_pci_dev(device);
	u16 reg;
	int bit;
	u8 value;

	// True means the port is disabled. A negative port, a missing signature or an unlisted device
	// gives false, so the port is treated as usable.
	if (port < 0)
		return false;
	// The table is reached through an index/data pair in configuration space. All four bytes must
	// match before its contents are believed.
	for (int i = 0; i < 4; i++) {
		pci_write_config_word(pdev, AMD_PT_INDEX, 0xa520 + i);
		pci_read_config_byte(pdev, AMD_PT_DATA, &value);
		if (value != signature[i])
			return false;
	}
	switch (pdev->device) {
	case 0x43b9:
	case 0x43ba:
		// One bit per port, running on into the next register: port 0 is bit 1 and port 6 is bit 7
		// of 0xb521, then port 7 is bit 0 of 0xb522.
		reg = port < 7 ? 0xb521 : 0xb522;
		bit = port < 7 ? port + 1 : port - 7;
		break;
	case 0x43bb:
		// Starts at bit 5: port 2 is bit 7 of 0xd520 and port 3 is bit 0 of 0xd521.
		reg = port < 3 ? 0xd520 : 0xd521;
		bit = port < 3 ? port + 5 : port - 3;
		break;
	case 0x43bc:
		// Starts at bit 4: port 3 is bit 7 of 0xd522 and port 4 is bit 0 of 0xd523.
		reg = port < 4 ? 0xd522 : 0xd523;
		bit = port < 4 ? port + 4 : port - 4;
		break;
	default:
		return false;
	}
	pci_write_config_word(pdev, AMD_PT_INDEX, reg);
	pci_read_config_byte(pdev, AMD_PT_DATA, &value);
	// A bit past the byte is a port the table does not enable.
	return bit >= 8 || !(value >> bit & 1);
}
EXPORT_SYMBOL_GPL(usb_amd_pt_check_port);

// ---- ASMedia ----

#define ASMT_CONTROL_REG 0xe0
#define ASMT_CONTROL_WRITE_BIT 0x02
#define ASMT_DATA_REG_LOW 0xf8
#define ASMT_DATA_REG_HIGH 0xfc

static int usb_asmedia_wait_write(struct pci_dev *pdev)
{
	u8 value;

	// Waits up to 1000 times 50 us, or 50 ms, for the chip to take the previous write.
	for (int i = 0; i < 1000; i++) {
		pci_read_config_byte(pdev, ASMT_CONTROL_REG, &value);
		// Tested before the write bit, because all ones also has that bit set and a dead device
		// would otherwise be polled to the timeout.
		if (value == 0xff) {
			dev_err(&pdev->dev, "%s: check_ready ERROR", "usb_asmedia_wait_write");
			return -EIO;
		}
		if (!(value & ASMT_CONTROL_WRITE_BIT))
			return 0;
		udelay(50);
	}
	dev_warn(&pdev->dev, "%s: check_write_ready timeout", "usb_asmedia_wait_write");
	return -ETIMEDOUT;
}

void usb_asmedia_modifyflowcontrol(struct pci_dev *pdev)
{
	// The result is not reported to the caller; a failed wait shows up just in the log. If the
	// second wait fails, the first pair has been sent and the second is dropped.
	if (usb_asmedia_wait_write(pdev))
		return;
	// Both data words must be in place before the write bit is set, since that bit hands them to
	// the chip.
	pci_write_config_dword(pdev, ASMT_DATA_REG_LOW, 0x10423);
	pci_write_config_dword(pdev, ASMT_DATA_REG_HIGH, 0xfa30);
	pci_write_config_byte(pdev, ASMT_CONTROL_REG, ASMT_CONTROL_WRITE_BIT);
	if (usb_asmedia_wait_write(pdev))
		return;
	// The data registers are reused, so they may be overwritten just after the wait has shown the
	// first pair was taken.
	pci_write_config_dword(pdev, ASMT_DATA_REG_LOW, 0xba);
	pci_write_config_dword(pdev, ASMT_DATA_REG_HIGH, 0);
	pci_write_config_byte(pdev, ASMT_CONTROL_REG, ASMT_CONTROL_WRITE_BIT);
}
EXPORT_SYMBOL_GPL(usb_asmedia_modifyflowcontrol);
