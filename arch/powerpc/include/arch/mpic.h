/*
 * The SoC's OpenPIC-compatible multiprocessor interrupt controller (MPIC):
 * the controller record, its flags and register layout, and the calls the
 * board and the external-interrupt path make (arch/powerpc/sysdev/mpic.cpp).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/irq.h>
#include <zelvo/irqdomain.h>

struct device_node;
struct irq_desc;
struct irq_domain;
struct bus_type;

/* Controller flags: the flags argument of mpic_alloc, extended from the tree. */
enum {
	MPIC_CFG_CASCADED = 0x00000001,
	MPIC_CFG_BIG_ENDIAN_REGS = 0x00000002,
	MPIC_CFG_IPI_SWAPPED = 0x00000008,
	MPIC_CFG_SPURIOUS_NEEDS_EOI = 0x00000020,
	MPIC_CFG_KEEP_PASSTHROUGH = 0x00000040,
	MPIC_CFG_DCR_ACCESS = 0x00000080,
	MPIC_CFG_WIDE_VECTORS = 0x00000100,
	MPIC_CFG_MCHECK_DELIVERY = 0x00000200,
	MPIC_CFG_NO_DEST_BIAS = 0x00000400,
	MPIC_CFG_ONE_DEST_CPU = 0x00001000,
	MPIC_CFG_CORE_INT = 0x00002000,
	MPIC_CFG_SKIP_RESET = 0x00004000,
	MPIC_CFG_FREESCALE = 0x00008000,
	MPIC_CFG_ERR_MASK_REG = 0x00010000,
};

/* Register banks: offsets from the controller base and the lengths mapped. */
enum {
	MPIC_THIS_CPU_BASE = 0x0,
	MPIC_GLOBAL_BASE = 0x1000,
	MPIC_TIMER_BASE = 0x1100,
	MPIC_ERROR_BASE = 0x3900,
	MPIC_SOURCE_BASE = 0x10000,
	MPIC_CPU_BASE = 0x20000,
	MPIC_CPU_STRIDE = 0x1000,
	MPIC_BANK_SIZE = 0x1000,
	MPIC_SOURCE_STRIDE = 0x20,
};

/* This-CPU bank (Freescale only). */
enum {
	MPIC_FSL_BRR1 = 0x0,
	MPIC_FSL_BRR1_VER = 0x0000ffff,
};

/* Global registers. */
enum {
	MPIC_GREG_FEATURE_0 = 0x00,
	MPIC_GREG_FEATURE_LAST_SRC_MASK = 0x07ff0000,
	MPIC_GREG_FEATURE_LAST_SRC_SHIFT = 16,
	MPIC_GREG_FEATURE_VERSION_MASK = 0xff,
	MPIC_GREG_GLOBAL_CONF_0 = 0x20,
	MPIC_GREG_GCONF_RESET = 0x80000000,
	MPIC_GREG_GCONF_COREINT = 0x60000000,
	MPIC_GREG_GCONF_8259_PTHROU_DIS = 0x20000000,
	MPIC_GREG_GCONF_NO_BIAS = 0x10000000,
	MPIC_GREG_GCONF_MCK = 0x08000000,
	MPIC_GREG_IPI_VECTOR_PRI_0 = 0xa0,
	MPIC_GREG_IPI_STRIDE = 0x10,
	MPIC_GREG_SPURIOUS = 0xe0,
};

/* Global timers: group (t / 4) at 0x1000 apart, timer (t % 4) at 0x40. */
enum {
	MPIC_TIMER_GROUP_STRIDE = 0x1000,
	MPIC_TIMER_STRIDE = 0x40,
	MPIC_TIMER_CURRENT_CNT = 0x00,
	MPIC_TIMER_BASE_CNT = 0x10,
	MPIC_TIMER_VECTOR_PRI = 0x20,
	MPIC_TIMER_DESTINATION = 0x30,
};

/* Per source: vector/priority, then destination. */
enum {
	MPIC_INFO_VECPRI = 0x00,
	MPIC_INFO_DESTINATION = 0x10,
};

/* Vector/priority bits of sources, timers and inter-processor interrupts. */
enum : u32 {
	MPIC_VECPRI_MASK = 0x80000000,
	MPIC_VECPRI_POLARITY_POSITIVE = 0x00800000,
	MPIC_VECPRI_POLARITY_NEGATIVE = 0x00000000,
	MPIC_VECPRI_POLARITY_MASK = 0x00800000,
	MPIC_VECPRI_SENSE_LEVEL = 0x00400000,
	MPIC_VECPRI_SENSE_EDGE = 0x00000000,
	MPIC_VECPRI_SENSE_MASK = 0x00400000,
	MPIC_VECPRI_PRIORITY_MASK = 0x000f0000,
	MPIC_VECPRI_PRIORITY_SHIFT = 16,
	MPIC_VECPRI_VECTOR_MASK = 0x000007ff,
};

/* Per-CPU registers. */
enum {
	MPIC_CPU_CURRENT_TASK_PRI = 0x80,
	MPIC_CPU_INTACK = 0xa0,
	MPIC_CPU_EOI = 0xb0,
	MPIC_CPU_MCACK = 0xc0,
};

/* Error interrupt registers (version 4.1 on). */
enum {
	MPIC_ERR_INT_EISR = 0x00,
	MPIC_ERR_INT_EIMR = 0x10,
};

/* The internal source that collects the SoC blocks' error interrupts. */
#define MPIC_ERROR_INT_SOURCE 16

#define MPIC_MAX_IPI 4
#define MPIC_MAX_TIMER 8
#define MPIC_MAX_ERR 32
#define MPIC_MAX_CPUS 32
#define MPIC_MAX_ISU 32

/* Register access type: the controller's byte order. */
enum mpic_reg_type {
	mpic_access_mmio_le = 0,
	mpic_access_mmio_be = 1,
};

/* One mapped register bank. */
typedef volatile u32 *mpic_reg_bank;

struct mpic {
	struct device_node *node;
	struct irq_domain *domain_handle;
	struct irq_chip source_chip;
	struct irq_chip timer_chip;
	struct irq_chip error_chip;
	const char *name;
	u32 flags;
	u32 source_bank_size;
	u32 source_bank_shift;
	u32 source_bank_mask;
	u32 num_sources;
	u32 ipi_vectors[MPIC_MAX_IPI];
	u32 timer_vectors[MPIC_MAX_TIMER];
	u32 error_vectors[MPIC_MAX_ERR];
	u32 spurious_vector;
	enum mpic_reg_type access_type;
	phys_addr_t phys_base;
	mpic_reg_bank this_cpu_bank;
	mpic_reg_bank global_bank;
	mpic_reg_bank timer_bank;
	mpic_reg_bank cpu_banks[MPIC_MAX_CPUS];
	mpic_reg_bank source_banks[MPIC_MAX_ISU];
	mpic_reg_bank error_bank;
	/* Firmware-owned sources ("protected" is a C++ keyword), or null. */
	unsigned long *protected_sources;
	struct mpic *next;
};

extern struct mpic *mpic_primary;
extern const struct bus_type mpic_subsys;

struct mpic *mpic_alloc(struct device_node *node, phys_addr_t phys_addr, unsigned int flags,
			unsigned int isu_size, unsigned int irq_count, const char *name);
void mpic_assign_isu(struct mpic *mpic, unsigned int isu_num, phys_addr_t phys_addr);
void mpic_init(struct mpic *mpic);

/* Acknowledge on the primary controller: a virtual number, or 0 for none. */
unsigned int mpic_get_irq(void);
unsigned int mpic_get_mcirq(void);
unsigned int mpic_get_coreint_irq(void);
unsigned int _mpic_get_one_irq(struct mpic *mpic, int reg);

/* Chip operations. */
void mpic_unmask_irq(struct irq_data *d);
void mpic_mask_irq(struct irq_data *d);
void mpic_end_irq(struct irq_data *d);
int mpic_set_irq_type(struct irq_data *d, unsigned int flow_type);
int mpic_set_affinity(struct irq_data *d, const unsigned long *cpumask, bool force);
void mpic_unmask_tm(struct irq_data *d);
void mpic_mask_tm(struct irq_data *d);

/* Domain operations. */
int mpic_host_match(struct irq_domain *h, struct device_node *node,
		    enum irq_domain_bus_token bus_token);
int mpic_host_map(struct irq_domain *h, unsigned int virq, unsigned long hw);
int mpic_host_xlate(struct irq_domain *h, struct device_node *ct, const u32 *intspec,
		    unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_flags);

/* Per-line settings by virtual number. */
void mpic_set_vector(unsigned int virq, unsigned int vector);
void mpic_set_destination(unsigned int virq, unsigned int cpuid);
void mpic_irq_set_priority(unsigned int irq, unsigned int pri);

void mpic_cascade(struct irq_desc *desc);
void mpic_teardown_this_cpu(int secondary);
u32 fsl_mpic_get_version(struct mpic *mpic);
