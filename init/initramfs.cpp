// The initial RAM file system's source: the RAM disk range handed over by
// the boot loader.
#include <zelvo/initrd.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/kstrtox.h>
#include <zelvo/async.h>

unsigned long initrd_virt_start;
unsigned long initrd_virt_end;
int initrd_below_start_ok;

// The unpacking job's cookie; 0 while the unpacker has not been scheduled.
u64 initramfs_cookie;
// The unpacker's own domain, so that waiting for it waits for nothing else.
ASYNC_DOMAIN_EXCLUSIVE(initramfs_domain);

void wait_for_initramfs(void)
{
	if (!initramfs_cookie) {
		pr_warn_once("wait_for_initramfs() called before rootfs_initcalls\n");
		return;
	}
	async_synchronize_cookie_domain(initramfs_cookie + 1, &initramfs_domain);
}

// Set by "retain_initrd": the RAM disk's memory is kept after unpacking.
int do_retain_initrd;

static int retain_initrd_param(char *str)
{
	if (*str)
		return 0;
	do_retain_initrd = 1;
	return 1;
}
boot_switch(retain_initrd, retain_initrd_param);

// "initramfs_async=": whether the unpacker runs beside the initcalls.
bool initramfs_async = true;

static int initramfs_async_setup(char *str)
{
	if (kstrtobool(str, &initramfs_async))
		initramfs_async = true;
	return 1;
}
boot_switch(initramfs_async, initramfs_async_setup);
