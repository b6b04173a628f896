// Watching the whole root file system with fanotify from user mode: the
// program marks the file system of / for creations and deletions of
// files and directories, with directory ids and names in the records; a
// mount mark for creations is refused. A forked child creates and removes
// /fa and the directory /fd; once it has ended the parent reads the
// records and prints each one's mask and name. A creation and the removal
// of the same name by the same process merge into one record.
#include <ulib/print.h>
#include <ulib/start.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/check.h>
#include <ulib/poll.h>

#define NR_OPEN 5
#define NR_UNLINK 10
#define NR_MKDIR 39
#define NR_RMDIR 40
#define NR_FANOTIFY_INIT 323
#define NR_FANOTIFY_MARK 324
#define O_RDONLY 0x0
#define O_WRONLY 0x1
#define O_CREAT 0x40
#define AT_FDCWD (-100)

#define FAN_NONBLOCK 0x2
#define FAN_REPORT_DIR_FID 0x400
#define FAN_REPORT_NAME 0x800
#define FAN_MARK_ADD 0x1
#define FAN_MARK_MOUNT 0x10
#define FAN_MARK_FILESYSTEM 0x100
#define FAN_CREATE 0x100
#define FAN_DELETE 0x200
#define FAN_ONDIR 0x40000000
#define FAN_EVENT_INFO_TYPE_DFID_NAME 2

struct fanotify_event_metadata {
	uint32_t event_len;
	uint8_t vers;
	uint8_t reserved;
	uint16_t metadata_len;
	uint32_t mask_hi, mask_lo;
	int32_t fd;
	int32_t pid;
};
_Static_assert(sizeof(struct fanotify_event_metadata) == 24, "fanotify metadata layout");

struct fanotify_event_info_fid {
	uint8_t info_type;
	uint8_t pad;
	uint16_t len;
	uint32_t fsid[2];
	uint32_t handle_bytes;
	int32_t handle_type;
};
_Static_assert(sizeof(struct fanotify_event_info_fid) == 20, "fanotify file-id record layout");

static int child_changes(void)
{
	long fd = syscall(NR_OPEN, "/fa", O_WRONLY | O_CREAT, 0644);
	if (fd < 0)
		return 1;
	close((int)fd);
	if (syscall(NR_UNLINK, "/fa"))
		return 2;
	if (syscall(NR_MKDIR, "/fd", 0755))
		return 3;
	return syscall(NR_RMDIR, "/fd") ? 4 : 0;
}

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	(void)envp;
	static const struct {
		uint32_t mask;
		const char *name;
	} want[] = {
		{FAN_CREATE | FAN_DELETE, "fa"},
		{FAN_CREATE | FAN_DELETE | FAN_ONDIR, "fd"},
	};
	char buf[512] __attribute__((aligned(8)));
	int seen = 0, status = -1;

	long fan = syscall(NR_FANOTIFY_INIT, FAN_NONBLOCK | FAN_REPORT_DIR_FID | FAN_REPORT_NAME, O_RDONLY);
	check("fanotify_init", fan >= 0, 1);
	// The 64-bit mask goes in a register pair, high word first.
	check("file-system mark", syscall(NR_FANOTIFY_MARK, fan, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, 0,
					  FAN_CREATE | FAN_DELETE | FAN_ONDIR, AT_FDCWD, "/"), 0);
	check("mount mark for creations", syscall(NR_FANOTIFY_MARK, fan, FAN_MARK_ADD | FAN_MARK_MOUNT, 0, FAN_CREATE,
						  AT_FDCWD, "/"), -22);

	pid_t pid = fork();
	if (pid == 0)
		exit(child_changes());
	check("fork", pid > 0, 1);
	check("child", waitpid(pid, &status, 0), pid);
	check("child status", status, 0);

	struct pollfd p = {(int)fan, POLLIN, 0};
	check("poll", poll(&p, 1, 1000), 1);
	ssize_t n = read((int)fan, buf, sizeof(buf));
	check("read", n > 0, 1);
	for (ssize_t off = 0; off + 24 <= n && seen < 2;) {
		struct fanotify_event_metadata *md = (struct fanotify_event_metadata *)(buf + off);
		struct fanotify_event_info_fid *info = (struct fanotify_event_info_fid *)(md + 1);
		const char *name = (const char *)(info + 1) + info->handle_bytes;
		printf("fanotify: %x %s\n", md->mask_lo, name);
		check("mask", md->mask_lo, want[seen].mask);
		check("name", strcmp(name, want[seen].name), 0);
		check("descriptor", md->fd, -1);
		check("pid", md->pid, pid);
		check("record type", info->info_type, FAN_EVENT_INFO_TYPE_DFID_NAME);
		check("one record", md->event_len, 24 + info->len);
		check("handle", info->handle_bytes > 0, 1);
		check("file-system id", info->fsid[0] || info->fsid[1], 1);
		off += md->event_len;
		seen++;
	}
	check("records", seen, 2);
	check("drained", read((int)fan, buf, sizeof(buf)), -11);
	close((int)fan);
	if (!check_failed)
		printf("fanotify: ok\n");
	return check_failed != 0;
}
