// Start-up, output to both descriptors, the break and the process id:
// each line is one result the test reads; the exit status 3 is another.
#include <ulib/print.h>
#include <ulib/start.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

extern char _start[];

int main(int argc, char **argv, char **envp)
{
	printf("usr: hello argc=%d\n", argc);
	printf("usr: argv[0]=%s envp[0]=%s\n", argv[0], envp[0] ? envp[0] : "(none)");

	// The vector exec laid: page size, the entry point and the file name.
	const char *execfn = (const char *)auxv_get(AT_EXECFN);
	printf("usr: auxv pagesz=%lu entry=%s execfn=%s\n", auxv_get(AT_PAGESZ),
	       auxv_get(AT_ENTRY) == (unsigned long)_start ? "_start" : "elsewhere", execfn ? execfn : "(none)");

	unsigned long base = brk(0);
	unsigned long end = brk(base + 8192);
	bool ok = end == base + 8192;
	if (ok) {
		// The new pages are first touched here, from user mode.
		memset((void *)base, 0x5a, 8192);
		const unsigned char *p = (const unsigned char *)base;
		ok = p[0] == 0x5a && p[4096] == 0x5a && p[8191] == 0x5a;
	}
	printf("usr: brk grew by %lu bytes: %s\n", end - base, ok ? "written and read back" : "FAILED");

	printf("usr: getpid=%d\n", getpid());
	dprintf(2, "usr: written to descriptor 2\n");
	return 3;
}
