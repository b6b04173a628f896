// The early console: kernel messages written straight to a UART by polling
// before the device model and the port driver exist. It is a boot console,
// dropped when the real console registers, and is set up at most once.
#define pr_fmt(fmt) "earlycon: " fmt

#include <zelvo/serial_core.h>
#include <zelvo/errno.h>
#include <zelvo/console.h>
#include <zelvo/ctype.h>
#include <zelvo/io.h>
#include <zelvo/of_fdt.h>
#include <zelvo/parse_integer.h>
#include <zelvo/printk.h>
#include <zelvo/sizes.h>
#include <zelvo/string.h>
#include <zelvo/unaligned.h>
#include <zelvo/init.h>

#define BASE_BAUD 115200

static struct earlycon_device early_console_dev;

static struct console early_con = {
	.name = "uart",
	.write = nullptr,
	.read = nullptr,
	.device = nullptr,
	.unblank = nullptr,
	.setup = nullptr,
	.exit = nullptr,
	.match = nullptr,
	.flags = CON_PRINTBUFFER | CON_BOOT,
	.index = 0,
	.cflag = 0,
	.ispeed = 0,
	.ospeed = 0,
	.seq = 0,
	.dropped = 0,
	.data = &early_console_dev,
	.next = nullptr,
};

// Entries with a compatible are found through the device tree; all of them
// drive a 16550.
const struct earlycon_id earlycon_table[] = {
	{"uart", "snps,dw-apb-uart", early8250_setup},
	{"uart", "nvidia,tegra20-uart", early8250_setup},
	{"ns16550a", "ns16550a", early8250_setup},
	{"ns16550", "ns16550", early8250_setup},
	{"uart", "", early8250_setup},
	{"uart8250", "", early8250_setup},
	{"", "", nullptr},
};

void *earlycon_map(phys_addr_t paddr, size_t size)
{
	void *base = ioremap(paddr, size);

	if (!base)
		pr_err("%s: Couldn't map %pa\n", "earlycon_map", &paddr);
	return base;
}

// The console is named after the entry: trailing digits give its index,
// the rest its name.
static void earlycon_init(struct earlycon_device *device, const char *name)
{
	struct console *earlycon = device->con;
	const char *s = name + strlen(name);
	size_t len;

	while (s > name && isdigit(s[-1]))
		s--;
	earlycon->index = 0;
	if (*s)
		earlycon->index = (s16)simple_strtoul(s, nullptr, 10);
	len = (size_t)(s - name);
	if (len > sizeof(earlycon->name) - 1)
		len = sizeof(earlycon->name) - 1;
	memcpy(earlycon->name, name, len);
	earlycon->name[len] = 0;
}

static void earlycon_print_info(struct earlycon_device *device)
{
	struct console *earlycon = device->con;
	struct uart_port *port = &device->port;

	if (port->iotype == UPIO_MEM || port->iotype == UPIO_MEM16 || port->iotype == UPIO_MEM32 ||
	    port->iotype == UPIO_MEM32BE) {
		const char *width = port->iotype == UPIO_MEM16	  ? "16"
				    : port->iotype == UPIO_MEM32   ? "32"
				    : port->iotype == UPIO_MEM32BE ? "32be"
								   : "";
		pr_info("%s%d at MMIO%s %pa (options '%s')\n", earlycon->name, earlycon->index, width,
			&port->mapbase, device->options);
	} else {
		pr_info("%s%d at I/O port 0x%lx (options '%s')\n", earlycon->name, earlycon->index,
			port->iobase, device->options);
	}
}

// Names the console, runs the driver's set-up and registers the console.
static int earlycon_register(const struct earlycon_id *match, const char *options)
{
	int err;

	earlycon_init(&early_console_dev, match->name);
	err = match->setup(&early_console_dev, options);
	earlycon_print_info(&early_console_dev);
	if (err < 0)
		return err;
	if (!early_console_dev.con->write)
		return -ENODEV;
	register_console(early_console_dev.con);
	// The platform's own debug console on the same UART stays away: every
	// line would show twice.
	if (!early_console_ptr)
		early_console_ptr = early_console_dev.con;
	return 0;
}

// A fresh description: nothing mapped, speed and clock unknown.
static void earlycon_reset(void)
{
	struct uart_port *port = &early_console_dev.port;

	early_console_dev.baud = 0;
	early_console_dev.options[0] = 0;
	port->iobase = 0;
	port->membase = nullptr;
	port->mapbase = 0;
	port->regshift = 0;
	port->uartclk = 0;
	port->iotype = UPIO_MEM;
}

static bool earlycon_flat_u32(int node, const char *name, u32 *out)
{
	int len;
	const __be32 *val = (const __be32 *)of_get_flat_dt_prop(node, name, &len);

	if (!val || len < (int)sizeof(*val))
		return false;
	*out = get_unaligned_be32(val);
	return true;
}

int of_setup_earlycon(const struct earlycon_id *match, int node, const char *options)
{
	struct uart_port *port = &early_console_dev.port;
	bool big_endian;
	u64 addr;
	u32 val;

	if (early_con.flags & CON_ENABLED)
		return -EALREADY;

	early_console_dev.con = &early_con;
	earlycon_reset();

	addr = of_flat_dt_translate_address(node);
	if (addr == ~0ULL) {
		pr_warn("[%s] bad address\n", match->name);
		return -ENXIO;
	}
	port->mapbase = (phys_addr_t)addr;
	if (earlycon_flat_u32(node, "reg-offset", &val))
		port->mapbase += val;
	port->membase = (unsigned char *)earlycon_map(port->mapbase, SZ_4K);

	if (earlycon_flat_u32(node, "reg-shift", &val))
		port->regshift = (unsigned char)val;
	big_endian = of_get_flat_dt_prop(node, "big-endian", nullptr) != nullptr ||
		     of_get_flat_dt_prop(node, "native-endian", nullptr) != nullptr;
	if (earlycon_flat_u32(node, "reg-io-width", &val)) {
		port->iotype = uart_iotype_of_width(val, big_endian);
		if (port->iotype == UPIO_UNKNOWN) {
			pr_warn("[%s] unsupported reg-io-width\n", match->name);
			return -EINVAL;
		}
	}
	if (earlycon_flat_u32(node, "current-speed", &val))
		early_console_dev.baud = val;
	if (earlycon_flat_u32(node, "clock-frequency", &val))
		port->uartclk = val;

	if (options) {
		early_console_dev.baud = (unsigned int)simple_strtoul(options, nullptr, 0);
		strscpy(early_console_dev.options, options, sizeof(early_console_dev.options));
	}
	return earlycon_register(match, options);
}

// An entry matches a description that is its name alone or its name, a
// comma and options.
static const struct earlycon_id *earlycon_match(const char *buf, bool any_compatible, const char **options)
{
	for (const struct earlycon_id *match = earlycon_table; match->name[0]; match++) {
		if (!any_compatible && match->compatible[0])
			continue;
		size_t len = strlen(match->name);
		if (strncmp(buf, match->name, len))
			continue;
		if (buf[len] == 0) {
			*options = nullptr;
			return match;
		}
		if (buf[len] == ',') {
			*options = buf + len + 1;
			return match;
		}
	}
	return nullptr;
}

// A description's address form ("mmio32,0x...,115200n8") sets up the
// port; the rest of the options give the speed and the clock. Anything
// else goes to the driver's set-up whole.
static int earlycon_register_options(const struct earlycon_id *match, const char *buf)
{
	struct uart_port *port = &early_console_dev.port;
	unsigned char iotype;
	resource_size_t addr;
	char *options = nullptr;

	earlycon_reset();

	if (buf && uart_parse_earlycon((char *)buf, &iotype, &addr, &options) == 0) {
		switch (iotype) {
		case UPIO_MEM:
			port->mapbase = addr;
			break;
		case UPIO_MEM16:
			port->regshift = 1;
			port->mapbase = addr;
			break;
		case UPIO_MEM32:
		case UPIO_MEM32BE:
			port->regshift = 2;
			port->mapbase = addr;
			break;
		case UPIO_PORT:
			port->iobase = (unsigned long)addr;
			break;
		default:
			goto whole;
		}
		port->iotype = iotype;
		if (options) {
			char *end;

			early_console_dev.baud = (unsigned int)simple_strtoul(options, nullptr, 0);
			const char *comma = strchr(options, ',');
			if (comma) {
				unsigned long clk = simple_strtoul(comma + 1, &end, 0);
				if (end == comma + 1)
					pr_warn("[%s] unsupported earlycon uart clkrate option\n", options);
				else
					port->uartclk = (unsigned int)clk;
			}
			size_t len = 0;
			while (options[len] && options[len] != ' ')
				len++;
			if (len > sizeof(early_console_dev.options) - 1)
				len = sizeof(early_console_dev.options) - 1;
			memcpy(early_console_dev.options, options, len);
			early_console_dev.options[len] = 0;
		}
		buf = nullptr;
	}
whole:
	// 16 times 115200 baud, the usual 16550 crystal.
	if (!port->uartclk)
		port->uartclk = BASE_BAUD * 16;
	if (port->mapbase)
		port->membase = (unsigned char *)earlycon_map(port->mapbase, 64);
	return earlycon_register(match, buf);
}

int earlycon_select(const char *buf)
{
	if (!buf || !buf[0])
		return -EINVAL;
	if (early_con.flags & CON_ENABLED)
		return -EALREADY;
	const char *options;
	const struct earlycon_id *match = earlycon_match(buf, false, &options);
	if (!match)
		match = earlycon_match(buf, true, &options);
	if (!match)
		return -ENOENT;
	early_console_dev.con = &early_con;
	return earlycon_register_options(match, options);
}

// "earlycon" alone takes the tree's stdout path; "console=" words come here
// too and are no early console unless they name one.
static int earlycon_switch(char *buf)
{
	if (!buf)
		return fdt_early_stdout_console();
	int err = earlycon_select(buf);
	if (err == -ENOENT || err == -EALREADY)
		return 0;
	return err;
}
boot_switch(earlycon, earlycon_switch);
