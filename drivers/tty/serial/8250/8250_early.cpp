// The 16550 early console driver: registers reached by polling, through
// the port's access style and register shift.
#include <zelvo/serial_core.h>
#include <zelvo/errno.h>
#include <zelvo/console.h>
#include <zelvo/compiler.h>
#include <zelvo/io.h>

#define UART_TX 0
#define UART_IER 1
#define UART_FCR 2
#define UART_LCR 3
#define UART_MCR 4
#define UART_LSR 5
#define UART_DLL 0
#define UART_DLM 1
#define UART_LCR_DLAB 0x80
#define UART_LCR_WLEN8 0x03
#define UART_MCR_DTR_RTS 0x03
#define UART_IER_UUE 0x40
#define UART_LSR_TEMT 0x40
#define UART_LSR_THRE 0x20
#define BOTH_EMPTY (UART_LSR_TEMT | UART_LSR_THRE)

static unsigned int early8250_in(struct uart_port *port, int offset)
{
	unsigned long off = (unsigned long)offset << port->regshift;

	switch (port->iotype) {
	case UPIO_MEM:
		return in_8((volatile u8 *)(port->membase + off));
	case UPIO_MEM16:
		return in_le16((volatile u16 *)(port->membase + off));
	case UPIO_MEM32:
		return in_le32((volatile u32 *)(port->membase + off));
	case UPIO_MEM32BE:
		return in_be32((volatile u32 *)(port->membase + off));
	case UPIO_PORT:
		return in_8((volatile u8 *)(isa_io_base + port->iobase + off));
	default:
		return 0;
	}
}

static void early8250_out(struct uart_port *port, int offset, unsigned int value)
{
	unsigned long off = (unsigned long)offset << port->regshift;

	switch (port->iotype) {
	case UPIO_MEM:
		out_8((volatile u8 *)(port->membase + off), (u8)value);
		break;
	case UPIO_MEM16:
		out_le16((volatile u16 *)(port->membase + off), (u16)value);
		break;
	case UPIO_MEM32:
		out_le32((volatile u32 *)(port->membase + off), value);
		break;
	case UPIO_MEM32BE:
		out_be32((volatile u32 *)(port->membase + off), value);
		break;
	case UPIO_PORT:
		out_8((volatile u8 *)(isa_io_base + port->iobase + off), (u8)value);
		break;
	default:
		break;
	}
}

static void early8250_putc(struct uart_port *port, unsigned char c)
{
	early8250_out(port, UART_TX, c);
	// Wait until the character has left the transmitter.
	while ((early8250_in(port, UART_LSR) & BOTH_EMPTY) != BOTH_EMPTY)
		barrier();
}

static void early8250_write(struct console *console, const char *s, unsigned int count)
{
	struct earlycon_device *device = (struct earlycon_device *)console->data;

	uart_console_write(&device->port, s, count, early8250_putc);
}

static void early8250_init_port(struct earlycon_device *device)
{
	struct uart_port *port = &device->port;
	unsigned char ier;

	early8250_out(port, UART_LCR, UART_LCR_WLEN8);
	ier = (unsigned char)early8250_in(port, UART_IER);
	early8250_out(port, UART_IER, ier & UART_IER_UUE);
	early8250_out(port, UART_FCR, 0);
	early8250_out(port, UART_MCR, UART_MCR_DTR_RTS);

	if (port->uartclk) {
		// The divisor nearest to clock / (16 * baud).
		unsigned int divisor = (port->uartclk + 8 * device->baud) / (16 * device->baud);
		unsigned int c = early8250_in(port, UART_LCR);

		early8250_out(port, UART_LCR, c | UART_LCR_DLAB);
		early8250_out(port, UART_DLL, divisor & 0xff);
		early8250_out(port, UART_DLM, (divisor >> 8) & 0xff);
		early8250_out(port, UART_LCR, c & ~UART_LCR_DLAB);
	}
}

int early8250_setup(struct earlycon_device *device, const char *options)
{
	struct uart_port *port = &device->port;

	if (!(port->membase || port->iobase))
		return -ENODEV;

	if (!device->baud) {
		// The boot loader set the line up: only keep interrupts off.
		unsigned char ier = (unsigned char)early8250_in(port, UART_IER);

		early8250_out(port, UART_IER, ier & UART_IER_UUE);
	} else {
		early8250_init_port(device);
	}

	device->con->write = early8250_write;
	device->con->read = nullptr;
	return 0;
}
