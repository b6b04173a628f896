// Message queues from user mode: a forked child sleeps in msgrcv for type 2
// while its parent queues a type-1 and a type-2 message; the parent takes
// the type-1 one, reads the queue's status and /proc/sysvipc/msg, then in a
// new IPC namespace of its own finds no queue and the default limits.
#include <ulib/check.h>
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>

// Runs one private queue through raw system calls in a fixed order, since each step depends on
// what the earlier ones left. Parent and child first exchange messages until the queue is drained,
// then the status checks count on finding it empty, and the namespace change comes last because
// the queue's identifier stops resolving after it. Failed checks gather in check_failed, which
// decides the exit code at the end.
#define NR_mkdir 39
#define NR_mount 21
#define NR_unshare 282
#define NR_msgget 399
#define NR_msgsnd 400
#define NR_msgrcv 401
#define NR_msgctl 402

#define IPC_PRIVATE 0
#define IPC_STAT 2
#define CLONE_NEWIPC 0x08000000

struct message {
	int32_t type;
	char text[16];
};

// The length handed to the kernel counts the text alone, neither the type word nor a terminator,
// so "bb" goes out as 2 bytes. The text must fit the 16 bytes of m.text.
static long msgsnd_text(int id, int32_t type, const char *text)
{
	struct message m;
	m.type = type;
	size_t len = strlen(text);
	memcpy(m.text, text, len);
	return syscall(NR_msgsnd, id, (long)&m, (long)len, 0);
}

// Lines of a text, and the first of them.
static int lines(const char *text)
{
	int n = 0;
	for (; *text; text++)
		n += *text == '\n';
	return n;
}

static const char heading[] = "       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid"
			      "      stime      rtime      ctime\n";

int main(void)
{
	static char text[4096];
	struct message m;

	syscall(NR_mkdir, "/proc", 0555);
	syscall(NR_mount, "proc", "/proc", "proc", 0, 0);
	long id = syscall(NR_msgget, IPC_PRIVATE, 0600);
	check("msgget", id >= 0, 1);
	printf("msg: queue %ld\n", id);

	pid_t child = fork();
	if (child == 0) {
		// With type 2 and no flags the call sleeps past the type-1 message, although that one is
		// queued first.
		long n = syscall(NR_msgrcv, id, (long)&m, sizeof(m.text), 2, 0);
		printf("msg: child got type %d len %ld\n", (int)m.type, n);
		exit(n == 2 && m.type == 2 && !memcmp(m.text, "bb", 2) ? 0 : 1);
	}
	// Let the child reach its sleep first.
	struct timespec pause = {0, 50000000};
	clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, 0);
	check("send type 1", msgsnd_text((int)id, 1, "a"), 0);
	check("send type 2", msgsnd_text((int)id, 2, "bb"), 0);
	int status = -1;
	check("child reaped", waitpid(child, &status, 0), child);
	check("child status", status, 0);

	// Type 0 takes the first message of whatever type. The reaped child has already removed the
	// type-2 one, so this must be "a", 1 byte long.
	long n = syscall(NR_msgrcv, id, (long)&m, sizeof(m.text), 0, 0);
	check("receive", n, 1);
	check("received type", m.type, 1);
	check("received text", m.text[0], 'a');
	printf("msg: parent got \"%c\"\n", m.text[0]);

	static uint32_t ds[26];
	check("IPC_STAT", syscall(NR_msgctl, id, IPC_STAT, (long)ds), 0);
	printf("msg: qnum %u\n", (unsigned)ds[19]);
	check("qnum", ds[19], 0);

	long len = file_read_text("/proc/sysvipc/msg", text, sizeof(text));
	check("read /proc/sysvipc/msg", len > 0, 1);
	printf("%s", text);
	// The heading plus one row, which holds as long as this queue is the only one in the
	// namespace.
	check("lines of /proc/sysvipc/msg", lines(text), 2);
	check("heading", !strncmp(text, heading, sizeof(heading) - 1), 1);

	// The 3 is the count of bytes written. Moving the limit off its default lets the later reading
	// of 32000 prove that the new namespace has its own setting; a shared one would read 100.
	check("msgmni set in the boot namespace", file_put("/proc/sys/kernel/msgmni", "100"), 3);
	// readlink adds no terminator; the static buffers start zeroed and the last byte is held back,
	// so both links end as strings.
	static char before[64], after[64];
	readlink("/proc/self/ns/ipc", before, sizeof(before) - 1);
	check("unshare(CLONE_NEWIPC)", syscall(NR_unshare, CLONE_NEWIPC), 0);
	readlink("/proc/self/ns/ipc", after, sizeof(after) - 1);
	printf("msg: ipc namespace %s, then %s\n", before, after);
	check("a new namespace link", strcmp(before, after) != 0 && !strncmp(after, "ipc:[", 5), 1);
	len = file_read_text("/proc/sysvipc/msg", text, sizeof(text));
	check_text("/proc/sysvipc/msg in the new namespace", text, heading);
	printf("msg: new namespace: %d line\n", lines(text));
	const char *mni = file_first_line("/proc/sys/kernel/msgmni");
	printf("msg: msgmni %s\n", mni);
	check_text("msgmni in the new namespace", mni, "32000");
	const char *mq_max = file_first_line("/proc/sys/fs/mqueue/msg_max");
	printf("msg: mqueue msg_max %s\n", mq_max);
	check_text("fs/mqueue/msg_max in the new namespace", mq_max, "10");
	// -22 is EINVAL: the identifier belongs to the namespace this process has left.
	check("old queue unseen", syscall(NR_msgctl, id, IPC_STAT, (long)ds), -22);

	if (check_failed)
		return 1;
	printf("msg: ok\n");
	return 0;
}
