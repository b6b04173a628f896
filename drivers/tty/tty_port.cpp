// Terminal ports: the conventional modem-line semantics of open (wait for
// carrier unless CLOCAL or non-blocking), close (drain output, drop
// DTR/RTS with HUPCL) and hangup, shared by every driver that has ports.
#include <zelvo/tty.h>
#include <zelvo/tty_port.h>
#include <zelvo/tty_flip.h>
#include <zelvo/fs.h>
#include <zelvo/gfp.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/spinlock.h>
#include <zelvo/sched.h>
#include <zelvo/delay.h>
#include <zelvo/timer.h>
#include <zelvo/jiffies.h>
#include <zelvo/bug.h>
#include <zelvo/printk.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <uapi/fcntl.h>

// Takes a terminal port from initialization through open, carrier wait, close and hangup to its
// release, and hands received bytes to the line discipline. tty_port_open raises port->count,
// activates the hardware if it is not yet initialized, and then waits for the line; tty_port_close
// lowers the count and, at the last close, drains and shuts down. port->lock covers changes to the
// count, blocked_open and port->tty, while port->mutex keeps activation and shutdown apart, with
// TTY_PORT_INITIALIZED recording which came last. Received bytes go to the discipline of
// port->itty, and 0 is returned when no terminal or discipline can be had.
static size_t tty_port_default_receive_buf(struct tty_port *port, const u8 *p, const u8 *f, size_t count)
{
	struct tty_struct *tty = READ_ONCE(port->itty);
	if (!tty)
		return 0;
	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	if (!ld)
		return 0;
	size_t ret = tty_ldisc_receive_buf(ld, p, f, count);
	tty_ldisc_deref(ld);
	return ret;
}

static void tty_port_default_lookahead_buf(struct tty_port *port, const u8 *p, const u8 *f, size_t count)
{
	struct tty_struct *tty = READ_ONCE(port->itty);
	if (!tty)
		return;
	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	if (!ld)
		return;
	if (ld->ops->lookahead_buf)
		ld->ops->lookahead_buf(ld->tty, p, f, count);
	tty_ldisc_deref(ld);
}

static void tty_port_default_wakeup(struct tty_port *port)
{
	struct tty_struct *tty = tty_port_tty_get(port);
	if (tty) {
		tty_wakeup(tty);
		tty_kref_put(tty);
	}
}

const struct tty_port_client_operations tty_port_default_client_ops = {
	.receive_buf = tty_port_default_receive_buf,
	.lookahead_buf = tty_port_default_lookahead_buf,
	.write_wakeup = tty_port_default_wakeup,
};

// Wipes the whole structure, so a driver must set ops and its own values after this call, and must
// not repeat it on a port in use.
void tty_port_init(struct tty_port *port)
{
	memset(port, 0, sizeof(*port));
	tty_flip_init(port);
	init_waitqueue_head(&port->open_wait);
	init_waitqueue_head(&port->delta_msr_wait);
	mutex_init(&port->mutex);
	mutex_init(&port->buf_mutex);
	spin_lock_init(&port->lock);
	// Both times are in jiffies: 50 hundredths of HZ make half a second before blocked opens are
	// woken, and 3000 hundredths make 30 seconds for output to drain.
	port->close_delay = (50 * HZ) / 100;
	port->closing_wait = (3000 * HZ) / 100;
	port->client_ops = &tty_port_default_client_ops;
	kref_init(&port->kref);
}

void tty_port_link_device(struct tty_port *port, struct tty_driver *driver, unsigned int index)
{
	if (WARN_ON(index >= driver->num))
		return;
	driver->ports[index] = port;
}

struct device *tty_port_register_device_attr(struct tty_port *port, struct tty_driver *driver, unsigned int index,
					     struct device *device, void *drvdata,
					     const struct attribute_group **attr_grp)
{
	// The slot is filled before the device is registered, so the port is in place by the time the
	// device appears.
	tty_port_link_device(port, driver, index);
	return tty_register_device_attr(driver, index, device, drvdata, attr_grp);
}

struct device *tty_port_register_device(struct tty_port *port, struct tty_driver *driver, unsigned int index,
					struct device *device)
{
	return tty_port_register_device_attr(port, driver, index, device, nullptr, nullptr);
}

// There is no serial-device bus: lines register as plain terminal devices.
struct device *tty_port_register_device_attr_serdev(struct tty_port *port, struct tty_driver *driver,
						    unsigned int index, struct device *host, struct device *parent,
						    void *drvdata, const struct attribute_group **attr_grp)
{
	(void)host;
	return tty_port_register_device_attr(port, driver, index, parent, drvdata, attr_grp);
}

struct device *tty_port_register_device_serdev(struct tty_port *port, struct tty_driver *driver,
					       unsigned int index, struct device *host, struct device *parent)
{
	return tty_port_register_device_attr_serdev(port, driver, index, host, parent, nullptr, nullptr);
}

void tty_port_unregister_device(struct tty_port *port, struct tty_driver *driver, unsigned int index)
{
	(void)port;
	tty_unregister_device(driver, index);
}

// buf_mutex makes repeated calls share one page: a later call finds it and returns 0. If the FIFO
// cannot be set up, the page is freed and the pointer cleared, so the caller gets -ENOMEM and a
// later call can start afresh.
int tty_port_alloc_xmit_buf(struct tty_port *port)
{
	mutex_lock(&port->buf_mutex);
	if (!port->xmit_buf) {
		port->xmit_buf = (u8 *)get_zeroed_page(GFP_KERNEL);
		if (port->xmit_buf && __kfifo_init(&port->xmit_fifo, port->xmit_buf, PAGE_SIZE, 1)) {
			free_page((unsigned long)port->xmit_buf);
			port->xmit_buf = nullptr;
		}
	}
	mutex_unlock(&port->buf_mutex);
	return port->xmit_buf ? 0 : -ENOMEM;
}

void tty_port_free_xmit_buf(struct tty_port *port)
{
	mutex_lock(&port->buf_mutex);
	free_page((unsigned long)port->xmit_buf);
	port->xmit_buf = nullptr;
	// The FIFO still refers to the page just freed, so its state is cleared with it.
	memset(&port->xmit_fifo, 0, sizeof(port->xmit_fifo));
	mutex_unlock(&port->buf_mutex);
}

void tty_port_destroy(struct tty_port *port)
{
	tty_flip_cancel_work(port);
	tty_flip_free_all(port);
}

static void tty_port_destructor(struct kref *kref)
{
	struct tty_port *port = container_of(kref, struct tty_port, kref);

	// A terminal still bound to the port would be left pointing at freed memory.
	if (WARN_ON(port->itty))
		return;
	free_page((unsigned long)port->xmit_buf);
	tty_port_destroy(port);
	// Without a destruct operation the port must be an allocation of its own, as kfree gets its
	// address; a port embedded in a larger structure needs destruct.
	if (port->ops && port->ops->destruct)
		port->ops->destruct(port);
	else
		kfree(port);
}

void tty_port_put(struct tty_port *port)
{
	if (port)
		kref_put(&port->kref, tty_port_destructor);
}

// Counts the terminal under port->lock, so that a hangup or tty_port_tty_set cannot drop the
// port's reference between the read and the count. The caller must put the result, which is null
// when no terminal is set.
struct tty_struct *tty_port_tty_get(struct tty_port *port)
{
	unsigned long flags;
	struct tty_struct *tty;

	spin_lock_irqsave(&port->lock, flags);
	tty = tty_kref_get(port->tty);
	spin_unlock_irqrestore(&port->lock, flags);
	return tty;
}

void tty_port_tty_set(struct tty_port *port, struct tty_struct *tty)
{
	unsigned long flags;

	spin_lock_irqsave(&port->lock, flags);
	// Setting the terminal that is already there drops a reference before taking one, so the
	// caller must hold its own.
	tty_kref_put(port->tty);
	port->tty = tty_kref_get(tty);
	spin_unlock_irqrestore(&port->lock, flags);
}

// Testing and clearing the initialized bit under port->mutex gives one shutdown per activation: a
// close after a hangup finds the bit clear and does nothing. The modem lines fall before the
// driver's shutdown runs, while the hardware is still up. A console port is left running.
static void tty_port_shutdown(struct tty_port *port, struct tty_struct *tty)
{
	mutex_lock(&port->mutex);
	if (!port->console) {
		if (tty_port_initialized(port)) {
			clear_bit(TTY_PORT_INITIALIZED, &port->iflags);
			if (tty && C_HUPCL(tty))
				tty_port_lower_dtr_rts(port);
			if (port->ops && port->ops->shutdown)
				port->ops->shutdown(port);
		}
	}
	mutex_unlock(&port->mutex);
}

// The port's reference moves into the local variable under the lock and is dropped only after the
// shutdown has used the terminal. Blocked opens are woken last, so that they find the port already
// shut down and give up.
void tty_port_hangup(struct tty_port *port)
{
	struct tty_struct *tty;
	unsigned long flags;

	spin_lock_irqsave(&port->lock, flags);
	port->count = 0;
	tty = port->tty;
	if (tty)
		set_bit(TTY_IO_ERROR, &tty->flags);
	port->tty = nullptr;
	spin_unlock_irqrestore(&port->lock, flags);
	clear_bit(TTY_PORT_ACTIVE, &port->iflags);
	tty_port_shutdown(port, tty);
	tty_kref_put(tty);
	wake_up_interruptible(&port->open_wait);
	wake_up_interruptible(&port->delta_msr_wait);
}

void tty_port_tty_hangup(struct tty_port *port, bool check_clocal)
{
	struct tty_struct *tty = tty_port_tty_get(port);

	if (tty && (!check_clocal || !C_CLOCAL(tty)))
		tty_hangup(tty);
	tty_kref_put(tty);
}

void tty_port_tty_wakeup(struct tty_port *port) { port->client_ops->write_wakeup(port); }

bool tty_port_carrier_raised(struct tty_port *port)
{
	// A port that cannot report carrier counts as having it, so opens do not wait.
	if (!port->ops || !port->ops->carrier_raised)
		return true;
	return port->ops->carrier_raised(port);
}

void tty_port_raise_dtr_rts(struct tty_port *port)
{
	if (port->ops && port->ops->dtr_rts)
		port->ops->dtr_rts(port, true);
}

void tty_port_lower_dtr_rts(struct tty_port *port)
{
	if (port->ops && port->ops->dtr_rts)
		port->ops->dtr_rts(port, false);
}

int tty_port_block_til_ready(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
	int do_clocal = 0, retval;
	unsigned long flags;
	struct wait_queue_entry wait;

	// A line with an error (or hung up) opens at once; reads and writes report it.
	if (tty_io_error(tty)) {
		set_bit(TTY_PORT_ACTIVE, &port->iflags);
		return 0;
	}
	if (!filp || (filp->f_flags & O_NONBLOCK)) {
		// A baud rate of zero means hang up, so DTR and RTS are not raised for it.
		if (C_BAUD(tty))
			tty_port_raise_dtr_rts(port);
		set_bit(TTY_PORT_ACTIVE, &port->iflags);
		return 0;
	}
	if (C_CLOCAL(tty))
		do_clocal = 1;

	// The count comes back on the way out, unless a hangup zeroed it meanwhile.
	retval = 0;
	// A waiting open does not count as a user, so the last real close can still bring the count to
	// zero and shut the port down.
	spin_lock_irqsave(&port->lock, flags);
	port->count--;
	port->blocked_open++;
	spin_unlock_irqrestore(&port->lock, flags);

	init_wait_entry(&wait, 0);
	while (1) {
		if (C_BAUD(tty) && tty_port_initialized(port))
			tty_port_raise_dtr_rts(port);
		// The task is queued and its state set before the conditions are tested. A wake-up
		// arriving between the tests and schedule then makes it runnable instead of being lost.
		prepare_to_wait(&port->open_wait, &wait, TASK_INTERRUPTIBLE);
		if (tty_hung_up_p(filp) || !tty_port_initialized(port)) {
			retval = (port->flags & (1UL << ASYNCB_HUP_NOTIFY)) ? -EAGAIN : -ERESTARTSYS;
			break;
		}
		if (do_clocal || tty_port_carrier_raised(port))
			break;
		if (signal_pending(current)) {
			retval = -ERESTARTSYS;
			break;
		}
		// Sleeping with the terminal lock held would block others that need it, such as a close.
		// It is taken again before the next round of tests.
		tty_unlock(tty);
		schedule();
		tty_lock(tty);
	}
	finish_wait(&port->open_wait, &wait);

	spin_lock_irqsave(&port->lock, flags);
	if (!tty_hung_up_p(filp))
		port->count++;
	port->blocked_open--;
	spin_unlock_irqrestore(&port->lock, flags);
	if (retval == 0)
		set_bit(TTY_PORT_ACTIVE, &port->iflags);
	return retval;
}

static void tty_port_drain_delay(struct tty_port *port, struct tty_struct *tty)
{
	unsigned int bps = tty_get_baud_rate(tty);
	long timeout;

	if (bps > 1200) {
		// The delay is the time for drain_delay characters at ten bits each, but at least a tenth
		// of a second. With HZ at 1000 and 9600 bps, a drain_delay of 256 gives 266 jiffies, while
		// 16 gives 16 and is raised to 100.
		timeout = (long)((HZ * 10 * port->drain_delay) / bps);
		if (timeout < HZ / 10)
			timeout = HZ / 10;
	} else {
		timeout = 2 * HZ;
	}
	schedule_timeout_interruptible(timeout);
}

// Returns 1 only when this close is the last and the caller must go on to shut down. A hung-up
// file returns 0 before the count is touched, because tty_port_hangup has already zeroed it.
int tty_port_close_start(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
	unsigned long flags;

	if (tty_hung_up_p(filp))
		return 0;

	spin_lock_irqsave(&port->lock, flags);
	// The terminal's own count wins a disagreement: with tty->count at 1 and port->count at 3, the
	// port is corrected to 1, drops to 0 below, and the close proceeds as the last one.
	if (tty->count == 1 && port->count != 1) {
		pr_warn("%s %s: %s: tty->count = 1 port count = %d\n", tty_driver_name(tty), tty_name(tty),
			"tty_port_close_start", port->count);
		port->count = 1;
	}
	if (--port->count < 0) {
		pr_warn("%s %s: %s: bad port count (%d)\n", tty_driver_name(tty), tty_name(tty),
			"tty_port_close_start", port->count);
		port->count = 0;
	}
	if (port->count) {
		spin_unlock_irqrestore(&port->lock, flags);
		return 0;
	}
	spin_unlock_irqrestore(&port->lock, flags);

	tty->closing = true;
	if (tty_port_initialized(port)) {
		// Output stopped with TCOOFF would never drain.
		if (tty->stopped_by_tcooff)
			tty_driver_flush_buffer(tty);
		if (port->closing_wait != ASYNC_CLOSING_WAIT_NONE)
			tty_wait_until_sent(tty, port->closing_wait);
		if (port->drain_delay)
			tty_port_drain_delay(port, tty);
	}
	tty_ldisc_flush(tty);
	return 1;
}

void tty_port_close_end(struct tty_port *port, struct tty_struct *tty)
{
	tty_ldisc_flush(tty);
	tty->closing = false;
	if (port->blocked_open) {
		// Blocked opens raise DTR and RTS again when woken, so the delay keeps lowered lines down
		// long enough for the other end to notice.
		if (port->close_delay)
			msleep_interruptible(jiffies_to_msecs(port->close_delay));
		wake_up_interruptible(&port->open_wait);
	}
	clear_bit(TTY_PORT_ACTIVE, &port->iflags);
}

void tty_port_close(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
	if (tty_port_close_start(port, tty, filp) == 0)
		return;
	tty_port_shutdown(port, tty);
	// I/O on the terminal now reports errors until a later tty_port_open clears the bit before
	// activating. A console port was not shut down, so it stays usable.
	if (!port->console)
		set_bit(TTY_IO_ERROR, &tty->flags);
	tty_port_close_end(port, tty);
	tty_port_tty_set(port, nullptr);
}

int tty_port_install(struct tty_port *port, struct tty_driver *driver, struct tty_struct *tty)
{
	tty->port = port;
	return tty_standard_install(driver, tty);
}

// An error return leaves the count raised and port->tty set; a later tty_port_close or hangup
// undoes both.
int tty_port_open(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
	spin_lock_irq(&port->lock);
	++port->count;
	spin_unlock_irq(&port->lock);
	tty_port_tty_set(port, tty);

	mutex_lock(&port->mutex);
	// The mutex is held across activate, so two simultaneous first opens cannot both start the
	// hardware. The bit is set only on success, so a failed activation is tried again by the next
	// open.
	if (!tty_port_initialized(port)) {
		clear_bit(TTY_IO_ERROR, &tty->flags);
		if (port->ops && port->ops->activate) {
			int retval = port->ops->activate(port, tty);
			if (retval) {
				mutex_unlock(&port->mutex);
				return retval;
			}
		}
		set_bit(TTY_PORT_INITIALIZED, &port->iflags);
	}
	mutex_unlock(&port->mutex);
	return tty_port_block_til_ready(port, tty, filp);
}
