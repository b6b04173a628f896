// Watching a directory with inotify from user mode: the program watches
// /nw for creations, writes, closes after writing and deletions; a forked
// child creates, writes, closes and unlinks /nw/f; the parent polls the
// descriptor with a 1000 ms time-out and prints each record it reads.
#include <ulib/print.h>
#include <ulib/start.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/check.h>
#include <ulib/poll.h>

#define NR_OPEN 5
#define NR_UNLINK 10
#define NR_MKDIR 39
#define O_WRONLY 0x1
#define O_CREAT 0x40

#define IN_MODIFY 0x00000002
#define IN_CLOSE_WRITE 0x00000008
#define IN_CREATE 0x00000100
#define IN_DELETE 0x00000200

struct inotify_event {
	int32_t wd;
	uint32_t mask;
	uint32_t cookie;
	uint32_t len;
};
// The name is found by adding sizeof(*ev) to a record's start, so a struct of another size would
// misplace the name and the next record.
_Static_assert(sizeof(struct inotify_event) == 16, "inotify_event layout");

// The child's changes, in order.
static int child_changes(void)
{
	long fd = syscall(NR_OPEN, "/nw/f", O_WRONLY | O_CREAT, 0644);
	if (fd < 0)
		return 1;
	if (write((int)fd, "hello", 5) != 5)
		return 2;
	close((int)fd);
	// The step that failed, 1 to 3, becomes the exit status; the parent wants a wait status of 0.
	return syscall(NR_UNLINK, "/nw/f") ? 3 : 0;
}

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	(void)envp;
	// Indexed by seen, so it must keep the order of the steps in child_changes: open, write,
	// close, unlink.
	static const uint32_t want[] = {IN_CREATE, IN_MODIFY, IN_CLOSE_WRITE, IN_DELETE};
	char buf[512] __attribute__((aligned(4)));
	int seen = 0, status = -1;

	check("mkdir /nw", syscall(NR_MKDIR, "/nw", 0755), 0);
	int in = inotify_init1(0);
	check("inotify_init1", in >= 0, 1);
	int wd = inotify_add_watch(in, "/nw", IN_CREATE | IN_MODIFY | IN_DELETE | IN_CLOSE_WRITE);
	// The first watch on a new inotify instance gets descriptor 1.
	check("inotify_add_watch", wd, 1);
	check("inotify_add_watch of a missing name", inotify_add_watch(in, "/nw/none", IN_CREATE), -2);

	// The watch is in place before the fork, so none of the child's changes can come too early to
	// be queued.
	pid_t pid = fork();
	if (pid == 0)
		exit(child_changes());
	check("fork", pid > 0, 1);

	// One read may return a single record or several, so the loop counts records, not reads.
	while (seen < 4) {
		struct pollfd p = {in, POLLIN, 0};
		if (poll(&p, 1, 1000) != 1) {
			printf("inotify: no event within 1000 ms after %d\n", seen);
			check_failed++;
			break;
		}
		ssize_t n = read(in, buf, sizeof(buf));
		if (n <= 0) {
			check("read", n, 1);
			break;
		}
		// Testing seen here too keeps want[seen] within its four entries if a read brings more
		// records than expected.
		for (ssize_t off = 0; off < n && seen < 4;) {
			struct inotify_event *ev = (struct inotify_event *)(buf + off);
			const char *name = ev->len ? buf + off + sizeof(*ev) : "";
			printf("inotify: %x %s\n", ev->mask, name);
			check("watch descriptor", ev->wd, wd);
			check("event", ev->mask, want[seen]);
			check("name", strcmp(name, "f"), 0);
			// "f" and its NUL take 2 bytes, padded to 16, so each record is 16 + 16 = 32 bytes and
			// the second starts at offset 32.
			check("padded length", ev->len, 16);
			off += (ssize_t)sizeof(*ev) + ev->len;
			seen++;
		}
	}
	check("child", waitpid(pid, &status, 0), pid);
	check("child status", status, 0);
	check("inotify_rm_watch", inotify_rm_watch(in, wd), 0);
	check("inotify_rm_watch again", inotify_rm_watch(in, wd), -22);
	close(in);
	if (!check_failed)
		printf("inotify: ok\n");
	return check_failed != 0;
}
