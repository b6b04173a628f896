/*
 * A UART driver for the serial core's tests: ports whose hardware
 * operations record each call and whose modem inputs, transmitter state
 * and start-up result the test sets. The driver "fakeuart" has lines
 * ttyFU0-3 (major 242) on the platform device "fakeuart.0"; the fixture
 * opens them through the test file system with the tests' discipline.
 * Include after the system headers.
 */
#pragma once

#include <string>
#include <vector>

#include "ktest.h"
#include "support/klog.h"
#include "support/ktty_files.h"
#include "fs/proc/proc_env.h"
#include <zelvo/serial_core.h>
#include <zelvo/platform_device.h>
#include <zelvo/device.h>
#include <zelvo/tty.h>
#include <zelvo/tty_flip.h>
#include <zelvo/seq_file.h>
#include <zelvo/kobject.h>
#include <zelvo/string.h>

#include "../../../../drivers/tty/serial/serial_base.h"

#define FAKE_UART_MAJOR 242
#define FAKE_UART_LINES 4

struct fake_uart {
	struct uart_port port = {};
	std::vector<std::string> calls;
	/* What get_mctrl reports. */
	unsigned int mctrl_in = TIOCM_CAR | TIOCM_DSR | TIOCM_CTS;
	/* The lines set_mctrl last drove. */
	unsigned int mctrl_out = 0;
	bool empty = true;
	int startup_result = 0;
	int rs485_result = 0;
	struct ktermios termios = {};
	int set_termios_calls = 0, start_tx_calls = 0, enable_ms_calls = 0;

	static fake_uart *of(struct uart_port *p) { return container_of(p, fake_uart, port); }
	bool called(const std::string &what) const
	{
		for (const auto &c : calls)
			if (c == what)
				return true;
		return false;
	}
};

/* The recording hardware operations. */
inline void note(struct uart_port *p, const std::string &s) { fake_uart::of(p)->calls.push_back(s); }

inline unsigned int fu_tx_empty(struct uart_port *p) { return fake_uart::of(p)->empty ? TIOCSER_TEMT : 0; }
inline void fu_set_mctrl(struct uart_port *p, unsigned int mctrl)
{
	note(p, "set_mctrl " + std::to_string(mctrl));
	fake_uart::of(p)->mctrl_out = mctrl;
}
inline unsigned int fu_get_mctrl(struct uart_port *p) { return fake_uart::of(p)->mctrl_in; }
inline void fu_stop_tx(struct uart_port *p) { note(p, "stop_tx"); }
inline void fu_start_tx(struct uart_port *p)
{
	note(p, "start_tx");
	fake_uart::of(p)->start_tx_calls++;
}
inline void fu_stop_rx(struct uart_port *p) { note(p, "stop_rx"); }
inline void fu_enable_ms(struct uart_port *p) { fake_uart::of(p)->enable_ms_calls++; }
inline int fu_startup(struct uart_port *p)
{
	note(p, "startup");
	return fake_uart::of(p)->startup_result;
}
inline void fu_shutdown(struct uart_port *p) { note(p, "shutdown"); }
inline void fu_set_termios(struct uart_port *p, struct ktermios *t, const struct ktermios *old)
{
	fake_uart *u = fake_uart::of(p);
	u->termios = *t;
	u->set_termios_calls++;
	note(p, "set_termios");
}
inline const char *fu_type(struct uart_port *p) { return p->type ? "FAKE" : nullptr; }
inline void fu_release_port(struct uart_port *p) { note(p, "release_port"); }
inline int fu_request_port(struct uart_port *p)
{
	note(p, "request_port");
	return 0;
}
inline void fu_config_port(struct uart_port *p, int flags)
{
	note(p, "config_port " + std::to_string(flags));
}

inline const struct uart_ops fake_uart_ops = {
	.tx_empty = fu_tx_empty,
	.set_mctrl = fu_set_mctrl,
	.get_mctrl = fu_get_mctrl,
	.stop_tx = fu_stop_tx,
	.start_tx = fu_start_tx,
	.throttle = nullptr,
	.unthrottle = nullptr,
	.send_xchar = nullptr,
	.stop_rx = fu_stop_rx,
	.start_rx = nullptr,
	.enable_ms = fu_enable_ms,
	.break_ctl = nullptr,
	.startup = fu_startup,
	.shutdown = fu_shutdown,
	.flush_buffer = nullptr,
	.set_termios = fu_set_termios,
	.set_ldisc = nullptr,
	.pm = nullptr,
	.type = fu_type,
	.release_port = fu_release_port,
	.request_port = fu_request_port,
	.config_port = fu_config_port,
	.verify_port = nullptr,
	.ioctl = nullptr,
};

struct serial_test : ktty_files_test {
	struct uart_driver drv = {};
	struct platform_device *pdev = nullptr;
	fake_uart uarts[FAKE_UART_LINES];
	bool added[FAKE_UART_LINES] = {};
	KlogCapture log;

	static void SetUpTestSuite()
	{
		ktty_files_test::SetUpTestSuite();
		proc_test_boot();
		if (!devices_kset)
			device_model_init();
		static bool bus_done;
		if (!bus_done) {
			bus_done = true;
			ASSERT_EQ(serial_base_init(), 0);
		}
	}
	void SetUp() override
	{
		ktty_files_test::SetUp();
		pdev = platform_device_register_simple("fakeuart", 0, nullptr, 0);
		ASSERT_FALSE(IS_ERR(pdev));
		drv.driver_name = "fakeuart";
		drv.dev_name = "ttyFU";
		drv.major = FAKE_UART_MAJOR;
		drv.minor = 0;
		drv.nr = FAKE_UART_LINES;
		ASSERT_EQ(uart_register_driver(&drv), 0);
		// The fake never sends: closes must not wait for the ring to drain.
		for (unsigned int i = 0; i < FAKE_UART_LINES; i++)
			drv.state[i].port.closing_wait = ASYNC_CLOSING_WAIT_NONE;
		for (unsigned int i = 0; i < FAKE_UART_LINES; i++) {
			struct uart_port *p = &uarts[i].port;
			spin_lock_init(&p->lock);
			p->dev = &pdev->dev;
			p->line = i;
			p->mapbase = 0xf1000000 + i * 0x100;
			p->iotype = UPIO_MEM;
			p->type = 1;
			p->uartclk = 1843200;
			p->fifosize = 16;
			p->irq = 0;
			p->ops = &fake_uart_ops;
		}
		log.clear();
	}
	void TearDown() override
	{
		settle();
		for (unsigned int i = 0; i < FAKE_UART_LINES; i++)
			if (added[i])
				uart_remove_one_port(&drv, &uarts[i].port);
		uart_unregister_driver(&drv);
		platform_device_unregister(pdev);
		ktty_files_test::TearDown();
	}
	int add(unsigned int i)
	{
		int err = uart_add_one_port(&drv, &uarts[i].port);
		added[i] = err == 0;
		return err;
	}
	void remove(unsigned int i)
	{
		uart_remove_one_port(&drv, &uarts[i].port);
		added[i] = false;
	}
	struct file *open_uart(unsigned int line, int flags = O_RDWR | O_NOCTTY | O_NONBLOCK)
	{
		return open_dev(MKDEV(FAKE_UART_MAJOR, line), flags);
	}
	struct uart_state *state(unsigned int line) { return drv.state + line; }
	long ioctl(struct file *f, unsigned int cmd, unsigned long arg) { return f->f_op->unlocked_ioctl(f, cmd, arg); }
	template <typename T> long ioctl_in(struct file *f, unsigned int cmd, const T &v)
	{
		put_user_bytes(0, std::string((const char *)&v, sizeof(v)));
		return ioctl(f, cmd, (unsigned long)user());
	}
	template <typename T> T user_value(unsigned long off = 0)
	{
		T v;
		std::string s = get_user_bytes(off, sizeof(v));
		memcpy(&v, s.data(), sizeof(v));
		return v;
	}
	// What the driver's /proc file shows.
	std::string proc_text()
	{
		static char buf[4096];
		struct seq_file m = {};
		m.buf = buf;
		m.size = sizeof(buf);
		m.private_ = drv.tty_driver;
		uart_proc_show(&m, nullptr);
		return std::string(buf, m.count);
	}
};
