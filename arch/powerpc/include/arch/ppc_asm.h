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
