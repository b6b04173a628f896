/*
 * GPIO lines as their users see them (drivers/gpio/gpiolib.cpp): a
 * descriptor per line, found by function name through the firmware
 * description or the board's lookup tables, requested, configured and
 * driven. A null descriptor is an absent optional line: every value
 * operation on it does nothing and returns 0.
 */
#pragma once

#include <zelvo/types.h>

struct device;
struct fwnode_handle;
struct gpio_chip;
struct gpio_desc;

/*
 * What a consumer asks for at request time: bit 0 the direction is given,
 * bit 1 output, bit 2 initial level high, bit 3 forced open drain, bit 4
 * the line may be shared with other consumers (the second one gets it
 * unconfigured).
 */
enum gpiod_flags {
	GPIOD_ASIS = 0,
	GPIOD_REQ_DIR_SET = 1,
	GPIOD_REQ_DIR_OUT = 2,
	GPIOD_REQ_HIGH = 4,
	GPIOD_REQ_OPEN_DRAIN = 8,
	GPIOD_FLAGS_BIT_NONEXCLUSIVE = 16,
	GPIOD_INPUT = GPIOD_REQ_DIR_SET,
	GPIOD_DRIVE_LOW = GPIOD_REQ_DIR_SET | GPIOD_REQ_DIR_OUT,
	GPIOD_DRIVE_HIGH = GPIOD_DRIVE_LOW | GPIOD_REQ_HIGH,
	GPIOD_DRIVE_LOW_OPEN_DRAIN = GPIOD_DRIVE_LOW | GPIOD_REQ_OPEN_DRAIN,
	GPIOD_DRIVE_HIGH_OPEN_DRAIN = GPIOD_DRIVE_HIGH | GPIOD_REQ_OPEN_DRAIN,
};

constexpr enum gpiod_flags operator|(enum gpiod_flags a, enum gpiod_flags b)
{
	return (enum gpiod_flags)((unsigned int)a | (unsigned int)b);
}

struct gpio_fast_array;

/* The lines of one function, in index order, with their fast path when there is one. */
struct gpio_desc_array {
	struct gpio_fast_array *fast;
	unsigned int count;
	struct gpio_desc *desc[];
};

/* Acquisition: a descriptor or an error pointer (-ENOENT: not described, -EPROBE_DEFER: chip missing). */
struct gpio_desc *gpiod_get_index(struct device *dev, const char *con_id, unsigned int idx, enum gpiod_flags flags);
struct gpio_desc *gpiod_get(struct device *dev, const char *con_id, enum gpiod_flags flags);
/* The same with -ENOENT turned into null. */
struct gpio_desc *gpiod_get_optional(struct device *dev, const char *con_id, enum gpiod_flags flags);
struct gpio_desc *gpiod_get_index_optional(struct device *dev, const char *con_id, unsigned int index,
					   enum gpiod_flags flags);
/* Through the firmware node alone, without a consumer device or board tables. */
struct gpio_desc *fwnode_gpiod_get_index(struct fwnode_handle *fwnode, const char *con_id, int index,
					 enum gpiod_flags flags, const char *label);
/* The function's line count, or -ENOENT. */
int gpiod_count(struct device *dev, const char *con_id);
struct gpio_desc_array *gpiod_get_array(struct device *dev, const char *con_id, enum gpiod_flags flags);
struct gpio_desc_array *gpiod_get_array_optional(struct device *dev, const char *con_id, enum gpiod_flags flags);
void gpiod_put(struct gpio_desc *desc);
void gpiod_put_array(struct gpio_desc_array *descs);

/* Claims the line for label: 0, -EBUSY when held, -EPROBE_DEFER when the owner is going. */
int gpiod_request(struct gpio_desc *desc, const char *label);

/* Managed forms, released when the device lets go of its resources (drivers/gpio/gpiolib-devres.cpp). */
struct gpio_desc *devm_gpiod_get_index(struct device *dev, const char *con_id, unsigned int idx,
				       enum gpiod_flags flags);
struct gpio_desc *devm_gpiod_get(struct device *dev, const char *con_id, enum gpiod_flags flags);
struct gpio_desc *devm_gpiod_get_optional(struct device *dev, const char *con_id, enum gpiod_flags flags);
struct gpio_desc *devm_gpiod_get_index_optional(struct device *dev, const char *con_id, unsigned int index,
						enum gpiod_flags flags);
struct gpio_desc *devm_fwnode_gpiod_get_index(struct device *dev, struct fwnode_handle *fwnode,
					      const char *con_id, int index, enum gpiod_flags flags,
					      const char *label);
struct gpio_desc_array *devm_gpiod_get_array(struct device *dev, const char *con_id, enum gpiod_flags flags);
struct gpio_desc_array *devm_gpiod_get_array_optional(struct device *dev, const char *con_id,
						      enum gpiod_flags flags);
void devm_gpiod_put(struct device *dev, struct gpio_desc *desc);
void devm_gpiod_put_array(struct device *dev, struct gpio_desc_array *descs);
/* The line stays requested; its release passes to the caller. */
void devm_gpiod_unhinge(struct device *dev, struct gpio_desc *desc);

/* Direction: 0 output, 1 input, or a negative error. */
int gpiod_get_direction(struct gpio_desc *desc);
int gpiod_direction_input(struct gpio_desc *desc);
/* The logical value: inverted on active-low lines; open drain and source emulated. */
int gpiod_direction_output(struct gpio_desc *desc, int value);
int gpiod_direction_output_raw(struct gpio_desc *desc, int value);

/* Values: 0, 1 or a negative error. The first forms warn on chips that sleep. */
int gpiod_get_raw_value(const struct gpio_desc *desc);
int gpiod_get_value(const struct gpio_desc *desc);
void gpiod_set_raw_value(struct gpio_desc *desc, int value);
void gpiod_set_value(struct gpio_desc *desc, int value);
int gpiod_get_raw_value_cansleep(const struct gpio_desc *desc);
int gpiod_get_value_cansleep(const struct gpio_desc *desc);
void gpiod_set_raw_value_cansleep(struct gpio_desc *desc, int value);
void gpiod_set_value_cansleep(struct gpio_desc *desc, int value);

/*
 * Arrays: count members of desc_array, the fast path of gpiod_get_array
 * (or null), and one bit per member. 0 or a negative error; -EINVAL for a
 * null array. Logical writes may change value_bitmap.
 */
int gpiod_get_raw_array_value(unsigned int array_size, struct gpio_desc **desc_array,
			      struct gpio_fast_array *array_info, unsigned long *value_bitmap);
int gpiod_get_array_value(unsigned int array_size, struct gpio_desc **desc_array,
			  struct gpio_fast_array *array_info, unsigned long *value_bitmap);
int gpiod_get_raw_array_value_cansleep(unsigned int array_size, struct gpio_desc **desc_array,
				       struct gpio_fast_array *array_info, unsigned long *value_bitmap);
int gpiod_get_array_value_cansleep(unsigned int array_size, struct gpio_desc **desc_array,
				   struct gpio_fast_array *array_info, unsigned long *value_bitmap);
int gpiod_set_raw_array_value(unsigned int array_size, struct gpio_desc **desc_array,
			      struct gpio_fast_array *array_info, unsigned long *value_bitmap);
int gpiod_set_array_value(unsigned int array_size, struct gpio_desc **desc_array,
			  struct gpio_fast_array *array_info, unsigned long *value_bitmap);
int gpiod_set_raw_array_value_cansleep(unsigned int array_size, struct gpio_desc **desc_array,
				       struct gpio_fast_array *array_info, unsigned long *value_bitmap);
int gpiod_set_array_value_cansleep(unsigned int array_size, struct gpio_desc **desc_array,
				   struct gpio_fast_array *array_info, unsigned long *value_bitmap);

int gpiod_cansleep(const struct gpio_desc *desc);
int gpiod_is_active_low(const struct gpio_desc *desc);
void gpiod_toggle_active_low(struct gpio_desc *desc);
/* Replaces the label with a copy of name (null clears it): 0 or -ENOMEM. */
int gpiod_set_consumer_name(struct gpio_desc *desc, const char *name);
/* A packed configuration word (gpio/driver.h); -ENOTSUPP without the chip's hook. */
int gpiod_set_config(struct gpio_desc *desc, unsigned long config);
int gpiod_set_debounce(struct gpio_desc *desc, unsigned int debounce);
int gpiod_set_transitory(struct gpio_desc *desc, bool transitory);
int gpiod_enable_hw_timestamp_ns(struct gpio_desc *desc, unsigned long flags);
int gpiod_disable_hw_timestamp_ns(struct gpio_desc *desc, unsigned long flags);
/* The line's interrupt, or a negative error (-EPROBE_DEFER before the chip's interrupt side is ready). */
int gpiod_to_irq(const struct gpio_desc *desc);

/* Lines under /sys/class/gpio (gpiolib-sysfs.cpp): 0 or a negative error. */
int gpiod_export(struct gpio_desc *desc, bool direction_may_change);
int gpio_export_with_name(struct gpio_desc *desc, bool direction_may_change, const char *name);
int __gpiod_export(struct gpio_desc *desc, bool direction_may_change, const char *name);
void gpiod_unexport(struct gpio_desc *desc);
int gpiod_export_link(struct device *dev, const char *name, struct gpio_desc *desc);

/* Numbers: the descriptor of a global number (null when none), and back. */
struct gpio_desc *gpio_to_desc(int gpio);
int desc_to_gpio(const struct gpio_desc *desc);
struct gpio_chip *gpiod_to_chip(const struct gpio_desc *desc);
