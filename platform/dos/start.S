// MFW.EXE's first instructions and the interrupt entries of the program's handlers.
//
// Tiny model: the MZ header starts the program with CS = SS = the PSP's segment and IP = 0x100, so
// code, data, .bss and the stack share one 64 KB segment; DS and ES are pointed there too. The
// compiled code is 386 code with operand-size prefixes: it keeps 32-bit registers, 4-byte return
// addresses and full ESP addressing, so ESP's high half must be zero whenever it runs.

        .code16

// ---- Entry -----------------------------------------------------------------------------------------
        .section .text.start, "ax"
        .globl  _start
_start:
        cli
        movw    %cs, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %ss
        movl    $__stack_top, %esp
        sti
        cld
        // .bss is not in the file when nothing far follows it.
        movl    $__bss_start, %edi
        movl    $__bss_end, %ecx
        subl    %edi, %ecx
        xorb    %al, %al
        rep stosb
        calll   dos_main                // never returns: it ends through INT 21h 4Ch

// ---- Interrupt entries -----------------------------------------------------------------------------
// Entry i calls dos_handler_of[i] (a near C++ function) and returns with IRET. It saves every
// register the compiled code may touch, points DS and ES at the program, and runs the handler on a
// stack of its own: the interrupt may have come while DOS or the BIOS ran on theirs, and the
// compiled code takes SS = DS. A handler that the previous handler of a chain interrupts (one that
// enables interrupts) stays on the stack already in use.
        .text
        .globl  dos_entry_0, dos_entry_1, dos_entry_2, dos_entry_3, dos_entry_4
.irp    slot, 0, 1, 2, 3, 4
dos_entry_\slot:
        pushal
        movl    $\slot, %eax
        jmp     entry_common
.endr

entry_common:
        pushw   %ds
        pushw   %es
        pushw   %fs
        pushw   %gs
        movw    %cs, %bx
        movw    %bx, %ds
        movw    %bx, %es
        cld
        movw    %ss, %dx
        movl    %esp, %ecx
        cmpw    $0, entry_depth
        jne     1f
        movw    %bx, %ss
        movl    $entry_stack_top, %esp
1:      incw    entry_depth
        incw    dos_interrupts_served
        pushl   %edx                    // the interrupted stack
        pushl   %ecx
        calll   *dos_handler_of(,%eax,4)
        popl    %ecx
        popl    %edx
        decw    entry_depth
        movw    %dx, %ss
        movl    %ecx, %esp
        popw    %gs
        popw    %fs
        popw    %es
        popw    %ds
        popal
        iretw

        .bss
        .balign 4
entry_stack:
        .skip   1024
entry_stack_top:
entry_depth:
        .skip   2

        .section .note.GNU-stack, "", @progbits
