// Test image: the terminal core. A loopback driver "ttyT" registers one
// line (its writes come back as received input); a discipline of the
// image's own takes number 0. The line is opened through a device node,
// bytes written to it travel through the flip buffer to the discipline
// and are read back; /proc/tty lists the drivers (with /dev/tty and
// /dev/console, which start-up registered) and the disciplines.
#include <zelvo/init.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/tty.h>
#include <zelvo/tty_driver.h>
#include <zelvo/tty_port.h>
#include <zelvo/tty_flip.h>
#include <zelvo/tty_ldisc.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/proc_fs.h>
#include <zelvo/namei.h>
#include <zelvo/mount.h>
#include <zelvo/cred.h>
#include <zelvo/kdev_t.h>
#include <zelvo/stat.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <uapi/fcntl.h>

// Runs one loopback pass through the tty core and prints the verdict to the kernel log. A
// kernel_write on the opened line goes through the discipline's write to the driver's, which puts
// the bytes straight into the port's flip buffer. Deferred work then hands them to the
// discipline's receive method, which stores them in rx until a kernel_read drains them. The
// discipline and the driver have to be registered before the open, and the port's work flushed
// before rx is examined.
static u8 rx[64];
static u8 rx_flags[64];
static size_t rx_len;

// Takes only what still fits in rx and returns that number: with 60 bytes held and 10 offered, 4
// are taken. A null fp means every byte arrived normally, so its flag is stored as 0.
static size_t img_receive(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
	(void)tty;
	size_t n = count < sizeof(rx) - rx_len ? count : sizeof(rx) - rx_len;
	memcpy(rx + rx_len, cp, n);
	for (size_t i = 0; i < n; i++)
		rx_flags[rx_len + i] = fp ? fp[i] : 0;
	rx_len += n;
	return n;
}

// Hands out the oldest bytes and moves the rest to the front, so rx always starts at the next
// unread byte. It never waits: an empty rx reads as 0.
static ssize_t img_read(struct tty_struct *tty, struct file *file, u8 *buf, size_t nr, void **cookie,
			unsigned long offset)
{
	(void)tty, (void)file, (void)cookie, (void)offset;
	size_t n = nr < rx_len ? nr : rx_len;
	memcpy(buf, rx, n);
	memmove(rx, rx + n, rx_len - n);
	rx_len -= n;
	return (ssize_t)n;
}

static ssize_t img_write(struct tty_struct *tty, struct file *file, const u8 *buf, size_t nr)
{
	(void)file;
	return tty->ops->write(tty, buf, nr);
}

static struct tty_ldisc_ops img_ldisc = {
	.name = "imgldisc",
	.num = N_TTY,
	.read = img_read,
	.write = img_write,
	.receive_buf2 = img_receive,
};

static struct tty_port img_port;
static struct tty_driver *img_driver;

static int img_install(struct tty_driver *driver, struct tty_struct *tty)
{
	// Ties the tty to the port, which the open, close and write methods below rely on through
	// tty->port.
	return tty_port_install(&img_port, driver, tty);
}

static int img_open(struct tty_struct *tty, struct file *filp) { return tty_port_open(tty->port, tty, filp); }

static void img_close(struct tty_struct *tty, struct file *filp) { tty_port_close(tty->port, tty, filp); }

// Loopback: what the line sends, it receives, the last byte as a break.
static ssize_t img_tty_write(struct tty_struct *tty, const u8 *buf, size_t count)
{
	size_t n = 0;
	// A single byte skips this call and goes out only as the break. For "hello", four bytes go in
	// as normal and the "o" carries TTY_BREAK.
	if (count > 1)
		n = tty_insert_flip_string(tty->port, buf, count - 1);
	if (count)
		n += tty_insert_flip_char(tty->port, buf[count - 1], TTY_BREAK);
	tty_flip_buffer_push(tty->port);
	return (ssize_t)n;
}

static unsigned int img_write_room(struct tty_struct *tty)
{
	(void)tty;
	return 4096;
}

static const struct tty_operations img_ops = {
	.install = img_install,
	.open = img_open,
	.close = img_close,
	.write = img_tty_write,
	.write_room = img_write_room,
};

static char text[1024];

static long read_file(struct file *file)
{
	loff_t pos = 0;
	long n = kernel_read(file, text, sizeof(text) - 1, &pos);
	// A failed or empty read leaves an empty string, so callers can print or compare text
	// regardless.
	text[n > 0 ? n : 0] = '\0';
	return n;
}

// Each line of a /proc/tty file, as the console shows it.
static bool show_proc(struct vfsmount *mnt, const char *name)
{
	struct path path;
	int err = vfs_path_lookup(mnt->mnt_root, mnt, name, WALK_FOLLOW, &path);
	if (err) {
		pr_info("test tty: /proc/%s: %d\n", name, err);
		return false;
	}
	struct file *file = dentry_open(&path, O_RDONLY, current_cred());
	path_put(&path);
	if (IS_ERR(file))
		return false;
	long n = read_file(file);
	filp_close(file, nullptr);
	if (n <= 0)
		return false;
	// Cuts text into lines in place; a last piece with no newline ends the loop unprinted.
	for (char *line = text, *nl; *line; line = nl + 1) {
		nl = strchr(line, '\n');
		if (!nl)
			break;
		*nl = '\0';
		pr_info("test tty: /proc/%s: %s\n", name, line);
	}
	return true;
}

static int tty_image_run(void)
{
	bool ok = true;
	int err = tty_register_ldisc(&img_ldisc);

	img_driver = tty_alloc_driver(1, 0);
	if (err || IS_ERR(img_driver)) {
		pr_info("test tty: set-up failed: %d\n", err);
		return 0;
	}
	img_driver->driver_name = "imgloop";
	img_driver->name = "ttyT";
	// Major 0 asks the core to pick a free one, so the device number is computed only after
	// registration.
	img_driver->major = 0;
	img_driver->type = TTY_DRIVER_TYPE_SERIAL;
	img_driver->init_termios = tty_std_termios;
	// CLOCAL keeps the open from waiting for a carrier.
	img_driver->init_termios.c_cflag |= CLOCAL;
	tty_set_operations(img_driver, &img_ops);
	tty_port_init(&img_port);
	tty_port_link_device(&img_port, img_driver, 0);
	err = tty_register_driver(img_driver);
	if (err) {
		pr_info("test tty: driver registration failed: %d\n", err);
		return 0;
	}
	dev_t dev = MKDEV(img_driver->major, img_driver->minor_start);
	pr_info("test tty: registered ttyT0 as %u:%u\n", MAJOR(dev), MINOR(dev));

	err = init_mknod("/ttyT0", S_IFCHR | 0600, (MAJOR(dev) << 8) | MINOR(dev));
	struct file *f = err ? (struct file *)ERR_PTR(err) : filp_open("/ttyT0", O_RDWR | O_NOCTTY, 0);
	if (IS_ERR(f)) {
		pr_info("test tty: open failed: %ld\n", PTR_ERR(f));
		return 0;
	}
	struct tty_struct *tty = file_tty(f);
	pr_info("test tty: opened %s, count %d, discipline %s\n", tty_name(tty), tty->count,
		tty->ldisc ? tty->ldisc->ops->name : "none");

	loff_t pos = 0;
	ssize_t w = kernel_write(f, "hello", 5, &pos);
	// The push only queues the delivery; without this wait, rx could still be empty below.
	tty_flip_flush_work(&img_port);
	char flags[8] = {};
	// Stopping at 7 keeps the last byte of flags zero as the terminator.
	for (size_t i = 0; i < rx_len && i < 7; i++)
		flags[i] = (char)('0' + rx_flags[i]);
	pr_info("test tty: wrote %zd, the discipline received %zu bytes, flags %s\n", w, rx_len, flags);
	ok &= w == 5 && rx_len == 5 && !strcmp(flags, "00001");
	long r = read_file(f);
	pr_info("test tty: read back %ld: \"%s\"\n", r, text);
	ok &= r == 5 && !strcmp(text, "hello");

	// A private mount lets the lookups start at procfs's own root, with no need for /proc in the
	// file tree.
	struct vfsmount *mnt = kern_mount(&proc_filesystem);
	if (IS_ERR(mnt)) {
		ok = false;
	} else {
		ok &= show_proc(mnt, "tty/drivers");
		ok &= show_proc(mnt, "tty/ldiscs");
		kern_unmount(mnt);
	}
	filp_close(f, nullptr);
	pr_info("test tty: %s\n", ok ? "PASSED" : "FAILED");
	return 0;
}
late_initcall(tty_image_run);
