// The host's start-up services: early output goes to standard error, and a
// restart ends the test program unless a test intercepts it.
#include <cstdio>
#include <cstdlib>

#include <zelvo/init.h>
#include <zelvo/reboot.h>

void early_puts(const char *s) { std::fputs(s, stderr); }

void machine_restart(char *cmd)
{
	std::fprintf(stderr, "machine_restart(%s)\n", cmd ? cmd : "");
	std::exit(0);
}

void machine_halt(void) { machine_restart(nullptr); }
void machine_power_off(void) { machine_restart(nullptr); }
