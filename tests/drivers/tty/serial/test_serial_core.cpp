// The serial core on a recording UART: the transmit ring, speed choice
// and divisors, modem lines on speed changes, received characters with
// their flags, open and close, port removal against a writer's reference,
// and the control surface (serial information, RS-485, the /proc file,
// console options and early-console addresses).
#include "fake_uart.h"
#include "support/ktask.h"
#include "support/kcred.h"
#include <zelvo/tty_ldisc.h>
#include <zelvo/capability.h>

namespace {

// Both pointers stay null in tests that work on the bare port or open lines of their own. A test
// that closes the file itself must set f back to null, as
// open_starts_the_port_and_the_last_close_stops_it does, or TearDown would put the same reference
// twice.
struct serial_core_test : serial_test {
	struct file *f = nullptr;
	struct tty_struct *tty = nullptr;

	// A failed ASSERT here returns from this helper but not from the calling test. The tty is
	// borrowed from the file, so it is usable while f stays open.
	void open_line0()
	{
		ASSERT_EQ(add(0), 0);
		f = open_uart(0);
		ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
		tty = file_tty(f);
	}
	void TearDown() override
	{
		// f can hold an error pointer when the open failed in open_line0(), hence both checks. The
		// file is put before the base class tears down what lies under it.
		if (f && !IS_ERR(f))
			fput(f);
		serial_test::TearDown();
	}
};

TEST_F(serial_core_test, a_write_queues_all_but_one_byte_of_the_ring)
{
	open_line0();
	std::string data(5000, 'a');
	// The ring has 4096 slots and one stays empty, so that head == tail can mean empty and not
	// full. Of 5000 bytes 4095 fit, and the single put_char below finds no slot left.
	EXPECT_EQ(tty->ops->write(tty, (const u8 *)data.data(), data.size()), 4095);
	EXPECT_EQ(tty->ops->write_room(tty), 0u);
	EXPECT_EQ(tty->ops->chars_in_buffer(tty), 4095u);
	EXPECT_EQ(tty->ops->put_char(tty, 'b'), 0);
	EXPECT_GE(uarts[0].start_tx_calls, 1);

	// The driver takes 10 bytes; the next write wraps around the end.
	struct circ_buf *xmit = &state(0)->xmit;
	// Moving the tail by hand stands for the driver having sent ten bytes. The head is at 4095, so
	// of the 13 bytes '0' goes into the last slot, '1' to '9' into slots 0 to 8, and the head ends
	// at 9. The free slot rule refuses "abc".
	xmit->tail = 10;
	EXPECT_EQ(tty->ops->write(tty, (const u8 *)"0123456789abc", 13), 10);
	EXPECT_EQ(xmit->head, 9);
	EXPECT_EQ(xmit->buf[4095], '0');
	EXPECT_EQ(xmit->buf[0], '1');
}

TEST_F(serial_core_test, speeds_within_the_limits_or_the_nearest_allowed)
{
	struct uart_port *port = &uarts[0].port;
	struct {
		// An old_cbaud of 0 means that no old modes are passed at all, which decides between the
		// last two cases: with old modes the call falls back to their speed, without them it takes
		// the nearest one allowed.
		u32 cbaud, old_cbaud;
		// The speed flags give B38400 another meaning, 115200 for UPF_SPD_VHI and 57600 for
		// UPF_SPD_HI, while the encoded speed in the modes stays B38400. B0 likewise counts as
		// 9600 for the result but is kept in the modes.
		upf_t spd;
		unsigned int min, max, expect;
		u32 cbaud_after;
	} cases[] = {
		{B38400, 0, UPF_SPD_VHI, 50, 460800, 115200, B38400},
		{B38400, 0, UPF_SPD_HI, 50, 460800, 57600, B38400},
		{B0, 0, 0, 50, 115200, 9600, B0},
		// Too fast, no old modes: re-encoded just below the limit.
		{B230400, 0, 0, 300, 115200, 115200, B115200},
		// Too fast, old modes: the old speed.
		{B230400, B57600, 0, 300, 115200, 57600, B57600},
	};
	for (const auto &c : cases) {
		struct ktermios t = {}, old = {};
		t.c_cflag = CS8 | c.cbaud;
		old.c_cflag = CS8 | c.old_cbaud;
		port->flags = c.spd;
		EXPECT_EQ(uart_get_baud_rate(port, &t, c.old_cbaud ? &old : nullptr, c.min, c.max), c.expect)
			<< std::hex << c.cbaud;
		// The call may rewrite the modes it is given, so the encoded speed is checked as well as
		// the returned number: B230400 under a limit of 115200 comes back as B115200.
		EXPECT_EQ(t.c_cflag & CBAUD, c.cbaud_after) << std::hex << c.cbaud;
	}
}

TEST_F(serial_core_test, a_speed_no_try_can_meet_warns_and_nothing_divides_by_it)
{
	struct uart_port *port = &uarts[0].port;
	struct ktermios t = {};
	t.c_cflag = CS8 | B9600;
	// The minimum lies above the maximum, so neither the requested speed nor a fallback can
	// satisfy both. The result is 0, which callers could otherwise end up dividing by.
	EXPECT_EQ(uart_get_baud_rate(port, &t, nullptr, 200000, 100), 0u);
	EXPECT_TRUE(log.contains("WARNING")) << log.joined();

	// 0 is taken as 9600 by the divisor and the frame time.
	EXPECT_EQ(uart_get_divisor(port, 0), 12u);
	// CS8 without parity and with one stop bit makes a frame of 1 + 8 + 1 = 10 bits. In
	// nanoseconds that is 10 * 1000000000 / 9600 = 1041666.7, kept as 1041667.
	uart_update_timeout(port, CS8, 0);
	EXPECT_EQ(port->frame_time, 1041667u) << "10 bits at 9600, rounded up";
}

TEST_F(serial_core_test, divisors_round_and_honour_the_custom_kludge)
{
	struct uart_port *port = &uarts[0].port;
	// The divisor is the clock over 16 times the speed: 1843200 / (16 * 9600) = 12, and 3 for
	// 38400. The custom divisor 7 replaces it when UPF_SPD_CUST is set and the speed is 38400; at
	// 9600 the flag changes nothing.
	struct {
		upf_t flags;
		unsigned int custom, baud, expect;
	} cases[] = {
		{0, 0, 115200, 1},
		{0, 0, 9600, 12},
		{0, 0, 38400, 3},
		{UPF_SPD_CUST, 7, 38400, 7},
		{UPF_SPD_CUST, 7, 9600, 12},
	};
	for (const auto &c : cases) {
		port->flags = c.flags;
		port->custom_divisor = c.custom;
		EXPECT_EQ(uart_get_divisor(port, c.baud), c.expect) << c.baud;
	}
}

TEST_F(serial_core_test, b0_drops_the_lines_and_leaving_it_under_crtscts_while_throttled_raises_dtr_only)
{
	open_line0();
	// set_termios gets the previous modes as an argument because tty->termios is already changed
	// in place by then. The core finds out what changed, here the step to B0, by comparing the
	// two.
	struct ktermios old = tty->termios;
	tty->termios.c_cflag = (tty->termios.c_cflag & ~CBAUD) | B0;
	tty->ops->set_termios(tty, &old);
	EXPECT_EQ(uarts[0].port.mctrl & (TIOCM_DTR | TIOCM_RTS), 0u);
	EXPECT_EQ(uarts[0].mctrl_out & (TIOCM_DTR | TIOCM_RTS), 0u);

	// A throttled line under CRTSCTS must keep RTS low when it leaves B0, since raising it would
	// invite the other end to send again. DTR has no part in flow control and comes up.
	set_bit(TTY_THROTTLED, &tty->flags);
	old = tty->termios;
	tty->termios.c_cflag = (tty->termios.c_cflag & ~CBAUD) | B9600 | CRTSCTS;
	tty->ops->set_termios(tty, &old);
	EXPECT_EQ(uarts[0].port.mctrl & (TIOCM_DTR | TIOCM_RTS), (unsigned)TIOCM_DTR);
	EXPECT_TRUE(uarts[0].port.status & UPSTAT_CTS_ENABLE);
	clear_bit(TTY_THROTTLED, &tty->flags);

	// A flow character change means nothing to a port without software flow control.
	int calls = uarts[0].set_termios_calls;
	old = tty->termios;
	tty->termios.c_cc[VSTART] = 0x01;
	tty->ops->set_termios(tty, &old);
	// An unchanged call count shows that the core returned before reaching the driver.
	EXPECT_EQ(uarts[0].set_termios_calls, calls);
}

TEST_F(serial_core_test, received_characters_and_overruns)
{
	open_line0();
	struct uart_port *port = &uarts[0].port;
	// The expected flags are written as one digit for each received byte, '0' for TTY_NORMAL and
	// '4' for TTY_OVERRUN. Their length also gives the length of the data, which may contain NUL
	// bytes.
	struct {
		unsigned int status, ignore;
		const char *data, *flags;
	} cases[] = {
		// An overrun comes at once, after the character it arrived with.
		{0x02, 0x00, "x\0", "04"},
		// An ignored overrun: only the character.
		{0x02, 0x02, "x", "0"},
		// An ignored parity error drops the character; the overrun still shows.
		{0x06, 0x04, "\0", "4"},
	};
	for (const auto &c : cases) {
		ktty_ld[0].received.clear();
		ktty_ld[0].flags.clear();
		port->ignore_status_mask = c.ignore;
		unsigned long flags;
		spin_lock_irqsave(&port->lock, flags);
		// The third argument names the overrun bit, 0x02. With status 0x06 and ignore mask 0x04
		// the parity bit is ignored, so 'x' is dropped, but the overrun bit is not, so a NUL
		// flagged as overrun is still queued.
		uart_insert_char(port, c.status, 0x02, 'x', TTY_NORMAL);
		spin_unlock_irqrestore(&port->lock, flags);
		// The push hands the characters to deferred work, so settle() has to come before the line
		// discipline's record is read.
		tty_flip_buffer_push(&state(0)->port);
		settle();
		EXPECT_EQ(ktty_ld[0].received, std::string(c.data, strlen(c.flags))) << c.status;
		EXPECT_EQ(ktty_ld[0].flags, c.flags) << c.status;
	}
}

TEST_F(serial_core_test, open_starts_the_port_and_the_last_close_stops_it)
{
	struct tty_driver *td = drv.tty_driver;
	EXPECT_EQ(td->type, TTY_DRIVER_TYPE_SERIAL);
	EXPECT_EQ(td->subtype, 1);
	EXPECT_EQ(td->flags & (TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV),
		  (unsigned long)(TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV));
	EXPECT_EQ(td->init_termios.c_cflag, 0xcb0du);
	EXPECT_EQ(td->init_termios.c_ispeed, 9600u);
	EXPECT_EQ(td->init_termios.c_ospeed, 9600u);
	open_line0();
	EXPECT_TRUE(uarts[0].called("startup"));
	EXPECT_TRUE(tty_port_initialized(&state(0)->port));
	EXPECT_NE(state(0)->xmit.buf, nullptr);
	EXPECT_EQ(uarts[0].termios.c_cflag & CBAUD, (unsigned)B9600) << "the driver's initial modes";
	EXPECT_TRUE(uarts[0].port.port_dev->tx_enabled);
	// The record is emptied so that the stop_rx and shutdown found below must come from the close
	// and not from the open.
	uarts[0].calls.clear();
	fput(f);
	// The reference is gone, so TearDown must not see the pointer. The transmit ring allocated at
	// startup is released with this last close, which is why xmit.buf is null again below.
	f = nullptr;
	settle();
	EXPECT_TRUE(uarts[0].called("stop_rx"));
	EXPECT_TRUE(uarts[0].called("shutdown"));
	EXPECT_EQ(state(0)->xmit.buf, nullptr);
	EXPECT_FALSE(uarts[0].port.port_dev->tx_enabled);
}

TEST_F(serial_core_test, opens_of_missing_or_failing_ports)
{
	// A line without a port.
	struct file *none = open_uart(2);
	EXPECT_EQ(PTR_ERR(none), -ENXIO);

	// Failing hardware: refused, except to the administrator, who may
	// still reconfigure it.
	uarts[1].startup_result = -EIO;
	ASSERT_EQ(add(1), 0);
	{
		// The unprivileged credentials last to the end of this block, so the second open of the
		// same failing port runs as the administrator.
		as_user nobody(0, 0, 0);
		EXPECT_EQ(PTR_ERR(open_uart(1)), -EIO);
	}
	struct file *admin = open_uart(1);
	ASSERT_FALSE(IS_ERR(admin)) << PTR_ERR(admin);
	// The open succeeds although startup returned -EIO. The error flag on the tty marks the line
	// as unfit for data while leaving it open to ioctls that may correct its settings.
	EXPECT_TRUE(tty_io_error(file_tty(admin)));
	fput(admin);
}

TEST_F(serial_core_test, removal_waits_for_a_writers_reference)
{
	ASSERT_EQ(add(1), 0);
	struct uart_state *st = state(1);
	atomic_inc(&st->refcount); // a writer between its reference and its release
	// Removal sleeps until the last reference is dropped, so it runs in a task of its own; called
	// directly it would block the test, which holds that reference.
	struct task_struct *t = ktest_task_create("remover", [this] { remove(1); });
	ktest_run_tasks();
	EXPECT_FALSE(ktest_task_done(t));
	EXPECT_EQ(st->uart_port, &uarts[1].port) << "still attached while referenced";

	// This is the release half of a writer. The remover has already given up the core's own
	// reference, so this decrement reaches zero, and the wake-up on remove_wait is what lets the
	// removal go on.
	if (atomic_dec_and_test(&st->refcount))
		wake_up(&st->remove_wait);
	ktest_run_tasks();
	EXPECT_TRUE(ktest_task_done(t));
	EXPECT_EQ(st->uart_port, nullptr);
	EXPECT_EQ(uarts[1].port.type, 0u);
	ktest_task_put(t);
}

TEST_F(serial_core_test, line_status_modem_waits_and_missing_iso7816)
{
	open_line0();
	// Empty transmitter and ring: TEMT; data still queued: not.
	EXPECT_EQ(ioctl(f, TIOCSERGETLSR, (unsigned long)user()), 0);
	EXPECT_EQ(user_value<unsigned int>(), (unsigned)TIOCSER_TEMT);
	// The fake does not drain the ring by itself, so the two bytes stay queued and the transmitter
	// cannot be reported empty. The flush afterwards empties the ring again.
	ASSERT_EQ(tty->ops->write(tty, (const u8 *)"ab", 2), 2);
	EXPECT_EQ(ioctl(f, TIOCSERGETLSR, (unsigned long)user()), 0);
	EXPECT_EQ(user_value<unsigned int>(), 0u);
	tty->ops->flush_buffer(tty);

	struct serial_iso7816 iso = {};
	EXPECT_EQ(ioctl_in(f, TIOCSISO7816, iso), -ENOTTY);
	EXPECT_EQ(ioctl(f, TIOCGISO7816, (unsigned long)user()), -ENOTTY);
	EXPECT_EQ(ioctl(f, 0x54ff, 0), -ENOTTY) << "unknown to every handler";

	// A modem-status wait ends when a watched counter moves.
	struct file *file = f;
	// Starting from 1 makes sure that the 0 checked at the end was returned by the ioctl.
	long waited = 1;
	struct task_struct *t = ktest_task_create("miwait", [&] { waited = ioctl(file, TIOCMIWAIT, TIOCM_CTS); });
	ktest_run_tasks();
	ASSERT_FALSE(ktest_task_done(t));
	EXPECT_GE(uarts[0].enable_ms_calls, 1);
	struct uart_port *port = &uarts[0].port;
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	// The change handlers expect the port lock to be held. They count the change, and the test
	// then wakes delta_msr_wait as a driver's interrupt handler would. The waiter compares the
	// counters with those it saw at the start, finds CTS unmoved and sleeps again.
	uart_handle_dcd_change(port, true); // not watched: still waiting
	spin_unlock_irqrestore(&port->lock, flags);
	wake_up_interruptible(&state(0)->port.delta_msr_wait);
	ktest_run_tasks();
	EXPECT_FALSE(ktest_task_done(t));
	spin_lock_irqsave(&port->lock, flags);
	uart_handle_cts_change(port, false);
	spin_unlock_irqrestore(&port->lock, flags);
	wake_up_interruptible(&state(0)->port.delta_msr_wait);
	ktest_run_tasks();
	EXPECT_TRUE(ktest_task_done(t));
	EXPECT_EQ(waited, 0);
	ktest_task_put(t);
}

TEST_F(serial_core_test, the_line_attributes_read_the_port)
{
	ASSERT_EQ(add(0), 0);
	struct device *tty_dev = nullptr;
	device_for_each_child(&uarts[0].port.port_dev->dev, &tty_dev, [](struct device *d, void *data) {
		*static_cast<struct device **>(data) = d;
		// A nonzero return ends the walk at the first child.
		return 1;
	});
	ASSERT_NE(tty_dev, nullptr) << "the line's device hangs below its port device";
	EXPECT_STREQ(dev_name(tty_dev), "ttyFU0");
	// The group's array ends with a null pointer. Its entries are embedded in device attributes,
	// so container_of gets from the generic attribute to the one with show and store.
	auto attr = [&](const char *name) -> struct device_attribute * {
		for (struct attribute **a = uart_dev_attr_group.attrs; *a; a++)
			if (!strcmp((*a)->name, name))
				return container_of(*a, struct device_attribute, attr);
		return nullptr;
	};
	// sysfs show methods expect a buffer that starts on a page boundary and is one page long.
	alignas(4096) static char buf[4096];
	struct {
		const char *name, *text;
	} cases[] = {
		{"uartclk", "1843200\n"}, {"type", "1\n"},	     {"line", "0\n"},		 {"iomem_base", "0xF1000000\n"},
		{"io_type", "2\n"},	   {"xmit_fifo_size", "16\n"}, {"closing_wait", "65535\n"}, {"console", "N\n"},
	};
	for (const auto &c : cases) {
		struct device_attribute *a = attr(c.name);
		ASSERT_NE(a, nullptr) << c.name;
		ssize_t n = a->show(tty_dev, a, buf);
		ASSERT_GT(n, 0) << c.name;
		EXPECT_EQ(std::string(buf, (size_t)n), c.text) << c.name;
	}
	struct device_attribute *console = attr("console");
	// The text is parsed as a boolean first, so "maybe" is -EINVAL with or without a console.
	// Turning on needs a console to register, while turning off one that is not registered has
	// nothing to do and returns the full count of 3.
	EXPECT_EQ(console->store(tty_dev, console, "on", 2), -ENOENT) << "the driver has no console";
	EXPECT_EQ(console->store(tty_dev, console, "off", 3), 3);
	EXPECT_EQ(console->store(tty_dev, console, "maybe", 5), -EINVAL);
}

TEST_F(serial_core_test, suspend_stops_an_open_port_and_resume_restarts_it)
{
	open_line0();
	uarts[0].calls.clear();
	unsigned int mctrl = uarts[0].port.mctrl;
	EXPECT_EQ(uart_suspend_port(&drv, &uarts[0].port), 0);
	// Comparing the whole list checks the order and that no other call was made: sending stops
	// first, then the lines drop, then receiving stops, and the hardware is shut down last.
	EXPECT_EQ(uarts[0].calls, (std::vector<std::string>{"stop_tx", "set_mctrl 0", "stop_rx", "shutdown"}));
	EXPECT_TRUE(uarts[0].port.suspended);
	EXPECT_FALSE(tty_port_initialized(&state(0)->port));
	EXPECT_EQ(uarts[0].port.mctrl, mctrl) << "kept for the resume";

	uarts[0].calls.clear();
	EXPECT_EQ(uart_resume_port(&drv, &uarts[0].port), 0);
	// The lines are held low until the port is started and its modes are restored; then the saved
	// modem bits return and sending restarts last.
	EXPECT_EQ(uarts[0].calls, (std::vector<std::string>{"set_mctrl 0", "startup", "set_termios",
							    "set_mctrl " + std::to_string(mctrl), "start_tx"}));
	EXPECT_FALSE(uarts[0].port.suspended);
	EXPECT_TRUE(tty_port_initialized(&state(0)->port));

}

/* Serial information. */

struct serial_info_test : serial_core_test {
	struct serial_struct get()
	{
		// Offset 512 keeps this record apart from the start of the user area, where the other
		// requests place theirs.
		EXPECT_EQ(ioctl(f, TIOCGSERIAL, (unsigned long)user(512)), 0);
		return user_value<struct serial_struct>(512);
	}
};

TEST_F(serial_info_test, the_record_reflects_the_port)
{
	open_line0();
	uarts[0].port.regshift = 2;
	struct serial_struct ss = get();
	EXPECT_EQ(ss.type, 1);
	EXPECT_EQ(ss.line, 0);
	// The base is the clock over 16: 1843200 / 16 = 115200.
	EXPECT_EQ(ss.baud_base, 115200);
	EXPECT_EQ(ss.xmit_fifo_size, 16);
	EXPECT_EQ((unsigned long)ss.iomem_base, 0xf1000000ul);
	EXPECT_EQ(ss.iomem_reg_shift, 2);
	EXPECT_EQ(ss.io_type, UPIO_MEM);

	// Delays in 10 ms units both ways; 65535 passes as it is.
	ss.close_delay = 50;
	ss.closing_wait = 65535;
	ASSERT_EQ(ioctl_in(f, TIOCSSERIAL, ss), 0);
	EXPECT_EQ(state(0)->port.close_delay, 50u);
	EXPECT_EQ(state(0)->port.closing_wait, 65535u);
	ss = get();
	EXPECT_EQ(ss.close_delay, 50);
	EXPECT_EQ(ss.closing_wait, 65535);
}

TEST_F(serial_info_test, changes_allowed_by_privilege)
{
	open_line0();
	struct serial_struct base = get();
	enum change { LOW_LATENCY, IRQ, BAUD_ZERO, BAUD_9599, FIFO };
	struct {
		// Zero as a base speed gives -EINVAL even to an ordinary user, so that check comes before
		// the one for privilege. 9599 is tried as administrator to show that privilege does not
		// lift the lower limit of 9600.
		change what;
		bool admin;
		int expect;
	} cases[] = {
		{LOW_LATENCY, false, 0},
		{IRQ, false, -EPERM},
		{FIFO, false, -EPERM},
		{BAUD_ZERO, false, -EINVAL},
		{BAUD_9599, true, -EINVAL},
	};
	for (const auto &c : cases) {
		// Starting again from the record read at the beginning keeps the change of one case out of
		// the next.
		struct serial_struct ss = base;
		switch (c.what) {
		case LOW_LATENCY: ss.flags |= (int)UPF_LOW_LATENCY; break;
		case IRQ: ss.irq = 5; ss.flags |= (int)UPF_LOW_LATENCY; break;
		case FIFO: ss.xmit_fifo_size = 64; break;
		case BAUD_ZERO: ss.baud_base = 0; break;
		case BAUD_9599: ss.baud_base = 9599; break;
		}
		long r;
		if (c.admin) {
			r = ioctl_in(f, TIOCSSERIAL, ss);
		} else {
			as_user nobody(0, 0, 0);
			r = ioctl_in(f, TIOCSSERIAL, ss);
		}
		EXPECT_EQ(r, c.expect) << c.what;
	}
	// The flag set by the first case survives the refused requests, and the other fields keep
	// their first values: a refused request is not applied in part.
	EXPECT_TRUE(uarts[0].port.flags & UPF_LOW_LATENCY);
	EXPECT_EQ(uarts[0].port.irq, 0u);
	EXPECT_EQ(uarts[0].port.uartclk, 1843200u);
	EXPECT_EQ(uarts[0].port.fifosize, 16u);
}

TEST_F(serial_info_test, moving_the_port_needs_a_sole_user)
{
	open_line0();
	struct serial_struct ss = get();
	ss.iomem_base = (unsigned char *)0xf2000000ul;
	// A second open raises the user count to two, and moving the registers would pull the port
	// from under that user. After its close the same request shuts the port down, releases the old
	// range, claims the new one and starts the port again.
	struct file *second = open_uart(0);
	ASSERT_FALSE(IS_ERR(second));
	EXPECT_EQ(ioctl_in(f, TIOCSSERIAL, ss), -EBUSY);
	EXPECT_EQ(uarts[0].port.mapbase, 0xf1000000u);
	fput(second);
	settle();

	uarts[0].calls.clear();
	EXPECT_EQ(ioctl_in(f, TIOCSSERIAL, ss), 0);
	EXPECT_EQ(uarts[0].port.mapbase, 0xf2000000u);
	EXPECT_TRUE(uarts[0].called("release_port"));
	EXPECT_TRUE(uarts[0].called("request_port"));
	EXPECT_TRUE(uarts[0].called("startup")) << "the line comes back up";
}

/* RS-485. */

int rs485_config_calls;
int fake_rs485_config(struct uart_port *, struct ktermios *, struct serial_rs485 *)
{
	rs485_config_calls++;
	return 0;
}

TEST_F(serial_core_test, rs485_requests_are_checked_and_sanitised)
{
	struct uart_port *port = &uarts[0].port;
	port->rs485_config = fake_rs485_config;
	port->rs485_supported.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND;
	port->rs485_supported.delay_rts_before_send = 1;
	port->rs485_supported.delay_rts_after_send = 1;
	open_line0();

	// The stored values are what the core makes of the request: with both RTS flags set it keeps
	// RTS_ON_SEND, and a delay of 500 ms becomes 100. A receive address without its addressing
	// flags, or a flag the port does not list as supported, is refused.
	struct {
		u32 flags, before;
		u8 addr_recv;
		long result;
		u32 stored_flags, stored_before;
		const char *warning;
	} cases[] = {
		{SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND, 0, 0, 0,
		 SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND, 0,
		 "ttyFU0 (0): invalid RTS setting, using RTS_ON_SEND instead"},
		{SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND, 500, 0, 0, SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND, 100,
		 "ttyFU0 (0): RTS delay before sending clamped to 100 ms"},
		{SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND, 0, 5, -EINVAL, 0, 0, nullptr},
		{SER_RS485_ENABLED | SER_RS485_ADDRB, 0, 0, -EINVAL, 0, 0, nullptr},
		// Disabled: the whole record is cleared.
		{SER_RS485_RTS_ON_SEND, 40, 0, 0, 0, 0, nullptr},
	};
	for (const auto &c : cases) {
		log.clear();
		struct serial_rs485 r = {};
		r.flags = c.flags;
		r.delay_rts_before_send = c.before;
		r.addr_recv = c.addr_recv;
		ASSERT_EQ(ioctl_in(f, TIOCSRS485, r), c.result) << std::hex << c.flags;
		if (c.result)
			continue;
		// The accepted record is copied back to the caller, so the user's copy has to match the
		// port's byte for byte, corrections included.
		struct serial_rs485 back = user_value<struct serial_rs485>();
		EXPECT_EQ(back.flags, c.stored_flags) << std::hex << c.flags;
		EXPECT_EQ(back.delay_rts_before_send, c.stored_before);
		EXPECT_EQ(memcmp(&back, &port->rs485, sizeof(back)), 0);
		if (c.warning)
			EXPECT_TRUE(log.contains(c.warning)) << log.joined();
	}
	struct serial_rs485 zero = {};
	EXPECT_EQ(memcmp(&port->rs485, &zero, sizeof(zero)), 0);
	// Three of the five requests were accepted, the one that disables RS-485 among them. The two
	// refused ones did not reach the driver.
	EXPECT_EQ(rs485_config_calls, 3);

	// A port without RS-485 knows no such command.
	port->rs485_supported.flags = 0;
	// The callback is still set, so it is the supported flags that decide whether the command
	// exists.
	struct serial_rs485 r = {};
	EXPECT_EQ(ioctl_in(f, TIOCSRS485, r), -ENOTTY);
}

/* The driver's /proc file. */

TEST_F(serial_core_test, the_proc_file_shows_counters_and_lines_only_to_the_administrator)
{
	ASSERT_EQ(add(0), 0);
	// Error counters appear in the file when they are nonzero, so fe:2 is shown while the others
	// are left out; tx and rx are printed even at zero.
	uarts[0].port.icount.frame = 2;
	uarts[0].port.icount.rx = 7;
	{
		as_user nobody(0, 0, 0);
		EXPECT_EQ(proc_text(), "serinfo:1.0 driver revision:\n0: uart:FAKE mmio:0xF1000000 irq:0\n");
	}
	EXPECT_EQ(proc_text(),
		  "serinfo:1.0 driver revision:\n0: uart:FAKE mmio:0xF1000000 irq:0 tx:0 rx:7 fe:2 CTS|DSR|CD\n");
}

/* Console options and early-console addresses. */

TEST_F(serial_core_test, console_options)
{
	struct {
		const char *options;
		int baud, parity, bits, flow;
	} cases[] = {
		{"115200n8r", 115200, 'n', 8, 'r'},
		{"9600", 9600, -1, -1, -1},
		{"38400e7", 38400, 'e', 7, -1},
	};
	for (const auto &c : cases) {
		// Fields missing from the text must leave their variables alone: "9600" sets the speed and
		// the other three stay -1.
		int baud = -1, parity = -1, bits = -1, flow = -1;
		uart_parse_options(c.options, &baud, &parity, &bits, &flow);
		EXPECT_EQ(baud, c.baud) << c.options;
		EXPECT_EQ(parity, c.parity) << c.options;
		EXPECT_EQ(bits, c.bits) << c.options;
		EXPECT_EQ(flow, c.flow) << c.options;
	}

	struct console co = {};
	struct uart_port *port = &uarts[0].port;
	EXPECT_EQ(uart_set_options(port, &co, 115200, 'n', 8, 'r'), 0);
	EXPECT_EQ(uarts[0].termios.c_cflag & (CRTSCTS | CSIZE | PARENB | CREAD | CLOCAL | HUPCL),
		  CRTSCTS | CS8 | CREAD | CLOCAL | HUPCL);
	EXPECT_EQ(tty_termios_baud_rate(&uarts[0].termios), 115200u);
	// The console keeps the resulting modes. Passing no console, as the next call does, is also
	// allowed; that call shows too that a capital 'O' selects odd parity and that 'n' turns
	// CRTSCTS off again.
	EXPECT_EQ((u32)co.cflag, uarts[0].termios.c_cflag);
	EXPECT_TRUE(port->mctrl & TIOCM_DTR);
	EXPECT_EQ(uart_set_options(port, nullptr, 9600, 'O', 7, 'n'), 0);
	EXPECT_EQ(uarts[0].termios.c_cflag & (CRTSCTS | CSIZE | PARENB | PARODD), CS7 | PARENB | PARODD);
}

TEST_F(serial_core_test, early_console_address_forms)
{
	// The number's prefix selects its base: 010 is octal 8, 1016 is decimal, and an address
	// without a bus name must start with 0x. The native form resolves to big-endian access here.
	struct {
		const char *text;
		int result;
		unsigned char iotype;
		resource_size_t addr;
		const char *options;
	} cases[] = {
		{"mmio32be,0xe0004500,115200n8", 0, UPIO_MEM32BE, 0xe0004500, "115200n8"},
		{"mmio32be,0xe0004500", 0, UPIO_MEM32BE, 0xe0004500, nullptr},
		{"mmio32native,0x100", 0, UPIO_MEM32BE, 0x100, nullptr},
		{"mmio32,0x100,9600", 0, UPIO_MEM32, 0x100, "9600"},
		{"mmio16,0x100", 0, UPIO_MEM16, 0x100, nullptr},
		{"mmio,010", 0, UPIO_MEM, 8, nullptr},
		{"io,1016", 0, UPIO_PORT, 1016, nullptr},
		{"0xe0004500,115200", 0, UPIO_MEM, 0xe0004500, "115200"},
		{"pci,0x100", -EINVAL, 0, 0, nullptr},
		{"e0004500", -EINVAL, 0, 0, nullptr},
	};
	for (const auto &c : cases) {
		// The parser takes writable text, and the options it returns point into that text, so the
		// copy must live until the comparisons are done.
		std::string text = c.text;
		unsigned char iotype = 0xee;
		resource_size_t addr = 0;
		// A recognisable start value shows that a missing option string is actively set to null.
		char *options = (char *)"untouched";
		ASSERT_EQ(uart_parse_earlycon(text.data(), &iotype, &addr, &options), c.result) << c.text;
		if (c.result)
			continue;
		EXPECT_EQ(iotype, c.iotype) << c.text;
		EXPECT_EQ(addr, c.addr) << c.text;
		if (c.options)
			EXPECT_STREQ(options, c.options) << c.text;
		else
			EXPECT_EQ(options, nullptr) << c.text;
	}
}

} // namespace
