// The host's start-up services: the board description and boot processor
// number that processor-layer code reads, early output to standard error, and
// a restart that ends the test program unless a test intercepts it.
#include <cstdio>
#include <cstdlib>

#include <zelvo/init.h>
#include <zelvo/reboot.h>
#include <arch/machdep.h>

struct machine_desc ppc_md;
int boot_cpuid_phys;

void early_puts(const char *s) { std::fputs(s, stderr); }

void machine_restart(char *cmd)
{
	std::fprintf(stderr, "machine_restart(%s)\n", cmd ? cmd : "");
	std::exit(0);
}

void machine_halt(void) { machine_restart(nullptr); }
void machine_power_off(void) { machine_restart(nullptr); }
