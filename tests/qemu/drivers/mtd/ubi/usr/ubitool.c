// The flash tool's UBI requests, one per run: "ubitool <command> ...".
// Nodes are made by hand in /tmp from the numbers sysfs shows ("ubi_ctrl",
// "ubiN", "ubiN_ID"). Known contents are byte i = (i * 7 + seed) & 0xff.
//   attach MTD                       "ubi: attached N"
//   detach N                         "ubi: detached N"
//   mkvol N NAME dynamic|static BYTES "ubi: volume NAME id ID"
//   rmvol N ID / rsvol N ID BYTES    "ubi: rmvol ID" / "ubi: rsvol ID BYTES"
//   rnvol N ID NAME                  "ubi: renamed ID to NAME"
//   name N ID                        "ubi: volume ID name NAME"
//   update N ID BYTES SEED           "ubivol: update ID BYTES ok"
//   leb-change N ID LNUM BYTES SEED  "ubivol: leb-change ID:LNUM ok"
//   read N ID BYTES SEED LABEL       "ubivol: LABEL ok" when the first BYTES match
// A failure prints "ubitool: FAIL ..." and exits 1.
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/types.h>

#define NR_OPEN 5
#define NR_UNLINK 10
#define NR_MKNODAT 288
#define AT_FDCWD (-100)
#define O_RDONLY 0
#define O_WRONLY 1
#define O_RDWR 2
#define S_IFCHR 0020000

// The UBI request codes carry the argument size in the bits above the low 16: 0x18 is 24 for the
// attach request, 0x98 is 152 for mkvol, 0x0c is 12 for rsvol, and 0x9110 without its top bit is
// 0x1110, or 4368, for rnvol. A struct whose size changes no longer fits its code.
#define UBI_CTRL_ATTACH 0x80186f40U
#define UBI_CTRL_DETACH 0x80046f41U
#define UBI_DEV_MKVOL 0x80986f00U
#define UBI_DEV_RMVOL 0x80046f01U
#define UBI_DEV_RSVOL 0x800c6f02U
#define UBI_DEV_RNVOL 0x91106f03U
#define UBI_VOL_UPDATE 0x80084f00U
#define UBI_VOL_LEB_CHANGE 0x80044f02U

// The padding is spelled out so that the layout has no hidden holes: 3 * 4 + 2 + 1 + 9 = 24 bytes.
struct attach_req {
	int32_t ubi_num, mtd_num, vid_hdr_offset;
	int16_t max_beb_per1024;
	int8_t disable_fm;
	int8_t padding[9];
};
struct mkvol_req {
	int32_t vol_id, alignment;
	int64_t bytes;
	int8_t vol_type;
	uint8_t flags;
	int16_t name_len;
	int8_t padding[4];
	char name[128];
};
// Packed, because the 8-byte member would otherwise round the struct up to 16 bytes on a 64-bit
// target, while the request takes 12.
struct rsvol_req {
	int64_t bytes;
	int32_t vol_id;
} __attribute__((packed));
// A 16-byte head and then 32 entries of 136 bytes each, 4368 in all. The request has this full
// size however few entries count covers.
struct rnvol_req {
	int32_t count;
	int8_t padding[12];
	struct {
		int32_t vol_id;
		int16_t name_len;
		int8_t padding[2];
		char name[128];
	} ents[32];
};
struct leb_change_req {
	int32_t lnum, bytes;
	int8_t dtype;
	int8_t padding[7];
};

_Static_assert(sizeof(struct attach_req) == 24, "attach request");
_Static_assert(sizeof(struct mkvol_req) == 152, "mkvol request");
_Static_assert(sizeof(struct rsvol_req) == 12, "rsvol request");
_Static_assert(sizeof(struct rnvol_req) == 4368, "rnvol request");
_Static_assert(sizeof(struct leb_change_req) == 16, "leb change request");

// Returns 1, the exit status, so that a command can report and leave in one statement.
static int fail(const char *what, long got)
{
	printf("ubitool: FAIL %s: %ld\n", what, got);
	return 1;
}

// Stops at the first character that is not a digit, which lets open_dev parse the major straight
// out of "major:minor". Text without digits gives 0.
static long number(const char *s)
{
	long n = 0, sign = 1;

	if (*s == '-') {
		sign = -1;
		s++;
	}
	while (*s >= '0' && *s <= '9')
		n = n * 10 + (*s++ - '0');
	return sign * n;
}

// Expects n to be zero or more. Digits come out lowest first and are copied back in reverse: 42 is
// stored as '2', '4' and written as "42". The do loop makes 0 come out as "0". No terminator is
// written; the caller adds it at the returned end.
static char *put_number(char *p, long n)
{
	char digits[24];
	int i = 0;

	do {
		digits[i++] = (char)('0' + n % 10);
		n /= 10;
	} while (n);
	while (i)
		*p++ = digits[--i];
	return p;
}

// Leaves out the terminator and returns the end of what it wrote, so calls nest and the innermost
// one writes first.
static char *put(char *p, const char *s)
{
	size_t n = strlen(s);
	memcpy(p, s, n);
	return p + n;
}

// "ubi_ctrl" (misc), "ubiN" or "ubiN_ID": the first line of a sysfs file of it.
static long sysfs_line(const char *dir, const char *file, char *text, size_t size)
{
	char path[96], *p = path;
	long fd, n;

	p = put(p, dir);
	*p++ = '/';
	p = put(p, file);
	*p = '\0';
	fd = syscall(NR_OPEN, (long)path, O_RDONLY, 0);
	if (fd < 0)
		return fd;
	// One byte is held back for the terminator. An empty file therefore gives an empty string and
	// still counts as success.
	n = read((int)fd, text, size - 1);
	close((int)fd);
	if (n < 0)
		return n;
	text[n] = '\0';
	// Ending the text at its first newline leaves just the first line for the caller.
	for (long i = 0; i < n; i++)
		if (text[i] == '\n')
			text[i] = '\0';
	return 0;
}

// Opens the node of a sysfs device, made afresh: majors are handed out at each attach.
static long open_dev(const char *sysdir, const char *node, int flags)
{
	char text[32];
	long err = sysfs_line(sysdir, "dev", text, sizeof(text));
	const char *colon;

	if (err) {
		fail(sysdir, err);
		return err;
	}
	colon = strchr(text, ':');
	if (!colon)
		return -22;
	// "250:3" becomes 250 << 8 | 3 = 64003. The minor has to stay below 256, or it would run into
	// the major's bits.
	long dev = (number(text) << 8) | number(colon + 1);
	// The result is ignored since the node may not exist yet. A node left by an earlier run would
	// make mknod fail, and could carry an outdated major.
	syscall(NR_UNLINK, (long)node);
	err = syscall(NR_MKNODAT, AT_FDCWD, (long)node, S_IFCHR | 0600, dev);
	if (err < 0)
		return err;
	return syscall(NR_OPEN, (long)node, flags, 0);
}

static long open_ubi(long ubi_num)
{
	char dir[48], node[32], *p;

	p = put_number(put(dir, "/sys/class/ubi/ubi"), ubi_num);
	*p = '\0';
	p = put_number(put(node, "/tmp/ubi"), ubi_num);
	*p = '\0';
	return open_dev(dir, node, O_RDONLY);
}

// For device 0 and volume 2 this reads /sys/class/ubi/ubi0_2/dev and opens /tmp/ubi0_2. Returns
// the descriptor or a negative error, as open_ubi does.
static long open_vol(long ubi_num, long vol_id, int flags)
{
	char dir[48], node[32], *p;

	p = put_number(put(put_number(put(dir, "/sys/class/ubi/ubi"), ubi_num), "_"), vol_id);
	*p = '\0';
	p = put_number(put(put_number(put(node, "/tmp/ubi"), ubi_num), "_"), vol_id);
	*p = '\0';
	return open_dev(dir, node, flags);
}

// Depends only on the offset and the seed, so writer and reader may cut the data into different
// chunks. With seed 5, byte 40 is 285 & 0xff = 29.
static unsigned char known(long i, long seed) { return (unsigned char)((i * 7 + seed) & 0xff); }

static unsigned char chunk[4096];

static int cmd_attach(char **argv)
{
	struct attach_req req;
	long fd = open_dev("/sys/class/misc/ubi_ctrl", "/tmp/ubi_ctrl", O_RDONLY), err;

	if (fd < 0)
		return fail("open ubi_ctrl", fd);
	memset(&req, 0, sizeof(req));
	// -1 leaves the choice of device number to UBI; the number printed below is read back from the
	// request after the ioctl.
	req.ubi_num = -1;
	req.mtd_num = (int32_t)number(argv[0]);
	err = ioctl((int)fd, UBI_CTRL_ATTACH, &req);
	close((int)fd);
	if (err)
		return fail("attach", err);
	printf("ubi: attached %d\n", req.ubi_num);
	return 0;
}

static int cmd_detach(char **argv)
{
	// Must be a 32-bit variable, because the request takes a pointer to 4 bytes.
	int32_t n = (int32_t)number(argv[0]);
	long fd = open_dev("/sys/class/misc/ubi_ctrl", "/tmp/ubi_ctrl", O_RDONLY), err;

	if (fd < 0)
		return fail("open ubi_ctrl", fd);
	err = ioctl((int)fd, UBI_CTRL_DETACH, &n);
	close((int)fd);
	if (err)
		return fail("detach", err);
	printf("ubi: detached %d\n", n);
	return 0;
}

static int cmd_mkvol(char **argv)
{
	struct mkvol_req req;
	long fd = open_ubi(number(argv[0])), err;

	if (fd < 0)
		return fail("open device", fd);
	memset(&req, 0, sizeof(req));
	// -1 asks for a free volume ID, which is read back from the request for the final message.
	req.vol_id = -1;
	req.alignment = 1;
	req.bytes = number(argv[3]);
	// strcmp gives 0 on a match, so "static" selects 4 and every other word selects 3, the dynamic
	// type.
	req.vol_type = (int8_t)(strcmp(argv[2], "static") ? 3 : 4);
	req.name_len = (int16_t)strlen(argv[1]);
	memcpy(req.name, argv[1], (size_t)req.name_len + 1);
	err = ioctl((int)fd, UBI_DEV_MKVOL, &req);
	close((int)fd);
	if (err)
		return fail("mkvol", err);
	printf("ubi: volume %s id %d\n", argv[1], req.vol_id);
	return 0;
}

static int cmd_rmvol(char **argv)
{
	int32_t id = (int32_t)number(argv[1]);
	long fd = open_ubi(number(argv[0])), err;

	if (fd < 0)
		return fail("open device", fd);
	err = ioctl((int)fd, UBI_DEV_RMVOL, &id);
	close((int)fd);
	if (err)
		return fail("rmvol", err);
	printf("ubi: rmvol %d\n", id);
	return 0;
}

static int cmd_rsvol(char **argv)
{
	// The size is the volume's new total, not an amount to add.
	struct rsvol_req req = {.bytes = number(argv[2]), .vol_id = (int32_t)number(argv[1])};
	long fd = open_ubi(number(argv[0])), err;

	if (fd < 0)
		return fail("open device", fd);
	err = ioctl((int)fd, UBI_DEV_RSVOL, &req);
	close((int)fd);
	if (err)
		return fail("rsvol", err);
	printf("ubi: rsvol %d %ld\n", req.vol_id, (long)req.bytes);
	return 0;
}

// Static storage keeps these 4368 bytes off the stack.
static struct rnvol_req rn;

static int cmd_rnvol(char **argv)
{
	long fd = open_ubi(number(argv[0])), err;

	if (fd < 0)
		return fail("open device", fd);
	memset(&rn, 0, sizeof(rn));
	// Only the first entry is filled in, and the count must agree with that.
	rn.count = 1;
	rn.ents[0].vol_id = (int32_t)number(argv[1]);
	rn.ents[0].name_len = (int16_t)strlen(argv[2]);
	memcpy(rn.ents[0].name, argv[2], (size_t)rn.ents[0].name_len + 1);
	err = ioctl((int)fd, UBI_DEV_RNVOL, &rn);
	close((int)fd);
	if (err)
		return fail("rnvol", err);
	printf("ubi: renamed %d to %s\n", rn.ents[0].vol_id, argv[2]);
	return 0;
}

static int cmd_name(char **argv)
{
	// Needs no device node, as the name comes from sysfs alone.
	char dir[48], text[140], *p;
	long err;

	p = put_number(put(put_number(put(dir, "/sys/class/ubi/ubi"), number(argv[0])), "_"), number(argv[1]));
	*p = '\0';
	err = sysfs_line(dir, "name", text, sizeof(text));
	if (err)
		return fail("name", err);
	printf("ubi: volume %ld name %s\n", number(argv[1]), text);
	return 0;
}

// Writes BYTES known bytes in chunks of 1000, so that LEBs are staged across writes.
static long write_known(long fd, long bytes, long seed)
{
	for (long at = 0; at < bytes;) {
		long len = bytes - at < 1000 ? bytes - at : 1000;
		// The offset at + i carries the pattern on across chunks: 2500 bytes go out as 1000, 1000
		// and 500.
		for (long i = 0; i < len; i++)
			chunk[i] = known(at + i, seed);
		long n = write((int)fd, chunk, (size_t)len);
		// A short write is not resumed but reported as -5, the I/O error; a negative result is
		// passed on unchanged.
		if (n != len)
			return n < 0 ? n : -5;
		at += len;
	}
	return 0;
}

static int cmd_update(char **argv)
{
	int64_t bytes = number(argv[2]);
	long fd = open_vol(number(argv[0]), number(argv[1]), O_RDWR), err;

	if (fd < 0)
		return fail("open volume", fd);
	// The length has to be announced before any data, and the writes that follow must add up to
	// it.
	err = ioctl((int)fd, UBI_VOL_UPDATE, &bytes);
	if (!err)
		err = write_known(fd, bytes, number(argv[3]));
	close((int)fd);
	if (err)
		return fail("update", err);
	printf("ubivol: update %ld %ld ok\n", number(argv[1]), (long)bytes);
	return 0;
}

static int cmd_leb_change(char **argv)
{
	struct leb_change_req req;
	long fd = open_vol(number(argv[0]), number(argv[1]), O_RDWR), err;

	if (fd < 0)
		return fail("open volume", fd);
	memset(&req, 0, sizeof(req));
	req.lnum = (int32_t)number(argv[2]);
	req.bytes = (int32_t)number(argv[3]);
	err = ioctl((int)fd, UBI_VOL_LEB_CHANGE, &req);
	// Data is written only once the change is accepted, and the descriptor is closed on both
	// outcomes before the error is reported.
	if (!err)
		err = write_known(fd, req.bytes, number(argv[4]));
	close((int)fd);
	if (err)
		return fail("leb-change", err);
	printf("ubivol: leb-change %ld:%d ok\n", number(argv[1]), req.lnum);
	return 0;
}

static int cmd_read(char **argv)
{
	long bytes = number(argv[2]), seed = number(argv[3]), at = 0, n;
	long fd = open_vol(number(argv[0]), number(argv[1]), O_RDONLY);

	if (fd < 0)
		return fail("open volume", fd);
	while (at < bytes) {
		long want = bytes - at < (long)sizeof(chunk) ? bytes - at : (long)sizeof(chunk);
		n = read((int)fd, chunk, (size_t)want);
		// End of file before BYTES bytes also fails, and is printed as "read: 0".
		if (n <= 0) {
			close((int)fd);
			return fail("read", n);
		}
		for (long i = 0; i < n; i++)
			if (chunk[i] != known(at + i, seed)) {
				close((int)fd);
				return fail("byte differs at", at + i);
			}
		// Advances by what was really read, so short reads are fine.
		at += n;
	}
	close((int)fd);
	printf("ubivol: %s ok\n", argv[4]);
	return 0;
}

static const struct {
	const char *name;
	// The exact number of words after the command. It must cover the highest index the handler
	// uses: cmd_read takes argv[4], hence 5.
	int args;
	int (*run)(char **argv);
} commands[] = {
	{"attach", 1, cmd_attach},     {"detach", 1, cmd_detach}, {"mkvol", 4, cmd_mkvol},
	{"rmvol", 2, cmd_rmvol},       {"rsvol", 3, cmd_rsvol},   {"rnvol", 3, cmd_rnvol},
	{"name", 2, cmd_name},         {"update", 4, cmd_update}, {"leb-change", 5, cmd_leb_change},
	{"read", 5, cmd_read},
};

int main(int argc, char **argv)
{
	if (argc < 2)
		return fail("no command", argc);
	for (size_t i = 0; i < sizeof(commands) / sizeof(commands[0]); i++)
		if (!strcmp(argv[1], commands[i].name)) {
			if (argc - 2 != commands[i].args)
				return fail(commands[i].name, argc - 2);
			// Handlers see their first argument as argv[0], with the program and command names
			// skipped.
			return commands[i].run(argv + 2);
		}
	return fail(argv[1], -1);
}
