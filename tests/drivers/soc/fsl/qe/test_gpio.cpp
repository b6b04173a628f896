// The parallel I/O ports as GPIO banks on the register model: the data
// shadow, directions, and pins borrowed and given back. The banks are
// registered once for the program, over one tree.
#include "qe_test.h"

#include <zelvo/err.h>
#include <zelvo/gpio/consumer.h>
#include <zelvo/gpio/driver.h>
#include <zelvo/platform_device.h>

extern unsigned int host_ioremap_fail_count;

using namespace qetest;

namespace {

// Port 0's registers at registration: what a dedicated pin goes back to.
constexpr u32 ODR = 0x0000ffff, DATA = 0x00ff00f0, DIR1 = 0x55555555, DIR2 = 0xaaaaaaaa, PAR1 = 0x12345678,
	      PAR2 = 0x9abcdef0;

struct QeGpio : ::testing::Test {
	static inline qe_model *model;
	static inline Blob *blob;
	static inline struct gpio_chip *bank_a, *bank_b;
	static inline struct platform_device *user;

	static void SetUpTestSuite()
	{
		ktest_boot();
		platform_core_init();
		model = new qe_model;
		blob = new Blob(load(DTB_QE));
		ASSERT_NE(unflatten_live(*blob), nullptr);
		model->set_pio32(0, 0x00, ODR);
		model->set_pio32(0, 0x04, DATA);
		model->set_pio32(0, 0x08, DIR1);
		model->set_pio32(0, 0x0c, DIR2);
		model->set_pio32(0, 0x10, PAR1);
		model->set_pio32(0, 0x14, PAR2);

		// Failed banks are reported and skipped.
		log_capture();
		host_ioremap_fail_count = 2;
		EXPECT_EQ(qe_gpio_banks_add(), 0);
		EXPECT_EQ(log_count(": GPIO chip registration failed with status -12\n"), 2u) << log_text();
		EXPECT_EQ(log_count(": registration failed with status -12\n"), 2u) << log_text();
		EXPECT_TRUE(log_has(node_text(of_find_node_by_path("/par_io@e0200000/gpio-controller@e0200000")) +
				    ": registration failed with status -12\n"));
		EXPECT_EQ(qe_gpio_banks_add(), 0);

		user = platform_device_register_simple("ucc", PLATFORM_DEVID_NONE, nullptr, 0);
		user->dev.of_node = of_find_node_by_path("/ucc@2000");
		struct gpio_desc *a = gpiod_get_index(&user->dev, nullptr, 0, GPIOD_ASIS);
		struct gpio_desc *b = gpiod_get_index(&user->dev, nullptr, 1, GPIOD_ASIS);
		ASSERT_FALSE(IS_ERR(a));
		ASSERT_FALSE(IS_ERR(b));
		bank_a = gpiod_to_chip(a);
		bank_b = gpiod_to_chip(b);
		EXPECT_EQ(desc_to_gpio(a) - bank_a->base, 5);
		EXPECT_EQ(desc_to_gpio(b) - bank_b->base, 20);
		EXPECT_NE(bank_a, bank_b);
		EXPECT_EQ(bank_a->ngpio, 32);
		EXPECT_EQ(gpiod_get_index(&user->dev, nullptr, 0, GPIOD_ASIS), ERR_PTR(-EBUSY)) << "held";
		gpiod_put(a);
		gpiod_put(b);
	}
	void SetUp() override
	{
		log_capture();
		model->writes.clear();
	}
	u32 reg(unsigned long off) { return model->pio32(0, off); }
};

TEST_F(QeGpio, set_writes_the_shadow)
{
	// The data register may read back otherwise (inputs): the shadow rules.
	model->set_pio32(0, 0x04, 0);
	bank_a->set(bank_a, 0, 1);
	EXPECT_EQ(reg(0x04), DATA | 0x80000000);
	EXPECT_EQ(bank_a->get(bank_a, 0), 1);
	EXPECT_EQ(bank_a->get(bank_a, 31), 0);
	bank_a->set(bank_a, 0, 0);
	EXPECT_EQ(reg(0x04), DATA);

	// A mask of 0 writes the shadow unchanged, once.
	model->writes.clear();
	unsigned long mask = 0, bits = ~0UL;
	bank_a->set_multiple(bank_a, &mask, &bits);
	EXPECT_EQ(model->writes, (std::vector<qe_model::write>{{true, 0x04, 4, DATA}}));
	mask = 0x0000000a;
	bits = 0x00000002;
	bank_a->set_multiple(bank_a, &mask, &bits);
	EXPECT_EQ(reg(0x04), (DATA | 0x40000000) & ~0x10000000u);
	EXPECT_EQ(mask, 0u) << "the caller's mask is used up";
	mask = 0x00000002;
	bits = 0;
	bank_a->set_multiple(bank_a, &mask, &bits);
	EXPECT_EQ(reg(0x04), DATA & ~0x10000000u);
}

TEST_F(QeGpio, directions)
{
	// Bank b is port 1: output sets the level first, then the fields.
	EXPECT_EQ(bank_b->direction_output(bank_b, 20, 1), 0);
	EXPECT_EQ(model->pio32(1, 0x04), 0x00000800u);
	EXPECT_EQ(model->pio32(1, 0x0c), 1u << 22);
	EXPECT_EQ(model->pio32(1, 0x14), 0u);
	EXPECT_EQ(model->writes.front(), (qe_model::write{true, 0x20 + 0x04, 4, 0x00000800}));
	EXPECT_EQ(bank_b->direction_input(bank_b, 20), 0);
	EXPECT_EQ(model->pio32(1, 0x0c), 2u << 22);
}

TEST_F(QeGpio, borrowed_pin_goes_back_to_its_dedicated_setup)
{
	struct qe_pin *pin = qe_pin_request(&user->dev, 0);
	ASSERT_FALSE(IS_ERR(pin));
	struct qe_pin *again = qe_pin_request(&user->dev, 0);
	ASSERT_FALSE(IS_ERR(again)) << "the pin is not reserved";
	qe_pin_free(again);

	// Pin 5: the field at bit 20 of the first registers, bit 0x04000000.
	qe_pin_set_gpio(pin);
	EXPECT_EQ(reg(0x08), (DIR1 & ~(3u << 20)) | 2u << 20);
	EXPECT_EQ(reg(0x10), PAR1 & ~(3u << 20));
	EXPECT_EQ(reg(0x00), ODR & ~0x04000000u);
	bank_a->set(bank_a, 5, 1);
	EXPECT_EQ(reg(0x04), DATA | 0x04000000);

	// Other pins change meanwhile; they stay as they are.
	model->set_pio32(0, 0x08, reg(0x08) ^ 0xc0000000);
	bank_a->set(bank_a, 31, 1);
	qe_pin_set_dedicated(pin);
	EXPECT_EQ(reg(0x08), DIR1 ^ 0xc0000000);
	EXPECT_EQ(reg(0x10), PAR1);
	EXPECT_EQ(reg(0x00), ODR);
	EXPECT_EQ(reg(0x04), DATA | 1);
	EXPECT_EQ(reg(0x0c), DIR2);
	EXPECT_EQ(reg(0x14), PAR2);
	bank_a->set(bank_a, 31, 0);
	qe_pin_free(pin);

	// A pin of a controller that is not a QE bank.
	struct gpio_chip other = {};
	other.ngpio = 8;
	other.base = -1;
	other.fwnode = of_fwnode_handle(of_find_node_by_path("/gpio-controller@e0300000"));
	ASSERT_EQ(gpiochip_add_data(&other, nullptr), 0);
	EXPECT_EQ(qe_pin_request(&user->dev, 2), ERR_PTR(-EINVAL));
	gpiochip_remove(&other);
	EXPECT_EQ(qe_pin_request(&user->dev, 2), ERR_PTR(-EPROBE_DEFER)) << "no controller yet";
	EXPECT_EQ(qe_pin_request(&user->dev, 3), ERR_PTR(-ENOENT));
}

} // namespace
