/*
 * Turns the exit code of a port's process into one line of text. ntstatus_name looks the code up
 * in a table of system status values, and describe_worker_exit uses that name, or the code's top
 * two bits, to decide whether the system ended the process and how to word it.
 */
#include "exit_status_win32.h"

#include <stdio.h>

struct status_name {
    DWORD code;
    const char *name;
};

// The ends a crash or the console gives a process; the values are the system's own.
static const status_name STATUS_NAMES[] = {
    {0x40000015u, "STATUS_FATAL_APP_EXIT"},
    {0x80000003u, "STATUS_BREAKPOINT"},
    {0xC0000005u, "STATUS_ACCESS_VIOLATION"},
    {0xC0000006u, "STATUS_IN_PAGE_ERROR"},
    {0xC0000008u, "STATUS_INVALID_HANDLE"},
    {0xC0000017u, "STATUS_NO_MEMORY"},
    {0xC000001Du, "STATUS_ILLEGAL_INSTRUCTION"},
    {0xC0000025u, "STATUS_NONCONTINUABLE_EXCEPTION"},
    {0xC000008Cu, "STATUS_ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008Eu, "STATUS_FLOAT_DIVIDE_BY_ZERO"},
    {0xC0000094u, "STATUS_INTEGER_DIVIDE_BY_ZERO"},
    {0xC0000096u, "STATUS_PRIVILEGED_INSTRUCTION"},
    {0xC00000FDu, "STATUS_STACK_OVERFLOW"},
    {0xC0000135u, "STATUS_DLL_NOT_FOUND"},
    {0xC0000139u, "STATUS_ENTRYPOINT_NOT_FOUND"},
    {0xC000013Au, "STATUS_CONTROL_C_EXIT"},
    {0xC0000142u, "STATUS_DLL_INIT_FAILED"},
    {0xC0000374u, "STATUS_HEAP_CORRUPTION"},
    {0xC0000409u, "STATUS_STACK_BUFFER_OVERRUN"},
    {0xC0000420u, "STATUS_ASSERTION_FAILURE"},
};

const char *ntstatus_name(DWORD code)
{
    // A linear search for an exact match: a code not in the table, such as any exit code a program
    // chose for itself, gives null.
    for (size_t i = 0; i < sizeof STATUS_NAMES / sizeof STATUS_NAMES[0]; i++)
        if (STATUS_NAMES[i].code == code)
            return STATUS_NAMES[i].name;
    return NULL;
}

bool describe_worker_exit(DWORD code, char *text, size_t capacity)
{
    const char *name = ntstatus_name(code);
    // The top two bits of an NTSTATUS: 3 an error, 2 a warning. No exit code of ours comes near.
    bool by_system = name != NULL || (code >> 30) >= 2u;
    // Example: 0xC0000005 gives "ended by 0xC0000005 (STATUS_ACCESS_VIOLATION)". An unnamed
    // 0x80001234 (top bits 2) reads "(an NTSTATUS)". Exit code 1 (top bits 0) reads "(exit 1)
    // without a report".
    if (by_system)
        snprintf(text, capacity, "the port's process ended by 0x%08lX (%s)", (unsigned long)code,
                 name != NULL ? name : "an NTSTATUS");
    else
        snprintf(text, capacity, "the port's process ended (exit %lu) without a report", (unsigned long)code);
    return by_system;
}
