/*
 * The 8250 driver's platform-port record: how board code describes a
 * 16550-compatible UART it found, for the "serial8250" platform device.
 * Only the fields the board code fills so far; the driver grows it.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/serial_core.h>

/* The platform device id of ports described by the platform itself. */
#define PLAT8250_DEV_LEGACY -1

struct plat_serial8250_port {
	unsigned long iobase;	/* port I/O base */
	void *membase;		/* mapped register base */
	phys_addr_t mapbase;	/* physical register base */
	unsigned int uartclk;	/* UART clock, Hz */
	unsigned int irq;
	u8 regshift;
	u8 iotype;		/* UPIO_* */
	u8 has_sysrq;
	u64 flags;		/* UPF_* */
	/* Register accessors for UARTs behind bridges with odd access rules. */
	unsigned int (*serial_in)(struct uart_port *port, int offset);
	void (*serial_out)(struct uart_port *port, int offset, int value);
	/* Replaces the driver's interrupt handling; 1 when handled. */
	int (*handle_irq)(struct uart_port *port);
};

/* The driver's handler for Freescale's 16550 variants (8250_fsl.cpp). */
int fsl8250_handle_irq(struct uart_port *port);
