#include "file_identity.h"

#include <windows.h>

#include "utf8_win32.h"

bool file_identity_of(const char *path, file_identity *out)
{
    // Shared every way, so that an appender or a rotation is never held up by the look.
    HANDLE file = create_file_utf8(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    BOOL got = GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    if (!got)
        return false;
    out->volume = (uint64_t)info.dwVolumeSerialNumber;
    out->file = ((uint64_t)info.nFileIndexHigh << 32) | (uint64_t)info.nFileIndexLow;
    return true;
}
