// The root device lookup over any text, with disks present: "sda" (16
// minors, MBR partitions 1 to 3 with the signature 1234abcd), "mmcblk0"
// (8 minors, no table) and "ubiblock0_1".
//
// Input: the text (up to 255 bytes, cut at a NUL).
//
// Invariants: the answer is 0, -22 or -19; 0 stores a number, which for
// the name and UUID forms is that of a disk or partition present, or
// within a present disk's minors; an error leaves the number alone.
#include "partitions_env.h"

#include <zelvo/errno.h>
#include <zelvo/unaligned.h>

PARTITIONS_FUZZ_BOOT()

namespace {

struct disks {
	ram_bdev *mmc, *ubi;
	disks()
	{
		u8 mbr[512] = {};
		put_unaligned_le32(0x1234abcd, mbr + 440);
		for (int i = 0; i < 3; i++) {
			mbr[446 + 16 * i + 4] = 0x83;
			put_unaligned_le32(8 + 8 * i, mbr + 446 + 16 * i + 8);
			put_unaligned_le32(8, mbr + 446 + 16 * i + 12);
		}
		mbr[510] = 0x55;
		mbr[511] = 0xaa;
		partfuzz::set_medium(mbr, sizeof(mbr), 512);
		fuzz_check(scan_disk_partitions(&partfuzz::disk().disk, BLK_OPEN_READ) == 0);
		mmc = new ram_bdev(MKDEV(179, 0), 64, 0, "mmcblk0", 8);
		ubi = new ram_bdev(MKDEV(252, 0), 64, 0, "ubiblock0_1");
	}
};

bool known(dev_t dev)
{
	if ((MAJOR(dev) == 8 && MINOR(dev) < 16) || (MAJOR(dev) == 179 && MINOR(dev) < 8))
		return true;
	return dev == MKDEV(252, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static disks present;
	if (size > 255)
		return 0;
	std::string text((const char *)data, size);
	text = text.c_str();
	dev_t dev = 0xdeadbeef;
	int ret = early_lookup_block_device(text.c_str(), &dev);
	fuzz_check(ret == 0 || ret == -EINVAL || ret == -ENODEV, "%d", ret);
	if (ret) {
		fuzz_check(dev == 0xdeadbeef);
		return 0;
	}
	bool by_name = !text.compare(0, 9, "PARTUUID=") || !text.compare(0, 10, "PARTLABEL=") ||
		       !text.compare(0, 5, "/dev/");
	fuzz_check(!by_name || known(dev), "%s gave %u:%u", text.c_str(), MAJOR(dev), MINOR(dev));
	return 0;
}
