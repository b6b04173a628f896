// The eSPI controller driver over the register model: probe and register
// set-up, the clock divider, the one-transaction message with receive skip
// and dual receive, the FIFO feeding through the interrupt, byte swapping
// of LSB-first words, and the message checks and time-out.
#include "espi_test.h"

#include <vector>

using namespace espitest;

namespace {

// Base address and interrupt source given to the register model; the address matches the node
// probed in SetUp(), 0xe0000000 plus 0x7000.
constexpr unsigned long espi_base = 0xe0007000;
constexpr unsigned int espi_source = 59;

constexpr u32 CSMODE_DIV16 = 1u << 28;
// The divider is four times pm + 1, and sixteen times that when CSMODE_DIV16 is set. With the 400
// MHz input, pm 3 gives 400 / 16 = 25 MHz.
inline u32 csmode_pm(u32 v) { return (v >> 24) & 0xf; }
// The field holds the word length less one: 7 for 8 bits, 11 for 12 bits.
inline u32 csmode_len(u32 v) { return (v >> 16) & 0xf; }

// Answers each received byte with the next value of a counter.
struct counting_slave : spi_test_slave {
	// Wraps after 255, so a read of up to 256 bytes has no repeated value and a lost or reordered
	// byte shows up.
	u8 next = 0;
	std::vector<u8> got;
	unsigned int selects = 0;
	void exchange(const u8 *tx, u8 *rx, unsigned int len) override
	{
		for (unsigned int i = 0; i < len; i++) {
			// Either direction may be absent. The counter advances only for bytes that are
			// answered, so bytes that are only sent do not shift the sequence.
			if (tx)
				got.push_back(tx[i]);
			if (rx)
				rx[i] = next++;
		}
	}
	// Counting deselections counts the transactions the slave has seen to their end.
	void deselect() override { selects++; }
};

struct echo_counting_slave : spi_echo_slave {
	unsigned int selects = 0;
	void deselect() override { selects++; }
};

// Every test starts with the controller already probed, so the model's write log begins with the
// probe's register writes and tests compare against its end or against a count taken earlier.
struct Espi : EspiTest {
	void SetUp() override
	{
		EspiTest::SetUp();
		probe("/soc@e0000000/spi@7000", espi_base, espi_source);
	}

	// The interrupt mask of the last transaction (SPIM is cleared after each).
	u32 last_mask() const
	{
		// The last write is the one that masks the interrupts again, so the one before it is the
		// mask the transaction ran with. With fewer than two writes there is no such value and 0
		// is returned.
		auto v = espi->writes_to(espi_model::SPIM);
		return v.size() >= 2 ? v[v.size() - 2] : 0;
	}

	// A message of the given transfers, run synchronously; its status.
	int sync(std::vector<struct spi_transfer> &xfers, struct spi_device *spi, struct spi_message *out = nullptr)
	{
		struct spi_message m;
		int ret = 0;

		spi_message_init(&m);
		for (auto &t : xfers)
			spi_message_add_tail(&t, &m);
		run([&] { ret = spi_sync(spi, &m); });
		// This is a plain copy of a local message: its list pointers still refer to the local, so
		// callers may read only plain fields such as actual_length.
		if (out)
			*out = m;
		return ret;
	}
};

TEST_F(Espi, probe_programs_the_chip_selects_and_the_limits)
{
	struct spi_controller *ctlr = controller();
	ASSERT_NE(ctlr, nullptr);
	EXPECT_EQ(ctlr->mode_bits, 0x42fu);
	// Bit n - 1 stands for n-bit words, so bits 3 to 15 mean word sizes of 4 to 16 bits.
	EXPECT_EQ(ctlr->bits_per_word_mask, 0xfff8u);
	EXPECT_EQ(ctlr->num_chipselect, 4);
	EXPECT_EQ(ctlr->min_speed_hz, 390625u) << "400 MHz / 1024";
	// The smallest divider is 4, and 400 MHz / 4 is 100 MHz; the largest is 4 * 16 * 16 = 1024.
	EXPECT_EQ(ctlr->max_speed_hz, 100000000u);
	EXPECT_EQ(spi_max_message_size(device(0)), 65536u);

	// Registers cleared, chip selects 0 and 1 set up (4 lies beyond), then the controller enabled.
	std::vector<std::pair<u32, u32>> init(espi->writes.begin(), espi->writes.begin() + 7);
	std::vector<std::pair<u32, u32>> want = {
		{espi_model::SPMODE, 0},          {espi_model::SPIM, 0},
		{espi_model::SPCOM, 0},           {espi_model::SPIE, 0xffffffff},
		{espi_model::SPMODE0, 0x100008 | 1 << 12 | 2 << 8},
		{espi_model::SPMODE0 + 4, 0x100008}, {espi_model::SPMODE, 0x8000040f},
	};
	// The comparison covers order as well as values: the enabling write to SPMODE has to come
	// after both chip selects are programmed.
	EXPECT_EQ(init, want);
	EXPECT_TRUE(logged("cs=0, init_csmode=0x101208"));
	EXPECT_TRUE(logged("cs=1, init_csmode=0x100008"));
	EXPECT_FALSE(logged("cs=4"));
	EXPECT_TRUE(logged("irq = "));
	EXPECT_NE(device(0), nullptr);
	EXPECT_NE(device(1), nullptr);
	// Four chip selects are numbered 0 to 3, so the child at 4 gets neither a mode register write
	// nor a device.
	EXPECT_EQ(device(4), nullptr);
}

TEST_F(Espi, probe_refuses_bad_nodes)
{
	struct {
		const char *path;
		unsigned long base;
		const char *message;
	} cases[] = {
		{"/soc@e0000000/spi@8000", 0xe0008000, "mode property is not supported on ESPI!"},
		{"/soc@e0000000/spi@9000", 0xe0009000, "No 'fsl,espi-num-chipselects' property"},
		{"/soc@e0000000/spi@a000", 0xe000a000, nullptr},
		{"/soc@e0000000/spi@b000", 0xe000b000, nullptr},
	};
	for (auto &c : cases) {
		log.clear();
		// Each node gets a fresh model, so its write log covers that probe alone. The device is
		// destroyed at the end of the pass, before the model goes out of scope.
		espi_model other(c.base, pic.get(), 60);
		struct platform_device *bad = of_platform_device_create(oftest::node_at(c.path), nullptr, nullptr);
		// Creating the platform device succeeds even when the probe fails; the refusal shows in
		// the missing driver and in the logged error -22, which is -EINVAL.
		ASSERT_NE(bad, nullptr) << c.path;
		EXPECT_EQ(bad->dev.driver, nullptr) << c.path;
		EXPECT_TRUE(logged(std::string("fsl_espi: probe of ") + dev_name(&bad->dev) + " failed with error -22"))
			<< c.path;
		if (c.message)
			EXPECT_TRUE(logged(c.message)) << c.path;
		EXPECT_TRUE(other.writes.empty()) << "nothing touched the registers: " << c.path;
		of_platform_device_destroy(&bad->dev, nullptr);
	}
}

TEST_F(Espi, clock_divider_from_the_bus_frequency)
{
	struct spi_device *flash = device(0);
	ASSERT_NE(flash, nullptr);
	struct {
		u32 hz;
		bool div16;
		// The divider is rounded up so the clock never exceeds the request. 6 MHz does not fit the
		// plain range, whose largest divider is 64, so the divide by 16 is used: 400 / 6 is about
		// 66.7, and the next step of 64 is 128, giving pm 1 and 3.125 MHz. 1 MHz needs 400,
		// rounded to 448, so pm is 6.
		u32 pm;
	} cases[] = {
		{25000000, false, 3},  {100000000, false, 0}, {6250000, false, 15},
		{6000000, true, 1},    {1000000, true, 6},    {390625, true, 15},
	};
	echo_counting_slave slave;
	espi->slaves[0] = &slave;
	u8 buf[2] = {1, 2};
	for (auto &c : cases) {
		std::vector<struct spi_transfer> x(1);
		x[0].tx_buf = buf;
		x[0].len = 2;
		x[0].speed_hz = c.hz;
		ASSERT_EQ(sync(x, flash), 0) << c.hz;
		u32 mode = espi->transactions.back().csmode;
		EXPECT_EQ((mode & CSMODE_DIV16) != 0, c.div16) << c.hz;
		EXPECT_EQ(csmode_pm(mode), c.pm) << c.hz;
		EXPECT_EQ(csmode_len(mode), 7u) << "8-bit words";
		// Only the clock and length fields may change for a transfer; the low half is still what
		// the probe programmed in 0x101208.
		EXPECT_EQ(mode & 0x0000ffff, 0x1208u) << "delays and clock gap kept";
		EXPECT_TRUE(mode & (1u << 20)) << "chip-select polarity kept";
	}
	// Below the minimum the core refuses the transfer; nothing reaches the wire.
	size_t before = espi->transactions.size();
	std::vector<struct spi_transfer> slow(1);
	slow[0].tx_buf = buf;
	slow[0].len = 2;
	slow[0].speed_hz = 390624;
	EXPECT_EQ(sync(slow, flash), -EINVAL);
	EXPECT_EQ(espi->transactions.size(), before);

	// The mode register is written only when it changes.
	size_t writes = espi->writes_to(espi_model::SPMODE0).size();
	for (int i = 0; i < 2; i++) {
		std::vector<struct spi_transfer> x(1);
		x[0].tx_buf = buf;
		x[0].len = 2;
		x[0].speed_hz = 25000000;
		ASSERT_EQ(sync(x, flash), 0);
	}
	EXPECT_EQ(espi->writes_to(espi_model::SPMODE0).size(), writes + 1);
}

TEST_F(Espi, set_up_maps_the_mode_bits)
{
	struct spi_device *gadget = device(1);
	ASSERT_NE(gadget, nullptr);
	u32 mode = espi->csmode[1];
	// The shift leaves the top three bits: polarity, phase and bit reversal. Mode 0 with MSB first
	// sets just the lowest, mode 3 with LSB first the upper two, hence 0x6 below.
	EXPECT_EQ(mode >> 29, 0x1u) << "mode 0, MSB first: only the reverse bit";
	EXPECT_TRUE(mode & CSMODE_DIV16) << "1 MHz";
	EXPECT_EQ(csmode_pm(mode), 6u);

	gadget->mode = SPI_MODE_3 | SPI_LSB_FIRST | SPI_LOOP;
	ASSERT_EQ(spi_setup(gadget), 0);
	EXPECT_EQ(espi->csmode[1] >> 29, 0x6u) << "polarity and phase, LSB first";
	EXPECT_TRUE(espi->spmode & (1u << 30)) << "loop-back";
	gadget->mode = SPI_MODE_0;
	ASSERT_EQ(spi_setup(gadget), 0);
	EXPECT_FALSE(espi->spmode & (1u << 30));
	// Back to exactly the value the probe wrote, so turning loop-back off disturbs no other bit.
	EXPECT_EQ(espi->spmode, 0x8000040fu);

	// A device clock below the controller's range cannot be divided down to.
	gadget->max_speed_hz = 100000;
	// 100 kHz lies under the 390625 Hz minimum. The clock is put back afterwards, and set-up has
	// to succeed again.
	EXPECT_EQ(spi_setup(gadget), -EINVAL);
	gadget->max_speed_hz = 1000000;
	ASSERT_EQ(spi_setup(gadget), 0);
}

TEST_F(Espi, dual_read_after_a_command_runs_in_receive_skip)
{
	struct spi_device *flash = device(0);
	ASSERT_NE(flash, nullptr);
	ASSERT_TRUE(flash->mode & SPI_RX_DUAL);
	echo_counting_slave slave;
	espi->slaves[0] = &slave;
	u8 cmd[4] = {0x3b, 0x00, 0x10, 0x20}, data[4] = {};
	std::vector<struct spi_transfer> x(2);
	x[0].tx_buf = cmd;
	x[0].len = 4;
	x[1].rx_buf = data;
	x[1].len = 4;
	x[1].rx_nbits = SPI_NBITS_DUAL;
	struct spi_message m;
	ASSERT_EQ(sync(x, flash, &m), 0);
	EXPECT_EQ(m.actual_length, 8u);

	ASSERT_EQ(espi->transactions.size(), 1u);
	const auto &t = espi->transactions[0];
	// The command register holds the chip select from bit 30, the dual flag at bit 28, the skip
	// count from bit 16 and the total length less one at the bottom: 4 + 4 bytes give 7.
	EXPECT_EQ(espi->writes_to(espi_model::SPCOM).back(), 1u << 28 | 4u << 16 | 7u) << "cs 0, dual, skip 4, 8 bytes";
	EXPECT_TRUE(t.dual);
	EXPECT_EQ(t.rxskip, 4u);
	EXPECT_EQ(t.tx, std::vector<u8>(cmd, cmd + 4)) << "the read phase sends nothing";
	EXPECT_EQ(slave.selects, 1u) << "one transaction at the slave";
	EXPECT_EQ(std::vector<u8>(data, data + 4), std::vector<u8>(cmd, cmd + 4)) << "the echo of the command";
	EXPECT_EQ(last_mask(), espi_model::SPIE_DON) << "8 bytes need no threshold";
	EXPECT_EQ(espi->spim, 0u);

	// A single-line read after a short write skips too.
	u8 single[3] = {};
	x[1].rx_buf = single;
	x[1].len = 3;
	x[1].rx_nbits = SPI_NBITS_SINGLE;
	ASSERT_EQ(sync(x, flash), 0);
	// The skip count is still 4, the dual bit is gone, and 4 + 3 bytes give a length field of 6.
	EXPECT_EQ(espi->writes_to(espi_model::SPCOM).back(), 4u << 16 | 6u);
}

TEST_F(Espi, receive_skip_only_for_a_short_write_then_a_read)
{
	struct spi_device *flash = device(0);
	ASSERT_NE(flash, nullptr);
	echo_counting_slave slave;
	espi->slaves[0] = &slave;
	std::vector<u8> out(40, 0x5a), in(8);

	// 40 bytes exceed the FIFO: no skip, and a dual read then cannot run.
	std::vector<struct spi_transfer> x(2);
	x[0].tx_buf = out.data();
	x[0].len = 40;
	x[1].rx_buf = in.data();
	x[1].len = 8;
	x[1].rx_nbits = SPI_NBITS_DUAL;
	// Dual reading depends on receive skip, so the message is refused before a transaction starts.
	// The next case changes only rx_nbits, which shows that the length alone is no error.
	EXPECT_EQ(sync(x, flash), -EINVAL);
	EXPECT_TRUE(logged("Dual output mode requires RXSKIP mode!"));
	EXPECT_TRUE(espi->transactions.empty());

	// The same single-line read runs full duplex: 48 bytes, no skip.
	x[1].rx_nbits = SPI_NBITS_SINGLE;
	ASSERT_EQ(sync(x, flash), 0);
	EXPECT_EQ(espi->writes_to(espi_model::SPCOM).back(), 47u);
	EXPECT_EQ(espi->transactions.back().tx.size(), 48u) << "zeros sent for the read";

	// 32 bytes is the longest write that skips.
	x[0].len = 32;
	x[1].rx_nbits = SPI_NBITS_DUAL;
	ASSERT_EQ(sync(x, flash), 0);
	// 32 bytes are skipped and 32 + 8 - 1 = 39 is the length field; the skip count equals the
	// limit.
	EXPECT_EQ(espi->writes_to(espi_model::SPCOM).back(), 1u << 28 | 32u << 16 | 39u);

	// Three transfers, or a write that also reads, or a read that also writes: no skip.
	u8 a[2] = {1, 2}, b[2] = {}, c[2] = {};
	std::vector<struct spi_transfer> three(3);
	three[0].tx_buf = a;
	three[0].len = 2;
	three[1].rx_buf = b;
	three[1].len = 2;
	three[2].rx_buf = c;
	three[2].len = 2;
	ASSERT_EQ(sync(three, flash), 0);
	// A skip count would appear from bit 16, so a bare length field shows that skip is off: 6 - 1
	// = 5 here, and 4 - 1 = 3 for the two duplex messages.
	EXPECT_EQ(espi->writes_to(espi_model::SPCOM).back(), 5u);
	std::vector<struct spi_transfer> duplex(2);
	duplex[0].tx_buf = a;
	duplex[0].rx_buf = b;
	duplex[0].len = 2;
	duplex[1].rx_buf = c;
	duplex[1].len = 2;
	ASSERT_EQ(sync(duplex, flash), 0);
	EXPECT_EQ(espi->writes_to(espi_model::SPCOM).back(), 3u);
	// Now the first transfer is a pure write, and it is the second one's transmit buffer that
	// rules out the skip.
	duplex[0].rx_buf = nullptr;
	duplex[1].tx_buf = a;
	ASSERT_EQ(sync(duplex, flash), 0);
	EXPECT_EQ(espi->writes_to(espi_model::SPCOM).back(), 3u);
}

TEST_F(Espi, a_message_is_one_transaction_with_the_longest_delay)
{
	struct spi_device *flash = device(0);
	ASSERT_NE(flash, nullptr);
	echo_counting_slave slave;
	espi->slaves[0] = &slave;
	std::vector<u8> a(5), b(7), c(30), ra(5), rb(7), rc(30);
	for (unsigned int i = 0; i < 5; i++)
		a[i] = (u8)(0x10 + i);
	for (unsigned int i = 0; i < 7; i++)
		b[i] = (u8)(0x20 + i);
	for (unsigned int i = 0; i < 30; i++)
		c[i] = (u8)(0x40 + i);
	std::vector<struct spi_transfer> x(3);
	x[0].tx_buf = a.data();
	x[0].rx_buf = ra.data();
	x[0].len = 5;
	x[0].delay = {4000, SPI_DELAY_UNIT_NSECS};
	x[1].tx_buf = b.data();
	x[1].len = 7;
	x[1].delay = {9, SPI_DELAY_UNIT_USECS};
	x[2].tx_buf = c.data();
	x[2].rx_buf = rc.data();
	x[2].len = 30;
	unsigned long long start = ktime_get_ns();
	struct spi_message m;
	ASSERT_EQ(sync(x, flash, &m), 0);
	unsigned long long ns = ktime_get_ns() - start;
	EXPECT_GE(ns, 9000u) << "the longest delay";
	// Delays of 4 and 9 microseconds would take at least 13 if they were added up, so staying
	// below that shows only the longest is waited for.
	EXPECT_LT(ns, 13000u) << "not the sum";
	EXPECT_EQ(m.actual_length, 42u);

	ASSERT_EQ(espi->transactions.size(), 1u);
	EXPECT_EQ(espi->writes_to(espi_model::SPCOM).back(), 41u);
	// The bytes expected on the wire are the three transmit buffers joined without a gap: 5 + 7 +
	// 30 = 42.
	std::vector<u8> wire = a;
	wire.insert(wire.end(), b.begin(), b.end());
	wire.insert(wire.end(), c.begin(), c.end());
	EXPECT_EQ(espi->transactions[0].tx, wire);
	EXPECT_EQ(slave.selects, 1u);
	// The echo answers each byte with the one before it, across the transfers of the message.
	EXPECT_EQ(ra, (std::vector<u8>{0xff, 0x10, 0x11, 0x12, 0x13}));
	// The third transfer begins at wire index 12 and the echo is one byte behind, so its data
	// starts at index 11 with 0x26, the last byte of the second transfer.
	EXPECT_EQ(rc, std::vector<u8>(wire.begin() + 11, wire.begin() + 41));
	EXPECT_EQ(last_mask(), espi_model::SPIE_DON | espi_model::SPIE_RXT)
		<< "42 bytes to receive";
}

TEST_F(Espi, a_long_read_is_drained_at_the_receive_threshold)
{
	struct spi_device *flash = device(0);
	ASSERT_NE(flash, nullptr);
	counting_slave slave;
	espi->slaves[0] = &slave;
	std::vector<u8> in(100);
	std::vector<struct spi_transfer> x(1);
	x[0].rx_buf = in.data();
	x[0].len = 100;
	ASSERT_EQ(sync(x, flash), 0);
	// Data lost or taken twice while the FIFO is drained in several interrupts would break the
	// count at the first wrong byte.
	for (unsigned int i = 0; i < 100; i++)
		ASSERT_EQ(in[i], (u8)i) << i;
	EXPECT_EQ(last_mask(), espi_model::SPIE_DON | espi_model::SPIE_RXT);
	EXPECT_GE(espi->interrupts, 4u) << "three threshold interrupts and the done";
	// With no transmit buffer the controller still clocks out a byte for each one read, so the
	// slave sees 100 zeros.
	EXPECT_EQ(slave.got, std::vector<u8>(100, 0)) << "zeros sent";
	EXPECT_TRUE(espi->rxf.empty());
	// Neither of the driver's complaints at the end of a transaction may appear: data left in a
	// FIFO, or a done event that is not set.
	EXPECT_FALSE(logged("aren't empty"));
	EXPECT_FALSE(logged("isn't set"));
	// 32-bit FIFO accesses throughout: 100 is a multiple of 4.
	for (int w : espi->tx_widths)
		ASSERT_EQ(w, 4);
	for (int w : espi->rx_widths)
		ASSERT_EQ(w, 4);
	EXPECT_EQ(espi->rx_widths.size(), 25u);
}

TEST_F(Espi, lsb_first_words_are_swapped_within_16_bits)
{
	struct spi_device *gadget = device(1);
	ASSERT_NE(gadget, nullptr);
	echo_counting_slave slave;
	espi->slaves[1] = &slave;
	gadget->mode |= SPI_LSB_FIRST;
	gadget->bits_per_word = 12;
	ASSERT_EQ(spi_setup(gadget), 0);
	u8 out[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, in[6] = {};
	std::vector<struct spi_transfer> x(2);
	x[0].tx_buf = out;
	x[0].len = 6;
	x[1].rx_buf = in;
	x[1].len = 6;
	ASSERT_EQ(sync(x, gadget), 0);
	EXPECT_EQ(csmode_len(espi->transactions.back().csmode), 11u);
	// Each 12-bit word takes two bytes, and the bytes change places within each pair, not across
	// the whole 32-bit access: 01 02 03 04 goes out as 02 01 04 03.
	EXPECT_EQ(espi->transactions.back().tx, (std::vector<u8>{0x02, 0x01, 0x04, 0x03, 0x06, 0x05}));
	EXPECT_EQ(espi->tx_widths, (std::vector<int>{4, 2})) << "a word, then a swapped half";
	EXPECT_EQ(std::vector<u8>(in, in + 6), std::vector<u8>(out, out + 6)) << "swapped back on receive";
	// The six bytes of the write are skipped on receive, so only the read's six are fetched, again
	// as four and then two.
	EXPECT_EQ(espi->rx_widths, (std::vector<int>{4, 2}));

	// An 8-bit LSB-first device is not swapped; one odd byte goes 8 bits wide.
	gadget->bits_per_word = 8;
	ASSERT_EQ(spi_setup(gadget), 0);
	// The log of access widths keeps growing across messages, so it is emptied for the 5-byte
	// transfer to show just its own 4 and 1.
	espi->tx_widths.clear();
	std::vector<struct spi_transfer> y(1);
	y[0].tx_buf = out;
	y[0].len = 5;
	ASSERT_EQ(sync(y, gadget), 0);
	EXPECT_EQ(espi->transactions.back().tx, std::vector<u8>(out, out + 5));
	EXPECT_EQ(espi->tx_widths, (std::vector<int>{4, 1}));
	gadget->mode &= ~SPI_LSB_FIRST;
	ASSERT_EQ(spi_setup(gadget), 0);
}

TEST_F(Espi, messages_the_controller_cannot_run_are_refused)
{
	struct spi_device *gadget = device(1);
	ASSERT_NE(gadget, nullptr);
	echo_counting_slave slave;
	espi->slaves[1] = &slave;
	// Both transfers may point at the same buffer because they only read from it; it must cover
	// the longest, 65535 bytes.
	std::vector<u8> big(65537);

	// 65536 bytes is the longest transaction.
	std::vector<struct spi_transfer> x(2);
	x[0].tx_buf = big.data();
	x[0].len = 65535;
	x[1].tx_buf = big.data();
	x[1].len = 2;
	struct spi_message m;
	EXPECT_EQ(sync(x, gadget, &m), -EMSGSIZE);
	// The limit applies to the sum over the message: 65535 + 2 is one byte too many, although each
	// transfer would fit by itself. With 65535 + 1 the length field reaches its largest value,
	// 0xffff.
	EXPECT_TRUE(logged("message too long, size is 65537 bytes"));
	EXPECT_EQ(m.actual_length, 0u);
	EXPECT_TRUE(espi->transactions.empty());
	x[1].len = 1;
	ASSERT_EQ(sync(x, gadget, &m), 0);
	EXPECT_EQ(espi->writes_to(espi_model::SPCOM).back(), 0x4000ffffu) << "cs 1, 65536 bytes";
	EXPECT_EQ(m.actual_length, 65536u);

	// Word size or clock differing between transfers.
	u8 a[2] = {}, b[2] = {};
	// The first pass changes only the word size and the second only the clock; the other transfer
	// takes the device's 8 bits and 1 MHz, so each mismatch is refused on its own.
	for (int which = 0; which < 2; which++) {
		log.clear();
		std::vector<struct spi_transfer> mixed(2);
		mixed[0].tx_buf = a;
		mixed[0].len = 2;
		mixed[1].tx_buf = b;
		mixed[1].len = 2;
		if (which)
			mixed[1].speed_hz = 500000;
		else
			mixed[1].bits_per_word = 16;
		EXPECT_EQ(sync(mixed, gadget), -EINVAL) << which;
		EXPECT_TRUE(logged("bits_per_word/speed_hz should be the same for all transfers")) << which;
	}

	// MSB-first words other than 8 and 16 bits.
	size_t before = espi->transactions.size();
	gadget->bits_per_word = 12;
	// Set-up accepts 12 bits because the size is within the controller's mask; the refusal comes
	// only when a message with MSB-first words is run.
	ASSERT_EQ(spi_setup(gadget), 0);
	std::vector<struct spi_transfer> w(1);
	w[0].tx_buf = a;
	w[0].len = 2;
	EXPECT_EQ(sync(w, gadget), -EINVAL);
	EXPECT_TRUE(logged("MSB-first transfer not supported for wordsize 12"));
	gadget->bits_per_word = 16;
	ASSERT_EQ(spi_setup(gadget), 0);
	// The core filled in the device's 12 bits during the refused run. Clearing the field makes the
	// transfer take the device's new size of 16.
	w[0].bits_per_word = 0;
	EXPECT_EQ(sync(w, gadget), 0);
	// Only the 16-bit message reached the controller; the refused one added no transaction.
	EXPECT_EQ(espi->transactions.size(), before + 1);
	gadget->bits_per_word = 8;
	ASSERT_EQ(spi_setup(gadget), 0);
}

TEST_F(Espi, a_transaction_that_never_ends_times_out)
{
	struct spi_device *flash = device(0);
	ASSERT_NE(flash, nullptr);
	// The model now leaves the transaction unfinished, so the wait can end only through the
	// driver's time-out.
	espi->stalled = true;
	u8 buf[4] = {1, 2, 3, 4};
	std::vector<struct spi_transfer> x(1);
	x[0].tx_buf = buf;
	x[0].len = 4;
	unsigned long long start = ktime_get_ns();
	struct spi_message m;
	EXPECT_EQ(sync(x, flash, &m), -ETIMEDOUT);
	unsigned long long ms = (ktime_get_ns() - start) / 1000000;
	// 200 ticks making 2000 ms means a tick of 10 ms here; the upper bound leaves room for ten
	// more.
	EXPECT_GE(ms, 2000u) << "200 ticks";
	EXPECT_LT(ms, 2100u);
	EXPECT_TRUE(logged("Transfer timed out!"));
	EXPECT_EQ(m.actual_length, 0u);
	// The time-out path has to mask the interrupts too, just as a normal end does, before the next
	// message is started.
	EXPECT_EQ(espi->spim, 0u) << "interrupts masked again";

	espi->stalled = false;
	echo_counting_slave slave;
	espi->slaves[0] = &slave;
	// The same transfer is run again, so only the state of the controller could make this fail:
	// nothing left over from the stalled transaction may get in its way.
	EXPECT_EQ(sync(x, flash), 0) << "the next message runs";
}

} // namespace
