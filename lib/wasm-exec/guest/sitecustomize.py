"""Guest start-up shim, imported by the interpreter before the user's code.

The sandbox's interpreter has no zlib: archives asked to be deflated are written stored, and
entries made from files get a fixed date so archives come out the same in every run. The run
starts in "/work", the folder whose files become the run's outputs.
"""
import os
import zipfile

_fixed_date = (2000, 1, 1, 0, 0, 0)

_original_check_compression = zipfile._check_compression


def _check_compression(compression):
    if compression == zipfile.ZIP_DEFLATED:
        return
    _original_check_compression(compression)


zipfile._check_compression = _check_compression

_original_open_to_write = zipfile.ZipFile._open_to_write


def _open_to_write(self, zinfo, force_zip64=False):
    if zinfo.compress_type == zipfile.ZIP_DEFLATED:
        zinfo.compress_type = zipfile.ZIP_STORED
        zinfo.compress_level = None
    return _original_open_to_write(self, zinfo, force_zip64)


zipfile.ZipFile._open_to_write = _open_to_write

_original_from_file = zipfile.ZipInfo.from_file.__func__


def _from_file(cls, filename, arcname=None, *, strict_timestamps=True):
    info = _original_from_file(cls, filename, arcname, strict_timestamps=strict_timestamps)
    info.date_time = _fixed_date
    return info


zipfile.ZipInfo.from_file = classmethod(_from_file)

try:
    os.chdir("/work")
except OSError:
    pass
