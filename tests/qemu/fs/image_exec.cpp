// Test image: programs started by exec. The archive's /init is run as the
// first process; its descriptors 0-2 and those of the programs it starts
// are a stand-in console device at 250:1 of this image (the terminal core
// owns 5:1 but has no console line without a serial driver), whose writes
// go to the consoles. An ioctl of that device runs a
// user-mode helper, so that /init decides when the helper's line comes.
#include <zelvo/init.h>
#include <zelvo/fs.h>
#include <zelvo/cdev.h>
#include <zelvo/kdev_t.h>
#include <zelvo/printk.h>
#include <zelvo/umh.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/stat.h>
#include "image_memfs.h"

#define EXEC_TEST_RUN_HELPER 0x5a01

static long exec_console_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	static char arg0[] = "/bin/args", arg1[] = "umh";
	static char *argv[] = {arg0, arg1, nullptr};
	static char *envp[] = {nullptr};

	if (cmd != EXEC_TEST_RUN_HELPER)
		return -ENOTTY;
	// The helper's exit status (42 from /bin/args) in wait's form.
	return call_usermodehelper(arg0, argv, envp, UMH_WAIT_PROC);
}

static const struct file_operations exec_console_fops = {
	.write = image_console_write,
	.unlocked_ioctl = exec_console_ioctl,
};

static struct cdev exec_console;

static int exec_console_init(void)
{
	int err = register_chrdev_region(MKDEV(250, 1), 1, "console stand-in");
	if (!err) {
		cdev_init(&exec_console, &exec_console_fops);
		err = cdev_add(&exec_console, MKDEV(250, 1), 1);
	}
	pr_info("test exec: console device 250:1 added (%d)\n", err);
	return 0;
}
device_initcall(exec_console_init);

// The boot's own /dev/console (5:1) is unpacked before the archive, whose
// node of the same name is then kept out: put the stand-in's in its place
// before the first console is opened.
static int exec_console_node(void)
{
	wait_for_initramfs();
	init_unlink("/dev/console");
	int err = init_mknod("/dev/console", S_IFCHR | 0600, (250 << 8) | 1 /* the system calls' encoding of 250:1 */);
	pr_info("test exec: /dev/console is 250:1 (%d)\n", err);
	return 0;
}
late_initcall(exec_console_node);
