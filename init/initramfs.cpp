// The initial RAM file system: cpio archives ("newc" and its checksum
// variant) unpacked into the initial root, first the one built into the
// image, then the RAM disk the boot loader placed. The unpacker is a byte
// stream state machine, so input may come in pieces of any size.
#include <zelvo/initrd.h>
#include <zelvo/init.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/printk.h>
#include <zelvo/panic.h>
#include <zelvo/kstrtox.h>
#include <zelvo/ctype.h>
#include <zelvo/async.h>
#include <zelvo/umh.h>
#include <zelvo/decompress.h>
#include <zelvo/fs.h>
#include <zelvo/namei.h>
#include <zelvo/stat.h>
#include <zelvo/slab.h>
#include <zelvo/gfp.h>
#include <zelvo/mm.h>
#include <zelvo/memblock.h>
#include <zelvo/vmstat.h>
#include <zelvo/task_work.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/kernel.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <uapi/fcntl.h>
#include <uapi/stat.h>

unsigned long initrd_virt_start;
unsigned long initrd_virt_end;
int initrd_below_start_ok;

// The unpacking job's cookie; 0 while the unpacker has not been scheduled.
u64 initramfs_job_cookie;
// The unpacker's own domain, so that waiting for it waits for nothing else.
ASYNC_DOMAIN_EXCLUSIVE(initramfs_domain);

void wait_for_initramfs(void)
{
	if (!initramfs_job_cookie) {
		pr_warn_once("wait_for_initramfs() called before rootfs_initcalls\n");
		return;
	}
	async_synchronize_cookie_domain(initramfs_job_cookie + 1, &initramfs_domain);
}

// Set by "retain_initrd": the RAM disk's memory is kept after unpacking.
int retain_initrd_flag;

static int retain_initrd_param(char *str)
{
	if (*str)
		return 0;
	retain_initrd_flag = 1;
	return 1;
}
boot_switch(retain_initrd, retain_initrd_param);

// "initramfs_async=": whether the unpacker runs beside the initcalls.
bool initramfs_async_flag = true;

static int initramfs_async_setup(char *str)
{
	return kstrtobool(str, &initramfs_async_flag) ? 0 : 1;
}
boot_switch(initramfs_async, initramfs_async_setup);

/* ---- The archive format ---- */

#define CPIO_HEADER_SIZE 110
#define CPIO_PATH_MAX 4096
// Header plus name end on a multiple of 4: the name area's length.
#define N_ALIGN(len) ((((len) + 1) & ~3UL) + 2)

// Directory "dev", the console node 5:1 and directory "root", owned by 0:0.
static const char initramfs_builtin[512] =
	"07070100000001000041ED0000000000000000000000020000000000000000000000000000000000000000000000000000000400000000"
	"dev\0\0\0"
	"07070100000002000021800000000000000000000000010000000000000000000000000000000000000005000000010000000C00000000"
	"dev/console\0\0\0"
	"07070100000003000041C00000000000000000000000020000000000000000000000000000000000000000000000000000000500000000"
	"root\0\0"
	"07070100000000000000000000000000000000000000010000000000000000000000000000000000000000000000000000000B00000000"
	"TRAILER!!!\0\0\0\0";
static_assert(sizeof(initramfs_builtin) == 512);

/* ---- Unpacker state (one instance; not re-entrant) ---- */

enum cpio_state_value {
	CPIO_START,
	CPIO_COLLECT,
	CPIO_GOT_HEADER,
	CPIO_SKIP,
	CPIO_GOT_NAME,
	CPIO_COPY_FILE,
	CPIO_GOT_SYMLINK,
	CPIO_RESET,
};

static enum cpio_state_value cpio_state, cpio_next_state;
static const char *input_ptr;
static unsigned long input_left;
static u64 archive_offset, next_header_offset;

static char *collect_ptr;
static unsigned long collect_left;
static const char *collected_data;

static char *cpio_header_buf, *cpio_symlink_buf, *cpio_name_buf;

static unsigned long ino, nlink, body_len, dev_major, dev_minor, name_len, header_checksum;
static umode_t mode;
static uid_t uid;
static gid_t gid;
static unsigned int rdev;
static u8 checksum_present;

static struct file *entry_file;
static loff_t entry_file_pos;
static u32 data_checksum;

static const char *unpack_error;

struct link_entry {
	int ino, minor, major;
	umode_t mode;
	struct link_entry *next;
	char name[N_ALIGN(CPIO_PATH_MAX)];
};
static struct link_entry *link_hash_table[32];

// The first error of an unpack is the one reported.
static void cpio_error_set(const char *text)
{
	if (!unpack_error)
		unpack_error = text;
}

static void cpio_consume(unsigned long n)
{
	input_ptr += n;
	input_left -= n;
	archive_offset += n;
}

// n bytes into buf, then state next: straight from the input when it holds
// them all, else collected over as many pieces as it takes.
static void cpio_read_into(char *buf, unsigned long n, enum cpio_state_value next)
{
	if (input_left >= n) {
		collected_data = input_ptr;
		cpio_consume(n);
		cpio_state = next;
	} else {
		collect_ptr = buf;
		collected_data = buf;
		collect_left = n;
		cpio_next_state = next;
		cpio_state = CPIO_COLLECT;
	}
}

/* ---- Hard links ---- */

static int link_hash(int i, int maj, int min)
{
	unsigned long t = (unsigned long)i + (unsigned long)min + ((unsigned long)maj << 3);
	unsigned long h = t + (t >> 5);
	return (int)(h & 31);
}

static void link_table_free(void)
{
	for (auto &head : link_hash_table) {
		while (head) {
			struct link_entry *q = head;
			head = q->next;
			kfree(q);
		}
	}
}

static void initramfs_path_clean(const char *path, umode_t fmode)
{
	struct vfs_kstat st;

	if (init_stat(path, &st, AT_SYMLINK_NOFOLLOW))
		return;
	if ((st.mode ^ fmode) & S_IFMT) {
		if (S_ISDIR(st.mode))
			init_rmdir(path);
		else
			init_unlink(path);
	}
}

// 0: the first name of its inode (remembered), 1: linked to an earlier
// name, -1: the link failed.
static int cpio_maybe_link(const char *name)
{
	if (nlink < 2)
		return 0;
	struct link_entry **p = &link_hash_table[link_hash((int)ino, (int)dev_major, (int)dev_minor)];
	for (; *p; p = &(*p)->next) {
		struct link_entry *q = *p;
		if (q->ino != (int)ino || q->minor != (int)dev_minor || q->major != (int)dev_major)
			continue;
		if ((q->mode ^ mode) & S_IFMT)
			continue;
		// A later entry may have put something else at the first name (a
		// FIFO, a directory, a symbolic link): linking to it would write
		// this entry's data there. The entry's own name starts the file over.
		struct vfs_kstat st;
		if (init_stat(q->name, &st, AT_SYMLINK_NOFOLLOW) || ((st.mode ^ mode) & S_IFMT)) {
			strscpy(q->name, name, sizeof(q->name));
			return 0;
		}
		initramfs_path_clean(name, 0);
		return init_link(q->name, name) ? -1 : 1;
	}
	auto *q = (struct link_entry *)kmalloc(sizeof(struct link_entry), GFP_KERNEL);
	if (!q) {
		show_mem_info(0, nullptr, MAX_NR_ZONES - 1);
		panic("can't allocate link hash entry\n");
	}
	q->ino = (int)ino;
	q->minor = (int)dev_minor;
	q->major = (int)dev_major;
	q->mode = mode;
	q->next = nullptr;
	strscpy(q->name, name, sizeof(q->name));
	*p = q;
	return 0;
}

/* ---- Regular-file output ---- */

// Opens name for writing; the open creates and truncates as flags ask.
static struct file *initramfs_file_open(const char *name, int flags, umode_t fmode)
{
	return filp_open(name, flags, fmode);
}

static ssize_t cpio_write_all(struct file *file, const char *buf, size_t count, loff_t *pos)
{
	size_t written = 0;

	while (count) {
		ssize_t rv = kernel_write(file, buf, count, pos);
		if (rv < 0) {
			if (rv == -EINTR || rv == -EAGAIN)
				continue;
			return written ? (ssize_t)written : rv;
		}
		if (rv == 0)
			break;
		if (checksum_present) {
			for (ssize_t i = 0; i < rv; i++)
				data_checksum += (u8)buf[i];
		}
		buf += rv;
		written += (size_t)rv;
		count -= (size_t)rv;
	}
	return (ssize_t)written;
}

/* ---- The state machine ---- */

// Each field is at most 8 hexadecimal digits; conversion stops at the first
// other character. Headers are not secret: the character table decides.
static unsigned long cpio_field(const char *s)
{
	unsigned long v = 0;

	for (int i = 0; i < 8 && isxdigit(s[i]); i++)
		v = (v << 4) | (unsigned long)(s[i] <= '9' ? s[i] - '0' : _tolower(s[i]) - 'a' + 10);
	return v;
}

static void cpio_parse_header(const char *s)
{
	unsigned long parsed[13];

	for (int i = 0; i < 13; i++)
		parsed[i] = cpio_field(s + 6 + 8 * i);
	ino = parsed[0];
	mode = (umode_t)parsed[1];
	uid = (uid_t)parsed[2];
	gid = (gid_t)parsed[3];
	nlink = parsed[4];
	// parsed[5] is the modification time, which is not applied.
	body_len = parsed[6];
	dev_major = parsed[7];
	dev_minor = parsed[8];
	unsigned long rmaj = parsed[9], rmin = parsed[10];
	rdev = (unsigned int)((rmin & 0xff) | (rmaj << 8) | ((rmin & ~0xffUL) << 12));
	name_len = parsed[11];
	header_checksum = parsed[12];
}

static int cpio_do_start(void)
{
	cpio_read_into(cpio_header_buf, CPIO_HEADER_SIZE, CPIO_GOT_HEADER);
	return 0;
}

static int cpio_do_collect(void)
{
	unsigned long n = min(collect_left, input_left);

	memcpy(collect_ptr, input_ptr, n);
	collect_ptr += n;
	collect_left -= n;
	cpio_consume(n);
	if (collect_left)
		return 1;
	cpio_state = cpio_next_state;
	return 0;
}

static int cpio_do_header(void)
{
	if (!memcmp(collected_data, "070701", 6)) {
		checksum_present = 0;
	} else if (!memcmp(collected_data, "070702", 6)) {
		checksum_present = 1;
	} else {
		if (!memcmp(collected_data, "070707", 6))
			cpio_error_set("incorrect cpio method used: use -H newc option");
		else
			cpio_error_set("no cpio magic");
		return 1;
	}
	cpio_parse_header(collected_data);
	next_header_offset = (archive_offset + N_ALIGN(name_len) + body_len + 3) & ~3ULL;
	cpio_state = CPIO_SKIP;
	// A skipped entry ends at the next header, whatever an earlier
	// collection left as the state to go on with.
	cpio_next_state = CPIO_RESET;
	if (name_len == 0 || name_len > CPIO_PATH_MAX)
		return 0;
	if (S_ISLNK(mode)) {
		if (body_len > CPIO_PATH_MAX)
			return 0;
		collect_ptr = cpio_symlink_buf;
		collected_data = cpio_symlink_buf;
		collect_left = N_ALIGN(name_len) + body_len;
		cpio_next_state = CPIO_GOT_SYMLINK;
		cpio_state = CPIO_COLLECT;
		return 0;
	}
	if (S_ISREG(mode) || !body_len)
		cpio_read_into(cpio_name_buf, N_ALIGN(name_len), CPIO_GOT_NAME);
	return 0;
}

static int cpio_do_skip(void)
{
	if (archive_offset + input_left < next_header_offset) {
		cpio_consume(input_left);
		return 1;
	}
	cpio_consume((unsigned long)(next_header_offset - archive_offset));
	cpio_state = cpio_next_state;
	return 0;
}

static int cpio_do_reset(void)
{
	while (input_left && *input_ptr == 0)
		cpio_consume(1);
	if (input_left && (archive_offset & 3))
		cpio_error_set("broken padding");
	return 1;
}

static int cpio_do_name(void)
{
	cpio_state = CPIO_SKIP;
	cpio_next_state = CPIO_RESET;
	if (collected_data[name_len - 1] != 0) {
		pr_err("initramfs name without nulterm: %.*s\n", (int)name_len, collected_data);
		cpio_error_set("malformed archive");
		return 1;
	}
	const char *name = collected_data;
	if (!strcmp(name, "TRAILER!!!")) {
		link_table_free();
		return 0;
	}
	initramfs_path_clean(name, mode);
	if (S_ISREG(mode)) {
		int link_result = cpio_maybe_link(name);
		if (link_result >= 0) {
			int openflags = O_WRONLY | O_CREAT;
			if (link_result != 1)
				openflags |= O_TRUNC;
			entry_file = initramfs_file_open(name, openflags, mode);
			if (IS_ERR(entry_file))
				return 0;
			entry_file_pos = 0;
			data_checksum = 0;
			vfs_fchown(entry_file, uid, gid);
			vfs_fchmod(entry_file, mode);
			if (body_len)
				vfs_truncate(&entry_file->f_path, (loff_t)body_len);
			cpio_state = CPIO_COPY_FILE;
		}
	} else if (S_ISDIR(mode)) {
		init_mkdir(name, mode);
		init_chown(name, uid, gid, 0);
		init_chmod(name, mode);
	} else if (S_ISBLK(mode) || S_ISCHR(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) {
		if (cpio_maybe_link(name) == 0) {
			init_mknod(name, mode, rdev);
			init_chown(name, uid, gid, 0);
			init_chmod(name, mode);
		}
	}
	return 0;
}

static int cpio_do_copy(void)
{
	if (input_left >= body_len) {
		if (cpio_write_all(entry_file, input_ptr, body_len, &entry_file_pos) != (ssize_t)body_len)
			cpio_error_set("write error");
		fput(entry_file);
		entry_file = nullptr;
		if (checksum_present && data_checksum != (u32)header_checksum)
			cpio_error_set("bad data checksum");
		cpio_consume(body_len);
		cpio_state = CPIO_SKIP;
		return 0;
	}
	if (cpio_write_all(entry_file, input_ptr, input_left, &entry_file_pos) != (ssize_t)input_left)
		cpio_error_set("write error");
	body_len -= input_left;
	cpio_consume(input_left);
	return 1;
}

static int cpio_do_symlink(void)
{
	if (collected_data[name_len - 1] != 0) {
		pr_err("initramfs symlink without nulterm: %.*s\n", (int)name_len, collected_data);
		cpio_error_set("malformed archive");
		return 1;
	}
	// The collection is our own buffer, one byte longer than the longest body.
	cpio_symlink_buf[N_ALIGN(name_len) + body_len] = 0;
	const char *name = collected_data;
	initramfs_path_clean(name, 0);
	init_symlink(collected_data + N_ALIGN(name_len), name);
	init_chown(name, uid, gid, AT_SYMLINK_NOFOLLOW);
	cpio_state = CPIO_SKIP;
	cpio_next_state = CPIO_RESET;
	return 0;
}

static int (*const cpio_action_table[])(void) = {
	cpio_do_start,
	cpio_do_collect,
	cpio_do_header,
	cpio_do_skip,
	cpio_do_name,
	cpio_do_copy,
	cpio_do_symlink,
	cpio_do_reset,
};

// Runs the machine over buf until it stops; returns what it consumed.
static unsigned long cpio_write_buffer(const char *buf, unsigned long len)
{
	input_ptr = buf;
	input_left = len;
	while (!cpio_action_table[cpio_state]())
		;
	return len - input_left;
}

long cpio_flush(void *bufv, unsigned long len)
{
	const char *buf = (const char *)bufv;
	unsigned long origlen = len;

	if (unpack_error)
		return -1;
	while (1) {
		unsigned long written = cpio_write_buffer(buf, len);
		len -= written;
		buf += written;
		if (!len)
			break;
		if (*buf == '0')
			cpio_state = CPIO_START;
		else if (*buf == 0)
			cpio_state = CPIO_RESET;
		else
			cpio_error_set("junk within compressed archive");
		if (unpack_error)
			break;
	}
	return (long)origlen;
}

static void cpio_error_cb(char *x) { cpio_error_set(x); }

void initramfs_unpack_begin(void)
{
	cpio_header_buf = (char *)kmalloc(CPIO_HEADER_SIZE, GFP_KERNEL);
	cpio_symlink_buf = (char *)kmalloc(CPIO_PATH_MAX + N_ALIGN(CPIO_PATH_MAX) + 1, GFP_KERNEL);
	cpio_name_buf = (char *)kmalloc(N_ALIGN(CPIO_PATH_MAX), GFP_KERNEL);
	if (!cpio_header_buf || !cpio_symlink_buf || !cpio_name_buf) {
		show_mem_info(0, nullptr, MAX_NR_ZONES - 1);
		panic("can't allocate buffers\n");
	}
	archive_offset = 0;
	cpio_state = CPIO_START;
	unpack_error = nullptr;
}

const char *initramfs_unpack_end(void)
{
	// A file whose data never came is closed, not leaked.
	if (entry_file && cpio_state == CPIO_COPY_FILE)
		fput(entry_file);
	entry_file = nullptr;
	// Names of an archive that ended without its trailer are no names for
	// the next one, which may be unpacked into another tree.
	link_table_free();
	kfree(cpio_name_buf);
	kfree(cpio_symlink_buf);
	kfree(cpio_header_buf);
	cpio_name_buf = cpio_symlink_buf = cpio_header_buf = nullptr;
	return unpack_error;
}

const char *initramfs_unpack(const char *buf, unsigned long len)
{
	static char msg_buf[64];

	initramfs_unpack_begin();
	while (!unpack_error && len) {
		u64 saved_offset = archive_offset;
		long my_inptr = 0;

		if (*buf == '0' && !(archive_offset & 3)) {
			cpio_state = CPIO_START;
			unsigned long written = cpio_write_buffer(buf, len);
			buf += written;
			len -= written;
			continue;
		}
		if (!*buf) {
			buf++;
			len--;
			archive_offset++;
			continue;
		}
		archive_offset = 0;
		const char *compress_name;
		decompress_fn decompress = find_decompressor((const unsigned char *)buf, (long)len, &compress_name);
		if (decompress) {
			int res = decompress((unsigned char *)buf, (long)len, nullptr, cpio_flush, nullptr, &my_inptr,
					     cpio_error_cb);
			if (res)
				cpio_error_set("decompressor failed");
		} else if (compress_name) {
			if (!unpack_error) {
				snprintf(msg_buf, sizeof(msg_buf), "compression method %s not configured",
					 compress_name);
				unpack_error = msg_buf;
			}
		} else {
			cpio_error_set("invalid magic at start of compressed archive");
		}
		if (cpio_state != CPIO_RESET)
			cpio_error_set("junk at the end of compressed archive");
		archive_offset = saved_offset + (u64)my_inptr;
		buf += my_inptr;
		len -= (unsigned long)my_inptr;
	}
	return initramfs_unpack_end();
}

/* ---- The job ---- */

void initrd_memory_free(unsigned long start, unsigned long end)
{
	unsigned long aligned_start = ALIGN_DOWN(start, PAGE_SIZE);
	unsigned long aligned_end = ALIGN(end, PAGE_SIZE);

	memblock_free((void *)aligned_start, aligned_end - aligned_start);
	free_reserved_pages_range((void *)start, (void *)end, 0xcc, "initrd");
}

void initramfs_populate_job(void *unused, async_cookie_t cookie)
{
	const char *err = initramfs_unpack(initramfs_builtin, sizeof(initramfs_builtin));

	if (err) {
		show_mem_info(0, nullptr, MAX_NR_ZONES - 1);
		panic("%s", err);
	}
	if (initrd_virt_start) {
		pr_info("Unpacking initramfs...\n");
		err = initramfs_unpack((const char *)initrd_virt_start, initrd_virt_end - initrd_virt_start);
		if (err)
			printk(KERN_EMERG "Initramfs unpacking failed: %s\n", err);
		if (!retain_initrd_flag)
			initrd_memory_free(initrd_virt_start, initrd_virt_end);
	}
	initrd_virt_start = 0;
	initrd_virt_end = 0;
	// Every file the archives wrote is closed before the init thread looks.
	flush_delayed_fput();
	task_work_run_pending();
}

int initramfs_populate(void)
{
	initramfs_job_cookie = async_schedule_domain(initramfs_populate_job, nullptr, &initramfs_domain);
	usermodehelper_enable_boot();
	if (!initramfs_async_flag)
		wait_for_initramfs();
	return 0;
}
rootfs_initcall(initramfs_populate);
