/* Durable replacement of files: write a temporary, then rename it. */
#ifndef QOVA_INTERNAL_FILEIO_H
#define QOVA_INTERNAL_FILEIO_H

#include <cstdio>

namespace qova {

/*
 * Flushes, checks the stream's error state, fsyncs and closes fp (always
 * closed). False when any step failed; errno tells why.
 */
bool FinishStream(FILE *fp);

/* fsync of the directory holding path, so a rename survives a crash. */
bool SyncParentDir(const char *path);

} // namespace qova

#endif
