/*
 * The kernel's block copy and fill, and the page copy.
 *
 * Cache-block operations fault while the caches are off, so memcpy and
 * memset start out without them: memcpy's first instruction branches to a
 * byte-wise copy, and memset never takes its dcbz path. Once the caches are
 * on, start-up patches both sites (machine_early_init): memcpy's branch
 * becomes a nop, and memset's skip becomes "bne", so that a zero fill
 * allocates whole cache lines with dcbz instead of storing them.
 *
 * Neither may be used on caching-inhibited memory: dcbz is not allowed
 * there. Device memory has the _io routines.
 */
#include <arch/ppc_asm.h>

#define L1_LINE 32

	.text

/* void *memcpy(r3 = dest, r4 = src, r5 = n): returns dest. */
_GLOBAL(memcpy)
	.globl	memcpy_nocache_branch
memcpy_nocache_branch:
	b	memcpy_bytes
	mr	%r6, %r3
	/* Bytes up to the destination's next line; all of n if it ends before. */
	neg	%r0, %r3
	clrlwi	%r0, %r0, 27
	cmplw	%r0, %r5
	bgt	memcpy_words_tail
	subf	%r5, %r0, %r5
	andi.	%r7, %r0, 3
	beq	2f
	mtctr	%r7
1:	lbz	%r8, 0(%r4)
	addi	%r4, %r4, 1
	stb	%r8, 0(%r6)
	addi	%r6, %r6, 1
	bdnz	1b
2:	srwi.	%r7, %r0, 2
	beq	3f
	mtctr	%r7
4:	lwz	%r8, 0(%r4)
	addi	%r4, %r4, 4
	stw	%r8, 0(%r6)
	addi	%r6, %r6, 4
	bdnz	4b
	/* Whole lines: allocated with dcbz, so never read from memory. */
3:	srwi.	%r7, %r5, 5
	clrlwi	%r5, %r5, 27
	beq	memcpy_words_tail
	mtctr	%r7
memcpy_lines:
	dcbz	0, %r6
	lwz	%r7, 0(%r4)
	lwz	%r8, 4(%r4)
	lwz	%r9, 8(%r4)
	lwz	%r10, 12(%r4)
	stw	%r7, 0(%r6)
	stw	%r8, 4(%r6)
	stw	%r9, 8(%r6)
	stw	%r10, 12(%r6)
	lwz	%r7, 16(%r4)
	lwz	%r8, 20(%r4)
	lwz	%r9, 24(%r4)
	lwz	%r10, 28(%r4)
	stw	%r7, 16(%r6)
	stw	%r8, 20(%r6)
	stw	%r9, 24(%r6)
	stw	%r10, 28(%r6)
	addi	%r4, %r4, L1_LINE
	addi	%r6, %r6, L1_LINE
	bdnz	memcpy_lines
memcpy_words_tail:
	srwi.	%r7, %r5, 2
	beq	5f
	mtctr	%r7
6:	lwz	%r8, 0(%r4)
	addi	%r4, %r4, 4
	stw	%r8, 0(%r6)
	addi	%r6, %r6, 4
	bdnz	6b
5:	andi.	%r7, %r5, 3
	beqlr
	mtctr	%r7
7:	lbz	%r8, 0(%r4)
	addi	%r4, %r4, 1
	stb	%r8, 0(%r6)
	addi	%r6, %r6, 1
	bdnz	7b
	blr

/* The copy used until the caches are on: one byte at a time. */
memcpy_bytes:
	cmplwi	%r5, 0
	beqlr
	mtctr	%r5
	addi	%r6, %r3, -1
	addi	%r4, %r4, -1
1:	lbzu	%r0, 1(%r4)
	stbu	%r0, 1(%r6)
	bdnz	1b
	blr

/* void *memset(r3 = s, r4 = c, r5 = n): returns s. */
_GLOBAL(memset)
	clrlwi	%r4, %r4, 24
	rlwimi	%r4, %r4, 8, 16, 23
	rlwimi	%r4, %r4, 16, 0, 15
	mr	%r6, %r3
	cmplwi	%r5, 4
	blt	memset_bytes
	/* Bytes until word aligned. */
	neg	%r7, %r6
	andi.	%r7, %r7, 3
	beq	1f
	subf	%r5, %r7, %r5
	mtctr	%r7
2:	stb	%r4, 0(%r6)
	addi	%r6, %r6, 1
	bdnz	2b
	/* Lines only when at least one whole line follows the first partial one. */
1:	neg	%r7, %r6
	clrlwi	%r7, %r7, 27
	addi	%r8, %r7, L1_LINE
	cmplw	%r5, %r8
	blt	memset_words
	cmplwi	%r4, 0
	.globl	memset_nocache_branch
memset_nocache_branch:
	b	memset_words
	/* A zero fill: words up to the line boundary, then dcbz per line. */
	subf	%r5, %r7, %r5
	srwi.	%r8, %r7, 2
	beq	3f
	mtctr	%r8
4:	stw	%r4, 0(%r6)
	addi	%r6, %r6, 4
	bdnz	4b
3:	srwi	%r8, %r5, 5
	clrlwi	%r5, %r5, 27
	mtctr	%r8
memset_lines:
	dcbz	0, %r6
	addi	%r6, %r6, L1_LINE
	bdnz	memset_lines
memset_words:
	srwi.	%r8, %r5, 2
	beq	5f
	mtctr	%r8
6:	stw	%r4, 0(%r6)
	addi	%r6, %r6, 4
	bdnz	6b
5:	clrlwi	%r5, %r5, 30
memset_bytes:
	cmplwi	%r5, 0
	beqlr
	mtctr	%r5
7:	stb	%r4, 0(%r6)
	addi	%r6, %r6, 1
	bdnz	7b
	blr

/*
 * copy_page(r3 = to, r4 = from): 128 lines. The source is touched four
 * lines ahead, the destination line allocated with dcbz; the last four
 * lines are copied without further touching. A destination that is not
 * line aligned is a kernel bug: trap.
 */
#define COPY_LINE                   \
	dcbz	0, %r3;             \
	lwz	%r7, 0(%r4);        \
	lwz	%r8, 4(%r4);        \
	lwz	%r9, 8(%r4);        \
	lwz	%r10, 12(%r4);      \
	stw	%r7, 0(%r3);        \
	stw	%r8, 4(%r3);        \
	stw	%r9, 8(%r3);        \
	stw	%r10, 12(%r3);      \
	lwz	%r7, 16(%r4);       \
	lwz	%r8, 20(%r4);       \
	lwz	%r9, 24(%r4);       \
	lwz	%r10, 28(%r4);      \
	stw	%r7, 16(%r3);       \
	stw	%r8, 20(%r3);       \
	stw	%r9, 24(%r3);       \
	stw	%r10, 28(%r3);      \
	addi	%r3, %r3, L1_LINE;  \
	addi	%r4, %r4, L1_LINE

_GLOBAL(copy_page)
	clrlwi	%r0, %r3, 27
	twnei	%r0, 0
	li	%r11, 0
	dcbt	%r11, %r4
	li	%r11, L1_LINE
	dcbt	%r11, %r4
	li	%r11, 2 * L1_LINE
	dcbt	%r11, %r4
	li	%r11, 3 * L1_LINE
	dcbt	%r11, %r4
	li	%r11, 4 * L1_LINE
	li	%r0, 128 - 4
	mtctr	%r0
1:	dcbt	%r11, %r4
	COPY_LINE
	bdnz	1b
	li	%r0, 4
	mtctr	%r0
2:	COPY_LINE
	bdnz	2b
	blr
