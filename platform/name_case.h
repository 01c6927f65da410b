/* name_case.h -- the letter case of Windows-1252, the ANSI code page of
 * western Europe, in which the Windows build reads an archive's names: the
 * rule the Linux build folds names by (posix/names.cpp), and the one the
 * unit tests hold Windows' own folding to.  Internal to platform/. */
#ifndef LUMIVANE_PLATFORM_NAME_CASE_H
#define LUMIVANE_PLATFORM_NAME_CASE_H

/* The lowercase letter of an uppercase one of Windows-1252, any other byte
 * as it is: A-Z; the Latin letters 0xC0-0xDE but the multiplication sign
 * 0xD7 (each 0x20 below its small letter); S, OE and Z with caron 0x8A,
 * 0x8C, 0x8E (0x10 below theirs); Y with diaeresis 0x9F, whose small letter
 * is 0xFF.  The small letters with no capital in the code page (the sharp
 * s 0xDF, the micro sign 0xB5, the f with hook 0x83) stay as they are. */
inline unsigned char Windows1252Lower(unsigned char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7))
        return (unsigned char)(c + 0x20);
    if (c == 0x8A || c == 0x8C || c == 0x8E)
        return (unsigned char)(c + 0x10);
    if (c == 0x9F)
        return 0xFF;
    return c;
}

#endif
