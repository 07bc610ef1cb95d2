#!/usr/bin/env python3
"""Packs one staged release folder into a .zip or .tar.gz whose bytes depend
only on the files' contents: entries in sorted order, every time stamp
SOURCE_DATE_EPOCH, owner root, modes 0755 (executables, folders) or 0644,
no extra fields, and no name or time in the gzip header.

usage: package_archive.py ARCHIVE FOLDER
The archive holds FOLDER's last name as its one top-level folder."""
import gzip
import io
import os
import stat
import sys
import tarfile
import time
import zipfile


def entries(folder):
    """(name in the archive, path on disk, is folder), parents first, sorted."""
    top = os.path.basename(os.path.normpath(folder))
    found = [(top + "/", folder, True)]
    for dirpath, dirnames, filenames in os.walk(folder):
        dirnames.sort()
        rel = os.path.relpath(dirpath, folder)
        prefix = top + "/" if rel == "." else f"{top}/{rel}/"
        for d in dirnames:
            found.append((prefix + d + "/", os.path.join(dirpath, d), True))
        for f in sorted(filenames):
            found.append((prefix + f, os.path.join(dirpath, f), False))
    return sorted(found)


def mode_of(path, is_dir):
    if is_dir or os.stat(path).st_mode & stat.S_IXUSR:
        return 0o755
    return 0o644


def write_zip(out, items, epoch):
    # Zip times are local-time fields from 1980 on; UTC keeps them fixed.
    stamp = time.gmtime(max(epoch, 315532800))[:6]
    with zipfile.ZipFile(out, "w") as z:
        for name, path, is_dir in items:
            info = zipfile.ZipInfo(name, stamp)
            info.create_system = 3  # Unix, so that unzip applies the modes
            kind = stat.S_IFDIR if is_dir else stat.S_IFREG
            info.external_attr = (kind | mode_of(path, is_dir)) << 16
            if is_dir:
                info.external_attr |= 0x10  # MS-DOS directory flag
                z.writestr(info, b"")
            else:
                info.compress_type = zipfile.ZIP_DEFLATED
                with open(path, "rb") as f:
                    z.writestr(info, f.read(), compresslevel=9)


def write_tar_gz(out, items, epoch):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.USTAR_FORMAT) as t:
        for name, path, is_dir in items:
            info = tarfile.TarInfo(name.rstrip("/"))
            info.mtime = epoch
            info.mode = mode_of(path, is_dir)
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            if is_dir:
                info.type = tarfile.DIRTYPE
                t.addfile(info)
            else:
                info.size = os.path.getsize(path)
                with open(path, "rb") as f:
                    t.addfile(info, f)
    with open(out, "wb") as f:
        with gzip.GzipFile(filename="", mode="wb", fileobj=f, mtime=epoch,
                           compresslevel=9) as g:
            g.write(raw.getvalue())


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.split("\n\n")[1])
    out, folder = sys.argv[1], sys.argv[2]
    epoch = int(os.environ["SOURCE_DATE_EPOCH"])
    items = entries(folder)
    if out.endswith(".zip"):
        write_zip(out, items, epoch)
    elif out.endswith(".tar.gz"):
        write_tar_gz(out, items, epoch)
    else:
        sys.exit(f"package_archive: {out}: neither .zip nor .tar.gz")


if __name__ == "__main__":
    main()
