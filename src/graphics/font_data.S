// The packed bitmap font, compiled into the program so nothing is read at run time.
// The file is found through the include path (the src directory), whatever the
// build directory is.
    .section .rodata
    .balign 4
    .global font_packed_data
    .type font_packed_data, %object
font_packed_data:
    .incbin "graphics/font/font.bin"
font_packed_end:
    .size font_packed_data, font_packed_end - font_packed_data

    .balign 8
    .global font_packed_size
    .type font_packed_size, %object
font_packed_size:
#if defined(__LP64__)
    .quad font_packed_end - font_packed_data
    .size font_packed_size, 8
#else
    .long font_packed_end - font_packed_data
    .size font_packed_size, 4
#endif

// The glyphs' bits, unpacked from it when the font was made; the word after them is
// clear, as after the block font_unpack makes.
    .balign 8
    .global font_glyph_bits
    .type font_glyph_bits, %object
font_glyph_bits:
    .incbin "graphics/font/font.bits"
font_glyph_bits_end:
    .size font_glyph_bits, font_glyph_bits_end - font_glyph_bits
    .zero 8

    .balign 8
    .global font_glyph_bits_size
    .type font_glyph_bits_size, %object
font_glyph_bits_size:
#if defined(__LP64__)
    .quad font_glyph_bits_end - font_glyph_bits
    .size font_glyph_bits_size, 8
#else
    .long font_glyph_bits_end - font_glyph_bits
    .size font_glyph_bits_size, 4
#endif

    .section .note.GNU-stack, "", %progbits
