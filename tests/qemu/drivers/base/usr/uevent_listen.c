// A device manager's view of uevents: the program listens on the uevent
// protocol (15, group 1), makes a bridge device appear through the bridge
// ioctl, and reads datagrams until the "add@" event of that device comes,
// then prints its first line and its variables.
#include <ulib/netlink.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/start.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NETLINK_KOBJECT_UEVENT 15
#define SIOCBRADDBR 0x89a0
#define SOCK_DGRAM 2
#define AF_INET 2
#define AF_NETLINK 16

static char buf[4096];

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	(void)envp;
	int fd = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT);
	struct netlink_sockaddr addr = {AF_NETLINK, 0, 0, 1};
	if (fd < 0 || bind(fd, (const struct sockaddr *)&addr, sizeof(addr))) {
		printf("uevent: no listener (%d)\n", fd);
		return 1;
	}
	int inet = socket(AF_INET, SOCK_DGRAM, 0);
	char name[16] = "uevbr0";
	long err = ioctl(inet, SIOCBRADDBR, name);
	printf("uevent: bridge uevbr0 made %ld\n", err);
	if (err)
		return 2;
	const char *want = "add@/devices/virtual/net/uevbr0";
	for (int i = 0; i < 32; i++) {
		long n = read(fd, buf, sizeof(buf) - 1);
		if (n <= 0)
			break;
		buf[n] = '\0';
		if (strcmp(buf, want) != 0)
			continue;
		printf("uevent: %s\n", buf);
		for (long at = (long)strlen(buf) + 1; at < n; at += (long)strlen(buf + at) + 1)
			printf("uevent: %s\n", buf + at);
		printf("uevent: ok\n");
		return 0;
	}
	printf("uevent: no add event for uevbr0\n");
	return 3;
}
