// The pciconfig system calls: one configuration register of a function,
// by bus and device/function number in domain 0, for administrators.
#include "pci.h"

#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/syscalls.h>
#include <zelvo/uaccess.h>

#include <arch/ptrace.h>

// pciconfig_read (bus, devfn, offset, length, buffer)
long sys_pciconfig_read(struct pt_regs *regs)
{
	unsigned long bus = regs->gpr[3], dfn = regs->gpr[4], off = regs->gpr[5], len = regs->gpr[6];
	void __user *buf = (void __user *)regs->gpr[7];
	// Null until the lookup, because the exit path puts dev even when the permission check fails
	// first.
	struct pci_dev *dev = nullptr;
	u8 byte;
	u16 word;
	u32 dword;
	int err;

	if (!capable(CAP_SYS_ADMIN)) {
		err = -EPERM;
		goto error;
	}
	// dfn packs both numbers: device 2, function 1 is 0x11.
	dev = pci_get_domain_bus_and_slot(0, (unsigned int)bus, (unsigned int)dfn);
	if (!dev) {
		err = -ENODEV;
		goto error;
	}
	switch (len) {
	case 1:
		err = pci_user_read_config_byte(dev, (int)off, &byte);
		break;
	case 2:
		err = pci_user_read_config_word(dev, (int)off, &word);
		break;
	case 4:
		err = pci_user_read_config_dword(dev, (int)off, &dword);
		break;
	default:
		err = -EINVAL;
		// A bad length skips the all-ones fill, since there is no width to fill.
		goto out;
	}
	if (err) {
		err = -EIO;
		goto error;
	}
	switch (len) {
	case 1:
		err = copy_to_user(buf, &byte, 1) ? -EFAULT : 0;
		break;
	case 2:
		err = copy_to_user(buf, &word, 2) ? -EFAULT : 0;
		break;
	// Only length 4 gets here; the first switch has turned away the others.
	default:
		err = copy_to_user(buf, &dword, 4) ? -EFAULT : 0;
		break;
	}
	// A failed copy to the user also leaves this way, with -EFAULT and no second try at the same
	// buffer.
	goto out;

error:
	// Reads that fail look as if nothing answered: all ones.
	if (access_ok(buf, len)) {
		byte = 0xff;
		word = 0xffff;
		dword = 0xffffffff;
		// The outcome of this copy does not touch err, so the caller still sees the first cause.
		// Lengths other than 1, 2 and 4 can arrive here from the early checks and store nothing.
		bool stored = false;
		switch (len) {
		case 1:
			stored = !copy_to_user(buf, &byte, 1);
			break;
		case 2:
			stored = !copy_to_user(buf, &word, 2);
			break;
		case 4:
			stored = !copy_to_user(buf, &dword, 4);
			break;
		}
		(void)stored;
	}
out:
	pci_dev_put(dev);
	return err;
}

// pciconfig_write (bus, devfn, offset, length, buffer)
long sys_pciconfig_write(struct pt_regs *regs)
{
	unsigned long bus = regs->gpr[3], dfn = regs->gpr[4], off = regs->gpr[5], len = regs->gpr[6];
	const void __user *buf = (const void __user *)regs->gpr[7];
	u8 byte;
	u16 word;
	u32 dword;
	int err = 0;

	// Returns directly, as no device reference is held yet.
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	struct pci_dev *dev = pci_get_domain_bus_and_slot(0, (unsigned int)bus, (unsigned int)dfn);
	if (!dev)
		return -ENODEV;
	switch (len) {
	case 1:
		// The value is fetched in full before the register is touched, so a faulting buffer writes
		// nothing.
		if (copy_from_user(&byte, buf, 1)) {
			err = -EFAULT;
			break;
		}
		err = pci_user_write_config_byte(dev, (int)off, byte) ? -EIO : 0;
		break;
	case 2:
		if (copy_from_user(&word, buf, 2)) {
			err = -EFAULT;
			break;
		}
		err = pci_user_write_config_word(dev, (int)off, word) ? -EIO : 0;
		break;
	case 4:
		if (copy_from_user(&dword, buf, 4)) {
			err = -EFAULT;
			break;
		}
		err = pci_user_write_config_dword(dev, (int)off, dword) ? -EIO : 0;
		break;
	// Breaks like the other cases, so that the device reference is dropped below.
	default:
		err = -EINVAL;
		break;
	}
	pci_dev_put(dev);
	return err;
}
