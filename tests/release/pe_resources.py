"""The resources of a Windows executable, read from its PE resource directory, and the fields of
its version resource: enough to see what a release embeds without Windows tools.

  resources(data)      {(type, name): bytes}, the first language of each resource
  version_info(bytes)  {"FILEVERSION": (a, b, c, d), "PRODUCTVERSION": (...), "strings": {key: value}}
"""
import struct

RT_RCDATA = 10
RT_VERSION = 16
RESOURCE_DIRECTORY = 2  # the index of the resource table among the optional header's directories


def resources(data):
    if data[:2] != b"MZ":
        raise ValueError("not an MZ executable")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + {0x10B: 96, 0x20B: 112}[magic]
    root_rva = struct.unpack_from("<I", data, directories + 8 * RESOURCE_DIRECTORY)[0]
    table = []
    for i in range(sections):
        at = optional + optional_size + 40 * i
        virtual_size, rva, raw_size, raw_at = struct.unpack_from("<IIII", data, at + 8)
        table.append((rva, max(virtual_size, raw_size), raw_at))

    def offset(rva):
        for start, size, raw_at in table:
            if start <= rva < start + size:
                return raw_at + rva - start
        raise ValueError("RVA %#x is in no section" % rva)

    root = offset(root_rva)

    def entries(directory):
        named, numbered = struct.unpack_from("<HH", data, directory + 12)
        for i in range(named + numbered):
            name, target = struct.unpack_from("<II", data, directory + 16 + 8 * i)
            if name & 0x80000000:
                at = root + (name & 0x7FFFFFFF)
                length = struct.unpack_from("<H", data, at)[0]
                name = data[at + 2:at + 2 + 2 * length].decode("utf-16-le")
            yield name, target

    found = {}
    for kind, names in entries(root):
        for name, languages in entries(root + (names & 0x7FFFFFFF)):
            language = next(entries(root + (languages & 0x7FFFFFFF)))[1]
            rva, size = struct.unpack_from("<II", data, root + language)
            found[(kind, name)] = data[offset(rva):offset(rva) + size]
    return found


def version_info(block):
    """The VS_VERSIONINFO tree: its fixed numbers and the strings of its string tables."""

    def node(at):
        length, value_length, kind = struct.unpack_from("<HHH", block, at)
        end = at + 6
        while block[end:end + 2] != b"\0\0":
            end += 2
        key = block[at + 6:end].decode("utf-16-le")
        value_at = (end + 2 + 3) & ~3
        value_size = value_length * 2 if kind == 1 else value_length
        value = block[value_at:value_at + value_size]
        children, child = [], (value_at + value_size + 3) & ~3
        while child < at + length:
            children.append(node(child))
            child = (child + children[-1][3] + 3) & ~3
        return key, kind, value, length, children

    key, _, fixed, _, children = node(0)
    if key != "VS_VERSION_INFO" or struct.unpack_from("<I", fixed, 0)[0] != 0xFEEF04BD:
        raise ValueError("not a version resource")
    ms, ls, product_ms, product_ls = struct.unpack_from("<IIII", fixed, 8)
    strings = {}
    for child_key, _, _, _, tables in children:
        if child_key == "StringFileInfo":
            for _, _, _, _, entries in tables:
                for name, _, value, _, _ in entries:
                    strings[name] = value.decode("utf-16-le").rstrip("\0")
    return {"FILEVERSION": (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF),
            "PRODUCTVERSION": (product_ms >> 16, product_ms & 0xFFFF, product_ls >> 16, product_ls & 0xFFFF),
            "strings": strings}
