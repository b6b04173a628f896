// The "of_serial" driver: a device-tree node of a 16550-compatible UART
// becomes a registered 8250 port. Clock and reset controls have no provider
// here; the clock comes from "clock-frequency" alone.
#include <zelvo/serial_8250.h>
#include <zelvo/serial_core.h>
#include <zelvo/platform_device.h>
#include <zelvo/device.h>
#include <zelvo/of.h>
#include <zelvo/of_address.h>
#include <zelvo/of_irq.h>
#include <zelvo/of_device.h>
#include <zelvo/irqdomain.h>
#include <zelvo/ioport.h>
#include <zelvo/slab.h>
#include <zelvo/init.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>

// Probing fills a uart_8250_port from the properties of a device-tree node, registers it with the
// 8250 registry and keeps the returned line number in a small heap record. That record becomes the
// device's driver data, and removal uses it to unregister the line before freeing it. The port
// type travels as an integer inside the match table's data pointer, so the matched compatible
// string decides the chip's table row. Values the node leaves out stay 0, for the driver's
// defaults to fill later.
struct of_serial_info {
	void *clk;	/* no clock framework: always null */
	void *rst;	/* no reset controls: always null */
	int type;
	int line;
};

static int of_platform_serial_setup(struct platform_device *ofdev, int type, struct uart_8250_port *up,
				    struct of_serial_info *info)
{
	struct resource resource;
	struct device *dev = &ofdev->dev;
	struct device_node *np = dev->of_node;
	struct uart_port *port = &up->port;
	u32 clk = 0, spd, prop;
	int ret, irq;

	(void)info;
	// Clears the embedded port alone; the fields around it in up were zeroed by the caller. The
	// lock is initialised after this, since the memset would wipe it.
	memset(port, 0, sizeof(*port));
	of_property_read_u32(np, "clock-frequency", &clk);
	// A speed of 0 would divide by zero; such a node keeps the default.
	if (of_property_read_u32(np, "current-speed", &spd) == 0 && spd)
		port->custom_divisor = clk / (16 * spd);

	ret = of_address_to_resource(np, 0, &resource);
	if (ret) {
		dev_warn(dev, "invalid address\n");
		return ret;
	}

	port->flags = UPF_SHARE_IRQ | UPF_BOOT_AUTOCONF | UPF_FIXED_PORT | UPF_FIXED_TYPE;
	spin_lock_init(&port->lock);

	if (resource.flags & IORESOURCE_IO) {
		port->iotype = UPIO_PORT;
		port->iobase = resource.start;
	} else {
		port->mapbase = resource.start;
		port->mapsize = resource_size(&resource);
		if (of_property_read_u32(np, "reg-offset", &prop) == 0) {
			// An offset equal to the size is refused too, as it would leave no registers. A region
			// of 0x100 bytes with offset 0x10 continues as 0xf0 bytes starting 0x10 higher.
			if (prop >= port->mapsize) {
				dev_warn(dev, "reg-offset %u exceeds region size %pa\n", prop, &port->mapsize);
				return -EINVAL;
			}
			port->mapbase += prop;
			port->mapsize -= prop;
		}
		port->iotype = UPIO_MEM;
		if (of_property_read_u32(np, "reg-io-width", &prop) == 0) {
			port->iotype = uart_iotype_of_width(prop, of_device_is_big_endian(np));
			if (port->iotype == UPIO_UNKNOWN) {
				dev_warn(dev, "unsupported reg-io-width (%d)\n", (int)prop);
				return -EINVAL;
			}
		}
		port->flags |= UPF_IOREMAP;
	}

	// This default comes first so that an explicit "reg-shift" below can override it.
	if (of_device_is_compatible(np, "mrvl,mmp-uart"))
		port->regshift = 2;
	if (of_property_read_u32(np, "reg-shift", &prop) == 0)
		port->regshift = (u8)prop;
	if (of_property_read_u32(np, "fifo-size", &prop) == 0)
		port->fifosize = prop;
	ret = of_alias_get_id(np, "serial");
	if (ret >= 0)
		port->line = (unsigned int)ret;

	// A deferral is the one error passed up, so the probe can be retried once the interrupt
	// controller exists. Other failures count as having no interrupt.
	irq = of_irq_get(np, 0);
	if (irq == -EPROBE_DEFER)
		return irq;
	// No interrupt: the registry polls the port.
	port->irq = irq > 0 ? (unsigned int)irq : 0;

	port->type = (unsigned int)type;
	port->uartclk = clk;
	if (of_property_read_bool(np, "no-loopback-test"))
		port->flags |= UPF_SKIP_TEST;
	port->dev = dev;
	port->rs485_config = serial8250_em485_config;
	port->rs485_supported = serial8250_em485_supported;
	up->rs485_start_tx = serial8250_em485_start_tx;
	up->rs485_stop_tx = serial8250_em485_stop_tx;

	if (type == 29)
		return -ENODEV;

	// serial8250_set_defaults() installs the default handler only where none is set, so the
	// handler chosen here is kept.
	if (of_device_is_compatible(np, "fsl,ns16550") || of_device_is_compatible(np, "fsl,16550-FIFO64")) {
		port->handle_irq = fsl8250_handle_irq;
		port->has_sysrq = 1;
	}
	return 0;
}

static int of_platform_serial_probe(struct platform_device *ofdev)
{
	struct device_node *np = ofdev->dev.of_node;
	struct of_serial_info *info;
	struct uart_8250_port port8250;
	unsigned int type;
	u32 tx_threshold;
	int ret;

	type = (unsigned int)(unsigned long)of_device_get_match_data(&ofdev->dev);
	if (type == PORT_UNKNOWN)
		return -EINVAL;
	if (of_property_read_bool(np, "used-by-rtas"))
		return -EBUSY;

	info = (struct of_serial_info *)kzalloc(sizeof(*info), GFP_KERNEL);
	if (!info)
		return -ENOMEM;
	memset(&port8250, 0, sizeof(port8250));
	ret = of_platform_serial_setup(ofdev, (int)type, &port8250, info);
	if (ret)
		goto err_free;

	// fill_from_table() takes the table's flags only while capabilities is 0, so a FIFO size given
	// by the node must bring its own FIFO flag.
	if (port8250.port.fifosize)
		port8250.capabilities = UART_CAP_FIFO;
	// The threshold is the fill level at which more data is wanted: a 64-byte FIFO with threshold
	// 16 is loaded 48 bytes at a time. Without a fifo-size no threshold passes the comparison.
	if (of_property_read_u32(np, "tx-threshold", &tx_threshold) == 0 && tx_threshold < port8250.port.fifosize)
		port8250.tx_loadsz = port8250.port.fifosize - tx_threshold;
	if (of_property_read_bool(np, "auto-flow-control"))
		port8250.capabilities |= UART_CAP_AFE;
	// 0 turns off the pause after an overrun in fsl8250_handle_irq().
	if (of_property_read_u32(np, "overrun-throttle-ms", &port8250.overrun_backoff_time_ms) != 0)
		port8250.overrun_backoff_time_ms = 0;

	ret = serial8250_register_8250_port(&port8250);
	if (ret < 0)
		goto err_dispose;
	// A result that is not negative is the line number the registry assigned, which removal needs.
	info->type = (int)type;
	info->line = ret;
	platform_set_drvdata(ofdev, info);
	return 0;
err_dispose:
	if (port8250.port.irq)
		irq_dispose_mapping(port8250.port.irq);
err_free:
	kfree(info);
	return ret;
}

static void of_platform_serial_remove(struct platform_device *ofdev)
{
	struct of_serial_info *info = (struct of_serial_info *)platform_get_drvdata(ofdev);

	// The line number lives in info, so the free has to come second.
	serial8250_unregister_port(info->line);
	kfree(info);
}

// Stores the port type in the data pointer itself; probe casts it back and never dereferences it.
#define OF_UART(compat, port_type) \
	{.name = "", .type = "", .compatible = compat, .data = (const void *)(unsigned long)(port_type)}

static const struct of_device_id of_platform_serial_table[] = {
	OF_UART("ns8250", PORT_8250),
	OF_UART("ns16450", PORT_16450),
	OF_UART("ns16550a", PORT_16550A),
	OF_UART("ns16550", PORT_16550),
	OF_UART("ns16750", PORT_16750),
	OF_UART("ns16850", PORT_16850),
	OF_UART("nxp,lpc3220-uart", 22),
	OF_UART("ralink,rt2880-uart", 29),
	OF_UART("intel,xscale-uart", PORT_XSCALE),
	OF_UART("altr,16550-FIFO32", PORT_ALTR_16550_F32),
	OF_UART("altr,16550-FIFO64", PORT_ALTR_16550_F64),
	OF_UART("altr,16550-FIFO128", PORT_ALTR_16550_F128),
	OF_UART("fsl,16550-FIFO64", PORT_16550A_FSL64),
	OF_UART("mediatek,mtk-btif", 117),
	OF_UART("mrvl,mmp-uart", PORT_XSCALE),
	OF_UART("ti,da830-uart", PORT_DA830),
	OF_UART("nuvoton,wpcm450-uart", PORT_NPCM),
	OF_UART("nuvoton,npcm750-uart", PORT_NPCM),
	{},
};

static struct platform_driver of_platform_serial_driver;

int of_platform_serial_init(void)
{
	of_platform_serial_driver.probe = of_platform_serial_probe;
	of_platform_serial_driver.remove_void = of_platform_serial_remove;
	of_platform_serial_driver.driver.name = "of_serial";
	of_platform_serial_driver.driver.of_match_table = of_platform_serial_table;
	return platform_driver_register(&of_platform_serial_driver);
}
device_initcall(of_platform_serial_init);
