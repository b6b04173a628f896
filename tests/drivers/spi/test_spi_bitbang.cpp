// The bit-bang framework over a recording driver: the controller operations
// it installs, the per-device state, word sizes and clocks, the buffer
// loops with their short ends, three-wire directions and the chip-select
// timing.
#include "spi_test.h"

#include <vector>

#include <zelvo/spi/spi_bitbang.h>

using namespace spitest;

namespace {

// The driver's private area: the framework's record first, then what the test records.
struct recorder {
	// This has to stay the first member: the framework reads the controller's driver data as a
	// struct spi_bitbang, while rec() reads the same pointer as a recorder.
	struct spi_bitbang bitbang;
	struct call {
		u32 word;
		u8 bits;
		unsigned int flags;
		unsigned int nsecs;
		// Taken on entry to word_fn and on the same clock as the times in selects, so the
		// chip-select test can subtract one from the other.
		unsigned long long ns;
	};
	std::vector<call> words;
	std::vector<std::pair<int, unsigned long long>> selects; // (is_on, time)
	std::vector<bool> directions;
};

recorder *rec(struct spi_device *spi) { return (recorder *)spi_controller_get_devdata(spi->controller); }

// Answers each word with its complement within the word size.
u32 word_fn(struct spi_device *spi, unsigned int nsecs, u32 word, u8 bits, unsigned int flags)
{
	rec(spi)->words.push_back({word, bits, flags, nsecs, (unsigned long long)ktime_get_ns()});
	// A 32-bit word is handled apart because shifting a 32-bit one by 32 is undefined. For 12 bits
	// the mask is 0xfff, so 0x0123 is answered with 0x0edc.
	return ~word & (bits == 32 ? ~0u : (1u << bits) - 1);
}

void chipselect_fn(struct spi_device *spi, int is_on)
{
	rec(spi)->selects.push_back({is_on, (unsigned long long)ktime_get_ns()});
}

int direction_fn(struct spi_device *spi, bool output)
{
	rec(spi)->directions.push_back(output);
	return 0;
}

// SetUp() only prepares the controller and the record. Each test calls init or start() itself, so
// it can first change callbacks, flags or mode bits that the framework looks at when it
// initialises.
struct Bitbang : SpiTest {
	struct spi_controller *ctlr = nullptr;
	recorder *r = nullptr;

	void SetUp() override
	{
		SpiTest::SetUp();
		ctlr = spi_alloc_master(&parent->dev, sizeof(recorder));
		ASSERT_NE(ctlr, nullptr);
		// The private area is raw memory, so the record is constructed in place before its vectors
		// can be used. The parentheses also zero the plain fields of the framework's record.
		r = new (spi_controller_get_devdata(ctlr)) recorder();
		r->bitbang.master = ctlr;
		r->bitbang.chipselect = chipselect_fn;
		// The table is indexed by SPI mode. Filling each entry lets a device use any of the four
		// modes unless a test clears one.
		for (auto &fn : r->bitbang.txrx_word)
			fn = word_fn;
		ctlr->num_chipselect = 2;
	}
	void TearDown() override
	{
		// Tests that only call spi_bitbang_init() never register the controller, so there is
		// nothing to stop for them.
		if (registered)
			spi_bitbang_stop(&r->bitbang);
		// The order matters: the record lives in the controller's own allocation, so it is
		// destroyed after the framework has stopped using it and before the last reference is
		// dropped. Placement new means no one else runs the destructor.
		r->~recorder();
		spi_controller_put(ctlr);
	}
	bool registered = false;
	void start()
	{
		// A failed assertion leaves only this helper, not the calling test; registered then stays
		// false and TearDown() skips the stop.
		ASSERT_EQ(spi_bitbang_start(&r->bitbang), 0);
		registered = true;
	}
	// The device is returned even if adding it fails, since ASSERT macros cannot be used in a
	// function that returns a value. On success the test ends its use with
	// spi_unregister_device().
	struct spi_device *device(u32 mode = 0, u32 hz = 1000000, u8 cs = 0)
	{
		struct spi_device *spi = spi_alloc_device(ctlr);
		strscpy(spi->modalias, "probe-none", sizeof(spi->modalias));
		spi->chip_select = cs;
		spi->mode = mode;
		spi->max_speed_hz = hz;
		EXPECT_EQ(spi_add_device(spi), 0);
		return spi;
	}
	// One transfer straight through the controller's transfer operation.
	int transfer_one(struct spi_device *spi, struct spi_transfer *t) { return ctlr->transfer_one(ctlr, spi, t); }
};

TEST_F(Bitbang, init_installs_the_operations_the_driver_lacks)
{
	ASSERT_EQ(spi_bitbang_init(&r->bitbang), 0);
	// The driver left mode_bits at zero, so the framework supplies clock polarity and phase as the
	// default.
	EXPECT_EQ(ctlr->mode_bits, (u32)(SPI_CPOL | SPI_CPHA));
	EXPECT_NE(ctlr->transfer_one, nullptr);
	EXPECT_NE(ctlr->prepare_transfer_hardware, nullptr);
	EXPECT_NE(ctlr->unprepare_transfer_hardware, nullptr);
	EXPECT_NE(ctlr->set_cs, nullptr);
	EXPECT_EQ(ctlr->setup, spi_bitbang_setup);
	EXPECT_EQ(ctlr->cleanup, spi_bitbang_cleanup);
	EXPECT_EQ(r->bitbang.setup_transfer, spi_bitbang_setup_transfer);
	EXPECT_EQ(ctlr->prepare_transfer_hardware(ctlr), 0);
	EXPECT_EQ(r->bitbang.busy, 1);
	EXPECT_EQ(ctlr->unprepare_transfer_hardware(ctlr), 0);
	EXPECT_EQ(r->bitbang.busy, 0);
}

TEST_F(Bitbang, init_refusals)
{
	struct spi_bitbang none = {};
	EXPECT_EQ(spi_bitbang_init(&none), -EINVAL) << "no controller";

	// Without a chipselect function the result depends on who drives the line: native selects and
	// GPIO selects with SPI_CONTROLLER_GPIO_SS are refused, plain GPIO selects pass.
	r->bitbang.chipselect = nullptr;
	EXPECT_EQ(spi_bitbang_init(&r->bitbang), -EINVAL) << "native chip selects need the driver's function";
	ctlr->use_gpio_descriptors = true;
	ctlr->flags = SPI_CONTROLLER_GPIO_SS;
	EXPECT_EQ(spi_bitbang_init(&r->bitbang), -EINVAL) << "and so do GPIO ones with the controller's too";
	ctlr->flags = 0;
	ctlr->mode_bits = SPI_CS_HIGH;
	ASSERT_EQ(spi_bitbang_init(&r->bitbang), 0) << "GPIO chip selects the core drives alone";
	EXPECT_EQ(ctlr->set_cs, nullptr);
	EXPECT_EQ(ctlr->mode_bits, (u32)SPI_CS_HIGH) << "the driver's mode bits kept";
	// The working arrangement is put back so that the next refusal can come only from the message
	// operation.
	ctlr->use_gpio_descriptors = false;
	r->bitbang.chipselect = chipselect_fn;

	int (*own)(struct spi_controller *, struct spi_message *) = [](struct spi_controller *, struct spi_message *) {
		return 0;
	};
	ctlr->transfer_one_message = own;
	EXPECT_EQ(spi_bitbang_init(&r->bitbang), -EINVAL) << "a message operation of its own";
	ctlr->transfer_one_message = nullptr;
}

TEST_F(Bitbang, set_up_needs_the_word_function_of_the_mode)
{
	r->bitbang.txrx_word[SPI_MODE_3] = nullptr;
	// These flags are added to the default mode bits during initialisation, so they must be set
	// before start().
	r->bitbang.flags = SPI_CS_HIGH;
	start();
	EXPECT_EQ(ctlr->mode_bits, (u32)(SPI_CPOL | SPI_CPHA | SPI_CS_HIGH));
	// Built by hand because device() expects the add to succeed. As it was never added, the device
	// is released with spi_dev_put() and not unregistered.
	struct spi_device *spi = spi_alloc_device(ctlr);
	strscpy(spi->modalias, "probe-none", sizeof(spi->modalias));
	spi->mode = SPI_MODE_3;
	EXPECT_EQ(spi_add_device(spi), -EINVAL);
	EXPECT_EQ(spi->controller_state, nullptr) << "no state kept";
	spi_dev_put(spi);

	struct spi_device *ok = device(SPI_MODE_2);
	ASSERT_NE(ok->controller_state, nullptr);
	// A later failing set-up keeps the state it did not allocate.
	ok->mode = SPI_MODE_3;
	EXPECT_EQ(spi_bitbang_setup(ok), -EINVAL);
	EXPECT_NE(ok->controller_state, nullptr);
	spi_unregister_device(ok);
}

TEST_F(Bitbang, word_sizes_and_clocks)
{
	start();
	struct spi_device *spi = device(0, 2000000);
	auto *cs = (struct spi_bitbang_cs *)spi->controller_state;
	EXPECT_EQ(cs->nsecs, 250u) << "half of 500 ns";

	struct {
		u8 bits;
		u32 hz;
		int ret;
		// The half period is 500000000 / hz: 100 Hz gives exactly the 5000000 ns limit, and 99 Hz
		// gives 5050505 ns and is refused. A zero size or clock falls back to the device's, here 2
		// MHz and so 250 ns. On a refusal nsecs is not compared.
		unsigned int nsecs;
	} cases[] = {
		{8, 100, 0, 5000000},   {8, 99, -EINVAL, 0}, {32, 0, 0, 250},
		{33, 1000000, -EINVAL, 0}, {0, 0, 0, 250},
	};
	for (auto &c : cases) {
		struct spi_transfer t = {};
		t.bits_per_word = c.bits;
		t.speed_hz = c.hz;
		EXPECT_EQ(spi_bitbang_setup_transfer(spi, &t), c.ret) << (int)c.bits << " " << c.hz;
		if (!c.ret)
			EXPECT_EQ(cs->nsecs, c.nsecs) << (int)c.bits << " " << c.hz;
	}
	// A device clock too slow for a 5 ms half period fails set-up.
	spi->max_speed_hz = 99;
	EXPECT_EQ(spi_setup(spi), -EINVAL);
	spi->max_speed_hz = 100;
	EXPECT_EQ(spi_setup(spi), 0);
	spi_unregister_device(spi);
}

TEST_F(Bitbang, buffer_loops_move_whole_words_only)
{
	start();
	struct spi_device *spi = device();
	struct {
		u8 bits;
		unsigned int len;
		int ret;
		// Sizes up to 8 bits take one byte, up to 16 two and up to 32 four. Three bytes of 16-bit
		// data therefore move one word and leave a byte over, which is reported as -EREMOTEIO;
		// three bytes of 32-bit data move none.
		size_t words;
	} cases[] = {
		{8, 3, 0, 3},         {12, 4, 0, 2},  {16, 3, -EREMOTEIO, 1},
		{24, 8, 0, 2},        {32, 7, -EREMOTEIO, 1}, {32, 3, -EREMOTEIO, 0},
	};
	for (auto &c : cases) {
		r->words.clear();
		u8 tx[8] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0}, rx[8] = {};
		struct spi_transfer t = {};
		t.tx_buf = tx;
		t.rx_buf = rx;
		t.len = c.len;
		t.bits_per_word = c.bits;
		EXPECT_EQ(transfer_one(spi, &t), c.ret) << (int)c.bits << "/" << c.len;
		ASSERT_EQ(r->words.size(), c.words) << (int)c.bits << "/" << c.len;
		for (auto &w : r->words)
			EXPECT_EQ(w.bits, c.bits);
	}
	// 16-bit words are CPU-order values: the complement comes back in place.
	r->words.clear();
	u16 out[2] = {0x0123, 0x0fff}, in[2] = {};
	struct spi_transfer t = {};
	t.tx_buf = out;
	t.rx_buf = in;
	t.len = 4;
	t.bits_per_word = 12;
	ASSERT_EQ(transfer_one(spi, &t), 0);
	EXPECT_EQ(r->words[0].word, 0x0123u);
	// The complement stays within 12 bits: 0x0123 gives 0x0edc and 0x0fff gives 0.
	EXPECT_EQ(in[0], 0x0edc);
	EXPECT_EQ(in[1], 0x0000);
	EXPECT_EQ(r->words[0].nsecs, 500u) << "1 MHz";
	// Without a transmit buffer the words sent are zeros.
	r->words.clear();
	t.tx_buf = nullptr;
	ASSERT_EQ(transfer_one(spi, &t), 0);
	EXPECT_EQ(r->words[1].word, 0u);
	EXPECT_EQ(in[1], 0x0fff);
	// A clock the transfer set-up refuses ends it before any word.
	r->words.clear();
	// 50 Hz needs a half period of 10 ms, twice the limit.
	t.speed_hz = 50;
	EXPECT_EQ(transfer_one(spi, &t), -EINVAL);
	EXPECT_TRUE(r->words.empty());
	spi_unregister_device(spi);
}

TEST_F(Bitbang, three_wire_transfers_switch_the_line_and_send_or_receive)
{
	r->bitbang.set_line_direction = direction_fn;
	// Mode bits set by the driver replace the default, so polarity and phase have to be listed
	// along with SPI_3WIRE.
	ctlr->mode_bits = SPI_CPOL | SPI_CPHA | SPI_3WIRE;
	start();
	struct spi_device *wire3 = device(SPI_3WIRE);
	struct spi_device *wire4 = device(0, 1000000, 1);
	u8 cmd = 0x9f, data[2] = {};
	struct spi_transfer x[2] = {};
	x[0].tx_buf = &cmd;
	x[0].len = 1;
	x[1].rx_buf = data;
	x[1].len = 2;
	int ret = -1;
	run([&] { ret = spi_sync_transfer(wire3, x, 2); });
	ASSERT_EQ(ret, 0);
	// One direction change for each transfer: output for the command, input for the read. The
	// three words are one command byte and two data bytes.
	EXPECT_EQ(r->directions, (std::vector<bool>{true, false}));
	ASSERT_EQ(r->words.size(), 3u);
	EXPECT_EQ(r->words[0].flags, (unsigned int)SPI_CONTROLLER_NO_RX);
	EXPECT_EQ(r->words[1].flags, (unsigned int)SPI_CONTROLLER_NO_TX);

	r->words.clear();
	x[0].rx_buf = data;
	x[1].rx_buf = nullptr;
	x[1].tx_buf = data;
	run([&] { ret = spi_sync_transfer(wire4, x, 2); });
	ASSERT_EQ(ret, 0);
	for (auto &w : r->words)
		EXPECT_EQ(w.flags, 0u) << "both ways on four wires";
	spi_unregister_device(wire3);
	spi_unregister_device(wire4);
}

TEST_F(Bitbang, chip_select_changes_have_a_microsecond_each_side)
{
	start();
	struct spi_device *low = device(0);
	// Drops the changes recorded while the device was being added, so that entries 0 and 1 belong
	// to the write.
	r->selects.clear();
	u8 buf[2] = {1, 2};
	int ret = -1;
	run([&] { ret = spi_write(low, buf, 2); });
	ASSERT_EQ(ret, 0);
	ASSERT_EQ(r->selects.size(), 2u);
	EXPECT_EQ(r->selects[0].first, BITBANG_CS_ACTIVE);
	EXPECT_EQ(r->selects[1].first, BITBANG_CS_INACTIVE);
	ASSERT_EQ(r->words.size(), 2u);
	// word_fn stamps its entry and adds no delay of its own, so both gaps come from the
	// framework's waits around the chip-select changes.
	EXPECT_GE(r->words.front().ns - r->selects[0].second, 1000u) << "after selecting";
	EXPECT_GE(r->selects[1].second - r->words.back().ns, 1000u) << "before deselecting";

	// A chip-select-high device: the driver still hears active and inactive.
	ctlr->mode_bits |= SPI_CS_HIGH;
	struct spi_device *high = device(SPI_CS_HIGH, 1000000, 1);
	r->selects.clear();
	run([&] { ret = spi_write(high, buf, 2); });
	ASSERT_EQ(ret, 0);
	ASSERT_GE(r->selects.size(), 2u);
	// Counted from the end, so that changes made ahead of this message's final pair do not matter.
	EXPECT_EQ(r->selects[r->selects.size() - 2].first, BITBANG_CS_ACTIVE);
	EXPECT_EQ(r->selects.back().first, BITBANG_CS_INACTIVE);
	spi_unregister_device(low);
	spi_unregister_device(high);
}

} // namespace
