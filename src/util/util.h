// Utilities: the commented-line reader, the time-stamp text, the saturating
// decimal conversion, exclusive creation of a new file and its position,
// opening a regular file, and the standard streams.
#pragma once

#include <stdint.h>
#include <stdio.h>

// Next data line of a text file, skipping lines that start with "%", "#" or "//".
// A line is read whole, however long: buf gets its first size - 1 characters
// (with its line feed when they hold it), and the rest of it is dropped.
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

// Opens the file name for reading as text when it is a regular file; NULL when
// it cannot be opened or is anything else. Never waits for a writer.
FILE* openregularfile(const char* name);

// Opens the null device on each of descriptors 0-2 that is closed, so that no
// file or socket opened later takes its number: messages would go into it, or
// its data into the log. Call first, before anything opens a descriptor.
void openstdstreams(void);
