"""Guest start-up shim, imported by the interpreter before the user's code.

The sandbox's interpreter has no zlib: archives asked to be deflated are written stored, and
entries made from files get a fixed date so archives come out the same in every run. The ZIP
module is changed the moment it is first imported (importing it here would double the start-up
cost of every run). The run starts in "/work", the folder whose files become the run's outputs.
"""
import os
import sys

_fixed_date = (2000, 1, 1, 0, 0, 0)


def _change_zip_writer(zipfile):
    original_check_compression = zipfile._check_compression

    def _check_compression(compression):
        if compression == zipfile.ZIP_DEFLATED:
            return
        original_check_compression(compression)

    zipfile._check_compression = _check_compression

    original_open_to_write = zipfile.ZipFile._open_to_write

    def _open_to_write(self, zinfo, force_zip64=False):
        if zinfo.compress_type == zipfile.ZIP_DEFLATED:
            zinfo.compress_type = zipfile.ZIP_STORED
            zinfo.compress_level = None
        return original_open_to_write(self, zinfo, force_zip64)

    zipfile.ZipFile._open_to_write = _open_to_write

    original_from_file = zipfile.ZipInfo.from_file.__func__

    def _from_file(cls, filename, arcname=None, *, strict_timestamps=True):
        info = original_from_file(cls, filename, arcname, strict_timestamps=strict_timestamps)
        info.date_time = _fixed_date
        return info

    zipfile.ZipInfo.from_file = classmethod(_from_file)


class _ChangeZipWriterOnImport:
    """Finds nothing itself; wraps the loading of "zipfile" so the change follows it."""

    def find_spec(self, name, path=None, target=None):
        if name != "zipfile":
            return None
        sys.meta_path.remove(self)
        for finder in sys.meta_path:
            find = getattr(finder, "find_spec", None)
            spec = find(name, path, target) if find else None
            if spec is not None:
                break
        else:
            return None
        loader = spec.loader
        original_exec = loader.exec_module

        def exec_module(module):
            original_exec(module)
            if module.__name__ == "zipfile":
                del loader.exec_module
                _change_zip_writer(module)

        loader.exec_module = exec_module
        return spec


if "zipfile" in sys.modules:
    _change_zip_writer(sys.modules["zipfile"])
else:
    sys.meta_path.insert(0, _ChangeZipWriterOnImport())

try:
    os.chdir("/work")
except OSError:
    pass
