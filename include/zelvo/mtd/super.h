/*
 * File systems on raw flash (drivers/mtd/mtdsuper.cpp): mount sources
 * "mtd:NAME", "mtdN" and MTD block nodes turned into the one super block
 * of an MTD device, and the openers UBI's start-up uses.
 */
#pragma once

struct fs_context;
struct super_block;
struct mtd_info;

/*
 * The get-tree step of a file system on MTD: the source names the device,
 * super blocks are keyed (31, N) so that mounts of one device share one,
 * and fill_super runs on a new one. 0 or a negative error.
 */
int get_tree_mtd(struct fs_context *fc, int (*fill_super)(struct super_block *sb, struct fs_context *fc));
/* The kill-super step: the generic shutdown, then the device reference dropped. */
void kill_mtd_super(struct super_block *sb);

/* A device by number, by name, or by the path of its read-write character node; referenced, or an error pointer. */
struct mtd_info *open_mtd_device(const char *text);
/* A device by the path of its read-write character node (major 90, even minor); -EINVAL for any other node. */
struct mtd_info *open_mtd_by_chdev(const char *path);
