// The SPI core: bus numbers and devices from the tree, chip selects,
// set-up, matching and the sysfs files; then the message path: validation,
// immediate and queued execution, time-outs, chip-select changes,
// splitting, the bounce buffer, suspend, the bus lock and the pump's
// scheduling.
#include "spi_test.h"

#include <libfdt.h>
#include <zelvo/of.h>
#include <zelvo/sched.h>

using namespace spitest;

namespace {

// Drives the SPI core through spi_test_ctrl, a model controller that records the transfers and
// chip-select changes it receives. The SpiCore tests build their own controllers and look at
// registration, device creation, spi_setup and sysfs; SpiQueue registers a controller with one
// device before each test and sends messages through it. Work that has to sleep goes through
// run(), as a kernel task, while messages that finish at once are sent directly. The bus, the
// parent device and the device tree outlive the single test, so a test that changes the tree has
// to put it back.
struct SpiCore : SpiTest {};

// The reference bus_find_device takes is dropped at once, so the result is borrowed: it is valid
// only while the device stays registered. The callback returns non-zero for a match, hence the
// negated strcmp.
struct spi_device *find_device(const char *name)
{
	struct device *dev = bus_find_device(&spi_bus_type, nullptr, name, [](struct device *d, const void *n) {
		return (int)!strcmp(dev_name(d), (const char *)n);
	});
	if (!dev)
		return nullptr;
	put_device(dev);
	return to_spi_device(dev);
}

TEST_F(SpiCore, tree_children_become_devices_on_the_aliased_bus)
{
	// The controller offers SPI_CS_HIGH but no dual or quad lines, so the flash's wider receive
	// setting has to be dropped while the gadget on chip select 2 keeps its polarity.
	auto m = model(4, SPI_CPHA | SPI_CPOL | SPI_CS_HIGH);
	m->ctlr->dev.of_node = of_find_node_by_path("/spi@1");
	int ret = -1;
	run([&] { ret = m->register_controller(); });
	ASSERT_EQ(ret, 0);
	EXPECT_EQ(m->ctlr->bus_num, 1) << "the \"spi1\" alias";
	EXPECT_STREQ(dev_name(&m->ctlr->dev), "spi1");

	struct spi_device *flash = find_device("spi1.0");
	ASSERT_NE(flash, nullptr);
	EXPECT_STREQ(flash->modalias, "widget");
	EXPECT_TRUE(logged("spi-tx-bus-width 3 not supported"));
	EXPECT_TRUE(logged("setup: ignoring unsupported mode bits 800"));
	EXPECT_EQ(flash->mode, (u32)SPI_CPHA) << "single-line both ways, the clock phase kept";
	EXPECT_EQ(flash->max_speed_hz, 1000000u);
	EXPECT_EQ(flash->cs_setup.value, 70);
	EXPECT_EQ(flash->cs_setup.unit, SPI_DELAY_UNIT_USECS) << "70000 ns does not fit 16 bits";
	EXPECT_EQ(flash->cs_hold.value, 65535);
	EXPECT_EQ(flash->cs_hold.unit, SPI_DELAY_UNIT_NSECS);
	u8 *buf = (u8 *)kmalloc(4, GFP_KERNEL);
	run([&] { ret = spi_read(flash, buf, 4); });
	EXPECT_EQ(ret, 0) << "the quad device still reads on one line";
	ASSERT_EQ(m->xfers.size(), 1u);
	EXPECT_EQ(m->xfers[0].rx_nbits, 1u);
	kfree(buf);

	EXPECT_TRUE(logged("/spi@1/noreg has no valid 'reg' property (-22)"));
	EXPECT_TRUE(logged("Failed to create SPI device for /spi@1/noreg"));
	// The flag marks a node that has its device; after a failure it is cleared, so the node can be
	// tried again.
	EXPECT_FALSE(of_node_check_flag(of_find_node_by_path("/spi@1/noreg"), of_flag_populated));
	struct spi_device *gadget = find_device("spi1.2");
	ASSERT_NE(gadget, nullptr) << "the child after the failed one";
	EXPECT_EQ(gadget->mode, SPI_CS_HIGH | SPI_NO_RX);
	EXPECT_EQ(spi_read(gadget, buf, 1), -EINVAL) << "no receive line";

	// A controller without a node numbers above every alias.
	auto other = model(1);
	ASSERT_EQ(other->register_controller(), 0);
	EXPECT_EQ(other->ctlr->bus_num, 2);
	other.reset();
	m.reset();
	EXPECT_EQ(find_device("spi1.0"), nullptr);
	EXPECT_FALSE(of_node_check_flag(of_find_node_by_path("/spi@1/flash@0"), of_flag_populated));

	// Without aliases the first free number is 0; a number in use is refused.
	oftest::LiveTrees trees;
	trees.expand(*blob, [](void *fdt) { fdt_del_node(fdt, fdt_path_offset(fdt, "/aliases")); });
	auto first = model(1);
	ASSERT_EQ(first->register_controller(), 0);
	EXPECT_EQ(first->ctlr->bus_num, 0);
	auto taken = model(1);
	taken->ctlr->bus_num = 0;
	EXPECT_EQ(taken->register_controller(), -EBUSY);
	EXPECT_TRUE(logged("couldn't get idr"));
	first.reset();
	taken.reset();
	// The tree is shared by the tests of this suite and unflattened only once for them, so it must
	// come back with its aliases.
	ASSERT_NE(oftest::unflatten_live(*blob), nullptr);
}

TEST_F(SpiCore, chip_selects_are_checked_when_adding)
{
	auto m = model(2);
	ASSERT_EQ(m->register_controller(), 0);
	int err = 0;
	struct spi_device *a = add(*m, 1);
	ASSERT_NE(a, nullptr);
	EXPECT_STREQ(dev_name(&a->dev), (std::string(dev_name(&m->ctlr->dev)) + ".1").c_str());
	// Select 1 is in range but taken, which gives -EBUSY; select 2 is past the end of a controller
	// with two, which gives -EINVAL. add() drops the refused device and hands back the error
	// through err.
	EXPECT_EQ(add(*m, 1, 0, &err), nullptr);
	EXPECT_EQ(err, -EBUSY);
	EXPECT_TRUE(logged("chipselect 1 already in use"));
	EXPECT_EQ(add(*m, 2, 0, &err), nullptr);
	EXPECT_EQ(err, -EINVAL);
	EXPECT_TRUE(logged("cs2 >= max 2"));
	struct spi_device *b = add(*m, 0);
	EXPECT_NE(b, nullptr) << "the last chip select";
	spi_unregister_device(a);
	spi_unregister_device(b);
}

TEST_F(SpiCore, board_and_ancillary_devices_and_gpio_chip_selects)
{
	auto m = model(2);
	m->ctlr->use_gpio_descriptors = true;
	ASSERT_EQ(m->register_controller(), 0) << "no \"cs-gpios\" list: native chip selects";
	EXPECT_EQ(m->ctlr->cs_gpiods, nullptr);
	EXPECT_TRUE(m->ctlr->mode_bits & SPI_CS_HIGH) << "the GPIO layer would apply polarity";

	struct spi_board_info info = {};
	// The string is longer than the field, so strscpy already cuts it here, leaving 31 characters
	// and the terminator.
	strscpy(info.modalias, "a-name-of-exactly-thirty-two-chars", sizeof(info.modalias));
	info.chip_select = 1;
	info.max_speed_hz = 2000000;
	info.mode = SPI_CPOL;
	struct spi_device *board = spi_new_device(m->ctlr, &info);
	ASSERT_NE(board, nullptr);
	EXPECT_STREQ(board->modalias, "a-name-of-exactly-thirty-two-ch") << "31 characters kept";
	EXPECT_EQ(board->mode, (u32)SPI_CPOL);
	EXPECT_EQ(board->max_speed_hz, 2000000u);

	// spi_new_ancillary_device does not take add_lock itself; its caller must hold it while the
	// chip select is checked and the device is added.
	mutex_lock(&m->ctlr->add_lock);
	struct spi_device *anc = spi_new_ancillary_device(board, 0);
	struct spi_device *clash = spi_new_ancillary_device(board, 1);
	mutex_unlock(&m->ctlr->add_lock);
	ASSERT_FALSE(IS_ERR(anc));
	EXPECT_STREQ(anc->modalias, "dummy");
	EXPECT_EQ(anc->mode, (u32)SPI_CPOL);
	EXPECT_EQ(anc->max_speed_hz, 2000000u);
	EXPECT_EQ(PTR_ERR(clash), -EBUSY);
	EXPECT_TRUE(logged("failed to register ancillary device"));
	spi_unregister_device(anc);
	spi_unregister_device(board);
}

// Returning 0 tells the core that the transfer is finished, so it does not wait. The test needs
// this function only because registration refuses a controller without a way to move messages.
static int noop_transfer(struct spi_controller *, struct spi_device *, struct spi_transfer *) { return 0; }

TEST_F(SpiCore, a_managed_controller_goes_with_its_device)
{
	struct platform_device *host = platform_device_register_simple("spi-devm-host", 0, nullptr, 0);
	ASSERT_FALSE(IS_ERR(host));
	struct spi_controller *ctlr = __devm_spi_alloc_controller(&host->dev, 16, false);
	ASSERT_NE(ctlr, nullptr);
	EXPECT_TRUE(ctlr->devm_allocated);
	EXPECT_EQ(spi_controller_get_devdata(ctlr), (u8 *)ctlr + ALIGN(sizeof(*ctlr), 8)) << "the driver's area follows";
	// The refusal must leave the controller usable, since the same one is registered again once
	// transfer_one is set.
	EXPECT_EQ(devm_spi_register_controller(&host->dev, ctlr), -EINVAL) << "no way to move a message";
	ctlr->transfer_one = noop_transfer;
	ctlr->bus_num = 7;
	ASSERT_EQ(devm_spi_register_controller(&host->dev, ctlr), 0);
	EXPECT_EQ(ksysfs_read("class/spi_master/spi7/statistics/messages"), "0\n");
	// Nothing unregisters the controller directly: removing its parent runs the managed clean-up.
	// The tasks then get a turn before sysfs is looked at.
	platform_device_unregister(host);
	ktest_run_tasks();
	EXPECT_EQ(ksysfs_read("class/spi_master/spi7/statistics/messages"), "(none)");

	auto again = model(1);
	again->ctlr->bus_num = 7;
	EXPECT_EQ(again->register_controller(), 0) << "the number was released";
}

TEST_F(SpiCore, setup_checks_mode_bits_and_word_sizes)
{
	// ctlr_bits and bpw_mask are what the controller offers, mode and bpw what the device asks
	// for. Missing dual or quad bits are dropped with a warning: SPI_TX_QUAD | SPI_RX_DUAL on a
	// controller offering nothing ends as mode 0. A missing SPI_LOOP refuses the set-up instead. A
	// bpw_mask of 0 sets no restriction, so even 33 bits pass.
	struct Case {
		u32 ctlr_bits, mode, bpw_mask;
		u8 bpw;
		int result;
		u32 mode_after;
		const char *message;
	} cases[] = {
		{SPI_CPHA, SPI_CPHA, 0, 0, 0, SPI_CPHA, nullptr},
		{SPI_CPHA, SPI_LOOP, 0, 0, -EINVAL, 0, "setup: unsupported mode bits 20"},
		{0, SPI_TX_QUAD | SPI_RX_DUAL, 0, 0, 0, 0, "setup: ignoring unsupported mode bits 600"},
		{SPI_TX_DUAL | SPI_TX_QUAD, SPI_TX_DUAL | SPI_TX_QUAD, 0, 0, -EINVAL, 0, "can not select any two of dual, quad"},
		{SPI_RX_DUAL, SPI_RX_DUAL | SPI_NO_RX, 0, 0, -EINVAL, 0, "can not select any two of dual, quad"},
		{SPI_3WIRE | SPI_TX_DUAL, SPI_3WIRE | SPI_TX_DUAL, 0, 0, -EINVAL, 0, nullptr},
		{0, SPI_CS_WORD | SPI_NO_TX, 0, 0, 0, SPI_CS_WORD | SPI_NO_TX, nullptr},
		{0, 0, SPI_BPW_MASK(8) | SPI_BPW_MASK(16), 16, 0, 0, nullptr},
		{0, 0, SPI_BPW_MASK(8), 16, -EINVAL, 0, nullptr},
		{0, 0, 0, 33, 0, 0, nullptr},
	};
	auto m = model(1);
	ASSERT_EQ(m->register_controller(), 0);
	struct spi_device *spi = add(*m, 0);
	ASSERT_NE(spi, nullptr);
	for (const auto &c : cases) {
		log.clear();
		m->ctlr->mode_bits = c.ctlr_bits;
		m->ctlr->bits_per_word_mask = c.bpw_mask;
		spi->mode = c.mode;
		spi->bits_per_word = c.bpw;
		EXPECT_EQ(spi_setup(spi), c.result) << std::hex << c.mode;
		if (!c.result) {
			EXPECT_EQ(spi->mode, c.mode_after) << std::hex << c.mode;
			// A word size of 0 stands for the default of 8 bits, which spi_setup writes back.
			EXPECT_EQ(spi->bits_per_word, c.bpw ? c.bpw : 8);
		}
		if (c.message)
			EXPECT_TRUE(logged(c.message)) << c.message;
	}
	// The controller's clock limit caps the device's, or stands in for a missing one.
	m->ctlr->max_speed_hz = 5000000;
	spi->mode = 0;
	spi->max_speed_hz = 0;
	EXPECT_EQ(spi_setup(spi), 0);
	EXPECT_EQ(spi->max_speed_hz, 5000000u);
	spi_unregister_device(spi);
}

// A driver that counts its probes. The probe callback is a plain function pointer and cannot
// capture, so it finds its object with container_of from the spi_driver embedded in it. The object
// has to stay in place until the driver is unregistered.
struct named_driver {
	struct spi_driver drv = {};
	int probes = 0;
	static inline named_driver *last;

	named_driver(const char *name, const struct spi_device_id *ids = nullptr, const struct of_device_id *of = nullptr)
	{
		drv.driver.name = name;
		drv.driver.of_match_table = of;
		drv.id_table = ids;
		drv.probe = [](struct spi_device *spi) {
			named_driver *d = container_of(to_spi_driver(spi->dev.driver), named_driver, drv);
			d->probes++;
			return 0;
		};
	}
};

TEST_F(SpiCore, driver_override_decides_the_match_and_sysfs_shows_it)
{
	auto m = model(1);
	ASSERT_EQ(m->register_controller(), 0);
	struct spi_device *spi = spi_alloc_device(m->ctlr);
	strscpy(spi->modalias, "other", sizeof(spi->modalias));
	ASSERT_EQ(spi_add_device(spi), 0);
	std::string dir = std::string("bus/spi/devices/") + dev_name(&spi->dev);

	EXPECT_EQ(ksysfs_read((dir + "/modalias").c_str()), "spi:other\n");
	EXPECT_EQ(ksysfs_read((dir + "/driver_override").c_str()), "\n") << "none set";
	// All seven characters are taken, but the name is stored without its line end; otherwise no
	// driver name would match it. It is written before the drivers are registered, since
	// registering one tries the match.
	EXPECT_EQ(ksysfs_write((dir + "/driver_override").c_str(), "forced\n"), 7);
	EXPECT_EQ(ksysfs_read((dir + "/driver_override").c_str()), "forced\n");

	named_driver other("other"), forced("forced");
	ASSERT_EQ(spi_register_driver(&other.drv), 0);
	EXPECT_EQ(other.probes, 0) << "the override excludes the name match";
	ASSERT_EQ(spi_register_driver(&forced.drv), 0);
	EXPECT_EQ(forced.probes, 1);
	EXPECT_EQ(spi->dev.driver, &forced.drv.driver);
	spi_unregister_device(spi);
	spi_unregister_driver(&other.drv);
	spi_unregister_driver(&forced.drv);

	// A compatible the identifier table lacks is reported; the driver still registers.
	static const struct spi_device_id ids[] = {{"widget", 7}, {}};
	// The vendor part is left out of the search in ids: "acme,widget" is found as "widget", while
	// "gizmo" has no entry.
	static const struct of_device_id of[] = {{.compatible = "acme,widget"}, {.compatible = "acme,gizmo"}, {}};
	named_driver checked("widget-drv", ids, of);
	log.clear();
	ASSERT_EQ(spi_register_driver(&checked.drv), 0);
	EXPECT_TRUE(logged("SPI driver widget-drv has no spi_device_id for acme,gizmo"));
	EXPECT_FALSE(logged("no spi_device_id for acme,widget"));
	spi_unregister_driver(&checked.drv);
}

const char *const stat_names[] = {
	"messages", "transfers", "errors", "timedout", "spi_sync", "spi_sync_immediate", "spi_async", "bytes",
	"bytes_rx", "bytes_tx", "transfer_bytes_histo_0-1", "transfer_bytes_histo_2-3", "transfer_bytes_histo_4-7",
	"transfer_bytes_histo_8-15", "transfer_bytes_histo_16-31", "transfer_bytes_histo_32-63",
	"transfer_bytes_histo_64-127", "transfer_bytes_histo_128-255", "transfer_bytes_histo_256-511",
	"transfer_bytes_histo_512-1023", "transfer_bytes_histo_1024-2047", "transfer_bytes_histo_2048-4095",
	"transfer_bytes_histo_4096-8191", "transfer_bytes_histo_8192-16383", "transfer_bytes_histo_16384-32767",
	"transfer_bytes_histo_32768-65535", "transfer_bytes_histo_65536+", "transfers_split_maxsize",
};

TEST_F(SpiCore, statistics_files_count_each_message_on_device_and_controller)
{
	auto m = model(1);
	ASSERT_EQ(m->register_controller(), 0);
	struct spi_device *spi = add(*m, 0);
	ASSERT_NE(spi, nullptr);
	for (const char *name : stat_names) {
		EXPECT_EQ(ksysfs_read(stat_path(spi, name).c_str()), "0\n") << name;
		EXPECT_EQ(ksysfs_read(ctlr_stat_path(m->ctlr, name).c_str()), "0\n") << name;
	}
	u8 *tx = (u8 *)kmalloc(70000, GFP_KERNEL);
	memset(tx, 0x5a, 70000);
	struct spi_transfer t[3] = {};
	t[0].tx_buf = tx;
	t[0].len = 4;
	t[1].rx_buf = tx;
	t[1].len = 1;
	t[2].tx_buf = tx;
	t[2].len = 70000;
	ASSERT_EQ(spi_sync_transfer(spi, t, 3), 0);
	kfree(tx);
	// The lengths 4, 1 and 70000 add up to 70005 bytes, 70004 sent and 1 received, and fall into
	// three different histogram ranges. The queue was idle, so the message also counts as
	// immediate.
	struct {
		const char *name;
		unsigned long long value;
	} want[] = {
		{"messages", 1}, {"transfers", 3}, {"bytes", 70005}, {"bytes_tx", 70004}, {"bytes_rx", 1},
		{"transfer_bytes_histo_0-1", 1}, {"transfer_bytes_histo_4-7", 1}, {"transfer_bytes_histo_65536+", 1},
		{"spi_sync", 1}, {"spi_sync_immediate", 1}, {"errors", 0},
	};
	for (const auto &w : want) {
		EXPECT_EQ(stat(spi, w.name), w.value) << w.name;
		EXPECT_EQ(std::stoull(ksysfs_read(ctlr_stat_path(m->ctlr, w.name).c_str())), w.value) << w.name;
	}
	spi_unregister_device(spi);
}

/* ---- messages ---- */

struct SpiQueue : SpiTest {
	std::unique_ptr<spi_test_ctrl> m;
	struct spi_device *spi = nullptr;
	u8 *buf = nullptr;

	void SetUp() override
	{
		SpiTest::SetUp();
		m = model(2, SPI_CPHA | SPI_CPOL | SPI_TX_DUAL | SPI_RX_DUAL | SPI_CS_HIGH);
		m->ctlr->min_speed_hz = 1000;
		ASSERT_EQ(m->register_controller(), 0);
		// The device may send on two lines but receives on one, although the controller offers
		// both; the validation test relies on that difference.
		spi = add(*m, 0, SPI_TX_DUAL);
		ASSERT_NE(spi, nullptr);
		buf = (u8 *)kzalloc(256, GFP_KERNEL);
		// Adding the device can already move the chip select; the tests count changes from an
		// empty list.
		m->cs.clear();
	}
	void TearDown() override
	{
		// The device and the controller go before buf, so no transfer can still point to it when
		// it is freed.
		spi_unregister_device(spi);
		m.reset();
		kfree(buf);
	}
	// A message of one 1-byte transmission from buf.
	void message(struct spi_transfer &t, struct spi_message &msg)
	{
		// The message links to t and does not copy it, so both must live until the message
		// completes.
		t.tx_buf = buf;
		t.len = 1;
		spi_message_init(&msg);
		spi_message_add_tail(&t, &msg);
	}
	// Sends one synchronous transfer from buf and returns its result. fn runs after the defaults
	// are set, so it can replace them, even the length. If the transfer has to wait, the caller
	// must wrap the call in run().
	int one(unsigned int len, std::function<void(struct spi_transfer &)> fn = {})
	{
		struct spi_transfer t = {};
		t.tx_buf = buf;
		t.len = len;
		if (fn)
			fn(t);
		return spi_sync_transfer(spi, &t, 1);
	}
};

TEST_F(SpiQueue, validation_refuses_what_the_device_or_controller_cannot_do)
{
	// Words take 1, 2 or 4 bytes in memory: two 16-bit words fill 4 bytes, while 3 bytes leave
	// half a word over. A 24-bit word takes 4 bytes, so 6 bytes are no whole number of them.
	struct Case {
		const char *what;
		std::function<void(struct spi_transfer &)> fn;
		int result;
	} cases[] = {
		{"3 bytes of 16-bit words", [](auto &t) { t.bits_per_word = 16; t.len = 3; }, -EINVAL},
		{"4 bytes of 16-bit words", [](auto &t) { t.bits_per_word = 16; t.len = 4; }, 0},
		{"6 bytes of 24-bit words", [](auto &t) { t.bits_per_word = 24; t.len = 6; }, -EINVAL},
		{"quad transmit on a dual device", [](auto &t) { t.tx_nbits = 4; }, -EINVAL},
		{"dual transmit on a dual device", [](auto &t) { t.tx_nbits = 2; }, 0},
		{"dual receive on a single-receive device", [this](auto &t) { t.tx_buf = nullptr; t.rx_buf = buf; t.rx_nbits = 2; }, -EINVAL},
		{"three lines", [](auto &t) { t.tx_nbits = 3; }, -EINVAL},
		{"clock below the controller's least", [](auto &t) { t.speed_hz = 999; }, -EINVAL},
		{"clock at the controller's least", [](auto &t) { t.speed_hz = 1000; }, 0},
		{"word delay in clock cycles of an unknown clock", [](auto &t) { t.word_delay = {2, SPI_DELAY_UNIT_SCK}; }, -EINVAL},
		{"word delay of an unknown unit", [](auto &t) { t.word_delay = {1, 7}; }, -EINVAL},
	};
	for (const auto &c : cases) {
		m->xfers.clear();
		EXPECT_EQ(one(4, c.fn), c.result) << c.what;
		EXPECT_EQ(m->xfers.size(), c.result ? 0u : 1u) << c.what << ": nothing reached the wire";
	}
	struct spi_message empty;
	spi_message_init(&empty);
	EXPECT_EQ(spi_sync(spi, &empty), -EINVAL) << "no transfers";

	// Half duplex: one direction per transfer.
	m->ctlr->flags = SPI_CONTROLLER_HALF_DUPLEX;
	// one() has already set tx_buf, so adding rx_buf asks for both directions at once.
	EXPECT_EQ(one(4, [this](auto &t) { t.rx_buf = buf + 8; }), -EINVAL);
	EXPECT_EQ(one(4), 0);
	m->ctlr->flags = SPI_CONTROLLER_HALF_DUPLEX | SPI_CONTROLLER_NO_TX;
	EXPECT_EQ(one(4), -EINVAL);
	m->ctlr->flags = 0;
}

TEST_F(SpiQueue, a_transfer_faster_than_the_controller_is_clamped_to_its_maximum)
{
	u32 saved = m->ctlr->max_speed_hz;
	m->ctlr->max_speed_hz = 5000000;
	// The limit itself, one above it and four times as much all end at 5 MHz: too fast is
	// corrected, while too slow is refused.
	for (u32 asked : {5000000u, 5000001u, 20000000u}) {
		SCOPED_TRACE(asked);
		m->xfers.clear();
		ASSERT_EQ(one(4, [&](auto &t) { t.speed_hz = asked; }), 0);
		ASSERT_EQ(m->xfers.size(), 1u);
		EXPECT_EQ(m->xfers[0].speed_hz, 5000000u);
	}
	m->ctlr->max_speed_hz = saved;
}

TEST_F(SpiQueue, a_transfer_that_never_completes_times_out)
{
	// The model accepts the transfer but never reports it done, so the wait ends only by its time
	// limit. It sleeps, hence run().
	m->mode = spi_test_ctrl::COMPLETE_NEVER;
	unsigned long long start = ktime_get_ns();
	int ret = 0;
	run([&] { ret = one(1); });
	EXPECT_EQ(ret, -ETIMEDOUT);
	unsigned long long ms = (ktime_get_ns() - start) / 1000000;
	// 1 byte at the default 100 kHz: twice 0 ms on the wire plus 200 ms.
	EXPECT_GE(ms, 200u);
	// The wire time is computed in whole milliseconds: 8 bits at 100 kHz are 0.08 ms, counted as
	// 0. The upper bound leaves 30 ms for the timer and the scheduling.
	EXPECT_LT(ms, 230u);
	EXPECT_TRUE(logged("SPI transfer timed out"));
	EXPECT_TRUE(logged("noqueue transfer failed"));
	EXPECT_EQ(stat(spi, "timedout"), 1u);

	// 250 bytes at 25 kHz are 80 ms on the wire: 2 x 80 + 200 ms.
	start = ktime_get_ns();
	run([&] { ret = one(250, [](auto &t) { t.speed_hz = 25000; }); });
	EXPECT_EQ(ret, -ETIMEDOUT);
	ms = (ktime_get_ns() - start) / 1000000;
	EXPECT_GE(ms, 360u);
	EXPECT_LT(ms, 390u);

	// Completed from the controller's interrupt, the same transfer succeeds.
	m->mode = spi_test_ctrl::COMPLETE_FROM_IRQ;
	run([&] { ret = one(1); });
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(m->cs.back().active, false);
}

TEST_F(SpiQueue, cs_change_on_the_last_transfer_keeps_select_only_after_success)
{
	// On the last transfer cs_change has the opposite sense from between transfers: the select
	// stays active instead of being released.
	EXPECT_EQ(one(2, [](auto &t) { t.cs_change = 1; }), 0);
	ASSERT_FALSE(m->cs.empty());
	EXPECT_TRUE(m->cs.back().active) << "kept for the next message";
	size_t events = m->cs.size();
	EXPECT_EQ(one(2), 0);
	EXPECT_EQ(m->cs.size(), events + 1) << "already active: only the release";
	EXPECT_FALSE(m->cs.back().active);

	m->fail_with = -EIO;
	EXPECT_EQ(one(2, [](auto &t) { t.cs_change = 1; }), -EIO);
	EXPECT_FALSE(m->cs.back().active) << "released after the failure";
	EXPECT_TRUE(logged("SPI transfer failed: -5"));
	EXPECT_EQ(stat(spi, "errors"), 1u);
}

TEST_F(SpiQueue, chip_select_is_released_between_transfers_for_the_change_delay)
{
	struct spi_transfer t[3] = {};
	for (auto &x : t) {
		x.tx_buf = buf;
		x.len = 1;
	}
	// t[0] leaves its change delay at zero and gets the default; t[1] names 30 us. The last
	// transfer has no cs_change, so the select is released at the end of the message as usual.
	t[0].cs_change = 1;
	t[1].cs_change = 1;
	t[1].cs_change_delay = {30, SPI_DELAY_UNIT_USECS};
	int ret = -1;
	run([&] { ret = spi_sync_transfer(spi, t, 3); });
	ASSERT_EQ(ret, 0);
	ASSERT_EQ(m->cs.size(), 6u);
	std::vector<bool> levels;
	for (const auto &c : m->cs)
		levels.push_back(c.active);
	EXPECT_EQ(levels, (std::vector<bool>{true, false, true, false, true, false}));
	EXPECT_GE(m->cs[2].ns - m->cs[1].ns, 10000u) << "the default of 10 us";
	EXPECT_LT(m->cs[2].ns - m->cs[1].ns, 30000u);
	EXPECT_GE(m->cs[4].ns - m->cs[3].ns, 30000u);
}

TEST_F(SpiQueue, an_idle_queue_runs_in_the_caller_else_the_pump_runs_it)
{
	EXPECT_EQ(one(1), 0);
	EXPECT_EQ(stat(spi, "spi_sync"), 1u);
	EXPECT_EQ(stat(spi, "spi_sync_immediate"), 1u);
	EXPECT_EQ(stat(spi, "spi_async"), 0u);

	// A message waiting in the queue sends the next synchronous one there too.
	struct spi_transfer t = {};
	struct spi_message msg;
	message(t, msg);
	bool done = false;
	msg.complete = [](void *ctx) { *(bool *)ctx = true; };
	msg.context = &done;
	m->mode = spi_test_ctrl::COMPLETE_FROM_IRQ;
	// The pump is a thread of its own and has not run when spi_async returns, so the message
	// waits. The synchronous one sent next must go behind it, not overtake it in the caller.
	ASSERT_EQ(spi_async(spi, &msg), 0);
	EXPECT_FALSE(m->ctlr->queue_empty);
	int ret = -1;
	run([&] { ret = one(1); });
	EXPECT_EQ(ret, 0);
	EXPECT_TRUE(done);
	EXPECT_EQ(msg.status, 0);
	EXPECT_EQ(m->xfers.size(), 3u);
	EXPECT_EQ(stat(spi, "spi_sync"), 2u);
	EXPECT_EQ(stat(spi, "spi_sync_immediate"), 1u);
	EXPECT_EQ(stat(spi, "spi_async"), 2u) << "the queued sync goes through submission";
	// After the last message the pump needs one more turn to find the queue empty and mark itself
	// idle.
	ktest_run_tasks();
	EXPECT_TRUE(m->ctlr->queue_empty) << "the pump found the queue empty";
	EXPECT_FALSE(m->ctlr->busy);
}

TEST_F(SpiQueue, long_transfers_are_split_to_the_limit_and_restored)
{
	// The fixture's pair is replaced by a controller with a 32-byte limit and a device on it;
	// TearDown then releases the new pair.
	spi_unregister_device(spi);
	m.reset();
	m = model(1);
	m->max_transfer = 32;
	ASSERT_EQ(m->register_controller(), 0);
	spi = add(*m, 0);
	ASSERT_NE(spi, nullptr);
	for (int i = 0; i < 100; i++)
		buf[i] = (u8)i;
	struct spi_transfer t = {};
	t.tx_buf = buf;
	t.len = 100;
	// Only the last piece may carry cs_change; on the others it would release the select inside
	// what the caller sees as one transfer.
	t.cs_change = 1;
	t.delay = {3, SPI_DELAY_UNIT_USECS};
	struct spi_message msg;
	spi_message_init(&msg);
	spi_message_add_tail(&t, &msg);
	ASSERT_EQ(spi_sync(spi, &msg), 0);
	ASSERT_EQ(m->xfers.size(), 4u);
	std::vector<unsigned int> lens;
	std::vector<bool> cs_change;
	for (const auto &x : m->xfers) {
		lens.push_back(x.len);
		cs_change.push_back(x.cs_change);
	}
	EXPECT_EQ(lens, (std::vector<unsigned int>{32, 32, 32, 4}));
	EXPECT_EQ(cs_change, (std::vector<bool>{false, false, false, true}));
	EXPECT_EQ(m->xfers[3].tx, (std::vector<u8>{96, 97, 98, 99}));
	EXPECT_EQ(stat(spi, "transfers_split_maxsize"), 1u);
	EXPECT_EQ(msg.actual_length, 100u);
	// The caller's message is its own again.
	EXPECT_EQ(msg.transfers.next, &t.transfer_list);
	EXPECT_EQ(msg.transfers.prev, &t.transfer_list);
	EXPECT_EQ(t.len, 100u);
	EXPECT_TRUE(list_empty(&msg.resources));
}

TEST_F(SpiQueue, write_then_read_bounces_short_exchanges_only)
{
	spi_echo_slave echo;
	m->slaves[0] = &echo;
	std::vector<size_t> sizes;
	// ksize tells how large the allocation behind tx_buf is, which shows which buffer was used.
	// The read half has no tx_buf and is skipped, so each call adds one entry.
	m->on_transfer = [&](struct spi_transfer *t) {
		if (t->tx_buf)
			sizes.push_back(ksize(t->tx_buf));
	};
	const u8 cmd[4] = {1, 2, 3, 4};
	u8 rx[40];
	ASSERT_EQ(spi_write_then_read(spi, cmd, 4, rx, 28), 0);
	EXPECT_EQ(std::vector<u8>(rx, rx + 5), (std::vector<u8>{1, 2, 3, 4, 0xff}));
	ASSERT_EQ(spi_write_then_read(spi, cmd, 4, rx, 40), 0);
	ASSERT_EQ(sizes.size(), 2u);
	EXPECT_EQ(sizes[0], 32u) << "the 32-byte bounce buffer";
	EXPECT_GE(sizes[1], 44u) << "4 + 40 bytes of their own";
	EXPECT_EQ(rx[0], 1);
	// echo is a local object, while the controller lives on until TearDown.
	m->slaves[0] = nullptr;
}

TEST_F(SpiQueue, a_suspended_controller_refuses_sync_and_resumes)
{
	ASSERT_EQ(spi_controller_suspend(m->ctlr), 0);
	EXPECT_FALSE(m->ctlr->running);
	EXPECT_EQ(one(1), -ESHUTDOWN);
	EXPECT_EQ(one(1), -ESHUTDOWN);
	// The second attempt shows that the warning is not repeated. For the same reason, an earlier
	// test in this program that synced while suspended would make the count 0.
	EXPECT_EQ(count_logged("Attempted to sync while suspend"), 1) << "once per boot";
	struct spi_transfer t = {};
	struct spi_message msg;
	message(t, msg);
	EXPECT_EQ(spi_async(spi, &msg), -ESHUTDOWN) << "the stopped queue";
	ASSERT_EQ(spi_controller_resume(m->ctlr), 0);
	EXPECT_EQ(one(1), 0);
	// Only the last message reached the controller: the refused ones were not kept for the resume.
	EXPECT_TRUE(m->xfers.size() == 1);
}

TEST_F(SpiQueue, async_submission_fails_while_the_bus_is_locked)
{
	struct spi_transfer t = {};
	struct spi_message msg;
	message(t, msg);
	spi_bus_lock(m->ctlr);
	// The refused message was not queued, so the same msg can be sent again below.
	EXPECT_EQ(spi_async(spi, &msg), -EBUSY);
	EXPECT_EQ(spi_sync_locked(spi, &msg), 0) << "the lock holder's own messages pass";
	spi_bus_unlock(m->ctlr);
	EXPECT_EQ(spi_async(spi, &msg), 0);
	ktest_run_tasks();
	EXPECT_EQ(msg.status, 0);
	EXPECT_EQ(m->xfers.size(), 2u);
}

TEST_F(SpiQueue, the_pump_runs_fifo_once_a_device_asks_for_realtime)
{
	struct task_struct *pump = m->ctlr->kworker->task;
	EXPECT_EQ(pump->policy, (unsigned int)SCHED_NORMAL);
	// A controller has one pump thread for all its devices, so one device asking through spi_setup
	// raises the priority for the whole bus.
	spi->rt = true;
	ASSERT_EQ(spi_setup(spi), 0);
	EXPECT_TRUE(m->ctlr->rt);
	EXPECT_EQ(pump->policy, (unsigned int)SCHED_FIFO);
	EXPECT_TRUE(logged("will run message pump with realtime priority"));
}

TEST(spi_delay, converts_units_to_nanoseconds)
{
	struct spi_transfer t = {};
	t.speed_hz = 2000000;
	// A value of 0 gives 0 even with an unknown unit. With no effective speed reported, half the
	// requested 2 MHz is assumed: 4 cycles of 1000 ns are 4000 ns.
	struct {
		struct spi_delay d;
		int ns;
	} cases[] = {
		{{0, 9}, 0}, {{3, SPI_DELAY_UNIT_USECS}, 3000}, {{70, SPI_DELAY_UNIT_NSECS}, 70},
		{{4, SPI_DELAY_UNIT_SCK}, 4000}, {{1, 3}, -EINVAL},
	};
	for (auto &c : cases)
		EXPECT_EQ(spi_delay_to_ns(&c.d, &t), c.ns) << (int)c.d.unit;
	// A reported speed is used in full: 4 cycles at 4 MHz are 4 x 250 = 1000 ns.
	t.effective_speed_hz = 4000000;
	struct spi_delay sck = {4, SPI_DELAY_UNIT_SCK};
	EXPECT_EQ(spi_delay_to_ns(&sck, &t), 1000) << "the clock the driver reported";
	EXPECT_EQ(spi_delay_to_ns(&sck, nullptr), -EINVAL);
}

} // namespace
