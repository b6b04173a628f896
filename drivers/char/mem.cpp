// Character major 1: the devices every system has and no hardware backs.
// One open dispatches on the minor to the device's own operations.
#include <zelvo/kernel.h>
#include <zelvo/init.h>
#include <zelvo/tty.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/fcntl.h>
#include <zelvo/fs.h>
#include <zelvo/cdev.h>
#include <zelvo/kdev_t.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/uio.h>
#include <zelvo/uaccess.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/capability.h>
#include <zelvo/mm.h>
#include <zelvo/mman.h>
#include <zelvo/shmem_fs.h>
#include <zelvo/io.h>
#include <zelvo/poll.h>
#include <zelvo/wait.h>
#include <zelvo/syslog.h>
#include <zelvo/random.h>
#include <arch/io.h>
#include <arch/uaccess.h>

// Puts several small devices behind one character major. The registered open handler looks the
// minor up in a static table, swaps the file's operations for those of the entry and runs the
// entry's own open, so later calls on the file go straight to the device. Null, zero and full
// share a seek that pins the position at zero, the port device uses the position as an address,
// and the log device keeps a reader per open. Start-up registers the major, then the class, then a
// node for each named slot, with permission bits from the same table.
#define MEM_MAJOR 1
#define MEMDEV_MINORS 12
#define IO_SPACE_LIMIT 0xffffUL

// ---- null ----

static ssize_t null_dev_read(struct file *file, char __user *buf, size_t count, loff_t *ppos) { return 0; }

static ssize_t null_dev_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	// Claims the whole count without touching buf, so a bad user pointer gives no error here.
	return (ssize_t)count;
}

static ssize_t null_dev_read_iter(struct kiocb *iocb, struct iov_iter *to) { return 0; }

static ssize_t null_dev_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	size_t count = iov_iter_count(from);

	// Consuming the iterator keeps it in step with the returned count, so a caller that loops
	// until it is empty finishes.
	iov_iter_advance(from, count);
	return (ssize_t)count;
}

static int null_dev_uring_cmd(void *ioucmd, unsigned int issue_flags) { return 0; }

// Ignores offset and whence, since what these devices return does not depend on a position.
static loff_t memdev_seek_start(struct file *file, loff_t offset, int whence)
{
	file->f_pos = 0;
	return 0;
}

// ---- zero ----

static ssize_t zero_dev_read_iter(struct kiocb *iocb, struct iov_iter *iter)
{
	size_t written = 0;

	// Works a page at a time so that signals and the scheduler get a turn during a long read.
	// Progress wins over errors: a fault after 8192 bytes returns 8192, and -EFAULT appears only
	// when nothing was written.
	while (iov_iter_count(iter)) {
		size_t chunk = min(iov_iter_count(iter), (size_t)PAGE_SIZE);
		size_t n = iov_iter_zero(chunk, iter);

		written += n;
		if (!n)
			return written ? (ssize_t)written : -EFAULT;
		if (signal_pending(current))
			return written ? (ssize_t)written : -ERESTARTSYS;
		if (need_resched()) {
			// A non-blocking caller must not give up the processor, so it gets a short count
			// instead. The FMODE_NOWAIT mark on zero in the table depends on this.
			if (iocb->ki_flags & IOCB_NOWAIT)
				return written ? (ssize_t)written : -EAGAIN;
			__cond_resched();
		}
	}
	return (ssize_t)written;
}

static ssize_t zero_dev_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	size_t cleared = 0;

	while (count) {
		size_t chunk = min(count, (size_t)PAGE_SIZE);
		// Starts as the full chunk, so a range refused by access_ok counts as nothing cleared and
		// takes the same path as a fault.
		size_t left = chunk;

		if (access_ok(buf + cleared, chunk)) {
			allow_user_access();
			left = __arch_clear_user(buf + cleared, chunk);
			prevent_user_access();
		}

		if (left) {
			// A partial fault keeps what was cleared. With 4096-byte pages, a second chunk that
			// leaves 96 bytes undone gives 4096 + 4000 = 8096.
			cleared += chunk - left;
			if (!cleared)
				return -EFAULT;
			break;
		}
		cleared += chunk;
		count -= chunk;
		if (signal_pending(current))
			break;
		__cond_resched();
	}
	return (ssize_t)cleared;
}

static int zero_dev_mmap(struct file *file, struct vm_area_struct *vma)
{
	// Sharers must see each other's writes, which private anonymous pages cannot give, so shared
	// memory backs this case.
	if (vma->vm_flags & VM_SHARED)
		return shmem_setup_zero_mapping(vma);
	// A private mapping is plain anonymous memory.
	vma->ops = nullptr;
	return 0;
}

static unsigned long zero_dev_get_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
				       unsigned long flags)
{
	// Without a file the placement is the process's default, or the shared-memory rule for MAP_SHARED.
	return get_unmapped_area(nullptr, addr, len, pgoff, flags);
}

// ---- full ----

static ssize_t full_dev_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	return -ENOSPC;
}

// ---- port: bytes of the processor's I/O space ----

static int port_dev_open(struct inode *inode, struct file *filp) { return capable(CAP_SYS_RAWIO) ? 0 : -EPERM; }

// The file position is the port number, and each pass does one 8-bit access. The loop stops after
// IO_SPACE_LIMIT, so 16 bytes asked for at 0xfffc return 4, and the next read returns 0.
static ssize_t port_dev_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	unsigned long i = (unsigned long)*ppos;
	char __user *tmp = buf;

	if (!access_ok(buf, count))
		return -EFAULT;
	while (count-- > 0 && i <= IO_SPACE_LIMIT) {
		u8 v = pio_in_8((const volatile u8 *)(isa_io_base + i));

		if (copy_to_user(tmp, &v, 1))
			return -EFAULT;
		i++;
		tmp++;
	}
	*ppos = (loff_t)i;
	return tmp - buf;
}

static ssize_t port_dev_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	unsigned long i = (unsigned long)*ppos;
	const char __user *tmp = buf;

	if (!access_ok(buf, count))
		return -EFAULT;
	while (count-- > 0 && i <= IO_SPACE_LIMIT) {
		u8 c;

		if (copy_from_user(&c, tmp, 1)) {
			// Bytes already sent to ports cannot be taken back, so a later fault returns the short
			// count and moves the position past them.
			if (tmp > buf)
				break;
			return -EFAULT;
		}
		out_8((volatile u8 *)(isa_io_base + i), c);
		i++;
		tmp++;
	}
	*ppos = (loff_t)i;
	return tmp - buf;
}

static loff_t port_dev_seek(struct file *file, loff_t offset, int whence)
{
	struct inode *inode = file_inode(file);
	loff_t ret;

	// Keeps the read and the update of f_pos whole against another seek on the same inode.
	inode_lock(inode);
	switch (whence) {
	case SEEK_CUR:
		offset += file->f_pos;
		fallthrough;
	case SEEK_SET:
		// Positions that read as error numbers cannot be returned.
		if ((unsigned long long)offset >= -(unsigned long long)MAX_ERRNO) {
			ret = -EOVERFLOW;
			break;
		}
		file->f_pos = offset;
		ret = file->f_pos;
		// A large valid position can look like an error in the return register; this marks the
		// call as successful.
		force_successful_syscall_return();
		break;
	default:
		ret = -EINVAL;
	}
	inode_unlock(inode);
	return ret;
}

// ---- kmsg: the kernel log, one reader per open ----

static int kmsg_dev_open(struct inode *inode, struct file *file)
{
	struct kmsg_reader *r;
	// The log is told whether this open is write-only. The reader is stored only on success, and
	// kmsg_dev_release hands it back.
	int ret = kmsg_reader_open((file->f_flags & O_ACCMODE) == O_WRONLY, &r);

	if (ret)
		return ret;
	file->private_data = r;
	return 0;
}

static int kmsg_dev_release(struct inode *inode, struct file *file)
{
	kmsg_reader_release((struct kmsg_reader *)file->private_data);
	return 0;
}

static ssize_t kmsg_dev_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	return kmsg_reader_read((struct kmsg_reader *)file->private_data, buf, count,
				file->f_flags & O_NONBLOCK);
}

static ssize_t kmsg_dev_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	return kmsg_reader_write((struct kmsg_reader *)iocb->ki_filp->private_data, from);
}

static loff_t kmsg_dev_llseek(struct file *file, loff_t offset, int whence)
{
	return kmsg_reader_seek((struct kmsg_reader *)file->private_data, offset, whence);
}

static __poll_t kmsg_dev_poll(struct file *file, struct poll_table_struct *wait)
{
	// Joins the wait queue before looking at the state, so a message arriving between the two
	// still wakes the poller.
	poll_wait(file, &log_readers_wait, wait);
	return kmsg_reader_poll((struct kmsg_reader *)file->private_data);
}

// ---- the table ----

static const struct file_operations null_fops = {
	.llseek = memdev_seek_start,
	.read = null_dev_read,
	.write = null_dev_write,
	.read_iter = null_dev_read_iter,
	.write_iter = null_dev_write_iter,
	.uring_cmd = null_dev_uring_cmd,
};

static const struct file_operations zero_fops = {
	.llseek = memdev_seek_start,
	.read = zero_dev_read,
	.write = null_dev_write,
	.read_iter = zero_dev_read_iter,
	.write_iter = null_dev_write_iter,
	.mmap = zero_dev_mmap,
	.get_unmapped_area = zero_dev_get_area,
};

// Reads give endless zeros like the zero device, while a write fails whatever its length.
static const struct file_operations full_fops = {
	.llseek = memdev_seek_start,
	.write = full_dev_write,
	.read_iter = zero_dev_read_iter,
};

static const struct file_operations port_fops = {
	.llseek = port_dev_seek,
	.read = port_dev_read,
	.write = port_dev_write,
	.open = port_dev_open,
};

static const struct file_operations kmsg_fops = {
	.llseek = kmsg_dev_llseek,
	.read = kmsg_dev_read,
	.write_iter = kmsg_dev_write_iter,
	.poll = kmsg_dev_poll,
	.open = kmsg_dev_open,
	.release = kmsg_dev_release,
};

struct memdev_entry {
	const char *name;
	const struct file_operations *fops;
	fmode_t fmode;
	// Permission bits for the node; 0 leaves the caller's default alone.
	umode_t mode;
};

// Indexed by minor, so the position is the number: null is 3, zero 5, full 7, kmsg 11. An empty
// slot has neither name nor operations, which makes an open fail with -ENXIO and start-up skip the
// node.
static const struct memdev_entry memdevs[MEMDEV_MINORS] = {
	{}, {}, {},
	{"null", &null_fops, FMODE_NOWAIT, 0666},
	{"port", &port_fops, 0, 0},
	{"zero", &zero_fops, FMODE_NOWAIT, 0666},
	{},
	{"full", &full_fops, 0, 0666},
	{"random", &random_fops, FMODE_NOWAIT, 0666},
	{"urandom", &urandom_fops, FMODE_NOWAIT, 0666},
	{},
	{"kmsg", &kmsg_fops, 0, 0644},
};

int memdev_open(struct inode *inode, struct file *filp)
{
	unsigned int minor = MINOR(inode->i_devno);
	const struct memdev_entry *dev;

	// The major covers 256 minors but the table has 12, so higher ones are turned away before
	// indexing.
	if (minor >= ARRAY_SIZE(memdevs))
		return -ENXIO;
	dev = &memdevs[minor];
	if (!dev->fops)
		return -ENXIO;
	// Replaced before the device's own open runs, so that open already sees its own operations on
	// the file.
	filp->f_op = dev->fops;
	filp->f_mode |= dev->fmode;
	if (dev->fops->open)
		return dev->fops->open(inode, filp);
	return 0;
}

static const struct file_operations memory_fops = {
	.llseek = noop_llseek,
	.open = memdev_open,
};

static char *memdev_node_mode(const struct device *dev, umode_t *mode)
{
	if (mode && memdevs[MINOR(dev->devt)].mode)
		*mode = memdevs[MINOR(dev->devt)].mode;
	// Null keeps the default node name; only the mode is adjusted here.
	return nullptr;
}

struct device_class mem_class = {
	.name = "mem",
	.devnode = memdev_node_mode,
};

int memdev_chr_dev_init(void)
{
	int err;

	if (__register_chrdev(MEM_MAJOR, 0, 256, "mem", &memory_fops) < 0)
		pr_err("unable to get major %d for memory devs\n", MEM_MAJOR);
	// The class must exist before device_create can attach nodes to it.
	err = class_register(&mem_class);
	if (err)
		return err;
	for (unsigned int minor = 1; minor < ARRAY_SIZE(memdevs); minor++) {
		if (!memdevs[minor].name)
			continue;
		device_create(&mem_class, nullptr, MKDEV(MEM_MAJOR, minor), nullptr, "%s", memdevs[minor].name);
	}
	// The terminal core's nodes (/dev/tty, /dev/console) come last.
	return tty_core_init();
}
fs_initcall(memdev_chr_dev_init);
