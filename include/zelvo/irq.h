/*
 * Interrupt lines as controllers see them: the chip operation table, the
 * chip-facing view of a line (irq_data), trigger types and the per-line
 * setting and state bits (kernel/irq).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/compiler.h>
#include <stddef.h>

struct irq_desc;
struct irq_domain;
struct irq_data;
struct seq_file;
struct msi_msg;

/* Trigger types: the low four bits of settings, line state and request flags. */
enum {
	IRQ_TYPE_NONE = 0x0,
	IRQ_TYPE_EDGE_RISING = 0x1,
	IRQ_TYPE_EDGE_FALLING = 0x2,
	IRQ_TYPE_EDGE_BOTH = 0x3,
	IRQ_TYPE_LEVEL_HIGH = 0x4,
	IRQ_TYPE_LEVEL_LOW = 0x8,
	IRQ_TYPE_LEVEL_MASK = 0xc,
	IRQ_TYPE_SENSE_MASK = 0xf,
};

/* Per-line settings (irq_desc.status). */
enum {
	IRQ_LEVEL = 0x100,
	IRQ_PER_CPU = 0x200,
	IRQ_NOPROBE = 0x400,
	IRQ_NOREQUEST = 0x800,
	IRQ_NOAUTOEN = 0x1000,
	IRQ_NOBALANCE = 0x2000,
	IRQ_MOVE_INCONTEXT = 0x4000,
	IRQ_NESTED = 0x8000,
	IRQ_NOTHREAD = 0x10000,
	IRQ_PERCPU_COOKIE = 0x20000,
	IRQ_POLLED = 0x40000,
	IRQ_UNLAZY = 0x80000,
	IRQ_NOSHOW = 0x100000,
	IRQ_NODEBUG = 0x200000,
};

/* The settings irq_modify_status may change. */
#define IRQ_MODIFY_MASK 0x1fff0fu

/* Line state word bits (irq_line_common.line_state). */
enum {
	IRQLS_TRIGGER_MASK = 0xf,
	IRQLS_ACTIVATED = 0x200,
	IRQLS_NOBALANCE = 0x400,
	IRQLS_PER_CPU = 0x800,
	IRQLS_AFFINITY_SET = 0x1000,
	IRQLS_LEVEL = 0x2000,
	IRQLS_WAKEUP = 0x4000,
	IRQLS_MOVE_INCONTEXT = 0x8000,
	IRQLS_DISABLED = 0x10000,
	IRQLS_MASKED = 0x20000,
	IRQLS_INPROGRESS = 0x40000,
	IRQLS_WAKEUP_ARMED = 0x80000,
	IRQLS_MANAGED = 0x200000,
	IRQLS_STARTED = 0x400000,
	IRQLS_MANAGED_SHUTDOWN = 0x800000,
	IRQLS_TRIGGER_SET = 0x2000000,
	IRQLS_HARDIRQ_ONLY = 0x8000000,
	IRQLS_RESEND_IF_BUSY = 0x40000000,
};

/* State shared by every view of a line. */
struct irq_line_common {
	u32 line_state;
	void *handler_private;
	void *aux_private;
};

/* The chip-facing view of a line; chip operations receive it. */
struct irq_data {
	u32 reg_mask;
	u32 irq;
	unsigned long hwirq;
	struct irq_line_common *common;
	const struct irq_chip *chip;
	struct irq_domain *domain;
	void *chip_private;
};

static_assert(sizeof(struct irq_data) == 28, "irq_data: 32-bit layout");

/* Results of a chip's set_type. */
enum {
	IRQ_TYPE_SET_OK = 0,
	IRQ_TYPE_SET_OK_NOCOPY = 1,
	IRQ_TYPE_SET_OK_DONE = 2,
};

/* Chip flags. */
enum {
	CHIPF_SET_TYPE_MASKED = 0x1,
	CHIPF_EOI_IF_HANDLED = 0x2,
	CHIPF_SKIP_SET_WAKE = 0x10,
	CHIPF_ONESHOT_SAFE = 0x20,
	CHIPF_EOI_THREADED = 0x40,
	CHIPF_SUPPORTS_NMI = 0x100,
	/* Users of the chip leave its operations as they are (GPIO chips). */
	CHIPF_IMMUTABLE = 0x800,
};

/* An interrupt controller's operations, in slot order. */
struct irq_chip {
	const char *name;
	int (*irq_startup)(struct irq_data *data);
	void (*irq_shutdown)(struct irq_data *data);
	void (*irq_enable)(struct irq_data *data);
	void (*irq_disable)(struct irq_data *data);
	void (*irq_ack)(struct irq_data *data);
	void (*irq_mask)(struct irq_data *data);
	void (*irq_mask_ack)(struct irq_data *data);
	void (*irq_unmask)(struct irq_data *data);
	void (*irq_eoi)(struct irq_data *data);
	int (*irq_set_affinity)(struct irq_data *data, const unsigned long *dest, bool force);
	int (*irq_retrigger)(struct irq_data *data);
	int (*irq_set_type)(struct irq_data *data, unsigned int flow_type);
	int (*irq_set_wake)(struct irq_data *data, unsigned int on);
	void (*irq_bus_lock)(struct irq_data *data);
	void (*irq_bus_sync_unlock)(struct irq_data *data);
	void (*irq_suspend)(struct irq_data *data);
	void (*irq_resume)(struct irq_data *data);
	void (*irq_pm_shutdown)(struct irq_data *data);
	void (*irq_calc_mask)(struct irq_data *data);
	void (*irq_print_chip)(struct irq_data *data, struct seq_file *p);
	int (*irq_request_resources)(struct irq_data *data);
	void (*irq_release_resources)(struct irq_data *data);
	void (*irq_compose_msi_msg)(struct irq_data *data, struct msi_msg *msg);
	void (*irq_write_msi_msg)(struct irq_data *data, struct msi_msg *msg);
	int (*irq_get_irqchip_state)(struct irq_data *data, int which, bool *state);
	int (*irq_set_irqchip_state)(struct irq_data *data, int which, bool state);
	int (*irq_set_vcpu_affinity)(struct irq_data *data, void *vcpu_info);
	void (*ipi_send_single)(struct irq_data *data, unsigned int cpu);
	void (*ipi_send_mask)(struct irq_data *data, const unsigned long *dest);
	int (*irq_nmi_setup)(struct irq_data *data);
	void (*irq_nmi_teardown)(struct irq_data *data);
	unsigned long flags;
};

static_assert(sizeof(struct irq_chip) == 33 * 4, "irq_chip: name, 31 slots, flags");
/* The slots' order is fixed: controller drivers fill them by position too. */
static_assert(offsetof(struct irq_chip, irq_startup) == 1 * 4);
static_assert(offsetof(struct irq_chip, irq_ack) == 5 * 4);
static_assert(offsetof(struct irq_chip, irq_mask) == 6 * 4);
static_assert(offsetof(struct irq_chip, irq_mask_ack) == 7 * 4);
static_assert(offsetof(struct irq_chip, irq_unmask) == 8 * 4);
static_assert(offsetof(struct irq_chip, irq_eoi) == 9 * 4);
static_assert(offsetof(struct irq_chip, irq_retrigger) == 11 * 4);
static_assert(offsetof(struct irq_chip, irq_set_type) == 12 * 4);
static_assert(offsetof(struct irq_chip, irq_bus_lock) == 14 * 4);
static_assert(offsetof(struct irq_chip, irq_print_chip) == 20 * 4);
static_assert(offsetof(struct irq_chip, irq_request_resources) == 21 * 4);
static_assert(offsetof(struct irq_chip, irq_get_irqchip_state) == 25 * 4);
static_assert(offsetof(struct irq_chip, ipi_send_single) == 28 * 4);
static_assert(offsetof(struct irq_chip, irq_nmi_teardown) == 31 * 4);
static_assert(offsetof(struct irq_chip, flags) == 32 * 4);

/* The chip of every new line, and a chip whose operations do nothing. */
extern const struct irq_chip no_irq_chip;
extern const struct irq_chip dummy_irq_chip;

typedef void (*irq_flow_handler_t)(struct irq_desc *desc);

static inline u32 irqd_get_trigger_type(const struct irq_data *d)
{
	return d->common->line_state & IRQLS_TRIGGER_MASK;
}

/* Sets the line state's trigger and marks it as set. */
static inline void irqd_set_trigger_type(struct irq_data *d, u32 type)
{
	d->common->line_state &= ~(u32)IRQLS_TRIGGER_MASK;
	d->common->line_state |= (type & IRQLS_TRIGGER_MASK) | IRQLS_TRIGGER_SET;
}

static inline bool irqd_is_wakeup_set(const struct irq_data *d)
{
	return d->common->line_state & IRQLS_WAKEUP;
}
static inline bool irqd_irq_disabled(const struct irq_data *d)
{
	return d->common->line_state & IRQLS_DISABLED;
}
static inline bool irqd_irq_masked(const struct irq_data *d)
{
	return d->common->line_state & IRQLS_MASKED;
}
static inline bool irqd_irq_inprogress(const struct irq_data *d)
{
	return d->common->line_state & IRQLS_INPROGRESS;
}
static inline bool irqd_is_level_type(const struct irq_data *d)
{
	return d->common->line_state & IRQLS_LEVEL;
}

static inline unsigned long irqd_to_hwirq(const struct irq_data *d) { return d->hwirq; }
static inline void *irq_data_get_irq_chip_data(const struct irq_data *d) { return d->chip_private; }
static inline void *irq_data_get_irq_handler_data(const struct irq_data *d)
{
	return d->common->handler_private;
}
static inline const struct irq_chip *irq_data_get_irq_chip(const struct irq_data *d) { return d->chip; }

/* Binding lines to chips and flow handlers (kernel/irq/chip.cpp). */
struct irq_data *irq_get_irq_data(unsigned int irq);
int irq_set_chip(unsigned int irq, const struct irq_chip *chip);
int irq_set_chip_data(unsigned int irq, void *data);
int irq_set_handler_data(unsigned int irq, void *data);
/* Sets the trigger type through the chip; 0 or the chip's error, -EINVAL for no line. */
int irq_set_irq_type(unsigned int irq, unsigned int type);
/* Changes the per-line settings; only bits of IRQ_MODIFY_MASK move. */
void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set);
/* Installs a flow handler; a chained one makes the line a cascade's. */
void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name);
void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data);
void irq_set_chip_and_handler_name(unsigned int irq, const struct irq_chip *chip,
				   irq_flow_handler_t handle, const char *name);

static inline void irq_set_status_flags(unsigned int irq, unsigned long set)
{
	irq_modify_status(irq, 0, set);
}

static inline void irq_clear_status_flags(unsigned int irq, unsigned long clr)
{
	irq_modify_status(irq, clr, 0);
}

static inline void irq_set_chip_and_handler(unsigned int irq, const struct irq_chip *chip,
					    irq_flow_handler_t handle)
{
	irq_set_chip_and_handler_name(irq, chip, handle, nullptr);
}

static inline void irq_set_handler(unsigned int irq, irq_flow_handler_t handle)
{
	__irq_set_handler(irq, handle, 0, nullptr);
}

static inline void irq_set_chained_handler(unsigned int irq, irq_flow_handler_t handle)
{
	__irq_set_handler(irq, handle, 1, nullptr);
}

static inline void *irq_get_chip_data(unsigned int irq)
{
	struct irq_data *d = irq_get_irq_data(irq);
	return d ? d->chip_private : nullptr;
}

static inline void *irq_get_handler_data(unsigned int irq)
{
	struct irq_data *d = irq_get_irq_data(irq);
	return d ? d->common->handler_private : nullptr;
}

/* Flow handlers: what runs first for an interrupt of a line. */
void handle_bad_irq(struct irq_desc *desc);
void handle_level_irq(struct irq_desc *desc);
void handle_edge_irq(struct irq_desc *desc);
void handle_fasteoi_irq(struct irq_desc *desc);
void handle_simple_irq(struct irq_desc *desc);
void handle_untracked_irq(struct irq_desc *desc);
void handle_fasteoi_nmi(struct irq_desc *desc);
/* For lines whose actions run in the handler thread of a parent line. */
void handle_nested_irq(unsigned int irq);

/* Chip power references around installed handlers: nothing to do here. */
int irq_chip_power_get(struct irq_desc *desc);
int irq_chip_power_put(struct irq_desc *desc);
