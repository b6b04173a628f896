/*
 * The e500's bug site: an unconditional trap ("twi 31,0,0") and its record in
 * __bug_table. The record joins the section group of the code around it
 * ("?"), so it goes when the linker drops a duplicate inline function. The
 * file name goes to a mergeable string section, so sites of one file share it.
 */
#pragma once

#define __BUG_RECORD(line, flags)                                              \
	".pushsection __bug_table,\"aw?\"\n"                                     \
	"	.balign 4\n"                                                    \
	"2:	.4byte 1b - 2b\n"                                               \
	"	.4byte 3f - .\n"                                                \
	"	.2byte " line ", " flags "\n"                                   \
	".popsection\n"                                                         \
	".pushsection .rodata.str1.1,\"aMS\",@progbits,1\n"                     \
	"3:	.asciz \"" __FILE__ "\"\n"                                      \
	".popsection\n"

#define __BUG_SITE(flags)                                                      \
	__asm__ __volatile__("1:	twi 31,0,0\n" __BUG_RECORD("%0", "%1")      \
			     ::"i"(__LINE__), "i"(flags))
