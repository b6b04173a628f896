/*
 * System-call entry routines. Each takes the caller's register frame, reads
 * its arguments from gpr[3]..gpr[8] and returns the result or a negative
 * error number.
 */
#pragma once

#include <zelvo/errno.h>

#include <zelvo/types.h>

/* Declares the routines that system-call numbers lead to, grouped by area, with the number of each
   entry in its trailing comment. Entry routines share one shape, a frame pointer in and a long
   out, so a single table of function pointers can hold them. The ksys_ functions and a few helpers
   such as prctl_run take arguments already decoded from the frame; pointers marked __user still
   refer to the caller's memory there. A call has six argument registers, which explains several of
   the split, packed or indirect arguments below. Numbers without a real service are covered by a
   shared handler and by per-number stubs, each described by an array. */
struct pt_regs;

/* Capabilities (kernel/capability.cpp). */
long sys_capget(struct pt_regs *regs);	/* 183 */
long sys_capset(struct pt_regs *regs);	/* 184 */

/* Supplementary groups (kernel/groups.cpp). */
long sys_getgroups(struct pt_regs *regs); /* 80 */
long sys_setgroups(struct pt_regs *regs); /* 81 */

/* User and group identity (kernel/sys.cpp). */
long sys_setuid(struct pt_regs *regs);	  /* 23 */
long sys_setgid(struct pt_regs *regs);	  /* 46 */
/* In the Linux interface an id of -1 (0xffffffff as unsigned) means "leave this one alone" for the
   calls that set several ids at once, so that value can't be treated as an ordinary user or group
   id. */
long sys_setreuid(struct pt_regs *regs);  /* 70 */
long sys_setregid(struct pt_regs *regs);  /* 71 */
long sys_setresuid(struct pt_regs *regs); /* 164 */
/* Three ids don't fit in one long result, so this call and sys_getresgid hand them back through
   three user pointers and keep the return value for success or error. */
long sys_getresuid(struct pt_regs *regs); /* 165 */
long sys_setresgid(struct pt_regs *regs); /* 169 */
long sys_getresgid(struct pt_regs *regs); /* 170 */
/* The Linux interface returns the previous id whether or not the change was made, here and in
   sys_setfsgid. The result alone therefore can't tell a caller that the change was refused. */
long sys_setfsuid(struct pt_regs *regs);  /* 138 */
long sys_setfsgid(struct pt_regs *regs);  /* 139 */
long sys_getuid(struct pt_regs *regs);	  /* 24 */
long sys_geteuid(struct pt_regs *regs);	  /* 49 */
long sys_getgid(struct pt_regs *regs);	  /* 47 */
long sys_getegid(struct pt_regs *regs);	  /* 50 */
long sys_getpid(struct pt_regs *regs);	  /* 20 */
/* For a thread other than the group's first, this differs from sys_getpid: the thread id is its
   own, while the process id is shared by the whole thread group. */
long sys_gettid(struct pt_regs *regs);	  /* 207 */
long sys_getppid(struct pt_regs *regs);	  /* 64 */

/* Process groups and sessions (kernel/sys.cpp). */
long sys_setpgid(struct pt_regs *regs); /* 57 */
long sys_getpgrp(struct pt_regs *regs); /* 65 */
long sys_setsid(struct pt_regs *regs);	/* 66 */
long sys_getpgid(struct pt_regs *regs); /* 132 */
long sys_getsid(struct pt_regs *regs);	/* 147 */

/* System identification and information (kernel/sys.cpp). */
long sys_olduname(struct pt_regs *regs);      /* 59 */
long sys_umask(struct pt_regs *regs);	      /* 60 */
long sys_sethostname(struct pt_regs *regs);   /* 74 */
/* Three generations of one query, and the user structures differ: 59 fills 9-byte strings, 109
   fills 65-byte strings, and 122 adds the domain name as a sixth field. Serving one number with
   another's layout would write past the caller's buffer or leave fields unset. */
long sys_uname(struct pt_regs *regs);	      /* 109 */
long sys_swapoff(struct pt_regs *regs);	      /* 115 */
long sys_sysinfo(struct pt_regs *regs);	      /* 116 */
long sys_setdomainname(struct pt_regs *regs); /* 121 */
long sys_newuname(struct pt_regs *regs);      /* 122 */
long sys_getcpu(struct pt_regs *regs);	      /* 302 */

/* Limits, usage, priorities and process control (kernel/sys.cpp). */
long sys_times(struct pt_regs *regs);	    /* 43 */
long sys_setrlimit(struct pt_regs *regs);   /* 75 */
long sys_getrlimit(struct pt_regs *regs);   /* 76 */
long sys_getrusage(struct pt_regs *regs);   /* 77 */
/* The Linux interface returns 20 minus the nice value, as a negative result would read as an error
   number: nice 19 gives 1, nice 0 gives 20 and nice -20 gives 40. The C library turns it back. */
long sys_getpriority(struct pt_regs *regs); /* 96 */
long sys_setpriority(struct pt_regs *regs); /* 97 */
long sys_prctl(struct pt_regs *regs);	    /* 171 */
/* A second number for reading limits, kept apart from 76 because the older interface reports
   "unlimited" as 0x7fffffff, whereas this one uses 0xffffffff in a 32-bit field. */
long sys_ugetrlimit(struct pt_regs *regs);  /* 190 */
long sys_prlimit64(struct pt_regs *regs);   /* 325 */
/* Takes the option and its four operands as plain values instead of a frame. The operands are
   unsigned long because their meaning, a number or a user address, depends on option. */
long prctl_run(int option, unsigned long p2, unsigned long p3, unsigned long p4, unsigned long p5);
/* Takes plain ids, so kernel code without a register frame can call it. By the setpgid convention,
   pid 0 stands for the caller and pgid 0 for the target's own id. */
long pgrp_set(pid_t pid, pid_t pgid);
long session_set(void);
/* A forward declaration is enough, since only a pointer to the structure is passed below; a caller
   that creates one needs the full definition. */
struct sysinfo;
/* Returns nothing, so it can't report a failure. The pointer carries no __user mark: it takes a
   kernel structure, and copying that out to user memory is a separate step for the caller. */
void sysinfo_fill(struct sysinfo *info);

/* Changes by name (fs/namei.cpp). */
long sys_link(struct pt_regs *regs);	    /* 9 */
long sys_unlink(struct pt_regs *regs);	    /* 10 */
long sys_mknod(struct pt_regs *regs);	    /* 14 */
long sys_rename(struct pt_regs *regs);	    /* 38 */
long sys_mkdir(struct pt_regs *regs);	    /* 39 */
long sys_rmdir(struct pt_regs *regs);	    /* 40 */
long sys_symlink(struct pt_regs *regs);	    /* 83 */
long sys_mkdirat(struct pt_regs *regs);	    /* 287 */
long sys_mknodat(struct pt_regs *regs);	    /* 288 */
/* One number serves both kinds of removal: the AT_REMOVEDIR flag asks for what sys_rmdir does, and
   without it the call acts like sys_unlink, relative to a directory descriptor. */
long sys_unlinkat(struct pt_regs *regs);    /* 292 */
long sys_renameat(struct pt_regs *regs);    /* 293 */
long sys_linkat(struct pt_regs *regs);	    /* 294 */
long sys_symlinkat(struct pt_regs *regs);   /* 295 */
/* Extends sys_renameat with a flags word, which is how a caller asks for no replacement of an
   existing target or for an exchange of the two names. */
long sys_renameat2(struct pt_regs *regs);   /* 357 */

/* File-system figures (fs/statfs.cpp). */
long sys_ustat(struct pt_regs *regs);	    /* 62 */
long sys_statfs(struct pt_regs *regs);	    /* 99 */
long sys_fstatfs(struct pt_regs *regs);	    /* 100 */
long sys_statfs64(struct pt_regs *regs);    /* 252 */
long sys_fstatfs64(struct pt_regs *regs);   /* 253 */

/* The mount tree (fs/namespace.cpp). */
long sys_mount(struct pt_regs *regs);	    /* 21 */
long sys_oldumount(struct pt_regs *regs);   /* 22 */
/* Differs from number 22 in its arguments: this one has a flags word after the path, while the old
   form has the path alone. An old caller leaves whatever it likes in gpr[4], so the two can't
   share a decoder that reads flags. */
long sys_umount(struct pt_regs *regs);	    /* 52 */
long sys_pivot_root(struct pt_regs *regs);  /* 203 */

/* File status (fs/stat.cpp). */
long sys_oldstat(struct pt_regs *regs);	    /* 18 */
long sys_oldfstat(struct pt_regs *regs);    /* 28 */
long sys_oldlstat(struct pt_regs *regs);    /* 84 */
long sys_readlink(struct pt_regs *regs);    /* 85 */
/* The stat family exists in generations because the user structure grew: 18, 28 and 84 use the
   oldest layout, 106 to 108 the next, and 195 to 197 one with 64-bit sizes. A number stays tied to
   its layout, as old programs allocate just that much room. */
long sys_newstat(struct pt_regs *regs);	    /* 106 */
long sys_newlstat(struct pt_regs *regs);    /* 107 */
long sys_newfstat(struct pt_regs *regs);    /* 108 */
long sys_stat64(struct pt_regs *regs);	    /* 195 */
long sys_lstat64(struct pt_regs *regs);	    /* 196 */
long sys_fstat64(struct pt_regs *regs);	    /* 197 */
long sys_fstatat64(struct pt_regs *regs);   /* 291 */
/* The link text is returned without a terminating null byte, and the result is the number of bytes
   placed. A result equal to the buffer size can therefore mean that the text was cut. */
long sys_readlinkat(struct pt_regs *regs);  /* 296 */
long sys_statx(struct pt_regs *regs);	    /* 383 */

/* The working directory's name (fs/d_path.cpp). */
long sys_getcwd(struct pt_regs *regs); /* 182 */

/* Time of day (kernel/time/time.cpp). */
long sys_time(struct pt_regs *regs);	     /* 13 */
long sys_stime(struct pt_regs *regs);	     /* 25 */
long sys_gettimeofday(struct pt_regs *regs); /* 78 */
long sys_settimeofday(struct pt_regs *regs); /* 79 */
long sys_swapon(struct pt_regs *regs);	  /* 87 */
long sys_reboot(struct pt_regs *regs);	  /* 88 */
long sys_syslog(struct pt_regs *regs);	  /* 103 */
long sys_adjtimex(struct pt_regs *regs);     /* 124 */

/* Modules (kernel/module/lifecycle.cpp). */
long sys_init_module(struct pt_regs *regs);   /* 128 */
long sys_finit_module(struct pt_regs *regs); /* 353 */
long sys_delete_module(struct pt_regs *regs); /* 129 */

/* Timed sleeps (kernel/time/sleep_timeout.cpp). */
long sys_nanosleep(struct pt_regs *regs); /* 162 */

/* POSIX clocks and timers (kernel/time/posix-timers.cpp). */
long sys_timer_create(struct pt_regs *regs);	       /* 240 */
/* The 32 suffix marks user structures with 32-bit seconds, which end in January 2038. Numbers 403
   to 409 are the counterparts with 64-bit seconds; the two layouts differ in size, so a number
   can't be moved from one to the other. */
long sys_timer_settime32(struct pt_regs *regs);	       /* 241 */
long sys_timer_gettime32(struct pt_regs *regs);	       /* 242 */
long sys_timer_getoverrun(struct pt_regs *regs);       /* 243 */
long sys_timer_delete(struct pt_regs *regs);	       /* 244 */
long sys_clock_settime32(struct pt_regs *regs);	       /* 245 */
long sys_clock_gettime32(struct pt_regs *regs);	       /* 246 */
long sys_clock_getres_time32(struct pt_regs *regs);    /* 247 */
long sys_clock_nanosleep_time32(struct pt_regs *regs); /* 248 */
long sys_clock_adjtime32(struct pt_regs *regs);	       /* 347 */
/* On a 32-bit system the unsuffixed names are the 64-bit time versions, not the older calls.
   Elsewhere in this header the same kind of call carries a _time64 suffix. */
long sys_clock_gettime(struct pt_regs *regs);	       /* 403 */
long sys_clock_settime(struct pt_regs *regs);	       /* 404 */
long sys_clock_adjtime(struct pt_regs *regs);	       /* 405 */
long sys_clock_getres(struct pt_regs *regs);	       /* 406 */
long sys_clock_nanosleep(struct pt_regs *regs);	       /* 407 */
long sys_timer_gettime(struct pt_regs *regs);	       /* 408 */
long sys_timer_settime(struct pt_regs *regs);	       /* 409 */

/* Interval timers (kernel/time/itimer.cpp). */
long sys_alarm(struct pt_regs *regs);	  /* 27 */
long sys_setitimer(struct pt_regs *regs); /* 104 */
long sys_getitimer(struct pt_regs *regs); /* 105 */
/* Yielding and affinity (kernel/sched/core.cpp). */
long sys_sched_yield(struct pt_regs *regs);	  /* 158 */
long sys_membarrier(struct pt_regs *regs);	  /* 365 */
long sys_sched_setaffinity(struct pt_regs *regs); /* 222 */
long sys_sched_getaffinity(struct pt_regs *regs); /* 223 */

/* Process duplication and exit (kernel/fork.cpp, kernel/exit.cpp). */
long sys_exit(struct pt_regs *regs);		/* 1 */
/* One call gives two results: the parent gets the child's id and the child gets 0. The child's
   value has to come from its own copy of the register frame, since it never ran the code that made
   it. */
long sys_fork(struct pt_regs *regs);		/* 2 */
long sys_clone(struct pt_regs *regs);		/* 120 */
long sys_vfork(struct pt_regs *regs);		/* 189 */
long sys_unshare(struct pt_regs *regs);		/* 282 */
/* Arguments come in a user structure with its size beside it, unlike sys_clone, which spends
   registers on them. The size lets the structure grow while older callers keep working. */
long sys_clone3(struct pt_regs *regs);		/* 435 */
long sys_setns(struct pt_regs *regs);		/* 350 */
long sys_personality(struct pt_regs *regs);	/* 136 */
long sys_set_tid_address(struct pt_regs *regs); /* 232 */
long sys_exit_group(struct pt_regs *regs);	/* 234 */

/* System V IPC (ipc/msg.cpp, ipc/syscall.cpp). */
long sys_ipc(struct pt_regs *regs);    /* 117 */
/* The separate System V numbers reach operations that sys_ipc also offers behind a first argument
   naming the operation, so a change in behaviour has to hold for both routes. */
long sys_semget(struct pt_regs *regs); /* 393 */
long sys_semctl(struct pt_regs *regs); /* 394 */
/* Takes 64-bit seconds in its timeout although the name has no suffix: 420 belongs to the group of
   64-bit time numbers. */
long sys_semtimedop(struct pt_regs *regs); /* 420 */
long sys_shmget(struct pt_regs *regs); /* 395 */
long sys_shmctl(struct pt_regs *regs); /* 396 */
/* The result is an address carried in a long. With a 32-bit long, an address such as 0x90000000 is
   negative, so a plain "less than zero" test would mistake it for an error; only the small range
   of error numbers just below zero counts as one. */
long sys_shmat(struct pt_regs *regs);  /* 397 */
long sys_shmdt(struct pt_regs *regs);  /* 398 */

/* POSIX message queues (ipc/mqueue.cpp). */
long sys_mq_open(struct pt_regs *regs);		       /* 262 */
long sys_mq_unlink(struct pt_regs *regs);	       /* 263 */
long sys_mq_timedsend(struct pt_regs *regs);	       /* 264 */
long sys_mq_timedreceive(struct pt_regs *regs);	       /* 265 */
long sys_mq_notify(struct pt_regs *regs);	       /* 266 */
long sys_mq_getsetattr(struct pt_regs *regs);	       /* 267 */
/* From here two numbers repeat 264 and 265 with a timeout that has 64-bit seconds. The message and
   priority arguments stay the same. */
long sys_mq_timedsend_time64(struct pt_regs *regs);    /* 418 */
long sys_mq_timedreceive_time64(struct pt_regs *regs); /* 419 */
long sys_msgget(struct pt_regs *regs); /* 399 */
long sys_msgsnd(struct pt_regs *regs); /* 400 */
long sys_msgrcv(struct pt_regs *regs); /* 401 */
long sys_msgctl(struct pt_regs *regs); /* 402 */

/* Memory mapping (mm/mmap.cpp). */
long sys_brk(struct pt_regs *regs);		    /* 45 */
long sys_munmap(struct pt_regs *regs);		    /* 91 */
long sys_remap_file_pages(struct pt_regs *regs); /* 239 */

/* Mount contexts (fs/fsopen.cpp). */
long sys_fsopen(struct pt_regs *regs);	 /* 430 */
long sys_fsconfig(struct pt_regs *regs); /* 431 */
long sys_fspick(struct pt_regs *regs);	 /* 433 */
long ksys_fsopen(const char __user *fs_name, unsigned int flags);
/* Which of key, value and aux matter depends on cmd. value is a void pointer because it may be a
   string, a binary block or a path, and aux then carries a length or a descriptor. */
long ksys_fsconfig(int fd, unsigned int cmd, const char __user *key, const void __user *value, int aux);
long ksys_fspick(int dfd, const char __user *path, unsigned int flags);
long sys_open_tree(struct pt_regs *regs);     /* 428 */
long sys_move_mount(struct pt_regs *regs);    /* 429 */
long sys_fsmount(struct pt_regs *regs);	      /* 432 */
long sys_mount_setattr(struct pt_regs *regs); /* 442 */
struct mount_attr;
long ksys_open_tree(int dfd, const char __user *filename, unsigned int flags);
/* Source and target are each a directory descriptor with a path, so a detached tree held only by a
   descriptor can be named with an empty path and the matching flag. */
long ksys_move_mount(int from_dfd, const char __user *from_pathname, int to_dfd, const char __user *to_pathname,
		     unsigned int flags);
long ksys_fsmount(int fs_fd, unsigned int flags, unsigned int attr_flags);
/* usize is the size of the structure as the caller knows it, so it has to be checked before uattr
   is read: a shorter one comes from an older caller, a longer one from a newer caller. */
long ksys_mount_setattr(int dfd, const char __user *path, unsigned int flags, struct mount_attr __user *uattr,
			size_t usize);


/* Reading, writing and seeking (fs/read_write.cpp). */
long sys_read(struct pt_regs *regs);		/* 3 */
long sys_write(struct pt_regs *regs);		/* 4 */
long sys_lseek(struct pt_regs *regs);		/* 19 */
long sys_llseek(struct pt_regs *regs);		/* 140 */
long sys_readv(struct pt_regs *regs);		/* 145 */
long sys_writev(struct pt_regs *regs);		/* 146 */
/* The 64-bit position needs an even-aligned register pair in the 32-bit PowerPC convention. The
   descriptor, buffer and count take gpr[3] to gpr[5], gpr[6] is skipped, and the position sits in
   gpr[7] (high half) and gpr[8] (low half). */
long sys_pread64(struct pt_regs *regs);		/* 179 */
long sys_pwrite64(struct pt_regs *regs);	/* 180 */
long sys_sendfile(struct pt_regs *regs);	/* 186 */
long sys_sendfile64(struct pt_regs *regs);	/* 226 */
/* Unlike sys_pread64, the position arrives as two separate longs, low half first, so no register
   is skipped: gpr[6] holds the low half and gpr[7] the high half. That leaves gpr[8] for the flags
   of sys_preadv2. */
long sys_preadv(struct pt_regs *regs);		/* 320 */
long sys_pwritev(struct pt_regs *regs);		/* 321 */
long sys_copy_file_range(struct pt_regs *regs); /* 379 */
long sys_preadv2(struct pt_regs *regs);		/* 380 */
long sys_pwritev2(struct pt_regs *regs);	/* 381 */
long ksys_write(unsigned int fd, const char __user *buf, unsigned long count);
ssize_t ksys_read(unsigned int fd, char __user *buf, size_t count);
/* The position is passed by value, so the call has no way to hand a new one back through it. That
   suits pread, which leaves the file's own position unchanged. */
ssize_t ksys_pread64(unsigned int fd, char __user *buf, size_t count, loff_t pos);
ssize_t ksys_pwrite64(unsigned int fd, const char __user *buf, size_t count, loff_t pos);
struct iovec;
/* By the preadv2 convention, pos -1 means "use and advance the file's own position", so it isn't
   simply an invalid offset here. */
long ksys_preadv2(unsigned long fd, const struct iovec __user *vec, unsigned long vlen, loff_t pos, int flags);
long ksys_pwritev2(unsigned long fd, const struct iovec __user *vec, unsigned long vlen, loff_t pos, int flags);
/* The offset arrives in halves and is joined as (high << 32) | low: high 1 and low 0x10 give
   0x100000010. The new position is stored through result because a 32-bit long can't return it,
   which leaves the return value for success or an error. */
long ksys_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low, loff_t __user *result,
		 unsigned int whence);
/* The offsets are pointers for two reasons: a null one selects the file's own position, and the
   new offset can be written back. They also save registers, since two 64-bit values would take
   four and the call already fills all six. */
long ksys_copy_file_range(int fd_in, loff_t __user *off_in, int fd_out, loff_t __user *off_out, size_t len,
			  unsigned int flags);

/* Pipes (fs/pipe.cpp) and splice (fs/splice.cpp). */
long sys_pipe(struct pt_regs *regs);		/* 42 */
/* Uses all six argument registers: two descriptors, two offset pointers, a length and flags.
   Nothing can be added without packing arguments. */
long sys_splice(struct pt_regs *regs);		/* 283 */
long sys_tee(struct pt_regs *regs);		/* 284 */
long sys_vmsplice(struct pt_regs *regs);	/* 285 */
long sys_pipe2(struct pt_regs *regs);		/* 317 */

/* fcntl (fs/fcntl.cpp) and ioctl (fs/ioctl.cpp). */
long sys_ioctl(struct pt_regs *regs);	/* 54 */
long sys_fcntl(struct pt_regs *regs);	/* 55 */
/* Exists beside sys_fcntl for record locks with 64-bit offsets, whose user structure is larger.
   Commands that don't concern such locks mean the same in both. */
long sys_fcntl64(struct pt_regs *regs); /* 204 */
/* arg stays an unsigned long because cmd decides whether it is a number or a user address; it must
   not be dereferenced before cmd is known. */
long ksys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);

/* Descriptors (fs/file.cpp). */
long sys_close(struct pt_regs *regs);	    /* 6 */
long sys_dup(struct pt_regs *regs);	    /* 41 */
long sys_dup2(struct pt_regs *regs);	    /* 63 */
/* Not just sys_dup2 with flags: by the Linux interface equal descriptors are an error here, while
   sys_dup2 returns the descriptor unchanged if it is open. */
long sys_dup3(struct pt_regs *regs);	    /* 316 */
/* Both ends of the range are included, so first 3 and last 5 cover three descriptors, and a last
   of ~0U means "up to the highest one open". */
long sys_close_range(struct pt_regs *regs); /* 436 */

/* Opening and the operations on paths and files (fs/open.cpp). */
long sys_open(struct pt_regs *regs);	     /* 5 */
long sys_creat(struct pt_regs *regs);	     /* 8 */
long sys_chdir(struct pt_regs *regs);	     /* 12 */
long sys_chmod(struct pt_regs *regs);	     /* 15 */
long sys_lchown(struct pt_regs *regs);	     /* 16 */
long sys_access(struct pt_regs *regs);	     /* 33 */
long sys_chroot(struct pt_regs *regs);	     /* 61 */
long sys_truncate(struct pt_regs *regs);     /* 92 */
long sys_vhangup(struct pt_regs *regs);      /* 111 */
long sys_ftruncate(struct pt_regs *regs);    /* 93 */
long sys_fchmod(struct pt_regs *regs);	     /* 94 */
long sys_fchown(struct pt_regs *regs);	     /* 95 */
long sys_fchdir(struct pt_regs *regs);	     /* 133 */
long sys_chown(struct pt_regs *regs);	     /* 181 */
/* The length is an aligned pair: the path is in gpr[3], gpr[4] is skipped, and gpr[5] and gpr[6]
   hold the high and low halves. Reading it from gpr[4] would shift the value by one register. */
long sys_truncate64(struct pt_regs *regs);   /* 193 */
long sys_ftruncate64(struct pt_regs *regs);  /* 194 */
long sys_openat(struct pt_regs *regs);	     /* 286 */
long sys_fchownat(struct pt_regs *regs);     /* 289 */
long sys_fchmodat(struct pt_regs *regs);     /* 297 */
/* Has three arguments and no flags, even though the C library function of this name takes flags.
   sys_faccessat2 is the number that carries them, just as sys_fchmodat2 does for sys_fchmodat. */
long sys_faccessat(struct pt_regs *regs);    /* 298 */
long sys_fallocate(struct pt_regs *regs);    /* 309 */
long sys_openat2(struct pt_regs *regs);	     /* 437 */
long sys_faccessat2(struct pt_regs *regs);   /* 439 */
long sys_fchmodat2(struct pt_regs *regs);    /* 452 */

/* File handles (fs/fhandle.cpp). */
long sys_name_to_handle_at(struct pt_regs *regs); /* 345 */
long sys_open_by_handle_at(struct pt_regs *regs); /* 346 */
long ksys_fchdir(unsigned int fd);
long ksys_ftruncate(unsigned int fd, loff_t length);
/* Both ranges are 64-bit, so the registers come out exactly full: fd in gpr[3], mode in gpr[4],
   offset in gpr[5] and gpr[6], len in gpr[7] and gpr[8]. */
long ksys_fallocate(int fd, int mode, loff_t offset, loff_t len);
/* how is untyped here and comes with usize, the size the caller compiled with, so a structure that
   has grown since can be told from an older and shorter one. */
long ksys_openat2(int dfd, const char __user *filename, const void __user *how, size_t usize);

/* Whole-file locks (fs/locks.cpp). */
long sys_flock(struct pt_regs *regs); /* 143 */

/* Directory reading (fs/readdir.cpp). */
long sys_readdir(struct pt_regs *regs);	   /* 89 */
long sys_getdents(struct pt_regs *regs);   /* 141 */
long sys_getdents64(struct pt_regs *regs); /* 202 */
long ksys_readdir(unsigned int fd, void __user *dirent, unsigned int count);
long ksys_getdents(unsigned int fd, void __user *dirent, unsigned int count);
/* The record differs from the one ksys_getdents writes: inode number and offset are 64 bits wide
   and the entry type has a fixed place. Records vary in length, so a reader steps by each record's
   own length field. */
long ksys_getdents64(unsigned int fd, void __user *dirent, unsigned int count);

/* Numbers without a service (kernel/sys_ni.cpp): the shared handler and its numbers. */
#define SYSCALL_NOT_IMPLEMENTED_COUNT 46
/* One function can serve many numbers because it needn't know which one was called; the array
   below tells the set-up code where it belongs. */
long syscall_not_implemented(struct pt_regs *regs);
/* The bound is part of the type, so the definition has to keep to the count above. If a number is
   dropped without lowering the count, the last element is zero-filled and names number 0, which is
   sys_restart_syscall. */
extern const unsigned short syscall_not_implemented_numbers[SYSCALL_NOT_IMPLEMENTED_COUNT];
/* Numbers with a function of their own, each for its own table entry. */
#define SYSCALL_OPTIONAL_STUB_COUNT 36
/* Pairs a number with its function, so a table can be filled by storing fn at index nr. The order
   of the entries then doesn't matter, but a number listed twice would keep only the last function
   stored. */
struct syscall_stub_entry {
	unsigned short nr;
	/* Has the same signature as the entry routines, so a stub and a real service are
	   interchangeable in a table slot. */
	long (*fn)(struct pt_regs *regs);
};
/* The function of optional number nr: -ENOSYS, its arguments unread. */
template <unsigned int nr> long syscall_optional_stub(struct pt_regs *regs)
{
	(void)regs;
	/* The template argument isn't used in the body; it only makes each number instantiate a
	   function of its own. Callers see "no such call", which programs test for when they fall back
	   to an older interface. */
	return -ENOSYS;
}
/* As with the number array, an entry left out under an unchanged count would be zero-filled: nr 0
   with a null fn, which must not reach a call table. */
extern const struct syscall_stub_entry syscall_optional_stubs[SYSCALL_OPTIONAL_STUB_COUNT];
/* Scheduling policies and priorities (kernel/sched/policy.cpp). */
long sys_nice(struct pt_regs *regs);				  /* 34 */
long sys_sync(struct pt_regs *regs);				  /* 36 */
long sys_syncfs(struct pt_regs *regs);				  /* 348 */
long sys_fsync(struct pt_regs *regs);				  /* 118 */
long sys_fdatasync(struct pt_regs *regs);			  /* 148 */
/* The flags come second for the sake of the registers: fd and flags fill gpr[3] and gpr[4], and
   the two 64-bit values take gpr[5] to gpr[8]. With flags last, fd would force a skipped register
   and flags would fall beyond gpr[8]. */
long sys_sync_file_range2(struct pt_regs *regs);		  /* 308 */
/* Setting file times (fs/utimes.cpp). */
long sys_utime(struct pt_regs *regs);				  /* 30 */
long sys_utimes(struct pt_regs *regs);				  /* 251 */
long sys_futimesat(struct pt_regs *regs);			  /* 290 */
long sys_utimensat(struct pt_regs *regs);			  /* 304 */
long sys_utimensat_time64(struct pt_regs *regs);		  /* 412 */
/* Asynchronous I/O (fs/aio.cpp). */
long sys_io_setup(struct pt_regs *regs);			  /* 227 */
long sys_io_destroy(struct pt_regs *regs);			  /* 228 */
long sys_io_getevents(struct pt_regs *regs);			  /* 229 */
long sys_io_submit(struct pt_regs *regs);			  /* 230 */
long sys_io_cancel(struct pt_regs *regs);			  /* 231 */
long sys_io_pgetevents(struct pt_regs *regs);			  /* 388 */
long sys_io_pgetevents_time64(struct pt_regs *regs);		  /* 416 */
long sys_sched_setparam(struct pt_regs *regs);			  /* 154 */
long sys_sched_getparam(struct pt_regs *regs);			  /* 155 */
long sys_sched_setscheduler(struct pt_regs *regs);		  /* 156 */
long sys_sched_getscheduler(struct pt_regs *regs);		  /* 157 */
long sys_sched_get_priority_max(struct pt_regs *regs);		  /* 159 */
long sys_sched_get_priority_min(struct pt_regs *regs);		  /* 160 */
long sys_sched_rr_get_interval(struct pt_regs *regs);		  /* 161 */
long sys_sched_setattr(struct pt_regs *regs);			  /* 355 */
long sys_sched_getattr(struct pt_regs *regs);			  /* 356 */
long sys_sched_rr_get_interval_time64(struct pt_regs *regs);	  /* 423 */

/* The configuration base of a PCI bus's host bridge (arch pci-common). */
long sys_pciconfig_read(struct pt_regs *regs); /* 198 */
long sys_pciconfig_write(struct pt_regs *regs); /* 199 */
long sys_pciconfig_iobase(struct pt_regs *regs); /* 200 */

/* Signals (kernel/signal.cpp). */
long sys_restart_syscall(struct pt_regs *regs);	     /* 0 */
long sys_pause(struct pt_regs *regs);		     /* 29 */
long sys_kill(struct pt_regs *regs);		     /* 37 */
long sys_signal(struct pt_regs *regs);		     /* 48 */
long sys_sigaction(struct pt_regs *regs);	     /* 67 */
long sys_sigsuspend(struct pt_regs *regs);	     /* 72 */
long sys_sigpending(struct pt_regs *regs);	     /* 73 */
long sys_sigprocmask(struct pt_regs *regs);	     /* 126 */
/* The rt_ forms take the size of the signal set as an argument, since their set covers 64 signals;
   the older calls use one 32-bit word and can't name signals above 32. */
long sys_rt_sigaction(struct pt_regs *regs);	     /* 173 */
long sys_rt_sigprocmask(struct pt_regs *regs);	     /* 174 */
long sys_rt_sigpending(struct pt_regs *regs);	     /* 175 */
long sys_rt_sigtimedwait(struct pt_regs *regs);	     /* 176 */
long sys_rt_sigqueueinfo(struct pt_regs *regs);	     /* 177 */
long sys_rt_sigsuspend(struct pt_regs *regs);	     /* 178 */
long sys_sigaltstack(struct pt_regs *regs);	     /* 185 */
long sys_tkill(struct pt_regs *regs);		     /* 208 */
/* The attribute calls come in threes that differ only in how the file is named: the plain form
   follows a final symbolic link, the l form acts on the link itself, and the f form takes an open
   descriptor. */
long sys_setxattr(struct pt_regs *regs);	     /* 209 */
long sys_lsetxattr(struct pt_regs *regs);	     /* 210 */
long sys_fsetxattr(struct pt_regs *regs);	     /* 211 */
long sys_getxattr(struct pt_regs *regs);	     /* 212 */
long sys_lgetxattr(struct pt_regs *regs);	     /* 213 */
long sys_fgetxattr(struct pt_regs *regs);	     /* 214 */
long sys_listxattr(struct pt_regs *regs);	     /* 215 */
long sys_llistxattr(struct pt_regs *regs);	     /* 216 */
long sys_flistxattr(struct pt_regs *regs);	     /* 217 */
long sys_removexattr(struct pt_regs *regs);	     /* 218 */
long sys_lremovexattr(struct pt_regs *regs);	     /* 219 */
long sys_fremovexattr(struct pt_regs *regs);	     /* 220 */
/* Takes the thread group as well as the thread id, so a signal isn't delivered to an unrelated
   process that has since been given the same thread id. sys_tkill has no such check. */
long sys_tgkill(struct pt_regs *regs);		     /* 250 */
long sys_rt_tgsigqueueinfo(struct pt_regs *regs);    /* 322 */
long sys_rt_sigtimedwait_time64(struct pt_regs *regs); /* 421 */
long sys_pidfd_send_signal(struct pt_regs *regs);    /* 424 */

/* Changing, locking and advising mappings (mm/mprotect.cpp, mm/msync.cpp, mm/mlock.cpp, mm/mremap.cpp, mm/madvise.cpp, mm/mincore.cpp). */
long sys_mprotect(struct pt_regs *regs);	  /* 125 */
long sys_msync(struct pt_regs *regs);		  /* 144 */
long sys_mlock(struct pt_regs *regs);		  /* 150 */
long sys_munlock(struct pt_regs *regs);		  /* 151 */
long sys_mlockall(struct pt_regs *regs);	  /* 152 */
long sys_munlockall(struct pt_regs *regs);	  /* 153 */
/* Returns the mapping's new address as a long, so, as with sys_shmat, the sign alone doesn't tell
   an error from a high address. */
long sys_mremap(struct pt_regs *regs);		  /* 163 */
long sys_madvise(struct pt_regs *regs);		  /* 205 */
long sys_mincore(struct pt_regs *regs);		  /* 206 */
long sys_mlock2(struct pt_regs *regs);		  /* 378 */
long sys_process_madvise(struct pt_regs *regs); /* 440 */

/* The out-of-memory killer (mm/oom_kill.cpp). */
long sys_process_memory_release(struct pt_regs *regs); /* 448 */

/* Waiting for children (kernel/exit.cpp). */
long sys_waitpid(struct pt_regs *regs); /* 7 */
long sys_wait4(struct pt_regs *regs);	/* 114 */
long sys_add_key(struct pt_regs *regs);	/* 269 */
long sys_request_key(struct pt_regs *regs);	/* 270 */
long sys_keyctl(struct pt_regs *regs);	/* 271 */
long sys_waitid(struct pt_regs *regs);	/* 272 */

/* I/O priorities (block/ioprio.cpp). */
long sys_ioprio_set(struct pt_regs *regs); /* 273 */
long sys_ioprio_get(struct pt_regs *regs); /* 274 */

/* Tracing (kernel/ptrace.cpp). */
long sys_ptrace(struct pt_regs *regs); /* 26 */

/* Futexes (kernel/futex/syscalls.cpp). */
long sys_futex(struct pt_regs *regs);		  /* 221 */
long sys_get_robust_list(struct pt_regs *regs); /* 299 */
long sys_set_robust_list(struct pt_regs *regs); /* 300 */
/* Differs from sys_futex only in the timeout's layout, and for some operations that argument slot
   isn't a timeout but a count, so it can't be read as a structure before the operation is known. */
long sys_futex_time64(struct pt_regs *regs);	  /* 422 */
long sys_futex_waitv(struct pt_regs *regs);	  /* 449 */

/* Anonymous memory files (mm/memfd.cpp). */
long sys_memfd_create(struct pt_regs *regs); /* 360 */
long sys_bpf(struct pt_regs *regs);	  /* 361 */
/* On success there is no return to the calling program: the frame then describes the start of the
   new image. Only a failure gives the old program a result. */
long sys_execve(struct pt_regs *regs);	     /* 11 */
long sys_execveat(struct pt_regs *regs);     /* 362 */

/* Waiting on many descriptors (fs/select.cpp, fs/eventpoll.cpp, fs/eventfd.cpp) and pidfds (kernel/pid.cpp). */
long sys_select(struct pt_regs *regs);		/* 82 */
long sys_newselect(struct pt_regs *regs);	/* 142 */
long sys_poll(struct pt_regs *regs);		/* 167 */
long sys_epoll_create(struct pt_regs *regs);	/* 236 */
long sys_epoll_ctl(struct pt_regs *regs);	/* 237 */
long sys_epoll_wait(struct pt_regs *regs);	/* 238 */
/* The call has seven values for six registers, so the last argument points to a pair in user
   memory: the signal mask's address and its size. It needs two reads, first the pair and then the
   mask. */
long sys_pselect6(struct pt_regs *regs);	/* 280 */
long sys_ppoll(struct pt_regs *regs);		/* 281 */
long sys_epoll_pwait(struct pt_regs *regs);	/* 303 */
long sys_eventfd(struct pt_regs *regs);		/* 307 */
long sys_eventfd2(struct pt_regs *regs);	/* 314 */
long sys_epoll_create1(struct pt_regs *regs);	/* 315 */
long sys_inotify_init(struct pt_regs *regs);	/* 275 */
long sys_inotify_add_watch(struct pt_regs *regs); /* 276 */
long sys_inotify_rm_watch(struct pt_regs *regs);	/* 277 */
long sys_inotify_init1(struct pt_regs *regs);	/* 318 */
long sys_fanotify_init(struct pt_regs *regs);	/* 323 */
/* The 64-bit mask sits in the aligned pair gpr[5] and gpr[6], after the descriptor and flags,
   which leaves gpr[7] and gpr[8] for the directory descriptor and path. */
long sys_fanotify_mark(struct pt_regs *regs);	/* 324 */
long sys_pselect6_time64(struct pt_regs *regs); /* 413 */
long sys_ppoll_time64(struct pt_regs *regs);	/* 414 */
long sys_pidfd_open(struct pt_regs *regs);	/* 434 */
long sys_pidfd_getfd(struct pt_regs *regs);	/* 438 */
long sys_epoll_pwait2(struct pt_regs *regs);	/* 441 */
/* n is the highest watched descriptor plus one: to watch 0 and 5 it is 6. The three sets are both
   input and output, so a caller that repeats the call has to fill them again. */
long ksys_select(int n, void __user *inp, void __user *outp, void __user *exp, void __user *tvp);
/* timeout_ms is signed on purpose: a negative value waits without limit, 0 returns at once, and a
   positive one is a limit in milliseconds. */
long ksys_poll(void __user *ufds, unsigned int nfds, int timeout_ms);

/* Signals and timers as descriptors (fs/signalfd.cpp, fs/timerfd.cpp). */
long sys_signalfd(struct pt_regs *regs);	  /* 305 */
long sys_timerfd_create(struct pt_regs *regs);	  /* 306 */
long sys_timerfd_settime(struct pt_regs *regs);	  /* 311 */
long sys_timerfd_gettime(struct pt_regs *regs);	  /* 312 */
long sys_signalfd4(struct pt_regs *regs);	  /* 313 */
long sys_timerfd_gettime64(struct pt_regs *regs); /* 410 */
long sys_timerfd_settime64(struct pt_regs *regs); /* 411 */

/* Seccomp (kernel/seccomp.cpp). */
long sys_seccomp(struct pt_regs *regs); /* 358 */

/* The random generator (drivers/char/random.cpp). */
long sys_getrandom(struct pt_regs *regs); /* 359 */

/* Sockets (net/socket.cpp). */
long sys_socketcall(struct pt_regs *regs);	/* 102 */
/* These numbers offer directly what sys_socketcall reaches through an operation code and a
   user-memory block of arguments. Here the arguments are in registers, so the two routes differ in
   decoding and not in meaning. */
long sys_socket(struct pt_regs *regs);		/* 326 */
long sys_bind(struct pt_regs *regs);		/* 327 */
long sys_connect(struct pt_regs *regs);		/* 328 */
long sys_listen(struct pt_regs *regs);		/* 329 */
long sys_accept(struct pt_regs *regs);		/* 330 */
long sys_getsockname(struct pt_regs *regs);	/* 331 */
long sys_getpeername(struct pt_regs *regs);	/* 332 */
long sys_socketpair(struct pt_regs *regs);	/* 333 */
long sys_send(struct pt_regs *regs);		/* 334 */
long sys_sendto(struct pt_regs *regs);		/* 335 */
long sys_recv(struct pt_regs *regs);		/* 336 */
long sys_recvfrom(struct pt_regs *regs);	/* 337 */
long sys_shutdown(struct pt_regs *regs);	/* 338 */
long sys_setsockopt(struct pt_regs *regs);	/* 339 */
long sys_getsockopt(struct pt_regs *regs);	/* 340 */
long sys_sendmsg(struct pt_regs *regs);		/* 341 */
long sys_recvmsg(struct pt_regs *regs);		/* 342 */
long sys_recvmmsg(struct pt_regs *regs);	/* 343 */
long sys_accept4(struct pt_regs *regs);		/* 344 */
long sys_sendmmsg(struct pt_regs *regs);	/* 349 */
/* The timeout has 64-bit seconds, unlike number 343. The message array is the same for both, so
   only the reading and writing back of the timeout should differ. */
long sys_recvmmsg_time64(struct pt_regs *regs); /* 417 */
