/* Assembly helpers shared by the entry and vector code. */
#pragma once

#define _GLOBAL(name) \
	.globl name;  \
	.type name, @function; \
	name:

#define LOAD_ADDR(reg, sym) \
	lis reg, sym@ha;    \
	addi reg, reg, sym@l

#define LOAD_CONST(reg, val)     \
	lis reg, ((val) >> 16);  \
	ori reg, reg, ((val) & 0xffff)

#ifndef __ASSEMBLY__
/*
 * From inline assembly: a fault at local label insn resumes at local label
 * fixup, whose code lies out of line in .text.fixup.
 */
#define EX_TABLE_ASM(insn, fixup)                     \
	".pushsection __ex_table, \"a\"\n"            \
	"	.balign 4\n"                          \
	"	.long " #insn " - ., " #fixup " - .\n" \
	".popsection\n"
#define FIXUP_CODE_ASM(code) ".pushsection .text.fixup, \"ax\"\n" code ".popsection\n"
#endif
