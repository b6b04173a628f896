// Says for each network device named (lo when none is) whether it is in
// /sys/class/net: "<name>: present" and its index, MTU and hardware type
// from its attribute files, or "<name>: missing <error>" and exit status 1.
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/string.h>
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
	static char ifindex[64], mtu[64];
	snprintf(path, sizeof(path), "/sys/class/net/%s/ifindex", name);
	memcpy(ifindex, file_first_line(path), 64);
	snprintf(path, sizeof(path), "/sys/class/net/%s/mtu", name);
	memcpy(mtu, file_first_line(path), 64);
	snprintf(path, sizeof(path), "/sys/class/net/%s/type", name);
	printf("%s: ifindex %s mtu %s type %s\n", name, ifindex, mtu, file_first_line(path));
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
