/*
 * The division and 64-bit shift entry points of the ARM run-time ABI that
 * the compiler calls, in the ABI's register conventions, and the compiler's
 * leading-zero count for processors without clz, over the portable
 * routines of lib/division.cpp. The image links no libgcc, so these are
 * the only ones. Each keeps the stack 8-byte aligned across its call, and
 * returns with mov pc, lr: ARMv4 has no bx.
 */
#include "asm.h"

	.syntax unified
	.arm

/*
 * __aeabi_uidiv: unsigned 32-bit quotient.
 * In: r0 = dividend, r1 = divisor.
 * Out: r0 = quotient.
 * Clobber: r1-r3, r12. A zero divisor traps.
 */
func __aeabi_uidiv, lib
	mov	r2, #0			@ no remainder wanted
	b	divide_u32
endfunc __aeabi_uidiv

/*
 * __aeabi_idiv: signed 32-bit quotient, truncated toward zero.
 * In: r0 = dividend, r1 = divisor.
 * Out: r0 = quotient.
 * Clobber: r1-r3, r12. A zero divisor traps.
 */
func __aeabi_idiv, lib
	mov	r2, #0
	b	divide_s32
endfunc __aeabi_idiv

/*
 * __aeabi_uidivmod: unsigned 32-bit quotient and remainder.
 * In: r0 = dividend, r1 = divisor.
 * Out: r0 = quotient, r1 = remainder.
 * Clobber: r2, r3, r12. Stack: 8 bytes. A zero divisor traps.
 */
func __aeabi_uidivmod, lib
	push	{r0, lr}		@ the r0 slot receives the remainder
	mov	r2, sp
	bl	divide_u32
	pop	{r1, lr}
	mov	pc, lr
endfunc __aeabi_uidivmod

/*
 * __aeabi_idivmod: signed 32-bit quotient and remainder (dividend's sign).
 * In: r0 = dividend, r1 = divisor.
 * Out: r0 = quotient, r1 = remainder.
 * Clobber: r2, r3, r12. Stack: 8 bytes. A zero divisor traps.
 */
func __aeabi_idivmod, lib
	push	{r0, lr}
	mov	r2, sp
	bl	divide_s32
	pop	{r1, lr}
	mov	pc, lr
endfunc __aeabi_idivmod

/*
 * __aeabi_uldivmod: unsigned 64-bit quotient and remainder.
 * In: r0:r1 = dividend, r2:r3 = divisor (low word first).
 * Out: r0:r1 = quotient, r2:r3 = remainder.
 * Clobber: r12. Stack: 24 bytes. A zero divisor traps.
 */
func __aeabi_uldivmod, lib
	push	{r4, lr}
	sub	sp, sp, #16		@ [sp] fifth argument, [sp, #8] remainder
	add	r4, sp, #8
	str	r4, [sp]
	bl	divide_u64
	ldr	r2, [sp, #8]
	ldr	r3, [sp, #12]
	add	sp, sp, #16
	pop	{r4, lr}
	mov	pc, lr
endfunc __aeabi_uldivmod

/*
 * __aeabi_ldivmod: signed 64-bit quotient and remainder (dividend's sign).
 * In: r0:r1 = dividend, r2:r3 = divisor (low word first).
 * Out: r0:r1 = quotient, r2:r3 = remainder.
 * Clobber: r12. Stack: 24 bytes. A zero divisor traps.
 */
func __aeabi_ldivmod, lib
	push	{r4, lr}
	sub	sp, sp, #16
	add	r4, sp, #8
	str	r4, [sp]
	bl	divide_s64
	ldr	r2, [sp, #8]
	ldr	r3, [sp, #12]
	add	sp, sp, #16
	pop	{r4, lr}
	mov	pc, lr
endfunc __aeabi_ldivmod

/*
 * __aeabi_llsl, __aeabi_llsr, __aeabi_lasr: 64-bit shifts left, right and
 * right with the sign; the C routines take the same registers.
 * In: r0:r1 = value, r2 = count.
 * Out: r0:r1 = shifted value.
 * Clobber: r2, r3, r12.
 */
func __aeabi_llsl, lib
	b	shift_left_u64
endfunc __aeabi_llsl

func __aeabi_llsr, lib
	b	shift_right_u64
endfunc __aeabi_llsr

func __aeabi_lasr, lib
	b	shift_right_s64
endfunc __aeabi_lasr

/*
 * __clzsi2: leading zero bits of a word, 32 for 0 (GCC's helper where the
 * processor has no clz). Same registers as the C routine.
 * In: r0 = value.
 * Out: r0 = count.
 * Clobber: r1-r3, r12.
 */
func __clzsi2, lib
	b	count_leading_zeros_u32
endfunc __clzsi2
