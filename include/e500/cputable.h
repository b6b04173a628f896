/* The processor description record and the running copy. */
#pragma once

/* The kernel user-access protection feature, added to every selected row. */
#define MMU_FTR_KUAP 0x00000200
#define MMU_FTR_BIG_PHYS 0x00020000
/* The core has tlbilx (invalidation by context or address); the e500v2 has not. */
#define MMU_FTR_USE_TLBILX 0x00080000
/* Code feature: the core has lwsync. No row has it. */
#define CPU_FTR_LWSYNC 0x00000080

#ifndef __ASSEMBLY__
#include <zelvo/types.h>

struct pt_regs;

struct cpu_spec {
	u32 pvr_mask;
	u32 pvr_value;
	const char *cpu_name;
	unsigned long cpu_features;
	u32 cpu_user_features;
	u32 cpu_user_features2;
	u32 mmu_features;
	u32 icache_bsize;
	u32 dcache_bsize;
	void (*cpu_down_flush)(void);
	u32 num_pmcs;
	u32 pmc_type;
	void (*cpu_setup)(unsigned long offset, struct cpu_spec *spec);
	void (*cpu_restore)(void);
	const char *platform;
	int (*machine_check)(struct pt_regs *regs);
	void (*machine_check_early)(void);
};
static_assert(sizeof(struct cpu_spec) == 17 * 4, "cpu_spec is 17 words");

extern struct cpu_spec *cur_cpu_spec;
extern const char *base_platform_name;
extern const struct cpu_spec cpu_spec_table[3];

extern "C" struct cpu_spec *identify_cpu_spec(unsigned long offset, unsigned long pvr);
void e500_cpu_setup(unsigned long offset, struct cpu_spec *spec);
void e500_ivor_setup(void);
void e500v2_cpu_down_flush(void);
/* Cache and idle routines of the e500 family. */
void l1_icache_enable(void);
void l1_dcache_enable(void);
void l1_dcache_flush(void);
void pw20_idle_setup(void);
void altivec_idle_setup(void);
int l2_cache_present(void);
void backside_l2_flush(void);
void l1_l2_cpu_down_flush(void);
/* Power-management control register routines for the per-processor files. */
void pwrmgtcr0_read(void *val);
void pw20_state_set(void *val);
void pw20_wait_entry_set(void *val);
void altivec_idle_set(void *val);
void altivec_idle_wait_entry_set(void *val);
int machine_check_e500(struct pt_regs *regs);
#endif
