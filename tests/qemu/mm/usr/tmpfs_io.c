// Tmpfs from user mode: descriptor 3 is /tmp/data on the tmpfs root. The
// program writes three pages, reads them back, punches the middle one and
// seeks data and holes around it; then it maps a memory file with the
// no-exec seal and checks that the seal holds, and shares an anonymous
// shared page with a child it forks.
#include <ulib/print.h>
#include <ulib/signal.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/check.h>

#define NR_mmap 90
#define NR_munmap 91
#define NR_fchmod 94
#define NR_fallocate 309
#define NR_memfd_create 360

#define SEEK_SET 0
#define SEEK_DATA 3
#define SEEK_HOLE 4
#define PROT_READ 0x1
#define PROT_WRITE 0x2
#define MAP_SHARED 0x01
#define MAP_ANONYMOUS 0x20
#define FALLOC_FL_KEEP_SIZE 0x01
#define FALLOC_FL_PUNCH_HOLE 0x02
#define MFD_ALLOW_SEALING 0x0002
#define MFD_NOEXEC_SEAL 0x0008
#define PAGE 4096

static char page[PAGE];

static long map(long len, long prot, long flags, long fd)
{
	return syscall(NR_mmap, 0, len, prot, flags, fd, 0);
}

static void file_io(void)
{
	for (int i = 0; i < 3; i++) {
		memset(page, 'a' + i, PAGE);
		check("write", write(3, page, PAGE), PAGE);
	}
	check("lseek", lseek(3, PAGE, SEEK_SET), PAGE);
	check("read", read(3, page, PAGE), PAGE);
	check("read back", page[0] == 'b' && page[PAGE - 1] == 'b', 1);

	// The 64-bit offset and length go high word first.
	check("punch", syscall(NR_fallocate, 3, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, PAGE, 0, PAGE), 0);
	check("pread of the hole", pread64(3, page, PAGE, 0, PAGE), PAGE);
	check("the hole reads zeros", page[0] == 0 && page[PAGE - 1] == 0, 1);
	check("seek hole", lseek(3, 0, SEEK_HOLE), PAGE);
	check("seek data", lseek(3, PAGE, SEEK_DATA), 2 * PAGE);
	check("seek hole at the end", lseek(3, 2 * PAGE, SEEK_HOLE), 3 * PAGE);
	check("seek data past the end", lseek(3, 3 * PAGE, SEEK_DATA), -6);
}

static void sealed_memfd(void)
{
	long fd = syscall(NR_memfd_create, (long)"tmpfs-io", MFD_ALLOW_SEALING | MFD_NOEXEC_SEAL);
	check("memfd_create", fd >= 0, 1);
	if (fd < 0)
		return;
	memset(page, 0, PAGE);
	check("size the memfd", write(fd, page, PAGE), PAGE);
	long addr = map(PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
	check("map the memfd", addr > 0, 1);
	if (addr > 0) {
		memcpy((char *)addr, "sealed", 6);
		char back[8] = {0};
		check("read through the file", pread64(fd, back, 6, 0, 0), 6);
		check("the mapping wrote the file", memcmp(back, "sealed", 6), 0);
		check("munmap", syscall(NR_munmap, addr, PAGE), 0);
	}
	check("the exec seal refuses execute bits", syscall(NR_fchmod, fd, 0755), -1);
	close(fd);
}

static void shared_anonymous(void)
{
	long addr = map(PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1);
	check("shared anonymous mmap", addr > 0, 1);
	if (addr <= 0)
		return;
	char *shared = (char *)addr;
	shared[0] = 'p';
	pid_t pid = fork();
	if (pid == 0) {
		int ok = shared[0] == 'p';
		memcpy(shared, "child", 6);
		exit(ok ? 0 : 1);
	}
	int status = -1;
	check("waitpid", waitpid(pid, &status, 0), pid);
	check("child status", status, 0);
	check("the child's write is seen", memcmp(shared, "child", 6), 0);
}

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	(void)envp;
	file_io();
	sealed_memfd();
	shared_anonymous();
	printf(check_failed ? "tmpfs: FAILED\n" : "tmpfs ok\n");
	return check_failed != 0;
}
