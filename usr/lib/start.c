// Start-up: finds argc, argv, envp and the auxiliary vector where exec
// laid them, runs main and ends the process with its result.
#include <ulib/start.h>
#include <ulib/syscalls.h>

int main(int argc, char **argv, char **envp);
__attribute__((noreturn, used)) void start_main(unsigned long *sp);

char **environ;
const char *program_name = "?";
static const unsigned long *auxv;

unsigned long auxv_get(unsigned long type)
{
	for (const unsigned long *a = auxv; a && a[0] != AT_NULL; a += 2)
		if (a[0] == type)
			return a[1];
	return 0;
}

void start_main(unsigned long *sp)
{
	int argc = (int)sp[0];
	char **argv = (char **)(sp + 1);
	char **envp = argv + argc + 1;
	char **p = envp;

	while (*p)
		p++;
	auxv = (const unsigned long *)(p + 1);
	environ = envp;
	if (argc > 0 && argv[0])
		program_name = argv[0];
	exit_group(main(argc, argv, envp));
}
