// The BIOS and DOS functions MFW.EXE calls, named as uart_regs.h names a UART's registers: each
// interrupt, then beneath it its functions as the AX of the call (AH the function, AL a fixed
// subfunction or 0 where the caller ORs in its own AL), with the registers each takes and gives.
#pragma once

#include <cstdint>

constexpr uint8_t INT_VIDEO = 0x10;                   // video BIOS
constexpr uint16_t VIDEO_SET_MODE = 0x0000;           //   AH=00h set mode AL: clears the screen
constexpr uint16_t VIDEO_SET_CURSOR_SHAPE = 0x0100;   //   AH=01h cursor from scan line CH to CL
constexpr uint16_t CURSOR_LINES_COLOUR = 0x0607;      //     the underline in a colour mode's 8-line cell
constexpr uint16_t CURSOR_LINES_MONOCHROME = 0x0B0C;  //     the underline in the monochrome 14-line cell
constexpr uint16_t CURSOR_LINES_HIDDEN = 0x2000;      //     bit 5 of CH: no cursor
constexpr uint16_t VIDEO_SET_CURSOR = 0x0200;         //   AH=02h cursor to row DH, column DL (from 0)
constexpr uint16_t VIDEO_GET_CURSOR = 0x0300;         //   AH=03h cursor in DH (row), DL (column)
constexpr uint16_t VIDEO_SCROLL_UP = 0x0600;          //   AH=06h AL = 0: window CX to DX blanked in BH
constexpr uint16_t VIDEO_READ_CELL = 0x0800;          //   AH=08h character AL, attribute AH at the cursor
constexpr uint16_t VIDEO_WRITE_CELL = 0x0900;         //   AH=09h AL in attribute BL, CX times; cursor stays
constexpr uint16_t VIDEO_GET_MODE = 0x0F00;           //   AH=0Fh mode in AL
constexpr uint8_t VIDEO_MODE_COLOUR = 3;              //     80 x 25 text in 16 colours
constexpr uint8_t VIDEO_MODE_MONOCHROME = 7;          //     80 x 25 text on the monochrome adapter

constexpr uint8_t INT_KEYBOARD = 0x16;      // keyboard BIOS
constexpr uint16_t KEY_READ = 0x0000;       //   AH=00h waits for a key: AL character, AH scan code
constexpr uint16_t KEY_AVAILABLE = 0x0100;  //   AH=01h ZF clear while a key waits; it stays there

constexpr uint8_t INT_DOS = 0x21;                    // DOS
constexpr uint16_t DOS_DIRECT_CONSOLE = 0x0600;      //   AH=06h DL to the console, past redirection
constexpr uint16_t DOS_SET_VECTOR = 0x2500;          //   AH=25h vector AL := DS:DX
constexpr uint16_t DOS_SET_BREAK_CHECKING = 0x3301;  //   AX=3301h extended break checking: DL 0 off, 1 on
constexpr uint16_t DOS_GET_VECTOR = 0x3500;          //   AH=35h vector AL in ES:BX
constexpr uint16_t DOS_OPEN_READ = 0x3D00;           //   AX=3D00h open DS:DX to read: AX handle, CF failed
constexpr uint16_t DOS_CLOSE = 0x3E00;               //   AH=3Eh close handle BX
constexpr uint16_t DOS_READ = 0x3F00;                //   AH=3Fh CX bytes of handle BX to DS:DX: AX read
constexpr uint16_t DOS_WRITE = 0x4000;               //   AH=40h CX bytes from DS:DX to handle BX
constexpr uint16_t DOS_TERMINATE = 0x4C00;           //   AH=4Ch terminate with return code AL

constexpr uint8_t INT_BREAK = 0x23;  // DOS calls it on Ctrl-C and Ctrl-Break; restored from the PSP at exit
