"""LineScan: whether a text file's next line can be taken from its read-ahead window now.

`async for line in text_file` runs on the native _TextLines (src/text/text_lines.cpp): while
its ``ready`` flag is set, each line comes straight from the io.TextIOWrapper, with no Python
code in between; otherwise, or once its ``until`` has passed, it calls the TextFile's refill
coroutine, which lets the loop run and reads ahead first. A LineScan keeps that flag true to
the window: it finds the last line ending in the window that has room enough after it
(``margin``) for the chunks the wrapper reads around a line, and says ready while the raw
position is at or before it (or the window reaches the end of the file).

``safe`` is the file offset of that line ending, -1 if none; ``scanned`` is how far the window
has been searched (the search is incremental: a long line is not searched again and again).
The scan belongs to one text file's raw stream, which calls update() after each move of the
raw position and restart() when the window's bytes change; it is used from the thread of that
file's event loop only and has no locks (the native iterator's own fields are atomics).
"""

from __future__ import annotations

import codecs
from typing import TYPE_CHECKING, Any, Callable, Optional, Tuple, cast

from _velostrom import _TextLines, _TextLinesOf

if TYPE_CHECKING:
    from ._readahead import ReadAhead

__all__ = ["LineScan", "hold_lines", "line_ends"]

# The lines of a text file, iterated while holding the file (its lines refer to it only
# weakly): _TextLinesOf(lines, owner).
hold_lines: Any = _TextLinesOf


def line_ends(encoding: str, newline: Optional[str]) -> Tuple[bytes, ...]:
    """How the line endings that end a line in this mode look in this encoding's bytes: both
    byte orders for UTF-16/UTF-32 (the BOM decides), nothing when the codec cannot say."""
    texts: Tuple[str, ...] = ("\n", "\r") if not newline else (newline,)
    try:
        name = codecs.lookup(encoding).name
    except LookupError:
        return ()
    variants = {
        "utf-16": ("utf-16-le", "utf-16-be"),
        "utf-32": ("utf-32-le", "utf-32-be"),
    }.get(name, (name,))
    ends = set()
    for variant in variants:
        for text in texts:
            try:
                encoder = codecs.getincrementalencoder(variant)()
                encoder.encode("")  # a BOM, where the codec writes one, comes first
                encoded = encoder.encode(text)
            except (LookupError, UnicodeError, TypeError):
                continue
            if encoded:
                ends.add(encoded)
    return tuple(sorted(ends))


class LineScan:
    """The readiness of a text file's next line (see the module's description)."""

    __slots__ = ("lines", "ends", "margin", "safe", "scanned")

    def __init__(self, base: int) -> None:
        self.lines: Optional[_TextLines] = None  # until serve()
        self.ends: Tuple[bytes, ...] = ()
        self.margin = 0
        self.safe = -1
        self.scanned = base

    def serve(self, wrapper: Any, refill: Callable[[], Any]) -> Any:
        """Makes the native iterator of ``wrapper``'s lines (``refill`` its slow path), whose
        readiness this scan keeps from now on; returns it."""
        lines = self.lines = cast(Any, _TextLines)(wrapper, refill)
        return lines

    def watch(self, ends: Tuple[bytes, ...], margin: int, ahead: ReadAhead,
              position: int) -> None:
        """Starts (or, with other line endings, restarts) looking for ``ends``."""
        self.ends = ends
        self.margin = margin
        self.restart(ahead.base)
        self.update(position, ahead)

    def stop(self) -> None:
        """Sends every later line down the slow path (the file is closing or detached), and
        lets go of the iterator: it holds the wrapper above the stream that holds this scan,
        a cycle that would leave a closed file's buffers to the cyclic collector, which on the
        free-threaded build runs seldom enough for them to pile up."""
        if self.lines is not None:
            self.lines.ready = False
            self.lines = None

    def restart(self, base: int) -> None:
        """Forgets what was found: the window, now starting at ``base``, has changed."""
        self.safe = -1
        self.scanned = base

    def scan(self, ahead: ReadAhead) -> None:
        """Finds the last line ending that has ``margin`` bytes after it in the window,
        searching only what was not searched before."""
        base = ahead.base
        limit = len(ahead.data) - self.margin  # an ending must finish before this index
        start = max(self.scanned - base - 8, 0)  # a little overlap: an ending may straddle
        if limit <= start:
            return
        best = -1
        for end in self.ends:
            best = max(best, ahead.data.rfind(end, start, limit))
        if best >= 0:
            self.safe = base + best
        elif self.safe < base:
            self.safe = -1
        self.scanned = base + limit

    def update(self, position: int, ahead: ReadAhead) -> None:
        """Sets the native iterator's flag for a raw position at ``position``."""
        lines = self.lines
        if lines is not None:
            lines.ready = position >= ahead.base and (ahead.eof or position <= self.safe)
            lines.until = ahead.until
