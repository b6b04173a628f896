/*
 * "ktestdatafs": an in-memory file system whose regular files hold data in
 * the page cache (read, write, truncate), with directories, hard and
 * symbolic links and device nodes, for tests that fill a tree through the
 * VFS and read it back. Register it once, then mount it per test.
 */
#pragma once

#include <zelvo/fs.h>

extern struct file_system_type ktest_datafs_type;
