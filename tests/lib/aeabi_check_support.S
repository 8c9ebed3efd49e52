/*
 * Start-up and register-level harness of the run-time ABI check, a static
 * program that qemu-arm runs: semihosting for output and exit, a call
 * gate that checks what the helpers must keep, and a resumable stand-in
 * for the zero-divisor trap.
 */
#include "asm.h"
#include "semihosting.h"

	.syntax unified
	.arm

/*
 * _start: the program entry; the loader left a usable stack.
 * In: sp = stack. Out: does not return; exits 0 when check_main gives 0.
 */
func _start
	bic	sp, sp, #7
	bl	check_main
	cmp	r0, #0
	ldreq	r1, =ADP_STOPPED_APP_EXIT
	ldrne	r1, =ADP_STOPPED_RUN_TIME_ERROR
	mov	r0, #SYS_EXIT
	svc	SEMIHOSTING_SVC
1:	b	1b
endfunc _start

/*
 * void check_write(const char *text): text to the semihosting console.
 * In: r0 = text. Clobber: r0, r1.
 */
func check_write
	mov	r1, r0
	mov	r0, #SYS_WRITE0
	svc	SEMIHOSTING_SVC
	mov	pc, lr
endfunc check_write

/*
 * int check_call(void (*helper)(void), const uint32_t in[4], uint32_t out[4]):
 * calls the helper with r0-r3 = in[0..3], stores its r0-r3 in out and
 * returns 1 when it kept r4-r11 and sp, else 0.
 * In: r0 = helper, r1 = in, r2 = out. Out: r0. Clobber: r1-r3, r12.
 */
func check_call
	push	{r4-r11, lr}
	sub	sp, sp, #12			@ [sp] out, [sp, #4] sp before the call
	str	r2, [sp]
	str	sp, [sp, #4]
	mov	r12, r0
	ldmia	r1, {r0-r3}
	ldr	r4, =0x44444444
	ldr	r5, =0x55555555
	ldr	r6, =0x66666666
	ldr	r7, =0x77777777
	ldr	r8, =0x88888888
	ldr	r9, =0x99999999
	ldr	r10, =0xaaaaaaaa
	ldr	r11, =0xbbbbbbbb
	mov	lr, pc				@ ARMv4 has no blx
	mov	pc, r12
	ldr	r12, [sp]
	stmia	r12, {r0-r3}
	mov	r0, #1
	ldr	r1, [sp, #4]
	cmp	r1, sp
	movne	r0, #0
	ldr	r1, =0x44444444
	cmp	r4, r1
	movne	r0, #0
	ldr	r1, =0x55555555
	cmp	r5, r1
	movne	r0, #0
	ldr	r1, =0x66666666
	cmp	r6, r1
	movne	r0, #0
	ldr	r1, =0x77777777
	cmp	r7, r1
	movne	r0, #0
	ldr	r1, =0x88888888
	cmp	r8, r1
	movne	r0, #0
	ldr	r1, =0x99999999
	cmp	r9, r1
	movne	r0, #0
	ldr	r1, =0xaaaaaaaa
	cmp	r10, r1
	movne	r0, #0
	ldr	r1, =0xbbbbbbbb
	cmp	r11, r1
	movne	r0, #0
	add	sp, sp, #12
	pop	{r4-r11, lr}
	mov	pc, lr
endfunc check_call

/*
 * int check_traps(void (*helper)(void), const uint32_t in[4]): calls the
 * helper like check_call; returns 1 when it went to the zero-divisor
 * trap, 0 when it returned.
 * In: r0 = helper, r1 = in. Out: r0. Clobber: r1-r3, r12.
 */
func check_traps
	push	{r4-r11, lr}
	ldr	r12, =trap_resume_sp
	str	sp, [r12]
	mov	r12, r0
	ldmia	r1, {r0-r3}
	mov	lr, pc				@ ARMv4 has no blx
	mov	pc, r12
	mov	r0, #0
	pop	{r4-r11, lr}
	mov	pc, lr
endfunc check_traps

/*
 * boot_trap_divide_by_zero: the image halts here; the check resumes the
 * pending check_traps with result 1.
 */
func boot_trap_divide_by_zero
	ldr	r12, =trap_resume_sp
	ldr	sp, [r12]
	mov	r0, #1
	pop	{r4-r11, lr}
	mov	pc, lr
endfunc boot_trap_divide_by_zero

	.bss
	.align 2
trap_resume_sp:
	.space 4
