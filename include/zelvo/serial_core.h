/*
 * The serial core (drivers/tty/serial): a UART driver describes itself
 * with a uart_driver and each of its ports with a uart_port and a table of
 * hardware operations; the core turns them into terminal lines. Also the
 * early console that writes to a UART by polling before the port driver
 * exists.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/spinlock.h>
#include <zelvo/atomic.h>
#include <zelvo/wait.h>
#include <zelvo/tty_port.h>
#include <zelvo/tty.h>
#include <zelvo/console.h>
#include <uapi/termbits.h>
#include <uapi/serial.h>

struct console;
struct module;
struct device;
struct tty_driver;
struct tty_struct;
struct gpio_desc;
struct attribute_group;
struct seq_file;
struct serial_port_device;
struct serial_ctrl_device;

/* Register access styles (uart_port.iotype). */
#define UPIO_PORT 0   /* 8-bit port I/O */
#define UPIO_HUB6 1
#define UPIO_MEM 2    /* 8-bit memory */
#define UPIO_MEM32 3  /* 32-bit memory, little-endian */
#define UPIO_AU 4
#define UPIO_TSI 5
#define UPIO_MEM32BE 6 /* 32-bit memory, big-endian */
#define UPIO_MEM16 7  /* 16-bit memory, little-endian */
#define UPIO_UNKNOWN 0xff

/*
 * The access style of a "reg-io-width" in bytes (big_endian: the
 * registers are big-endian or native on this big-endian processor), or
 * UPIO_UNKNOWN for a width no style has.
 */
static inline unsigned char uart_iotype_of_width(u32 width, bool big_endian)
{
	switch (width) {
	case 1:
		return UPIO_MEM;
	case 2:
		return UPIO_MEM16;
	case 4:
		return big_endian ? UPIO_MEM32BE : UPIO_MEM32;
	default:
		return UPIO_UNKNOWN;
	}
}

/* The unknown port type: no UART found, or not probed yet. */
#define PORT_UNKNOWN 0

/* Line power states (uart_state.pm_state). */
#define UART_PM_STATE_ON 0
#define UART_PM_STATE_OFF 3
#define UART_PM_STATE_UNDEFINED 4

/* Port flags (uart_port.flags); the low 16 bits are the published serial_struct flags. */
typedef u64 upf_t;
#define UPF_SPD_HI ((upf_t)0x10)
#define UPF_SPD_VHI ((upf_t)0x20)
#define UPF_SPD_CUST ((upf_t)0x30)
#define UPF_SKIP_TEST ((upf_t)0x40)
#define UPF_AUTO_IRQ ((upf_t)0x80)
#define UPF_SPD_SHI ((upf_t)0x1000)
#define UPF_SPD_WARP ((upf_t)0x1010)
#define UPF_SPD_MASK ((upf_t)0x1030)
#define UPF_LOW_LATENCY ((upf_t)0x2000)
#define UPF_USR_MASK ((upf_t)0x3030)
#define UPF_MAGIC_MULTIPLIER ((upf_t)0x10000)
#define UPF_CHANGE_MASK ((upf_t)0x17fff)
#define UPF_SOFT_FLOW ((upf_t)0x400000)
#define UPF_SHARE_IRQ ((upf_t)0x1000000)
#define UPF_FIXED_TYPE ((upf_t)0x8000000)
#define UPF_BOOT_AUTOCONF ((upf_t)0x10000000)
#define UPF_FIXED_PORT ((upf_t)0x20000000)
#define UPF_DEAD ((upf_t)0x40000000)

/* Run-time status bits (uart_port.status). */
typedef unsigned int upstat_t;
#define UPSTAT_CTS_ENABLE 0x01
#define UPSTAT_DCD_ENABLE 0x02
#define UPSTAT_AUTORTS 0x04
#define UPSTAT_AUTOCTS 0x08
#define UPSTAT_AUTOXOFF 0x10
#define UPSTAT_SYNC_FIFO 0x20

/* config_port probe flags. */
#define UART_CONFIG_TYPE 1
#define UART_CONFIG_IRQ 2

#define UART_XMIT_SIZE 4096

struct uart_port;

struct uart_ops {
	unsigned int (*tx_empty)(struct uart_port *port);
	void (*set_mctrl)(struct uart_port *port, unsigned int mctrl);
	unsigned int (*get_mctrl)(struct uart_port *port);
	void (*stop_tx)(struct uart_port *port);
	void (*start_tx)(struct uart_port *port);
	void (*throttle)(struct uart_port *port);
	void (*unthrottle)(struct uart_port *port);
	void (*send_xchar)(struct uart_port *port, char ch);
	void (*stop_rx)(struct uart_port *port);
	void (*start_rx)(struct uart_port *port);
	void (*enable_ms)(struct uart_port *port);
	void (*break_ctl)(struct uart_port *port, int ctl);
	int (*startup)(struct uart_port *port);
	void (*shutdown)(struct uart_port *port);
	void (*flush_buffer)(struct uart_port *port);
	void (*set_termios)(struct uart_port *port, struct ktermios *termios, const struct ktermios *old);
	void (*set_ldisc)(struct uart_port *port, struct ktermios *termios);
	void (*pm)(struct uart_port *port, unsigned int state, unsigned int oldstate);
	const char *(*type)(struct uart_port *port);
	void (*release_port)(struct uart_port *port);
	int (*request_port)(struct uart_port *port);
	void (*config_port)(struct uart_port *port, int flags);
	int (*verify_port)(struct uart_port *port, struct serial_struct *ss);
	int (*ioctl)(struct uart_port *port, unsigned int cmd, unsigned long arg);
};

struct uart_icount {
	u32 cts, dsr, rng, dcd;
	u32 rx, tx;
	u32 frame, overrun, parity, brk;
	u32 buf_overrun;
};

struct uart_state;

struct uart_port {
	spinlock_t lock;
	unsigned long iobase;
	unsigned char *membase;
	unsigned int (*serial_in)(struct uart_port *port, int offset);
	void (*serial_out)(struct uart_port *port, int offset, int value);
	void (*set_termios)(struct uart_port *port, struct ktermios *termios, const struct ktermios *old);
	void (*set_ldisc)(struct uart_port *port, struct ktermios *termios);
	unsigned int (*get_mctrl)(struct uart_port *port);
	void (*set_mctrl)(struct uart_port *port, unsigned int mctrl);
	unsigned int (*get_divisor)(struct uart_port *port, unsigned int baud, unsigned int *frac);
	void (*set_divisor)(struct uart_port *port, unsigned int baud, unsigned int quot, unsigned int quot_frac);
	int (*startup)(struct uart_port *port);
	void (*shutdown)(struct uart_port *port);
	void (*throttle)(struct uart_port *port);
	void (*unthrottle)(struct uart_port *port);
	int (*handle_irq)(struct uart_port *port);
	void (*pm)(struct uart_port *port, unsigned int state, unsigned int old);
	void (*handle_break)(struct uart_port *port);
	int (*rs485_config)(struct uart_port *port, struct ktermios *termios, struct serial_rs485 *rs485);
	int (*iso7816_config)(struct uart_port *port, struct serial_iso7816 *iso7816);
	unsigned int ctrl_id;
	unsigned int port_id;
	unsigned int irq;
	unsigned long irqflags;
	unsigned int uartclk;
	unsigned int fifosize;
	u8 x_char;
	u8 regshift;
	u8 iotype;
	u8 quirks;
	unsigned int read_status_mask;
	unsigned int ignore_status_mask;
	struct uart_state *state;
	struct uart_icount icount;
	struct console *cons;
	upf_t flags;
	upstat_t status;
	bool hw_stopped;
	unsigned int mctrl;
	unsigned int frame_time;
	unsigned int type;
	const struct uart_ops *ops;
	unsigned int custom_divisor;
	unsigned int line;
	unsigned int minor;
	phys_addr_t mapbase;
	resource_size_t mapsize;
	struct device *dev;
	struct serial_port_device *port_dev;
	unsigned long sysrq;
	u8 sysrq_ch;
	u8 has_sysrq;
	u8 sysrq_seq;
	u8 hub6;
	u8 suspended;
	u8 console_reinit;
	const char *name;
	const struct attribute_group *attr_group;
	const struct attribute_group **tty_groups;
	struct serial_rs485 rs485;
	struct serial_rs485 rs485_supported;
	struct gpio_desc *rs485_term_gpio;
	struct gpio_desc *rs485_rx_during_tx_gpio;
	struct serial_iso7816 iso7816;
	void *private_data;
};

/* The transmit ring of a line: one page, a byte always kept free. */
struct circ_buf {
	u8 *buf;
	int head;
	int tail;
};

struct uart_state {
	struct tty_port port;
	int pm_state;
	struct circ_buf xmit;
	atomic_t refcount;
	struct wait_queue_head remove_wait;
	struct uart_port *uart_port;
};

struct uart_driver {
	struct module *owner;
	const char *driver_name;
	const char *dev_name;
	int major;
	int minor;
	int nr;
	struct console *cons;
	struct uart_state *state;
	struct tty_driver *tty_driver;
};

static inline int uart_circ_chars_pending(const struct circ_buf *c)
{
	return (c->head - c->tail) & (UART_XMIT_SIZE - 1);
}
static inline int uart_circ_chars_free(const struct circ_buf *c)
{
	return (c->tail - c->head - 1) & (UART_XMIT_SIZE - 1);
}
static inline bool uart_circ_empty(const struct circ_buf *c) { return c->head == c->tail; }

/* Writers are woken once fewer bytes than this wait in the ring. */
#define WAKEUP_CHARS 256

static inline bool uart_console(const struct uart_port *port)
{
	return port->cons && port->cons->index == (int)port->line;
}
static inline bool uart_softcts_mode(const struct uart_port *port)
{
	return (port->status & (UPSTAT_CTS_ENABLE | UPSTAT_AUTOCTS)) == UPSTAT_CTS_ENABLE;
}
static inline bool uart_cts_enabled(const struct uart_port *port) { return port->status & UPSTAT_CTS_ENABLE; }
static inline bool uart_dcd_enabled(const struct uart_port *port) { return port->status & UPSTAT_DCD_ENABLE; }
static inline bool uart_tx_stopped(const struct uart_port *port)
{
	struct tty_struct *tty = port->state->port.tty;
	return (tty && tty->stopped) || port->hw_stopped;
}

int uart_register_driver(struct uart_driver *drv);
void uart_unregister_driver(struct uart_driver *drv);
int uart_add_one_port(struct uart_driver *drv, struct uart_port *port);
void uart_remove_one_port(struct uart_driver *drv, struct uart_port *port);
int uart_register_port(struct uart_driver *drv, struct uart_port *port);
void uart_unregister_port(struct uart_driver *drv, struct uart_port *port);
bool uart_match_port(const struct uart_port *port1, const struct uart_port *port2);

unsigned int uart_get_baud_rate(struct uart_port *port, struct ktermios *termios, const struct ktermios *old,
				unsigned int min, unsigned int max);
unsigned int uart_get_divisor(struct uart_port *port, unsigned int baud);
void uart_update_timeout(struct uart_port *port, unsigned int cflag, unsigned int baud);

/* Interrupt side, port lock held. */
void uart_insert_char(struct uart_port *port, unsigned int status, unsigned int overrun, u8 ch, u8 flag);
void uart_handle_cts_change(struct uart_port *port, bool active);
void uart_handle_dcd_change(struct uart_port *port, bool active);
void uart_write_wakeup(struct uart_port *port);
void uart_xchar_out(struct uart_port *port, int offset);

/* Control interfaces. */
int uart_get_rs485_mode(struct uart_port *port);
struct tty_driver *uart_console_device(struct console *co, int *index);
void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow);
int uart_set_options(struct uart_port *port, struct console *co, int baud, int parity, int bits, int flow);
int uart_parse_earlycon(char *p, unsigned char *iotype, resource_size_t *addr, char **options);
int uart_suspend_port(struct uart_driver *drv, struct uart_port *port);
int uart_resume_port(struct uart_driver *drv, struct uart_port *port);

/* Writes count bytes through putchar, a line feed preceded by a carriage return. */
void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
			void (*putchar)(struct uart_port *, unsigned char));

/* Port properties from the firmware description of port->dev. */
int uart_read_port_properties(struct uart_port *port);
int uart_read_and_validate_port_properties(struct uart_port *port);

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
