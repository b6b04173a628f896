/*
 * What the serial core's files share: the controller and port devices of
 * the "serial-base" bus, and the core's internal line operations used by
 * its control interfaces.
 */
#pragma once

#include <zelvo/serial_core.h>
#include <zelvo/device.h>
#include <zelvo/idr.h>

struct serial_ctrl_device {
	struct device dev;
	struct ida port_ida;
};

struct serial_port_device {
	struct device dev;
	struct uart_port *port;
	unsigned int tx_enabled : 1;
};

static inline struct device *serial_port_dev_device(struct serial_port_device *p) { return p ? &p->dev : nullptr; }
static inline struct device *serial_ctrl_dev_device(struct serial_ctrl_device *c) { return c ? &c->dev : nullptr; }
static inline struct serial_ctrl_device *serial_ctrl_dev_from_device(struct device *d)
{
	return d ? container_of(d, struct serial_ctrl_device, dev) : nullptr;
}

struct serial_ctrl_device *serial_ctrl_dev_add(struct uart_port *port, struct device *parent);
void serial_ctrl_dev_remove(struct serial_ctrl_device *ctrl_dev);
struct serial_port_device *serial_port_dev_add(struct uart_port *port, struct device *ctrl_dev);
void serial_port_dev_remove(struct serial_port_device *port_dev);
void serial_port_dev_startup(struct uart_port *port);
void serial_port_dev_shutdown(struct uart_port *port);
/* Registers the bus and its two drivers (an arch-level start-up call). */
int serial_base_init(void);

/* Line operations of the core that its control interfaces use. */
int uart_startup(struct tty_struct *tty, struct uart_state *state, bool init_hw);
void uart_shutdown(struct tty_struct *tty, struct uart_state *state);
void uart_change_line_settings(struct tty_struct *tty, struct uart_state *state, const struct ktermios *old);
void uart_port_shutdown(struct tty_port *port);
int uart_rs485_config(struct uart_port *port);
int uart_get_info(struct tty_port *port, struct serial_struct *ss);

int uart_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
int uart_get_serial(struct tty_struct *tty, void *ss);
int uart_set_serial(struct tty_struct *tty, void *ss);
int uart_proc_show(struct seq_file *m, void *v);
extern const struct attribute_group uart_dev_attr_group;
