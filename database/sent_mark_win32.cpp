/*
 * Reads a record file and keeps its sent mark on Windows. The record's size and bytes are read
 * only while this process holds an exclusive lock over the whole file, so a read waits for an
 * append that holds the lock. The sent mark is a decimal byte offset in PATH.sent; reading it
 * takes no lock and gives 0 when there is none. Writing it takes the record's lock, never moves
 * the mark back, and replaces the mark file with a flushed temporary one.
 */
#include "sent_mark.h"

#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { MARK_PATH_CAPACITY = 4200 };

static HANDLE open_record(const char *path)
{
    // The share flags let other handles read, write or delete the record while this one is open;
    // OPEN_EXISTING makes a missing record a failure, not a new empty file.
    return CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, NULL);
}

// The record file open and locked whole, as an append locks it (LockFileEx), or
// INVALID_HANDLE_VALUE.
static HANDLE lock_record(const char *path, char *reason, size_t capacity)
{
    HANDLE file = open_record(path);
    if (file == INVALID_HANDLE_VALUE) {
        snprintf(reason, capacity, "cannot read the record %s (error %lu)", path, (unsigned long)GetLastError());
        return file;
    }
    OVERLAPPED whole;
    memset(&whole, 0, sizeof whole);
    // Offset 0 with MAXDWORD low and high covers the file's whole range, bytes appended later
    // included; without LOCKFILE_FAIL_IMMEDIATELY this blocks until the holder unlocks.
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
        snprintf(reason, capacity, "cannot lock the record %s (error %lu)", path, (unsigned long)GetLastError());
        CloseHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

static void unlock_record(HANDLE file)
{
    OVERLAPPED whole;
    memset(&whole, 0, sizeof whole);
    // The unlock must name the same offset and length as the lock.
    UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
    CloseHandle(file);
}

int64_t record_file_size(const char *path, char *reason, size_t capacity)
{
    HANDLE file = lock_record(path, reason, capacity);
    if (file == INVALID_HANDLE_VALUE)
        return -1;
    LARGE_INTEGER size;
    int64_t result = GetFileSizeEx(file, &size) ? (int64_t)size.QuadPart : -1;
    if (result < 0)
        snprintf(reason, capacity, "cannot read the record %s (error %lu)", path, (unsigned long)GetLastError());
    unlock_record(file);
    return result;
}

// Read under the lock: a whole-file LockFileEx held by an append refuses other readers.
long read_record_bytes(const char *path, int64_t offset, char *buffer, size_t capacity, char *reason,
                       size_t reason_capacity)
{
    HANDLE file = lock_record(path, reason, reason_capacity);
    if (file == INVALID_HANDLE_VALUE)
        return -1;
    size_t got = 0;
    // Each read names its offset in the OVERLAPPED and asks for at most 0x100000 bytes, so `want`
    // fits a DWORD: offset 0x100000010 gives Offset 0x10 and OffsetHigh 1, and a capacity of 3 MiB
    // takes three reads.
    while (got < capacity) {
        OVERLAPPED at;
        memset(&at, 0, sizeof at);
        int64_t where = offset + (int64_t)got;
        at.Offset = (DWORD)(where & 0xFFFFFFFF);
        at.OffsetHigh = (DWORD)(where >> 32);
        DWORD want = capacity - got > 0x100000 ? 0x100000 : (DWORD)(capacity - got), n = 0;
        if (!ReadFile(file, buffer + got, want, &n, &at)) {
            // Reading at or past the end ends the loop with what was read, so an offset equal to
            // the size returns 0.
            if (GetLastError() == ERROR_HANDLE_EOF)
                break;
            snprintf(reason, reason_capacity, "cannot read the record %s (error %lu)", path,
                     (unsigned long)GetLastError());
            unlock_record(file);
            return -1;
        }
        if (n == 0)
            break;
        got += n;
    }
    unlock_record(file);
    return (long)got;
}

int64_t read_sent_mark(const char *path)
{
    char mark[MARK_PATH_CAPACITY];
    snprintf(mark, sizeof mark, "%s.sent", path);
    FILE *f = fopen(mark, "rb");
    // No mark file means nothing was sent yet.
    if (f == NULL)
        return 0;
    char text[32] = "";
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    char *end = NULL;
    long long v = strtoll(text, &end, 10);
    // "1234\n" gives 1234; empty text, "abc" or "-5" give 0.
    return end != text && v > 0 ? (int64_t)v : 0;
}

int write_sent_mark(const char *path, int64_t offset, char *reason, size_t capacity)
{
    char mark[MARK_PATH_CAPACITY], temporary[MARK_PATH_CAPACITY];
    snprintf(mark, sizeof mark, "%s.sent", path);
    // The process id keeps two processes from writing the same temporary file.
    snprintf(temporary, sizeof temporary, "%s.sent.%lu", path, (unsigned long)GetCurrentProcessId());
    HANDLE lock = lock_record(path, reason, capacity);
    if (lock == INVALID_HANDLE_VALUE)
        return -1;
    // The mark only moves forward: with 500 on the disk, offset 400 or 500 returns 0 and writes
    // nothing.
    if (read_sent_mark(path) >= offset) {
        unlock_record(lock);
        return 0;
    }
    HANDLE file = CreateFileA(temporary, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    char text[32];
    int length = snprintf(text, sizeof text, "%lld\n", (long long)offset);
    DWORD written = 0;
    bool done = file != INVALID_HANDLE_VALUE && WriteFile(file, text, (DWORD)length, &written, NULL) &&
                written == (DWORD)length && FlushFileBuffers(file);
    // Saved before CloseHandle, which may change the last error.
    DWORD error = GetLastError();
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    // The mark file is never opened for writing; it is replaced by the flushed file, and
    // write-through keeps the move from returning before it is on the disk.
    if (done && !MoveFileExA(temporary, mark, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = GetLastError();
        done = false;
    }
    if (!done) {
        snprintf(reason, capacity, "cannot write %s (error %lu)", mark, (unsigned long)error);
        DeleteFileA(temporary);
    }
    unlock_record(lock);
    return done ? 0 : -1;
}
