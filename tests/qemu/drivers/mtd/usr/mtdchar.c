// The MTD character devices as flash tools use them, on the board's NOR
// flash. Without arguments, on the "config" partition (device 2): its
// nodes made by hand, the device info, an erase, a 4 KiB write read back
// through a seek, the read-only node refusing a writer, the ECC
// statistics, and a partition add refused on a partition. With "master",
// on a boot whose flash has no partition table (the chip is device 0): a
// partition "extra" added at run time shows in /proc/mtd and goes again.
// Each step prints "mtd: ..."; the end "mtdchar: ok".
#include <ulib/mtd.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_OPEN 5
#define NR_MKDIRAT 287
#define NR_MKNODAT 288
#define AT_FDCWD (-100)
#define O_RDONLY 0
#define O_RDWR 2
#define S_IFCHR 0020000
#define EEXIST 17

#define BLOCK 65536
#define CHUNK 4096

static int failures;

static void fail(const char *what, long got)
{
	printf("mtd: FAIL %s: %ld\n", what, got);
	failures++;
}

static long node(const char *path, unsigned int major, unsigned int minor)
{
	long ret = syscall(NR_MKNODAT, AT_FDCWD, (long)path, S_IFCHR | 0600, (long)((major << 8) | minor));
	if (ret < 0)
		fail(path, ret);
	return ret;
}

static long open_node(const char *path, int flags) { return syscall(NR_OPEN, (long)path, flags, 0); }

static long proc_mtd(char *text, size_t size)
{
	long fd = open_node("/proc/mtd", O_RDONLY), len = 0, n;

	if (fd < 0)
		return fd;
	while (len < (long)size - 1 && (n = read((int)fd, text + len, size - 1 - (size_t)len)) > 0)
		len += n;
	close((int)fd);
	text[len] = '\0';
	return len;
}

static bool contains(const char *text, const char *word)
{
	for (size_t n = strlen(word); *text; text++)
		if (!strncmp(text, word, n))
			return true;
	return false;
}

static long partition_req(int fd, int op, const char *name, int64_t start, int64_t length, int pno)
{
	static struct mtd_part_desc desc;
	struct mtd_part_req req = {.op = op, .datalen = sizeof(desc), .data = (uint32_t)(uintptr_t)&desc};

	memset(&desc, 0, sizeof(desc));
	desc.start = start;
	desc.length = length;
	desc.pno = pno;
	memcpy(desc.devname, name, strlen(name) + 1);
	return ioctl(fd, MTD_IOC_PARTITION, &req);
}

static void on_partition(void)
{
	static unsigned char out[CHUNK], in[CHUNK];
	struct mtd_user_info info;
	struct mtd_erase_req erase = {.start = 0, .length = BLOCK};
	struct mtd_ecc_stats stats;
	long fd, ret;

	node("/dev/mtd2", 90, 4);
	node("/dev/mtd2ro", 90, 5);
	fd = open_node("/dev/mtd2", O_RDWR);
	if (fd < 0) {
		fail("open /dev/mtd2", fd);
		return;
	}
	ret = ioctl((int)fd, MTD_IOC_GET_INFO, &info);
	if (ret)
		fail("get info", ret);
	printf("mtd: type %u size %u erasesize %u writesize %u\n", info.type, info.size, info.erasesize,
	       info.writesize);

	ret = ioctl((int)fd, MTD_IOC_ERASE, &erase);
	if (ret)
		fail("erase", ret);
	for (int i = 0; i < CHUNK; i++)
		out[i] = (unsigned char)(i * 7 + 3);
	if ((ret = write((int)fd, out, CHUNK)) != CHUNK)
		fail("write", ret);
	if ((ret = lseek((int)fd, 0, 0)) != 0)
		fail("seek", ret);
	if ((ret = read((int)fd, in, CHUNK)) != CHUNK)
		fail("read", ret);
	if (memcmp(in, out, CHUNK))
		fail("read back differs", 0);
	else
		printf("mtd: erase, write and read back of %d bytes ok\n", CHUNK);

	ret = open_node("/dev/mtd2ro", O_RDWR);
	printf("mtd: ro node opened for writing %ld\n", ret);
	if (ret >= 0)
		close((int)ret);
	ret = open_node("/dev/mtd2ro", O_RDONLY);
	if (ret < 0)
		fail("open /dev/mtd2ro read-only", ret);
	else
		close((int)ret);

	ret = ioctl((int)fd, MTD_IOC_ECC_STATS, &stats);
	if (ret)
		fail("ecc stats", ret);
	printf("mtd: ecc corrected %u failed %u badblocks %u bbtblocks %u\n", stats.corrected, stats.failed,
	       stats.badblocks, stats.bbtblocks);
	printf("mtd: partition add on a partition %ld\n",
	       partition_req((int)fd, MTD_PART_OP_ADD, "extra", 0, BLOCK, 0));
	close((int)fd);
}

static void on_master(void)
{
	static char text[2048];
	long fd, ret;

	node("/dev/mtd0", 90, 0);
	fd = open_node("/dev/mtd0", O_RDWR);
	if (fd < 0) {
		fail("open /dev/mtd0", fd);
		return;
	}
	ret = partition_req((int)fd, MTD_PART_OP_ADD, "extra", 0x700000, 0x80000, 0);
	if (ret)
		fail("partition add", ret);
	proc_mtd(text, sizeof(text));
	for (char *line = text; *line;) {
		char *end = strchr(line, '\n');
		if (end)
			*end = '\0';
		printf("mtd: proc %s\n", line);
		line = end ? end + 1 : line + strlen(line);
	}
	ret = partition_req((int)fd, MTD_PART_OP_DEL, "", 0, 0, 1);
	if (ret)
		fail("partition delete", ret);
	proc_mtd(text, sizeof(text));
	if (contains(text, "\"extra\""))
		fail("\"extra\" still listed", 0);
	else
		printf("mtd: \"extra\" deleted\n");
	close((int)fd);
}

int main(int argc, char **argv)
{
	long ret = syscall(NR_MKDIRAT, AT_FDCWD, (long)"/dev", 0755);

	if (ret < 0 && ret != -EEXIST)
		fail("mkdir /dev", ret);
	if (argc > 1 && !strcmp(argv[1], "master"))
		on_master();
	else
		on_partition();
	if (failures)
		return 1;
	printf("mtdchar: ok\n");
	return 0;
}
