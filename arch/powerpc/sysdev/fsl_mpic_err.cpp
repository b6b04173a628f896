// The error interrupts of the SoC blocks (memory controller, PCI Express,
// local bus, ...) share internal source 16 on controllers of version 4.1
// and later. Its handler splits the summary register into 32 lines of
// their own, so that each block's driver requests just its error.
#include <zelvo/bug.h>
#include <zelvo/interrupt.h>
#include <zelvo/io.h>
#include <zelvo/irqdesc.h>
#include <zelvo/irqdomain.h>
#include <zelvo/printk.h>

#include "mpic.h"

static u32 fsl_mpic_err_read(mpic_reg_bank bank, unsigned int reg)
{
	return _mpic_read(mpic_access_mmio_be, bank, reg);
}

static void fsl_mpic_err_write(mpic_reg_bank bank, unsigned int reg, u32 value)
{
	_mpic_write(mpic_access_mmio_be, bank, reg, value);
}

// Error interrupt n is bit 31 - n of the summary and mask registers.
static u32 fsl_mpic_err_bit(struct irq_data *d)
{
	struct mpic *mpic = mpic_from_irq_data(d);

	return 1U << (31 - ((unsigned int)irqd_to_hwirq(d) - mpic->error_vectors[0]));
}

void fsl_mpic_mask_err(struct irq_data *d)
{
	struct mpic *mpic = mpic_from_irq_data(d);
	u32 eimr = fsl_mpic_err_read(mpic->error_bank, MPIC_ERR_INT_EIMR);

	fsl_mpic_err_write(mpic->error_bank, MPIC_ERR_INT_EIMR, eimr | fsl_mpic_err_bit(d));
}

void fsl_mpic_unmask_err(struct irq_data *d)
{
	struct mpic *mpic = mpic_from_irq_data(d);
	u32 eimr = fsl_mpic_err_read(mpic->error_bank, MPIC_ERR_INT_EIMR);

	fsl_mpic_err_write(mpic->error_bank, MPIC_ERR_INT_EIMR, eimr & ~fsl_mpic_err_bit(d));
}

// Error lines run the level flow, which needs no end of interrupt.
static const struct irq_chip fsl_mpic_err_chip = {
	.name = nullptr,
	.irq_disable = fsl_mpic_mask_err,
	.irq_mask = fsl_mpic_mask_err,
	.irq_unmask = fsl_mpic_unmask_err,
};

int mpic_setup_error_int(struct mpic *mpic, int intvec)
{
	mpic->error_bank = (mpic_reg_bank)ioremap(mpic->phys_base + MPIC_ERROR_BASE, MPIC_BANK_SIZE);
	if (!mpic->error_bank) {
		pr_err("could not map mpic error registers\n");
		return -ENOMEM;
	}
	mpic->error_chip = fsl_mpic_err_chip;
	mpic->error_chip.name = mpic->name;
	mpic->flags |= MPIC_CFG_ERR_MASK_REG;

	for (int i = MPIC_MAX_ERR - 1; i >= 0; i--)
		mpic->error_vectors[i] = (u32)intvec--;
	return 0;
}

int mpic_map_error_int(struct mpic *mpic, unsigned int virq, irq_hw_number_t hw)
{
	if (!(mpic->flags & MPIC_CFG_ERR_MASK_REG) || hw < mpic->error_vectors[0] ||
	    hw > mpic->error_vectors[MPIC_MAX_ERR - 1])
		return 0;

	WARN_ON(mpic->flags & MPIC_CFG_CASCADED);
	irq_set_chip_data(virq, mpic);
	irq_set_chip_and_handler(virq, &mpic->error_chip, handle_level_irq);
	return 1;
}

irqreturn_t fsl_error_int_handler(int irq, void *data)
{
	struct mpic *mpic = (struct mpic *)data;
	u32 eisr = fsl_mpic_err_read(mpic->error_bank, MPIC_ERR_INT_EISR);
	u32 eimr = fsl_mpic_err_read(mpic->error_bank, MPIC_ERR_INT_EIMR);

	if (!(eisr & ~eimr))
		return IRQ_RET_NONE;

	// Every pending error of this read runs, the highest bit (error 0)
	// first; the level flow of a masked line keeps it from its handlers.
	// The blocks clear their own causes, so the summary is not written.
	while (eisr) {
		unsigned int errint = (unsigned int)__builtin_clz(eisr);
		u32 bit = 1U << (31 - errint);

		if (WARN_ON(generic_handle_domain_irq(mpic->domain_handle, mpic->error_vectors[errint]))) {
			// Nobody set this error up: keep it from coming back.
			eimr |= bit;
			fsl_mpic_err_write(mpic->error_bank, MPIC_ERR_INT_EIMR, eimr);
		}
		eisr &= ~bit;
	}
	return IRQ_RET_HANDLED;
}

void mpic_err_int_init(struct mpic *mpic, irq_hw_number_t irqnum)
{
	unsigned int virq = irq_create_mapping(mpic->domain_handle, irqnum);

	if (!virq) {
		pr_err("Error interrupt setup failed\n");
		return;
	}

	// Every error starts masked; each driver's request unmasks its own.
	fsl_mpic_err_write(mpic->error_bank, MPIC_ERR_INT_EIMR, ~0U);

	if (request_irq(virq, fsl_error_int_handler, IRQREQ_NO_THREAD, "mpic-error-int", mpic))
		pr_err("Failed to register error interrupt handler\n");
}
