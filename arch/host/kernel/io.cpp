// Registry of register-level hardware models and the simulated register
// file of the host build.
#include <arch/io.h>
#include <arch/irqflags.h>
#include <arch/reg.h>

// Interrupts start disabled, as on the target at entry.
struct host_msr_reg host_msr;

unsigned long host_sprs[HOST_NR_SPRS];
void (*host_spr_write_hook[HOST_NR_SPRS])(unsigned int spr, unsigned long value);
unsigned long (*host_spr_read_hook[HOST_NR_SPRS])(unsigned int spr);
unsigned long host_pmrs[HOST_NR_PMRS];

static struct host_mmio_model *host_mmio_models;

void host_mmio_register(struct host_mmio_model *m)
{
	m->next = host_mmio_models;
	host_mmio_models = m;
}

void host_mmio_unregister(struct host_mmio_model *m)
{
	for (struct host_mmio_model **pp = &host_mmio_models; *pp; pp = &(*pp)->next) {
		if (*pp == m) {
			*pp = m->next;
			return;
		}
	}
}

struct host_mmio_model *host_mmio_find(unsigned long addr)
{
	for (struct host_mmio_model *m = host_mmio_models; m; m = m->next)
		if (addr - m->base < m->size)
			return m;
	return nullptr;
}
