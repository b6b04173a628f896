/*
 * The 8250 driver's platform-port record: how board code describes a
 * 16550-compatible UART it found, for the "serial8250" platform device.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/serial_core.h>

/* The platform device id of ports described by the platform itself. */
#define PLAT8250_DEV_LEGACY -1

struct uart_8250_port;

/*
 * One port of a "serial8250" platform device's table; the table ends with
 * an entry whose flags are 0.
 */
struct plat_serial8250_port {
	unsigned long iobase;	/* port I/O base */
	void *membase;		/* mapped register base */
	phys_addr_t mapbase;	/* physical register base */
	resource_size_t mapsize;
	unsigned int uartclk;	/* UART clock, Hz */
	unsigned int irq;
	unsigned long irqflags;
	u8 regshift;
	u8 iotype;		/* UPIO_* */
	u8 hub6;
	u8 has_sysrq;
	upf_t flags;		/* UPF_* */
	unsigned int type;
	u16 bugs;
	void *private_data;
	/* Register accessors for UARTs behind bridges with odd access rules. */
	unsigned int (*serial_in)(struct uart_port *port, int offset);
	void (*serial_out)(struct uart_port *port, int offset, int value);
	u32 (*dl_read)(struct uart_8250_port *up);
	void (*dl_write)(struct uart_8250_port *up, u32 value);
	void (*set_termios)(struct uart_port *port, struct ktermios *termios, const struct ktermios *old);
	void (*set_ldisc)(struct uart_port *port, struct ktermios *termios);
	unsigned int (*get_mctrl)(struct uart_port *port);
	/* Replaces the driver's interrupt handling; 1 when handled. */
	int (*handle_irq)(struct uart_port *port);
	void (*pm)(struct uart_port *port, unsigned int state, unsigned int old);
	void (*handle_break)(struct uart_port *port);
};

/* The driver's handler for Freescale's 16550 variants (8250_fsl.cpp). */
int fsl8250_handle_irq(struct uart_port *port);

#include <zelvo/timer.h>
#include <zelvo/list.h>
#include <zelvo/workqueue.h>

struct mctrl_gpios;
struct uart_8250_port;
struct serial8250_rs485_state;

/* What the port registry does for a port: its interrupt and its timer. */
struct serial8250_irq_ops {
	int (*setup_irq)(struct uart_8250_port *up);
	void (*release_irq)(struct uart_8250_port *up);
	void (*setup_timer)(struct uart_8250_port *up);
};

/* Capabilities of a chip (uart_8250_port.capabilities). */
#define UART_NATSEMI 0x8
#define UART_CAP_FIFO 0x100
#define UART_CAP_EFR 0x200
#define UART_CAP_SLEEP 0x400
#define UART_CAP_AFE 0x800
#define UART_CAP_UUE 0x1000
#define UART_CAP_RTOIE 0x2000
#define UART_CAP_HFIFO 0x4000
#define UART_CAP_RPM 0x8000
#define UART_CAP_MINI 0x20000
#define UART_CAP_NOTEMT 0x40000

/* Chip faults worked around (uart_8250_port.bugs). */
#define UART_BUG_QUOT 0x1
#define UART_BUG_TXEN 0x2
#define UART_BUG_NOMSR 0x4
#define UART_BUG_THRE 0x8
#define UART_BUG_TXRACE 0x20

/* Port flags only this driver reads. */
#define UPF_FOURPORT ((upf_t)0x2)
#define UPF_SAK ((upf_t)0x4)
#define UPF_HARDPPS_CD ((upf_t)0x800)
#define UPF_NO_THRE_TEST ((upf_t)0x80000)
#define UPF_CONS_FLOW ((upf_t)0x800000)
#define UPF_EXAR_EFR ((upf_t)0x2000000)
#define UPF_BUG_THRE ((upf_t)0x4000000)
#define UPF_IOREMAP ((upf_t)0x80000000)
#define UPF_SKIP_PRESENCE ((upf_t)0x4000)
#define UPQ_NO_TXEN_TEST 0x01

/* Port types (uart_port.type) of the table in 8250_port.cpp. */
#define PORT_8250 1
#define PORT_16450 2
#define PORT_16550 3
#define PORT_16550A 4
#define PORT_CIRRUS 5
#define PORT_16650 6
#define PORT_16650V2 7
#define PORT_16750 8
#define PORT_STARTECH 9
#define PORT_16C950 10
#define PORT_16654 11
#define PORT_16850 12
#define PORT_RSA 13
#define PORT_NS16550A 14
#define PORT_XSCALE 15
#define PORT_U6_16550A 19
#define PORT_TEGRA 20
#define PORT_CIR 23
#define PORT_ALTR_16550_F32 26
#define PORT_ALTR_16550_F64 27
#define PORT_ALTR_16550_F128 28
#define PORT_16550A_FSL64 30
#define PORT_NPCM 40
#define PORT_DA830 95
#define PORT_MAX_8250 121

/* One row of the port-type table. */
struct serial8250_config {
	const char *name;
	u16 fifo_size;
	u16 tx_loadsz;
	u8 fcr;
	u8 rxtrig_bytes[4];
	u32 flags;
};

extern const struct serial8250_config serial8250_port_type_table[PORT_MAX_8250 + 1];

struct uart_8250_port {
	struct uart_port port;
	struct timer_list timer;	/* polling, or the THRE backup kick */
	struct list_head list;		/* ports sharing one interrupt */
	u32 capabilities;
	u16 bugs;
	unsigned int tx_loadsz;
	u8 acr;
	u8 fcr;
	u8 ier;
	u8 lcr;
	u8 mcr;
	u8 cur_iotype;
	unsigned int rpm_tx_active;
	u8 canary;
	struct mctrl_gpios *gpios;
	u16 lsr_saved_flags;
	u16 lsr_save_mask;
	u8 msr_saved_flags;
	const struct serial8250_irq_ops *ops;
	u32 (*dl_read)(struct uart_8250_port *up);
	void (*dl_write)(struct uart_8250_port *up, u32 value);
	struct serial8250_rs485_state *em485;
	void (*rs485_start_tx)(struct uart_8250_port *up);
	void (*rs485_stop_tx)(struct uart_8250_port *up);
	struct delayed_work overrun_backoff;
	u32 overrun_backoff_time_ms;
};

static inline struct uart_8250_port *up_to_u8250p(struct uart_port *p)
{
	return container_of(p, struct uart_8250_port, port);
}

static inline unsigned int serial_in(struct uart_8250_port *up, int offset)
{
	return up->port.serial_in(&up->port, offset);
}
static inline void serial_out(struct uart_8250_port *up, int offset, int value)
{
	up->port.serial_out(&up->port, offset, value);
}

extern const struct uart_ops serial8250_uart_ops;

void serial8250_init_port(struct uart_8250_port *up);
void serial8250_set_defaults(struct uart_8250_port *up);
int serial8250_do_startup(struct uart_port *port);
void serial8250_do_shutdown(struct uart_port *port);
void serial8250_do_set_termios(struct uart_port *port, struct ktermios *termios, const struct ktermios *old);
void serial8250_do_set_divisor(struct uart_port *port, unsigned int baud, unsigned int quot, unsigned int quot_frac);
void serial8250_do_set_ldisc(struct uart_port *port, struct ktermios *termios);
void serial8250_do_set_mctrl(struct uart_port *port, unsigned int mctrl);
unsigned int serial8250_do_get_mctrl(struct uart_port *port);
void serial8250_do_pm(struct uart_port *port, unsigned int state, unsigned int oldstate);
unsigned int serial8250_modem_status(struct uart_8250_port *up);
void serial8250_read_char(struct uart_8250_port *up, u16 lsr);
u16 serial8250_rx_chars(struct uart_8250_port *up, u16 lsr);
void serial8250_tx_chars(struct uart_8250_port *up);
int serial8250_handle_irq(struct uart_port *port, unsigned int iir);
void serial8250_clear_and_reinit_fifos(struct uart_8250_port *up);
/* RS-485 emulated with RTS around each transmission (device-tree ports). */
extern const struct serial_rs485 serial8250_em485_supported;

struct pci_dev;
/*
 * A PCI board's port at offset in the BAR: a memory BAR is mapped (managed)
 * and used with the register shift, an I/O BAR by port I/O. 0, -EINVAL for
 * a BAR above 5, -ENOMEM when the BAR cannot be mapped.
 */
int serial8250_pci_setup_port(struct pci_dev *dev, struct uart_8250_port *port, u8 bar, unsigned int offset,
			      int regshift);
int serial8250_em485_config(struct uart_port *port, struct ktermios *termios, struct serial_rs485 *rs485);
void serial8250_em485_destroy(struct uart_8250_port *up);
void serial8250_em485_start_tx(struct uart_8250_port *up);
void serial8250_em485_stop_tx(struct uart_8250_port *up);
/* A new input clock for a port: a line in use keeps its speed (the divisor is recomputed). */
void serial8250_update_uartclk(struct uart_port *port, unsigned int uartclk);
void serial8250_rpm_get(struct uart_8250_port *up);
void serial8250_rpm_put(struct uart_8250_port *up);
void serial8250_rpm_get_tx(struct uart_8250_port *up);
void serial8250_rpm_put_tx(struct uart_8250_port *up);
int serial8250_default_handle_irq(struct uart_port *port);
int serial8250_tx_threshold_handle_irq(struct uart_port *port);
/* Reads LSR, keeping the error bits the read clears for the receive path. */
u16 serial_lsr_in(struct uart_8250_port *up);
/* Polls LSR until all of bits are set (bounded), then CTS under console flow control. */
void serial8250_wait_for_xmitr(struct uart_8250_port *up, int bits);

/* Receive trigger in characters, or a negative error; and setting it from a count. */
int serial8250_get_rx_trig_bytes(struct uart_8250_port *up);
int serial8250_set_rx_trig_bytes(struct uart_8250_port *up, unsigned char bytes);

/* Polled console output on a port, and making a port the console. */
void serial8250_console_output(struct uart_8250_port *up, const char *s, unsigned int count);
int serial8250_console_prepare(struct uart_8250_port *up, const char *options, bool probe);
int serial8250_console_release(struct uart_8250_port *up);

/* The port registry (8250_core.cpp). */
int serial8250_register_8250_port(const struct uart_8250_port *up);
void serial8250_unregister_port(int line);
struct uart_8250_port *serial8250_get_port(int line);
void serial8250_suspend_port(int line);
void serial8250_resume_port(int line);
void serial8250_set_isa_configurator(void (*v)(int port, struct uart_port *up, u32 *capabilities));
int serial8250_early_port_setup(struct uart_port *port);
