// The legacy RAM-disk words: physical start and size of the RAM disk, the
// RAM-disk hook of root mounting and the "real-root-dev" setting.
#include <zelvo/initrd.h>
#include <zelvo/init.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/sysctl.h>
#include <zelvo/fs.h>
#include <zelvo/kernel.h>
#include <zelvo/printk.h>
#include <zelvo/cmdline.h>

phys_addr_t initrd_phys_start;
unsigned long initrd_phys_size;

// Cleared by "noinitrd".
int mount_initrd_flag = 1;

static int load_ramdisk(char *str)
{
	pr_warn("ignoring the deprecated load_ramdisk= option\n");
	return 1;
}
boot_switch(load_ramdisk, load_ramdisk);

static int no_initrd(char *str)
{
	mount_initrd_flag = 0;
	return 1;
}
boot_switch(noinitrd, no_initrd);

// "initrd=start,size" and "initrdmem=start,size": a RAM disk the boot loader
// did not describe in the tree.
static int early_initrdmem(char *p)
{
	if (!p)
		return 1;
	char *endp;
	phys_addr_t start = (phys_addr_t)memparse(p, &endp);
	if (*endp != ',')
		return 1;
	unsigned long size = (unsigned long)memparse(endp + 1, nullptr);
	initrd_phys_start = start;
	initrd_phys_size = size;
	return 0;
}
boot_switch(initrdmem, early_initrdmem);

static int early_initrd(char *p) { return early_initrdmem(p); }
boot_switch(initrd, early_initrd);

// No legacy RAM disk is loaded in this system: the hook only leaves its
// device node and removes a stale image, and root mounting goes on.
bool initrd_device_setup(const char *root_device_name)
{
	if (mount_initrd_flag) {
		init_unlink("/dev/ram");
		init_mknod("/dev/ram", S_IFBLK | 0600, 0x100);
	}
	init_unlink("/initrd.image");
	return false;
}

int real_root_dev_value;

static struct ctl_table kern_do_mounts_initrd_table[] = {
	{
		.procname = "real-root-dev",
		.data = &real_root_dev_value,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
};

static int kernel_do_mounts_initrd_sysctls_init(void)
{
	register_sysctl_sz("kernel", kern_do_mounts_initrd_table, ARRAY_SIZE(kern_do_mounts_initrd_table));
	return 0;
}
late_initcall(kernel_do_mounts_initrd_sysctls_init);
