// A page of the NAND chip of image_nand_scan through its character device:
// the node made by hand, the device info, its first block erased, one page
// written and read back. Prints "nand: page ok" when the page came back.
#include <ulib/mtd.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_OPEN 5
#define NR_MKNODAT 288
#define AT_FDCWD (-100)
#define O_RDWR 2
#define S_IFCHR 0020000

#define PAGE 2048

int main(void)
{
	static unsigned char out[PAGE], in[PAGE];
	struct mtd_user_info info;
	long fd, ret;

	ret = syscall(NR_MKNODAT, AT_FDCWD, (long)"/dev/mtd0", S_IFCHR | 0600, (long)(90 << 8));
	if (ret < 0) {
		printf("nand: FAIL mknod %ld\n", ret);
		return 1;
	}
	fd = syscall(NR_OPEN, (long)"/dev/mtd0", O_RDWR, 0);
	if (fd < 0) {
		printf("nand: FAIL open %ld\n", fd);
		return 1;
	}
	ret = ioctl((int)fd, MTD_IOC_GET_INFO, &info);
	printf("nand: info %ld type %u size %u erasesize %u writesize %u oobsize %u\n", ret, info.type, info.size,
	       info.erasesize, info.writesize, info.oobsize);
	struct mtd_erase_req erase = {.start = 0, .length = info.erasesize};
	ret = ioctl((int)fd, MTD_IOC_ERASE, &erase);
	if (ret) {
		printf("nand: FAIL erase %ld\n", ret);
		return 1;
	}
	for (int i = 0; i < PAGE; i++)
		out[i] = (unsigned char)(i * 13 + 5);
	if ((ret = write((int)fd, out, PAGE)) != PAGE) {
		printf("nand: FAIL write %ld\n", ret);
		return 1;
	}
	if ((ret = lseek((int)fd, 0, 0)) != 0 || (ret = read((int)fd, in, PAGE)) != PAGE) {
		printf("nand: FAIL read %ld\n", ret);
		return 1;
	}
	if (memcmp(in, out, PAGE)) {
		printf("nand: FAIL page differs\n");
		return 1;
	}
	printf("nand: page ok\n");
	close((int)fd);
	return 0;
}
