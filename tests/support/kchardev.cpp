#include <zelvo/fs.h>
#include <zelvo/fcntl.h>
#include <zelvo/module.h>
#include <zelvo/atomic.h>
#include "support/kchardev.h"

toydev_calls toydev;
struct module toydev_module;

namespace {

int toy_open(struct inode *, struct file *)
{
	toydev.open++;
	return toydev.open_result;
}

int toy_release(struct inode *, struct file *)
{
	toydev.release++;
	return 0;
}

long toy_ioctl(struct file *, unsigned int cmd, unsigned long arg)
{
	toydev.ioctl++;
	toydev.last_cmd = cmd;
	toydev.last_arg = arg;
	return toydev.ioctl_result;
}

int toy_fasync(int fd, struct file *filp, int on)
{
	toydev.fasync++;
	return fasync_helper(fd, filp, on, &toydev.fasync_list);
}

} // namespace

const struct file_operations toydev_fops = {
	.owner = &toydev_module,
	.unlocked_ioctl = toy_ioctl,
	.open = toy_open,
	.release = toy_release,
	.fasync = toy_fasync,
};

const struct file_operations toydev_fops_noioctl = {
	.owner = &toydev_module,
	.open = toy_open,
	.release = toy_release,
	.fasync = toy_fasync,
};

void toydev_reset()
{
	toydev = {};
	toydev_module.state = MODULE_STATE_LIVE;
	atomic_set(&toydev_module.refcnt, 1);
}

int toydev_module_refs() { return module_refcount(&toydev_module); }
