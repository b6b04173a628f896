// Says for each network device named (lo when none is) whether it is in
// /sys/class/net: "<name>: present", or "<name>: missing <error>" and exit
// status 1.
#include <ulib/print.h>
#include <ulib/syscalls.h>

#define NR_OPEN 5
#define O_RDONLY 0
#define O_DIRECTORY 0x4000

static int present(const char *name)
{
	static char path[64];

	snprintf(path, sizeof(path), "/sys/class/net/%s", name);
	long fd = syscall(NR_OPEN, path, O_RDONLY | O_DIRECTORY, 0);
	if (fd < 0) {
		printf("%s: missing %ld\n", name, fd);
		return 0;
	}
	close((int)fd);
	printf("%s: present\n", name);
	return 1;
}

int main(int argc, char **argv)
{
	int missing = 0;

	if (argc < 2)
		return present("lo") ? 0 : 1;
	for (int i = 1; i < argc; i++)
		missing += !present(argv[i]);
	return missing ? 1 : 0;
}
