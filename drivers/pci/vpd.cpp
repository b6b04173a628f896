// Vital product data: the EEPROM behind a function's VPD capability, read
// and written four bytes at a time through the address/flag handshake,
// its size found by walking its resource tags, and parsers of the tag
// format for drivers.
#include "pci.h"

#include <zelvo/delay.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/kobject.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>

// Moves bytes through two registers: an address word, whose flag bit shows progress, and a data
// dword. The exported calls pass through vpd_redirect, which picks the function whose registers,
// length and lock are used, and end in pci_vpd_read or pci_vpd_write. Both ask pci_vpd_available
// first, which finds vpd.len on a size-checked access by a tag walk made of unchecked reads. The
// find and checksum parsers work on a buffer already read and touch no hardware. Fixups can preset
// vpd.len, which replaces the walk or, with the invalid mark, keeps VPD off.
#define PCI_VPD_LRDT 0x80
#define PCI_VPD_LRDT_TAG_SIZE 3
#define PCI_VPD_SRDT_TAG_SIZE 1
#define PCI_VPD_SRDT_END 0x78
#define PCI_VPD_SRDT_LEN_MASK 0x07
#define PCI_VPD_INFO_FLD_HDR_SIZE 3
// Stands in vpd.len for "no usable VPD"; a length found by the walk stays far below it.
#define PCI_VPD_SZ_INVALID 0xffffffffu

// The function comes back with a reference, which the caller drops with pci_dev_put.
static struct pci_dev *pci_get_func0_dev(struct pci_dev *dev)
{
	return pci_get_slot(dev->bus, PCI_DEVFN(PCI_SLOT(dev->devfn), 0));
}

// The length follows the tag byte, low byte first: 0x34 0x12 is 0x1234. It leaves out the 3-byte
// header.
static unsigned int pci_vpd_lrdt_size(const u8 *lrdt) { return lrdt[1] | (lrdt[2] << 8); }
// A small tag packs type and length in one byte: 0x78 is type 15 with length 0.
static u8 pci_vpd_srdt_tag(const u8 *srdt) { return *srdt >> 3; }
static unsigned int pci_vpd_srdt_size(const u8 *srdt) { return *srdt & PCI_VPD_SRDT_LEN_MASK; }

static ssize_t pci_vpd_read(struct pci_dev *dev, loff_t pos, size_t count, void *arg, bool check_size);

// The size of the VPD as its tags give it: the end tag's end, the first
// unreadable offset, or invalid when there is no sound VPD at all.
static unsigned int pci_vpd_size(struct pci_dev *dev)
{
	size_t off = 0, size;
	unsigned char tag, header[1 + 2];

	// These reads pass check_size as false; with true, pci_vpd_available would call back into this
	// function. Example: a large tag with 20 bytes of data moves off to 23, one with 96 bytes to
	// 122, and an end tag at 122 gives a size of 123.
	while (pci_vpd_read(dev, off, 1, header, false) == 1) {
		size = 0;
		// A blank or absent EEPROM reads as all zeros or all ones. Past offset 0 the same bytes
		// are taken as ordinary tags.
		if (off == 0 && (header[0] == 0x00 || header[0] == 0xff))
			goto error;
		if (header[0] & PCI_VPD_LRDT) {
			if (pci_vpd_read(dev, off + 1, 2, &header[1], false) != 2) {
				pci_warn(dev, "failed VPD read at offset %zu\n", off + 1);
				// Whatever was walked before the failure still counts as readable; at offset 0
				// nothing was.
				return off ?: PCI_VPD_SZ_INVALID;
			}
			size = pci_vpd_lrdt_size(header);
			if (off + size > PCI_VPD_MAX_SIZE)
				goto error;
			off += PCI_VPD_LRDT_TAG_SIZE + size;
		} else {
			size = pci_vpd_srdt_size(header);
			tag = pci_vpd_srdt_tag(header);
			if (off + size > PCI_VPD_MAX_SIZE)
				goto error;
			off += PCI_VPD_SRDT_TAG_SIZE + size;
			if (tag == PCI_VPD_SRDT_END >> 3)
				return off;
		}
	}
	return off;

error:
	pci_info(dev, "invalid VPD tag %#04x (size %zu) at offset %zu%s\n", header[0], size, off,
		 off == 0 ? "; assume missing optional EEPROM" : "");
	// A bad tag further in ends the VPD just before it instead of discarding the tags already
	// accepted.
	return off ?: PCI_VPD_SZ_INVALID;
}

static bool pci_vpd_available(struct pci_dev *dev, bool check_size)
{
	struct pci_vpd *vpd = &dev->vpd;
	if (!vpd->cap)
		return false;
	// A length of 0 means not yet measured, so a length preset by a fixup skips the walk.
	if (vpd->len == 0 && check_size) {
		vpd->len = pci_vpd_size(dev);
		if (vpd->len == PCI_VPD_SZ_INVALID) {
			// Clearing the capability offset makes later calls fail at once, without walking
			// again.
			vpd->cap = 0;
			return false;
		}
	}
	return true;
}

// Waits for the flag to read as set; sleeps grow from 16 to 1024 µs.
static int pci_vpd_wait(struct pci_dev *dev, bool set)
{
	struct pci_vpd *vpd = &dev->vpd;
	unsigned long timeout = jiffies + msecs_to_jiffies(125);
	unsigned long max_sleep = 16;
	u16 status;
	int ret;

	do {
		ret = pci_user_read_config_word(dev, vpd->cap + PCI_VPD_ADDR, &status);
		if (ret < 0)
			return ret;
		// Tested before the timeout, so a flag that changed during the last sleep still counts as
		// success.
		if (!!(status & PCI_VPD_ADDR_F) == set)
			return 0;
		if (time_after(jiffies, timeout))
			break;
		usleep_range_state(10, max_sleep, TASK_UNINTERRUPTIBLE);
		if (max_sleep < 1024)
			max_sleep *= 2;
	} while (true);

	pci_warn(dev, "VPD access failed.  This is likely a firmware bug on this device.  Contact the card vendor for a firmware update\n");
	return -ETIMEDOUT;
}

static ssize_t pci_vpd_read(struct pci_dev *dev, loff_t pos, size_t count, void *arg, bool check_size)
{
	struct pci_vpd *vpd = &dev->vpd;
	unsigned int max_len;
	int ret = 0;
	loff_t end = pos + count;
	u8 *buf = (u8 *)arg;

	// Must come before the lock is taken: measuring the size reads through this same function,
	// which takes the lock itself.
	if (!pci_vpd_available(dev, check_size))
		return -ENODEV;
	if (pos < 0)
		return -EINVAL;
	// A last tag may end up to 3 bytes past the largest VPD; the address
	// register has 15 bits, and an address beyond them would set the flag
	// and so ask for a write.
	max_len = check_size ? min(vpd->len, (unsigned int)PCI_VPD_MAX_SIZE) : PCI_VPD_MAX_SIZE;
	// Reading at or past the end gives 0 bytes, and a read across it is shortened: with max_len
	// 100, 8 bytes asked for at 96 become 4.
	if (pos >= max_len)
		return 0;
	if (end > max_len) {
		end = max_len;
		count = (size_t)(end - pos);
	}
	// Held for the whole request, because another access in between would replace the address this
	// one is waiting on.
	if (mutex_lock_killable(&vpd->lock))
		return -EINTR;

	while (pos < end) {
		u32 val;
		unsigned int i, skip;

		if (fatal_signal_pending(current)) {
			ret = -EINTR;
			break;
		}
		// An address with the flag clear starts a read; the device sets the flag once the dword is
		// in the data register.
		ret = pci_user_write_config_word(dev, vpd->cap + PCI_VPD_ADDR, (u16)(pos & ~3));
		if (ret < 0)
			break;
		ret = pci_vpd_wait(dev, true);
		if (ret < 0)
			break;
		ret = pci_user_read_config_dword(dev, vpd->cap + PCI_VPD_DATA, &val);
		if (ret < 0)
			break;
		// Drops the bytes before pos in the first dword. Reading 6 bytes at 5 fetches address 4
		// and keeps bytes 5 to 7, then address 8 and keeps 8 to 10.
		skip = pos & 3;
		for (i = 0; i < sizeof(u32); i++) {
			if (i >= skip) {
				*buf++ = (u8)val;
				if (++pos == end)
					break;
			}
			val >>= 8;
		}
	}
	mutex_unlock(&vpd->lock);
	// An error replaces the count even when earlier dwords have already reached the buffer.
	return ret < 0 ? ret : (ssize_t)count;
}

static ssize_t pci_vpd_write(struct pci_dev *dev, loff_t pos, size_t count, const void *arg, bool check_size)
{
	struct pci_vpd *vpd = &dev->vpd;
	unsigned int max_len;
	const u8 *buf = (const u8 *)arg;
	loff_t end = pos + count;
	int ret = 0;

	if (!pci_vpd_available(dev, check_size))
		return -ENODEV;
	// The hardware stores whole dwords only, so an unaligned position or length is refused.
	if (pos < 0 || (pos & 3) || (count & 3))
		return -EINVAL;
	max_len = check_size ? min(vpd->len, (unsigned int)PCI_VPD_MAX_SIZE) : PCI_VPD_MAX_SIZE;
	// A write past the end is refused outright, not shortened as a read is.
	if (end > max_len)
		return -EINVAL;
	if (mutex_lock_killable(&vpd->lock))
		return -EINTR;
	while (pos < end) {
		// The lowest address goes in the lowest byte: 12 34 56 78 becomes 0x78563412.
		u32 val = buf[0] | (buf[1] << 8) | (buf[2] << 16) | ((u32)buf[3] << 24);
		// The data has to be in place first, as writing the address with the flag set starts the
		// store; the device clears the flag when done.
		ret = pci_user_write_config_dword(dev, vpd->cap + PCI_VPD_DATA, val);
		if (ret < 0)
			break;
		ret = pci_user_write_config_word(dev, vpd->cap + PCI_VPD_ADDR, (u16)(pos | PCI_VPD_ADDR_F));
		if (ret < 0)
			break;
		ret = pci_vpd_wait(dev, false);
		if (ret < 0)
			break;
		buf += sizeof(u32);
		pos += sizeof(u32);
	}
	mutex_unlock(&vpd->lock);
	// After an error the dwords before the failing one may already be stored in the device.
	return ret < 0 ? ret : (ssize_t)count;
}

void pci_vpd_init(struct pci_dev *dev)
{
	// A fixup has ruled this function out, so its capability is not looked up.
	if (dev->vpd.len == PCI_VPD_SZ_INVALID)
		return;
	dev->vpd.cap = (u8)pci_find_capability(dev, PCI_CAP_ID_VPD);
	mutex_init(&dev->vpd.lock);
}

// The entry points: a function flagged so reads and writes function 0's VPD.
template <typename Fn> static ssize_t vpd_redirect(struct pci_dev *dev, Fn fn)
{
	// The accesses then use function 0's length and lock as well, so functions sharing one VPD do
	// not disturb each other.
	if (dev->dev_flags & PCI_DEV_FLAGS_VPD_REF_F0) {
		struct pci_dev *tdev = pci_get_func0_dev(dev);
		if (!tdev)
			return -ENODEV;
		ssize_t ret = fn(tdev);
		pci_dev_put(tdev);
		return ret;
	}
	return fn(dev);
}

ssize_t pci_read_vpd(struct pci_dev *dev, loff_t pos, size_t count, void *buf)
{
	return vpd_redirect(dev, [&](struct pci_dev *d) { return pci_vpd_read(d, pos, count, buf, true); });
}

// Skips the tag walk and is bounded only by PCI_VPD_MAX_SIZE, for data stored beyond the end tag.
ssize_t pci_read_vpd_any(struct pci_dev *dev, loff_t pos, size_t count, void *buf)
{
	return vpd_redirect(dev, [&](struct pci_dev *d) { return pci_vpd_read(d, pos, count, buf, false); });
}

ssize_t pci_write_vpd(struct pci_dev *dev, loff_t pos, size_t count, const void *buf)
{
	return vpd_redirect(dev, [&](struct pci_dev *d) { return pci_vpd_write(d, pos, count, buf, true); });
}

ssize_t pci_write_vpd_any(struct pci_dev *dev, loff_t pos, size_t count, const void *buf)
{
	return vpd_redirect(dev, [&](struct pci_dev *d) { return pci_vpd_write(d, pos, count, buf, false); });
}

// Returns the whole VPD in a buffer that the caller frees with kfree, or an ERR_PTR, not null.
// size may be null.
void *pci_vpd_alloc(struct pci_dev *dev, unsigned int *size)
{
	// Also makes sure that the length read next has been measured.
	if (!pci_vpd_available(dev, true))
		return ERR_PTR(-ENODEV);
	unsigned int len = dev->vpd.len;
	void *buf = kmalloc(len, GFP_KERNEL);
	if (!buf)
		return ERR_PTR(-ENOMEM);
	ssize_t cnt = pci_read_vpd(dev, 0, len, buf);
	// A short read counts as a failure, so callers never see a partly filled buffer.
	if (cnt != (ssize_t)len) {
		kfree(buf);
		return ERR_PTR(-EIO);
	}
	if (size)
		*size = len;
	return buf;
}

// The data of the first large-resource tag rdt, clipped to the buffer.
static int pci_vpd_find_tag(const u8 *buf, unsigned int len, u8 rdt, unsigned int *size)
{
	unsigned int i = 0;

	// Stops at the first small tag, such as the end tag, or when a header no longer fits.
	while (i + PCI_VPD_LRDT_TAG_SIZE <= len && (buf[i] & PCI_VPD_LRDT)) {
		unsigned int lrdt_len = pci_vpd_lrdt_size(buf + i);
		u8 tag = buf[i];
		i += PCI_VPD_LRDT_TAG_SIZE;
		if (tag == rdt) {
			// i is already past the header and at most len, so the subtraction cannot wrap.
			if (size)
				*size = lrdt_len < len - i ? lrdt_len : len - i;
			return (int)i;
		}
		i += lrdt_len;
	}
	return -ENOENT;
}

int pci_vpd_find_id_string(const u8 *buf, unsigned int len, unsigned int *size)
{
	return pci_vpd_find_tag(buf, len, PCI_VPD_LRDT_ID_STRING, size);
}

static int pci_vpd_find_info_keyword(const u8 *buf, unsigned int off, unsigned int len, const char *kw)
{
	// A field is two keyword characters, a length byte and the data: with length 5 the next one
	// starts 8 bytes on. Only the header is checked against the section here; the caller checks
	// the data.
	for (unsigned int i = off; i + PCI_VPD_INFO_FLD_HDR_SIZE <= off + len;) {
		if (buf[i + 0] == (u8)kw[0] && buf[i + 1] == (u8)kw[1])
			return (int)i;
		i += PCI_VPD_INFO_FLD_HDR_SIZE + buf[i + 2];
	}
	return -ENOENT;
}

static int __pci_vpd_find_ro_info_keyword(const void *buf, unsigned int len, const char *kw, unsigned int *size)
{
	unsigned int ro_len;
	// ro_len comes back clipped to the buffer, which keeps the keyword search inside it.
	int ro_start = pci_vpd_find_tag((const u8 *)buf, len, PCI_VPD_LRDT_RO_DATA, &ro_len);
	if (ro_start < 0)
		return ro_start;
	int infokw_start = pci_vpd_find_info_keyword((const u8 *)buf, ro_start, ro_len, kw);
	if (infokw_start < 0)
		return infokw_start;
	unsigned int infokw_size = ((const u8 *)buf)[infokw_start + 2];
	infokw_start += PCI_VPD_INFO_FLD_HDR_SIZE;
	// The length byte comes from the device, so the field's data is checked against the buffer
	// before its offset is handed out.
	if ((unsigned int)infokw_start + infokw_size > len)
		return -EINVAL;
	if (size)
		*size = infokw_size;
	return infokw_start;
}

int pci_vpd_find_ro_info_keyword(const void *buf, unsigned int len, const char *kw, unsigned int *size)
{
	return __pci_vpd_find_ro_info_keyword(buf, len, kw, size);
}

// Returns 0 when the sum is right, 1 when there is no checksum keyword, -EILSEQ on a mismatch and
// another negative error for a broken layout.
int pci_vpd_check_csum(const void *buf, unsigned int len)
{
	const u8 *vpd = (const u8 *)buf;
	unsigned int size;
	u8 csum = 0;
	int rv_start = __pci_vpd_find_ro_info_keyword(buf, len, PCI_VPD_RO_KEYWORD_CHKSUM, &size);
	if (rv_start == -ENOENT)
		return 1;
	if (rv_start < 0)
		return rv_start;
	// An empty field has no checksum byte to include.
	if (!size)
		return -EINVAL;
	// Adds everything from the checksum byte back to offset 0, modulo 256. If the bytes before it
	// add up to 0xf0, a checksum byte of 0x10 brings the total to 0x100, which is 0 in a u8.
	while (rv_start >= 0)
		csum += vpd[rv_start--];
	return csum ? -EILSEQ : 0;
}

// The "vpd" file: raw bytes, redirected to function 0 where flagged.
static ssize_t vpd_file_access(struct kobject *kobj, char *buf, loff_t off, size_t count, bool write)
{
	struct pci_dev *dev = to_pci_dev(kobj_to_dev(kobj));
	ssize_t ret;
	// Keeps the device powered for the whole transfer; each get needs its put on the way out.
	pci_config_access_pm_get(dev);
	if (write)
		ret = pci_write_vpd(dev, off, count, buf);
	else
		ret = pci_read_vpd(dev, off, count, buf);
	pci_config_access_pm_put(dev);
	return ret;
}

static ssize_t vpd_read(struct file *, struct kobject *kobj, struct bin_attribute *, char *buf, loff_t off,
			size_t count)
{
	return vpd_file_access(kobj, buf, off, count, false);
}

static ssize_t vpd_write(struct file *, struct kobject *kobj, struct bin_attribute *, char *buf, loff_t off,
			 size_t count)
{
	return vpd_file_access(kobj, buf, off, count, true);
}

// The file declares no size, because the length is known only after the tag walk; pci_vpd_read
// does the clipping.
struct bin_attribute bin_attr_vpd = {
	.attr = {.name = "vpd", .mode = 0600},
	.size = 0,
	.private_ = nullptr,
	.f_mapping = nullptr,
	.read = vpd_read,
	.write = vpd_write,
	.mmap = nullptr,
};

// Quirks.

static void quirk_f0_vpd_link(struct pci_dev *dev)
{
	// Function 0 is the target of the redirection and is never flagged itself.
	if (!PCI_FUNC(dev->devfn))
		return;
	struct pci_dev *f0 = pci_get_func0_dev(dev);
	if (!f0)
		return;
	// Redirects only when function 0 has VPD and is the same kind of device, since otherwise its
	// data would describe something else.
	if (f0->vpd.cap && dev->class_code == f0->class_code && dev->vendor == f0->vendor &&
	    dev->device == f0->device)
		dev->dev_flags |= PCI_DEV_FLAGS_VPD_REF_F0;
	pci_dev_put(f0);
}
DECLARE_PCI_FIXUP_CLASS_EARLY(0x8086, PCI_ANY_ID, PCI_CLASS_NETWORK_ETHERNET, 8, quirk_f0_vpd_link);

static void quirk_blacklist_vpd(struct pci_dev *dev)
{
	// Must run before pci_vpd_init, which tests for this mark.
	dev->vpd.len = PCI_VPD_SZ_INVALID;
	pci_warn(dev, "[Firmware Bug]: disabling VPD access (can't determine size of non-standard VPD format)\n");
}
static constexpr u16 lsi_no_vpd_ids[] = {0x0060, 0x007c, 0x0413, 0x0078, 0x0079, 0x0073,
					 0x0071, 0x005b, 0x002f, 0x005d, 0x005f};
DECLARE_PCI_FIXUP_LIST(header, 0x1000, lsi_no_vpd_ids, PCI_ANY_ID, 0, quirk_blacklist_vpd);
DECLARE_PCI_FIXUP_HEADER(0x1969, PCI_ANY_ID, quirk_blacklist_vpd);
DECLARE_PCI_FIXUP_CLASS_HEADER(0x1c36, 0x0031, PCI_CLASS_BRIDGE_PCI, 8, quirk_blacklist_vpd);

// Chelsio adapters keep more than the tags say; the readable length is preset.
void quirk_chelsio_extend_vpd(struct pci_dev *dev)
{
	// Device 0x0030 gets 8192 bytes and 0x4001 gets 2048, while 0x4801 is left to the tag walk. A
	// nonzero length here keeps pci_vpd_available from measuring.
	if (dev->device < 0x1000 && (dev->device & 0xe0))
		dev->vpd.len = 8192;
	else if (dev->device >= 0x4000 && !(dev->device & 0x800))
		dev->vpd.len = 2048;
}
DECLARE_PCI_FIXUP_HEADER(0x1425, PCI_ANY_ID, quirk_chelsio_extend_vpd);
