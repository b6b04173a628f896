/*
 * Board descriptions of GPIO wiring written by code (drivers/gpio/
 * gpiolib.cpp): lookup tables that tell a consumer device which chip line
 * serves which function, and hogs, lines the system claims at chip
 * registration and never hands out.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/gpio/consumer.h>

/* Lookup flags of a line as the board wires it. */
enum gpio_lookup_flags {
	GPIO_LOOKUP_ACTIVE_LOW = 1 << 0,
	GPIO_LOOKUP_OPEN_DRAIN = 1 << 1,
	GPIO_LOOKUP_OPEN_SOURCE = 1 << 2,
	/* The line's state may be lost across suspend (clear: persistent). */
	GPIO_LOOKUP_TRANSITORY = 1 << 3,
	GPIO_LOOKUP_PULL_UP = 1 << 4,
	GPIO_LOOKUP_PULL_DOWN = 1 << 5,
	GPIO_LOOKUP_PULL_DISABLE = 1 << 6,
};

/* A chip_offset that makes match_key a line name instead of a chip label. */
#define GPIO_LOOKUP_BY_NAME 65535

struct gpio_lookup_entry {
	const char *match_key;
	u16 chip_offset;
	/* Null matches any function. */
	const char *function;
	unsigned int index;
	unsigned long lookup_flags;
};

/* The table of one consumer device (by name; null: consumers without a device). */
struct gpio_lookup_table {
	struct list_head list;
	const char *consumer_name;
	/* Ends with an entry whose match_key is null. */
	struct gpio_lookup_entry table[];
};

struct gpio_machine_hog {
	struct list_head list;
	const char *chip_name;
	u16 chip_offset;
	const char *line_label;
	unsigned long lookup_flags;
	enum gpiod_flags request_flags;
};

void gpiod_add_lookup_table(struct gpio_lookup_table *table);
void gpiod_remove_lookup_table(struct gpio_lookup_table *table);
/* An array ending with a null chip_name; hogs of registered chips apply at once. */
void gpiod_add_hogs(struct gpio_machine_hog *hogs);
void gpiod_remove_hogs(struct gpio_machine_hog *hogs);
