// The fdinfo lines of notification descriptors: one line per mark.
#include <zelvo/fsnotify_backend.h>
#include <zelvo/fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/exportfs.h>
#include "fsnotify.h"
#include "inotify/inotify.h"
#include "fanotify/fanotify.h"
#include "../mount.h"

// Prints the marks of an inotify or fanotify group into a seq_file. Both entry points take the
// group from the file's private data, walk marks_list under the group lock and pass the marks one
// by one to their own printer. Inode marks also get a file handle, encoded by the file system or
// built from inode number and generation. A mark whose connector or inode is gone yields no line.
#define FDINFO_FH_WORDS 32

// The id-only handle of inode: the file system's own, else number and generation.
static int fdinfo_encode_fid(struct inode *inode, u32 *fh, int *words)
{
	const struct export_operations *eop = inode->i_super->s_export_op;

	if (eop && eop->encode_fh)
		return eop->encode_fh(inode, fh, words, nullptr);
	// words carries the capacity in and the used length out; a buffer that is too small gets back
	// the needed size, 2, with an invalid type.
	if (*words < 2) {
		*words = 2;
		return FILEID_INVALID;
	}
	fh[0] = (u32)inode->i_number;
	fh[1] = inode->i_generation_no;
	*words = 2;
	return FILEID_INO32_GEN;
}

static void show_fdinfo_fhandle(struct seq_file *m, struct inode *inode)
{
	u32 fh[FDINFO_FH_WORDS];
	int words = FDINFO_FH_WORDS;
	int type = fdinfo_encode_fid(inode, fh, &words);

	if (type < 0 || type == FILEID_INVALID)
		return;
	// The length counts 32-bit words, so the fallback handle's 2 words print as 8 bytes in memory
	// order: inode 0x1234 with generation 7 gives 3412000007000000 on a little-endian machine.
	int bytes = words * 4;
	seq_printf(m, "fhandle-bytes:%x fhandle-type:%x f_handle:", bytes, type);
	const u8 *p = (const u8 *)fh;
	for (int i = 0; i < bytes; i++)
		seq_printf(m, "%02x", p[i]);
}

static void inotify_fdinfo(struct seq_file *m, struct fsnotify_mark *mark)
{
	if (!mark->connector || mark->connector->type != FSNOTIFY_OBJ_TYPE_INODE)
		return;
	auto *i_mark = container_of(mark, struct inotify_inode_mark, fsn_mark);
	// The extra reference keeps the inode alive while its fields and handle are printed; igrab
	// fails once the inode is being freed, and the mark is then left out.
	struct inode *inode = igrab(fsnotify_conn_inode(mark->connector));
	if (!inode)
		return;
	seq_printf(m, "inotify wd:%x ino:%lx sdev:%x mask:%x ignored_mask:0 ", i_mark->wd, inode->i_number,
		   (unsigned int)inode->i_super->s_dev, inotify_mark_user_mask(mark));
	show_fdinfo_fhandle(m, inode);
	seq_putc(m, '\n');
	iput(inode);
}

void inotify_show_fdinfo(struct seq_file *m, struct file *f)
{
	auto *group = (struct fsnotify_group *)f->private_data;
	struct fsnotify_mark *mark;

	fsnotify_group_lock(group);
	list_for_each_entry(mark, &group->marks_list, g_list) {
		inotify_fdinfo(m, mark);
		// Once the buffer is full, further lines could not fit, so the walk ends early.
		if (seq_has_overflowed(m))
			break;
	}
	fsnotify_group_unlock(group);
}

// The mark flags as the user set them.
static unsigned int fanotify_mark_user_flags(const struct fsnotify_mark *mark)
{
	unsigned int mflags = 0;

	if (mark->flags & FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY)
		mflags |= FAN_MARK_IGNORED_SURV_MODIFY;
	if (mark->flags & FSNOTIFY_MARK_FLAG_NO_IREF)
		mflags |= FAN_MARK_EVICTABLE;
	if (mark->flags & FSNOTIFY_MARK_FLAG_HAS_IGNORE_FLAGS)
		mflags |= FAN_MARK_IGNORE;
	return mflags;
}

static void fanotify_fdinfo(struct seq_file *m, struct fsnotify_mark *mark)
{
	struct fsnotify_mark_connector *conn = mark->connector;
	unsigned int mflags = fanotify_mark_user_flags(mark);

	if (!conn)
		return;
	if (conn->type == FSNOTIFY_OBJ_TYPE_INODE) {
		struct inode *inode = igrab(fsnotify_conn_inode(conn));
		if (!inode)
			return;
		seq_printf(m, "fanotify ino:%lx sdev:%x mflags:%x mask:%x ignored_mask:%x ", inode->i_number,
			   (unsigned int)inode->i_super->s_dev, mflags, mark->mask, mark->ignore_mask);
		show_fdinfo_fhandle(m, inode);
		seq_putc(m, '\n');
		iput(inode);
	} else if (conn->type == FSNOTIFY_OBJ_TYPE_VFSMOUNT) {
		// obj points at the mark-list field inside the mount, so container_of steps back from it
		// to the mount itself; the super block case below works the same way.
		struct mount *mnt = container_of(conn->obj, struct mount, mnt_fsnotify_marks);
		seq_printf(m, "fanotify mnt_id:%x mflags:%x mask:%x ignored_mask:%x\n", mnt->mnt_id, mflags,
			   mark->mask, mark->ignore_mask);
	} else if (conn->type == FSNOTIFY_OBJ_TYPE_SB) {
		struct super_block *sb = container_of(conn->obj, struct super_block, s_fsnotify_marks);
		seq_printf(m, "fanotify sdev:%x mflags:%x mask:%x ignored_mask:%x\n", (unsigned int)sb->s_dev, mflags,
			   mark->mask, mark->ignore_mask);
	}
}

void fanotify_show_fdinfo(struct seq_file *m, struct file *f)
{
	auto *group = (struct fsnotify_group *)f->private_data;
	struct fsnotify_mark *mark;

	// The group line needs no mark, so even a group with an empty list prints it.
	seq_printf(m, "fanotify flags:%x event-flags:%x\n", (unsigned int)fanotify_group_flags(group) & FANOTIFY_INIT_FLAGS,
		   (unsigned int)group->fanotify_data.f_flags);
	fsnotify_group_lock(group);
	list_for_each_entry(mark, &group->marks_list, g_list) {
		fanotify_fdinfo(m, mark);
		if (seq_has_overflowed(m))
			break;
	}
	fsnotify_group_unlock(group);
}
