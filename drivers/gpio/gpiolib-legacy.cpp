/*
 * The interface that names lines by their global number, over the
 * descriptor interface. A negative number stands for "no line": asking
 * for it succeeds and requests nothing.
 */
#include "gpiolib.h"

#include <zelvo/errno.h>
#include <zelvo/bitops.h>
#include <zelvo/gpio.h>

int gpio_request(int gpio, const char *label)
{
	struct gpio_desc *desc = gpio_to_desc(gpio);

	// A valid number no chip serves yet: its chip may still come.
	if (!desc && gpio >= 0)
		return -EPROBE_DEFER;
	return gpiod_request(desc, label);
}

int gpio_request_one(int gpio, unsigned long flags, const char *label)
{
	struct gpio_desc *desc = gpio_to_desc(gpio);
	int err;

	if (!desc && gpio >= 0)
		return -EPROBE_DEFER;
	err = gpiod_request(desc, label);
	if (err || !desc)
		return err;
	if (flags & GPIO_LEGACY_ACTIVE_LOW)
		set_bit(GPIOD_FL_ACTIVE_LOW, &desc->flags);
	if (flags & GPIO_LEGACY_IN)
		err = gpiod_direction_input(desc);
	else
		err = gpiod_direction_output_raw(desc, (flags & GPIO_LEGACY_OUT_HIGH) ? 1 : 0);
	if (err)
		gpiod_put(desc);
	return err;
}

void gpio_release(int gpio)
{
	if (gpio < 0)
		return;
	gpiod_put(gpio_to_desc(gpio));
}

int gpio_request_array(const struct gpio_array_entry *array, size_t num)
{
	for (size_t i = 0; i < num; i++) {
		int err = gpio_request_one((int)array[i].gpio, array[i].flags, array[i].label);

		if (err) {
			while (i--)
				gpio_release((int)array[i].gpio);
			return err;
		}
	}
	return 0;
}

void gpio_free_array(const struct gpio_array_entry *array, size_t num)
{
	for (size_t i = 0; i < num; i++)
		gpio_release((int)array[i].gpio);
}
