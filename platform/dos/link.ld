/* MFW.EXE: the near part (code, data, .bss) in the program's one 64 KB segment from offset 0x100,
   behind the PSP; the stack at the top of that segment; the image blocks from 0x10000 up, each on
   a paragraph of its own, reached only by segment arithmetic (image_byte). */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

__stack_top = 0xFFFC;
STACK_RESERVE = 0x1000;

SECTIONS
{
  . = 0x100;
  .text : { *(.text.start) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  /* Nothing runs before dos_main: statics that need a constructor cannot be served. */
  .init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
  .bss : { __bss_start = .; *(.bss .bss.* COMMON) __bss_end = .; }
  __near_end = .;

  . = 0x10000;
  __far_start = .;
  .far_blocks : { *(.far_blocks) }
  __far_end = .;

  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) }
}

ASSERT(SIZEOF(.init_array) == 0, "a static needs a constructor at run time; MFW.EXE runs none")
ASSERT(__near_end <= __stack_top + 4 - STACK_RESERVE,
       "the near part (code, data, .bss) outgrew its 64 KB segment: no room left for the stack")
