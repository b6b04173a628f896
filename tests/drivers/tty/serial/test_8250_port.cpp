// The 8250 port driver on the 16550-family model: which chip the type
// probe finds, start-up on absent hardware, divisors and FIFO triggers
// from line settings, the receive trigger setting, transmission from the
// ring, and polled console output with its probe of the current speed.
#include "ktest.h"
#include "support/klog.h"
#include "support/kboot.h"
#include "sim/uart16550.h"
#include <zelvo/serial_8250.h>
#include <zelvo/serial_core.h>
#include <zelvo/console.h>
#include <zelvo/tty_port.h>
#include <zelvo/ioport.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>

namespace {

// Checks the 8250 port driver against a register-level chip model placed at one fixed address. A
// fixture builds a port whose membase is that address, then calls the driver through port.ops or
// its exported functions, and the test compares the model's registers with the driver's own
// copies. The order matters: make_port wipes the port, so anything a test sets by hand comes after
// it, and the model must exist before a call that touches registers. A second fixture adds the
// transmit ring and tty port that sending, receiving and console bursts need.
constexpr unsigned long kBase = 0xd0100000;

int no_irq_setup(struct uart_8250_port *) { return 0; }
void no_irq_release(struct uart_8250_port *) {}
void no_timer(struct uart_8250_port *) {}
// The setup reports success without requesting a line, so no real interrupt arrives and the tests
// call the handlers themselves.
const struct serial8250_irq_ops test_irq_ops = {no_irq_setup, no_irq_release, no_timer};

struct port_8250_test : ::testing::Test {
	struct uart_8250_port up = {};
	KlogCapture log;

	static void SetUpTestSuite()
	{
		ktest_boot_irq();
		// Past the first ticks, which switch to high resolution: a tick is
		// then 10 ms whichever test comes first.
		ktest_tick(3);
	}

	// A memory-mapped port on the model, type and clock as given.
	void make_port(unsigned int type, unsigned int clock = 1843200, upf_t flags = 0)
	{
		// This also clears bugs, fcr, the rs485 callbacks and port.state, which is why a test that
		// builds a second port sets up.bugs or calls attach again if it needs them.
		memset(&up, 0, sizeof(up));
		up.port.iotype = UPIO_MEM;
		up.port.mapbase = kBase;
		up.port.membase = (unsigned char *)kBase;
		up.port.uartclk = clock;
		up.port.type = type;
		up.port.flags = flags;
		// The mask includes 0x10, the break bit that the Freescale break test looks for in
		// lsr_saved_flags.
		up.lsr_save_mask = 0x1e;
		up.ops = &test_irq_ops;
		// The helper never assigns port.ops itself, so the operations the tests call have to come
		// from these two calls.
		serial8250_init_port(&up);
		serial8250_set_defaults(&up);
	}
	void set_speed(speed_t baud, unsigned int cflag = CS8 | CREAD | CLOCAL)
	{
		struct ktermios t = {};
		t.c_cflag = cflag;
		// The speed goes in after c_cflag is assigned, because encoding it edits the baud bits of
		// c_cflag; the other order would wipe them.
		tty_termios_encode_baud_rate(&t, baud, baud);
		up.port.ops->set_termios(&up.port, &t, nullptr);
	}
};

// Each row changes a few features of a default chip, so a failure points at the feature that
// decides the type. The two 16C954 rows differ only in ids[3], and only the value 1 is expected to
// bring the divisor erratum flag.
TEST_F(port_8250_test, the_type_probe_tells_the_family_apart)
{
	struct probe_case {
		const char *what;
		uart16550_chip chip;
		const char *type;
		bool quot;
	};
	// Starts from the default chip and lets the row's lambda change it, so a chip can be built
	// inside the const table.
	auto chip = [](auto f) {
		uart16550_chip c;
		f(c);
		return c;
	};
	const probe_case cases[] = {
		{"dead scratch, no FIFO", chip([](auto &c) { c.scratch = false, c.fifo_bits = 0; }), "8250", false},
		{"scratch, no FIFO", chip([](auto &c) { c.fifo_bits = 0; }), "16450", false},
		{"broken FIFO bits", chip([](auto &c) { c.fifo_bits = 0x80; }), "16550", false},
		{"FIFO bits 0x40", chip([](auto &c) { c.fifo_bits = 0x40; }), "unknown", false},
		{"plain", chip([](auto &) {}), "16550A", false},
		{"EFR under LCR 0x80", chip([](auto &c) { c.efr_dlab = c.efr_dlab_writable = true; }), "ST16650", false},
		{"stuck EFR, 64-byte mode",
		 chip([](auto &c) { c.efr_dlab = true, c.fifo64 = true, c.fifo_depth = 64; }), "16550A_FSL64", false},
		{"16C954 rev A",
		 chip([](auto &c) { c.efr_bf = c.c950 = true, c.ids[0] = 0x16, c.ids[1] = 0xc9, c.ids[2] = 0x52, c.ids[3] = 1; }),
		 "16C950/954", true},
		{"16C954 rev B",
		 chip([](auto &c) { c.efr_bf = c.c950 = true, c.ids[0] = 0x16, c.ids[1] = 0xc9, c.ids[2] = 0x52, c.ids[3] = 2; }),
		 "16C950/954", false},
		{"divisor signature 0x12xx", chip([](auto &c) { c.efr_bf = true, c.div_id = 0x1234; }), "XR16850", false},
		{"EFR, 64 bytes", chip([](auto &c) { c.efr_bf = true, c.fifo_depth = 64; }), "ST16654", false},
		{"EFR, 32 bytes", chip([](auto &c) { c.efr_bf = true, c.fifo_depth = 32; }), "ST16650V2", false},
		{"EFR that is not one", chip([](auto &c) { c.efr_bf = true, c.div_id = 0x0201; }), "16550A", false},
		{"64-byte mode with the divisor selected",
		 chip([](auto &c) { c.fifo64 = c.fifo64_dlab_only = true, c.ier_mask = 0x1f; }), "TI16750", false},
		{"unit-enable bit", chip([](auto &c) { c.ier_mask = 0x7f; }), "XScale", false},
		{"64-byte FIFO", chip([](auto &c) { c.fifo_depth = 64; }), "U6_16550A", false},
		{"bank 2", chip([](auto &c) { c.natsemi = true; }), "NS16550A", false},
		{"nothing there", chip([](auto &c) { c.absent = true; }), "unknown", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// The model lives for one row, so each row starts with fresh registers and the address is
		// free again for the next.
		uart16550_model uart(kBase, 1, c.chip);
		make_port(PORT_UNKNOWN);
		up.port.ops->config_port(&up.port, UART_CONFIG_TYPE);
		EXPECT_STREQ(up.port.ops->type(&up.port), c.type);
		EXPECT_EQ((up.bugs & UART_BUG_QUOT) != 0, c.quot);
		// A chip that was found takes its FIFO, capabilities and FCR from the table.
		const auto &row = serial8250_port_type_table[up.port.type];
		// The test goes by the row's absent flag and not by the type found: "FIFO bits 0x40" also
		// ends as unknown, yet its FIFO size and capabilities must match the table.
		if (!c.chip.absent) {
			EXPECT_EQ(up.port.fifosize, row.fifo_size);
			EXPECT_EQ(up.capabilities, row.flags);
		}
		EXPECT_EQ(up.fcr, row.fcr);
		// A found chip still holds its memory region, and the next row claims the same address. A
		// port left unknown holds nothing to release, as the next test shows for absent hardware.
		if (up.port.type != PORT_UNKNOWN)
			up.port.ops->release_port(&up.port);
	}
}

TEST_F(port_8250_test, probe_side_effects_natsemi_clock_caps_warning_and_region)
{
	{
		uart16550_chip c;
		c.natsemi = true;
		uart16550_model uart(kBase, 1, c);
		make_port(PORT_UNKNOWN);
		up.port.ops->config_port(&up.port, UART_CONFIG_TYPE | UART_CONFIG_IRQ);
		// The probe raises the clock eightfold: make_port gave 1843200, and 8 * 1843200 =
		// 14745600.
		EXPECT_EQ(up.port.uartclk, 14745600u);
		EXPECT_EQ(uart.bank2_mcr & 0x30, 0x10) << "high-speed mode";
		EXPECT_EQ(up.port.irq, 0u) << "nothing detects the line: polled";
		up.port.ops->release_port(&up.port);
	}
	{
		uart16550_chip c;
		c.efr_dlab = c.fifo64 = true;
		uart16550_model uart(kBase, 1, c);
		make_port(PORT_UNKNOWN);
		up.port.ops->config_port(&up.port, UART_CONFIG_TYPE);
		// The two masks differ in 0x00040000 alone, one capability the table lists and the probe
		// did not see. The chip is like the "stuck EFR, 64-byte mode" row, but fifo_depth keeps
		// its default.
		EXPECT_TRUE(log.contains("detected caps 00000100 should be 00040100"));
		// The region stays taken while the port is configured.
		EXPECT_EQ(up.port.ops->request_port(&up.port), -EBUSY);
		up.port.ops->release_port(&up.port);
		// Success after the release shows that the -EBUSY came from the configured port's own
		// claim. This call takes the region again, hence the second release.
		EXPECT_EQ(up.port.ops->request_port(&up.port), 0);
		up.port.ops->release_port(&up.port);
	}
	{
		// No hardware: the region goes back.
		uart16550_chip c;
		c.absent = true;
		uart16550_model uart(kBase, 1, c);
		make_port(PORT_UNKNOWN);
		up.port.ops->config_port(&up.port, UART_CONFIG_TYPE);
		EXPECT_EQ(up.port.ops->request_port(&up.port), 0);
		up.port.ops->release_port(&up.port);
	}
}

TEST_F(port_8250_test, startup_on_absent_hardware_fails_unless_presence_is_not_checked)
{
	uart16550_chip c;
	c.absent = true;
	uart16550_model uart(kBase, 1, c);
	// The type is preset, so the missing chip has to be noticed by startup itself and not by the
	// type probe.
	make_port(PORT_16550A);
	EXPECT_EQ(up.port.ops->startup(&up.port), -ENODEV);
	EXPECT_TRUE(log.contains("LSR safety check engaged!"));

	make_port(PORT_16550A, 1843200, UPF_SKIP_PRESENCE);
	EXPECT_EQ(up.port.ops->startup(&up.port), 0);
}

TEST_F(port_8250_test, startup_leaves_reception_enabled_for_set_termios)
{
	uart16550_model uart(kBase);
	make_port(PORT_16550A);
	up.port.irq = 5;
	ASSERT_EQ(up.port.ops->startup(&up.port), 0);
	// This is the driver's copy, with receive data (0x01) and line status (0x04) enabled. The
	// chip's own register is compared only after set_speed.
	EXPECT_EQ(up.ier, 0x05);
	EXPECT_EQ(uart.lcr, 0x03);
	EXPECT_EQ(uart.mcr & 0x08, 0x08) << "OUT2 gates the interrupt";
	EXPECT_EQ(up.bugs & (UART_BUG_THRE | UART_BUG_TXEN), 0) << "the model re-raises THRE";
	set_speed(115200);
	EXPECT_EQ(uart.ier, 0x05);
	up.port.ops->shutdown(&up.port);
	EXPECT_EQ(uart.ier, 0);
	EXPECT_EQ(uart.mcr & 0x08, 0);
}

TEST_F(port_8250_test, divisors_and_fifo_triggers_follow_the_speed)
{
	uart16550_model uart(kBase);
	make_port(PORT_16550A, 1843200, UPF_FIXED_TYPE);
	up.fcr = 0x81;
	// The divisor is clock / 16 / baud: 1843200 / 16 / 9600 = 12, and for 1200 it is 96. In the
	// FCR, 0x81 becomes 0x01 at the lower speed: the trigger bits go and the FIFO enable bit
	// stays.
	set_speed(9600);
	EXPECT_EQ(uart.divisor(), 12u);
	EXPECT_EQ(uart.fcr, 0x81) << "2400 and above keep the table's trigger";
	EXPECT_EQ(uart.lcr, 0x13) << "8 bits, even-parity bit set as parity is off";
	set_speed(1200);
	EXPECT_EQ(uart.divisor(), 96u);
	EXPECT_EQ(uart.fcr, 0x01) << "below 2400 the FIFO interrupts on each character";

	// The erratum: a divisor with low byte 0 is programmed one higher.
	make_port(PORT_16550A, 16 * 256 * 9600);
	// The clock is 16 * 256 * 9600, so 9600 baud needs exactly 256 = 0x0100, whose low byte is 0.
	// With the flag the latch gets 0x0101; clearing it on the same port gives the plain value.
	up.bugs = UART_BUG_QUOT;
	set_speed(9600);
	EXPECT_EQ(uart.divisor(), 0x0101u);
	up.bugs = 0;
	set_speed(9600);
	EXPECT_EQ(uart.divisor(), 0x0100u);
}

// A count is rounded down to one of the 16550A's levels 1, 4, 8 and 14, held in the top two FCR
// bits. Asking for 10 picks 8, level index 2, so the FCR is 2 << 6 | 0x01 = 0x81. A count of 0
// gives the lowest level and 255 the highest.
TEST_F(port_8250_test, receive_trigger_setting_from_a_character_count)
{
	uart16550_model uart(kBase);
	make_port(PORT_16550A, 1843200, UPF_FIXED_TYPE);
	up.fcr = 0x01;
	const struct {
		unsigned char bytes;
		unsigned char fcr;
		int read_back;
	} cases[] = {{10, 0x81, 8}, {0, 0x01, 1}, {4, 0x41, 4}, {14, 0xc1, 14}, {255, 0xc1, 14}};
	// The cases share one port, so going from 10 to 0 also shows that old trigger bits are
	// replaced and not merely added to.
	for (const auto &c : cases) {
		ASSERT_EQ(serial8250_set_rx_trig_bytes(&up, c.bytes), 0);
		EXPECT_EQ(uart.fcr, c.fcr) << (int)c.bytes;
		EXPECT_EQ(serial8250_get_rx_trig_bytes(&up), c.read_back);
	}
	make_port(PORT_16550, 1843200, UPF_FIXED_TYPE);
	EXPECT_EQ(serial8250_set_rx_trig_bytes(&up, 10), -EINVAL) << "no FIFO";
	make_port(PORT_16550A_FSL64, 1843200, UPF_FIXED_TYPE);
	EXPECT_EQ(serial8250_get_rx_trig_bytes(&up), -EOPNOTSUPP) << "no trigger counts";
}

// No model is needed, as only the numbers are judged. Each refused row spoils one field of the
// accepted first row; 9599 is just under 9600.
TEST_F(port_8250_test, verify_port_rejects_unusable_settings)
{
	make_port(PORT_16550A);
	const struct {
		int irq, type, baud_base, expect;
	} cases[] = {
		{4, PORT_16550A, 115200, 0}, {-1, PORT_16550A, 115200, -EINVAL}, {4, PORT_16550A, 9599, -EINVAL},
		{4, PORT_CIRRUS, 115200, -EINVAL}, {4, PORT_STARTECH, 115200, -EINVAL}, {4, 122, 115200, -EINVAL},
		{1 << 20, PORT_16550A, 115200, -EINVAL},
	};
	for (const auto &c : cases) {
		struct serial_struct ss = {};
		ss.irq = c.irq;
		ss.type = c.type;
		ss.baud_base = c.baud_base;
		EXPECT_EQ(up.port.ops->verify_port(&up.port, &ss), c.expect) << c.irq << " " << c.type << " " << c.baud_base;
	}
}

// Gives the port a transmit ring and a tty port held inside the fixture. A test calls attach after
// make_port, which would otherwise clear the link to the state.
struct port_8250_ring_test : port_8250_test {
	struct uart_state state = {};
	u8 ring[UART_XMIT_SIZE] = {};

	// Keeps TearDown from destroying a tty port that was never initialised, should a test stop
	// before attach.
	bool attached = false;

	void attach()
	{
		tty_port_init(&state.port);
		state.xmit.buf = ring;
		state.uart_port = &up.port;
		up.port.state = &state;
		attached = true;
	}
	// Received characters queue the port's flip work: it must not outlive the port.
	void TearDown() override
	{
		if (attached)
			tty_port_destroy(&state.port);
	}
	// The mask wraps the head, so after index UART_XMIT_SIZE - 1 comes 0; this needs a size that
	// is a power of two. The tail is not looked at, so the string must fit in the free space.
	void queue(const char *s)
	{
		for (; *s; s++) {
			ring[state.xmit.head] = (u8)*s;
			state.xmit.head = (state.xmit.head + 1) & (UART_XMIT_SIZE - 1);
		}
	}
};

TEST_F(port_8250_ring_test, transmit_sends_a_load_per_event_and_stops_when_empty)
{
	uart16550_model uart(kBase);
	make_port(PORT_16550A, 1843200, UPF_FIXED_TYPE);
	attach();
	up.tx_loadsz = 4;
	queue("hello, world");
	up.port.ops->start_tx(&up.port);
	EXPECT_EQ(uart.ier & 0x02, 0x02);
	// The interrupt cause is passed in by hand: 0x02 is transmitter empty, 0x01 none pending. With
	// a load of 4 the twelve characters leave in three events, "hell", "o, w" and "orld".
	EXPECT_EQ(serial8250_handle_irq(&up.port, 0x02), 1);
	EXPECT_EQ(uart.tx, "hell");
	serial8250_handle_irq(&up.port, 0x02);
	serial8250_handle_irq(&up.port, 0x02);
	EXPECT_EQ(uart.tx, "hello, world");
	EXPECT_EQ(uart.ier & 0x02, 0) << "an empty ring stops the THRE interrupt";
	EXPECT_EQ(up.port.icount.tx, 12u);
	EXPECT_EQ(serial8250_handle_irq(&up.port, 0x01), 0) << "no interrupt pending";
}

TEST_F(port_8250_ring_test, console_bursts_carry_the_carriage_return_over)
{
	uart16550_model uart(kBase);
	make_port(PORT_16550A, 1843200, UPF_FIXED_TYPE);
	attach();
	up.fcr = 0x81;
	up.tx_loadsz = 4;
	// Startup is not run here, so the driver's copy and the chip's register are set by hand to
	// agree; the check after the burst expects 0x05 back.
	up.ier = 0x05;
	uart.ier = 0x05;

	// Polled one by one while the line is not open.
	serial8250_console_output(&up, "ab\n", 3);
	EXPECT_EQ(uart.tx_marked, "|a|b|\r|\n|");

	state.port.iflags |= 1ul << TTY_PORT_INITIALIZED;
	uart.tx_marked.clear();
	// The newline grows to two characters, so seven become eight and fill two loads of 4. The
	// first load ends right after the carriage return, and the line feed must open the second.
	serial8250_console_output(&up, "abc\ndef", 7);
	EXPECT_EQ(uart.tx_marked, "|abc\r|\ndef|");
	EXPECT_EQ(uart.ier, 0x05) << "interrupts restored";

	// Console flow control never uses the FIFO.
	up.port.flags |= UPF_CONS_FLOW;
	uart.tx_marked.clear();
	serial8250_console_output(&up, "ab", 2);
	EXPECT_EQ(uart.tx_marked, "|a|b|");
	// The bit was set without a real open, so it is taken off again before TearDown destroys the
	// tty port.
	state.port.iflags &= ~(1ul << TTY_PORT_INITIALIZED);
}

TEST_F(port_8250_test, console_prepare_takes_options_or_the_programmed_speed)
{
	struct console co = {};
	const struct {
		const char *options;
		bool probe;
		unsigned int divisor_before, divisor_after;
	} cases[] = {
		{nullptr, true, 12, 12},    // 1843200 / 16 / 12 = 9600
		{nullptr, true, 6, 6},      // 19200 kept
		{nullptr, true, 0, 12},     // an unprogrammed latch keeps 9600
		{nullptr, false, 6, 12},    // no probe: 9600
		{"115200n8", true, 12, 1},
	};
	for (const auto &c : cases) {
		uart16550_model uart(kBase);
		// Only the low latch byte is set, so the starting divisors stay below 256. Options win
		// over the probe: "115200n8" gives 1843200 / 16 / 115200 = 1 although the latch held 12.
		uart.dll = (unsigned char)c.divisor_before;
		make_port(PORT_16550A, 1843200, UPF_FIXED_TYPE);
		up.port.cons = &co;
		EXPECT_EQ(serial8250_console_prepare(&up, c.options, c.probe), 0);
		EXPECT_EQ(uart.divisor(), c.divisor_after) << (c.options ? c.options : "-") << " " << c.divisor_before;
	}
	make_port(PORT_16550A);
	// The last model is gone by now, so prepare has to return before it touches a register.
	up.port.membase = nullptr;
	EXPECT_EQ(serial8250_console_prepare(&up, nullptr, true), -ENODEV);
}

} // namespace

namespace {

// A break on a Freescale UART is reported once per character time; each
// report takes two interrupts, the second only draining the data register.
TEST_F(port_8250_ring_test, freescale_break_handling_alternates)
{
	uart16550_model uart(kBase);
	make_port(PORT_16550, 1843200, UPF_FIXED_TYPE);
	attach();
	up.port.handle_irq = fsl8250_handle_irq;
	// Set by hand, as no set_termios call is made; the mask includes the break bit 0x10.
	up.port.read_status_mask = 0x33;
	up.ier = 0x05;
	uart.ier = 0x05;

	// The saved break flag tells the two interrupts apart, and the second clears it. The second
	// round shows the cycle starts afresh: four interrupts count two breaks.
	for (int round = 1; round <= 2; round++) {
		uart.break_on = true;
		unsigned int lsr_reads = uart.lsr_reads, rx_reads = uart.rx_reads;
		EXPECT_EQ(up.port.handle_irq(&up.port), 1);
		EXPECT_GT(uart.lsr_reads, lsr_reads);
		EXPECT_EQ(up.port.icount.brk, (u32)round) << "a break character inserted";
		EXPECT_TRUE(up.lsr_saved_flags & 0x10) << "the break is remembered";

		uart.break_on = true;
		lsr_reads = uart.lsr_reads;
		rx_reads = uart.rx_reads;
		EXPECT_EQ(up.port.handle_irq(&up.port), 1);
		EXPECT_EQ(uart.lsr_reads, lsr_reads) << "LSR not read";
		EXPECT_EQ(uart.rx_reads, rx_reads + 1) << "the data register read once";
		EXPECT_FALSE(up.lsr_saved_flags & 0x10) << "and the break forgotten";
		EXPECT_EQ(up.port.icount.brk, (u32)round);
	}

	// A valid character after the break is received normally.
	uart.rx.push_back('x');
	EXPECT_EQ(up.port.handle_irq(&up.port), 1);
	// Two break characters and 'x' make 3; the draining reads are not counted.
	EXPECT_EQ(up.port.icount.rx, 3u);
	EXPECT_EQ(up.port.icount.brk, 2u);
	uart.ier = 0;
	EXPECT_EQ(up.port.handle_irq(&up.port), 0) << "nothing pending";
}

} // namespace

namespace {

// Does nothing, so reception stays off once the handler stops it and the test sees the handler's
// effect alone.
void backoff_noop(struct work_struct *) {}

// An overrun on a Freescale UART stops reception for the back-off time; one
// seen while reception is already off only starts the time again.
TEST_F(port_8250_ring_test, freescale_overrun_backs_reception_off)
{
	uart16550_model uart(kBase);
	make_port(PORT_16550A, 1843200, UPF_FIXED_TYPE);
	attach();
	up.port.handle_irq = fsl8250_handle_irq;
	up.overrun_backoff_time_ms = 50;
	// The handler schedules this work on an overrun, so it must be initialised before the first
	// interrupt.
	INIT_DELAYED_WORK(&up.overrun_backoff, backoff_noop);
	up.ier = 0x05;
	uart.ier = 0x05;

	uart.line_errors = 0x02;
	uart.rx.push_back('a');
	EXPECT_EQ(up.port.handle_irq(&up.port), 1);
	EXPECT_EQ(up.port.icount.overrun, 1u);
	EXPECT_EQ(uart.ier & 0x05, 0) << "reception stopped";
	EXPECT_TRUE(delayed_work_pending(&up.overrun_backoff));

	// Reception is off; the transmitter's interrupt brings the next overrun in.
	uart.line_errors = 0x02;
	// With no interrupt enabled the handler would find nothing pending and never reach the
	// overrun.
	uart.ier = 0x02;
	uart.thre_pending = true;
	EXPECT_EQ(up.port.handle_irq(&up.port), 1);
	EXPECT_TRUE(delayed_work_pending(&up.overrun_backoff)) << "the pause starts again";
	EXPECT_EQ(uart.ier & 0x05, 0);
	// Cancelled so that the last check speaks only for the third overrun, and so that no timer
	// outlives the fixture.
	cancel_delayed_work_sync(&up.overrun_backoff);

	// Without a back-off time an overrun only counts.
	up.overrun_backoff_time_ms = 0;
	up.ier = 0x05;
	uart.ier = 0x05;
	uart.line_errors = 0x02;
	uart.rx.push_back('b');
	EXPECT_EQ(up.port.handle_irq(&up.port), 1);
	EXPECT_EQ(uart.ier & 0x05, 0x05) << "reception stays on";
	EXPECT_FALSE(delayed_work_pending(&up.overrun_backoff));
}

} // namespace

// RS-485 through RTS: the line turns to transmit before the first byte and
// back to receive the delay after the last byte has left; RTS must change
// between the two, and switching the mode off drops the state.
constexpr int kMcrRts = 0x02; // the modem control register's RTS bit

TEST_F(port_8250_ring_test, rs485_emulation_turns_the_line_around_each_transmission)
{
	uart16550_model uart(kBase);
	make_port(PORT_16550A, 1843200, UPF_FIXED_TYPE);
	attach();
	up.rs485_start_tx = serial8250_em485_start_tx;
	up.rs485_stop_tx = serial8250_em485_stop_tx;

	struct serial_rs485 both = {};
	both.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND;
	// With both flags set, RTS would have the same level in both directions. The call corrects the
	// caller's structure, keeping the send flag and dropping the other.
	ASSERT_EQ(serial8250_em485_config(&up.port, nullptr, &both), 0);
	EXPECT_EQ(both.flags & (SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND), (u32)SER_RS485_RTS_ON_SEND)
		<< "RTS high on send, low after";
	up.port.rs485 = both;
	up.port.rs485.delay_rts_after_send = 5;
	// The second call applies the corrected flags together with the 5 ms delay.
	ASSERT_EQ(serial8250_em485_config(&up.port, nullptr, &up.port.rs485), 0);
	ASSERT_NE(up.em485, nullptr);
	EXPECT_EQ(uart.mcr & kMcrRts, 0) << "receiving";

	queue("ab");
	up.port.ops->start_tx(&up.port);
	EXPECT_EQ(uart.mcr & kMcrRts, kMcrRts) << "transmitting";
	serial8250_handle_irq(&up.port, 0x02);
	EXPECT_EQ(uart.tx, "ab");
	EXPECT_EQ(uart.mcr & kMcrRts, kMcrRts) << "still the delay after send";
	// One tick is 10 ms, which is past the 5 ms delay.
	ktest_tick(1);
	EXPECT_EQ(uart.mcr & kMcrRts, 0) << "back to receive after 5 ms";

	struct serial_rs485 off = {};
	ASSERT_EQ(serial8250_em485_config(&up.port, nullptr, &off), 0);
	EXPECT_EQ(up.em485, nullptr);
}

// A clock change on a line nobody has open only records the clock: the
// divisor is worked out when the line is next set up.
TEST_F(port_8250_ring_test, a_clock_change_without_a_terminal_only_records_the_clock)
{
	uart16550_model uart(kBase);
	make_port(PORT_16550A, 1843200, UPF_FIXED_TYPE);
	attach();
	set_speed(9600);
	unsigned char dll = uart.dll, dlm = uart.dlm;
	// The clock doubles, so a recalculated divisor for 9600 would be 24 and not 12; unchanged
	// latch bytes show that nothing was reprogrammed.
	serial8250_update_uartclk(&up.port, 3686400);
	EXPECT_EQ(up.port.uartclk, 3686400u);
	EXPECT_EQ(uart.dll, dll);
	EXPECT_EQ(uart.dlm, dlm);
}
