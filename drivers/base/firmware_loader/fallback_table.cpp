// The fallback's settings and their sysctls under kernel/firmware_config.
#include "firmware.h"
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/module.h>
#include <zelvo/sysctl.h>

// Holds the settings that steer the user-space fallback and exposes the two switches as sysctls.
// The fallback reads this struct directly, so a write takes effect on the next request.
// loading_timeout is in seconds, and zero or less means waiting without a practical limit.
struct firmware_fallback_config fw_fallback_config = {
	.force_sysfs_fallback = 1,
	.ignore_sysfs_fallback = 0,
	.old_timeout = 60,
	.loading_timeout = 60,
};
EXPORT_SYMBOL_NS_GPL(fw_fallback_config, FIRMWARE_LOADER_PRIVATE);

// Both entries are bounded by 0 and 1, so writing 2 is refused. The timeouts have no entry here.
static struct ctl_table firmware_config_table[] = {
	{"force_sysfs_fallback", &fw_fallback_config.force_sysfs_fallback, sizeof(unsigned int), 0644, 0,
	 proc_douintvec_minmax, nullptr, SYSCTL_ZERO, SYSCTL_ONE},
	{"ignore_sysfs_fallback", &fw_fallback_config.ignore_sysfs_fallback, sizeof(unsigned int), 0644, 0,
	 proc_douintvec_minmax, nullptr, SYSCTL_ZERO, SYSCTL_ONE},
};

static struct ctl_table_header *firmware_config_sysct_table_header;

int register_firmware_config_sysctl(void)
{
	firmware_config_sysct_table_header =
		register_sysctl_sz("kernel/firmware_config", firmware_config_table, ARRAY_SIZE(firmware_config_table));
	return firmware_config_sysct_table_header ? 0 : -ENOMEM;
}
EXPORT_SYMBOL_NS_GPL(register_firmware_config_sysctl, FIRMWARE_LOADER_PRIVATE);

void unregister_firmware_config_sysctl(void)
{
	// Clearing the pointer afterwards keeps no handle to a table that is gone.
	unregister_sysctl_table(firmware_config_sysct_table_header);
	firmware_config_sysct_table_header = nullptr;
}
EXPORT_SYMBOL_NS_GPL(unregister_firmware_config_sysctl, FIRMWARE_LOADER_PRIVATE);
