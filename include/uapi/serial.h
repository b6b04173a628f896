/*
 * The serial records user space exchanges with the serial core: the port
 * description of TIOCGSERIAL/TIOCSSERIAL, the interrupt counters of
 * TIOCGICOUNT, and the RS-485 and ISO 7816 line settings. Layouts are this
 * processor's (32-bit, big-endian).
 */
#pragma once

#include <zelvo/types.h>

struct serial_struct {
	int type;
	int line;
	unsigned int port;
	int irq;
	int flags;
	int xmit_fifo_size;
	int custom_divisor;
	int baud_base;
	unsigned short close_delay; /* 10 ms units */
	char io_type;
	char reserved_char[1];
	int hub6;
	unsigned short closing_wait; /* 10 ms units; 65535: no wait */
	unsigned short closing_wait2;
	unsigned char *iomem_base;
	unsigned short iomem_reg_shift;
	unsigned int port_high;
	unsigned long iomap_base;
};
static_assert(sizeof(struct serial_struct) == 60);
static_assert(offsetof(struct serial_struct, flags) == 16);
static_assert(offsetof(struct serial_struct, close_delay) == 32);
static_assert(offsetof(struct serial_struct, iomem_base) == 44);

#define ASYNC_CLOSING_WAIT_INF 0
#define ASYNC_CLOSING_WAIT_NONE 65535

struct serial_icounter_struct {
	int cts, dsr, rng, dcd;
	int rx, tx;
	int frame, overrun, parity, brk;
	int buf_overrun;
	int reserved[9];
};
static_assert(sizeof(struct serial_icounter_struct) == 80);

#define SER_RS485_ENABLED 0x01
#define SER_RS485_RTS_ON_SEND 0x02
#define SER_RS485_RTS_AFTER_SEND 0x04
#define SER_RS485_RX_DURING_TX 0x10
#define SER_RS485_TERMINATE_BUS 0x20
#define SER_RS485_ADDRB 0x40
#define SER_RS485_ADDR_RECV 0x80
#define SER_RS485_ADDR_DEST 0x100
#define SER_RS485_LEGACY_FLAGS 0x37

struct serial_rs485 {
	u32 flags;
	u32 delay_rts_before_send; /* ms */
	u32 delay_rts_after_send;  /* ms */
	u8 addr_recv;
	u8 addr_dest;
	u8 padding0[2];
	u32 padding[4];
};
static_assert(sizeof(struct serial_rs485) == 32);
static_assert(offsetof(struct serial_rs485, addr_recv) == 12);

#define SER_ISO7816_ENABLED 0x01

struct serial_iso7816 {
	u32 flags;
	u32 tg;
	u32 sc_fi;
	u32 sc_di;
	u32 clk;
	u32 reserved[5];
};
static_assert(sizeof(struct serial_iso7816) == 40);

/* Serial ioctls of the serial core. */
#define TIOCGRS485 0x542e
#define TIOCSRS485 0x542f
#define TIOCSERCONFIG 0x5453
#define TIOCSERGETLSR 0x5459
#define TIOCMIWAIT 0x545c
#define TIOCGISO7816 0x40285442
#define TIOCSISO7816 0xc0285443

#define TIOCSER_TEMT 0x01
