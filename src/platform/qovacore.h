/*
 * Core platform library (libqovacore.so.6): error state, key/value and
 * section files, string lists and hashes, program execution, feature flags.
 */
#ifndef QOVA_PLATFORM_CORE_H
#define QOVA_PLATFORM_CORE_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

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

/* Files. */
int MOKUCFileExist(const char *path);
/* >0: value copied (its length + 1); 0: key absent; <0: error. */
int MOKUCFileGetKeyValue(const char *file, const char *key, char *buf, int size,
			 int flags);
/* Non-zero when the file holds key with exactly value. */
int MOKUCFileCheckKeyValue(const char *file, const char *key, const char *value,
			   int flags);
/* Appends the section names in file order; their number, <0 on error. */
int MOKUCFileEnumSection(const char *path, PMOKUC_SZLIST *list);
/* Puts the pairs of one section into *hash; their number, <=0 none/error. */
int MOKUCFileGetSection(const char *path, const char *section,
			PMOKUC_SZHASH *hash);
/* mkstemp on tmpl (ending in "XXXXXX", changed in place), close-on-exec. */
FILE *MOKUCFileTempFileOpen(char *tmpl);
/* Non-zero when /etc.defaults/qovainfo.conf holds key="yes". */
int MOKUCSupportGet(const char *key);

/*
 * Runs prog directly (no shell) with up to four arguments; the vector ends at
 * the first NULL. Returns the exit status 0..255, <0 when the program cannot
 * be started or dies from a signal.
 */
int MOKUCExec(const char *prog, const char *arg1, const char *arg2,
	      const char *arg3, const char *arg4);

#ifdef __cplusplus
}
#endif

#endif
