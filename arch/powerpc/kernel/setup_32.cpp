// The first C++ of start-up: called from the entry code with a stack.
#include <zelvo/kernel.h>
#include <zelvo/jump_label.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <arch/code-patching.h>
#include <arch/cputable.h>
#include <arch/feature-fixups.h>
#include <arch/machdep.h>
#include <arch/layout.h>
#include <arch/pgtable.h>
#include <arch/reg.h>
#include <arch/setup.h>
#include <arch/udbg.h>
#include <zelvo/init.h>

// The kernel's virtual base; the entry code reads it from here alone.
const unsigned long kernstart_virt_addr __ro_after_init = KERNELBASE;

// First word: the kernel page directory, for external debug probes.
unsigned long debug_probe_pointers[2];

extern char __bss_start[], __bss_stop[];

static unsigned long reloc_offset(void)
{
	unsigned long here, linked;
	__asm__ __volatile__("bl 1f\n"
			     "1: mflr %0\n"
			     "lis %1, 1b@ha\n"
			     "addi %1, %1, 1b@l\n"
			     : "=r"(here), "=r"(linked)::"lr");
	return here - linked;
}

extern "C" unsigned long boot_first_setup(void)
{
	// Run-time minus link-time address of a label. This image is always
	// entered through the KERNELBASE mapping, so it is zero; the value is
	// still measured so that a wrong mapping shows up as a wrong offset.
	unsigned long offset = reloc_offset();

	if (kernstart_virt_addr == KERNELBASE) {
		// Cleared byte by byte: the general fill is not usable yet.
		for (volatile char *p = __bss_start; p < __bss_stop; p++)
			*p = 0;
	}
	identify_cpu_spec(offset, mfspr(SPRN_PVR));
	feature_fixups_apply_boot();
	return kernstart_virt_addr + offset;
}

// The patch sites of the block copy and fill (lib/copy_32.S).
extern "C" u32 memcpy_nocache_branch[], memset_nocache_branch[];

// With the caches on, the copy leaves its byte-wise start and a zero fill
// takes the cache-block path: the fill's skip becomes "bne" to the same
// place, taken for a non-zero value.
static void block_copy_fill_patch(void)
{
	u32 instr;

	text_patch_instruction(memcpy_nocache_branch, PPC_INST_NOP);
	if (!branch_create_conditional(&instr, memset_nocache_branch, branch_target_of(memset_nocache_branch),
				       BRANCH_COND_NE))
		text_patch_instruction(memset_nocache_branch, instr);
}

extern "C" void machine_early_init(unsigned long dt_phys)
{
	static_keys_mark_initialised();
	// The fixed mappings' page tables, before anything may need a slot.
	early_ioremap_tables_init();
	// (Early debug output needs no set-up of its own here.)
	block_copy_fill_patch();
	// The tree lies in the first 64 MiB, which the entry mapping covers.
	early_devtree_scan((void *)(dt_phys + KERNELBASE));
	early_mmu_devtree_init();
}

// Set by "ppc_strict_facility_enable": facilities stay off until used.
u8 strict_msr_control;
// Set by "powersave=off": the idle loop only spins.
int cpuidle_disable;

// Early switch "ppc_strict_facility_enable".
int strict_facility_setup(char *str)
{
	strict_msr_control = 1;
	pr_info("Enabling strict facility control\n");
	return 0;
}

// Switch "powersave=off".
int powersave_off_setup(char *str)
{
	ppc_md.power_save = nullptr;
	cpuidle_disable = 1;
	return 1;
}

// Start-up switches.
boot_switch(ppc_strict_facility_enable, strict_facility_setup);
boot_switch(powersave_off, powersave_off_setup);
