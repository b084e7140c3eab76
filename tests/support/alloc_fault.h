// Allocation failures on purpose: with a plan set, the Nth allocation
// through operator new from then on throws std::bad_alloc, as it would
// when memory runs out. Linked into the programs that test it; replaces
// the global operator new and delete of the program.
#ifndef INIREG_TESTS_SUPPORT_ALLOC_FAULT_H
#define INIREG_TESTS_SUPPORT_ALLOC_FAULT_H

// Count allocations from now on; the fail_at-th one throws (0: none does).
void set_alloc_fault(long fail_at);

// Stop counting and failing.
void clear_alloc_fault();

// Allocations counted since the plan was set, and whether one failed.
long counted_allocations();
bool alloc_fault_fired();

#endif
