// The host's start-up services: the board description and boot processor
// number that processor-layer code reads, early output to standard error,
// the part of architecture set-up a host program can do (memory sizing over
// its RAM arena), and a restart that ends the test program unless a test
// intercepts it.
#include <cstdio>
#include <cstdlib>

#include <zelvo/init.h>
#include <zelvo/mm.h>
#include <zelvo/reboot.h>
#include <arch/machdep.h>
#include <arch/mmu_context.h>

struct machine_desc ppc_md;
int boot_cpuid_phys;

void early_puts(const char *s) { std::fputs(s, stderr); }

void arch_setup(char **cmdline_p)
{
	*cmdline_p = boot_cmdline;
	memory_pfn_limits_init();
	zones_init();
	mmu_context_alloc_init();
}

// Each final step runs the handlers the image would, then names itself on
// standard error and ends the program, so death tests can tell them apart.
void machine_restart(char *cmd)
{
	do_restart_handlers(cmd);
	std::fprintf(stderr, "machine_restart(%s)\n", cmd ? cmd : "");
	std::exit(0);
}

void machine_halt(void)
{
	std::fprintf(stderr, "machine_halt\n");
	std::exit(0);
}

void machine_power_off(void)
{
	do_power_off_handlers();
	std::fprintf(stderr, "machine_power_off\n");
	std::exit(0);
}
