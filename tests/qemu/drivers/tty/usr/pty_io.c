// A pseudo-terminal pair from user mode: /dev/ptmx gives a master whose
// slave opens under /dev/pts once unlocked; a line typed into the master
// with an erase in it is read edited from the slave, its echo comes back
// to the master with "\r\n", and closing the master hangs the slave up.
#include <ulib/print.h>
#include <ulib/start.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_OPEN 5
#define NR_IOCTL 54

#define O_RDWR 0x2
#define O_NOCTTY 0x100
#define TIOCGPTN 0x40045430UL
#define TIOCSPTLCK 0x80045431UL
#define TIOCSIG 0x80045436UL

static int failed;

static void check(const char *what, long got, long want)
{
	if (got != want) {
		printf("pty: %s gave %ld, not %ld\n", what, got, want);
		failed = 1;
	}
}

// Reads until want bytes came or a read ends short of them.
static int read_all(int fd, char *buf, int want)
{
	int got = 0;
	while (got < want) {
		long n = read(fd, buf + got, (size_t)(want - got));
		if (n <= 0)
			break;
		got += (int)n;
	}
	return got;
}

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	(void)envp;
	char name[32], buf[64];
	unsigned int index = ~0u;
	int zero = 0;

	int m = (int)syscall(NR_OPEN, "/dev/ptmx", O_RDWR | O_NOCTTY);
	check("open /dev/ptmx", m >= 0, 1);
	if (m < 0)
		return 1;
	check("TIOCGPTN", syscall(NR_IOCTL, m, TIOCGPTN, &index), 0);
	snprintf(name, sizeof(name), "/dev/pts/%u", index);
	printf("pty: slave %s\n", name);
	printf("pty: locked slave open %ld\n", syscall(NR_OPEN, name, O_RDWR | O_NOCTTY));
	check("TIOCSPTLCK", syscall(NR_IOCTL, m, TIOCSPTLCK, &zero), 0);
	printf("pty: TIOCSIG 9 %ld\n", syscall(NR_IOCTL, m, TIOCSIG, 9));
	int s = (int)syscall(NR_OPEN, name, O_RDWR | O_NOCTTY);
	check("open the slave", s >= 0, 1);
	if (s < 0)
		return 1;

	// Canonical mode on the slave: "ab", erase, "d", newline.
	check("write to the master", write(m, "ab\x7f" "d\n", 5), 5);
	long n = read(s, buf, sizeof(buf));
	if (n > 0 && buf[n - 1] == '\n')
		n--;
	buf[n > 0 ? n : 0] = '\0';
	printf("pty: read '%s'\n", buf);

	static const char echo[] = "ab\b \bd\r\n";
	int got = read_all(m, buf, (int)sizeof(echo) - 1);
	int same = got == (int)sizeof(echo) - 1 && !memcmp(buf, echo, sizeof(echo) - 1);
	printf("pty: echo %s\n", same ? "ok" : "WRONG");
	failed |= !same;

	check("write to the slave", write(s, "hi\n", 3), 3);
	got = read_all(m, buf, 4);
	same = got == 4 && !memcmp(buf, "hi\r\n", 4);
	printf("pty: slave output %s\n", same ? "ok" : "WRONG");
	failed |= !same;

	close(m);
	long r = read(s, buf, sizeof(buf));
	long w = write(s, "x", 1);
	printf("pty: after the master closed: read %ld, write %ld\n", r, w);
	close(s);
	printf("pty: %s\n", failed ? "FAILED" : "ok");
	return failed;
}
