// The GPIO SPI controller on fake GPIO chips with a line-level slave: the
// bit order and edges of the four clock modes, data-line changes only on
// bit changes, three-wire reads on the shared line with the turnaround
// pulse, a controller without a data-out line, and probing from the tree
// or from platform data.
#include "drivers/of/of_test.h"
#include "spi_device_of.h"
#include "support/ktask.h"
#include "support/kfs.h"
#include "sim/fake_gpio.h"
#include "sim/spi_line_slave.h"

#include <memory>
#include <string>
#include <vector>

#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/gpio/driver.h>
#include <zelvo/gpio/machine.h>
#include <zelvo/of_platform.h>
#include <zelvo/platform_device.h>
#include <zelvo/property.h>
#include <zelvo/spi/spi.h>
#include <zelvo/spi/spi_gpio.h>

// Tests the GPIO SPI driver by wiring its controller to fake GPIO chips and letting a line-level
// slave answer on the same lines. The SPI core, the driver and the device tree are set up once;
// each test gets fresh chips, probes a controller from a tree path or from platform data, attaches
// a slave and runs transfers inside a task. Results are judged from the bytes received, from what
// the slave sampled and counted, and from the chip's record of line operations. Chips must be
// registered before a probe, and the controllers must go before the chips.
int spi_gpio_driver_init(void);

namespace {

// Line offsets, the same on both fake chips. They also index the bits of pad and driven and appear
// as numbers in the recorded operations, so "set 3 0" is CS0 going low; the operation strings
// below are written with these values.
constexpr unsigned int SCK = 0, MOSI = 1, MISO = 2, CS0 = 3, CS1 = 4;

class SpiGpio : public ::testing::Test {
protected:
	static inline oftest::Blob *blob;
	KlogCapture log;
	std::unique_ptr<fake_gpio> chip, chip2;
	std::vector<struct platform_device *> pdevs;

	static void SetUpTestSuite()
	{
		// The suite setup can run again in one process, for instance when tests are repeated.
		// Booting and registering the driver must happen once, so a kept blob marks the work as
		// done.
		if (blob)
			return;
		ASSERT_EQ(spitest::spi_controller_test_boot(), 0);
		ASSERT_EQ(spi_gpio_driver_init(), 0);
		blob = new oftest::Blob(oftest::load(DTB_SPI_GPIO));
		ASSERT_NE(oftest::unflatten_live(*blob), nullptr);
	}
	void SetUp() override
	{
		log.clear();
		chip = std::make_unique<fake_gpio>("spi-lines", 8);
		// Ties the chip to its tree node, so that GPIO references in the controller nodes resolve
		// to it. This has to be in place before the chip is added.
		chip->gc.fwnode = of_fwnode_handle(oftest::node_at("/gpio@1000"));
		ASSERT_EQ(gpiochip_add_data(&chip->gc, nullptr), 0);
		chip2 = std::make_unique<fake_gpio>("listen-lines", 8);
		chip2->gc.fwnode = of_fwnode_handle(oftest::node_at("/gpio@2000"));
		ASSERT_EQ(gpiochip_add_data(&chip2->gc, nullptr), 0);
	}
	void TearDown() override
	{
		// Controllers hold lines of the chips, so they are destroyed first. Just the devices made
		// by probe() are listed here; a test that registers one itself must also remove it.
		for (auto *p : pdevs)
			of_platform_device_destroy(&p->dev, nullptr);
		pdevs.clear();
		gpiochip_remove(&chip->gc);
		gpiochip_remove(&chip2->gc);
	}
	struct spi_controller *probe(const char *path)
	{
		struct platform_device *p = of_platform_device_create(oftest::node_at(path), nullptr, nullptr);
		EXPECT_NE(p, nullptr);
		if (!p)
			return nullptr;
		// Recorded before the binding check, so that a device no driver took is still destroyed in
		// TearDown.
		pdevs.push_back(p);
		EXPECT_NE(p->dev.driver, nullptr) << path;
		return p->dev.driver ? (struct spi_controller *)dev_get_drvdata(&p->dev) : nullptr;
	}
	static struct spi_device *device(struct spi_controller *ctlr, u8 cs) { return spitest::spi_device_of(ctlr, cs); }
	// The assertion returns from this helper, not from the test that called it; callers see a body
	// that did not run by the unchanged start value of their result.
	static void run(std::function<void()> body) { ASSERT_TRUE(spitest::spi_run_task("spigpio", std::move(body))); }
	static int sync(struct spi_device *spi, struct spi_transfer *x, unsigned int n)
	{
		int ret = -1;
		run([&] { ret = spi_sync_transfer(spi, x, n); });
		return ret;
	}
	// Mirrors the low bits of w and drops the rest: with 8 bits 0x80 becomes 0x01, with 12 bits
	// bit 0 moves to bit 11.
	static unsigned int reverse(unsigned int w, unsigned int bits)
	{
		unsigned int r = 0;
		for (unsigned int i = 0; i < bits; i++)
			r |= ((w >> i) & 1) << (bits - 1 - i);
		return r;
	}
};

TEST_F(SpiGpio, a5_in_mode_0_drives_the_data_line_only_on_changes)
{
	struct spi_controller *ctlr = probe("/spi-full");
	ASSERT_NE(ctlr, nullptr);
	EXPECT_EQ(ctlr->mode_bits, 0x801fu);
	EXPECT_EQ(ctlr->bits_per_word_mask, 0xffffffffu);
	EXPECT_EQ(ctlr->flags, SPI_CONTROLLER_GPIO_SS);
	EXPECT_EQ(ctlr->num_chipselect, 2);
	struct spi_device *spi = device(ctlr, 0);
	ASSERT_NE(spi, nullptr);
	ASSERT_NE(spi->cs_gpiod, nullptr) << "the core drives the tree's chip select";

	spi_line_slave slave(*chip, SCK, MOSI, MISO);
	slave.cs = CS0;
	slave.reply_words({0x3c}, 8);
	// Drops what probing and setup recorded, so the comparison below starts with the transfer.
	chip->take_ops();
	u8 out = 0xa5, in = 0;
	struct spi_transfer t = {};
	t.tx_buf = &out;
	t.rx_buf = &in;
	t.len = 1;
	ASSERT_EQ(sync(spi, &t, 1), 0);
	EXPECT_EQ(in, 0x3c);
	EXPECT_EQ(slave.sampled_words(8), std::vector<unsigned int>{0xa5});
	EXPECT_EQ(slave.clocks, 8u);
	EXPECT_EQ(slave.selects, 1u);

	// Selected, the clock at rest, the data line an output, then per bit:
	// data when it changes, clock up, sample, clock down.
	std::string want = "set 3 0, set 0 0, out 1 1";
	// Equal to neither level, so the first bit is expected to be driven even though "out 1 1"
	// already left the line high.
	int last = -1;
	// 0xa5 goes out as 1 0 1 0 0 1 0 1. The fifth bit repeats the fourth, so eight clock pulses
	// come with seven data-line writes.
	for (int b = 7; b >= 0; b--) {
		int bit = (0xa5 >> b) & 1;
		if (bit != last)
			want += ", set 1 " + std::to_string(bit);
		last = bit;
		want += ", set 0 1, get 2, set 0 0";
	}
	want += ", set 3 1";
	std::string ops = chip->take_ops(), seen;
	// Without the line configuration the GPIO layer adds on its own.
	for (size_t at = 0; at < ops.size();) {
		size_t end = ops.find(", ", at);
		std::string op = ops.substr(at, end == std::string::npos ? std::string::npos : end - at);
		if (op.rfind("config ", 0) != 0)
			seen += (seen.empty() ? "" : ", ") + op;
		// After the last operation there is no separator; moving to the end of the string stops
		// the loop.
		at = end == std::string::npos ? ops.size() : end + 2;
	}
	EXPECT_EQ(seen, want);
}

TEST_F(SpiGpio, four_clock_modes_both_bit_orders)
{
	struct spi_controller *ctlr = probe("/spi-full");
	ASSERT_NE(ctlr, nullptr);
	struct spi_device *spi = device(ctlr, 0);
	ASSERT_NE(spi, nullptr);
	for (u32 mode = 0; mode < 4; mode++) {
		for (bool lsb : {false, true}) {
			for (u8 bits : {8, 12, 32}) {
				// A new slave for each combination starts with no sampled bits, so the count
				// checked below belongs to this transfer alone.
				spi_line_slave slave(*chip, SCK, MOSI, MISO);
				slave.cs = CS0;
				slave.cpol = mode & SPI_CPOL;
				slave.cpha = mode & SPI_CPHA;
				// Shifting a 32-bit value by 32 is undefined, so the full word has its own case.
				// For 12 bits the mask is 0xfff, which makes sent 0xe71 and answer 0xe87.
				u32 mask = bits == 32 ? ~0u : (1u << bits) - 1;
				u32 sent = 0x9c3a5e71 & mask, answer = 0x4b1d2e87 & mask;
				// The wire carries the word's bits from the first to be sent.
				slave.reply_words({lsb ? reverse(answer, bits) : answer}, bits);
				spi->mode = mode | (lsb ? SPI_LSB_FIRST : 0);
				spi->bits_per_word = bits;
				ASSERT_EQ(spi_setup(spi), 0);
				u8 out[4] = {}, in[4] = {};
				// Words sit in memory in 1, 2 or 4 bytes, so a 12-bit word takes 2 bytes and the
				// length must cover the whole container.
				unsigned int len = bits <= 8 ? 1 : bits <= 16 ? 2 : 4;
				memcpy(out, &sent, len); // CPU-order words; the low bytes on this host
				struct spi_transfer t = {};
				t.tx_buf = out;
				t.rx_buf = in;
				t.len = len;
				std::string what = "mode " + std::to_string(mode) + (lsb ? " lsb " : " msb ") + std::to_string(bits);
				ASSERT_EQ(sync(spi, &t, 1), 0) << what;
				u32 got = 0;
				memcpy(&got, in, len);
				EXPECT_EQ(got, answer) << what;
				ASSERT_EQ(slave.sampled.size(), bits) << what;
				EXPECT_EQ(slave.sampled_words(bits)[0], lsb ? reverse(sent, bits) : sent) << what;
				EXPECT_EQ((chip->driven >> SCK) & 1, (mode & SPI_CPOL) ? 1u : 0u) << "clock at rest: " << what;
			}
		}
	}
	// Least significant bit first: a word's first bit is driven even when the
	// word before left the line at the other level (0x80 ends high, 0x00 starts low).
	{
		spi_line_slave slave(*chip, SCK, MOSI, MISO);
		slave.cs = CS0;
		slave.reply_words({0, 0}, 8);
		spi->mode = SPI_LSB_FIRST;
		spi->bits_per_word = 8;
		ASSERT_EQ(spi_setup(spi), 0);
		u8 out[2] = {0x80, 0x00}, in[2] = {};
		struct spi_transfer t = {};
		t.tx_buf = out;
		t.rx_buf = in;
		t.len = 2;
		ASSERT_EQ(sync(spi, &t, 1), 0);
		// The slave packs bits in arrival order with the first on top, so 0x80 sent from its low
		// end arrives as seven zeros and a one, 0x01.
		EXPECT_EQ(slave.sampled_words(8), (std::vector<unsigned int>{reverse(0x80, 8), 0x00}));
	}
	spi->mode = 0;
	spi->bits_per_word = 8;
	ASSERT_EQ(spi_setup(spi), 0);
}

TEST_F(SpiGpio, three_wire_reads_on_the_shared_line)
{
	struct spi_controller *ctlr = probe("/spi-full");
	ASSERT_NE(ctlr, nullptr);
	struct spi_device *sensor = device(ctlr, 1);
	ASSERT_NE(sensor, nullptr);
	ASSERT_TRUE(sensor->mode & SPI_3WIRE);

	for (bool hiz : {false, true}) {
		spi_line_slave slave(*chip, SCK, MOSI, MISO);
		slave.cs = CS1;
		slave.three_wire = true;
		slave.command_bits = 8;
		slave.turnaround = hiz ? 1 : 0;
		slave.reply_words({0x5a}, 8);
		// Replaces the whole mode taken from the tree; both passes differ in the turnaround bit
		// alone.
		sensor->mode = SPI_3WIRE | (hiz ? SPI_3WIRE_HIZ : 0);
		ASSERT_EQ(spi_setup(sensor), 0);
		chip->pad |= 1u << MISO; // the separate input must not be what is read
		u8 cmd = 0x9f, in = 0;
		// Two transfers in one message keep the chip selected between them, so the slave sees
		// command and answer as one exchange.
		struct spi_transfer x[2] = {};
		x[0].tx_buf = &cmd;
		x[0].len = 1;
		x[1].rx_buf = &in;
		x[1].len = 1;
		chip->take_ops();
		ASSERT_EQ(sync(sensor, x, 2), 0) << hiz;
		EXPECT_EQ(in, 0x5a) << hiz;
		EXPECT_EQ(slave.sampled_words(8), std::vector<unsigned int>{0x9f}) << hiz;
		// 8 command bits and 8 answer bits make 16 clocks; the turnaround adds the seventeenth.
		EXPECT_EQ(slave.clocks, hiz ? 17u : 16u) << "one turnaround pulse with 0x8000";
		std::string ops = chip->take_ops();
		EXPECT_NE(ops.find("in 1"), std::string::npos) << "the shared line turned to input";
		EXPECT_EQ(ops.find("get 2"), std::string::npos) << "miso never read";
		// Both transfers' direction switches: the shared line drives again for a write.
		EXPECT_NE(ops.find("out 1 1"), std::string::npos);
		// Both passes share the chip, so the level forced above must not carry over.
		chip->pad &= ~(1u << MISO);
	}
	// A write and a read in one transfer is refused on the shared line.
	u8 both = 0;
	struct spi_transfer t = {};
	t.tx_buf = &both;
	t.rx_buf = &both;
	t.len = 1;
	// The sensor still has the three-wire mode from the last pass, and one line cannot carry both
	// directions at once.
	EXPECT_EQ(sync(sensor, &t, 1), -EINVAL);
}

TEST_F(SpiGpio, without_data_out_nothing_is_sent_and_reads_work)
{
	struct spi_controller *ctlr = probe("/spi-listen");
	ASSERT_NE(ctlr, nullptr);
	EXPECT_TRUE(ctlr->flags & SPI_CONTROLLER_NO_TX);
	struct spi_device *adc = device(ctlr, 0);
	ASSERT_NE(adc, nullptr);
	spi_line_slave slave(*chip2, SCK, MOSI, MISO);
	slave.cs = CS0;
	slave.reply_words({0xc3, 0x81}, 8);

	// These values differ from the slave's replies, so the read into the same buffer cannot pass
	// on leftover bytes.
	u8 buf[2] = {0x11, 0x22};
	chip2->take_ops();
	struct spi_transfer w = {};
	w.tx_buf = buf;
	w.len = 2;
	EXPECT_EQ(sync(adc, &w, 1), -EINVAL) << "refused by validation";
	// An empty record also shows that the chip select did not move.
	EXPECT_EQ(chip2->take_ops(), "") << "nothing on the wire";

	struct spi_transfer r = {};
	r.rx_buf = buf;
	r.len = 2;
	ASSERT_EQ(sync(adc, &r, 1), 0);
	EXPECT_EQ(buf[0], 0xc3);
	EXPECT_EQ(buf[1], 0x81);
	// Two bytes of eight clocks: the refused write added none.
	EXPECT_EQ(slave.clocks, 16u);
}

TEST_F(SpiGpio, platform_data_or_a_node_is_needed)
{
	// The probe function is called directly on a device that is never added to the bus, which
	// reaches its early error returns without any matching.
	struct device_driver *drv = driver_find("spi_gpio", &platform_bus_type);
	ASSERT_NE(drv, nullptr);
	struct platform_driver *pdrv = to_platform_driver(drv);

	struct platform_device *bare = platform_device_alloc("spi_gpio-none", 5);
	ASSERT_NE(bare, nullptr);
	EXPECT_EQ(pdrv->probe(bare), -ENODEV) << "neither platform data nor a node";
	struct spi_gpio_platform_data none = {0};
	ASSERT_EQ(platform_device_add_data(bare, &none, sizeof(none)), 0);
	EXPECT_EQ(pdrv->probe(bare), -ENODEV) << "no chip selects";
	// The device was allocated but not added, so dropping the reference is the matching release
	// rather than unregistering.
	platform_device_put(bare);

	// From platform data: the chip selects are the device's "cs" lines, driven inactive high.
	struct gpio_lookup_table *table =
		(struct gpio_lookup_table *)calloc(1, sizeof(*table) + 5 * sizeof(struct gpio_lookup_entry));
	// Must equal the device name formed from the name and id registered below, "spi_gpio" and 7,
	// or the lines are not found.
	table->consumer_name = "spi_gpio.7";
	table->table[0] = {"spi-lines", SCK, "sck", 0, 0};
	table->table[1] = {"spi-lines", MOSI, "mosi", 0, 0};
	table->table[2] = {"spi-lines", MISO, "miso", 0, 0};
	table->table[3] = {"spi-lines", CS0, "cs", 0, 0};
	// Added before the device is registered, because the probe looks its lines up. Of the five
	// entries allocated, the fifth stays zeroed and ends the table.
	gpiod_add_lookup_table(table);
	struct spi_gpio_platform_data one = {1};
	struct platform_device_desc desc = {};
	desc.name = "spi_gpio";
	desc.id = 7;
	desc.data = &one;
	desc.data_size = sizeof(one);
	struct platform_device *board = platform_device_register_full(&desc);
	ASSERT_FALSE(IS_ERR(board));
	ASSERT_NE(board->dev.driver, nullptr);
	struct spi_controller *ctlr = (struct spi_controller *)dev_get_drvdata(&board->dev);
	EXPECT_EQ(ctlr->bus_num, 7) << "the platform device's id";
	EXPECT_EQ((chip->driven >> CS0) & 1, 1u);

	struct spi_board_info info = {};
	strscpy(info.modalias, "probe-none", sizeof(info.modalias));
	info.chip_select = 0;
	struct spi_device *spi = spi_new_device(ctlr, &info);
	ASSERT_NE(spi, nullptr);
	spi_line_slave slave(*chip, SCK, MOSI, MISO);
	slave.cs = CS0;
	slave.reply_words({0xe7}, 8);
	u8 out = 0x42, in = 0;
	struct spi_transfer t = {};
	t.tx_buf = &out;
	t.rx_buf = &in;
	t.len = 1;
	ASSERT_EQ(sync(spi, &t, 1), 0);
	EXPECT_EQ(in, 0xe7);
	EXPECT_EQ(slave.sampled_words(8), std::vector<unsigned int>{0x42});
	EXPECT_EQ(slave.selects, 1u) << "the driver's own chip select";
	EXPECT_EQ((chip->driven >> CS0) & 1, 1u) << "released";
	spi_unregister_device(spi);
	// The device goes before the table it took its lines from, and the table leaves the lookup
	// list before its memory is freed.
	platform_device_unregister(board);
	gpiod_remove_lookup_table(table);
	free(table);
}

} // namespace
