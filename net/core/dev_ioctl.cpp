// Interface ioctls. Until devices answer them, every command finds no
// device and the interface list is empty.
#include <zelvo/netdevice.h>
#include <zelvo/errno.h>
#include <zelvo/uaccess.h>
#include <uapi/if.h>

int dev_ioctl(struct net_namespace *net, unsigned int cmd, struct ifreq *ifr, void __user *data,
	      bool *need_copyout)
{
	(void)net;
	(void)cmd;
	(void)ifr;
	(void)data;
	*need_copyout = false;
	return -ENODEV;
}

int dev_ifconf(struct net_namespace *net, struct ifconf __user *ifc)
{
	(void)net;
	int len = 0;

	return copy_to_user(&ifc->ifc_len, &len, sizeof(len)) ? -EFAULT : 0;
}
