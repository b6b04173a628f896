// Reads its mount namespace's link in /proc and compares it with the
// text the image gave as its first argument (the boot namespace's); then
// opens the link, which lands on the namespace's file, and asks that file
// for its kind. Exits 0 when all of it held.
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define O_RDONLY 0
#define NS_GET_NSTYPE 0x2000b703
#define CLONE_NEWNS 0x00020000

int main(int argc, char **argv)
{
	static char link[64];
	long err, n, fd, type;
	int ok;

	if (argc < 2) {
		printf("nsfs: no namespace to compare with\n");
		return 2;
	}
	syscall(39, "/proc", 0555);
	err = syscall(21, "proc", "/proc", "proc", 0, 0);
	printf("nsfs: mount proc %ld\n", err);
	n = readlink("/proc/self/ns/mnt", link, sizeof(link) - 1);
	if (n < 0) {
		printf("nsfs: readlink /proc/self/ns/mnt %ld\n", n);
		return 1;
	}
	link[n] = '\0';
	ok = !strcmp(link, argv[1]);
	printf("nsfs: /proc/self/ns/mnt -> %s, boot namespace %s: %s\n", link, argv[1], ok ? "same" : "DIFFERENT");
	fd = syscall(5, "/proc/self/ns/mnt", O_RDONLY, 0);
	type = fd < 0 ? fd : syscall(54, fd, NS_GET_NSTYPE, 0);
	printf("nsfs: open %s, NS_GET_NSTYPE 0x%lx\n", fd < 0 ? "failed" : "ok", type);
	ok = ok && type == CLONE_NEWNS;
	if (fd >= 0)
		close((int)fd);
	return ok ? 0 : 1;
}
