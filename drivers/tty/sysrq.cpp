// The magic SysRq key.
#include <zelvo/init.h>
#include <zelvo/sysrq.h>

// Set by "sysrq_always_enabled": every SysRq function is allowed.
bool sysrq_always_enabled;

static int sysrq_always_enabled_setup(char *str)
{
	sysrq_always_enabled = true;
	return 1;
}
boot_switch(sysrq_always_enabled, sysrq_always_enabled_setup);

// All functions allowed until an administrator says otherwise.
static int sysrq_enabled = 1;

int sysrq_mask(void)
{
	if (sysrq_always_enabled)
		return 1;
	return __atomic_load_n(&sysrq_enabled, __ATOMIC_RELAXED);
}

int sysrq_toggle_support(int enable_mask)
{
	__atomic_store_n(&sysrq_enabled, enable_mask, __ATOMIC_RELAXED);
	return 0;
}
