// The SoC's MPIC: creation from the device tree, reset and programming, the
// interrupt domain that maps source numbers (which are also the vectors) to
// virtual interrupts, the chip operations of the fast-EOI flow, and the
// acknowledge that the external-interrupt exception calls.
#include <zelvo/bitmap.h>
#include <zelvo/bitops.h>
#include <zelvo/bug.h>
#include <zelvo/device.h>
#include <zelvo/io.h>
#include <zelvo/irqdesc.h>
#include <zelvo/irqdomain.h>
#include <zelvo/irqflags.h>
#include <zelvo/of.h>
#include <zelvo/of_address.h>
#include <zelvo/of_irq.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/slab.h>
#include <arch/barrier.h>
#include <arch/irq.h>
#include <arch/machdep.h>
#include <arch/reg.h>

#include "mpic.h"

// Brings an interrupt controller from its device-tree node to running state and serves its lines
// to the interrupt core. The call order is mpic_alloc, then mpic_assign_isu for each source bank
// placed separately, then mpic_init, which programs the hardware and opens delivery. After that,
// an acknowledge reads a vector and the domain turns it into a virtual interrupt, whose flow
// handler uses the chip copies made in mpic_alloc. Chip operations find their controller through
// the line's chip data, while the exception-entry acknowledges use mpic_primary, the last
// non-cascaded controller created.
struct mpic *mpic_primary;
// Every controller, newest first.
static struct mpic *mpics;

const struct bus_type mpic_subsys = {
	.name = "mpic",
	.dev_name = "mpic",
};

// Bounded waits for the hardware to reflect a write.
static constexpr unsigned int MPIC_POLL_LOOPS = 100000;

// The interrupt core's "derive it from the hardware" trigger type.
static constexpr unsigned int MPIC_TYPE_DEFAULT = IRQ_TYPE_SENSE_MASK;

/* Register access by bank. */

// The per-CPU bank this controller delivers to: a cascaded controller
// always uses CPU 0's.
static unsigned int mpic_processor_id(struct mpic *mpic)
{
	return (mpic->flags & MPIC_CFG_CASCADED) ? 0 : (unsigned int)boot_cpuid_phys;
}

static u32 mpic_global_read(struct mpic *mpic, unsigned int reg)
{
	return _mpic_read(mpic->access_type, mpic->global_bank, reg);
}

static void mpic_global_write(struct mpic *mpic, unsigned int reg, u32 value)
{
	_mpic_write(mpic->access_type, mpic->global_bank, reg, value);
}

static u32 mpic_cpu_read(struct mpic *mpic, unsigned int reg)
{
	return _mpic_read(mpic->access_type, mpic->cpu_banks[mpic_processor_id(mpic)], reg);
}

static void mpic_cpu_write(struct mpic *mpic, unsigned int reg, u32 value)
{
	_mpic_write(mpic->access_type, mpic->cpu_banks[mpic_processor_id(mpic)], reg, value);
}

// Reversed IPI registers of a little-endian controller read big-endian.
static u32 mpic_ipi_read(struct mpic *mpic, unsigned int ipi)
{
	enum mpic_reg_type type = mpic->access_type;

	if ((mpic->flags & MPIC_CFG_IPI_SWAPPED) && type == mpic_access_mmio_le)
		type = mpic_access_mmio_be;
	return _mpic_read(type, mpic->global_bank,
			  MPIC_GREG_IPI_VECTOR_PRI_0 + ipi * MPIC_GREG_IPI_STRIDE);
}

// Writes keep the controller's normal byte order even when MPIC_CFG_IPI_SWAPPED is set; only
// mpic_ipi_read compensates, because only the value read back is reversed.
static void mpic_ipi_write(struct mpic *mpic, unsigned int ipi, u32 value)
{
	mpic_global_write(mpic, MPIC_GREG_IPI_VECTOR_PRI_0 + ipi * MPIC_GREG_IPI_STRIDE, value);
}

// Timers sit in groups of four, so timer 5 is the second timer of the second group: one group
// stride plus one timer stride plus the register's own offset.
static unsigned int mpic_tm_offset(unsigned int tm, unsigned int reg)
{
	return (tm / 4) * MPIC_TIMER_GROUP_STRIDE + (tm % 4) * MPIC_TIMER_STRIDE + reg;
}

static u32 mpic_tm_read(struct mpic *mpic, unsigned int tm, unsigned int reg)
{
	return _mpic_read(mpic->access_type, mpic->timer_bank, mpic_tm_offset(tm, reg));
}

static void mpic_tm_write(struct mpic *mpic, unsigned int tm, unsigned int reg, u32 value)
{
	_mpic_write(mpic->access_type, mpic->timer_bank, mpic_tm_offset(tm, reg), value);
}

// Splits the source number into an ISU and an index inside it. With 16 sources per ISU the shift
// is 4 and the mask 15, so source 35 is index 3 of ISU 2. That ISU's bank must already be mapped,
// by mpic_alloc or mpic_assign_isu.
static u32 mpic_irq_read(struct mpic *mpic, unsigned int src, unsigned int reg)
{
	unsigned int isu = src >> mpic->source_bank_shift;
	unsigned int idx = src & mpic->source_bank_mask;

	return _mpic_read(mpic->access_type, mpic->source_banks[isu], idx * MPIC_SOURCE_STRIDE + reg);
}

static void mpic_irq_write(struct mpic *mpic, unsigned int src, unsigned int reg, u32 value)
{
	unsigned int isu = src >> mpic->source_bank_shift;
	unsigned int idx = src & mpic->source_bank_mask;

	_mpic_write(mpic->access_type, mpic->source_banks[isu], idx * MPIC_SOURCE_STRIDE + reg, value);
}

// A bank that cannot be mapped leaves the controller undrivable.
static mpic_reg_bank mpic_map(phys_addr_t phys, unsigned int offset, unsigned int size)
{
	mpic_reg_bank bank = (mpic_reg_bank)ioremap(phys + offset, size);

	BUG_ON(!bank);
	return bank;
}

// The write names no vector: the hardware ends the highest-priority interrupt in service on this
// CPU. Each acknowledge that put an interrupt in service therefore needs exactly one EOI, or equal
// and lower priorities stay blocked.
static void mpic_eoi(struct mpic *mpic) { mpic_cpu_write(mpic, MPIC_CPU_EOI, 0); }

/* Vector classes. */

static bool mpic_is_ipi(struct mpic *mpic, unsigned long src)
{
	// Comparing only the two ends works because mpic_alloc numbers the IPI vectors consecutively;
	// the timer test below relies on the same layout.
	return src >= mpic->ipi_vectors[0] && src <= mpic->ipi_vectors[MPIC_MAX_IPI - 1];
}

static bool mpic_is_tm(struct mpic *mpic, unsigned long src)
{
	return src >= mpic->timer_vectors[0] && src <= mpic->timer_vectors[MPIC_MAX_TIMER - 1];
}

static bool mpic_is_protected(struct mpic *mpic, unsigned long src)
{
	// The bitmap has spurious_vector + 1 bits, so the bound keeps test_bit inside it. Without a
	// protected-sources property there is no bitmap and nothing counts as protected.
	return mpic->protected_sources && src <= mpic->spurious_vector &&
	       test_bit(src, mpic->protected_sources);
}

/* Trigger types and the polarity and sense bits. */

static u32 mpic_type_to_vecpri(unsigned int type)
{
	// One polarity bit cannot express both edges, so EDGE_BOTH is programmed as a falling edge. An
	// unset or combined type ends up as active-low level through the default case.
	switch (type & IRQ_TYPE_SENSE_MASK) {
	case IRQ_TYPE_EDGE_RISING:
		return MPIC_VECPRI_SENSE_EDGE | MPIC_VECPRI_POLARITY_POSITIVE;
	case IRQ_TYPE_EDGE_FALLING:
	case IRQ_TYPE_EDGE_BOTH:
		return MPIC_VECPRI_SENSE_EDGE | MPIC_VECPRI_POLARITY_NEGATIVE;
	case IRQ_TYPE_LEVEL_HIGH:
		return MPIC_VECPRI_SENSE_LEVEL | MPIC_VECPRI_POLARITY_POSITIVE;
	case IRQ_TYPE_LEVEL_LOW:
	default:
		return MPIC_VECPRI_SENSE_LEVEL | MPIC_VECPRI_POLARITY_NEGATIVE;
	}
}

// The reverse of mpic_type_to_vecpri, used to learn the trigger that the hardware already holds.
// It can only give the four single types, so a line set to EDGE_BOTH reads back as EDGE_FALLING.
static unsigned int mpic_vecpri_to_type(u32 vecpri)
{
	bool positive = vecpri & MPIC_VECPRI_POLARITY_POSITIVE;

	if (vecpri & MPIC_VECPRI_SENSE_LEVEL)
		return positive ? IRQ_TYPE_LEVEL_HIGH : IRQ_TYPE_LEVEL_LOW;
	return positive ? IRQ_TYPE_EDGE_RISING : IRQ_TYPE_EDGE_FALLING;
}

/* Chip operations. */

// Sets or clears a source's mask bit and waits until the hardware shows it.
static void mpic_set_mask(struct irq_data *d, bool masked, const char *op)
{
	struct mpic *mpic = mpic_from_irq_data(d);
	unsigned int src = (unsigned int)irqd_to_hwirq(d);
	u32 vecpri = mpic_irq_read(mpic, src, MPIC_INFO_VECPRI);
	u32 want = masked ? (u32)MPIC_VECPRI_MASK : 0;

	// The rest of the register holds vector, priority, polarity and sense, which have to survive a
	// mask change.
	vecpri = (vecpri & ~MPIC_VECPRI_MASK) | want;
	mpic_irq_write(mpic, src, MPIC_INFO_VECPRI, vecpri);
	// A write may still be on its way when the store returns, so the caller could go on while the
	// line can still fire. Only the mask bit is compared, since other bits may change by
	// themselves. After MPIC_POLL_LOOPS failed reads the function logs an error and returns
	// normally; callers are not told.
	for (unsigned int i = 0; i < MPIC_POLL_LOOPS; i++)
		if ((mpic_irq_read(mpic, src, MPIC_INFO_VECPRI) & MPIC_VECPRI_MASK) == want)
			return;
	pr_err("%s: timeout on hwirq %u\n", op, src);
}

void mpic_unmask_irq(struct irq_data *d) { mpic_set_mask(d, false, "mpic_unmask_irq"); }

void mpic_mask_irq(struct irq_data *d) { mpic_set_mask(d, true, "mpic_mask_irq"); }

// Serves both sources and timers, because the end-of-interrupt write carries no line number.
void mpic_end_irq(struct irq_data *d) { mpic_eoi(mpic_from_irq_data(d)); }

static void mpic_set_mask_tm(struct irq_data *d, bool masked)
{
	struct mpic *mpic = mpic_from_irq_data(d);
	// A timer's hardware number is its vector, so the register index is the distance from the
	// first one: with 8-bit vectors the timers start at 243, and 245 is timer 2.
	unsigned int tm = (unsigned int)irqd_to_hwirq(d) - mpic->timer_vectors[0];
	u32 vecpri = mpic_tm_read(mpic, tm, MPIC_TIMER_VECTOR_PRI);

	vecpri = masked ? (vecpri | MPIC_VECPRI_MASK) : (vecpri & ~MPIC_VECPRI_MASK);
	mpic_tm_write(mpic, tm, MPIC_TIMER_VECTOR_PRI, vecpri);
	// The read completes the write before the caller goes on.
	mpic_tm_read(mpic, tm, MPIC_TIMER_VECTOR_PRI);
}

void mpic_unmask_tm(struct irq_data *d) { mpic_set_mask_tm(d, false); }

void mpic_mask_tm(struct irq_data *d) { mpic_set_mask_tm(d, true); }

int mpic_set_irq_type(struct irq_data *d, unsigned int flow_type)
{
	struct mpic *mpic = mpic_from_irq_data(d);
	unsigned int src = (unsigned int)irqd_to_hwirq(d);
	u32 vold, vnew;

	// IPI, timer and error numbers can lie beyond the sources and have no source register to
	// program.
	if (src >= mpic->num_sources)
		return -EINVAL;

	vold = mpic_irq_read(mpic, src, MPIC_INFO_VECPRI);
	// NONE and DEFAULT both mean "keep what is there": the type is read back from the register,
	// which leaves vnew equal to vold and skips the write.
	if (flow_type == IRQ_TYPE_NONE)
		flow_type = MPIC_TYPE_DEFAULT;
	if (flow_type == MPIC_TYPE_DEFAULT)
		flow_type = mpic_vecpri_to_type(vold);

	// The type is recorded here because it may differ from the one requested. The NOCOPY return
	// value tells the core not to overwrite it with its own.
	irqd_set_trigger_type(d, flow_type);

	vnew = (vold & ~(MPIC_VECPRI_POLARITY_MASK | MPIC_VECPRI_SENSE_MASK)) |
	       mpic_type_to_vecpri(flow_type);
	if (vnew != vold)
		mpic_irq_write(mpic, src, MPIC_INFO_VECPRI, vnew);
	return IRQ_TYPE_SET_OK_NOCOPY;
}

// Cascaded controllers do not get this operation, because mpic_alloc installs it only on the
// others. The destination register takes one bit per physical CPU, while the mask is indexed by
// logical CPU, hence the conversion.
int mpic_set_affinity(struct irq_data *d, const unsigned long *cpumask, bool force)
{
	struct mpic *mpic = mpic_from_irq_data(d);
	unsigned int src = (unsigned int)irqd_to_hwirq(d);
	u32 dest;

	if (mpic->flags & MPIC_CFG_ONE_DEST_CPU) {
		dest = 1U << irq_choose_cpu((const struct cpumask *)cpumask);
	} else {
		// CPU 0 is the only processor, and online while this runs.
		dest = (cpumask[0] & 1) ? 1U << boot_cpuid_phys : 0;
	}
	mpic_irq_write(mpic, src, MPIC_INFO_DESTINATION, dest);
	return 0;
}

// A template only: mpic_alloc copies it into each controller, then fills in the name, the affinity
// operation and the flags. Lines point at the copy, so controllers can differ.
static struct irq_chip mpic_irq_chip = {
	.name = nullptr,
	.irq_mask = mpic_mask_irq,
	.irq_unmask = mpic_unmask_irq,
	.irq_eoi = mpic_end_irq,
	.irq_set_type = mpic_set_irq_type,
};

// There is no irq_set_type here, since mpic_set_irq_type programs source registers and a timer has
// its own register bank.
static struct irq_chip mpic_tm_chip = {
	.name = nullptr,
	.irq_mask = mpic_mask_tm,
	.irq_unmask = mpic_unmask_tm,
	.irq_eoi = mpic_end_irq,
};

/* The domain. */

int mpic_host_match(struct irq_domain *h, struct device_node *node,
		    enum irq_domain_bus_token bus_token)
{
	struct device_node *of_node = to_of_node(h->fwnode);

	// A domain without a device-tree node accepts every node; otherwise the node has to be the
	// controller's own.
	return of_node == nullptr || of_node == node;
}

// Binds a virtual interrupt to a hardware number. The checks run from special to general:
// spurious, protected, timer and error numbers are dealt with before the range check, which would
// otherwise refuse those lying above num_sources.
int mpic_host_map(struct irq_domain *h, unsigned int virq, unsigned long hw)
{
	struct mpic *mpic = (struct mpic *)h->host_private;

	// The hardware returns this vector when it has nothing to deliver, so it can never belong to a
	// line.
	if (hw == mpic->spurious_vector)
		return -EINVAL;
	if (mpic_is_protected(mpic, hw)) {
		pr_warn("mpic: Mapping of source 0x%x failed, source protected by firmware !\n",
			(unsigned int)hw);
		return -EPERM;
	}
	if (mpic_is_tm(mpic, hw)) {
		WARN_ON(mpic->flags & MPIC_CFG_CASCADED);
		irq_set_chip_data(virq, mpic);
		irq_set_chip_and_handler(virq, &mpic->timer_chip, handle_fasteoi_irq);
		return 0;
	}
	// A nonzero result means that the error demultiplexer has taken the number and set up the line
	// itself.
	if (mpic_map_error_int(mpic, virq, hw))
		return 0;
	if (hw >= mpic->num_sources) {
		pr_warn("mpic: Mapping of source 0x%x failed, source out of range !\n", (unsigned int)hw);
		return -EINVAL;
	}

	// The chip data comes first: irq_set_irq_type and the three setters below find the controller
	// and the source through it.
	irq_set_chip_data(virq, mpic);
	irq_set_chip_and_handler(virq, &mpic->source_chip, handle_fasteoi_irq);
	irq_set_irq_type(virq, MPIC_TYPE_DEFAULT);

	// Without a reset at start-up the source was never programmed.
	if (!mpic_is_ipi(mpic, hw) && (mpic->flags & MPIC_CFG_SKIP_RESET)) {
		// The vector is made equal to the source number, because the acknowledge looks up the
		// vector it reads as a hardware number in the domain.
		mpic_set_vector(virq, (unsigned int)hw);
		mpic_set_destination(virq, mpic_processor_id(mpic));
		// The same priority that mpic_init gives to sources when it programs them itself.
		mpic_irq_set_priority(virq, 8);
	}
	return 0;
}

// Turns a device-tree interrupt specifier into a hardware number and a trigger type. On a
// Freescale controller with wide vectors, the cells 2 0 3 0 mean timer 2, which gives
// timer_vectors[2] = 2047 - 12 + 2 = 2037. Fewer than four cells, or another make, take the first
// cell as the source number.
int mpic_host_xlate(struct irq_domain *h, struct device_node *ct, const u32 *intspec,
		    unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_flags)
{
	struct mpic *mpic = (struct mpic *)h->host_private;
	// Indexed by the low two bits of the second cell: 0 is rising edge, 1 is low level, 2 is high
	// level and 3 is falling edge.
	static const unsigned char sense_map[4] = {
		IRQ_TYPE_EDGE_RISING,
		IRQ_TYPE_LEVEL_LOW,
		IRQ_TYPE_LEVEL_HIGH,
		IRQ_TYPE_EDGE_FALLING,
	};

	if (intsize < 1)
		return -EINVAL;
	*out_hwirq = intspec[0];
	if (intsize >= 4 && (mpic->flags & MPIC_CFG_FREESCALE)) {
		// The third cell names the kind of interrupt, the fourth its detail.
		switch (intspec[2]) {
		case 0:
			break;
		case 1:
			// Without the error mask register the individual errors cannot be told apart, so the
			// specifier keeps the shared source from its first cell.
			if (!(mpic->flags & MPIC_CFG_ERR_MASK_REG))
				break;
			if (intspec[3] >= MPIC_MAX_ERR)
				return -EINVAL;
			*out_hwirq = mpic->error_vectors[intspec[3]];
			break;
		case 2:
			if (intspec[0] >= MPIC_MAX_IPI)
				return -EINVAL;
			*out_hwirq = mpic->ipi_vectors[intspec[0]];
			break;
		case 3:
			if (intspec[0] >= MPIC_MAX_TIMER)
				return -EINVAL;
			*out_hwirq = mpic->timer_vectors[intspec[0]];
			break;
		default:
			return -EINVAL;
		}
		*out_flags = sense_map[intspec[1] & 3];
	} else if (intsize > 1) {
		*out_flags = sense_map[intspec[1] & 3];
	} else {
		*out_flags = IRQ_TYPE_NONE;
	}
	return 0;
}

static const struct irq_domain_ops mpic_host_ops = {
	.match = mpic_host_match,
	.map = mpic_host_map,
	.xlate = mpic_host_xlate,
};

/* Per-line settings. */

// The controller and source of a virtual interrupt, when it is an MPIC source.
static struct mpic *mpic_of_virq(unsigned int virq, unsigned int *src)
{
	struct irq_data *d = irq_get_irq_data(virq);
	struct mpic *mpic = d ? mpic_from_irq_data(d) : nullptr;

	// An interrupt without a descriptor or without chip data gives nullptr and leaves *src unset,
	// so callers test the result before using src.
	if (!mpic)
		return nullptr;
	*src = (unsigned int)irqd_to_hwirq(d);
	return mpic;
}

void mpic_set_vector(unsigned int virq, unsigned int vector)
{
	unsigned int src;
	struct mpic *mpic = mpic_of_virq(virq, &src);
	u32 vecpri;

	if (!mpic || src >= mpic->num_sources)
		return;
	vecpri = mpic_irq_read(mpic, src, MPIC_INFO_VECPRI);
	// Only the vector field changes. Mask, priority and trigger bits are kept, so this can follow
	// irq_set_irq_type without undoing it.
	vecpri = (vecpri & ~MPIC_VECPRI_VECTOR_MASK) | (vector & MPIC_VECPRI_VECTOR_MASK);
	mpic_irq_write(mpic, src, MPIC_INFO_VECPRI, vecpri);
}

void mpic_set_destination(unsigned int virq, unsigned int cpuid)
{
	unsigned int src;
	struct mpic *mpic = mpic_of_virq(virq, &src);

	if (!mpic || src >= mpic->num_sources)
		return;
	// Replaces the whole destination set with a single CPU, given by its physical number.
	mpic_irq_write(mpic, src, MPIC_INFO_DESTINATION, 1U << cpuid);
}

void mpic_irq_set_priority(unsigned int irq, unsigned int pri)
{
	unsigned int src;
	struct mpic *mpic;
	unsigned long flags;
	u32 reg;

	// The legacy range has no controller behind it.
	if (irq < 16)
		return;
	mpic = mpic_of_virq(irq, &src);
	if (!mpic)
		return;

	// Moves the priority into its register field; bits that do not fit the field are dropped.
	pri = (pri << MPIC_VECPRI_PRIORITY_SHIFT) & MPIC_VECPRI_PRIORITY_MASK;
	// The update is a read followed by a write. An interrupt in between could mask or unmask the
	// same line, and the write would then put back the old mask bit.
	local_irq_save(flags);
	// The vector classes are tested before the source range because each has its registers in
	// another bank.
	if (mpic_is_ipi(mpic, src)) {
		unsigned int ipi = src - mpic->ipi_vectors[0];

		reg = mpic_ipi_read(mpic, ipi) & ~MPIC_VECPRI_PRIORITY_MASK;
		mpic_ipi_write(mpic, ipi, reg | pri);
	} else if (mpic_is_tm(mpic, src)) {
		unsigned int tm = src - mpic->timer_vectors[0];

		reg = mpic_tm_read(mpic, tm, MPIC_TIMER_VECTOR_PRI) & ~MPIC_VECPRI_PRIORITY_MASK;
		mpic_tm_write(mpic, tm, MPIC_TIMER_VECTOR_PRI, reg | pri);
	} else if (src < mpic->num_sources) {
		// Error lines have no register of their own: they stay as they are.
		reg = mpic_irq_read(mpic, src, MPIC_INFO_VECPRI) & ~MPIC_VECPRI_PRIORITY_MASK;
		mpic_irq_write(mpic, src, MPIC_INFO_VECPRI, reg | pri);
	}
	local_irq_restore(flags);
}

/* Creation and start-up. */

static const char *mpic_version_text(u32 feature)
{
	switch (feature & MPIC_GREG_FEATURE_VERSION_MASK) {
	case 1:
		return "1.0";
	case 2:
		return "1.2";
	case 3:
		return "1.3";
	default:
		return "<unknown>";
	}
}

// Resets the controller; false when the self-clearing bit never clears.
static bool mpic_reset(struct mpic *mpic)
{
	printk(KERN_DEBUG "mpic: Resetting\n");
	// Setting the bit starts the reset, and the hardware clears it when done; the loop below waits
	// for that.
	mpic_global_write(mpic, MPIC_GREG_GLOBAL_CONF_0,
			  mpic_global_read(mpic, MPIC_GREG_GLOBAL_CONF_0) | MPIC_GREG_GCONF_RESET);
	for (unsigned int i = 0; i < MPIC_POLL_LOOPS; i++) {
		if (!(mpic_global_read(mpic, MPIC_GREG_GLOBAL_CONF_0) & MPIC_GREG_GCONF_RESET))
			return true;
		mb();
	}
	pr_err("mpic: Reset did not complete\n");
	return false;
}

static void mpic_global_set(struct mpic *mpic, u32 bits)
{
	mpic_global_write(mpic, MPIC_GREG_GLOBAL_CONF_0,
			  mpic_global_read(mpic, MPIC_GREG_GLOBAL_CONF_0) | bits);
}

// Creates and registers a controller but leaves its lines unprogrammed; that is left to mpic_init.
// A zero phys_addr is looked up in the node. With a nonzero isu_size num_sources stays 0 here, and
// mpic_assign_isu has to supply the banks before mpic_init, which stops the kernel on a controller
// without sources.
struct mpic *mpic_alloc(struct device_node *node, phys_addr_t phys_addr, unsigned int flags,
			unsigned int isu_size, unsigned int irq_count, const char *name)
{
	static const struct of_device_id mpic_device_id[] = {
		{ .name = "", .type = "open-pic", .compatible = "", .data = nullptr },
		{ .name = "", .type = "", .compatible = "open-pic", .data = nullptr },
		{},
	};
	struct mpic *mpic;
	unsigned int intvec_top;
	u32 greg_feature, last_irq, fsl_version = 0;
	const __be32 *psrc;
	int psize;

	if (!node) {
		node = of_find_matching_node(nullptr, mpic_device_id);
		if (!node)
			return nullptr;
	}

	if (!phys_addr) {
		// A node with dcr-reg has no memory-mapped address to look up; the flag is set here and
		// turned down further on, before a register is touched.
		if (of_property_read_bool(node, "dcr-reg")) {
			flags |= MPIC_CFG_DCR_ACCESS;
		} else {
			struct resource r;

			if (of_address_to_resource(node, 0, &r))
				return nullptr;
			phys_addr = r.start;
		}
	}

	// Properties of the node only add to the flags passed by the caller; none of them clears a
	// flag.
	if (of_property_read_bool(node, "big-endian"))
		flags |= MPIC_CFG_BIG_ENDIAN_REGS;
	if (of_property_read_bool(node, "pic-no-reset"))
		flags |= MPIC_CFG_SKIP_RESET;
	if (of_property_read_bool(node, "single-cpu-affinity"))
		flags |= MPIC_CFG_ONE_DEST_CPU;
	if (of_device_is_compatible(node, "fsl,mpic"))
		flags |= MPIC_CFG_FREESCALE | MPIC_CFG_WIDE_VECTORS;

	mpic = (struct mpic *)kzalloc(sizeof(*mpic), GFP_KERNEL);
	if (!mpic)
		return nullptr;
	mpic->name = name;
	mpic->node = node;
	mpic->phys_base = phys_addr;
	mpic->flags = flags;

	mpic->source_chip = mpic_irq_chip;
	mpic->source_chip.name = name;
	// A cascaded controller delivers to CPU 0's bank alone, so its lines get no affinity
	// operation.
	if (!(flags & MPIC_CFG_CASCADED))
		mpic->source_chip.irq_set_affinity = mpic_set_affinity;
	mpic->timer_chip = mpic_tm_chip;
	mpic->timer_chip.name = name;
	// A Freescale controller's lines need no wake-up programming. The copies
	// carry the flag, so other controllers' chips are left as they are.
	if (flags & MPIC_CFG_FREESCALE) {
		mpic->source_chip.flags |= CHIPF_SKIP_SET_WAKE;
		mpic->timer_chip.flags |= CHIPF_SKIP_SET_WAKE;
	}

	mpic->num_sources = 0;
	// The top of the vector space is reserved for special vectors. With 8-bit vectors, timers
	// start at 243, IPIs at 251 and the spurious vector is 255; with wide ones the same layout is
	// 2035, 2043 and 2047.
	intvec_top = (flags & MPIC_CFG_WIDE_VECTORS) ? 2047 : 255;
	for (unsigned int i = 0; i < MPIC_MAX_TIMER; i++)
		mpic->timer_vectors[i] = intvec_top - 12 + i;
	for (unsigned int i = 0; i < MPIC_MAX_IPI; i++)
		mpic->ipi_vectors[i] = intvec_top - 4 + i;
	mpic->spurious_vector = intvec_top;

	// Lists the sources that belong to firmware: mpic_host_map refuses them and mpic_init leaves
	// their registers alone. Entries above the highest vector are ignored, as they would fall
	// outside the bitmap.
	psrc = (const __be32 *)of_get_property(node, "protected-sources", &psize);
	if (psrc) {
		mpic->protected_sources = bitmap_zalloc(intvec_top + 1, GFP_KERNEL);
		BUG_ON(!mpic->protected_sources);
		for (int i = 0; i < psize / 4; i++) {
			u32 src = be32_to_cpu(psrc[i]);

			if (src <= intvec_top)
				__set_bit(src, mpic->protected_sources);
		}
	}

	// The byte order has to be settled before the first register access, which is the version read
	// or the reset below.
	mpic->access_type = (flags & MPIC_CFG_BIG_ENDIAN_REGS) ? mpic_access_mmio_be
							       : mpic_access_mmio_le;
	if (flags & MPIC_CFG_DCR_ACCESS) {
		pr_err("mpic: %pOF: device-control-register access is not supported\n", node);
		goto fail;
	}

	mpic->global_bank = mpic_map(phys_addr, MPIC_GLOBAL_BASE, MPIC_BANK_SIZE);
	mpic->timer_bank = mpic_map(phys_addr, MPIC_TIMER_BASE, MPIC_BANK_SIZE);

	if (flags & MPIC_CFG_FREESCALE) {
		// This bank has to be mapped before fsl_mpic_get_version, which reads the version register
		// from it.
		mpic->this_cpu_bank = mpic_map(phys_addr, MPIC_THIS_CPU_BASE, MPIC_BANK_SIZE);
		fsl_version = fsl_mpic_get_version(mpic);
		// Passes the number just below the first timer vector, 2034 with wide vectors, for the
		// error interrupts. A nonzero result abandons the creation.
		if (fsl_version >= 0x401 && mpic_setup_error_int(mpic, (int)intvec_top - 13))
			return nullptr;
	}

	// Delivery through the core's proxy register needs version 4.0.
	if (fsl_version < 0x400 && (flags & MPIC_CFG_CORE_INT))
		ppc_md.get_irq = mpic_get_irq;

	if (!(flags & MPIC_CFG_SKIP_RESET) && !mpic_reset(mpic))
		return nullptr;

	// These bits share a register with the reset bit, so they are set only after the reset has
	// finished.
	if (flags & MPIC_CFG_CORE_INT)
		mpic_global_set(mpic, MPIC_GREG_GCONF_COREINT);
	if (flags & MPIC_CFG_MCHECK_DELIVERY)
		mpic_global_set(mpic, MPIC_GREG_GCONF_MCK);

	mpic->cpu_banks[boot_cpuid_phys] =
		mpic_map(phys_addr, MPIC_CPU_BASE + MPIC_CPU_STRIDE * boot_cpuid_phys, MPIC_BANK_SIZE);
	// mpic_processor_id picks bank 0 for a cascaded controller, so that bank is needed even when
	// the boot CPU has another physical number. If it is CPU 0, the mapping above already did it.
	if ((flags & MPIC_CFG_CASCADED) && !mpic->cpu_banks[0])
		mpic->cpu_banks[0] = mpic_map(phys_addr, MPIC_CPU_BASE, MPIC_BANK_SIZE);

	// The last source number starts from the feature register. A last-interrupt-source property
	// overrides it, and a nonzero irq_count overrides both: a count of 128 gives 127.
	greg_feature = mpic_global_read(mpic, MPIC_GREG_FEATURE_0);
	last_irq = (greg_feature & MPIC_GREG_FEATURE_LAST_SRC_MASK) >> MPIC_GREG_FEATURE_LAST_SRC_SHIFT;
	if (isu_size)
		last_irq = isu_size * MPIC_MAX_ISU - 1;
	of_property_read_u32(node, "last-interrupt-source", &last_irq);
	if (irq_count)
		last_irq = irq_count - 1;

	// Without separate ISUs the sources form one contiguous bank, handled as ISU 0 with last_irq +
	// 1 entries.
	if (isu_size == 0) {
		isu_size = last_irq + 1;
		mpic->num_sources = isu_size;
		mpic->source_banks[0] = mpic_map(phys_addr, MPIC_SOURCE_BASE,
						 MPIC_SOURCE_STRIDE * isu_size);
	}

	// A source s is index s & mask of ISU s >> shift; one source per ISU
	// needs no index bits at all.
	mpic->source_bank_size = isu_size;
	// For 128 sources fls(127) is 7, so the mask is 127 and each source falls into ISU 0.
	mpic->source_bank_shift = (u32)fls(isu_size - 1);
	mpic->source_bank_mask = (1U << mpic->source_bank_shift) - 1;

	// The domain covers hardware numbers 0 to intvec_top - 1, which includes timers and IPIs and
	// leaves out just the spurious vector.
	mpic->domain_handle = __irq_domain_add(of_fwnode_handle(node), intvec_top, intvec_top, 0,
					       &mpic_host_ops, mpic);
	if (!mpic->domain_handle)
		return nullptr;

	pr_info("mpic: Setting up MPIC \"%s\" version %s at %llx, max %d CPUs\n", name,
		mpic_version_text(greg_feature), (unsigned long long)mpic->phys_base, 1);
	pr_info("mpic: ISU size: %d, shift: %d, mask: %x\n", mpic->source_bank_size,
		mpic->source_bank_shift, mpic->source_bank_mask);

	mpic->next = mpics;
	mpics = mpic;
	// A cascaded controller must not become the primary one, since the exception acknowledges from
	// mpic_primary and specifiers without a parent use the default domain.
	if (!(flags & MPIC_CFG_CASCADED)) {
		mpic_primary = mpic;
		irq_set_default_host(mpic->domain_handle);
	}
	return mpic;

// Reached before a bank has been mapped, so the bitmap and the structure are what there is to give
// back.
fail:
	bitmap_free(mpic->protected_sources);
	kfree(mpic);
	return nullptr;
}

// Maps one separately placed source bank. num_sources grows to the end of the highest ISU
// assigned: with 16 sources per ISU, assigning ISU 2 makes it 48. A lower ISU assigned later does
// not shrink it.
void mpic_assign_isu(struct mpic *mpic, unsigned int isu_num, phys_addr_t phys_addr)
{
	unsigned int isu_first = isu_num * mpic->source_bank_size;

	BUG_ON(isu_num >= MPIC_MAX_ISU);
	mpic->source_banks[isu_num] =
		mpic_map(phys_addr, 0, MPIC_SOURCE_STRIDE * mpic->source_bank_size);
	if (isu_first + mpic->source_bank_size > mpic->num_sources)
		mpic->num_sources = isu_first + mpic->source_bank_size;
}

void mpic_init(struct mpic *mpic)
{
	unsigned int cpu = mpic_processor_id(mpic);
	unsigned int num_timers = 4;

	// Sources come from mpic_alloc or mpic_assign_isu; zero means that neither supplied a bank.
	BUG_ON(mpic->num_sources == 0);
	pr_info("mpic: Initializing for %d sources\n", mpic->num_sources);

	// Hold off delivery until everything is programmed.
	mpic_cpu_write(mpic, MPIC_CPU_CURRENT_TASK_PRI, 0xf);

	// Timer group B came with version 3.1.
	if ((mpic->flags & MPIC_CFG_FREESCALE) && fsl_mpic_get_version(mpic) >= 0x301)
		num_timers = 8;
	for (unsigned int i = 0; i < num_timers; i++) {
		// Timers are programmed masked, at priority 9 and with their own vector; mpic_unmask_tm
		// opens each one when it is wanted.
		mpic_tm_write(mpic, i, MPIC_TIMER_DESTINATION, 1U << boot_cpuid_phys);
		mpic_tm_write(mpic, i, MPIC_TIMER_VECTOR_PRI,
			      MPIC_VECPRI_MASK | (9 << MPIC_VECPRI_PRIORITY_SHIFT) |
				      (mpic->timer_vectors[0] + i));
	}

	// Some controllers present the IPI registers byte-reversed.
	mpic_ipi_write(mpic, 0, MPIC_VECPRI_MASK);
	// The mask bit just written is the top bit, 0x80000000; a controller with reversed registers
	// returns it as 0x00000080. The flag has to be known before mpic_ipi_read is used for real
	// work.
	if (mpic_ipi_read(mpic, 0) == 0x00000080) {
		pr_info("mpic: Detected reversed IPI registers\n");
		mpic->flags |= MPIC_CFG_IPI_SWAPPED;
	}
	for (unsigned int i = 0; i < MPIC_MAX_IPI; i++)
		mpic_ipi_write(mpic, i,
			       MPIC_VECPRI_MASK | (10 << MPIC_VECPRI_PRIORITY_SHIFT) |
				       (mpic->ipi_vectors[0] + i));

	// With MPIC_CFG_SKIP_RESET the sources keep the state they were found in, and mpic_host_map
	// programs each one when it is mapped.
	if (!(mpic->flags & MPIC_CFG_SKIP_RESET)) {
		for (unsigned int i = 0; i < mpic->num_sources; i++) {
			if (mpic_is_protected(mpic, i))
				continue;
			mpic_irq_write(mpic, i, MPIC_INFO_VECPRI,
				       MPIC_VECPRI_MASK | (8 << MPIC_VECPRI_PRIORITY_SHIFT) | i);
			mpic_irq_write(mpic, i, MPIC_INFO_DESTINATION, 1U << cpu);
		}
	}

	// Tells the hardware which vector to return from an acknowledge with nothing pending;
	// mpic_vector_to_irq compares against the same number.
	mpic_global_write(mpic, MPIC_GREG_SPURIOUS, mpic->spurious_vector);

	if (!(mpic->flags & MPIC_CFG_KEEP_PASSTHROUGH))
		mpic_global_set(mpic, MPIC_GREG_GCONF_8259_PTHROU_DIS);
	if (mpic->flags & MPIC_CFG_NO_DEST_BIAS)
		mpic_global_set(mpic, MPIC_GREG_GCONF_NO_BIAS);

	// Priority 0 lets each source with a higher priority through, so this comes after the vectors
	// and destinations are in place.
	mpic_cpu_write(mpic, MPIC_CPU_CURRENT_TASK_PRI, 0);

	// Hooks the parent's line last, when this controller can already answer an acknowledge. A zero
	// virq means that the node has no usable parent interrupt, and no handler is installed.
	if (mpic->flags & MPIC_CFG_CASCADED) {
		unsigned int virq = irq_of_parse_and_map(mpic->node, 0);

		if (virq) {
			pr_info("%pOF: hooking up to IRQ %d\n", mpic->node, virq);
			irq_set_chained_handler_and_data(virq, mpic_cascade, mpic);
		}
	}

	if (mpic->flags & MPIC_CFG_ERR_MASK_REG)
		mpic_err_int_init(mpic, MPIC_ERROR_INT_SOURCE);
}

/* Acknowledge. */

// What became of an acknowledged vector: the line, or 0 for none.
static unsigned int mpic_vector_to_irq(struct mpic *mpic, u32 src, bool eoi_protected)
{
	// A spurious vector puts nothing in service, so it normally gets no EOI; the flag marks
	// controllers that want one anyway.
	if (src == mpic->spurious_vector) {
		if (mpic->flags & MPIC_CFG_SPURIOUS_NEEDS_EOI)
			mpic_eoi(mpic);
		return 0;
	}
	// No handler will run for a protected source, so the EOI has to be sent here when the
	// acknowledge put it in service.
	if (mpic_is_protected(mpic, src)) {
		pr_warn_ratelimited("%s: Got protected source %d !\n", mpic->name, (int)src);
		if (eoi_protected)
			mpic_eoi(mpic);
		return 0;
	}
	// The EOI is left to the flow handler, through the chip's irq_eoi. A vector without a mapping
	// gives 0.
	return irq_find_mapping(mpic->domain_handle, src);
}

unsigned int _mpic_get_one_irq(struct mpic *mpic, int reg)
{
	// The read is itself the acknowledge: it takes the pending interrupt and raises it to in
	// service, so it must happen once per delivery.
	u32 src = mpic_cpu_read(mpic, (unsigned int)reg) & MPIC_VECPRI_VECTOR_MASK;

	return mpic_vector_to_irq(mpic, src, true);
}

unsigned int mpic_get_irq(void)
{
	BUG_ON(!mpic_primary);
	return _mpic_get_one_irq(mpic_primary, MPIC_CPU_INTACK);
}

unsigned int mpic_get_mcirq(void)
{
	BUG_ON(!mpic_primary);
	return _mpic_get_one_irq(mpic_primary, MPIC_CPU_MCACK);
}

unsigned int mpic_get_coreint_irq(void)
{
	BUG_ON(!mpic_primary);
	// The core latched the vector at delivery; there is nothing to end here.
	return mpic_vector_to_irq(mpic_primary, (u32)mfspr(SPRN_EPR) & MPIC_VECPRI_VECTOR_MASK, false);
}

// Flow handler of the parent line to which mpic_init attached a cascaded controller. It takes one
// interrupt per call.
void mpic_cascade(struct irq_desc *desc)
{
	const struct irq_chip *chip = desc->irq_data.chip;
	struct mpic *mpic = (struct mpic *)desc->common.handler_private;
	unsigned int virq;

	BUG_ON(!(mpic->flags & MPIC_CFG_CASCADED));
	virq = _mpic_get_one_irq(mpic, MPIC_CPU_INTACK);
	if (virq)
		generic_handle_irq(virq);
	// The parent line is ended after the child's handler has run, so it cannot be delivered again
	// while this one is in progress.
	if (chip->irq_eoi)
		chip->irq_eoi(&desc->irq_data);
}

// Takes the CPU out of each source's destination set, then raises the task priority to 15 so that
// nothing more is delivered. The closing EOI ends an interrupt that may still be in service.
// Interrupts stay off throughout, so no handler runs halfway through.
void mpic_teardown_this_cpu(int secondary)
{
	struct mpic *mpic = mpic_primary;
	unsigned long flags;

	BUG_ON(!mpic);
	local_irq_save(flags);
	for (unsigned int i = 0; i < mpic->num_sources; i++)
		mpic_irq_write(mpic, i, MPIC_INFO_DESTINATION,
			       mpic_irq_read(mpic, i, MPIC_INFO_DESTINATION) & ~(1U << boot_cpuid_phys));
	mpic_cpu_write(mpic, MPIC_CPU_CURRENT_TASK_PRI, 0xf);
	mpic_eoi(mpic);
	local_irq_restore(flags);
}

u32 fsl_mpic_get_version(struct mpic *mpic)
{
	// Returning 0 for other makes lets version comparisons such as >= 0x401 fail without a
	// separate check.
	if (!(mpic->flags & MPIC_CFG_FREESCALE))
		return 0;
	return _mpic_read(mpic->access_type, mpic->this_cpu_bank, MPIC_FSL_BRR1) & MPIC_FSL_BRR1_VER;
}
