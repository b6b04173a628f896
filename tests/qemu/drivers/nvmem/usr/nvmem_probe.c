// Reads the test EEPROM through sysfs: the devices of the "nvmem" bus (its
// count and names in order: the board's four flash partitions are
// providers too), the test device's "type", the six bytes
// of its cells/mac-address@0 and its serial-number cell, and the whole
// "nvmem" file, compared with what the image stored ("nvmem: ok"). It
// mounts sysfs first; exit status 1 on any mismatch.
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_OPEN 5
#define NR_MKDIR 39
#define NR_MOUNT 21
#define O_RDONLY 0
#define O_DIRECTORY 0x4000
#define MS_NOSUID 0x2

struct dirent64 {
	uint64_t d_ino;
	int64_t d_off;
	unsigned short d_reclen;
	unsigned char d_type;
	char d_name[];
};

// The file's bytes: their count, or a negative error.
static long read_all(const char *path, unsigned char *buf, size_t size)
{
	long fd = syscall(NR_OPEN, path, O_RDONLY, 0), n, got = 0;

	if (fd < 0)
		return fd;
	while ((size_t)got < size && (n = read((int)fd, buf + got, size - (size_t)got)) > 0)
		got += n;
	close((int)fd);
	return got;
}

int main(void)
{
	static unsigned long long dents[512 / 8];
	static char names[8][32], path[96], list[256];
	const char *name = "";
	static unsigned char data[128];
	int devices = 0, failed = 0;
	long fd, n;

	// The test image's archive brings no mounts of its own.
	syscall(NR_MKDIR, "/sys", 0555);
	n = syscall(NR_MOUNT, "sysfs", "/sys", "sysfs", MS_NOSUID, 0);
	if (n < 0) {
		printf("nvmem: mount sysfs %ld\n", n);
		return 1;
	}

	fd = syscall(NR_OPEN, "/sys/bus/nvmem/devices", O_RDONLY | O_DIRECTORY, 0);
	if (fd < 0) {
		printf("nvmem: no /sys/bus/nvmem/devices %ld\n", fd);
		return 1;
	}
	while ((n = getdents64((int)fd, dents, sizeof(dents))) > 0) {
		for (long at = 0; at < n;) {
			const struct dirent64 *d = (const struct dirent64 *)((const char *)dents + at);
			at += d->d_reclen;
			if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, ".."))
				continue;
			if (devices < 8)
				snprintf(names[devices], sizeof(names[0]), "%s", d->d_name);
			devices++;
		}
	}
	close((int)fd);
	// In name order; the test's own device is the one named "test-".
	int shown = devices < 8 ? devices : 8;
	for (int i = 1; i < shown; i++)
		for (int j = i; j > 0 && strcmp(names[j - 1], names[j]) > 0; j--) {
			char t[32];
			memcpy(t, names[j], sizeof(t));
			memcpy(names[j], names[j - 1], sizeof(t));
			memcpy(names[j - 1], t, sizeof(t));
		}
	size_t at = 0;
	for (int i = 0; i < shown; i++) {
		at += (size_t)snprintf(list + at, sizeof(list) - at, " %s", names[i]);
		if (!strncmp(names[i], "test-", 5))
			name = names[i];
	}
	printf("nvmem: devices %d:%s\n", devices, list);
	failed |= !name[0];

	snprintf(path, sizeof(path), "/sys/bus/nvmem/devices/%s/type", name);
	printf("nvmem: type %s\n", file_first_line(path));

	snprintf(path, sizeof(path), "/sys/bus/nvmem/devices/%s/cells/mac-address@0", name);
	n = read_all(path, data, sizeof(data));
	if (n == 6)
		printf("nvmem: mac-address@0 %02x:%02x:%02x:%02x:%02x:%02x\n", data[0], data[1], data[2], data[3],
		       data[4], data[5]);
	else
		printf("nvmem: mac-address@0 read %ld\n", n);
	failed |= n != 6;

	snprintf(path, sizeof(path), "/sys/bus/nvmem/devices/%s/cells/serial-number@10", name);
	n = read_all(path, data, sizeof(data));
	data[n > 0 ? n : 0] = 0;
	printf("nvmem: serial-number@10 %s\n", (char *)data);
	failed |= n != 8;

	snprintf(path, sizeof(path), "/sys/bus/nvmem/devices/%s/nvmem", name);
	n = read_all(path, data, sizeof(data));
	int mismatches = 0;
	for (long i = 0; i < n; i++) {
		unsigned char want = (unsigned char)i;
		if (i < 6)
			want = (unsigned char[]){0x02, 0x00, 0x5e, 0x10, 0x00, 0x01}[i];
		else if (i >= 0x10 && i < 0x18)
			want = (unsigned char)"ZLV12345"[i - 0x10];
		mismatches += data[i] != want;
	}
	if (n == 64 && !mismatches) {
		printf("nvmem: ok\n");
	} else {
		printf("nvmem: read %ld bytes, %d differ\n", n, mismatches);
		failed = 1;
	}
	return failed;
}
