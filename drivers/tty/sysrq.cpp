// The magic SysRq key.
#include <zelvo/init.h>

// Set by "sysrq_always_enabled": every SysRq function is allowed.
bool sysrq_always_enabled;

static int sysrq_always_enabled_setup(char *str)
{
	sysrq_always_enabled = true;
	return 1;
}
boot_switch(sysrq_always_enabled, sysrq_always_enabled_setup);
