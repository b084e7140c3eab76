/* LMDB's own lmdb.h with its version raised to 0.10, as a later LMDB whose
 * data file format the registry's page checks do not know would say: for
 * the test that page_check.cpp then refuses to build. Everything else is
 * the installed header's, so that the version is the only difference. */
#include_next <lmdb.h>

#undef MDB_VERSION_MINOR
#define MDB_VERSION_MINOR 10
