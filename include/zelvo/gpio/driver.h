/*
 * GPIO controllers (drivers/gpio/): a controller driver describes its lines
 * and operations in a gpio_chip and registers it; the library gives it a
 * gpio_device with one descriptor per line and a place in the global
 * number space, and, when the chip describes an interrupt side, a linear
 * interrupt domain over its lines.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/irq.h>
#include <zelvo/gpio/consumer.h>

struct device;
struct device_node;
struct fwnode_handle;
struct gpio_desc;
struct gpio_device;
struct irq_domain;
struct lock_class_key;
struct module;
struct of_phandle_args;
struct seq_file;

/*
 * Configuration words for set_config: the parameter in bits 0-7, its
 * argument in bits 8-31. A chip that cannot apply one answers -ENOTSUPP.
 */
enum gpio_cfg_param {
	GPIO_CFG_BIAS_DISABLE = 1,
	GPIO_CFG_BIAS_PULL_DOWN = 3,
	GPIO_CFG_BIAS_PULL_UP = 5,
	GPIO_CFG_DRIVE_OPEN_DRAIN = 6,
	GPIO_CFG_DRIVE_OPEN_SOURCE = 7,
	GPIO_CFG_DRIVE_PUSH_PULL = 8,
	/* Argument: the debounce period in microseconds. */
	GPIO_CFG_INPUT_DEBOUNCE = 11,
	/* Argument: 1 keeps the line's state across suspend, 0 lets it go. */
	GPIO_CFG_PERSIST_STATE = 20,
};

static inline unsigned long gpio_cfg_pack(enum gpio_cfg_param param, u32 arg)
{
	return ((unsigned long)arg << 8) | ((unsigned long)param & 0xff);
}
static inline enum gpio_cfg_param gpio_cfg_param(unsigned long config)
{
	return (enum gpio_cfg_param)(config & 0xff);
}
static inline u32 gpio_cfg_arg(unsigned long config) { return (u32)(config >> 8); }

struct gpio_chip;

/* The interrupt side of a chip; an irqchip of null means it has none. */
struct gpio_chip_irq {
	struct irq_chip *irqchip;
	struct irq_domain *domain;
	irq_flow_handler_t flow_handler;
	unsigned int trigger_default;
	struct lock_class_key *irq_lock_class;
	struct lock_class_key *irq_request_class;
	irq_flow_handler_t chained_handler;
	/* With data_per_parent, an array of parent_count entries. */
	void *chained_data;
	unsigned int parent_count;
	unsigned int *parent_irqs;
	/* Per-line parent index for the driver's own use. */
	unsigned int *parent_map;
	bool nested_threaded;
	bool data_per_parent;
	/* gpiod_to_irq answers -EPROBE_DEFER until set. */
	bool ready;
	/* The driver made the domain and removes it itself. */
	bool domain_external;
	int (*hw_init)(struct gpio_chip *gc);
	void (*fill_valid_mask)(struct gpio_chip *gc, unsigned long *valid_mask, unsigned int ngpio);
	unsigned long *valid_mask;
	unsigned int first_irq;
	/* The controller's own operations, kept when the library wraps them. */
	void (*saved_irq_enable)(struct irq_data *data);
	void (*saved_irq_disable)(struct irq_data *data);
	void (*saved_irq_unmask)(struct irq_data *data);
	void (*saved_irq_mask)(struct irq_data *data);
};

struct gpio_chip {
	const char *label;
	struct gpio_device *gpio_dev;
	struct device *parent;
	struct fwnode_handle *fwnode;
	struct module *owner;

	int (*request)(struct gpio_chip *gc, unsigned int offset);
	void (*free)(struct gpio_chip *gc, unsigned int offset);
	/* 0 output, 1 input, or a negative error. */
	int (*get_direction)(struct gpio_chip *gc, unsigned int offset);
	int (*direction_input)(struct gpio_chip *gc, unsigned int offset);
	int (*direction_output)(struct gpio_chip *gc, unsigned int offset, int value);
	/* The raw level: 0, non-zero, or a negative error. */
	int (*get)(struct gpio_chip *gc, unsigned int offset);
	int (*get_multiple)(struct gpio_chip *gc, unsigned long *mask, unsigned long *bits);
	void (*set)(struct gpio_chip *gc, unsigned int offset, int value);
	void (*set_multiple)(struct gpio_chip *gc, unsigned long *mask, unsigned long *bits);
	int (*set_config)(struct gpio_chip *gc, unsigned int offset, unsigned long config);
	int (*to_irq)(struct gpio_chip *gc, unsigned int offset);
	/* Replaces the per-line listing of the debug file. */
	void (*debug_show)(struct seq_file *s, struct gpio_chip *gc);
	int (*fill_valid_mask)(struct gpio_chip *gc, unsigned long *valid_mask, unsigned int ngpio);
	int (*add_pin_maps)(struct gpio_chip *gc);
	int (*hw_timestamp_enable)(struct gpio_chip *gc, u32 offset, unsigned long flags);
	int (*hw_timestamp_disable)(struct gpio_chip *gc, u32 offset, unsigned long flags);

	/* The first global number; negative asks for one to be chosen. */
	int base;
	/* 0 reads the count from the firmware property "ngpios". */
	u16 ngpio;
	/* This chip's first line inside a device of several chips ("gpio-line-names"). */
	u16 line_offset;
	const char *const *line_names;
	bool can_sleep;

	struct gpio_chip_irq irq;
	/* Lines that may be used; null: all. */
	unsigned long *valid_mask;

	/* Device-tree specifiers: their cell count and translation to an offset. */
	unsigned int of_cells;
	int (*of_translate)(struct gpio_chip *gc, const struct of_phandle_args *gpiospec, u32 *flags);

	/*
	 * Memory-mapped controllers set up by bgpio_init: bit n of each
	 * register is line n (or line width - 1 - n with mirrored_bits).
	 */
	unsigned long (*reg_read)(void *reg);
	void (*reg_write)(void *reg, unsigned long data);
	bool mirrored_bits;
	void *data_reg;
	void *set_reg;
	void *clear_reg;
	void *dir_out_reg;
	void *dir_in_reg;
	bool dir_unreadable;
	int reg_bits;
	unsigned long shadow_data;
	unsigned long shadow_dir;
};

/* bgpio_init flags. */
#define BGPIOF_BIG_ENDIAN BIT(0)
#define BGPIOF_UNREADABLE_REG_SET BIT(1)
#define BGPIOF_UNREADABLE_REG_DIR BIT(2)
#define BGPIOF_BIG_ENDIAN_BYTE_ORDER BIT(3)
#define BGPIOF_READ_OUTPUT_REG_SET BIT(4)
#define BGPIOF_NO_OUTPUT BIT(5)
#define BGPIOF_NO_SET_ON_INPUT BIT(6)

/*
 * Fills in a chip for a controller of plain registers (size in bytes: 1, 2
 * or 4); only the data register is required. The caller registers it.
 */
int bgpio_init(struct gpio_chip *gc, struct device *dev, unsigned long sz, void *dat, void *set,
	       void *clr, void *dirout, void *dirin, unsigned long flags);

/* Registration: 0 or a negative error (the steps are undone). */
int gpiochip_add_data_with_key(struct gpio_chip *gc, void *data, struct lock_class_key *lock_key,
			       struct lock_class_key *request_key);
static inline int gpiochip_add_data(struct gpio_chip *gc, void *data)
{
	return gpiochip_add_data_with_key(gc, data, nullptr, nullptr);
}
/* Removed with the device's managed resources. */
int devm_gpiochip_add_data_with_key(struct device *dev, struct gpio_chip *gc, void *data,
				    struct lock_class_key *lock_key, struct lock_class_key *request_key);
static inline int devm_gpiochip_add_data(struct device *dev, struct gpio_chip *gc, void *data)
{
	return devm_gpiochip_add_data_with_key(dev, gc, data, nullptr, nullptr);
}
void gpiochip_remove(struct gpio_chip *gc);
void *gpiochip_get_data(struct gpio_chip *gc);
/* The descriptor of a line, or an error pointer (-EINVAL beyond the chip). */
struct gpio_desc *gpiochip_get_desc(struct gpio_chip *gc, unsigned int hwnum);
/* Fills in a zero ngpio from the device's "ngpios": 0 or a negative error. */
int gpiochip_get_ngpios(struct gpio_chip *gc, struct device *dev);

/* The first chip (device, with a reference) that match accepts, or null. */
struct gpio_device *gpio_device_find(const void *data, bool (*match)(struct gpio_chip *gc, const void *data));
struct gpio_chip *gpiochip_find(const void *data, bool (*match)(struct gpio_chip *gc, const void *data));
struct gpio_device *gpio_device_get(struct gpio_device *gdev);
void gpio_device_put(struct gpio_device *gdev);

bool gpiochip_line_is_valid(const struct gpio_chip *gc, unsigned int offset);
/* The consumer's label when the line is requested, else null. */
const char *gpiochip_is_requested(struct gpio_chip *gc, unsigned int offset);
bool gpiochip_line_is_irq(struct gpio_chip *gc, unsigned int offset);
bool gpiochip_line_is_open_drain(struct gpio_chip *gc, unsigned int offset);
bool gpiochip_line_is_open_source(struct gpio_chip *gc, unsigned int offset);
bool gpiochip_line_is_persistent(struct gpio_chip *gc, unsigned int offset);

/* Pin-controller hooks a chip may name: request and config succeed, free does nothing. */
int gpiochip_generic_request(struct gpio_chip *gc, unsigned int offset);
void gpiochip_generic_free(struct gpio_chip *gc, unsigned int offset);
int gpiochip_generic_config(struct gpio_chip *gc, unsigned int offset, unsigned long config);

/* A driver's claim on its own line (no module or device references). */
struct gpio_desc *gpiochip_request_own_desc(struct gpio_chip *gc, unsigned int hwnum, const char *label,
					    unsigned long lflags, enum gpiod_flags dflags);
void gpiochip_free_own_desc(struct gpio_desc *desc);

/* The interrupt side. */
bool gpiochip_irqchip_irq_valid(const struct gpio_chip *gc, unsigned int offset);
/* Attaches a domain the driver made: 0, -EINVAL for null. */
int gpiochip_irqchip_add_domain(struct gpio_chip *gc, struct irq_domain *domain);
int gpiochip_irq_map(struct irq_domain *d, unsigned int irq, unsigned long hwirq);
void gpiochip_irq_unmap(struct irq_domain *d, unsigned int irq);
int gpiochip_irq_domain_activate(struct irq_domain *domain, struct irq_data *data);
void gpiochip_irq_domain_deactivate(struct irq_domain *domain, struct irq_data *data);
/* Refuses push-pull outputs (-EIO); sets the interrupt bits and the label "interrupt". */
int gpiochip_lock_as_irq(struct gpio_chip *gc, unsigned int offset);
void gpiochip_unlock_as_irq(struct gpio_chip *gc, unsigned int offset);
int gpiochip_reqres_irq(struct gpio_chip *gc, unsigned int offset);
void gpiochip_relres_irq(struct gpio_chip *gc, unsigned int offset);
int gpiochip_irq_reqres(struct irq_data *d);
void gpiochip_irq_relres(struct irq_data *d);
/* For immutable chips' own unmask and mask operations. */
void gpiochip_enable_irq(struct gpio_chip *gc, unsigned int offset);
void gpiochip_disable_irq(struct gpio_chip *gc, unsigned int offset);

/* A chip whose registers are one mapped "reg" range of its node (drivers/gpio/gpiolib-of.cpp). */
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
void of_mm_gpiochip_remove(struct of_mm_gpio_chip *mm_gc);
/* The default specifier translation: offset and flags from two cells. */
int of_gpio_two_cell_xlate(struct gpio_chip *gc, const struct of_phandle_args *gpiospec, u32 *flags);
