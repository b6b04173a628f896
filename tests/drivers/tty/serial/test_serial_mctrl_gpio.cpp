// Modem lines on pins of a test GPIO chip: outputs driven with the modem
// bits, inputs merged into them, and input edges turned into modem-status
// events of the serial core (a lost carrier hangs the line up).
#include <memory>

#include "fake_uart.h"
#include "sim/fake_gpio.h"
#include "sim/fake_pic.h"
#include "support/kboot.h"
#include <zelvo/gpio/consumer.h>
#include <zelvo/gpio/driver.h>
#include <zelvo/irqdesc.h>
#include <zelvo/property.h>

#include "../../../../drivers/gpio/gpiolib.h"
#include "../../../../drivers/tty/serial/serial_mctrl_gpio.h"

namespace {

struct mctrl_test : serial_test {
	std::unique_ptr<fake_pic> pic;
	std::unique_ptr<fake_gpio> chip;
	struct software_node ctrl_node = {"mctrl-chip", nullptr, nullptr};
	struct software_node_ref refs[4] = {};
	struct property_entry props[5] = {};
	struct software_node uart_node = {"mctrl-uart", nullptr, props};

	static void SetUpTestSuite()
	{
		serial_test::SetUpTestSuite();
		static bool done;
		if (!done) {
			done = true;
			ASSERT_EQ(software_node_init(), 0);
			ktest_boot_irq();
			ASSERT_EQ(gpio_core_start(), 0);
		}
	}
	// A chip of 8 lines, with an interrupt side or without one.
	void make_chip(bool irqs)
	{
		pic = std::make_unique<fake_pic>(0xf0310000, 16);
		pic->flow = handle_level_irq;
		chip = std::make_unique<fake_gpio>("mctrl-chip", 8);
		chip->gc.base = -1;
		chip->gc.parent = &pdev->dev;
		if (irqs)
			chip->add_irq(pic.get(), 2);
		ASSERT_EQ(gpiochip_add_data(&chip->gc, nullptr), 0);
		ASSERT_EQ(software_node_register(&ctrl_node), 0);
	}
	// The UART's node: each named line on the given chip line.
	void describe(std::vector<std::pair<const char *, unsigned int>> lines)
	{
		static std::string names[4];
		int n = 0;
		for (auto &l : lines) {
			names[n] = std::string(l.first) + "-gpios";
			refs[n] = swnode_ref(&ctrl_node, l.second, 0);
			props[n] = {.name = names[n].c_str(), .length = sizeof(refs[n]), .is_inline = false,
				    .type = DEV_PROP_REF, .pointer = &refs[n]};
			n++;
		}
		ASSERT_EQ(software_node_register(&uart_node), 0);
		pdev->dev.fwnode = software_node_fwnode(&uart_node);
	}
	void TearDown() override
	{
		serial_test::TearDown();
		software_node_unregister(&uart_node);
		if (chip)
			gpiochip_remove(&chip->gc);
		software_node_unregister(&ctrl_node);
		pic.reset();
	}
};

TEST_F(mctrl_test, an_rts_pin_alone_is_an_output_without_interrupts)
{
	make_chip(false);
	describe({{"rts", 4}});
	struct mctrl_gpios *g = mctrl_gpio_init(&uarts[0].port, 0);
	ASSERT_FALSE(IS_ERR(g)) << PTR_ERR(g);
	EXPECT_NE(mctrl_gpio_to_gpiod(g, UART_GPIO_RTS), nullptr);
	for (int i : {UART_GPIO_CTS, UART_GPIO_DSR, UART_GPIO_DCD, UART_GPIO_RNG, UART_GPIO_DTR})
		EXPECT_EQ(mctrl_gpio_to_gpiod(g, (enum mctrl_gpio_idx)i), nullptr) << i;
	EXPECT_EQ(chip->output & 0x10, 0x10u);
	EXPECT_EQ(chip->driven & 0x10, 0u) << "starts low";

	mctrl_gpio_set(g, TIOCM_RTS | TIOCM_DTR);
	EXPECT_EQ(chip->driven & 0x10, 0x10u);
	unsigned int bits = TIOCM_CTS;
	EXPECT_EQ(mctrl_gpio_get_outputs(g, &bits), (unsigned)(TIOCM_CTS | TIOCM_RTS));
	bits = TIOCM_CTS;
	EXPECT_EQ(mctrl_gpio_get(g, &bits), (unsigned)TIOCM_CTS) << "no inputs: unchanged";
	mctrl_gpio_set(g, TIOCM_DTR);
	EXPECT_EQ(chip->driven & 0x10, 0u);
	mctrl_gpio_free(&pdev->dev, g);

	// A port without pins has a null record, accepted everywhere.
	mctrl_gpio_set(nullptr, TIOCM_RTS);
	bits = TIOCM_CAR;
	EXPECT_EQ(mctrl_gpio_get(nullptr, &bits), (unsigned)TIOCM_CAR);
	EXPECT_EQ(mctrl_gpio_to_gpiod(nullptr, UART_GPIO_RTS), nullptr);
	mctrl_gpio_enable_ms(nullptr);
	mctrl_gpio_disable_ms_sync(nullptr);
}

TEST_F(mctrl_test, an_input_without_an_interrupt_fails_the_set_up)
{
	make_chip(false);
	describe({{"dcd", 1}});
	struct mctrl_gpios *g = mctrl_gpio_init(&uarts[0].port, 0);
	ASSERT_TRUE(IS_ERR(g));
	EXPECT_TRUE(log.contains("failed to find corresponding irq for dcd (idx=0, err=")) << log.joined();
}

TEST_F(mctrl_test, edges_become_modem_events_and_a_lost_carrier_hangs_up)
{
	make_chip(true);
	describe({{"dcd", 1}, {"rng", 2}});
	struct mctrl_gpios *g = mctrl_gpio_init(&uarts[0].port, 0);
	ASSERT_FALSE(IS_ERR(g)) << PTR_ERR(g);
	int dcd_irq = gpiod_to_irq(mctrl_gpio_to_gpiod(g, UART_GPIO_DCD));
	ASSERT_GT(dcd_irq, 0);
	EXPECT_EQ(irq_data_to_desc(irq_get_irq_data((unsigned)dcd_irq))->depth, 1u) << "not enabled at request";

	// Watching starts from the levels of the moment, and only once.
	chip->pad = 0x2; // carrier up, no ring
	mctrl_gpio_enable_ms(g);
	mctrl_gpio_enable_ms(g);
	EXPECT_EQ(irq_data_to_desc(irq_get_irq_data((unsigned)dcd_irq))->depth, 0u);
	EXPECT_FALSE(log.contains("Unbalanced")) << log.joined();

	// The line watches its carrier (CLOCAL off).
	ASSERT_EQ(add(0), 0);
	struct file *f = open_uart(0);
	ASSERT_FALSE(IS_ERR(f));
	struct tty_struct *tty = file_tty(f);
	struct ktermios old = tty->termios;
	tty->termios.c_cflag &= ~CLOCAL;
	tty->ops->set_termios(tty, &old);
	ASSERT_TRUE(uarts[0].port.status & UPSTAT_DCD_ENABLE);

	// A ring counts on its rising edge only.
	chip->pad = 0x6;
	chip->raise(2);
	chip->pad = 0x2;
	chip->raise(2);
	EXPECT_EQ(uarts[0].port.icount.rng, 1u);
	EXPECT_EQ(uarts[0].port.icount.dcd, 0u);

	chip->pad = 0x0;
	chip->raise(1);
	EXPECT_EQ(uarts[0].port.icount.dcd, 1u);
	settle();
	EXPECT_TRUE(tty_hung_up_p(f)) << "carrier lost";
	fput(f);

	mctrl_gpio_disable_ms_sync(g);
	mctrl_gpio_disable_ms_sync(g);
	EXPECT_EQ(irq_data_to_desc(irq_get_irq_data((unsigned)dcd_irq))->depth, 1u);
	mctrl_gpio_free(&pdev->dev, g);
}

} // namespace
