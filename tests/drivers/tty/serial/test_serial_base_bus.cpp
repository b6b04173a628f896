// Controller and port devices of the serial-base bus, port ids, and the
// firmware properties that fill in a port.
#include "fake_uart.h"
#include <zelvo/property.h>

namespace {

// Adds fake UART ports and checks which devices appear on the serial-base bus, then gives firmware
// properties to bare devices and checks the uart_port that is read from them. The bus tests
// compare the full list of device names, so a device left behind by a removal or a refused port
// shows up. The property tests add no port: they register a software node, hang it on a device as
// its fwnode, call the reader and undo both. The software node core must be initialised before the
// first node is registered.
std::vector<std::string> bus_devices(const struct bus_type *bus)
{
	std::vector<std::string> names;
	bus_for_each_dev(bus, nullptr, &names, [](struct device *dev, void *data) {
		static_cast<std::vector<std::string> *>(data)->push_back(dev_name(dev));
		return 0;
	});
	return names;
}

using serial_bus_test = serial_test;

TEST_F(serial_bus_test, ports_of_one_uart_share_a_controller_that_goes_with_the_last)
{
	ASSERT_EQ(add(0), 0);
	ASSERT_EQ(add(1), 0);
	struct serial_port_device *p0 = uarts[0].port.port_dev, *p1 = uarts[1].port.port_dev;
	ASSERT_NE(p0, nullptr);
	ASSERT_NE(p1, nullptr);
	// The name is the UART device, the controller id and the port id: "fakeuart.0:0.1" is port 1
	// of controller 0.
	EXPECT_STREQ(dev_name(&p0->dev), "fakeuart.0:0.0");
	EXPECT_STREQ(dev_name(&p1->dev), "fakeuart.0:0.1");
	EXPECT_EQ(p0->dev.parent, p1->dev.parent);
	EXPECT_STREQ(dev_name(p0->dev.parent), "fakeuart.0:0");
	EXPECT_EQ(p0->dev.parent->parent, &pdev->dev);
	// Kept in a local because the port devices it is read from go away with their ports, while the
	// bus is still listed after the last removal.
	const struct bus_type *bus = p0->dev.bus;
	EXPECT_STREQ(bus->name, "serial-base");
	EXPECT_NE(p0->dev.driver, nullptr) << "bound to the port driver";
	EXPECT_NE(p0->dev.parent->driver, nullptr) << "bound to the controller driver";

	// Another controller id of the same UART is a controller of its own.
	uarts[2].port.ctrl_id = 1;
	ASSERT_EQ(add(2), 0);
	EXPECT_STREQ(dev_name(&uarts[2].port.port_dev->dev), "fakeuart.0:1.0");

	// Port 0.0 goes, but controller 0:0 stays because port 0.1 still hangs from it.
	remove(0);
	EXPECT_EQ(bus_devices(bus),
		  (std::vector<std::string>{"fakeuart.0:0", "fakeuart.0:0.1", "fakeuart.0:1", "fakeuart.0:1.0"}));
	remove(1);
	remove(2);
	EXPECT_TRUE(bus_devices(bus).empty());
}

TEST_F(serial_bus_test, a_preset_port_id_is_taken_exactly_or_the_port_is_refused)
{
	ASSERT_EQ(add(0), 0);
	uarts[1].port.port_id = 3;
	ASSERT_EQ(add(1), 0);
	EXPECT_STREQ(dev_name(&uarts[1].port.port_dev->dev), "fakeuart.0:0.3");

	uarts[2].port.port_id = 3;
	// Id 3 is taken, and no other id is tried. The checks below show the failed add undone: no
	// port device, no port in the line's state, no extra name on the bus.
	EXPECT_LT(add(2), 0);
	EXPECT_EQ(uarts[2].port.port_dev, nullptr);
	EXPECT_EQ(state(2)->uart_port, nullptr);
	const struct bus_type *bus = uarts[0].port.port_dev->dev.bus;
	EXPECT_EQ(bus_devices(bus), (std::vector<std::string>{"fakeuart.0:0", "fakeuart.0:0.0", "fakeuart.0:0.3"}));

	// A taken line is refused too, and leaves no devices behind.
	uarts[3].port.line = 0;
	EXPECT_EQ(add(3), -EINVAL);
	EXPECT_EQ(bus_devices(bus).size(), 3u);
}

/* Firmware properties. */

struct property_test : serial_test {
	static void SetUpTestSuite()
	{
		serial_test::SetUpTestSuite();
		// Suite set-up can run again in the same process when tests are repeated, and the
		// initialisation must happen once.
		static bool done;
		if (!done) {
			done = true;
			ASSERT_EQ(software_node_init(), 0);
		}
	}
};

TEST_F(property_test, properties_fill_the_port_with_defaults_or_validation)
{
	struct {
		const char *name;
		u32 width;
		bool big_endian;
		u32 reg_offset;
		bool validate;
		int result;
		u8 iotype;
	} cases[] = {
		{"w1", 1, false, 0, true, 0, UPIO_MEM},
		{"w2", 2, false, 0, true, 0, UPIO_MEM16},
		{"w4", 4, false, 0, true, 0, UPIO_MEM32},
		{"w4be", 4, true, 0, true, 0, UPIO_MEM32BE},
		{"w8", 8, false, 0, true, -EINVAL, 0},
		// With defaults an unknown width reads on, but an interrupt is required.
		{"w8-defaults", 8, false, 0x10, false, -ENXIO, UPIO_UNKNOWN},
		{"offset", 1, false, 0x10, true, 0, UPIO_MEM},
		{"big-offset", 1, false, 0x200, true, -EINVAL, UPIO_MEM},
	};
	for (const auto &c : cases) {
		// At most six entries are filled, so a zeroed one always remains to end the list.
		struct property_entry props[8] = {};
		int n = 0;
		props[n++] = SWNODE_U32("reg-io-width", c.width);
		props[n++] = SWNODE_U32("reg-shift", 2);
		props[n++] = SWNODE_U32("clock-frequency", 50000000);
		props[n++] = SWNODE_U32("fifo-size", 64);
		// The property is left out when the offset is 0, so those cases cover a node that lacks
		// it.
		if (c.reg_offset)
			props[n++] = SWNODE_U32("reg-offset", c.reg_offset);
		if (c.big_endian)
			props[n++] = SWNODE_BOOL("big-endian");
		struct software_node node = {c.name, nullptr, props};
		ASSERT_EQ(software_node_register(&node), 0);
		struct device dev = {};
		device_initialize(&dev);
		// The device is on the stack, so there is nothing to free, but the driver core expects a
		// release function.
		dev.release = [](struct device *) {};
		ASSERT_EQ(dev_set_name(&dev, "%s", c.name), 0);
		dev.fwnode = software_node_fwnode(&node);

		struct uart_port port = {};
		port.dev = &dev;
		port.mapbase = 0x1000;
		port.mapsize = 0x100;
		log.clear();
		int r = c.validate ? uart_read_and_validate_port_properties(&port)
				   : uart_read_port_properties(&port);
		// The node and device are undone before the checks, so the early continues below leave
		// nothing registered.
		software_node_unregister(&node);
		put_device(&dev);
		EXPECT_EQ(r, c.result) << c.name;
		if (r == -EINVAL && c.width == 8) {
			EXPECT_TRUE(log.contains("Unsupported reg-io-width (8)")) << log.joined();
			continue;
		}
		if (r == -EINVAL) {
			EXPECT_TRUE(log.contains("reg-offset 512 exceeds region size")) << log.joined();
			continue;
		}
		// "w8-defaults" gets here too: its result is -ENXIO for want of an interrupt, but the
		// other properties must have been read.
		EXPECT_EQ(port.iotype, c.iotype) << c.name;
		EXPECT_EQ(port.regshift, 2) << c.name;
		EXPECT_EQ(port.uartclk, 50000000u) << c.name;
		EXPECT_EQ(port.fifosize, 64u) << c.name;
		// The offset moves the base and shrinks the window: 0x1000 + 0x10 = 0x1010 and 0x100 -
		// 0x10 = 0xf0.
		EXPECT_EQ(port.mapbase, c.reg_offset ? 0x1010u : 0x1000u) << c.name;
		EXPECT_EQ(port.mapsize, c.reg_offset ? 0xf0u : 0x100u) << c.name;
		if (c.validate) {
			// No interrupt: the port is polled.
			EXPECT_EQ(port.irq, 0u) << c.name;
			EXPECT_TRUE(port.flags & UPF_SHARE_IRQ) << c.name;
		}
	}
}

TEST_F(property_test, rs485_defaults_from_the_firmware)
{
	static const struct property_entry props[] = {
		SWNODE_U32("rs485-rts-delay", 5, 200),
		SWNODE_BOOL("rs485-rts-active-low"),
		SWNODE_BOOL("zelvo,rs485-enabled-at-boot-time"),
		{},
	};
	static const struct software_node node = {"rs485-uart", nullptr, props};
	ASSERT_EQ(software_node_register(&node), 0);
	struct device dev = {};
	device_initialize(&dev);
	dev.release = [](struct device *) {};
	ASSERT_EQ(dev_set_name(&dev, "rs485-uart"), 0);
	dev.fwnode = software_node_fwnode(&node);

	struct uart_port port = {};
	port.dev = &dev;
	port.name = "ttyX0";
	// Without RS-485 support nothing is read.
	EXPECT_EQ(uart_get_rs485_mode(&port), 0);
	EXPECT_EQ(port.rs485.flags, 0u);

	port.rs485_supported.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND;
	// A 1 only marks the delay as supported and is no limit: the 5 ms from the firmware is kept.
	port.rs485_supported.delay_rts_before_send = 1;
	port.rs485_supported.delay_rts_after_send = 1;
	EXPECT_EQ(uart_get_rs485_mode(&port), 0);
	// Active low turns the RTS sense round, so the after-send flag is set and the on-send flag is
	// not.
	EXPECT_EQ(port.rs485.flags, (u32)(SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND));
	EXPECT_EQ(port.rs485.delay_rts_before_send, 5u);
	EXPECT_EQ(port.rs485.delay_rts_after_send, 100u);
	EXPECT_TRUE(log.contains("ttyX0 (0): RTS delay after sending clamped to 100 ms")) << log.joined();
	EXPECT_EQ(port.rs485_term_gpio, nullptr);
	EXPECT_EQ(port.rs485_supported.flags & SER_RS485_TERMINATE_BUS, 0u) << "no termination pin";
	software_node_unregister(&node);
	put_device(&dev);
}

} // namespace
