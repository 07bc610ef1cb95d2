"""Reads what a Windows executable carries besides its code: the link time
stamp of its file header and its resources (the version information block
and the application manifest), with nothing but the PE/COFF layout."""
import struct

RT_VERSION = 16
RT_MANIFEST = 24


class PeFile:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("not an MZ executable")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        coff = pe + 4
        (self.machine, sections, self.timestamp, _, _, opt_size,
         _) = struct.unpack_from("<HHIIIHH", data, coff)
        opt = coff + 20
        if struct.unpack_from("<H", data, opt)[0] != 0x20B:
            raise ValueError("not a PE32+ image")
        # Data directory 2 (resources) of a PE32+ optional header.
        self.rsrc_rva, self.rsrc_size = struct.unpack_from("<II", data, opt + 112 + 2 * 8)
        self.sections = []
        for i in range(sections):
            s = opt + opt_size + 40 * i
            vsize, vaddr, raw_size, raw_ptr = struct.unpack_from("<IIII", data, s + 8)
            self.sections.append((vaddr, max(vsize, raw_size), raw_ptr))

    def offset(self, rva):
        for vaddr, size, raw in self.sections:
            if vaddr <= rva < vaddr + size:
                return raw + rva - vaddr
        raise ValueError(f"address {rva:#x} is in no section")

    def resources(self):
        """{(type id, name id, language): bytes} of every resource with
        numeric type and name."""
        if self.rsrc_rva == 0:
            return {}
        base = self.offset(self.rsrc_rva)
        found = {}

        def walk(dir_off, path):
            named, ids = struct.unpack_from("<HH", self.data, base + dir_off + 12)
            for i in range(named + ids):
                name, target = struct.unpack_from("<II", self.data, base + dir_off + 16 + 8 * i)
                key = path + (None if name & 0x80000000 else name,)
                if target & 0x80000000:
                    walk(target & 0x7FFFFFFF, key)
                else:
                    rva, size = struct.unpack_from("<II", self.data, base + target)
                    start = self.offset(rva)
                    found[key] = self.data[start:start + size]

        walk(0, ())
        return found


def _align4(n):
    return (n + 3) & ~3


def _block(data, off):
    """One node of a version information tree: (key, value, children, end)."""
    length, value_len, vtype = struct.unpack_from("<HHH", data, off)
    end = off + length
    pos = off + 6
    key_end = pos
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[pos:key_end].decode("utf-16-le")
    pos = _align4(key_end + 2)
    if vtype == 1:  # text, value_len in UTF-16 units with the terminator
        value = data[pos:pos + 2 * value_len].decode("utf-16-le").rstrip("\0")
        pos += 2 * value_len
    else:
        value = data[pos:pos + value_len]
        pos += value_len
    pos = _align4(pos)
    children = []
    while pos < end:
        child = _block(data, pos)
        children.append(child)
        pos = _align4(child[3])
    return key, value, children, end


def version_info(data):
    """The fixed part and the strings of a VS_VERSIONINFO resource:
    {"FileVersion": (1, 0, 0, 0), "ProductVersion": ..., "FileType": n,
     "Strings": {"040904B0": {"ProductName": ..., ...}},
     "Translations": [(language, code page), ...]}."""
    key, fixed, children, _ = _block(data, 0)
    if key != "VS_VERSION_INFO":
        raise ValueError(f"version block is named {key!r}")
    (sig, _, fms, fls, pms, pls, _, _, _, ftype, _, _, _) = struct.unpack("<13I", fixed)
    if sig != 0xFEEF04BD:
        raise ValueError("bad VS_FIXEDFILEINFO signature")
    info = {
        "FileVersion": (fms >> 16, fms & 0xFFFF, fls >> 16, fls & 0xFFFF),
        "ProductVersion": (pms >> 16, pms & 0xFFFF, pls >> 16, pls & 0xFFFF),
        "FileType": ftype,
        "Strings": {},
        "Translations": [],
    }
    for ckey, _, grand, _ in children:
        if ckey == "StringFileInfo":
            for table, _, strings, _ in grand:
                info["Strings"][table] = {k: v for k, v, _, _ in strings}
        elif ckey == "VarFileInfo":
            for vkey, value, _, _ in grand:
                if vkey == "Translation":
                    info["Translations"] += list(struct.iter_unpack("<HH", value))
    return info
