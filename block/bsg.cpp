// bsg character devices: a node per registered queue whose ioctls report
// the pass-through parameters and hand 160-byte command headers to the
// queue owner's command function.
#include <zelvo/blkdev.h>
#include <zelvo/bsg.h>
#include <zelvo/capability.h>
#include <zelvo/cdev.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/idr.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/kdev_t.h>
#include <zelvo/kernel.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/sysfs.h>
#include <zelvo/uaccess.h>

static unsigned int bsg_major;
DEFINE_IDA(bsg_minor_ida);

static char *bsg_devnode(const struct device *dev, umode_t *mode)
{
	(void)mode;
	return kasprintf(GFP_KERNEL, "bsg/%s", dev_name(dev));
}

static struct device_class bsg_class = {
	.name = "bsg",
	.devnode = bsg_devnode,
};

unsigned int bsg_major_number(void) { return bsg_major; }

static struct bsg_device *to_bsg_device(struct inode *inode)
{
	return container_of(inode->i_special.i_cdev, struct bsg_device, cdev);
}

static int bsg_open(struct inode *inode, struct file *file)
{
	struct bsg_device *bd = to_bsg_device(inode);

	if (!blk_get_queue(bd->queue))
		return -ENXIO;
	file->private_data = bd;
	return 0;
}

static int bsg_release(struct inode *inode, struct file *file)
{
	(void)file;
	blk_put_queue(to_bsg_device(inode)->queue);
	return 0;
}

// The queue's largest transfer in bytes.
static unsigned int bsg_max_transfer(const struct bsg_device *bd)
{
	return min(bd->queue->limits.max_sectors, 0x3fffffu) << SECTOR_SHIFT;
}

static int bsg_get_int(void __user *uarg, int *val)
{
	return copy_from_user(val, uarg, sizeof(*val)) ? -EFAULT : 0;
}

static int bsg_put_int(void __user *uarg, int val)
{
	return copy_to_user(uarg, &val, sizeof(val)) ? -EFAULT : 0;
}

// The command time-out in jiffies: the header's, else the device's, else the default; never below the least.
static unsigned int bsg_timeout(const struct bsg_device *bd, const struct bsg_io_header *hdr)
{
	unsigned int timeout = BSG_DEFAULT_TIMEOUT;

	if (hdr->timeout)
		timeout = (unsigned int)msecs_to_jiffies(hdr->timeout);
	else if (bd->timeout)
		timeout = bd->timeout;
	return max(timeout, BSG_MIN_TIMEOUT);
}

static int bsg_sg_io(struct bsg_device *bd, bool open_for_write, void __user *uarg)
{
	struct bsg_io_header hdr;
	int ret;

	if (copy_from_user(&hdr, uarg, sizeof(hdr)))
		return -EFAULT;
	if (hdr.guard != BSG_GUARD)
		return -EINVAL;
	ret = bd->sg_io_fn(bd->queue, &hdr, open_for_write, bsg_timeout(bd, &hdr));
	if (!ret && copy_to_user(uarg, &hdr, sizeof(hdr)))
		return -EFAULT;
	return ret;
}

static long bsg_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct bsg_device *bd = (struct bsg_device *)file->private_data;
	void __user *uarg = (void __user *)arg;
	int val, ret;

	switch (cmd) {
	case SG_GET_COMMAND_Q:
		return bsg_put_int(uarg, READ_ONCE(bd->max_queue));
	case SG_SET_COMMAND_Q:
		ret = bsg_get_int(uarg, &val);
		if (ret)
			return ret;
		if (val < 1)
			return -EINVAL;
		WRITE_ONCE(bd->max_queue, val);
		return 0;
	case SG_GET_VERSION_NUM:
		return bsg_put_int(uarg, 30527);
	case SCSI_IOCTL_GET_IDLUN:
	case SCSI_IOCTL_GET_BUS_NUMBER:
		return bsg_put_int(uarg, 0);
	case SG_SET_TIMEOUT:
		ret = bsg_get_int(uarg, &val);
		if (ret)
			return ret;
		bd->timeout = (unsigned int)clock_t_to_jiffies((unsigned long)val);
		return 0;
	case SG_GET_TIMEOUT:
		return (long)jiffies_to_clock_t(bd->timeout);
	case SG_GET_RESERVED_SIZE:
		return bsg_put_int(uarg, (int)min(bd->reserved_size, bsg_max_transfer(bd)));
	case SG_SET_RESERVED_SIZE:
		ret = bsg_get_int(uarg, &val);
		if (ret)
			return ret;
		if (val < 0)
			return -EINVAL;
		bd->reserved_size = min((unsigned int)val, bsg_max_transfer(bd));
		return 0;
	case SG_EMULATED_HOST:
		return bsg_put_int(uarg, 1);
	case SG_IO:
		return bsg_sg_io(bd, file->f_mode & FMODE_WRITE, uarg);
	case SCSI_IOCTL_SEND_COMMAND:
		pr_warn_ratelimited("%s: calling unsupported SCSI_IOCTL_SEND_COMMAND\n", current->command_name);
		return -EINVAL;
	default:
		return -ENOTTY;
	}
}

static const struct file_operations bsg_fops = {
	.llseek = default_llseek,
	.unlocked_ioctl = bsg_ioctl,
	.open = bsg_open,
	.release = bsg_release,
};

static void bsg_device_release(struct device *dev)
{
	struct bsg_device *bd = container_of(dev, struct bsg_device, device);

	ida_free(&bsg_minor_ida, MINOR(bd->device.devt));
	kfree(bd);
}

// The disk's "queue" directory, when it is in sysfs.
static struct kobject *bsg_queue_dir(struct request_queue *q)
{
	if (!q->disk || !q->disk->queue_kobj.state_in_sysfs)
		return nullptr;
	return &q->disk->queue_kobj;
}

struct bsg_device *bsg_register_queue(struct request_queue *q, struct device *parent, const char *name,
				      bsg_sg_io_fn *sg_io_fn)
{
	struct kobject *dir = bsg_queue_dir(q);
	struct bsg_device *bd;
	int ret;

	bd = (struct bsg_device *)kzalloc(sizeof(*bd), GFP_KERNEL);
	if (!bd)
		return (struct bsg_device *)ERR_PTR(-ENOMEM);
	bd->max_queue = 64;
	bd->reserved_size = INT_MAX;
	bd->queue = q;
	bd->sg_io_fn = sg_io_fn;

	ret = ida_alloc_max(&bsg_minor_ida, BSG_MAX_DEVS - 1, GFP_KERNEL);
	if (ret < 0) {
		if (ret == -ENOSPC)
			dev_err(parent, "bsg: too many bsg devices\n");
		kfree(bd);
		return (struct bsg_device *)ERR_PTR(ret);
	}
	bd->device.devt = MKDEV(bsg_major, (unsigned int)ret);
	bd->device.dev_class = &bsg_class;
	bd->device.parent = parent;
	bd->device.release = bsg_device_release;
	device_initialize(&bd->device);
	ret = dev_set_name(&bd->device, "%s", name);
	if (ret)
		goto out_put_device;
	cdev_init(&bd->cdev, &bsg_fops);
	ret = cdev_device_add(&bd->cdev, &bd->device);
	if (ret)
		goto out_put_device;
	if (dir) {
		ret = sysfs_create_link(dir, &bd->device.kobj, "bsg");
		if (ret)
			goto out_device_del;
	}
	return bd;

out_device_del:
	cdev_device_del(&bd->cdev, &bd->device);
out_put_device:
	put_device(&bd->device);
	return (struct bsg_device *)ERR_PTR(ret);
}

void bsg_unregister_queue(struct bsg_device *bd)
{
	struct kobject *dir = bsg_queue_dir(bd->queue);

	if (dir)
		sysfs_remove_link(dir, "bsg");
	cdev_device_del(&bd->cdev, &bd->device);
	put_device(&bd->device);
}

int bsg_init(void)
{
	dev_t devid;
	int ret;

	ret = class_register(&bsg_class);
	if (ret)
		return ret;
	ret = alloc_chrdev_region(&devid, 0, BSG_MAX_DEVS, "bsg");
	if (ret) {
		class_unregister(&bsg_class);
		return ret;
	}
	bsg_major = MAJOR(devid);
	pr_info("Block layer SCSI generic (bsg) driver version 0.4 loaded (major %d)\n", bsg_major);
	return 0;
}
// After the disk listings of the same level.
device_initcall_sync(bsg_init);
