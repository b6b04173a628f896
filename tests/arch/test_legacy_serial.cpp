// Legacy serial ports on the project's board tree, edited per case: which
// UARTs are recorded and in which slot, the early console on the firmware's
// console UART through an early mapping, the console preference, and the
// table's registration for the 8250 driver.
#include "drivers/of/of_test.h"
#include "sim/uart16550.h"

#include "platform_test.h"
#include "support/kwarn.h"
#include <zelvo/console.h>
#include <zelvo/io.h>
#include <zelvo/platform_device.h>
#include <zelvo/serial_8250.h>
#include <zelvo/serial_core.h>
#include <arch/pgtable.h>
#include <arch/udbg.h>

// Runs the legacy serial scan over a live copy of the QEMU board tree and checks the records it
// leaves in legacy_port_table and legacy_port_info, two arrays that share one slot number. A
// typical case edits the flattened tree through tree(), scans, then reads the tables, the
// early-console pointers and the console preference. These are globals that outlive a test, so the
// fixture clears them on both sides of a case. Where the scan should open an early console, a UART
// model must already sit at the early slot's address, because the scan programs its registers at
// once.
extern unsigned int host_ioremap_fail_count;

using namespace oftest;

namespace {

// Compared as a whole word, so one extra or missing flag fails the case.
constexpr u64 legacy_flags = 0x31000040;

// The early mapping's first slot, where the console UART appears.
unsigned long early_slot(unsigned long phys) { return fix_to_virt(FIX_BTMAP_BEGIN) + (phys & 0xfff); }

struct LegacySerial : ::testing::Test {
	// A member rather than a local of tree(), so the flattened bytes outlive the call that builds
	// the live tree from them.
	Blob blob;

	void SetUp() override
	{
		ktest_boot();
		platform_core_init();
		// The early slots' addresses, as the image's start-up sets them.
		early_ioremap_setup();
		forget();
		log_capture();
	}
	void TearDown() override
	{
		// Must run before forget(), which zeroes the early_addr values this loop depends on.
		for (auto &info : legacy_port_info)
			if (info.early_addr)
				early_iounmap(info.early_addr, 0x1000);
		// The registered device's platform_data points at legacy_port_table, so the device goes
		// before forget() wipes that table.
		for (struct platform_device *pdev : platform_devices_now())
			if (!strcmp(pdev->name, "serial8250"))
				platform_device_unregister(pdev);
		forget();
		reset_tree();
	}
	// Puts the globals back to the state before a scan. Both indexes use -1 for "none", since 0 is
	// a valid slot, and the emptied command line keeps a console= argument of one case from
	// deciding the next.
	static void forget()
	{
		memset(legacy_port_table, 0, sizeof(legacy_port_table));
		memset(legacy_port_info, 0, sizeof(legacy_port_info));
		legacy_port_count = 0;
		legacy_console_index = -1;
		memset(console_cmdline, 0, sizeof(console_cmdline));
		console_preferred_index = -1;
		console_set_on_cmdline = false;
		early_uart_in = nullptr;
		early_uart_out = nullptr;
		early_putc_hook = nullptr;
		early_flush_hook = nullptr;
		boot_cmdline[0] = 0;
	}
	// Builds the live tree from the board's blob after fn, if given, has edited it. The assertion
	// returns only from this function: a failure is recorded, but the calling case carries on.
	void tree(const std::function<void(void *)> &fn = nullptr)
	{
		blob = edit(load(DTB_QEMU), [&](void *fdt) {
			if (fn)
				fn(fdt);
		});
		ASSERT_NE(unflatten_live(blob), nullptr);
	}
	// Offsets are looked up at the point of use, since a libfdt offset goes stale once an edit
	// moves the data ahead of it.
	static int chosen(void *fdt) { return fdt_path_offset(fdt, "/chosen"); }
	static int serial(void *fdt, int n)
	{
		return fdt_path_offset(fdt, n ? "/soc@e0000000/serial@4600" : "/soc@e0000000/serial@4500");
	}
	static struct device_node *node(const char *path) { return of_find_node_by_path(path); }
	// The preferred console's selection, as the console layer recorded it.
	static std::string preferred()
	{
		if (console_preferred_index < 0)
			return "";
		const struct console_cmdline_slot &c = console_cmdline[console_preferred_index];
		// Name, index and options become one string, such as "ttyS0,115200"; absent options show
		// as "-", which keeps them apart from an empty selection.
		return std::string(c.name) + std::to_string(c.index) + "," + (c.options ? c.options : "-");
	}
};

TEST_F(LegacySerial, soc_ports_and_the_firmware_console)
{
	// The early slot keeps the low 12 bits of the physical address, so the registers at 0xe0004500
	// appear at offset 0x500 of the slot.
	uart16550_model uart{early_slot(0xe0004500), 1};
	tree();
	legacy_serial_scan();

	ASSERT_EQ(legacy_port_count, 2);
	struct device_node *nodes[] = {node("/soc@e0000000/serial@4500"), node("/soc@e0000000/serial@4600")};
	for (int i = 0; i < 2; i++) {
		const struct plat_serial8250_port &p = legacy_port_table[i];
		EXPECT_EQ(legacy_port_info[i].np, nodes[i]);
		EXPECT_EQ(p.mapbase, 0xe0004500u + 0x100 * i);
		EXPECT_EQ(legacy_port_info[i].taddr, p.mapbase);
		EXPECT_EQ(p.iotype, UPIO_MEM);
		EXPECT_EQ(p.uartclk, 400000000u);
		EXPECT_EQ(p.flags, legacy_flags);
		EXPECT_EQ(p.irq, 0u);
		EXPECT_EQ(legacy_port_info[i].speed, 115200u);
	}
	EXPECT_TRUE(log_has("Found legacy serial port 0 for /soc@e0000000/serial@4500\n")) << log_text();
	EXPECT_TRUE(log_has("  mem=e0004500, taddr=e0004500, irq=0, clk=400000000, speed=115200\n"));

	// "serial0" is the firmware's console: programmed through the early
	// mapping at the current speed.
	EXPECT_EQ(legacy_console_index, 0);
	EXPECT_EQ(legacy_port_info[0].early_addr, (void *)early_slot(0xe0004500));
	EXPECT_EQ(early_uart_base, legacy_port_info[0].early_addr);
	// 25000000 / 115200 is 217 after truncation, which fits the low divisor byte; the 9600 case
	// needs both bytes.
	EXPECT_EQ(uart.dll, 217) << "(400 MHz / 16) / 115200";
	// Eight data bits, no parity, one stop bit, with the divisor-latch bit clear again so that the
	// data register is reachable.
	EXPECT_EQ(uart.lcr, 0x03);
	// Only the console port gets an early mapping; the other is just recorded.
	EXPECT_EQ(legacy_port_info[1].early_addr, nullptr);

	EXPECT_EQ(legacy_console_prefer(), 0);
	EXPECT_EQ(preferred(), "ttyS0,115200");
}

TEST_F(LegacySerial, a_port_without_clock_frequency_is_not_recorded)
{
	tree([](void *fdt) { fdt_delprop(fdt, serial(fdt, 0), "clock-frequency"); });
	legacy_serial_scan();
	ASSERT_EQ(legacy_port_count, 1);
	// Slots count the ports recorded, not their place in the tree, so the second UART moves up to
	// slot 0.
	EXPECT_EQ(legacy_port_info[0].np, node("/soc@e0000000/serial@4600"));
	EXPECT_EQ(legacy_console_index, -1) << "the console UART was not recorded";
	EXPECT_EQ(early_uart_out, nullptr) << "no early console";
	EXPECT_EQ(legacy_console_prefer(), -ENODEV);
}

TEST_F(LegacySerial, the_second_port_as_console)
{
	uart16550_model uart{early_slot(0xe0004600), 1};
	// An alias rather than a path; it has to resolve to serial@4600, the port recorded in slot 1.
	tree([](void *fdt) { fdt_setprop_string(fdt, chosen(fdt), "stdout-path", "serial1"); });
	legacy_serial_scan();
	EXPECT_EQ(legacy_console_index, 1);
	EXPECT_EQ(legacy_port_info[0].early_addr, nullptr);
	EXPECT_EQ(early_uart_base, (void *)early_slot(0xe0004600));
	EXPECT_EQ(uart.dll, 217);
	EXPECT_EQ(legacy_console_prefer(), 0);
	EXPECT_EQ(preferred(), "ttyS1,115200");
}

TEST_F(LegacySerial, console_speed_probed_when_the_tree_has_none)
{
	// The model's divisor latch reads 0, which the probe takes as 9600.
	uart16550_model uart{early_slot(0xe0004500), 1};
	tree([](void *fdt) { fdt_delprop(fdt, serial(fdt, 0), "current-speed"); });
	legacy_serial_scan();
	EXPECT_EQ(legacy_port_info[0].speed, 9600u);
	// 25000000 / 9600 truncates to 2604, that is 0x0a2c: 0x0a in the high byte and 0x2c in the low
	// one.
	EXPECT_EQ(uart.dll | uart.dlm << 8, 2604) << "(400 MHz / 16) / 9600";
	EXPECT_EQ(legacy_console_prefer(), 0);
	EXPECT_EQ(preferred(), "ttyS0,9600");
}

TEST_F(LegacySerial, console_preference_declines)
{
	uart16550_model uart{early_slot(0xe0004500), 1};
	tree();
	legacy_serial_scan();
	strscpy(boot_cmdline, "root=/dev/ram console=ttyS1,9600", sizeof(boot_cmdline));
	EXPECT_EQ(legacy_console_prefer(), -EBUSY) << "the command line chose";
	EXPECT_EQ(preferred(), "");

	// "zelvo,stdout-path" comes before "stdout-path"; here it names no node.
	boot_cmdline[0] = 0;
	// The second half needs a scan from a clean state, so the fixture's own steps release the
	// early mapping and clear the records in between.
	TearDown();
	SetUp();
	tree([](void *fdt) { fdt_setprop_string(fdt, chosen(fdt), "zelvo,stdout-path", "/nowhere"); });
	legacy_serial_scan();
	EXPECT_EQ(legacy_console_index, -1);
	EXPECT_EQ(legacy_console_prefer(), -ENODEV);
}

TEST_F(LegacySerial, wanted_slots_and_a_full_table)
{
	tree();
	struct device_node *a = node("/soc@e0000000/serial@4500"), *b = node("/soc@e0000000/serial@4600");

	// The second argument is the wanted slot, with -1 for the next free one; the result is the
	// slot used, or -1 when there is none.
	EXPECT_EQ(legacy_port_add(a, -1, UPIO_MEM, 0xe0004500, 0xe0004500, 0), 0);
	// b wants slot 0: a moves to the next free slot, both records with it.
	EXPECT_EQ(legacy_port_add(b, 0, UPIO_MEM, 0xe0004600, 0xe0004600, 0), 0);
	EXPECT_TRUE(log_has("Moved legacy port 0 -> 1\n"));
	EXPECT_EQ(legacy_port_count, 2);
	EXPECT_EQ(legacy_port_info[0].np, b);
	EXPECT_EQ(legacy_port_info[1].np, a);
	EXPECT_EQ(legacy_port_table[1].mapbase, 0xe0004500u);

	// Port I/O and bridge-accessor types.
	EXPECT_EQ(legacy_port_add(a, -1, UPIO_PORT, 0x3f8, 0, 1), 2);
	EXPECT_EQ(legacy_port_table[2].iobase, 0x3f8ul);
	EXPECT_EQ(legacy_port_table[2].mapbase, 0u);
	EXPECT_EQ(legacy_port_info[2].irq_check_parent, 1);
	EXPECT_EQ(legacy_port_add(a, -1, UPIO_TSI, 0xe0004500, 0xe0004500, 0), 3);
	EXPECT_EQ(legacy_port_table[3].serial_in, tsi_serial_in);
	EXPECT_EQ(legacy_port_table[3].serial_out, tsi_serial_out);

	// Each call takes one more slot, so the loop ends exactly when the table is full.
	while (legacy_port_count < MAX_LEGACY_SERIAL_PORTS)
		legacy_port_add(a, -1, UPIO_MEM, 0xe0004500, 0xe0004500, 0);
	log_capture();
	EXPECT_EQ(legacy_port_add(b, -1, UPIO_MEM, 0xe0004600, 0xe0004600, 0), -1) << "no slot left";
	// With no free slot to move the old record to, a wanted slot is overwritten and the count
	// stays the same. Slot 3 held the bridge-accessor port, so a null serial_in shows that nothing
	// of it is left over.
	EXPECT_EQ(legacy_port_add(b, 3, UPIO_MEM, 0xe0004600, 0xe0004600, 0), 3);
	EXPECT_TRUE(log_has("Replacing legacy port 3\n"));
	EXPECT_EQ(legacy_port_count, MAX_LEGACY_SERIAL_PORTS);
	EXPECT_EQ(legacy_port_info[3].np, b);
	EXPECT_EQ(legacy_port_table[3].serial_in, nullptr);
	EXPECT_EQ(legacy_port_add(b, 8, UPIO_MEM, 0xe0004600, 0xe0004600, 0), -1) << "a wanted slot past the table";
}

TEST_F(LegacySerial, isa_ports_and_a_port_io_console)
{
	tree([](void *fdt) {
		int isa = fdt_add_subnode(fdt, 0, "isa");
		fdt_setprop_u32(fdt, isa, "#address-cells", 2);
		fdt_setprop_u32(fdt, isa, "#size-cells", 1);
		int uart = fdt_add_subnode(fdt, isa, "serial@i3f8");
		fdt_setprop_string(fdt, uart, "device_type", "serial");
		// Two address cells and one size cell: 1 selects I/O space, 0x3f8 is the port, and 8 is
		// the length.
		const fdt32_t reg[] = {cpu_to_fdt32(1), cpu_to_fdt32(0x3f8), cpu_to_fdt32(8)};
		fdt_setprop(fdt, uart, "reg", reg, sizeof(reg));
		// The location code counts from 1, so S3 asks for slot 2.
		fdt_setprop_string(fdt, uart, "ibm,aix-loc", "S3");
		// Memory space, not I/O: skipped.
		int mem = fdt_add_subnode(fdt, isa, "serial@0");
		fdt_setprop_string(fdt, mem, "device_type", "serial");
		const fdt32_t mreg[] = {cpu_to_fdt32(0), cpu_to_fdt32(0x1000), cpu_to_fdt32(8)};
		fdt_setprop(fdt, mem, "reg", mreg, sizeof(mreg));
		fdt_setprop_string(fdt, chosen(fdt), "stdout-path", "/isa/serial@i3f8");
	});
	legacy_serial_scan();
	// The SoC's two ports, then slot 2 as the location code asks.
	ASSERT_EQ(legacy_port_count, 3);
	EXPECT_EQ(legacy_port_info[2].np, node("/isa/serial@i3f8"));
	EXPECT_EQ(legacy_port_table[2].iotype, UPIO_PORT);
	EXPECT_EQ(legacy_port_table[2].iobase, 0x3f8ul);
	EXPECT_EQ(legacy_port_table[2].uartclk, 1843200u) << "the standard clock without one in the tree";
	EXPECT_EQ(legacy_port_info[2].taddr, 0u) << "a bus without ranges";
	EXPECT_EQ(legacy_console_index, 2);
	EXPECT_EQ(legacy_port_info[2].early_addr, nullptr) << "no early console over port I/O";
	EXPECT_EQ(early_uart_out, nullptr);
}

TEST_F(LegacySerial, remap_replaces_the_early_mapping)
{
	ktest_expect_warning("arch/powerpc/kernel/legacy_serial.cpp:");
	uart16550_model uart{early_slot(0xe0004500), 1};
	tree();
	legacy_serial_scan();
	unsigned long early = early_slot(0xe0004500);

	// One failure only: the first remap below fails and the second succeeds.
	host_ioremap_fail_count = 1;
	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(early_uart_remap(), -ENOMEM);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_EQ(early_uart_base, (void *)early) << "the early mapping stays in use";

	EXPECT_EQ(early_uart_remap(), 0);
	EXPECT_EQ(legacy_port_info[0].early_addr, nullptr);
	// Mapping the same range again must give the address already in use, which is what makes this
	// comparison possible.
	EXPECT_EQ(early_uart_base, ioremap(0xe0004500, 0x1000)) << "the permanent mapping";
	// A missing page table and an empty entry both mean that the slot is unmapped.
	pte_t *pte = __find_zelvo_pte(kernel_page_directory, early & PAGE_MASK, nullptr, nullptr);
	EXPECT_TRUE(!pte || !*pte) << "the early slot is released";
	EXPECT_EQ(early_uart_remap(), 0) << "nothing left to do";
}

TEST_F(LegacySerial, registration_maps_the_ports_and_publishes_the_table)
{
	EXPECT_EQ(legacy_serial_register(), -ENODEV) << "an empty table";
	// A console path that names no node keeps the scan from opening an early console, so this case
	// needs no UART model.
	tree([](void *fdt) { fdt_setprop_string(fdt, chosen(fdt), "stdout-path", "/nowhere"); });
	legacy_serial_scan();
	ASSERT_EQ(legacy_serial_register(), 0);
	struct platform_device *dev = nullptr;
	for (struct platform_device *pdev : platform_devices_now())
		if (!strcmp(pdev->name, "serial8250"))
			dev = pdev;
	ASSERT_NE(dev, nullptr);
	EXPECT_EQ(dev->id, 0) << "the 8250 registry's own device has id -1";
	EXPECT_EQ(dev->dev.platform_data, (void *)legacy_port_table);
	EXPECT_EQ(legacy_port_table[0].membase, ioremap(0xe0004500, 0x100));
	EXPECT_EQ(legacy_port_table[1].membase, ioremap(0xe0004600, 0x100));
}

} // namespace
