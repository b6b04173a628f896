/*
 * What the MPIC's files share: register access, the error-interrupt
 * demultiplexer's entry points (fsl_mpic_err.cpp) and the global timer
 * groups (mpic_timer.cpp).
 */
#pragma once

#include <zelvo/interrupt.h>
#include <zelvo/list.h>
#include <zelvo/syscore_ops.h>
#include <arch/io.h>
#include <arch/mpic.h>
#include <arch/mpic_timer.h>

/*
 * One register of a bank. The accessors put a full barrier before the
 * access and complete a read before returning; the controller's byte order
 * picks the plain or the byte-reversed form.
 */
static inline u32 _mpic_read(enum mpic_reg_type type, mpic_reg_bank bank, unsigned int reg)
{
	volatile u32 *addr = bank + (reg >> 2);

	return type == mpic_access_mmio_be ? in_be32(addr) : in_le32(addr);
}

static inline void _mpic_write(enum mpic_reg_type type, mpic_reg_bank bank, unsigned int reg, u32 value)
{
	volatile u32 *addr = bank + (reg >> 2);

	if (type == mpic_access_mmio_be)
		out_be32(addr, value);
	else
		out_le32(addr, value);
}

/* The controller of a line: its chip data. */
static inline struct mpic *mpic_from_irq_data(struct irq_data *d)
{
	return (struct mpic *)d->chip_private;
}

int mpic_setup_error_int(struct mpic *mpic, int intvec);
void mpic_err_int_init(struct mpic *mpic, irq_hw_number_t irqnum);
int mpic_map_error_int(struct mpic *mpic, unsigned int virq, irq_hw_number_t hw);
irqreturn_t fsl_error_int_handler(int irq, void *data);
void fsl_mpic_mask_err(struct irq_data *d);
void fsl_mpic_unmask_err(struct irq_data *d);

/* Global timer groups (mpic_timer.cpp). */

#define TIMERS_PER_GROUP 4

/* One timer's registers in a group. */
struct timer_regs {
	u32 gtccr;
	u32 res0[3];
	u32 gtbcr;
	u32 res1[3];
	u32 gtvpr;
	u32 res2[3];
	u32 gtdr;
	u32 res3[3];
};
static_assert(sizeof(struct timer_regs) == 0x40, "timer_regs: one timer every 0x40 bytes");

/* A pair of neighbouring timers counting as one: timer_num high, timer_num - 1 low. */
struct cascade_priv {
	u32 tcr_value;
	unsigned int cascade_map;
	unsigned int timer_num;
};

struct timer_group_priv {
	volatile struct timer_regs *regs;
	struct mpic_timer timer[TIMERS_PER_GROUP];
	struct list_head node;
	unsigned int timerfreq;
	/* Bit i set: timer 3 - i is idle. */
	unsigned int idle;
	unsigned int flags;
	volatile u32 *group_tcr;
};

#define TIMER_GROUP_FREESCALE 0x1

/* The groups in tree order, and their resume hook (registered at start-up). */
extern struct list_head timer_group_list;
extern struct syscore_ops mpic_timer_syscore_ops;
int mpic_timer_init(void);
