// The 8250 port registry: sixteen "ttyS" slots, ports sharing an interrupt
// line, polling and THRE backup timers, the "ttyS" console, and the
// "serial8250" platform device and driver that own ports nobody else does.
#include <zelvo/serial_8250.h>
#include <zelvo/serial_core.h>
#include <zelvo/platform_device.h>
#include <zelvo/device.h>
#include <zelvo/console.h>
#include <zelvo/interrupt.h>
#include <zelvo/mutex.h>
#include <zelvo/spinlock.h>
#include <zelvo/slab.h>
#include <zelvo/timer.h>
#include <zelvo/jiffies.h>
#include <zelvo/workqueue.h>
#include <zelvo/init.h>
#include <zelvo/moduleparam.h>
#include <zelvo/printk.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/string.h>
#include <zelvo/bug.h>

#include "8250.h"
#include "../serial_mctrl_gpio.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "8250."

#define UART_NR 16
#define IRQ_HASH_BITS 5
#define IRQ_HASH_SIZE (1 << IRQ_HASH_BITS)

static unsigned int nr_uarts = UART_NR;
static unsigned int share_irqs = 1;
static unsigned int skip_txen_test;
module_param(nr_uarts, uint, 0644);
module_param(share_irqs, uint, 0644);
module_param(skip_txen_test, uint, 0644);

static struct uart_8250_port serial8250_ports[UART_NR];
static struct uart_ops univ8250_port_ops;
static const struct uart_ops *base_ops;
static bool initial_ports_done;
static struct platform_device *serial8250_isa_devs;
static void (*serial8250_isa_config)(int port, struct uart_port *up, u32 *capabilities);

struct serial8250_irq_chain {
	struct serial8250_irq_chain *next;	/* bucket link */
	int irq;
	spinlock_t lock;
	struct list_head *head;
};

static struct serial8250_irq_chain *irq_buckets[IRQ_HASH_SIZE];
static DEFINE_MUTEX(serial8250_irq_chain_mutex);
static DEFINE_MUTEX(serial8250_registry_mutex);

static struct uart_driver serial8250_uart_driver = {
	.owner = nullptr,
	.driver_name = "serial",
	.dev_name = "ttyS",
	.major = 4,
	.minor = 64,
	.nr = UART_NR,
	.cons = nullptr,	/* the console below, set before registration */
	.state = nullptr,
	.tty_driver = nullptr,
};


struct uart_8250_port *serial8250_get_port(int line) { return &serial8250_ports[line]; }

void serial8250_set_isa_configurator(void (*v)(int port, struct uart_port *up, u32 *capabilities))
{
	serial8250_isa_config = v;
}

/* ---- Shared interrupts. ---- */

static irqreturn_t serial8250_chain_interrupt(int irq, void *dev_id)
{
	struct serial8250_irq_chain *i = (struct serial8250_irq_chain *)dev_id;
	struct list_head *l, *end = nullptr;
	int pass_counter = 0, handled = 0;
	unsigned long flags;

	spin_lock_irqsave(&i->lock, flags);
	l = i->head;
	do {
		struct uart_8250_port *up = container_of(l, struct uart_8250_port, list);
		struct uart_port *port = &up->port;

		if (port->handle_irq(port)) {
			handled = 1;
			end = nullptr;
		} else if (!end) {
			end = l;
		}
		l = l->next;
		// A line that stays asserted with no port claiming it must not
		// hold the processor here forever.
		if (l == i->head && pass_counter++ > 512)
			break;
	} while (l != end);
	spin_unlock_irqrestore(&i->lock, flags);
	(void)irq;
	return handled ? IRQ_RET_HANDLED : IRQ_RET_NONE;
}

static struct serial8250_irq_chain *chain_find(int irq)
{
	for (struct serial8250_irq_chain *i = irq_buckets[irq % IRQ_HASH_SIZE]; i; i = i->next)
		if (i->irq == irq)
			return i;
	return nullptr;
}

static void chain_drop(struct serial8250_irq_chain *i)
{
	struct serial8250_irq_chain **pp = &irq_buckets[i->irq % IRQ_HASH_SIZE];

	while (*pp && *pp != i)
		pp = &(*pp)->next;
	if (*pp)
		*pp = i->next;
	kfree(i);
}

static void serial_unlink_irq_chain(struct uart_8250_port *up, struct serial8250_irq_chain *i)
{
	unsigned long flags;

	spin_lock_irqsave(&i->lock, flags);
	if (!list_empty(i->head)) {
		if (i->head == &up->list)
			i->head = i->head->next;
		list_del(&up->list);
	} else {
		i->head = nullptr;
	}
	spin_unlock_irqrestore(&i->lock, flags);
	if (!i->head)
		chain_drop(i);
}

static int serial_link_irq_chain(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	struct serial8250_irq_chain *i;
	unsigned long flags;
	int ret = 0;

	mutex_lock(&serial8250_irq_chain_mutex);
	i = chain_find((int)port->irq);
	if (!i) {
		i = (struct serial8250_irq_chain *)kzalloc(sizeof(*i), GFP_KERNEL);
		if (!i) {
			mutex_unlock(&serial8250_irq_chain_mutex);
			return -ENOMEM;
		}
		spin_lock_init(&i->lock);
		i->irq = (int)port->irq;
		i->next = irq_buckets[port->irq % IRQ_HASH_SIZE];
		irq_buckets[port->irq % IRQ_HASH_SIZE] = i;
	}
	spin_lock_irqsave(&i->lock, flags);
	if (i->head) {
		list_add(&up->list, i->head);
		spin_unlock_irqrestore(&i->lock, flags);
	} else {
		INIT_LIST_HEAD(&up->list);
		i->head = &up->list;
		spin_unlock_irqrestore(&i->lock, flags);
		ret = request_irq(port->irq, serial8250_chain_interrupt, port->irqflags, port->name ? port->name : "serial",
				  i);
		if (ret < 0)
			serial_unlink_irq_chain(up, i);
	}
	mutex_unlock(&serial8250_irq_chain_mutex);
	return ret;
}

static void serial_unlink_irq(struct uart_8250_port *up)
{
	struct serial8250_irq_chain *i;

	mutex_lock(&serial8250_irq_chain_mutex);
	i = chain_find((int)up->port.irq);
	BUG_ON(!i || !i->head);
	if (list_empty(i->head))
		free_irq(up->port.irq, i);
	serial_unlink_irq_chain(up, i);
	mutex_unlock(&serial8250_irq_chain_mutex);
}

/* ---- Timers. ---- */

static unsigned long uart_poll_timeout(struct uart_port *port)
{
	u64 fifo_ns = (u64)port->frame_time * port->fifosize + 20ull * 1000 * 1000;
	unsigned long t = nsecs_to_jiffies(fifo_ns);

	if (!t)
		t = 1;
	return t > 6 ? t / 2 - 2 : 1;
}

static void serial8250_poll_tick(struct timer_list *t)
{
	struct uart_8250_port *up = from_timer(up, t, timer);

	up->port.handle_irq(&up->port);
	mod_timer(&up->timer, jiffies + uart_poll_timeout(&up->port));
}

static void serial8250_backup_kick(struct timer_list *t)
{
	struct uart_8250_port *up = from_timer(up, t, timer);
	struct uart_port *port = &up->port;
	unsigned int iir, ier = 0;
	unsigned long flags;
	u16 lsr;

	spin_lock_irqsave(&port->lock, flags);
	// Interrupts off while probing, so the handler does not see a THRE
	// this read clears.
	if (port->irq) {
		ier = serial_in(up, UART_IER);
		serial_out(up, UART_IER, 0);
	}
	iir = serial_in(up, UART_IIR);
	lsr = serial_lsr_in(up);
	if ((iir & UART_IIR_NO_INT) && (up->ier & UART_IER_THRI) &&
	    (!uart_circ_empty(&port->state->xmit) || port->x_char) && (lsr & UART_LSR_THRE)) {
		iir &= ~(UART_IIR_ID | UART_IIR_NO_INT);
		iir |= UART_IIR_THRI;
	}
	if (!(iir & UART_IIR_NO_INT))
		serial8250_tx_chars(up);
	if (port->irq)
		serial_out(up, UART_IER, (int)ier);
	spin_unlock_irqrestore(&port->lock, flags);
	mod_timer(&up->timer, jiffies + uart_poll_timeout(port) + HZ / 5);
}

static int univ8250_setup_irq(struct uart_8250_port *up)
{
	if (!up->port.irq)
		return 0;
	return serial_link_irq_chain(up);
}

static void univ8250_release_irq(struct uart_8250_port *up)
{
	del_timer_sync(&up->timer);
	up->timer.function = serial8250_poll_tick;
	if (up->port.irq)
		serial_unlink_irq(up);
}

static void univ8250_setup_timer(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;

	if (up->bugs & UART_BUG_THRE) {
		up->timer.function = serial8250_backup_kick;
		mod_timer(&up->timer, jiffies + uart_poll_timeout(port) + HZ / 5);
	}
	if (!port->irq)
		mod_timer(&up->timer, jiffies + uart_poll_timeout(port));
}

static const struct serial8250_irq_ops univ8250_driver_ops = {
	.setup_irq = univ8250_setup_irq,
	.release_irq = univ8250_release_irq,
	.setup_timer = univ8250_setup_timer,
};

/* ---- Slots. ---- */

static struct uart_8250_port *serial8250_setup_port(unsigned int index)
{
	struct uart_8250_port *up;

	if (index >= UART_NR)
		return nullptr;
	up = &serial8250_ports[index];
	up->port.line = index;
	up->port.port_id = index;
	serial8250_init_port(up);
	if (!base_ops)
		base_ops = up->port.ops;
	up->port.ops = &univ8250_port_ops;
	timer_setup(&up->timer, serial8250_poll_tick, 0);
	up->ops = &univ8250_driver_ops;
	serial8250_set_defaults(up);
	return up;
}

static void serial8250_init_ports_once(void)
{
	if (initial_ports_done)
		return;
	initial_ports_done = true;
	if (nr_uarts > UART_NR)
		nr_uarts = UART_NR;
	for (unsigned int i = 0; i < nr_uarts; i++)
		serial8250_setup_port(i);
	univ8250_port_ops = *base_ops;
}

static void serial8250_apply_quirks(struct uart_8250_port *up)
{
	up->port.quirks |= skip_txen_test ? UPQ_NO_TXEN_TEST : 0;
}

/* ---- Console. ---- */

static void univ8250_console_write(struct console *co, const char *s, unsigned int count)
{
	serial8250_console_output(&serial8250_ports[co->index], s, count);
}

static int univ8250_console_setup(struct console *co, char *options)
{
	struct uart_8250_port *up;
	int ret;

	if (co->index < 0 || co->index >= UART_NR)
		co->index = 0;
	for (unsigned int i = nr_uarts; i <= (unsigned int)co->index; i++) {
		if (!serial8250_setup_port(i))
			return -ENODEV;
		nr_uarts++;
	}
	up = &serial8250_ports[co->index];
	up->port.cons = co;
	ret = serial8250_console_prepare(up, options, false);
	if (ret != 0)
		up->port.cons = nullptr;
	return ret;
}

static int univ8250_console_exit(struct console *co) { return serial8250_console_release(&serial8250_ports[co->index]); }

static bool is_mmio_iotype(unsigned char t)
{
	return t == UPIO_MEM || t == UPIO_MEM32 || t == UPIO_MEM32BE || t == UPIO_MEM16;
}

static int univ8250_console_match(struct console *co, char *name, int idx, char *options)
{
	unsigned char iotype;
	resource_size_t addr;

	(void)idx;
	if (strncmp(name, "uart", 4))
		return -ENODEV;
	if (uart_parse_earlycon(options, &iotype, &addr, &options))
		return -ENODEV;
	for (unsigned int i = 0; i < nr_uarts; i++) {
		struct uart_port *port = &serial8250_ports[i].port;

		if (port->iotype != iotype)
			continue;
		// Only the styles with an address to compare can be told apart;
		// a slot of another style matches on its style alone.
		if (is_mmio_iotype(iotype) && port->mapbase != addr)
			continue;
		if (iotype == UPIO_PORT && port->iobase != addr)
			continue;
		co->index = (s16)i;
		port->cons = co;
		return serial8250_console_prepare(&serial8250_ports[i], options, true);
	}
	return -ENODEV;
}

struct console serial8250_console = {
	.name = "ttyS",
	.write = univ8250_console_write,
	.read = nullptr,
	.device = uart_console_device,
	.unblank = nullptr,
	.setup = univ8250_console_setup,
	.exit = univ8250_console_exit,
	.match = univ8250_console_match,
	.flags = CON_PRINTBUFFER | CON_ANYTIME,
	.index = -1,
	.cflag = 0,
	.ispeed = 0,
	.ospeed = 0,
	.seq = 0,
	.dropped = 0,
	.data = &serial8250_uart_driver,
	.next = nullptr,
};

static int univ8250_console_init(void)
{
	if (nr_uarts == 0)
		return -ENODEV;
	serial8250_init_ports_once();
	register_console(&serial8250_console);
	return 0;
}
console_initcall(univ8250_console_init);


int serial8250_early_port_setup(struct uart_port *port)
{
	struct uart_port *p;

	if (port->line >= UART_NR || nr_uarts == 0)
		return -ENODEV;
	serial8250_init_ports_once();
	p = &serial8250_ports[port->line].port;
	p->iobase = port->iobase;
	p->membase = port->membase;
	p->irq = port->irq;
	p->irqflags = port->irqflags;
	p->uartclk = port->uartclk;
	p->fifosize = port->fifosize;
	p->regshift = port->regshift;
	p->iotype = port->iotype;
	p->flags = port->flags;
	p->mapbase = port->mapbase;
	p->mapsize = port->mapsize;
	p->private_data = port->private_data;
	p->type = port->type;
	p->line = port->line;
	serial8250_set_defaults(up_to_u8250p(p));
	if (port->serial_in)
		p->serial_in = port->serial_in;
	if (port->serial_out)
		p->serial_out = port->serial_out;
	if (port->handle_irq)
		p->handle_irq = port->handle_irq;
	return 0;
}

/* ---- Registration. ---- */

static struct uart_8250_port *serial8250_find_match_or_unused(const struct uart_port *port)
{
	unsigned int i;

	for (i = 0; i < nr_uarts; i++)
		if (uart_match_port(&serial8250_ports[i].port, port))
			return &serial8250_ports[i];
	i = port->line;
	if (i < nr_uarts && serial8250_ports[i].port.type == PORT_UNKNOWN && serial8250_ports[i].port.iobase == 0)
		return &serial8250_ports[i];
	for (i = 0; i < nr_uarts; i++)
		if (serial8250_ports[i].port.type == PORT_UNKNOWN && serial8250_ports[i].port.iobase == 0)
			return &serial8250_ports[i];
	for (i = 0; i < nr_uarts; i++)
		if (serial8250_ports[i].port.type == PORT_UNKNOWN)
			return &serial8250_ports[i];
	if (nr_uarts < UART_NR) {
		struct uart_8250_port *up = serial8250_setup_port(nr_uarts);
		if (up)
			nr_uarts++;
		return up;
	}
	return nullptr;
}

static void serial_8250_overrun_backoff_work(struct work_struct *work)
{
	struct uart_8250_port *up = container_of(to_delayed_work(work), struct uart_8250_port, overrun_backoff);
	struct uart_port *port = &up->port;
	unsigned long flags;

	spin_lock_irqsave(&port->lock, flags);
	up->ier |= UART_IER_RLSI | UART_IER_RDI;
	port->read_status_mask |= UART_LSR_DR;
	serial_out(up, UART_IER, up->ier);
	spin_unlock_irqrestore(&port->lock, flags);
}

int serial8250_register_8250_port(const struct uart_8250_port *up)
{
	struct uart_8250_port *uart;
	int ret;

	if (up->port.uartclk == 0)
		return -EINVAL;

	mutex_lock(&serial8250_registry_mutex);
	uart = serial8250_find_match_or_unused(&up->port);
	if (!uart) {
		ret = -ENOSPC;
		goto unlock;
	}
	if (uart->port.type == PORT_CIR) {
		ret = -ENOSPC;
		goto unlock;
	}
	if (uart->port.dev)
		uart_remove_one_port(&serial8250_uart_driver, &uart->port);

	uart->port.ctrl_id = up->port.ctrl_id;
	uart->port.port_id = up->port.port_id;
	uart->port.iobase = up->port.iobase;
	uart->port.membase = up->port.membase;
	uart->port.irq = up->port.irq;
	uart->port.irqflags = up->port.irqflags;
	uart->port.uartclk = up->port.uartclk;
	uart->port.fifosize = up->port.fifosize;
	uart->port.regshift = up->port.regshift;
	uart->port.iotype = up->port.iotype;
	uart->port.flags = up->port.flags | UPF_BOOT_AUTOCONF;
	uart->bugs = up->bugs;
	uart->port.mapbase = up->port.mapbase;
	uart->port.mapsize = up->port.mapsize;
	uart->port.private_data = up->port.private_data;
	uart->tx_loadsz = up->tx_loadsz;
	uart->capabilities = up->capabilities;
	uart->port.throttle = up->port.throttle;
	uart->port.unthrottle = up->port.unthrottle;
	uart->port.rs485_config = up->port.rs485_config;
	uart->port.rs485_supported = up->port.rs485_supported;
	uart->port.rs485 = up->port.rs485;
	uart->rs485_start_tx = up->rs485_start_tx;
	uart->rs485_stop_tx = up->rs485_stop_tx;
	uart->lsr_save_mask = up->lsr_save_mask;
	if (uart->port.fifosize && !uart->tx_loadsz)
		uart->tx_loadsz = uart->port.fifosize;

	// The save mask and the back-off work are ready before the line can
	// be opened: the interrupt handler may use both at once.
	if (!uart->lsr_save_mask)
		uart->lsr_save_mask = UART_LSR_BRK_ERROR_BITS;
	if (up->overrun_backoff_time_ms > 0) {
		uart->overrun_backoff_time_ms = up->overrun_backoff_time_ms;
		INIT_DELAYED_WORK(&uart->overrun_backoff, serial_8250_overrun_backoff_work);
	} else {
		uart->overrun_backoff_time_ms = 0;
	}

	if (up->port.dev) {
		uart->port.dev = up->port.dev;
		ret = uart_get_rs485_mode(&uart->port);
		if (ret)
			goto err;
	}
	if (up->port.flags & UPF_FIXED_TYPE)
		uart->port.type = up->port.type;

	{
		struct mctrl_gpios *gpios = mctrl_gpio_init(&uart->port, 0);
		if (IS_ERR(gpios)) {
			ret = (int)PTR_ERR(gpios);
			goto err;
		}
		uart->gpios = gpios;
	}

	serial8250_set_defaults(uart);
	if (up->port.serial_in)
		uart->port.serial_in = up->port.serial_in;
	if (up->port.serial_out)
		uart->port.serial_out = up->port.serial_out;
	if (up->port.handle_irq)
		uart->port.handle_irq = up->port.handle_irq;
	if (up->port.set_termios)
		uart->port.set_termios = up->port.set_termios;
	if (up->port.set_ldisc)
		uart->port.set_ldisc = up->port.set_ldisc;
	if (up->port.get_mctrl)
		uart->port.get_mctrl = up->port.get_mctrl;
	if (up->port.set_mctrl)
		uart->port.set_mctrl = up->port.set_mctrl;
	if (up->port.get_divisor)
		uart->port.get_divisor = up->port.get_divisor;
	if (up->port.set_divisor)
		uart->port.set_divisor = up->port.set_divisor;
	if (up->port.startup)
		uart->port.startup = up->port.startup;
	if (up->port.shutdown)
		uart->port.shutdown = up->port.shutdown;
	if (up->port.pm)
		uart->port.pm = up->port.pm;
	if (up->port.handle_break)
		uart->port.handle_break = up->port.handle_break;
	if (up->dl_read)
		uart->dl_read = up->dl_read;
	if (up->dl_write)
		uart->dl_write = up->dl_write;

	if (uart->port.type == PORT_CIR) {
		dev_info(uart->port.dev, "skipping CIR port at 0x%lx / 0x%llx, IRQ %d\n", uart->port.iobase,
			 (unsigned long long)uart->port.mapbase, uart->port.irq);
		ret = 0;
		goto unlock;
	}
	if (serial8250_isa_config)
		serial8250_isa_config(0, &uart->port, &uart->capabilities);
	serial8250_apply_quirks(uart);
	ret = uart_add_one_port(&serial8250_uart_driver, &uart->port);
	if (ret)
		goto err;
	ret = (int)uart->port.line;
	goto unlock;
err:
	uart->port.dev = nullptr;
unlock:
	mutex_unlock(&serial8250_registry_mutex);
	return ret;
}

void serial8250_unregister_port(int line)
{
	struct uart_8250_port *uart = &serial8250_ports[line];

	mutex_lock(&serial8250_registry_mutex);
	uart_remove_one_port(&serial8250_uart_driver, &uart->port);
	if (serial8250_isa_devs) {
		uart->port.flags &= ~UPF_BOOT_AUTOCONF;
		uart->port.type = PORT_UNKNOWN;
		uart->port.dev = &serial8250_isa_devs->dev;
		uart->port.port_id = (unsigned int)line;
		uart->capabilities = 0;
		serial8250_init_port(uart);
		serial8250_apply_quirks(uart);
		uart_add_one_port(&serial8250_uart_driver, &uart->port);
	} else {
		uart->port.dev = nullptr;
	}
	mutex_unlock(&serial8250_registry_mutex);
}

/* ---- Suspend and resume. ---- */

void serial8250_suspend_port(int line)
{
	struct uart_8250_port *up = &serial8250_ports[line];
	struct uart_port *port = &up->port;

	if (!console_suspend_enabled && uart_console(port) && port->type != PORT_8250) {
		unsigned char canary = 0xa5;
		serial_out(up, UART_SCR, canary);
		if (serial_in(up, UART_SCR) == canary)
			up->canary = canary;
	}
	uart_suspend_port(&serial8250_uart_driver, port);
}

void serial8250_resume_port(int line)
{
	struct uart_8250_port *up = &serial8250_ports[line];
	struct uart_port *port = &up->port;

	up->canary = 0;
	if (up->capabilities & UART_NATSEMI) {
		unsigned char tmp;

		serial_out(up, UART_LCR, 0xe0);
		tmp = (unsigned char)serial_in(up, 0x04);
		if ((tmp & 0x30) != 0x10)
			serial_out(up, 0x04, (tmp & ~0xb0) | 0x10);
		serial_out(up, UART_LCR, 0);
		port->uartclk = 921600 * 16;
	}
	uart_resume_port(&serial8250_uart_driver, port);
}

/* ---- The "serial8250" platform driver. ---- */

static int serial8250_probe(struct platform_device *dev)
{
	struct plat_serial8250_port *p = (struct plat_serial8250_port *)dev->dev.platform_data;
	struct uart_8250_port uart;
	int ret, i;

	// The registry's own device carries no table.
	if (!p)
		return 0;
	for (i = 0; p && p->flags != 0; p++, i++) {
		memset(&uart, 0, sizeof(uart));
		uart.port.iobase = p->iobase;
		uart.port.membase = (unsigned char *)p->membase;
		uart.port.irq = p->irq;
		uart.port.irqflags = p->irqflags;
		uart.port.uartclk = p->uartclk;
		uart.port.regshift = p->regshift;
		uart.port.iotype = p->iotype;
		uart.port.flags = p->flags;
		uart.port.mapbase = p->mapbase;
		uart.port.mapsize = p->mapsize;
		uart.port.hub6 = p->hub6;
		uart.port.has_sysrq = p->has_sysrq;
		uart.port.private_data = p->private_data;
		uart.port.type = p->type;
		uart.bugs = p->bugs;
		uart.port.serial_in = p->serial_in;
		uart.port.serial_out = p->serial_out;
		uart.dl_read = p->dl_read;
		uart.dl_write = p->dl_write;
		uart.port.handle_irq = p->handle_irq;
		uart.port.handle_break = p->handle_break;
		uart.port.set_termios = p->set_termios;
		uart.port.set_ldisc = p->set_ldisc;
		uart.port.get_mctrl = p->get_mctrl;
		uart.port.pm = p->pm;
		uart.port.dev = &dev->dev;
		if (share_irqs)
			uart.port.irqflags |= IRQREQ_SHARED;
		ret = serial8250_register_8250_port(&uart);
		if (ret < 0)
			dev_err(&dev->dev, "unable to register port at index %d (IO%lx MEM%llx IRQ%d): %d\n", i, p->iobase,
				(unsigned long long)p->mapbase, p->irq, ret);
	}
	return 0;
}

static void serial8250_remove(struct platform_device *dev)
{
	for (unsigned int i = 0; i < nr_uarts; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];
		if (up->port.dev == &dev->dev)
			serial8250_unregister_port((int)i);
	}
}

static int serial8250_suspend(struct platform_device *dev, int)
{
	for (unsigned int i = 0; i < UART_NR; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];
		if (up->port.type != PORT_UNKNOWN && up->port.dev == &dev->dev)
			uart_suspend_port(&serial8250_uart_driver, &up->port);
	}
	return 0;
}

static int serial8250_resume(struct platform_device *dev)
{
	for (unsigned int i = 0; i < UART_NR; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];
		if (up->port.type != PORT_UNKNOWN && up->port.dev == &dev->dev)
			serial8250_resume_port((int)i);
	}
	return 0;
}

static struct platform_driver serial8250_isa_driver;

int serial8250_init(void)
{
	int ret;

	if (nr_uarts == 0)
		return -ENODEV;
	serial8250_init_ports_once();
	pr_info("Serial: 8250/16550 driver, %d ports, IRQ sharing %s\n", nr_uarts, share_irqs ? "enabled" : "disabled");
	serial8250_uart_driver.nr = UART_NR;
	serial8250_uart_driver.cons = &serial8250_console;
	ret = uart_register_driver(&serial8250_uart_driver);
	if (ret)
		return ret;
	serial8250_isa_devs = platform_device_alloc("serial8250", PLAT8250_DEV_LEGACY);
	if (!serial8250_isa_devs) {
		ret = -ENOMEM;
		goto unreg_uart;
	}
	ret = platform_device_add(serial8250_isa_devs);
	if (ret)
		goto put_dev;
	for (unsigned int i = 0; i < nr_uarts; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];
		if (up->port.type == PORT_CIR || up->port.dev)
			continue;
		up->port.dev = &serial8250_isa_devs->dev;
		serial8250_apply_quirks(up);
		uart_add_one_port(&serial8250_uart_driver, &up->port);
	}
	serial8250_isa_driver.probe = serial8250_probe;
	serial8250_isa_driver.remove_void = serial8250_remove;
	serial8250_isa_driver.suspend = serial8250_suspend;
	serial8250_isa_driver.resume = serial8250_resume;
	serial8250_isa_driver.driver.name = "serial8250";
	ret = platform_driver_register(&serial8250_isa_driver);
	if (ret == 0)
		return 0;
	platform_device_del(serial8250_isa_devs);
put_dev:
	platform_device_put(serial8250_isa_devs);
	serial8250_isa_devs = nullptr;
unreg_uart:
	uart_unregister_driver(&serial8250_uart_driver);
	return ret;
}
device_initcall(serial8250_init);
