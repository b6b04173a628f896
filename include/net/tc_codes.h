/*
 * The control codes filters and actions return: plain codes, and codes
 * whose upper four bits are an opcode with a value in the lower 28 bits.
 */
#pragma once

#define TC_ACT_UNSPEC (-1)
#define TC_ACT_OK 0
#define TC_ACT_RECLASSIFY 1
#define TC_ACT_SHOT 2
#define TC_ACT_PIPE 3
#define TC_ACT_STOLEN 4
#define TC_ACT_QUEUED 5
#define TC_ACT_REPEAT 6
#define TC_ACT_REDIRECT 7
#define TC_ACT_TRAP 8

#define TC_ACT_EXT_OPCODE_MASK 0xF0000000
#define TC_ACT_EXT_VAL_MASK 0x0FFFFFFF
#define TC_ACT_EXT_OPCODE(code) ((code) & TC_ACT_EXT_OPCODE_MASK)
#define TC_ACT_EXT_CMP(code, opcode) (TC_ACT_EXT_OPCODE(code) == (opcode))
/* Skip n actions. */
#define TC_ACT_JUMP 0x10000000
/* Continue with the filters of chain n. */
#define TC_ACT_GOTO_CHAIN 0x20000000
/* The highest chain index. */
#define TC_CHAIN_MAX TC_ACT_EXT_VAL_MASK
