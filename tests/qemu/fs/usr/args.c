// Prints what exec handed it, on one line: argc, the arguments, the first
// environment entry and three auxiliary values; then exits with 42. A
// program started without descriptors (a user-mode helper) opens the
// console for them first.
#include <ulib/print.h>
#include <ulib/start.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define F_GETFD 1
#define O_RDWR 2

int main(int argc, char **argv, char **envp)
{
	static char line[1024];
	int n;

	if (syscall(55, 1, F_GETFD) < 0)
		for (int fd = 0; fd < 3; fd++)
			syscall(5, "/dev/console", O_RDWR, 0);
	n = snprintf(line, sizeof(line), "args: argc=%d", argc);
	for (int i = 0; i < argc && n < (int)sizeof(line); i++)
		n += snprintf(line + n, sizeof(line) - n, " %s", argv[i]);
	if (envp[0] && n < (int)sizeof(line))
		n += snprintf(line + n, sizeof(line) - n, " %s", envp[0]);
	if (n < (int)sizeof(line))
		n += snprintf(line + n, sizeof(line) - n, " AT_PAGESZ=%lu AT_PHENT=%lu AT_EXECFN=%s",
			      auxv_get(AT_PAGESZ), auxv_get(AT_PHENT), (const char *)auxv_get(AT_EXECFN));
	printf("%s\n", line);
	// Run by a second thread's exec: the process must have kept its id.
	if (argc == 3 && !strcmp(argv[1], "thread")) {
		int want = 0;
		for (const char *p = argv[2]; *p >= '0' && *p <= '9'; p++)
			want = want * 10 + (*p - '0');
		printf("args: getpid %d, %s\n", getpid(), getpid() == want ? "the old process id" : "a NEW id");
	}
	return 42;
}
