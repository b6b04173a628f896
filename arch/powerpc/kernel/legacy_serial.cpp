// The early serial console on a 16550 UART.
#include <arch/udbg.h>

void (*early_putc_hook)(char c);
void (*early_flush_hook)(void);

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

void early_uart_setup(unsigned int speed, unsigned int clock)
{
	if (!early_uart_out)
		return;
	if (!clock)
		clock = 1843200;
	if (!speed)
		speed = 9600;
	unsigned int dll = (clock / 16) / speed;
	early_uart_out(UART_LCR, 0x00);
	early_uart_out(UART_IER, 0xff);
	early_uart_out(UART_IER, 0x00);
	early_uart_out(UART_LCR, 0x80);
	early_uart_out(UART_DLL, dll & 0xff);
	early_uart_out(UART_DLM, dll >> 8);
	early_uart_out(UART_LCR, 0x03);
	early_uart_out(UART_MCR, 0x03);
	early_uart_out(UART_FCR, 0x07);
}

unsigned int early_uart_probe_speed(unsigned int clock)
{
	u8 old_lcr = early_uart_in(UART_LCR);
	early_uart_out(UART_LCR, old_lcr | 0x80);
	u8 dll = early_uart_in(UART_DLL);
	u8 dlm = early_uart_in(UART_DLM);
	unsigned int divisor = (unsigned int)dlm << 8 | dll;
	unsigned int prescaler = (early_uart_in(UART_MCR) & 0x80) ? 4 : 1;
	early_uart_out(UART_LCR, old_lcr);
	if (!divisor)
		return 9600;
	unsigned int speed = (clock / prescaler) / (divisor * 16);
	if (speed > clock / 16)
		return 9600;
	return speed;
}
