// "kernel/keys": the quota limits and the collector delay.
#include <zelvo/key.h>
#include <zelvo/init.h>
#include <zelvo/sysctl.h>

// Each entry points straight at the live variable, so a write changes the limit itself. The quota
// limits must be at least 1, while gc_delay may be 0. The INT_MAX ceiling keeps the unsigned
// variables within what the signed integer handler can represent.
struct ctl_table key_sysctls[KEY_SYSCTL_COUNT] = {
	{"maxkeys", &key_quota_maxkeys, sizeof(unsigned int), 0644, 0, proc_dointvec_minmax, nullptr,
	 SYSCTL_ONE, SYSCTL_INT_MAX},
	{"maxbytes", &key_quota_maxbytes, sizeof(unsigned int), 0644, 0, proc_dointvec_minmax, nullptr,
	 SYSCTL_ONE, SYSCTL_INT_MAX},
	{"root_maxkeys", &key_quota_root_maxkeys, sizeof(unsigned int), 0644, 0, proc_dointvec_minmax, nullptr,
	 SYSCTL_ONE, SYSCTL_INT_MAX},
	{"root_maxbytes", &key_quota_root_maxbytes, sizeof(unsigned int), 0644, 0, proc_dointvec_minmax, nullptr,
	 SYSCTL_ONE, SYSCTL_INT_MAX},
	{"gc_delay", &gc_delay, sizeof(unsigned int), 0644, 0, proc_dointvec_minmax, nullptr, SYSCTL_ZERO,
	 SYSCTL_INT_MAX},
};

static int key_sysctls_register(void)
{
	register_sysctl_sz("kernel/keys", key_sysctls, ARRAY_SIZE(key_sysctls));
	return 0;
}
early_initcall(key_sysctls_register);

// The initial namespace's register and uid 0's user and user-session keyrings.
static int key_root_user_keyrings(void)
{
	return user_keyrings_get(nullptr, nullptr);
}
// Runs at the late level, well after the early one that registers the table.
late_initcall(key_root_user_keyrings);
