// Legacy serial ports: the 16550-compatible UARTs the device tree describes,
// recorded for the 8250 driver, and the early console on the firmware's
// standard-output UART, driven by polling from architecture set-up on.
#include <zelvo/console.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/io.h>
#include <zelvo/byteorder.h>
#include <zelvo/kernel.h>
#include <zelvo/of.h>
#include <zelvo/of_address.h>
#include <zelvo/of_irq.h>
#include <zelvo/platform_device.h>
#include <zelvo/printk.h>
#include <zelvo/serial_8250.h>
#include <zelvo/serial_core.h>
#include <zelvo/parse_integer.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/string_helpers.h>
#include <zelvo/bug.h>
#include <arch/udbg.h>


// Builds a table of 16550-type UARTs from the device tree and runs a polled console on one of
// them. legacy_serial_scan comes first: its three walks feed legacy_port_add, which fills
// legacy_port_table and legacy_port_info at the same index, then the console port is mapped and
// programmed. early_uart_remap later swaps that mapping for a permanent one, legacy_console_prefer
// proposes the firmware's console as a ttyS console, and legacy_serial_register resolves
// interrupts, maps registers and passes the table to the 8250 driver.
void (*early_putc_hook)(char c);
void (*early_flush_hook)(void);

// One entry longer than the port limit: no port is stored in the last one, so it stays zeroed
// behind a full table.
struct plat_serial8250_port legacy_port_table[MAX_LEGACY_SERIAL_PORTS + 1];
struct legacy_port_info legacy_port_info[MAX_LEGACY_SERIAL_PORTS];
int legacy_port_count;
// Slot of the firmware's console port, or -1 while none is known; the early console code does
// nothing while it is negative.
int legacy_console_index = -1;

static struct platform_device legacy_serial_device;

#define LEGACY_PORT_FLAGS (UPF_BOOT_AUTOCONF | UPF_SKIP_TEST | UPF_SHARE_IRQ | UPF_FIXED_PORT)
#define LEGACY_DEFAULT_CLOCK 1843200

// Records one port and returns its slot, or -1 when no slot is left. A want_index outside the
// table, such as -1, means the next free slot. base is what the driver will use, a port number or
// a memory address, while taddr is the processor's address for the early console, 0 if there is
// none.
int legacy_port_add(struct device_node *np, int want_index, int iotype, phys_addr_t base,
		    phys_addr_t taddr, int irq_check_parent)
{
	u32 clock = LEGACY_DEFAULT_CLOCK, speed = 0, shift = 0, v;
	int index;

	// A zero clock is treated like a missing one, so the default stays and later divisor
	// arithmetic has a usable value.
	if (!of_property_read_u32(np, "clock-frequency", &v) && v)
		clock = v;
	if (!of_property_read_u32(np, "current-speed", &v))
		speed = v;
	if (!of_property_read_u32(np, "reg-shift", &v))
		shift = v;

	if (want_index >= 0 && want_index < MAX_LEGACY_SERIAL_PORTS)
		index = want_index;
	else
		index = legacy_port_count;
	if (index >= MAX_LEGACY_SERIAL_PORTS)
		return -1;
	// The count is raised before the slot is tested, so it is one past the highest slot used, not
	// the number of ports. Asking for slot 2 in an empty table makes it 3 and leaves slots 0 and 1
	// without a node.
	if (index >= legacy_port_count)
		legacy_port_count = index + 1;

	// A port that wants a taken slot pushes the old one to the end.
	if (legacy_port_info[index].np) {
		if (legacy_port_count < MAX_LEGACY_SERIAL_PORTS) {
			printk(KERN_DEBUG "Moved legacy port %d -> %d\n", index, legacy_port_count);
			legacy_port_table[legacy_port_count] = legacy_port_table[index];
			legacy_port_info[legacy_port_count] = legacy_port_info[index];
			legacy_port_count++;
		} else {
			printk(KERN_DEBUG "Replacing legacy port %d\n", index);
		}
	}

	if ((unsigned int)index >= ARRAY_SIZE(legacy_port_table))
		fortify_panic("legacy_port_add");
	struct plat_serial8250_port *port = &legacy_port_table[index];
	struct legacy_port_info *info = &legacy_port_info[index];

	*port = {};
	if (iotype == UPIO_PORT)
		port->iobase = (unsigned long)base;
	else
		port->mapbase = base;
	port->iotype = (u8)iotype;
	port->uartclk = clock;
	port->irq = 0; // found when the table is registered
	port->flags = LEGACY_PORT_FLAGS;
	port->regshift = (u8)shift;
	if (iotype == UPIO_TSI) {
		port->serial_in = tsi_serial_in;
		port->serial_out = tsi_serial_out;
	}

	info->taddr = taddr;
	// The entry keeps its own reference, because the scan's walk moves on from the node while
	// later steps still read its properties.
	info->np = of_node_get(np);
	info->clock = clock;
	// Zero means the device tree gave no speed; the early console then reads it from the UART.
	info->speed = speed;
	info->irq_check_parent = irq_check_parent;
	info->early_addr = nullptr;

	printk(KERN_DEBUG "Found legacy serial port %d for %pOF\n", index, np);
	printk(KERN_DEBUG "  %s=%llx, taddr=%llx, irq=%lx, clk=%d, speed=%d\n",
	       iotype == UPIO_PORT ? "port" : "mem", (unsigned long long)base, (unsigned long long)taddr, 0UL,
	       (int)clock, (int)speed);
	return index;
}

static const struct of_device_id legacy_serial_parents[] = {
	{.name = "", .type = "soc", .compatible = "", .data = nullptr},
	{.name = "", .type = "tsi-bridge", .compatible = "", .data = nullptr},
	{.name = "", .type = "opb", .compatible = "", .data = nullptr},
	{.name = "", .type = "", .compatible = "ibm,opb", .data = nullptr},
	{.name = "", .type = "", .compatible = "simple-bus", .data = nullptr},
	{.name = "", .type = "", .compatible = "wrs,epld-localbus", .data = nullptr},
	{},
};

// Adds a UART sitting directly on an on-chip bus. Such a port has no slot preference, and its
// translated address serves both as the driver's base and as the early console's address.
static int add_legacy_soc_port(struct device_node *np, struct device_node *soc_dev)
{
	const __be32 *addrp;
	u64 addr;

	// Without a clock the port cannot be programmed this early.
	if (!of_find_property(np, "clock-frequency", nullptr))
		return -1;
	// Ports with an offset register window, or the firmware's own, are not ours.
	if (of_find_property(np, "reg-offset", nullptr) || of_find_property(np, "used-by-rtas", nullptr))
		return -1;
	addrp = of_get_address(np, 0, nullptr, nullptr);
	if (!addrp)
		return -1;
	addr = of_translate_address(np, addrp);
	if (addr == OF_BAD_ADDR)
		return -1;
	return legacy_port_add(np, -1, of_node_is_type(soc_dev, "tsi-bridge") ? UPIO_TSI : UPIO_MEM,
			       (phys_addr_t)addr, (phys_addr_t)addr, 0);
}

// Adds a UART on an ISA or LPC bus. Its "reg" must hold at least two cells: the first carries the
// I/O space flag in bit 0, the second the port number.
static int add_legacy_isa_port(struct device_node *np, struct device_node *isa_brg)
{
	const __be32 *reg;
	const char *loc;
	int len, index = -1;
	u64 taddr;

	reg = (const __be32 *)of_get_property(np, "reg", &len);
	if (!reg || len < 8)
		return -1;
	// Only ports in I/O space.
	if (!(be32_to_cpu(*(reg)) & 0x00000001))
		return -1;
	// The firmware's location code "S<n>" asks for ttyS<n-1>.
	if (!of_property_read_string(np, "ibm,aix-loc", &loc) && loc[0] == 'S' && loc[1] >= '0' && loc[1] <= '9')
		index = (int)simple_strtoul(loc + 1, nullptr, 10) - 1;

	// Without a usable translation the port is still recorded, but with taddr 0, which keeps the
	// early console off it.
	if (of_device_is_compatible(isa_brg, "ibm,power8-lpc") || !of_find_property(isa_brg, "ranges", nullptr)) {
		taddr = 0;
	} else {
		taddr = of_translate_address(np, reg);
		if (taddr == OF_BAD_ADDR)
			taddr = 0;
	}
	return legacy_port_add(np, index, UPIO_PORT, be32_to_cpu(*(reg + 1)), (phys_addr_t)taddr, 0);
}

static bool is_pci_serial(struct device_node *np)
{
	return of_device_is_compatible(np, "pciclass,0700") || of_device_is_compatible(np, "pciclass,070002");
}

// Adds a UART that is a PCI device or one port of it. The address comes from the device's first
// region, but the clock must be on the port's own node. For I/O space, base is the bus address
// from the PCI cells while addr is its processor translation; for memory the two are equal.
static int add_legacy_pci_port(struct device_node *np, struct device_node *pci_dev)
{
	const __be32 *addrp;
	unsigned int flags;
	int iotype, index = 0, lindex = -1;
	u64 addr, base;

	if (!of_find_property(np, "clock-frequency", nullptr))
		return -1;
	addrp = __of_get_address(pci_dev, 0, -1, nullptr, &flags);
	if (!addrp)
		return -1;
	addr = of_translate_address(pci_dev, addrp);
	if (addr == OF_BAD_ADDR)
		return -1;
	// The space code of the PCI address: I/O or memory.
	iotype = ((be32_to_cpu(*(addrp)) >> 24) & 0x1) ? UPIO_PORT : UPIO_MEM;
	base = iotype == UPIO_PORT ? be32_to_cpu(*(addrp + 2)) : addr;

	// A node below the PCI device is one port of several, at its "reg".
	if (np != pci_dev) {
		int len;
		const __be32 *reg = (const __be32 *)of_get_property(np, "reg", &len);
		// The value both selects the port's registers and asks for the table slot of that number.
		// Anything from 4 up is ignored, leaving offset 0 and no slot preference.
		if (reg && len >= 4 && be32_to_cpu(*reg) < 4)
			index = lindex = (int)be32_to_cpu(*(reg));
	}
	// These devices space their ports 0x200 bytes apart, the others 8. Port 2 is thus at offset
	// 0x400 here and at 16 otherwise.
	if (of_device_is_compatible(pci_dev, "pci13a8,152") || of_device_is_compatible(pci_dev, "pci13a8,154") ||
	    of_device_is_compatible(pci_dev, "pci13a8,158")) {
		addr += 0x200 * index;
		base += 0x200 * index;
	} else {
		addr += 8 * index;
		base += 8 * index;
	}
	// The last argument lets the interrupt lookup fall back to the parent, which is the PCI device
	// only when the port has a node of its own.
	return legacy_port_add(np, lindex, iotype, (phys_addr_t)base, (phys_addr_t)addr, np != pci_dev);
}

// The firmware's console: "/chosen" names it by path or alias.
static const char *legacy_stdout_path(void)
{
	const char *path;

	if (!of_chosen)
		return nullptr;
	if (!of_property_read_string(of_chosen, "zelvo,stdout-path", &path))
		return path;
	if (!of_property_read_string(of_chosen, "stdout-path", &path))
		return path;
	return nullptr;
}

// A failed add passes -1 and is ignored. With no console node in the tree, stdout_node is null and
// matches no port.
static void legacy_note_console(struct device_node *np, struct device_node *stdout_node, int index)
{
	if (index >= 0 && np == stdout_node)
		legacy_console_index = index;
}

// Maps the console UART, points the polled accessors at it and programs it. The accessors must be
// in place before the speed is probed, since the probe reads registers through them.
static void legacy_early_console_setup(void)
{
	if (legacy_console_index < 0)
		return;
	struct plat_serial8250_port *port = &legacy_port_table[legacy_console_index];
	struct legacy_port_info *info = &legacy_port_info[legacy_console_index];
	// Registers lie 2^regshift bytes apart: a shift of 0 gives a stride of 1, a shift of 2 a
	// stride of 4.
	unsigned int stride = 1U << port->regshift;

	// A port-I/O UART would need ISA access, which there is none of this early.
	if (!info->taddr)
		return;
	void *addr = early_ioremap(info->taddr, 0x1000);
	if (!addr)
		return;
	info->early_addr = addr;
	early_uart_mmio_init(addr, stride);
	// Keeps the rate the firmware left in the UART, so a terminal already attached goes on reading
	// the output.
	if (!info->speed)
		info->speed = early_uart_probe_speed(info->clock);
	early_uart_setup(info->speed, info->clock);
}

// Fills the tables bus by bus: on-chip, then ISA and LPC, then PCI. The order decides numbering,
// as ports without a preference take slots in the order found. The console is set up last, once
// its slot is known.
void legacy_serial_scan(void)
{
	struct device_node *np, *parent, *stdout_node = nullptr;
	const char *path = legacy_stdout_path();

	if (path)
		stdout_node = of_find_node_by_path(path);

	for (np = of_find_compatible_node(nullptr, "serial", "ns16550"); np;
	     np = of_find_compatible_node(np, "serial", "ns16550")) {
		parent = of_get_parent(np);
		if (parent && of_match_node(legacy_serial_parents, parent) && of_device_is_available(np))
			legacy_note_console(np, stdout_node, add_legacy_soc_port(np, parent));
		of_node_put(parent);
	}

	for (np = of_find_node_by_type(nullptr, "serial"); np; np = of_find_node_by_type(np, "serial")) {
		parent = of_get_parent(np);
		if (parent && (of_node_name_eq(parent, "isa") || of_node_name_eq(parent, "lpc")) &&
		    of_device_is_available(np))
			legacy_note_console(np, stdout_node, add_legacy_isa_port(np, parent));
		of_node_put(parent);
	}

	for (np = of_find_all_nodes(nullptr); np; np = of_find_all_nodes(np)) {
		struct device_node *pci_dev = nullptr;

		if (!of_node_name_eq(np, "serial") && !of_node_is_type(np, "serial"))
			continue;
		parent = of_get_parent(np);
		// Children of an "isa" node belong to the walk above and are not considered as PCI ports
		// here.
		if (!parent || !of_node_name_eq(parent, "isa")) {
			// The PCI device is the node itself or its parent.
			if (is_pci_serial(np))
				pci_dev = np;
			else if (parent && is_pci_serial(parent))
				pci_dev = parent;
		}
		if (pci_dev)
			legacy_note_console(np, stdout_node, add_legacy_pci_port(np, pci_dev));
		of_node_put(parent);
	}

	legacy_early_console_setup();
}

// The early mapping gives way to a permanent one before start-up memory goes.
int early_uart_remap(void)
{
	if (legacy_console_index < 0)
		return 0;
	struct plat_serial8250_port *port = &legacy_port_table[legacy_console_index];
	struct legacy_port_info *info = &legacy_port_info[legacy_console_index];

	if (!info->early_addr)
		return 0;
	void *addr = ioremap(info->taddr, 0x1000);
	if (WARN_ON(!addr))
		return -ENOMEM;
	// The accessors move to the new mapping before the old one is removed, so output never goes
	// through an unmapped address. If ioremap fails, the early mapping stays in use. The UART
	// itself is not reprogrammed.
	early_uart_mmio_init(addr, 1U << port->regshift);
	early_iounmap(info->early_addr, 0x1000);
	info->early_addr = nullptr;
	return 0;
}
early_initcall(early_uart_remap);

// Proposes the firmware's console port as the preferred console, with its speed as the option when
// known. It declines if the command line names a console, if no early console slot was noted, or
// if the firmware's node is not a recorded port named "serial".
int legacy_console_prefer(void)
{
	// Static, so the pointer given to console_add_preferred stays valid after this function
	// returns.
	static char option[16];
	struct device_node *prom_stdout;
	const char *path, *name;
	int i;

	// The command line's choice wins.
	if (strstr(boot_cmdline, "console="))
		return -EBUSY;
	if (!of_chosen || legacy_console_index < 0)
		return -ENODEV;
	path = legacy_stdout_path();
	if (!path)
		return -ENODEV;
	prom_stdout = of_find_node_by_path(path);
	if (!prom_stdout)
		return -ENODEV;
	if (of_property_read_string(prom_stdout, "name", &name) || strcmp(name, "serial") != 0) {
		of_node_put(prom_stdout);
		return -ENODEV;
	}
	// The ttyS number is the slot holding the console's node; without a match i ends at
	// legacy_port_count.
	for (i = 0; i < legacy_port_count; i++)
		if (legacy_port_info[i].np == prom_stdout)
			break;
	of_node_put(prom_stdout);
	if (i >= legacy_port_count)
		return -ENODEV;
	if (!legacy_port_info[i].speed)
		return console_add_preferred("ttyS", i, nullptr);
	snprintf(option, sizeof(option), "%d", (int)legacy_port_info[i].speed);
	return console_add_preferred("ttyS", i, option);
}
console_initcall(legacy_console_prefer);

// The port interrupt: its own, or for a port of a PCI device, the device's.
static void legacy_port_irq_fixup(struct plat_serial8250_port *port, struct legacy_port_info *info)
{
	unsigned int virq = irq_of_parse_and_map(info->np, 0);

	// Interrupt number 0 means no mapping. If the parent has none either, port->irq keeps the 0
	// from legacy_port_add.
	if (!virq && info->irq_check_parent) {
		struct device_node *parent = of_get_parent(info->np);

		if (parent)
			virq = irq_of_parse_and_map(parent, 0);
		of_node_put(parent);
	}
	if (!virq)
		return;
	port->irq = virq;
	if (of_device_is_compatible(info->np, "fsl,ns16550")) {
		port->handle_irq = fsl8250_handle_irq;
		port->has_sysrq = 1;
	}
}

// Completes each recorded port and registers the table as one platform device. Interrupt mapping
// and ioremap are left until here, since the scan runs during architecture set-up.
int legacy_serial_register(void)
{
	if (!legacy_port_count)
		return -ENODEV;
	for (int i = 0; i < legacy_port_count; i++) {
		struct plat_serial8250_port *port = &legacy_port_table[i];
		struct legacy_port_info *info = &legacy_port_info[i];

		// Slots skipped over by a port that asked for a higher number have no node.
		if (!info->np)
			continue;
		if (!port->irq)
			legacy_port_irq_fixup(port, info);
		// Port-I/O UARTs sit behind a PCI host bridge, whose I/O window
		// would move them; no bridge exists before the PCI host-bridge
		// code, and the bus address is then the address.
		if (port->iotype == UPIO_MEM || port->iotype == UPIO_TSI)
			port->membase = ioremap(port->mapbase, 0x100);
	}
	legacy_serial_device.name = "serial8250";
	// Id 0: the 8250 registry's own "serial8250" device takes the legacy id.
	legacy_serial_device.id = 0;
	legacy_serial_device.dev.platform_data = legacy_port_table;
	return platform_device_register(&legacy_serial_device);
}
device_initcall(legacy_serial_register);

// Directs polled input and output at a memory-mapped UART without touching the hardware. It is
// called for the early mapping and again for the permanent one; a null base leaves the current
// set-up unchanged.
void early_uart_mmio_init(void *base, unsigned int stride)
{
	if (!base)
		return;
	early_uart_in = udbg_uart_in_mmio;
	early_uart_out = udbg_uart_out_mmio;
	early_putc_hook = udbg_uart_putc;
	early_flush_hook = udbg_uart_flush;
	early_uart_base = base;
	early_uart_stride = stride;
}

// Programs the UART for polled use with interrupts off. Zero for speed or clock selects 9600 or
// 1843200, and nothing happens until an output accessor is installed.
void early_uart_setup(unsigned int speed, unsigned int clock)
{
	if (!early_uart_out)
		return;
	if (!clock)
		clock = 1843200;
	if (!speed)
		speed = 9600;
	// The UART divides its clock by 16 times this value: 1843200 / 16 / 9600 is 12, so DLL gets 12
	// and DLM 0.
	unsigned int dll = (clock / 16) / speed;
	// Clears the divisor-latch bit first, because with it set the IER writes would land in the
	// divisor's high byte.
	early_uart_out(UART_LCR, 0x00);
	early_uart_out(UART_IER, 0xff);
	early_uart_out(UART_IER, 0x00);
	early_uart_out(UART_LCR, 0x80);
	early_uart_out(UART_DLL, dll & 0xff);
	early_uart_out(UART_DLM, dll >> 8);
	// Selects 8 data bits, no parity and one stop bit, and clears the latch bit so that offset 0
	// is the data register again.
	early_uart_out(UART_LCR, 0x03);
	early_uart_out(UART_MCR, 0x03);
	early_uart_out(UART_FCR, 0x07);
}

// Works out the current speed from the divisor already in the UART. early_uart_mmio_init must have
// run before, as the input accessor is used without a test.
unsigned int early_uart_probe_speed(unsigned int clock)
{
	u8 old_lcr = early_uart_in(UART_LCR);
	// The latch bit exposes the divisor in place of the data and interrupt registers; the saved
	// value must go back afterwards or output would change the divisor.
	early_uart_out(UART_LCR, old_lcr | 0x80);
	u8 dll = early_uart_in(UART_DLL);
	u8 dlm = early_uart_in(UART_DLM);
	unsigned int divisor = (unsigned int)dlm << 8 | dll;
	unsigned int prescaler = (early_uart_in(UART_MCR) & 0x80) ? 4 : 1;
	early_uart_out(UART_LCR, old_lcr);
	if (!divisor)
		return 9600;
	// With a 1843200 clock, a divisor of 12 and no prescaling this gives 1843200 / 192 = 9600. A
	// zero divisor was turned away above, so the division is defined.
	unsigned int speed = (clock / prescaler) / (divisor * 16);
	if (speed > clock / 16)
		return 9600;
	return speed;
}
