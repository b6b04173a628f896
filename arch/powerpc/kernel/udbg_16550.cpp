// Polling accessors of the early console's 16550 UART.
#include <zelvo/io.h>
#include <zelvo/serial_core.h>
#include <arch/udbg.h>
#include <arch/barrier.h>
#include <arch/io.h>
#include <zelvo/serial_core.h>

// Drives the UART by polling through two register accessors held as pointers, so the character
// routines work alike for memory and port space. Base, stride and both pointers must be set before
// the first character. Until then the routines that test a null pointer return at once, the
// readers with -1.
void *early_uart_base;
unsigned int early_uart_stride = 1;
u8 (*early_uart_in)(unsigned int reg);
void (*early_uart_out)(unsigned int reg, u8 value);

u8 udbg_uart_in_mmio(unsigned int reg)
{
	return in_8((volatile u8 *)early_uart_base + reg * early_uart_stride);
}

void udbg_uart_out_mmio(unsigned int reg, u8 value)
{
	out_8((volatile u8 *)early_uart_base + reg * early_uart_stride, value);
}

// A UART in the processor's port space: early_uart_base holds its port.
u8 udbg_uart_in_pio(unsigned int reg)
{
	return pio_in_8((volatile u8 *)(isa_io_base + (unsigned long)early_uart_base + reg * early_uart_stride));
}

void udbg_uart_out_pio(unsigned int reg, u8 value)
{
	out_8((volatile u8 *)(isa_io_base + (unsigned long)early_uart_base + reg * early_uart_stride), value);
	mb();
}

void udbg_uart_putc(char c)
{
	if (!early_uart_out)
		return;
	// The inner call passes a carriage return, which does not recurse again: a newline goes out as
	// 0x0d, 0x0a.
	if (c == '\n')
		udbg_uart_putc('\r');
	while (!(early_uart_in(UART_LSR) & UART_LSR_THRE))
		;
	early_uart_out(UART_THR, (u8)c);
}

int udbg_uart_getc(void)
{
	if (!early_uart_in)
		return -1;
	while (!(early_uart_in(UART_LSR) & UART_LSR_DR))
		;
	// The byte widens from u8, so 0xff arrives as 255 and stays distinct from -1.
	return early_uart_in(UART_RBR);
}

int udbg_uart_getc_poll(void)
{
	if (!early_uart_in || !(early_uart_in(UART_LSR) & UART_LSR_DR))
		return -1;
	return early_uart_in(UART_RBR);
}

void udbg_uart_flush(void)
{
	if (!early_uart_in)
		return;
	// THRE covers the holding register alone; TEMT also waits for the shift register, so the last
	// character has left.
	while (!(early_uart_in(UART_LSR) & UART_LSR_TEMT))
		;
}

// The Tsi108 bridge reads the interrupt-identification register as part of
// a little-endian word and must never see the UART-unit enable bit.
unsigned int tsi_serial_in(struct uart_port *port, int reg)
{
	unsigned int offset = (unsigned int)reg << port->regshift;

	// Byte 2 of a little-endian word lies in bits 16 to 23, hence the shift.
	if (offset == UART_IIR)
		return (in_le32((volatile u32 *)port->membase) >> 16) & 0xff;
	return in_8((volatile u8 *)port->membase + offset);
}

void tsi_serial_out(struct uart_port *port, int reg, int value)
{
	unsigned int offset = (unsigned int)reg << port->regshift;

	// The whole write is dropped, including any other enable bits in value.
	if (offset == UART_IER && (value & UART_IER_UUE))
		return;
	out_8((volatile u8 *)port->membase + offset, (u8)value);
}
