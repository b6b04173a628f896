/*
 * A loopback terminal driver for the tests of the terminal layer: what a
 * line writes comes back as its received input through the port's flip
 * buffers, each byte with the flag the test chooses. Its ports have modem
 * lines the test controls, and a line discipline of the tests' own (number
 * 0, until the standard one exists) records what reaches it. Include after
 * the system headers.
 */
#pragma once

#include <string>
#include <vector>

#include <zelvo/tty.h>
#include <zelvo/tty_driver.h>
#include <zelvo/tty_port.h>
#include <zelvo/tty_flip.h>
#include <zelvo/tty_ldisc.h>

#define KTTY_LINES 4

struct ktty_line {
	struct tty_port port;
	bool carrier = true;
	int carrier_calls = 0;
	/* dtr_rts calls, as 'R' (raise) and 'L' (lower). */
	std::string dtr_rts;
	int activate_calls = 0, activate_result = 0;
	int shutdown_calls = 0;
	/* Bytes the driver still "sends": chars_in_buffer. */
	unsigned int pending_output = 0;
};

struct ktty_loop {
	struct tty_driver *driver = nullptr;
	struct ktty_line lines[KTTY_LINES];
	/* The flag each written byte comes back with. */
	u8 echo_flag = TTY_NORMAL;
	int open_calls = 0, close_calls = 0, hangup_calls = 0, shutdown_calls = 0, cleanup_calls = 0;
	int open_result = 0;
	/* Leave tty->port unset in install (and the ports table empty). */
	bool no_port = false;
	/* Keep what lines write in output instead of looping it back; the room shrinks by what is taken. */
	bool capture = false;
	std::string output;
	unsigned int write_room = 4096;
};
extern ktty_loop ktty;

/*
 * Registers the loopback driver "ttyK" (major 240, lines 0-3, type serial)
 * with fresh ports; unregisters it again. Registers the class "tty" first
 * if need be.
 */
void ktty_register(unsigned long flags = 0);
void ktty_unregister();
/* Bytes arriving on a line (flags: one per byte, or none for normal), handed to its discipline before returning. */
void ktty_input(int index, const std::string &bytes, const std::vector<u8> &flags = {});

/* The tests' discipline: what it received, what its calls saw; its ioctls are the core's mode commands. */
struct ktty_ldisc_state {
	std::string received;
	std::string flags;
	int opens = 0, closes = 0, flushes = 0, hangups = 0;
	int open_result = 0;
	/* At most this many bytes taken per receive call (-1: all). */
	int take_limit = -1;
	/* Called from the discipline's close. */
	void (*on_close)() = nullptr;
};
extern ktty_ldisc_state ktty_ld[2];
/* Discipline 0 ("ktest0") and a second one under a number chosen by the test. */
extern struct tty_ldisc_ops ktty_ldisc_ops[2];
void ktty_ldisc_register(int second_num = 5);
void ktty_ldisc_unregister();
