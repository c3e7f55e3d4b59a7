/*
 * The system tests' negative control: a hard-float program that executes one FPU
 * instruction and then exits with status 0. On a core without an FPU and a kernel without
 * the FPU emulator, as firmware for such cores is built, it dies by SIGILL instead: that is
 * what a board binary with an FPU instruction would meet. No C library: the instruction,
 * then the o32 exit system call.
 */
void __start(void) {
    __asm__ volatile("mtc1 $zero, $f0\n\t"
                     "li $v0, 4001\n\t" /* __NR_exit */
                     "li $a0, 0\n\t"
                     "syscall");
}
