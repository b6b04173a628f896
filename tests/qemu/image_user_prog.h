// Test images: running a user program (a static ELF executable of usr/,
// embedded in the image) in a process of its own, until exec can load one
// from a file. The child takes a fresh address space, gets the program's
// loadable segments at their addresses and a stack laid out as exec lays
// it (argc, argv, envp, the auxiliary vector), and returns to user mode
// at the entry point.
#pragma once

#include <zelvo/types.h>

struct image_user_prog {
	const char *name;	  // the command name
	const u8 *elf, *elf_end;  // the executable's bytes
	const char *const *argv;  // null-terminated; argv[0] is also the file name
	const char *const *envp;  // null-terminated
};

// A child that cannot load its program reports why and exits with this status.
#define IMAGE_USER_PROG_LOAD_FAILED 127

// Starts the program and reaps it: 0 with its pid and wait status, or the
// negative error of the fork or the wait.
int image_user_prog_run(const struct image_user_prog *prog, pid_t *pid, int *status);

// The embedded programs (tests/qemu/image_user_progs.S).
#define IMAGE_USER_PROG_BYTES(name) user_prog_##name, user_prog_##name##_end
extern "C" const u8 user_prog_hello[], user_prog_hello_end[];
extern "C" const u8 user_prog_errors[], user_prog_errors_end[];
extern "C" const u8 user_prog_umode_hello[], user_prog_umode_hello_end[];
extern "C" const u8 user_prog_umode_segv[], user_prog_umode_segv_end[];
extern "C" const u8 user_prog_getcwd[], user_prog_getcwd_end[];
extern "C" const u8 user_prog_getdents_list[], user_prog_getdents_list_end[];
extern "C" const u8 user_prog_files[], user_prog_files_end[];
extern "C" const u8 user_prog_open_names[], user_prog_open_names_end[];
extern "C" const u8 user_prog_tmpfs_io[], user_prog_tmpfs_io_end[];
extern "C" const u8 user_prog_fcntl_console[], user_prog_fcntl_console_end[];
extern "C" const u8 user_prog_mount_calls[], user_prog_mount_calls_end[];
extern "C" const u8 user_prog_proc_self[], user_prog_proc_self_end[];
extern "C" const u8 user_prog_pipe_io[], user_prog_pipe_io_end[];
extern "C" const u8 user_prog_waitfds[], user_prog_waitfds_end[];
extern "C" const u8 user_prog_timer_signal_fds[], user_prog_timer_signal_fds_end[];
extern "C" const u8 user_prog_inotify_watch[], user_prog_inotify_watch_end[];
extern "C" const u8 user_prog_pty_io[], user_prog_pty_io_end[];
extern "C" const u8 user_prog_ns_link[], user_prog_ns_link_end[];
extern "C" const u8 user_prog_fanotify_watch[], user_prog_fanotify_watch_end[];
