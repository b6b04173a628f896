/* The user programs of usr/, as bytes in the test image. */
#define USER_PROG(name, file)			\
	.balign	4;				\
	.globl	user_prog_##name;		\
user_prog_##name:				\
	.incbin	file;				\
	.globl	user_prog_##name##_end;		\
user_prog_##name##_end:

	.section .rodata, "a"
USER_PROG(hello, USR_PROG_HELLO)
USER_PROG(errors, USR_PROG_ERRORS)
USER_PROG(umode_hello, USR_PROG_UMODE_HELLO)
USER_PROG(umode_segv, USR_PROG_UMODE_SEGV)
USER_PROG(getcwd, USR_PROG_GETCWD)
USER_PROG(getdents_list, USR_PROG_GETDENTS_LIST)
USER_PROG(files, USR_PROG_FILES)
USER_PROG(open_names, USR_PROG_OPEN_NAMES)
USER_PROG(tmpfs_io, USR_PROG_TMPFS_IO)
USER_PROG(fcntl_console, USR_PROG_FCNTL_CONSOLE)
USER_PROG(mount_calls, USR_PROG_MOUNT_CALLS)
USER_PROG(proc_self, USR_PROG_PROC_SELF)
USER_PROG(pipe_io, USR_PROG_PIPE_IO)
USER_PROG(waitfds, USR_PROG_WAITFDS)
USER_PROG(timer_signal_fds, USR_PROG_TIMER_SIGNAL_FDS)
USER_PROG(inotify_watch, USR_PROG_INOTIFY_WATCH)
USER_PROG(pty_io, USR_PROG_PTY_IO)
USER_PROG(ns_link, USR_PROG_NS_LINK)
USER_PROG(fanotify_watch, USR_PROG_FANOTIFY_WATCH)
