// The LZVN opcode forms by first byte, typed row by row from the format's table rather than
// derived from the decoder's classification, so a wrong entry there cannot pass unseen.
#pragma once
#include <cstdint>

// s small distance   LLMMMDDD DDDDDDDD            p previous distance LLMMM110
// L large distance   LLMMM111 DDDDDDDD DDDDDDDD   M medium distance   101LLMMM DDDDDDMM DDDDDDDD
// t small literal    1110LLLL                     T large literal     0xE0 LLLLLLLL
// h small match      1111MMMM                     H large match       0xF0 MMMMMMMM
// e end of stream    0x06                         n no-op             0x0E, 0x16
// u undefined
inline constexpr char kLzvnExpectedForms[16][17] = {
    // 0123456789ABCDEF
    "sssssseLssssssnL",  // 0x00
    "ssssssnLssssssuL",  // 0x10
    "ssssssuLssssssuL",  // 0x20
    "ssssssuLssssssuL",  // 0x30
    "sssssspLsssssspL",  // 0x40
    "sssssspLsssssspL",  // 0x50
    "sssssspLsssssspL",  // 0x60
    "uuuuuuuuuuuuuuuu",  // 0x70
    "sssssspLsssssspL",  // 0x80
    "sssssspLsssssspL",  // 0x90
    "MMMMMMMMMMMMMMMM",  // 0xA0
    "MMMMMMMMMMMMMMMM",  // 0xB0
    "sssssspLsssssspL",  // 0xC0
    "uuuuuuuuuuuuuuuu",  // 0xD0
    "Tttttttttttttttt",  // 0xE0
    "Hhhhhhhhhhhhhhhh",  // 0xF0
};

inline char LzvnExpectedForm(uint8_t b) { return kLzvnExpectedForms[b >> 4][b & 15]; }
