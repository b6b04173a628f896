// The initial RAM file system's source: the RAM disk range handed over by
// the boot loader.
#include <zelvo/initrd.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/kstrtox.h>

unsigned long initrd_virt_start;
unsigned long initrd_virt_end;
int initrd_below_start_ok;

// The unpacking job's cookie; 0 while the unpacker has not been scheduled.
u64 initramfs_cookie;

// No asynchronous calls exist yet, so a scheduled unpacker has already run.
void wait_for_initramfs(void)
{
	if (!initramfs_cookie) {
		pr_warn_once("wait_for_initramfs() called before rootfs_initcalls\n");
		return;
	}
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
