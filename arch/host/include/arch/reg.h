/*
 * The e500 register numbers, with a simulated register file on the host so
 * that the processor set-up code runs in unit tests. A test can give a
 * register a write hook to model hardware behaviour (a self-clearing bit),
 * or a read hook (a counter that moves as it is read).
 */
#pragma once

#include <e500/reg.h>
#include <arch/host_msr.h>

#define HOST_NR_SPRS 1024

extern unsigned long host_sprs[HOST_NR_SPRS];
extern void (*host_spr_write_hook[HOST_NR_SPRS])(unsigned int spr, unsigned long value);
extern unsigned long (*host_spr_read_hook[HOST_NR_SPRS])(unsigned int spr);

static inline unsigned long host_spr_read(unsigned int spr)
{
	return host_spr_read_hook[spr] ? host_spr_read_hook[spr](spr) : host_sprs[spr];
}
static inline void host_spr_write(unsigned int spr, unsigned long value)
{
	if (host_spr_write_hook[spr])
		host_spr_write_hook[spr](spr, value);
	else
		host_sprs[spr] = value;
}

#define mfspr(rn) host_spr_read(rn)
#define mtspr(rn, v) host_spr_write((rn), (unsigned long)(v))

/* The performance-monitor registers: a plain simulated file. */
#define HOST_NR_PMRS 512
extern unsigned long host_pmrs[HOST_NR_PMRS];
#define mfpmr(rn) (host_pmrs[rn])
#define mtpmr(rn, v) (host_pmrs[rn] = (unsigned long)(v))

/* The machine state is the flag word of the host's interrupt state. */
static inline unsigned long mfmsr(void) { return host_msr; }
static inline void mtmsr(unsigned long v) { host_msr = v; }
