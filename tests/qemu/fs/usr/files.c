// Descriptors from user mode: descriptor 3 is a file the test image made
// in its in-memory root. The program writes it, duplicates it, seeks and
// reads back through the copy, reads at a position, and shares the file
// (and its position) with a child it forks.
#include <ulib/print.h>
#include <ulib/start.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/check.h>

#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	(void)envp;
	char buf[32];

	check("write", write(3, "hello, files", 12), 12);
	check("dup2", dup2(3, 7), 7);
	check("lseek on the copy", lseek(7, 0, SEEK_CUR), 12);
	check("lseek to the start", lseek(7, 7, SEEK_SET), 7);
	memset(buf, 0, sizeof(buf));
	check("read", read(3, buf, sizeof(buf)), 5);
	check("read back", memcmp(buf, "files", 5), 0);
	memset(buf, 0, sizeof(buf));
	check("pread64", pread64(3, buf, 5, 0, 0), 5);
	check("pread64 data", memcmp(buf, "hello", 5), 0);
	check("position after pread64", lseek(3, 0, SEEK_CUR), 12);
	check("closed descriptor", write(9, "x", 1), -9);
	check("dup2 onto itself", dup2(7, 7), 7);

	pid_t pid = fork();
	if (pid == 0) {
		// The child's table is a copy, its file the same: the write
		// moves the position the parent sees.
		int ok = write(7, "!", 1) == 1 && close(3) == 0 && close(3) == -9;
		exit(ok ? 0 : 1);
	}
	int status = -1;
	check("fork", pid > 0, 1);
	check("wait", waitpid(pid, &status, 0), pid);
	check("child status", status, 0);
	check("shared position", lseek(3, 0, SEEK_END), 13);
	memset(buf, 0, sizeof(buf));
	check("pread64 of the child's byte", pread64(3, buf, 1, 0, 12), 1);
	check("child's byte", buf[0], '!');
	check("close", close(7), 0);
	check("close again", close(7), -9);

	printf("files: %s\n", check_failed ? "FAILED" : "ok");
	return check_failed != 0;
}
