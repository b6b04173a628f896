/*
 * UBI's messages, assertion reports, field-by-field dumps of headers and
 * records, the emulated faults and power cuts that test the upper layers,
 * and the per-device debugfs switches that turn checks and emulations on.
 */
#include "ubi.h"

#include <zelvo/debugfs.h>
#include <zelvo/dump_stack.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/hexdump.h>
#include <zelvo/kstrtox.h>
#include <zelvo/minmax.h>
#include <zelvo/printk.h>
#include <zelvo/random.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <zelvo/vmalloc.h>
#include <zelvo/byteorder.h>

/* ---- Messages ---- */

void ubi_msg(const struct ubi_device *ubi, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	// The %pV conversion expands the caller's format and arguments inside this one printk, so the
	// line comes out whole. vaf only points at args, which is why va_end has to wait until after
	// the call.
	pr_notice("ubi%d: %pV\n", ubi->ubi_num, &vaf);
	va_end(args);
}

/* fmt_level is the level and the text before the function's name. */
static void ubi_print_from(const char *fmt_level, const struct ubi_device *ubi, const char *func, const char *fmt,
			   va_list *args)
{
	struct va_format vaf = {fmt, args};
	// The format is not a literal here, so its conversions must match these arguments in order: %d
	// for the device number, %s for the function, %pV for the message. Both callers build it by
	// joining a KERN_ level to such a string.
	printk(fmt_level, ubi->ubi_num, func, &vaf);
}

void ubi_warn_from(const struct ubi_device *ubi, const char *func, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	ubi_print_from(KERN_WARNING "ubi%d warning: %s: %pV\n", ubi, func, fmt, &args);
	va_end(args);
}

void ubi_err_from(const struct ubi_device *ubi, const char *func, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	ubi_print_from(KERN_ERR "ubi%d error: %s: %pV\n", ubi, func, fmt, &args);
	va_end(args);
}

// Prints the place and the current task, then the call trace, and returns: execution goes on after
// a failed assertion.
void ubi_assert_failed(const char *func, unsigned int line)
{
	pr_crit("UBI assert failed in %s at %u (pid %d)\n", func, line, task_pid_nr(current));
	dump_stack();
}

/* ---- Dumps ---- */

void ubi_hex_dump(const void *buf, size_t len)
{
	// Rows of 32 single bytes, with offsets and an ASCII column. They go out at debug level while
	// the field dumps use pr_err, so a console that shows the fields may leave out the hex.
	print_hex_dump(KERN_DEBUG, "", HEXDUMP_PREFIX_OFFSET, 32, 1, buf, len, true);
}

// The multi-byte fields are big-endian and are converted before printing; the hex dump that
// follows shows the same header as raw bytes, for when the fields make no sense.
void dump_ec_hdr(const struct ubi_ec_hdr *ec_hdr)
{
	pr_err("Erase counter header dump:\n");
	pr_err("\tmagic          %#08x\n", be32_to_cpu(ec_hdr->magic));
	pr_err("\tversion        %d\n", (int)ec_hdr->version);
	pr_err("\tec             %llu\n", (unsigned long long)be64_to_cpu(ec_hdr->ec));
	pr_err("\tvid_hdr_offset %d\n", (int)be32_to_cpu(ec_hdr->vid_hdr_offset));
	pr_err("\tdata_offset    %d\n", (int)be32_to_cpu(ec_hdr->data_offset));
	pr_err("\timage_seq      %d\n", (int)be32_to_cpu(ec_hdr->image_seq));
	pr_err("\thdr_crc        %#08x\n", be32_to_cpu(ec_hdr->hdr_crc));
	pr_err("erase counter header hexdump:\n");
	ubi_hex_dump(ec_hdr, UBI_EC_HDR_SIZE);
}

void dump_vid_hdr(const struct ubi_vid_hdr *vid_hdr)
{
	pr_err("Volume identifier header dump:\n");
	pr_err("\tmagic     %08x\n", be32_to_cpu(vid_hdr->magic));
	pr_err("\tversion   %d\n", (int)vid_hdr->version);
	pr_err("\tvol_type  %d\n", (int)vid_hdr->vol_type);
	pr_err("\tcopy_flag %d\n", (int)vid_hdr->copy_flag);
	pr_err("\tcompat    %d\n", (int)vid_hdr->compat);
	pr_err("\tvol_id    %d\n", (int)be32_to_cpu(vid_hdr->vol_id));
	pr_err("\tlnum      %d\n", (int)be32_to_cpu(vid_hdr->lnum));
	pr_err("\tdata_size %d\n", (int)be32_to_cpu(vid_hdr->data_size));
	pr_err("\tused_ebs  %d\n", (int)be32_to_cpu(vid_hdr->used_ebs));
	pr_err("\tdata_pad  %d\n", (int)be32_to_cpu(vid_hdr->data_pad));
	pr_err("\tsqnum     %llu\n", (unsigned long long)be64_to_cpu(vid_hdr->sqnum));
	pr_err("\thdr_crc   %08x\n", be32_to_cpu(vid_hdr->hdr_crc));
	pr_err("Volume identifier header hexdump:\n");
	ubi_hex_dump(vid_hdr, UBI_VID_HDR_SIZE);
}

/* A record that disagrees with itself gets no unbounded string read. */
static void dump_name(const char *name, int name_len)
{
	// The range check comes first and bounds the read to name_len + 1 bytes. Equality then proves
	// that the terminator sits exactly at name[name_len]: with name_len 4, "root" gives 4 and
	// passes, a name with no terminator in its first 5 bytes gives 5 and fails, and one that ends
	// after 2 characters gives 2 and fails.
	if (name_len >= 0 && name_len <= UBI_VOL_NAME_MAX && strnlen(name, (size_t)name_len + 1) == (size_t)name_len)
		pr_err("\tname            %s\n", name);
	else
		pr_err("\t1st 5 characters of name: %c%c%c%c%c\n", name[0], name[1], name[2], name[3], name[4]);
}

void dump_vol_info(const struct ubi_volume *vol)
{
	pr_err("Volume information dump:\n");
	pr_err("\tvol_id          %d\n", vol->vol_id);
	pr_err("\treserved_pebs   %d\n", vol->reserved_pebs);
	pr_err("\talignment       %d\n", vol->alignment);
	pr_err("\tdata_pad        %d\n", vol->data_pad);
	pr_err("\tvol_type        %d\n", vol->vol_type);
	pr_err("\tname_len        %d\n", vol->name_len);
	pr_err("\tusable_leb_size %d\n", vol->usable_leb_size);
	pr_err("\tused_ebs        %d\n", vol->used_ebs);
	pr_err("\tused_bytes      %lld\n", vol->used_bytes);
	pr_err("\tlast_eb_bytes   %d\n", vol->last_eb_bytes);
	pr_err("\tcorrupted       %d\n", (int)vol->corrupted);
	pr_err("\tupd_marker      %d\n", (int)vol->upd_marker);
	pr_err("\tskip_check      %d\n", (int)vol->skip_check);
	dump_name(vol->name, vol->name_len);
}

// verify_mkvol_req calls this for a request it has refused, so any field may be out of range and
// is printed as it came.
void dump_mkvol_req(const struct ubi_mkvol_req *req)
{
	char nm[17];

	pr_err("Volume creation request dump:\n");
	pr_err("\tvol_id    %d\n", req->vol_id);
	pr_err("\talignment %d\n", req->alignment);
	pr_err("\tbytes     %lld\n", (long long)req->bytes);
	pr_err("\tvol_type  %d\n", req->vol_type);
	pr_err("\tname_len  %d\n", req->name_len);
	/* The name may lack its end: only its start is shown. */
	memcpy(nm, req->name, 16);
	// Ends the string when the name fills all 16 bytes; a shorter name stops at its own
	// terminator.
	nm[16] = '\0';
	pr_err("\t1st 16 characters of name: %s\n", nm);
}

void dump_vtbl_record(const struct ubi_vtbl_record *r, int idx)
{
	// Widened from 16 bits, so it cannot be negative but can be far above the name limit;
	// dump_name checks it before reading.
	int name_len = be16_to_cpu(r->name_len);
	const char *name = (const char *)r->name;

	pr_err("Volume table record %d dump:\n", idx);
	pr_err("\treserved_pebs   %d\n", (int)be32_to_cpu(r->reserved_pebs));
	pr_err("\talignment       %d\n", (int)be32_to_cpu(r->alignment));
	pr_err("\tdata_pad        %d\n", (int)be32_to_cpu(r->data_pad));
	pr_err("\tvol_type        %d\n", (int)r->vol_type);
	pr_err("\tupd_marker      %d\n", (int)r->upd_marker);
	pr_err("\tname_len        %d\n", name_len);
	// A record without a name ends its dump here, before the crc line.
	if (!name[0]) {
		pr_err("\tname            NULL\n");
		return;
	}
	dump_name(name, name_len);
	pr_err("\tcrc             %#08x\n", be32_to_cpu(r->crc));
}

void dump_attach_volume(const struct ubi_attach_volume *av)
{
	pr_err("Volume attaching information dump:\n");
	pr_err("\tvol_id         %d\n", av->vol_id);
	pr_err("\thighest_lnum   %d\n", av->highest_lnum);
	pr_err("\tleb_count      %d\n", av->leb_count);
	pr_err("\tcompat         %d\n", av->compat);
	pr_err("\tvol_type       %d\n", av->vol_type);
	pr_err("\tused_ebs       %d\n", av->used_ebs);
	pr_err("\tlast_data_size %d\n", av->last_data_size);
	pr_err("\tdata_pad       %d\n", av->data_pad);
}

void dump_attach_peb(const struct ubi_aeb *aeb, int kind)
{
	pr_err("eraseblock attaching information dump:\n");
	pr_err("\tec       %d\n", aeb->ec);
	pr_err("\tpnum     %d\n", aeb->pnum);
	// Only kind 0 has its LEB number, scrub flag and sequence number printed; for other kinds the
	// erase counter and PEB number are all that is shown.
	if (kind == 0) {
		pr_err("\tlnum     %d\n", aeb->lnum);
		pr_err("\tscrub    %d\n", (int)aeb->scrub);
		pr_err("\tsqnum    %llu\n", aeb->sqnum);
	}
}

void dump_flash_range(struct ubi_device *ubi, int pnum, int offset, int len)
{
	int err;
	size_t read;
	u8 *buf = ubi_read_copy(ubi, pnum, offset, len, &err, &read);
	if (!buf)
		return;
	// A buffer can come back together with an error. The contents are then not dumped, but the
	// buffer is still freed below.
	if (err) {
		ubi_err(ubi, "err %d while reading %d bytes from PEB %d:%d, read %zd bytes", err, len, pnum, offset,
			read);
	} else {
		ubi_msg(ubi, "dumping %d bytes of data from PEB %d, offset %d", len, pnum, offset);
		ubi_hex_dump(buf, (size_t)len);
	}
	vfree(buf);
}

/* ---- Emulated faults ---- */

bool ubi_dbg_is_bitflip(const struct ubi_device *ubi)
{
	// The draw is from 0 to 199 and only 0 counts, so about one call in 200 reports a bitflip.
	// With the switch off no random number is drawn.
	return ubi->dbg.tst_emulate_bitflips && !get_random_u32_below(200);
}

bool ubi_dbg_is_write_failure(const struct ubi_device *ubi)
{
	return ubi->dbg.tst_emulate_io_failures && !get_random_u32_below(500);
}

// Shares its switch with the write failures, but strikes about once in 400 calls instead of once
// in 500.
bool ubi_dbg_is_erase_failure(const struct ubi_device *ubi)
{
	return ubi->dbg.tst_emulate_io_failures && !get_random_u32_below(400);
}

// Counts down over the calls whose kind is enabled and returns 1 when the cut falls due. The call
// that finds the counter at 0 only arms it: with min and max both 3, the first call sets 3, the
// next two leave 2 and 1, and the fourth reaches 0 and cuts. The counter is then 0 again, so the
// next matching call arms a new countdown.
int power_cut_due(struct ubi_device *ubi, unsigned int kind)
{
	struct ubi_debug_switches *d = &ubi->dbg;

	// kind is a bit mask; a call of a kind that is not enabled leaves the counter alone.
	if (!(d->tst_emulate_power_cut & kind))
		return 0;
	if (d->power_cut_counter == 0) {
		d->power_cut_counter = d->tst_emulate_power_cut_min;
		// The upper bound is exclusive: min 10 and max 20 give 10 to 19. A max not above min gives
		// exactly min, and if that is 0 the counter stays 0 and no cut comes.
		if (d->tst_emulate_power_cut_max > d->tst_emulate_power_cut_min)
			d->power_cut_counter +=
				get_random_u32_below(d->tst_emulate_power_cut_max - d->tst_emulate_power_cut_min);
		return 0;
	}
	if (--d->power_cut_counter)
		return 0;
	ubi_msg(ubi, "XXXXXXXXXXXXXXX emulating a power cut XXXXXXXXXXXXXXXX");
	ubi_set_ro_mode(ubi);
	return 1;
}

/* ---- debugfs ---- */

static struct dentry *dfs_rootdir;

int dbgfs_root_create(void)
{
	dfs_rootdir = debugfs_create_dir("ubi", nullptr);
	// Failure may arrive as an error pointer or as null; null carries no code, so -ENODEV stands
	// in for it.
	if (IS_ERR_OR_NULL(dfs_rootdir)) {
		int err = dfs_rootdir ? (int)PTR_ERR(dfs_rootdir) : -ENODEV;
		pr_err("UBI error: cannot create \"ubi\" debugfs directory, error %d\n", err);
		// The error pointer is not kept, so dfs_rootdir holds either a real directory or null.
		dfs_rootdir = nullptr;
		return err;
	}
	return 0;
}

/* The device number the file was made for. */
static int dfs_ubi_num(struct file *file) { return (int)(unsigned long)file_inode(file)->i_fs_private; }

/* The one-bit switch a file stands for, read through a getter and a setter. */
struct dfs_bit {
	// Which member of the device's switches holds this file's dentry. Being a pointer to member,
	// one table serves all devices.
	struct dentry *ubi_debug_switches::*entry;
	// C++ has no pointer to a bit-field member, so the value is reached through functions.
	bool (*get)(const struct ubi_debug_switches *d);
	void (*set)(struct ubi_debug_switches *d, bool val);
};

// The lambdas capture nothing and so convert to plain function pointers. The switch comes first
// and its dentry member second; a mismatched pair would still compile and make a file control the
// wrong switch.
#define DFS_BIT(field, dent)                                                                        \
	{&ubi_debug_switches::dent, [](const struct ubi_debug_switches *d) -> bool { return d->field; }, \
	 [](struct ubi_debug_switches *d, bool v) { d->field = v; }}

// A new one-bit switch needs a row here and a file created in dbgfs_dev_create whose dentry is
// stored in the same member. Without the row, reading or writing the file gives -EINVAL.
static const struct dfs_bit dfs_bits[] = {
	DFS_BIT(chk_gen, dfs_chk_gen),
	DFS_BIT(chk_io, dfs_chk_io),
	DFS_BIT(chk_fastmap, dfs_chk_fastmap),
	DFS_BIT(tst_disable_bgt, dfs_disable_bgt),
	DFS_BIT(tst_emulate_bitflips, dfs_emulate_bitflips),
	DFS_BIT(tst_emulate_io_failures, dfs_emulate_io_failures),
};

// Returns null for a file that is not a one-bit switch, such as the power cut settings, which the
// callers handle themselves.
static const struct dfs_bit *dfs_bit_of(const struct ubi_debug_switches *d, const struct dentry *dent)
{
	for (const auto &b : dfs_bits)
		if (d->*b.entry == dent)
			return &b;
	return nullptr;
}

static ssize_t dfs_file_read(struct file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
	struct dentry *dent = file->f_path.dentry;
	// The device is looked up by number on every access, so a file left open after the device is
	// gone gets -ENODEV. The reference taken here is dropped at out.
	struct ubi_device *ubi = ubi_get_device(dfs_ubi_num(file));
	char buf[16];
	ssize_t ret;

	if (!ubi)
		return -ENODEV;
	struct ubi_debug_switches *d = &ubi->dbg;
	const struct dfs_bit *bit = dfs_bit_of(d, dent);
	if (bit)
		snprintf(buf, sizeof(buf), "%c\n", bit->get(d) ? '1' : '0');
	else if (dent == d->dfs_emulate_power_cut)
		snprintf(buf, sizeof(buf), "%u\n", (unsigned int)d->tst_emulate_power_cut);
	else if (dent == d->dfs_power_cut_min)
		snprintf(buf, sizeof(buf), "%u\n", d->tst_emulate_power_cut_min);
	else if (dent == d->dfs_power_cut_max)
		snprintf(buf, sizeof(buf), "%u\n", d->tst_emulate_power_cut_max);
	else {
		ret = -EINVAL;
		goto out;
	}
	// Serves the text from *ppos and advances it, so a reader that has taken it all gets 0, the
	// end of file, on its next call.
	ret = simple_read_from_buffer(user_buf, count, ppos, buf, strlen(buf));
out:
	ubi_put_device(ubi);
	return ret;
}

static ssize_t dfs_file_write(struct file *file, const char __user *user_buf, size_t count, loff_t *ppos)
{
	struct dentry *dent = file->f_path.dentry;
	struct ubi_device *ubi = ubi_get_device(dfs_ubi_num(file));
	char buf[8];
	ssize_t ret = (ssize_t)count;

	if (!ubi)
		return -ENODEV;
	struct ubi_debug_switches *d = &ubi->dbg;
	// One byte is kept for the terminator, so at most seven characters are looked at. An empty
	// write leaves an empty string, which each branch below refuses with -EINVAL.
	size_t len = min(count, sizeof(buf) - 1);
	if (copy_from_user(buf, user_buf, len)) {
		ret = -EFAULT;
		goto out;
	}
	buf[len] = '\0';

	if (dent == d->dfs_emulate_power_cut) {
		int val;
		// Base 0 accepts decimal, 0x hexadecimal and leading-zero octal, and one trailing newline
		// is allowed. Only the two lowest bits are stored, so writing 7 stores 3.
		if (kstrtoint(buf, 0, &val))
			ret = -EINVAL;
		else
			d->tst_emulate_power_cut = (unsigned int)val & 3;
	} else if (dent == d->dfs_power_cut_min || dent == d->dfs_power_cut_max) {
		// New limits take effect when power_cut_due next arms its counter; a countdown already
		// running keeps its length.
		unsigned int val;
		if (kstrtouint(buf, 0, &val))
			ret = -EINVAL;
		else if (dent == d->dfs_power_cut_min)
			d->tst_emulate_power_cut_min = val;
		else
			d->tst_emulate_power_cut_max = val;
	} else if (const struct dfs_bit *bit = dfs_bit_of(d, dent)) {
		// Only the first character decides, so the newline that echo adds does no harm.
		if (buf[0] == '1' || buf[0] == '0')
			bit->set(d, buf[0] == '1');
		else
			ret = -EINVAL;
	} else {
		ret = -EINVAL;
	}
out:
	ubi_put_device(ubi);
	return ret;
}

static const struct file_operations dfs_fops = {
	.llseek = default_llseek,
	.read = dfs_file_read,
	.write = dfs_file_write,
	.open = simple_open,
};

/* detailed_erase_block_info: one line per good PEB that has an erase counter. */
static void *eraseblk_count_seq_start(struct seq_file *s, loff_t *pos)
{
	const struct ubi_device *ubi = (const struct ubi_device *)s->private_;
	// The iterator is the position itself, and the position is the PEB number; show reads it back
	// through the same pointer.
	return *pos < ubi->peb_count ? pos : nullptr;
}

static void *eraseblk_count_seq_next(struct seq_file *s, void *v, loff_t *pos)
{
	const struct ubi_device *ubi = (const struct ubi_device *)s->private_;
	// The position must move even at the end, since seq_file uses it to know where the next read
	// resumes.
	++*pos;
	return *pos < ubi->peb_count ? pos : nullptr;
}

// start takes no lock and allocates nothing, so there is nothing to release.
static void eraseblk_count_seq_stop(struct seq_file *s, void *v) {}

static int eraseblk_count_seq_show(struct seq_file *s, void *iter)
{
	struct ubi_device *ubi = (struct ubi_device *)s->private_;
	int pnum = (int)*(loff_t *)iter;
	int ec = -1;

	// Printed before the bad-block check, so the heading appears even when PEB 0 is bad.
	if (pnum == 0)
		seq_puts(s, "physical_block_number\terase_count\n");
	int err = ubi_io_is_bad(ubi, pnum);
	// A negative result is an error and ends the listing; a positive one means a bad PEB, which is
	// passed over without a line.
	if (err)
		return err < 0 ? err : 0;
	// The lock covers both the test of the entry and the copy of its counter, so the entry cannot
	// be replaced between them by code holding the same lock. Printing works on the copy, after
	// the unlock.
	spin_lock(&ubi->wl_guard);
	if (ubi->peb_entries && ubi->peb_entries[pnum])
		ec = ubi->peb_entries[pnum]->ec;
	spin_unlock(&ubi->wl_guard);
	if (ec < 0)
		return 0;
	seq_printf(s, "%-22d\t%-11d\n", pnum, ec);
	return 0;
}

static const struct seq_operations eraseblk_count_seq_ops = {
	.start = eraseblk_count_seq_start,
	.stop = eraseblk_count_seq_stop,
	.next = eraseblk_count_seq_next,
	.show = eraseblk_count_seq_show,
};

// The reference taken here is held until eraseblk_count_release, so the device stays valid for the
// whole time the file is open, unlike the switch files, which hold one per access.
static int eraseblk_count_open(struct inode *inode, struct file *f)
{
	struct ubi_device *ubi = ubi_get_device((int)(unsigned long)inode->i_fs_private);
	if (!ubi)
		return -ENODEV;
	int err = seq_open(f, &eraseblk_count_seq_ops);
	if (err) {
		ubi_put_device(ubi);
		return err;
	}
	((struct seq_file *)f->private_data)->private_ = ubi;
	return 0;
}

static int eraseblk_count_release(struct inode *inode, struct file *f)
{
	// This must come before seq_release, which frees the seq_file that holds the device pointer.
	ubi_put_device((struct ubi_device *)((struct seq_file *)f->private_data)->private_);
	return seq_release(inode, f);
}

static const struct file_operations eraseblk_count_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = eraseblk_count_open,
	.release = eraseblk_count_release,
};

int dbgfs_dev_create(struct ubi_device *ubi)
{
	struct ubi_debug_switches *d = &ubi->dbg;
	// The number itself travels in the pointer-sized file data, and dfs_ubi_num and
	// eraseblk_count_open cast it back. No device pointer is stored that could outlive the device.
	void *num = (void *)(unsigned long)ubi->ubi_num;

	int n = snprintf(d->dir_name, sizeof(d->dir_name), UBI_NAME_STR "%d", ubi->ubi_num);
	// snprintf returns the length the whole name needs, even when it had to cut it, so an overlong
	// name is refused before anything is created.
	if (n > UBI_DFS_DIR_LEN)
		return -EINVAL;
	d->dir = debugfs_create_dir(d->dir_name, dfs_rootdir);

	// The dentries are kept because these files share dfs_fops, whose handlers tell them apart by
	// comparing dentries.
	d->dfs_chk_gen = debugfs_create_file("chk_gen", 0600, d->dir, num, &dfs_fops);
	d->dfs_chk_io = debugfs_create_file("chk_io", 0600, d->dir, num, &dfs_fops);
	d->dfs_chk_fastmap = debugfs_create_file("chk_fastmap", 0600, d->dir, num, &dfs_fops);
	d->dfs_disable_bgt = debugfs_create_file("tst_disable_bgt", 0600, d->dir, num, &dfs_fops);
	d->dfs_emulate_bitflips = debugfs_create_file("tst_emulate_bitflips", 0600, d->dir, num, &dfs_fops);
	d->dfs_emulate_io_failures = debugfs_create_file("tst_emulate_io_failures", 0600, d->dir, num, &dfs_fops);
	d->dfs_emulate_power_cut = debugfs_create_file("tst_emulate_power_cut", 0600, d->dir, num, &dfs_fops);
	d->dfs_power_cut_min = debugfs_create_file("tst_emulate_power_cut_min", 0600, d->dir, num, &dfs_fops);
	d->dfs_power_cut_max = debugfs_create_file("tst_emulate_power_cut_max", 0600, d->dir, num, &dfs_fops);
	// Read-only and with operations of its own, so its dentry need not be remembered.
	debugfs_create_file("detailed_erase_block_info", 0400, d->dir, num, &eraseblk_count_fops);
	return 0;
}

void dbgfs_dev_remove(struct ubi_device *ubi)
{
	// Takes the files away along with the directory. Clearing dir makes a repeated call harmless,
	// as debugfs ignores a null dentry.
	debugfs_remove_recursive(ubi->dbg.dir);
	ubi->dbg.dir = nullptr;
}
