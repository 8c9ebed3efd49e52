/*
 * ARM semihosting, as the boot head, the character output of the test
 * images and the test programs use it: a debugger or emulator answers an
 * SVC with this number in ARM state, the operation in r0 and its argument
 * in r1. For assembler, C and C++; the exit sequence is an assembler macro.
 */
#ifndef XZBOOT_SEMIHOSTING_H
#define XZBOOT_SEMIHOSTING_H

#define SEMIHOSTING_SVC              0x123456  /* the SVC number in ARM state */

/* Operations (r0). */
#define SYS_WRITE0                   0x04      /* r1: NUL-terminated text to the console */
#define SEMIHOSTING_ENTER_SVC        0x17      /* enter SVC mode (ARM's angel call) */
#define SYS_EXIT                     0x18      /* r1: the stop reason itself */
#define SYS_EXIT_EXTENDED            0x20      /* r1: block {reason, exit status} */

/* Stop reasons: the application ended, or failed at run time. */
#define ADP_STOPPED_APP_EXIT         0x20026
#define ADP_STOPPED_RUN_TIME_ERROR   0x20023

#ifdef __ASSEMBLER__
/*
 * semihosting_exit status, block=sp: ends the program with the exit status
 * in the register \status through SYS_EXIT_EXTENDED. Its block of two words
 * goes to the address in the register \block or, by default, to the 8
 * bytes below sp. Stays where it is should nothing answer the call. Needs
 * a literal pool within reach. Clobber: r0, r1 (and sp by default).
 * Does not return.
 */
	.macro	semihosting_exit status, block=sp
	.ifc	\block,sp
	sub	sp, sp, #8
	.endif
	str	\status, [\block, #4]
	ldr	r0, =ADP_STOPPED_APP_EXIT
	str	r0, [\block]
	.ifnc	\block,r1
	mov	r1, \block
	.endif
	mov	r0, #SYS_EXIT_EXTENDED
	svc	#SEMIHOSTING_SVC
.Lsemihosting_stay\@:
	b	.Lsemihosting_stay\@
	.endm
#endif

#endif
