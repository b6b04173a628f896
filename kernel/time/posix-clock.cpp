// Clocks published by drivers: the clock calls on a descriptor's clock id,
// and the clock file's operations. Every driver call runs under the
// clock's read lock and refuses a zombie clock, whose driver has gone.
#include <zelvo/posix-clock.h>
#include <zelvo/posix-timers.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/device.h>
#include <zelvo/kdev_t.h>
#include <zelvo/printk.h>
#include <zelvo/errno.h>
#include <uapi/poll.h>

// A read lock on a clock whose driver is still there.
static int posix_clock_read_lock(struct posix_clock *clk)
{
	down_read(&clk->rwsem);
	if (clk->zombie) {
		up_read(&clk->rwsem);
		return -ENODEV;
	}
	return 0;
}

int posix_clock_register(struct posix_clock *clk, struct device *dev)
{
	init_rwsem(&clk->rwsem);
	cdev_init(&clk->cdev, &posix_clock_file_operations);
	// Set before the device is findable: an open may follow at once.
	clk->cdev.owner = clk->ops.owner;
	clk->dev = dev;
	int err = cdev_device_add(&clk->cdev, dev);
	if (err) {
		pr_err("%s unable to add device %d:%d\n", dev_name(dev), MAJOR(dev->devt), MINOR(dev->devt));
		clk->dev = nullptr;
	}
	return err;
}

void posix_clock_unregister(struct posix_clock *clk)
{
	// A clock never published has no device to take away.
	if (clk->dev)
		cdev_device_del(&clk->cdev, clk->dev);
	down_write(&clk->rwsem);
	clk->zombie = true;
	up_write(&clk->rwsem);
	put_device(clk->dev);
}

int posix_clock_desc_bind(struct file *fp, struct posix_clock_desc *cd)
{
	struct posix_clock *clk = fp ? (struct posix_clock *)fp->private_data : nullptr;
	if (!clk)
		return -EINVAL;
	int err = posix_clock_read_lock(clk);
	if (err)
		return err;
	cd->fp = fp;
	cd->clk = clk;
	return 0;
}

static int posix_clock_file_open(struct inode *inode, struct file *fp);

int posix_clock_desc_get(clockid_t id, struct posix_clock_desc *cd)
{
	struct file *fp = fget(clock_desc_fd(id));
	if (!fp)
		return -EINVAL;
	// Only a file opened as a clock device names a clock.
	int err = fp->f_op->open == posix_clock_file_open ? posix_clock_desc_bind(fp, cd) : -EINVAL;
	if (err)
		fput(fp);
	return err;
}

void posix_clock_desc_put(struct posix_clock_desc *cd) { up_read(&cd->clk->rwsem); }

int posix_clock_desc_gettime(struct posix_clock_desc *cd, struct timespec64 *ts)
{
	return cd->clk->ops.clock_gettime ? cd->clk->ops.clock_gettime(cd->clk, ts) : -EOPNOTSUPP;
}

int posix_clock_desc_getres(struct posix_clock_desc *cd, struct timespec64 *ts)
{
	return cd->clk->ops.clock_getres ? cd->clk->ops.clock_getres(cd->clk, ts) : -EOPNOTSUPP;
}

int posix_clock_desc_settime(struct posix_clock_desc *cd, const struct timespec64 *ts)
{
	if (!(cd->fp->f_mode & FMODE_WRITE))
		return -EACCES;
	return cd->clk->ops.clock_settime ? cd->clk->ops.clock_settime(cd->clk, ts) : -EOPNOTSUPP;
}

int posix_clock_desc_adjtime(struct posix_clock_desc *cd, struct __kernel_timex *tx)
{
	if (!(cd->fp->f_mode & FMODE_WRITE))
		return -EACCES;
	return cd->clk->ops.clock_adjtime ? cd->clk->ops.clock_adjtime(cd->clk, tx) : -EOPNOTSUPP;
}

// ---- The descriptors' clock table ----

// Runs op on the descriptor's clock with the read lock held.
template <typename Arg>
static int desc_clock_call(clockid_t id, int (*op)(struct posix_clock_desc *, Arg), Arg arg)
{
	struct posix_clock_desc cd;
	int err = posix_clock_desc_get(id, &cd);
	if (err)
		return err;
	err = op(&cd, arg);
	posix_clock_desc_put(&cd);
	fput(cd.fp);
	return err;
}

static int desc_clock_gettime(clockid_t id, struct timespec64 *ts)
{
	return desc_clock_call(id, posix_clock_desc_gettime, ts);
}

static int desc_clock_getres(clockid_t id, struct timespec64 *ts)
{
	return desc_clock_call(id, posix_clock_desc_getres, ts);
}

static int desc_clock_settime(clockid_t id, const struct timespec64 *ts)
{
	// Checked before the lookup: a time no clock may be set to.
	if (!timespec64_valid_strict(ts))
		return -EINVAL;
	return desc_clock_call(id, posix_clock_desc_settime, ts);
}

static int desc_clock_adjtime(clockid_t id, struct __kernel_timex *tx)
{
	return desc_clock_call(id, posix_clock_desc_adjtime, tx);
}

const struct k_clock clock_desc_kclock = {
	.getres = desc_clock_getres,
	.set = desc_clock_settime,
	.get_timespec = desc_clock_gettime,
	.adjust = desc_clock_adjtime,
};

// ---- The clock file ----

int posix_clock_open(struct posix_clock *clk, struct file *fp)
{
	int err = posix_clock_read_lock(clk);
	if (err)
		return err;
	if (clk->ops.open)
		err = clk->ops.open(clk, fp->f_mode);
	if (!err) {
		get_device(clk->dev);
		fp->private_data = clk;
	}
	up_read(&clk->rwsem);
	return err;
}

int posix_clock_release(struct file *fp)
{
	struct posix_clock *clk = (struct posix_clock *)fp->private_data;
	int err = clk->ops.release ? clk->ops.release(clk) : 0;
	put_device(clk->dev);
	fp->private_data = nullptr;
	return err;
}

ssize_t posix_clock_read(struct file *fp, char __user *buf, size_t count)
{
	struct posix_clock *clk = (struct posix_clock *)fp->private_data;
	int err = posix_clock_read_lock(clk);
	if (err)
		return err;
	ssize_t ret = clk->ops.read ? clk->ops.read(clk, fp->f_flags, buf, count) : -EINVAL;
	up_read(&clk->rwsem);
	return ret;
}

unsigned int posix_clock_poll(struct file *fp, struct poll_table_struct *wait)
{
	struct posix_clock *clk = (struct posix_clock *)fp->private_data;
	if (posix_clock_read_lock(clk))
		return EPOLLERR;
	unsigned int result = clk->ops.poll ? clk->ops.poll(clk, fp, wait) : 0;
	up_read(&clk->rwsem);
	return result;
}

long posix_clock_ioctl(struct file *fp, unsigned int cmd, unsigned long arg)
{
	struct posix_clock *clk = (struct posix_clock *)fp->private_data;
	int err = posix_clock_read_lock(clk);
	if (err)
		return err;
	long ret = clk->ops.ioctl ? clk->ops.ioctl(clk, cmd, arg) : -ENOTTY;
	up_read(&clk->rwsem);
	return ret;
}

// ---- The clock device files ----

// The open of the character device: the clock holds the cdev the inode
// was linked to.
static int posix_clock_file_open(struct inode *inode, struct file *fp)
{
	return posix_clock_open(container_of(inode->i_special.i_cdev, struct posix_clock, cdev), fp);
}

static int posix_clock_file_release(struct inode *inode, struct file *fp)
{
	(void)inode;
	return posix_clock_release(fp);
}

static ssize_t posix_clock_file_read(struct file *fp, char __user *buf, size_t count, loff_t *ppos)
{
	(void)ppos;
	return posix_clock_read(fp, buf, count);
}

static __poll_t posix_clock_file_poll(struct file *fp, struct poll_table_struct *wait)
{
	return posix_clock_poll(fp, wait);
}

// No seek: clock files have no position.
const struct file_operations posix_clock_file_operations = {
	.read = posix_clock_file_read,
	.poll = posix_clock_file_poll,
	.unlocked_ioctl = posix_clock_ioctl,
	.open = posix_clock_file_open,
	.release = posix_clock_file_release,
};
