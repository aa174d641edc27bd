// The per-line hot path of text files: three small types added to _velostrom.
//
//   _TextLines  the async iterator behind `async for line in text_file`. While its `ready` flag
//               is set (the file's line scan, velostrom/_linescan.py, found the next line in
//               the read-ahead window), __anext__ takes the
//               line straight from the file's io.TextIOWrapper, through its tp_iternext, and
//               returns an already-done awaitable for it: itself, holding the line until it is
//               awaited. Otherwise, or once its `until` (when the run the loop allows ends)
//               has passed, it calls the file's refill callable, which returns an awaitable
//               that lets the loop run, reads ahead and then produces the line.
//   _Ready      an already-done awaitable holding one value: awaiting it returns the value at
//               once, with no coroutine frame. Used when __anext__ is called again before the
//               last result was awaited, and by Python code with a result at hand.
//
//   _TextLinesOf  what `async for` over a text file iterates: its _TextLines, holding the
//               file too while the iteration lasts (a _TextLines refers to its file weakly).
//
// All are plain CPython heap types, created once when the module executes. Objects of all
// are used by the thread running the file's event loop only; `ready` and `until` are written
// by the file's line scan (Python code on that thread) and read by __anext__, so they need no
// lock.
#pragma once

#include <nanobind/nanobind.h>

namespace velostrom {

/// Creates the types _TextLines, _TextLinesOf and _Ready and adds them to module `m`. Called
/// once from the module's execution step; throws nanobind::python_error when a type cannot
/// be created.
void register_text_types(nanobind::module_ &m);

} // namespace velostrom
