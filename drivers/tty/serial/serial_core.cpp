// The serial core: one terminal driver for all lines of a UART driver, the
// line life cycle (start-up, shutdown, hangup), the transmit ring, line
// settings and modem lines on top of the UART's hardware operations, and
// the helpers UART drivers call from their interrupt handlers.
#include <zelvo/serial_core.h>
#include <zelvo/tty.h>
#include <zelvo/tty_driver.h>
#include <zelvo/tty_flip.h>
#include <zelvo/tty_ldisc.h>
#include <zelvo/tty_port.h>
#include <zelvo/console.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/gfp.h>
#include <zelvo/slab.h>
#include <zelvo/mutex.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/jiffies.h>
#include <zelvo/timer.h>
#include <zelvo/delay.h>
#include <zelvo/interrupt.h>
#include <zelvo/math64.h>
#include <zelvo/printk.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/of.h>
#include <zelvo/bitops.h>
#include <zelvo/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/irqdesc.h>
#include <zelvo/compiler.h>
#include <zelvo/seq_file.h>
#include <zelvo/sysfs.h>
#include <zelvo/kstrtox.h>
#include <zelvo/parse_integer.h>
#include <zelvo/property.h>
#include <zelvo/ratelimit.h>
#include <zelvo/kdev_t.h>
#include <zelvo/gpio/consumer.h>
#include "serial_base.h"

// The line is suspended with its port (serial core use of the port's bits).
#define TTY_PORT_SUSPENDED 4

// Serialises port registration and removal across all drivers.
static DEFINE_MUTEX(port_mutex);

// Short-term port references: an operation that runs without the line
// mutex holds one so that removal cannot detach the port under it.
static struct uart_port *uart_port_ref(struct uart_state *state)
{
	// The count is 1 while a port is attached and nobody uses it, so 0 means there is nothing to
	// refer to and no reference is given. Each non-null result needs one uart_port_deref, or
	// serial_core_remove_one_port waits forever.
	struct uart_port *uport;

	if (!atomic_add_unless(&state->refcount, 1, 0))
		return nullptr;
	uport = state->uart_port;
	// Detached under us: the reference is of no use.
	if (!uport && atomic_dec_and_test(&state->refcount))
		wake_up(&state->remove_wait);
	return uport;
}

// The count can reach zero only after removal has given up its own reference, so the one to wake
// is the removal itself.
static void uart_port_deref(struct uart_port *uport)
{
	if (atomic_dec_and_test(&uport->state->refcount))
		wake_up(&uport->state->remove_wait);
}

// Takes a reference first and the port lock second. With no port attached it yields null, holds
// neither and leaves flags unset; uart_port_unlock accepts that null, so callers need not branch.
#define uart_port_lock(state, flags)                                       \
	({                                                                 \
		struct uart_port *__uport = uart_port_ref(state);          \
		if (__uport)                                               \
			spin_lock_irqsave(&__uport->lock, flags);          \
		__uport;                                                   \
	})

// The lock is released before the reference: once the last reference is gone, removal may go on
// and the port may vanish together with its lock.
#define uart_port_unlock(uport, flags)                                     \
	({                                                                 \
		struct uart_port *__uport = uport;                         \
		if (__uport) {                                             \
			spin_unlock_irqrestore(&__uport->lock, flags);     \
			uart_port_deref(__uport);                          \
		}                                                          \
	})

// Takes no reference. The result lasts only as long as something else, such as the line mutex,
// keeps the port attached.
static inline struct uart_port *uart_port_check(struct uart_state *state) { return state->uart_port; }

// While this holds, RTS serves the direction of the RS-485 bus, so the core remembers modem-line
// changes but does not write them to the hardware.
static inline bool uart_rs485_enabled(const struct uart_port *uport)
{
	return uport->rs485.flags & SER_RS485_ENABLED;
}

void uart_write_wakeup(struct uart_port *port)
{
	struct uart_state *state = port->state;

	// The state pointer exists only between addition and removal of the port; a driver must not
	// call this outside that span.
	BUG_ON(!state);
	tty_port_tty_wakeup(&state->port);
}

static void uart_kick_tx(struct uart_port *uport)
{
	// Runs under the port lock. Null is accepted because uart_write passes on whatever the lock
	// macro gave. For a port being added or removed, or a stopped one, the data just stays in the
	// ring until a later start.
	if (!uport || (uport->flags & UPF_DEAD) || uart_tx_stopped(uport))
		return;
	uport->ops->start_tx(uport);
}

static void uart_stop(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	unsigned long flags;
	struct uart_port *port = uart_port_lock(state, flags);

	if (port)
		port->ops->stop_tx(port);
	uart_port_unlock(port, flags);
}

static void uart_start(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	unsigned long flags;
	struct uart_port *port = uart_port_lock(state, flags);

	if (port) {
		uart_kick_tx(port);
		uart_port_unlock(port, flags);
	} else {
		// No reference to be had: still try the state's port.
		port = state->uart_port;
		if (port) {
			spin_lock_irqsave(&port->lock, flags);
			uart_kick_tx(port);
			spin_unlock_irqrestore(&port->lock, flags);
		}
	}
}

// Bits in clear go first and bits in set after, so a bit named in both ends up set. With DTR and
// RTS on, clearing RTS leaves DTR. The new value is stored even when RS-485 holds back the
// hardware write, so that uart_set_rs485_config can write it out once that mode is switched off.
static void uart_update_mctrl(struct uart_port *port, unsigned int set, unsigned int clear)
{
	unsigned long flags;

	spin_lock_irqsave(&port->lock, flags);
	unsigned int old = port->mctrl;
	port->mctrl = (old & ~clear) | set;
	if (old != port->mctrl && !uart_rs485_enabled(port))
		port->ops->set_mctrl(port, port->mctrl);
	spin_unlock_irqrestore(&port->lock, flags);
}

#define uart_set_mctrl(port, set) uart_update_mctrl(port, set, 0)
#define uart_clear_mctrl(port, clear) uart_update_mctrl(port, 0, clear)

static void uart_port_dtr_rts(struct uart_port *uport, bool active)
{
	if (active)
		uart_set_mctrl(uport, TIOCM_DTR | TIOCM_RTS);
	else
		uart_clear_mctrl(uport, TIOCM_DTR | TIOCM_RTS);
}

// Repeats of the same state do not reach the driver. The state is recorded even when the driver
// has no pm operation, so later comparisons still work.
static void uart_change_pm(struct uart_state *state, int pm_state)
{
	struct uart_port *port = uart_port_check(state);

	if (state->pm_state != pm_state) {
		if (port && port->ops->pm)
			port->ops->pm(port, (unsigned int)pm_state, (unsigned int)state->pm_state);
		state->pm_state = pm_state;
	}
}

void uart_change_line_settings(struct tty_struct *tty, struct uart_state *state, const struct ktermios *old)
{
	struct uart_port *uport = uart_port_check(state);
	struct ktermios *termios;
	bool old_hw_stopped;

	if (!tty || !uport || uport->type == PORT_UNKNOWN)
		return;
	termios = &tty->termios;
	// Comes before the status bits are worked out, as the driver may change termios to what the
	// hardware can do.
	uport->ops->set_termios(uport, termios, old);

	spin_lock_irq(&uport->lock);
	if (termios->c_cflag & CRTSCTS)
		uport->status |= UPSTAT_CTS_ENABLE;
	else
		uport->status &= ~UPSTAT_CTS_ENABLE;
	// With CLOCAL the carrier line is ignored: uart_handle_dcd_change then neither hangs up nor
	// wakes openers.
	if (termios->c_cflag & CLOCAL)
		uport->status &= ~UPSTAT_DCD_ENABLE;
	else
		uport->status |= UPSTAT_DCD_ENABLE;

	old_hw_stopped = uport->hw_stopped;
	// Worked out afresh, since the new mode may begin or end software CTS control. If the line
	// stayed marked as stopped after CRTSCTS was turned off, uart_handle_cts_change would never
	// restart it, because it acts only in that mode.
	uport->hw_stopped = uart_softcts_mode(uport) && !(uport->ops->get_mctrl(uport) & TIOCM_CTS);
	if (uport->hw_stopped != old_hw_stopped) {
		if (!old_hw_stopped)
			uport->ops->stop_tx(uport);
		else
			uart_kick_tx(uport);
	}
	spin_unlock_irq(&uport->lock);
}

// Allocates the transmit ring and starts the hardware: 0, 1 when the port
// may be opened without working hardware, or a negative error.
static int uart_port_startup(struct tty_struct *tty, struct uart_state *state, bool init_hw)
{
	struct uart_port *uport = uart_port_check(state);
	unsigned long flags;
	unsigned long page;
	int retval;

	// No hardware is known. The 1 lets an open succeed while uart_startup marks the terminal with
	// TTY_IO_ERROR, so that the port can still be configured.
	if (uport->type == PORT_UNKNOWN)
		return 1;

	uart_change_pm(state, UART_PM_STATE_ON);

	// Allocated before the lock is taken, because GFP_KERNEL may sleep.
	page = get_zeroed_page(GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	spin_lock_irqsave(&uport->lock, flags);
	if (!state->xmit.buf) {
		state->xmit.buf = (u8 *)page;
		state->xmit.head = state->xmit.tail = 0;
		page = 0;
	}
	spin_unlock_irqrestore(&uport->lock, flags);
	// A ring was already there: the new page is not needed.
	if (page)
		free_page(page);

	retval = uport->ops->startup(uport);
	if (retval == 0) {
		// Settings left by uart_set_options or by uart_shutdown pass to the terminal once. They
		// are cleared afterwards, so a later start does not bring old settings back over newer
		// ones.
		if (uart_console(uport) && uport->cons->cflag) {
			tty->termios.c_cflag = (u32)uport->cons->cflag;
			tty->termios.c_ispeed = uport->cons->ispeed;
			tty->termios.c_ospeed = uport->cons->ospeed;
			uport->cons->cflag = 0;
			uport->cons->ispeed = 0;
			uport->cons->ospeed = 0;
		}
		uart_change_line_settings(tty, state, nullptr);
		// A rate of B0 means hung up, so the modem lines stay down. An ordinary open passes
		// init_hw as false and leaves raising them to the dtr_rts operation.
		if (init_hw && (tty->termios.c_cflag & CBAUD))
			uart_port_dtr_rts(uport, true);
	}

	// An administrator may still open a port whose hardware failed, to
	// reconfigure it.
	if (retval && capable(CAP_SYS_ADMIN))
		return 1;
	return retval;
}

// A line that is already initialised is not started again. A result above 0 means "open, but
// without working hardware": uart_set_info and uart_do_autoconfig turn it into success but set
// TTY_PORT_INITIALIZED only for an exact 0.
int uart_startup(struct tty_struct *tty, struct uart_state *state, bool init_hw)
{
	struct tty_port *port = &state->port;
	struct uart_port *uport;
	int retval;

	if (!tty_port_initialized(port)) {
		retval = uart_port_startup(tty, state, init_hw);
		if (retval) {
			set_bit(TTY_IO_ERROR, &tty->flags);
			return retval;
		}
	}
	uport = uart_port_check(state);
	if (!uport)
		return -EIO;
	serial_port_dev_startup(uport);
	return 0;
}

void uart_port_shutdown(struct tty_port *port)
{
	struct uart_state *state = container_of(port, struct uart_state, port);
	struct uart_port *uport = uart_port_check(state);

	// Sleepers in uart_wait_modem_status wait for interrupts that are about to cease, so they are
	// woken while they can still be.
	wake_up_interruptible(&port->delta_msr_wait);
	if (uport) {
		uport->ops->shutdown(uport);
		// A handler may still be running on another processor. The callers free the transmit ring
		// next, so that handler must have finished.
		synchronize_irq(uport->irq);
	}
}

static void uart_free_xmit(struct uart_state *state)
{
	unsigned long flags;
	// With no port attached no lock is taken, yet the ring is still detached and freed. Once buf
	// is null, uart_write and uart_put_char accept nothing.
	struct uart_port *uport = uart_port_lock(state, flags);
	u8 *buf = state->xmit.buf;

	state->xmit.buf = nullptr;
	state->xmit.head = state->xmit.tail = 0;
	uart_port_unlock(uport, flags);
	// Freed only once the port lock is released.
	if (buf)
		free_page((unsigned long)buf);
}

// Can be called on a line that is not running: the hardware part depends on the initialised flag,
// and freeing a missing ring does nothing. uart_resume_port relies on this when a restart fails.
void uart_shutdown(struct tty_struct *tty, struct uart_state *state)
{
	struct uart_port *uport = uart_port_check(state);
	struct tty_port *port = &state->port;

	if (tty)
		set_bit(TTY_IO_ERROR, &tty->flags);
	if (uport)
		serial_port_dev_shutdown(uport);

	if (tty_port_initialized(port)) {
		// Cleared before the hardware is stopped, so that a second call cannot stop it again.
		clear_bit(TTY_PORT_INITIALIZED, &port->iflags);
		// Remember the line settings for the console's next user.
		if (uport && uart_console(uport) && tty) {
			uport->cons->cflag = (int)tty->termios.c_cflag;
			uport->cons->ispeed = tty->termios.c_ispeed;
			uport->cons->ospeed = tty->termios.c_ospeed;
		}
		// Without HUPCL the modem lines stay as they are after the last user leaves. A missing
		// terminal is treated like HUPCL.
		if (!tty || (tty->termios.c_cflag & HUPCL)) {
			if (uport)
				uart_port_dtr_rts(uport, false);
		}
		uart_port_shutdown(port);
	}

	if (uport)
		uport->suspended = 0;
	uart_free_xmit(state);
}

/* --- terminal operations --- */

static int uart_put_char(struct tty_struct *tty, u8 c)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct circ_buf *circ = &state->xmit;
	unsigned long flags;
	int ret = 0;
	struct uart_port *port = uart_port_lock(state, flags);

	if (!circ->buf) {
		uart_port_unlock(port, flags);
		return 0;
	}
	// This only queues the character; sending starts with uart_flush_chars. A full ring gives 0,
	// and the caller still owns the character.
	if (port && uart_circ_chars_free(circ) != 0) {
		circ->buf[circ->head] = c;
		circ->head = (circ->head + 1) & (UART_XMIT_SIZE - 1);
		ret = 1;
	}
	uart_port_unlock(port, flags);
	return ret;
}

static void uart_flush_chars(struct tty_struct *tty) { uart_start(tty); }

// Contiguous free space from head to the end of the buffer.
static int circ_space_to_end(const struct circ_buf *c)
{
	// One slot always stays empty, so that head equal to tail can only mean an empty ring. In a
	// ring of 8 with head 6 and tail 2, end is 1 and n is 3, so slots 6 and 7 are free: 2. With
	// tail 0, n is 1, as slot 7 must stay empty.
	int end = UART_XMIT_SIZE - 1 - c->head;
	int n = (end + c->tail) & (UART_XMIT_SIZE - 1);
	return n <= end ? n : end + 1;
}

static ssize_t uart_write(struct tty_struct *tty, const u8 *buf, size_t count)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port;
	struct circ_buf *circ;
	unsigned long flags;
	ssize_t ret = 0;

	if (WARN_ON(!state))
		return -EL3HLT;
	port = uart_port_lock(state, flags);
	circ = &state->xmit;
	// The line is shut down or was never started: nothing is accepted, and this is not reported as
	// an error.
	if (!circ->buf) {
		uart_port_unlock(port, flags);
		return 0;
	}
	// Copies at most twice: up to the end of the buffer, then from its start. A round that finds
	// no room or no more data ends the loop. The result may be less than count, and the caller has
	// to bring the rest again later.
	while (port) {
		int c = circ_space_to_end(circ);
		if ((size_t)c > count)
			c = (int)count;
		if (c <= 0)
			break;
		memcpy(circ->buf + circ->head, buf, (size_t)c);
		circ->head = (circ->head + c) & (UART_XMIT_SIZE - 1);
		buf += c;
		count -= (size_t)c;
		ret += c;
	}
	// Still under the port lock, which start_tx expects and which keeps the ring and the
	// transmitter in step. It runs even when nothing was copied, so a full ring gets a push as
	// well.
	uart_kick_tx(port);
	uart_port_unlock(port, flags);
	return ret;
}

static unsigned int uart_write_room(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	unsigned long flags;
	struct uart_port *port = uart_port_lock(state, flags);
	unsigned int ret = (unsigned int)uart_circ_chars_free(&state->xmit);

	uart_port_unlock(port, flags);
	return ret;
}

static unsigned int uart_chars_in_buffer(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	unsigned long flags;
	struct uart_port *port = uart_port_lock(state, flags);
	unsigned int ret = (unsigned int)uart_circ_chars_pending(&state->xmit);

	uart_port_unlock(port, flags);
	return ret;
}

static void uart_flush_buffer(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port;
	unsigned long flags;

	if (WARN_ON(!state))
		return;
	port = uart_port_lock(state, flags);
	if (!port)
		return;
	// Throws away what is queued. Whatever has already left the ring for the hardware or a
	// transfer is the business of the driver's own flush_buffer.
	state->xmit.head = state->xmit.tail = 0;
	if (port->ops->flush_buffer)
		port->ops->flush_buffer(port);
	uart_port_unlock(port, flags);
	// Called after the unlock, because a woken writer may come straight back to uart_write, which
	// takes the same lock.
	tty_port_tty_wakeup(&state->port);
}

static void uart_send_xchar(struct tty_struct *tty, u8 ch)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port = uart_port_ref(state);
	unsigned long flags;

	if (!port)
		return;
	// A driver with its own operation does its own locking. Otherwise the character is parked in
	// x_char, apart from the ring, and start_tx gets it moving even if the ring is empty. A zero
	// character only cancels one that is pending.
	if (port->ops->send_xchar) {
		port->ops->send_xchar(port, (char)ch);
	} else {
		spin_lock_irqsave(&port->lock, flags);
		port->x_char = ch;
		if (ch)
			port->ops->start_tx(port);
		spin_unlock_irqrestore(&port->lock, flags);
	}
	uart_port_deref(port);
}

static void uart_throttle_common(struct tty_struct *tty, bool throttle)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port = uart_port_ref(state);
	upstat_t mask = UPSTAT_SYNC_FIFO;

	if (!port)
		return;
	if (tty->termios.c_iflag & IXOFF)
		mask |= UPSTAT_AUTOXOFF;
	if (tty->termios.c_cflag & CRTSCTS)
		mask |= UPSTAT_AUTORTS;
	// What the driver does by itself is handed over in one call and struck from the mask; the core
	// does the rest. If CRTSCTS and IXOFF are both set and status has only UPSTAT_AUTORTS, the
	// driver takes care of RTS while the core sends the stop character.
	if (port->status & mask) {
		if (throttle)
			port->ops->throttle(port);
		else
			port->ops->unthrottle(port);
		mask &= ~port->status;
	}
	if (mask & UPSTAT_AUTORTS) {
		if (throttle)
			uart_clear_mctrl(port, TIOCM_RTS);
		else
			uart_set_mctrl(port, TIOCM_RTS);
	}
	if (mask & UPSTAT_AUTOXOFF)
		uart_send_xchar(tty, throttle ? tty->termios.c_cc[VSTOP] : tty->termios.c_cc[VSTART]);
	uart_port_deref(port);
}

static void uart_throttle(struct tty_struct *tty) { uart_throttle_common(tty, true); }
static void uart_unthrottle(struct tty_struct *tty) { uart_throttle_common(tty, false); }

static int uart_tiocmget(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct tty_port *port = &state->port;
	struct uart_port *uport;
	int result;

	mutex_lock(&port->mutex);
	uport = uart_port_check(state);
	if (!uport || tty_io_error(tty)) {
		result = -EIO;
	} else {
		// Outputs come from the remembered value, inputs from the hardware.
		result = (int)uport->mctrl;
		spin_lock_irq(&uport->lock);
		result |= (int)uport->ops->get_mctrl(uport);
		spin_unlock_irq(&uport->lock);
	}
	mutex_unlock(&port->mutex);
	return result;
}

static int uart_tiocmset(struct tty_struct *tty, unsigned int set, unsigned int clear)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct tty_port *port = &state->port;
	struct uart_port *uport;
	int ret = -EIO;

	mutex_lock(&port->mutex);
	uport = uart_port_check(state);
	if (uport && !tty_io_error(tty)) {
		uart_update_mctrl(uport, set, clear);
		ret = 0;
	}
	mutex_unlock(&port->mutex);
	return ret;
}

static int uart_break_ctl(struct tty_struct *tty, int break_state)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct tty_port *port = &state->port;
	struct uart_port *uport;
	int ret = -EIO;

	mutex_lock(&port->mutex);
	uport = uart_port_check(state);
	// A port that cannot send a break still answers 0; only a detached one gives -EIO.
	if (uport) {
		if (uport->type != PORT_UNKNOWN && uport->ops->break_ctl)
			uport->ops->break_ctl(uport, break_state);
		ret = 0;
	}
	mutex_unlock(&port->mutex);
	return ret;
}

static int uart_get_icount(struct tty_struct *tty, void *p)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct serial_icounter_struct *icount = (struct serial_icounter_struct *)p;
	struct uart_icount cnow;
	struct uart_port *uport = uart_port_ref(state);

	if (!uport)
		return -EIO;
	// The counters are copied in one go under the lock, so they belong to the same moment;
	// converting them needs neither the lock nor the reference.
	spin_lock_irq(&uport->lock);
	memcpy(&cnow, &uport->icount, sizeof(cnow));
	spin_unlock_irq(&uport->lock);
	uart_port_deref(uport);

	icount->cts = (int)cnow.cts;
	icount->dsr = (int)cnow.dsr;
	icount->rng = (int)cnow.rng;
	icount->dcd = (int)cnow.dcd;
	icount->rx = (int)cnow.rx;
	icount->tx = (int)cnow.tx;
	icount->frame = (int)cnow.frame;
	icount->overrun = (int)cnow.overrun;
	icount->parity = (int)cnow.parity;
	icount->brk = (int)cnow.brk;
	icount->buf_overrun = (int)cnow.buf_overrun;
	return 0;
}

static void uart_set_termios(struct tty_struct *tty, const struct ktermios *old_termios)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *uport;
	unsigned int cflag = tty->termios.c_cflag;
	unsigned int iflag_mask = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK;
	bool sw_changed = false;

	mutex_lock(&state->port.mutex);
	uport = uart_port_check(state);
	if (!uport)
		goto out;

	// Flow characters matter only to drivers that do software flow control.
	if (uport->flags & UPF_SOFT_FLOW) {
		iflag_mask |= IXANY | IXON | IXOFF;
		sw_changed = tty->termios.c_cc[VSTART] != old_termios->c_cc[VSTART] ||
			     tty->termios.c_cc[VSTOP] != old_termios->c_cc[VSTOP];
	}
	// None of the settings that concern the hardware has changed. Leaving here spares a busy line
	// a needless reprogramming.
	if ((cflag ^ old_termios->c_cflag) == 0 && tty->termios.c_ospeed == old_termios->c_ospeed &&
	    tty->termios.c_ispeed == old_termios->c_ispeed &&
	    ((tty->termios.c_iflag ^ old_termios->c_iflag) & iflag_mask) == 0 && !sw_changed)
		goto out;

	uart_change_line_settings(tty, state, old_termios);
	// The driver may have changed the modes.
	cflag = tty->termios.c_cflag;

	// Going to B0 drops both lines and coming back from it raises them. RTS stays down if CRTSCTS
	// is in use and the terminal is throttled, since raising it would invite data that the reader
	// cannot take yet.
	if ((old_termios->c_cflag & CBAUD) && !(cflag & CBAUD)) {
		uart_clear_mctrl(uport, TIOCM_RTS | TIOCM_DTR);
	} else if (!(old_termios->c_cflag & CBAUD) && (cflag & CBAUD)) {
		unsigned int mask = TIOCM_DTR;
		if (!(cflag & CRTSCTS) || !tty_throttled(tty))
			mask |= TIOCM_RTS;
		uart_set_mctrl(uport, mask);
	}
out:
	mutex_unlock(&state->port.mutex);
}

static void uart_set_ldisc(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *uport;
	struct tty_port *port = &state->port;

	// The driver hears of a new line discipline only while the hardware is running.
	if (!tty_port_initialized(port))
		return;
	mutex_lock(&state->port.mutex);
	uport = uart_port_check(state);
	if (uport && uport->ops->set_ldisc)
		uport->ops->set_ldisc(uport, &tty->termios);
	mutex_unlock(&state->port.mutex);
}

static int uart_install(struct tty_driver *driver, struct tty_struct *tty)
{
	struct uart_driver *drv = (struct uart_driver *)driver->driver_state;
	struct uart_state *state = drv->state + tty->index;

	// The other terminal operations find their line through this pointer. If install never ran it
	// is null, which uart_close checks for.
	tty->driver_data = state;
	return tty_port_install(&state->port, driver, tty);
}

static int uart_open(struct tty_struct *tty, struct file *filp)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	int retval = tty_port_open(&state->port, tty, filp);

	// The 1 of a port opened without working hardware is a success to the user.
	return retval > 0 ? 0 : retval;
}

static int uart_port_activate(struct tty_port *port, struct tty_struct *tty)
{
	struct uart_state *state = container_of(port, struct uart_state, port);
	struct uart_port *uport = uart_port_check(state);

	// UPF_DEAD covers a port still being added as well as one being removed; neither may be
	// opened.
	if (!uport || (uport->flags & UPF_DEAD))
		return -ENXIO;
	return uart_startup(tty, state, false);
}

static void uart_close(struct tty_struct *tty, struct file *filp)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;

	if (!state) {
		struct uart_driver *drv = (struct uart_driver *)tty->driver->driver_state;
		struct tty_port *port = &drv->state[tty->index].port;
		unsigned long flags;

		// The install never happened: only the count of the open is undone.
		spin_lock_irqsave(&port->lock, flags);
		--port->count;
		spin_unlock_irqrestore(&port->lock, flags);
		return;
	}
	tty_port_close(tty->port, tty, filp);
}

// Undoes a start step by step. The receiver stops first, the hardware and its interrupt next, and
// only then is the ring freed. Power goes last, because the driver's shutdown still needs its
// registers.
static void uart_tty_port_shutdown(struct tty_port *port)
{
	struct uart_state *state = container_of(port, struct uart_state, port);
	struct uart_port *uport = uart_port_check(state);

	if (WARN(!uport, "detached port still initialized!\n"))
		return;
	spin_lock_irq(&uport->lock);
	uport->ops->stop_rx(uport);
	spin_unlock_irq(&uport->lock);

	serial_port_dev_shutdown(uport);
	uart_port_shutdown(port);
	uport->suspended = 0;
	uart_free_xmit(state);
	uart_change_pm(state, UART_PM_STATE_OFF);
}

static void uart_wait_until_sent(struct tty_struct *tty, int timeout)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port = uart_port_ref(state);
	unsigned long char_time, expire, fifo_timeout;

	if (!port)
		return;
	// With no hardware or no FIFO size there is no drain time to work out, so the call returns at
	// once.
	if (port->type == PORT_UNKNOWN || port->fifosize == 0) {
		uart_port_deref(port);
		return;
	}

	// Poll at a fifth of a character time.
	char_time = nsecs_to_jiffies(port->frame_time) / 5;
	if (!char_time)
		char_time = 1;
	if (timeout && (unsigned long)timeout < char_time)
		char_time = (unsigned long)timeout;

	// Without CTS control the FIFO drains in a predictable time, so the wait is capped at twice
	// that time. At 9600 baud a 10-bit frame takes 1041667 ns; a FIFO of 16 needs 16.7 ms, plus 20
	// ms of slack, so the cap is about 73 ms. With CTS control the peer may hold output back for
	// long: a timeout of 0 then waits until the transmitter is empty or a signal comes.
	if (!uart_cts_enabled(port)) {
		fifo_timeout = nsecs_to_jiffies((u64)port->frame_time * port->fifosize + 20 * NSEC_PER_MSEC);
		if (!fifo_timeout)
			fifo_timeout = 1;
		if (timeout == 0 || (unsigned long)timeout > 2 * fifo_timeout)
			timeout = (int)(2 * fifo_timeout);
	}

	expire = jiffies + (unsigned long)timeout;
	while (!port->ops->tx_empty(port)) {
		msleep_interruptible(jiffies_to_msecs(char_time));
		if (signal_pending(current))
			break;
		if (timeout && time_after(jiffies, expire))
			break;
	}
	uart_port_deref(port);
}

static void uart_flush_buffer(struct tty_struct *tty);

static void uart_hangup(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct tty_port *port = &state->port;
	struct uart_port *uport;
	unsigned long flags;

	mutex_lock(&port->mutex);
	uport = uart_port_check(state);
	WARN(!uport, "hangup of detached port!\n");

	// An inactive line has nothing to tear down, so a second hangup does no harm.
	if (tty_port_active(port)) {
		uart_flush_buffer(tty);
		uart_shutdown(tty, state);
		spin_lock_irqsave(&port->lock, flags);
		// A hangup ends every open at once, so the count goes straight to zero instead of down by
		// one.
		port->count = 0;
		spin_unlock_irqrestore(&port->lock, flags);
		clear_bit(TTY_PORT_ACTIVE, &port->iflags);
		tty_port_tty_set(port, nullptr);
		// A console keeps its power, since kernel messages go on after the hangup.
		if (uport && !uart_console(uport))
			uart_change_pm(state, UART_PM_STATE_OFF);
		// Blocked opens and modem-status waiters wake up and look at the line again.
		wake_up_interruptible(&port->open_wait);
		wake_up_interruptible(&port->delta_msr_wait);
	}
	mutex_unlock(&port->mutex);
}

static bool uart_carrier_raised(struct tty_port *port)
{
	struct uart_state *state = container_of(port, struct uart_state, port);
	unsigned long flags;
	unsigned int mctrl;
	struct uart_port *uport = uart_port_lock(state, flags);

	// A detached port must not keep an open waiting forever.
	if (WARN_ON(!uport))
		return true;
	// Modem interrupts are switched on before the line is read. The other way round, a carrier
	// that rose in between would go unnoticed and leave the opener asleep.
	if (uport->ops->enable_ms)
		uport->ops->enable_ms(uport);
	mctrl = uport->ops->get_mctrl(uport);
	uart_port_unlock(uport, flags);
	return mctrl & TIOCM_CAR;
}

static void uart_dtr_rts(struct tty_port *port, bool active)
{
	struct uart_state *state = container_of(port, struct uart_state, port);
	// A reference is enough here, because uart_update_mctrl takes the port lock itself.
	struct uart_port *uport = uart_port_ref(state);

	if (!uport)
		return;
	uart_port_dtr_rts(uport, active);
	uart_port_deref(uport);
}

/* --- speeds and timing --- */

unsigned int uart_get_baud_rate(struct uart_port *port, struct ktermios *termios, const struct ktermios *old,
				unsigned int min, unsigned int max)
{
	unsigned int try_n, baud, altbaud;
	bool hung_up = false;
	upf_t flags = port->flags & UPF_SPD_MASK;

	// These flags serve programs that can ask for no more than 38400: that request is read as the
	// faster rate chosen here.
	switch (flags) {
	case UPF_SPD_HI:
		altbaud = 57600;
		break;
	case UPF_SPD_VHI:
		altbaud = 115200;
		break;
	case UPF_SPD_SHI:
		altbaud = 230400;
		break;
	case UPF_SPD_WARP:
		altbaud = 460800;
		break;
	default:
		altbaud = 38400;
		break;
	}

	// The first round tests the requested rate. If it is out of range, the second round tests the
	// old settings, or, when none were given, a rate moved just inside the limit that was missed:
	// with a maximum of 115200 and a request for 230400, 115199 is encoded. If the old rate fails
	// as well, the result is 0 with a warning.
	for (try_n = 0; try_n < 2; try_n++) {
		baud = tty_termios_baud_rate(termios);
		// The speed kludge applies once, to the rate the user asked for.
		if (try_n == 0 && baud == 38400)
			baud = altbaud;
		// B0 hangs the line up; the hardware still needs some rate.
		if (baud == 0) {
			hung_up = true;
			baud = 9600;
		}
		if (baud >= min && baud <= max)
			return baud;

		// Clearing the rate bits keeps a hung-up line at B0 in termios, although the hardware is
		// given 9600.
		termios->c_cflag &= ~CBAUD;
		if (old) {
			baud = tty_termios_baud_rate(old);
			if (!hung_up)
				tty_termios_encode_baud_rate(termios, baud, baud);
			old = nullptr;
			continue;
		}
		// The limits are approached from inside by one, so that encoding the rate cannot push it
		// back out of range.
		if (!hung_up) {
			if (baud <= min)
				tty_termios_encode_baud_rate(termios, min + 1, min + 1);
			else
				tty_termios_encode_baud_rate(termios, max - 1, max - 1);
		}
	}
	WARN_ON(1);
	return 0;
}

unsigned int uart_get_divisor(struct uart_port *port, unsigned int baud)
{
	// A failed rate choice answers 0; the line then runs at 9600.
	if (!baud)
		baud = 9600;
	if (baud == 38400 && (port->flags & UPF_SPD_MASK) == UPF_SPD_CUST)
		return port->custom_divisor;
	// Adding half of the denominator rounds to the nearest divisor. A clock of 1843200 Hz gives 1
	// for 115200 baud and 12 for 9600; 24 MHz at 115200 gives 13.
	return (port->uartclk + 8 * baud) / (16 * baud);
}

void uart_update_timeout(struct uart_port *port, unsigned int cflag, unsigned int baud)
{
	// The frame size counts start, data, parity and stop bits, so 8N1 makes 10.
	u64 temp = tty_get_frame_size(cflag);

	if (!baud)
		baud = 9600;
	// Scaled to nanoseconds before dividing, in 64 bits, and rounded up: 10 bits at 115200 baud
	// give 86806 ns. uart_wait_until_sent builds its limits on this value.
	temp *= NSEC_PER_SEC;
	port->frame_time = (unsigned int)div64_u64(temp + baud - 1, baud);
}

/* --- interrupt side --- */

void uart_insert_char(struct uart_port *port, unsigned int status, unsigned int overrun, u8 ch, u8 flag)
{
	struct tty_port *tport = &port->state->port;

	// The character is dropped if any of its ignored conditions is set. The overrun bit is left
	// out of the test, since an overrun concerns lost data and not this character. buf_overrun
	// counts what the flip buffer had no room for.
	if ((status & port->ignore_status_mask & ~overrun) == 0)
		if (tty_insert_flip_char(tport, ch, flag) == 0)
			++port->icount.buf_overrun;
	// An overrun is reported at once, apart from the character.
	if (status & ~port->ignore_status_mask & overrun)
		if (tty_insert_flip_char(tport, 0, TTY_OVERRUN) == 0)
			++port->icount.buf_overrun;
}

void uart_handle_cts_change(struct uart_port *uport, bool active)
{
	uport->icount.cts++;
	// Hardware that obeys CTS by itself needs only the count. Otherwise hw_stopped remembers the
	// line's state, so a repeated report of the same level neither stops nor starts the
	// transmitter twice. Writers are woken on a restart, as the ring may have room again.
	if (uart_softcts_mode(uport)) {
		if (uport->hw_stopped) {
			if (active) {
				uport->hw_stopped = false;
				uport->ops->start_tx(uport);
				uart_write_wakeup(uport);
			}
		} else if (!active) {
			uport->hw_stopped = true;
			uport->ops->stop_tx(uport);
		}
	}
}

void uart_handle_dcd_change(struct uart_port *uport, bool active)
{
	struct tty_port *port = &uport->state->port;
	struct tty_struct *tty = port->tty;

	// The line discipline is told of each change, even when CLOCAL makes the core itself ignore
	// the carrier.
	if (tty) {
		struct tty_ldisc *ld = tty_ldisc_ref(tty);
		if (ld) {
			if (ld->ops->dcd_change)
				ld->ops->dcd_change(tty, active);
			tty_ldisc_deref(ld);
		}
	}
	uport->icount.dcd++;
	// A rising carrier wakes opens that wait for it; a loss hangs up the terminal, if there is
	// one.
	if (uart_dcd_enabled(uport)) {
		if (active)
			wake_up_interruptible(&port->open_wait);
		else if (tty)
			tty_hangup(tty);
	}
}

// For a caller that has found x_char set. Clearing it marks the character as sent, so it does not
// go out twice.
void uart_xchar_out(struct uart_port *uport, int offset)
{
	uport->serial_out(uport, offset, uport->x_char);
	uport->icount.tx++;
	uport->x_char = 0;
}

bool uart_match_port(const struct uart_port *port1, const struct uart_port *port2)
{
	// Tells whether two descriptions mean the same hardware. Memory-mapped ports are compared by
	// physical address, since two mappings of the same registers may differ. Access types not
	// listed never match.
	if (port1->iotype != port2->iotype)
		return false;
	switch (port1->iotype) {
	case UPIO_PORT:
		return port1->iobase == port2->iobase;
	case UPIO_HUB6:
		return port1->iobase == port2->iobase && port1->hub6 == port2->hub6;
	case UPIO_MEM:
	case UPIO_MEM16:
	case UPIO_MEM32:
	case UPIO_MEM32BE:
	case UPIO_AU:
	case UPIO_TSI:
		return port1->mapbase == port2->mapbase;
	}
	return false;
}

/* --- the driver and its ports --- */

static const struct tty_operations uart_ops = {
	.lookup = nullptr,
	.install = uart_install,
	.remove = nullptr,
	.open = uart_open,
	.close = uart_close,
	.shutdown = nullptr,
	.cleanup = nullptr,
	.write = uart_write,
	.put_char = uart_put_char,
	.flush_chars = uart_flush_chars,
	.write_room = uart_write_room,
	.chars_in_buffer = uart_chars_in_buffer,
	.ioctl = uart_ioctl,
	.compat_ioctl = nullptr,
	.set_termios = uart_set_termios,
	.throttle = uart_throttle,
	.unthrottle = uart_unthrottle,
	.stop = uart_stop,
	.start = uart_start,
	.hangup = uart_hangup,
	.break_ctl = uart_break_ctl,
	.flush_buffer = uart_flush_buffer,
	.ldisc_ok = nullptr,
	.set_ldisc = uart_set_ldisc,
	.wait_until_sent = uart_wait_until_sent,
	.send_xchar = uart_send_xchar,
	.tiocmget = uart_tiocmget,
	.tiocmset = uart_tiocmset,
	.resize = nullptr,
	.get_icount = uart_get_icount,
	.get_serial = uart_get_serial,
	.set_serial = uart_set_serial,
	.show_fdinfo = nullptr,
	.proc_show = uart_proc_show,
};

static const struct tty_port_operations uart_port_ops = {
	.carrier_raised = uart_carrier_raised,
	.dtr_rts = uart_dtr_rts,
	.shutdown = uart_tty_port_shutdown,
	.activate = uart_port_activate,
	.destruct = nullptr,
};

int uart_register_driver(struct uart_driver *drv)
{
	struct tty_driver *normal;
	int retval = -ENOMEM;

	// State that is already there means the driver is registered; going on would lose it.
	BUG_ON(drv->state);

	drv->state = (struct uart_state *)kcalloc((size_t)drv->nr, sizeof(struct uart_state), GFP_KERNEL);
	if (!drv->state)
		goto out;

	// With TTY_DRIVER_DYNAMIC_DEV no device nodes appear for unused lines;
	// serial_core_add_one_port creates each one with its port.
	normal = tty_alloc_driver((unsigned int)drv->nr, TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV);
	if (IS_ERR(normal)) {
		retval = (int)PTR_ERR(normal);
		goto out_kfree;
	}
	drv->tty_driver = normal;
	normal->driver_name = drv->driver_name;
	normal->name = drv->dev_name;
	normal->major = drv->major;
	normal->minor_start = drv->minor;
	normal->type = TTY_DRIVER_TYPE_SERIAL;
	normal->subtype = 1; // a normal serial line
	normal->init_termios = tty_std_termios;
	normal->init_termios.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
	normal->init_termios.c_ispeed = normal->init_termios.c_ospeed = 9600;
	// The way back from the terminal driver to this one; uart_install, uart_close and
	// uart_proc_show depend on it.
	normal->driver_state = drv;
	tty_set_operations(normal, &uart_ops);

	for (int i = 0; i < drv->nr; i++) {
		struct uart_state *state = drv->state + i;
		struct tty_port *port = &state->port;

		// All lines are prepared before tty_register_driver, since afterwards the terminal layer
		// may reach them.
		tty_port_init(port);
		port->ops = &uart_port_ops;
	}

	retval = tty_register_driver(normal);
	if (retval >= 0)
		return retval;

	for (int i = 0; i < drv->nr; i++)
		tty_port_destroy(&drv->state[i].port);
	tty_driver_kref_put(normal);
	drv->tty_driver = nullptr;
out_kfree:
	kfree(drv->state);
	// Reset so that a later attempt to register does not run into the BUG_ON above.
	drv->state = nullptr;
out:
	return retval;
}

// The line states are freed here, so the ports have to be removed beforehand: an attached port
// still points into them.
void uart_unregister_driver(struct uart_driver *drv)
{
	struct tty_driver *p = drv->tty_driver;

	tty_unregister_driver(p);
	tty_driver_kref_put(p);
	for (int i = 0; i < drv->nr; i++)
		tty_port_destroy(&drv->state[i].port);
	kfree(drv->state);
	drv->state = nullptr;
	drv->tty_driver = nullptr;
}

struct tty_driver *uart_console_device(struct console *co, int *index)
{
	// The console's data must be its uart_driver, or this cast goes astray.
	struct uart_driver *p = (struct uart_driver *)co->data;

	*index = co->index;
	return p->tty_driver;
}

// Never gives null, so the result can go straight into a format string.
static const char *uart_type(struct uart_port *port)
{
	const char *str = nullptr;

	if (port->ops->type)
		str = port->ops->type(port);
	return str ? str : "unknown";
}

static bool uart_console_registered(struct console *co)
{
	struct console *c;

	for_each_console(c)
		if (c == co)
			return true;
	return false;
}

static void uart_report_port(struct uart_driver *drv, struct uart_port *port)
{
	char address[64];

	(void)drv;
	switch (port->iotype) {
	case UPIO_PORT:
		snprintf(address, sizeof(address), "I/O 0x%lx", port->iobase);
		break;
	case UPIO_HUB6:
		snprintf(address, sizeof(address), "I/O 0x%lx offset 0x%x", port->iobase, port->hub6);
		break;
	case UPIO_MEM:
	case UPIO_MEM16:
	case UPIO_MEM32:
	case UPIO_MEM32BE:
	case UPIO_AU:
	case UPIO_TSI:
		snprintf(address, sizeof(address), "MMIO 0x%llx", (unsigned long long)port->mapbase);
		break;
	default:
		strscpy(address, "*unknown*", sizeof(address));
		break;
	}
	pr_info("%s%s%s at %s (irq = %d, base_baud = %d) is a %s\n", port->dev ? dev_name(port->dev) : "",
		port->dev ? ": " : "", port->name, address, port->irq, port->uartclk / 16, uart_type(port));
	if (port->flags & UPF_MAGIC_MULTIPLIER)
		pr_info("%s%s%s extra baud rates supported: %d, %d", port->dev ? dev_name(port->dev) : "",
			port->dev ? ": " : "", port->name, port->uartclk / 8, port->uartclk / 4);
}

static void uart_configure_port(struct uart_driver *drv, struct uart_state *state, struct uart_port *port)
{
	unsigned int flags;

	// A line with no address of any kind is an empty slot: there is nothing to probe and its type
	// stays as it is.
	if (!port->iobase && !port->mapbase && !port->membase)
		return;

	flags = 0;
	if (port->flags & UPF_AUTO_IRQ)
		flags |= UART_CONFIG_IRQ;
	if (port->flags & UPF_BOOT_AUTOCONF) {
		if (!(port->flags & UPF_FIXED_TYPE)) {
			// Forgetting the type makes the driver detect it anew; if it finds nothing, the type
			// stays unknown and the steps below are skipped.
			port->type = PORT_UNKNOWN;
			flags |= UART_CONFIG_TYPE;
		}
		// A boot console on the same UART must not be disturbed mid-line.
		if (uart_console(port))
			console_lock();
		port->ops->config_port(port, (int)flags);
		if (uart_console(port))
			console_unlock();
	}

	if (port->type != PORT_UNKNOWN) {
		unsigned long irqflags;

		uart_report_port(drv, port);
		// Keeps console output away while power and modem lines of the same UART change.
		if (uart_console(port))
			console_lock();
		uart_change_pm(state, UART_PM_STATE_ON);
		spin_lock_irqsave(&port->lock, irqflags);
		// Keep the DTR the console option parser may have set.
		port->mctrl &= TIOCM_DTR;
		if (!uart_rs485_enabled(port))
			port->ops->set_mctrl(port, port->mctrl);
		spin_unlock_irqrestore(&port->lock, irqflags);
		uart_rs485_config(port);
		if (uart_console(port))
			console_unlock();

		// A console that is not on the list yet gets registered now that its port has been set up.
		if (port->cons && !uart_console_registered(port->cons))
			register_console(port->cons);
		// Other ports sleep until they are opened; a console has to be able to print at any time.
		if (!uart_console(port))
			uart_change_pm(state, UART_PM_STATE_OFF);
	}
}

// The controller device of a port: that of another line of the driver
// with the same parent and controller id.
static struct device *serial_core_ctrl_find(struct uart_driver *drv, struct device *phys_dev, unsigned int ctrl_id)
{
	// Callers hold port_mutex, so no port of the driver comes or goes during the scan. Ports
	// without a port device are skipped, which leaves out one that is just being removed.
	for (int i = 0; i < drv->nr; i++) {
		struct uart_port *port = drv->state[i].uart_port;
		if (!port || !port->port_dev)
			continue;
		if (port->dev == phys_dev && port->ctrl_id == ctrl_id)
			return port->port_dev->dev.parent;
	}
	return nullptr;
}

static int serial_core_add_one_port(struct uart_driver *drv, struct uart_port *uport)
{
	struct uart_state *state;
	struct tty_port *port;
	struct device *tty_dev;
	int num_groups;

	if ((int)uport->line >= drv->nr)
		return -EINVAL;
	state = drv->state + uport->line;
	port = &state->port;

	mutex_lock(&port->mutex);
	// The line already belongs to another port, which must not be replaced.
	if (state->uart_port) {
		mutex_unlock(&port->mutex);
		return -EINVAL;
	}

	// This first reference stands for the attachment itself and is given up by
	// serial_core_remove_one_port. As long as it is there, operations can take further ones.
	atomic_set(&state->refcount, 1);
	init_waitqueue_head(&state->remove_wait);
	state->uart_port = uport;
	uport->state = state;
	// Matches no real power state, so the first change is passed on to the driver.
	state->pm_state = UART_PM_STATE_UNDEFINED;
	uport->cons = drv->cons;
	uport->minor = (unsigned int)drv->tty_driver->minor_start + uport->line;
	uport->name = kasprintf(GFP_KERNEL, "%s%d", drv->dev_name, drv->tty_driver->name_base + (int)uport->line);
	if (!uport->name) {
		state->uart_port = nullptr;
		uport->state = nullptr;
		atomic_set(&state->refcount, 0);
		mutex_unlock(&port->mutex);
		return -ENOMEM;
	}
	if (uport->cons && uport->dev)
		of_console_check(uport->dev->of_node, uport->cons->name, (int)uport->line);

	tty_port_link_device(port, drv->tty_driver, uport->line);
	uart_configure_port(drv, state, uport);
	port->console = uart_console(uport);

	// One slot for the core's group and one for the null that ends the list, which kcalloc leaves
	// in place; a driver's own group adds a third.
	num_groups = 2;
	if (uport->attr_group)
		num_groups++;
	uport->tty_groups =
		(const struct attribute_group **)kcalloc((size_t)num_groups, sizeof(*uport->tty_groups), GFP_KERNEL);
	if (!uport->tty_groups) {
		kfree(uport->name);
		uport->name = nullptr;
		state->uart_port = nullptr;
		uport->state = nullptr;
		atomic_set(&state->refcount, 0);
		mutex_unlock(&port->mutex);
		return -ENOMEM;
	}
	uport->tty_groups[0] = &uart_dev_attr_group;
	if (uport->attr_group)
		uport->tty_groups[1] = uport->attr_group;

	tty_dev = tty_port_register_device_attr_serdev(port, drv->tty_driver, uport->line, uport->dev,
						       serial_port_dev_device(uport->port_dev), port,
						       uport->tty_groups);
	// A missing terminal device is reported but does not undo the addition: the call still returns
	// 0 and the port stays attached, which keeps a console on it working.
	if (!IS_ERR(tty_dev))
		device_set_wakeup_capable(tty_dev, true);
	else if (uport->dev)
		dev_err(uport->dev, "Cannot register tty device on line %d\n", uport->line);
	else
		pr_err("Cannot register tty device on line %d\n", uport->line);
	mutex_unlock(&port->mutex);
	return 0;
}

int uart_register_port(struct uart_driver *drv, struct uart_port *port)
{
	struct serial_ctrl_device *new_ctrl_dev = nullptr;
	struct device *ctrl_dev;
	struct serial_port_device *port_dev;
	int ret;

	mutex_lock(&port_mutex);
	// Marks the port as unusable until it is complete: uart_port_activate refuses to open it and
	// uart_kick_tx leaves its transmitter alone.
	port->flags |= UPF_DEAD;

	// Ports of the same hardware unit share one controller. new_ctrl_dev stays null when an
	// existing one is found, so the error path removes only what this call has created.
	ctrl_dev = serial_core_ctrl_find(drv, port->dev, port->ctrl_id);
	if (!ctrl_dev) {
		new_ctrl_dev = serial_ctrl_dev_add(port, port->dev);
		if (IS_ERR(new_ctrl_dev)) {
			ret = (int)PTR_ERR(new_ctrl_dev);
			goto out;
		}
		ctrl_dev = serial_ctrl_dev_device(new_ctrl_dev);
	}

	port_dev = serial_port_dev_add(port, ctrl_dev);
	if (IS_ERR(port_dev)) {
		ret = (int)PTR_ERR(port_dev);
		goto err_ctrl;
	}
	// Set before the line is added, because the terminal device becomes a child of this port
	// device.
	port->port_dev = port_dev;

	ret = serial_core_add_one_port(drv, port);
	if (ret)
		goto err_port;

	port->flags &= ~UPF_DEAD;
	mutex_unlock(&port_mutex);
	return 0;

err_port:
	serial_port_dev_remove(port_dev);
	port->port_dev = nullptr;
err_ctrl:
	serial_ctrl_dev_remove(new_ctrl_dev);
out:
	mutex_unlock(&port_mutex);
	return ret;
}

static void serial_core_remove_one_port(struct uart_driver *drv, struct uart_port *uport)
{
	struct uart_state *state = drv->state + uport->line;
	struct tty_port *port = &state->port;
	struct uart_port *uart_port;
	struct tty_struct *tty;

	mutex_lock(&port->mutex);
	uart_port = uart_port_check(state);
	if (uart_port != uport) {
		if (uport->dev)
			dev_alert(uport->dev, "Removing wrong port: %p != %p\n", uart_port, uport);
		else
			pr_alert("Removing wrong port: %p != %p\n", uart_port, uport);
	}
	if (!uart_port) {
		mutex_unlock(&port->mutex);
		return;
	}
	// Released because the hangup below ends up in uart_hangup, which takes the same mutex.
	mutex_unlock(&port->mutex);

	// The terminal device goes before the hangup, so that users are thrown off only after the way
	// in has been closed.
	tty_port_unregister_device(port, drv->tty_driver, uport->line);
	tty = tty_port_tty_get(port);
	if (tty) {
		tty_vhangup(tty);
		tty_kref_put(tty);
	}

	if (uart_console(uport))
		unregister_console(uport->cons);

	if (uport->type != PORT_UNKNOWN && uport->ops->release_port)
		uport->ops->release_port(uport);
	kfree(uport->tty_groups);
	uport->tty_groups = nullptr;
	kfree(uport->name);
	uport->name = nullptr;
	uport->type = PORT_UNKNOWN;
	uport->port_dev = nullptr;

	mutex_lock(&port->mutex);
	// Gives up the reference taken at addition, then waits for operations that still hold one,
	// such as uart_wait_until_sent. Those work without the line mutex, so holding it here does not
	// block them.
	WARN_ON(atomic_dec_return(&state->refcount) < 0);
	wait_event(state->remove_wait, !atomic_read(&state->refcount));
	state->uart_port = nullptr;
	mutex_unlock(&port->mutex);
}

void uart_unregister_port(struct uart_driver *drv, struct uart_port *port)
{
	// What is needed after the line is gone is read now: serial_core_remove_one_port clears the
	// port's link to its port device.
	struct serial_port_device *port_dev = port->port_dev;
	struct device *phys_dev = port->dev;
	unsigned int ctrl_id = port->ctrl_id;
	struct device *ctrl = port_dev ? serial_port_dev_device(port_dev)->parent : nullptr;

	mutex_lock(&port_mutex);
	port->flags |= UPF_DEAD;
	serial_core_remove_one_port(drv, port);
	// Only after the line has been removed, because the terminal device was a child of this one.
	serial_port_dev_remove(port_dev);
	// The controller goes with the last port that uses it.
	if (ctrl && !serial_core_ctrl_find(drv, phys_dev, ctrl_id))
		serial_ctrl_dev_remove(serial_ctrl_dev_from_device(ctrl));
	mutex_unlock(&port_mutex);
}

/* --- serial information --- */

int uart_get_info(struct tty_port *port, struct serial_struct *ss)
{
	struct uart_state *state = container_of(port, struct uart_state, port);
	struct uart_port *uport;
	int ret = -ENODEV;

	// Cleared before the port is looked up. The sysfs attributes ignore the result, so for a
	// detached line they print zeros and not leftover stack contents.
	memset(ss, 0, sizeof(*ss));
	mutex_lock(&port->mutex);
	uport = uart_port_check(state);
	if (!uport)
		goto out;

	ss->type = (int)uport->type;
	ss->line = (int)uport->line;
	ss->port = (unsigned int)uport->iobase;
	ss->irq = (int)uport->irq;
	ss->flags = (int)(u32)uport->flags;
	ss->xmit_fifo_size = (int)uport->fifosize;
	// The base rate is the clock divided by 16: 1843200 Hz is reported as 115200.
	ss->baud_base = (int)(uport->uartclk / 16);
	// Kept in jiffies but reported in hundredths of a second: 500 ms reads as 50. The marker for
	// "do not wait" in closing_wait is passed through without conversion.
	ss->close_delay = (unsigned short)(jiffies_to_msecs(port->close_delay) / 10);
	ss->closing_wait = port->closing_wait == ASYNC_CLOSING_WAIT_NONE
				   ? ASYNC_CLOSING_WAIT_NONE
				   : (unsigned short)(jiffies_to_msecs(port->closing_wait) / 10);
	ss->custom_divisor = (int)uport->custom_divisor;
	ss->hub6 = uport->hub6;
	ss->io_type = (char)uport->iotype;
	ss->iomem_reg_shift = uport->regshift;
	ss->iomem_base = (unsigned char *)(unsigned long)uport->mapbase;
	ret = 0;
out:
	mutex_unlock(&port->mutex);
	return ret;
}

int uart_get_serial(struct tty_struct *tty, void *p)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;

	return uart_get_info(&state->port, (struct serial_struct *)p) < 0 ? -EIO : 0;
}

static int uart_set_info(struct tty_struct *tty, struct tty_port *port, struct uart_state *state,
			 struct serial_struct *new_info)
{
	struct uart_port *uport = uart_port_check(state);
	unsigned long new_port;
	unsigned int change_irq, change_port, closing_wait;
	unsigned int old_custom_divisor, close_delay;
	upf_t old_flags, new_flags;
	int retval;

	if (!uport)
		return -EIO;

	new_port = new_info->port;
	// Hundredths of a second become milliseconds and then jiffies, the reverse of uart_get_info.
	close_delay = msecs_to_jiffies((unsigned int)new_info->close_delay * 10);
	closing_wait = new_info->closing_wait == ASYNC_CLOSING_WAIT_NONE
			       ? ASYNC_CLOSING_WAIT_NONE
			       : msecs_to_jiffies((unsigned int)new_info->closing_wait * 10);

	// On a port with UPF_FIXED_PORT, differences in address or interrupt are neither refused nor
	// applied; they simply do not count as changes.
	change_irq = !(uport->flags & UPF_FIXED_PORT) && (unsigned int)new_info->irq != uport->irq;
	change_port = !(uport->flags & UPF_FIXED_PORT) &&
		      (new_port != uport->iobase ||
		       (unsigned long)new_info->iomem_base != (unsigned long)uport->mapbase ||
		       new_info->hub6 != uport->hub6 || (u8)new_info->io_type != uport->iotype ||
		       new_info->iomem_reg_shift != uport->regshift || (unsigned int)new_info->type != uport->type);

	old_flags = uport->flags;
	new_flags = (upf_t)(s64)new_info->flags;
	old_custom_divisor = uport->custom_divisor;

	// A zero clock would divide by zero later, whoever asks for it.
	if (!(uport->flags & UPF_FIXED_PORT)) {
		// The test is made on the 32-bit product, so it also catches a base that overflows to
		// zero: 0x10000000 times 16 wraps to 0.
		unsigned int uartclk = (unsigned int)new_info->baud_base * 16;
		if (uartclk == 0)
			return -EINVAL;
	}

	if (!capable(CAP_SYS_ADMIN)) {
		// Without the privilege only the flags in UPF_USR_MASK and the custom divisor may change.
		// The other values must match the present ones, except that a FIFO size of 0 means "leave
		// it".
		if (change_irq || change_port || (unsigned int)new_info->baud_base != uport->uartclk / 16 ||
		    close_delay != port->close_delay || closing_wait != port->closing_wait ||
		    (new_info->xmit_fifo_size && (unsigned int)new_info->xmit_fifo_size != uport->fifosize) ||
		    ((new_flags ^ old_flags) & ~UPF_USR_MASK) != 0)
			return -EPERM;
		uport->flags = (uport->flags & ~UPF_USR_MASK) | (new_flags & UPF_USR_MASK);
		uport->custom_divisor = (unsigned int)new_info->custom_divisor;
		goto check_and_exit;
	}

	retval = 0;
	if (uport->ops->verify_port)
		retval = uport->ops->verify_port(uport, new_info);
	// The driver has been asked already, but a bad interrupt number or base rate gives -EINVAL
	// whatever it answered.
	if (new_info->irq < 0 || (unsigned int)new_info->irq >= nr_irqs || new_info->baud_base < 9600)
		return -EINVAL;
	if (retval)
		return retval;

	if (change_port || change_irq) {
		// Only a sole user may move the port under itself.
		if ((port->count + port->blocked_open) > 1)
			return -EBUSY;
		// Stops the line while its old address and interrupt are still in force. The start at the
		// end brings it up with the new ones.
		uart_shutdown(tty, state);
	}

	if (change_port) {
		unsigned long old_iobase = uport->iobase;
		phys_addr_t old_mapbase = uport->mapbase;
		unsigned int old_type = uport->type;
		unsigned int old_hub6 = uport->hub6;
		u8 old_iotype = uport->iotype;
		u8 old_shift = uport->regshift;

		// The old range is given up first, since the new one may overlap it.
		if (old_type != PORT_UNKNOWN && uport->ops->release_port)
			uport->ops->release_port(uport);

		uport->iobase = new_port;
		uport->type = (unsigned int)new_info->type;
		uport->hub6 = (u8)new_info->hub6;
		uport->iotype = (u8)new_info->io_type;
		uport->regshift = (u8)new_info->iomem_reg_shift;
		uport->mapbase = (phys_addr_t)(unsigned long)new_info->iomem_base;

		retval = 0;
		if (uport->type != PORT_UNKNOWN && uport->ops->request_port)
			retval = uport->ops->request_port(uport);
		if (retval) {
			// The new resources could not be had, so the old description is put back in full
			// before its resources are claimed again.
			uport->iobase = old_iobase;
			uport->type = old_type;
			uport->hub6 = (u8)old_hub6;
			uport->iotype = old_iotype;
			uport->regshift = old_shift;
			uport->mapbase = old_mapbase;

			if (old_type != PORT_UNKNOWN) {
				retval = uport->ops->request_port ? uport->ops->request_port(uport) : 0;
				// The old resources are gone too: the port is unusable.
				if (retval)
					uport->type = PORT_UNKNOWN;
				// Also returned when the old resources were recovered, since the requested change
				// did not take place.
				return -EBUSY;
			}
			return retval;
		}
	}

	// Assigned only now, when no step that can refuse the change is left.
	if (change_irq)
		uport->irq = (unsigned int)new_info->irq;
	if (!(uport->flags & UPF_FIXED_PORT))
		uport->uartclk = (unsigned int)new_info->baud_base * 16;
	uport->flags = (uport->flags & ~UPF_CHANGE_MASK) | (new_flags & UPF_CHANGE_MASK);
	uport->custom_divisor = (unsigned int)new_info->custom_divisor;
	port->close_delay = close_delay;
	port->closing_wait = closing_wait;
	if (new_info->xmit_fifo_size)
		uport->fifosize = (unsigned int)new_info->xmit_fifo_size;

check_and_exit:
	if (uport->type == PORT_UNKNOWN)
		return 0;
	// Still running means that neither address nor interrupt changed, so reprogramming is enough,
	// and only if the speed flags or the divisor differ. Otherwise the line was stopped above or
	// never ran, and is started with its modem lines raised.
	if (tty_port_initialized(port)) {
		if (((old_flags ^ uport->flags) & UPF_SPD_MASK) || old_custom_divisor != uport->custom_divisor) {
			if (uport->flags & UPF_SPD_MASK)
				dev_level_ratelimited(dev_notice, uport->dev, "%s sets custom speed on %s. This is deprecated.\n",
						       current->command_name, tty_name(port->tty));
			uart_change_line_settings(tty, state, nullptr);
		}
		return 0;
	}
	retval = uart_startup(tty, state, true);
	if (retval == 0)
		set_bit(TTY_PORT_INITIALIZED, &port->iflags);
	return retval > 0 ? 0 : retval;
}

int uart_set_serial(struct tty_struct *tty, void *p)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct tty_port *port = &state->port;
	int retval;

	// termios_rwsem is taken before the line mutex, in the same order as in uart_ioctl. Reversing
	// it in one place could deadlock the two.
	down_write(&tty->termios_rwsem);
	mutex_lock(&port->mutex);
	retval = uart_set_info(tty, port, state, (struct serial_struct *)p);
	mutex_unlock(&port->mutex);
	up_write(&tty->termios_rwsem);
	return retval;
}

/* --- ioctls --- */

static int uart_do_autoconfig(struct tty_struct *tty, struct uart_state *state)
{
	struct tty_port *port = &state->port;
	struct uart_port *uport;
	int flags, ret;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (mutex_lock_interruptible(&port->mutex))
		return -ERESTARTSYS;
	uport = uart_port_check(state);
	if (!uport) {
		ret = -EIO;
		goto out;
	}
	ret = -EBUSY;
	// The caller must be the only user, because the probe stops the line; otherwise -EBUSY stands.
	if ((port->count + port->blocked_open) == 1) {
		uart_shutdown(tty, state);
		// The claim is given back so that config_port can probe the port from scratch.
		if (uport->type != PORT_UNKNOWN && uport->ops->release_port)
			uport->ops->release_port(uport);
		flags = UART_CONFIG_TYPE;
		if (uport->flags & UPF_AUTO_IRQ)
			flags |= UART_CONFIG_IRQ;
		uport->ops->config_port(uport, flags);
		// A positive result, meaning no working hardware, is turned into success below but leaves
		// the line marked as not initialised.
		ret = uart_startup(tty, state, true);
		if (ret == 0)
			set_bit(TTY_PORT_INITIALIZED, &port->iflags);
		if (ret > 0)
			ret = 0;
	}
out:
	mutex_unlock(&port->mutex);
	return ret;
}

static void uart_enable_ms(struct uart_port *uport)
{
	if (uport->ops->enable_ms)
		uport->ops->enable_ms(uport);
}

static int uart_wait_modem_status(struct uart_state *state, unsigned long arg)
{
	struct uart_port *uport;
	struct tty_port *port = &state->port;
	struct wait_queue_entry wait;
	struct uart_icount cprev, cnow;
	int ret;

	// Holds a reference and not the mutex, as the sleep may last until a modem line changes, which
	// can be never.
	uport = uart_port_ref(state);
	if (!uport)
		return -EIO;
	spin_lock_irq(&uport->lock);
	memcpy(&cprev, &uport->icount, sizeof(cprev));
	// Without modem-status interrupts the counters would stand still and the wait would not end.
	uart_enable_ms(uport);
	spin_unlock_irq(&uport->lock);

	init_wait_entry(&wait, 0);
	for (;;) {
		// The task joins the queue before it reads the counters. A change after the reading then
		// still wakes it; in the opposite order the wake-up could be lost.
		prepare_to_wait(&port->delta_msr_wait, &wait, TASK_INTERRUPTIBLE);
		spin_lock_irq(&uport->lock);
		memcpy(&cnow, &uport->icount, sizeof(cnow));
		spin_unlock_irq(&uport->lock);

		// arg names the lines to watch. With only TIOCM_CTS set, a changed cts counter ends the
		// wait, while a carrier change just leads to another round.
		if (((arg & TIOCM_RNG) && cnow.rng != cprev.rng) || ((arg & TIOCM_DSR) && cnow.dsr != cprev.dsr) ||
		    ((arg & TIOCM_CD) && cnow.dcd != cprev.dcd) || ((arg & TIOCM_CTS) && cnow.cts != cprev.cts)) {
			ret = 0;
			break;
		}
		schedule();
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		cprev = cnow;
	}
	finish_wait(&port->delta_msr_wait, &wait);
	uart_port_deref(uport);
	return ret;
}

static int uart_get_lsr_info(struct tty_struct *tty, struct uart_state *state, unsigned int __user *value)
{
	struct uart_port *uport = uart_port_check(state);
	// Starts from the hardware's answer, which knows nothing of characters still held by the core.
	unsigned int result = uport->ops->tx_empty(uport);

	// Characters waiting in the ring or a pending flow character are
	// still to be sent.
	if (uport->x_char || (uart_circ_chars_pending(&state->xmit) > 0 && !uart_tx_stopped(uport)))
		result &= ~TIOCSER_TEMT;
	(void)tty;
	return copy_to_user(value, &result, sizeof(result)) ? -EFAULT : 0;
}

static int uart_check_rs485_flags(struct uart_port *port, struct serial_rs485 *rs485)
{
	u32 flags = rs485->flags;

	// Flags the port cannot do are refused, except the legacy ones, which pass here and are masked
	// out by uart_sanitize_serial_rs485.
	if (flags & ~port->rs485_supported.flags & ~SER_RS485_LEGACY_FLAGS)
		return -EINVAL;
	// Addressing only with the 9th-bit mode that carries it.
	if (!(flags & SER_RS485_ADDRB)) {
		if ((flags & (SER_RS485_ADDR_RECV | SER_RS485_ADDR_DEST)) || rs485->addr_recv || rs485->addr_dest)
			return -EINVAL;
	} else {
		// An address is accepted only together with the flag that puts it to use, so a stray value
		// is not silently ignored.
		if (!(flags & SER_RS485_ADDR_RECV) && rs485->addr_recv)
			return -EINVAL;
		if (!(flags & SER_RS485_ADDR_DEST) && rs485->addr_dest)
			return -EINVAL;
	}
	return 0;
}

#define RS485_MAX_RTS_DELAY 100 /* ms */

static void uart_sanitize_serial_rs485_delays(struct uart_port *port, struct serial_rs485 *rs485)
{
	// Delays are corrected and not refused: one the port cannot do becomes 0, and one above the
	// limit is cut, so 250 ms becomes 100. uart_set_rs485_config hands the corrected values back
	// to the caller.
	if (!port->rs485_supported.delay_rts_before_send) {
		if (rs485->delay_rts_before_send)
			dev_warn_ratelimited(port->dev, "%s (%d): RTS delay before sending not supported\n",
					     port->name, port->line);
		rs485->delay_rts_before_send = 0;
	} else if (rs485->delay_rts_before_send > RS485_MAX_RTS_DELAY) {
		rs485->delay_rts_before_send = RS485_MAX_RTS_DELAY;
		dev_warn_ratelimited(port->dev, "%s (%d): RTS delay before sending clamped to %u ms\n",
				     port->name, port->line, rs485->delay_rts_before_send);
	}
	if (!port->rs485_supported.delay_rts_after_send) {
		if (rs485->delay_rts_after_send)
			dev_warn_ratelimited(port->dev, "%s (%d): RTS delay after sending not supported\n",
					     port->name, port->line);
		rs485->delay_rts_after_send = 0;
	} else if (rs485->delay_rts_after_send > RS485_MAX_RTS_DELAY) {
		rs485->delay_rts_after_send = RS485_MAX_RTS_DELAY;
		dev_warn_ratelimited(port->dev, "%s (%d): RTS delay after sending clamped to %u ms\n",
				     port->name, port->line, rs485->delay_rts_after_send);
	}
}

static void uart_sanitize_serial_rs485(struct uart_port *port, struct serial_rs485 *rs485)
{
	u32 supported_flags = port->rs485_supported.flags;

	// With the mode off nothing else has a meaning, so the rest is wiped and not kept for later.
	if (!(rs485->flags & SER_RS485_ENABLED)) {
		memset(rs485, 0, sizeof(*rs485));
		return;
	}
	rs485->flags &= supported_flags;

	// RTS must be active either while sending or after it, not both.
	if (!(rs485->flags & SER_RS485_RTS_ON_SEND) == !(rs485->flags & SER_RS485_RTS_AFTER_SEND)) {
		// Reached when both flags or neither are set. RTS_ON_SEND is preferred if the port
		// supports it.
		if (supported_flags & SER_RS485_RTS_ON_SEND) {
			rs485->flags |= SER_RS485_RTS_ON_SEND;
			rs485->flags &= ~SER_RS485_RTS_AFTER_SEND;
			dev_warn_ratelimited(port->dev, "%s (%d): invalid RTS setting, using RTS_ON_SEND instead\n",
					     port->name, port->line);
		} else {
			rs485->flags |= SER_RS485_RTS_AFTER_SEND;
			rs485->flags &= ~SER_RS485_RTS_ON_SEND;
			dev_warn_ratelimited(port->dev,
					     "%s (%d): invalid RTS setting, using RTS_AFTER_SEND instead\n",
					     port->name, port->line);
		}
	}
	uart_sanitize_serial_rs485_delays(port, rs485);
	// Cleared so that the stored settings, which are copied out to users, carry none of the
	// caller's stray bytes.
	memset(rs485->padding0, 0, sizeof(rs485->padding0));
	memset(rs485->padding, 0, sizeof(rs485->padding));
}

static void uart_set_rs485_gpios(struct uart_port *port, const struct serial_rs485 *rs485)
{
	// These calls may sleep, so no spinlock may be held here. The double negation turns a flag bit
	// of any position into 0 or 1.
	gpiod_set_value_cansleep(port->rs485_term_gpio, !!(rs485->flags & SER_RS485_TERMINATE_BUS));
	gpiod_set_value_cansleep(port->rs485_rx_during_tx_gpio, !!(rs485->flags & SER_RS485_RX_DURING_TX));
}

int uart_rs485_config(struct uart_port *port)
{
	struct serial_rs485 *rs485 = &port->rs485;
	unsigned long flags;
	int ret;

	if (!(rs485->flags & SER_RS485_ENABLED))
		return 0;
	uart_sanitize_serial_rs485(port, rs485);
	uart_set_rs485_gpios(port, rs485);

	spin_lock_irqsave(&port->lock, flags);
	// There is no terminal behind this call, hence the null termios.
	ret = port->rs485_config ? port->rs485_config(port, nullptr, rs485) : 0;
	spin_unlock_irqrestore(&port->lock, flags);
	if (ret) {
		// After a failure the mode must not look enabled, or uart_rs485_enabled would keep the
		// core from driving the modem lines.
		memset(rs485, 0, sizeof(*rs485));
		gpiod_set_value_cansleep(port->rs485_term_gpio, 0);
		gpiod_set_value_cansleep(port->rs485_rx_during_tx_gpio, 0);
	}
	return ret;
}

static int uart_get_rs485_config(struct uart_port *port, struct serial_rs485 __user *rs485)
{
	unsigned long flags;
	struct serial_rs485 aux;

	spin_lock_irqsave(&port->lock, flags);
	// Copied to the stack under the lock, because copy_to_user may fault and sleep and so has to
	// run after it.
	aux = port->rs485;
	spin_unlock_irqrestore(&port->lock, flags);
	return copy_to_user(rs485, &aux, sizeof(aux)) ? -EFAULT : 0;
}

static int uart_set_rs485_config(struct tty_struct *tty, struct uart_port *port,
				 struct serial_rs485 __user *rs485_user)
{
	struct serial_rs485 rs485;
	unsigned long flags;
	int ret;

	if (!(port->rs485_supported.flags & SER_RS485_ENABLED))
		return -ENOTTY;
	if (copy_from_user(&rs485, rs485_user, sizeof(rs485)))
		return -EFAULT;
	ret = uart_check_rs485_flags(port, &rs485);
	if (ret)
		return ret;
	uart_sanitize_serial_rs485(port, &rs485);
	// The lines are set before the driver switches over, and outside the port lock, as setting
	// them may sleep. Turning the mode off leaves them as they are.
	if (rs485.flags & SER_RS485_ENABLED)
		uart_set_rs485_gpios(port, &rs485);

	spin_lock_irqsave(&port->lock, flags);
	ret = port->rs485_config ? port->rs485_config(port, &tty->termios, &rs485) : 0;
	if (!ret) {
		// Stored only after the driver has agreed, so port->rs485 describes the mode in force.
		port->rs485 = rs485;
		// Back to plain modem lines.
		if (!(rs485.flags & SER_RS485_ENABLED))
			port->ops->set_mctrl(port, port->mctrl);
	}
	spin_unlock_irqrestore(&port->lock, flags);
	if (ret) {
		// Puts the lines back to the settings that are still in force.
		uart_set_rs485_gpios(port, &port->rs485);
		return ret;
	}
	// The user gets what was really set, after sanitising, and not what was asked for.
	return copy_to_user(rs485_user, &port->rs485, sizeof(port->rs485)) ? -EFAULT : 0;
}

static int uart_get_iso7816_config(struct uart_port *port, struct serial_iso7816 __user *iso7816)
{
	unsigned long flags;
	struct serial_iso7816 aux;

	if (!port->iso7816_config)
		return -ENOTTY;
	spin_lock_irqsave(&port->lock, flags);
	aux = port->iso7816;
	spin_unlock_irqrestore(&port->lock, flags);
	return copy_to_user(iso7816, &aux, sizeof(aux)) ? -EFAULT : 0;
}

static int uart_set_iso7816_config(struct uart_port *port, struct serial_iso7816 __user *iso7816_user)
{
	struct serial_iso7816 iso7816;
	unsigned long flags;
	int ret;

	if (!port->iso7816_config)
		return -ENOTTY;
	if (copy_from_user(&iso7816, iso7816_user, sizeof(iso7816)))
		return -EFAULT;
	// Reserved fields must be zero, so that they can be given a meaning later without misreading
	// old callers.
	for (unsigned int i = 0; i < ARRAY_SIZE(iso7816.reserved); i++)
		if (iso7816.reserved[i])
			return -EINVAL;
	spin_lock_irqsave(&port->lock, flags);
	// The core does not store these settings: port->iso7816, copied back below, is for the
	// driver's function to update.
	ret = port->iso7816_config(port, &iso7816);
	spin_unlock_irqrestore(&port->lock, flags);
	if (ret)
		return ret;
	return copy_to_user(iso7816_user, &port->iso7816, sizeof(port->iso7816)) ? -EFAULT : 0;
}

int uart_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct tty_port *port = &state->port;
	struct uart_port *uport;
	void __user *uarg = (void __user *)arg;
	int ret = -ENOIOCTLCMD;

	// Handled before the error test, because autoconfiguration is what can bring a port without
	// working hardware to life. It takes the line mutex itself.
	if (cmd == TIOCSERCONFIG) {
		down_write(&tty->termios_rwsem);
		ret = uart_do_autoconfig(tty, state);
		up_write(&tty->termios_rwsem);
		return ret;
	}
	if (tty_io_error(tty))
		return -EIO;
	// Sleeps until a line changes, so it must not hold the mutex and block everyone else.
	if (cmd == TIOCMIWAIT)
		return uart_wait_modem_status(state, arg);

	// Needed because the driver is given tty->termios; it has to come before the mutex, as in
	// uart_set_serial.
	if (cmd == TIOCSRS485)
		down_write(&tty->termios_rwsem);
	mutex_lock(&port->mutex);
	uport = uart_port_check(state);
	// Asked again under the mutex, since the port may have been removed or shut down while this
	// call waited for it.
	if (!uport || tty_io_error(tty)) {
		ret = -EIO;
		goto out;
	}
	switch (cmd) {
	case TIOCSERGETLSR:
		ret = uart_get_lsr_info(tty, state, (unsigned int __user *)uarg);
		break;
	case TIOCGRS485:
		ret = uart_get_rs485_config(uport, (struct serial_rs485 __user *)uarg);
		break;
	case TIOCSRS485:
		ret = uart_set_rs485_config(tty, uport, (struct serial_rs485 __user *)uarg);
		break;
	case TIOCSISO7816:
		ret = uart_set_iso7816_config(uport, (struct serial_iso7816 __user *)uarg);
		break;
	case TIOCGISO7816:
		ret = uart_get_iso7816_config(uport, (struct serial_iso7816 __user *)uarg);
		break;
	default:
		// Commands the core does not know go to the driver; without a handler -ENOIOCTLCMD tells
		// the terminal layer to look further.
		if (uport->ops->ioctl)
			ret = uport->ops->ioctl(uport, cmd, arg);
		break;
	}
out:
	mutex_unlock(&port->mutex);
	if (cmd == TIOCSRS485)
		up_write(&tty->termios_rwsem);
	return ret;
}

int uart_get_rs485_mode(struct uart_port *port)
{
	struct serial_rs485 *rs485conf = &port->rs485;
	struct device *dev = port->dev;
	enum gpiod_flags dflags;
	struct gpio_desc *desc;
	u32 rs485_delay[2];
	int ret;

	if (!(port->rs485_supported.flags & SER_RS485_ENABLED))
		return 0;

	ret = device_property_read_u32_array(dev, "rs485-rts-delay", rs485_delay, 2);
	if (!ret) {
		// The property holds two values: the delay before sending, then the one after it. A
		// missing property means no delay.
		rs485conf->delay_rts_before_send = rs485_delay[0];
		rs485conf->delay_rts_after_send = rs485_delay[1];
	} else {
		rs485conf->delay_rts_before_send = 0;
		rs485conf->delay_rts_after_send = 0;
	}
	uart_sanitize_serial_rs485_delays(port, rs485conf);

	// Firmware defaults: RTS high while sending, unless told otherwise.
	rs485conf->flags &= ~(SER_RS485_RX_DURING_TX | SER_RS485_ENABLED | SER_RS485_TERMINATE_BUS |
			      SER_RS485_RTS_AFTER_SEND);
	rs485conf->flags |= SER_RS485_RTS_ON_SEND;
	if (device_property_present(dev, "rs485-rx-during-tx"))
		rs485conf->flags |= SER_RS485_RX_DURING_TX;
	if (device_property_present(dev, "zelvo,rs485-enabled-at-boot-time"))
		rs485conf->flags |= SER_RS485_ENABLED;
	// Swaps the two RTS flags together, as exactly one of them may be set.
	if (device_property_present(dev, "rs485-rts-active-low")) {
		rs485conf->flags &= ~SER_RS485_RTS_ON_SEND;
		rs485conf->flags |= SER_RS485_RTS_AFTER_SEND;
	}

	// An absent line gives null, which is no error; only a real failure to obtain it ends the
	// call.
	desc = devm_gpiod_get_optional(dev, "rs485-term", GPIOD_DRIVE_LOW);
	if (IS_ERR(desc))
		return dev_err_probe(dev, (int)PTR_ERR(desc), "Cannot get rs485-term-gpios\n");
	port->rs485_term_gpio = desc;
	// The line being there is what makes bus termination possible. Without this bit
	// uart_sanitize_serial_rs485 would strip the request.
	if (port->rs485_term_gpio)
		port->rs485_supported.flags |= SER_RS485_TERMINATE_BUS;

	// The line starts at the level that matches the flag read above, so it does not flip when the
	// mode is configured.
	dflags = (rs485conf->flags & SER_RS485_RX_DURING_TX) ? GPIOD_DRIVE_HIGH : GPIOD_DRIVE_LOW;
	desc = devm_gpiod_get_optional(dev, "rs485-rx-during-tx", dflags);
	if (IS_ERR(desc))
		return dev_err_probe(dev, (int)PTR_ERR(desc), "Cannot get rs485-rx-during-tx-gpios\n");
	port->rs485_rx_during_tx_gpio = desc;
	if (port->rs485_rx_during_tx_gpio)
		port->rs485_supported.flags |= SER_RS485_RX_DURING_TX;
	return 0;
}

/* --- sysfs attributes of the line's terminal device --- */

static struct tty_port *uart_dev_port(struct device *dev) { return (struct tty_port *)dev_get_drvdata(dev); }

// Each use makes a show function and the attribute that refers to it. expr is evaluated inside
// that function and may therefore use tmp.
#define UART_ATTR_RO(_name, fmt, expr)                                                              \
	static ssize_t _name##_show(struct device *dev, struct device_attribute *attr, char *buf)   \
	{                                                                                           \
		struct serial_struct tmp;                                                           \
		(void)attr;                                                                         \
		uart_get_info(uart_dev_port(dev), &tmp);                                            \
		return sysfs_emit(buf, fmt, expr);                                                  \
	}                                                                                           \
	static struct device_attribute dev_attr_##_name = __ATTR_RO(_name)

// Rebuilt from the base rate, so the remainder of the division is lost: a clock of 1843205 Hz
// shows as 1843200.
UART_ATTR_RO(uartclk, "%d\n", tmp.baud_base * 16);
UART_ATTR_RO(type, "%d\n", tmp.type);
UART_ATTR_RO(line, "%d\n", tmp.line);
UART_ATTR_RO(port, "0x%lX\n", (unsigned long)tmp.port);
UART_ATTR_RO(irq, "%d\n", tmp.irq);
UART_ATTR_RO(flags, "0x%X\n", (unsigned int)tmp.flags);
UART_ATTR_RO(xmit_fifo_size, "%d\n", tmp.xmit_fifo_size);
UART_ATTR_RO(close_delay, "%d\n", tmp.close_delay);
UART_ATTR_RO(closing_wait, "%d\n", tmp.closing_wait);
UART_ATTR_RO(custom_divisor, "%d\n", tmp.custom_divisor);
UART_ATTR_RO(io_type, "%d\n", tmp.io_type);
UART_ATTR_RO(iomem_base, "0x%lX\n", (unsigned long)tmp.iomem_base);
UART_ATTR_RO(iomem_reg_shift, "%d\n", tmp.iomem_reg_shift);

static ssize_t console_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct tty_port *port = uart_dev_port(dev);
	struct uart_state *state = container_of(port, struct uart_state, port);
	struct uart_port *uport;
	bool console = false;

	(void)attr;
	mutex_lock(&port->mutex);
	uport = uart_port_check(state);
	if (uport)
		console = uart_console(uport) && uart_console_registered(uport->cons);
	mutex_unlock(&port->mutex);
	return sysfs_emit(buf, "%c\n", console ? 'Y' : 'N');
}

static ssize_t console_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	struct tty_port *port = uart_dev_port(dev);
	struct uart_state *state = container_of(port, struct uart_state, port);
	struct uart_port *uport;
	bool oldconsole, newconsole;
	int ret;

	(void)attr;
	ret = kstrtobool(buf, &newconsole);
	if (ret)
		return ret;
	mutex_lock(&port->mutex);
	uport = uart_port_check(state);
	if (uport) {
		oldconsole = uart_console(uport) && uart_console_registered(uport->cons);
		// Asking for the state that is already there does nothing and succeeds. A line that is not
		// the driver's console cannot be made one here and gives -ENOENT.
		if (oldconsole && !newconsole) {
			ret = unregister_console(uport->cons);
		} else if (!oldconsole && newconsole) {
			if (uart_console(uport)) {
				uport->console_reinit = 1;
				register_console(uport->cons);
			} else {
				ret = -ENOENT;
			}
		}
	} else {
		ret = -ENXIO;
	}
	mutex_unlock(&port->mutex);
	// On success the whole input counts as consumed, or the writer would send the rest again.
	return ret < 0 ? ret : (ssize_t)count;
}
static struct device_attribute dev_attr_console = __ATTR_RW(console);

static struct attribute *uart_dev_attrs[] = {
	&dev_attr_uartclk.attr,	      &dev_attr_type.attr,	    &dev_attr_line.attr,
	&dev_attr_port.attr,	      &dev_attr_irq.attr,	    &dev_attr_flags.attr,
	&dev_attr_xmit_fifo_size.attr, &dev_attr_close_delay.attr,  &dev_attr_closing_wait.attr,
	&dev_attr_custom_divisor.attr, &dev_attr_io_type.attr,	    &dev_attr_iomem_base.attr,
	&dev_attr_iomem_reg_shift.attr, &dev_attr_console.attr,	    nullptr,
};

const struct attribute_group uart_dev_attr_group = {
	.name = nullptr,
	.is_visible = nullptr,
	.is_bin_visible = nullptr,
	.attrs = uart_dev_attrs,
	.bin_attrs = nullptr,
};

/* --- /proc/tty/driver/<driver> --- */

static void uart_line_info(struct seq_file *m, struct uart_driver *drv, int i)
{
	struct uart_state *state = drv->state + i;
	struct tty_port *port = &state->port;
	int pm_state;
	struct uart_port *uport;
	char stat_buf[32];
	unsigned int status;
	int mmio;

	mutex_lock(&port->mutex);
	uport = uart_port_check(state);
	if (!uport)
		goto out;

	// Relies on the order of the UPIO values: everything from UPIO_MEM upwards is shown with a
	// memory address.
	mmio = uport->iotype >= UPIO_MEM;
	seq_printf(m, "%u: uart:%s %s%08llX irq:%u", uport->line, uart_type(uport), mmio ? "mmio:0x" : "port:",
		   mmio ? (unsigned long long)uport->mapbase : (unsigned long long)uport->iobase, uport->irq);

	if (uport->type == PORT_UNKNOWN) {
		seq_putc(m, '\n');
		goto out;
	}

	// Counters and line states only for the administrator.
	if (capable(CAP_SYS_ADMIN)) {
		pm_state = state->pm_state;
		// The registers can be read only with the power on, so a sleeping port is woken for the
		// reading and then put back to its former state.
		if (pm_state != UART_PM_STATE_ON)
			uart_change_pm(state, UART_PM_STATE_ON);
		spin_lock_irq(&uport->lock);
		status = uport->ops->get_mctrl(uport);
		spin_unlock_irq(&uport->lock);
		if (pm_state != UART_PM_STATE_ON)
			uart_change_pm(state, pm_state);

		seq_printf(m, " tx:%d rx:%d", uport->icount.tx, uport->icount.rx);
		if (uport->icount.frame)
			seq_printf(m, " fe:%d", uport->icount.frame);
		if (uport->icount.parity)
			seq_printf(m, " pe:%d", uport->icount.parity);
		if (uport->icount.brk)
			seq_printf(m, " brk:%d", uport->icount.brk);
		if (uport->icount.overrun)
			seq_printf(m, " oe:%d", uport->icount.overrun);
		if (uport->icount.buf_overrun)
			seq_printf(m, " bo:%d", uport->icount.buf_overrun);

		size_t used = 0;
		stat_buf[0] = 0;
		// Outputs are taken from the remembered mctrl and inputs from the status just read.
		const struct {
			unsigned int bit;
			bool requested;
			const char *text;
		} lines[] = {
			{TIOCM_RTS, true, "|RTS"}, {TIOCM_CTS, false, "|CTS"}, {TIOCM_DTR, true, "|DTR"},
			{TIOCM_DSR, false, "|DSR"}, {TIOCM_CAR, false, "|CD"},	{TIOCM_RNG, false, "|RI"},
		};
		for (const auto &l : lines) {
			unsigned int v = l.requested ? uport->mctrl : status;
			size_t len = strlen(l.text);
			// Keeps the text and its final zero inside the buffer; all six names together take 22
			// of its 32 bytes.
			if ((v & l.bit) && used + len <= sizeof(stat_buf) - 2) {
				memcpy(stat_buf + used, l.text, len + 1);
				used += len;
			}
		}
		if (stat_buf[0]) {
			// Each name begins with a bar, and the first bar becomes a blank: "|RTS|CTS" is
			// printed as " RTS|CTS".
			stat_buf[0] = ' ';
			seq_puts(m, stat_buf);
		}
	}
	seq_putc(m, '\n');
out:
	mutex_unlock(&port->mutex);
}

int uart_proc_show(struct seq_file *m, void *v)
{
	struct tty_driver *ttydrv = (struct tty_driver *)m->private_;
	struct uart_driver *drv = (struct uart_driver *)ttydrv->driver_state;

	(void)v;
	seq_printf(m, "serinfo:1.0 driver%s%s revision:%s\n", "", "", "");
	// Lines without a port print nothing, so the numbers in the list may have gaps.
	for (int i = 0; i < drv->nr; i++)
		uart_line_info(m, drv, i);
	return 0;
}

/* --- consoles and their options --- */

void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
			void (*putchar)(struct uart_port *, unsigned char))
{
	for (unsigned int i = 0; i < count; i++, s++) {
		// A terminal needs a carriage return before each line feed.
		if (*s == '\n')
			putchar(port, '\r');
		putchar(port, (unsigned char)*s);
	}
}

int uart_parse_earlycon(char *p, unsigned char *iotype, resource_size_t *addr, char **options)
{
	static const struct {
		const char *prefix;
		unsigned char iotype;
	} prefixes[] = {
		// Longer prefixes first: "mmio32" begins "mmio32be".
		{"mmio32native,", UPIO_MEM32BE}, // this processor is big-endian
		{"mmio32be,", UPIO_MEM32BE},
		{"mmio32,", UPIO_MEM32},
		{"mmio16,", UPIO_MEM16},
		{"mmio,", UPIO_MEM},
		{"io,", UPIO_PORT},
	};
	bool found = false;

	// For "mmio32,0x80001000,115200n8" the third prefix matches, the address is read from behind
	// it, and options ends up at "115200n8".
	for (const auto &pf : prefixes) {
		size_t len = strlen(pf.prefix);
		if (!strncmp(p, pf.prefix, len)) {
			*iotype = pf.iotype;
			p += len;
			found = true;
			break;
		}
	}
	if (!found) {
		// A bare address must begin with 0x and means plain memory access. Anything else is
		// refused before the outputs are touched, and earlycon_register_options then passes the
		// text on to the driver whole.
		if (strncmp(p, "0x", 2))
			return -EINVAL;
		*iotype = UPIO_MEM;
	}

	*addr = (resource_size_t)(u32)simple_strtoull(p, nullptr, 0);
	// options points into the caller's string, so that string has to outlive it. It is null when
	// nothing follows the address.
	p = strchr(p, ',');
	*options = p ? p + 1 : nullptr;
	return 0;
}

void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow)
{
	const char *s = options;

	*baud = (int)simple_strtoul(s, nullptr, 10);
	// "115200n8r" gives 115200, 'n', 8 and 'r'. Reading stops where the text ends, so parity, bits
	// and flow keep what the caller put there, which must therefore be sensible defaults. The baud
	// rate is always written and is 0 if there are no digits.
	while (*s >= '0' && *s <= '9')
		s++;
	if (*s)
		*parity = *s++;
	if (*s)
		*bits = *s++ - '0';
	if (*s)
		*flow = *s;
}

int uart_set_options(struct uart_port *port, struct console *co, int baud, int parity, int bits, int flow)
{
	struct ktermios termios;
	// Stands in for the old settings: static and so all zero, it gives the driver a valid pointer
	// where no earlier settings exist.
	static struct ktermios dummy;

	memset(&termios, 0, sizeof(termios));
	termios.c_cflag |= CREAD | HUPCL | CLOCAL;
	tty_termios_encode_baud_rate(&termios, (speed_t)baud, (speed_t)baud);

	// Anything other than 7 bits is taken as 8.
	termios.c_cflag |= bits == 7 ? CS7 : CS8;
	switch (parity) {
	case 'o':
	case 'O':
		// Odd parity needs both flags, hence the fall-through: this one selects odd, the next one
		// turns parity on.
		termios.c_cflag |= PARODD;
		fallthrough;
	case 'e':
	case 'E':
		termios.c_cflag |= PARENB;
		break;
	}
	if (flow == 'r')
		termios.c_cflag |= CRTSCTS;

	// The console asks for DTR; the port's configuration keeps it.
	port->mctrl |= TIOCM_DTR;
	port->ops->set_termios(port, &termios, &dummy);
	if (co) {
		// Kept for the first start of the line, when uart_port_startup passes them to the
		// terminal; uart_resume_port uses them too.
		co->cflag = (int)termios.c_cflag;
		co->ispeed = termios.c_ispeed;
		co->ospeed = termios.c_ospeed;
	}
	return 0;
}

/* --- suspend and resume --- */

struct uart_tty_match {
	// The device number to look for; found stays null if no child has it.
	dev_t devt;
	struct device *found;
};

static int uart_tty_match_child(struct device *dev, void *data)
{
	struct uart_tty_match *m = (struct uart_tty_match *)data;

	if (dev->devt != m->devt)
		return 0;
	m->found = dev;
	// A non-zero result ends the walk over the children.
	return 1;
}

// The line's terminal device, a child of the port device.
static struct device *uart_tty_device(struct uart_driver *drv, struct uart_port *uport)
{
	struct tty_driver *t = drv->tty_driver;
	// A line's device number is the driver's first one plus the line number, so the child can be
	// found without storing a pointer to it.
	struct uart_tty_match m = {MKDEV(t->major, t->minor_start) + uport->line, nullptr};

	if (uport->port_dev)
		device_for_each_child(&uport->port_dev->dev, &m, uart_tty_match_child);
	return m.found;
}

int uart_suspend_port(struct uart_driver *drv, struct uart_port *uport)
{
	struct uart_state *state = drv->state + uport->line;
	struct tty_port *port = &state->port;
	struct device *tty_dev;

	mutex_lock(&port->mutex);
	tty_dev = uart_tty_device(drv, uport);
	// A port that may wake the system is left running with its interrupt armed. suspended stays
	// clear, which is how uart_resume_port recognises this case.
	if (tty_dev && device_may_wakeup(tty_dev)) {
		enable_irq_wake(uport->irq);
		mutex_unlock(&port->mutex);
		return 0;
	}

	// A console that must stay alive keeps its transmitter.
	if (!console_suspend_enabled && uart_console(uport)) {
		// Only the receiver is stopped, and only if the driver has start_rx, since otherwise
		// resume could not turn it on again.
		if (uport->ops->start_rx) {
			spin_lock_irq(&uport->lock);
			uport->ops->stop_rx(uport);
			spin_unlock_irq(&uport->lock);
		}
		goto unlock;
	}

	uport->suspended = 1;
	if (tty_port_initialized(port)) {
		const struct uart_ops *ops = uport->ops;
		int tries;
		unsigned int mctrl;

		// The first flag tells resume that the line has to be started again; clearing the second
		// keeps uart_shutdown from stopping the hardware twice.
		set_bit(TTY_PORT_SUSPENDED, &port->iflags);
		clear_bit(TTY_PORT_INITIALIZED, &port->iflags);

		spin_lock_irq(&uport->lock);
		ops->stop_tx(uport);
		if (!uart_rs485_enabled(uport))
			ops->set_mctrl(uport, 0);
		// The modem lines are remembered across the shutdown and put back into mctrl afterwards,
		// so that resume can restore them.
		mctrl = uport->mctrl;
		uport->mctrl = 0;
		ops->stop_rx(uport);
		spin_unlock_irq(&uport->lock);

		// Waits up to three times 10 ms for the last characters; after that the line is shut down
		// anyway.
		for (tries = 3; !ops->tx_empty(uport) && tries; tries--)
			msleep(10);
		if (!tries)
			dev_err(uport->dev, "%s: Unable to drain transmitter\n", uport->name);
		ops->shutdown(uport);
		uport->mctrl = mctrl;
	}

	// Stopped before the power goes, so that no message is written to a dead UART.
	if (uart_console(uport))
		console_stop(uport->cons);
	uart_change_pm(state, UART_PM_STATE_OFF);
unlock:
	mutex_unlock(&port->mutex);
	return 0;
}

int uart_resume_port(struct uart_driver *drv, struct uart_port *uport)
{
	struct uart_state *state = drv->state + uport->line;
	struct tty_port *port = &state->port;
	struct device *tty_dev;
	struct ktermios termios;

	mutex_lock(&port->mutex);
	tty_dev = uart_tty_device(drv, uport);
	// The counterpart of the wake-up case in uart_suspend_port: the port was never stopped, so
	// only the interrupt has to be disarmed.
	if (tty_dev && !uport->suspended && device_may_wakeup(tty_dev)) {
		disable_irq_wake(uport->irq);
		mutex_unlock(&port->mutex);
		return 0;
	}
	uport->suspended = 0;

	if (uart_console(uport)) {
		memset(&termios, 0, sizeof(struct ktermios));
		termios.c_cflag = (u32)uport->cons->cflag;
		termios.c_ispeed = uport->cons->ispeed;
		termios.c_ospeed = uport->cons->ospeed;
		// The terminal's modes when the console saved none.
		if (port->tty && termios.c_cflag == 0)
			termios = port->tty->termios;
		// Power has to be on before set_termios writes to the registers. A console that was kept
		// alive never lost it.
		if (console_suspend_enabled)
			uart_change_pm(state, UART_PM_STATE_ON);
		uport->ops->set_termios(uport, &termios, nullptr);
		if (!console_suspend_enabled && uport->ops->start_rx) {
			spin_lock_irq(&uport->lock);
			uport->ops->start_rx(uport);
			spin_unlock_irq(&uport->lock);
		}
		if (console_suspend_enabled)
			console_start(uport->cons);
	}

	if (test_bit(TTY_PORT_SUSPENDED, &port->iflags)) {
		const struct uart_ops *ops = uport->ops;
		int ret;

		uart_change_pm(state, UART_PM_STATE_ON);
		spin_lock_irq(&uport->lock);
		if (!uart_rs485_enabled(uport))
			ops->set_mctrl(uport, 0);
		spin_unlock_irq(&uport->lock);
		// A console that is not suspended with the system was not shut down, so it must not be
		// started a second time.
		if (console_suspend_enabled || !uart_console(uport)) {
			struct tty_struct *tty = port->tty;

			ret = ops->startup(uport);
			if (ret == 0) {
				// Line settings and RS-485 mode come before the modem lines and the transmitter,
				// so nothing goes out with the wrong format or direction.
				if (tty)
					uart_change_line_settings(tty, state, nullptr);
				uart_rs485_config(uport);
				spin_lock_irq(&uport->lock);
				if (!uart_rs485_enabled(uport))
					ops->set_mctrl(uport, uport->mctrl);
				// Sends what was still in the ring when the system went to sleep; suspend does not
				// free it.
				ops->start_tx(uport);
				spin_unlock_irq(&uport->lock);
				set_bit(TTY_PORT_INITIALIZED, &port->iflags);
			} else {
				// The initialised flag is still clear from the suspend, so this does not call the
				// driver's shutdown: it marks the terminal with an error and frees the ring.
				uart_shutdown(tty, state);
			}
		}
		clear_bit(TTY_PORT_SUSPENDED, &port->iflags);
	}
	mutex_unlock(&port->mutex);
	return 0;
}
