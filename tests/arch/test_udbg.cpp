#include <string>
#include <utility>
#include <vector>

#include "ktest.h"
#include "sim/uart16550.h"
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
