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

// The programs a test image embeds (the PROGRAMS of zelvo_user_test_image):
// IMAGE_USER_PROG_EXTERN(name) at file scope declares one, and
// IMAGE_USER_PROG_BYTES(name) gives its bytes.
#define IMAGE_USER_PROG_EXTERN(name) extern "C" const u8 user_prog_##name[], user_prog_##name##_end[]
#define IMAGE_USER_PROG_BYTES(name) user_prog_##name, user_prog_##name##_end
