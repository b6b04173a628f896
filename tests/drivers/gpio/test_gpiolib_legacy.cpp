// Lines by global number: "no line" numbers, numbers no chip serves yet,
// request flags and arrays that undo themselves.
#include "gpio_test.h"

#include <zelvo/gpio.h>

using namespace gpiotest;

namespace {

class GpioLegacy : public GpioTest {};

TEST_F(GpioLegacy, numbers_without_lines)
{
	EXPECT_EQ(gpio_request(-1, "none"), 0);
	EXPECT_EQ(gpio_request_one(-1, GPIO_LEGACY_IN, "none"), 0) << "nothing to configure";
	EXPECT_EQ(gpio_request(700, "later"), -EPROBE_DEFER);
	EXPECT_EQ(gpio_request_one(700, GPIO_LEGACY_IN, "later"), -EPROBE_DEFER);
	gpio_release(-1);
	gpio_release(700);
}

TEST_F(GpioLegacy, request_flags_and_arrays)
{
	auto f = chip("legacy", 8);
	ASSERT_EQ(gpiochip_add_data(&f->gc, nullptr), 0);
	int base = f->gc.base;
	f->ops.clear();

	ASSERT_EQ(gpio_request_one(base + 1, GPIO_LEGACY_OUT_HIGH | GPIO_LEGACY_ACTIVE_LOW, "led"), 0);
	struct gpio_desc *led = gpio_to_desc(base + 1);
	EXPECT_TRUE(flag(led, GPIOD_FL_ACTIVE_LOW));
	EXPECT_EQ(f->take_ops(), "request 1, out 1 1") << "the level is raw";
	gpio_release(base + 1);
	EXPECT_FALSE(flag(led, GPIOD_FL_REQUESTED));
	f->ops.clear();

	// The third entry is held: the first two are released, last first.
	ASSERT_EQ(gpio_request(base + 5, "holder"), 0);
	struct gpio_array_entry entries[] = {
		{(u32)base + 3, GPIO_LEGACY_IN, "a"},
		{(u32)base + 4, GPIO_LEGACY_OUT_LOW, "b"},
		{(u32)base + 5, GPIO_LEGACY_IN, "c"},
	};
	f->ops.clear();
	EXPECT_EQ(gpio_request_array(entries, 3), -EBUSY);
	EXPECT_EQ(f->take_ops(), "request 3, in 3, request 4, out 4 0, free 4, free 3");
	gpio_release(base + 5);

	ASSERT_EQ(gpio_request_array(entries, 3), 0);
	f->ops.clear();
	gpio_free_array(entries, 3);
	EXPECT_EQ(f->take_ops(), "free 3, free 4, free 5");

	// A line whose direction cannot be set is not kept.
	f->gc.direction_input = nullptr;
	f->output |= 1u << 6;
	EXPECT_EQ(gpio_request_one(base + 6, GPIO_LEGACY_IN, "stuck"), -EIO);
	EXPECT_FALSE(flag(gpio_to_desc(base + 6), GPIOD_FL_REQUESTED));
	gpiochip_remove(&f->gc);
}

} // namespace
