// The fdinfo lines of notification descriptors: one line per mark.
#include <zelvo/fsnotify_backend.h>
#include <zelvo/fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/exportfs.h>
#include "fsnotify.h"
#include "inotify/inotify.h"

#define FDINFO_FH_WORDS 32

// The id-only handle of inode: the file system's own, else number and generation.
static int fdinfo_encode_fid(struct inode *inode, u32 *fh, int *words)
{
	const struct export_operations *eop = inode->i_super->s_export_op;

	if (eop && eop->encode_fh)
		return eop->encode_fh(inode, fh, words, nullptr);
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
		if (seq_has_overflowed(m))
			break;
	}
	fsnotify_group_unlock(group);
}
