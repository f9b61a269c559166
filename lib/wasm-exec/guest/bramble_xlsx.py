"""Live spreadsheet formulas with cached values.

Write a formula together with the value it evaluates to, so that previews show numbers while
the workbook stays recalculable:

    from bramble_xlsx import formula
    formula(ws, "B5", "=SUM(B2:B4)", 42)
"""
from openpyxl.cell import _writer as _cell_writer
from openpyxl.worksheet import _writer as _worksheet_writer
from openpyxl.compat import safe_string
from openpyxl.xml.functions import Element, SubElement

_cached = {}


def formula(worksheet, coordinate, text, cached_value):
    """Sets `coordinate` of `worksheet` to the formula `text` and remembers its cached value."""
    if not isinstance(text, str) or not text.startswith("="):
        raise ValueError("formula text must start with '='")
    cell = worksheet[coordinate]
    cell.value = text
    _cached[(id(worksheet), cell.coordinate)] = cached_value
    return cell


_original_etree_write_cell = _cell_writer.etree_write_cell


def _etree_write_cell(xf, worksheet, cell, styled=None):
    key = (id(worksheet), cell.coordinate)
    if cell.data_type != "f" or key not in _cached:
        return _original_etree_write_cell(xf, worksheet, cell, styled)
    value = _cached[key]
    attributes = {"r": cell.coordinate}
    if styled:
        attributes["s"] = f"{cell.style_id}"
    if isinstance(value, bool):
        attributes["t"] = "b"
        cached_text = "1" if value else "0"
    elif isinstance(value, str):
        attributes["t"] = "str"
        cached_text = value
    else:
        cached_text = safe_string(value)
    el = Element("c", attributes)
    f = SubElement(el, "f")
    f.text = cell.value[1:]
    v = SubElement(el, "v")
    v.text = cached_text
    xf.write(el)


_cell_writer.etree_write_cell = _etree_write_cell
_cell_writer.write_cell = _etree_write_cell
if getattr(_worksheet_writer, "write_cell", None) is _original_etree_write_cell:
    _worksheet_writer.write_cell = _etree_write_cell
