/* The early debug console: a 16550 UART driven by polling. */
#pragma once

#include <zelvo/types.h>
#include <zelvo/init.h>

/* 16550 registers and line-status bits used by the polling routines. */
#define UART_RBR 0
#define UART_THR 0
#define UART_DLL 0
#define UART_IER 1
#define UART_DLM 1
#define UART_FCR 2
#define UART_LCR 3
#define UART_MCR 4
#define UART_LSR 5
#define UART_LSR_DR 0x01
#define UART_LSR_THRE 0x20
#define UART_LSR_TEMT 0x40

extern void *early_uart_base;
extern unsigned int early_uart_stride;
extern u8 (*early_uart_in)(unsigned int reg);
extern void (*early_uart_out)(unsigned int reg, u8 value);

/* Early debug hooks, installed by the early serial console. */
extern void (*early_putc_hook)(char c);
extern void (*early_flush_hook)(void);

u8 udbg_uart_in_mmio(unsigned int reg);
void udbg_uart_out_mmio(unsigned int reg, u8 value);
void udbg_uart_putc(char c);
int udbg_uart_getc(void);
int udbg_uart_getc_poll(void);
void udbg_uart_flush(void);

void early_uart_mmio_init(void *base, unsigned int stride);
void early_uart_setup(unsigned int speed, unsigned int clock);
unsigned int early_uart_probe_speed(unsigned int clock);

