/* registration.h -- the game's registration record
 *
 * Kestovar records where it is installed under one key of the machine-wide
 * hive.  The suite's installer runs only once that record is there, so
 * preflight writes it itself when the game's own installer did not.
 */
#ifndef LUMIVANE_REGISTRATION_H
#define LUMIVANE_REGISTRATION_H

/* The game's key beneath HKEY_LOCAL_MACHINE: written here, checked and read
 * by preflight's run. */
extern const char kGameKey[];

/* Writes the record's four values under kGameKey, creating the key when it
 * is missing, and leaves every other value of the key as it is:
 *
 *   "SourcePath"    REG_EXPAND_SZ  folder, its NUL stored
 *   "Executable"    REG_EXPAND_SZ  executable, its NUL stored
 *   "Install Type"  REG_DWORD      1
 *   "Swearing Off"  REG_DWORD      0
 *
 * executable is the full path of the game's program, folder its directory
 * part with the trailing separator; both at most 511 characters.  Each step
 * that fails prints its message, with no line feed, and the next step runs
 * all the same; success prints nothing and the caller learns nothing. */
void WriteGameRegistration(const char *executable, const char *folder);

#endif
