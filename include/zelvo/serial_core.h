/*
 * The serial core's records (drivers/tty/serial): a hardware port, and the
 * early console that writes to a UART by polling before the port driver
 * exists. Only the fields their users read so far are here; the rest of
 * the port record comes with the serial core.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/spinlock.h>

struct console;

/* Register access styles (uart_port.iotype). */
#define UPIO_PORT 0   /* 8-bit port I/O */
#define UPIO_HUB6 1
#define UPIO_MEM 2    /* 8-bit memory */
#define UPIO_MEM32 3  /* 32-bit memory, little-endian */
#define UPIO_AU 4
#define UPIO_TSI 5
#define UPIO_MEM32BE 6 /* 32-bit memory, big-endian */
#define UPIO_MEM16 7  /* 16-bit memory, little-endian */

struct uart_port {
	spinlock_t lock;
	unsigned long iobase;
	unsigned char *membase;
	unsigned int uartclk;
	unsigned char regshift;
	unsigned char iotype;
	phys_addr_t mapbase;
	resource_size_t mapsize;
};

/* Writes count bytes through putchar, a line feed preceded by a carriage return. */
void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
			void (*putchar)(struct uart_port *, unsigned char));

/* The early console's device: its console, its port, its options and speed. */
struct earlycon_device {
	struct console *con;
	struct uart_port port;
	char options[32];
	unsigned int baud;
};

struct earlycon_id {
	char name[16];
	char compatible[128];
	int (*setup)(struct earlycon_device *device, const char *options);
};

/* The early-console table, ended by an entry with an empty name. */
extern const struct earlycon_id earlycon_table[];

/* Starts the early console of table entry match on a flattened-tree node. */
int of_setup_earlycon(const struct earlycon_id *match, int node, const char *options);
/* Starts the early console a command-line description names: 0 or a negative error number. */
int earlycon_select(const char *buf);
void *earlycon_map(phys_addr_t paddr, size_t size);

/* The 16550 early driver. */
int early8250_setup(struct earlycon_device *device, const char *options);
