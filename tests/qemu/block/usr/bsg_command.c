// A command through a bsg node, run as /init: the node of the transport
// queue "t0" is made from the "bsg" major of /proc/devices; a header with a
// 6-byte command and a 512-byte read comes back with its statuses, reply
// and residue, and the data is the transport's pattern (byte i is
// 13 i + 5, modulo 256). The second command's job fails: its error is the
// ioctl's result. The system restarts at the end.
#include <ulib/bsg.h>
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/reboot.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_OPEN 5
#define NR_MOUNT 21
#define NR_REBOOT 88
#define NR_MKNODAT 288
#define AT_FDCWD (-100)
#define O_RDWR 2
#define S_IFCHR 0020000

static char text[4096];
static unsigned char data[512];
static unsigned char reply[96];

// The major listed as "bsg" among the character devices, or 0.
static unsigned long bsg_major(void)
{
	if (file_read_text("/proc/devices", text, sizeof(text)) <= 0)
		return 0;
	for (const char *line = text; *line;) {
		const char *p = line;
		char name[16];
		if (!strncmp(line, "Block devices:", 14))
			return 0;
		unsigned long major = text_number(&p);
		text_word(&p, name, sizeof(name));
		if (major && !strcmp(name, "bsg"))
			return major;
		while (*line && *line != '\n')
			line++;
		if (*line)
			line++;
	}
	return 0;
}

static long command(int fd, struct bsg_io_header *h)
{
	static const unsigned char cdb[6] = { 0x12, 0, 0, 0, 0x60, 0 };
	memset(h, 0, sizeof(*h));
	h->guard = BSG_GUARD;
	h->protocol = BSG_PROTOCOL_SCSI;
	h->subprotocol = BSG_SUB_PROTOCOL_SCSI_TRANSPORT;
	h->request_len = sizeof(cdb);
	h->request = (unsigned long)cdb;
	h->max_response_len = sizeof(reply);
	h->response = (unsigned long)reply;
	h->din_xfer_len = sizeof(data);
	h->din_xferp = (unsigned long)data;
	return ioctl(fd, BSG_IOCTL_IO, h);
}

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	(void)envp;
	struct bsg_io_header h;

	if (syscall(NR_MOUNT, "proc", "/proc", "proc", 0, 0)) {
		printf("bsg: no /proc\n");
		goto out;
	}
	unsigned long major = bsg_major();
	if (!major || syscall(NR_MKNODAT, AT_FDCWD, (long)"/dev/bsg-t0", S_IFCHR | 0600, (long)(major << 8))) {
		printf("bsg: no node (major %lu)\n", major);
		goto out;
	}
	int fd = (int)syscall(NR_OPEN, "/dev/bsg-t0", O_RDWR, 0);
	if (fd < 0) {
		printf("bsg: open %d\n", fd);
		goto out;
	}
	long ret = command(fd, &h);
	if (ret) {
		printf("bsg: %ld\n", ret);
		goto out;
	}
	int ok = 1;
	for (unsigned int i = 0; i < sizeof(data); i++)
		if (data[i] != (unsigned char)(i * 13 + 5))
			ok = 0;
	printf("bsg: status %u %u info %u reply %u resid %d data %s\n", h.device_status, h.transport_status, h.info,
	       h.response_len, h.din_resid, ok ? "ok" : "bad");
	printf("bsg: %ld\n", command(fd, &h));
	close(fd);
out:
	syscall(NR_REBOOT, REBOOT_GUARD_1, REBOOT_GUARD_2A, REBOOT_CMD_RESTART, 0);
	return 1;
}
