/*
 * Embeds a user program's file in a test image: user_prog_<name> to
 * user_prog_<name>_end in read-only data. zelvo_user_test_image generates
 * one line per program the image names.
 */
#pragma once

#define USER_PROG(name, file)			\
	.balign	4;				\
	.globl	user_prog_##name;		\
user_prog_##name:				\
	.incbin	file;				\
	.globl	user_prog_##name##_end;		\
user_prog_##name##_end:
