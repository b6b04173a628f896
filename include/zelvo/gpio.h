/*
 * The older GPIO interface that names lines by their global number
 * (drivers/gpio/gpiolib-legacy.cpp), over the descriptor interface.
 */
#pragma once

#include <zelvo/types.h>

struct device;

/* Request flags: bit 0 input (else output), bit 1 initial output high, bit 2 active low. */
enum {
	GPIO_LEGACY_OUT_LOW = 0,
	GPIO_LEGACY_IN = 1 << 0,
	GPIO_LEGACY_OUT_HIGH = 1 << 1,
	GPIO_LEGACY_ACTIVE_LOW = 1 << 2,
};

struct gpio_array_entry {
	u32 gpio;
	u32 flags;
	const char *label;
};

/*
 * 0 or a negative error; a negative number requests nothing and gives 0,
 * a number no chip serves gives -EPROBE_DEFER.
 */
int gpio_request(int gpio, const char *label);
int gpio_request_one(int gpio, unsigned long flags, const char *label);
/* In order; on a failure the entries requested before it are released, last first. */
int gpio_request_array(const struct gpio_array_entry *array, size_t num);
/* Releases the line with that number (nothing when none is requested). */
void gpio_release(int gpio);
void gpio_free_array(const struct gpio_array_entry *array, size_t num);

int devm_gpio_request(struct device *dev, int gpio, const char *label);
int devm_gpio_request_one(struct device *dev, int gpio, unsigned long flags, const char *label);
