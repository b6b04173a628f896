/*
 * GPIO controllers (drivers/gpio/): a chip of ngpio lines numbered from
 * its base in the global number space, with the operations a controller
 * driver fills in. The least form the SoC drivers need: registration,
 * device-tree lookup of a consumer's lines, and memory-mapped chips.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>

struct device;
struct device_node;
struct fwnode_handle;
struct gpio_desc;

struct gpio_chip {
	const char *label;
	struct device *parent;
	struct fwnode_handle *fwnode;
	int (*direction_input)(struct gpio_chip *gc, unsigned int offset);
	int (*direction_output)(struct gpio_chip *gc, unsigned int offset, int value);
	int (*get)(struct gpio_chip *gc, unsigned int offset);
	void (*set)(struct gpio_chip *gc, unsigned int offset, int value);
	void (*set_multiple)(struct gpio_chip *gc, unsigned long *mask, unsigned long *bits);
	/* The first global number; negative asks for one to be chosen. */
	int base;
	u16 ngpio;
	/* The library's part. */
	void *data;
	struct gpio_desc *descs;
	struct list_head list;
};

/* 0 or a negative error; the chip's lines get descriptors and a base. */
int gpiochip_add_data(struct gpio_chip *gc, void *data);
void gpiochip_remove(struct gpio_chip *gc);
void *gpiochip_get_data(struct gpio_chip *gc);

/* A chip whose registers are one mapped "reg" range of its node. */
struct of_mm_gpio_chip {
	struct gpio_chip gc;
	void (*save_regs)(struct of_mm_gpio_chip *mm_gc);
	void *regs;
};

static inline struct of_mm_gpio_chip *to_of_mm_gpio_chip(struct gpio_chip *gc)
{
	return (struct of_mm_gpio_chip *)gc;
}

/* Maps the node's registers, saves them through the hook and registers the chip. */
int of_mm_gpiochip_add_data(struct device_node *np, struct of_mm_gpio_chip *mm_gc, void *data);
