// Constants, names, formats and pass entry points shared by the benchmark's
// units. The tests, probes and benchmarks take the program's names, paths
// and messages from here too.
#ifndef INIREG_INIREG_H
#define INIREG_INIREG_H

// Items written to and read back from each store.
#define ITEM_COUNT 1250

// Size in bytes of every name and text buffer, and the size given to every read.
#define TEXT_BUFFER_SIZE 256

// Key name in the profile file: Key0, Key1, ...
#define KEY_NAME_FORMAT "Key%ld"
// Value name in the registry key: Named Value 0, Named Value 1, ...
#define VALUE_NAME_FORMAT "Named Value %ld"
// Text stored under a name, in both stores: Value number 0, Value number 1, ...
#define VALUE_TEXT_FORMAT "Value number %ld"

// Where the profile-file pass keeps its items.
#define PROFILE_FILE "c:\\windows\\test.ini"
#define PROFILE_SECTION "test"
// The key of the registry pass, under HKEY_LOCAL_MACHINE.
#define REGISTRY_KEY_PATH "Software\\Quendaris\\Klavorn"

// What the passes print when a call fails (the registry's carry no line end).
#define PROFILE_WRITE_FAILURE_FORMAT "Error writing key %s.\n"
#define PROFILE_READ_FAILURE_FORMAT "Error reading key %s.\n"
#define REGISTRY_KEY_FAILURE_TEXT "Unable to create or open registry key!"
#define REGISTRY_WRITE_FAILURE_FORMAT "Unable to write value %s."
#define REGISTRY_READ_FAILURE_FORMAT "Unable to read value %s."

// The driver's result lines, with each pass's elapsed whole seconds.
#define PROFILE_RESULT_FORMAT "%ld seconds required to read and write 1,250 INI file values.\n"
#define REGISTRY_RESULT_FORMAT "%ld seconds required to retrieve 1,250 registry values.\n"

// Write ITEM_COUNT keys into section "test" of c:\windows\test.ini, then read
// each back, reporting every failed write or read on standard output.
// Always returns true: the run goes on whatever failed.
bool run_profile_pass();

// Create or open HKEY_LOCAL_MACHINE\Software\Quendaris\Klavorn, write ITEM_COUNT
// string values into it, read each back and close the key. Returns false when
// the run must end here (the key could not be created or opened, or a value
// could not be written); its message has then been printed. Returns true when
// the pass completed, failed reads included.
bool run_registry_pass();

#endif
