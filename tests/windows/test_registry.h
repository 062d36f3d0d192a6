// Registry keys the tests make in the Wine prefix (as `wine reg add` would) and take away again.
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

inline bool set_registry_string(const char *key_path, const char *name, const char *data)
{
    HKEY key;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key_path, 0, NULL, 0, KEY_WRITE, NULL, &key, NULL) != ERROR_SUCCESS)
        return false;
    LONG status = RegSetValueExA(key, name, 0, REG_SZ, (const BYTE *)data, (DWORD)(strlen(data) + 1));
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

inline bool set_registry_dword(const char *key_path, const char *name, DWORD data)
{
    HKEY key;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key_path, 0, NULL, 0, KEY_WRITE, NULL, &key, NULL) != ERROR_SUCCESS)
        return false;
    LONG status = RegSetValueExA(key, name, 0, REG_DWORD, (const BYTE *)&data, sizeof data);
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

inline void delete_registry_tree(const char *key_path)
{
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, key_path);
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, key_path);
}

// Takes the key away only when nothing is left under it (RegDeleteKey refuses a key with subkeys).
inline void delete_registry_key_if_empty(const char *key_path)
{
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, key_path);
}

// The string values of a key, name and data, to put back after a test replaced them.
typedef std::vector<std::pair<std::string, std::string>> registry_values;

inline registry_values read_registry_strings(const char *key_path)
{
    registry_values values;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return values;
    for (DWORD i = 0;; i++) {
        char name[256];
        DWORD name_length = sizeof name;
        char data[256] = {0};
        DWORD data_length = sizeof data - 1;
        DWORD type = 0;
        LONG status = RegEnumValueA(key, i, name, &name_length, NULL, &type, (BYTE *)data, &data_length);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        if (status == ERROR_SUCCESS && type == REG_SZ)
            values.push_back(std::make_pair(std::string(name), std::string(data)));
    }
    RegCloseKey(key);
    return values;
}

// Replaces every value of the key with `values` (the key is kept: Wine makes HARDWARE volatile).
inline bool write_registry_strings(const char *key_path, const registry_values &values)
{
    HKEY key;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key_path, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL) != ERROR_SUCCESS)
        return false;
    registry_values present = read_registry_strings(key_path);
    for (const auto &value : present)
        RegDeleteValueA(key, value.first.c_str());
    bool ok = true;
    for (const auto &value : values)
        ok = ok && RegSetValueExA(key, value.first.c_str(), 0, REG_SZ, (const BYTE *)value.second.c_str(),
                                  (DWORD)(value.second.size() + 1)) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}
