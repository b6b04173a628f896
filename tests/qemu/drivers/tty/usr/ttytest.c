// The console as a terminal, run as /init: it names its console line and
// speed, prompts and reads a line typed on the serial port (echoed by the
// line discipline), times out a non-canonical read, stops a background
// writer with SIGTTOU on a pseudo-terminal it controls, passes a line each
// way through a pseudo-terminal pair, reads the memory devices and the
// random generator, reads the board's model from /proc/device-tree and
// restarts the system.
#include <ulib/check.h>
#include <ulib/print.h>
#include <ulib/signal.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#include <ulib/reboot.h>

#define NR_OPEN 5
#define NR_MOUNT 21
#define NR_SETPGID 57
#define NR_SETSID 66
#define NR_REBOOT 88
#define NR_GETRANDOM 359

#define O_RDONLY 0x0
#define O_WRONLY 0x1
#define O_RDWR 0x2
#define O_NOCTTY 0x100

#define TCGETS 0x402c7413UL
#define TCSETS 0x802c7414UL
#define TIOCGDEV 0x40045432UL
#define TIOCGPTN 0x40045430UL
#define TIOCSPTLCK 0x80045431UL

#define ICANON 0x100
#define TOSTOP 0x400000
#define VMIN 5
#define VTIME 7

// The processor's terminal record: four mode words, the control characters,
// the discipline and the two speeds.
struct termios {
	uint32_t c_iflag, c_oflag, c_cflag, c_lflag;
	uint8_t c_cc[19];
	uint8_t c_line;
	uint32_t c_ispeed, c_ospeed;
};
_Static_assert(sizeof(struct termios) == 44, "termios layout");

static long sys_open(const char *path, int flags)
{
	return syscall(NR_OPEN, path, flags, 0);
}

// A pseudo-terminal pair: the master, and the unlocked slave opened with
// flags (without O_NOCTTY a session leader takes it as its terminal).
static int pty_pair(int *slave, unsigned int *index, int slave_flags)
{
	int zero = 0;
	int m = (int)sys_open("/dev/ptmx", O_RDWR | O_NOCTTY);
	if (m < 0)
		return m;
	char name[32];
	check("TIOCGPTN", ioctl(m, TIOCGPTN, index), 0);
	check("TIOCSPTLCK", ioctl(m, TIOCSPTLCK, &zero), 0);
	snprintf(name, sizeof(name), "/dev/pts/%u", *index);
	*slave = (int)sys_open(name, O_RDWR | slave_flags);
	check("open the slave", *slave >= 0, 1);
	return m;
}

static void on_sigttou(int sig)
{
	exit_group(sig);
}

// A session of its own with a pseudo-terminal as its terminal and TOSTOP
// set; a child in a background group that writes to it gets SIGTTOU.
static int background_writer(void)
{
	unsigned int index;
	int s;

	if (syscall(NR_SETSID) < 0)
		return 1;
	int m = pty_pair(&s, &index, 0);
	if (m < 0 || s < 0)
		return 2;
	struct termios t;
	if (ioctl(s, TCGETS, &t))
		return 3;
	t.c_lflag |= TOSTOP;
	if (ioctl(s, TCSETS, &t))
		return 4;
	pid_t child = fork();
	if (child == 0) {
		struct sigaction sa = {};
		sa.sa_handler = (unsigned long)on_sigttou;
		rt_sigaction(SIGTTOU, &sa, 0, 8);
		syscall(NR_SETPGID, 0, 0);
		write(s, "x", 1);
		exit_group(0);
	}
	int status = -1;
	wait4(child, &status, 0, 0);
	// The leader leaves quietly: its terminal's group (its own) gets SIGHUP.
	struct sigaction ign = {};
	ign.sa_handler = SIG_IGN;
	rt_sigaction(SIGHUP, &ign, 0, 8);
	close(s);
	close(m);
	return (status & 0x7f) == 0 && ((status >> 8) & 0xff) == SIGTTOU ? 0 : 5;
}

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	(void)envp;
	char buf[4096];
	struct termios t, saved;
	unsigned int dev = 0;

	check("mount /proc", syscall(NR_MOUNT, "proc", "/proc", "proc", 0, 0), 0);
	check("mount /dev/pts", syscall(NR_MOUNT, "devpts", "/dev/pts", "devpts", 0, 0), 0);
	// /proc/device-tree leads into sysfs.
	check("mount /sys", syscall(NR_MOUNT, "sysfs", "/sys", "sysfs", 0, 0), 0);

	// Descriptors 0-2 are the console the kernel opened for init.
	check("TIOCGDEV", ioctl(0, TIOCGDEV, &dev), 0);
	check("TCGETS", ioctl(0, TCGETS, &t), 0);
	printf("ttytest: console %u:%u speed %u\n", (dev & 0xfff00) >> 8, (dev & 0xff) | ((dev >> 12) & 0xfff00),
	       t.c_ospeed);

	// A line typed on the serial port, echoed as it comes and ended by the
	// carriage return that ICRNL makes a newline.
	write(1, "login: ", 7);
	long n = read(0, buf, 64);
	int len = n > 0 && buf[n - 1] == '\n' ? (int)n - 1 : (int)(n > 0 ? n : 0);
	buf[len] = '\0';
	printf("ttytest: read %ld %s\n", n, buf);

	// Non-canonical, no minimum, a tenth of a second: nothing typed reads 0.
	saved = t;
	t.c_lflag &= ~(uint32_t)ICANON;
	t.c_cc[VMIN] = 0;
	t.c_cc[VTIME] = 1;
	check("TCSETS raw", ioctl(0, TCSETS, &t), 0);
	printf("ttytest: vtime %ld\n", read(0, buf, sizeof(buf)));
	check("TCSETS back", ioctl(0, TCSETS, &saved), 0);

	pid_t leader = fork();
	if (leader == 0)
		exit_group(background_writer());
	int status = -1;
	wait4(leader, &status, 0, 0);
	if (status == 0)
		printf("ttytest: SIGTTOU\n");
	else
		printf("ttytest: background writer status %d\n", status);

	unsigned int index = ~0u;
	int s = -1;
	int m = pty_pair(&s, &index, O_NOCTTY);
	char ping[8] = {}, pong[8] = {};
	if (m >= 0 && s >= 0) {
		write(m, "ping\n", 5);
		read(s, ping, 4);
		write(s, "pong\n", 5);
		// The echo of "ping\n" comes back first, then the slave's line:
		// each ends "\r\n" (ONLCR), 12 bytes in all.
		long got = 0;
		char out[64] = {};
		while (got < 12 && (n = read(m, out + got, sizeof(out) - 1 - (size_t)got)) > 0)
			got += n;
		for (long i = 0; i + 4 <= got; i++)
			if (!memcmp(out + i, "pong", 4))
				memcpy(pong, out + i, 4);
		close(s);
		close(m);
	}
	printf("ttytest: pty %u %s %s\n", index, ping, pong);

	int null = (int)sys_open("/dev/null", O_RDONLY), zero = (int)sys_open("/dev/zero", O_RDONLY);
	int full = (int)sys_open("/dev/full", O_WRONLY);
	long nul_n = read(null, buf, 16), zero_n = read(zero, buf, 4096), full_n = write(full, "x", 1);
	long rnd = syscall(NR_GETRANDOM, buf, 32, 0);
	printf("ttytest: null %ld zero %ld full %ld getrandom %ld\n", nul_n, zero_n, full_n, rnd);

	int model = (int)sys_open("/proc/device-tree/model", O_RDONLY);
	n = model >= 0 ? read(model, buf, 128) : -1;
	buf[n > 0 ? n : 0] = '\0';
	printf("ttytest: model %s\n", buf);

	if (check_failed)
		printf("ttytest: FAILED\n");
	long err = syscall(NR_REBOOT, REBOOT_GUARD_1, REBOOT_GUARD_2A, REBOOT_CMD_RESTART, 0);
	printf("ttytest: reboot %ld\n", err);
	return 1;
}
