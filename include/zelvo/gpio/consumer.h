/* GPIO lines as their users see them: descriptors looked up per device. */
#pragma once

#include <zelvo/types.h>

struct device;
struct gpio_chip;
struct gpio_desc;

enum gpiod_flags {
	GPIOD_ASIS = 0,
	/* Several users may hold the line. */
	GPIOD_FLAGS_BIT_NONEXCLUSIVE = 16,
};

/*
 * The device's index-th line of its "gpios" property ("<con_id>-gpios"
 * with an id), or an error pointer: -ENOENT without one, -EPROBE_DEFER
 * when its controller is not registered, -EBUSY when it is held and the
 * request is exclusive, -EINVAL for a bad specifier.
 */
struct gpio_desc *gpiod_get_index(struct device *dev, const char *con_id, unsigned int idx,
				  enum gpiod_flags flags);
void gpiod_put(struct gpio_desc *desc);
struct gpio_chip *gpiod_to_chip(const struct gpio_desc *desc);
int desc_to_gpio(const struct gpio_desc *desc);
