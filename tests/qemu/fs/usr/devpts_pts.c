// Devpts from user mode: the program mounts an instance on /dev/pts, opens
// the multiplexer /dev/ptmx, and finds the new pair's slave node there with
// its number and device: the first pair is pts 0, device 136:0.
#include <ulib/print.h>
#include <ulib/start.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define O_RDWR 0x2
#define O_NOCTTY 0x100
#define AT_FDCWD (-100)
#define STATX_TYPE 0x1
#define TIOCGPTN 0x40045430UL

// The leading part of the statx record, up to the device numbers.
struct statx_head {
	uint32_t mask, blksize;
	uint64_t attributes;
	uint32_t nlink, uid, gid;
	uint16_t mode, spare0;
	uint64_t ino, size, blocks, attributes_mask;
	uint64_t times[8];
	uint32_t rdev_major, rdev_minor, dev_major, dev_minor;
	uint64_t rest[14];
};

static long sys_mkdir(const char *path, int mode) { return syscall(39, path, mode); }
static long sys_mount(const char *src, const char *dir, const char *type)
{
	return syscall(21, src, dir, type, 0, 0);
}
static long sys_open(const char *path, int flags) { return syscall(5, path, flags, 0); }

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	(void)envp;
	static struct statx_head st;
	char name[32];
	unsigned int index = ~0u;

	sys_mkdir("/dev/pts", 0755);
	long err = sys_mount("devpts", "/dev/pts", "devpts");
	if (err) {
		printf("devpts: mount %ld\n", err);
		return 1;
	}
	long m = sys_open("/dev/ptmx", O_RDWR | O_NOCTTY);
	if (m < 0) {
		printf("devpts: open /dev/ptmx %ld\n", m);
		return 2;
	}
	err = syscall(54, m, TIOCGPTN, &index);
	snprintf(name, sizeof(name), "/dev/pts/%u", index);
	if (!err)
		err = syscall(383, AT_FDCWD, name, 0, STATX_TYPE, &st);
	if (err) {
		printf("devpts: %s %ld\n", name, err);
		return 3;
	}
	printf("devpts: pts %u %u:%u\n", index, st.rdev_major, st.rdev_minor);
	close((int)m);
	return index == 0 && st.rdev_major == 136 && st.rdev_minor == 0 ? 0 : 4;
}
