/*
 * Drives a fake serial terminal whose written bytes return as input on the same port, and two line
 * disciplines that log what reaches them. A write goes into the port's flip buffer, and the flip
 * work later hands it to the discipline's receive call, which appends it to its slot of ktty_ld.
 * Driver and port callbacks count their calls in ktty and its lines, then pass control to the
 * standard tty_port helpers. Both registration functions reset this shared state, so tests adjust
 * it afterwards.
 */
#include <cstring>
#include <string>
#include <vector>

#include "ktest.h"

#include <zelvo/string.h>
#include <zelvo/tty.h>
#include <zelvo/tty_driver.h>
#include <zelvo/tty_port.h>
#include <zelvo/tty_flip.h>
#include <zelvo/tty_ldisc.h>
#include <zelvo/fs.h>
#include <zelvo/kdev_t.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include "support/ktty.h"

ktty_loop ktty;
ktty_ldisc_state ktty_ld[2];

namespace {

// Valid only for a port embedded in a ktty_line, as those in ktty.lines are.
ktty_line *line_of(struct tty_port *port) { return container_of(port, ktty_line, port); }

bool ktty_carrier(struct tty_port *port)
{
	line_of(port)->carrier_calls++;
	return line_of(port)->carrier;
}
void ktty_dtr_rts(struct tty_port *port, bool raise) { line_of(port)->dtr_rts += raise ? 'R' : 'L'; }
int ktty_activate(struct tty_port *port, struct tty_struct *)
{
	line_of(port)->activate_calls++;
	return line_of(port)->activate_result;
}
void ktty_port_shutdown(struct tty_port *port) { line_of(port)->shutdown_calls++; }

const struct tty_port_operations ktty_port_ops = {
	.carrier_raised = ktty_carrier,
	.dtr_rts = ktty_dtr_rts,
	.shutdown = ktty_port_shutdown,
	.activate = ktty_activate,
	.destruct = nullptr,
};

int ktty_install(struct tty_driver *driver, struct tty_struct *tty)
{
	if (ktty.no_port)
		return tty_standard_install(driver, tty);
	return tty_port_install(&ktty.lines[tty->index].port, driver, tty);
}

int ktty_open(struct tty_struct *tty, struct file *filp)
{
	ktty.open_calls++;
	// A forced error returns before tty_port_open, so the port's activate hook does not run,
	// though the call is counted.
	if (ktty.open_result)
		return ktty.open_result;
	return tty_port_open(tty->port, tty, filp);
}

void ktty_close(struct tty_struct *tty, struct file *filp)
{
	ktty.close_calls++;
	tty_port_close(tty->port, tty, filp);
}

ssize_t ktty_write(struct tty_struct *tty, const u8 *buf, size_t count)
{
	struct tty_port *port = tty->port;
	if (ktty.capture) {
		// The cap keeps the unsigned subtraction below from wrapping. With room 4, a write of 10
		// stores 4 bytes, returns 4 and leaves room 0; later writes then take nothing until the
		// test raises write_room.
		if (count > ktty.write_room)
			count = ktty.write_room;
		ktty.output.append((const char *)buf, count);
		ktty.write_room -= (unsigned int)count;
		return (ssize_t)count;
	}
	// May accept fewer bytes than count, and the writer is told that number. The push only queues
	// the delivery.
	size_t n = tty_insert_flip_string_fixed_flag(port, buf, ktty.echo_flag, count);
	tty_flip_buffer_push(port);
	return (ssize_t)n;
}

unsigned int ktty_write_room(struct tty_struct *) { return ktty.write_room; }
unsigned int ktty_chars_in_buffer(struct tty_struct *tty) { return ktty.lines[tty->index].pending_output; }
void ktty_hangup(struct tty_struct *tty)
{
	ktty.hangup_calls++;
	tty_port_hangup(tty->port);
}
void ktty_shutdown(struct tty_struct *) { ktty.shutdown_calls++; }
void ktty_cleanup(struct tty_struct *) { ktty.cleanup_calls++; }

const struct tty_operations ktty_ops = [] {
	struct tty_operations o = {};
	o.install = ktty_install;
	o.open = ktty_open;
	o.close = ktty_close;
	o.shutdown = ktty_shutdown;
	o.cleanup = ktty_cleanup;
	o.write = ktty_write;
	o.write_room = ktty_write_room;
	o.chars_in_buffer = ktty_chars_in_buffer;
	o.hangup = ktty_hangup;
	return o;
}();

template <int I> int ld_open(struct tty_struct *)
{
	ktty_ld[I].opens++;
	return ktty_ld[I].open_result;
}
template <int I> void ld_close(struct tty_struct *)
{
	ktty_ld[I].closes++;
	// Runs after the count is raised, so the hook already sees this close in closes.
	if (ktty_ld[I].on_close)
		ktty_ld[I].on_close();
}
template <int I> void ld_flush(struct tty_struct *) { ktty_ld[I].flushes++; }
template <int I> void ld_hangup(struct tty_struct *) { ktty_ld[I].hangups++; }
template <int I> size_t ld_receive(struct tty_struct *, const u8 *cp, const u8 *fp, size_t count)
{
	// The return value tells the caller how many bytes were consumed. With take_limit 3 and 5
	// bytes offered, 3 are logged and 2 stay with the caller; a limit of 0 refuses everything.
	if (ktty_ld[I].take_limit >= 0 && count > (size_t)ktty_ld[I].take_limit)
		count = (size_t)ktty_ld[I].take_limit;
	ktty_ld[I].received.append((const char *)cp, count);
	// One digit per byte taken, '0' plus its flag; a null fp means all bytes are normal. ld_read
	// erases from received but not from flags, so positions match only until the first read.
	for (size_t i = 0; i < count; i++)
		ktty_ld[I].flags += (char)('0' + (fp ? fp[i] : 0));
	return count;
}
// Reads hand out what was received, oldest first.
template <int I>
ssize_t ld_read(struct tty_struct *, struct file *, u8 *buf, size_t nr, void **, unsigned long)
{
	// Never waits: with nothing received it returns 0.
	std::string &r = ktty_ld[I].received;
	size_t n = r.size() < nr ? r.size() : nr;
	memcpy(buf, r.data(), n);
	r.erase(0, n);
	return (ssize_t)n;
}
template <int I> ssize_t ld_write(struct tty_struct *tty, struct file *, const u8 *buf, size_t nr)
{
	return tty->ops->write(tty, buf, nr);
}

template <int I> struct tty_ldisc_ops make_ops(const char *name, int num)
{
	struct tty_ldisc_ops o = {};
	o.name = name;
	o.num = num;
	o.open = ld_open<I>;
	o.close = ld_close<I>;
	o.flush_buffer = ld_flush<I>;
	o.read = ld_read<I>;
	o.write = ld_write<I>;
	o.hangup = ld_hangup<I>;
	o.receive_buf2 = ld_receive<I>;
	// Like the standard discipline, it leaves the mode commands to the core.
	o.ioctl = n_tty_ioctl_helper;
	return o;
}

} // namespace

struct tty_ldisc_ops ktty_ldisc_ops[2] = {make_ops<0>("ktest0", 0), make_ops<1>("ktest1", 5)};

void ktty_ldisc_register(int second_num)
{
	ktty_ld[0] = {};
	ktty_ld[1] = {};
	// Must precede registration, which files the discipline under its num.
	ktty_ldisc_ops[1].num = second_num;
	tty_register_ldisc(&ktty_ldisc_ops[0]);
	tty_register_ldisc(&ktty_ldisc_ops[1]);
}

void ktty_ldisc_unregister()
{
	tty_unregister_ldisc(&ktty_ldisc_ops[0]);
	tty_unregister_ldisc(&ktty_ldisc_ops[1]);
}

void ktty_register(unsigned long flags)
{
	static bool class_done;
	if (!class_done) {
		class_done = true;
		tty_class_init();
	}
	// Fields are reset one by one because the embedded port is set up separately by tty_port_init
	// below.
	for (auto &l : ktty.lines) {
		l.carrier = true;
		l.carrier_calls = 0;
		l.dtr_rts.clear();
		l.activate_calls = l.activate_result = l.shutdown_calls = 0;
		l.pending_output = 0;
	}
	ktty.echo_flag = TTY_NORMAL;
	ktty.open_calls = ktty.close_calls = ktty.hangup_calls = ktty.shutdown_calls = ktty.cleanup_calls = 0;
	ktty.open_result = 0;
	ktty.no_port = false;
	ktty.capture = false;
	ktty.output.clear();
	ktty.write_room = 4096;

	struct tty_driver *d = tty_alloc_driver(KTTY_LINES, flags);
	if (IS_ERR(d))
		return;
	d->driver_name = "ktty";
	d->name = "ttyK";
	d->major = 240;
	d->minor_start = 0;
	d->type = TTY_DRIVER_TYPE_SERIAL;
	d->init_termios = tty_std_termios;
	d->init_termios.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
	tty_set_operations(d, &ktty_ops);
	for (int i = 0; i < KTTY_LINES; i++) {
		tty_port_init(&ktty.lines[i].port);
		ktty.lines[i].port.ops = &ktty_port_ops;
		// A dynamically allocated driver has no ports table to link into; its ports are attached
		// in ktty_install.
		if (!(flags & TTY_DRIVER_DYNAMIC_ALLOC))
			tty_port_link_device(&ktty.lines[i].port, d, (unsigned int)i);
	}
	if (tty_register_driver(d)) {
		tty_driver_kref_put(d);
		return;
	}
	// Set only on success, so a null driver tells the caller that registration failed.
	ktty.driver = d;
}

void ktty_unregister()
{
	if (!ktty.driver)
		return;
	// The driver goes before its ports, which it may use until then. Clearing the pointer makes a
	// repeated call do nothing.
	tty_unregister_driver(ktty.driver);
	tty_driver_kref_put(ktty.driver);
	ktty.driver = nullptr;
	for (auto &l : ktty.lines)
		tty_port_destroy(&l.port);
}

void ktty_input(int index, const std::string &bytes, const std::vector<u8> &flags)
{
	struct tty_port *port = &ktty.lines[index].port;
	if (flags.empty())
		tty_insert_flip_string(port, (const u8 *)bytes.data(), bytes.size());
	else
		tty_insert_flip_string_flags(port, (const u8 *)bytes.data(), flags.data(), bytes.size());
	tty_flip_buffer_push(port);
	// Waits for the queued delivery, so the test can check the discipline's log on return.
	tty_flip_flush_work(port);
}
