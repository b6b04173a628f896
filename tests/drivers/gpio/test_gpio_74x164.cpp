// Shift-register expanders on a fake SPI controller that records each
// message: the byte a line lives in, one transfer per change (and per
// multiple set), reads from memory, and a node without a register count.
#include <vector>

#include "drivers/of/of_test.h"
#include "gpio_test.h"
#include "sim/fake_spi.h"

#include <zelvo/spi/spi.h>

// Probes a shift-register GPIO driver against a recording SPI controller and checks the bytes it
// sends. The suite boots the library, loads the tree and registers the bus and the driver once;
// the controller is new for each test. add() turns a tree node into an SPI device and returns the
// chip the driver stored, after which a test calls the chip's hooks directly and compares the
// bytes on the bus.
int spi_bus_init(void);
int gen_74x164_driver_init(void);

using namespace oftest;
using namespace gpiotest;

namespace {

struct ShiftRegister : GpioTest {
	static inline Blob *blob;
	std::unique_ptr<fake_spi> bus;
	struct spi_device *spi = nullptr;

	static void SetUpTestSuite()
	{
		GpioTest::SetUpTestSuite();
		blob = new Blob(load(DTB_SHIFT));
		ASSERT_NE(unflatten_live(*blob), nullptr);
		ASSERT_EQ(spi_bus_init(), 0);
		ASSERT_EQ(gen_74x164_driver_init(), 0);
	}
	void SetUp() override
	{
		GpioTest::SetUp();
		bus = std::make_unique<fake_spi>(&parent->dev);
	}
	void TearDown() override
	{
		// The device goes before the controller it sits on. spi is null here when a test has
		// already unregistered the device itself.
		spi_unregister_device(spi);
		bus.reset();
	}
	struct gpio_chip *add(const char *modalias, const char *path)
	{
		spi = bus->device(modalias, 0, of_find_node_by_path(path));
		EXPECT_NE(spi, nullptr);
		EXPECT_EQ(spi_add_device(spi), 0);
		// A failed probe leaves the device added but unbound, so spi stays set and TearDown still
		// unregisters it.
		if (!spi->dev.driver)
			return nullptr;
		return (struct gpio_chip *)spi_get_drvdata(spi);
	}
};

TEST_F(ShiftRegister, lines_map_to_bytes_of_the_chain)
{
	struct gpio_chip *gc = add("74hc595", "/shift@0");
	ASSERT_NE(gc, nullptr);
	EXPECT_EQ(gc->ngpio, 16);
	EXPECT_TRUE(gc->can_sleep);
	EXPECT_STREQ(gc->label, "74hc595");
	EXPECT_EQ(spi->bits_per_word, 8);
	ASSERT_EQ(bus->messages.size(), 1u) << "all outputs written low at probe";
	EXPECT_EQ(bus->outputs(), (std::vector<u8>{0, 0}));

	gc->set(gc, 9, 1);
	EXPECT_EQ(bus->outputs(), (std::vector<u8>{0x02, 0x00})) << "line 9: bit 1 of the first byte sent";
	gc->set(gc, 0, 1);
	EXPECT_EQ(bus->outputs(), (std::vector<u8>{0x02, 0x01})) << "line 0: bit 0 of the last byte";
	EXPECT_EQ(gc->direction_output(gc, 15, 1), 0);
	EXPECT_EQ(bus->outputs(), (std::vector<u8>{0x82, 0x01}));

	// Reads come from memory, whatever the pins do.
	bus->fail_with = -EIO;
	gc->set(gc, 9, 0);
	EXPECT_EQ(gc->get(gc, 9), 0) << "the wanted state, even when the transfer failed";
	EXPECT_EQ(gc->get(gc, 0), 1);
	bus->fail_with = 0;

	size_t before = bus->messages.size();
	unsigned long mask = BIT(0) | BIT(8), bits = BIT(8);
	gc->set_multiple(gc, &mask, &bits);
	EXPECT_EQ(bus->messages.size(), before + 1) << "one transfer for both lines";
	EXPECT_EQ(bus->outputs(), (std::vector<u8>{0x81, 0x00}));
}

TEST_F(ShiftRegister, a_node_without_a_register_count_is_refused)
{
	EXPECT_EQ(add("74hc595", "/shift@1"), nullptr);
	EXPECT_TRUE(logged("Missing 'registers-number' property.\n"));
	EXPECT_TRUE(bus->messages.empty());
}

TEST_F(ShiftRegister, probe_and_remove_without_an_enable_line)
{
	struct gpio_chip *gc = add("74lvc594", "/shift@2");
	ASSERT_NE(gc, nullptr);
	EXPECT_EQ(gc->ngpio, 8);
	EXPECT_NE(gpio_device_find_by_label("74lvc594"), nullptr);
	spi_unregister_device(spi);
	spi = nullptr;
	EXPECT_EQ(gpio_device_find_by_label("74lvc594"), nullptr) << "the chip goes with the device";
}

TEST_F(ShiftRegister, a_transfer_failure_at_probe_is_reported)
{
	bus->fail_with = -EIO;
	EXPECT_EQ(add("74lvc594", "/shift@2"), nullptr);
	EXPECT_TRUE(logged("Failed writing: -5\n"));
}

} // namespace
