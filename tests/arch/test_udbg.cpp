/*
 * Drives the early serial console routines against a simulated 16550 and checks the register
 * writes, the transmitted text and the values read back. early_uart_mmio_init sets the base, the
 * stride and the global accessor pointers; set-up, speed probing, putc and getc then reach the
 * model through those pointers. Because the pointers outlive a test, the fixture clears them after
 * each one. The port-space and bridge accessors are called directly instead, with their base,
 * stride or port filled in by hand.
 */
#include <string>
#include <utility>
#include <vector>

#include "ktest.h"
#include "sim/uart16550.h"
#include <zelvo/io.h>
#include <zelvo/serial_core.h>
#include <arch/udbg.h>

// The model sits at an address nothing else uses; accesses never reach memory.
static constexpr unsigned long uart_base = 0xe0004500;

struct udbg : ::testing::Test {
	uart16550_model uart{ uart_base, 1 };
	void TearDown() override
	{
		early_uart_in = nullptr;
		early_uart_out = nullptr;
		early_putc_hook = nullptr;
		early_flush_hook = nullptr;
	}
};

TEST_F(udbg, setup_programs_divisor_and_line_in_order)
{
	early_uart_mmio_init((void *)uart_base, 1);
	// 0x80 in register 3 turns registers 0 and 1 into the divisor latch, so both divisor bytes
	// must be written between that and the 0x03 that closes it.
	early_uart_setup(115200, 400000000);
	// (400 MHz / 16) / 115200 = 217 = 0xd9
	std::vector<std::pair<unsigned, unsigned>> expected = {
		{ 3, 0x00 }, { 1, 0xff }, { 1, 0x00 }, { 3, 0x80 }, { 0, 0xd9 },
		{ 1, 0x00 }, { 3, 0x03 }, { 4, 0x03 }, { 2, 0x07 },
	};
	EXPECT_EQ(uart.writes, expected);
	// Probing reads the divisor back: 400 MHz / (217 * 16), rounded down.
	EXPECT_EQ(early_uart_probe_speed(400000000), 115207u);
}

TEST_F(udbg, defaults_when_clock_or_speed_unknown)
{
	early_uart_mmio_init((void *)uart_base, 1);
	early_uart_setup(0, 0); // 1.8432 MHz and 9600 baud: divisor 12
	EXPECT_EQ(uart.dll, 12);
	EXPECT_EQ(uart.dlm, 0);
	uart.lcr = 0x03;
	uart.dll = 0;
	uart.dlm = 0;
	EXPECT_EQ(early_uart_probe_speed(1843200), 9600u) << "a zero divisor reads as 9600";
	EXPECT_EQ(uart.lcr, 0x03) << "line control restored";
}

TEST_F(udbg, putc_sends_carriage_return_before_newline)
{
	early_uart_mmio_init((void *)uart_base, 1);
	for (char c : std::string("ab\nc\n"))
		udbg_uart_putc(c);
	EXPECT_EQ(uart.tx, "ab\r\nc\r\n");
	uart.rx = { 'x' };
	EXPECT_EQ(udbg_uart_getc_poll(), 'x');
	EXPECT_EQ(udbg_uart_getc_poll(), -1);
}

TEST_F(udbg, nothing_happens_without_accessors)
{
	udbg_uart_putc('z');
	udbg_uart_flush();
	early_uart_setup(9600, 0);
	EXPECT_EQ(udbg_uart_getc(), -1);
	EXPECT_TRUE(uart.writes.empty());
	early_uart_mmio_init(nullptr, 1);
	EXPECT_EQ(early_uart_out, nullptr) << "a null base installs nothing";
}

TEST_F(udbg, register_stride_spaces_registers)
{
	uart16550_model wide{ 0xe0005000, 4 };
	early_uart_mmio_init((void *)0xe0005000, 4);
	udbg_uart_putc('k');
	EXPECT_EQ(wide.tx, "k");
	EXPECT_TRUE(uart.tx.empty());
}

// A port-space UART: I/O base plus port plus register times stride.
TEST_F(udbg, port_accessors_add_the_io_base)
{
	unsigned long saved = isa_io_base;
	// 0xe0000000 + 0x4500 + register * 1 lands on the fixture's model at uart_base.
	isa_io_base = 0xe0000000;
	early_uart_base = (void *)0x4500;
	early_uart_stride = 1;
	uart.rx = { 'p' };
	uart.lcr = 0x03;
	EXPECT_EQ(udbg_uart_in_pio(UART_LCR), 0x03);
	udbg_uart_out_pio(UART_THR, 'q');
	EXPECT_EQ(uart.tx, "q");
	// Put back here because TearDown resets only the accessor pointers and hooks.
	isa_io_base = saved;
}

TEST_F(udbg, tsi_bridge_reads_iir_from_its_word_and_drops_the_unit_enable)
{
	uart16550_model wide{ 0xe0006000, 4 };
	struct uart_port port = {};
	port.membase = (unsigned char *)0xe0006000;
	port.regshift = 2;
	wide.lcr = 0x1b;
	EXPECT_EQ(tsi_serial_in(&port, UART_LCR), 0x1bu) << "register times 4";
	tsi_serial_out(&port, UART_LCR, 0x03);
	EXPECT_EQ(wide.writes.back(), std::make_pair(3u, 3u));

	// These bridges' UARTs have byte registers: interrupt enable at offset 1.
	port.membase = (unsigned char *)uart_base;
	port.regshift = 0;
	// 0x41 has the unit-enable bit 0x40 set, and the whole write is dropped rather than that bit
	// masked out.
	tsi_serial_out(&port, UART_IER, 0x41);
	EXPECT_TRUE(uart.writes.empty()) << "unit-enable write dropped";
	tsi_serial_out(&port, UART_IER, 0x01);
	EXPECT_EQ(uart.writes.back(), std::make_pair(1u, 1u));

	// Register 2 of an unshifted port: the word at the base, little-endian.
	struct word_model {
		host_mmio_model mmio{};
		u32 word = 0;
	} w;
	w.mmio.base = 0xe0007000;
	w.mmio.size = 8;
	w.mmio.priv = &w;
	// Answers only a 4-byte read at offset 0, so a byte access would give 0 and fail the check.
	w.mmio.read = [](host_mmio_model *m, unsigned long off, int width) -> u32 {
		return width == 4 && off == 0 ? ((word_model *)m->priv)->word : 0;
	};
	w.mmio.write = [](host_mmio_model *, unsigned long, int, u32) {};
	host_mmio_register(&w.mmio);
	w.word = 0x11223344; // bytes 11 22 33 44: byte 2 is bits 16-23 read little-endian
	port.membase = (unsigned char *)0xe0007000;
	port.regshift = 0;
	EXPECT_EQ(tsi_serial_in(&port, 2), 0x33u);
	// The model is a local object, so it has to leave the registry before it goes out of scope.
	host_mmio_unregister(&w.mmio);
}
