// The null line discipline: it takes no input (received bytes stay in the
// flip buffers) and refuses reads and writes. It is the last resort when
// no other discipline can be attached.
#include <zelvo/tty.h>
#include <zelvo/tty_ldisc.h>
#include <zelvo/init.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>

static ssize_t n_null_read(struct tty_struct *tty, struct file *file, u8 *buf, size_t nr, void **cookie,
			   unsigned long offset)
{
	(void)tty, (void)file, (void)buf, (void)nr, (void)cookie, (void)offset;
	return -EOPNOTSUPP;
}

static ssize_t n_null_write(struct tty_struct *tty, struct file *file, const u8 *buf, size_t nr)
{
	(void)tty, (void)file, (void)buf, (void)nr;
	return -EOPNOTSUPP;
}

static struct tty_ldisc_ops null_ldisc = {
	.name = "n_null",
	.num = N_NULL,
	.read = n_null_read,
	.write = n_null_write,
};

int n_null_init(void)
{
	BUG_ON(tty_register_ldisc(&null_ldisc));
	return 0;
}
device_initcall(n_null_init);
