// /proc/bus/pci: the "devices" summary, one configuration-space file per
// function with its ioctls, and the splitter that reads and writes
// configuration space in naturally aligned pieces for these files and the
// sysfs "config" file.
#include "pci.h"

#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/proc_fs.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/stat.h>
#include <zelvo/sprintf.h>
#include <zelvo/uaccess.h>
#include <zelvo/ioport.h>
#include <zelvo/mm.h>

// Pieces: a byte to reach an even offset, a word to reach a dword
// boundary, dwords (yielding between them), then a word and a byte. A
// piece whose buffer bytes cannot be reached ends the transfer: the bytes
// moved before it are the result, or -EFAULT when there are none.
ssize_t pci_config_split(struct pci_dev *dev, loff_t pos, size_t count, bool write,
			 int (*xfer)(void *ctx, size_t at, u32 *val, int width), void *ctx)
{
	size_t done = 0;
	u32 val;

	while (done < count) {
		size_t left = count - done;
		int width;
		// At position 1 with 9 bytes to move, the choices are a byte at 1, a word at 2, a dword at
		// 4 and, with 2 bytes left, a word at 8. An odd position is tested first because a wider
		// access there would be misaligned. At position 2 with exactly 2 bytes left the second
		// test fails, and the later word case picks the same width.
		if (pos & 1)
			width = 1;
		else if ((pos & 3) && left > 2)
			width = 2;
		else if (left >= 4)
			width = 4;
		else if (left >= 2)
			width = 2;
		else
			width = 1;
		// For a write the caller's bytes are fetched before the device is touched, so a piece that
		// faults writes nothing to configuration space. For a read the order is reversed: the
		// register has already been read when the copy out fails, and that piece is not counted in
		// done.
		if (write) {
			if (xfer(ctx, done, &val, width))
				break;
			if (width == 1)
				pci_user_write_config_byte(dev, (int)pos, (u8)val);
			else if (width == 2)
				pci_user_write_config_word(dev, (int)pos, (u16)val);
			else
				pci_user_write_config_dword(dev, (int)pos, val);
		} else {
			if (width == 1) {
				u8 v;
				pci_user_read_config_byte(dev, (int)pos, &v);
				val = v;
			} else if (width == 2) {
				u16 v;
				pci_user_read_config_word(dev, (int)pos, &v);
				val = v;
			} else {
				pci_user_read_config_dword(dev, (int)pos, &val);
			}
			if (xfer(ctx, done, &val, width))
				break;
		}
		pos += width;
		done += width;
		if (width == 4)
			cond_resched();
	}
	if (!done && count)
		return -EFAULT;
	return (ssize_t)done;
}

// Little-endian to and from a user buffer.
static int user_xfer(void *ctx, size_t at, u32 *val, int width, bool write)
{
	u8 bytes[4];
	if (write) {
		// The copy helper returns the number of bytes it could not move, so anything but zero is a
		// failure and a partly copied piece is dropped.
		if (copy_from_user(bytes, (const char __user *)ctx + at, width))
			return -EFAULT;
		*val = 0;
		// The highest byte goes in first and each step shifts it up: bytes 34 12 with width 2 give
		// 0x1234 on a host of either byte order.
		for (int i = width - 1; i >= 0; i--)
			*val = *val << 8 | bytes[i];
		return 0;
	}
	for (int i = 0; i < width; i++)
		bytes[i] = (u8)(*val >> (8 * i));
	return copy_to_user((char __user *)ctx + at, bytes, width) ? -EFAULT : 0;
}
static int user_read_xfer(void *ctx, size_t at, u32 *val, int width) { return user_xfer(ctx, at, val, width, false); }
static int user_write_xfer(void *ctx, size_t at, u32 *val, int width) { return user_xfer(ctx, at, val, width, true); }

// Gate for attach_proc_device. A device added while this is zero gets -EACCES, and the loop in
// pci_proc_init picks it up later.
static int proc_initialized;
static struct proc_dir_entry *proc_bus_pci_dir;

// State of one open file, allocated zeroed in open and freed in release. A fresh descriptor
// therefore maps I/O space without write combining until an ioctl changes it, and two descriptors
// on the same device do not affect each other.
struct pci_filp_private {
	u32 mmap_state; // 0 I/O, 1 memory
	u32 write_combine;
};

static struct pci_dev *file_pci_dev(struct file *file) { return (struct pci_dev *)pde_data(file_inode(file)); }

static loff_t proc_bus_pci_lseek(struct file *file, loff_t off, int whence)
{
	// Seeking is bounded by the full configuration size even for a caller whose reads stop
	// earlier. Such a caller can seek to 128, and the read there returns 0.
	return fixed_size_llseek(file, off, whence, file_pci_dev(file)->cfg_size);
}

static ssize_t proc_bus_pci_read(struct file *file, char __user *buf, size_t nbytes, loff_t *ppos)
{
	struct pci_dev *dev = file_pci_dev(file);
	loff_t pos = *ppos;
	unsigned int size;

	// The capability is checked at every read, not at open, so passing the descriptor to another
	// process changes how far it reads. Without it the view ends after the standard header, which
	// is 128 bytes for a CardBus bridge and 64 otherwise.
	if (capable(CAP_SYS_ADMIN))
		size = dev->cfg_size;
	else if (dev->hdr_type == PCI_HEADER_TYPE_CARDBUS)
		size = 128;
	else
		size = 64;
	if (pos >= size)
		return 0;
	if (nbytes >= size)
		nbytes = size;
	// Trims the tail: at position 60 with 64 bytes asked and a size of 64, 4 bytes remain. The
	// check above has ruled out a position at or past the end, so the subtraction stays positive.
	if (pos + nbytes > size)
		nbytes = size - pos;
	if (!access_ok(buf, nbytes))
		return -EINVAL;
	// The get and the put bracket the whole transfer, so the pieces of one request all run between
	// them, and the put follows even when the split ends early.
	pci_config_access_pm_get(dev);
	ssize_t ret = pci_config_split(dev, pos, nbytes, false, user_read_xfer, (void *)buf);
	pci_config_access_pm_put(dev);
	// A short transfer moves the offset by the bytes really done, so the next call resumes at the
	// piece that failed. An error leaves the offset where it was.
	if (ret > 0)
		*ppos = pos + ret;
	return ret;
}

static ssize_t proc_bus_pci_write(struct file *file, const char __user *buf, size_t nbytes, loff_t *ppos)
{
	struct inode *ino = file_inode(file);
	struct pci_dev *dev = file_pci_dev(file);
	loff_t pos = *ppos;
	int size = dev->cfg_size;

	if (pos >= size)
		return 0;
	if (nbytes >= (size_t)size)
		nbytes = size;
	if (pos + nbytes > (size_t)size)
		nbytes = size - pos;
	if (!access_ok(buf, nbytes))
		return -EINVAL;
	pci_config_access_pm_get(dev);
	ssize_t ret = pci_config_split(dev, pos, nbytes, true, user_write_xfer, (void *)buf);
	pci_config_access_pm_put(dev);
	if (ret > 0)
		*ppos = pos + ret;
	// Refreshes the inode's size, so that stat follows cfg_size if it changed after the entry was
	// created.
	ino->i_size = dev->cfg_size;
	return ret;
}

#define PCIIOC_CONTROLLER 0x50434900
#define PCIIOC_MMAP_IS_IO 0x50434901
#define PCIIOC_MMAP_IS_MEM 0x50434902
#define PCIIOC_WRITE_COMBINE 0x50434903

// The domain number is the return value itself. The other commands just store a choice that the
// next mmap on this descriptor reads; mappings that exist already are not changed.
static long proc_bus_pci_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct pci_dev *dev = file_pci_dev(file);
	struct pci_filp_private *fpriv = (struct pci_filp_private *)file->private_data;
	switch (cmd) {
	case PCIIOC_CONTROLLER:
		return pci_domain_nr(dev->bus);
	case PCIIOC_MMAP_IS_IO:
		fpriv->mmap_state = 0;
		return 0;
	case PCIIOC_MMAP_IS_MEM:
		fpriv->mmap_state = 1;
		return 0;
	case PCIIOC_WRITE_COMBINE:
		fpriv->write_combine = arg ? 1 : 0;
		return 0;
	}
	return -EINVAL;
}

// Maps the first BAR of the chosen kind that holds the area; the offset
// comes as an address in the BAR's user view.
static int proc_bus_pci_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct pci_dev *dev = file_pci_dev(file);
	struct pci_filp_private *fpriv = (struct pci_filp_private *)file->private_data;

	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	unsigned long type = fpriv->mmap_state ? IORESOURCE_MEM : IORESOURCE_IO;
	int i;
	for (i = 0; i < PCI_STD_NUM_BARS; i++)
		if ((pci_resource_flags(dev, i) & type) && bar_mapping_fits(dev, i, vma, PCI_MMAP_PROCFS))
			break;
	if (i >= PCI_STD_NUM_BARS)
		return -ENODEV;
	// Write combining counts in memory mode alone. Asking for it on a BAR that is not prefetchable
	// fails instead of quietly giving an uncached mapping; in I/O mode the stored wish is ignored.
	int write_combine = 0;
	if (fpriv->mmap_state && fpriv->write_combine) {
		if (!(pci_resource_flags(dev, i) & IORESOURCE_PREFETCH))
			return -EINVAL;
		write_combine = 1;
	}
	// Refuses a memory BAR whose start lies in a range that a driver holds exclusively.
	if ((pci_resource_flags(dev, i) & IORESOURCE_MEM) && iomem_page_is_exclusive(pci_resource_start(dev, i)))
		return -EINVAL;
	resource_size_t start, end;
	pci_resource_to_user(dev, i, &dev->resource[i], &start, &end);
	// Turns the address into an offset inside the BAR. With 4 KiB pages, a BAR at 0xfe000000 and a
	// page offset of 0xfe002 leave 2. It must follow the fitting test above, which is given the
	// offset in its address form.
	vma->page_offset -= (unsigned long)(start >> PAGE_SHIFT);
	return mmap_resource_range(dev, i, vma, fpriv->mmap_state ? pci_mmap_mem : pci_mmap_io, write_combine);
}

static int proc_bus_pci_open(struct inode *, struct file *file)
{
	struct pci_filp_private *fpriv = (struct pci_filp_private *)kzalloc(sizeof(*fpriv), GFP_KERNEL);
	if (!fpriv)
		return -ENOMEM;
	file->private_data = fpriv;
	// An exclusive claim of the range revokes the file's mappings.
	file->f_mapping = iomem_mapping_get();
	return 0;
}

static int proc_bus_pci_release(struct inode *, struct file *file)
{
	kfree(file->private_data);
	file->private_data = nullptr;
	return 0;
}

const struct proc_ops proc_bus_pci_ops = {
	.proc_flags = 0,
	.proc_open = proc_bus_pci_open,
	.proc_read = proc_bus_pci_read,
	.proc_read_iter = nullptr,
	.proc_write = proc_bus_pci_write,
	.proc_lseek = proc_bus_pci_lseek,
	.proc_release = proc_bus_pci_release,
	.proc_poll = nullptr,
	.proc_ioctl = proc_bus_pci_ioctl,
	.proc_mmap = proc_bus_pci_mmap,
	.proc_get_unmapped_area = nullptr,
};

// The "devices" file: one line per function.
static void *pci_seq_start(struct seq_file *, loff_t *pos)
{
	// Walks from the head and skips *pos devices. pci_get_device drops the reference on the device
	// passed in and takes one on the device returned, so the walk ends holding just the reference
	// of its result, or none when the list runs out.
	struct pci_dev *dev = nullptr;
	loff_t n = *pos;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr)
		if (!n--)
			break;
	return dev;
}

static void *pci_seq_next(struct seq_file *, void *v, loff_t *pos)
{
	(*pos)++;
	return pci_get_device(PCI_ANY_ID, PCI_ANY_ID, (struct pci_dev *)v);
}

static void pci_seq_stop(struct seq_file *, void *v)
{
	// At the end of the list v is null and there is no reference left to drop. When the output
	// stops early, this releases the device that start or next handed out.
	if (v)
		pci_dev_put((struct pci_dev *)v);
}

static int show_device(struct seq_file *m, void *v)
{
	const struct pci_dev *dev = (const struct pci_dev *)v;
	const struct pci_driver *drv = dev->driver;
	seq_printf(m, "%02x%02x\t%04x%04x\t%x", dev->bus->number, dev->devfn, dev->vendor, dev->device, dev->irq);
	// Seven resources: the six BARs and the expansion ROM. The low four flag bits are merged into
	// the address, as in a raw BAR: start 0xfe000000 with flag bits 8 prints fe000008.
	for (int i = 0; i < 7; i++) {
		resource_size_t start, end;
		pci_resource_to_user(dev, i, &dev->resource[i], &start, &end);
		seq_printf(m, "\t%16llx", (unsigned long long)(start | (dev->resource[i].flags & 0xf)));
	}
	for (int i = 0; i < 7; i++) {
		resource_size_t start, end;
		pci_resource_to_user(dev, i, &dev->resource[i], &start, &end);
		// The end is inclusive, so 0x1000 to 0x10ff prints 100. An unused resource prints 0, so
		// the column count stays the same.
		seq_printf(m, "\t%16llx", dev->resource[i].start < dev->resource[i].end ? (unsigned long long)(end - start) + 1 : 0ull);
	}
	seq_putc(m, '\t');
	if (drv)
		seq_puts(m, drv->name);
	seq_putc(m, '\n');
	return 0;
}

static const struct seq_operations proc_bus_pci_devices_op = {
	.start = pci_seq_start,
	.stop = pci_seq_stop,
	.next = pci_seq_next,
	.show = show_device,
};

int attach_proc_device(struct pci_dev *dev)
{
	struct pci_bus *bus = dev->bus;
	char name[16];
	if (!proc_initialized)
		return -EACCES;
	// The bus directory is made on the first function attached to the bus and shared by the later
	// ones. If creating the file below fails, the directory stays for them.
	if (!bus->procdir) {
		if (pci_proc_domain(bus))
			snprintf(name, sizeof(name), "%04x:%02x", pci_domain_nr(bus), bus->number);
		else
			snprintf(name, sizeof(name), "%02x", bus->number);
		bus->procdir = proc_mkdir(name, proc_bus_pci_dir);
		if (!bus->procdir)
			return -ENOMEM;
	}
	// Device 0x1f, function 2 on bus 0 becomes "00/1f.2", or "0001:00/1f.2" where the bus name
	// carries domain 1.
	snprintf(name, sizeof(name), "%02x.%x", PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn));
	struct proc_dir_entry *e = proc_create_data(name, S_IFREG | 0644, bus->procdir, &proc_bus_pci_ops, dev);
	if (!e)
		return -ENOMEM;
	proc_set_size(e, dev->cfg_size);
	dev->procent = e;
	return 0;
}

int detach_proc_device(struct pci_dev *dev)
{
	proc_remove(dev->procent);
	dev->procent = nullptr;
	return 0;
}

int detach_proc_bus(struct pci_bus *bus)
{
	proc_remove(bus->procdir);
	// With the pointer cleared, a later attach on this bus builds a new directory instead of using
	// the removed one.
	bus->procdir = nullptr;
	return 0;
}

static int pci_proc_init(void)
{
	struct pci_dev *dev = nullptr;
	proc_bus_pci_dir = proc_mkdir("bus/pci", nullptr);
	proc_create_seq("devices", 0, proc_bus_pci_dir, &proc_bus_pci_devices_op);
	// Must be set before the loop, since attach_proc_device refuses to work while it is zero. The
	// loop ignores results, so one device that fails does not keep the others from getting their
	// files.
	proc_initialized = 1;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr)
		attach_proc_device(dev);
	return 0;
}
device_initcall(pci_proc_init);
