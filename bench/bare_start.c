/* Starts and exits without any C library: what the kernel alone charges for starting a
 * program. Built with -DCPUID_COUNT=N it first executes the CPUID instruction N times, as
 * glibc's start-up does to learn the processor's features and cache sizes; in a virtual machine
 * every CPUID is a trip to the hypervisor. x86-64 Linux only; built with -nostdlib -static. */
#ifndef CPUID_COUNT
#define CPUID_COUNT 0
#endif

void _start(void) {
#if CPUID_COUNT > 0
    for (unsigned leaf = 0; leaf < CPUID_COUNT; ++leaf) {
        unsigned a = leaf % 2 == 0 ? 4 : 2, b, c = leaf % 4, d;
        __asm__ volatile("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
    }
#endif
    __asm__ volatile("mov $60, %eax\n\txor %edi, %edi\n\tsyscall"); /* exit(0) */
    for (;;) {
    }
}
