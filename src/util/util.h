// Utilities: the commented-line reader, the time-stamp text, the saturating
// decimal conversion, exclusive creation of a new file and its position.
#pragma once

#include <stdint.h>
#include <stdio.h>

// Next data line of a text file, skipping lines that start with "%", "#" or "//".
// Returns buf, or NULL at the end of the file or on a line starting with "$".
char* fgets3(FILE* file, char* buf, int size);

// Local time as "Mon_Jan_02_09h05min07sec_2023" in a static buffer, or NULL.
char* strtime_fns(void);

// Leading blanks, an optional sign and decimal digits, saturated to the 32-bit
// range. Returns 1 and sets *value when digits were found, else 0.
int scanint32(const char* text, int32_t* value);

// Creates the file name for binary writing, only if nothing stands at that name
// (no truncation, no link followed), readable by the owner only where the
// platform allows. Returns NULL on failure, with *exists set when the name is taken.
FILE* createnewfile(const char* name, int* exists);

// Where the next write to the file goes, in bytes, beyond 2 GiB too; -1 on failure.
long long fileposition(FILE* file);
