// Shared memory from user mode: a segment attached before a fork is written
// by the child and read by the parent, listed in /proc/sysvipc/shm with
// the parent's one attachment, then removed and detached, after which its
// identifier no longer attaches.
#include <ulib/check.h>
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_mkdir 39
#define NR_mount 21
#define NR_shmget 395
#define NR_shmctl 396
#define NR_shmat 397
#define NR_shmdt 398

#define IPC_PRIVATE 0
#define IPC_RMID 0
#define IPC_STAT 2

static const char message[] = "shm: hello";

int main(void)
{
	static char text[2048];
	int status;

	syscall(NR_mkdir, "/proc", 0555);
	syscall(NR_mount, "proc", "/proc", "proc", 0, 0);
	long id = syscall(NR_shmget, IPC_PRIVATE, 8192, 0600);
	check("shmget", id >= 0, 1);
	long addr = syscall(NR_shmat, id, 0, 0);
	check("shmat", addr > 0 && (addr & 4095) == 0, 1);
	printf("shm: segment %ld attached\n", id);

	pid_t child = fork();
	if (child == 0) {
		static uint32_t ds[26];
		syscall(NR_shmctl, id, IPC_STAT, (long)ds);
		printf("shm: child sees nattch %u\n", (unsigned)ds[22]);
		memcpy((char *)addr + 4096, message, sizeof(message));
		exit(syscall(NR_shmdt, addr) == 0 ? 0 : 1);
	}
	check("child reaped", waitpid(child, &status, 0), child);
	check("child status", status, 0);
	printf("%s\n", (char *)addr + 4096);
	check_text("read back", (char *)addr + 4096, message);

	long len = file_read_text("/proc/sysvipc/shm", text, sizeof(text));
	check("read /proc/sysvipc/shm", len > 0, 1);
	printf("%s", text);

	check("IPC_RMID", syscall(NR_shmctl, id, IPC_RMID, 0), 0);
	check("shmdt", syscall(NR_shmdt, addr), 0);
	long again = syscall(NR_shmat, id, 0, 0);
	printf("shm: shmat after removal %ld\n", again);
	check("shmat after removal", again, -22);
	if (check_failed)
		return 1;
	printf("shm: ok\n");
	return 0;
}
