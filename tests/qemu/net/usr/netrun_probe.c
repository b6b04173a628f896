// What the network tests' /init must cope with, by its first argument:
// "args" prints the arguments it got and exits with 0, "exit N" exits with
// N, "hang" sleeps until it is killed.
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>

int main(int argc, char **argv)
{
	if (argc >= 2 && !strcmp(argv[1], "args")) {
		printf("netrun_probe: %d arguments:", argc - 2);
		for (int i = 2; i < argc; i++)
			printf(" %s", argv[i]);
		printf("\n");
		return 0;
	}
	if (argc == 3 && !strcmp(argv[1], "exit"))
		return argv[2][0] - '0';
	if (argc == 2 && !strcmp(argv[1], "hang")) {
		printf("netrun_probe: hanging\n");
		for (;;) {
			struct timespec ts = {1, 0};
			clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, NULL);
		}
	}
	printf("netrun_probe: what to do?\n");
	return 2;
}
