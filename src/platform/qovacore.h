/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Core platform library (libqovacore.so.6): error state, key/value and
 * section files, string lists and hashes, program execution, feature flags.
 *
 * A failing operation (a negative or null result, not an "absent" or "no")
 * records its cause in the error state, one of the codes below. Predicates
 * (MOKUCFileExist, MOKUCFileCheckKeyValue, MOKUCSupportGet) never record.
 */
#ifndef QOVA_PLATFORM_CORE_H
#define QOVA_PLATFORM_CORE_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Codes of the error state, the same for the platform and its callers. */
enum {
	MOKUC_ERR_NO_MEMORY = 0x0200, /* out of memory */
	MOKUC_ERR_OPEN = 0x0900,      /* a file or program cannot be opened or read */
	MOKUC_ERR_WRITE = 0x0B00,     /* a write failed */
	MOKUC_ERR_PARAM = 0x0D00      /* bad parameter */
};

/* Error state: the last error of the calling thread. File is never NULL. */
void MOKUCErrSetEx(int code, const char *file, int line);
int MOKUCErrGet(void);
const char *MOKUCErrorGetFile(void);
int MOKUCErrorGetLine(void);

/* Ordered list of owned, writable texts; callers read nItem directly. */
typedef struct MOKUC_SZLIST {
	int nAlloc;
	int nItem;
	char *pszItem[];
} MOKUC_SZLIST, *PMOKUC_SZLIST;

PMOKUC_SZLIST MOKUCSzListAlloc(int size);
/* Appends a copy; *list may move. Returns the new count, <0 on failure. */
int MOKUCSzListPush(PMOKUC_SZLIST *list, const char *text);
char *MOKUCSzListGet(PMOKUC_SZLIST list, int index);
/* Index of the first item equal to text, <0 when absent. */
int MOKUCSzListFind(PMOKUC_SZLIST list, const char *text);
/* Removes and releases the item; 0 on failure, non-zero on success. */
int MOKUCSzListRemove(PMOKUC_SZLIST list, int index);
/*
 * Joins the items with sep into the heap buffer *buf of *size bytes, growing
 * it (and updating *size) as needed. Returns the joined length, <0 on failure.
 */
int MOKUCSzListJoin(PMOKUC_SZLIST list, const char *sep, char **buf, int *size);
/*
 * Appends the non-empty pieces of text between any of the characters of sep
 * (strtok semantics; text unchanged). Returns the number appended, <0 on
 * failure.
 */
int MOKUCStrTok(const char *text, const char *sep, PMOKUC_SZLIST *list);
void MOKUCSzListFree(PMOKUC_SZLIST list);

/* String hash of owned texts. */
typedef struct MOKUC_SZHASH MOKUC_SZHASH, *PMOKUC_SZHASH;

PMOKUC_SZHASH MOKUCSzHashAlloc(int size);
void MOKUCHashRemoveAll(PMOKUC_SZHASH hash);
const char *MOKUCSzHashGetValue(PMOKUC_SZHASH hash, const char *key);
/* Sets key to value (replacing). Returns 0, <0 on failure. */
int MOKUCSzHashSetValue(PMOKUC_SZHASH *hash, const char *key, const char *value);
void MOKUCSzHashFree(PMOKUC_SZHASH hash);

/*
 * Files.
 *
 * Key/value files: lines key="value" or key=value (the quotes are dropped
 * when the value both begins and ends with one); leading blanks before the
 * key are ignored; lines starting with '#' and lines without '=' are ignored;
 * when a key is set twice the later line wins. flags is ignored.
 *
 * Section files: a header line [name] opens a section (text after the ']'
 * is ignored); key lines key=value follow, the key being the text before the
 * first '=' and the value the rest of the line without "\n" or "\r\n".
 * Leading spaces and tabs of every line are ignored; blank lines, lines
 * starting with '#' or ';', key lines before the first header and lines
 * without '=' (or with an empty key) are ignored. A key repeated within one
 * section keeps its first position and takes the later value, and counts
 * once. Sections of the same name are all listed; MOKUCFileGetSection reads
 * the first. The parsed file is reused across calls while its device, inode,
 * size, mtime and ctime stay the same, so a replaced or rewritten file is
 * always read again.
 */
int MOKUCFileExist(const char *path);
/*
 * >0: value copied (its length + 1); 0: key absent (buf ""); <0: error: the
 * file cannot be read, or the value does not fit size (refused, never cut).
 */
int MOKUCFileGetKeyValue(const char *file, const char *key, char *buf, int size,
			 int flags);
/* Non-zero when the file holds key with exactly value. */
int MOKUCFileCheckKeyValue(const char *file, const char *key, const char *value,
			   int flags);
/* Appends the section names in file order; their number, <0 on error. */
int MOKUCFileEnumSection(const char *path, PMOKUC_SZLIST *list);
/* Puts the pairs of one section into *hash; their number, 0 absent or empty, <0 error. */
int MOKUCFileGetSection(const char *path, const char *section,
			PMOKUC_SZHASH *hash);
/* mkstemp on tmpl (ending in "XXXXXX", changed in place), close-on-exec. */
FILE *MOKUCFileTempFileOpen(char *tmpl);
/* Non-zero when /etc.defaults/qovainfo.conf holds key="yes". */
int MOKUCSupportGet(const char *key);

/*
 * Runs prog directly (no shell) with up to four arguments; the vector ends at
 * the first NULL. Returns the exit status 0..255, <0 when the program cannot
 * be started (-1, never an exit status) or dies from a signal (-2). The
 * environment is inherited; no descriptor above 2 reaches the program.
 */
int MOKUCExec(const char *prog, const char *arg1, const char *arg2,
	      const char *arg3, const char *arg4);

#ifdef __cplusplus
}
#endif

#endif
