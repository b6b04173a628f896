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

/*
 * One line from r4 to dst, both advanced: the destination line is
 * allocated with dcbz, so it is never read from memory. Uses r7-r10.
 */
#define COPY_LINE(dst)                  \
	dcbz	0, dst;                 \
	lwz	%r7, 0(%r4);            \
	lwz	%r8, 4(%r4);            \
	lwz	%r9, 8(%r4);            \
	lwz	%r10, 12(%r4);          \
	stw	%r7, 0(dst);            \
	stw	%r8, 4(dst);            \
	stw	%r9, 8(dst);            \
	stw	%r10, 12(dst);          \
	lwz	%r7, 16(%r4);           \
	lwz	%r8, 20(%r4);           \
	lwz	%r9, 24(%r4);           \
	lwz	%r10, 28(%r4);          \
	stw	%r7, 16(dst);           \
	stw	%r8, 20(dst);           \
	stw	%r9, 24(dst);           \
	stw	%r10, 28(dst);          \
	addi	%r4, %r4, L1_LINE;      \
	addi	dst, dst, L1_LINE

/* count (a register, may be 0) units of size from r4 to r6; loop and done are local labels. Uses r8. */
#define COPY_UNITS(count, ld, st, size, loop, done) \
	cmplwi	count, 0;               \
	beq	done##f;                \
	mtctr	count;                  \
loop:	ld	%r8, 0(%r4);            \
	addi	%r4, %r4, size;         \
	st	%r8, 0(%r6);            \
	addi	%r6, %r6, size;         \
	bdnz	loop##b;                \
done:

	.text

/* void *memcpy(r3 = dest, r4 = src, r5 = n): returns dest. */
_GLOBAL(memcpy)
	.globl	memcpy_nocache_branch
memcpy_nocache_branch:
	b	memcpy_bytes
	/*
	 * Below 16 bytes (the decompressors' match copies), alignment and
	 * unit counts cost more than the bytes: the byte loop.
	 */
	cmplwi	%r5, 16
	blt	memcpy_bytes
	mr	%r6, %r3
	/* Bytes up to the destination's next line; all of n if it ends before. */
	neg	%r0, %r3
	clrlwi	%r0, %r0, 27
	cmplw	%r0, %r5
	bgt	memcpy_words_tail
	subf	%r5, %r0, %r5
	clrlwi	%r7, %r0, 30
	COPY_UNITS(%r7, lbz, stb, 1, 1, 2)
	srwi	%r7, %r0, 2
	COPY_UNITS(%r7, lwz, stw, 4, 3, 4)
	srwi.	%r7, %r5, 5
	clrlwi	%r5, %r5, 27
	beq	memcpy_words_tail
	mtctr	%r7
memcpy_lines:
	COPY_LINE(%r6)
	bdnz	memcpy_lines
	/* What is left of a line: four words a pass, then words, then bytes. */
memcpy_words_tail:
	srwi.	%r7, %r5, 4
	beq	9f
	mtctr	%r7
10:	lwz	%r8, 0(%r4)
	lwz	%r9, 4(%r4)
	lwz	%r10, 8(%r4)
	lwz	%r11, 12(%r4)
	stw	%r8, 0(%r6)
	stw	%r9, 4(%r6)
	stw	%r10, 8(%r6)
	stw	%r11, 12(%r6)
	addi	%r4, %r4, 16
	addi	%r6, %r6, 16
	bdnz	10b
9:	rlwinm	%r7, %r5, 30, 30, 31
	COPY_UNITS(%r7, lwz, stw, 4, 5, 6)
	clrlwi	%r7, %r5, 30
	COPY_UNITS(%r7, lbz, stb, 1, 7, 8)
	blr

/* The copy used until the caches are on, and for short copies: one byte at a time. */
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
	/* A fill of any value: a line's eight words per pass, then words. */
memset_words:
	srwi.	%r8, %r5, 5
	beq	8f
	mtctr	%r8
9:	stw	%r4, 0(%r6)
	stw	%r4, 4(%r6)
	stw	%r4, 8(%r6)
	stw	%r4, 12(%r6)
	stw	%r4, 16(%r6)
	stw	%r4, 20(%r6)
	stw	%r4, 24(%r6)
	stw	%r4, 28(%r6)
	addi	%r6, %r6, L1_LINE
	bdnz	9b
	clrlwi	%r5, %r5, 27
8:	srwi.	%r8, %r5, 2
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
 * lines ahead; the last four lines are copied without further touching.
 * A destination that is not line aligned is a kernel bug: trap.
 */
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
	COPY_LINE(%r3)
	bdnz	1b
	li	%r0, 4
	mtctr	%r0
2:	COPY_LINE(%r3)
	bdnz	2b
	blr
