// The CPU table: three rows searched in order, the last matching any PVR.
#include <arch/cputable.h>
#include <arch/reg.h>

static struct cpu_spec running_cpu_spec;
struct cpu_spec *cur_cpu_spec;
const char *base_platform_name;

const struct cpu_spec cpu_spec_table[3] = {
	{ 0xffff0000, 0x80200000, "e500", 0x10010108, 0x84c08000, 0x08000000, 0x00000010, 32, 32,
	  nullptr, 4, 0, e500_cpu_setup, nullptr, "ppc8540", machine_check_e500, nullptr },
	{ 0xffff0000, 0x80210000, "e500v2", 0x10010108, 0x84e08000, 0x08000000, 0x00020010, 32, 32,
	  e500v2_cpu_down_flush, 4, 0, e500_cpu_setup, nullptr, "ppc8548", machine_check_e500,
	  nullptr },
	{ 0, 0, "(generic E500 PPC)", 0x10010108, 0x84c08000, 0, 0x00000010, 32, 32, nullptr, 0, 0,
	  nullptr, nullptr, "powerpc", machine_check_e500, nullptr },
};

extern "C" struct cpu_spec *identify_cpu_spec(unsigned long offset, unsigned long pvr)
{
	const struct cpu_spec *s = nullptr;
	for (const struct cpu_spec &row : cpu_spec_table) {
		if ((pvr & row.pvr_mask) == row.pvr_value) {
			s = &row;
			break;
		}
	}
	if (!s)
		__builtin_trap();

	// A logical PVR from the device tree must not lose the counters that
	// the real PVR found.
	u32 old_pmcs = running_cpu_spec.num_pmcs;
	u32 old_pmc_type = running_cpu_spec.pmc_type;
	running_cpu_spec = *s;
	if (old_pmcs && !running_cpu_spec.num_pmcs) {
		running_cpu_spec.num_pmcs = old_pmcs;
		running_cpu_spec.pmc_type = old_pmc_type;
	}
	running_cpu_spec.mmu_features |= MMU_FTR_KUAP;
	cur_cpu_spec = &running_cpu_spec;
	if (!base_platform_name)
		base_platform_name = s->platform;
	if (running_cpu_spec.cpu_setup)
		running_cpu_spec.cpu_setup(offset, &running_cpu_spec);
	return &running_cpu_spec;
}
