// Prints the working directory as getcwd gives it, then asks again with a
// buffer one byte short, which must fail with ERANGE. Exit status 0 when
// both behaved.
#include <ulib/errno.h>
#include <ulib/print.h>
#include <ulib/syscalls.h>

int main(void)
{
	char buf[256];
	long n = getcwd(buf, sizeof(buf));

	if (n <= 0) {
		printf("getcwd: failed %ld\n", n);
		return 1;
	}
	printf("getcwd: \"%s\", %ld bytes\n", buf, n);
	long short_result = getcwd(buf, (size_t)n - 1);
	printf("getcwd: with %ld bytes of room -> %ld\n", n - 1, short_result);
	return short_result == -ERANGE ? 0 : 1;
}
