// Device information and firmware updates of a devlink instance as the
// ethtool ioctl asks for them through a device's devlink port. Until the
// instances have their information and flash operations, an instance adds
// no running version and cannot flash.
#include <net/devlink.h>
#include <zelvo/errno.h>

void devlink_compat_running_version(struct devlink *devlink, char *buf, size_t len)
{
	(void)devlink, (void)buf, (void)len;
}

int devlink_compat_flash_update(struct devlink *devlink, const char *file_name)
{
	(void)devlink, (void)file_name;
	return -EOPNOTSUPP;
}
