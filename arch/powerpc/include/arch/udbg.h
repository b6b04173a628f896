/* The early debug console: a 16550 UART driven by polling. */
#pragma once

#include <zelvo/types.h>
#include <zelvo/init.h>

struct device_node;
struct plat_serial8250_port;
struct uart_port;

/* 16550 registers and line-status bits used by the polling routines. */
#define UART_RBR 0
#define UART_THR 0
#define UART_DLL 0
#define UART_IER 1
#define UART_DLM 1
#define UART_IIR 2
#define UART_FCR 2
#define UART_LCR 3
#define UART_MCR 4
#define UART_LSR 5
#define UART_LSR_DR 0x01
#define UART_LSR_THRE 0x20
#define UART_LSR_TEMT 0x40
#define UART_IER_UUE 0x40

extern void *early_uart_base;
extern unsigned int early_uart_stride;
extern u8 (*early_uart_in)(unsigned int reg);
extern void (*early_uart_out)(unsigned int reg, u8 value);

/* Early debug hooks, installed by the early serial console. */
extern void (*early_putc_hook)(char c);
extern void (*early_flush_hook)(void);

u8 udbg_uart_in_pio(unsigned int reg);
void udbg_uart_out_pio(unsigned int reg, u8 value);
u8 udbg_uart_in_mmio(unsigned int reg);
void udbg_uart_out_mmio(unsigned int reg, u8 value);
void udbg_uart_putc(char c);
int udbg_uart_getc(void);
int udbg_uart_getc_poll(void);
void udbg_uart_flush(void);

void early_uart_mmio_init(void *base, unsigned int stride);
void early_uart_setup(unsigned int speed, unsigned int clock);
unsigned int early_uart_probe_speed(unsigned int clock);


/* Accessors of UARTs behind a Tsi108-type bridge. */
unsigned int tsi_serial_in(struct uart_port *port, int reg);
void tsi_serial_out(struct uart_port *port, int reg, int value);

/*
 * Legacy serial ports (legacy_serial.cpp): the tree's 16550 UARTs as the
 * 8250 driver's platform ports, at most eight, and the one that is the
 * firmware's console.
 */
#define MAX_LEGACY_SERIAL_PORTS 8

struct legacy_port_info {
	struct device_node *np;
	unsigned int speed; /* 0: unknown */
	unsigned int clock;
	int irq_check_parent;
	phys_addr_t taddr;
	void *early_addr; /* the early console's mapping, or null */
};

/* One spare record beyond the eight. */
extern struct plat_serial8250_port legacy_port_table[MAX_LEGACY_SERIAL_PORTS + 1];
extern struct legacy_port_info legacy_port_info[MAX_LEGACY_SERIAL_PORTS];
extern int legacy_port_count;
extern int legacy_console_index;

void legacy_serial_scan(void);
/* The slot the port went to, or -1 when the table is full. */
int legacy_port_add(struct device_node *np, int want_index, int iotype, phys_addr_t base,
		    phys_addr_t taddr, int irq_check_parent);
/* Initcalls: early group, console table, device level. */
int early_uart_remap(void);
int legacy_console_prefer(void);
int legacy_serial_register(void);
