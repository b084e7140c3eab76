/* The part of the Win32 API that inireg uses, for systems that lack it.
 *
 * Profile files and the registry are kept under a per-user prefix folder:
 * $INIREG_PREFIX when set, else ${XDG_DATA_HOME:-$HOME/.local/share}/inireg.
 *
 *   <prefix>/drive_c/    drive C: c:\windows\test.ini is <prefix>/drive_c/windows/test.ini
 *   <prefix>/registry/   the registry, an LMDB environment and its writers' lock
 *   <prefix>/ini-locks/  one lock and change-counter file per profile file used
 *
 * A prefix folder that is missing or empty is set up (mode 0700) on first use
 * with drive_c/windows, the system folder. A folder that holds drive_c,
 * registry or ini-locks is a prefix; one that holds anything else is not,
 * and is never touched. drive_c and the folders in it are the user's: once
 * removed they are never re-created. registry and ini-locks are the
 * stand-in's own and are made again when missing (the registry then empty).
 *
 * A prefix is used only when its folder is owned by the process's effective
 * user and not writable by group or others (root included), so that no
 * other user can have put a file or a link in it; otherwise every call
 * fails: the profile calls write nothing and read their defaults, the
 * registry calls return ERROR_ACCESS_DENIED. The same holds for each folder
 * of the prefix that a call writes in (drive_c and the folders on the way
 * to a profile file, ini-locks, registry).
 *
 * Paths: the drive letter c or C, '\' or '/' as separators. A bare file
 * name ("test.ini") is in c:\windows, as on the platform. A path with a
 * folder part but no drive (".\test.ini", "conf\test.ini") and one with a
 * drive but no separator after it ("c:test.ini") are taken from the
 * process's current folder, when that lies inside drive_c (compared by
 * real paths, links resolved): a current folder <prefix>/drive_c/app is
 * c:\app. Outside drive_c there is no current folder on drive C, and such a
 * path leads to no folder: calls on it fail with ERROR_PATH_NOT_FOUND. ".."
 * at the drive root stays there, as on the platform. Any other drive or a
 * UNC path names no file: calls on it fail. Names match the files and folders on disk without
 * regard to ASCII case, as on the platform; a new file takes the spelling
 * given.
 *
 * Every call here may be made from several processes at once on the same
 * files, and from several threads of a process at once: the calls of one
 * process run one at a time, each waiting for the one under way.
 *
 * Signal handlers. The calls put handlers of their own into the process,
 * each installed once, at the first call that needs it, and kept until the
 * process ends (sigaction with SA_SIGINFO; the handler that was there
 * before is kept and called for every signal that is not the stand-in's):
 *   SIGSEGV, SIGBUS, SIGFPE  at the first registry call: a fault inside an
 *       LMDB call on the store's mapped files (another program cut one short
 *       or wrote garbage into it) ends that call with an error code instead
 *       of the process. Any other one (a fault outside those calls, or one
 *       sent by another process) goes to the handler from before, or takes
 *       the default action: the process ends as it would have.
 *   SIGBUS  also at the first call that maps a lock file (either store): an
 *       access to a lock file that another program cut short while it was
 *       mapped goes on over private zeros, and the call fails.
 *   SIGXFSZ  at the first call that may make a file larger: a write past
 *       the file size limit (RLIMIT_FSIZE) fails with an error code instead
 *       of ending the process. Any other SIGXFSZ goes to the handler from
 *       before, to nothing when it was ignored, else to the default action.
 *   SIGIO  at the first registry call: the registry's folders are watched
 *       through dnotify (F_NOTIFY, fcntl), whose signal tells that their
 *       entries changed. Any other SIGIO goes to the handler from before, to
 *       nothing when it was ignored, else to the default action.
 * SIGABRT is never caught: abort() ends the process as it always does.
 *
 * Caveats: what a program that uses these calls must not do.
 *   - Replace one of the handlers above, after the first call, with one that
 *     does not call the handler it replaced for the signals it does not take
 *     itself: a damaged store file could then end the process, a write past
 *     the file size limit too, and a store replaced under the process would
 *     go unnoticed (its changes going into files no other process reads).
 *   - Block SIGSEGV, SIGBUS or SIGFPE in a thread that makes the calls: the
 *     kernel ends a process that meets a fault with the signal blocked.
 *   - Call them from a signal handler, or from the child of a fork() before
 *     it calls exec (the child may use them afresh once its parent's handles
 *     are gone, see the registry below).
 *   - Take F_NOTIFY or F_SETSIG on the registry's folders for itself.
 *   - Give RegSetValueExA a REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ whose data
 *     does not end in a NUL without a readable byte just after the data:
 *     the call reads that byte, as the platform's does (see there).
 */
#ifndef INIREG_COMPAT_WINDOWS_H
#define INIREG_COMPAT_WINDOWS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WINAPI

typedef int BOOL;
typedef unsigned char BYTE;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef LONG LSTATUS;
typedef uintptr_t ULONG_PTR;
typedef char CHAR;
typedef const CHAR *LPCSTR;
typedef CHAR *LPSTR;
typedef BYTE *LPBYTE;
typedef DWORD *LPDWORD;
typedef struct HKEY__ *HKEY;
typedef HKEY *PHKEY;

#define TRUE 1
#define FALSE 0

/* Predefined registry roots. */
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)0x80000002u)
#define HKEY_USERS ((HKEY)(ULONG_PTR)0x80000003u)
#define HKEY_PERFORMANCE_DATA ((HKEY)(ULONG_PTR)0x80000004u)
#define HKEY_CURRENT_CONFIG ((HKEY)(ULONG_PTR)0x80000005u)
#define HKEY_DYN_DATA ((HKEY)(ULONG_PTR)0x80000006u)
#define HKEY_PERFORMANCE_TEXT ((HKEY)(ULONG_PTR)0x80000050u)
#define HKEY_PERFORMANCE_NLSTEXT ((HKEY)(ULONG_PTR)0x80000060u)

/* Registry value types. */
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u

/* Result codes of the registry calls, and last-error codes of the profile
 * calls (GetLastError). */
#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_DISK_FULL 112L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_MORE_DATA 234L
#define ERROR_NOACCESS 998L
#define ERROR_REGISTRY_CORRUPT 1015L
#define ERROR_REGISTRY_IO_FAILED 1016L

/* ---- The calling thread's last-error code ----
 *
 * Each thread has its own, 0 when it starts. The profile calls set it: to
 * 0 when they succeed, to the code of their failure otherwise (see each).
 * The registry calls return their result and leave it as it was.
 */
DWORD WINAPI GetLastError(void);
void WINAPI SetLastError(DWORD code);

/* ---- Profile files (INI text files) ----
 *
 * A profile file is a text file of lines, each ending in CR LF, LF or a CR
 * alone (the last may have no line end). "[name]" opens a section, the name
 * running to the last ']' of the line; "key=text" is an entry of the section
 * above it; the entries above the first header are section "", which comes
 * before any header "[]"; lines starting with ';' are comments. White space
 * around names and texts is not part of them, and a name ends at a NUL
 * byte in the file, as on the platform ("[se\0c]" is section "se"). Names
 * match case-insensitively (ASCII); the first section and the first key of
 * a name win.
 *
 * A file that starts with a byte-order mark is text in that encoding: UTF-16
 * little-endian (FF FE), big-endian (FE FF) or UTF-8 (EF BB BF). The calls'
 * names and texts are then ANSI text of code page Windows-1252, converted
 * through iconv: a character that the code page has no form for reads as '?'
 * (one for each UTF-16 unit, one for each run of UTF-8 bytes that is no
 * character), and written text goes into the file in its encoding. Any other
 * file is bytes, read and written as they are.
 */

/* Store text under key in section of file, creating the file, the section and
 * the key as needed; an existing key keeps its spelling and its place, and
 * only its text changes. A new key goes after the last entry of its section
 * (section "" without entries: just above the first header), a new section
 * at the end of the file; section "" of a new file is written without a
 * header. Names are written without the white space around them, the text
 * without the white space before it. New lines end as the file's first line
 * does; a new file is written with CRLF line ends. Every byte of the file
 * outside the entry written stays as it was, in an encoded file too.
 * Writing the text a key holds already writes nothing.
 *
 * With text NULL the key is deleted; with key NULL the whole section is (its
 * header and every line up to the next section; for section "", every line
 * above the first header). Every entry of that name is deleted, should the
 * file hold it twice. Deleting what is not there succeeds and writes nothing.
 *
 * A write that does not change the file in place (a text of another length,
 * a new key inside the file, a deletion) writes the new file beside it and
 * renames it over the file, keeping its mode and owner. Where the file's
 * folder may not be written, the file is another user's, or it has more
 * names than one (hard links, which stay one file), it writes the new
 * content over the old instead, from the first byte that changes on.
 *
 * A process killed in the middle of a write leaves the file, as every later
 * call reads it, as it was or with the whole entry written, never a line cut
 * short (a new file may be left empty): what the killed writer left is
 * undone by the next call. That holds for a process that ends, not for the
 * system itself: a crash of the machine in the middle of a write over the
 * old content can leave the file holding the new bytes up to some point and
 * the old ones after it, from the first changed line on.
 *
 * File NULL is c:\windows\win.ini, as on the platform.
 *
 * Returns nonzero on success, the last-error code then 0, but
 * ERROR_FILE_NOT_FOUND for a deletion in a missing file (which succeeds).
 * Returns zero, with the file exactly as it was and the last-error code
 * set, when: section is NULL (ERROR_FILE_NOT_FOUND, as the platform); the
 * path is on a drive other than C (ERROR_FILE_NOT_FOUND), a folder on its
 * way is missing, or it is taken from a current folder outside drive_c
 * (ERROR_PATH_NOT_FOUND); it names a folder, "" included, or
 * the file or its folder may not be written (ERROR_ACCESS_DENIED); a name
 * or the text holds a line break, or a key holds '=' or starts with '[' or
 * ';' (ERROR_INVALID_PARAMETER); the disk is full or the file size limit is
 * met (ERROR_DISK_FULL); memory runs out (ERROR_NOT_ENOUGH_MEMORY); another
 * failure to read or write the file (an I/O error; an encoded file when
 * iconv has no Windows-1252: ERROR_GEN_FAILURE).
 */
BOOL WINAPI WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR text, LPCSTR file);

/* Copy the text of key in section of file into buffer: up to a NUL byte in
 * the file, if any, with white space around it trimmed, then one pair of
 * matching quotes (' or ") around it removed. A key starting with ';' is
 * read from the comment line that holds it (";k=v" gives key ";k" the text
 * "v"), as on the platform; such a line is never listed as a key. When the
 * key, its section or the file is missing, or cannot be read, default (NULL
 * counts as "") with its trailing spaces removed (tabs and line ends stay)
 * is copied instead.
 * At most size - 1 characters are copied and buffer is always NUL-terminated
 * when size > 0.
 *
 * With key NULL, buffer receives the section's key names (the default when
 * there is no such section); with section NULL, the file's section names
 * (none when the file is missing or cannot be read): each name once, none
 * empty, in file order, followed by a NUL, the list followed by one more. A
 * list cut short still ends in two NULs.
 *
 * Returns the number of characters copied, not counting the NUL: 0 for an
 * empty text, or when buffer is NULL or size is 0. A list cut short, or one
 * that exactly fills the buffer, returns size - 2, as on the platform; an
 * empty list is one NUL.
 *
 * File NULL is c:\windows\win.ini, as on the platform. The last-error code
 * is 0 after a read of a file that is there (the default copied or not);
 * otherwise, with the default copied (or the empty list): the file is
 * missing, or on a drive other than C (ERROR_FILE_NOT_FOUND); a folder on
 * its way is missing, or it is taken from a current folder outside drive_c
 * (ERROR_PATH_NOT_FOUND); it names a folder, "" included,
 * or may not be read (ERROR_ACCESS_DENIED); memory runs out
 * (ERROR_NOT_ENOUGH_MEMORY); another failure to read it (ERROR_GEN_FAILURE).
 * With buffer NULL or size 0 the code is left as it was.
 */
DWORD WINAPI GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR default_text, LPSTR buffer,
                                      DWORD size, LPCSTR file);

/* ---- The registry ----
 *
 * Keys form a tree under the predefined roots. Key and value names match
 * case-insensitively, for every letter of the ANSI code page (Windows-1252:
 * A-Z, À-Þ, Š Œ Ž Ÿ), and keep the spelling they were created with. (A store
 * written by an earlier build, in which two names differ only by the case of
 * such a letter, keeps matching them by ASCII case, so that neither hides
 * the other.)
 *
 * The predefined roots, as the platform has them:
 *   HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_USERS and HKEY_DYN_DATA
 *                            trees of their own;
 *   HKEY_CLASSES_ROOT        a view that merges the keys of
 *                            HKEY_CURRENT_USER\Software\Classes over those of
 *                            HKEY_LOCAL_MACHINE\Software\Classes: a value or
 *                            a subkey is the user's where the user's key has
 *                            it, else the machine's. A key created through it
 *                            that is in neither is made under the machine's;
 *                            a value set through it goes to the user's key
 *                            when the user's classes have that key, else to
 *                            the machine's. A handle stands for the keys at
 *                            its path as they were when it was opened;
 *   HKEY_CURRENT_CONFIG      HKEY_LOCAL_MACHINE\System\CurrentControlSet\
 *                            Hardware Profiles\Current, made when a key or
 *                            value is first created through it;
 *   HKEY_PERFORMANCE_DATA, HKEY_PERFORMANCE_TEXT, HKEY_PERFORMANCE_NLSTEXT
 *                            no keys: RegQueryValueExA answers with the
 *                            performance data (see there), RegCreateKeyA and
 *                            RegSetValueExA fail with ERROR_INVALID_HANDLE.
 * Closing any of them does nothing.
 * A value is a name, a type and exactly the bytes given. Each change is
 * visible to every process at once; a process's changes reach the disk at the
 * latest when it closes a key or ends. A process that ends in any way leaves
 * every value whose set returned ERROR_SUCCESS in place, and never keeps the
 * others waiting.
 *
 * What reaches the disk when. A set writes into the store's data file
 * through a shared map (LMDB, MDB_WRITEMAP with MDB_NOSYNC): once it returns,
 * the change is in the system's page cache, where every process sees it and
 * where it stays when the process is killed. It is written to the disk, and
 * waited for, when the process closes a key (RegCloseKey, which reports a
 * failure to write it as ERROR_REGISTRY_IO_FAILED) and when it ends through
 * exit() or a return from main (where a failure cannot be reported); the
 * system may also write any part of it earlier, at a moment of its own. A
 * crash of the machine itself (power lost, a kernel panic) between two such
 * syncs loses changes made since the last one, and, as LMDB says of such
 * maps, "a system crash can corrupt the database": pages written out of
 * order may leave a store that the next process finds damaged
 * (ERROR_REGISTRY_CORRUPT). A store synced and then left alone is whole
 * after any crash.
 *
 * A store found damaged gives ERROR_REGISTRY_CORRUPT, never a signal: every
 * page a process may reach is checked when it first opens the store, and a
 * fault inside the store's files while it is open (another program cut one
 * short or wrote into it) fails the call that met it. The store is then
 * closed for the process, with nothing of the failed change in it, and
 * nothing more is written into it: calls through its handles fail with
 * ERROR_REGISTRY_CORRUPT, and a call through a root opens it again.
 * A store whose folder or files another program removed, or replaced by
 * others (renamed over them), while the process had it open is noticed by
 * the process's next call, which fails with ERROR_REGISTRY_IO_FAILED: the
 * store is closed for the process in the same way, nothing more going into
 * files that no other process sees, its handles then failing with
 * ERROR_REGISTRY_IO_FAILED, and a call through a root opens the store now
 * in its place. So does a change made after the prefix, or a folder above
 * it, was moved (renamed), which takes the open store along: each change
 * looks for the store's folder at its path first (a stat); reads go on
 * reading the store moved. To notice it without a system call per call, the registry
 * watches the store's folder and the prefix folder through dnotify and a
 * SIGIO handler of its own (installed at the first open, passing other
 * SIGIOs on to the handler that was there before); the signal comes only
 * when those folders' entries change.
 *
 * The store grows in steps into disk space set aside first, and never
 * shrinks: the pages that changes free are reused by later ones, so that a
 * store's file stays the size its largest content needed. A full disk, or
 * a file size limit (RLIMIT_FSIZE) that it would pass, is ERROR_DISK_FULL
 * when it has to grow, never a signal. A process whose file size limit is
 * below the store's size may not change it (ERROR_DISK_FULL). The limit is
 * the one in effect when the process last called RegCreateKeyA or the
 * store last had to grow: a limit lowered after a key was opened is met at
 * the latest by the first set that needs the store to grow.
 *
 * A process opens the store at its first call through a root and keeps it
 * open until it ends; any number of processes may have it open at once.
 * Writers take the store's lock (writers.lock) exclusive around each
 * change, and readers take it shared around each read, so that no writer
 * reuses a page that a read is reading: a process stopped (SIGSTOP, a
 * debugger) inside a call keeps the writers, or every call, waiting until it
 * goes on or ends. The store keeps no table of its readers and no lock of
 * LMDB's: a process that meets a fault inside its write leaves nothing held.
 *
 * A store of an older format, kept with LMDB's lock file (lock.mdb), is
 * brought to the current one by the first process that opens it for
 * writing alone, and its lock file removed. While a process of an older
 * build has it open (it holds a slot in that lock file), the store stays
 * as it is: it is read as those processes read it, and every change fails
 * with ERROR_SHARING_VIOLATION. A process that opened it so keeps it so
 * until it ends.
 *
 * The registry is the one of the prefix in effect when RegCreateKeyA is
 * called or a root is used. When the prefix has changed, the store of the old
 * one is closed and every handle into it becomes invalid.
 *
 * A handle is either a predefined root or one returned by RegCreateKeyA and
 * not yet closed. Any other handle, NULL included, is refused by every call
 * with ERROR_INVALID_HANDLE: handles are checked, never dereferenced. A child
 * process made by fork() gets none of its parent's handles.
 */

/* Open the key at path under key (a root or an open key), creating it and
 * every missing key on the way. '\\' separates names; separators in a row
 * count as one, and a final one changes nothing: "a\\b", "a\\\\b" and
 * "a\\b\\" name the same key. "" or NULL gives key itself: a root as it is,
 * an open key as a new handle to it.
 *
 * Returns ERROR_SUCCESS and stores the handle in *result. On failure no key
 * is created, *result is set to NULL (left as it was when key is NULL, as
 * the platform does), and the call returns:
 *   ERROR_INVALID_HANDLE     key is not a root or an open handle, or is a
 *                            performance root;
 *   ERROR_INVALID_PARAMETER  result is NULL, a name is longer than 255 bytes,
 *                            or the key would lie more than 512 levels
 *                            below its root (the platform's bound);
 *   ERROR_BAD_PATHNAME       path starts with '\\';
 *   ERROR_REGISTRY_CORRUPT   the store, or what is where it should be, is not
 *                            a registry store or is damaged (garbage, cut
 *                            short, a file in the place of its folder, a
 *                            damaged page, a damaged writers' lock);
 *   ERROR_ACCESS_DENIED      the store may not be read or written;
 *   ERROR_SHARING_VIOLATION  a key is to be made in a store that a process
 *                            of an older build has open (see above);
 *   ERROR_DISK_FULL          the store is full or the disk is, or the file
 *                            size limit is below the store's size or keeps
 *                            it from growing;
 *   ERROR_REGISTRY_IO_FAILED through an open key, the store's files were
 *                            removed or replaced while it was open; any
 *                            other failure to open or write the store;
 *   ERROR_NOT_ENOUGH_MEMORY  memory ran out, or 65,536 handles are open.
 * A store that cannot be opened is left exactly as it was.
 */
LONG WINAPI RegCreateKeyA(HKEY key, LPCSTR path, PHKEY result);

/* Create or replace value name ("" or NULL: the key's default value) of key
 * with type and the size bytes at data. reserved must be 0. A replaced value
 * keeps its name's first spelling.
 *
 * As the platform's call does, a REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ whose
 * size is above 0 and whose data does not end in a NUL takes one more byte
 * when the byte just after the data is a NUL: "hello" with size 5, from a C
 * string, is the 6 bytes "hello\0". The data must then have a byte after
 * it that may be read. Data cut from a longer buffer ("abcX" with size 3)
 * stays as it was given, the 3 bytes "abc". Other types, and size 0, are
 * taken as they are.
 *
 * Returns ERROR_SUCCESS, or, with the value as it was:
 *   ERROR_INVALID_HANDLE     key is not a root or an open handle, or is a
 *                            performance root;
 *   ERROR_INVALID_PARAMETER  reserved is not 0, the name is longer than 255
 *                            bytes or the data longer than 16 MiB;
 *   ERROR_NOACCESS           data is NULL with size > 0;
 *   ERROR_ACCESS_DENIED      the store may not be written;
 *   ERROR_SHARING_VIOLATION  a process of an older build has the store open;
 *   ERROR_DISK_FULL          the store is full or the disk is, or the file
 *                            size limit is below the store's size or keeps
 *                            it from growing;
 *   ERROR_REGISTRY_CORRUPT   the store is damaged;
 *   ERROR_REGISTRY_IO_FAILED the store's files were removed or replaced, or
 *                            the prefix moved, while it was open, or any
 *                            other failure to write the store;
 *   and, for a root whose store is not open yet, RegCreateKeyA's errors.
 */
LONG WINAPI RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE *data, DWORD size);

/* Read value name ("" or NULL: the default value) of key. reserved must be
 * NULL. size may be NULL only when data is.
 *
 * A read gives the bytes that RegSetValueExA set, as it counted them there
 * ("hello" with size 5 from a C string reads as the 6 bytes "hello\0"; "abc"
 * cut from "abcX" as the 3 bytes "abc"). As the platform does, a REG_SZ,
 * REG_EXPAND_SZ or REG_MULTI_SZ that does not end in a NUL ("abc" there) is
 * copied with a NUL after it when the buffer has room for one, which *size
 * does not count; into a buffer of exactly its size it is copied without.
 *
 * With data NULL, sets *size (when size is not NULL) to the size of what a
 * read gives and returns ERROR_SUCCESS. With data, when *size is at least
 * that size, copies it to data, sets *size to its size and returns
 * ERROR_SUCCESS. The value's type goes to *type, when type is not NULL, on
 * ERROR_SUCCESS and on ERROR_MORE_DATA. Otherwise returns:
 *   ERROR_MORE_DATA          data is too small: *size is set to the bytes
 *                            needed, data is left as it was;
 *   ERROR_FILE_NOT_FOUND     there is no such value;
 *   ERROR_INVALID_HANDLE     key is not a root or an open handle;
 *   ERROR_INVALID_PARAMETER  reserved is not NULL, data is given without
 *                            size, or the name is longer than 255 bytes;
 *   ERROR_REGISTRY_CORRUPT   the store is damaged;
 *   ERROR_REGISTRY_IO_FAILED the store cannot be read, or its files were
 *                            removed or replaced while it was open;
 *   and, for a root whose store is not open yet, RegCreateKeyA's errors.
 * On every failure but ERROR_MORE_DATA, data is left as it was. As the
 * platform does, a failure for a NULL key, a reserved not NULL or data
 * without size changes nothing; every other one sets *type to 0 (when type
 * is not NULL) and, with data NULL, *size to 0 (when size is not NULL),
 * leaving *size as it was when data is given.
 *
 * For HKEY_PERFORMANCE_DATA, HKEY_PERFORMANCE_TEXT and
 * HKEY_PERFORMANCE_NLSTEXT, the value is the performance data of a system
 * that counts no performance objects, as the platform (Wine) gives it: a
 * name that starts with "Counter" or "Help" (in any case) is the table of
 * counter names or of their help texts (REG_MULTI_SZ, index and text
 * pairs: only the first and the last are there); any other name, NULL
 * included, is the data block (REG_BINARY, the platform's PERF_DATA_BLOCK
 * with no object types, the clocks read now and the computer's name, the
 * host name's first label in capitals). The argument errors are as for any
 * key, and neither data nor size is ERROR_INVALID_PARAMETER with *type set
 * to 0. The type goes to *type. A buffer too small, or none, gets
 * ERROR_MORE_DATA and, for the data block, *size 0 (its size may change
 * from one read to the next: the caller tries a larger buffer); for a
 * table, the size needed, which a size query without a buffer gets with
 * ERROR_SUCCESS.
 */
LONG WINAPI RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);

/* Release a handle returned by RegCreateKeyA, and write the changes this
 * process made to the store since it last wrote them to the disk, waiting for
 * them (none: nothing to wait for). Returns ERROR_SUCCESS;
 * ERROR_REGISTRY_IO_FAILED when they could not be written (the handle is
 * released all the same); ERROR_INVALID_HANDLE for any other handle. Closing
 * any predefined root does nothing and returns ERROR_SUCCESS.
 *
 * A write to the disk that failed cannot be made good: the system may have
 * dropped the data that failed, so that a later write would succeed without
 * it. The store is then closed for the process, as after damage (its handles
 * fail with ERROR_REGISTRY_IO_FAILED, a root opens it again), and every
 * later RegCloseKey of the process on that store returns
 * ERROR_REGISTRY_IO_FAILED.
 */
LONG WINAPI RegCloseKey(HKEY key);

#ifdef __cplusplus
}
#endif

#endif
