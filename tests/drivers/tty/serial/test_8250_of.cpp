// The device-tree front end of the 8250 registry on the board tree's first
// UART, edited per case: what keeps a node from becoming a port, the window
// a "reg-offset" leaves, and the access width and byte order a node asks for.
#include <optional>

#include "drivers/of/of_test.h"
#include "fake_uart.h"
#include "sim/uart16550.h"
#include <zelvo/serial_8250.h>
#include <zelvo/of_platform.h>
#include "../../../../drivers/tty/serial/8250/8250.h"

int serial8250_init(void);
int of_platform_serial_init(void);

using namespace oftest;

namespace {

constexpr unsigned long uart_phys = 0xe0004500;

struct of_serial_test : serial_test {
	Blob blob;
	struct platform_device *node_dev = nullptr;
	std::optional<uart16550_model> chip;

	static void SetUpTestSuite()
	{
		serial_test::SetUpTestSuite();
		ktest_boot_irq();
		static bool started;
		if (!started) {
			started = true;
			ASSERT_EQ(serial8250_init(), 0);
			ASSERT_EQ(of_platform_serial_init(), 0);
		}
	}
	void SetUp() override
	{
		serial_test::SetUp();
		// Another console is the selected one (and the tree names none),
		// so that "ttyS" never comes up on these ports: the model answers
		// only byte and big-endian accesses, and a console would wait on a
		// status bit read in the wrong byte lane.
		ASSERT_EQ(console_add_preferred("elsewhere", 0, nullptr), 0);
	}
	void TearDown() override
	{
		if (node_dev)
			of_platform_device_destroy(&node_dev->dev, nullptr);
		EXPECT_FALSE(serial8250_console.flags & CON_ENABLED);
		memset(console_cmdline, 0, sizeof(console_cmdline));
		console_preferred_index = -1;
		console_set_on_cmdline = false;
		reset_tree();
		serial_test::TearDown();
	}
	static int uart(void *fdt) { return fdt_path_offset(fdt, "/soc@e0000000/serial@4500"); }
	// The node's device, bound to "of_serial" when the node makes a port.
	// Without an interrupt controller here the node is polled.
	struct platform_device *create(const std::function<void(void *)> &fn)
	{
		blob = edit(load(DTB_QEMU), [&](void *fdt) {
			fdt_delprop(fdt, uart(fdt), "interrupts");
			fdt_delprop(fdt, fdt_path_offset(fdt, "/chosen"), "stdout-path");
			fn(fdt);
		});
		EXPECT_NE(unflatten_live(blob), nullptr);
		struct device_node *np = of_find_node_by_path("/soc@e0000000/serial@4500");
		EXPECT_NE(np, nullptr);
		node_dev = of_platform_device_create(np, nullptr, nullptr);
		EXPECT_NE(node_dev, nullptr);
		return node_dev;
	}
	// The registry slot the node's device holds, or null.
	static struct uart_8250_port *slot_of(struct platform_device *pdev)
	{
		for (int i = 0; i < 16; i++)
			if (serial8250_get_port(i)->port.dev == &pdev->dev)
				return serial8250_get_port(i);
		return nullptr;
	}
};

TEST_F(of_serial_test, the_board_uart_becomes_its_aliased_line)
{
	chip.emplace(uart_phys);
	struct platform_device *pdev = create([](void *) {});
	ASSERT_NE(pdev->dev.driver, nullptr);
	struct uart_8250_port *up = slot_of(pdev);
	ASSERT_NE(up, nullptr);
	EXPECT_EQ(up->port.line, 0u) << "alias serial0";
	EXPECT_EQ(up->port.uartclk, 400000000u);
	EXPECT_EQ(up->port.iotype, UPIO_MEM);
	EXPECT_EQ(up->port.irq, 0u) << "polled";
	EXPECT_EQ(up->port.handle_irq, fsl8250_handle_irq);
	EXPECT_EQ(up->port.flags & 0x39000000u, 0x39000000u);
	EXPECT_TRUE(log.contains("e0004500.serial: ttyS0 at MMIO 0xe0004500 (irq = 0, base_baud = 25000000) is a 16550"))
		<< log.joined();
}

TEST_F(of_serial_test, a_node_without_a_clock_is_not_registered)
{
	chip.emplace(uart_phys);
	struct platform_device *pdev = create([](void *fdt) { fdt_delprop(fdt, uart(fdt), "clock-frequency"); });
	EXPECT_EQ(pdev->dev.driver, nullptr);
	EXPECT_EQ(slot_of(pdev), nullptr);
}

TEST_F(of_serial_test, a_register_offset_must_leave_a_window)
{
	{
		struct platform_device *pdev =
			create([](void *fdt) { fdt_setprop_u32(fdt, uart(fdt), "reg-offset", 0x100); });
		EXPECT_EQ(pdev->dev.driver, nullptr);
		EXPECT_EQ(slot_of(pdev), nullptr);
		EXPECT_TRUE(log.contains("reg-offset 256 exceeds region size 0x")) << log.joined();
		of_platform_device_destroy(&pdev->dev, nullptr);
		node_dev = nullptr;
		reset_tree();
	}
	chip.emplace(uart_phys + 0xff);
	struct platform_device *pdev = create([](void *fdt) { fdt_setprop_u32(fdt, uart(fdt), "reg-offset", 0xff); });
	ASSERT_NE(pdev->dev.driver, nullptr);
	struct uart_8250_port *up = slot_of(pdev);
	ASSERT_NE(up, nullptr);
	EXPECT_EQ(up->port.mapbase, uart_phys + 0xff);
	EXPECT_EQ(up->port.mapsize, 1u) << "a one-byte window";
}

TEST_F(of_serial_test, the_access_width_and_byte_order_give_the_io_type)
{
	struct {
		u32 width;
		bool native_endian;
		int iotype; // -1: refused
	} cases[] = {
		{1, false, UPIO_MEM}, {2, false, UPIO_MEM16}, {4, false, UPIO_MEM32},
		{4, true, UPIO_MEM32BE}, {3, false, -1},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "reg-io-width " << c.width << (c.native_endian ? " native-endian" : ""));
		log.clear();
		chip.emplace(uart_phys, 4);
		struct platform_device *pdev = create([&](void *fdt) {
			fdt_setprop_u32(fdt, uart(fdt), "reg-io-width", c.width);
			fdt_setprop_u32(fdt, uart(fdt), "reg-shift", 2);
			if (c.native_endian)
				fdt_setprop_empty(fdt, uart(fdt), "native-endian");
		});
		struct uart_8250_port *up = slot_of(pdev);
		if (c.iotype < 0) {
			EXPECT_EQ(up, nullptr);
			EXPECT_TRUE(log.contains("unsupported reg-io-width (3)")) << log.joined();
		} else {
			ASSERT_NE(up, nullptr);
			EXPECT_EQ(up->port.iotype, (unsigned char)c.iotype);
			EXPECT_EQ(up->port.regshift, 2);
		}
		of_platform_device_destroy(&pdev->dev, nullptr);
		node_dev = nullptr;
		reset_tree();
	}
}

} // namespace
